// The POSIX-style disk I/O keeps a storage's files open between blocks.
// What others may do with the files must stay as it was: run a finished
// download, rename it and delete it while it is being seeded.

#include <gtest/gtest.h>

#include <windows.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;

// More files than a storage keeps open, so that files are closed to make
// room and opened again while they are read and written.
const std::vector<kztest::PackageFile> kFiles = {
    {"KzGameSetup.exe", 200 * 1024 + 7}, {"data/a.pak", 96 * 1024},  {"data/b.pak", 33 * 1024},
    {"data/c.pak", 1},                   {"data/d.pak", 70 * 1024},  {"data/e.pak", 5 * 1024},
    {"data/f.pak", 64 * 1024},           {"data/g.pak", 150 * 1024}, {"data/h.pak", 31 * 1024},
    {"data/i.pak", 2 * 1024},            {"data/j.pak", 48 * 1024},  {"data/k.pak", 99 * 1024 + 3},
};

void connect(lt::torrent_handle& h, lt::session& to) {
    h.connect_peer({lt::make_address_v4("127.0.0.1"),
                    static_cast<std::uint16_t>(kztest::listen_port(to))});
}

// Opens the file as the system opens a program to run it: for reading,
// sharing it with readers only, which fails while anyone has it open for
// writing. Empty when it opened, otherwise the error.
std::string OpenAsProgram(const kztest::fs::path& file) {
    HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return file.filename().u8string() + ": error " + std::to_string(GetLastError());
    CloseHandle(h);
    return std::string();
}

// Renames the file away and back.
std::string MoveAwayAndBack(const kztest::fs::path& file) {
    const std::wstring from = file.wstring(), away = from + L".moved";
    if (!MoveFileExW(from.c_str(), away.c_str(), 0))
        return file.filename().u8string() + ": away, error " + std::to_string(GetLastError());
    if (!MoveFileExW(away.c_str(), from.c_str(), 0))
        return file.filename().u8string() + ": back, error " + std::to_string(GetLastError());
    return std::string();
}

TEST(StorageFiles, AFinishedDownloadCanBeRunRenamedAndDeletedWhileItIsSeeded) {
    const auto root = kztest::fresh_temp_dir("storage_files");
    const auto package = kztest::make_package(root / "seed", "package", kFiles);
    const auto bytes = kztest::make_torrent(package, 32 * 1024);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));

    auto seeder_ses = kztest::make_session(kztest::loopback_settings());
    auto first_ses = kztest::make_session(kztest::loopback_settings());
    auto second_ses = kztest::make_session(kztest::loopback_settings());
    auto add = [&](lt::session& ses, const char* folder) {
        lt::add_torrent_params p;
        p.ti = ti;
        p.save_path = (root / folder).u8string();
        return ses.add_torrent(p);
    };
    lt::torrent_handle seed = add(*seeder_ses, "seed");
    ASSERT_TRUE(kztest::wait_for([&] { return seed.status().is_seeding; }, 60s));

    // The first download writes its files and reads them back for the hash
    // checks; once finished it holds none of them open for writing.
    lt::torrent_handle first = add(*first_ses, "first");
    connect(first, *seeder_ses);
    ASSERT_TRUE(kztest::wait_for([&] { return first.status().is_seeding; }, 120s))
        << "the first download did not complete; progress " << first.status().progress;
    const auto got = root / "first" / "package";
    for (const auto& f : kFiles) EXPECT_EQ(OpenAsProgram(got / f.name), "");
    std::string why;
    EXPECT_TRUE(kztest::same_tree(package, got, &why)) << why;

    // Then it is the only source of a second download: it reads every file
    // and keeps the last ones open.
    seeder_ses->remove_torrent(seed);
    lt::torrent_handle second = add(*second_ses, "second");
    connect(second, *first_ses);
    ASSERT_TRUE(kztest::wait_for([&] { return second.status().is_seeding; }, 120s))
        << "the second download did not complete; progress " << second.status().progress;
    EXPECT_TRUE(kztest::same_tree(package, root / "second" / "package", &why)) << why;
    ASSERT_TRUE(first.status().is_seeding);
    for (const auto& f : kFiles) {
        EXPECT_EQ(OpenAsProgram(got / f.name), "");
        EXPECT_EQ(MoveAwayAndBack(got / f.name), "");
    }

    // A removal that deletes the files leaves nothing behind, folders
    // included: a file deleted while still open would stay until closed.
    first_ses->remove_torrent(first, lt::session::delete_files);
    EXPECT_TRUE(kztest::wait_for([&] { return !kztest::fs::exists(got); }, 60s))
        << "the deleted download's folder is still there";

    second_ses->remove_torrent(second);
    std::error_code ec;
    kztest::fs::remove_all(root, ec);
}

}  // namespace
