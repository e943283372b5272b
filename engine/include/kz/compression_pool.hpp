// A few threads that compress piece blocks for sending, so that zlib's work
// neither holds up the network thread nor is limited to one core.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kz/slim_lock.hpp"

namespace libtorrent {

class compression_pool
{
public:
	// a unit of work; it may own buffers, so it is moved, never copied
	struct job
	{
		virtual ~job() = default;
		virtual void run() = 0;
	};

	// the process-wide pool, started on first use
	static compression_pool& instance();

	explicit compression_pool(int threads);
	~compression_pool();
	compression_pool(compression_pool const&) = delete;
	compression_pool& operator=(compression_pool const&) = delete;

	// runs `f` on one of the pool's threads. Jobs may run in any order and
	// at the same time; a job that throws is dropped.
	template <typename F>
	void post(F f)
	{
		struct holder final : job
		{
			explicit holder(F&& fn) : m_f(std::move(fn)) {}
			void run() override { m_f(); }
			F m_f;
		};
		submit(std::unique_ptr<job>(new holder(std::move(f))));
	}

	int threads() const { return int(m_threads.size()); }

	// the pool's size for this machine: half its cores, 1 to 4
	static int default_threads();

private:
	void submit(std::unique_ptr<job> j);
	void worker();

	slim_mutex m_mutex;
	slim_condition m_wake;
	std::deque<std::unique_ptr<job>> m_jobs;
	bool m_stop = false;
	// threads waiting for work, and how many of them have been woken and
	// have not yet returned from their wait
	int m_waiting = 0;
	int m_woken = 0;
	std::vector<std::thread> m_threads;
};

}  // namespace libtorrent
