// The files of one POSIX-style storage, kept open between its reads and
// writes in place of being opened and closed for every block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libtorrent/aux_/file_pointer.hpp"
#include "libtorrent/units.hpp"

namespace libtorrent {

struct storage_error;

namespace aux {

class storage_files
{
public:
	// files open at once for one storage; the least recently used one is
	// closed to make room
	static constexpr int max_open = 8;

	storage_files() = default;
	~storage_files();
	storage_files(storage_files const&) = delete;
	storage_files& operator=(storage_files const&) = delete;

	// The file kept open for `index`, when it was opened for writing or
	// `write` is false; nullptr otherwise.
	FILE* find(file_index_t index, bool write);

	// Keeps `f`, just opened for `index`. It takes the place of a file kept
	// for the same index.
	void keep(file_index_t index, bool write, FILE* f);

	// Closes every kept file: before the files are moved, renamed or
	// deleted, and when the storage releases them (a finished download
	// keeps no file open for writing).
	void close_all();

private:
	struct entry
	{
		file_index_t index;
		bool write;
		FILE* file;
		std::uint64_t used;
	};
	std::vector<entry> m_files;
	std::uint64_t m_clock = 0;
};

// Opens a storage file in the mode of fopen's "rb", "rb+" or "wb+",
// unbuffered: every read and write of a block goes to the file as it is,
// whatever else has the file open. On Windows the file is shared for
// reading, writing and deleting, as the engine's own file pool opens its
// files, so that a file kept open does not keep others from renaming or
// deleting it. nullptr with errno set when the file cannot be opened.
#ifdef TORRENT_WINDOWS
FILE* open_storage_file(std::wstring const& path, wchar_t const* mode);
#else
FILE* open_storage_file(std::string const& path, char const* mode);
#endif

// A kept file, positioned at `offset`; on failure an empty pointer, and
// `ec` says why.
file_pointer kept_file_at(FILE* f, file_index_t index, std::int64_t offset
	, storage_error& ec);

}  // namespace aux
}  // namespace libtorrent
