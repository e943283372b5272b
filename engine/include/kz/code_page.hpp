// Code pages of torrent metadata: torrent files may store the torrent name
// and file paths in a local code page and declare it in a "codepage" or
// "encoding" key. Names inside the engine are UTF-8; these helpers bring the
// declared text there, passing through the system's ANSI code page.
#pragma once

#include <string>

namespace libtorrent {

class bdecode_node;
class torrent_info;

// Code-page numbers with a meaning of their own.
constexpr int code_page_utf8 = 65001;
constexpr int code_page_ansi = 0;       // the system's ANSI code page
constexpr int code_page_ansi_alt = -1;  // taken like code_page_ansi

// The code page that `dict` declares in its "codepage" (integer) or
// "encoding" (name) key; `default_code_page` when it declares none.
int detect_code_page(bdecode_node const& dict, int default_code_page);

// The code page that an "encoding" name stands for; `default_code_page`
// for a name that is not known.
int code_page_of_encoding(std::string const& encoding, int default_code_page);

// One conversion of `text` (its first `length` bytes; -1: up to the first
// NUL) from `code_page` through UTF-16 into the system's ANSI code page.
// Returns the number of UTF-16 units produced; `out` is written only when
// that is above 0. 0 at once for empty text or code page 0.
int convert_from_code_page(std::string const& text, int code_page
	, std::string& out, int length = -1);

// `text` in the system's ANSI code page: converted from `code_page`, else
// from the OEM code page, else from UTF-8; unchanged when all of them fail
// or when the code page is 0 or -1.
std::string convert_name_encoding(std::string const& text, int code_page);

// A name or path element from a plain "name" or "path" key in UTF-8, read
// with `code_page` in force; unchanged for UTF-8.
std::string name_element_to_utf8(std::string const& element, int code_page);

// Gives the torrent's root folder the name `new_root` (UTF-8): every file
// path's first element, or the whole path of a file without a folder.
// False for an empty name; nothing changes when the first file's root
// already has that name.
bool rename_root_folder(torrent_info& info, std::string const& new_root);

}  // namespace libtorrent
