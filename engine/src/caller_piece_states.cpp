// Piece states and complete files supplied by the caller of add_torrent:
// taken on trust, so that a caller who knows what is on disk skips the file
// check.
#include "libtorrent/add_torrent_params.hpp"
#include "libtorrent/file_storage.hpp"
#include "libtorrent/piece_picker.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/torrent_info.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kz/caller_piece_states.hpp"
#include "kz/throttle.hpp"

namespace libtorrent {

bool check_storage_only(add_torrent_params const* rd)
{
	return rd != nullptr && !rd->piece_states.empty();
}

void torrent::prepare_caller_states()
{
	// a torrent in seed mode has no picker: everything is had anyway
	if (has_picker() && !m_complete_files.empty())
		apply_complete_files(m_complete_files, m_piece_states);
	m_complete_files.clear();

	// the disk thread sees the add-torrent parameters, not the torrent
	if (m_add_torrent_params)
		m_add_torrent_params->piece_states = m_piece_states;
}

void torrent::apply_complete_files(std::vector<int>& complete_files
	, std::vector<int>& piece_states)
{
	file_storage const& fs = m_torrent_file->files();
	std::int64_t const piece_len = m_torrent_file->piece_length();

	for (int const index : complete_files)
	{
		if (index < 0 || index >= fs.num_files()) continue;
		file_index_t const file(index);
		std::int64_t const size = fs.file_size(file);
		// an empty file adds no block
		if (size <= 0) continue;

		peer_request const head = fs.map_file(file, 0
			, int(std::min(size, piece_len)));
		if (size <= piece_len)
		{
			mark_range_finished(head, piece_states);
			continue;
		}

		// the tail begins one byte into the file's last piece-length bytes,
		// and never before the end of the head's part of its piece
		std::int64_t const tail_start = std::max(size - piece_len + 1
			, std::int64_t(head.start) + head.length);
		if (tail_start >= size)
		{
			mark_range_finished(head, piece_states);
			continue;
		}
		peer_request const tail = fs.map_file(file, tail_start
			, int(size - tail_start));
		mark_range_finished(head, piece_states);
		mark_range_finished(tail, piece_states);
	}
}

void torrent::mark_range_finished(peer_request const& r
	, std::vector<int>& piece_states)
{
	int const first = static_cast<int>(r.piece);
	// without a state for the piece nothing is known about it: leave it to
	// be downloaded
	if (first < 0 || first >= int(piece_states.size())) return;
	if (piece_states[std::size_t(first)] == 0) return;
	if (!has_picker()) return;

	int const block = block_size();
	if (block <= 0) return;
	std::int64_t start = r.start;
	std::int64_t length = r.length;
	if (start % block != 0)
	{
		std::int64_t const skip = block - start % block;
		start += skip;
		length -= skip;
	}

	int const blocks_per_piece = m_torrent_file->piece_length() / block;
	piece_index_t piece = r.piece;
	int b = int(start / block);
	while (length >= block)
	{
		if (b == blocks_per_piece)
		{
			++piece;
			b = 0;
		}
		if (piece >= m_torrent_file->end_piece()) break;
		m_picker->mark_as_finished(piece_block(piece, b), nullptr);
		length -= block;
		++b;
	}
}

void torrent::apply_caller_piece_states()
{
	need_picker();

	// the marking loop yields the processor: one sleep per 3 x N + 1 pieces
	// and, between those, the rest of the time slice every 60 pieces
	throttle_state throttle(3 * g_throttleEvery.value(), g_throttleSleepMs.value());
	int const num_pieces = m_picker->num_pieces();
	for (int i = 0; i < num_pieces; ++i)
	{
		if (i < int(m_piece_states.size()) && m_piece_states[std::size_t(i)] == 0)
			m_picker->we_have(piece_index_t(i));
		if (!throttle.throttle_step() && i % 60 == 59)
			throttle_sleep(0);
	}
	m_piece_states.clear();
	update_gauge();

	// A piece whose every block was marked finished from complete files gets
	// no more blocks from peers, so nothing would ever check it: check it
	// now, as for the last block of a downloaded piece.
	std::vector<piece_index_t> full;
	for (auto const& dp : m_picker->get_download_queue())
	{
		if (!m_picker->have_piece(dp.index) && m_picker->is_piece_finished(dp.index))
			full.push_back(dp.index);
	}
	for (piece_index_t const p : full)
		verify_piece(p);
}

}  // namespace libtorrent
