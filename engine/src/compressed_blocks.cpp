// Compressed piece blocks: the block pool and the zlib wrappers.
#include "kz/compressed_block_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace libtorrent {

namespace {
std::atomic<long long> g_blocks_sent{0};
std::atomic<long long> g_blocks_received{0};
std::atomic<long long> g_saved_sent{0};
std::atomic<long long> g_saved_received{0};
std::atomic<long long> g_deflated{0};
std::atomic<long long> g_not_deflated{0};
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
	c.blocks_deflated = g_deflated;
	c.blocks_not_deflated = g_not_deflated;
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
// set by on_this_thread; a plain pointer, so the thread owns nothing here
thread_local block_deflater* t_deflater = nullptr;
}  // namespace

block_deflater::block_deflater()
	: m_stream(new z_stream_s())
{
	// compress() sets its stream up with these same parameters
	m_ready = deflateInit(m_stream.get(), Z_DEFAULT_COMPRESSION) == Z_OK;
}

block_deflater::~block_deflater()
{
	if (m_ready) deflateEnd(m_stream.get());
}

int block_deflater::compress(char* const dest, int const capacity
	, char const* const source, int const length, int& out_length)
{
	if (m_ready && deflateReset(m_stream.get()) != Z_OK)
	{
		deflateEnd(m_stream.get());
		m_ready = false;
	}
	if (!m_ready)
	{
		uLongf dest_len = uLongf(capacity);
		int const rc = ::compress(reinterpret_cast<Bytef*>(dest), &dest_len
			, reinterpret_cast<Bytef const*>(source), uLong(length));
		out_length = int(dest_len);
		return rc;
	}
	z_stream_s& z = *m_stream;
	z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(source));
	z.avail_in = uInt(length);
	z.next_out = reinterpret_cast<Bytef*>(dest);
	z.avail_out = uInt(capacity);
	int const rc = deflate(&z, Z_FINISH);
	if (rc == Z_STREAM_END)
	{
		out_length = int(z.total_out);
		return Z_OK;
	}
	// stopped with input left: the output did not fit
	return rc == Z_OK ? Z_BUF_ERROR : rc;
}

block_deflater* block_deflater::current() { return t_deflater; }

block_deflater::on_this_thread::on_this_thread(block_deflater& d)
	: m_previous(t_deflater)
{
	t_deflater = &d;
}

block_deflater::on_this_thread::~on_this_thread() { t_deflater = m_previous; }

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
	++g_deflated;
	block_deflater* const deflater = block_deflater::current();
	return zlib_into_block(
		[deflater](Bytef* d, uLongf* dl, Bytef const* s, uLong sl)
		{
			if (deflater == nullptr) return ::compress(d, dl, s, sl);
			int out = 0;
			int const rc = deflater->compress(reinterpret_cast<char*>(d), int(*dl)
				, reinterpret_cast<char const*>(s), int(sl), out);
			*dl = uLongf(out);
			return rc;
		}
		, source, length, out_length);
}

namespace {

// A block is deflated when the estimate below says deflate may save more
// than this many bytes. Measured against deflate at the default level on
// 7,000 blocks of 16 KiB from libraries, programs, fonts, text, images,
// zip, gzip and Debian package files, and on made-up blocks (random data
// with zero runs, text or repeats in it, narrow alphabets, sound samples):
// of the blocks the test let go out raw, none would have been more than
// 1.5 % shorter deflated, and all of them together would have saved
// 0.002 % of what deflate saved on the rest; one incompressible block in 16
// was deflated for nothing. On another 8,125 such blocks the test below
// let go raw blocks worth 310 bytes in all (at most 0.62 % of a block) and
// deflated 14 of 3,135 incompressible ones. Random bytes come to about 23
// bytes by the estimate, whatever the block's length: their byte counts
// are uneven by chance.
constexpr double worth_deflating_bytes = 48;

std::uint32_t load32(unsigned char const* p)
{
	std::uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}

// c * log2(c), from a table for the counts that bytes of an evenly spread
// block have: the system's log2 costs more than the rest of the count
struct count_bits_table
{
	static constexpr std::uint32_t size = 512;
	double v[size];
	count_bits_table()
	{
		v[0] = 0;
		for (std::uint32_t c = 1; c < size; ++c) v[c] = c * std::log2(double(c));
	}
	double operator()(std::uint32_t const c) const
	{
		return c < size ? v[c] : c * std::log2(double(c));
	}
};

}  // namespace

bool block_worth_deflating(char const* const source, int const length)
{
	// a short block costs little to deflate; a long one is not ours to
	// judge (positions below are kept in 16 bits)
	if (source == nullptr || length < 1024 || length > compressed_block_pool::block_size)
		return true;
	auto const* const s = reinterpret_cast<unsigned char const*>(source);

	// One pass over the block counts its bytes and picks the positions that
	// the search for repeated strings below starts from. Four sets of
	// counts, so that equal neighbouring bytes do not wait on each other's
	// increments. A position is picked by its byte, about 1 in 16 of an
	// evenly spread block, so that a string that occurs twice has the same
	// positions picked in both places wherever they are; the pick is
	// written always and kept by the count, without a branch to mispredict.
	std::uint32_t counts[4][256] = {};
	std::uint16_t picked[compressed_block_pool::block_size];
	int picks = 0;
	auto count = [&](int const from, int const to)
	{
		int i = from;
		for (; i + 4 <= to; i += 4)
		{
			unsigned const b0 = s[i], b1 = s[i + 1], b2 = s[i + 2], b3 = s[i + 3];
			++counts[0][b0];
			++counts[1][b1];
			++counts[2][b2];
			++counts[3][b3];
			picked[picks] = std::uint16_t(i);
			picks += (b0 & 15) == 0;
			picked[picks] = std::uint16_t(i + 1);
			picks += (b1 & 15) == 0;
			picked[picks] = std::uint16_t(i + 2);
			picks += (b2 & 15) == 0;
			picked[picks] = std::uint16_t(i + 3);
			picks += (b3 & 15) == 0;
		}
		for (; i < to; ++i) ++counts[0][s[i]];
	};

	// What coding each of the first n bytes by its frequency could save: n
	// times (8 - their order-0 entropy) bits, in bytes.
	static count_bits_table const count_bits;
	auto coding_saves = [&](int const n)
	{
		double sum = 0;
		for (int b = 0; b < 256; ++b)
			sum += count_bits(counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b]);
		double const bits = std::log2(double(n)) - sum / n;
		return n * (8 - bits) / 8;
	};

	// A block that starts with bytes coding to 7 bits or less (text,
	// tables, code) is deflated without a look at the rest: deflate
	// shortens that part whatever follows it. Random bytes code to 7.9 bits
	// even in so short a part.
	int const head = std::min(length, 2048) & ~3;
	count(0, head);
	if (coding_saves(head) > head / 8) return true;
	count(head, length);
	double const coding = coding_saves(length);
	if (coding > worth_deflating_bytes) return true;

	// What repeated strings could save, which byte counts do not show (a
	// stretch of random-looking bytes that occurs twice): each picked
	// position is looked up among the earlier ones with the same hash, and
	// a match of 8 bytes or more counts with its length. A picked byte
	// value that an evenly spread block lacks leaves fewer picks, but such
	// a block has already been found worth deflating by its counts.
	std::uint16_t last[4096];
	std::memset(last, 0, sizeof last);
	double repeated = 0;
	int next = 0;
	for (int k = 0; k < picks; ++k)
	{
		int const p = picked[k];
		if (p + 8 > length) break;
		if (p < next) continue;
		unsigned const slot = (load32(s + p) * 2654435761u) >> 20;
		int const q = int(last[slot]) - 1;
		last[slot] = std::uint16_t(p + 1);
		if (q < 0 || std::memcmp(s + q, s + p, 8) != 0) continue;
		int n = 8;
		while (p + n < length && s[q + n] == s[p + n]) ++n;
		repeated += n;
		if (coding + repeated > worth_deflating_bytes) return true;
		next = p + n;
	}
	return false;
}

char* compress_block_for_sending(char const* const source, int const length, int& out_length)
{
	if (!block_worth_deflating(source, length))
	{
		++g_not_deflated;
		out_length = compressed_block_pool::block_size;
		return nullptr;
	}
	return compress_block(source, length, out_length);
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
