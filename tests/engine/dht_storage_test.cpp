// The DHT node's table of announced torrents when it is full: the stored
// torrent with the fewest peers makes room for the announce, never the
// torrent announced. Seen on the storage a session gets by default, and
// through the DHT node of a live session on 127.0.0.1.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/kademlia/dht_storage.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "hole_host.hpp"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
using sp = lt::settings_pack;

lt::sha1_hash Hash(char c) { return lt::sha1_hash(std::string(20, c).c_str()); }

lt::tcp::endpoint Peer(int n) {
    return {lt::make_address_v4("10.0.0." + std::to_string(n)), std::uint16_t(6000 + n)};
}

// Peers that the storage gives for a torrent; nullopt when it stores none.
std::optional<std::size_t> StoredPeers(const lt::dht::dht_storage_interface& s,
                                       const lt::sha1_hash& h) {
    lt::entry e;
    s.get_peers(h, false, false, lt::make_address_v4("10.1.1.1"), e);
    const lt::entry* v = e.find_key("values");
    if (!v) return std::nullopt;
    return v->list().size();
}

struct TableCase {
    const char* label;
    int limit;
    char announced;  // the torrent of the announce
    int peer;        // the announcing peer
    // the peers each torrent holds afterwards; 0: not stored
    std::map<char, int> after;
};

// Stored before each case: 'a' with 3 peers, 'b' with 1, 'c' with 2.
TEST(DhtTorrentTable, AFullTableDropsTheFewestPeersNeverTheAnnouncedTorrent) {
    const TableCase cases[] = {
        {"a new torrent at the limit", 3, 'd', 50, {{'a', 3}, {'b', 0}, {'c', 2}, {'d', 1}}},
        {"the torrent with the fewest peers, announced at the limit", 3, 'b', 50,
         {{'a', 3}, {'b', 2}, {'c', 0}}},
        {"a known peer of a stored torrent at the limit", 3, 'b', 20,
         {{'a', 3}, {'b', 1}, {'c', 0}}},
        {"a new torrent below the limit", 4, 'd', 50, {{'a', 3}, {'b', 1}, {'c', 2}, {'d', 1}}},
    };
    for (const auto& c : cases) {
        lt::settings_pack settings = lt::default_settings();
        settings.set_int(sp::dht_max_torrents, 100);
        // the storage every session gets unless told otherwise
        auto storage = lt::session_params().dht_storage_constructor(settings);
        ASSERT_TRUE(storage) << c.label;
        storage->update_node_ids({lt::dht::node_id(Hash('n'))});
        const std::map<char, std::vector<int>> before = {
            {'a', {10, 11, 12}}, {'b', {20}}, {'c', {30, 31}}};
        for (const auto& t : before)
            for (int p : t.second) storage->announce_peer(Hash(t.first), Peer(p), "", false);
        // the storage reads its settings as it goes
        settings.set_int(sp::dht_max_torrents, c.limit);

        storage->announce_peer(Hash(c.announced), Peer(c.peer), "", false);

        int torrents = 0, peers = 0;
        for (const auto& t : c.after) {
            const auto got = StoredPeers(*storage, Hash(t.first));
            if (t.second == 0) {
                EXPECT_FALSE(got.has_value()) << c.label << ": '" << t.first << "' is stored";
            } else {
                EXPECT_EQ(got.value_or(0), std::size_t(t.second)) << c.label << ": '" << t.first << "'";
                ++torrents;
                peers += t.second;
            }
        }
        EXPECT_EQ(storage->counters().torrents, torrents) << c.label;
        EXPECT_EQ(storage->counters().peers, peers) << c.label;
    }
}

// A full table still hands out a write token for a torrent it does not
// store, or the announce that it makes room for could never come.
TEST(DhtTorrentTable, AFullTableGivesATokenForAnUnknownTorrent) {
    lt::settings_pack settings = lt::default_settings();
    settings.set_int(sp::dht_max_torrents, 2);
    auto storage = lt::session_params().dht_storage_constructor(settings);
    storage->update_node_ids({lt::dht::node_id(Hash('n'))});
    storage->announce_peer(Hash('a'), Peer(1), "", false);
    storage->announce_peer(Hash('b'), Peer(2), "", false);
    lt::entry e;
    // false: not full, a token goes with the reply
    EXPECT_FALSE(storage->get_peers(Hash('z'), false, false, lt::make_address_v4("10.1.1.1"), e));
}

// ---- through a session's DHT node ------------------------------------------

// A DHT client on 127.0.0.1 speaking KRPC to one node.
class DhtClient {
public:
    explicit DhtClient(std::uint16_t node_port) : m_port(node_port) {}
    bool ok() const { return m_host.ok(); }

    struct Reply {
        bool answered = false;
        std::string token;
        std::optional<std::size_t> values;  // peers given; nullopt: no "values"
        std::string error;
    };

    Reply query(const std::string& q, lt::entry args) {
        const std::string tid = std::to_string(m_next++);
        lt::entry msg;
        msg["t"] = tid;
        msg["y"] = "q";
        msg["q"] = q;
        args["id"] = std::string(20, 'k');
        msg["a"] = std::move(args);
        std::vector<char> bytes;
        lt::bencode(std::back_inserter(bytes), msg);
        const std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
        Reply r;
        // a lost datagram is sent again
        for (int attempt = 0; attempt < 10 && !r.answered; ++attempt) {
            if (!m_host.send_to(m_port, out)) break;
            kztest::wait_for([&] { return find(tid, r); }, 3s);
        }
        return r;
    }

    Reply get_peers(const lt::sha1_hash& h) {
        lt::entry a;
        a["info_hash"] = h.to_string();
        return query("get_peers", std::move(a));
    }

    Reply announce(const lt::sha1_hash& h, int port, const std::string& token) {
        lt::entry a;
        a["info_hash"] = h.to_string();
        a["port"] = port;
        a["token"] = token;
        return query("announce_peer", std::move(a));
    }

private:
    bool find(const std::string& tid, Reply& r) {
        for (const auto& d : m_host.received()) {
            lt::error_code ec;
            const std::vector<char> buf(d.bytes.begin(), d.bytes.end());
            const lt::bdecode_node n = lt::bdecode(buf, ec);
            if (ec || n.type() != lt::bdecode_node::dict_t) continue;
            if (n.dict_find_string_value("t") != tid) continue;
            r.answered = true;
            if (auto e = n.dict_find_list("e")) {
                if (e.list_size() > 1) r.error = std::string(e.list_string_value_at(1));
                return true;
            }
            const auto body = n.dict_find_dict("r");
            if (!body) return true;
            r.token = std::string(body.dict_find_string_value("token"));
            if (auto v = body.dict_find_list("values")) r.values = std::size_t(v.list_size());
            return true;
        }
        return false;
    }

    kztest::HoleHost m_host;
    std::uint16_t m_port;
    int m_next = 1;
};

TEST(DhtTorrentTable, ASessionNodeStoresTheAnnounceOfANewTorrentWhenFull) {
    lt::settings_pack s = kztest::loopback_settings();
    s.set_bool(sp::enable_dht, true);
    s.set_int(sp::dht_max_torrents, 2);
    // every query of the test comes from one address
    s.set_int(sp::dht_block_ratelimit, 100000);
    auto ses = kztest::make_session(s);
    const int port = kztest::listen_port(*ses);
    ASSERT_GT(port, 0);
    DhtClient client(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(client.ok());

    // the node answers once its DHT runs
    ASSERT_TRUE(kztest::wait_for([&] { return client.get_peers(Hash('a')).answered; }, 60s));

    // 'a' with two peers, 'b' with one: the table is full
    const std::vector<std::pair<char, int>> announces = {{'a', 7001}, {'a', 7002}, {'b', 7003}};
    for (const auto& an : announces) {
        const auto r = client.get_peers(Hash(an.first));
        ASSERT_TRUE(r.answered);
        ASSERT_FALSE(r.token.empty()) << an.first;
        const auto a = client.announce(Hash(an.first), an.second, r.token);
        ASSERT_TRUE(a.answered);
        ASSERT_TRUE(a.error.empty()) << a.error;
    }
    ASSERT_EQ(client.get_peers(Hash('a')).values.value_or(0), 2u);
    ASSERT_EQ(client.get_peers(Hash('b')).values.value_or(0), 1u);

    // a new torrent: its announce goes in, 'b' goes out
    const auto r = client.get_peers(Hash('c'));
    ASSERT_TRUE(r.answered);
    ASSERT_FALSE(r.token.empty()) << "a full node gives no write token for a new torrent";
    const auto a = client.announce(Hash('c'), 7004, r.token);
    ASSERT_TRUE(a.answered);
    EXPECT_TRUE(a.error.empty()) << a.error;

    EXPECT_EQ(client.get_peers(Hash('c')).values.value_or(0), 1u);
    EXPECT_EQ(client.get_peers(Hash('a')).values.value_or(0), 2u);
    EXPECT_FALSE(client.get_peers(Hash('b')).values.has_value());
}

}  // namespace
