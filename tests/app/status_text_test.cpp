// The texts of the progress poll (sizes, durations, the status lines) and
// the information table, with the kernel's figures supplied by the test.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>

#include "DownloadInfo.h"
#include "StatusText.h"

namespace {

// 64-bit from the first constant on, so that products such as 3 * GiB = 3221225472, which do not
// fit in an int, are computed correctly.
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = KiB * 1024;
constexpr int64_t GiB = MiB * 1024;
constexpr int64_t TiB = GiB * 1024;

// The full text picks its unit from the size, while the brief one never goes below MB and equals
// the full text from 1 GB up. The unit is chosen before rounding: 1048575 bytes are still KB and
// 1023.999 rounds to "1024.00 KB".
TEST(StatusText, ByteSizes) {
    struct Case {
        int64_t bytes;
        const wchar_t* full;
        const wchar_t* brief;
    };
    // Negative sizes stay in the Byte branch of the full text, which prints the low 32 bits as a
    // signed number: -2^32 gives 0 and -2^32 + 5 gives 5. The brief text divides the full value
    // and keeps its sign. INT64_MAX / 2^40 rounds to 8388608.
    const Case cases[] = {
        {0, L"0 Byte", L"0.00 MB"},
        {1023, L"1023 Byte", L"0.00 MB"},
        {1024, L"1.00 KB", L"0.00 MB"},
        {512 * KiB, L"512.00 KB", L"0.50 MB"},
        {MiB - 1, L"1024.00 KB", L"1.00 MB"},
        {MiB, L"1.00 MB", L"1.00 MB"},
        {3 * MiB / 2, L"1.50 MB", L"1.50 MB"},
        {GiB, L"1.00 GB", L"1.00 GB"},
        {3758096384, L"3.50 GB", L"3.50 GB"},
        {TiB, L"1.00 TB", L"1.00 TB"},
        {INT64_MAX, L"8388608.00 TB", L"8388608.00 TB"},
        {-1, L"-1 Byte", L"-0.00 MB"},
        {-2 * GiB, L"-2147483648 Byte", L"-2048.00 MB"},
        {-(int64_t(1) << 32), L"0 Byte", L"-4096.00 MB"},
        {-(int64_t(1) << 32) + 5, L"5 Byte", L"-4096.00 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.full, FormatByteSize(c.bytes));
        EXPECT_EQ(c.brief, FormatByteSizeShort(c.bytes));
        // The overload that writes to the caller's buffer must give the same text, and
        // kSizeTextChars must hold the longest of them.
        wchar_t buffer[kSizeTextChars];
        FormatByteSize(c.bytes, buffer);
        EXPECT_EQ(std::wstring(c.full), buffer);
    }
}

TEST(StatusText, Durations) {
    struct Case {
        uint32_t seconds;
        const wchar_t* text;
    };
    // Hours are neither wrapped at 24 nor held to two digits. 4294967295 seconds are 1193046 hours
    // with 1695 left, which is 28 minutes and 15 seconds.
    const Case cases[] = {
        {0, L"00:00:00"},         {59, L"00:00:59"},       {61, L"00:01:01"},
        {3599, L"00:59:59"},      {3600, L"01:00:00"},     {86399, L"23:59:59"},
        {360000, L"100:00:00"},   {UINT32_MAX, L"1193046:28:15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(c.text, FormatDuration(c.seconds));
    }
}

TEST(StatusText, SpeedLine) {
    struct Case {
        const char* what;
        int speed;
        uint64_t total;
        int64_t done;
        float percent;
        const wchar_t* line;
    };
    // In the first case 2147483648 bytes remain at 524288 a second, so 4096 seconds, or 01:08:16.
    // In the third, 999 bytes at 1000 a second give 0 whole seconds, and 99.99 rounds to 100.0. A
    // speed of -1 reads as 4294967295 bytes, shown as 4.00 GB.
    const Case cases[] = {
        {"downloading", 512 * 1024, uint64_t(3 * GiB), GiB, 33.34f,
         L"速度:512.00 KB/s, 大小:1.00 GB/3.00 GB, 百分比:33.3%, 剩余时间:01:08:16"},
        {"speed 0 leaves no remaining time", 0, uint64_t(GiB), 0, 0.0f,
         L"速度:0 Byte/s, 大小:0.00 MB/1.00 GB, 百分比:0.0%, 剩余时间:00:00:00"},
        {"nearly done", 1000, uint64_t(10 * MiB), 10 * MiB - 999, 99.99f,
         L"速度:1000 Byte/s, 大小:10.00 MB/10.00 MB, 百分比:100.0%, 剩余时间:00:00:00"},
        {"a negative speed is shown as unsigned", -1, uint64_t(MiB), 0, 0.0f,
         L"速度:4.00 GB/s, 大小:0.00 MB/1.00 MB, 百分比:0.0%, 剩余时间:00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.line, FormatSpeedLine(c.speed, c.total, c.done, c.percent));
    }
    // Remaining seconds: (total - done) / speed, low 32 bits.
    EXPECT_EQ(2048u, RemainingSeconds(uint64_t(2 * GiB), 0, 1 << 20));
    // A stalled download has speed 0, which must give 0 seconds and not a division by zero.
    EXPECT_EQ(0u, RemainingSeconds(uint64_t(2 * GiB), 0, 0));
    // 2^40 seconds have only zeros in their low 32 bits, so the expected value works out to 0: a
    // very long remaining time wraps and is not capped.
    EXPECT_EQ(static_cast<uint32_t>((uint64_t(1) << 40) % (uint64_t(1) << 32)),
              RemainingSeconds(uint64_t(1) << 40, 0, 1));
}

TEST(StatusText, OtherLines) {
    EXPECT_EQ(L"文件校验...进度 45.68%...", FormatCheckingLine(45.678f));
    EXPECT_EQ(L"空间不足, 请选择大于 3.50 GB 空间", FormatSpaceShortageLine(3758096384));
    EXPECT_EQ(L"预计下载包大小为3.50 GB，请选择足够的磁盘空间！下载时长视您的带宽而定！",
              FormatPackageNotice(3758096384));
    // Starts at a value that no percentage gives, so the checks below show that the position was
    // written.
    int position = -1;
    // Cut to a whole percent, unlike the speed line, which rounds 99.99 to 100.0. The bar and its
    // text therefore do not show 100% early.
    EXPECT_EQ(L"99%", FormatProgressText(99.99f, &position));
    EXPECT_EQ(99, position);
    EXPECT_EQ(L"0%", FormatProgressText(0.5f, &position));
    EXPECT_EQ(0, position);

    struct Case {
        int state;
        const wchar_t* text;
    };
    // Checking and downloading give nullptr because their lines carry figures and come from
    // FormatCheckingLine and FormatSpeedLine. Values outside the known states give nullptr as
    // well.
    const Case states[] = {
        {KZBT_STATE_QUEUED, L"已填加"},  {KZBT_STATE_CHECKING, nullptr},
        {KZBT_STATE_DOWNLOADING_METADATA, L"请求下载种子"},
        {KZBT_STATE_DOWNLOADING, nullptr}, {KZBT_STATE_PAUSED, L"暂停"},
        {KZBT_STATE_FINISHED, L"完成..."}, {KZBT_STATE_SEEDING, L"完成..."},
        {KZBT_STATE_ALLOCATING, L"空间计算"}, {KZBT_STATE_ERROR, L"失败..."},
        {9, nullptr},                     {-1, nullptr},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.state);
        const wchar_t* text = KernelStateText(s.state);
        if (s.text) {
            // Fatal on purpose: building a std::wstring from a null pointer in the next line would
            // crash the test program.
            ASSERT_NE(nullptr, text);
            EXPECT_EQ(std::wstring(s.text), text);
        } else {
            EXPECT_EQ(nullptr, text);
        }
    }
}

// A moment on a fixed date, so that results do not depend on when the tests run. The day can be
// changed to cross midnight.
SYSTEMTIME Time(WORD hour, WORD minute, WORD second, WORD ms = 0, WORD day = 16) {
    SYSTEMTIME t = {};
    t.wYear = 2024;
    t.wMonth = 5;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

TEST(StatusText, ElapsedMilliseconds) {
    EXPECT_EQ(0u, GetElapsedMs(Time(10, 0, 0), Time(10, 0, 0)));
    EXPECT_EQ(1500u, GetElapsedMs(Time(10, 0, 1, 500), Time(10, 0, 0)));
    // The same time of day one day later: the date takes part in the difference, which is 24 *
    // 3600 * 1000 ms.
    EXPECT_EQ(86400000u, GetElapsedMs(Time(10, 0, 0, 0, 17), Time(10, 0, 0)));
    // A later time below the earlier one wraps.
    EXPECT_EQ(UINT64_MAX / 10000 - 1000, GetElapsedMs(Time(10, 0, 0), Time(10, 0, 1)));
}

// The kernel's figures of one download, as the test sets them.
struct FakeKernel {
    // Static, because the lambdas in Calls() capture nothing and can reach only static data. The
    // values outlive a test, so InfoTable sets all four again before each one.
    static int state;
    static uint64_t total;
    static int64_t done;
    static int speed;
    static KernelCalls Calls() {
        // The handle is ignored, so any nonzero downloader gets the same figures. The last two
        // calls do nothing.
        return {[](KZBT_HANDLE) { return state; }, [](KZBT_HANDLE) { return total; },
                [](KZBT_HANDLE) { return done; },  [](KZBT_HANDLE) { return speed; },
                [](int) {},                        [](int) {}};
    }
};
int FakeKernel::state = KZBT_STATE_DOWNLOADING;
uint64_t FakeKernel::total = 0;
int64_t FakeKernel::done = 0;
int FakeKernel::speed = 0;

class InfoTable : public testing::Test {
protected:
    void SetUp() override {
        table_.Clear();
        files_.Init();
        files_.fileCount = 3;
        wcscpy(files_.curUrl[0], L"http://h/a.exe");
        wcscpy(files_.curUrl[1], L"http://h/b.pak");
        wcscpy(files_.curUrl[2], L"http://h/c.pak");
        FakeKernel::state = KZBT_STATE_DOWNLOADING;
        FakeKernel::total = uint64_t(100 * MiB);
        FakeKernel::done = 25 * MiB;
        FakeKernel::speed = 2 * MiB;
    }
    DownloadInfoTable table_;
    DownloadFileList files_;
};

TEST_F(InfoTable, InitFillsOneRowPerFile) {
    // Set before the call to show what it leaves alone: the start time of a row it fills, and the
    // whole of row 3, which lies past the three files.
    table_.rows[1].startTime = Time(9, 0, 0);
    wcscpy(table_.rows[3].status, L"kept");
    InitDownloadInfo(table_, files_);
    EXPECT_EQ(3, table_.count);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::wstring(files_.curUrl[i]), table_.rows[i].link);
        EXPECT_EQ(std::wstring(L"NULL"), table_.rows[i].status);
        EXPECT_EQ(std::wstring(L"0"), table_.rows[i].size);
        EXPECT_EQ(std::wstring(L"0"), table_.rows[i].downloaded);
        EXPECT_EQ(std::wstring(L"00:00:00"), table_.rows[i].elapsed);
        EXPECT_EQ(std::wstring(L"0KB"), table_.rows[i].speed);
    }
    EXPECT_EQ(9, table_.rows[1].startTime.wHour);
    EXPECT_EQ(std::wstring(L"kept"), table_.rows[3].status);

    // With no files the count is 0 and even the first row keeps its empty text instead of "NULL".
    files_.fileCount = 0;
    DownloadInfoTable empty;
    empty.Clear();
    InitDownloadInfo(empty, files_);
    EXPECT_EQ(0, empty.count);
    EXPECT_EQ(std::wstring(), empty.rows[0].status);
}

TEST_F(InfoTable, FinishedRowShowsTotalTimeAndAverageSpeed) {
    InitDownloadInfo(table_, files_);
    table_.rows[1].startTime = Time(10, 0, 0);
    // 100 MB in 50 seconds give the average of 2.00 MB. The downloaded column shows the full size
    // although the fake kernel reports only 25 MB done, so a finished row is always shown as
    // complete.
    MarkDownloadInfoFinished(table_, 1, 1, Time(10, 0, 50), FakeKernel::Calls());
    const DownloadInfoRow& row = table_.rows[1];
    EXPECT_EQ(std::wstring(L"Finished"), row.status);
    EXPECT_EQ(std::wstring(L"100.00 MB"), row.size);
    EXPECT_EQ(std::wstring(L"100.00 MB"), row.downloaded);
    EXPECT_EQ(std::wstring(L"00:00:50"), row.elapsed);
    EXPECT_EQ(std::wstring(L"2.00 MB"), row.speed);

    // No time passed: the average speed is 0.
    table_.rows[0].startTime = Time(10, 0, 0);
    // The kernel still reports 2 MB a second here, so "0 Byte" shows that the speed is worked out
    // from size and time, with no division when no time has passed.
    MarkDownloadInfoFinished(table_, 0, 1, Time(10, 0, 0), FakeKernel::Calls());
    EXPECT_EQ(std::wstring(L"0 Byte"), table_.rows[0].speed);

    // No downloader, or a row outside the table: nothing changes.
    MarkDownloadInfoFinished(table_, 2, 0, Time(10, 0, 0), FakeKernel::Calls());
    // Index 3 equals the count: the array has such a row, but it is not in use and must stay
    // empty.
    MarkDownloadInfoFinished(table_, 3, 1, Time(10, 0, 0), FakeKernel::Calls());
    MarkDownloadInfoFinished(table_, -1, 1, Time(10, 0, 0), FakeKernel::Calls());
    EXPECT_EQ(std::wstring(L"NULL"), table_.rows[2].status);
    EXPECT_EQ(std::wstring(), table_.rows[3].status);
}

TEST_F(InfoTable, RefreshOnlyWhileDownloading) {
    InitDownloadInfo(table_, files_);
    table_.rows[0].startTime = Time(10, 0, 0);
    FakeKernel::state = KZBT_STATE_CHECKING;
    RefreshDownloadingRow(table_, 0, 1, Time(10, 1, 0), FakeKernel::Calls());
    EXPECT_EQ(std::wstring(L"NULL"), table_.rows[0].status);

    FakeKernel::state = KZBT_STATE_DOWNLOADING;
    // The speed is the kernel's current figure, not an average: 25 MB over the 65 seconds shown
    // would be about 0.38 MB.
    RefreshDownloadingRow(table_, 0, 1, Time(10, 1, 5), FakeKernel::Calls());
    const DownloadInfoRow& row = table_.rows[0];
    EXPECT_EQ(std::wstring(L"Downloading"), row.status);
    EXPECT_EQ(std::wstring(L"00:01:05"), row.elapsed);
    EXPECT_EQ(std::wstring(L"100.00 MB"), row.size);
    EXPECT_EQ(std::wstring(L"25.00 MB"), row.downloaded);
    EXPECT_EQ(std::wstring(L"2.00 MB"), row.speed);

    // The table goes to the information dialog by value.
    const DownloadInfoTable copy = table_;
    EXPECT_EQ(3, copy.count);
    EXPECT_EQ(std::wstring(L"Downloading"), copy.rows[0].status);
}

TEST(FreeDiskSpace, OfTheSaveFoldersDrive) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    ULARGE_INTEGER available, total, free;
    ASSERT_TRUE(GetDiskFreeSpaceExW(temp, &available, &total, &free));
    // Only compared with 0, because other programs can change the free space between two calls.
    EXPECT_GT(GetFreeDiskSpace(temp), 0u);
    // A folder that does not exist yet is measured on its drive.
    EXPECT_GT(GetFreeDiskSpace(std::wstring(temp) + L"kz-not-there\\sub"), 0u);
    // No ':' (a network path): 0.
    EXPECT_EQ(0u, GetFreeDiskSpace(L"\\\\server\\share\\games"));
    EXPECT_EQ(0u, GetFreeDiskSpace(L"relative\\folder"));
}

}  // namespace
