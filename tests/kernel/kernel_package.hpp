// The package that the kernel tests download: four files (one of them in a
// subfolder, sizes with odd tails) and its .torrent beside them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loopback.hpp"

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

}  // namespace kztest
