// The marked framing of request, cancel, reject and piece messages between
// the program's own peers, and the compressed form of piece blocks.
#include "libtorrent/bt_peer_connection.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/alert_types.hpp"
#include "libtorrent/io.hpp"
#include "libtorrent/aux_/alert_manager.hpp"

#include <cstring>

#include "kz/compressed_block_pool.hpp"

namespace libtorrent {

namespace aux {
void count_compressed_block_sent(int block, int wire);
void count_compressed_block_received(int block, int wire);
}  // namespace aux

namespace {

// precedes every framed message
constexpr std::uint32_t piece_marker = 0xFFFFFF9Du;

// owns a pool block queued for sending and gives it back once it is sent
struct pool_block_holder
{
	explicit pool_block_holder(char* b) : m_block(b) {}
	pool_block_holder(pool_block_holder&& o) noexcept : m_block(o.m_block) { o.m_block = nullptr; }
	pool_block_holder& operator=(pool_block_holder&& o) noexcept
	{
		if (this != &o) { release_block(m_block); m_block = o.m_block; o.m_block = nullptr; }
		return *this;
	}
	pool_block_holder(pool_block_holder const&) = delete;
	pool_block_holder& operator=(pool_block_holder const&) = delete;
	~pool_block_holder() { release_block(m_block); }
	char* data() const { return m_block; }
	std::size_t size() const { return compressed_block_pool::block_size; }
private:
	char* m_block;
};

}  // namespace

void peer_connection::account_compressed_block(int const block_bytes, int const wire_bytes)
{
	m_outstanding_bytes -= block_bytes - wire_bytes;
	if (m_outstanding_bytes < 0) m_outstanding_bytes = 0;

	// The request queue is sized by the payload rate, which counts the bytes
	// on the wire: with compressed blocks that is far less than the blocks
	// that arrive, and a queue sized by it starves the connection. Size it by
	// the rate of blocks, estimated with this block's compression ratio.
	if (m_snubbed || wire_bytes <= 0) return;
	std::shared_ptr<torrent> t = m_torrent.lock();
	if (!t) return;
	std::int64_t const block_rate = std::int64_t(statistics().download_payload_rate())
		* block_bytes / wire_bytes;
	std::int64_t want = m_settings.get_int(settings_pack::request_queue_time)
		* block_rate / t->block_size();
	if (want > m_max_out_request_queue) want = m_max_out_request_queue;
	if (want > m_desired_queue_size) m_desired_queue_size = std::uint16_t(want);
}

void bt_peer_connection::write_framed_request(message_type const msg
	, counters::stats_counter_t const counter, peer_request const& r)
{
	char buf[22];
	char* ptr = buf;
	aux::write_uint32(piece_marker, ptr);
	aux::write_int32(14, ptr);
	aux::write_uint8(static_cast<std::uint8_t>(msg), ptr);
	aux::write_uint8(0, ptr);
	aux::write_int32(static_cast<int>(r.piece), ptr);
	aux::write_int32(r.start, ptr);
	aux::write_int32(r.length, ptr);
	send_buffer(buf);
	stats_counters().inc_stats_counter(counter);
}

bool bt_peer_connection::skip_piece_marker(span<char const> const buf
	, std::size_t const bytes_transferred)
{
	if (!m_supports_piece_framing || buf.size() < 4) return false;
	char const* ptr = buf.data();
	if (aux::read_uint32(ptr) != piece_marker) return false;
	// drop the marker and wait for the length prefix and message id after it
	received_bytes(0, int(bytes_transferred));
	m_recv_buffer.cut(4, 5);
	return true;
}

void bt_peer_connection::write_program_piece(peer_request const& r, disk_buffer_holder buffer)
{
	std::shared_ptr<torrent> t = associated_torrent().lock();
	TORRENT_ASSERT(t);

	bool const compressed_mode = compress_pieces();
	char* block = nullptr;
	int m = 0;
	if (compressed_mode && r.length <= compressed_block_pool::block_size)
	{
		block = compress_block(buffer.data(), r.length, m);
		if (r.length <= m)
		{
			// not shorter: the block goes out as it is
			release_block(block);
			block = nullptr;
			m = 0;
		}
	}
	int const payload = block ? m : r.length;
	int const header = compressed_mode ? 14 : 10;

	char msg[4 + 4 + 14];
	char* ptr = msg;
	aux::write_uint32(piece_marker, ptr);
	aux::write_int32(header + payload, ptr);
	aux::write_uint8(msg_piece, ptr);
	aux::write_uint8(0, ptr);
	aux::write_int32(static_cast<int>(r.piece), ptr);
	aux::write_int32(r.start, ptr);
	if (compressed_mode) aux::write_int32(r.length, ptr);
	send_buffer({msg, 8 + header});

	if (block)
	{
		aux::count_compressed_block_sent(r.length, m);
		append_send_buffer(pool_block_holder(block), m);
		// the disk block is released by its holder on return
	}
	else if (buffer.is_mutable())
	{
		append_send_buffer(std::move(buffer), r.length);
	}
	else
	{
		append_const_send_buffer(std::move(buffer), r.length);
	}

	// uploads count with the bytes that travel
	m_payloads.emplace_back(send_buffer_size() - payload, payload);
	setup_send();

	stats_counters().inc_stats_counter(counters::num_outgoing_piece);

	if (t->alerts().should_post<block_uploaded_alert>())
	{
		t->alerts().emplace_alert<block_uploaded_alert>(t->get_handle(),
			remote(), pid(), r.start / t->block_size() , r.piece);
	}

	// the caller notifies the extensions
}

void bt_peer_connection::incoming_compressed_piece(peer_request const& p
	, span<char const> const payload)
{
	int const wire = int(payload.size());
	if (p.length <= wire)
	{
		// as long as its block length (or longer): not compressed
		incoming_piece(p, payload.data());
		return;
	}

	int out = 0;
	char* block = uncompress_block(payload.data(), wire, out);
	if (block == nullptr)
	{
		// does not uncompress: the received bytes go on as they are. The
		// block is then p.length bytes long, so it is padded with zeros
		// rather than read past what arrived; its hash check will fail.
		block = compressed_block_pool::instance().allocate(compressed_block_pool::block_size);
		if (block == nullptr)
		{
			disconnect(errors::no_memory, operation_t::alloc_recvbuf);
			return;
		}
		std::memcpy(block, payload.data(), std::size_t(wire));
		out = wire;
	}
	if (out < p.length)
		std::memset(block + out, 0, std::size_t(p.length - out));
	else
		aux::count_compressed_block_received(p.length, wire);

	account_compressed_block(p.length, wire);
	incoming_piece(p, block);
	release_block(block);
}

}  // namespace libtorrent
