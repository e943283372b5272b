// A unit that reads <cstdint> before any other header, as some of the
// engine's own files do; layout_test.cpp reads the engine's configuration
// first. Both must see the same layouts.
#include <cstdint>
#include <sys/types.h>

#include "libtorrent/aux_/session_udp_sockets.hpp"
#include "libtorrent/peer_connection.hpp"

namespace kztest {

std::size_t max_align_seen_after_cstdint() { return alignof(std::max_align_t); }
std::size_t off_t_seen_after_cstdint() { return sizeof(off_t); }
std::size_t udp_socket_size_seen_after_cstdint() {
    return sizeof(libtorrent::aux::session_udp_socket);
}
std::size_t peer_connection_size_seen_after_cstdint() {
    return sizeof(libtorrent::peer_connection);
}

}  // namespace kztest
