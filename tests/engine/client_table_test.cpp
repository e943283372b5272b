// The client names of peer ids, with the transfer kernel's row in the
// engine's table of two-letter codes.

#include <gtest/gtest.h>

#include <cstring>

#include <libtorrent/identify_client.hpp>
#include <libtorrent/peer_id.hpp>

namespace {

lt::peer_id Id(const char* text) {
    lt::peer_id id;
    std::memcpy(id.data(), text, 20);
    return id;
}

TEST(ClientTable, KernelPeersAndTheirNeighbours) {
    struct Case {
        const char* id;
        const char* name;
    } cases[] = {
        {"-KZ3600-123456789012", "KZBT 3.6.0"},    // the kernel's fingerprint
        {"-KZ3601-123456789012", "KZBT 3.6.0.1"},  // a fourth digit is shown
        {"-KZ1234-123456789012", "KZBT 1.2.3.4"},
        // the rows around the new one keep their names
        {"-KT4100-123456789012", "KTorrent 4.1.0"},
        {"-KG2000-123456789012", "KGet 2.0.0"},
        {"-LC0100-123456789012", "LeechCraft 0.1.0"},
        {"-LT2080-123456789012", "libtorrent 2.0.8"},
        {"-UT3550-123456789012", "uTorrent 3.5.5"},
        // an unknown code is named by its two letters
        {"-KY1000-123456789012", "KY 1.0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(lt::identify_client(Id(c.id)), c.name) << c.id;
}

}  // namespace
