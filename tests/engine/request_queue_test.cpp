// The request queue of a download whose blocks arrive compressed: it is
// sized by the blocks that arrive, not by the few bytes they take on the
// wire, so it does not fall to the engine's minimum while blocks keep
// coming. Read from the queue figures the session reports for the peer.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "wire_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kztest;

constexpr int kBlocks = 512;             // 8 MiB of zero bytes
constexpr int kPieceLength = 16 * kBlock;
constexpr int kMinimumQueue = 2;          // the engine's floor outside end game

// A peer of the private swarm that has every block (all zero bytes) and
// answers the session's requests with compressed pieces, one every few
// milliseconds, in the order they were asked.
class ZeroBlockSeed {
public:
    explicit ZeroBlockSeed(RawPeer peer) : peer_(std::move(peer)) {
        std::vector<std::uint8_t> zeros(kBlock, 0);
        uLongf n = compressBound(kBlock);
        block_.resize(n);
        ::compress(block_.data(), &n, zeros.data(), kBlock);
        block_.resize(n);
        reader_ = std::thread([this] { read(); });
    }
    ~ZeroBlockSeed() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

    bool send(const Bytes& b) { return peer_.send(b); }

    // answers the oldest request; false when none came within `limit`
    bool answer_one(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(mutex_);
        if (!wake_.wait_for(l, limit, [this] { return !requests_.empty() || closed_; }) ||
            requests_.empty())
            return false;
        const auto [piece, start] = requests_.front();
        requests_.pop_front();
        l.unlock();
        Bytes msg = marker();
        put32(msg, static_cast<std::uint32_t>(14 + block_.size()));
        msg.push_back(7);
        msg.push_back(0);
        put32(msg, piece);
        put32(msg, start);
        put32(msg, kBlock);
        msg.insert(msg.end(), block_.begin(), block_.end());
        return peer_.send(msg);
    }

    std::size_t compressed_size() const { return block_.size(); }

private:
    void read() {
        while (!stop_) {
            auto m = read_message(peer_, 500ms);
            if (!m) {
                // nothing within the limit, or the session closed the connection
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (m->id() == 6 && m->body.size() == 14) {
                std::lock_guard<std::mutex> l(mutex_);
                requests_.emplace_back(get32(m->body, 2), get32(m->body, 6));
                wake_.notify_one();
            }
        }
        std::lock_guard<std::mutex> l(mutex_);
        closed_ = true;
        wake_.notify_one();
    }

    RawPeer peer_;
    Bytes block_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> requests_;
    bool closed_ = false;
};

TEST(CompressedRequestQueue, StaysAboveTheMinimumWhileBlocksArrive) {
    const auto root = fresh_temp_dir("compressed_queue");
    const auto dir = root / "seed" / "package";
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "zeros.bin", std::ios::binary);
        const std::vector<char> zeros(kBlock, 0);
        for (int i = 0; i < kBlocks; ++i) out.write(zeros.data(), kBlock);
    }
    const auto bytes = make_torrent(dir, kPieceLength);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));

    auto settings = loopback_settings();
    settings.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_disabled);
    settings.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
    auto ses = make_session(settings);
    ses->set_private_protocol_id(kPrivateId.c_str());
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = (root / "down").u8string();
    p.use_custom_protocol = true;
    p.compress_pieces = true;
    auto h = ses->add_torrent(p);
    ASSERT_TRUE(wait_for([&] { return h.status().state == lt::torrent_status::downloading; }, 30s));

    RawListener listener;
    h.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(listener.port())});
    auto raw = listener.accept();
    ASSERT_TRUE(raw);
    Bytes hs;
    ASSERT_TRUE(raw->recv_exact(68, hs));
    std::uint8_t reserved[8];
    test_reserved(reserved, 0x0C);  // framing and compression
    ASSERT_TRUE(raw->send(handshake(kPrivateId, reserved, ti->info_hashes().v1.to_string(),
                                    kTestPeerId)));
    ZeroBlockSeed seed(std::move(*raw));
    Bytes have_all_unchoke = message(0x0E);
    const Bytes unchoke = message(1);
    have_all_unchoke.insert(have_all_unchoke.end(), unchoke.begin(), unchoke.end());
    ASSERT_TRUE(seed.send(have_all_unchoke));

    // After every block: the queue the session wants of this peer and the
    // requests it has out. In end game (and when a peer is snubbed) the
    // engine asks for one block at a time by design; those samples are
    // left out.
    int answered = 0, sampled = 0, at_minimum = 0, first_minimum = -1, largest = 0;
    while (answered < kBlocks && seed.answer_one(20s)) {
        ++answered;
        std::this_thread::sleep_for(5ms);
        std::vector<lt::peer_info> peers;
        h.get_peer_info(peers);
        if (peers.size() != 1) continue;
        const lt::peer_info& pi = peers[0];
        if (pi.flags & (lt::peer_info::endgame_mode | lt::peer_info::snubbed)) continue;
        ++sampled;
        largest = std::max(largest, pi.target_dl_queue_length);
        if (pi.target_dl_queue_length <= kMinimumQueue) {
            if (first_minimum < 0) first_minimum = answered;
            ++at_minimum;
        }
    }
    EXPECT_EQ(kBlocks, answered) << "the session stopped asking for blocks";
    ASSERT_TRUE(wait_for([&] { return h.status().is_seeding; }, 30s))
        << "done " << h.status().total_done;
    // blocks arrived well before end game, so the queue was sized while
    // they came
    EXPECT_GT(sampled, kBlocks / 8);
    EXPECT_EQ(0, at_minimum) << "the request queue fell to " << kMinimumQueue << " at block "
                             << first_minimum << " (" << at_minimum << " of " << sampled
                             << " samples; the largest queue was " << largest
                             << "); each block took " << seed.compressed_size()
                             << " bytes on the wire";
    ses.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
