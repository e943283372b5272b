/*
 * Turns sizes, times, percentages and kernel states into the texts of the dialog. The size and
 * duration formatters come in pairs: one writes into a caller's buffer of kSizeTextChars, the
 * other wraps it through Text and returns a string. FormatSpeedLine joins several of these results
 * into one line, while KernelStateText hands out fixed literals. No state is kept between calls.
 */
#include "StatusText.h"

#include <cwchar>

#include "KZBT.h"

// The extern declarations in StatusText.h give these constants external linkage; a plain const at
// namespace scope would be local to this file.
const wchar_t kStatusVersionCheck[] = L"正在进行版本更新检查....";
// SetStatusText in the dialog compares its text with this one by content and sends a report on a
// match.
const wchar_t kStatusCheckFailed[] = L"更新检查失败!";
const wchar_t kStatusPreparing[] = L"准备...";
const wchar_t kStatusFailed[] = L"失败...";
const wchar_t kStatusDone[] = L"完成...";

namespace {

constexpr double kKB = 1024.0;
constexpr double kMB = 1024.0 * 1024.0;
constexpr double kGB = 1024.0 * 1024.0 * 1024.0;
constexpr double kTB = 1024.0 * 1024.0 * 1024.0 * 1024.0;
// The unit is chosen with exact integer limits; the doubles above serve only the division.
constexpr int64_t kTBBytes = int64_t(1) << 40;
constexpr int64_t kGBBytes = int64_t(1) << 30;
constexpr int64_t kMBBytes = int64_t(1) << 20;

// The low 32 bits of a byte count, as the signed value "%ld" prints.
long Low32(int64_t v) {
    return static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(v)));
}

// Runs a buffer formatter on a local array and copies the result, up to its terminator, into the
// returned string.
template <typename Fn, typename T>
std::wstring Text(Fn fn, T value) {
    wchar_t buffer[kSizeTextChars];
    fn(value, buffer);
    return buffer;
}

}  // namespace

void FormatByteSize(int64_t v, wchar_t* buffer) {
    const double d = static_cast<double>(v);
    // 1536 gives "1.50 KB". Rounding comes after the unit is chosen, so 1048575, one byte short of
    // 1 MB, gives "1024.00 KB".
    if (v >= kTBBytes) {
        swprintf(buffer, kSizeTextChars, L"%-.2f TB", d / kTB);
    } else if (v < 0) {
        swprintf(buffer, kSizeTextChars, L"%ld Byte", Low32(v));
    } else if (v >= kGBBytes) {
        swprintf(buffer, kSizeTextChars, L"%-.2f GB", d / kGB);
    } else if (v >= kMBBytes) {
        swprintf(buffer, kSizeTextChars, L"%-.2f MB", d / kMB);
    } else if (v >= 1024) {
        swprintf(buffer, kSizeTextChars, L"%-.2f KB", d / kKB);
    } else {
        swprintf(buffer, kSizeTextChars, L"%ld Byte", static_cast<long>(v));
    }
}

std::wstring FormatByteSize(int64_t bytes) {
    // The cast picks the buffer overload; the bare name is overloaded, so Fn could not be deduced
    // from it.
    return Text(static_cast<void (*)(int64_t, wchar_t*)>(&FormatByteSize), bytes);
}

void FormatByteSizeShort(int64_t v, wchar_t* buffer) {
    const double d = static_cast<double>(v);
    if (v >= kTBBytes) {
        swprintf(buffer, kSizeTextChars, L"%-.2f TB", d / kTB);
    } else if (v >= kGBBytes) {
        swprintf(buffer, kSizeTextChars, L"%-.2f GB", d / kGB);
    } else {
        swprintf(buffer, kSizeTextChars, L"%-.2f MB", d / kMB);
    }
}

std::wstring FormatByteSizeShort(int64_t bytes) {
    return Text(static_cast<void (*)(int64_t, wchar_t*)>(&FormatByteSizeShort), bytes);
}

void FormatDuration(uint32_t seconds, wchar_t* buffer) {
    // 3661 seconds give "01:01:01" and 360000 give "100:00:00".
    swprintf(buffer, kSizeTextChars, L"%02d:%02d:%02d", static_cast<int>(seconds / 3600),
             static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
}

std::wstring FormatDuration(uint32_t seconds) {
    return Text(static_cast<void (*)(uint32_t, wchar_t*)>(&FormatDuration), seconds);
}

std::wstring FormatProgressText(float percent, int* position) {
    // The cast truncates, so 99.9 still shows 99%.
    const int pos = static_cast<int>(percent);
    if (position) {
        *position = pos;
    }
    wchar_t text[16];
    swprintf(text, 16, L"%d%%", pos);
    return text;
}

uint32_t RemainingSeconds(uint64_t total, int64_t done, int speed) {
    // Guards the division below; a stalled download shows 00:00:00.
    if (speed == 0) {
        return 0;
    }
    const uint64_t left = total - static_cast<uint64_t>(done);
    // With 1000 bytes in total, 400 done and a speed of 100, 600 / 100 gives 6 seconds.
    return static_cast<uint32_t>(left / static_cast<uint64_t>(static_cast<int64_t>(speed)));
}

std::wstring FormatSpeedLine(int speed, uint64_t total, int64_t done, float percent) {
    wchar_t number[64];
    swprintf(number, 64, L"%-.1f%%", static_cast<double>(percent));
    const std::wstring percentText = std::wstring(number).substr(0, 9);
    // Going through uint32_t keeps the value from being negative, so the "Byte" branch for
    // negative sizes is not taken.
    const std::wstring speedText = FormatByteSize(static_cast<int64_t>(static_cast<uint32_t>(speed)));
    const std::wstring doneText = FormatByteSizeShort(done);
    const std::wstring totalText = FormatByteSize(static_cast<int64_t>(total));
    const std::wstring left = FormatDuration(RemainingSeconds(total, done, speed));
    const std::wstring line = L"速度:" + speedText + L"/s, 大小:" + doneText + L"/" + totalText +
                              L", 百分比:" + percentText + L", 剩余时间:" + left;
    return line.substr(0, 260);
}

std::wstring FormatCheckingLine(float percent) {
    wchar_t line[64];
    swprintf(line, 64, L"文件校验...进度 %-.2f%%...", static_cast<double>(percent));
    return line;
}

std::wstring FormatSpaceShortageLine(int64_t packageSize) {
    return L"空间不足, 请选择大于 " + FormatByteSize(packageSize) + L" 空间";
}

std::wstring FormatPackageNotice(int64_t packageSize) {
    return L"预计下载包大小为" + FormatByteSize(packageSize) +
           L"，请选择足够的磁盘空间！下载时长视您的带宽而定！";
}

const wchar_t* KernelStateText(int kernelState) {
    switch (kernelState) {
    case KZBT_STATE_QUEUED:
        return L"已填加";
    case KZBT_STATE_DOWNLOADING_METADATA:
        return L"请求下载种子";
    case KZBT_STATE_PAUSED:
        return L"暂停";
    case KZBT_STATE_FINISHED:
    case KZBT_STATE_SEEDING:
        return kStatusDone;
    case KZBT_STATE_ALLOCATING:
        return L"空间计算";
    case KZBT_STATE_ERROR:
        return kStatusFailed;
    // Callers must test for this null before using the result as text.
    default:
        return nullptr;
    }
}
