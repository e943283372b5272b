/*
 * Slows a loop down by making it sleep once after a set number of steps. The settings are
 * process-wide objects whose value is stored under a lock, and a throttle_state takes its copy of
 * the first pair when it is built. From then on its throttle_step() works from its own count and
 * copies, so a new setting reaches only states built later.
 */
#include "kz/throttle.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#include <mutex>
#include <thread>
#endif

namespace libtorrent {

#ifdef _WIN32
throttle_param::throttle_param()
	: m_lock(new CRITICAL_SECTION)
{
	InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(m_lock));
}

throttle_param::~throttle_param()
{
	// The section must be torn down while its memory still exists, hence before the delete.
	DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(m_lock));
	delete static_cast<CRITICAL_SECTION*>(m_lock);
}

void throttle_param::set_throttle_value(int v)
{
	auto* cs = static_cast<CRITICAL_SECTION*>(m_lock);
	EnterCriticalSection(cs);
	m_value.store(v, std::memory_order_relaxed);
	LeaveCriticalSection(cs);
}

// Negative times become 0, since -1 cast to DWORD would be INFINITE. Sleep(0) merely gives up the
// rest of the time slice.
void throttle_sleep(int ms)
{
	::Sleep(ms < 0 ? 0 : DWORD(ms));
}
#else
throttle_param::throttle_param() : m_lock(new std::mutex) {}
throttle_param::~throttle_param() { delete static_cast<std::mutex*>(m_lock); }

void throttle_param::set_throttle_value(int v)
{
	std::lock_guard<std::mutex> l(*static_cast<std::mutex*>(m_lock));
	m_value.store(v, std::memory_order_relaxed);
}

void throttle_sleep(int ms)
{
	// Zero or less gives up the processor without a timed wait, as Sleep(0) does in the Windows
	// branch.
	if (ms <= 0) std::this_thread::yield();
	else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
#endif

throttle_param g_throttleEvery;
throttle_param g_throttleSleepMs;
throttle_param g_diskThrottleEvery;
throttle_param g_diskThrottleSleepMs;

throttle_state::throttle_state()
	: every(g_throttleEvery.value())
	, sleep_ms(g_throttleSleepMs.value())
{}

bool throttle_state::throttle_step()
{
	if (every <= 0) return false;
	// The cycle is one longer than `every`: with every = 3, counts 0, 1 and 2 pass straight
	// through and count 3 sleeps, so one call in four waits. True is returned only for the call
	// that slept.
	int const r = count % (every + 1);
	++count;
	if (r != every) return false;
	throttle_sleep(sleep_ms);
	return true;
}

}  // namespace libtorrent
