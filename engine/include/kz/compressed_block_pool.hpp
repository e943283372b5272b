// Compressed piece blocks: a process-wide pool of 16 KiB blocks and the
// zlib wrappers that fill them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct z_stream_s;

namespace libtorrent {

class compressed_block_pool
{
public:
	static constexpr int block_size = 0x4000;
	// blocks kept for reuse; trimmed whenever the free list reaches one more
	static constexpr std::size_t max_cached = 49;

	compressed_block_pool() = default;
	~compressed_block_pool();
	compressed_block_pool(compressed_block_pool const&) = delete;
	compressed_block_pool& operator=(compressed_block_pool const&) = delete;

	// a 16 KiB block, recorded as lent; null when the heap has no memory
	char* allocate(int size);

	// takes a lent block back onto the free list; a block that is not lent
	// is ignored
	void free_block(char* block, int size);

	// frees cached blocks down to max_cached
	void trim();

	// for inspection
	std::size_t lent_count() const;
	std::size_t cached_count() const;

	static compressed_block_pool& instance();

private:
	void trim_locked();

	struct lent_entry { char* block; int size; };
	mutable std::recursive_mutex m_mutex;
	std::map<char*, lent_entry> m_lent;
	std::vector<char*> m_free;
};

// A deflate stream kept for many blocks. Setting a stream up and tearing it
// down, as zlib's compress() does for every call, costs several times what
// compressing a 16 KiB block costs; this one is only reset between blocks.
// Its output is byte for byte that of compress().
class block_deflater
{
public:
	block_deflater();
	~block_deflater();
	block_deflater(block_deflater const&) = delete;
	block_deflater& operator=(block_deflater const&) = delete;

	// compress() of `length` bytes into `capacity` bytes at `dest`: Z_OK
	// with `out_length` set to the compressed size, Z_BUF_ERROR when the
	// output does not fit, another zlib error otherwise
	int compress(char* dest, int capacity, char const* source, int length, int& out_length);

	// the deflater compress_block uses on the calling thread, or null
	static block_deflater* current();

	// makes a deflater the calling thread's own while it lives
	class on_this_thread
	{
	public:
		explicit on_this_thread(block_deflater& d);
		~on_this_thread();
		on_this_thread(on_this_thread const&) = delete;
		on_this_thread& operator=(on_this_thread const&) = delete;
	private:
		block_deflater* m_previous;
	};

private:
	std::unique_ptr<z_stream_s> m_stream;
	bool m_ready = false;
};

// Compresses `length` bytes into a pool block. Returns the block and sets
// `out_length` to the compressed size, or returns null (out_length is then
// the block size). It uses the calling thread's block_deflater when it has
// one.
char* compress_block(char const* source, int length, int& out_length);

// Whether a block is worth a deflate: false when the block looks like data
// that deflate cannot make shorter (already compressed or encrypted data).
// It reads the block once or twice, which costs a small part of what
// deflating it costs. It may say false for a block that deflate would have
// made a little shorter (by a few bytes, in what it was measured on never
// by more than 1.5 %); such a block then goes out raw, which costs those
// bytes on the wire and nothing else.
bool block_worth_deflating(char const* source, int length);

// compress_block for a block on its way to a peer: a block that
// block_worth_deflating rejects is not deflated at all, and the result is
// then the same as for a block whose compressed form is not shorter (null,
// out_length the block size). Any other block is compressed by
// compress_block, exactly as it would be without the test.
char* compress_block_for_sending(char const* source, int length, int& out_length);

// The same with zlib's uncompress; out_length is the uncompressed size.
char* uncompress_block(char const* source, int length, int& out_length);

// Gives a pool block back; null is ignored.
void release_block(char* block);

// Owns a pool block (or nothing) and gives it back when destroyed.
class compressed_block_holder
{
public:
	compressed_block_holder() = default;
	explicit compressed_block_holder(char* b) : m_block(b) {}
	compressed_block_holder(compressed_block_holder&& o) noexcept : m_block(o.m_block) { o.m_block = nullptr; }
	compressed_block_holder& operator=(compressed_block_holder&& o) noexcept
	{
		if (this != &o) { release_block(m_block); m_block = o.m_block; o.m_block = nullptr; }
		return *this;
	}
	compressed_block_holder(compressed_block_holder const&) = delete;
	compressed_block_holder& operator=(compressed_block_holder const&) = delete;
	~compressed_block_holder() { release_block(m_block); }
	char* data() const { return m_block; }
	std::size_t size() const { return compressed_block_pool::block_size; }
	explicit operator bool() const { return m_block != nullptr; }
private:
	char* m_block = nullptr;
};

// Process-wide counters of piece blocks sent and received compressed, and of
// the bytes they saved on the wire.
struct compressed_block_counters
{
	long long blocks_sent = 0;
	long long blocks_received = 0;
	long long bytes_saved_sent = 0;
	long long bytes_saved_received = 0;
	// full deflates run by compress_block, and blocks on their way to a peer
	// that compress_block_for_sending let go out as they are without one
	long long blocks_deflated = 0;
	long long blocks_not_deflated = 0;
};
compressed_block_counters compressed_block_stats();

}  // namespace libtorrent
