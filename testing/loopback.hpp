// Helpers for programs that run engine sessions against each other on
// 127.0.0.1 only: tests, benchmarks and the demo.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

namespace kztest {

namespace fs = std::filesystem;

// Settings for a session that listens on 127.0.0.1 and reaches out to no
// other address: no DHT, local discovery, UPnP or NAT-PMP.
lt::settings_pack loopback_settings();

// Which disk I/O a test session uses.
enum class DiskIo { posix, mmap };

// A session with loopback settings (or `settings`).
std::unique_ptr<lt::session> make_session(const lt::settings_pack& settings,
                                          DiskIo io = DiskIo::posix);

// One file of a generated package.
struct PackageFile {
    std::string name;      // relative path inside the package folder
    std::int64_t size;
};

// Writes a package folder of deterministic pseudo-random files (seeded by
// `seed`) and returns the folder.
fs::path make_package(const fs::path& parent, const std::string& name,
                      const std::vector<PackageFile>& files,
                      std::uint32_t seed = 1);

// Makes a .torrent of a package folder, with one tracker URL when
// `tracker` is not empty, and returns its bencoded bytes.
std::vector<char> make_torrent(const fs::path& package_dir, int piece_size,
                               const std::string& tracker = std::string());

// True when two folders hold the same relative files with the same bytes.
// On a difference, `why` says which file.
bool same_tree(const fs::path& a, const fs::path& b, std::string* why = nullptr);

// Writes `bytes` as the whole content of `path`; reads a whole file (empty
// when it is missing).
void write_bytes(const fs::path& path, const std::vector<char>& bytes);
std::vector<char> read_bytes(const fs::path& path);

// A fresh, empty folder under the temporary folder.
fs::path fresh_temp_dir(const std::string& tag);

// The TCP port a session listens on (0 when it does not listen within 30 s).
int listen_port(lt::session& ses);

// Polls `done` every 100 ms until it returns true or `limit` passes;
// `tick` (when given) runs on every poll, for progress output.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit,
              const std::function<void()>& tick = nullptr);

}  // namespace kztest
