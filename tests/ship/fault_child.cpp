// A deliberate fault inside KZBT.dll, for the test that reads its minidump
// back with the kept debug information.
//
//   kz_fault_child DUMP_COPY
//
// Starts the kernel, adds a small package, and calls KZBT_GetDownloaderInfo
// with a record address that cannot be written: the kernel's fault guard
// writes its minidump at the root of drive C:, and this program copies that
// dump to DUMP_COPY. Run with KZBT_LOOPBACK_ONLY set.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "KZBT.h"
#include "emulation.hpp"
#include "fault_lock.hpp"
#include "loopback.hpp"
#include "process.hpp"

namespace fs = std::filesystem;

namespace {

// The kernel's dumps at the root of C: with their write times.
std::map<fs::path, fs::file_time_type> Dumps() {
    std::map<fs::path, fs::file_time_type> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("c:/", ec)) {
        const std::string n = e.path().filename().u8string();
        if (n.rfind("RIVORU_", 0) == 0 && e.path().extension() == ".dmp")
            found[e.path()] = e.last_write_time(ec);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kz_fault_child DUMP_COPY\n");
        return 2;
    }
    // Where access violations do not arrive as such (the 32-bit program
    // under emulation), the guard cannot take this one: say so and end
    // with the skip status.
    if (const std::string& why = kztest::access_violation_differs(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 77;
    }
    const fs::path root = kztest::fresh_temp_dir("fault_child");
    const fs::path folder = kztest::make_package(root / "seed", "pkg", {{"data.bin", 256 * 1024}});
    const fs::path torrent = root / "pkg.torrent";
    kztest::write_bytes(torrent, kztest::make_torrent(folder, 64 * 1024));

    const int port = kztest::free_tcp_port(3);
    KZBT_StartupParam p{};
    p.startPort = static_cast<uint16_t>(port);
    p.endPort = static_cast<uint16_t>(port + 2);
    if (!KZBT_Startup(p, "KZBT private swarm")) {
        std::fprintf(stderr, "the kernel did not start\n");
        return 1;
    }
    const KZBT_HANDLE h = KZBT_Downloader_Initialize(torrent.wstring().c_str(),
                                                     (root / "seed").wstring().c_str(), nullptr,
                                                     1, 0, 0, 0, nullptr, 1, 1);
    if (!h) {
        std::fprintf(stderr, "the package was not added\n");
        return 1;
    }

    kztest::FaultTestLock lock;
    const auto before = Dumps();
    // the guard catches the fault and the call returns 0
    const int rc = KZBT_GetDownloaderInfo(h, reinterpret_cast<KZBT_DownloaderInfo*>(0x10));
    fs::path dump;
    for (const auto& [path, when] : Dumps()) {
        const auto old = before.find(path);
        if (old == before.end() || old->second != when) dump = path;
    }
    if (dump.empty()) {
        std::fprintf(stderr, "no minidump was written (the call gave %d)\n", rc);
        return 1;
    }
    std::error_code ec;
    fs::copy_file(dump, fs::u8path(argv[1]), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "cannot copy %s: %s\n", dump.u8string().c_str(), ec.message().c_str());
        return 1;
    }
    std::printf("fault call gave %d; dump %s\n", rc, dump.u8string().c_str());
    fs::remove(dump, ec);
    KZBT_Downloader_Release(h, FALSE);
    fs::remove_all(root, ec);
    return 0;
}
