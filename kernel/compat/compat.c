/* The program's Windows XP layer (kz_compat.h says what it serves).
 *
 * How the entries are taken: a call to an imported function goes through
 * its import pointer, __imp_Name (i686: __imp__Name@N). This unit defines
 * those pointers (and the Name thunks beside them), so the linker resolves
 * every call in the program, the engine and the runtime's static libraries
 * to them, and the system DLL's entry never reaches the import table. Each
 * pointer starts at a first-call function that decides its group once and
 * sets the group's pointers to the system's functions or to the XP path
 * here, as the loader would have filled the import table.
 *
 * A group is decided as a whole: an SRW lock taken by the system's function
 * must never be released by the XP path, so the slim locks take the
 * system's functions only where all of them exist.
 */
#include "kz_compat.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <winternl.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <stdlib.h>

#if defined(__i386__)
#define KZ_IMP(name, bytes) "__imp__" #name "@" #bytes
#define KZ_THUNK(name, bytes)                                                  \
    __asm__(".text\n\t.globl _" #name "@" #bytes "\n_" #name "@" #bytes        \
            ":\n\tjmp *__imp__" #name "@" #bytes "\n");
#elif defined(__x86_64__)
#define KZ_IMP(name, bytes) "__imp_" #name
#define KZ_THUNK(name, bytes)                                                  \
    __asm__(".text\n\t.globl " #name "\n" #name                                \
            ":\n\tjmp *__imp_" #name "(%rip)\n");
#else
#error "the XP layer knows i686 and x86_64"
#endif

/* ---- what the system has ------------------------------------------------ */

typedef VOID(WINAPI* srw_fn)(PSRWLOCK);
typedef BOOLEAN(WINAPI* try_srw_fn)(PSRWLOCK);
typedef BOOL(WINAPI* sleep_cv_fn)(PCONDITION_VARIABLE, PSRWLOCK, DWORD, ULONG);
typedef VOID(WINAPI* wake_cv_fn)(PCONDITION_VARIABLE);
typedef ULONGLONG(WINAPI* tick64_fn)(void);
typedef int(WINAPI* compare_ordinal_fn)(LPCWCH, int, LPCWCH, int, BOOL);
typedef DWORD(WINAPI* notify_unicast_fn)(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK,
                                         PVOID, BOOLEAN, HANDLE*);
typedef DWORD(WINAPI* cancel_notify_fn)(HANDLE);

typedef LONG(NTAPI* create_keyed_fn)(PHANDLE, ACCESS_MASK, PVOID, ULONG);
typedef LONG(NTAPI* keyed_fn)(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER);
typedef WCHAR(NTAPI* upcase_fn)(WCHAR);

#define KZ_STATUS_TIMEOUT 0x00000102L

/* ---- the import pointers -------------------------------------------------- */

static VOID WINAPI first_AcquireSRWLockExclusive(PSRWLOCK);
static BOOLEAN WINAPI first_TryAcquireSRWLockExclusive(PSRWLOCK);
static VOID WINAPI first_ReleaseSRWLockExclusive(PSRWLOCK);
static BOOL WINAPI first_SleepConditionVariableSRW(PCONDITION_VARIABLE, PSRWLOCK, DWORD, ULONG);
static VOID WINAPI first_WakeConditionVariable(PCONDITION_VARIABLE);
static VOID WINAPI first_WakeAllConditionVariable(PCONDITION_VARIABLE);
static ULONGLONG WINAPI first_GetTickCount64(void);
static int WINAPI first_CompareStringOrdinal(LPCWCH, int, LPCWCH, int, BOOL);
static DWORD WINAPI first_NotifyUnicastIpAddressChange(ADDRESS_FAMILY,
                                                       PUNICAST_IPADDRESS_CHANGE_CALLBACK,
                                                       PVOID, BOOLEAN, HANDLE*);
static DWORD WINAPI first_CancelMibChangeNotify2(HANDLE);

srw_fn imp_acquire __asm__(KZ_IMP(AcquireSRWLockExclusive, 4)) = first_AcquireSRWLockExclusive;
try_srw_fn imp_try_acquire __asm__(KZ_IMP(TryAcquireSRWLockExclusive, 4)) =
    first_TryAcquireSRWLockExclusive;
srw_fn imp_release __asm__(KZ_IMP(ReleaseSRWLockExclusive, 4)) = first_ReleaseSRWLockExclusive;
sleep_cv_fn imp_sleep_cv __asm__(KZ_IMP(SleepConditionVariableSRW, 16)) =
    first_SleepConditionVariableSRW;
wake_cv_fn imp_wake_cv __asm__(KZ_IMP(WakeConditionVariable, 4)) = first_WakeConditionVariable;
wake_cv_fn imp_wake_all_cv __asm__(KZ_IMP(WakeAllConditionVariable, 4)) =
    first_WakeAllConditionVariable;
tick64_fn imp_tick64 __asm__(KZ_IMP(GetTickCount64, 0)) = first_GetTickCount64;
compare_ordinal_fn imp_compare_ordinal __asm__(KZ_IMP(CompareStringOrdinal, 20)) =
    first_CompareStringOrdinal;
notify_unicast_fn imp_notify_unicast __asm__(KZ_IMP(NotifyUnicastIpAddressChange, 20)) =
    first_NotifyUnicastIpAddressChange;
cancel_notify_fn imp_cancel_notify __asm__(KZ_IMP(CancelMibChangeNotify2, 4)) =
    first_CancelMibChangeNotify2;

KZ_THUNK(AcquireSRWLockExclusive, 4)
KZ_THUNK(TryAcquireSRWLockExclusive, 4)
KZ_THUNK(ReleaseSRWLockExclusive, 4)
KZ_THUNK(SleepConditionVariableSRW, 16)
KZ_THUNK(WakeConditionVariable, 4)
KZ_THUNK(WakeAllConditionVariable, 4)
KZ_THUNK(GetTickCount64, 0)
KZ_THUNK(CompareStringOrdinal, 20)
KZ_THUNK(NotifyUnicastIpAddressChange, 20)
KZ_THUNK(CancelMibChangeNotify2, 4)

/* ---- deciding ------------------------------------------------------------ */

static volatile LONG g_state;       /* 0 not yet, 1 deciding, 2 decided */
static volatile LONG g_net_state;   /* the same for the address-change group */
static int g_switch;
static volatile LONG g_xp_groups;
static HANDLE g_keyed;              /* the XP slim locks' keyed event */
static keyed_fn g_wait_keyed;
static keyed_fn g_release_keyed;
static upcase_fn g_upcase;

static VOID WINAPI xp_acquire(PSRWLOCK);
static BOOLEAN WINAPI xp_try_acquire(PSRWLOCK);
static VOID WINAPI xp_release(PSRWLOCK);
static BOOL WINAPI xp_sleep_cv(PCONDITION_VARIABLE, PSRWLOCK, DWORD, ULONG);
static VOID WINAPI xp_wake_cv(PCONDITION_VARIABLE);
static VOID WINAPI xp_wake_all_cv(PCONDITION_VARIABLE);
static ULONGLONG WINAPI xp_tick64(void);
static int WINAPI xp_compare_ordinal(LPCWCH, int, LPCWCH, int, BOOL);
static DWORD WINAPI xp_notify_unicast(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID,
                                      BOOLEAN, HANDLE*);
static DWORD WINAPI xp_cancel_notify(HANDLE);

static void fail(const wchar_t* what)
{
    FatalAppExitW(0, what);
    ExitProcess(3);
}

static int read_switch(void)
{
    wchar_t v[8];
    DWORD n = GetEnvironmentVariableW(L"KZ_XP_PATHS", v, 8);
    return n == 1 && v[0] == L'1';
}

/* Waits while another thread decides. */
static void wait_decided(volatile LONG* state)
{
    while (InterlockedCompareExchange(state, 2, 2) != 2) SwitchToThread();
}

/* Decides every group but the address change. Only the system DLLs that
 * every process has loaded are asked, so this may run under the loader. */
static void decide(void)
{
    if (InterlockedCompareExchange(&g_state, 1, 0) != 0) {
        wait_decided(&g_state);
        return;
    }
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    g_switch = read_switch();
    LONG xp = 0;

    srw_fn acquire = (srw_fn)(void*)GetProcAddress(k32, "AcquireSRWLockExclusive");
    try_srw_fn try_acquire = (try_srw_fn)(void*)GetProcAddress(k32, "TryAcquireSRWLockExclusive");
    srw_fn release = (srw_fn)(void*)GetProcAddress(k32, "ReleaseSRWLockExclusive");
    sleep_cv_fn sleep_cv = (sleep_cv_fn)(void*)GetProcAddress(k32, "SleepConditionVariableSRW");
    wake_cv_fn wake_cv = (wake_cv_fn)(void*)GetProcAddress(k32, "WakeConditionVariable");
    wake_cv_fn wake_all = (wake_cv_fn)(void*)GetProcAddress(k32, "WakeAllConditionVariable");
    if (!g_switch && acquire && try_acquire && release && sleep_cv && wake_cv && wake_all) {
        imp_acquire = acquire;
        imp_try_acquire = try_acquire;
        imp_release = release;
        imp_sleep_cv = sleep_cv;
        imp_wake_cv = wake_cv;
        imp_wake_all_cv = wake_all;
    } else {
        create_keyed_fn create = (create_keyed_fn)(void*)GetProcAddress(nt, "NtCreateKeyedEvent");
        g_wait_keyed = (keyed_fn)(void*)GetProcAddress(nt, "NtWaitForKeyedEvent");
        g_release_keyed = (keyed_fn)(void*)GetProcAddress(nt, "NtReleaseKeyedEvent");
        if (!create || !g_wait_keyed || !g_release_keyed ||
            create(&g_keyed, EVENT_ALL_ACCESS, NULL, 0) < 0 || !g_keyed)
            fail(L"This Windows has no keyed events: the program cannot run here.");
        imp_acquire = xp_acquire;
        imp_try_acquire = xp_try_acquire;
        imp_release = xp_release;
        imp_sleep_cv = xp_sleep_cv;
        imp_wake_cv = xp_wake_cv;
        imp_wake_all_cv = xp_wake_all_cv;
        xp |= KZ_COMPAT_SLIM_LOCKS;
    }

    tick64_fn tick64 = (tick64_fn)(void*)GetProcAddress(k32, "GetTickCount64");
    if (!g_switch && tick64) {
        imp_tick64 = tick64;
    } else {
        imp_tick64 = xp_tick64;
        xp |= KZ_COMPAT_TICK_COUNT;
    }

    compare_ordinal_fn compare =
        (compare_ordinal_fn)(void*)GetProcAddress(k32, "CompareStringOrdinal");
    g_upcase = (upcase_fn)(void*)GetProcAddress(nt, "RtlUpcaseUnicodeChar");
    if (!g_switch && compare) {
        imp_compare_ordinal = compare;
    } else {
        if (!g_upcase) fail(L"This Windows has no upcase table: the program cannot run here.");
        imp_compare_ordinal = xp_compare_ordinal;
        xp |= KZ_COMPAT_ORDINAL_TEXT;
    }
    if (g_switch) xp |= KZ_COMPAT_ADDRESS_CHANGE;
    InterlockedOr(&g_xp_groups, xp);
    InterlockedExchange(&g_state, 2);
}

/* The address-change functions live in iphlpapi.dll, which the loader may
 * not have loaded yet: decided at their first call, never under the loader. */
static void decide_net(void)
{
    decide();
    if (InterlockedCompareExchange(&g_net_state, 1, 0) != 0) {
        wait_decided(&g_net_state);
        return;
    }
    HMODULE ip = LoadLibraryW(L"iphlpapi.dll");
    notify_unicast_fn notify =
        ip ? (notify_unicast_fn)(void*)GetProcAddress(ip, "NotifyUnicastIpAddressChange") : NULL;
    cancel_notify_fn cancel =
        ip ? (cancel_notify_fn)(void*)GetProcAddress(ip, "CancelMibChangeNotify2") : NULL;
    if (!g_switch && notify && cancel) {
        imp_notify_unicast = notify;
        imp_cancel_notify = cancel;
    } else {
        imp_notify_unicast = xp_notify_unicast;
        imp_cancel_notify = xp_cancel_notify;
        InterlockedOr(&g_xp_groups, KZ_COMPAT_ADDRESS_CHANGE);
    }
    InterlockedExchange(&g_net_state, 2);
}

/* The switch is read at process start: the program's and each DLL's copy
 * decide before their own code runs. */
__attribute__((constructor)) static void decide_at_start(void) { decide(); }

unsigned kz_compat_xp_groups(void)
{
    decide();
    return (unsigned)InterlockedCompareExchange(&g_xp_groups, 0, 0);
}

int kz_compat_xp_switch(void)
{
    decide();
    return g_switch;
}

/* ---- first calls ---------------------------------------------------------- */

static VOID WINAPI first_AcquireSRWLockExclusive(PSRWLOCK l) { decide(); imp_acquire(l); }
static BOOLEAN WINAPI first_TryAcquireSRWLockExclusive(PSRWLOCK l)
{
    decide();
    return imp_try_acquire(l);
}
static VOID WINAPI first_ReleaseSRWLockExclusive(PSRWLOCK l) { decide(); imp_release(l); }
static BOOL WINAPI first_SleepConditionVariableSRW(PCONDITION_VARIABLE c, PSRWLOCK l, DWORD ms,
                                                   ULONG flags)
{
    decide();
    return imp_sleep_cv(c, l, ms, flags);
}
static VOID WINAPI first_WakeConditionVariable(PCONDITION_VARIABLE c) { decide(); imp_wake_cv(c); }
static VOID WINAPI first_WakeAllConditionVariable(PCONDITION_VARIABLE c)
{
    decide();
    imp_wake_all_cv(c);
}
static ULONGLONG WINAPI first_GetTickCount64(void)
{
    decide();
    return imp_tick64();
}
static int WINAPI first_CompareStringOrdinal(LPCWCH a, int na, LPCWCH b, int nb, BOOL fold)
{
    decide();
    return imp_compare_ordinal(a, na, b, nb, fold);
}
static DWORD WINAPI first_NotifyUnicastIpAddressChange(ADDRESS_FAMILY family,
                                                       PUNICAST_IPADDRESS_CHANGE_CALLBACK cb,
                                                       PVOID ctx, BOOLEAN initial, HANDLE* h)
{
    decide_net();
    return imp_notify_unicast(family, cb, ctx, initial, h);
}
static DWORD WINAPI first_CancelMibChangeNotify2(HANDLE h)
{
    decide_net();
    return imp_cancel_notify(h);
}

/* ---- slim locks over a keyed event ------------------------------------------
 *
 * The lock is its one pointer-sized word, zero when free: bit 0 is set while
 * it is held, the rest counts the threads waiting for it (in steps of 2).
 * A waiter counts itself in and waits on the keyed event under the word's
 * address; a release that sees waiters counts one out and wakes it. The
 * woken thread tries again (another may have taken the lock meanwhile).
 * The keyed event's release waits until its waiter has arrived, so a wake
 * is never lost between counting in and waiting.
 *
 * A condition variable's word counts its waiters. A waiter counts itself in
 * while it holds the lock, so no wake between its release of the lock and
 * its wait is lost. A waiter whose time runs out counts itself out, unless a
 * wake has already counted it out: then that wake's release is on its way
 * and the waiter takes it, so no waker waits forever. */

typedef volatile LONG_PTR* word_t;

static VOID WINAPI xp_acquire(PSRWLOCK l)
{
    word_t w = (word_t)(void*)l;
    for (;;) {
        LONG_PTR s = *w;
        if (!(s & 1)) {
            if (InterlockedCompareExchangePointer((PVOID volatile*)w, (PVOID)(s | 1), (PVOID)s) ==
                (PVOID)s)
                return;
            continue;
        }
        if (InterlockedCompareExchangePointer((PVOID volatile*)w, (PVOID)(s + 2), (PVOID)s) ==
            (PVOID)s)
            g_wait_keyed(g_keyed, (PVOID)w, FALSE, NULL);
    }
}

static BOOLEAN WINAPI xp_try_acquire(PSRWLOCK l)
{
    word_t w = (word_t)(void*)l;
    for (;;) {
        LONG_PTR s = *w;
        if (s & 1) return FALSE;
        if (InterlockedCompareExchangePointer((PVOID volatile*)w, (PVOID)(s | 1), (PVOID)s) ==
            (PVOID)s)
            return TRUE;
    }
}

static VOID WINAPI xp_release(PSRWLOCK l)
{
    word_t w = (word_t)(void*)l;
    for (;;) {
        LONG_PTR s = *w;
        LONG_PTR next = s >= 2 ? (s & ~(LONG_PTR)1) - 2 : (s & ~(LONG_PTR)1);
        if (InterlockedCompareExchangePointer((PVOID volatile*)w, (PVOID)next, (PVOID)s) ==
            (PVOID)s) {
            if (s >= 2) g_release_keyed(g_keyed, (PVOID)w, FALSE, NULL);
            return;
        }
    }
}

static BOOL WINAPI xp_sleep_cv(PCONDITION_VARIABLE c, PSRWLOCK l, DWORD ms, ULONG flags)
{
    (void)flags; /* the layer serves exclusive slim locks only */
    word_t w = (word_t)(void*)c;
    __atomic_fetch_add(w, 1, __ATOMIC_SEQ_CST);
    xp_release(l);
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)ms * 10000;
    LONG status = g_wait_keyed(g_keyed, (PVOID)w, FALSE, ms == INFINITE ? NULL : &due);
    BOOL woken = TRUE;
    if (status == KZ_STATUS_TIMEOUT) {
        for (;;) {
            LONG_PTR n = *w;
            if (n == 0) {
                /* a wake counted this thread out: take its release */
                g_wait_keyed(g_keyed, (PVOID)w, FALSE, NULL);
                break;
            }
            if (InterlockedCompareExchangePointer((PVOID volatile*)w, (PVOID)(n - 1), (PVOID)n) ==
                (PVOID)n) {
                woken = FALSE;
                break;
            }
        }
    }
    xp_acquire(l);
    if (!woken) SetLastError(ERROR_TIMEOUT);
    return woken;
}

static VOID WINAPI xp_wake_cv(PCONDITION_VARIABLE c)
{
    word_t w = (word_t)(void*)c;
    for (;;) {
        LONG_PTR n = *w;
        if (n == 0) return;
        if (InterlockedCompareExchangePointer((PVOID volatile*)w, (PVOID)(n - 1), (PVOID)n) ==
            (PVOID)n) {
            g_release_keyed(g_keyed, (PVOID)w, FALSE, NULL);
            return;
        }
    }
}

static VOID WINAPI xp_wake_all_cv(PCONDITION_VARIABLE c)
{
    word_t w = (word_t)(void*)c;
    LONG_PTR n = (LONG_PTR)InterlockedExchangePointer((PVOID volatile*)w, NULL);
    while (n-- > 0) g_release_keyed(g_keyed, (PVOID)w, FALSE, NULL);
}

/* ---- the 64-bit tick count ---------------------------------------------- */

uint64_t kz_compat_tick64_step(volatile uint64_t* state, uint32_t now32)
{
    uint64_t last = __atomic_load_n(state, __ATOMIC_ACQUIRE);
    for (;;) {
        uint64_t next;
        if (last == 0) {
            next = now32;
        } else {
            uint32_t ahead = now32 - (uint32_t)last;
            if (ahead >= 0x80000000u) return last; /* read before the last one */
            next = last + ahead;
        }
        if (next == last) return last;
        if (__atomic_compare_exchange_n(state, &last, next, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return next;
    }
}

static volatile uint64_t g_tick64 __attribute__((aligned(8)));

static ULONGLONG WINAPI xp_tick64(void) { return kz_compat_tick64_step(&g_tick64, GetTickCount()); }

/* ---- ordinal comparison ------------------------------------------------------ */

static int WINAPI xp_compare_ordinal(LPCWCH a, int na, LPCWCH b, int nb, BOOL fold)
{
    if (!a || !b || na < -1 || nb < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (na == -1) na = (int)wcslen(a);
    if (nb == -1) nb = (int)wcslen(b);
    int n = na < nb ? na : nb;
    for (int i = 0; i < n; ++i) {
        WCHAR x = a[i], y = b[i];
        if (fold) {
            x = g_upcase(x);
            y = g_upcase(y);
        }
        if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    return na == nb ? CSTR_EQUAL : (na < nb ? CSTR_LESS_THAN : CSTR_GREATER_THAN);
}

/* ---- address changes over NotifyAddrChange ----------------------------------
 *
 * One thread per registration waits for the system's next address change
 * and calls the callback for each (with no row: NotifyAddrChange does not
 * say which address changed). Cancelling ends the thread and waits for it,
 * so no callback runs after the cancel returns, as with the system's. */

struct xp_notifier {
    PUNICAST_IPADDRESS_CHANGE_CALLBACK callback;
    PVOID context;
    BOOLEAN initial;
    HANDLE stop;
    HANDLE thread;
    DWORD thread_id;
    volatile LONG detached; /* cancelled from its own callback: it frees itself */
};

static void xp_notifier_free(struct xp_notifier* n)
{
    CloseHandle(n->thread);
    CloseHandle(n->stop);
    free(n);
}

static DWORD xp_notifier_wait(struct xp_notifier* n);

static DWORD WINAPI xp_notifier_thread(LPVOID p)
{
    struct xp_notifier* n = (struct xp_notifier*)p;
    DWORD r = xp_notifier_wait(n);
    if (InterlockedCompareExchange(&n->detached, 0, 0)) xp_notifier_free(n);
    return r;
}

static DWORD xp_notifier_wait(struct xp_notifier* n)
{
    if (n->initial) n->callback(n->context, NULL, MibInitialNotification);
    OVERLAPPED* ov = (OVERLAPPED*)calloc(1, sizeof *ov);
    HANDLE changed = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!ov || !changed) {
        free(ov);
        if (changed) CloseHandle(changed);
        WaitForSingleObject(n->stop, INFINITE);
        return 0;
    }
    for (;;) {
        HANDLE h = NULL;
        ov->hEvent = changed;
        DWORD r = NotifyAddrChange(&h, ov);
        if (r != ERROR_IO_PENDING && r != NO_ERROR) {
            /* no notification here: wait to be cancelled */
            WaitForSingleObject(n->stop, INFINITE);
            break;
        }
        HANDLE both[2] = {n->stop, changed};
        DWORD got = r == NO_ERROR ? WAIT_OBJECT_0 + 1
                                  : WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (got == WAIT_OBJECT_0 + 1) {
            n->callback(n->context, NULL, MibParameterNotification);
            continue;
        }
        /* the request is this thread's: cancel it and let it finish before
         * its OVERLAPPED goes; one that does not finish keeps it */
        if (r == ERROR_IO_PENDING) {
            /* without a handle of its own (Wine's) nothing can finish or
             * cancel it; either way ov and changed stay, since the system
             * may still write them */
            if (h == NULL || h == INVALID_HANDLE_VALUE || !CancelIo(h) ||
                WaitForSingleObject(changed, 5000) != WAIT_OBJECT_0)
                return 0;
        }
        break;
    }
    free(ov);
    CloseHandle(changed);
    return 0;
}

static DWORD WINAPI xp_notify_unicast(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK cb,
                                      PVOID ctx, BOOLEAN initial, HANDLE* out)
{
    if (!out || !cb || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6))
        return ERROR_INVALID_PARAMETER;
    struct xp_notifier* n = (struct xp_notifier*)calloc(1, sizeof *n);
    if (!n) return ERROR_NOT_ENOUGH_MEMORY;
    n->callback = cb;
    n->context = ctx;
    n->initial = initial;
    n->stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (n->stop) n->thread = CreateThread(NULL, 0, xp_notifier_thread, n, 0, &n->thread_id);
    if (!n->thread) {
        DWORD e = GetLastError();
        if (n->stop) CloseHandle(n->stop);
        free(n);
        return e ? e : ERROR_NOT_ENOUGH_MEMORY;
    }
    *out = (HANDLE)n;
    return NO_ERROR;
}

static DWORD WINAPI xp_cancel_notify(HANDLE h)
{
    struct xp_notifier* n = (struct xp_notifier*)h;
    if (!n) return ERROR_INVALID_PARAMETER;
    if (GetCurrentThreadId() == n->thread_id) {
        /* from its own callback: the thread ends when the callback returns */
        InterlockedExchange(&n->detached, 1);
        SetEvent(n->stop);
        return NO_ERROR;
    }
    SetEvent(n->stop);
    WaitForSingleObject(n->thread, INFINITE);
    xp_notifier_free(n);
    return NO_ERROR;
}
