// The kernel's view of the engine's per-source payload totals: a download
// through the kernel from a seeder process over TCP shows in the TCP total.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KZBT.h"
#include "loopback.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const bool g_confined = SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1") != 0;

struct Totals {
    int64_t p2p, p2sp, utp;
    static Totals now() {
        return {KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2P),
                KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2SP),
                KZBT_GetSourceDownloadBytes(KZBT_SOURCE_UTP)};
    }
};

TEST(SourceCounters, UnknownKindsGiveZero) {
    for (int kind : {-1, 3, 1000}) EXPECT_EQ(KZBT_GetSourceDownloadBytes(kind), 0) << kind;
}

TEST(SourceCounters, ADownloadFromATcpSeederCountsIntoTheTcpTotal) {
    const int seedPort = kztest::free_tcp_port(1);
    const int trackerPort = kztest::free_tcp_port(1);
    const int ourPort = kztest::free_tcp_port(3);
    ASSERT_NE(seedPort, 0);
    ASSERT_NE(trackerPort, 0);
    ASSERT_NE(ourPort, 0);

    const fs::path root = kztest::fresh_temp_dir("kernel-counters");
    const std::vector<kztest::PackageFile> files = {{"setup.exe", 1024 * 1024 + 9},
                                                    {"data/game.pak", 700 * 1024}};
    int64_t total = 0;
    for (const auto& f : files) total += f.size;
    const fs::path folder = kztest::make_package(root / "seed", "KzPack", files, 3);
    const fs::path torrent = root / "KzPack.torrent";
    {
        const auto bytes = kztest::make_torrent(
            folder, 64 * 1024, "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce");
        std::ofstream out(torrent, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    const std::wstring log = (root / "seeder.log").wstring();
    kztest::ChildProcess seeder(kztest::program_dir() + L"kz_seeder.exe",
                                L"\"" + torrent.wstring() + L"\" \"" + (root / "seed").wstring() +
                                    L"\" " + std::to_wstring(seedPort) + L" " +
                                    std::to_wstring(trackerPort) + L" 200",
                                log);
    ASSERT_TRUE(seeder.running());
    ASSERT_TRUE(kztest::wait_for(
        [&] { return kztest::read_text(log).find("seeding") != std::string::npos; }, 180s))
        << kztest::read_text(log);

    KZBT_StartupParam p{};
    p.startPort = static_cast<uint16_t>(ourPort);
    p.endPort = static_cast<uint16_t>(ourPort + 2);
    ASSERT_NE(KZBT_Startup(p, "KZBT private swarm"), 0);

    const Totals before = Totals::now();
    const KZBT_HANDLE h = KZBT_Downloader_Initialize(
        torrent.wstring().c_str(), (root / "down").wstring().c_str(), nullptr, 1, FALSE, FALSE, 0,
        nullptr, TRUE, FALSE);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(kztest::wait_for(
        [&] {
            const int s = KZBT_Downloader_GetState(h);
            return s == KZBT_STATE_FINISHED || s == KZBT_STATE_SEEDING;
        },
        120s))
        << "state " << KZBT_Downloader_GetState(h);

    // One peer over TCP delivers every block once (uncompressed: compressed
    // blocks count as the bytes that travelled).
    Totals d{};
    EXPECT_TRUE(kztest::wait_for(
        [&] {
            const Totals n = Totals::now();
            d = {n.p2p - before.p2p, n.p2sp - before.p2sp, n.utp - before.utp};
            return d.p2p >= total;
        },
        30s));
    EXPECT_EQ(d.p2p, total);
    EXPECT_EQ(d.p2sp, 0);
    EXPECT_EQ(d.utp, 0);

    KZBT_Downloader_Release(h, FALSE);
    seeder.terminate();
    // The finish step's status file is written by the engine after the
    // finish; removing the folder under that write can keep remove_all busy.
    const fs::path status = root / "down" / "KzPack.kzbt";
    kztest::wait_for([&] { return fs::exists(status) && !fs::exists(status.string() + ".tmp"); },
                     30s);
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
