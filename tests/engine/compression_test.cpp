// Compressed piece blocks: the block pool, the zlib wrappers, the threads that
// compress, and two private sessions exchanging a package whose blocks
// compress and one whose do not.

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kz/compressed_block_pool.hpp"
#include "kz/compression_pool.hpp"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
using lt::compressed_block_pool;

// counts finished jobs; waits for a number of them without polling
class JobCount {
public:
    void add() {
        std::lock_guard<std::mutex> l(m_);
        ++n_;
        cv_.notify_all();
    }
    bool reaches(int n, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, limit, [&] { return n_ >= n; });
    }
    int value() {
        std::lock_guard<std::mutex> l(m_);
        return n_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

// A thread is woken only when one sleeps that has not been woken yet, and a
// woken thread may find its job taken by another: a job posted at any moment
// must still run.
TEST(CompressionPool, RunsEveryJobWhateverItsThreadsWereDoing) {
    lt::compression_pool pool(3);
    JobCount done;
    int posted = 0;
    // bursts of 1 to 7 jobs, each burst finished before the next, so that
    // every burst finds the threads asleep
    for (int burst = 0; burst < 300; ++burst) {
        for (int i = 0; i <= burst % 7; ++i, ++posted) pool.post([&] { done.add(); });
        ASSERT_TRUE(done.reaches(posted, 60s))
            << "burst " << burst << ": " << done.value() << " of " << posted << " jobs ran";
    }
    // posted from several threads at once, while the pool's threads are
    // finishing, starting and falling asleep
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                pool.post([&] { done.add(); });
                if (i % 50 == 0) std::this_thread::yield();
            }
        });
    for (auto& t : posters) t.join();
    posted += 4 * 2000;
    EXPECT_TRUE(done.reaches(posted, 120s)) << done.value() << " of " << posted << " jobs ran";
}

TEST(CompressedBlockPool, KeepsFortyNineAndReusesTheNewest) {
    compressed_block_pool pool;
    std::vector<char*> lent;
    for (int i = 0; i < 60; ++i) lent.push_back(pool.allocate(100));
    EXPECT_EQ(60u, pool.lent_count());
    for (char* b : lent) pool.free_block(b, compressed_block_pool::block_size);
    EXPECT_EQ(0u, pool.lent_count());
    EXPECT_EQ(49u, pool.cached_count());
    // the 49 kept are the first given back; the newest of them comes first
    EXPECT_EQ(lent[48], pool.allocate(compressed_block_pool::block_size));
}

TEST(CompressedBlockPool, IgnoresBlocksItDidNotLend) {
    compressed_block_pool pool;
    char* a = pool.allocate(compressed_block_pool::block_size);
    char other[16];
    pool.free_block(other, 16);
    EXPECT_EQ(1u, pool.lent_count());
    EXPECT_EQ(0u, pool.cached_count());
    pool.free_block(a, compressed_block_pool::block_size);
    pool.free_block(a, compressed_block_pool::block_size);  // given back twice
    EXPECT_EQ(1u, pool.cached_count());
    const std::size_t before = compressed_block_pool::instance().cached_count();
    lt::release_block(nullptr);
    EXPECT_EQ(before, compressed_block_pool::instance().cached_count());
}

TEST(CompressBlock, RoundTripAndLimits) {
    std::vector<char> zeros(16384, 0);
    int m = 0;
    char* z = lt::compress_block(zeros.data(), 16384, m);
    ASSERT_NE(nullptr, z);
    EXPECT_LT(m, 1000);
    int n = 0;
    char* u = lt::uncompress_block(z, m, n);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(16384, n);
    EXPECT_EQ(0, std::memcmp(u, zeros.data(), 16384));
    lt::release_block(z);
    lt::release_block(u);

    // random bytes: zlib's output is longer than the block and does not fit
    std::vector<char> noise(16384);
    std::mt19937 gen(3);
    for (auto& c : noise) c = static_cast<char>(gen());
    EXPECT_EQ(nullptr, lt::compress_block(noise.data(), 16384, m));
    EXPECT_EQ(16384, m);
    // garbage does not uncompress
    EXPECT_EQ(nullptr, lt::uncompress_block(noise.data(), 100, n));
    // output longer than a block is refused, not written past it
    std::vector<char> big(20000, 0);
    char* zb = lt::compress_block(big.data(), 20000, m);
    ASSERT_NE(nullptr, zb);
    EXPECT_EQ(nullptr, lt::uncompress_block(zb, m, n));
    lt::release_block(zb);
}

// The kept deflate stream sends exactly what zlib's compress() would, block
// after block on one stream, whatever the block before it was: one that did
// not fit must leave nothing behind for the next.
TEST(BlockDeflater, GivesCompressOutputBlockAfterBlock) {
    std::mt19937 gen(7);
    auto noise = [&](std::size_t n) {
        std::vector<char> v(n);
        for (auto& c : v) c = static_cast<char>(gen());
        return v;
    };
    std::string text;
    while (text.size() < 16384) text += "kzbt package line 0123456789 abcdefghijklmnop\n";
    std::vector<char> half = noise(16384);
    std::fill(half.begin() + 8192, half.end(), 'x');
    const struct {
        const char* what;
        std::vector<char> block;
    } blocks[] = {
        {"zeros", std::vector<char>(16384, 0)},
        {"random: does not fit", noise(16384)},
        {"text after one that did not fit", std::vector<char>(text.begin(), text.begin() + 16384)},
        {"half random", half},
        {"short text", std::vector<char>(text.begin(), text.begin() + 300)},
        {"one byte", std::vector<char>(1, 'a')},
        {"empty", {}},
        {"random again", noise(16384)},
        {"short random: fits, longer than itself", noise(40)},
        {"zeros again", std::vector<char>(16384, 0)},
    };
    lt::block_deflater deflater;
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.what);
        const int n = static_cast<int>(b.block.size());
        std::vector<char> want(16384), got(16384);
        uLongf want_len = 16384;
        const int want_rc = compress(reinterpret_cast<Bytef*>(want.data()), &want_len,
                                     reinterpret_cast<const Bytef*>(b.block.data()), uLong(n));
        int got_len = -1;
        const int got_rc = deflater.compress(got.data(), 16384, b.block.data(), n, got_len);
        ASSERT_EQ(want_rc, got_rc);
        if (want_rc != Z_OK) continue;
        ASSERT_EQ(static_cast<int>(want_len), got_len);
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want_len));
    }
}

// blocks whose compressibility the test before a deflate must see
struct BlockCase {
    const char* what;
    std::vector<char> block;
    bool worth;  // whether deflate makes the block shorter by more than a few bytes
};

std::vector<BlockCase> block_cases() {
    std::mt19937 gen(11);
    auto noise = [&](std::size_t n) {
        std::vector<char> v(n);
        for (auto& c : v) c = static_cast<char>(gen());
        return v;
    };
    auto join = [](std::initializer_list<std::vector<char>> parts) {
        std::vector<char> v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    std::string line;
    while (line.size() < 16384) line += "kzbt package line 0123456789 abcdefghijklmnop\n";
    auto text = [&](std::size_t n) { return std::vector<char>(line.begin(), line.begin() + n); };
    const std::vector<char> quarter = noise(4096);
    const std::vector<char> twice = noise(2048);
    const std::vector<char> short_twice = noise(300);
    std::vector<char> sprinkled = noise(16384);  // one byte in 200 zero
    for (std::size_t i = 0; i < sprinkled.size(); i += 200) sprinkled[i] = 0;
    std::vector<char> narrow(16384);  // 200 of the 256 byte values
    for (auto& c : narrow) c = static_cast<char>(gen() % 200);
    return {
        {"random", noise(16384), false},
        {"random, short last block", noise(5000), false},
        {"random with one byte in 200 zero", sprinkled, false},
        {"text", text(16384), true},
        {"zeros", std::vector<char>(16384, 0), true},
        {"random with 512 zero bytes at the end", join({noise(16384 - 512), std::vector<char>(512, 0)}), true},
        {"random with 512 bytes 0xff at the start", join({std::vector<char>(512, '\xff'), noise(16384 - 512)}), true},
        {"random with 1 KiB of text in the middle", join({noise(7680), text(1024), noise(7680)}), true},
        {"200 of the 256 byte values", narrow, true},
        {"a random 4 KiB four times", join({quarter, quarter, quarter, quarter}), true},
        // even byte counts: only the repeat shows that this one compresses
        {"random 2 KiB twice, 10 KiB apart", join({noise(1000), twice, noise(10000), twice, noise(1288)}), true},
        {"random 300 bytes twice, at odd places", join({noise(4999), short_twice, noise(8001), short_twice, noise(2784)}), true},
        {"a short block is always tried", text(300), true},
    };
}

// what deflate at the default level saves on a block (0 when nothing)
int deflate_saves(const std::vector<char>& block) {
    std::vector<char> out(block.size());
    uLongf len = uLongf(out.size());
    if (compress(reinterpret_cast<Bytef*>(out.data()), &len,
                 reinterpret_cast<const Bytef*>(block.data()), uLong(block.size())) != Z_OK)
        return 0;
    return static_cast<int>(block.size() - len);
}

// The test before a deflate: blocks that deflate makes shorter are tried,
// blocks it cannot make shorter are not.
TEST(BlockWorthDeflating, TellsBlocksThatCompressFromThoseThatDoNot) {
    for (const auto& c : block_cases()) {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.block.size());
        // the case is what it says it is
        if (c.worth)
            EXPECT_GT(deflate_saves(c.block), n < 1024 ? 0 : 100);
        else
            EXPECT_LT(deflate_saves(c.block), n / 200);
        EXPECT_EQ(c.worth, lt::block_worth_deflating(c.block.data(), n));
    }
}

// On a compression thread, as the sending path runs it: a block that does
// not compress goes out raw without a deflate, one that does is deflated
// once, at the default level, into exactly what zlib's compress() gives.
TEST(BlockWorthDeflating, OnlyBlocksThatCompressAreDeflated) {
    lt::compression_pool pool(1);
    for (const auto& c : block_cases()) {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.block.size());
        lt::compressed_block_counters before, after;
        std::vector<char> got;
        int m = -1;
        JobCount done;
        pool.post([&] {
            before = lt::compressed_block_stats();
            char* b = lt::compress_block_for_sending(c.block.data(), n, m);
            after = lt::compressed_block_stats();
            if (b) got.assign(b, b + m);
            lt::release_block(b);
            done.add();
        });
        ASSERT_TRUE(done.reaches(1, 60s));
        EXPECT_EQ(c.worth ? 1 : 0, after.blocks_deflated - before.blocks_deflated);
        EXPECT_EQ(c.worth ? 0 : 1, after.blocks_not_deflated - before.blocks_not_deflated);
        if (!c.worth) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(compressed_block_pool::block_size, m);
            continue;
        }
        std::vector<char> want(16384);
        uLongf want_len = uLongf(want.size());
        ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(want.data()), &want_len,
                                 reinterpret_cast<const Bytef*>(c.block.data()), uLong(n)));
        want.resize(want_len);
        EXPECT_EQ(want, got);
    }
}

// The compression threads compress with a kept stream of their own; other
// threads (the network thread, a test) with compress() itself.
TEST(BlockDeflater, EachCompressionThreadHasItsOwn) {
    EXPECT_EQ(nullptr, lt::block_deflater::current());
    lt::compression_pool pool(2);
    std::mutex m;
    std::set<lt::block_deflater*> seen;
    JobCount done;
    for (int i = 0; i < 200; ++i)
        pool.post([&] {
            {
                std::lock_guard<std::mutex> l(m);
                seen.insert(lt::block_deflater::current());
            }
            done.add();
        });
    ASSERT_TRUE(done.reaches(200, 60s));
    EXPECT_EQ(0u, seen.count(nullptr));
    EXPECT_GE(seen.size(), 1u);
    EXPECT_LE(seen.size(), 2u);
}

// a text file of `bytes` bytes: every block of it compresses well
void write_text_file(const std::filesystem::path& path, std::size_t bytes) {
    const std::string line = "kzbt compressible package line 0123456789 abcdefghijklmnop\n";
    std::string data;
    while (data.size() < bytes) data += line;
    data.resize(bytes);
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// a private seeder of a package in ROOT/seed and a downloader into
// ROOT/down, both with compressed blocks, over TCP
struct CompressedSwarm {
    std::unique_ptr<lt::session> seeder, leecher;
    lt::add_torrent_params params;  // the downloader's
    lt::torrent_handle seed, down;

    CompressedSwarm(const std::filesystem::path& root, std::shared_ptr<lt::torrent_info> ti) {
        auto settings = kztest::loopback_settings();
        settings.set_bool(lt::settings_pack::enable_outgoing_utp, false);
        seeder = kztest::make_session(settings);
        leecher = kztest::make_session(settings);
        seeder->set_private_protocol_id("kzbt-test-swarm01");
        params.ti = std::move(ti);
        params.use_custom_protocol = true;
        params.compress_pieces = true;
        params.save_path = (root / "seed").u8string();
        seed = seeder->add_torrent(params);
        params.save_path = (root / "down").u8string();
        down = leecher->add_torrent(params);
    }
    bool seeding() {
        return kztest::wait_for([&] { return seed.status().is_seeding; }, 30s);
    }
    void connect(lt::torrent_handle& h) {
        h.connect_peer({lt::make_address_v4("127.0.0.1"),
                        static_cast<std::uint16_t>(kztest::listen_port(*seeder))});
    }
};

// Two private sessions with compression exchange a package with a file that
// compresses well and one that does not; the compressible blocks travel
// compressed, the rest as they are, and the result is byte-identical.
TEST(CompressedTransfer, CompressibleBlocksTravelCompressed) {
    const auto root = kztest::fresh_temp_dir("compressed_transfer");
    const auto pkg = root / "seed" / "package";
    std::filesystem::create_directories(pkg);
    constexpr int text_blocks = 64;
    write_text_file(pkg / "a_text.txt", std::size_t(text_blocks) * 16384);
    kztest::make_package(root / "seed", "package", {{"b_noise.bin", 48 * 16384}}, 9);
    const auto bytes = kztest::make_torrent(pkg, 65536);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));

    CompressedSwarm swarm(root, ti);
    ASSERT_TRUE(swarm.seeding());

    const auto before = lt::compressed_block_stats();
    swarm.connect(swarm.down);
    ASSERT_TRUE(kztest::wait_for([&] { return swarm.down.status().is_seeding; }, 60s))
        << "progress " << swarm.down.status().progress;
    const auto after = lt::compressed_block_stats();
    const long long sent = after.blocks_sent - before.blocks_sent;
    const long long received = after.blocks_received - before.blocks_received;
    EXPECT_EQ(text_blocks, sent);
    EXPECT_EQ(text_blocks, received);
    // the blocks of noise went out raw without being deflated
    EXPECT_EQ(text_blocks, after.blocks_deflated - before.blocks_deflated);
    EXPECT_EQ(48, after.blocks_not_deflated - before.blocks_not_deflated);
    EXPECT_GT(after.bytes_saved_sent - before.bytes_saved_sent, text_blocks * 16384LL * 9 / 10);

    // the seeder's upload counts the bytes that travelled
    const auto st = swarm.seed.status();
    EXPECT_LT(st.total_payload_upload, ti->total_size() - text_blocks * 16384LL * 9 / 10);
    EXPECT_GE(st.total_payload_upload, 48 * 16384LL);

    swarm.down.flush_cache();
    swarm.leecher->remove_torrent(swarm.down);
    swarm.seeder->remove_torrent(swarm.seed);
    std::string why;
    EXPECT_TRUE(kztest::same_tree(pkg, root / "down" / "package", &why)) << why;
    swarm.leecher.reset();
    swarm.seeder.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// A connection that ends while its blocks wait for the compression threads
// takes their results when they are done, gives back every compressed
// block, and goes; the seeder serves the next peer.
TEST(CompressedTransfer, PeerThatLeavesWhileBlocksAreCompressedGivesEverythingBack) {
    const auto root = kztest::fresh_temp_dir("compressed_leave");
    const auto pkg = root / "seed" / "package";
    std::filesystem::create_directories(pkg);
    write_text_file(pkg / "a_text.txt", 64 * 16384);
    const auto bytes = kztest::make_torrent(pkg, 65536);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));

    // every compression thread held at a gate: the blocks the seeder reads
    // wait for their compression. The gate opens at the latest when the
    // test ends, however it ends.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        JobCount held;
        void let_through() {
            std::lock_guard<std::mutex> l(m);
            open = true;
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    struct Opener {
        std::shared_ptr<Gate> g;
        ~Opener() { g->let_through(); }
    } opener{gate};
    auto& pool = lt::compression_pool::instance();
    for (int i = 0; i < pool.threads(); ++i)
        pool.post([gate] {
            gate->held.add();
            std::unique_lock<std::mutex> l(gate->m);
            gate->cv.wait(l, [&] { return gate->open; });
        });
    auto open_gate = [&] { gate->let_through(); };
    ASSERT_TRUE(gate->held.reaches(pool.threads(), 60s));
    const std::size_t blocks_lent = compressed_block_pool::instance().lent_count();

    CompressedSwarm swarm(root, ti);
    ASSERT_TRUE(swarm.seeding());
    swarm.connect(swarm.down);
    // a block read, held in the connection until its compression is done
    const bool read = kztest::wait_for([&] {
        std::vector<lt::peer_info> peers;
        swarm.seed.get_peer_info(peers);
        return !peers.empty() && peers.front().pending_disk_read_bytes > 0;
    }, 60s);
    EXPECT_EQ(0, swarm.down.status().total_wanted_done) << "a block went out past the gate";

    // the downloader leaves; the seeder's connection ends
    swarm.leecher->remove_torrent(swarm.down);
    const bool gone = kztest::wait_for([&] { return swarm.seed.status().num_peers == 0; }, 60s);
    open_gate();
    ASSERT_TRUE(read) << "the seeder read no block";
    ASSERT_TRUE(gone) << "the seeder's connection did not end";
    EXPECT_TRUE(kztest::wait_for(
        [&] { return compressed_block_pool::instance().lent_count() <= blocks_lent; }, 60s))
        << compressed_block_pool::instance().lent_count() - blocks_lent
        << " compressed blocks kept";

    // the seeder still serves the next downloader
    ASSERT_TRUE(kztest::wait_for([&] { return swarm.leecher->get_torrents().empty(); }, 30s));
    auto again = swarm.leecher->add_torrent(swarm.params);
    swarm.connect(again);
    EXPECT_TRUE(kztest::wait_for([&] { return again.status().is_seeding; }, 120s))
        << "progress " << again.status().progress;
    swarm.leecher.reset();
    swarm.seeder.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
