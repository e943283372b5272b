// The node-list cache: idle while disabled, and when enabled its two
// bencoded buffers, rebuilt every 300 session ticks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/session.hpp>

#include "kz/node_list_cache.hpp"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;

std::string Str(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// The text is exactly 20 characters, the size of a SHA-1 hash, plus the terminator. Zero padding
// makes byte order equal numeric order: 7 gives key-0000000000000007, which sorts before 10.
lt::sha1_hash Key(int i) {
    char text[21];
    std::snprintf(text, sizeof text, "key-%016d", i);
    return lt::sha1_hash(text);
}

// Records numbered 0..n-1, in key order.
std::vector<std::unique_ptr<lt::node_record>> Records(lt::node_list_cache& c, int n) {
    // The cache is handed raw pointers, so callers keep this vector while the cache may read the
    // records. Each record has its own allocation, so its address holds when the vector grows.
    std::vector<std::unique_ptr<lt::node_record>> owned;
    for (int i = 0; i < n; ++i) {
        auto r = std::make_unique<lt::node_record>();
        r->number = i;
        char id[21];
        std::snprintf(id, sizeof id, "id-%017d", i);
        r->id = lt::sha1_hash(id);
        r->first_text = "first " + std::to_string(i);
        r->second_text = i % 2 ? std::string() : "second";
        c.insert(Key(i), r.get());
        owned.push_back(std::move(r));
    }
    return owned;
}

// The numbers listed in a buffer, after checking each item's shape.
std::vector<std::int64_t> Numbers(const std::vector<char>& buffer) {
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    // Decoded nodes point into the buffer, but only integers leave this function, so a temporary
    // can be passed.
    lt::error_code ec;
    const lt::bdecode_node root = lt::bdecode(buffer, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(root.type(), lt::bdecode_node::dict_t);
    EXPECT_EQ(root.dict_size(), 1);
    const lt::bdecode_node nodes = root.dict_find_list("nodes");
    EXPECT_TRUE(nodes);
    std::vector<std::int64_t> out;
    for (int i = 0; nodes && i < nodes.list_size(); ++i) {
        const lt::bdecode_node item = nodes.list_at(i);
        EXPECT_EQ(item.list_size(), 4);
        const std::int64_t n = item.list_int_value_at(0);
        char id[21];
        std::snprintf(id, sizeof id, "id-%017lld", static_cast<long long>(n));
        EXPECT_EQ(item.list_string_value_at(1), std::string(id, 20));
        EXPECT_EQ(item.list_string_value_at(2), "first " + std::to_string(n));
        EXPECT_EQ(item.list_string_value_at(3), n % 2 ? "" : "second");
        out.push_back(n);
    }
    return out;
}

TEST(NodeListCache, DisabledTicksChangeNothing) {
    lt::node_list_cache c;
    auto owned = Records(c, 3);
    for (int i = 0; i < 1000; ++i) c.tick();
    // The counter starts at 295 and disabled ticks leave it there. Hence the first rebuild on the
    // fifth enabled tick: 295 + 5 = 300.
    EXPECT_EQ(c.tick_count(), 295);
    EXPECT_TRUE(c.first_buffer().empty());
    EXPECT_TRUE(c.second_buffer().empty());
    EXPECT_TRUE(c.rebuild_all().empty());
    EXPECT_TRUE(c.rebuild_selected().empty());
}

TEST(NodeListCache, FifthTickThenEveryThreeHundredth) {
    lt::node_list_cache c;
    c.set_enabled(true);
    for (int i = 0; i < 4; ++i) c.tick();
    EXPECT_TRUE(c.first_buffer().empty());
    c.tick();
    // an empty table: a dictionary whose "nodes" is an empty list
    EXPECT_EQ(Str(c.first_buffer()), "d5:nodeslee");
    EXPECT_EQ(Str(c.second_buffer()), "d5:nodeslee");
    EXPECT_EQ(c.tick_count(), 0);

    auto owned = Records(c, 2);
    // The first rebuild set the count to 0, so 299 ticks still show the buffer made before the
    // records were inserted.
    for (int i = 0; i < 299; ++i) c.tick();
    EXPECT_EQ(Str(c.first_buffer()), "d5:nodeslee") << "no rebuild before the 300th tick";
    c.tick();
    EXPECT_EQ(Numbers(c.first_buffer()), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(Str(c.second_buffer()), "d5:nodeslee");

    // Disabled again: the buffers are emptied by a rebuild, ticks stop.
    c.set_enabled(false);
    EXPECT_TRUE(c.rebuild_all().empty());
    EXPECT_TRUE(c.first_buffer().empty());
    for (int i = 0; i < 400; ++i) c.tick();
    EXPECT_EQ(c.tick_count(), 0);
}

TEST(NodeListCache, TwoBuffersOfTwoThousandFortyEightInKeyOrder) {
    lt::node_list_cache c;
    c.set_enabled(true);
    // Of 5000 records the first buffer takes 0 to 2047 and the second 2048 to 4095; 4096 to 4999
    // appear in neither.
    auto owned = Records(c, 5000);
    const auto all = Numbers(c.rebuild_all());
    const auto next = Numbers(c.rebuild_selected());
    ASSERT_EQ(all.size(), 2048u);
    ASSERT_EQ(next.size(), 2048u);
    for (int i = 0; i < 2048; ++i) {
        EXPECT_EQ(all[i], i);
        EXPECT_EQ(next[i], 2048 + i);
    }
    EXPECT_EQ(c.first_buffer(), c.rebuild_all()) << "a rebuild gives a copy of its buffer";
}

TEST(NodeListCache, TheSessionTicksTheProgramCache) {
    // This cache is global, and the test expects its counter at the start value, so no earlier
    // test in the process may have ticked it while enabled.
    lt::node_list_cache& c = lt::g_node_list_cache;
    {
        // Disabled (the program's state): a running session leaves it alone.
        auto ses = kztest::make_session(kztest::loopback_settings());
        // At 100 ms a tick this is about 15 ticks, well over the five that would bring a rebuild
        // if enabled.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(c.tick_count(), 295);
        EXPECT_TRUE(c.first_buffer().empty());
    }
    auto owned = Records(c, 3);
    c.set_enabled(true);
    auto ses = kztest::make_session(kztest::loopback_settings());
    // Five ticks of 100 ms.
    EXPECT_TRUE(kztest::wait_for([&] { return !c.first_buffer().empty(); }, 10s));
    EXPECT_EQ(Numbers(c.first_buffer()), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(Str(c.second_buffer()), "d5:nodeslee");
    // Destroying the session first ends its ticks, so its thread no longer uses the cache while it
    // is changed here. The cache outlives this test, so clear must drop the record pointers before
    // owned frees the records.
    ses.reset();
    c.set_enabled(false);
    c.clear();
}

}  // namespace
