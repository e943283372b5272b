// The handshake of the program's own swarm: the private protocol identifier,
// the added reserved bits, the CONNECT preamble and the identifier-kind check.
#include "libtorrent/bt_peer_connection.hpp"
#include "libtorrent/torrent.hpp"

#include <cstdio>
#include <cstring>

#include "kz/private_protocol.hpp"

namespace libtorrent {
namespace aux {

bool send_connect_preamble = false;
bool accept_connect_preamble = true;

namespace {
char const preamble_fallback_host[] = "8.8.8.8";
char const connect_verb[] = "CONNECT ";
}  // namespace

void build_connect_preamble(char (&out)[connect_preamble_size]
	, char const* ipv4_text, int const port)
{
	std::memset(out, 0, sizeof(out));
	char const* h = ipv4_text ? ipv4_text : preamble_fallback_host;
	// at most 71 bytes for a dotted quad of 15 and a port of 5 characters;
	// snprintf cuts anything longer
	char text[connect_preamble_size + 1];
	int const n = std::snprintf(text, sizeof(text)
		, "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n", h, port & 0xffff, h, port & 0xffff);
	if (n > 0) std::memcpy(out, text, std::min(std::size_t(n), sizeof(out)));
}

}  // namespace aux

bool peer_connection::identifier_kind_matches(torrent const& t) const
{
	return t.use_custom_protocol() == m_use_custom_protocol;
}

char const* bt_peer_connection::handshake_protocol_id() const
{
	return use_custom_protocol() ? aux::custom_protocol_id : aux::standard_protocol_id;
}

void bt_peer_connection::set_program_reserved_bits(char* const reserved) const
{
	// marked framing of request, cancel, reject and piece messages
	reserved[4] |= 0x08;
	// compressed piece blocks
	if (compress_pieces()) reserved[4] |= 0x04;
	// the merkle bit that the program's own peers have always announced
	reserved[5] |= 0x08;
}

void bt_peer_connection::maybe_send_connect_preamble()
{
	if (!aux::send_connect_preamble) return;
	tcp::endpoint const ep = remote();
	std::string const v4 = ep.address().is_v4() ? ep.address().to_string() : std::string();
	char preamble[aux::connect_preamble_size];
	aux::build_connect_preamble(preamble, v4.empty() ? nullptr : v4.c_str(), ep.port());
	send_buffer(preamble);
}

bool bt_peer_connection::recognise_protocol_identifier(span<char const> const id)
{
	if (id.size() < 20 || id[0] != 19) return false;
	if (std::memcmp(id.data() + 1, aux::custom_protocol_id, 19) != 0
		&& std::memcmp(id.data() + 1, aux::standard_protocol_id, 19) != 0)
		return false;
	if (std::memcmp(id.data() + 1, aux::standard_protocol_id, 19) != 0)
		set_use_custom_protocol(true);
	return true;
}

bool bt_peer_connection::skip_connect_preamble()
{
	if (!aux::accept_connect_preamble || m_encrypted) return false;
	int const full = aux::connect_preamble_size + 20;
	if (m_recv_buffer.packet_size() == 20)
	{
		span<char const> const buf = m_recv_buffer.get();
		if (buf.size() < 8 || std::memcmp(buf.data(), aux::connect_verb, 8) != 0)
			return false;
#ifndef TORRENT_DISABLE_LOGGING
		peer_log(peer_log_alert::info, "HANDSHAKE", "CONNECT preamble");
#endif
		// wait for the whole preamble and the identifier after it
		m_recv_buffer.cut(0, full);
		return !m_recv_buffer.packet_finished();
	}
	if (m_recv_buffer.packet_size() == full)
	{
		if (!m_recv_buffer.packet_finished()) return true;
		m_recv_buffer.cut(aux::connect_preamble_size, 20);
	}
	return false;
}

void bt_peer_connection::read_program_reserved_bits(char const* const reserved)
{
	if (reserved[4] & 0x08) m_supports_piece_framing = true;
	m_peer_offers_compression = (reserved[4] & 0x04) != 0;
}

void bt_peer_connection::settle_compressed_mode()
{
	std::shared_ptr<torrent> t = associated_torrent().lock();
	set_compress_pieces(t && t->compress_pieces()
		&& m_peer_offers_compression && m_supports_piece_framing);
}

}  // namespace libtorrent
