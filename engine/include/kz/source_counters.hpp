// Process-wide totals of downloaded payload by the kind of source it came
// from. Only the network thread adds to them; any thread may read them.
#pragma once

#include <atomic>
#include <cstdint>

namespace libtorrent {

// BitTorrent peers over TCP, and any connection of another kind than the two
// below.
extern std::atomic<std::int64_t> g_p2pDownloadBytes;
// BitTorrent peers over uTP.
extern std::atomic<std::int64_t> g_utpDownloadBytes;
// Web seeds and HTTP seeds.
extern std::atomic<std::int64_t> g_p2spDownloadBytes;

}  // namespace libtorrent
