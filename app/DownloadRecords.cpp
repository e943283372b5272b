/*
 * Puts the run's records into their starting state: no file started, one file expected, and no
 * speed limits.
 */
#include "DownloadRecords.h"

#include <cstring>

void DownloadFileList::Init() {
    std::memset(curUrl, 0, sizeof curUrl);
    std::memset(backupUrl, 0, sizeof backupUrl);
    std::memset(torrentUrl, 0, sizeof torrentUrl);
    std::memset(savedPath, 0, sizeof savedPath);
    for (int& s : status) {
        s = FILE_NOT_STARTED;
    }
    finishedCount = 0;
    startedCount = 0;
    fileCount = 1;
}

void DownloadConfig::SetDefaults() {
    UploadLimit = 0;
    IsUploadLimit = 0;
    DownLoadLimit = 0;
    IsDownLoadLimit = 0;
    UseP2P = 1;
    FileCheck = 1;
    shutdownAfterDownload = 0;
    UserReport = 0;
    fileCount = 1;
}

void DownloadInfoTable::Clear() {
    // Wiping the raw bytes also resets the start times, and works only while the table holds plain
    // data without constructors or virtual functions.
    std::memset(this, 0, sizeof *this);
}
