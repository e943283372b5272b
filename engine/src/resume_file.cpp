// The program's resume file: the record a torrent writes into its status
// file, the writing of that file and the reading of it at add time.
#include "libtorrent/torrent.hpp"
#include "libtorrent/add_torrent_params.hpp"
#include "libtorrent/alert_types.hpp"
#include "libtorrent/aux_/alert_manager.hpp"
#include "libtorrent/aux_/session_interface.hpp"
#include "libtorrent/aux_/time.hpp"
#include "libtorrent/bdecode.hpp"
#include "libtorrent/bencode.hpp"
#include "libtorrent/peer_list.hpp"
#include "libtorrent/piece_picker.hpp"
#include "libtorrent/torrent_info.hpp"
#include "libtorrent/torrent_peer.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>

#include "kz/resume_file.hpp"
#include "kz/throttle.hpp"

namespace libtorrent {

// The reader refuses a file whose "file-format" differs from this tag, so changing it makes
// existing files unreadable.
char const* const kz_resume_file_tag = "kzbt resume file";
char const* const kz_resume_kzbt_version = "3.6.0.1";

namespace {

// Keeps the low 24 bits. A count of -1 becomes 0xffffff, which the reader turns back into -1.
std::int64_t mask24(std::int64_t v) { return v & 0xffffff; }

// Seconds since a point in time of the engine's 32-bit clock, held to what a
// 16-bit counter can say; 0 for a point that never was set.
std::int64_t seconds_since16(time_point32 t)
{
	if (t.time_since_epoch().count() == 0) return 0;
	std::int64_t const s = total_seconds(aux::time_now32() - t);
	// An age of 70000 seconds is stored as 65535, and a point in the future as 0.
	return std::max(std::int64_t(0), std::min(s, std::int64_t(0xffff)));
}

// Writes the compact form, address bytes and then the port with its high byte first: 6 bytes for
// IPv4, 18 for IPv6. read_endpoints() relies on this fixed size, so the two families need separate
// strings.
void append_endpoint(std::string& out, address const& a, std::uint16_t port)
{
	if (a.is_v4())
	{
		auto const b = a.to_v4().to_bytes();
		out.append(reinterpret_cast<char const*>(b.data()), b.size());
	}
	else
	{
		auto const b = a.to_v6().to_bytes();
		out.append(reinterpret_cast<char const*>(b.data()), b.size());
	}
	out += char((port >> 8) & 0xff);
	out += char(port & 0xff);
}

// Appends to out, so several keys can feed one vector. A missing key gives an empty string and
// adds nothing.
void read_endpoints(bdecode_node const& rd, char const* key, int addr_len
	, std::vector<tcp::endpoint>& out)
{
	string_view const s = rd.dict_find_string_value(key);
	int const entry_len = addr_len + 2;
	// An incomplete entry at the end is ignored: 15 bytes of IPv4 data give two endpoints and
	// leave 3 bytes unread.
	for (std::size_t i = 0; i + std::size_t(entry_len) <= s.size(); i += std::size_t(entry_len))
	{
		auto const* p = reinterpret_cast<unsigned char const*>(s.data() + i);
		address a;
		if (addr_len == 4)
		{
			address_v4::bytes_type b;
			std::memcpy(b.data(), p, 4);
			a = address_v4(b);
		}
		else
		{
			address_v6::bytes_type b;
			std::memcpy(b.data(), p, 16);
			a = address_v6(b);
		}
		std::uint16_t const port = std::uint16_t((p[addr_len] << 8) | p[addr_len + 1]);
		out.emplace_back(a, port);
	}
}

} // anonymous namespace

// True tells the caller to stop: there is no storage, and the failure has already been posted as
// an alert.
bool torrent::save_refused_without_storage()
{
	if (m_storage) return false;
	alerts().emplace_alert<save_resume_data_failed_alert>(get_handle()
		, errors::destructing_torrent);
	return true;
}

// Fills ret with the keys that read_status_file_data() looks up; key names, mask layout and
// endpoint layout must change in both places together.
void torrent::write_program_resume_data(entry& ret) const
{
	// one counter for all loops of this call
	throttle_state throttle;

	ret["file-format"] = kz_resume_file_tag;
	ret["file-version"] = 1;
	ret["kzbt-version"] = kz_resume_kzbt_version;

	ret["total_uploaded"] = m_total_uploaded;
	ret["total_downloaded"] = m_total_downloaded;
	ret["active_time"] = mask24(total_seconds(active_time()));
	ret["finished_time"] = mask24(total_seconds(finished_time()));
	ret["seeding_time"] = mask24(total_seconds(seeding_time()));
	ret["last_seen_complete"] = std::int64_t(m_last_seen_complete);
	ret["num_seeds"] = mask24(m_complete);
	ret["num_incomplete"] = mask24(m_incomplete);
	ret["num_downloaders"] = mask24(m_downloaded);
	ret["added_time"] = std::int64_t(m_added_time);
	ret["completed_time"] = std::int64_t(m_completed_time);
	ret["last_scrape"] = seconds_since16(m_last_scrape);
	ret["last_download"] = seconds_since16(m_last_download);
	ret["last_upload"] = seconds_since16(m_last_upload);

	sha1_hash const ih = torrent_file().info_hashes().v1;
	ret["info-hash"] = std::string(ih.data(), ih.size());

	bool const meta = valid_metadata();
	// A piece length of 262144 with blocks of 16384 gives 16. The reader works the figure out
	// again from the torrent and refuses the record if it differs.
	int const blocks_per_piece = meta ? torrent_file().piece_length() / block_size() : 0;
	ret["blocks per piece"] = blocks_per_piece;

	// A seed has no partial pieces and gets no "unfinished" key, which the reader accepts.
	if (!is_seed())
	{
		entry::list_type& unfinished = ret["unfinished"].list();
		if (has_picker())
		{
			std::vector<piece_picker::downloading_piece> const q
				= m_picker->get_download_queue();
			// 16 blocks need 2 bytes; a piece of 4 blocks would give 0 and is raised to 1. The
			// reader expects exactly this mask size.
			int const bytes = std::max(blocks_per_piece / 8, 1);
			for (auto const& dp : q)
			{
				throttle.throttle_step();
				// A piece without a finished block carries nothing worth resuming.
				if (dp.finished == 0) continue;
				auto const info = m_picker->blocks_for_piece(dp);
				std::string mask(std::size_t(bytes), '\0');
				for (int j = 0; j < bytes; ++j)
				{
					throttle.throttle_step();
					unsigned char byte = 0;
					for (int k = 0; k < 8; ++k)
					{
						int const block = 8 * j + k;
						// The last piece can have fewer blocks; its spare bits stay 0, as the
						// reader demands.
						if (block >= int(info.size())) break;
						// Blocks merely requested or still being written stay 0. Bit k of byte j
						// stands for block 8 * j + k, so block 10 is bit 2 of byte 1.
						if (info[block].state == piece_picker::block_info::state_finished)
							byte |= (1 << k);
					}
					mask[std::size_t(j)] = char(byte);
				}
				entry piece(entry::dictionary_t);
				piece["piece"] = static_cast<int>(dp.index);
				piece["bitmask"] = mask;
				unfinished.push_back(std::move(piece));
			}
		}
	}

	// Both URL keys are left out unless at least one seed is neither removed nor ephemeral.
	bool any_web_seed = false;
	for (auto const& ws : m_web_seeds)
		if (!ws.removed && !ws.ephemeral) any_web_seed = true;
	if (any_web_seed)
	{
		entry::list_type& urls = ret["url-list"].list();
		entry::list_type& https = ret["httpseeds"].list();
		for (auto const& ws : m_web_seeds)
		{
			if (ws.removed || ws.ephemeral) continue;
			if (ws.type == web_seed_entry::url_seed) urls.push_back(ws.url);
			else if (ws.type == web_seed_entry::http_seed) https.push_back(ws.url);
		}
	}

	std::string pieces;
	if (meta)
	{
		int const n = torrent_file().num_pieces();
		bool const seed = is_seed();
		pieces.resize(std::size_t(n));
		for (piece_index_t i(0); i < torrent_file().end_piece(); ++i)
		{
			// Bit 0 says that the piece is there, bit 1 that seed mode has verified it, so a
			// verified piece gives 3. A seed may have no picker, hence the separate test. Without
			// metadata the string stays empty.
			char v = (seed || (has_picker() && m_picker->have_piece(i))) ? 1 : 0;
			if (m_seed_mode && i < m_verified.end_index() && m_verified.get_bit(i)) v |= 2;
			pieces[std::size_t(static_cast<int>(i))] = v;
		}
	}
	ret["pieces"] = pieces;

	std::string peers, banned, peers6, banned6;
	if (m_peer_list)
	{
		// A setting above 31 acts as 31. With a limit of 3, a peer that has failed three times is
		// no longer saved.
		int const max_fail = std::min(settings().get_int(settings_pack::max_failcount), 31);
		for (auto const* p : *m_peer_list)
		{
			throttle.throttle_step();
#if TORRENT_USE_I2P
			// An I2P peer has no IP address to write.
			if (p->is_i2p_addr) continue;
#endif
			address const a = p->address();
			bool const v4 = a.is_v4();
			// Tested before connectable and failcount, so that a ban is kept even for a peer that
			// would not be saved otherwise.
			if (p->banned)
			{
				append_endpoint(v4 ? banned : banned6, a, p->port);
				continue;
			}
			if (!p->connectable) continue;
			if (int(p->failcount) >= max_fail) continue;
			append_endpoint(v4 ? peers : peers6, a, p->port);
		}
	}
	ret["peers"] = peers;
	ret["banned_peers"] = banned;
	ret["peers6"] = peers6;
	ret["banned_peers6"] = banned6;
}

void torrent::write_status_file_now() const
{
	entry rd(entry::dictionary_t);
	write_program_resume_data(rd);
	if (!m_status_file_path.empty())
		write_status_file(m_status_file_path, rd);
}

// Creates a folder and its missing parents. Returns 0 on success, also when the folder exists, and
// otherwise an HRESULT. A path that starts with a backslash, and so any network share, is refused.
long create_directories_w(wchar_t const* path)
{
	if (path == nullptr || path[0] == L'\\') return E_INVALIDARG;
	if (CreateDirectoryW(path, nullptr)) return 0;
	DWORD err = GetLastError();
	if (err == ERROR_ALREADY_EXISTS) return 0;
	// Only a missing parent is worth the walk below; other errors would come back there as well.
	if (err != ERROR_PATH_NOT_FOUND) return HRESULT_FROM_WIN32(err);

	std::wstring copy(path);
	std::size_t i = 0;
	for (;;)
	{
		std::size_t sep = copy.find(L'\\', i);
		// the root of a drive is not created
		if (sep != std::wstring::npos && sep > 0 && copy[sep - 1] == L':')
			sep = copy.find(L'\\', sep + 1);
		if (sep != std::wstring::npos) copy[sep] = L'\0';
		BOOL const ok = CreateDirectoryW(copy.c_str(), nullptr);
		err = ok ? ERROR_SUCCESS : GetLastError();
		if (sep != std::wstring::npos) copy[sep] = L'\\';
		if (!ok && err != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(err);
		if (sep == std::wstring::npos) return 0;
		i = sep + 1;
	}
}

// Writes to a temporary file beside the target and renames it over the target only when complete,
// so a failed write leaves the previous file in place.
bool write_status_file(std::wstring path, entry const& rd)
{
	if (path.empty()) return false;
	std::size_t const last_sep = path.find_last_of(L"\\/");
	if (last_sep != std::wstring::npos)
	{
		std::wstring folder = path.substr(0, last_sep + 1);
		// create_directories_w() splits at backslashes only.
		for (auto& c : folder) if (c == L'/') c = L'\\';
		// The result is not needed: if the folder is missing, creating the file below fails.
		create_directories_w(folder.c_str());
	}

	std::vector<char> buffer;
	try
	{
		bencode(std::back_inserter(buffer), rd);
	}
	catch (std::exception const&)
	{
		return false;
	}

	std::wstring const temp = path + L".tmp";
	// The share mode of 0 keeps others from opening the file during the write, and CREATE_ALWAYS
	// empties a leftover from an earlier attempt.
	HANDLE const f = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr
		, CREATE_ALWAYS, 0, nullptr);
	if (f == INVALID_HANDLE_VALUE) return false;
	DWORD written = 0;
	BOOL const ok = WriteFile(f, buffer.data(), DWORD(buffer.size()), &written, nullptr);
	// A short write counts as failure. The flush puts the data on disk before the rename makes it
	// the current file.
	bool good = ok && written == buffer.size() && FlushFileBuffers(f);
	// Must come before the move, since the handle was opened without sharing and would block the
	// rename.
	CloseHandle(f);
	if (good)
		good = MoveFileExW(temp.c_str(), path.c_str()
			, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
	if (!good) DeleteFileW(temp.c_str());
	return good;
}

// Checks the whole record first and fills ret afterwards, so an error leaves ec set and ret at its
// defaults.
add_torrent_params read_status_file_data(span<char const> buffer, error_code& ec
	, torrent_info const& ti)
{
	add_torrent_params ret;
	ec.clear();
	bdecode_node rd = bdecode(buffer, ec);
	if (ec) return ret;
	if (rd.type() != bdecode_node::dict_t)
	{
		ec = errors::not_a_dictionary;
		return ret;
	}
	if (rd.dict_find_string_value("file-format") != kz_resume_file_tag)
	{
		ec = errors::invalid_file_tag;
		return ret;
	}
	string_view const ih = rd.dict_find_string_value("info-hash");
	if (ih.empty())
	{
		ec = errors::missing_info_hash;
		return ret;
	}
	// The size is tested first because sha1_hash reads 20 bytes from the pointer.
	if (ih.size() < 20 || sha1_hash(ih.data()) != ti.info_hashes().v1)
	{
		ec = errors::mismatching_info_hash;
		return ret;
	}

	// Every count of the record is checked against the torrent before
	// anything is built from it: a damaged file must not cost memory or time
	// beyond what the torrent itself does. A record that does not fit is
	// not used at all, and the torrent's files are checked in full.
	int const num_pieces = ti.num_pieces();
	int const piece_length = ti.piece_length();
	// Pieces smaller than the default block form a single block: a length of 8192 gives a block of
	// 8192 and 1 block per piece.
	int const block = std::min(piece_length, default_block_size);
	int const blocks_per_piece = block > 0 ? piece_length / block : 0;
	if (rd.dict_find_int_value("blocks per piece", -1) != blocks_per_piece)
	{
		ec = errors::invalid_blocks_per_piece;
		return ret;
	}
	string_view const pieces = rd.dict_find_string_value("pieces");
	if (pieces.size() != std::size_t(num_pieces))
	{
		ec = errors::missing_pieces;
		return ret;
	}
	std::size_t const mask_bytes = std::size_t(std::max(blocks_per_piece / 8, 1));
	bdecode_node const unfinished = rd.dict_find_list("unfinished");
	// Each piece may be listed once, so a longer list is refused before the loop spends time on
	// it.
	if (unfinished && unfinished.list_size() > num_pieces)
	{
		ec = errors::invalid_piece_index;
		return ret;
	}
	std::vector<bool> listed;
	if (unfinished && unfinished.list_size() > 0) listed.resize(std::size_t(num_pieces), false);
	for (int i = 0; unfinished && i < unfinished.list_size(); ++i)
	{
		bdecode_node const e = unfinished.list_at(i);
		// An entry that is no dictionary counts as piece -1 and fails the range test.
		std::int64_t const piece = e.type() == bdecode_node::dict_t
			? e.dict_find_int_value("piece", -1) : -1;
		// The range tests must precede the lookup in listed, which refuses a second entry for the
		// same piece.
		if (piece < 0 || piece >= num_pieces || listed[std::size_t(piece)])
		{
			ec = errors::invalid_piece_index;
			return ret;
		}
		listed[std::size_t(piece)] = true;
		string_view const mask = e.dict_find_string_value("bitmask");
		if (mask.size() != mask_bytes)
		{
			ec = errors::invalid_blocks_per_piece;
			return ret;
		}
		// no block past the end of the piece (the last piece is shorter)
		int const in_piece = int((ti.piece_size(piece_index_t(int(piece))) + block - 1) / block);
		// A last piece of 40000 bytes with blocks of 16384 has 3 blocks, so bits 3 and up must be
		// 0.
		for (int b = in_piece; b < int(mask_bytes) * 8; ++b)
		{
			if (static_cast<unsigned char>(mask[std::size_t(b / 8)]) & (1 << (b % 8)))
			{
				ec = errors::invalid_blocks_per_piece;
				return ret;
			}
		}
	}

	ret.info_hashes.v1 = sha1_hash(ih.data());

	ret.total_uploaded = rd.dict_find_int_value("total_uploaded", 0);
	ret.total_downloaded = rd.dict_find_int_value("total_downloaded", 0);
	ret.active_time = int(mask24(rd.dict_find_int_value("active_time", 0)));
	ret.finished_time = int(mask24(rd.dict_find_int_value("finished_time", 0)));
	ret.seeding_time = int(mask24(rd.dict_find_int_value("seeding_time", 0)));
	ret.last_seen_complete = std::time_t(rd.dict_find_int_value("last_seen_complete", 0));

	auto const count24 = [&](char const* key) {
		// A missing key defaults to 0xffffff and so reads as unknown, -1, while a stored 0 stays
		// 0.
		int const v = int(mask24(rd.dict_find_int_value(key, 0xffffff)));
		return v == 0xffffff ? -1 : v;
	};
	ret.num_complete = count24("num_seeds");
	ret.num_incomplete = count24("num_incomplete");
	ret.num_downloaded = count24("num_downloaders");

	// the engine keeps these two as points of its 32-bit clock
	auto const since = [&](char const* key) -> std::time_t {
		// The file holds an age, which is taken off the current time: 90 means 90 seconds before
		// loading, without the time between saving and loading. 0 stands for an event that has not
		// happened.
		std::int64_t const s = rd.dict_find_int_value(key, 0) & 0xffff;
		if (s == 0) return 0;
		return std::time_t(total_seconds((aux::time_now32() - seconds32(s)).time_since_epoch()));
	};
	ret.last_download = since("last_download");
	ret.last_upload = since("last_upload");

	if (bdecode_node const a = rd.dict_find_int("added_time"))
		ret.added_time = std::time_t(a.int_value());
	if (bdecode_node const c = rd.dict_find_int("completed_time"))
		ret.completed_time = std::time_t(c.int_value());
	// Completion must not lie before the adding; a completion time of 0 means not completed and is
	// left alone.
	if (ret.completed_time != 0 && ret.completed_time < ret.added_time)
		ret.completed_time = ret.added_time;

	auto const read_urls = [&](char const* key, std::vector<std::string>& out) {
		bdecode_node const l = rd.dict_find_list(key);
		for (int i = 0; l && i < l.list_size(); ++i)
		{
			string_view const u = l.list_string_value_at(i);
			// An entry that is not a string reads as empty and is skipped.
			if (!u.empty()) out.emplace_back(u);
		}
	};
	read_urls("url-list", ret.url_seeds);
	read_urls("httpseeds", ret.http_seeds);

	// what the torrent has: checked against the files when it is added
	ret.have_pieces.resize(num_pieces, false);
	for (std::size_t i = 0; i < pieces.size(); ++i)
	{
		// Only bit 0 is used; the verified bit that the writer may add is not taken over.
		if (pieces[i] & 1) ret.have_pieces.set_bit(piece_index_t(int(i)));
	}

	for (int i = 0; unfinished && i < unfinished.list_size(); ++i)
	{
		bdecode_node const e = unfinished.list_at(i);
		int const piece = int(e.dict_find_int_value("piece", -1));
		string_view const mask = e.dict_find_string_value("bitmask");
		bitfield bits(blocks_per_piece, false);
		bool any = false;
		for (int b = 0; b < blocks_per_piece && std::size_t(b / 8) < mask.size(); ++b)
		{
			if (static_cast<unsigned char>(mask[std::size_t(b / 8)]) & (1 << (b % 8)))
			{
				bits.set_bit(b);
				any = true;
			}
		}
		// A mask without a set bit adds no entry, so the piece simply counts as not started.
		if (any) ret.unfinished_pieces[piece_index_t(piece)] = std::move(bits);
	}

	read_endpoints(rd, "peers", 4, ret.peers);
	read_endpoints(rd, "banned_peers", 4, ret.banned_peers);
	// The IPv6 entries go into the same vectors, behind the IPv4 ones.
	read_endpoints(rd, "peers6", 16, ret.peers);
	read_endpoints(rd, "banned_peers6", 16, ret.banned_peers);
	return ret;
}

}  // namespace libtorrent
