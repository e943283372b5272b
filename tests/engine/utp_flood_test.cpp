// A flood of forged uTP SYN datagrams against a seeder with an introducer
// host registered: right after it the seeder holds only a few half-open
// connections, and a good peer over TCP and one over uTP each connect at
// their first attempt and download the package.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include "hole_fixture.hpp"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kztest;
using sp = lt::settings_pack;

// A uTP SYN (version 1) whose connection id is `id`.
std::vector<std::uint8_t> Syn(std::uint16_t id, std::uint16_t seq) {
    std::vector<std::uint8_t> b(20, 0);
    b[0] = 0x41;
    b[2] = std::uint8_t(id >> 8);
    b[3] = std::uint8_t(id);
    b[4] = 0x12;  // a send time, so that it looks like any other SYN
    b[7] = 0x34;
    b[12] = 0x00;  // receive window: 1 MiB
    b[13] = 0x10;
    b[16] = std::uint8_t(seq >> 8);
    b[17] = std::uint8_t(seq);
    return b;
}

// The connection ids of the uTP packets a host has received.
std::set<std::uint16_t> AnsweredIds(const HoleHost& h) {
    std::set<std::uint16_t> ids;
    for (const auto& d : h.received())
        if (d.bytes.size() >= 20 && (d.bytes[0] & 0x0f) == 1)
            ids.insert(std::uint16_t((d.bytes[2] << 8) | d.bytes[3]));
    return ids;
}

// Sends `count` SYNs with the ids 10000, 10002, ... from `from` to the
// seeder, in rounds that wait for the seeder's answers before going on, so
// that its socket's receive queue does not overflow. Ids two apart: the
// seeder's side of connection id N takes N + 1.
void Flood(HoleHost& from, std::uint16_t seeder_port, int count) {
    constexpr int kRound = 50;
    for (int first = 0; first < count; first += kRound) {
        std::vector<std::uint16_t> ids;
        for (int i = first; i < std::min(count, first + kRound); ++i) {
            const auto id = std::uint16_t(10000 + 2 * i);
            ids.push_back(id);
            from.send_to(seeder_port, Syn(id, std::uint16_t(i + 1)));
        }
        // a seeder that takes no more SYNs answers none: the round ends
        // after a while all the same
        wait_for([&] {
            const auto answered = AnsweredIds(from);
            for (auto id : ids)
                if (!answered.count(id)) return false;
            return true;
        }, 2s);
    }
}

struct Downloader {
    const char* label;
    bool tcp;
    std::unique_ptr<lt::session> ses;
    lt::torrent_handle handle;
    fs::path dir;
};

TEST(UtpSynFlood, GoodPeersConnectAtOnceAfterAFloodOfForgedSyns) {
    const fs::path root = fresh_temp_dir("utp-flood");
    const fs::path package = make_package(root / "seed", "package", {{"data.bin", 1 << 20}});
    const auto bytes = make_torrent(package, 64 * 1024);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));

    // the program's defaults: 800 connections
    auto seeder = make_session(loopback_settings());
    lt::add_torrent_params sp_seed;
    sp_seed.ti = ti;
    sp_seed.save_path = (root / "seed").u8string();
    lt::torrent_handle seed = seeder->add_torrent(sp_seed);
    ASSERT_TRUE(wait_for([&] { return seed.status().is_seeding; }, 60s));
    const int port = listen_port(*seeder);
    ASSERT_GT(port, 0);
    const auto seeder_port = static_cast<std::uint16_t>(port);

    HoleHost introducer, other;
    ASSERT_TRUE(introducer.ok() && other.ok());
    seeder->add_hole_server("127.0.0.1", introducer.port());
    ASSERT_TRUE(wait_for([&] { return !introducer.keepalives().empty(); }, 30s));

    // the same 1,000 connection ids from one port, then from the
    // introducer host's port
    Flood(other, seeder_port, 1000);
    Flood(introducer, seeder_port, 1000);
    EXPECT_GT(AnsweredIds(other).size(), 800u) << "the flood did not reach the seeder";

    // right after it: the forged SYNs hold a few connections, not the slots
    const int connections = on_network<int>(
        *seeder, [](lt::aux::session_impl& s) { return s.num_connections(); });
    EXPECT_LE(connections, lt::aux::session_impl::half_open_utp_per_address);

    Downloader peers[] = {{"TCP", true, nullptr, {}, {}}, {"uTP", false, nullptr, {}, {}}};
    for (auto& d : peers) {
        lt::settings_pack s = loopback_settings();
        s.set_bool(sp::enable_outgoing_tcp, d.tcp);
        s.set_bool(sp::enable_incoming_tcp, d.tcp);
        s.set_bool(sp::enable_outgoing_utp, !d.tcp);
        s.set_bool(sp::enable_incoming_utp, !d.tcp);
        d.ses = make_session(s);
        d.dir = root / (std::string("get-") + d.label);
        lt::add_torrent_params p;
        p.ti = ti;
        p.save_path = d.dir.u8string();
        d.handle = d.ses->add_torrent(p);
    }
    const lt::tcp::endpoint seeder_ep(lt::make_address_v4("127.0.0.1"), seeder_port);
    for (auto& d : peers) d.handle.connect_peer(seeder_ep);

    // A refused peer tries again only after a minute; the deadline is well
    // within it and far beyond a normal download of 1 MiB here.
    for (auto& d : peers) {
        const bool finished = wait_for([&] { return d.handle.status().is_finished; }, 45s);
        EXPECT_TRUE(finished) << d.label;
        const auto bits = peer_bits(*d.ses, d.handle, seeder_ep);
        EXPECT_EQ(bits.failcount, 0) << d.label << ": the first connect did not get through";
        std::string why;
        if (finished)
            EXPECT_TRUE(same_tree(package, d.dir / "package", &why)) << d.label << ": " << why;
    }

    for (auto& d : peers) d.ses.reset();
    seeder.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
