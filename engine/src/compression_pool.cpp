// The threads that compress piece blocks for sending.
#include "kz/compression_pool.hpp"

#include <algorithm>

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
		std::lock_guard<std::mutex> l(m_mutex);
		m_stop = true;
	}
	m_wake.notify_all();
	for (auto& t : m_threads) t.join();
}

void compression_pool::submit(std::unique_ptr<job> j)
{
	bool wake = false;
	{
		std::lock_guard<std::mutex> l(m_mutex);
		m_jobs.push_back(std::move(j));
		// a thread that is busy takes the job when it is done with its own:
		// waking one costs a round trip to the system for every block, so
		// only a thread that waits, and has not been woken yet, is woken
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
	for (;;)
	{
		std::unique_ptr<job> j;
		{
			std::unique_lock<std::mutex> l(m_mutex);
			if (!m_stop && m_jobs.empty())
			{
				++m_waiting;
				m_wake.wait(l, [this] { return m_stop || !m_jobs.empty(); });
				--m_waiting;
				if (m_woken > 0) --m_woken;
			}
			// jobs queued when the pool stops still run: they may hold work
			// that a session waits for
			if (m_jobs.empty()) return;
			j = std::move(m_jobs.front());
			m_jobs.pop_front();
		}
		try { j->run(); }
		catch (...) {}
	}
}

}  // namespace libtorrent
