/*
 * Keeps a list of UDP introducer endpoints, asks them to introduce this client to a peer, and
 * connects to peers that they name. The session handle's add_hole_server() passes an endpoint to
 * the network thread, where the first accepted one starts a one-second keepalive.
 * request_introduction() sends a request to each introducer; an answer enters through
 * offer_hole_datagram(), is copied to the receive buffer and leads on_introduce_connect() to open
 * a peer connection. m_mutex guards the endpoint list and that buffer. Numbers on the wire are
 * big-endian.
 */
#include "kz/hole_introducer.hpp"

#include <algorithm>
#include <cstring>

#include "libtorrent/aux_/session_impl.hpp"
#include "libtorrent/peer_connection_interface.hpp"
#include "libtorrent/session_handle.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/torrent_peer.hpp"

namespace libtorrent {

namespace {

void write32(char* p, std::uint32_t v)
{
	p[0] = char((v >> 24) & 0xff);
	p[1] = char((v >> 16) & 0xff);
	p[2] = char((v >> 8) & 0xff);
	p[3] = char(v & 0xff);
}

std::uint32_t read32(char const* p)
{
	// Read as unsigned char because a plain char may be signed: a byte 0xff would widen to
	// 0xffffffff and spoil the higher bytes.
	auto const* u = reinterpret_cast<unsigned char const*>(p);
	return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16)
		| (std::uint32_t(u[2]) << 8) | std::uint32_t(u[3]);
}

}  // namespace

namespace hole {

bool is_introducer_datagram(char const* buf, int const len)
{
	// The length test comes first and keeps both reads inside the buffer.
	return len == datagram_size && read32(buf) == magic1 && read32(buf + 4) == magic2;
}

}  // namespace hole

udp_hole_introducer::udp_hole_introducer(aux::session_impl& ses)
	: m_ses(ses)
	, m_keepalive_timer(ses.get_context())
	, m_recv_buffer(hole::buffer_size, 0)
{}

udp_hole_introducer::~udp_hole_introducer() = default;

bool udp_hole_introducer::add_introducer(udp::endpoint const& ep)
{
	if (ep.address() == address()) return false;
	if (ep.address().is_v4() && ep.address().to_v4() == address_v4()) return false;
	if (ep.port() == 0) return false;
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	if (std::find(m_introducers.begin(), m_introducers.end(), ep) != m_introducers.end())
		return false;
	m_introducers.push_back(ep);
	return true;
}

bool udp_hole_introducer::start(int)
{
	// A second call must not arm a second chain of timers.
	if (m_started) return true;
	arm_keepalive();
	m_started = true;
	return true;
}

void udp_hole_introducer::arm_keepalive()
{
	m_keepalive_timer.expires_after(seconds(1));
	m_keepalive_timer.async_wait([this](error_code const& ec) { on_keepalive_timer(ec); });
}

void udp_hole_introducer::stop()
{
	if (!m_started) return;
	m_keepalive_timer.cancel();
}

void udp_hole_introducer::on_keepalive_timer(error_code const& ec)
{
	// A cancelled wait arrives here with an error; returning before the re-arm ends the chain.
	if (ec) return;
	arm_keepalive();

	std::lock_guard<std::recursive_mutex> l(m_mutex);
	for (auto const& ep : m_introducers)
	{
		auto packet = std::make_shared<udp_overlapped>();
		packet->endpoint = ep;
		// One zero byte is too short to pass for an introducer datagram, which must be exactly
		// datagram_size long.
		packet->buffer[0] = 0;
		packet->length = 1;
		send(packet);
	}
}

void udp_hole_introducer::request_introduction(sha1_hash const& info_hash
	, tcp::endpoint const& peer)
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	for (auto const& ep : m_introducers)
		send_introduce_request(info_hash, peer, ep);
}

void udp_hole_introducer::send_introduce_request(sha1_hash const& info_hash
	, tcp::endpoint const& peer, udp::endpoint const& introducer)
{
	auto packet = std::make_shared<udp_overlapped>();
	packet->endpoint = introducer;
	char* b = packet->buffer.data();
	write32(b, hole::magic1);
	write32(b + 4, hole::magic2);
	write32(b + hole::off_type, hole::introduce_request);
	// The address field takes the four bytes of an IPv4 address, so a request for any other peer
	// is dropped unsent.
	if (!peer.address().is_v4()) return;

	b[hole::off_family] = char(hole::family_ipv4);
	auto const a = peer.address().to_v4().to_bytes();
	std::memcpy(b + hole::off_address, a.data(), 4);
	// High byte first: port 6881 is 0x1ae1 and goes out as 0x1a, 0xe1.
	b[hole::off_port] = char((peer.port() >> 8) & 0xff);
	b[hole::off_port + 1] = char(peer.port() & 0xff);
	std::memcpy(b + hole::off_info_hash, info_hash.data(), 20);
	packet->length = hole::datagram_size;
	send(packet);
}

bool udp_hole_introducer::incoming_packet(char const* buf, int const len
	, udp::endpoint const& from)
{
	if (len != hole::datagram_size) return false;
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	// m_recv_length is nonzero only while a datagram is being handled, so that old buffer contents
	// cannot be taken for a new one.
	m_recv_length = 0;
	std::memcpy(m_recv_buffer.data(), buf, std::size_t(len));
	m_recv_length = len;
	bool const consumed = on_introduce_connect(from);
	m_recv_length = 0;
	return consumed;
}

// Needs m_mutex held by the caller, as it reads the shared buffer and the introducer list. False
// means that the datagram was not claimed.
bool udp_hole_introducer::on_introduce_connect(udp::endpoint const& from)
{
	if (m_recv_length != hole::datagram_size) return false;
	char const* b = m_recv_buffer.data();
	if (read32(b) != hole::magic1 || read32(b + 4) != hole::magic2
		|| read32(b + hole::off_type) != hole::introduce_connect)
		return false;
	if (std::uint8_t(b[hole::off_family]) != hole::family_ipv4) return false;
	// Only a listed introducer may cause a connection; its address and port must both match.
	if (std::find(m_introducers.begin(), m_introducers.end(), from) == m_introducers.end())
		return false;

	address_v4::bytes_type a;
	std::memcpy(a.data(), b + hole::off_address, 4);
	auto const* pb = reinterpret_cast<unsigned char const*>(b + hole::off_port);
	tcp::endpoint const peer(address_v4(a), std::uint16_t((pb[0] << 8) | pb[1]));
	sha1_hash const info_hash(b + hole::off_info_hash);

	// from here on the datagram is ours, whatever comes of it

	// An introduction names one peer to connect to: never a broadcast,
	// multicast or unspecified address, nor port 0.
	address_v4 const target = peer.address().to_v4();
	if (peer.port() == 0 || target.is_unspecified() || target.is_multicast()
		|| target == address_v4::broadcast())
		return true;

	std::shared_ptr<torrent> t = m_ses.find_torrent(info_hash_t(info_hash)).lock();
	if (!t) return true;

	torrent_peer* p = t->add_peer(peer, peer_info::pex, {});
	if (p == nullptr || p->connection || p->banned) return true;

	// Set before connecting, because the transport is chosen while the connection is set up.
	p->supports_utp = true;
	t->connect_to_peer(p, true);
	t->update_want_peers();
	// The attempt may have left no connection, so the pointer is tested again.
	if (p->connection) p->connection->set_holepunch_mode();
	return true;
}

std::vector<udp::endpoint> udp_hole_introducer::introducers() const
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	return m_introducers;
}

void udp_hole_introducer::send(std::shared_ptr<udp_overlapped>& packet)
{
	error_code ec;
	// A send error goes no further than ec; for a keepalive the next second brings another try.
	m_ses.send_hole_datagram(packet->endpoint
		, span<char const>(packet->buffer.data(), packet->length), ec);
}

namespace aux {

bool session_impl::add_hole_server(udp::endpoint const& ep)
{
	bool const added = m_introducer.add_introducer(ep);
	// Once running, the result tells only whether the endpoint was added; before that, the first
	// accepted endpoint starts the timer.
	if (m_introducer.started()) return added;
	if (!added) return false;
	int const port = listen_port();
	m_introducer.start(port);
	return true;
}

void session_impl::send_hole_datagram(udp::endpoint const& ep, span<char const> p
	, error_code& ec)
{
	// the first plain UDP socket of the destination's family that can route
	// to it, or failing that the first of its family
	std::shared_ptr<listen_socket_t> chosen;
	for (auto const& s : m_listen_sockets)
	{
		if (!s->udp_sock || s->ssl == transport::ssl) continue;
		if (s->local_endpoint.address().is_v4() != ep.address().is_v4()) continue;
		if (s->can_route(ep.address())) { chosen = s; break; }
		if (!chosen) chosen = s;
	}
	if (!chosen)
	{
		// Without a socket of that family nothing is sent, and the caller learns it from ec.
		ec = boost::asio::error::bad_descriptor;
		return;
	}
	chosen->udp_sock->sock.send(ep, p, ec, {});
}

bool session_impl::offer_hole_datagram(udp::endpoint const& from, span<char const> buf)
{
	if (!m_introducer.started()) return false;
	if (!hole::is_introducer_datagram(buf.data(), int(buf.size()))) return false;
	return m_introducer.incoming_packet(buf.data(), int(buf.size()), from);
}

}  // namespace aux

void session_handle::add_hole_server(std::string const& address_text, int const port)
{
	// a numeric address only: host names are not resolved
	address const a = make_address(address_text);
	// a value that is no 16-bit port is refused, not cut to one; port 0 is
	// dropped with the other unusable endpoints on the network thread
	if (port < 0 || port > 65535) aux::throw_ex<system_error>(errors::invalid_port);
	udp::endpoint const ep(a, std::uint16_t(port));
	std::shared_ptr<aux::session_impl> s = m_impl.lock();
	if (!s) aux::throw_ex<system_error>(errors::invalid_session_handle);
	// The captured shared_ptr keeps the session alive until the network thread has run the call,
	// whose result is not reported back.
	post(s->get_context(), [s, ep] { s->add_hole_server(ep); });
}

}  // namespace libtorrent
