// UDP NAT traversal through introducer hosts: keep-alives that hold a NAT
// mapping open towards each registered host, introduction requests after a
// failed uTP connect, and the hosts' introductions, which make the session
// connect to a peer at once. All datagrams go through the session's own UDP
// socket of its listen port.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "libtorrent/deadline_timer.hpp"
#include "libtorrent/error_code.hpp"
#include "libtorrent/sha1_hash.hpp"
#include "libtorrent/socket.hpp"

namespace libtorrent {

namespace aux { struct session_impl; }

// The introducer datagram: 39 bytes, big-endian integers.
namespace hole {
constexpr std::uint32_t magic1 = 0x10791982;
constexpr std::uint32_t magic2 = 0x10731988;
constexpr std::uint32_t introduce_request = 20;  // session to host
constexpr std::uint32_t introduce_connect = 21;  // host to session
constexpr std::uint8_t family_ipv4 = 0;
constexpr int datagram_size = 39;
constexpr int buffer_size = 512;

// offsets of the fields
constexpr int off_type = 8;
constexpr int off_family = 12;
constexpr int off_address = 13;
constexpr int off_port = 17;
constexpr int off_info_hash = 19;

// true when `len` bytes at `buf` are a datagram of the introducer's size
// that starts with the two magics
bool is_introducer_datagram(char const* buf, int len);
}  // namespace hole

// One outgoing datagram, freed once sent.
struct udp_overlapped
{
	udp_overlapped() : buffer(hole::buffer_size, 0) {}

	udp::endpoint endpoint;
	int length = 0;
	std::vector<char> buffer;
};

class udp_hole_introducer
{
public:
	explicit udp_hole_introducer(aux::session_impl& ses);
	virtual ~udp_hole_introducer();
	udp_hole_introducer(udp_hole_introducer const&) = delete;
	udp_hole_introducer& operator=(udp_hole_introducer const&) = delete;

	// registers a host; false for the unspecified address, port 0 or a host
	// already registered
	bool add_introducer(udp::endpoint const& ep);

	// starts the one-second keep-alive, once; the port is not used
	bool start(int listen_port);

	// ends the keep-alive for good
	void stop();

	bool started() const { return m_started; }

	// asks every registered host to introduce `peer` for the torrent
	// `info_hash`. Only IPv4 peers can be named.
	void request_introduction(sha1_hash const& info_hash, tcp::endpoint const& peer);

	// offers a received datagram; true when it was an introduction from a
	// registered host and has been taken
	bool incoming_packet(char const* buf, int len, udp::endpoint const& from);

	// the registered hosts, in the order of registration
	std::vector<udp::endpoint> introducers() const;

	// sends the first `length` bytes of the packet to its endpoint through
	// the session's UDP socket; send errors are ignored
	virtual void send(std::shared_ptr<udp_overlapped>& packet);

private:
	void send_introduce_request(sha1_hash const& info_hash, tcp::endpoint const& peer
		, udp::endpoint const& introducer);
	bool on_introduce_connect(udp::endpoint const& from);
	void on_keepalive_timer(error_code const& ec);
	void arm_keepalive();

	mutable std::recursive_mutex m_mutex;
	aux::session_impl& m_ses;
	deadline_timer m_keepalive_timer;
	std::vector<udp::endpoint> m_introducers;
	int m_recv_length = 0;
	std::vector<char> m_recv_buffer;
	bool m_started = false;
	// a timer that has already fired cannot be cancelled: its handler still
	// runs, and must not send or arm again after a stop
	bool m_stopped = false;
};

}  // namespace libtorrent
