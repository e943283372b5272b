// UDP NAT traversal against a stand-in introducer host on 127.0.0.1: the
// keep-alives, the registration rules, the introductions the session takes
// and those it leaves alone, and the alternation of TCP and uTP connects
// with its traversal requests, seen from the peer-list bits and the wire.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "hole_fixture.hpp"
#include "wire_fixture.hpp"

#include <libtorrent/peer_info.hpp>

#include "kz/hole_introducer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kztest;
using Clock = std::chrono::steady_clock;

// Exercises a live session on the loopback address from three sides: datagrams sent through real
// sockets, calls that on_network runs against session_impl, and the peer-list bits recorded for
// each connect attempt. Tests that send introductions first register a host with add_hole_server
// and wait for started(), since an introduction that arrives earlier is not taken. Refusals are
// shown by silence over a fixed wait, so those tests also contain a case that must succeed. The
// alternation tests attach an AttemptRecorder before the peer becomes known and then compare its
// attempts with what the introducers and the silent peer received.
constexpr std::uint32_t kLoopback = 0x7f000001;

lt::udp::endpoint udp_ep(std::uint16_t port) {
    return {lt::make_address_v4("127.0.0.1"), port};
}
lt::tcp::endpoint tcp_ep(std::uint16_t port) {
    return {lt::make_address_v4("127.0.0.1"), port};
}

// Copies 20 bytes without looking at the length, so the argument must be the raw binary hash, not
// its 40-digit hex form.
std::array<std::uint8_t, 20> hash_bytes(const std::string& ih) {
    std::array<std::uint8_t, 20> a{};
    std::memcpy(a.data(), ih.data(), 20);
    return a;
}

bool introducer_started(lt::session& ses) {
    return on_network<bool>(ses, [](lt::aux::session_impl& s) {
        return s.hole_introducer().started();
    });
}

// started() turns true only after an accepted registration, so a test that sends introductions
// calls this between add_hole_server and the first datagram.
bool wait_started(lt::session& ses) {
    return wait_for([&] { return introducer_started(ses); }, 5s);
}

// Settings of a downloading session whose connect attempts follow each
// other quickly: a second between attempts per failure, uTP connects that
// give up after about a second.
lt::settings_pack fast_retry_settings() {
    lt::settings_pack s = loopback_settings();
    s.set_int(lt::settings_pack::min_reconnect_time, 1);
    // The alternation test needs five attempts at one dead peer, with failures counted on the way;
    // the limit has to stay well above that or the peer would stop being a connect candidate.
    s.set_int(lt::settings_pack::max_failcount, 30);
    s.set_int(lt::settings_pack::utp_connect_timeout, 300);
    s.set_int(lt::settings_pack::utp_syn_resends, 1);
    s.set_int(lt::settings_pack::peer_connect_timeout, 3);
    return s;
}

// ---- keep-alive and registration ------------------------------------------

TEST(HoleKeepAlive, EverySecondToEachIntroducerFromTheListenPort) {
    WireSession w("hole-keepalive", {false, false});
    ASSERT_TRUE(w.ready);
    HoleHost a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    const auto registered = Clock::now();
    w.ses->add_hole_server("127.0.0.1", a.port());
    w.ses->add_hole_server("127.0.0.1", b.port());
    std::this_thread::sleep_for(3500ms);

    // Keep-alives are matched against the listen port because a NAT mapping is only useful for the
    // port on which the session takes introductions and connections.
    const LoopbackEndpoint session{kLoopback, static_cast<std::uint16_t>(w.port)};
    for (HoleHost* h : {&a, &b}) {
        const auto all = h->received();
        // keepalives(session) filters by sender while received() does not, so equal sizes mean
        // that no other datagram and no other source port turned up.
        const auto ka = h->keepalives(session);
        EXPECT_EQ(all.size(), ka.size()) << "only one-byte keep-alives from the listen port";
        ASSERT_GE(ka.size(), 2u);
        // With the first keep-alive after one second and one per second from then on, 3.5 s holds
        // those at about 1, 2 and 3 s; the bounds of 2 and 4 allow one either way for timer drift.
        EXPECT_LE(ka.size(), 4u);
        for (const auto& d : ka) EXPECT_EQ(d.bytes, std::vector<std::uint8_t>{0});
        // the first a second after the registration, then one a second
        EXPECT_GE(ka[0].at - registered, 800ms);
        // Checks the spacing as well as the count: a burst of two would pass the count but break
        // the 500 ms floor, and a skipped second would break the 1800 ms ceiling.
        for (std::size_t i = 1; i < ka.size(); ++i) {
            EXPECT_GE(ka[i].at - ka[i - 1].at, 500ms);
            EXPECT_LE(ka[i].at - ka[i - 1].at, 1800ms);
        }
    }
}

// One row of a cumulative sequence: whether a row is accepted depends on the rows before it, so
// reordering them changes the expected results.
struct RegistrationCase {
    const char* label;
    const char* address;
    std::uint16_t port;
    bool accepted;
};

TEST(HoleRegistration, RefusesUnspecifiedZeroPortAndDuplicates) {
    WireSession w("hole-register", {false, false});
    ASSERT_TRUE(w.ready);
    // in order, on one introducer
    const RegistrationCase cases[] = {
        {"first", "127.0.0.1", 8080, true},
        {"same address and port", "127.0.0.1", 8080, false},
        {"same address, other port", "127.0.0.1", 8081, true},
        {"port 0", "127.0.0.2", 0, false},
        {"all-zero IPv4", "0.0.0.0", 8080, false},
        {"IPv6 host", "::1", 8080, true},
    };
    for (const auto& c : cases) {
        const lt::udp::endpoint ep(lt::make_address(c.address), c.port);
        const bool got = on_network<bool>(*w.ses, [ep](lt::aux::session_impl& s) {
            return s.hole_introducer().add_introducer(ep);
        });
        EXPECT_EQ(got, c.accepted) << c.label;
    }
    const auto list = on_network<std::vector<lt::udp::endpoint>>(
        *w.ses, [](lt::aux::session_impl& s) { return s.hole_introducer().introducers(); });
    // Rows 1, 3 and 6 were accepted, which gives three entries, and the list keeps the order of
    // registration.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], udp_ep(8080));
    EXPECT_EQ(list[1], udp_ep(8081));
    // add_introducer alone does not start the keep-alive
    EXPECT_FALSE(introducer_started(*w.ses));
}

TEST(HoleRegistration, RefusedFirstHostLeavesItIdleAndAHostNameThrows) {
    WireSession w("hole-refused", {false, false});
    ASSERT_TRUE(w.ready);
    HoleHost host;
    ASSERT_TRUE(host.ok());
    // The host must be an address literal. A name throws instead of being resolved, even one that
    // would lead to loopback.
    EXPECT_THROW(w.ses->add_hole_server("localhost", host.port()), lt::system_error);
    // These values do not fit 16 bits. Cut down silently, 70000 would become port 4464, 65536 port
    // 0 and -1 port 65535, so they have to be rejected before the conversion.
    for (int port : {70000, 65536, -1})
        EXPECT_THROW(w.ses->add_hole_server("127.0.0.1", port), lt::system_error) << port;
    // Port 0 does fit 16 bits, so this call does not throw; the registration is refused quietly
    // and the introducer stays idle.
    w.ses->add_hole_server("127.0.0.1", 0);
    // Longer than the one second before a first keep-alive, so an introducer started by mistake
    // would have had time to show itself.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(introducer_started(*w.ses));
    EXPECT_TRUE(host.received().empty());

    // A refusal leaves nothing behind that blocks later hosts: the first valid registration still
    // starts the keep-alive.
    w.ses->add_hole_server("127.0.0.1", host.port());
    ASSERT_TRUE(wait_started(*w.ses));
    EXPECT_TRUE(wait_for([&] { return !host.keepalives().empty(); }, 3s));
}

TEST(HoleRegistration, StopEndsTheKeepAliveForGood) {
    WireSession w("hole-stop", {false, false});
    ASSERT_TRUE(w.ready);
    HoleHost host;
    w.ses->add_hole_server("127.0.0.1", host.port());
    // Seeing a keep-alive first proves that the timer was running; otherwise the silence after
    // stop() would prove nothing.
    ASSERT_TRUE(wait_for([&] { return !host.keepalives().empty(); }, 3s));
    // Both calls are made in one callback, so the attempted restart follows the stop directly. The
    // returned value is not checked; the datagram count below decides.
    on_network<bool>(*w.ses, [](lt::aux::session_impl& s) {
        s.hole_introducer().stop();
        return s.hole_introducer().start(0);  // has no effect now
    });
    // Lets a keep-alive that was already on its way arrive before the baseline is taken. The 2.5 s
    // after it would hold at least two more if the timer still ran.
    std::this_thread::sleep_for(300ms);
    const auto before = host.keepalives().size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(host.keepalives().size(), before);
    // started() stays true after stop(), so it tells that the introducer was once started, not
    // that keep-alives are still being sent.
    EXPECT_TRUE(introducer_started(*w.ses));
}

// ---- introductions ---------------------------------------------------------

Introduction connect_to(std::uint16_t port, const std::string& ih) {
    Introduction i;
    i.type = kIntroduceConnect;
    i.peer = {kLoopback, port};
    i.info_hash = hash_bytes(ih);
    return i;
}

// One variation of a valid datagram. The change works on the serialized bytes, and a null change
// leaves them as built; consumed is the expected return value of incoming_packet.
struct OfferCase {
    const char* label;
    int sender;  // 0: the registered host, 1: another socket
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool consumed;
};

TEST(HoleIntroduction, OnlyAWellFormedConnectFromARegisteredHostIsTaken) {
    WireSession w("hole-offer", {false, false});
    ASSERT_TRUE(w.ready);
    HoleHost host;
    w.ses->add_hole_server("127.0.0.1", host.port());
    ASSERT_TRUE(wait_started(*w.ses));

    // a torrent the session does not have: taken without effect
    const std::string other_hash(20, '\x42');
    // The offsets follow the 39-byte layout: two 4-byte magics at 0 and 4, a big-endian type at 8,
    // the family at 12, the address at 13, the port at 17 and the hash at 19. So b[11] is the low
    // byte of the type, and b[0] and b[7] each damage a different magic.
    const OfferCase cases[] = {
        {"well formed, unknown torrent", 0, nullptr, true},
        {"another sender", 1, nullptr, false},
        {"type 20", 0, [](auto& b) { b[11] = 20; }, false},
        {"family 1", 0, [](auto& b) { b[12] = 1; }, false},
        {"first magic", 0, [](auto& b) { b[0] ^= 1; }, false},
        {"second magic", 0, [](auto& b) { b[7] ^= 1; }, false},
        {"38 bytes", 0, [](auto& b) { b.pop_back(); }, false},
        {"40 bytes", 0, [](auto& b) { b.push_back(0); }, false},
    };
    for (const auto& c : cases) {
        // Built afresh for each row so that changes do not add up; every refused row differs from
        // the accepted one in a single respect.
        auto bytes = build_introduction(connect_to(9, other_hash));
        if (c.change) c.change(bytes);
        // The packet is handed straight to the introducer, so the sender is just a value here. The
        // neighbouring port needs no socket to count as an unregistered host.
        const lt::udp::endpoint from = udp_ep(c.sender == 0 ? host.port() : host.port() + 1);
        const bool got = on_network<bool>(*w.ses, [bytes, from](lt::aux::session_impl& s) {
            return s.hole_introducer().incoming_packet(
                reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), from);
        });
        EXPECT_EQ(got, c.consumed) << c.label;
    }
}

// Matches on the port alone, which is enough while the peers of these tests share the loopback
// address and have ports of their own. On a miss the output argument keeps its old value.
bool has_peer_on(lt::torrent_handle& h, std::uint16_t port, lt::peer_info* out = nullptr) {
    std::vector<lt::peer_info> peers;
    h.get_peer_info(peers);
    for (const auto& p : peers)
        if (p.ip.port() == port) {
            if (out) *out = p;
            return true;
        }
    return false;
}

TEST(HoleIntroduction, ConnectFromTheHostMakesTheSessionConnectAtOnce) {
    WireSession w("hole-connect", {false, false}, false);
    ASSERT_TRUE(w.ready);
    HoleHost host, stranger;
    ASSERT_TRUE(host.ok() && stranger.ok());
    // Each introduction names a listener of its own, so an unwanted connection shows which check
    // let it through.
    RawListener early, refused_sender, refused_type, refused_family, target;
    const std::uint16_t ses_port = static_cast<std::uint16_t>(w.port);

    // before any accepted registration nothing is offered to the introducer
    host.send_to(ses_port, build_introduction(connect_to(early.port(), w.info_hash)));
    EXPECT_FALSE(early.accept(1500ms)) << "taken before the introducer started";

    w.ses->add_hole_server("127.0.0.1", host.port());
    ASSERT_TRUE(wait_started(*w.ses));

    // the same datagram from another sender, of another type or family
    stranger.send_to(ses_port, build_introduction(connect_to(refused_sender.port(), w.info_hash)));
    auto typed = build_introduction(connect_to(refused_type.port(), w.info_hash));
    typed[11] = 20;
    host.send_to(ses_port, typed);
    auto family = build_introduction(connect_to(refused_family.port(), w.info_hash));
    family[12] = 1;
    host.send_to(ses_port, family);
    // All three datagrams have been sent by now, so the first wait of 1.5 s covers the others too
    // and 200 ms more is enough for each of them.
    EXPECT_FALSE(refused_sender.accept(1500ms)) << "another sender";
    EXPECT_FALSE(refused_type.accept(200ms)) << "type 20";
    EXPECT_FALSE(refused_family.accept(200ms)) << "family 1";

    const auto sent = Clock::now();
    host.send_to(ses_port, build_introduction(connect_to(target.port(), w.info_hash)));
    auto conn = target.accept(3s);
    ASSERT_TRUE(conn) << "no connection to the introduced peer";
    EXPECT_LT(Clock::now() - sent, 1500ms);
    Bytes hs;
    // A BitTorrent handshake is 68 bytes: 1 length byte, 19 of protocol name, 8 reserved, 20 of
    // info-hash and 20 of peer id. The info-hash therefore starts at 1 + 19 + 8 = 28.
    ASSERT_TRUE(conn->recv_exact(68, hs));  // a TCP connection: the entry is fresh
    EXPECT_EQ(std::string(hs.begin() + 28, hs.begin() + 48), w.info_hash);

    lt::peer_info info;
    ASSERT_TRUE(wait_for([&] { return has_peer_on(w.handle, target.port(), &info); }, 3s));
    // An introduced peer enters the list with peer exchange as its source, and its connection
    // carries the holepunched flag although it runs over TCP.
    EXPECT_TRUE(info.source & lt::peer_info::pex);
    EXPECT_TRUE(info.flags & lt::peer_info::holepunched);
    const PeerBits bits = peer_bits(*w.ses, w.handle, tcp_ep(target.port()));
    EXPECT_TRUE(bits.supports_utp);

    // a peer already connected: taken, nothing changes
    const auto bytes = build_introduction(connect_to(target.port(), w.info_hash));
    const lt::udp::endpoint from = udp_ep(host.port());
    // Handed in directly because the return value is part of the check: the datagram still counts
    // as consumed although it leads to no new connection. The sender must be the registered host
    // or it would be refused earlier.
    EXPECT_TRUE(on_network<bool>(*w.ses, [bytes, from](lt::aux::session_impl& s) {
        return s.hole_introducer().incoming_packet(
            reinterpret_cast<const char*>(bytes.data()), 39, from);
    }));
    EXPECT_FALSE(target.accept(1000ms)) << "a second connection to a connected peer";
}

// An introduction names one peer: a broadcast, multicast or unspecified
// address, or port 0, is taken and dropped, and never reaches the peer list.
TEST(HoleIntroduction, TargetsThatAreNotOneUnicastPeerAreDropped) {
    WireSession w("hole-unicast", {false, false}, false);
    ASSERT_TRUE(w.ready);
    HoleHost host;
    ASSERT_TRUE(host.ok());
    w.ses->add_hole_server("127.0.0.1", host.port());
    ASSERT_TRUE(wait_started(*w.ses));
    RawListener target;

    struct Case {
        const char* label;
        std::uint32_t address;
        std::uint16_t port;
        bool added;
    };
    const Case cases[] = {
        {"broadcast", 0xffffffff, 6881, false},
        {"multicast 224.0.0.1", 0xe0000001, 6881, false},
        {"multicast 239.255.255.250", 0xeffffffa, 1900, false},
        {"unspecified", 0x00000000, 80, false},
        {"port 0", kLoopback, 0, false},
        {"a unicast peer", kLoopback, target.port(), true},
    };
    const lt::udp::endpoint from = udp_ep(host.port());
    for (const Case& c : cases) {
        // Only the address is replaced; it is a number in host order, so 0xe0000001 stands for
        // 224.0.0.1. Type and hash stay valid, which leaves the target as the only reason for a
        // drop.
        Introduction i = connect_to(c.port, w.info_hash);
        i.peer.address = c.address;
        const auto bytes = build_introduction(i);
        // A dropped target still returns true, since the datagram was an introduction. The return
        // value cannot tell the rows apart, so the peer list is read as well.
        EXPECT_TRUE(on_network<bool>(*w.ses, [bytes, from](lt::aux::session_impl& s) {
            return s.hole_introducer().incoming_packet(
                reinterpret_cast<const char*>(bytes.data()), 39, from);
        })) << c.label;
        const lt::address a = lt::address_v4(c.address);
        const std::uint16_t port = c.port;
        const lt::torrent_handle h = w.handle;
        const bool listed = on_network<bool>(*w.ses, [h, a, port](lt::aux::session_impl&) {
            auto t = h.native_handle();
            if (!t) return false;
            // find_peers gives every entry with that address, and one address can have several
            // ports, so the port is compared too. Otherwise an entry for another loopback peer
            // could pass for this one.
            auto range = t->find_peers(a);
            for (auto it = range.first; it != range.second; ++it)
                if ((*it)->port == port) return true;
            return false;
        });
        EXPECT_EQ(listed, c.added) << c.label;
    }
    EXPECT_TRUE(target.accept(3s)) << "the unicast peer is connected to";
}

// The stand-in host's pairing: a client that cannot reach the session asks
// for it, and the host tells the session to connect back to that client.
TEST(HoleIntroduction, TheHostPairsARequestWithTheSessionItNames) {
    WireSession w("hole-pairing", {false, false}, false);
    ASSERT_TRUE(w.ready);
    HoleHost host;
    host.set_auto_introduce(true);
    w.ses->add_hole_server("127.0.0.1", host.port());
    // Once a keep-alive has arrived, the host has seen the session's endpoint, which is the one
    // the request below names.
    ASSERT_TRUE(wait_for([&] { return !host.keepalives().empty(); }, 3s));

    // the asking client: TCP and UDP on one port, as an engine session has
    RawListener client_tcp;
    // The session is told to connect back over TCP to the endpoint that sent the request, so the
    // UDP socket has to use the same port number as the listener.
    HoleHost client_udp(static_cast<std::uint16_t>(client_tcp.port()));
    ASSERT_TRUE(client_udp.ok());
    Introduction request;
    request.type = kIntroduceRequest;
    // A request names the session to be reached, while the connect message that the host sends on
    // names the client that asked.
    request.peer = {kLoopback, static_cast<std::uint16_t>(w.port)};
    request.info_hash = hash_bytes(w.info_hash);
    ASSERT_TRUE(client_udp.send_to(host.port(), build_introduction(request)));

    auto conn = client_tcp.accept(5s);
    ASSERT_TRUE(conn) << "the session did not connect back";
    EXPECT_EQ(host.introductions_sent(), 1);
    Bytes hs;
    ASSERT_TRUE(conn->recv_exact(68, hs));
    EXPECT_EQ(std::string(hs.begin() + 28, hs.begin() + 48), w.info_hash);
}

// ---- connect alternation ---------------------------------------------------

std::string describe(const std::vector<Attempt>& attempts) {
    // Times are printed relative to the start of the first attempt. An empty list takes the
    // current time as its base, which is never printed.
    std::string out;
    const auto t0 = attempts.empty() ? Clock::now() : attempts[0].started;
    auto ms = [&](Clock::time_point t) {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
    };
    auto bits = [](const PeerBits& b) {
        return std::string("utp=") + (b.supports_utp ? "1" : "0") +
               " tcp_failed=" + (b.tcp_failed ? "1" : "0") +
               " traversal=" + (b.traversal_tried ? "1" : "0") +
               " fails=" + std::to_string(b.failcount);
    };
    for (const auto& a : attempts) {
        out += std::string(a.utp ? "uTP" : "TCP") + " at " + ms(a.started) + " ms [" +
               bits(a.at_start) + "]";
        // An attempt that is still running has no end time or end bits, so its line stops after
        // the start bits.
        if (a.ended)
            out += " ended at " + ms(a.finished) + " ms [" + bits(a.at_end) + "] " +
                   a.error.message();
        out += "\n";
    }
    return out;
}

// An incoming test peer that speaks the extension protocol with ut_pex and
// ut_holepunch, tells the session about one more peer by peer exchange and
// collects the holepunch messages the session sends it.
class PexPeer {
public:
    // Must equal the number given for ut_holepunch in the extension handshake below: each side
    // chooses the ids under which it wants to receive messages, so the session sends holepunch
    // messages with id 4.
    static constexpr std::uint8_t kHolepunchId = 4;

    // Every early return leaves ready false and starts no reader thread, so a test has to check
    // ready before it relies on the exchange.
    PexPeer(WireSession& w, std::uint16_t introduced_port) {
        auto p = RawPeer::connect(w.port);
        if (!p) return;
        peer.emplace(std::move(*p));
        std::uint8_t reserved[8];
        test_reserved(reserved, 0);
        // Sets the reserved bit that announces the extension protocol; without it the session
        // would not take part in the extended handshake that follows.
        reserved[5] |= 0x10;
        if (!peer->send(handshake(kStandardId, reserved, w.info_hash, kTestPeerId))) return;
        Bytes reply;
        if (!peer->recv_exact(68, reply)) return;
        send_extended(0, "d1:md6:ut_pexi1e12:ut_holepunchi4eee");
        int pex_id = 0;
        // Other messages may come before the session's extended handshake, so up to 20 are read
        // and those that are not message 20 with extended id 0 are skipped.
        for (int i = 0; i < 20 && pex_id == 0; ++i) {
            auto m = read_message(*peer, 5s);
            if (!m) return;
            if (m->id() != 20 || m->body.size() < 2 || m->body[1] != 0) continue;
            const std::string d(m->body.begin() + 2, m->body.end());
            const auto at = d.find("6:ut_pexi");
            if (at == std::string::npos) return;
            // The searched text "6:ut_pexi" is 9 characters long, so the number starts at offset
            // 9, and atoi stops at the closing e. This is the session's own id for peer exchange,
            // to be used when sending to it.
            pex_id = std::atoi(d.c_str() + at + 9);
        }
        if (pex_id == 0) return;
        peer->send(message(15));  // have none
        std::string added = "d5:added6:";
        // Compact form of a peer: four address bytes, then the port with its high byte first.
        const std::uint8_t ep[6] = {127, 0, 0, 1, static_cast<std::uint8_t>(introduced_port >> 8),
                                    static_cast<std::uint8_t>(introduced_port)};
        // The length is passed because the address contains zero bytes, at which a plain string
        // append would stop.
        added.append(reinterpret_cast<const char*>(ep), 6);
        added.append("7:added.f1:");
        // One flag byte for the one added peer, appended as a character because a string literal
        // would end at it. Zero gives no hint of uTP or holepunch support, yet the first attempt
        // is expected to start with both bits set.
        added.push_back('\0');
        added.append("e");
        send_extended(static_cast<std::uint8_t>(pex_id), added);
        ready = true;
        // Started last, after the constructor's own reads and sends, so the socket has one reader
        // at a time. The thread keeps a pointer to this object, which must therefore stay in place
        // until the destructor has joined it.
        reader = std::thread([this] { read_loop(); });
    }

    // Joins before the socket, the mutex and the message list are destroyed. The reader sees the
    // stop flag after its current read, which waits about 200 ms at most when nothing arrives.
    ~PexPeer() {
        stop = true;
        if (reader.joinable()) reader.join();
    }

    // the holepunch messages received so far (body after the extended id)
    std::vector<Bytes> holepunch() {
        std::lock_guard<std::mutex> l(mutex);
        return messages;
    }

    bool ready = false;

private:
    void send_extended(std::uint8_t id, const std::string& payload) {
        Bytes b;
        // The length prefix counts the message id, the extended id and the payload, hence 2 +
        // payload; the prefix itself is not counted.
        put32(b, static_cast<std::uint32_t>(2 + payload.size()));
        b.push_back(20);
        b.push_back(id);
        b.insert(b.end(), payload.begin(), payload.end());
        peer->send(b);
    }

    void read_loop() {
        // A ceiling above the 60 s that the alternation test waits for its attempts; messages that
        // arrive after it are not collected.
        const auto end = Clock::now() + 120s;
        while (!stop && Clock::now() < end) {
            auto m = read_message(*peer, 200ms);
            if (!m) continue;
            if (m->id() == 20 && m->body.size() >= 2 && m->body[1] == kHolepunchId) {
                std::lock_guard<std::mutex> l(mutex);
                messages.emplace_back(m->body.begin() + 2, m->body.end());
            }
        }
    }

    std::optional<RawPeer> peer;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<Bytes> messages;
    std::thread reader;
};

TEST(ConnectAlternation, TcpThenUtpThenTraversalThenTcpAgainstAPeerThatNeverAnswers) {
    WireSession w("hole-alternate", {false, false}, false, fast_retry_settings());
    ASSERT_TRUE(w.ready);
    HoleHost intro_a, intro_b;
    // the peer: a UDP socket that swallows everything, nothing on TCP
    HoleHost silent;
    ASSERT_TRUE(intro_a.ok() && intro_b.ok() && silent.ok());
    // Only a UDP socket is bound to this port, so TCP connects to it fail while uTP packets arrive
    // and stay unanswered.
    const auto dead = tcp_ep(silent.port());
    auto rec = std::make_shared<AttemptRecorder>(dead);
    // Attached before the peer exchange below makes the address known; added later, the recorder
    // could miss the first attempt.
    add_recorder(w.handle, rec);
    w.ses->add_hole_server("127.0.0.1", intro_a.port());
    w.ses->add_hole_server("127.0.0.1", intro_b.port());
    ASSERT_TRUE(wait_started(*w.ses));

    PexPeer pex(w, silent.port());
    ASSERT_TRUE(pex.ready);
    // the peer list takes the session's failure limit only on a change
    on_network<bool>(*w.ses, [h = w.handle](lt::aux::session_impl&) {
        if (auto t = h.native_handle()) t->update_max_failcount();
        return true;
    });
    // The checks below index attempts 0 to 4, so five have to be finished. The expected order is
    // TCP, uTP, uTP, TCP, uTP, with traversal asked for after the second and the fifth.
    ASSERT_TRUE(rec->wait_ended(5, 60s)) << describe(rec->attempts());
    // The fifth failure triggers a request and a rendezvous message; this gives them time to
    // arrive before they are counted.
    std::this_thread::sleep_for(300ms);
    const auto a = rec->attempts();
    std::printf("%s", describe(a).c_str());

    // 1: TCP, tcp_failed set as it starts; retried at once over uTP without
    //    counting a failure
    EXPECT_FALSE(a[0].utp);
    EXPECT_TRUE(a[0].at_start.supports_utp);
    EXPECT_TRUE(a[0].at_start.supports_holepunch);
    EXPECT_TRUE(a[0].at_start.tcp_failed);
    EXPECT_FALSE(a[0].at_start.traversal_tried);
    // 2: uTP; its failure asks for traversal
    EXPECT_TRUE(a[1].utp);
    // Under the one-second reconnect delay, so the uTP attempt came straight from the TCP failure
    // and not from a later round of the connect loop.
    EXPECT_LT(a[1].started - a[0].finished, 500ms);
    EXPECT_EQ(a[1].at_start.failcount, 0);
    EXPECT_TRUE(a[1].at_end.traversal_tried);
    EXPECT_TRUE(a[1].at_end.supports_utp);
    // 3: uTP again; then uTP is given up
    EXPECT_TRUE(a[2].utp);
    // The failure of attempt 2 is the first one counted; the TCP failure before it had added
    // nothing.
    EXPECT_EQ(a[2].at_start.failcount, 1);
    // Clearing supports_utp is what makes the next attempt use TCP. traversal_tried stays set, so
    // this second uTP failure does not ask the introducers again.
    EXPECT_FALSE(a[2].at_end.supports_utp);
    EXPECT_FALSE(a[2].at_end.tcp_failed);
    EXPECT_TRUE(a[2].at_end.traversal_tried);
    // 4: TCP; then uTP comes back and traversal may be asked again
    EXPECT_FALSE(a[3].utp);
    // The bit was cleared at the end of attempt 3 and is set again as TCP starts, just as in
    // attempt 1.
    EXPECT_TRUE(a[3].at_start.tcp_failed);
    EXPECT_TRUE(a[3].at_end.supports_utp);
    EXPECT_FALSE(a[3].at_end.traversal_tried);
    // 5: uTP with traversal, as attempt 2
    EXPECT_TRUE(a[4].utp);
    EXPECT_TRUE(a[4].at_end.traversal_tried);

    // the wire: uTP SYNs reach the peer's UDP port from the listen port
    const LoopbackEndpoint session{kLoopback, static_cast<std::uint16_t>(w.port)};
    int syns = 0;
    for (const auto& d : silent.received()) {
        // The first byte of a uTP packet holds the type in its high half and the version in its
        // low half: 0x41 is a SYN, type 4, of version 1.
        if (!d.bytes.empty() && d.bytes[0] == 0x41 && d.from == session) ++syns;
        EXPECT_GE(d.at, a[1].started) << "a datagram before the first uTP attempt";
    }
    // Attempts 2, 3 and 5 use uTP and each sends at least one SYN. Resends can raise the number,
    // so only the lower bound is fixed.
    EXPECT_GE(syns, 3);

    // one introduction request per introducer per traversal, after attempts
    // 2 and 5, with the peer and the torrent
    std::vector<std::uint8_t> expected = {0x10, 0x79, 0x19, 0x82, 0x10, 0x73, 0x19, 0x88,
                                          0x00, 0x00, 0x00, 0x14, 0x00, 127, 0, 0, 1,
                                          static_cast<std::uint8_t>(silent.port() >> 8),
                                          static_cast<std::uint8_t>(silent.port())};
    expected.insert(expected.end(), w.info_hash.begin(), w.info_hash.end());
    for (HoleHost* h : {&intro_a, &intro_b}) {
        const auto req = h->requests();
        // Attempt 3 is a failed uTP attempt too but adds no request, because traversal_tried was
        // already set.
        ASSERT_EQ(req.size(), 2u);
        for (const auto& r : req) {
            EXPECT_EQ(r.first.bytes, expected);
            EXPECT_EQ(r.first.from, session);
        }
        EXPECT_GE(req[0].first.at, a[1].started);
        // The request belongs to the end of attempt 2 and has to be out before attempt 3 starts,
        // so that the introduced peer can already be connecting back.
        EXPECT_LE(req[0].first.at, a[2].started);
        EXPECT_GE(req[1].first.at, a[4].started);
    }

    // and one ut_holepunch rendezvous per traversal to the peer that named it
    const auto hp = pex.holepunch();
    ASSERT_EQ(hp.size(), 2u);
    // The two leading zeros are the rendezvous message type and the IPv4 address type; the address
    // and the big-endian port of the wanted peer follow.
    const Bytes rendezvous = {0, 0, 127, 0, 0, 1, static_cast<std::uint8_t>(silent.port() >> 8),
                              static_cast<std::uint8_t>(silent.port())};
    EXPECT_EQ(hp[0], rendezvous);
}

TEST(ConnectAlternation, TcpConnectionThatComesUpClearsTcpFailed) {
    WireSession w("hole-tcp-up", {false, false}, false, fast_retry_settings());
    ASSERT_TRUE(w.ready);
    RawListener listener;
    const auto ep = tcp_ep(static_cast<std::uint16_t>(listener.port()));
    auto rec = std::make_shared<AttemptRecorder>(ep);
    add_recorder(w.handle, rec);
    w.handle.connect_peer(ep);
    // The accepted connection is held until the test ends, so it stays open while the bits are
    // read.
    auto conn = listener.accept(10s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_for([&] { return !rec->attempts().empty(); }, 3s));
    const auto a = rec->attempts();
    EXPECT_FALSE(a[0].utp);
    EXPECT_TRUE(a[0].at_start.tcp_failed);
    // tcp_failed is set in advance when a TCP attempt starts and cleared once the connection is
    // up. The clearing may come a little after accept() returns, so it is polled.
    EXPECT_TRUE(wait_for([&] { return !peer_bits(*w.ses, w.handle, ep).tcp_failed; }, 3s));
    const PeerBits b = peer_bits(*w.ses, w.handle, ep);
    EXPECT_TRUE(b.found);
    EXPECT_TRUE(b.supports_utp);
    EXPECT_FALSE(b.traversal_tried);
}

TEST(ConnectAlternation, WithOutgoingUtpOffAFailedTcpConnectIsNeitherRetriedNorTraversed) {
    lt::settings_pack s = fast_retry_settings();
    s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    WireSession w("hole-no-utp", {false, false}, false, s);
    ASSERT_TRUE(w.ready);
    HoleHost intro, silent;
    const auto dead = tcp_ep(silent.port());
    auto rec = std::make_shared<AttemptRecorder>(dead);
    add_recorder(w.handle, rec);
    w.ses->add_hole_server("127.0.0.1", intro.port());
    ASSERT_TRUE(wait_started(*w.ses));
    w.handle.connect_peer(dead);
    ASSERT_TRUE(rec->wait_ended(2, 30s));
    std::this_thread::sleep_for(300ms);
    const auto a = rec->attempts();
    for (std::size_t i = 0; i < 2; ++i) {
        // Both attempts use TCP although supports_utp stays set: the setting rules uTP out here,
        // not what the list holds about the peer.
        EXPECT_FALSE(a[i].utp) << i;
        EXPECT_TRUE(a[i].at_end.supports_utp) << i;
    }
    // With uTP allowed, the attempt after a failed TCP connect starts at failcount 0. Here there
    // is no immediate retry, so the failure counts and the second attempt starts at 1.
    EXPECT_EQ(a[1].at_start.failcount, 1) << "the failure was not counted";
    EXPECT_TRUE(intro.requests().empty());
    EXPECT_TRUE(silent.received().empty());
}

TEST(ConnectAlternation, AHolepunchConnectThatFailsIsNotRetriedAtOnceNorTraversed) {
    WireSession w("hole-punched", {false, false}, false, fast_retry_settings());
    ASSERT_TRUE(w.ready);
    HoleHost intro, silent;
    const auto dead = tcp_ep(silent.port());
    auto rec = std::make_shared<AttemptRecorder>(dead);
    add_recorder(w.handle, rec);
    w.ses->add_hole_server("127.0.0.1", intro.port());
    ASSERT_TRUE(wait_started(*w.ses));
    // Sent over the wire by the registered host, so the first attempt starts from an introduction
    // and not from connect_peer or peer exchange.
    intro.send_to(static_cast<std::uint16_t>(w.port),
                  build_introduction(connect_to(silent.port(), w.info_hash)));
    ASSERT_TRUE(rec->wait_ended(2, 30s));
    const auto a = rec->attempts();
    EXPECT_FALSE(a[0].utp);
    EXPECT_TRUE(a[0].at_end.supports_utp);
    EXPECT_TRUE(a[0].at_end.tcp_failed);
    EXPECT_FALSE(a[0].at_end.traversal_tried);
    // the next attempt came from the connect loop, after a counted failure
    EXPECT_EQ(a[1].at_start.failcount, 1);
    const auto req = intro.requests();
    // Does not demand that there are no requests: the second attempt is an ordinary one and may
    // ask for traversal itself. Only a request from before it would belong to the introduced
    // attempt.
    for (const auto& r : req) EXPECT_GE(r.first.at, a[1].started);
}

}  // namespace
