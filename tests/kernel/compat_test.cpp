// The Windows XP layer (kernel/compat): the functions it serves behave as
// the system's, on the system's functions and, with KZ_XP_PATHS=1 (the
// .xp_paths copies of these tests), on the layer's XP paths.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "kz_compat.h"

namespace {

// Runs the same assertions on whichever implementation is in use, since the tests call the
// ordinary Win32 names and only kz_compat_xp_groups() tells which groups run on the layer's own
// code. SwitchedOn and SystemHas supply the expected value of those group bits. The threaded tests
// share locks, counters and queues that live on the test's stack, so they join their threads
// before the results are read. The address tests hand a Notifications object to OnChange as its
// context and read back what the callback recorded.
bool SwitchedOn() {
    const char* v = std::getenv("KZ_XP_PATHS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Looks the name up in the DLL's export table at run time, so the answer does not depend on what
// this program was linked against. A DLL that does not load counts as lacking the function.
bool SystemHas(const char* dll, const char* name) {
    HMODULE m = LoadLibraryA(dll);
    return m != nullptr && GetProcAddress(m, name) != nullptr;
}

// The context of one registration. The callback writes through a plain pointer to it, so the
// registration has to be cancelled before this object goes out of scope and closes its event. The
// flags are atomic because the callback may run on another thread.
struct Notifications {
    // Manual reset: the event stays set, so a wait that begins after the callback has already run
    // still succeeds.
    HANDLE initial = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> calls{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> after_cancel{false};
    ~Notifications() { CloseHandle(initial); }
};

void WINAPI OnChange(PVOID ctx, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE type) {
    auto* n = static_cast<Notifications*>(ctx);
    if (n->cancelled) n->after_cancel = true;
    ++n->calls;
    // Set after the count is raised, so a test woken by this event finds calls at 1 or more.
    if (type == MibInitialNotification) SetEvent(n->initial);
}

TEST(XpLayer, TakesTheXpPathsWhereSwitchedOnOrWhereTheSystemLacksAFunction) {
    // the address-change group is decided at its first use
    Notifications n;
    HANDLE h = nullptr;
    // Undone at once because n lives on this stack. A failed registration is let pass, as the call
    // serves only to make the layer decide before the groups are read.
    if (NotifyUnicastIpAddressChange(AF_UNSPEC, OnChange, &n, FALSE, &h) == NO_ERROR && h)
        CancelMibChangeNotify2(h);

    const unsigned groups = kz_compat_xp_groups();
    EXPECT_EQ(kz_compat_xp_switch() != 0, SwitchedOn());
    if (SwitchedOn()) {
        // Equality, not a bit test: a missing group fails and so does an unexpected extra one.
        EXPECT_EQ(groups, unsigned(KZ_COMPAT_SLIM_LOCKS | KZ_COMPAT_TICK_COUNT |
                                   KZ_COMPAT_ORDINAL_TEXT | KZ_COMPAT_ADDRESS_CHANGE));
        return;
    }
    // The six lock and condition functions form one group. A single missing export is enough to
    // expect the whole group on the XP path.
    bool locks = true;
    for (const char* f : {"AcquireSRWLockExclusive", "TryAcquireSRWLockExclusive",
                          "ReleaseSRWLockExclusive", "SleepConditionVariableSRW",
                          "WakeConditionVariable", "WakeAllConditionVariable"})
        locks = locks && SystemHas("kernel32.dll", f);
    // A clear bit means the system's functions serve the group, so it has to match the exports
    // being present.
    EXPECT_EQ((groups & KZ_COMPAT_SLIM_LOCKS) == 0, locks);
    EXPECT_EQ((groups & KZ_COMPAT_TICK_COUNT) == 0, SystemHas("kernel32.dll", "GetTickCount64"));
    EXPECT_EQ((groups & KZ_COMPAT_ORDINAL_TEXT) == 0,
              SystemHas("kernel32.dll", "CompareStringOrdinal"));
    // Both exports are needed, because a handle from the one function is ended by the other.
    EXPECT_EQ((groups & KZ_COMPAT_ADDRESS_CHANGE) == 0,
              SystemHas("iphlpapi.dll", "NotifyUnicastIpAddressChange") &&
                  SystemHas("iphlpapi.dll", "CancelMibChangeNotify2"));
}

// ---- slim locks and condition variables

TEST(SlimLock, OneHolderAtATimeUnderContention) {
    SRWLOCK lock = SRWLOCK_INIT;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    long long counter = 0;  // guarded by the lock alone
    const int threads = 6, rounds = 3000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                AcquireSRWLockExclusive(&lock);
                // fetch_add returns the count before the addition, so anything but 0 means that
                // another thread is between acquire and release.
                if (inside.fetch_add(1) != 0) overlap = true;
                // The increment is split into a read and a later write so that a broken lock loses
                // updates: two threads that both read 41 both write 42, and the total ends one
                // short.
                const long long seen = counter;
                // Yields while holding the lock, in rounds 0, 64 and so on up to 2944, so that
                // other threads run into a held lock.
                if (i % 64 == 0) SwitchToThread();
                counter = seen + 1;
                inside.fetch_sub(1);
                ReleaseSRWLockExclusive(&lock);
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_FALSE(overlap);
    // 6 threads of 3000 rounds give 18000.
    EXPECT_EQ(counter, static_cast<long long>(threads) * rounds);
}

TEST(SlimLock, TryAcquireTakesOnlyAFreeLock) {
    SRWLOCK lock = SRWLOCK_INIT;
    ASSERT_TRUE(TryAcquireSRWLockExclusive(&lock));
    // held: neither this thread (the lock is not recursive) nor another gets it
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    // Starts as TRUE so that the check below fails unless the thread really stored a refusal.
    BOOLEAN other = TRUE;
    std::thread([&] { other = TryAcquireSRWLockExclusive(&lock); }).join();
    EXPECT_FALSE(other);
    // a thread that waits for it gets it once it is released
    std::atomic<bool> got{false};
    // The lock is still held when this thread is created. Whether it reaches the acquire before or
    // after the release below, it has to get through.
    std::thread waiter([&] {
        AcquireSRWLockExclusive(&lock);
        got = true;
        ReleaseSRWLockExclusive(&lock);
    });
    ReleaseSRWLockExclusive(&lock);
    waiter.join();
    EXPECT_TRUE(got);
    // Taking the lock once more shows that the waiter's release left it free, with no trace of the
    // wait.
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockExclusive(&lock);
}

TEST(SlimCondition, ProducersAndConsumersPassEveryItemOnce) {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE not_empty = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE not_full = CONDITION_VARIABLE_INIT;
    std::deque<int> queue;
    // Far smaller than the number of items, so producers and consumers both have to sleep and wake
    // often.
    const size_t capacity = 3;
    const int producers = 3, consumers = 3, items = 1500;
    int producing = producers;
    long long sum = 0;
    int taken = 0;
    std::vector<std::thread> pool;
    for (int p = 0; p < producers; ++p) {
        pool.emplace_back([&, p] {
            for (int i = 1; i <= items; ++i) {
                AcquireSRWLockExclusive(&lock);
                // Checked again after each wake: a wake can be spurious, or another producer may
                // have filled the slot first.
                while (queue.size() >= capacity)
                    SleepConditionVariableSRW(&not_full, &lock, INFINITE, 0);
                // The values are distinct over all producers: 1 to 1500, 1501 to 3000 and 3001 to
                // 4500.
                queue.push_back(p * items + i);
                WakeConditionVariable(&not_empty);
                ReleaseSRWLockExclusive(&lock);
            }
            AcquireSRWLockExclusive(&lock);
            // The last producer wakes all the consumers, since one asleep on an empty queue would
            // otherwise wait for ever. The count changes under the lock, so a consumer cannot test
            // it and then miss this wake before it sleeps.
            if (--producing == 0) WakeAllConditionVariable(&not_empty);
            ReleaseSRWLockExclusive(&lock);
        });
    }
    for (int c = 0; c < consumers; ++c) {
        pool.emplace_back([&] {
            AcquireSRWLockExclusive(&lock);
            // The lock is held through the whole loop and given up only inside the sleep, so a
            // woken producer gets on when the consumers wait or leave.
            for (;;) {
                while (queue.empty() && producing > 0)
                    SleepConditionVariableSRW(&not_empty, &lock, INFINITE, 0);
                // Reached with an empty queue only when no producer is left, so items still queued
                // are drained first.
                if (queue.empty()) break;
                sum += queue.front();
                ++taken;
                queue.pop_front();
                WakeConditionVariable(&not_full);
            }
            ReleaseSRWLockExclusive(&lock);
        });
    }
    for (auto& t : pool) t.join();
    const long long n = static_cast<long long>(producers) * items;
    EXPECT_EQ(taken, n);
    // The count alone would miss one item lost and another taken twice. The sum of 1 to 4500 is
    // 10127250.
    EXPECT_EQ(sum, n * (n + 1) / 2);
}

TEST(SlimCondition, ATimedOutWaitSaysSoAndHoldsTheLockAgain) {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    AcquireSRWLockExclusive(&lock);
    // Cleared so that the error read below comes from the wait and not from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(SleepConditionVariableSRW(&cv, &lock, 20, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    BOOLEAN other = TRUE;
    // Asked from a second thread, which must be refused if the timed-out wait took the lock again.
    std::thread([&] { other = TryAcquireSRWLockExclusive(&lock); }).join();
    EXPECT_FALSE(other);
    ReleaseSRWLockExclusive(&lock);
}

// Waits that time out while wakes arrive: a wake that counted a waiter whose
// time ran out must still end, and every wake of a waiter reaches one.
TEST(SlimCondition, WakesAndTimeoutsCrossingNeverHang) {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    std::atomic<int> waiting{4};
    std::vector<std::thread> pool;
    for (int w = 0; w < 4; ++w) {
        pool.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                AcquireSRWLockExclusive(&lock);
                // The result is ignored, because a wake and a timeout are both right here. The 1
                // ms limit makes the two fall close together.
                SleepConditionVariableSRW(&cv, &lock, 1, 0);
                ReleaseSRWLockExclusive(&lock);
            }
            --waiting;
        });
    }
    pool.emplace_back([&] {
        // The waker does not take the lock, so its wakes can land at any point of a sleep. It goes
        // on until the last waiter has left, mixing one wake of all with two single wakes.
        for (int i = 0; waiting > 0; ++i) {
            if (i % 3 == 0)
                WakeAllConditionVariable(&cv);
            else
                WakeConditionVariable(&cv);
            if (i % 16 == 0) SwitchToThread();
        }
    });
    for (auto& t : pool) t.join();
    // Getting here is the result: a wait or wake that hung would block the joins.
    SUCCEED();
}

// ---- the 64-bit tick count

TEST(TickCount64, ExtendsTheThirtyTwoBitCounterAcrossItsWraps) {
    // Each reading is fed in order, and the count at the same index is what the step must return.
    struct Case {
        const char* what;
        std::vector<uint32_t> readings;
        std::vector<uint64_t> counts;
    } cases[] = {
        {"steps", {1000, 1500, 1500, 90000}, {1000, 1500, 1500, 90000}},
        {"across the wrap",
         {0xFFFFFF00u, 0xFFFFFFFFu, 0x10u, 0x7FFFFFFFu},
         {0xFFFFFF00ull, 0xFFFFFFFFull, 0x100000010ull, 0x17FFFFFFFull}},
        {"two wraps in big steps",
         {5, 0x70000000u, 0xE0000000u, 0x50000000u, 0xC0000000u, 0x30000000u},
         {5, 0x70000000ull, 0xE0000000ull, 0x150000000ull, 0x1C0000000ull, 0x230000000ull}},
        {"a machine up for more than 24.8 days", {0xF0000000u, 0xF0000001u},
         {0xF0000000ull, 0xF0000001ull}},
        {"an older reading of another thread never goes back",
         {0xFFFFFFF0u, 0x20u, 0xFFFFFFF8u, 0x21u},
         {0xFFFFFFF0ull, 0x100000020ull, 0x100000020ull, 0x100000021ull}},
    };
    for (const Case& c : cases) {
        // Each case starts from zero state. The first reading is then taken as it stands, even at
        // 0xF0000000, which is more than half the 32-bit range away.
        volatile uint64_t state = 0;
        for (size_t i = 0; i < c.readings.size(); ++i) {
            // From 0xE0000000 to 0x50000000 the 32-bit difference is 0x70000000, under half the
            // range, so it counts as forward and gives 0x150000000. From 0x20 to 0xFFFFFFF8 it is
            // 0xFFFFFFD8, a step back by 0x28, so the count stays at 0x100000020.
            EXPECT_EQ(kz_compat_tick64_step(&state, c.readings[i]), c.counts[i])
                << c.what << ", reading " << i;
        }
    }
}

TEST(TickCount64, TheCountNeverGoesBack) {
    ULONGLONG last = GetTickCount64();
    for (int i = 0; i < 2000; ++i) {
        const ULONGLONG now = GetTickCount64();
        // Equal values are allowed, since the tick advances more slowly than this loop runs.
        ASSERT_GE(now, last);
        last = now;
    }
}

// ---- ordinal comparison

TEST(CompareOrdinal, ComparesCodeUnitsCaseFoldedByTheSystemsTable) {
    // na and nb are lengths in UTF-16 units, with -1 for text that ends at its NUL. The rows with
    // a NUL inside need an explicit 3, or the comparison would stop after the first letter.
    struct Case {
        std::wstring a;
        int na;
        std::wstring b;
        int nb;
        BOOL fold;
        int want;
    } cases[] = {
        {L"abc", -1, L"abc", -1, FALSE, CSTR_EQUAL},
        {L"abc", -1, L"abd", -1, FALSE, CSTR_LESS_THAN},
        {L"abd", -1, L"abc", -1, FALSE, CSTR_GREATER_THAN},
        {L"ab", -1, L"abc", -1, FALSE, CSTR_LESS_THAN},
        {L"abc", -1, L"ab", -1, FALSE, CSTR_GREATER_THAN},
        {L"", -1, L"", -1, FALSE, CSTR_EQUAL},
        {L"ABC", -1, L"abc", -1, FALSE, CSTR_LESS_THAN},
        {L"ABC", -1, L"abc", -1, TRUE, CSTR_EQUAL},
        {L"abc", 2, L"abd", 2, FALSE, CSTR_EQUAL},
        {std::wstring(L"a\0b", 3), 3, std::wstring(L"a\0c", 3), 3, FALSE, CSTR_LESS_THAN},
        {L"\x00e9t\x00e9", -1, L"\x00c9T\x00c9", -1, TRUE, CSTR_EQUAL},
        {L"\x00e9", -1, L"\x00c9", -1, FALSE, CSTR_GREATER_THAN},
        {L"\x03c3\x0436", -1, L"\x03a3\x0416", -1, TRUE, CSTR_EQUAL},
        {L"STRA\x00df" L"E", -1, L"STRASSE", -1, TRUE, CSTR_GREATER_THAN},
        {L"\x4e2d\x6587", -1, L"\x4e2d\x6587", -1, TRUE, CSTR_EQUAL},
        {L"\x4e2d", -1, L"\x6587", -1, FALSE, CSTR_LESS_THAN},
        // code units, not code points: a surrogate sorts below U+FFFD
        {L"\xd83d\xde00", -1, L"\xfffd", -1, FALSE, CSTR_LESS_THAN},
        {L"c:\\games\\setup.exe", -1, L"C:\\Games\\SETUP.EXE", -1, TRUE, CSTR_EQUAL},
    };
    for (const Case& c : cases) {
        // Without folding, ABC sorts first because 0x41 is below 0x61. With folding, the sharp s
        // remains one unit, 0xDF, which is above the S (0x53) it meets, so it is not equal to SS.
        EXPECT_EQ(CompareStringOrdinal(c.a.c_str(), c.na, c.b.c_str(), c.nb, c.fold), c.want)
            << "case " << (&c - cases);
    }
}

TEST(CompareOrdinal, NoTextIsRefused) {
    SetLastError(0);
    // 0 is the failure value and lies outside the three CSTR results, so it cannot be taken for an
    // order.
    EXPECT_EQ(CompareStringOrdinal(nullptr, -1, L"a", -1, FALSE), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- address-change notification

TEST(AddressChange, TheInitialNotificationArrivesAndACancelEndsTheCalls) {
    Notifications n;
    HANDLE h = nullptr;
    ASSERT_EQ(NotifyUnicastIpAddressChange(AF_UNSPEC, OnChange, &n, TRUE, &h),
              static_cast<DWORD>(NO_ERROR));
    // it may come in this thread or another one: wait, but not for ever
    ASSERT_EQ(WaitForSingleObject(n.initial, 60000), WAIT_OBJECT_0);
    if (h != nullptr) {
        n.cancelled = true;
        EXPECT_EQ(CancelMibChangeNotify2(h), static_cast<DWORD>(NO_ERROR));
    }
    EXPECT_FALSE(n.after_cancel);
    EXPECT_GE(n.calls.load(), 1);

    if (kz_compat_xp_groups() & KZ_COMPAT_ADDRESS_CHANGE) {
        // the XP path hands out a handle and a cancel with no initial call
        // ends its thread before it returns
        Notifications quiet;
        HANDLE q = nullptr;
        ASSERT_EQ(NotifyUnicastIpAddressChange(AF_INET, OnChange, &quiet, FALSE, &q),
                  static_cast<DWORD>(NO_ERROR));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(CancelMibChangeNotify2(q), static_cast<DWORD>(NO_ERROR));
        EXPECT_EQ(quiet.calls.load(), 0);
        // These refusals come back as the return value, not through GetLastError. q still holds
        // the handle cancelled above and must not be cancelled again.
        EXPECT_EQ(NotifyUnicastIpAddressChange(AF_INET, nullptr, nullptr, FALSE, &q),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(NotifyUnicastIpAddressChange(AF_INET, OnChange, &quiet, FALSE, nullptr),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

}  // namespace
