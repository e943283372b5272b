// Units that include headers in different orders agree on the engine's
// layouts. On i686 the compiler's and mingw-w64's <stddef.h> each define
// max_align_t, with alignments of 16 and 8, and the engine sizes its
// handler storage by it: units that disagreed wrote over each other's
// members (the session's UDP sockets among them). Likewise off_t, which is
// 4 bytes on i686 in a unit without _FILE_OFFSET_BITS=64.
#include "libtorrent/config.hpp"

#include "libtorrent/aux_/session_udp_sockets.hpp"
#include "libtorrent/peer_connection.hpp"

#include <cstddef>
#include <sys/types.h>

#include <gtest/gtest.h>

namespace kztest {
std::size_t max_align_seen_after_cstdint();
std::size_t off_t_seen_after_cstdint();
std::size_t udp_socket_size_seen_after_cstdint();
std::size_t peer_connection_size_seen_after_cstdint();
}  // namespace kztest

namespace {

TEST(Layouts, AgreeWhateverTheIncludeOrder) {
    EXPECT_EQ(alignof(std::max_align_t), kztest::max_align_seen_after_cstdint());
    // file offsets past 4 GiB in every unit, not only the engine's own
    EXPECT_EQ(sizeof(off_t), 8u);
    EXPECT_EQ(kztest::off_t_seen_after_cstdint(), 8u);
    EXPECT_EQ(sizeof(libtorrent::aux::session_udp_socket),
              kztest::udp_socket_size_seen_after_cstdint());
    EXPECT_EQ(sizeof(libtorrent::peer_connection),
              kztest::peer_connection_size_seen_after_cstdint());
}

}  // namespace
