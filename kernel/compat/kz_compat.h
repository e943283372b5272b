/* The program's Windows XP layer.
 *
 * Every program and DLL of the build links it (see compat.c). It serves the
 * Windows functions newer than XP SP3 that the program, the engine and the
 * toolchain's runtime call: their import-table entries are taken by this
 * layer, so the files load on XP. At the first call (at the latest at
 * process start) each group of them is looked up in the system: where the
 * system has the whole group, its entries are set to the system's own
 * functions and cost nothing more than an import; otherwise to the XP path
 * here.
 *
 *   slim locks     AcquireSRWLockExclusive, TryAcquireSRWLockExclusive,
 *                  ReleaseSRWLockExclusive, SleepConditionVariableSRW,
 *                  WakeConditionVariable, WakeAllConditionVariable:
 *                  XP path over keyed events (TryAcquire is Windows 7, so
 *                  Vista takes the XP path for the group)
 *   tick count     GetTickCount64: XP path extends GetTickCount to 64 bits
 *   ordinal text   CompareStringOrdinal: XP path compares UTF-16 code
 *                  units, case folded by the system's upcase table
 *   address change NotifyUnicastIpAddressChange, CancelMibChangeNotify2:
 *                  XP path over NotifyAddrChange in a thread of its own
 *
 * KZ_XP_PATHS=1 in the environment at process start makes every group take
 * its XP path, also where the system has the newer functions: that is how
 * the XP paths are tested on newer systems.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The groups above, as bits of kz_compat_xp_groups(). */
enum {
    KZ_COMPAT_SLIM_LOCKS = 1,
    KZ_COMPAT_TICK_COUNT = 2,
    KZ_COMPAT_ORDINAL_TEXT = 4,
    KZ_COMPAT_ADDRESS_CHANGE = 8
};

/* The groups that take their XP path in this module (the address-change
 * group is decided at its first use; before that it counts as XP where the
 * switch is on). */
unsigned kz_compat_xp_groups(void);

/* Whether KZ_XP_PATHS=1 was set at process start. */
int kz_compat_xp_switch(void);

/* One step of the 64-bit tick count over a 32-bit one: *state is the last
 * 64-bit count (0 before the first step), now32 the 32-bit counter now.
 * Returns the 64-bit count. The 32-bit counter must be read at least once
 * in every 2^31 ms (24.8 days); a reading older than the last one (another
 * thread's) returns the last count, so the count never goes back. */
uint64_t kz_compat_tick64_step(volatile uint64_t* state, uint32_t now32);

#ifdef __cplusplus
}
#endif
