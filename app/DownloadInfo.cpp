/*
 * Turns kernel readings and clock times into the text cells of the run's information table. A row
 * is first filled with placeholders, then refreshed while its file downloads, and finally
 * completed with totals and an average speed. Elapsed times rest on the row's startTime, which is
 * only read here and so must be set before a refresh or completion.
 */
#include "DownloadInfo.h"

#include <cwchar>

#include "StatusText.h"

// The entries must follow the field order of KernelCalls. The two limit setters share one
// signature, so swapping them would still compile.
const KernelCalls& TransferKernel() {
    static const KernelCalls calls = {
        &KZBT_Downloader_GetState,        &KZBT_Downloader_GetTotalFileSize,
        &KZBT_Downloader_GetDownloadedBytes, &KZBT_Downloader_GetDownloadSpeed,
        &KZBT_SetUploadSpeedLimit,        &KZBT_SetDownloadSpeedLimit,
    };
    return calls;
}

namespace {

// Counts 100-nanosecond units, the scale of FILETIME. A date that cannot be converted counts as 0.
uint64_t FileTimeCount(const SYSTEMTIME& t) {
    FILETIME ft = {};
    if (!SystemTimeToFileTime(&t, &ft)) {
        return 0;
    }
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

template <size_t N>
void Put(wchar_t (&field)[N], const std::wstring& text) {
    // Text that fills the field or exceeds it is cut to leave room for the terminator: with N = 4,
    // "abcd" is stored as "abc".
    const size_t n = text.size() < N ? text.size() : N - 1;
    std::wmemcpy(field, text.data(), n);
    field[n] = L'\0';
}

bool ValidRow(const DownloadInfoTable& table, int index) {
    // The count is tested as well as the array size, because table.count is copied from the file
    // list unclamped.
    return index >= 0 && index < table.count && index < kPackageFileSlots;
}

SYSTEMTIME LocalNow() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return now;
}

}  // namespace

uint64_t GetElapsedMs(const SYSTEMTIME& later, const SYSTEMTIME& earlier) {
    // One millisecond is 10000 units: a difference of 15000000 gives 1500 ms.
    return (FileTimeCount(later) - FileTimeCount(earlier)) / 10000;
}

uint64_t GetFreeDiskSpace(const std::wstring& folder) {
    const size_t colon = folder.find(L':');
    if (colon == std::wstring::npos) {
        return 0;
    }
    ULARGE_INTEGER available, total, free;
    if (GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &free)) {
        return free.QuadPart;
    }
    // For "D:\games\new" this is "D:\", which can be measured even when the folder has not been
    // created.
    const std::wstring root = folder.substr(0, colon + 1) + L"\\";
    if (GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) {
        return free.QuadPart;
    }
    return 0;
}

void InitDownloadInfo(DownloadInfoTable& table, const DownloadFileList& files) {
    table.count = files.fileCount;
    for (int i = 0; i < table.count && i < kPackageFileSlots; ++i) {
        DownloadInfoRow& row = table.rows[i];
        Put(row.link, files.curUrl[i]);
        Put(row.status, L"NULL");
        Put(row.size, L"0");
        Put(row.downloaded, L"0");
        Put(row.elapsed, L"00:00:00");
        Put(row.speed, L"0KB");
    }
}

void MarkDownloadInfoFinished(DownloadInfoTable& table, int index, KZBT_HANDLE downloader,
                              const SYSTEMTIME& now, const KernelCalls& kernel) {
    if (!downloader || !ValidRow(table, index)) {
        return;
    }
    DownloadInfoRow& row = table.rows[index];
    Put(row.status, L"Finished");
    const uint64_t total = kernel.getTotalFileSize(downloader);
    FormatByteSize(static_cast<int64_t>(total), row.size);
    FormatByteSize(static_cast<int64_t>(total), row.downloaded);
    const uint64_t ms = GetElapsedMs(now, row.startTime);
    FormatDuration(static_cast<uint32_t>(ms / 1000), row.elapsed);
    // Multiplying before dividing keeps the fraction of a second: 3000000 bytes in 1500 ms give
    // 2000000 bytes per second. The test on ms avoids a division by zero.
    const uint64_t average = ms ? total * 1000 / ms : 0;
    FormatByteSize(static_cast<int64_t>(average), row.speed);
}

void MarkDownloadInfoFinished(DownloadInfoTable& table, int index, KZBT_HANDLE downloader) {
    MarkDownloadInfoFinished(table, index, downloader, LocalNow());
}

void RefreshDownloadingRow(DownloadInfoTable& table, int index, KZBT_HANDLE downloader,
                           const SYSTEMTIME& now, const KernelCalls& kernel) {
    // The state is checked before anything is written, so in any other state the row keeps its
    // earlier text, including a "Finished" row's totals.
    if (!ValidRow(table, index) || kernel.getState(downloader) != KZBT_STATE_DOWNLOADING) {
        return;
    }
    DownloadInfoRow& row = table.rows[index];
    Put(row.status, L"Downloading");
    FormatDuration(static_cast<uint32_t>(GetElapsedMs(now, row.startTime) / 1000), row.elapsed);
    FormatByteSize(static_cast<int64_t>(kernel.getTotalFileSize(downloader)), row.size);
    FormatByteSize(kernel.getDownloadedBytes(downloader), row.downloaded);
    FormatByteSize(kernel.getDownloadSpeed(downloader), row.speed);
}

void RefreshDownloadingRow(DownloadInfoTable& table, int index, KZBT_HANDLE downloader) {
    RefreshDownloadingRow(table, index, downloader, LocalNow());
}
