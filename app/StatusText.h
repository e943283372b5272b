// Texts of the main dialog's status line and progress bar, and the byte,
// size and duration texts they are made of. All are pure functions of
// numbers, so the progress poll's texts are the same with or without a
// window.
#pragma once

#include <cstdint>
#include <string>

// Characters of a size or duration buffer, terminator included.
constexpr int kSizeTextChars = 20;

// The size text of `bytes`: "%-.2f TB", "%-.2f GB", "%-.2f MB", "%-.2f KB"
// from 2^40, 2^30, 2^20 and 1024 bytes up, "%ld Byte" below; a negative
// value shows its low 32 bits in bytes. `buffer` holds kSizeTextChars.
void FormatByteSize(int64_t bytes, wchar_t* buffer);
std::wstring FormatByteSize(int64_t bytes);

// The same in TB, GB or MB only (negative values and anything below 1 GB
// in MB, so 512 KiB is "0.50 MB").
void FormatByteSizeShort(int64_t bytes, wchar_t* buffer);
std::wstring FormatByteSizeShort(int64_t bytes);

// "%02d:%02d:%02d" of hours (not limited to two digits), minutes, seconds.
void FormatDuration(uint32_t seconds, wchar_t* buffer);
std::wstring FormatDuration(uint32_t seconds);

// The progress bar's text "%d%%" of the integer part of `percent`, which
// is also the bar's position.
std::wstring FormatProgressText(float percent, int* position);

// The seconds a download still needs: (total - done) / speed in unsigned
// 64-bit arithmetic, low 32 bits; 0 when the speed is 0.
uint32_t RemainingSeconds(uint64_t total, int64_t done, int speed);

// The status line while downloading:
// "速度:%s/s, 大小:%s/%s, 百分比:%s, 剩余时间:%s" of the speed, the bytes
// done (short form), the total, "%-.1f%%" of the progress and the remaining
// time (at most 260 characters).
std::wstring FormatSpeedLine(int speed, uint64_t total, int64_t done, float percent);

// The status line while the kernel checks the files:
// "文件校验...进度 %-.2f%%...".
std::wstring FormatCheckingLine(float percent);

// The status line after a free-space stop: "空间不足, 请选择大于 %s 空间".
std::wstring FormatSpaceShortageLine(int64_t packageSize);

// The package-size notice shown before the configuration step:
// "预计下载包大小为%s，请选择足够的磁盘空间！下载时长视您的带宽而定！".
std::wstring FormatPackageNotice(int64_t packageSize);

// The fixed status text of a kernel state (queued, fetching metadata,
// paused, finished or seeding, allocating, error); NULL for checking and
// downloading, whose lines carry numbers, and for unknown states.
const wchar_t* KernelStateText(int kernelState);

// Fixed status texts.
extern const wchar_t kStatusVersionCheck[];  // "正在进行版本更新检查...."
extern const wchar_t kStatusCheckFailed[];   // "更新检查失败!" (also reported)
extern const wchar_t kStatusPreparing[];     // "准备..."
extern const wchar_t kStatusFailed[];        // "失败..."
extern const wchar_t kStatusDone[];          // "完成..."
