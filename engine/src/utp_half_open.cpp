// The bound on incoming uTP connections that are half-open: their remote end
// has sent a SYN and nothing since. A SYN costs its sender nothing and its
// source address may be forged, yet each one that is taken becomes a peer
// connection that holds a connection slot until its handshake times out.
// Keeping only the newest few per address and in all leaves the slots to
// peers that answer.
#include <algorithm>

#include "libtorrent/aux_/session_impl.hpp"
#include "libtorrent/aux_/utp_stream.hpp"
#include "libtorrent/error_code.hpp"
#include "libtorrent/peer_connection.hpp"

namespace libtorrent {
namespace aux {

namespace {

utp_socket_impl* utp_impl(peer_connection& c)
{
	auto* s = boost::get<utp_stream>(&c.get_socket());
	return s ? s->get_impl() : nullptr;
}

// still waiting for anything from the remote end but its SYN
bool half_open(peer_connection& c)
{
	if (c.is_disconnecting()) return false;
	utp_socket_impl* impl = utp_impl(c);
	return impl != nullptr && !impl->confirmed();
}

}  // namespace

void session_impl::admit_half_open_utp(std::shared_ptr<peer_connection> const& c)
{
	auto& list = m_half_open_utp;
	list.erase(std::remove_if(list.begin(), list.end()
		, [](std::weak_ptr<peer_connection> const& w)
		{
			auto p = w.lock();
			return !p || !half_open(*p);
		}), list.end());

	int const limit = m_settings.get_int(settings_pack::connections_limit);
	int const total = std::max(1, std::min(half_open_utp_total, limit / 2));
	int const per_address = std::min(half_open_utp_per_address, total);

	address const from = c->remote().address();
	auto const same_address = [&](std::weak_ptr<peer_connection> const& w)
	{
		auto p = w.lock();
		return p && p->remote().address() == from;
	};

	auto victim = list.end();
	if (std::count_if(list.begin(), list.end(), same_address) >= per_address)
		victim = std::find_if(list.begin(), list.end(), same_address);
	else if (int(list.size()) >= total)
		victim = list.begin();

	if (victim != list.end())
	{
		std::shared_ptr<peer_connection> old = victim->lock();
		list.erase(victim);
		if (old)
		{
			// the socket goes at once, without a FIN to a source that may
			// never have sent the SYN
			if (utp_socket_impl* impl = utp_impl(*old)) impl->abort();
			old->disconnect(errors::too_many_connections, operation_t::bittorrent);
		}
	}

	if (half_open(*c)) list.push_back(c);
}

}  // namespace aux
}  // namespace libtorrent
