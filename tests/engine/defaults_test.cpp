// The session's defaults and the added add-torrent fields.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "loopback.hpp"

namespace {

using sp = lt::settings_pack;

// One row of the defaults table: name is the settings_pack index given to get_int, value is the
// number both sources must report.
struct IntDefault {
    int name;
    int value;
};

// Reads the integer table from two places: a live session started with loopback_settings, and
// default_settings(). A listed setting that loopback_settings overrode would fail only the session
// half. The booleans further down are read from the session alone.
TEST(SessionDefaults, ProgramValues) {
    auto ses = kztest::make_session(kztest::loopback_settings());
    const sp s = ses->get_settings();
    const sp d = lt::default_settings();
    EXPECT_EQ("kzbt/3.6.0.1", s.get_str(sp::user_agent));
    EXPECT_EQ("kzbt/3.6.0.1", d.get_str(sp::user_agent));
    const IntDefault ints[] = {
        {sp::request_timeout, 50},          {sp::max_out_request_queue, 250},
        {sp::file_pool_size, 500},          {sp::peer_connect_timeout, 7},
        {sp::connection_speed, 120},        {sp::max_queued_disk_bytes, 10485760},
        {sp::send_buffer_watermark, 5242880}, {sp::send_buffer_watermark_factor, 10},
        {sp::active_downloads, -1},         {sp::active_seeds, -1},
        {sp::active_dht_limit, -1},         {sp::active_tracker_limit, -1},
        {sp::active_lsd_limit, -1},         {sp::active_limit, -1},
        {sp::peer_turnover_interval, 90},   {sp::peer_turnover, 1},
        {sp::peer_turnover_cutoff, 110},    {sp::max_rejects, 30},
        {sp::unchoke_slots_limit, 600},     {sp::connections_limit, 800},
        {sp::utp_target_delay, 75},         {sp::mixed_mode_algorithm, sp::prefer_tcp},
        {sp::listen_queue_size, 100},       {sp::dht_max_torrents, 3000},
        {sp::resume_save_interval, 0},      {sp::resume_save_pieces, 0},
    };
    for (const auto& i : ints) {
        // The index alone would be an opaque number in a failure, so name_for_setting turns it
        // into readable text.
        EXPECT_EQ(i.value, s.get_int(i.name)) << lt::name_for_setting(i.name);
        EXPECT_EQ(i.value, d.get_int(i.name)) << lt::name_for_setting(i.name);
    }
    EXPECT_TRUE(s.get_bool(sp::allow_multiple_connections_per_ip));
    EXPECT_TRUE(s.get_bool(sp::announce_to_all_tiers));
    EXPECT_FALSE(s.get_bool(sp::strict_end_game_mode));
    EXPECT_FALSE(s.get_bool(sp::send_redundant_have));
    EXPECT_FALSE(s.get_bool(sp::rate_limit_ip_overhead));
    // the added settings have names like the engine's own
    EXPECT_EQ(sp::resume_save_interval, lt::setting_by_name("resume_save_interval"));
    // setting_by_name returns -1 for a name it does not know, so a setting without an entry in the
    // name table fails here.
    EXPECT_EQ(sp::resume_save_pieces, lt::setting_by_name("resume_save_pieces"));
}

// Looks at a default-constructed add_torrent_params, before any session touches it. The tests
// below lean on the two cleared flags: they add torrents and never resume them, so a torrent has
// to start by itself.
TEST(AddTorrentDefaults, ProgramValues) {
    const lt::add_torrent_params p;
    EXPECT_FALSE(p.flags & lt::torrent_flags::paused);
    EXPECT_FALSE(p.flags & lt::torrent_flags::auto_managed);
    EXPECT_TRUE(p.flags & lt::torrent_flags::duplicate_is_error);
    EXPECT_FALSE(p.use_custom_protocol);
    EXPECT_FALSE(p.compress_pieces);
    EXPECT_TRUE(p.custom_name.empty());
    EXPECT_TRUE(p.status_file_path.empty());
    EXPECT_TRUE(p.piece_states.empty());
    EXPECT_TRUE(p.complete_files.empty());
}

// Adds the same params twice without touching flags, so the default duplicate_is_error decides the
// outcome. Without that flag the second add would hand back the existing torrent and leave ec
// clear.
TEST(AddTorrentDefaults, DuplicateIsAnError) {
    const auto root = kztest::fresh_temp_dir("dup");
    const auto pkg = kztest::make_package(root, "package", {{"a.bin", 40000}});
    const auto bytes = kztest::make_torrent(pkg, 16384);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
    auto ses = kztest::make_session(kztest::loopback_settings());
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = root.u8string();
    lt::error_code ec;
    ses->add_torrent(p, ec);
    EXPECT_FALSE(ec) << ec.message();
    ses->add_torrent(p, ec);
    EXPECT_EQ(lt::error_code(lt::errors::duplicate_torrent), ec);
    // The session goes first because it may still hold files open under root, which on Windows
    // blocks their removal. Passing fec keeps a failed cleanup from throwing.
    ses.reset();
    std::error_code fec;
    std::filesystem::remove_all(root, fec);
}

// A passed piece triggers a resume save after resume_save_pieces pieces. The
// saves go to the torrent's status file, which holds the pieces of the last
// one; no alert carries them.
TEST(ResumeSaveTrigger, EveryNPieces) {
    // pieces_setting is the number of passed pieces per save, with 0 meaning no saves.
    // expected_saves is the 24 pieces divided by it, rounded down: 24 / 10 gives 2 and 24 / 7
    // gives 3.
    struct Case { int pieces_setting; int expected_saves; };
    for (const Case c : {Case{0, 0}, Case{10, 2}, Case{7, 3}}) {
        const auto root = kztest::fresh_temp_dir("resume_trigger");
        // 24 pieces of 16 KiB
        const auto pkg = kztest::make_package(root / "seed", "package", {{"a.bin", 24 * 16384}});
        const auto bytes = kztest::make_torrent(pkg, 16384);
        auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
        auto settings = kztest::loopback_settings();
        // Every alert category is on for the leecher, so a count of zero saves cannot come from a
        // masked alert.
        settings.set_int(sp::alert_mask, lt::alert_category::all);
        auto seeder = kztest::make_session(kztest::loopback_settings());
        settings.set_int(sp::resume_save_pieces, c.pieces_setting);
        auto leecher = kztest::make_session(settings);
        lt::add_torrent_params p;
        p.ti = ti;
        p.save_path = (root / "seed").u8string();
        auto seed = seeder->add_torrent(p);
        // The same params are reused for the leecher. The status file path is filled in only after
        // the seeder's add, so the seeder's torrent has none.
        p.save_path = (root / "down").u8string();
        const auto status = root / "down.twbt";
        p.status_file_path = status.wstring();
        auto down = leecher->add_torrent(p);
        // The seeder has to finish checking its files before the leecher connects, so that it can
        // offer all the pieces.
        ASSERT_TRUE(kztest::wait_for([&] { return seed.status().is_seeding; }, std::chrono::seconds(30)));
        down.connect_peer({lt::make_address_v4("127.0.0.1"),
                           static_cast<std::uint16_t>(kztest::listen_port(*seeder))});
        int saves = 0;
        bool done = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < end) {
            leecher->wait_for_alert(std::chrono::milliseconds(100));
            std::vector<lt::alert*> alerts;
            // The alert pointers stay valid only until the next pop_alerts on this session, so
            // each batch is examined before the loop goes round.
            leecher->pop_alerts(&alerts);
            for (lt::alert* a : alerts) {
                if (lt::alert_cast<lt::save_resume_data_alert>(a)) ++saves;
                if (lt::alert_cast<lt::torrent_finished_alert>(a)) done = true;
            }
        }
        ASSERT_TRUE(done);
        // alerts of saves posted right before the finish
        leecher->wait_for_alert(std::chrono::milliseconds(300));
        std::vector<lt::alert*> alerts;
        leecher->pop_alerts(&alerts);
        for (lt::alert* a : alerts)
            if (lt::alert_cast<lt::save_resume_data_alert>(a)) ++saves;
        // Zero is expected in every case, also where expected_saves is 2 or 3, because those saves
        // are written to the file.
        EXPECT_EQ(0, saves) << "resume_save_pieces " << c.pieces_setting;
        if (c.expected_saves == 0) {
            EXPECT_FALSE(std::filesystem::exists(status));
        } else {
            // Read while the leecher is still alive, so nothing its shutdown does can change the
            // record.
            std::ifstream in(status, std::ios::binary);
            const std::vector<char> record((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
            lt::error_code ec;
            const lt::bdecode_node rd = lt::bdecode(record, ec);
            ASSERT_FALSE(ec) << ec.message();
            int have = 0;
            // The pieces string has one byte per piece, and bit 0 says the piece is there; other
            // bits are masked off.
            for (char b : rd.dict_find_string_value("pieces")) have += (b & 1);
            // The record stops at the last full multiple: 2 * 10 = 20 or 3 * 7 = 21 of the 24
            // pieces. A further save at completion would show 24 and fail.
            EXPECT_EQ(c.expected_saves * c.pieces_setting, have)
                << "resume_save_pieces " << c.pieces_setting;
        }
        leecher.reset();
        seeder.reset();
        std::error_code fec;
        std::filesystem::remove_all(root, fec);
    }
}

}  // namespace
