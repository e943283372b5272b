// The records the main dialog keeps about one run: what the configuration
// file says about the package files, the user's settings, the state of each
// file and the table shown by the information dialog.
#pragma once

#include <windows.h>

#include <type_traits>

// Slots of the per-file arrays; at most kMaxPackageFiles - 1 are used.
constexpr int kPackageFileSlots = 8;
constexpr int kMaxPackageFiles = 7;
// Characters of a URL or path slot, terminator included.
constexpr int kFileSlotChars = 260;

// What became of one package file in this run.
enum FileStatus {
    FILE_OK = 0,
    FILE_FAILED = 1,
    FILE_NOT_STARTED = 4,
};

// The main dialog's view of the current file (its m_dlgState).
enum DlgState {
    DIALOG_FAILED = 8,        // the kernel reported an error; the next poll acts on it
    DIALOG_PREPARING = 9,     // nothing started yet
    DIALOG_FILE_DONE = 10,    // finished or seeding; the next poll acts on it
    DIALOG_DOWNLOADING = 11,  // the current file's download is followed
    DIALOG_STOPPED = 13,      // nothing to follow
};

// What the run knows about each package file.
struct DownloadFileList {
    wchar_t curUrl[kPackageFileSlots][kFileSlotChars];      // shown as the file's link
    wchar_t backupUrl[kPackageFileSlots][kFileSlotChars];   // parsed, not used
    wchar_t torrentUrl[kPackageFileSlots][kFileSlotChars];  // the file's zipped torrent
    int fileCount;      // 1 to 7
    int finishedCount;  // files ended so far
    wchar_t savedPath[kPackageFileSlots][kFileSlotChars];   // where each file's data lands
    int status[kPackageFileSlots];                          // FileStatus
    int startedCount;   // files whose download was added in this run

    // Empty slots, every file not started, no file ended or started, one file.
    void Init();
};

// The user's settings (stored under the product's Setting key) and the file
// count as parsed.
struct DownloadConfig {
    int UploadLimit;        // KB/s
    BYTE IsUploadLimit;
    int DownLoadLimit;      // KB/s
    BYTE IsDownLoadLimit;
    BYTE UseP2P;            // stored only
    BYTE FileCheck;         // stored only
    BYTE shutdownAfterDownload;  // power off after the last file; never stored
    BYTE UserReport;        // stored only
    int fileCount;          // 0 to 7 as parsed, before 0 is read as one file

    DownloadConfig() { SetDefaults(); }
    void SetDefaults();
};

// One row of the information dialog's table.
struct DownloadInfoRow {
    wchar_t link[261];       // the file's CurUrl item
    wchar_t status[20];      // "NULL", "Downloading" or "Finished"
    wchar_t size[20];        // total size text
    wchar_t downloaded[20];  // downloaded bytes text
    wchar_t elapsed[20];     // "%02d:%02d:%02d"
    wchar_t speed[20];       // current speed, or the average once finished
    SYSTEMTIME startTime;    // local time when the file's download was added
};

// The table is handed by value to the information dialog.
struct DownloadInfoTable {
    int count;  // rows in use
    DownloadInfoRow rows[kPackageFileSlots];

    // No rows, every row zeroed.
    void Clear();
};

static_assert(std::is_trivially_copyable<DownloadFileList>::value, "copied as a whole");
static_assert(std::is_trivially_copyable<DownloadInfoTable>::value, "copied as a whole");
