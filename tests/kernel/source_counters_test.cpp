// The kernel's view of the engine's per-source payload totals: a download
// through the kernel from a seeder process over TCP shows in the TCP total,
// with the payload's size on the wire.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "KZBT.h"
#include "kernel_package.hpp"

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

// What a package folder holds: its size, and the payload the TCP total
// should count for one download of it.
struct Contents {
    int64_t total = 0;
    int64_t counted = 0;
};

// The totals' growth over one download through the kernel from a seeder
// process over TCP (the seeder is its own tracker). `write` fills the
// package folder.
Totals DownloadFromSeeder(const std::string& tag,
                          const std::function<Contents(const fs::path&)>& write,
                          bool compressed) {
    Totals d{};
    const int seedPort = kztest::free_tcp_port(1);
    const int trackerPort = kztest::free_tcp_port(1);
    const int ourPort = kztest::free_tcp_port(3);
    EXPECT_NE(seedPort, 0);
    EXPECT_NE(trackerPort, 0);
    EXPECT_NE(ourPort, 0);
    if (!seedPort || !trackerPort || !ourPort) return d;

    const fs::path root = kztest::fresh_temp_dir(tag);
    const fs::path folder = root / "seed" / "KzPack";
    fs::create_directories(folder);
    const Contents contents = write(folder);
    const fs::path torrent = root / "KzPack.torrent";
    kztest::write_bytes(torrent,
                        kztest::make_torrent(folder, 64 * 1024,
                                             "http://127.0.0.1:" + std::to_string(trackerPort) +
                                                 "/announce"));

    const fs::path log = root / "seeder.log";
    const auto seeder =
        kztest::start_kernel_seeder(torrent, root / "seed", seedPort, trackerPort, 200, log);
    EXPECT_TRUE(seeder->running());
    const bool seeding = kztest::wait_kernel_seeding(log, 180s);
    EXPECT_TRUE(seeding) << kztest::read_text(log.wstring());
    if (!seeding) return d;

    static bool started = false;
    if (!started) {
        KZBT_StartupParam p{};
        p.startPort = static_cast<uint16_t>(ourPort);
        p.endPort = static_cast<uint16_t>(ourPort + 2);
        started = KZBT_Startup(p, "KZBT private swarm") != 0;
        EXPECT_TRUE(started);
        if (!started) return d;
    }

    const Totals before = Totals::now();
    const KZBT_HANDLE h = KZBT_Downloader_Initialize(
        torrent.wstring().c_str(), (root / "down").wstring().c_str(), nullptr, 1, FALSE, FALSE, 0,
        nullptr, TRUE, compressed ? TRUE : FALSE);
    EXPECT_NE(h, 0u);
    if (!h) return d;
    EXPECT_TRUE(kztest::wait_for(
        [&] {
            const int s = KZBT_Downloader_GetState(h);
            return s == KZBT_STATE_FINISHED || s == KZBT_STATE_SEEDING;
        },
        120s))
        << "state " << KZBT_Downloader_GetState(h);
    EXPECT_EQ(KZBT_Downloader_GetDownloadedBytes(h), contents.total);

    // The totals grow on the engine's tick and when a connection closes: wait
    // until they have reached what they should count, or for a good while.
    EXPECT_TRUE(kztest::wait_for(
        [&] {
            const Totals n = Totals::now();
            d = {n.p2p - before.p2p, n.p2sp - before.p2sp, n.utp - before.utp};
            return d.p2p >= contents.counted;
        },
        30s))
        << d.p2p << " of " << contents.counted;

    KZBT_Downloader_Release(h, FALSE);
    seeder->terminate();
    // The finish step's status file is written by the engine after the
    // finish; removing the folder under that write can keep remove_all busy.
    const fs::path status = root / "down" / "KzPack.kzbt";
    kztest::wait_for([&] { return fs::exists(status) && !fs::exists(status.string() + ".tmp"); },
                     30s);
    std::error_code ec;
    fs::remove_all(root, ec);
    return d;
}

TEST(SourceCounters, ADownloadFromATcpSeederCountsIntoTheTcpTotal) {
    int64_t total = 0;
    const Totals d = DownloadFromSeeder(
        "kernel-counters",
        [&](const fs::path& folder) {
            const std::vector<kztest::PackageFile> files = {{"setup.exe", 1024 * 1024 + 9},
                                                            {"data/game.pak", 700 * 1024}};
            kztest::make_package(folder.parent_path(), folder.filename().string(), files, 3);
            for (const auto& f : files) total += f.size;
            // One peer over TCP delivers every block once (uncompressed).
            return Contents{total, total};
        },
        false);
    EXPECT_EQ(d.p2p, total);
    EXPECT_EQ(d.p2sp, 0);
    EXPECT_EQ(d.utp, 0);
}

// In compressed mode a block travels as zlib data when that is shorter, and
// the totals count the payload that travelled: every block with the size it
// had on the wire, the compressed ones with their compressed size. So a
// download of compressible data counts less than its size, by exactly what
// compression saved; no block is lost or counted twice.
TEST(SourceCounters, CompressedBlocksCountWithTheSizeTheyTravelledWith) {
    constexpr int kBlock = 16 * 1024;
    int64_t total = 0, wire = 0;
    const Totals d = DownloadFromSeeder(
        "kernel-counters-compressed",
        [&](const fs::path& folder) {
            // Text and random bytes in turn, in runs that do not keep to the
            // block boundaries: blocks that compress well, some a little,
            // some not at all.
            std::vector<char> bytes;
            std::mt19937 gen(7);
            const std::string text = "setup data 0123456789 of the package, line after line\r\n";
            while (bytes.size() < 1536 * 1024) {
                const std::size_t run = 5000 + gen() % 40000;
                const bool random = gen() % 3 == 0;
                for (std::size_t i = 0; i < run; ++i)
                    bytes.push_back(random ? static_cast<char>(gen())
                                           : text[bytes.size() % text.size()]);
            }
            bytes.resize(bytes.size() - 777);
            kztest::write_bytes(folder / "game.pak", bytes);
            for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
                const uLong n = static_cast<uLong>(std::min<std::size_t>(kBlock, bytes.size() - at));
                std::vector<Bytef> out(kBlock);
                uLongf m = kBlock;
                const bool shorter =
                    compress(out.data(), &m, reinterpret_cast<const Bytef*>(bytes.data() + at), n) ==
                        Z_OK &&
                    m < n;
                wire += shorter ? static_cast<int64_t>(m) : static_cast<int64_t>(n);
            }
            total = static_cast<int64_t>(bytes.size());
            return Contents{total, wire};
        },
        true);
    ASSERT_LT(wire, total * 3 / 4) << "the package hardly compresses";
    std::printf("package %lld bytes, %lld on the wire, counted %lld\n",
                static_cast<long long>(total), static_cast<long long>(wire),
                static_cast<long long>(d.p2p));
    EXPECT_EQ(d.p2p, wire);
    EXPECT_EQ(d.p2sp, 0);
    EXPECT_EQ(d.utp, 0);
}

}  // namespace
