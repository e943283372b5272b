// Statistics reports: the formatters and value rules on given inputs, then
// whole reports sent to nginx on 127.0.0.1 (the test fixture's
// /status/200/, /status/404/ and /status/500/ folders), read back from its
// access log, with figures from the kernel or given through the reader seam,
// and a real download through the kernel from a seeder process.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KZBT.h"
#include "MachineId.h"
#include "Statistics.h"
#include "http_server.h"
#include "loopback.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every test process confines the kernel to the loopback interface before
// its first call.
const bool g_confined = SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1") != 0;

// ---- formatters and value rules -----------------------------------------------

TEST(ReportFormat, DecimalTexts) {
    EXPECT_EQ(IntToString(0), "0");
    EXPECT_EQ(IntToString(7), "7");
    EXPECT_EQ(IntToString(-7), "-7");
    EXPECT_EQ(IntToString(1234567890), "1234567890");
    EXPECT_EQ(IntToString(INT_MAX), "2147483647");
    // The magnitude of INT_MIN, 2147483648, does not fit in an int, so a formatter that negates
    // first and then takes digits would overflow here. INT64_MIN below is the same case in 64
    // bits.
    EXPECT_EQ(IntToString(INT_MIN), "-2147483648");
    EXPECT_EQ(UInt64ToString(0), "0");
    EXPECT_EQ(UInt64ToString(10), "10");
    // At 20 digits this is the longest unsigned text, and INT64_MIN with its sign is also 20
    // characters, so a digit buffer needs room for 20 characters and any terminator.
    EXPECT_EQ(UInt64ToString(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(Int64ToString(0), "0");
    EXPECT_EQ(Int64ToString(-1), "-1");
    EXPECT_EQ(Int64ToString(1234567890123LL), "1234567890123");
    EXPECT_EQ(Int64ToString(INT64_MAX), "9223372036854775807");
    EXPECT_EQ(Int64ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(GetCallerName(), "KZBT_3.6.1");
    EXPECT_EQ(GetReportType(), "5");
}

TEST(ReportFormat, ReverseCharsTurnsARangeRound) {
    // One character, even lengths and an odd length: the middle character of "abc" must stay where
    // it is, and a single character must survive both pointers being equal.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"a", "a"}, {"ab", "ba"}, {"abc", "cba"}, {"abcdef", "fedcba"}};
    for (const auto& c : cases) {
        std::string s = c.in;
        // Both pointers are inclusive: the second points at the last character, not past it. That
        // is why there is no empty case, as size() - 1 would wrap for it.
        ReverseChars(&s[0], &s[s.size() - 1]);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// The space, '&', '#', '%', '+', ';', control characters and 0x7F become %XX with upper-case
// digits. '=' stays, since a reader splits a pair at its first '=', and so do backslashes and
// bytes from 0x80 up. A '%' is encoded even when it already looks like an escape: "%26" becomes
// "%2526", which decodes once to the original "%26".
TEST(ReportFormat, OnlyCharactersThatBreakTheQueryAreEncoded) {
    const struct {
        // A std::string rather than a char pointer, so that the NUL case can carry its byte with
        // an explicit length. A C string would end before it and test the empty input again.
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"KzPack\\data\\game1.pak", "KzPack\\data\\game1.pak"},
        {"192.168.1.20", "192.168.1.20"},
        {"a=b", "a=b"},
        {"a b", "a%20b"},
        {"x&result=9", "x%26result=9"},
        {"x#y", "x%23y"},
        {"100%", "100%25"},
        {"%26", "%2526"},
        {"a+b", "a%2Bb"},
        {"a;b", "a%3Bb"},
        {std::string("\t\r\n\x7f\x01", 5), "%09%0D%0A%7F%01"},
        {std::string("\0", 1), "%00"},
        {"caf\xe9.exe", "caf\xe9.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeQueryValue(c.in), c.out) << c.in;
}

TEST(ReportFormat, DownloadBytesCountFromTheBaselineAndNeverWrap) {
    // The result code matters as well as the numbers: result 3 gives 0 even with 5000 bytes
    // against a baseline of 1200, where result 4 gives 5000 - 1200 = 3800.
    const struct {
        int result;
        uint64_t total;
        bool set;
        int64_t baseline;
        // Unsigned, so a total of 1000 against a baseline of 1200 would turn into a value just
        // below 2^64 if it were simply subtracted. The expected 0 pins the clamp.
        uint64_t expected;
    } cases[] = {
        {0, 5000, false, 0, 0},        // no baseline yet
        {0, 5000, true, 0, 5000},
        {4, 5000, true, 1200, 3800},
        {2, 1200, true, 1200, 0},
        {2, 1000, true, 1200, 0},      // below the baseline: no wrap
        {7, 0, true, 1200, 0},         // no downloader after the baseline
        {3, 5000, true, 1200, 0},      // a new downloader
        {3, 5000, false, 0, 0},
        {9, UINT64_MAX, true, 1, UINT64_MAX - 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DownloadBytesSinceBaseline(c.result, c.total, c.set, c.baseline), c.expected)
            << c.result << " " << c.total << " " << c.set << " " << c.baseline;
}

TEST(ReportValues, ProcessAddressAndStartTime) {
    // The name of the test executable itself. Renaming the build target breaks this line and the
    // processName check in ExpectWellFormed.
    EXPECT_EQ(GetProcessFileName(), "appsvc_statistics_test.exe");
    const std::string ip = GetLocalIpAddress();
    // An empty address is accepted, for a machine that has none to give. Anything else must parse
    // as dotted IPv4, since inet_addr returns INADDR_NONE for text it cannot read.
    if (!ip.empty()) EXPECT_NE(inet_addr(ip.c_str()), INADDR_NONE) << ip;
    // Kept from the first call on.
    const int64_t start = GetDownloadStartTime();
    EXPECT_GT(start, 0);
    EXPECT_EQ(GetDownloadStartTime(), start);
    // No downloader, or one the kernel does not know: no path, no figures.
    EXPECT_EQ(GetReportFilePath(0), "");
    // An unknown downloader still yields an object, with every figure at zero, so the code that
    // builds a report can read the fields without a separate case.
    const auto none = GetTransferInfo(0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->totalDownloaded, 0u);
    EXPECT_EQ(none->totalUploaded, 0u);
    EXPECT_EQ(none->downloadRate, 0u);
    EXPECT_EQ(none->uploadRate, 0u);
    EXPECT_EQ(none->progress, 0.0f);
}

// ---- reports against nginx --------------------------------------------------------

const char* const kKeys[] = {"userip", "uid", "url", "caller", "type", "result",
                             "totaldownloadbytes", "totaluploadbytes", "progress",
                             "downloadbytes", "uploadbytes", "downloadspeed", "uploadspeed",
                             "downloadtime", "p2pdownloadbytes", "p2spdownloadbytes",
                             "utpdownloadbytes", "processName"};

// nginx writes bytes outside printable ASCII, '"' and '\' as \xHH.
std::string UnescapeLog(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The bound i + 3 asks for the 'x' and both digits to be inside the string. A literal
        // backslash is itself logged as \x5C, so a backslash in the log starts an escape.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            // Three here and one from the loop step over the four characters of the escape. For
            // \xE9 the digits "E9" give 233, stored as the single byte 0xE9.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Decodes once, from left to right, and does not look at its own output again: "%2526" gives
// "%26", not "&". A '+' stays a '+', because the sender writes spaces as %20.
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' without two characters after it is copied as it is. Two characters that are not
        // hex digits would make std::stoi throw and fail the test.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// WinINet sends the backslashes of a query as slashes.
std::string AsSent(std::string path) {
    // Applied to the expected value, never to the received one, so that a path such as Odd\x.exe
    // is compared with Odd/x.exe.
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// One report as the endpoint saw it.
struct Report {
    std::string uri;  // as requested
    int status = 0;
    // Keeps duplicates and order, which the map below loses. A value that managed to add a second
    // "result" pair would show up here as an extra key.
    std::vector<std::pair<std::string, std::string>> pairs;  // raw, in order
    // With a repeated key the last value wins, so an injected pair would replace the real one and
    // fail the check of that key too.
    std::map<std::string, std::string> values;               // decoded

    std::vector<std::string> keys() const {
        std::vector<std::string> k;
        for (const auto& p : pairs) k.push_back(p.first);
        return k;
    }
    // A key that was not sent reads as "<missing>", which keeps it apart from one sent with an
    // empty value, as url often is. The map's own operator[] cannot be used on a const Report.
    std::string operator[](const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? std::string("<missing>") : it->second;
    }
};

// Sends reports to nginx and reads them back from its access log. Each test requests a script name
// of its own, which is how its lines are picked out of a log shared with other tests and
// processes.
class StatisticsEndpoint : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A fatal failure in SetUp makes the framework skip the test body, so no report goes to a
        // port that was never loaded.
        if (!kzapptest::LoadHttpServers(&servers_, &why)) FAIL() << why;
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps lines from an earlier run, or from another test process running
        // now, from being counted as this test's reports.
        name_ = std::string(info->name()) + "-" + std::to_string(GetCurrentProcessId());
        UseStatus(200);
    }
    void TearDown() override {
        // The reader and the callback are global to the process. Left in place, they would feed
        // made-up figures or extra reports into the next test.
        SetDownloaderInfoReader(nullptr);
        KZBT_SetStateCallback(nullptr);
    }

    std::string Script(int status) const { return "/status/" + std::to_string(status) + "/" + name_ + ".php"; }
    void UseStatus(int status) {
        // The URL ends in '?' because the query is appended to it directly, giving
        // "...php?userip=..." with no second separator.
        g_statisticsUrl = "http://127.0.0.1:" + std::to_string(servers_.nginx) + Script(status) + "?";
    }

    // The reports that reached `script`, in order; waits until there are
    // `count` of them (nginx logs a request after answering it).
    std::vector<Report> Reports(const std::string& script, size_t count) const {
        // On a timeout the result holds whatever was found, possibly fewer than `count`. Callers
        // therefore assert the size before they index into it.
        std::vector<Report> found;
        kztest::wait_for(
            [&] {
                // Each attempt reads the whole log from the start, so what the last attempt found
                // must go or the same reports would be counted twice.
                found.clear();
                std::ifstream in(servers_.accessLog());
                std::string line;
                while (std::getline(in, line)) {
                    // A log line starts with the URI, a space and the status. The URI holds no raw
                    // space, because spaces are sent as %20, so the first space ends it.
                    const std::string uri = UnescapeLog(line.substr(0, line.find(' ')));
                    // The '?' is part of the comparison, so a longer name that begins with this
                    // script's path does not match.
                    if (uri.compare(0, script.size() + 1, script + "?") != 0) continue;
                    Report r;
                    r.uri = uri;
                    r.status = std::atoi(line.c_str() + line.find(' ') + 1);
                    const std::string query = uri.substr(script.size() + 1);
                    size_t pos = 0;
                    // Splits on the raw '&' first and decodes each value afterwards. Decoding
                    // first would turn a %26 inside a file name into a separator.
                    for (;;) {
                        const size_t amp = query.find('&', pos);
                        // For the last pair amp is npos, and npos - pos is still at least the
                        // remaining length, so substr stops at the end of the query.
                        const std::string item = query.substr(pos, amp - pos);
                        // Only the first '=' separates key and value; later ones belong to the
                        // value, as in "url=a=b". An item without '=' becomes a key with an empty
                        // value.
                        const size_t eq = item.find('=');
                        r.pairs.emplace_back(item.substr(0, eq),
                                             eq == std::string::npos ? "" : item.substr(eq + 1));
                        r.values[r.pairs.back().first] = PercentDecode(r.pairs.back().second);
                        if (amp == std::string::npos) break;
                        pos = amp + 1;
                    }
                    found.push_back(r);
                }
                // More reports than asked for also end the wait. They are returned as well, so the
                // callers' exact size check can notice an unexpected extra one.
                return found.size() >= count;
            },
            10s);
        return found;
    }

    void ExpectWellFormed(const Report& r) const {
        // Compares the whole ordered list, so a missing, added, repeated or moved key fails here.
        // A change to the report's fields has to be made in kKeys too.
        EXPECT_EQ(r.keys(), std::vector<std::string>(std::begin(kKeys), std::end(kKeys))) << r.uri;
        EXPECT_EQ(r["uid"], GetMachineIdString());
        EXPECT_EQ(r["uid"].size(), 32u);
        EXPECT_EQ(r["userip"], GetLocalIpAddress());
        EXPECT_EQ(r["caller"], "KZBT_3.6.1");
        EXPECT_EQ(r["type"], "5");
        // The two upload figures carry the same number; no baseline is taken off the upload side,
        // unlike downloadbytes.
        EXPECT_EQ(r["uploadbytes"], r["totaluploadbytes"]);
        EXPECT_EQ(r["processName"], "appsvc_statistics_test.exe");
    }

    kzapptest::HttpServers servers_;
    std::string name_;
};

TEST_F(StatisticsEndpoint, AReportWithoutADownloaderCarriesEmptyAndZeroValues) {
    ASSERT_TRUE(SendStatisticsReport(REPORT_PROGRAM_STARTED, 0));
    const auto reports = Reports(Script(200), 1);
    ASSERT_EQ(reports.size(), 1u);
    const Report& r = reports[0];
    EXPECT_EQ(r.status, 200);
    ExpectWellFormed(r);
    EXPECT_EQ(r["url"], "");
    EXPECT_EQ(r["result"], "7");
    for (const char* key : {"totaldownloadbytes", "totaluploadbytes", "progress", "downloadbytes",
                            "uploadbytes", "downloadspeed", "uploadspeed", "downloadtime"})
        EXPECT_EQ(r[key], "0") << key;
    // Nothing was downloaded in this process.
    for (const char* key : {"p2pdownloadbytes", "p2spdownloadbytes", "utpdownloadbytes"})
        EXPECT_EQ(r[key], "0") << key;
}

namespace {

// Takes the kernel's place behind SetDownloaderInfoReader: it answers for one handle and fails for
// every other, following the kernel's convention that 0 means success. It sets only the fields the
// reports are checked for.
int GivenFigures(KZBT_HANDLE downloader, KZBT_DownloaderInfo* info) {
    if (downloader != 0x5A5A0) return static_cast<int>(E_FAIL);
    // Larger than 2^32, so a figure cut to 32 bits on its way into the report would not come out
    // as 123456789012.
    info->downloadedBytes = 123456789012LL;
    info->uploadedBytes = 4242;
    info->downloadSpeed = 1000;
    info->uploadSpeed = 2000;
    // Must arrive as "99": the percentage is cut to a whole number, not rounded, so an unfinished
    // download does not report 100.
    info->progress = 99.9f;
    return 0;
}

}  // namespace

TEST_F(StatisticsEndpoint, TheFiguresOfADownloaderAndTwoReportsInARow) {
    SetDownloaderInfoReader(GivenFigures);
    ASSERT_TRUE(SendStatisticsReport(REPORT_RELEASED, 0x5A5A0));
    ASSERT_TRUE(SendStatisticsReport(REPORT_INSTALL, 0x5A5A0));
    const auto reports = Reports(Script(200), 2);
    ASSERT_EQ(reports.size(), 2u);
    for (const Report& r : reports) {
        SCOPED_TRACE(r.uri);
        ExpectWellFormed(r);
        // A handle the kernel does not know has no file path.
        EXPECT_EQ(r["url"], "");
        EXPECT_EQ(r["totaldownloadbytes"], "123456789012");
        EXPECT_EQ(r["totaluploadbytes"], "4242");
        EXPECT_EQ(r["progress"], "99");
        // No download was seen downloading in this process: no baseline.
        EXPECT_EQ(r["downloadbytes"], "0");
        EXPECT_EQ(r["downloadspeed"], "1000");
        EXPECT_EQ(r["uploadspeed"], "2000");
        // "?userip=" directly after the script shows that the query begins with its first key, and
        // the next check that no second '?' was added.
        EXPECT_EQ(r.uri.find("?userip="), Script(200).size());
        EXPECT_EQ(r.uri.find('?', Script(200).size() + 1), std::string::npos);
    }
    EXPECT_EQ(reports[0]["result"], "2");
    EXPECT_EQ(reports[1]["result"], "9");
    // The first report with a downloader starts the clock.
    EXPECT_EQ(reports[0]["downloadtime"], "0");
    // The time between the two reports depends on the machine, so only the sign is checked.
    // std::stoll also throws if the text is not a number.
    EXPECT_GE(std::stoll(reports[1]["downloadtime"]), 0);
    // The two differ in their own values only.
    for (const char* key : {"userip", "uid", "url", "processName"})
        EXPECT_EQ(reports[0][key], reports[1][key]) << key;
}

// The request does arrive and is logged with all its values; only the return value tells the
// caller that the answer was not a 200.
TEST_F(StatisticsEndpoint, OnlyStatus200CountsAsSuccess) {
    for (int status : {404, 500}) {
        UseStatus(status);
        EXPECT_FALSE(SendStatisticsReport(REPORT_CHECK_FAILED, 0)) << status;
        // The script path contains the status, so the lookup must use the same status as
        // UseStatus, or it would wait out its timeout and find nothing.
        const auto reports = Reports(Script(status), 1);
        ASSERT_EQ(reports.size(), 1u) << status;
        EXPECT_EQ(reports[0].status, status);
        ExpectWellFormed(reports[0]);
        EXPECT_EQ(reports[0]["result"], "6");
    }
}

TEST_F(StatisticsEndpoint, ARefusedConnectionIsAFailure) {
    // Nothing listens on a port that was just found free, so the connection fails before any HTTP
    // status exists.
    const int port = kztest::free_tcp_port(1);
    ASSERT_NE(port, 0);
    g_statisticsUrl = "http://127.0.0.1:" + std::to_string(port) + "/status/200/x.php?";
    EXPECT_FALSE(SendStatisticsReport(REPORT_PROGRAM_STARTED, 0));
    g_statisticsUrl = "http://127.0.0.1:" + std::to_string(port) + "/status/200/x.php?";
    EXPECT_FALSE(SendReportRequest("a=1"));
}

// A file name that would split the query, and one that the C locale cannot
// convert, as the first file of a torrent.
TEST_F(StatisticsEndpoint, FileNamesGoAsOneValueOrNotAtAll) {
    const int port = kztest::free_tcp_port(3);
    KZBT_StartupParam p{};
    p.startPort = static_cast<uint16_t>(port);
    p.endPort = static_cast<uint16_t>(port + 2);
    ASSERT_NE(KZBT_Startup(p, "KZBT private swarm"), 0);
    const fs::path root = kztest::fresh_temp_dir("stats-names");

    // Sent as it is, "&result=9" would become a pair of its own, '#' would start a fragment and
    // drop the rest, and "%26" would be decoded into '&'. Each must come back as plain text inside
    // url.
    const std::string odd = "a b&result=9#c%26+d;e.exe";
    const fs::path oddFolder = kztest::make_package(root / "seed", "Odd", {{odd, 1000}});
    kztest::write_bytes(root / "odd.torrent", kztest::make_torrent(oddFolder, 16 * 1024));
    const fs::path chineseFolder =
        kztest::make_package(root / "seed", "Game", {{u8"\u6e38\u620f.exe", 1000}});
    kztest::write_bytes(root / "cn.torrent", kztest::make_torrent(chineseFolder, 16 * 1024));

    const KZBT_HANDLE hOdd =
        KZBT_Downloader_Initialize((root / "odd.torrent").wstring().c_str(),
                                   (root / "down").wstring().c_str(), nullptr, 1, TRUE, FALSE, 0,
                                   nullptr, TRUE, TRUE);
    const KZBT_HANDLE hCn =
        KZBT_Downloader_Initialize((root / "cn.torrent").wstring().c_str(),
                                   (root / "down").wstring().c_str(), nullptr, 1, TRUE, FALSE, 0,
                                   nullptr, TRUE, TRUE);
    ASSERT_NE(hOdd, 0u);
    ASSERT_NE(hCn, 0u);
    // The path starts with the torrent's own folder name and is relative to the save folder.
    EXPECT_EQ(GetReportFilePath(hOdd), "Odd\\" + odd);
    // A name that cannot be converted gives an empty path, not a partial one. The report is still
    // sent, with an empty url and its other values intact.
    EXPECT_EQ(GetReportFilePath(hCn), "");

    ASSERT_TRUE(SendStatisticsReport(REPORT_RELEASED, hOdd));
    ASSERT_TRUE(SendStatisticsReport(REPORT_RELEASED, hCn));
    const auto reports = Reports(Script(200), 2);
    ASSERT_EQ(reports.size(), 2u);
    for (const Report& r : reports) ExpectWellFormed(r);
    EXPECT_EQ(reports[0]["url"], AsSent("Odd\\" + odd));
    // Report's map keeps the last of repeated keys, so a 2 here also means that the "result=9" in
    // the file name did not become a pair.
    EXPECT_EQ(reports[0]["result"], "2");
    EXPECT_EQ(reports[1]["url"], "");
    EXPECT_EQ(reports[1]["result"], "2");

    KZBT_Downloader_Release(hOdd, FALSE);
    KZBT_Downloader_Release(hCn, FALSE);
}

// The path of a torrent's first file, as the kernel gives it (ASCII here).
std::string FirstFile(KZBT_HANDLE h) {
    // The length goes in as the capacity of the buffer in characters and has to match the array.
    // The path is read straight from the kernel, so the url expected in the reports does not come
    // from the function under test.
    wchar_t path[260] = {};
    unsigned length = 260;
    if (KZBT_Downloader_GetFilePathName(h, 0, path, &length, FALSE) != 0) return "<none>";
    // Narrows each wide character to one char, which keeps the text only for ASCII names.
    return std::string(path, path + std::wcslen(path));
}

// Two downloads: the first, with one file already in place and no peers,
// stays downloading and so sets the process's baseline; the second comes
// from a seeder process and is counted from that baseline.
TEST_F(StatisticsEndpoint, DownloadsThroughTheKernelReportTheirFiguresAndCounters) {
    // Set before any download starts, because the report with result 0 is sent from this callback
    // and not by the test. Without it the log would hold six reports instead of seven.
    KZBT_SetStateCallback(StatisticsStateCallback);
    const int ourPort = kztest::free_tcp_port(3);
    ASSERT_NE(ourPort, 0);
    KZBT_StartupParam p{};
    p.startPort = static_cast<uint16_t>(ourPort);
    // The end port is inclusive: three free ports are asked for, ourPort to ourPort + 2.
    p.endPort = static_cast<uint16_t>(ourPort + 2);
    ASSERT_NE(KZBT_Startup(p, "KZBT private swarm"), 0);
    const fs::path root = kztest::fresh_temp_dir("stats-download");

    // The first download: no tracker, its first file present.
    const fs::path first = kztest::make_package(
        root / "seed", "First", {{"setup.exe", 300 * 1024 + 17}, {"game.pak", 200 * 1024}}, 5);
    kztest::write_bytes(root / "first.torrent", kztest::make_torrent(first, 64 * 1024));
    fs::create_directories(root / "down" / "First");
    // Copied before the downloader is created, so that its check of existing files finds setup.exe
    // and counts its data. Those bytes are what makes the baseline greater than 0.
    fs::copy_file(first / "setup.exe", root / "down" / "First" / "setup.exe");
    const KZBT_HANDLE hFirst =
        KZBT_Downloader_Initialize((root / "first.torrent").wstring().c_str(),
                                   (root / "down").wstring().c_str(), nullptr, 1, FALSE, FALSE, 0,
                                   nullptr, TRUE, FALSE);
    ASSERT_NE(hFirst, 0u);
    ASSERT_TRUE(kztest::wait_for(
        [&] { return KZBT_Downloader_GetState(hFirst) == KZBT_STATE_DOWNLOADING; }, 60s))
        << KZBT_Downloader_GetState(hFirst);
    int64_t baseline = 0;
    // The baseline is read only after the wait above, since it is taken when a download is seen
    // downloading. The return value 1 says that it has been set.
    ASSERT_EQ(KZBT_GetDownloadBaseline(&baseline), 1);
    ASSERT_GT(baseline, 0);
    const int64_t firstHave = KZBT_Downloader_GetDownloadedBytes(hFirst);
    ASSERT_EQ(firstHave, baseline);

    // The second download, from a seeder that is its own tracker.
    const int seedPort = kztest::free_tcp_port(1);
    const int trackerPort = kztest::free_tcp_port(1);
    const std::vector<kztest::PackageFile> files = {{"setup.exe", 1024 * 1024 + 9},
                                                    {"data/game.pak", 700 * 1024}};
    // 1048585 + 716800 = 1765385 bytes. The first package has 307217 + 204800 = 512017 bytes in
    // all and its baseline cannot exceed that, so total - baseline below is at least 1253368 and
    // cannot be negative.
    int64_t total = 0;
    for (const auto& f : files) total += f.size;
    const fs::path second = kztest::make_package(root / "seed", "KzPack", files, 3);
    kztest::write_bytes(root / "KzPack.torrent",
                        kztest::make_torrent(second, 64 * 1024,
                                             "http://127.0.0.1:" + std::to_string(trackerPort) +
                                                 "/announce"));
    const std::wstring log = (root / "seeder.log").wstring();
    // The paths are quoted because a temporary folder may contain spaces. The torrent's announce
    // URL names the same tracker port that is passed here, which is how the download finds the
    // seeder.
    kztest::ChildProcess seeder(kztest::program_dir() + L"kz_seeder.exe",
                                L"\"" + (root / "KzPack.torrent").wstring() + L"\" \"" +
                                    (root / "seed").wstring() + L"\" " + std::to_wstring(seedPort) +
                                    L" " + std::to_wstring(trackerPort) + L" 200",
                                log);
    ASSERT_TRUE(seeder.running());
    // The seeder has to be ready before the second download starts, and the line in its log is the
    // only sign of that visible from this process.
    ASSERT_TRUE(kztest::wait_for(
        [&] { return kztest::read_text(log).find("seeding") != std::string::npos; }, 60s))
        << kztest::read_text(log);

    // The order of the sends from here on fixes the indexes used below: 0 is this report, 1 the
    // created downloader, 2 the kernel's own, and 3 to 6 the four sent after seeding. A send added
    // in between shifts them.
    ASSERT_TRUE(SendStatisticsReport(REPORT_PROGRAM_STARTED, 0));
    const KZBT_HANDLE h =
        KZBT_Downloader_Initialize((root / "KzPack.torrent").wstring().c_str(),
                                   (root / "down").wstring().c_str(), nullptr, 1, FALSE, FALSE, 0,
                                   nullptr, TRUE, FALSE);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(SendStatisticsReport(REPORT_DOWNLOADER_CREATED, h));
    const std::string url = AsSent(FirstFile(h));

    // The kernel sends result 0 itself when it first sees the download
    // seeding.
    ASSERT_TRUE(kztest::wait_for(
        [&] { return KZBT_Downloader_GetState(h) == KZBT_STATE_SEEDING; }, 120s))
        << "state " << KZBT_Downloader_GetState(h) << "; seeder: " << kztest::read_text(log);
    // The peer counter has to reach the full size before it is read, because reports 3 and 6 are
    // compared with the value taken here exactly.
    ASSERT_TRUE(kztest::wait_for(
        [&] { return KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2P) >= total; }, 10s));
    const int64_t p2p = KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2P);
    const int64_t p2sp = KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2SP);
    const int64_t utp = KZBT_GetSourceDownloadBytes(KZBT_SOURCE_UTP);
    KZBT_DownloaderInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(KZBT_GetDownloaderInfo(h, &info), 0);

    ASSERT_TRUE(SendStatisticsReport(REPORT_RELEASED_SEEDING, h));
    ASSERT_TRUE(SendStatisticsReport(REPORT_DOWNLOADER_CREATED, h));
    ASSERT_TRUE(SendStatisticsReport(REPORT_RELEASED, hFirst));
    ASSERT_TRUE(SendStatisticsReport(REPORT_CHECK_FAILED, 0));
    // Read again after the last send. If the counter had grown in between, the reports could carry
    // different totals and the comparisons below would mean nothing.
    EXPECT_EQ(KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2P), p2p) << "the totals moved";

    const auto reports = Reports(Script(200), 7);
    ASSERT_EQ(reports.size(), 7u);
    for (const Report& r : reports) {
        SCOPED_TRACE(r.uri);
        ExpectWellFormed(r);
    }
    // 7 before the download: nothing of it yet, but the baseline is set and
    // no figure falls below it into a wrapped value.
    const Report& started = reports[0];
    EXPECT_EQ(started["result"], "7");
    EXPECT_EQ(started["totaldownloadbytes"], "0");
    EXPECT_EQ(started["downloadbytes"], "0");
    EXPECT_EQ(started["downloadtime"], "0");

    const Report& created = reports[1];
    EXPECT_EQ(created["result"], "3");
    EXPECT_EQ(created["url"], url);
    EXPECT_EQ(created["downloadbytes"], "0");
    // This is the first report with a downloader in this test, so it starts the clock and its own
    // elapsed time is 0.
    EXPECT_EQ(created["downloadtime"], "0");

    const Report& seeding = reports[2];
    EXPECT_EQ(seeding["result"], "0");
    EXPECT_EQ(seeding["url"], url);
    EXPECT_EQ(seeding["totaldownloadbytes"], std::to_string(total));
    // The baseline comes from the first download but is taken off the second one's total, because
    // there is one baseline for the process and not one for each downloader.
    EXPECT_EQ(seeding["downloadbytes"], std::to_string(total - baseline));
    EXPECT_EQ(seeding["progress"], "100");

    const Report& released = reports[3];
    EXPECT_EQ(released["result"], "4");
    EXPECT_EQ(released["url"], url);
    EXPECT_EQ(released["totaldownloadbytes"], std::to_string(info.downloadedBytes));
    // The line above compares with what the kernel said, this one with the size of the files on
    // disk, so an error shared by kernel and report would still be caught.
    EXPECT_EQ(released["totaldownloadbytes"], std::to_string(total));
    EXPECT_EQ(released["totaluploadbytes"], std::to_string(info.uploadedBytes));
    EXPECT_EQ(released["downloadbytes"], std::to_string(total - baseline));
    EXPECT_EQ(released["progress"], "100");
    EXPECT_EQ(released["p2pdownloadbytes"], std::to_string(p2p));
    EXPECT_EQ(released["p2spdownloadbytes"], std::to_string(p2sp));
    EXPECT_EQ(released["utpdownloadbytes"], std::to_string(utp));
    // Only a lower bound: the counter may run past the size of the files, for example with data
    // received twice.
    EXPECT_GE(p2p, total);
    EXPECT_GE(std::stoll(released["downloadtime"]), 0);

    // A new downloader's report never counts from the baseline.
    EXPECT_EQ(reports[4]["result"], "3");
    EXPECT_EQ(reports[4]["totaldownloadbytes"], std::to_string(total));
    EXPECT_EQ(reports[4]["downloadbytes"], "0");

    // The first download holds exactly its baseline.
    EXPECT_EQ(reports[5]["result"], "2");
    EXPECT_EQ(reports[5]["url"], AsSent(FirstFile(hFirst)));
    EXPECT_EQ(reports[5]["totaldownloadbytes"], std::to_string(firstHave));
    EXPECT_EQ(reports[5]["downloadbytes"], "0");

    // No downloader after the baseline: below it, sent as 0.
    EXPECT_EQ(reports[6]["result"], "6");
    EXPECT_EQ(reports[6]["totaldownloadbytes"], "0");
    EXPECT_EQ(reports[6]["downloadbytes"], "0");
    // A report without a downloader has zero figures of its own but still carries the process's
    // source totals.
    EXPECT_EQ(reports[6]["p2pdownloadbytes"], std::to_string(p2p));

    // The handles are kept until every report has been compared, since FirstFile(hFirst) above
    // still needs a live downloader.
    KZBT_Downloader_Release(h, FALSE);
    KZBT_Downloader_Release(hFirst, FALSE);
    seeder.terminate();
}

}  // namespace
