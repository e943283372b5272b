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

// An HTTP CONNECT preamble of connect_preamble_size bytes may precede a
// handshake: written in front of our own handshakes only when
// send_connect_preamble is set (it is not, in this program), skipped in
// front of a peer's handshake while accept_connect_preamble is set.
constexpr int connect_preamble_size = 71;
extern bool send_connect_preamble;
extern bool accept_connect_preamble;

// The preamble text for a remote endpoint, zero-padded to
// connect_preamble_size bytes. Addresses that are not IPv4 are named by a
// fixed public IPv4 address.
void build_connect_preamble(char (&out)[connect_preamble_size]
	, char const* ipv4_text, int port);

}  // namespace aux
}  // namespace libtorrent
