// The private handshake against a live engine session: the bytes it writes,
// which identifiers it accepts for which torrents, the CONNECT preamble.

#include <cstring>

#include "wire_fixture.hpp"

#include <libtorrent/error_code.hpp>

#include "kz/private_protocol.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kztest;

// The identifier field of the handshake has 19 bytes. A name of 17 is filled up with two zeros, a
// null pointer leaves the last name in place, and a name of 25 is cut after 19 with the byte
// behind it still zero.
TEST(PrivateProtocolId, CopiesAtMostNineteenBytes) {
    auto ses = make_session(loopback_settings());
    ses->set_private_protocol_id("abcdefghijklmnopq");  // 17
    EXPECT_EQ(0, std::memcmp(lt::aux::custom_protocol_id, "abcdefghijklmnopq\0\0", 19));
    ses->set_private_protocol_id(nullptr);
    EXPECT_EQ(0, std::memcmp(lt::aux::custom_protocol_id, "abcdefghijklmnopq\0\0", 19));
    ses->set_private_protocol_id("0123456789012345678901234");  // 25
    EXPECT_EQ(0, std::memcmp(lt::aux::custom_protocol_id, "0123456789012345678", 19));
    EXPECT_EQ(0, lt::aux::custom_protocol_id[19]);
}

enum class Id { priv, standard, broken };

// The broken identifier has the length of the private one and differs in a single bit of one byte,
// so it fails only if the whole text is compared.
std::string id_text(Id id) {
    switch (id) {
    case Id::priv: return kPrivateId;
    case Id::standard: return kStandardId;
    default: {
        std::string s = kPrivateId;
        s[5] ^= 0x20;
        return s;
    }
    }
}

// What the test peer sends to a seeding session and how the session must take it. `reply_byte4`
// counts only for accepted cases and `refusal` only for the others.
struct IncomingCase {
    const char* label;
    TorrentKind torrent;
    Id sent;
    std::uint8_t byte4;        // reserved byte 4 the test peer sends
    int preamble;              // bytes of CONNECT preamble in front, 0: none
    bool accepted;
    std::uint8_t reply_byte4;  // when accepted
    lt::error_code refusal;    // when refused
};

class IncomingHandshake : public ::testing::TestWithParam<IncomingCase> {};

// Plays the connecting side: an optional preamble and the handshake go out in one send. An
// accepted peer gets a handshake back whose fields are checked one by one; a refused one sees the
// connection close, and the reason is read from the session.
TEST_P(IncomingHandshake, AnswersOrRefuses) {
    const IncomingCase& c = GetParam();
    WireSession w(c.label, c.torrent);
    ASSERT_TRUE(w.ready);
    auto peer = RawPeer::connect(w.port);
    ASSERT_TRUE(peer);

    Bytes out;
    if (c.preamble > 0) {
        std::string text = "CONNECT 127.0.0.1:" + std::to_string(w.port) +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\n\r\n";
        // Brings the text to the exact size of the case. With a five-digit port it is 59 bytes
        // long, so 71 adds 12 zeros; 70 and 72 differ only in the number of zeros.
        text.resize(static_cast<std::size_t>(c.preamble), '\0');
        out.assign(text.begin(), text.end());
    }
    std::uint8_t reserved[8];
    test_reserved(reserved, c.byte4);
    const Bytes hs = handshake(id_text(c.sent), reserved, w.info_hash, kTestPeerId);
    out.insert(out.end(), hs.begin(), hs.end());
    ASSERT_TRUE(peer->send(out));

    if (c.accepted) {
        Bytes reply;
        ASSERT_TRUE(peer->recv_exact(68, reply));
        EXPECT_EQ(19, reply[0]);
        // The private name is 17 bytes, and the two zeros fill the 19 that the length byte
        // announces.
        const std::string expected_id =
            c.sent == Id::priv ? std::string(kPrivateId + std::string(2, '\0')) : kStandardId;
        EXPECT_EQ(expected_id, std::string(reply.begin() + 1, reply.begin() + 20));
        // Only byte 4 depends on the case; the other seven are the same in each handshake the
        // engine writes here.
        const Bytes want_reserved = {0, 0, 0, 0, c.reply_byte4, 0x18, 0, 0x05};
        EXPECT_EQ(want_reserved, Bytes(reply.begin() + 20, reply.begin() + 28));
        EXPECT_EQ(w.info_hash, std::string(reply.begin() + 28, reply.begin() + 48));
        // A reply alone does not prove that the peer was taken, as the session could still drop it
        // afterwards, so the connection has to last another 1500 ms.
        EXPECT_FALSE(wait_disconnect(*w.ses, 1500ms)) << "the engine dropped an accepted peer";
    } else {
        EXPECT_TRUE(peer->closed_within(10s));
        const auto err = wait_disconnect(*w.ses, 5s);
        ASSERT_TRUE(err);
        EXPECT_EQ(c.refusal, *err) << err->message();
    }
}

const lt::error_code kInvalidInfoHash = lt::errors::invalid_info_hash;
const lt::error_code kNoEncrypted = lt::errors::no_incoming_encrypted;

// Compression is answered with 0x0C only if the torrent allows it and the peer sends both bits;
// 0x04 alone or a plain torrent gets 0x08. A known identifier on the wrong kind of torrent ends in
// invalid_info_hash, an unknown one in no_incoming_encrypted. A preamble is skipped only at
// exactly 71 bytes; one byte less or more makes the start unreadable as a handshake.
INSTANTIATE_TEST_SUITE_P(
    Engine, IncomingHandshake,
    ::testing::Values(
        IncomingCase{"private_peer_private_torrent", {true, false}, Id::priv, 0x08, 0, true, 0x08, {}},
        IncomingCase{"compressing_peer_compress_torrent", {true, true}, Id::priv, 0x0C, 0, true, 0x0C, {}},
        IncomingCase{"compression_without_framing", {true, true}, Id::priv, 0x04, 0, true, 0x08, {}},
        IncomingCase{"compressing_peer_plain_torrent", {true, false}, Id::priv, 0x0C, 0, true, 0x08, {}},
        IncomingCase{"standard_peer_standard_torrent", {false, false}, Id::standard, 0x00, 0, true, 0x08, {}},
        IncomingCase{"standard_peer_private_torrent", {true, false}, Id::standard, 0x08, 0, false, 0, kInvalidInfoHash},
        IncomingCase{"private_peer_standard_torrent", {false, false}, Id::priv, 0x08, 0, false, 0, kInvalidInfoHash},
        IncomingCase{"one_byte_off", {true, false}, Id::broken, 0x08, 0, false, 0, kNoEncrypted},
        IncomingCase{"preamble_71", {true, false}, Id::priv, 0x08, 71, true, 0x08, {}},
        IncomingCase{"preamble_70", {true, false}, Id::priv, 0x08, 70, false, 0, kNoEncrypted},
        IncomingCase{"preamble_72", {true, false}, Id::priv, 0x08, 72, false, 0, kNoEncrypted}),
    [](const auto& info) { return std::string(info.param.label); });

struct OutgoingCase {
    const char* label;
    TorrentKind torrent;
    std::uint8_t written_byte4;  // reserved byte 4 the engine must write
    Id answer;                   // identifier the test peer answers with
    bool accepted;
};

class OutgoingHandshake : public ::testing::TestWithParam<OutgoingCase> {};

// Here the engine connects and writes first. Its handshake follows from the torrent alone, as it
// has heard nothing from the peer yet; the test then answers with the identifier of the case and
// watches whether the connection lasts.
TEST_P(OutgoingHandshake, WritesAndChecks) {
    const OutgoingCase& c = GetParam();
    WireSession w(c.label, c.torrent, /*seed=*/false);
    ASSERT_TRUE(w.ready);
    RawListener listener;
    w.handle.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(listener.port())});
    auto peer = listener.accept();
    ASSERT_TRUE(peer) << "the engine did not connect over TCP";

    Bytes hs;
    ASSERT_TRUE(peer->recv_exact(68, hs));
    const std::string expected_id = c.torrent.use_custom_protocol
                                        ? std::string(kPrivateId + std::string(2, '\0'))
                                        : kStandardId;
    EXPECT_EQ(19, hs[0]);
    EXPECT_EQ(expected_id, std::string(hs.begin() + 1, hs.begin() + 20));
    const Bytes want_reserved = {0, 0, 0, 0, c.written_byte4, 0x18, 0, 0x05};
    EXPECT_EQ(want_reserved, Bytes(hs.begin() + 20, hs.begin() + 28));
    EXPECT_EQ(w.info_hash, std::string(hs.begin() + 28, hs.begin() + 48));

    std::uint8_t reserved[8];
    test_reserved(reserved, 0x08);
    ASSERT_TRUE(peer->send(handshake(id_text(c.answer), reserved, w.info_hash, kTestPeerId)));
    // An accepted peer is watched for 1500 ms without a disconnect, while a refusal has up to 5 s
    // to show.
    const auto err = wait_disconnect(*w.ses, c.accepted ? 1500ms : 5000ms);
    if (c.accepted) {
        EXPECT_FALSE(err) << err->message();
    } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(kInvalidInfoHash, *err) << err->message();
    }
}

// The check is looser than for incoming peers: a private torrent that connects out also takes the
// standard identifier in the answer. A standard torrent still refuses the private one.
INSTANTIATE_TEST_SUITE_P(
    Engine, OutgoingHandshake,
    ::testing::Values(
        OutgoingCase{"private_answers_private", {true, false}, 0x08, Id::priv, true},
        OutgoingCase{"compress_torrent_writes_0c", {true, true}, 0x0C, Id::priv, true},
        OutgoingCase{"private_answers_standard", {true, false}, 0x08, Id::standard, true},
        OutgoingCase{"standard_answers_standard", {false, false}, 0x08, Id::standard, true},
        OutgoingCase{"standard_answers_private", {false, false}, 0x08, Id::priv, false}),
    [](const auto& info) { return std::string(info.param.label); });

// The longest address and port give 8 + 21 + 11 + 6 + 21 + 4 = 71 bytes, which fill the preamble
// completely.
TEST(ConnectPreamble, TextForAnEndpoint) {
    char out[lt::aux::connect_preamble_size];
    lt::aux::build_connect_preamble(out, "255.255.255.255", 65535);
    const std::string text = "CONNECT 255.255.255.255:65535 HTTP/1.1\r\nHost: 255.255.255.255:65535\r\n\r\n";
    ASSERT_EQ(71u, text.size());
    EXPECT_EQ(text, std::string(out, 71));
    // Uses the same buffer again, so text left over from the longer endpoint would show. The 51
    // bytes for this endpoint must be followed by 20 zeros, which keeps the preamble at its fixed
    // size.
    lt::aux::build_connect_preamble(out, "10.0.0.1", 80);
    const std::string shorter = "CONNECT 10.0.0.1:80 HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n";
    EXPECT_EQ(shorter, std::string(out, shorter.size()));
    EXPECT_EQ(std::string(71 - shorter.size(), '\0'), std::string(out + shorter.size(), 71 - shorter.size()));
}

}  // namespace
