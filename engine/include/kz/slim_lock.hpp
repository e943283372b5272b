// A lock and a condition over the system's slim reader/writer lock and
// condition variable. The thread library's condition variable wakes a
// thread through a kernel semaphore; these wait in the process where they
// can, so that handing work to another thread and back costs little.
#pragma once

#include <mutex>

namespace libtorrent {

// not recursive; meets the standard Lockable requirements
class slim_mutex
{
public:
	slim_mutex() = default;
	slim_mutex(slim_mutex const&) = delete;
	slim_mutex& operator=(slim_mutex const&) = delete;
	void lock();
	bool try_lock();
	void unlock();
	void* native() { return &m_lock; }
private:
	// the system's lock is one pointer, all zero when unlocked
	void* m_lock = nullptr;
};

class slim_condition
{
public:
	slim_condition() = default;
	slim_condition(slim_condition const&) = delete;
	slim_condition& operator=(slim_condition const&) = delete;
	// the lock is held on entry and again on return; returns may be spurious
	void wait(std::unique_lock<slim_mutex>& l);
	void notify_one();
	void notify_all();
private:
	void* m_cond = nullptr;
};

}  // namespace libtorrent
