// The program's session defaults, its add-torrent fields on the torrent and
// the resume-save trigger.
#include "libtorrent/settings_pack.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/add_torrent_params.hpp"

#include <ctime>

#include "kz/settings.hpp"

namespace libtorrent {

// Only the settings named here are overwritten; the rest of the pack keeps what the caller put in
// it. A value the caller wants to differ must therefore be set after this call.
void program_default_settings(settings_pack& p)
{
	using sp = settings_pack;
	p.set_str(sp::user_agent, "kzbt/3.6.0.1");
	p.set_int(sp::request_timeout, 50);
	p.set_int(sp::max_out_request_queue, 250);
	p.set_int(sp::file_pool_size, 500);
	p.set_bool(sp::allow_multiple_connections_per_ip, true);
	p.set_int(sp::peer_connect_timeout, 7);
	p.set_int(sp::connection_speed, 120);
	p.set_bool(sp::send_redundant_have, false);
	p.set_bool(sp::rate_limit_ip_overhead, false);
	p.set_int(sp::max_queued_disk_bytes, 10 * 1024 * 1024);
	p.set_int(sp::send_buffer_watermark, 5 * 1024 * 1024);
	p.set_int(sp::send_buffer_watermark_factor, 10);
	// In this group of limits -1 stands for "no limit", so queueing holds back neither downloads
	// nor seeds by their number.
	p.set_int(sp::active_downloads, -1);
	p.set_int(sp::active_seeds, -1);
	p.set_int(sp::active_dht_limit, -1);
	p.set_int(sp::active_tracker_limit, -1);
	p.set_int(sp::active_lsd_limit, -1);
	p.set_int(sp::active_limit, -1);
	p.set_int(sp::peer_turnover_interval, 90);
	// the engine counts these two in percent
	p.set_int(sp::peer_turnover, 1);
	p.set_int(sp::peer_turnover_cutoff, 110);
	p.set_bool(sp::announce_to_all_tiers, true);
	p.set_int(sp::max_rejects, 30);
	p.set_bool(sp::strict_end_game_mode, false);
	p.set_int(sp::unchoke_slots_limit, 600);
	p.set_int(sp::connections_limit, 800);
	p.set_int(sp::utp_target_delay, 75);
	p.set_int(sp::mixed_mode_algorithm, sp::prefer_tcp);
	p.set_int(sp::listen_queue_size, 100);
	p.set_int(sp::dht_max_torrents, 3000);
	// With both triggers at 0, resume_save_due() is false whatever the time or the piece count, so
	// count_passed_piece() starts no save until one of them is set above 0.
	p.set_int(sp::resume_save_interval, 0);
	p.set_int(sp::resume_save_pieces, 0);
}

void torrent::init_program_fields(add_torrent_params const& p)
{
	m_use_custom_protocol = p.use_custom_protocol;
	m_compress_pieces = p.compress_pieces;
	m_custom_name = p.custom_name;
	m_status_file_path = p.status_file_path;
	m_piece_states = p.piece_states;
	m_complete_files = p.complete_files;
	// Starts both triggers from now, so the first interval runs from the adding of the torrent and
	// not from an earlier stamp.
	note_resume_save();
}

// Clears the time and the piece count together: a save set off by one trigger also restarts the
// other.
void torrent::note_resume_save()
{
	m_last_resume_save = std::int64_t(std::time(nullptr));
	m_pieces_since_save = 0;
}

// Either trigger is enough, and a value of 0 or less turns that trigger off. With an interval of
// 600 and a last save at second 1000, the answer turns true at second 1600.
bool torrent::resume_save_due() const
{
	int const interval = settings().get_int(settings_pack::resume_save_interval);
	int const pieces = settings().get_int(settings_pack::resume_save_pieces);
	if (interval > 0
		&& std::int64_t(std::time(nullptr)) - m_last_resume_save >= interval)
		return true;
	return pieces > 0 && m_pieces_since_save >= pieces;
}

// The time trigger is looked at here only when a piece passes, so an interval that runs out on an
// idle torrent waits for the next piece.
void torrent::count_passed_piece()
{
	// Counted before the check so that this piece is included: with a piece trigger of 4, the
	// fourth piece asks for the save.
	++m_pieces_since_save;
	if (resume_save_due()) save_resume_data({});
}

}  // namespace libtorrent
