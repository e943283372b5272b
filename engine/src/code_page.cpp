// Code pages of torrent metadata: detection from the torrent's keys and the
// conversion of names and path elements to UTF-8.
#include "libtorrent/bdecode.hpp"
#include "libtorrent/torrent_info.hpp"
#include "libtorrent/file_storage.hpp"

#include <windows.h>

#include <cstdint>

#include "kz/code_page.hpp"

namespace libtorrent {

namespace {

// Only ASCII letters are folded, so the result does not depend on the locale and all other bytes
// must match exactly.
bool equal_no_case(std::string const& a, char const* b)
{
	std::size_t i = 0;
	for (; i < a.size() && b[i] != '\0'; ++i)
	{
		char x = a[i];
		char y = b[i];
		if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
		if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
		if (x != y) return false;
	}
	// Both texts must end together: "GB" against "GBK" stops at i = 2 with 'K' left over, which is
	// no match.
	return i == a.size() && b[i] == '\0';
}

bool begins_no_case(std::string const& a, char const* prefix)
{
	std::string const p(prefix);
	return a.size() >= p.size() && equal_no_case(a.substr(0, p.size()), prefix);
}

// An unsigned decimal after optional blanks; false without any digit.
bool read_number(std::string const& s, std::uint32_t& out)
{
	std::size_t i = 0;
	while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
	if (i == s.size() || s[i] < '0' || s[i] > '9') return false;
	std::uint32_t v = 0;
	// Reading stops at the first non-digit and ignores the rest, so "1252 x" gives 1252. Large
	// values wrap modulo 2^32.
	for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
		v = v * 10 + std::uint32_t(s[i] - '0');
	out = v;
	return true;
}

struct encoding_name { char const* name; int code_page; };

encoding_name const encoding_names[] = {
	{"UTF-8", 65001},
	{"UTF8", 65001},
	{"ANSI", 0},
	{"BIG5", 950},
	{"Korean", 949},
	{"UHC", 949},
	{"Chinese", 936},
	{"GB2312", 936},
	{"GBK", 936},
	{"Japanese", 932},
	{"Shift-JIS", 932},
};

// The first call measures and the second fills. The length is passed explicitly, so no terminating
// zero is counted or written. Empty text returns early because the system call treats a zero
// length as an error.
std::wstring to_wide(std::string const& text, UINT code_page)
{
	if (text.empty()) return {};
	int const n = ::MultiByteToWideChar(code_page, 0, text.data(), int(text.size())
		, nullptr, 0);
	if (n <= 0) return {};
	std::wstring out(std::size_t(n), L'\0');
	::MultiByteToWideChar(code_page, 0, text.data(), int(text.size()), &out[0], n);
	return out;
}

std::string from_wide(std::wstring const& text, UINT code_page)
{
	if (text.empty()) return {};
	int const n = ::WideCharToMultiByte(code_page, 0, text.data(), int(text.size())
		, nullptr, 0, nullptr, nullptr);
	if (n <= 0) return {};
	std::string out(std::size_t(n), '\0');
	::WideCharToMultiByte(code_page, 0, text.data(), int(text.size()), &out[0], n
		, nullptr, nullptr);
	return out;
}

}  // namespace

// A table name wins over the prefix forms. After a prefix the number itself is the code page:
// "windows-1251" gives 1251 and "CP866" gives 866, while "CP0" and "CPx" fall back to the default.
int code_page_of_encoding(std::string const& encoding, int const default_code_page)
{
	if (encoding.size() < 3) return default_code_page;
	for (auto const& e : encoding_names)
		if (equal_no_case(encoding, e.name)) return e.code_page;

	std::string rest;
	if (begins_no_case(encoding, "Windows-")) rest = encoding.substr(8);
	else if (begins_no_case(encoding, "CP")) rest = encoding.substr(2);
	else return default_code_page;

	std::uint32_t n = 0;
	if (read_number(rest, n) && n != 0) return int(n);
	return default_code_page;
}

int detect_code_page(bdecode_node const& dict, int const default_code_page)
{
	if (dict.type() != bdecode_node::dict_t) return default_code_page;
	bdecode_node const cp = dict.dict_find_int("codepage");
	if (cp)
	{
		// Only the low 32 bits count, so -2 and 4294967294 both become -2, which means no code
		// page and lets "encoding" decide. Any other value, 0 included, wins over "encoding".
		int const v = int(std::uint32_t(std::uint64_t(cp.int_value())));
		if (v != -2) return v;
	}
	bdecode_node const enc = dict.dict_find_string("encoding");
	std::string const name = enc ? std::string(enc.string_value()) : std::string();
	return code_page_of_encoding(name, default_code_page);
}

// Converts through UTF-16 into the system's ANSI code page, not UTF-8. The result counts UTF-16
// units, not bytes of `out`; on 0 `out` is left untouched. A negative length reads up to the first
// zero byte, and one beyond the text is cut to its size.
int convert_from_code_page(std::string const& text, int const code_page
	, std::string& out, int const length)
{
	if (text.empty() || code_page == 0) return 0;
	std::size_t n = text.size();
	if (length < 0)
	{
		std::size_t const nul = text.find('\0');
		if (nul != std::string::npos) n = nul;
	}
	else if (std::size_t(length) < n)
	{
		n = std::size_t(length);
	}
	if (n == 0) return 0;
	int const units = ::MultiByteToWideChar(UINT(code_page), 0, text.data(), int(n)
		, nullptr, 0);
	if (units <= 0) return 0;
	std::wstring wide(std::size_t(units), L'\0');
	::MultiByteToWideChar(UINT(code_page), 0, text.data(), int(n), &wide[0], units);
	out = from_wide(wide, CP_ACP);
	return units;
}

// Tries the given code page, then the system's OEM one, then UTF-8; the first that yields any
// units wins. If all fail the text comes back unchanged.
std::string convert_name_encoding(std::string const& text, int const code_page)
{
	if (text.empty() || code_page == code_page_ansi || code_page == code_page_ansi_alt)
		return text;
	std::string out;
	if (convert_from_code_page(text, code_page, out) > 0) return out;
	if (convert_from_code_page(text, int(::GetOEMCP()), out) > 0) return out;
	if (convert_from_code_page(text, code_page_utf8, out) > 0) return out;
	return text;
}

std::string name_element_to_utf8(std::string const& element, int const code_page)
{
	if (code_page == code_page_utf8 || element.empty()) return element;
	std::string const ansi = convert_name_encoding(element, code_page);
	// convert_name_encoding leaves ANSI bytes, so a second trip through UTF-16 is needed to reach
	// UTF-8.
	std::string const utf8 = from_wide(to_wide(ansi, CP_ACP), CP_UTF8);
	// nothing that came out empty replaces a name
	if (utf8.empty()) return element;
	return utf8;
}

bool rename_root_folder(torrent_info& info, std::string const& new_root)
{
	if (new_root.empty()) return false;
	file_storage const& files = info.files();
	for (file_index_t i{0}; i < files.end_file(); ++i)
	{
		std::string const path = files.file_path(i);
		std::size_t sep = path.find('/');
		// A separator at position 0 would leave an empty root, so it does not count.
		if (sep == std::string::npos || sep < 1)
		{
			sep = path.find('\\');
			if (sep == std::string::npos || sep < 1) sep = std::string::npos;
		}
		if (i == file_index_t{0})
		{
			std::string const root = sep == std::string::npos ? path : path.substr(0, sep);
			// The first file's root stands for the whole torrent: if it already matches, nothing
			// is renamed.
			if (root == new_root) return true;
		}
		// With new_root "new", "old/a/b.txt" becomes "new/a/b.txt"; a path without a separator is
		// replaced whole.
		info.rename_file(i, sep == std::string::npos ? new_root : new_root + path.substr(sep));
	}
	return true;
}

}  // namespace libtorrent
