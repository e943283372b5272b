// Compressed piece blocks: the block pool and the zlib wrappers.
#include "kz/compressed_block_pool.hpp"

#include <atomic>
#include <cstdlib>

#include <zlib.h>

namespace libtorrent {

namespace {
std::atomic<long long> g_blocks_sent{0};
std::atomic<long long> g_blocks_received{0};
std::atomic<long long> g_saved_sent{0};
std::atomic<long long> g_saved_received{0};
}  // namespace

namespace aux {
void count_compressed_block_sent(int block, int wire)
{
	++g_blocks_sent;
	g_saved_sent += block - wire;
}
void count_compressed_block_received(int block, int wire)
{
	++g_blocks_received;
	g_saved_received += block - wire;
}
}  // namespace aux

compressed_block_counters compressed_block_stats()
{
	compressed_block_counters c;
	c.blocks_sent = g_blocks_sent;
	c.blocks_received = g_blocks_received;
	c.bytes_saved_sent = g_saved_sent;
	c.bytes_saved_received = g_saved_received;
	return c;
}

compressed_block_pool& compressed_block_pool::instance()
{
	// never destroyed: blocks may be given back while other static objects
	// are torn down at process exit
	static compressed_block_pool* pool = new compressed_block_pool;
	return *pool;
}

compressed_block_pool::~compressed_block_pool()
{
	// blocks still lent are not ours to free
	for (char* b : m_free) std::free(b);
}

char* compressed_block_pool::allocate(int const size)
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	char* block;
	if (m_free.empty())
	{
		block = static_cast<char*>(std::malloc(block_size));
		if (block == nullptr) return nullptr;
	}
	else
	{
		block = m_free.back();
		m_free.pop_back();
	}
	m_lent[block] = lent_entry{block, size};
	trim_locked();
	return block;
}

void compressed_block_pool::free_block(char* const block, int)
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	if (m_lent.empty()) return;
	auto const i = m_lent.find(block);
	if (i != m_lent.end() && i->second.block != nullptr)
	{
		m_lent.erase(i);
		m_free.push_back(block);
	}
	trim_locked();
}

void compressed_block_pool::trim()
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	trim_locked();
}

void compressed_block_pool::trim_locked()
{
	while (m_free.size() > max_cached)
	{
		std::free(m_free.back());
		m_free.pop_back();
	}
}

std::size_t compressed_block_pool::lent_count() const
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	return m_lent.size();
}

std::size_t compressed_block_pool::cached_count() const
{
	std::lock_guard<std::recursive_mutex> l(m_mutex);
	return m_free.size();
}

namespace {

template <typename Fun>
char* zlib_into_block(Fun fun, char const* source, int const length, int& out_length)
{
	out_length = compressed_block_pool::block_size;
	if (source == nullptr || length < 0) return nullptr;
	auto& pool = compressed_block_pool::instance();
	char* block = pool.allocate(compressed_block_pool::block_size);
	if (block == nullptr) return nullptr;
	uLongf dest_len = compressed_block_pool::block_size;
	int const rc = fun(reinterpret_cast<Bytef*>(block), &dest_len
		, reinterpret_cast<Bytef const*>(source), uLong(length));
	if (rc != Z_OK)
	{
		pool.free_block(block, compressed_block_pool::block_size);
		out_length = compressed_block_pool::block_size;
		return nullptr;
	}
	out_length = int(dest_len);
	return block;
}

}  // namespace

char* compress_block(char const* source, int const length, int& out_length)
{
	return zlib_into_block(
		[](Bytef* d, uLongf* dl, Bytef const* s, uLong sl) { return ::compress(d, dl, s, sl); }
		, source, length, out_length);
}

char* uncompress_block(char const* source, int const length, int& out_length)
{
	return zlib_into_block(
		[](Bytef* d, uLongf* dl, Bytef const* s, uLong sl) { return ::uncompress(d, dl, s, sl); }
		, source, length, out_length);
}

void release_block(char* const block)
{
	if (block == nullptr) return;
	compressed_block_pool::instance().free_block(block, compressed_block_pool::block_size);
}

}  // namespace libtorrent
