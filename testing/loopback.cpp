#include "loopback.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session_params.hpp>

namespace kztest {

lt::settings_pack loopback_settings() {
    lt::settings_pack p;
    // Port 0 lets the system choose, so sessions running side by side do not compete for one port.
    p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    // With DHT and local discovery off, a session does not find peers by itself through them; a
    // test names the peer or uses a tracker.
    p.set_bool(lt::settings_pack::enable_dht, false);
    p.set_bool(lt::settings_pack::enable_lsd, false);
    p.set_bool(lt::settings_pack::enable_upnp, false);
    p.set_bool(lt::settings_pack::enable_natpmp, false);
    p.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    p.set_bool(lt::settings_pack::enable_incoming_utp, true);
    p.set_bool(lt::settings_pack::enable_outgoing_utp, true);
    // Two sessions on one address are normal here.
    p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    p.set_int(lt::settings_pack::alert_mask,
              lt::alert_category::error | lt::alert_category::status |
                  lt::alert_category::storage);
    return p;
}

std::unique_ptr<lt::session> make_session(const lt::settings_pack& settings, DiskIo io) {
    lt::session_params params(settings);
    // The disk back end is chosen through the parameters because it is created together with the
    // session.
    params.disk_io_constructor =
        io == DiskIo::posix ? lt::posix_disk_io_constructor : lt::mmap_disk_io_constructor;
    return std::make_unique<lt::session>(std::move(params));
}

fs::path make_package(const fs::path& parent, const std::string& name,
                      const std::vector<PackageFile>& files, std::uint32_t seed) {
    const fs::path root = parent / name;
    // One generator runs through all the files, so the same seed and list give the same bytes, but
    // changing a file's size or position in the list can change the contents of those after it.
    std::mt19937 gen(seed);
    std::vector<char> buf(1 << 16);
    for (const auto& f : files) {
        const fs::path p = root / fs::u8path(f.name);
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::int64_t left = f.size;
        while (left > 0) {
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
            // Each draw fills four bytes, lowest first. The buffer size is a multiple of four, so
            // only a file's last chunk can cut a draw short: 65538 bytes are one full chunk, then
            // two bytes from a fresh draw whose other two are dropped.
            for (std::size_t i = 0; i < n; i += 4) {
                const std::uint32_t r = gen();
                for (std::size_t k = 0; k < 4 && i + k < n; ++k)
                    buf[i + k] = static_cast<char>(r >> (8 * k));
            }
            out.write(buf.data(), static_cast<std::streamsize>(n));
            left -= static_cast<std::int64_t>(n);
        }
        // Stream errors persist, so this one test also catches a failed open or an earlier failed
        // write.
        if (!out) throw std::runtime_error("cannot write " + p.u8string());
    }
    return root;
}

std::vector<char> make_torrent(const fs::path& package_dir, int piece_size,
                               const std::string& tracker) {
    lt::file_storage fs;
    lt::add_files(fs, package_dir.u8string());
    lt::create_torrent ct(fs, piece_size, lt::create_torrent::v1_only);
    if (!tracker.empty()) ct.add_tracker(tracker);
    // File names in the storage begin with the package folder's own name, so the base path is its
    // parent: for t/game holding a.bin, the entry is game/a.bin and the base is t.
    lt::set_piece_hashes(ct, package_dir.parent_path().u8string());
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), ct.generate());
    return out;
}

namespace {
std::vector<std::string> relative_files(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            names.push_back(fs::relative(e.path(), root).generic_u8string());
    // Directory iteration has no fixed order, and same_tree compares the two lists element by
    // element. Folders are not listed, so an empty one makes no difference.
    std::sort(names.begin(), names.end());
    return names;
}

bool same_file(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 16), bb(1 << 16);
    // The last read comes up short and ends the loop after its bytes are compared. A file of
    // exactly 65536 bytes takes a second round, in which both counts are 0.
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    return true;
}
}  // namespace

bool same_tree(const fs::path& a, const fs::path& b, std::string* why) {
    const auto na = relative_files(a);
    const auto nb = relative_files(b);
    // Equal name lists guarantee that each file looked up below exists on both sides. `why` is
    // written only on failure and names the first differing file.
    if (na != nb) {
        if (why) *why = "the folders hold different file names";
        return false;
    }
    for (const auto& n : na) {
        if (!same_file(a / fs::u8path(n), b / fs::u8path(n))) {
            if (why) *why = "contents differ: " + n;
            return false;
        }
    }
    return true;
}

fs::path fresh_temp_dir(const std::string& tag) {
    std::random_device rd;
    const fs::path p = fs::temp_directory_path() /
                       ("kz-" + tag + "-" + std::to_string(rd() % 1000000));
    // The suffix is one of a million, so a folder left by an earlier run may have the same name;
    // it is emptied here. Removing the new folder afterwards is up to the caller.
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

int listen_port(lt::session& ses) {
    // The listen socket opens asynchronously after the session starts; a
    // loaded machine may take seconds.
    for (int i = 0; i < 600; ++i) {
        // The port reads as 0 until the socket is open. 600 tries 50 ms apart give it about 30
        // seconds, after which 0 is returned.
        if (int port = ses.listen_port()) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit,
              const std::function<void()>& tick) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Runs before the condition so that `done` can see what it has just updated. With a limit
        // of 0 the loop is skipped: `tick` is not called, and `done` is asked once.
        if (tick) tick();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

void write_bytes(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<char> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, just as an empty file does.
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace kztest
