#include "RunSteps.h"

bool EndCurrentFile(DownloadFileList& files, const std::function<void()>& wakeNextFile) {
    const int started = files.startedCount;
    const int current = started - 1;
    if (current >= 0 && current < kPackageFileSlots) files.status[current] = FILE_OK;
    files.finishedCount = started;
    if (files.fileCount > 1 && started < files.fileCount && wakeNextFile) wakeNextFile();
    return started >= files.fileCount;
}
