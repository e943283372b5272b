// The DHT node's storage of announced peers, immutable and mutable items.
//
// A node that stores announced peers for `dht_max_torrents` torrents makes
// room for a new one: it drops the stored torrent with the fewest peers
// (never the torrent being announced) and then stores the announce. The
// engine's own storage drops the new announce instead, and once full it
// hands out no write token for an unknown torrent. Items are kept by the
// engine's own storage. Every session gets this storage unless its
// parameters name another.
#pragma once

#include <memory>

#include "libtorrent/kademlia/dht_storage.hpp"

namespace libtorrent {

struct settings_interface;

namespace dht {

TORRENT_EXPORT std::unique_ptr<dht_storage_interface> program_dht_storage_constructor(
	settings_interface const& settings);

}  // namespace dht
}  // namespace libtorrent
