// The files of one POSIX-style storage, kept open between its reads and
// writes. Opening and closing a file for every 16 KiB block cost more than
// the block's read or write itself (under Wine each open and each close is
// a round trip to the wineserver).
#include "kz/storage_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cwchar>

#include "libtorrent/error_code.hpp"
#include "libtorrent/operations.hpp"

#ifdef TORRENT_WINDOWS
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace libtorrent {
namespace aux {

storage_files::~storage_files()
{
	close_all();
}

FILE* storage_files::find(file_index_t const index, bool const write)
{
	for (entry& e : m_files)
	{
		if (e.index != index) continue;
		if (write && !e.write) return nullptr;
		e.used = ++m_clock;
		return e.file;
	}
	return nullptr;
}

void storage_files::keep(file_index_t const index, bool const write, FILE* const f)
{
	auto const same = std::find_if(m_files.begin(), m_files.end()
		, [index](entry const& e) { return e.index == index; });
	if (same != m_files.end())
	{
		if (same->file != f) ::fclose(same->file);
		m_files.erase(same);
	}
	if (int(m_files.size()) >= max_open)
	{
		auto const oldest = std::min_element(m_files.begin(), m_files.end()
			, [](entry const& a, entry const& b) { return a.used < b.used; });
		::fclose(oldest->file);
		m_files.erase(oldest);
	}
	m_files.push_back(entry{index, write, f, ++m_clock});
}

void storage_files::close_all()
{
	for (entry const& e : m_files) ::fclose(e.file);
	m_files.clear();
}

#ifdef TORRENT_WINDOWS
namespace {

int errno_of(DWORD const error)
{
	switch (error)
	{
		case ERROR_FILE_NOT_FOUND:
		case ERROR_PATH_NOT_FOUND:
		case ERROR_INVALID_DRIVE:
		case ERROR_BAD_NETPATH:
		case ERROR_BAD_NET_NAME:
		case ERROR_INVALID_NAME:
		case ERROR_FILENAME_EXCED_RANGE:
			return ENOENT;
		case ERROR_ACCESS_DENIED:
		case ERROR_SHARING_VIOLATION:
		case ERROR_LOCK_VIOLATION:
		case ERROR_WRITE_PROTECT:
		case ERROR_CURRENT_DIRECTORY:
			return EACCES;
		case ERROR_FILE_EXISTS:
		case ERROR_ALREADY_EXISTS:
			return EEXIST;
		case ERROR_TOO_MANY_OPEN_FILES:
			return EMFILE;
		case ERROR_DISK_FULL:
		case ERROR_HANDLE_DISK_FULL:
			return ENOSPC;
		case ERROR_NOT_ENOUGH_MEMORY:
		case ERROR_OUTOFMEMORY:
			return ENOMEM;
		default:
			return EINVAL;
	}
}

}  // namespace

FILE* open_storage_file(std::wstring const& path, wchar_t const* const mode)
{
	bool const create = mode[0] == L'w';
	bool const write = create || std::wcschr(mode, L'+') != nullptr;
	HANDLE const h = ::CreateFileW(path.c_str()
		, write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ
		, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr
		, create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
	{
		errno = errno_of(::GetLastError());
		return nullptr;
	}
	// what the handle may do is its access: the descriptor only carries it
	int const fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
	if (fd == -1)
	{
		int const e = errno;
		::CloseHandle(h);
		errno = e;
		return nullptr;
	}
	FILE* const f = ::_fdopen(fd, write ? "r+b" : "rb");
	if (f == nullptr)
	{
		int const e = errno;
		::_close(fd);
		errno = e;
		return nullptr;
	}
	std::setvbuf(f, nullptr, _IONBF, 0);
	return f;
}
#else
FILE* open_storage_file(std::string const& path, char const* const mode)
{
	FILE* const f = std::fopen(path.c_str(), mode);
	if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
	return f;
}
#endif

file_pointer kept_file_at(FILE* const f, file_index_t const index
	, std::int64_t const offset, storage_error& ec)
{
	// a kept file is wherever its last read or write left it
	if (portable_fseeko(f, offset, SEEK_SET) != 0)
	{
		ec.ec.assign(errno, generic_category());
		ec.file(index);
		ec.operation = operation_t::file_seek;
		return file_pointer{};
	}
	return file_pointer{f, file_pointer::borrowed};
}

}  // namespace aux
}  // namespace libtorrent
