/*
 * Keeps node records by key and renders them as two bencoded lists, held ready in buffers that
 * callers get as copies. tick() counts calls and rebuilds both lists every rebuild_ticks calls
 * while the cache is enabled. rebuild_all() must run first: it fills the first list and notes the
 * ids written, and rebuild_selected() then renders only records whose ids are not among them. The
 * lock has to be recursive, because tick() calls both rebuild methods while holding it.
 */
#include "kz/node_list_cache.hpp"

#include <iterator>

#include "libtorrent/bencode.hpp"
#include "libtorrent/entry.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

namespace libtorrent {

node_list_cache g_node_list_cache;

#ifdef _WIN32
node_list_cache::node_list_cache()
	: m_lock(new CRITICAL_SECTION)
{
	InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(m_lock));
}

node_list_cache::~node_list_cache()
{
	DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(m_lock));
	delete static_cast<CRITICAL_SECTION*>(m_lock);
}

// holds the cache's recursive lock for a scope
struct node_list_cache::guard
{
	explicit guard(node_list_cache const& c) : lock(static_cast<CRITICAL_SECTION*>(c.m_lock))
	{ EnterCriticalSection(lock); }
	~guard() { LeaveCriticalSection(lock); }
	guard(guard const&) = delete;
	guard& operator=(guard const&) = delete;
	CRITICAL_SECTION* lock;
};
#else
node_list_cache::node_list_cache() : m_lock(new std::recursive_mutex) {}
node_list_cache::~node_list_cache() { delete static_cast<std::recursive_mutex*>(m_lock); }

struct node_list_cache::guard
{
	explicit guard(node_list_cache const& c) : lock(static_cast<std::recursive_mutex*>(c.m_lock))
	{ lock->lock(); }
	~guard() { lock->unlock(); }
	guard(guard const&) = delete;
	guard& operator=(guard const&) = delete;
	std::recursive_mutex* lock;
};
#endif


void node_list_cache::tick()
{
	guard const g(*this);
	if (!m_enabled) return;
	if (++m_tick_count < rebuild_ticks) return;
	m_tick_count = 0;
	rebuild_all();
	rebuild_selected();
}

// Takes no lock itself; both callers hold it. With a max_records of, say, 100 and 150 records of
// distinct ids, the first list gets 100 and the second the other 50, since skipped records do not
// count towards the limit.
std::vector<char> node_list_cache::render(bool const selected)
{
	entry dict(entry::dictionary_t);
	entry& nodes = dict["nodes"];
	nodes = entry(entry::list_t);
	entry::list_type& list = nodes.list();
	int taken = 0;
	for (auto const& r : m_records)
	{
		if (taken >= max_records) break;
		node_record const& rec = *r.second;
		if (selected && m_written_ids.count(rec.id)) continue;
		entry::list_type item;
		item.emplace_back(entry::integer_type(rec.number));
		item.emplace_back(std::string(rec.id.data(), rec.id.size()));
		item.emplace_back(rec.first_text);
		item.emplace_back(rec.second_text);
		list.emplace_back(std::move(item));
		if (!selected) m_written_ids.insert(rec.id);
		++taken;
	}
	std::vector<char> out;
	bencode(std::back_inserter(out), dict);
	return out;
}

std::vector<char> node_list_cache::rebuild_all()
{
	guard const g(*this);
	if (!m_enabled)
	{
		m_first_buffer.clear();
		return m_first_buffer;
	}
	// The ids of the previous round must go first, or records that no longer fit in the first list
	// would be kept out of the second too.
	m_written_ids.clear();
	m_first_buffer = render(false);
	return m_first_buffer;
}

std::vector<char> node_list_cache::rebuild_selected()
{
	guard const g(*this);
	if (!m_enabled)
	{
		m_second_buffer.clear();
		return m_second_buffer;
	}
	m_second_buffer = render(true);
	return m_second_buffer;
}

void node_list_cache::set_enabled(bool const enabled)
{
	guard const g(*this);
	m_enabled = enabled;
}

void node_list_cache::insert(sha1_hash const& key, node_record* record)
{
	guard const g(*this);
	// The pointer is stored, not the record: render() reads through it, so the record must stay
	// alive until its entry is replaced, erased or cleared. A null pointer removes the key.
	if (record) m_records[key] = record;
	else m_records.erase(key);
}

void node_list_cache::clear()
{
	guard const g(*this);
	// Both buffers keep their last rendering until the next rebuild.
	m_records.clear();
	m_written_ids.clear();
}

bool node_list_cache::enabled() const
{
	guard const g(*this);
	return m_enabled;
}

int node_list_cache::tick_count() const
{
	guard const g(*this);
	return m_tick_count;
}

std::vector<char> node_list_cache::first_buffer() const
{
	guard const g(*this);
	return m_first_buffer;
}

std::vector<char> node_list_cache::second_buffer() const
{
	guard const g(*this);
	return m_second_buffer;
}

}  // namespace libtorrent
