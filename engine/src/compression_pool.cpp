// The threads that compress piece blocks for sending.
#include "kz/compression_pool.hpp"

#include <algorithm>

#include "kz/compressed_block_pool.hpp"

namespace libtorrent {

compression_pool& compression_pool::instance()
{
	// never destroyed: at process exit the threads may still wait for work,
	// and joining them from a DLL's static destructors would deadlock
	static compression_pool* pool = new compression_pool(default_threads());
	return *pool;
}

int compression_pool::default_threads()
{
	int const cores = int(std::thread::hardware_concurrency());
	return std::max(1, std::min(4, cores / 2));
}

compression_pool::compression_pool(int const threads)
{
	for (int i = 0; i < std::max(1, threads); ++i)
		m_threads.emplace_back([this] { worker(); });
}

compression_pool::~compression_pool()
{
	{
		std::lock_guard<slim_mutex> l(m_mutex);
		m_stop = true;
	}
	m_wake.notify_all();
	for (auto& t : m_threads) t.join();
}

void compression_pool::submit(std::unique_ptr<job> j)
{
	bool wake = false;
	{
		std::lock_guard<slim_mutex> l(m_mutex);
		m_jobs.push_back(std::move(j));
		// waking a thread costs round trips to the system: a thread already
		// woken, or still working, takes the job as well as another would
		if (m_waiting > m_woken)
		{
			++m_woken;
			wake = true;
		}
	}
	if (wake) m_wake.notify_one();
}

void compression_pool::worker()
{
	// one deflate stream per thread, kept for every block it compresses
	block_deflater deflater;
	block_deflater::on_this_thread use(deflater);
	std::unique_lock<slim_mutex> l(m_mutex);
	for (;;)
	{
		// jobs queued when the pool stops still run: they may hold work
		// that a session waits for
		if (!m_jobs.empty())
		{
			std::unique_ptr<job> j = std::move(m_jobs.front());
			m_jobs.pop_front();
			l.unlock();
			try { j->run(); }
			catch (...) {}
			j.reset();
			l.lock();
			continue;
		}
		if (m_stop) return;
		// Every return from the wait counts as the wake-up it may have been.
		// A thread that was woken and found the job taken by another must
		// not stay counted as woken: the count would keep the next jobs
		// from waking anyone.
		++m_waiting;
		m_wake.wait(l);
		--m_waiting;
		if (m_woken > 0) --m_woken;
	}
}

}  // namespace libtorrent
