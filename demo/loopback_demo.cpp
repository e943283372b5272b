// Downloads a generated package between two engine sessions on 127.0.0.1,
// printing progress, and verifies the downloaded bytes.
//
//   kz_demo [megabytes]

#include <cstdio>
#include <cstdlib>
#include <string>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "loopback.hpp"

using namespace std::chrono_literals;

// Builds a package of generated files, seeds it from one session, fetches it with a second and
// compares the two trees on disk. Both sessions run in this process and share one torrent_info,
// and the seeder has to finish checking its files before the leecher is pointed at its port. Exit
// code 2 means a bad size argument and 1 a failed stage. The temporary folder is deleted only
// after a successful run, so a failed one leaves its files for inspection.
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Text that does not start with a number gives 0 from strtol and so ends in the usage message.
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 64;
    if (mib <= 0 || mib > 4096) {
        std::fprintf(stderr, "usage: kz_demo [megabytes 1..4096]\n");
        return 2;
    }

    const auto root = kztest::fresh_temp_dir("demo");
    std::printf("generating a %ld MiB package in %s\n", mib, root.u8string().c_str());
    // Widened before multiplying: 4096 MiB is 4294967296 bytes, which overflows a 32-bit long.
    const std::int64_t total = static_cast<std::int64_t>(mib) * 1024 * 1024;
    // The last file takes the remainder, so the sizes always add up to the total: 64 MiB splits
    // into 8, 32 and 24.
    const auto package = kztest::make_package(
        root / "seed", "DemoGame",
        {{"setup.exe", total / 8}, {"data/game1.pak", total / 2},
         {"data/game2.pak", total - total / 8 - total / 2}});
    const auto bytes = kztest::make_torrent(package, 256 * 1024);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
    std::printf("torrent: %d pieces of %d KiB, info-hash %s\n", ti->num_pieces(),
                ti->piece_length() / 1024,
                lt::aux::to_hex(ti->info_hashes().v1).c_str());

    // Only the variable's presence counts; its value is not read.
    const auto io = std::getenv("KZ_DEMO_MMAP") ? kztest::DiskIo::mmap : kztest::DiskIo::posix;
    auto seeder_ses = kztest::make_session(kztest::loopback_settings(), io);
    auto leecher_ses = kztest::make_session(kztest::loopback_settings(), io);
    lt::session& seeder = *seeder_ses;
    lt::session& leecher = *leecher_ses;

    lt::add_torrent_params sp;
    sp.ti = ti;
    sp.save_path = (root / "seed").u8string();
    auto seed = seeder.add_torrent(sp);
    if (!kztest::wait_for([&] { return seed.status().is_seeding; }, 300s)) {
        std::fprintf(stderr, "the seeder could not verify the package\n");
        return 1;
    }
    const int port = kztest::listen_port(seeder);
    std::printf("seeder listening on 127.0.0.1:%d\n", port);

    lt::add_torrent_params lp;
    lp.ti = ti;
    lp.save_path = (root / "down").u8string();
    auto down = leecher.add_torrent(lp);
    down.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)});

    int last = -1;
    const bool done = kztest::wait_for(
        [&] { return down.status().is_seeding; }, 600s,
        [&] {
            const auto st = down.status();
            const int pct = static_cast<int>(st.progress * 100);
            // Prints once per 5 % step: after 12, the values 13 and 14 stay silent (all give 2)
            // and 15 prints.
            if (pct / 5 != last / 5) {
                last = pct;
                std::printf("%3d%%  %6.1f MiB/s  %lld of %lld bytes\n", pct,
                            st.download_payload_rate / 1048576.0,
                            static_cast<long long>(st.total_wanted_done),
                            static_cast<long long>(st.total_wanted));
            }
        });
    if (!done) {
        std::fprintf(stderr, "the download did not complete\n");
        return 1;
    }
    down.flush_cache();
    leecher.remove_torrent(down);

    std::string why;
    if (!kztest::same_tree(package, root / "down" / "DemoGame", &why)) {
        std::fprintf(stderr, "verification failed: %s\n", why.c_str());
        return 1;
    }
    std::printf("download complete; %lld bytes verified against the package\n",
                static_cast<long long>(ti->total_size()));
    std::printf("closing sessions\n");
    // Both sessions go before the folder does, as Windows can refuse to delete files that are
    // still open.
    seeder_ses.reset();
    leecher_ses.reset();
    std::error_code ec;
    // With an error code passed in, a failed deletion does not throw, and the run still counts as
    // a success.
    std::filesystem::remove_all(root, ec);
    std::printf("done\n");
    return 0;
}
