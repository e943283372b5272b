// A small engine host for runs across processes and against stock clients:
//
//   kz_engine_host seed PACKAGE_DIR TORRENT_OUT PORT_FILE [options]
//       makes a torrent of PACKAGE_DIR (written to TORRENT_OUT), seeds it on
//       127.0.0.1 and writes the listen port to PORT_FILE; ends when the file
//       STOP appears beside PORT_FILE or after --seconds (default 300).
//   kz_engine_host download TORRENT SAVE_DIR PEER_PORT [options]
//       downloads TORRENT from 127.0.0.1:PEER_PORT into SAVE_DIR and ends
//       when it is complete (exit 0) or after --seconds (exit 1).
//
// options: --private (use_custom_protocol), --compress (compress_pieces),
// --piece-size N (seed), --seconds N, --swarm-id TEXT (the private protocol
// identifier), --kernel-peer-id (peer ids of the transfer kernel, -KZ3600-),
// --upload-limit BYTES (per second, loopback peers included), and for seed:
// --connect PORT (connect to 127.0.0.1:PORT once seeding), --utp (connect
// over uTP only), --existing-torrent (seed the torrent already in TORRENT_OUT
// rather than making one), and for download: --progress FILE (one line
// "SECONDS BYTES" whenever the completed bytes change, on the clock the
// result line's seconds are measured on). Prints one result line at the end,
// with the process's peak working set.

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kz/compressed_block_pool.hpp"
#include "loopback.hpp"

namespace {

const char kSwarmId[] = "kzbt-test-swarm01";

struct Options {
    bool priv = false;
    bool compress = false;
    int piece_size = 256 * 1024;
    int seconds = 300;
    std::string swarm_id = kSwarmId;
    bool kernel_peer_id = false;
    int upload_limit = 0;
    int connect_port = 0;
    bool utp = false;
    bool existing_torrent = false;
    std::string progress_file;
};

// the process's own peak working set: its parent's memory does not count
double peak_mib() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof(pmc);
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) return 0.0;
    return double(pmc.PeakWorkingSetSize) / 1048576.0;
}

int usage() {
    std::fprintf(stderr, "usage: kz_engine_host seed PACKAGE_DIR TORRENT_OUT PORT_FILE [options]\n"
                         "       kz_engine_host download TORRENT SAVE_DIR PEER_PORT [options]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return usage();
    const std::string mode = argv[1];
    Options o;
    for (int i = 5; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--private") o.priv = true;
        else if (a == "--compress") o.compress = true;
        else if (a == "--piece-size" && i + 1 < argc) o.piece_size = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) o.seconds = std::atoi(argv[++i]);
        else if (a == "--swarm-id" && i + 1 < argc) o.swarm_id = argv[++i];
        else if (a == "--kernel-peer-id") o.kernel_peer_id = true;
        else if (a == "--upload-limit" && i + 1 < argc) o.upload_limit = std::atoi(argv[++i]);
        else if (a == "--connect" && i + 1 < argc) o.connect_port = std::atoi(argv[++i]);
        else if (a == "--utp") o.utp = true;
        else if (a == "--existing-torrent") o.existing_torrent = true;
        else if (a == "--progress" && i + 1 < argc) o.progress_file = argv[++i];
        else return usage();
    }

    auto settings = kztest::loopback_settings();
    if (o.kernel_peer_id)
        settings.set_str(lt::settings_pack::peer_fingerprint,
                         lt::generate_fingerprint("KZ", 3, 6, 0, 0));
    if (o.upload_limit > 0) settings.set_int(lt::settings_pack::upload_rate_limit, o.upload_limit);
    if (o.utp) settings.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
    auto ses = kztest::make_session(settings);
    ses->set_private_protocol_id(o.swarm_id.c_str());
    if (o.upload_limit > 0) {
        // Peers on 127.0.0.1 fall in the unlimited local class by default:
        // put every address in the global class, which the limit governs.
        lt::ip_filter classes;
        const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
        classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
        classes.add_rule(lt::make_address("::"),
                         lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
        ses->set_peer_class_filter(classes);
    }

    lt::add_torrent_params p;
    p.use_custom_protocol = o.priv;
    p.compress_pieces = o.compress;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(o.seconds);

    if (mode == "seed") {
        const kztest::fs::path package = kztest::fs::u8path(argv[2]);
        std::vector<char> bytes;
        if (o.existing_torrent) {
            bytes = kztest::read_bytes(kztest::fs::u8path(argv[3]));
        } else {
            bytes = kztest::make_torrent(package, o.piece_size);
            kztest::write_bytes(kztest::fs::u8path(argv[3]), bytes);
        }
        p.ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
        p.save_path = package.parent_path().u8string();
        auto h = ses->add_torrent(p);
        if (!kztest::wait_for([&] { return h.status().is_seeding; }, std::chrono::seconds(120))) {
            std::fprintf(stderr, "seed: the package did not check\n");
            return 1;
        }
        const kztest::fs::path port_file = kztest::fs::u8path(argv[4]);
        {
            std::ofstream out(port_file.u8string() + ".tmp", std::ios::trunc);
            out << kztest::listen_port(*ses) << "\n";
        }
        kztest::fs::rename(port_file.u8string() + ".tmp", port_file);
        if (o.connect_port > 0)
            h.connect_peer({lt::make_address_v4("127.0.0.1"),
                            static_cast<std::uint16_t>(o.connect_port)});
        const auto stop = port_file.parent_path() / "STOP";
        for (int n = 1; !kztest::fs::exists(stop) && std::chrono::steady_clock::now() - start < limit; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // a peer that went away is asked again every five seconds
            if (o.connect_port > 0 && n % 50 == 0 && h.status().num_peers == 0)
                h.connect_peer({lt::make_address_v4("127.0.0.1"),
                                static_cast<std::uint16_t>(o.connect_port)});
        }
        const auto st = h.status();
        const auto c = lt::compressed_block_stats();
        std::printf("seed uploaded=%lld compressed_blocks_sent=%lld bytes_saved=%lld peak_mib=%.1f\n",
                    static_cast<long long>(st.total_payload_upload), c.blocks_sent, c.bytes_saved_sent,
                    peak_mib());
        return 0;
    }
    if (mode == "download") {
        std::ifstream in(kztest::fs::u8path(argv[2]), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        lt::error_code ec;
        p.ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()), ec);
        if (ec) {
            std::fprintf(stderr, "download: %s\n", ec.message().c_str());
            return 2;
        }
        p.save_path = argv[3];
        auto h = ses->add_torrent(p);
        const int port = std::atoi(argv[4]);
        kztest::wait_for([&] { return h.status().state == lt::torrent_status::downloading
                                      || h.status().is_seeding; }, std::chrono::seconds(60));
        std::FILE* progress = o.progress_file.empty() ? nullptr
                                                      : std::fopen(o.progress_file.c_str(), "w");
        const auto t0 = std::chrono::steady_clock::now();
        const auto since = [&t0] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        };
        h.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)});
        // polled often enough to time short runs; a status query is cheap
        bool done = false;
        std::int64_t last = -1;
        while (std::chrono::steady_clock::now() - t0 < limit) {
            const auto st = h.status();
            if (progress && st.total_wanted_done != last) {
                last = st.total_wanted_done;
                std::fprintf(progress, "%.4f %lld\n", since(), static_cast<long long>(last));
            }
            if (st.is_seeding) {
                done = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double secs = since();
        if (progress) std::fclose(progress);
        h.flush_cache();
        const auto st = h.status();
        const auto c = lt::compressed_block_stats();
        std::printf("download done=%d bytes=%lld seconds=%.3f MiB/s=%.1f wire_payload=%lld "
                    "wire_total=%lld compressed_blocks_received=%lld peak_mib=%.1f\n",
                    done ? 1 : 0, static_cast<long long>(st.total_wanted_done), secs,
                    secs > 0 ? double(st.total_wanted_done) / secs / 1048576.0 : 0.0,
                    static_cast<long long>(st.total_payload_download),
                    static_cast<long long>(st.total_download), c.blocks_received, peak_mib());
        ses.reset();
        return done ? 0 : 1;
    }
    return usage();
}
