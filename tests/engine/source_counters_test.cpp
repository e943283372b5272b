// The process-wide payload totals by source kind: a download from a TCP
// peer, from a uTP peer and from a web seed (nginx on 127.0.0.1) each counts
// into its own total only, and a download from all three at once splits
// its payload over the three totals without losing or adding a byte. The
// seeding sessions run in the same process, so their upload would show in
// the totals if upload were counted.

#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <kz/source_counters.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http_server.h"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;

struct Totals {
    std::int64_t p2p = 0;
    std::int64_t utp = 0;
    std::int64_t p2sp = 0;

    static Totals now() {
        return {lt::g_p2pDownloadBytes.load(), lt::g_utpDownloadBytes.load(),
                lt::g_p2spDownloadBytes.load()};
    }
    std::int64_t sum() const { return p2p + utp + p2sp; }
    Totals operator-(const Totals& o) const { return {p2p - o.p2p, utp - o.utp, p2sp - o.p2sp}; }
    std::string str() const {
        std::ostringstream s;
        s << "tcp " << p2p << ", utp " << utp << ", web " << p2sp;
        return s.str();
    }
};

enum Source : unsigned { kTcp = 1, kUtp = 2, kWeb = 4 };

struct CounterCase {
    const char* label;
    unsigned sources;
    std::int64_t package_size;
};

class SourceCounters : public ::testing::TestWithParam<CounterCase> {};

// A seeding session that makes only connections of one transport and
// connects to the downloader itself, so the transport of the connection is
// the seeder's choice.
std::unique_ptr<lt::session> MakeSeeder(bool utp, int upload_limit) {
    auto s = kztest::loopback_settings();
    s.set_bool(lt::settings_pack::enable_outgoing_tcp, !utp);
    s.set_bool(lt::settings_pack::enable_incoming_tcp, !utp);
    s.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
    s.set_bool(lt::settings_pack::enable_incoming_utp, utp);
    s.set_int(lt::settings_pack::upload_rate_limit, upload_limit);
    // the limit holds for peers on 127.0.0.1 too
    s.set_bool(lt::settings_pack::ignore_limits_on_local_network, false);
    return kztest::make_session(s);
}

TEST_P(SourceCounters, PayloadLandsInTheTotalOfItsSource) {
    const CounterCase& c = GetParam();
    kzapptest::HttpServers http;
    std::string why;
    ASSERT_TRUE(kzapptest::LoadHttpServers(&http, &why)) << why;

    // The package lies in the web server's folder, where the seeders seed
    // it from too.
    const std::string dir = std::string("counters-") + c.label;
    const kztest::fs::path served = kztest::fs::u8path(http.www() + dir);
    std::error_code ec;
    kztest::fs::remove_all(served, ec);
    const auto package = kztest::make_package(
        served, "package", {{"setup.exe", c.package_size / 4}, {"data/game.pak", c.package_size - c.package_size / 4}});
    const auto bytes = kztest::make_torrent(package, 64 * 1024);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
    const auto root = kztest::fresh_temp_dir(dir);

    auto leecher_ses = kztest::make_session(kztest::loopback_settings());
    const int leecher_port = kztest::listen_port(*leecher_ses);
    ASSERT_NE(leecher_port, 0);

    // In the mixed run the peers send slowly, and the web seed joins only
    // once both have delivered, so that every source has a share.
    const bool mixed = c.sources == (kTcp | kUtp | kWeb);
    const int peer_limit = mixed ? 256 * 1024 : 0;
    std::vector<std::unique_ptr<lt::session>> seeders;
    std::vector<lt::torrent_handle> seeds;
    for (const unsigned kind : {kTcp, kUtp}) {
        if (!(c.sources & kind)) continue;
        seeders.push_back(MakeSeeder(kind == kUtp, peer_limit));
        lt::add_torrent_params sp;
        sp.ti = ti;
        sp.save_path = served.u8string();
        seeds.push_back(seeders.back()->add_torrent(sp));
    }
    for (auto& s : seeds)
        ASSERT_TRUE(kztest::wait_for([&] { return s.status().is_seeding; }, 60s))
            << "a seeder did not verify its package";

    const Totals before = Totals::now();
    lt::add_torrent_params lp;
    lp.ti = ti;
    lp.save_path = (root / "down").u8string();
    const std::string web_url = http.nginxUrl(dir + "/");
    if ((c.sources & kWeb) && !mixed) lp.url_seeds.push_back(web_url);
    lt::torrent_handle down = leecher_ses->add_torrent(lp);
    const lt::tcp::endpoint leecher{lt::make_address_v4("127.0.0.1"),
                                    static_cast<std::uint16_t>(leecher_port)};
    for (auto& s : seeds) s.connect_peer(leecher);

    if (mixed) {
        ASSERT_TRUE(kztest::wait_for(
            [&] {
                const Totals d = Totals::now() - before;
                return d.p2p > 0 && d.utp > 0;
            },
            60s))
            << "the peers delivered nothing: " << (Totals::now() - before).str();
        down.add_url_seed(web_url);
    }

    ASSERT_TRUE(kztest::wait_for([&] { return down.status().is_seeding; }, 120s))
        << "download did not complete; progress " << down.status().progress << "; "
        << (Totals::now() - before).str();

    // Every payload byte the torrent received is in exactly one total: the
    // connections that stay open are counted at the next tick, those that
    // closed at their close.
    std::int64_t payload = 0;
    Totals got;
    const bool settled = kztest::wait_for(
        [&] {
            payload = down.status().total_payload_download;
            got = Totals::now() - before;
            return got.sum() == payload;
        },
        10s);
    EXPECT_TRUE(settled) << "payload " << payload << " but " << got.str();
    EXPECT_GE(payload, ti->total_size());
    std::printf("%s: payload %lld = %s\n", c.label, static_cast<long long>(payload),
                got.str().c_str());

    if (mixed) {
        EXPECT_GT(got.p2p, 0) << got.str();
        EXPECT_GT(got.utp, 0) << got.str();
        EXPECT_GT(got.p2sp, 0) << got.str();
    } else {
        EXPECT_EQ(got.p2p, c.sources == kTcp ? payload : 0) << got.str();
        EXPECT_EQ(got.utp, c.sources == kUtp ? payload : 0) << got.str();
        EXPECT_EQ(got.p2sp, c.sources == kWeb ? payload : 0) << got.str();
    }

    std::string diff;
    EXPECT_TRUE(kztest::same_tree(package, root / "down" / "package", &diff)) << diff;

    leecher_ses->remove_torrent(down);
    for (std::size_t i = 0; i < seeds.size(); ++i) seeders[i]->remove_torrent(seeds[i]);
    leecher_ses.reset();
    seeders.clear();
    kztest::fs::remove_all(root, ec);
    kztest::fs::remove_all(served, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, SourceCounters,
    ::testing::Values(CounterCase{"tcp_only", kTcp, 2 * 1024 * 1024 + 333},
                      CounterCase{"utp_only", kUtp, 2 * 1024 * 1024 + 333},
                      CounterCase{"web_seed_only", kWeb, 2 * 1024 * 1024 + 333},
                      CounterCase{"tcp_utp_and_web_seed", kTcp | kUtp | kWeb, 8 * 1024 * 1024 + 77}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
