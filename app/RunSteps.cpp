/*
 * Reports a refused thread start as false, and turns a file's end into counts and a wake-up.
 */
#include "RunSteps.h"

#include <cerrno>

#include <glog/logging.h>

bool StartRunThread(BeginThreadFunction begin, void(__cdecl* body)(void*), void* argument) {
    // Cleared so that the logged value is not an earlier call's.
    errno = 0;
    if (begin(body, 0, argument) == static_cast<uintptr_t>(-1)) {
        LOG(ERROR) << "Start download thread fail (errno " << errno << ").";
        return false;
    }
    return true;
}

bool EndCurrentFile(DownloadFileList& files, const std::function<void()>& wakeNextFile) {
    const int started = files.startedCount;
    const int current = started - 1;
    // With 2 of 3 files started, slot 1 is marked and the result is false.
    if (current >= 0 && current < kPackageFileSlots) files.status[current] = FILE_OK;
    files.finishedCount = started;
    if (files.fileCount > 1 && started < files.fileCount && wakeNextFile) wakeNextFile();
    return started >= files.fileCount;
}
