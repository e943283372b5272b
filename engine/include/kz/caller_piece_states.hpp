// Piece states and complete files that the caller of add_torrent supplies.
//
// A torrent added with piece_states takes them on trust: its check of
// resume data only initialises the storage, the pieces whose state is 0 are
// marked as had and the torrent goes straight on to seeding or downloading.
// complete_files names files that are complete on disk; the whole blocks
// they contribute to pieces that are not yet complete are marked finished.
#pragma once

namespace libtorrent {

struct add_torrent_params;

// True when the check of resume data for these parameters is to initialise
// the storage only, without looking at any file or at the resume data: the
// caller supplied the torrent's piece states. `rd` may be null (a recheck).
bool check_storage_only(add_torrent_params const* rd);

}  // namespace libtorrent
