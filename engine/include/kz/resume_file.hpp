// The program's resume file: a bencoded record tagged "kzbt resume file"
// that the engine writes itself into a torrent's status file, and reads
// back into add-torrent parameters.
#pragma once

#include <string>

#include "libtorrent/add_torrent_params.hpp"
#include "libtorrent/entry.hpp"
#include "libtorrent/error_code.hpp"
#include "libtorrent/sha1_hash.hpp"
#include "libtorrent/span.hpp"
#include "libtorrent/torrent_info.hpp"

namespace libtorrent {

// The tag and the versions written into every resume file.
extern char const* const kz_resume_file_tag;   // "kzbt resume file"
extern char const* const kz_resume_kzbt_version; // "3.6.0.1"

// Writes `rd` bencoded to the file `path`, creating its folder when missing.
// The file is replaced whole: the record goes to a temporary file beside it,
// which then takes the status file's place, so a failure or a crash leaves
// either the previous file or the new one, never a part of one. False on
// any failure.
TORRENT_EXPORT bool write_status_file(std::wstring path, entry const& rd);

// Creates the folder `path` with all its missing parents. 0 on success (also
// when it exists), E_INVALIDARG for a null path or one that begins with a
// backslash (UNC paths are not handled), otherwise the Win32 error as an
// HRESULT.
TORRENT_EXPORT long create_directories_w(wchar_t const* path);

// Parses the content of a status file into add-torrent parameters for the
// torrent `ti`. `ec` is invalid_file_tag when the record is not the
// program's, missing_info_hash or mismatching_info_hash for a record of
// another torrent, invalid_blocks_per_piece, missing_pieces or
// invalid_piece_index when its counts do not fit the torrent, or the parse
// error; the parameters are then empty.
TORRENT_EXPORT add_torrent_params read_status_file_data(span<char const> buffer
	, error_code& ec, torrent_info const& ti);

}  // namespace libtorrent
