// Connect alternation between TCP and uTP with NAT traversal: the state an
// entry of the peer list carries between attempts.
#pragma once

#include "libtorrent/torrent_peer.hpp"

namespace libtorrent {

// A peer learned of (again) starts the alternation afresh: its next attempt
// is a TCP one and traversal may be asked for again.
inline void reset_connect_alternation(torrent_peer& p)
{
	p.tcp_failed = false;
	p.traversal_tried = false;
}

}  // namespace libtorrent
