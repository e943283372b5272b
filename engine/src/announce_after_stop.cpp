// A torrent that is paused and resumed straight away, as the finish step
// does, announces "stopped" and then wants to announce "started". The
// started announce is held back while the stopped one is under way, and the
// answer to the stopped one then puts the next announce a whole interval
// away (half an hour at many trackers): for that long the tracker does not
// list a torrent that is seeding. Once the stopped announce is answered (or
// has failed), the torrent announces again at once.
#include "libtorrent/torrent.hpp"
#include "libtorrent/aux_/time.hpp"

namespace libtorrent {

void torrent::announce_again_after_stop(tracker_request const& r
	, aux::announce_infohash& a)
{
	if (r.event != event_t::stopped) return;
	// still stopped, or on its way out: the stopped announce was the last
	if (!m_announcing || m_abort || is_paused()) return;
	time_point32 const now = aux::time_now32();
	a.next_announce = now;
	a.min_announce = now;
}

}  // namespace libtorrent
