// A process-wide cache that renders a table of node records into two
// bencoded buffers, each a dictionary with the single key "nodes" whose
// value lists [number, id, first_text, second_text] per record. While it is
// enabled, the session's tick rebuilds both buffers every 300 ticks. The
// program never enables it: every tick then returns at once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libtorrent/sha1_hash.hpp"

namespace libtorrent {

struct node_record
{
	std::int64_t number = 0;
	sha1_hash id;
	std::string first_text;
	std::string second_text;
};

class node_list_cache
{
public:
	node_list_cache();
	~node_list_cache();
	node_list_cache(node_list_cache const&) = delete;
	node_list_cache& operator=(node_list_cache const&) = delete;

	// one session tick (network thread)
	void tick();

	// the first 2048 records in key order; remembers their ids
	std::vector<char> rebuild_all();

	// the next 2048 records in key order whose ids the last rebuild_all did
	// not write
	std::vector<char> rebuild_selected();

	// Not used by the program itself. Records stay owned by the caller and
	// must outlive their place in the cache.
	void set_enabled(bool enabled);
	void insert(sha1_hash const& key, node_record* record);
	void clear();
	bool enabled() const;
	int tick_count() const;
	std::vector<char> first_buffer() const;
	std::vector<char> second_buffer() const;

	// records per buffer; ticks between rebuilds
	static constexpr int max_records = 2048;
	static constexpr int rebuild_ticks = 300;

private:
	struct guard;
	std::vector<char> render(bool selected);

	// destroyed in reverse order: buffers, lock, set, map
	std::map<sha1_hash, node_record*> m_records;
	std::set<sha1_hash> m_written_ids;
	void* m_lock; // a CRITICAL_SECTION, recursive
	std::vector<char> m_first_buffer;
	std::vector<char> m_second_buffer;
	int m_tick_count = 295;
	bool m_enabled = false;
};

// The process's cache, ticked by every session.
extern node_list_cache g_node_list_cache;

}  // namespace libtorrent
