#include "libtorrent/peer_connection.hpp"

#include "libtorrent/aux_/session_impl.hpp"
#include "libtorrent/aux_/socket_type.hpp"
#include "libtorrent/bt_peer_connection.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/torrent_peer.hpp"

#include "kz/connect_traversal.hpp"
#include "kz/hole_introducer.hpp"

namespace libtorrent {

void peer_connection::on_program_connect_failed(error_code const& e
	, std::shared_ptr<torrent> const& t)
{
	torrent_peer* const pi = m_peer_info;
	if (pi == nullptr)
	{
		disconnect(e, operation_t::connect, failure);
		return;
	}

	bool const utp = aux::is_utp(m_socket);
	bool const utp_capable = pi->supports_utp || pi->confirmed_supports_utp;
	bool const outgoing_utp = m_settings.get_bool(settings_pack::enable_outgoing_utp);

	pi->tcp_failed = true;

	// a first TCP failure: try uTP at once, without counting a failure
	if (!utp && !pi->traversal_tried && outgoing_utp && utp_capable && !m_holepunch_mode)
	{
		fast_reconnect(true);
		disconnect(e, operation_t::connect, normal);
		if (t)
		{
			// the torrent may be iterating over its connections: connect once
			// the current handler is done. The connection has let go of its
			// entry by then, so the entry is looked up again by its endpoint.
			std::weak_ptr<torrent> weak_t = t;
			tcp::endpoint const ep = remote();
			post(m_ses.get_context(), [weak_t, ep]()
			{
				std::shared_ptr<torrent> tor = weak_t.lock();
				if (!tor) return;
				auto const range = tor->find_peers(ep.address());
				for (auto i = range.first; i != range.second; ++i)
				{
					torrent_peer* entry = *i;
					if (entry->port != ep.port()) continue;
					if (entry->connection == nullptr && !entry->banned)
						tor->connect_to_peer(entry, true);
					return;
				}
			});
		}
		return;
	}

	if (m_holepunch_mode) fast_reconnect(true);

	// a uTP failure: ask for NAT traversal, once until the peer is learned
	// of again
	if (utp && !pi->traversal_tried && outgoing_utp && pi->supports_holepunch
		&& utp_capable && !m_holepunch_mode)
	{
#ifndef TORRENT_DISABLE_EXTENSIONS
		if (t)
		{
			if (bt_peer_connection* p = t->find_introducer(remote()))
				p->write_holepunch_msg(bt_peer_connection::hp_message::rendezvous, remote());
		}
#endif
		auto& intro = static_cast<aux::session_impl&>(m_ses).hole_introducer();
		if (t && intro.started())
			intro.request_introduction(t->info_hash().get_best(), remote());
		pi->traversal_tried = true;
		disconnect(e, operation_t::connect, failure);
		return;
	}

	// the transport of the next attempt
	if (pi->traversal_tried || utp)
	{
		if (pi->supports_utp)
		{
			if (!m_holepunch_mode)
			{
				pi->supports_utp = false;
				pi->tcp_failed = false;
				pi->traversal_tried = true;
			}
		}
		else
		{
			pi->supports_utp = true;
			pi->traversal_tried = false;
		}
	}
	else if (!pi->supports_utp)
	{
		pi->supports_utp = true;
		pi->traversal_tried = false;
	}

	disconnect(e, operation_t::connect, failure);
}

}  // namespace libtorrent
