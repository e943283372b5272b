// How a connection paces itself: the rates its request queue and send
// buffer are sized by, and sending without Nagle's delay.
#include "libtorrent/peer_connection.hpp"
#include "libtorrent/socket.hpp"

namespace libtorrent {

// Outside compressed mode a block travels as it is, and the engine's own
// payload figures are the block figures.

int peer_connection::queue_sizing_rate() const
{
	return compress_pieces() ? m_blocks_delivered.rate()
		: statistics().download_payload_rate();
}

int peer_connection::delivered_last_second() const
{
	return compress_pieces() ? m_blocks_delivered.counter()
		: m_statistics.last_payload_downloaded();
}

int peer_connection::sent_last_second() const
{
	return compress_pieces() ? m_blocks_sent.counter()
		: m_statistics.last_payload_uploaded();
}

void peer_connection::tick_block_rates(int const tick_interval_ms)
{
	m_blocks_delivered.second_tick(tick_interval_ms);
	m_blocks_sent.second_tick(tick_interval_ms);
}

void peer_connection::send_without_delay()
{
	// Requests and piece headers are small. With Nagle's algorithm the
	// sender holds a small segment back until the previous one is
	// acknowledged, and a receiver that delays its acknowledgement (40 ms
	// is common) turns each request round into a wait of that length.
	// uTP sockets ignore the option.
	error_code ec;
	m_socket.set_option(tcp::no_delay(true), ec);
#ifndef TORRENT_DISABLE_LOGGING
	if (ec && should_log(peer_log_alert::info))
		peer_log(peer_log_alert::info, "NO_DELAY", "%s", ec.message().c_str());
#endif
}

}  // namespace libtorrent
