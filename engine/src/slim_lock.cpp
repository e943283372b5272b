// The slim lock and condition (kz/slim_lock.hpp) over the system's own.
#include "kz/slim_lock.hpp"

#include <windows.h>

namespace libtorrent {

// The pointer-sized member is itself used as the system's lock, through the cast in srw(). Were
// SRWLOCK larger, the system would write past the member.
static_assert(sizeof(SRWLOCK) == sizeof(void*), "a slim lock is one pointer");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "a condition variable is one pointer");

namespace {
PSRWLOCK srw(void** p) { return reinterpret_cast<PSRWLOCK>(p); }
}

// Exclusive and not recursive: a thread that locks again while holding it blocks itself for good.
void slim_mutex::lock() { AcquireSRWLockExclusive(srw(&m_lock)); }
bool slim_mutex::try_lock() { return TryAcquireSRWLockExclusive(srw(&m_lock)) != 0; }
void slim_mutex::unlock() { ReleaseSRWLockExclusive(srw(&m_lock)); }

void slim_condition::wait(std::unique_lock<slim_mutex>& l)
{
	// The caller must hold the lock through `l`. It is released while asleep and held again on
	// return; flags 0 match the exclusive mode of lock(). Wake-ups can be spurious, so callers
	// recheck their condition in a loop.
	SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&m_cond)
		, static_cast<PSRWLOCK>(l.mutex()->native()), INFINITE, 0);
}

void slim_condition::notify_one() { WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&m_cond)); }
void slim_condition::notify_all() { WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&m_cond)); }

}  // namespace libtorrent
