/*
 * Holds the two 19-character handshake identifiers and the setter for the custom one, which equals
 * the standard one until set.
 */
#include "libtorrent/session_handle.hpp"

#include <cstring>

#include "kz/private_protocol.hpp"

namespace libtorrent {
namespace aux {

char custom_protocol_id[20] = "BitTorrent protocol";
char const standard_protocol_id[20] = "BitTorrent protocol";

}  // namespace aux

void session_handle::set_private_protocol_id(char const* id)
{
	if (id == nullptr) return;
	std::size_t const n = ::strnlen(id, 19);
	// Zeroed first, so that a shorter id leaves no tail of the old one.
	std::memset(aux::custom_protocol_id, 0, 19);
	std::memcpy(aux::custom_protocol_id, id, n);
}

}  // namespace libtorrent
