// The kernel's function interface, driven the way the application drives
// it, against real sessions on 127.0.0.1 (the console seeder runs as a
// second process).

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include "KZBT.h"
#include "SehGuard.h"
#include "emulation.hpp"
#include "fault_lock.hpp"
#include "kernel_package.hpp"
#include "loopback.hpp"
#include "port_range.hpp"
#include "process.hpp"
#include "slow_link.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every test process confines the kernel to the loopback interface before
// its first call.
const bool g_confined = SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1") != 0;

int StartOnFreePorts(int count = 3) {
    const int port = kztest::free_tcp_port(count);
    KZBT_StartupParam p{};
    p.startPort = static_cast<uint16_t>(port);
    p.endPort = static_cast<uint16_t>(port + count - 1);
    return KZBT_Startup(p, "KZBT private swarm") ? port : 0;
}

bool WaitForState(KZBT_HANDLE h, std::initializer_list<int> wanted, std::chrono::seconds limit) {
    return kztest::wait_for(
        [&] {
            const int s = KZBT_Downloader_GetState(h);
            for (int w : wanted)
                if (s == w) return true;
            return false;
        },
        limit);
}

using Package = kztest::KernelPackage;

Package MakePackage(const std::string& tag, const std::string& tracker = std::string()) {
    return kztest::make_kernel_package(tag, tracker);
}

KZBT_HANDLE Add(const fs::path& torrent, const fs::path& save, const wchar_t* status = nullptr) {
    return KZBT_Downloader_Initialize(torrent.wstring().c_str(), save.wstring().c_str(), status, 1,
                                      FALSE, FALSE, 0, nullptr, TRUE, TRUE);
}

std::string CrashLogTail(std::size_t from) {
    const std::string all = kztest::read_text(L"c:\\kzbtlog.kzbt");
    return all.size() > from ? all.substr(from) : std::string();
}

}  // namespace

// ---- start-up ----------------------------------------------------------------

TEST(PortRange, RandomRangeOnlyForTheSpecifiedCases) {
    struct Case {
        uint16_t start, end;
        bool random;
    } cases[] = {
        {9005, 9015, false}, {32764, 40000, false}, {9005, 9005, false},
        {9005, 0, true},     {9016, 9015, true},    {32765, 40000, true},
        {40000, 50000, true}, {0, 0, true},
    };
    for (const auto& c : cases) {
        for (int r : {0, 1, 31641, 31642, 32767}) {
            uint16_t s = c.start, e = c.end;
            EXPECT_EQ(kzbt::ChoosePortRange(s, e, r), c.random) << c.start << "-" << c.end;
            if (c.random) {
                EXPECT_EQ(s, 1025 + r % 31642);
                EXPECT_GE(s, 1025);
                EXPECT_LE(s, 32666);
                EXPECT_EQ(e, s + 10);
            } else {
                EXPECT_EQ(s, c.start);
                EXPECT_EQ(e, c.end);
            }
        }
    }
}

TEST(Startup, ListensOnTheFirstFreePortOfTheRange) {
    const int port = kztest::free_tcp_port(3);
    ASSERT_NE(port, 0);
    // The first port of the range is taken: the kernel moves on to the next.
    SOCKET taken = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);

    KZBT_StartupParam p{};
    p.startPort = static_cast<uint16_t>(port);
    p.endPort = static_cast<uint16_t>(port + 2);
    EXPECT_NE(KZBT_Startup(p, nullptr), 0);

    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    a.sin_port = htons(static_cast<u_short>(port + 1));
    EXPECT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
        << "nothing listens on the second port of the range";
    closesocket(probe);
    closesocket(taken);
}

TEST(Startup, ReturnsZeroWhenEveryPortOfTheRangeIsTaken) {
    const int port = kztest::free_tcp_port(4);
    ASSERT_NE(port, 0);
    std::vector<SOCKET> held;
    for (int i = 0; i < 4; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<u_short>(port + i));
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(s, 1), 0);
        held.push_back(s);
    }
    KZBT_StartupParam p{};
    p.lanMode = 1;  // applied even without a listening socket
    p.startPort = static_cast<uint16_t>(port);
    p.endPort = static_cast<uint16_t>(port + 3);
    EXPECT_EQ(KZBT_Startup(p, "KZBT private swarm"), 0);
    // The kernel keeps working: speed limits, and DHT starts once (off here).
    KZBT_SetUploadSpeedLimit(1024 * 100);
    KZBT_SetDownloadSpeedLimit(0);
    KZBT_DHT_Start(0);
    KZBT_DHT_Start(0);
    EXPECT_EQ(KZBT_AddHoleServer("127.0.0.1", 8080), 1);
    for (SOCKET s : held) closesocket(s);
}

// ---- handles ---------------------------------------------------------------

TEST(Handles, UnknownZeroAndReleasedHandlesGiveTheFailureValues) {
    ASSERT_NE(StartOnFreePorts(), 0);
    const Package pkg = MakePackage("handles");
    const KZBT_HANDLE live = Add(pkg.torrent, pkg.root / "down");
    ASSERT_NE(live, 0u);
    // The same torrent again is refused.
    EXPECT_EQ(Add(pkg.torrent, pkg.root / "down2"), 0u);
    // So are a missing or empty .torrent and missing arguments.
    EXPECT_EQ(Add(pkg.root / "missing.torrent", pkg.root / "down"), 0u);
    kztest::write_bytes(pkg.root / "empty.torrent", {});
    EXPECT_EQ(Add(pkg.root / "empty.torrent", pkg.root / "down"), 0u);
    kztest::write_bytes(pkg.root / "junk.torrent", {'d', '4', ':', 'x'});
    EXPECT_EQ(Add(pkg.root / "junk.torrent", pkg.root / "down"), 0u);
    EXPECT_EQ(KZBT_Downloader_Initialize(nullptr, L"c:\\x", nullptr, 1, 0, 0, 0, nullptr, 1, 1),
              0u);
    EXPECT_EQ(KZBT_Downloader_Initialize(pkg.torrent.wstring().c_str(), nullptr, nullptr, 1, 0,
                                         0, 0, nullptr, 1, 1),
              0u);

    EXPECT_EQ(KZBT_Downloader_Release(live, FALSE), 0);
    // Once released, the torrent can be added again.
    KZBT_HANDLE again = 0;
    kztest::wait_for([&] { return (again = Add(pkg.torrent, pkg.root / "down3")) != 0; }, 30s);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(KZBT_Downloader_Release(again, FALSE), 0);

    for (KZBT_HANDLE h : {KZBT_HANDLE{0}, live, again, KZBT_HANDLE{0x1234}}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(KZBT_Downloader_GetState(h), KZBT_STATE_ERROR);
        EXPECT_EQ(KZBT_Downloader_GetTotalFileSize(h), 0u);
        EXPECT_EQ(KZBT_Downloader_GetDownloadedBytes(h), 0);
        EXPECT_EQ(KZBT_Downloader_GetProgress(h), 0.0f);
        EXPECT_EQ(KZBT_Downloader_GetDownloadSpeed(h), 0);
        KZBT_DownloaderInfo info;
        std::memset(&info, 0x5a, sizeof info);
        EXPECT_EQ(KZBT_GetDownloaderInfo(h, &info), static_cast<int>(E_FAIL));
        EXPECT_EQ(static_cast<unsigned char>(info.infoHash[0]), 0x5a) << "record untouched";
        wchar_t buf[260];
        unsigned len = 260;
        EXPECT_EQ(KZBT_Downloader_GetFilePathName(h, 0, buf, &len, FALSE), ERROR_INVALID_STATE);
        EXPECT_EQ(len, 260u);
        EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
    }
}

TEST(Handles, FilePathNameArgumentsAndLengthProtocol) {
    ASSERT_NE(StartOnFreePorts(), 0);
    const Package pkg = MakePackage("paths");
    // A save folder with trailing separators is normalised.
    const std::wstring save = (pkg.root / "down").wstring() + L"\\//";
    const KZBT_HANDLE h = KZBT_Downloader_Initialize(pkg.torrent.wstring().c_str(), save.c_str(),
                                                     L"", 1, FALSE, FALSE, 0, nullptr, 1, 1);
    ASSERT_NE(h, 0u);
    wchar_t buf[400];
    unsigned len = 400;
    EXPECT_EQ(KZBT_Downloader_GetFilePathName(h, -1, buf, &len, FALSE), static_cast<int>(E_INVALIDARG));
    EXPECT_EQ(KZBT_Downloader_GetFilePathName(h, 4, buf, &len, FALSE), static_cast<int>(E_INVALIDARG));
    EXPECT_EQ(KZBT_Downloader_GetFilePathName(h, 0, nullptr, &len, FALSE), static_cast<int>(E_INVALIDARG));
    EXPECT_EQ(KZBT_Downloader_GetFilePathName(h, 0, buf, nullptr, FALSE), static_cast<int>(E_INVALIDARG));

    // The torrent lists its files in its own order; find them by name.
    std::vector<std::wstring> names;
    for (int i = 0; i < 4; ++i) {
        len = 400;
        ASSERT_EQ(KZBT_Downloader_GetFilePathName(h, i, buf, &len, FALSE), 0);
        EXPECT_EQ(len, std::wcslen(buf) + 1);
        names.push_back(buf);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), L"KzPack\\data\\game1.pak"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), L"KzPack\\readme.txt"), names.end());

    const std::wstring full = (pkg.root / "down").wstring() + L"\\" + names[0];
    len = 400;
    ASSERT_EQ(KZBT_Downloader_GetFilePathName(h, 0, buf, &len, TRUE), 0);
    std::wstring got(buf);
    for (auto& c : got)
        if (c == L'/') c = L'\\';
    EXPECT_EQ(got, full);
    EXPECT_EQ(std::wstring(buf).find(L'/'), std::wstring::npos);

    // Too small: the needed length, buffer untouched; exactly enough: copied.
    const unsigned n = static_cast<unsigned>(full.size());
    len = n;
    buf[0] = L'#';
    EXPECT_EQ(KZBT_Downloader_GetFilePathName(h, 0, buf, &len, TRUE), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, n + 1);
    EXPECT_EQ(buf[0], L'#');
    len = n + 1;
    EXPECT_EQ(KZBT_Downloader_GetFilePathName(h, 0, buf, &len, TRUE), 0);
    EXPECT_EQ(len, n + 1);

    // The default status file is named after the torrent in the save folder
    // (the engine's own writing of it is not checked here).
    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
}

TEST(State, PausedDownloadReportsPausedAndItsRecord) {
    ASSERT_NE(StartOnFreePorts(), 0);
    const Package pkg = MakePackage("paused");
    const KZBT_HANDLE h =
        KZBT_Downloader_Initialize(pkg.torrent.wstring().c_str(), (pkg.root / "down").wstring().c_str(),
                                   nullptr, 1, TRUE, FALSE, 0, nullptr, TRUE, TRUE);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(WaitForState(h, {KZBT_STATE_PAUSED}, 30s)) << KZBT_Downloader_GetState(h);
    KZBT_DownloaderInfo info;
    std::memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(KZBT_GetDownloaderInfo(h, &info), 0);
    EXPECT_EQ(info.state, KZBT_STATE_PAUSED);
    EXPECT_EQ(info.totalSize, pkg.total);
    EXPECT_EQ(info.downloadedBytes, 0);
    EXPECT_EQ(info.percentDone, 0.0f);
    EXPECT_EQ(info.numPeers, 0);
    EXPECT_EQ(info.interestingPeers, 0);
    EXPECT_EQ(info.downloadSpeed, 0);
    EXPECT_EQ(static_cast<unsigned char>(info.unused52[0]), 0x5a) << "bytes 52..55 are not written";
    EXPECT_EQ(std::string(info.infoHash + 40, info.infoHash + 256), std::string(216, '\0'));
    EXPECT_EQ(KZBT_Downloader_GetTotalFileSize(h), static_cast<uint64_t>(pkg.total));
    EXPECT_EQ(KZBT_Downloader_GetDownloadSpeed(h), 0);
    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
}

// The statistics report's baseline: the downloaded-bytes figure of the
// first download seen downloading. A package whose first file is already in
// the save folder and that has no peers stays downloading with those bytes.
TEST(State, DownloadBaselineIsTheFigureOfTheFirstDownloadSeenDownloading) {
    int64_t baseline = -1;
    EXPECT_EQ(KZBT_GetDownloadBaseline(&baseline), 0);
    EXPECT_EQ(baseline, 0);
    EXPECT_EQ(KZBT_GetDownloadBaseline(nullptr), 0);

    ASSERT_NE(StartOnFreePorts(), 0);
    const Package pkg = MakePackage("baseline");
    // Neither a paused download nor an unknown handle takes it.
    const KZBT_HANDLE paused =
        KZBT_Downloader_Initialize(pkg.torrent.wstring().c_str(), (pkg.root / "other").wstring().c_str(),
                                   nullptr, 1, TRUE, FALSE, 0, nullptr, TRUE, TRUE);
    ASSERT_NE(paused, 0u);
    EXPECT_TRUE(WaitForState(paused, {KZBT_STATE_PAUSED}, 30s)) << KZBT_Downloader_GetState(paused);
    EXPECT_EQ(KZBT_Downloader_GetState(KZBT_HANDLE{0x1234}), KZBT_STATE_ERROR);
    EXPECT_EQ(KZBT_GetDownloadBaseline(&baseline), 0);
    EXPECT_EQ(KZBT_Downloader_Release(paused, FALSE), 0);

    const fs::path down = pkg.root / "down";
    fs::create_directories(down / "KzPack");
    fs::copy_file(pkg.folder / "setup.exe", down / "KzPack" / "setup.exe");
    KZBT_HANDLE h = 0;
    // the released torrent leaves the engine on its network thread
    kztest::wait_for([&] { return (h = Add(pkg.torrent, down)) != 0; }, 30s);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(WaitForState(h, {KZBT_STATE_DOWNLOADING}, 30s)) << KZBT_Downloader_GetState(h);
    const int64_t have = KZBT_Downloader_GetDownloadedBytes(h);
    EXPECT_GT(have, 0);
    EXPECT_LT(have, pkg.total);
    EXPECT_EQ(KZBT_GetDownloadBaseline(&baseline), 1);
    EXPECT_EQ(baseline, have);
    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
    // It is taken once per process and outlives the download.
    EXPECT_EQ(KZBT_GetDownloadBaseline(&baseline), 1);
    EXPECT_EQ(baseline, have);
}

// ---- a download between two processes ---------------------------------------

TEST(Transfer, DownloadsAPackageFromASeederProcess) {
    const int seedPort = kztest::free_tcp_port(1);
    const int trackerPort = kztest::free_tcp_port(1);
    ASSERT_NE(seedPort, 0);
    ASSERT_NE(trackerPort, 0);
    const Package pkg = MakePackage(
        "transfer", "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce");

    // The seeder's tracker sends the download to it through a slow link
    // (the engine leaves peers on 127.0.0.1 unlimited), so that the download
    // spans several of the engine's one-second speed samples on any machine.
    kztest::SlowLink link(seedPort, 512 * 1024);
    ASSERT_TRUE(link.ok());
    const std::wstring log = (pkg.root / "seeder.log").wstring();
    kztest::ChildProcess seeder(
        kztest::program_dir() + L"kz_seeder.exe",
        L"\"" + pkg.torrent.wstring() + L"\" \"" + (pkg.root / "seed").wstring() + L"\" " +
            std::to_wstring(seedPort) + L" " + std::to_wstring(trackerPort) + L" 200 " +
            std::to_wstring(link.port()),
        log);
    ASSERT_TRUE(seeder.running());
    ASSERT_TRUE(kztest::wait_for(
        [&] { return kztest::read_text(log).find("seeding") != std::string::npos; }, 180s))
        << kztest::read_text(log);

    ASSERT_NE(StartOnFreePorts(), 0);
    const fs::path down = pkg.root / "down";
    const std::wstring status = (pkg.root / "KzPack.twbt").wstring();
    const KZBT_HANDLE h = Add(pkg.torrent, down, status.c_str());
    ASSERT_NE(h, 0u);

    int lastState = -1;
    int maxSpeed = 0;
    bool done = kztest::wait_for(
        [&] {
            lastState = KZBT_Downloader_GetState(h);
            maxSpeed = std::max(maxSpeed, KZBT_Downloader_GetDownloadSpeed(h));
            return lastState == KZBT_STATE_FINISHED || lastState == KZBT_STATE_SEEDING;
        },
        120s);
    ASSERT_TRUE(done) << "last state " << lastState << "; seeder: " << kztest::read_text(log);

    EXPECT_EQ(KZBT_Downloader_GetTotalFileSize(h), static_cast<uint64_t>(pkg.total));
    EXPECT_EQ(KZBT_Downloader_GetDownloadedBytes(h), pkg.total);
    EXPECT_FLOAT_EQ(KZBT_Downloader_GetProgress(h), 100.0f);
    EXPECT_GE(link.passed(), pkg.total) << "the package did not come through the slow link";
    EXPECT_GT(maxSpeed, 0);

    KZBT_DownloaderInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(KZBT_GetDownloaderInfo(h, &info), 0);
    EXPECT_TRUE(info.state == KZBT_STATE_FINISHED || info.state == KZBT_STATE_SEEDING);
    EXPECT_FLOAT_EQ(info.percentDone, 100.0f);
    EXPECT_FLOAT_EQ(info.progress, 100.0f);
    EXPECT_EQ(info.reserved, -1);
    EXPECT_EQ(info.totalSize, pkg.total);
    EXPECT_EQ(info.downloadedBytes, pkg.total);
    EXPECT_EQ(info.pieceLength, 64 * 1024);
    EXPECT_EQ(info.numPieces, static_cast<int>((pkg.total + 65535) / 65536));
    EXPECT_GE(info.wastedBytes, 0);
    lt::torrent_info ti(pkg.torrent.u8string());
    EXPECT_EQ(std::string(info.infoHash), lt::aux::to_hex(ti.info_hashes().v1));
    EXPECT_EQ(std::strlen(info.infoHash), 40u);

    // The files on disk are the seeder's.
    KZBT_Downloader_Release(h, FALSE);
    std::string why;
    EXPECT_TRUE(kztest::same_tree(pkg.folder, down / "KzPack", &why)) << why;
    seeder.terminate();
}

// ---- the fault guard ---------------------------------------------------------

namespace {

void FaultingCallback(int, KZBT_HANDLE) {
    volatile std::uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*>(address) = 1;
}

int g_callbackCalls = 0;
#if defined(__x86_64__)
void ThrowingCallback(int, KZBT_HANDLE) {
    ++g_callbackCalls;
    throw std::runtime_error("from the callback");
}
#else
// A structured exception that is not an access violation.
void RaisingCallback(int, KZBT_HANDLE) {
    ++g_callbackCalls;
    RaiseException(0xE04B5A01, 0, 0, nullptr);
}
#endif

// A download of a package that is already in its folder: it seeds at once.
KZBT_HANDLE AddSeedingPackage(const Package& pkg) {
    return Add(pkg.torrent, pkg.root / "seed");
}

std::vector<fs::path> Dumps() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("c:/", ec)) {
        const std::string n = e.path().filename().u8string();
        if (n.rfind("RIVORU_1.0.1_", 0) == 0 && e.path().extension() == ".dmp")
            found.push_back(e.path());
    }
    return found;
}

// The fault tests share the crash log and the dump folder: one at a time.
using kztest::FaultTestLock;

}  // namespace

TEST(FaultGuard, AccessViolationsBecomeALogLineAndAZeroResult) {
    KZ_SKIP_UNLESS_ACCESS_VIOLATIONS_ARRIVE();
    FaultTestLock lock;
    for (const auto& d : Dumps()) fs::remove(d);
    const std::size_t logStart = kztest::read_text(L"c:\\kzbtlog.kzbt").size();
    ASSERT_NE(StartOnFreePorts(), 0);
    const Package pkg = MakePackage("guard");
    const KZBT_HANDLE h = AddSeedingPackage(pkg);
    ASSERT_NE(h, 0u);

    // A fault in the caller's callback is caught inside the state query.
    KZBT_SetStateCallback(&FaultingCallback);
    bool sawZero = false;
    ASSERT_TRUE(kztest::wait_for(
        [&] {
            const int s = KZBT_Downloader_GetState(h);
            if (s == 0 && CrashLogTail(logStart).find("KZBT_Downloader_GetState") != std::string::npos)
                sawZero = true;
            return s == KZBT_STATE_SEEDING;
        },
        60s));
    EXPECT_TRUE(sawZero) << "the faulting query did not return 0";

    // Bad caller pointers inside two more functions.
    unsigned len = 260;
    EXPECT_EQ(KZBT_Downloader_GetFilePathName(h, 0, reinterpret_cast<wchar_t*>(0x10), &len, FALSE), 0);
    EXPECT_EQ(KZBT_GetDownloaderInfo(h, reinterpret_cast<KZBT_DownloaderInfo*>(0x10)), 0);

    const std::string tail = CrashLogTail(logStart);
    EXPECT_NE(tail.find("EXCEPTION_ACCESS_VIOLATION occured!file=KZBT,fun=KZBT_Downloader_GetState, "
                        "line=1743, stack=1\r\n"),
              std::string::npos)
        << tail;
    EXPECT_NE(tail.find("fun=KZBT_Downloader_GetFilePathName, line=2110, stack=2\r\n"),
              std::string::npos)
        << tail;
    EXPECT_NE(tail.find("fun=KZBT_GetDownloaderInfo, line=906, stack=3\r\n"), std::string::npos)
        << tail;
    EXPECT_FALSE(Dumps().empty()) << "no minidump in c:/";

    // The kernel goes on working; the seeding event was consumed.
    EXPECT_EQ(KZBT_Downloader_GetState(h), KZBT_STATE_SEEDING);
    KZBT_DownloaderInfo info;
    EXPECT_EQ(KZBT_GetDownloaderInfo(h, &info), 0);
    EXPECT_EQ(info.totalSize, pkg.total);
    KZBT_SetStateCallback(nullptr);
    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
}

// On x86_64 the guard sees the caller's C++ exception as it passes; on i686
// a C++ exception cannot leave KZBT.dll at all (each module of the static
// runtime unwinds only its own frames, and the throw ends the program), so
// there the exception that passes on is a structured one.
TEST(FaultGuard, OtherExceptionsPassOnAfterTheDump) {
    FaultTestLock lock;
    for (const auto& d : Dumps()) fs::remove(d);
    const std::size_t logStart = kztest::read_text(L"c:\\kzbtlog.kzbt").size();
    ASSERT_NE(StartOnFreePorts(), 0);
    const Package pkg = MakePackage("guardthrow");
    const KZBT_HANDLE h = AddSeedingPackage(pkg);
    ASSERT_NE(h, 0u);
    bool caught = false;
#if defined(__x86_64__)
    KZBT_SetStateCallback(&ThrowingCallback);
    kztest::wait_for(
        [&] {
            try {
                return KZBT_Downloader_GetState(h) == KZBT_STATE_SEEDING;
            } catch (const std::runtime_error&) {
                caught = true;
                return false;
            }
        },
        60s);
#else
    KZBT_SetStateCallback(&RaisingCallback);
    struct Call {
        KZBT_HANDLE h;
        int state;
    } call{h, -1};
    kztest::wait_for(
        [&] {
            call.state = -1;
            // the caller's own frame takes the exception the kernel passed on
            if (!RunUnderSehGuard(
                    [](void* p) {
                        auto* c = static_cast<Call*>(p);
                        c->state = KZBT_Downloader_GetState(c->h);
                    },
                    &call))
                caught = true;
            return call.state == KZBT_STATE_SEEDING;
        },
        60s);
#endif
    EXPECT_TRUE(caught);
    EXPECT_EQ(g_callbackCalls, 1);
    EXPECT_FALSE(Dumps().empty());
    EXPECT_EQ(CrashLogTail(logStart).find("KZBT_Downloader_GetState"), std::string::npos)
        << "only access violations are logged";
    EXPECT_EQ(KZBT_Downloader_GetState(h), KZBT_STATE_SEEDING);
    KZBT_SetStateCallback(nullptr);
}
