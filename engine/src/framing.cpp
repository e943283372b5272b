// The marked framing of request, cancel, reject and piece messages between
// the program's own peers, and the compressed form of piece blocks.
#include "libtorrent/bt_peer_connection.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/alert_types.hpp"
#include "libtorrent/io.hpp"
#include "libtorrent/aux_/alert_manager.hpp"

#include <cstring>
#include <mutex>
#include <vector>

#include "kz/compressed_block_pool.hpp"
#include "kz/compression_pool.hpp"

namespace libtorrent {

namespace aux {
void count_compressed_block_sent(int block, int wire);
void count_compressed_block_received(int block, int wire);
}  // namespace aux

namespace {

// precedes every framed message
constexpr std::uint32_t piece_marker = 0xFFFFFF9Du;

}  // namespace

void peer_connection::account_compressed_block(int const block_bytes, int const wire_bytes)
{
	m_outstanding_bytes -= block_bytes - wire_bytes;
	if (m_outstanding_bytes < 0) m_outstanding_bytes = 0;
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
	bool const compress = compress_pieces() && r.length <= compressed_block_pool::block_size;
	if (!compress && m_outgoing_pieces.empty())
	{
		send_program_piece(r, std::move(buffer), compressed_block_holder(), 0);
		return;
	}

	// Pieces keep the order their blocks were read in, also behind blocks
	// that are still being compressed. Until it goes out, the block counts
	// as being read, so that the send buffer's watermark still limits how
	// much is read ahead.
	std::uint32_t const seq = m_next_piece_seq++;
	char const* const data = buffer.data();
	m_outgoing_pieces.push_back(outgoing_piece{seq, r, std::move(buffer), {}, 0, !compress});
	m_reading_bytes += r.length;
	if (!compress) return;

	// While blocks are being compressed the connection keeps itself alive,
	// and with it the session's network loop (a connection holds work on
	// it), until the last result is back on the network thread. The disk
	// buffers stay in the queue meanwhile.
	if (m_compressions_running++ == 0)
		m_compression_keepalive = std::static_pointer_cast<bt_peer_connection>(self());
	io_context& ios = get_context();
	compression_pool::instance().post([this, &ios, data, n = r.length, seq]
	{
		int m = 0;
		compressed_block_holder block(compress_block_for_sending(data, n, m));
		if (n <= m)
		{
			// not shorter (or not worth compressing): the block goes out
			// as it is
			block = compressed_block_holder();
			m = 0;
		}
		// results are collected, and the network thread is called once for
		// all that are there when it gets to them, not once per block
		bool call = false;
		{
			std::lock_guard<slim_mutex> l(m_compressed_mutex);
			m_compressed.push_back(compressed_result{seq, std::move(block), m});
			call = !m_compressed_called;
			m_compressed_called = true;
		}
		if (call) post(ios, [this] { on_blocks_compressed(); });
	});
}

void bt_peer_connection::on_blocks_compressed()
{
	std::vector<compressed_result> done;
	{
		std::lock_guard<slim_mutex> l(m_compressed_mutex);
		done.swap(m_compressed);
		m_compressed_called = false;
	}
	m_compressions_running -= int(done.size());
	// the last reference may be this one: it goes when this call ends
	std::shared_ptr<bt_peer_connection> keep;
	if (m_compressions_running == 0) keep = std::move(m_compression_keepalive);

	if (is_disconnecting())
	{
		drop_outgoing_pieces();
		return;
	}
	for (compressed_result& c : done)
	{
		if (m_outgoing_pieces.empty()) break;
		std::uint32_t const at = c.seq - m_outgoing_pieces.front().seq;
		if (at >= m_outgoing_pieces.size()) continue;
		outgoing_piece& e = m_outgoing_pieces[at];
		e.block = std::move(c.block);
		e.length = c.length;
		e.ready = true;
	}
	send_ready_pieces();
}

void bt_peer_connection::drop_outgoing_pieces()
{
	// a block that is still being compressed is read from its disk buffer:
	// the buffers go back once no compression runs any more
	if (m_compressions_running == 0) m_outgoing_pieces.clear();
}

void bt_peer_connection::send_ready_pieces()
{
	// an exception here would otherwise leave through the posted handler
	try
	{
		while (!m_outgoing_pieces.empty() && m_outgoing_pieces.front().ready)
		{
			outgoing_piece e = std::move(m_outgoing_pieces.front());
			m_outgoing_pieces.pop_front();
			m_reading_bytes -= e.r.length;
			send_program_piece(e.r, std::move(e.buffer), std::move(e.block), e.length);
			if (is_disconnecting())
			{
				drop_outgoing_pieces();
				return;
			}
		}
	}
	catch (std::bad_alloc const&)
	{
		disconnect(make_error_code(boost::system::errc::not_enough_memory)
			, operation_t::sock_write);
	}
	catch (system_error const& e)
	{
		disconnect(e.code(), operation_t::sock_write);
	}
}

void bt_peer_connection::send_program_piece(peer_request const& r, disk_buffer_holder buffer
	, compressed_block_holder block, int const m)
{
	std::shared_ptr<torrent> t = associated_torrent().lock();
	if (!t) return;

	bool const compressed_mode = compress_pieces();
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
		append_send_buffer(std::move(block), m);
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
	if (compressed_mode) count_block_sent(r.length);

	// uploads count with the bytes that travel
	m_payloads.emplace_back(send_buffer_size() - payload, payload);
	setup_send();

	stats_counters().inc_stats_counter(counters::num_outgoing_piece);

	if (t->alerts().should_post<block_uploaded_alert>())
	{
		t->alerts().emplace_alert<block_uploaded_alert>(t->get_handle(),
			remote(), pid(), r.start / t->block_size() , r.piece);
	}

	// the caller of write_piece notifies the extensions
}

void bt_peer_connection::incoming_compressed_piece(peer_request const& p
	, span<char const> const payload)
{
	int const wire = int(payload.size());
	count_block_delivered(p.length);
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
