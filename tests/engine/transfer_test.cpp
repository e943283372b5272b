// Two engine sessions on 127.0.0.1: one seeds a generated package, the other
// downloads it; the downloaded bytes must equal the package's.

#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;

struct TransferCase {
    // Names both the temporary folder and the test instance, so it must be unique and hold only
    // letters, digits and underscores.
    const char* label;
    std::vector<kztest::PackageFile> files;
    int piece_size;
    bool utp_only;
};

class EngineTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(EngineTransfer, DownloadEqualsPackage) {
    const TransferCase& c = GetParam();
    const auto root = kztest::fresh_temp_dir(c.label);
    const auto package = kztest::make_package(root / "seed", "package", c.files);
    const auto bytes = kztest::make_torrent(package, c.piece_size);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
    // A case needs several pieces: 1 MiB + 5 bytes in 32 KiB pieces gives 33, the last one 5 bytes
    // long.
    ASSERT_GT(ti->num_pieces(), 1);

    auto settings = kztest::loopback_settings();
    // Both sessions get these settings, so with TCP off in each direction uTP is the transport
    // left to them.
    if (c.utp_only) {
        settings.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
        settings.set_bool(lt::settings_pack::enable_incoming_tcp, false);
    }
    auto seeder_ses = kztest::make_session(settings);
    auto leecher_ses = kztest::make_session(settings);
    lt::session& seeder = *seeder_ses;
    lt::session& leecher = *leecher_ses;

    lt::add_torrent_params sp;
    sp.ti = ti;
    // The save path is the parent of the package, so the seeder finds the data already there and
    // only has to verify it.
    sp.save_path = (root / "seed").u8string();
    lt::torrent_handle seed = seeder.add_torrent(sp);

    lt::add_torrent_params lp;
    lp.ti = ti;
    lp.save_path = (root / "down").u8string();
    lt::torrent_handle down = leecher.add_torrent(lp);

    // The leecher is connected only after this, when the seeder has every piece to offer.
    ASSERT_TRUE(kztest::wait_for([&] { return seed.status().is_seeding; }, 60s))
        << "the seeder did not verify its own package";
    const int port = kztest::listen_port(seeder);
    ASSERT_NE(port, 0);
    down.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)});

    ASSERT_TRUE(kztest::wait_for([&] { return down.status().is_seeding; }, 120s))
        << "download did not complete; progress " << down.status().progress;

    const auto st = down.status();
    // No file is deselected, so the wanted bytes are the whole torrent.
    EXPECT_EQ(st.total_wanted_done, ti->total_size());
    EXPECT_EQ(st.num_pieces, ti->num_pieces());
    down.flush_cache();
    leecher.remove_torrent(down);
    seeder.remove_torrent(seed);

    std::string why;
    EXPECT_TRUE(kztest::same_tree(package, root / "down" / "package", &why)) << why;
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing and failing the test.
    std::filesystem::remove_all(root, ec);
}

// The TCP case mixes an empty file, one far smaller than a piece and one that is an exact number
// of pieces long; the uTP case is a single file with a short last piece.
INSTANTIATE_TEST_SUITE_P(
    Loopback, EngineTransfer,
    ::testing::Values(
        TransferCase{"multi_file_tcp",
                     {{"setup.exe", 3 * 1024 * 1024 + 123},
                      {"data/part1.bin", 2 * 1024 * 1024},
                      {"data/empty.txt", 0},
                      {"data/tail.bin", 17}},
                     64 * 1024, false},
        TransferCase{"single_file_utp", {{"game.pak", 1024 * 1024 + 5}}, 32 * 1024, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
