// The window-free parts of the main dialog's progress poll: the kernel
// readings it takes (behind a table of functions, so that tests can supply
// their own), the information table of the run, elapsed times and the free
// space of the save folder's drive.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "DownloadRecords.h"
#include "KZBT.h"

// The kernel functions the application calls for a download's figures and
// for the speed limits.
struct KernelCalls {
    int (*getState)(KZBT_HANDLE);
    uint64_t (*getTotalFileSize)(KZBT_HANDLE);
    int64_t (*getDownloadedBytes)(KZBT_HANDLE);
    int (*getDownloadSpeed)(KZBT_HANDLE);
    void (*setUploadSpeedLimit)(int bytesPerSecond);
    void (*setDownloadSpeedLimit)(int bytesPerSecond);
};

// The KZBT_ functions themselves.
const KernelCalls& TransferKernel();

// Milliseconds from `earlier` to `later` (both local times), in unsigned
// arithmetic: a later time below the earlier one wraps.
uint64_t GetElapsedMs(const SYSTEMTIME& later, const SYSTEMTIME& earlier);

// The free bytes of the volume that holds `folder` (all of them, not only
// those available to the caller); 0 for a path without ':' (a network
// path). A folder that does not exist yet is measured on its drive's root;
// 0 when neither can be measured.
uint64_t GetFreeDiskSpace(const std::wstring& folder);

// Fills the table for a run of `files`: one row per file with its CurUrl
// link, status "NULL", sizes "0", time "00:00:00" and speed "0KB". Start
// times and the rows beyond the file count keep what they held.
void InitDownloadInfo(DownloadInfoTable& table, const DownloadFileList& files);

// Completes the row of a finished file: status "Finished", size and
// downloaded bytes the file's total, the time since its start and the
// average speed (0 when no time passed). Nothing for a NULL handle or a row
// outside the table.
void MarkDownloadInfoFinished(DownloadInfoTable& table, int index, KZBT_HANDLE downloader,
                              const SYSTEMTIME& now, const KernelCalls& kernel = TransferKernel());
void MarkDownloadInfoFinished(DownloadInfoTable& table, int index, KZBT_HANDLE downloader);

// Refreshes the row of the file being downloaded, when the kernel says it
// is downloading: status "Downloading", time since its start, sizes and the
// current speed. Used before the table is copied to the information
// dialog, for the current row (startedCount - 1) while the dialog follows a
// download.
void RefreshDownloadingRow(DownloadInfoTable& table, int index, KZBT_HANDLE downloader,
                           const SYSTEMTIME& now, const KernelCalls& kernel = TransferKernel());
void RefreshDownloadingRow(DownloadInfoTable& table, int index, KZBT_HANDLE downloader);
