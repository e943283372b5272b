// The CPU throttle of the engine's long loops: a loop run keeps a
// throttle_state and takes one step per iteration; every (every + 1)-th step
// sleeps sleep_ms milliseconds. The process-wide parameters are set once by
// the kernel at start-up.
#pragma once

#include <atomic>

namespace libtorrent {

// One process-wide parameter. Written under its own lock, read by the loops
// without it (a whole aligned int, hence the atomic).
class throttle_param
{
public:
	throttle_param();
	~throttle_param();
	throttle_param(throttle_param const&) = delete;
	throttle_param& operator=(throttle_param const&) = delete;

	void set_throttle_value(int v);
	int value() const { return m_value.load(std::memory_order_relaxed); }

private:
	void* m_lock; // a CRITICAL_SECTION
	std::atomic<int> m_value{0};
};

// N and M of the engine's throttled loops.
extern throttle_param g_throttleEvery;
extern throttle_param g_throttleSleepMs;
// N and M of the disk thread's check-files loop; a non-zero N also switches
// the per-block check delay off. Nothing in the program sets them.
extern throttle_param g_diskThrottleEvery;
extern throttle_param g_diskThrottleSleepMs;

// The counter of one loop run, on the stack of the loop, never shared.
struct throttle_state
{
	// From the engine loop parameters, read once as the run begins.
	throttle_state();
	throttle_state(int every_, int sleep_ms_) : every(every_), sleep_ms(sleep_ms_) {}

	// True when this step slept.
	bool throttle_step();

	int every = 0;
	int count = 0;
	int sleep_ms = 0;
};

// Sleeps ms milliseconds; 0 gives up the rest of the time slice.
void throttle_sleep(int ms);

}  // namespace libtorrent
