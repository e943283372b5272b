// The program's rules for web seeds: the retry schedule of an entry, the
// form of file names in request targets, the size of whole-piece requests
// and the fixed User-Agent.
#pragma once

#include <string>

namespace libtorrent {

// Sent on the first request of every web-seed connection, URL seeds and
// HTTP seeds alike; the session's user_agent is never sent to them.
extern char const web_seed_user_agent[];

// The wait before the next attempt of an entry, in seconds, and the
// entry's next retry count, after a reply whose status is not accepted.
struct web_seed_retry
{
	int wait;
	int count;
};

// Client errors (400 to 499) raise the count and wait a growing time (0 on
// the first failure, which retry_web_seed turns into urlseed_wait_retry);
// other failures keep the count and wait for the server's Retry-After (at
// most a day) or 300 seconds.
web_seed_retry web_seed_failed_reply(int status, int retry_after, int retry_count);

// A Retry-After header value read as a decimal integer (leading blanks
// and a sign allowed); 0 when it is missing or not a number.
int parse_retry_after(std::string const& value);

// A UTF-8 path of the torrent's file list in the system's ANSI code page,
// with '/' separators; empty when it does not convert.
std::string web_seed_ansi_path(std::string const& utf8_path);

// The form of a request path for a connection with retry count
// `retry_count`: percent-escaped on even counts, raw on odd ones.
std::string web_seed_name_form(std::string const& ansi_path, int retry_count);

// Both steps: the file name as a connection with this count requests it.
std::string web_seed_file_name(std::string const& utf8_path, int retry_count);

// Whole pieces a URL-seed connection asks for at once, to add up to
// 32 MiB; 0 (pieces above 32 MiB) leaves it to the engine's rate rule.
int web_seed_whole_pieces(int piece_length);

}  // namespace libtorrent
