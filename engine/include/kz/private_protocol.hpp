// The private protocol identifier of the program's own swarm.
#pragma once

namespace libtorrent {
namespace aux {

// The 19 identifier bytes of the private handshake followed by one zero
// byte. Starts as the standard identifier; set once at start-up by
// session_handle::set_private_protocol_id and read by the network thread.
extern char custom_protocol_id[20];

// The standard identifier, "BitTorrent protocol".
extern char const standard_protocol_id[20];

}  // namespace aux
}  // namespace libtorrent
