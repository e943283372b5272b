// The largest info dictionary that the metadata extensions take from peers.
#pragma once

#include <cstdint>

namespace libtorrent {

constexpr std::int64_t max_metadata_bytes = 10 * 1024 * 1024;

// An announced metadata size is taken while none is known yet and when it
// is between 1 byte and max_metadata_bytes.
constexpr bool metadata_size_taken(std::int64_t known_size, std::int64_t size)
{
	return known_size == 0 && size >= 1 && size <= max_metadata_bytes;
}

}  // namespace libtorrent
