// The per-source payload totals, fed by the torrents' second tick and by the
// removal of a connection from its torrent.
#include "libtorrent/peer_connection.hpp"
#include "libtorrent/aux_/socket_type.hpp"

#include "kz/source_counters.hpp"

namespace libtorrent {

std::atomic<std::int64_t> g_p2pDownloadBytes{0};
std::atomic<std::int64_t> g_utpDownloadBytes{0};
std::atomic<std::int64_t> g_p2spDownloadBytes{0};

void peer_connection::count_source_payload()
{
	// The connection's payload total only grows; whatever it received since
	// the last count is counted now, so nothing is counted twice and a
	// connection that closes between two ticks loses nothing.
	std::int64_t const total = m_statistics.total_payload_download();
	std::int64_t const n = total - m_source_payload_counted;
	if (n <= 0) return;
	m_source_payload_counted = total;

	connection_type const kind = type();
	if (kind == connection_type::url_seed || kind == connection_type::http_seed)
		g_p2spDownloadBytes.fetch_add(n, std::memory_order_relaxed);
	else if (kind == connection_type::bittorrent && aux::is_utp(m_socket))
		g_utpDownloadBytes.fetch_add(n, std::memory_order_relaxed);
	else
		g_p2pDownloadBytes.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace libtorrent
