// Web-seed rules: retry schedule, file-name forms, whole-piece requests and
// the request headers of web-seed connections.
#include "libtorrent/web_peer_connection.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/torrent_info.hpp"
#include "libtorrent/string_util.hpp"
#include "libtorrent/aux_/escape_string.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kz/web_seed.hpp"

namespace libtorrent {

char const web_seed_user_agent[] = "Mozilla/4.0 (compatible; MSIE 6.0; "
	"Windows NT 5.1; SV1; POTU(RR:27082316:0:5205253); .NET CLR 1.0.3705; "
	".NET CLR 2.0.50727; .NET CLR 1.1.FDM)";

namespace {

constexpr int long_wait = 300;
// the longest wait a server's Retry-After can ask for: an entry's next
// attempt is counted in 32-bit seconds of the engine's clock, and a wait
// near their limit would land in the past and have the seed asked again
// at once, over and over
constexpr int longest_wait = 24 * 60 * 60;
constexpr int whole_piece_bytes = 32 * 1024 * 1024;

}  // namespace

web_seed_retry web_seed_failed_reply(int const status, int const retry_after
	, int const retry_count)
{
	if (status >= 400 && status <= 499)
	{
		int const wait = (retry_after > 0 || retry_count >= 5) ? long_wait : retry_count;
		int const next = retry_count < INT_MAX ? retry_count + 1 : retry_count;
		return {wait, next};
	}
	return {retry_after > 0 ? std::min(retry_after, longest_wait) : long_wait, retry_count};
}

int parse_retry_after(std::string const& value)
{
	char const* p = value.c_str();
	while (*p == ' ' || *p == '\t') ++p;
	char* end = nullptr;
	errno = 0;
	long const v = std::strtol(p, &end, 10);
	if (end == p) return 0;
	if (errno == ERANGE || v > INT_MAX) return INT_MAX;
	if (v < INT_MIN) return INT_MIN;
	return int(v);
}

std::string web_seed_ansi_path(std::string const& utf8_path)
{
	if (utf8_path.empty()) return {};
	int const n = ::MultiByteToWideChar(CP_UTF8, 0, utf8_path.data()
		, int(utf8_path.size()), nullptr, 0);
	if (n <= 0) return {};
	std::wstring wide(std::size_t(n), L'\0');
	::MultiByteToWideChar(CP_UTF8, 0, utf8_path.data(), int(utf8_path.size())
		, &wide[0], n);
	int const m = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), n
		, nullptr, 0, nullptr, nullptr);
	if (m <= 0) return {};
	std::string ansi(std::size_t(m), '\0');
	::WideCharToMultiByte(CP_ACP, 0, wide.data(), n, &ansi[0], m, nullptr, nullptr);
	std::replace(ansi.begin(), ansi.end(), '\\', '/');
	return ansi;
}

std::string web_seed_name_form(std::string const& ansi_path, int const retry_count)
{
	if (retry_count % 2 == 0) return escape_path(ansi_path);
	return ansi_path;
}

std::string web_seed_file_name(std::string const& utf8_path, int const retry_count)
{
	return web_seed_name_form(web_seed_ansi_path(utf8_path), retry_count);
}

int web_seed_whole_pieces(int const piece_length)
{
	if (piece_length <= 0) return 0;
	return whole_piece_bytes / piece_length;
}

void web_peer_connection::init_web_seed_rules(torrent const& t, web_seed_t const& web)
{
	m_retry_count = web.retry_count;

	torrent_info const& info = t.torrent_file();
	// the engine counts its preference in blocks: whole pieces adding up to
	// 32 MiB, or none (its rate rule) for pieces above 32 MiB
	int const pieces = web_seed_whole_pieces(info.piece_length());
	int const blocks_per_piece = (info.piece_length() + t.block_size() - 1) / t.block_size();
	prefer_contiguous_blocks(pieces * blocks_per_piece);

	if (info.num_files() != 1)
	{
		// handle incorrect .torrent files which are multi-file
		// but have web seeds not ending with a slash
		ensure_trailing_slash(m_path);
		ensure_trailing_slash(m_url);
		return;
	}

	// a single-file URL may name the folder only: the file's name as the
	// torrent gives it completes the target
	std::string const name = web_seed_file_name(
		info.orig_files().file_path(file_index_t(0)), m_retry_count);
	if (m_path.empty()) m_path = "/";
	if (m_path.back() == '/') m_path += name;
	if (!m_url.empty() && m_url.back() == '/') m_url += name;
}

std::string web_peer_connection::file_request_target(file_storage const& fs
	, file_index_t const index, bool const using_proxy) const
{
	std::string const path = fs.file_path(index);
	// through a proxy the target so far is m_url, already a proper URL
	if (using_proxy) return web_seed_file_name(path, m_retry_count);
	// the URL's own path takes the same form as the file's
	return web_seed_name_form(m_path + web_seed_ansi_path(path), m_retry_count);
}

void web_peer_connection::retry_after_failed_reply(torrent& t)
{
	web_seed_retry const r = web_seed_failed_reply(m_parser.status_code()
		, parse_retry_after(m_parser.header("retry-after")), m_retry_count);
	t.retry_web_seed(this, seconds32(r.wait), r.count);
	m_retry_decided = true;
}

bool web_peer_connection::cut_at_file_name(torrent const& t, file_index_t const file
	, std::string& location) const
{
	// the location names the file as this connection asked for it; what
	// comes before is the new base URL of the whole seed
	std::string const name = web_seed_file_name(
		t.torrent_file().orig_files().file_path(file), m_retry_count);
	std::size_t const i = location.rfind(name);
	if (i == std::string::npos) return false;
	location.resize(i);
	return true;
}

void web_peer_connection::replace_web_seed(torrent& t, std::string const& url
	, bool const no_local_ips)
{
	// the new entry starts with a retry count of its own, 0; a redirect to
	// where we were already asking drops the seed
	t.add_web_seed(url, web_seed_entry::url_seed, m_external_auth, m_extra_headers
		, torrent::ephemeral | (no_local_ips ? torrent::no_local_ips : web_seed_flag_t{}));
	t.remove_web_seed_conn(this, errors::redirecting, operation_t::bittorrent, normal);
	m_web = nullptr;
}

}  // namespace libtorrent
