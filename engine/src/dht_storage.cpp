// The DHT node's storage: announced peers in a table of our own, which
// makes room for a new torrent when it is full, and items in the engine's
// own storage.
#include "kz/dht_storage.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "libtorrent/aux_/numeric_cast.hpp"
#include "libtorrent/aux_/time.hpp"
#include "libtorrent/aux_/vector.hpp"
#include "libtorrent/bloom_filter.hpp"
#include "libtorrent/entry.hpp"
#include "libtorrent/random.hpp"
#include "libtorrent/settings_pack.hpp"
#include "libtorrent/socket_io.hpp"

namespace libtorrent {
namespace dht {

namespace {

// as the engine's storage keeps them
constexpr time_duration announce_interval = minutes(30);
// In seconds, so at most six hours; larger configured intervals are cut to this.
constexpr int sample_infohashes_interval_max = 21600;
// Caps the sample at 20 hashes of 20 bytes, 400 bytes in a reply, whatever the setting says.
constexpr int infohashes_sample_count_max = 20;

struct peer_entry
{
	time_point added;
	tcp::endpoint addr;
	bool seed = false;
};

// Orders by address first and port second, leaving out the time and the seed flag, so a renewed
// announce keeps its place. get_peers relies on the address coming first to find a requester
// whatever its port.
bool operator<(peer_entry const& lhs, peer_entry const& rhs)
{
	return lhs.addr.address() == rhs.addr.address()
		? lhs.addr.port() < rhs.addr.port()
		: lhs.addr.address() < rhs.addr.address();
}

// Both lists stay sorted by the operator above, since the binary searches in get_peers and
// announce_peer need it. Each address family has its own list, and dht_max_peers limits each list
// separately.
struct torrent_entry
{
	std::string name;
	std::vector<peer_entry> peers4;
	std::vector<peer_entry> peers6;

	std::size_t num_peers() const { return peers4.size() + peers6.size(); }
};

// Peers live in m_map, while item calls are handed to m_items, which never sees an announce.
// Announces add peers and renew their times, tick() removes expired ones, and m_counters is
// adjusted by hand at each of these places.
class program_dht_storage final : public dht_storage_interface
{
public:
	explicit program_dht_storage(settings_interface const& settings)
		: m_settings(settings)
		, m_items(dht_default_storage_constructor(settings))
	{
		m_counters.reset();
	}

	program_dht_storage(program_dht_storage const&) = delete;
	program_dht_storage& operator=(program_dht_storage const&) = delete;

#if TORRENT_ABI_VERSION == 1
	size_t num_torrents() const override { return m_map.size(); }
	size_t num_peers() const override
	{
		size_t ret = 0;
		for (auto const& t : m_map) ret += t.second.num_peers();
		return ret;
	}
#endif

	void update_node_ids(std::vector<node_id> const& ids) override
	{
		m_items->update_node_ids(ids);
	}

	bool get_peers(sha1_hash const& info_hash, bool const noseed, bool const scrape
		, address const& requester, entry& peers) const override
	{
		// An unknown torrent always gets a write token: a full table makes
		// room for its announce.
		auto const i = m_map.find(info_hash);
		if (i == m_map.end()) return false;

		torrent_entry const& v = i->second;
		auto const& peersv = requester.is_v4() ? v.peers4 : v.peers6;

		if (!v.name.empty()) peers["n"] = v.name;

		if (scrape)
		{
			// A scrape is answered with two filters over hashed addresses instead of a peer list.
			// The port is not hashed, so several peers at one address set the same bits. noseed
			// plays no part here.
			bloom_filter<256> downloaders;
			bloom_filter<256> seeds;
			for (auto const& p : peersv)
			{
				sha1_hash const iphash = hash_address(p.addr.address());
				if (p.seed) seeds.set(iphash);
				else downloaders.set(iphash);
			}
			peers["BFpe"] = downloaders.to_string();
			peers["BFsd"] = seeds.to_string();
		}
		else
		{
			// For an IPv6 requester a limit of 100 becomes 25.
			int to_pick = m_settings.get_int(settings_pack::dht_max_peers_reply);
			// an IPv6 peer takes four times the room of an IPv4 one
			if (!peersv.empty() && !requester.is_v4()) to_pick /= 4;
			entry::list_type& pe = peers["values"].list();

			// With noseed, seeds are left out of this count and skipped in the loop without
			// lowering it, so it stays the number of eligible peers still ahead.
			int candidates = int(std::count_if(peersv.begin(), peersv.end()
				, [=](peer_entry const& e) { return !(noseed && e.seed); }));
			to_pick = std::min(to_pick, candidates);

			// The loop needs no end test: to_pick never exceeds candidates, and once the two are
			// equal the draw cannot be larger than to_pick, so every remaining eligible peer is
			// taken.
			for (auto iter = peersv.begin(); to_pick > 0; ++iter)
			{
				if (noseed && iter->seed) continue;
				// pick with probability <left to pick> / <left in the set>
				if (random(std::uint32_t(candidates--)) > std::uint32_t(to_pick))
					continue;
				pe.emplace_back();
				std::string& str = pe.back().string();
				// 18 bytes fit the larger form, a 16-byte IPv6 address and a 2-byte port.
				// write_endpoint advances out, and the string is then cut to what was written, 6
				// bytes for IPv4.
				str.resize(18);
				std::string::iterator out = str.begin();
				aux::write_endpoint(iter->addr, out);
				str.resize(std::size_t(out - str.begin()));
				--to_pick;
			}
		}

		if (int(peersv.size()) < m_settings.get_int(settings_pack::dht_max_peers))
			return false;

		// this torrent holds its most peers: a token only for a requester
		// already among them (by address: it may announce another port)
		peer_entry requester_entry;
		requester_entry.addr.address(requester);
		// The search key has port 0, so lower_bound lands on the first entry with the requester's
		// address, if there is one. Returning true means the list is full and the requester is not
		// in it.
		auto requester_iter = std::lower_bound(peersv.begin(), peersv.end(), requester_entry);
		return requester_iter == peersv.end()
			|| requester_iter->addr.address() != requester;
	}

	void announce_peer(sha1_hash const& info_hash, tcp::endpoint const& endp
		, string_view name, bool const seed) override
	{
		if (int(m_map.size()) >= m_settings.get_int(settings_pack::dht_max_torrents))
			drop_fewest_peers(info_hash);

		auto ti = m_map.find(info_hash);
		if (ti == m_map.end())
		{
			ti = m_map.emplace(info_hash, torrent_entry()).first;
			m_counters.torrents += 1;
		}
		torrent_entry& v = ti->second;

		// The first non-empty name stays, cut to 100 bytes; later announces do not replace it.
		if (!name.empty() && v.name.empty())
			v.name = name.substr(0, 100).to_string();

		auto& peersv = endp.address().is_v4() ? v.peers4 : v.peers6;

		peer_entry peer;
		peer.addr = endp;
		peer.added = aux::time_now();
		peer.seed = seed;
		// Gives either the entry for this endpoint or the place where inserting keeps the list
		// sorted. A known endpoint is overwritten, which renews its time and seed flag even when
		// the list is full and leaves the peer count alone.
		auto i = std::lower_bound(peersv.begin(), peersv.end(), peer);
		if (i != peersv.end() && i->addr == endp)
		{
			*i = peer;
		}
		else if (int(peersv.size()) < m_settings.get_int(settings_pack::dht_max_peers))
		{
			peersv.insert(i, peer);
			m_counters.peers += 1;
		}
		// else: this torrent holds its most peers; the announce is dropped
	}

	bool get_immutable_item(sha1_hash const& target, entry& item) const override
	{
		return m_items->get_immutable_item(target, item);
	}

	void put_immutable_item(sha1_hash const& target, span<char const> buf
		, address const& addr) override
	{
		m_items->put_immutable_item(target, buf, addr);
	}

	bool get_mutable_item_seq(sha1_hash const& target, sequence_number& seq) const override
	{
		return m_items->get_mutable_item_seq(target, seq);
	}

	bool get_mutable_item(sha1_hash const& target, sequence_number const seq
		, bool const force_fill, entry& item) const override
	{
		return m_items->get_mutable_item(target, seq, force_fill, item);
	}

	void put_mutable_item(sha1_hash const& target, span<char const> buf
		, signature const& sig, sequence_number const seq, public_key const& pk
		, span<char const> salt, address const& addr) override
	{
		m_items->put_mutable_item(target, buf, sig, seq, pk, salt, addr);
	}

	int get_infohashes_sample(entry& item) override
	{
		item["interval"] = aux::clamp(m_settings.get_int(settings_pack::dht_sample_infohashes_interval)
			, 0, sample_infohashes_interval_max);
		// The number of all stored torrents, not of the hashes in the sample.
		item["num"] = int(m_map.size());

		// Must come before the samples are read below, as it may replace them.
		refresh_infohashes_sample();

		item["samples"] = span<char const>(reinterpret_cast<char const*>(m_samples.data())
			, static_cast<std::ptrdiff_t>(m_samples.size()) * 20);
		return int(m_samples.size());
	}

	void tick() override
	{
		for (auto i = m_map.begin(); i != m_map.end();)
		{
			torrent_entry& t = i->second;
			// purge_peers lowers the peer count itself, so only the torrent count is adjusted here
			// when both lists end up empty.
			purge_peers(t.peers4);
			purge_peers(t.peers6);
			if (t.num_peers() > 0)
			{
				++i;
				continue;
			}
			i = m_map.erase(i);
			m_counters.torrents -= 1;
		}
		m_items->tick();
	}

	dht_storage_counters counters() const override
	{
		// The item counts come from m_items; its torrent and peer counts are replaced with those
		// of the table here.
		dht_storage_counters c = m_items->counters();
		c.torrents = m_counters.torrents;
		c.peers = m_counters.peers;
		return c;
	}

private:
	// Drops the stored torrent with the fewest peers, the first in key order
	// among equals; the torrent being announced stays.
	void drop_fewest_peers(sha1_hash const& announced)
	{
		auto victim = m_map.end();
		for (auto i = m_map.begin(); i != m_map.end(); ++i)
		{
			if (i->first == announced) continue;
			// The strict comparison keeps the earlier torrent on a tie: with 5, 2 and 2 peers the
			// second one goes.
			if (victim == m_map.end() || i->second.num_peers() < victim->second.num_peers())
				victim = i;
		}
		if (victim == m_map.end()) return;
		// The peer count has to be read before the erase, which invalidates victim.
		m_counters.peers -= std::int32_t(victim->second.num_peers());
		m_counters.torrents -= 1;
		m_map.erase(victim);
	}

	void purge_peers(std::vector<peer_entry>& peers)
	{
		auto const now = aux::time_now();
		// A peer expires once its last announce is more than 45 minutes old, one and a half
		// intervals. remove_if keeps the order of the rest, so the list stays sorted.
		auto new_end = std::remove_if(peers.begin(), peers.end()
			, [=](peer_entry const& e) { return e.added + announce_interval * 3 / 2 < now; });
		m_counters.peers -= std::int32_t(std::distance(new_end, peers.end()));
		peers.erase(new_end, peers.end());
		// Gives memory back once a quarter or less of it is used: with room for 100 peers, 25 left
		// shrink the list and 26 do not. The empty test also prevents a division by zero.
		if (!peers.empty() && peers.capacity() / peers.size() >= 4U)
			peers.shrink_to_fit();
	}

	void refresh_infohashes_sample()
	{
		time_point const now = aux::time_now();
		int const interval = aux::clamp(m_settings.get_int(settings_pack::dht_sample_infohashes_interval)
			, 0, sample_infohashes_interval_max);
		int const max_count = aux::clamp(m_settings.get_int(settings_pack::dht_max_infohashes_sample_count)
			, 0, infohashes_sample_count_max);
		int const count = std::min(max_count, int(m_map.size()));

		// A sample is reused within the interval only if it is full. With a maximum of 20 and 7
		// stored torrents it is drawn again on each request, so new torrents show up at once. An
		// interval of 0 also draws each time.
		if (interval > 0 && m_samples_created + seconds(interval) > now
			&& int(m_samples.size()) >= max_count)
			return;

		m_samples.clear();
		m_samples.reserve(std::size_t(count));
		int to_pick = count;
		int candidates = int(m_map.size());
		// As in get_peers, the draw cannot fail once to_pick equals candidates, so exactly count
		// hashes are collected.
		for (auto const& t : m_map)
		{
			if (to_pick == 0) break;
			// pick with probability <left to pick> / <left in the set>
			if (random(std::uint32_t(candidates--)) > std::uint32_t(to_pick))
				continue;
			m_samples.push_back(t.first);
			--to_pick;
		}
		m_samples_created = now;
	}

	// Held by reference, so the settings must outlive the storage. Limits are read at each use,
	// and a changed value applies from the next call.
	settings_interface const& m_settings;
	std::unique_ptr<dht_storage_interface> m_items;
	dht_storage_counters m_counters;
	std::map<node_id, torrent_entry> m_map;
	std::vector<sha1_hash> m_samples;
	time_point m_samples_created = min_time();
};

}  // namespace

std::unique_ptr<dht_storage_interface> program_dht_storage_constructor(
	settings_interface const& settings)
{
	return std::make_unique<program_dht_storage>(settings);
}

}  // namespace dht
}  // namespace libtorrent
