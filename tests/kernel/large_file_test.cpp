// A package file past 4 GiB through the kernel, from a seeder process over
// the private protocol with compressed blocks: file offsets, sizes, byte
// counts and progress need 64 bits all the way, in the 32-bit program above
// all. The file is 4 GiB of zeros (sparse on disk) with a random tail, so
// that the bytes past 4 GiB are ones a wrong offset could not produce.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>

#include "KZBT.h"
#include "kernel_package.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const bool g_confined = SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1") != 0;

constexpr std::int64_t kZeros = std::int64_t(4) << 30;
constexpr std::int64_t kTail = (16 << 20) + 12345;
constexpr std::int64_t kTotal = kZeros + kTail;
constexpr int kPiece = 4 << 20;

// The test's own waits (for the seeder's check of the file, then for the
// download) share one deadline, well inside the time ctest gives the test
// (KZ_TEST_TIMEOUT_S): the rest is for Wine's start, the release and the
// test's report.
constexpr std::chrono::seconds kReportRoom(300);
constexpr std::chrono::seconds kWaits = std::chrono::seconds(KZ_TEST_TIMEOUT_S) - kReportRoom;
static_assert(kWaits >= kReportRoom, "the ctest limit leaves the waits no time");

// The file's `n` bytes from `offset` on, into `out`. A file that cannot be
// opened or read, or that ends before them, fails with the file and offset.
::testing::AssertionResult ReadAt(const fs::path& path, std::int64_t offset, std::int64_t n,
                                  std::vector<char>& out) {
    out.assign(static_cast<std::size_t>(n), 0);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return ::testing::AssertionFailure()
               << "cannot open " << path.string() << " (error " << GetLastError() << ")";
    LARGE_INTEGER at;
    at.QuadPart = offset;
    std::size_t done = 0;
    DWORD error = 0;
    if (SetFilePointerEx(f, at, nullptr, FILE_BEGIN)) {
        DWORD got = 0;
        while (done < out.size()) {
            if (!ReadFile(f, out.data() + done, static_cast<DWORD>(out.size() - done), &got,
                          nullptr)) {
                error = GetLastError();
                break;
            }
            if (got == 0) break;
            done += got;
        }
    } else {
        error = GetLastError();
    }
    CloseHandle(f);
    if (done == out.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "read " << done << " of " << n << " bytes of " << path.string() << " at offset "
           << offset << " (" << (error ? "error " + std::to_string(error) : "end of file")
           << ")";
}

std::int64_t SizeOf(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) return -1;
    return (static_cast<std::int64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

// The package file: its length set without writing the zeros (sparse),
// then the tail written past 4 GiB.
bool WritePackageFile(const fs::path& path, const std::vector<char>& tail) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = kZeros;
    DWORD wrote = 0;
    const bool ok = SetFilePointerEx(f, at, nullptr, FILE_BEGIN) &&
                    WriteFile(f, tail.data(), static_cast<DWORD>(tail.size()), &wrote, nullptr) &&
                    wrote == tail.size();
    CloseHandle(f);
    return ok;
}

// The .torrent of the package, into `out`. Every piece inside the zeros has
// the same hash, so only the pieces that hold tail bytes are read.
::testing::AssertionResult MakeTorrent(const std::string& name, const fs::path& file,
                                       const std::string& tracker, std::vector<char>& out) {
    lt::file_storage files;
    files.add_file(name + "/game.pak", kTotal);
    lt::create_torrent ct(files, kPiece, lt::create_torrent::v1_only);
    ct.add_tracker(tracker);
    const std::vector<char> zeros(kPiece, 0);
    const lt::sha1_hash zeroHash = lt::hasher(zeros.data(), kPiece).final();
    std::vector<char> bytes;
    for (lt::piece_index_t p(0); p < ct.end_piece(); ++p) {
        const std::int64_t start = static_cast<std::int64_t>(static_cast<int>(p)) * kPiece;
        const int len = ct.piece_size(p);
        if (start + len <= kZeros) {
            ct.set_hash(p, zeroHash);
        } else {
            const ::testing::AssertionResult read = ReadAt(file, start, len, bytes);
            if (!read) return read;
            ct.set_hash(p, lt::hasher(bytes.data(), len).final());
        }
    }
    out.clear();
    lt::bencode(std::back_inserter(out), ct.generate());
    return ::testing::AssertionSuccess();
}

// What is left of the test's time until `deadline`.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

TEST(LargeFile, AFileLargerThan4GiBArrivesWholeWithRightFigures) {
    const auto deadline = std::chrono::steady_clock::now() + kWaits;
    const int seedPort = kztest::free_tcp_port(1);
    const int trackerPort = kztest::free_tcp_port(1);
    const int ourPort = kztest::free_tcp_port(3);
    ASSERT_TRUE(seedPort && trackerPort && ourPort);

    const fs::path root = kztest::fresh_temp_dir("kernel-large-file");
    const fs::path folder = root / "seed" / "KzBig";
    fs::create_directories(folder);
    std::vector<char> tail(static_cast<std::size_t>(kTail));
    std::mt19937 gen(33);
    for (char& c : tail) c = static_cast<char>(gen());
    ASSERT_TRUE(WritePackageFile(folder / "game.pak", tail));
    ASSERT_EQ(SizeOf(folder / "game.pak"), kTotal);
    const fs::path torrent = root / "KzBig.torrent";
    std::vector<char> meta;
    ASSERT_TRUE(MakeTorrent("KzBig", folder / "game.pak",
                            "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce", meta));
    kztest::write_bytes(torrent, meta);

    // The seeder checks the whole file before it seeds.
    const fs::path log = root / "seeder.log";
    const auto seeder =
        kztest::start_kernel_seeder(torrent, root / "seed", seedPort, trackerPort,
                                    KZ_TEST_TIMEOUT_S, log);
    ASSERT_TRUE(seeder->running());
    ASSERT_TRUE(kztest::wait_kernel_seeding(log, Left(deadline)))
        << "the seeder does not seed within the test's time\n"
        << kztest::read_text(log.wstring());

    KZBT_StartupParam p{};
    p.startPort = static_cast<uint16_t>(ourPort);
    p.endPort = static_cast<uint16_t>(ourPort + 2);
    ASSERT_NE(KZBT_Startup(p, "KZBT private swarm"), 0);
    const fs::path down = root / "down";
    const KZBT_HANDLE h =
        KZBT_Downloader_Initialize(torrent.wstring().c_str(), down.wstring().c_str(), nullptr, 1,
                                   FALSE, FALSE, 0, nullptr, TRUE, TRUE);
    ASSERT_NE(h, 0u);

    // While it downloads, the figures stay within the file's size and only
    // grow (a count that wrapped at 4 GiB would fall back).
    std::int64_t lastBytes = 0;
    float lastProgress = 0.0f;
    std::string wrong;
    const bool finished = kztest::wait_for(
        [&] {
            const int s = KZBT_Downloader_GetState(h);
            const std::int64_t bytes = KZBT_Downloader_GetDownloadedBytes(h);
            const float progress = KZBT_Downloader_GetProgress(h);
            if (wrong.empty() && (bytes < lastBytes || bytes > kTotal || progress < lastProgress ||
                                  progress > 100.0f))
                wrong = "bytes " + std::to_string(lastBytes) + " -> " + std::to_string(bytes) +
                        ", progress " + std::to_string(lastProgress) + " -> " +
                        std::to_string(progress);
            lastBytes = bytes;
            lastProgress = progress;
            return s == KZBT_STATE_FINISHED || s == KZBT_STATE_SEEDING;
        },
        Left(deadline));
    ASSERT_TRUE(finished) << "not finished within the test's time: state "
                          << KZBT_Downloader_GetState(h) << ", "
                          << KZBT_Downloader_GetDownloadedBytes(h) << " of " << kTotal;
    EXPECT_TRUE(wrong.empty()) << wrong;

    EXPECT_EQ(KZBT_Downloader_GetTotalFileSize(h), static_cast<uint64_t>(kTotal));
    EXPECT_EQ(KZBT_Downloader_GetDownloadedBytes(h), kTotal);
    EXPECT_FLOAT_EQ(KZBT_Downloader_GetProgress(h), 100.0f);
    KZBT_DownloaderInfo info;
    ASSERT_EQ(KZBT_GetDownloaderInfo(h, &info), 0);
    EXPECT_EQ(info.totalSize, kTotal);
    EXPECT_EQ(info.downloadedBytes, kTotal);
    EXPECT_FLOAT_EQ(info.percentDone, 100.0f);
    EXPECT_FLOAT_EQ(info.progress, 100.0f);
    EXPECT_EQ(info.numPieces, static_cast<int32_t>((kTotal + kPiece - 1) / kPiece));
    EXPECT_EQ(info.pieceLength, kPiece);
    wchar_t name[260];
    unsigned len = 260;
    ASSERT_EQ(KZBT_Downloader_GetFilePathName(h, 0, name, &len, FALSE), 0);
    EXPECT_EQ(std::wstring(name), L"KzBig\\game.pak");

    // The file has its full size, the bytes around 4 GiB and past it are
    // the seeder's.
    const fs::path got = down / "KzBig" / "game.pak";
    EXPECT_EQ(SizeOf(got), kTotal);
    const std::int64_t from = kZeros - (1 << 20);
    std::vector<char> gotBytes, seedBytes;
    const ::testing::AssertionResult gotRead = ReadAt(got, from, kTotal - from, gotBytes);
    const ::testing::AssertionResult seedRead =
        ReadAt(folder / "game.pak", from, kTotal - from, seedBytes);
    EXPECT_TRUE(gotRead);
    EXPECT_TRUE(seedRead);
    if (gotRead && seedRead) {
        const auto differ = std::mismatch(gotBytes.begin(), gotBytes.end(), seedBytes.begin());
        EXPECT_TRUE(differ.first == gotBytes.end())
            << "the bytes differ from offset " << from + (differ.first - gotBytes.begin())
            << " on";
    }

    KZBT_Downloader_Release(h, FALSE);
    seeder->terminate();
    const fs::path status = down / "KzBig.kzbt";
    kztest::wait_for([&] { return fs::exists(status) && !fs::exists(status.string() + ".tmp"); },
                     30s);
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
