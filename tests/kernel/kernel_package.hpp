// The package that the kernel tests download: four files (one of them in a
// subfolder, sizes with odd tails) and its .torrent beside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "process.hpp"

namespace kztest {

struct KernelPackage {
    fs::path root;      // temporary folder of the test
    fs::path folder;    // root/seed/KzPack: the package files
    fs::path torrent;   // root/KzPack.torrent
    std::int64_t total = 0;
    int pieces = 0;
};

constexpr int kKernelPieceLength = 64 * 1024;

inline KernelPackage make_kernel_package(const std::string& tag,
                                         const std::string& tracker = std::string(),
                                         std::uint32_t seed = 7) {
    KernelPackage p;
    p.root = fresh_temp_dir(tag);
    const std::vector<PackageFile> files = {
        {"setup.exe", 300 * 1024 + 17}, {"data/game1.pak", 2 * 1024 * 1024 + 5},
        {"data/game2.pak", 700 * 1024}, {"readme.txt", 1000}};
    for (const auto& f : files) p.total += f.size;
    p.pieces = static_cast<int>((p.total + kKernelPieceLength - 1) / kKernelPieceLength);
    p.folder = make_package(p.root / "seed", "KzPack", files, seed);
    p.torrent = p.root / "KzPack.torrent";
    write_bytes(p.torrent, make_torrent(p.folder, kKernelPieceLength, tracker));
    return p;
}

// The kernel's console seeder (kz_seeder.exe) seeding `torrent` from the
// folder `save` on 127.0.0.1:port, answering the announces of its tracker
// on trackerPort, for `seconds`; its output goes to `log`.
inline std::unique_ptr<ChildProcess> start_kernel_seeder(const fs::path& torrent,
                                                         const fs::path& save, int port,
                                                         int trackerPort, int seconds,
                                                         const fs::path& log) {
    return std::make_unique<ChildProcess>(
        program_dir() + L"kz_seeder.exe",
        L"\"" + torrent.wstring() + L"\" \"" + save.wstring() + L"\" " + std::to_wstring(port) +
            L" " + std::to_wstring(trackerPort) + L" " + std::to_wstring(seconds),
        log.wstring());
}

// Waits until the seeder's output says that it seeds.
inline bool wait_kernel_seeding(const fs::path& log, std::chrono::milliseconds limit) {
    return wait_for([&] { return read_text(log.wstring()).find("seeding") != std::string::npos; },
                    limit);
}

}  // namespace kztest
