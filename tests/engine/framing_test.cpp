// The marked framing of request, cancel, reject and piece messages and the
// compressed piece blocks, against a live engine session on 127.0.0.1.

#include <cstring>

#include <zlib.h>

#include "wire_fixture.hpp"

#include <libtorrent/error_code.hpp>

#include "kz/compressed_block_pool.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kztest;

// Picks both sides of a test: the torrent flags of the session and the handshake of the raw peer.
// A standard peer sends the standard identifier with reserved byte 4 at 0x00, a framing peer the
// private one with 0x08, a compressing peer the private one with 0x0C, which is 0x08 and 0x04
// together.
enum class PeerKind { standard, framing, compressing };

// Filled through a reference, since gtest's ASSERT macros need a function that returns void. The
// peer is declared after the session, so it is destroyed first and its socket closes while the
// session still runs.
struct Connected {
    std::unique_ptr<WireSession> w;
    std::optional<RawPeer> peer;
};

// connects a test peer to a seeding session and gets it unchoked
void connect_unchoked(Connected& c, const char* tag, PeerKind kind) {
    // The first flag turns on the private protocol and the second compression. The torrent has to
    // match the peer's identifier, or the session refuses the handshake.
    const TorrentKind tk = kind == PeerKind::standard ? TorrentKind{false, false}
                         : kind == PeerKind::framing  ? TorrentKind{true, false}
                                                      : TorrentKind{true, true};
    c.w = std::make_unique<WireSession>(tag, tk);
    ASSERT_TRUE(c.w->ready);
    c.peer = RawPeer::connect(c.w->port);
    ASSERT_TRUE(c.peer);
    std::uint8_t reserved[8];
    test_reserved(reserved, kind == PeerKind::standard ? 0x00 : kind == PeerKind::framing ? 0x08 : 0x0C);
    const std::string id = kind == PeerKind::standard ? kStandardId : kPrivateId;
    ASSERT_TRUE(c.peer->send(handshake(id, reserved, c.w->info_hash, kTestPeerId)));
    Bytes hs;
    // The reply is 68 bytes: a length byte, 19 of identifier, 8 reserved, 20 of info-hash and 20
    // of peer id. It must be read in full so that the next read starts at a message.
    ASSERT_TRUE(c.peer->recv_exact(68, hs));
    ASSERT_TRUE(c.peer->send(message(2)));  // interested
    ASSERT_TRUE(read_until(*c.peer, 1)) << "not unchoked";
}

// A downloading session connects to the test peer, which answers its
// handshake as a peer of `kind` that has every piece, and unchokes it;
// `more` goes out with the unchoke.
void accept_and_unchoke(std::optional<RawPeer>& peer, RawListener& listener, WireSession& w,
                        PeerKind kind, const Bytes& more = {}) {
    // Here the session opens the connection and so writes its handshake first; the test peer reads
    // those 68 bytes before it answers.
    w.handle.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(listener.port())});
    peer = listener.accept();
    ASSERT_TRUE(peer);
    Bytes hs;
    ASSERT_TRUE(peer->recv_exact(68, hs));
    std::uint8_t reserved[8];
    test_reserved(reserved, kind == PeerKind::standard ? 0x00 : kind == PeerKind::framing ? 0x08 : 0x0C);
    const std::string id = kind == PeerKind::standard ? kStandardId : kPrivateId;
    ASSERT_TRUE(peer->send(handshake(id, reserved, w.info_hash, kTestPeerId)));
    // Have-all comes straight after the handshake and makes the session interested; the unchoke
    // behind it lets the session send requests. All goes out in one send, so `more` arrives after
    // both.
    Bytes out = message(0x0E);  // have all
    const Bytes unchoke = message(1);
    out.insert(out.end(), unchoke.begin(), unchoke.end());
    out.insert(out.end(), more.begin(), more.end());
    ASSERT_TRUE(peer->send(out));
}

// the body of a request message: id, [reserved], piece, start, length
Bytes request_body(std::uint8_t id, bool reserved_byte, std::uint32_t piece, std::uint32_t start,
                   std::uint32_t length) {
    // The body is 1 + 4 + 4 + 4 = 13 bytes, or 14 with the reserved byte. The refusal cases use
    // the wrong one of the two for the connection's mode.
    Bytes b{id};
    if (reserved_byte) b.push_back(0);
    put32(b, piece);
    put32(b, start);
    put32(b, length);
    return b;
}

// Puts the 4-byte length in front of a body. The length counts the body alone, and no marker is
// added; a caller that wants one wraps the result in markers().
Bytes with_length(const Bytes& body) {
    Bytes b;
    put32(b, static_cast<std::uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// One request and the shape of the piece that must come back. `compressed_on_wire` is read only
// for a compressing peer, and `reserved_byte` only when the request is framed.
struct PieceCase {
    const char* label;
    PeerKind peer;
    int piece;
    bool compressed_on_wire;
    Bytes prefix;  // sent in front of the request
    std::uint8_t reserved_byte;
};

class PieceReply : public ::testing::TestWithParam<PieceCase> {};

// Sends the prefix and a request for the whole of one piece, then checks the header of the reply
// field by field and its data against what the session seeds. The three modes differ in where the
// data starts: byte 9, 10 or 14 of the body.
TEST_P(PieceReply, LayoutAndBytes) {
    const PieceCase& c = GetParam();
    Connected s;
    connect_unchoked(s, c.label, c.peer);
    // An ASSERT that fails inside the helper ends only the helper. Without this check the test
    // would go on with a peer that may be empty.
    if (HasFatalFailure()) return;

    // The prefix and the request leave in one send, so the session has to find the request right
    // behind the markers or the other message.
    Bytes out = c.prefix;
    const Bytes req = c.peer == PeerKind::standard
                          ? message(6, {std::uint32_t(c.piece), 0, kBlock})
                          : framed(6, std::uint32_t(c.piece), 0, kBlock, c.reserved_byte);
    out.insert(out.end(), req.begin(), req.end());
    ASSERT_TRUE(s.peer->send(out));

    auto m = read_until(*s.peer, 7);
    ASSERT_TRUE(m) << "no piece";
    const std::vector<char>& want = c.piece == 0 ? s.w->piece0 : s.w->piece1;
    const Bytes& b = m->body;
    switch (c.peer) {
    case PeerKind::standard:
        EXPECT_EQ(0, m->markers);
        // 9 is id, piece and start (1 + 4 + 4). This is an ASSERT because the memcmp below reads
        // from byte 9 on and would run past a shorter body.
        ASSERT_EQ(9u + kBlock, m->length);
        EXPECT_EQ(std::uint32_t(c.piece), get32(b, 1));
        EXPECT_EQ(0u, get32(b, 5));
        EXPECT_EQ(0, std::memcmp(want.data(), b.data() + 9, want.size()));
        break;
    case PeerKind::framing:
        EXPECT_EQ(1, m->markers);
        // The reserved byte after the id moves each later field up by one, so the header is 10
        // bytes and piece and start sit at 2 and 6.
        ASSERT_EQ(10u + kBlock, m->length);
        EXPECT_EQ(0, b[1]) << "reserved byte";
        EXPECT_EQ(std::uint32_t(c.piece), get32(b, 2));
        EXPECT_EQ(0u, get32(b, 6));
        EXPECT_EQ(0, std::memcmp(want.data(), b.data() + 10, want.size()));
        break;
    case PeerKind::compressing: {
        EXPECT_EQ(1, m->markers);
        EXPECT_EQ(0, b[1]) << "reserved byte";
        EXPECT_EQ(std::uint32_t(c.piece), get32(b, 2));
        EXPECT_EQ(0u, get32(b, 6));
        // This field gives the size of the block once uncompressed, whether or not the payload is
        // compressed. The size on the wire follows from the message length less the 14 header
        // bytes.
        EXPECT_EQ(std::uint32_t(kBlock), get32(b, 10)) << "block length";
        const std::size_t payload = m->length - 14;
        if (c.compressed_on_wire) {
            // Shows that the block really went out compressed: fewer than 1000 bytes stand for a
            // block of 16384.
            EXPECT_LT(payload, 1000u);
            std::vector<char> plain(kBlock);
            // uncompress() takes the room in the output buffer through `n` and leaves the number
            // of bytes written there, which must again be a whole block.
            uLongf n = kBlock;
            ASSERT_EQ(Z_OK, ::uncompress(reinterpret_cast<Bytef*>(plain.data()), &n, b.data() + 14,
                                         static_cast<uLong>(payload)));
            EXPECT_EQ(std::size_t(kBlock), n);
            EXPECT_EQ(want, plain);
        } else {
            // The header has no flag for compression. A block sent as it is shows only in a
            // payload as long as the block length.
            ASSERT_EQ(std::size_t(kBlock), payload);
            EXPECT_EQ(0, std::memcmp(want.data(), b.data() + 14, want.size()));
        }
        break;
    }
    }
}

// Writes n markers and then the bytes of `then`. As framed() brings a marker of its own,
// markers(2) in front of a framed request puts three in a row.
Bytes markers(int n, Bytes then = {}) {
    Bytes b;
    for (int i = 0; i < n; ++i) {
        const Bytes m = marker();
        b.insert(b.end(), m.begin(), m.end());
    }
    b.insert(b.end(), then.begin(), then.end());
    return b;
}

// The cases vary one thing at a time: the mode, the piece, what stands between marker and request,
// and the reserved byte. Piece 0 goes out compressed only to a compressing peer; to a framing peer
// it goes out at full size, and piece 1 goes out at full size to both.
INSTANTIATE_TEST_SUITE_P(
    Engine, PieceReply,
    ::testing::Values(
        PieceCase{"standard", PeerKind::standard, 1, false, {}, 0},
        PieceCase{"framing", PeerKind::framing, 1, false, {}, 0},
        PieceCase{"framing_zero_block_uncompressed", PeerKind::framing, 0, false, {}, 0},
        PieceCase{"compressed_zero_block", PeerKind::compressing, 0, true, {}, 0},
        PieceCase{"compressed_random_block", PeerKind::compressing, 1, false, {}, 0},
        PieceCase{"three_markers_first", PeerKind::framing, 1, false, markers(2), 0},
        PieceCase{"marker_before_keepalive", PeerKind::framing, 1, false, markers(1, {0, 0, 0, 0}), 0},
        PieceCase{"marker_before_have", PeerKind::framing, 1, false, markers(1, message(4, {0})), 0},
        PieceCase{"reserved_byte_ignored", PeerKind::framing, 1, false, {}, 0x7F}),
    [](const auto& info) { return std::string(info.param.label); });

struct RefusalCase {
    const char* label;
    PeerKind peer;
    Bytes sent;
    lt::error_code error;  // empty: the connection must stay
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Sends the bytes of a case once the peer is unchoked and waits for the disconnect. With an
// expected error the connection must close with just that error; with an empty one it must stay
// open.
TEST_P(Refusal, ClosesWithError) {
    const RefusalCase& c = GetParam();
    Connected s;
    connect_unchoked(s, c.label, c.peer);
    if (HasFatalFailure()) return;
    // drop what the session said so far
    wait_disconnect(*s.w->ses, 200ms);
    ASSERT_TRUE(s.peer->send(c.sent));
    // The two waits differ in meaning: 5 s is a limit that ends early when the peer is dropped,
    // while 1500 ms is a silence that has to pass in full before the connection counts as kept.
    const auto err = wait_disconnect(*s.w->ses, c.error ? 5s : 1500ms);
    if (c.error) {
        ASSERT_TRUE(err);
        EXPECT_EQ(c.error, *err) << err->message();
    } else {
        EXPECT_FALSE(err) << err->message();
    }
}

// Sends the length and one byte of body, so the session has to judge the length itself and cannot
// wait for the rest.
Bytes length_only(std::uint32_t len) {
    Bytes b;
    put32(b, len);
    b.push_back(20);  // an extension message that never completes
    return b;
}

const lt::error_code kInvalidRequest = lt::errors::invalid_request;
const lt::error_code kInvalidCancel = lt::errors::invalid_cancel;
const lt::error_code kTooLarge = lt::errors::packet_too_large;

// The limit is 10 MiB, 10 * 1024 * 1024 = 10485760: that length is kept and one more is refused,
// with framing or without. A standard connection takes the marker's four bytes for a length, hence
// packet_too_large there. Requests and cancels with the wrong body size end in an error of their
// own.
INSTANTIATE_TEST_SUITE_P(
    Engine, Refusal,
    ::testing::Values(
        RefusalCase{"framing_13_byte_request", PeerKind::framing,
                    markers(1, with_length(request_body(6, false, 1, 0, kBlock))), kInvalidRequest},
        RefusalCase{"standard_14_byte_request", PeerKind::standard,
                    with_length(request_body(6, true, 1, 0, kBlock)), kInvalidRequest},
        RefusalCase{"framing_13_byte_cancel", PeerKind::framing,
                    markers(1, with_length(request_body(8, false, 1, 0, kBlock))), kInvalidCancel},
        RefusalCase{"framing_cancel_accepted", PeerKind::framing, framed(8, 1, 0, kBlock), {}},
        RefusalCase{"marker_without_framing", PeerKind::standard, markers(1, message(4, {0})), kTooLarge},
        RefusalCase{"length_10_MiB", PeerKind::framing, length_only(10485760), {}},
        RefusalCase{"length_above_10_MiB", PeerKind::framing, length_only(10485761), kTooLarge},
        RefusalCase{"length_above_10_MiB_standard", PeerKind::standard, length_only(10485761), kTooLarge}),
    [](const auto& info) { return std::string(info.param.label); });

// The session downloads from the test peer: its requests and rejects are
// framed, and it takes framed pieces, compressed or not.
struct DownloadCase {
    const char* label;
    bool compress;
};

class FramedDownload : public ::testing::TestWithParam<DownloadCase> {};

// The session starts empty, asks for both pieces, and must finish from the test peer's answers
// alone. Our request for piece 1, which it cannot serve yet, draws the reject.
TEST_P(FramedDownload, RequestsAndTakesPieces) {
    const DownloadCase& c = GetParam();
    WireSession w(c.label, {true, c.compress}, /*seed=*/false);
    ASSERT_TRUE(w.ready);
    RawListener listener;
    std::optional<RawPeer> peer;
    // with the unchoke, a request of our own for a piece it lacks
    accept_and_unchoke(peer, listener, w, c.compress ? PeerKind::compressing : PeerKind::framing,
                       framed(6, 1, 0, kBlock));
    if (HasFatalFailure()) return;

    // the session rejects our request in the framed layout
    bool rejected = false;
    // Requests are kept and answered only after the loop. If piece 1 were delivered early, the
    // session might have it by the time it looks at our request and would not reject it.
    std::vector<Message> requests;
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The reject and the requests may come in any order and with other messages between them, so
    // the loop runs until it has one reject and two requests, or until 10 s are over.
    while ((!rejected || requests.size() < 2) && std::chrono::steady_clock::now() < end) {
        auto m = read_message(*peer, 5s);
        ASSERT_TRUE(m);
        if (m->id() == 16) {
            EXPECT_EQ(1, m->markers);
            // Marked layout: id, reserved byte, piece, start and length make 1 + 1 + 4 + 4 + 4 =
            // 14, with piece at 2 and length at 10. The requests below have the same layout.
            ASSERT_EQ(14u, m->length);
            EXPECT_EQ(0, m->body[1]);
            EXPECT_EQ(1u, get32(m->body, 2));
            EXPECT_EQ(std::uint32_t(kBlock), get32(m->body, 10));
            rejected = true;
        } else if (m->id() == 6) {
            EXPECT_EQ(1, m->markers);
            ASSERT_EQ(14u, m->length);
            EXPECT_EQ(0, m->body[1]);
            EXPECT_EQ(std::uint32_t(kBlock), get32(m->body, 10));
            requests.push_back(*m);
        }
    }
    EXPECT_TRUE(rejected);
    // Two pieces of one block each give two requests. The loop can also end on its deadline, so
    // the count is checked here.
    ASSERT_EQ(2u, requests.size());

    // answer both requests
    for (const Message& r : requests) {
        const std::uint32_t piece = get32(r.body, 2);
        const std::vector<char>& data = piece == 0 ? w.piece0 : w.piece1;
        Bytes payload(data.begin(), data.end());
        // Only piece 0 is compressed. Piece 1 goes out as it is under the same 14-byte header, so
        // the compressed case covers both kinds of payload.
        if (c.compress && piece == 0) {
            // compressBound() gives the largest size the output can take; compress() then puts the
            // real size in `n`, and the buffer is cut to it so that no spare bytes are sent.
            uLongf n = compressBound(kBlock);
            Bytes z(n);
            ASSERT_EQ(Z_OK, ::compress(z.data(), &n, payload.data(), kBlock));
            z.resize(n);
            payload = z;
        }
        Bytes msg = marker();
        // The length covers the header and the payload as sent, so a compressed block announces
        // its compressed size. The marker is not counted.
        put32(msg, static_cast<std::uint32_t>((c.compress ? 14 : 10) + payload.size()));
        msg.push_back(7);
        msg.push_back(0);
        put32(msg, piece);
        put32(msg, 0);
        if (c.compress) put32(msg, kBlock);
        msg.insert(msg.end(), payload.begin(), payload.end());
        ASSERT_TRUE(peer->send(msg));
    }
    // is_seeding turns true only when both pieces have passed their hash check, so it also proves
    // that the bytes were unpacked correctly.
    ASSERT_TRUE(wait_for([&] { return w.handle.status().is_seeding; }, 15s))
        << "pieces not taken; done " << w.handle.status().total_done;
}

INSTANTIATE_TEST_SUITE_P(Engine, FramedDownload,
                         ::testing::Values(DownloadCase{"framed", false},
                                           DownloadCase{"compressed", true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// A compressed-mode piece that does not hold what its header says: the
// session must neither read past the bytes that arrived nor take the block.
struct BadPieceCase {
    const char* label;
    std::uint32_t block_length;  // the header's block-length field
    bool expect_disconnect;      // else: the block fails its hash check
};

class BadCompressedPiece : public ::testing::TestWithParam<BadPieceCase> {};

// Answers a real request with garbage and watches the alerts for one of two ends: the piece fails
// its hash, or the connection closes with an error. In both cases no piece may be counted as held.
TEST_P(BadCompressedPiece, IsNotTaken) {
    const BadPieceCase& c = GetParam();
    WireSession w(c.label, {true, true}, /*seed=*/false);
    ASSERT_TRUE(w.ready);
    RawListener listener;
    std::optional<RawPeer> peer;
    accept_and_unchoke(peer, listener, w, PeerKind::compressing);
    if (HasFatalFailure()) return;
    auto req = read_until(*peer, 6);
    ASSERT_TRUE(req);

    // 100 bytes that are no zlib stream
    Bytes garbage(100);
    // The fixed seed gives the same 100 bytes on each run.
    std::mt19937 gen(11);
    for (auto& b : garbage) b = static_cast<std::uint8_t>(gen());
    Bytes msg = marker();
    // 14 + 100 = 114, the true size of what follows. Only the payload, or the block-length field,
    // is wrong.
    put32(msg, static_cast<std::uint32_t>(14 + garbage.size()));
    msg.push_back(7);
    msg.push_back(0);
    put32(msg, get32(req->body, 2));
    put32(msg, 0);
    put32(msg, c.block_length);
    msg.insert(msg.end(), garbage.begin(), garbage.end());
    wait_disconnect(*w.ses, 100ms);  // drop the alerts so far
    ASSERT_TRUE(peer->send(msg));

    bool hash_failed = false;
    std::optional<lt::error_code> err;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!hash_failed && !err && std::chrono::steady_clock::now() < end) {
        w.ses->wait_for_alert(100ms);
        std::vector<lt::alert*> alerts;
        // The alerts belong to the session and last only until the next pop_alerts(), so the error
        // is copied out and no pointer is kept.
        w.ses->pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (lt::alert_cast<lt::hash_failed_alert>(a)) hash_failed = true;
            if (auto* e = lt::alert_cast<lt::peer_error_alert>(a)) err = e->error;
        }
    }
    if (c.expect_disconnect) {
        ASSERT_TRUE(err);
        EXPECT_EQ(lt::error_code(lt::errors::packet_too_large), *err) << err->message();
    } else {
        EXPECT_TRUE(hash_failed) << "the garbage block was not refused by its hash";
    }
    EXPECT_EQ(0, w.handle.status().num_pieces);
}

// Both cases send the same 100 bytes. A block length of 16384 is allowed, so the failure shows in
// the hash check and the peer is not expected to be dropped; 16385 is one above the limit and
// closes the connection.
INSTANTIATE_TEST_SUITE_P(
    Engine, BadCompressedPiece,
    ::testing::Values(BadPieceCase{"does_not_uncompress", kBlock, false},
                      BadPieceCase{"block_length_above_16_KiB", kBlock + 1, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// A block the session is receiving: half of it has arrived. Its progress
// shows in the download queue, the peer info and the file progress, and
// the half counts as redundant when the peer leaves before the rest.
struct InFlightCase {
    const char* label;
    PeerKind peer;
};

class BlockInFlight : public ::testing::TestWithParam<InFlightCase> {};

// Announces a whole block, sends the header and half of the data, and reads the progress in three
// places. Then it closes the connection and expects that half among the redundant bytes.
TEST_P(BlockInFlight, HalfABlockShowsAndCountsWhenThePeerLeaves) {
    const InFlightCase& c = GetParam();
    const bool framing = c.peer != PeerKind::standard;
    const bool compress = c.peer == PeerKind::compressing;
    WireSession w(c.label, {framing, compress}, /*seed=*/false);
    ASSERT_TRUE(w.ready);
    RawListener listener;
    std::optional<RawPeer> peer;
    accept_and_unchoke(peer, listener, w, c.peer);
    if (HasFatalFailure()) return;
    auto req = read_until(*peer, 6);
    ASSERT_TRUE(req);
    // The reserved byte moves the piece index from byte 1 to byte 2 of the request.
    const std::uint32_t piece = get32(req->body, framing ? 2 : 1);
    ASSERT_LT(piece, 2u);
    const std::vector<char>& data = piece == 0 ? w.piece0 : w.piece1;

    // the header as the framing writes it (18 or 22 bytes, or the standard
    // 13), then half of the block, uncompressed
    constexpr int kHalf = kBlock / 2;
    // The part of the header that the length counts, from the id on. The 4 bytes of the length and
    // the 4 of the marker come on top: 14 + 4 + 4 = 22, 10 + 4 + 4 = 18, or 9 + 4 = 13.
    const int header = compress ? 14 : framing ? 10 : 9;
    Bytes msg = framing ? marker() : Bytes{};
    // The length promises all 16384 bytes of the block although only 8192 follow. This keeps the
    // block open until the peer leaves.
    put32(msg, static_cast<std::uint32_t>(header + kBlock));
    msg.push_back(7);
    if (framing) msg.push_back(0);
    put32(msg, piece);
    put32(msg, 0);
    if (compress) put32(msg, kBlock);
    ASSERT_EQ(msg.size(), static_cast<std::size_t>(4 + header + (framing ? 4 : 0)));
    msg.insert(msg.end(), data.begin(), data.begin() + kHalf);
    ASSERT_TRUE(peer->send(msg));

    // Gives the bytes received of the piece's first block, or -1 while the piece is not in the
    // queue, so that a missing entry cannot pass for a block with no bytes yet.
    const auto queued = [&] {
        for (const auto& dp : w.handle.get_download_queue())
            if (static_cast<int>(dp.piece_index) == static_cast<int>(piece) && dp.blocks_in_piece > 0)
                return static_cast<int>(dp.blocks[0].bytes_progress);
        return -1;
    };
    // The bytes arrive on the session's own thread, so this has to be polled. Once the queue shows
    // 8192, the peer info and file progress below are read just once.
    EXPECT_TRUE(wait_for([&] { return queued() == kHalf; }, 15s))
        << "download queue shows " << queued() << " bytes of the block";

    std::vector<lt::peer_info> peers;
    w.handle.get_peer_info(peers);
    ASSERT_EQ(1u, peers.size());
    EXPECT_EQ(static_cast<int>(piece), static_cast<int>(peers[0].downloading_piece_index));
    EXPECT_EQ(0, peers[0].downloading_block_index);
    // Progress counts block data only. A header counted by mistake would give 8192 plus 9, 10 or
    // 14, which is why the check is exact in all three modes.
    EXPECT_EQ(kHalf, peers[0].downloading_progress);
    EXPECT_EQ(kBlock, peers[0].downloading_total);

    std::vector<std::int64_t> files;
    w.handle.file_progress(files);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(kHalf, files[0]);

    // the peer leaves in the middle of the block
    peer.reset();
    // The half is booked when the session notices the closed socket, some time after the reset, so
    // the total is polled until it is exactly 8192.
    EXPECT_TRUE(wait_for([&] { return w.handle.status().total_redundant_bytes == kHalf; }, 15s))
        << "redundant bytes: " << w.handle.status().total_redundant_bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, BlockInFlight,
    ::testing::Values(InFlightCase{"standard", PeerKind::standard},
                      InFlightCase{"framed", PeerKind::framing},
                      InFlightCase{"compressed", PeerKind::compressing}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
