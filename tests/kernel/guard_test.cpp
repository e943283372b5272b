// The fault guard of the kernel's functions, built from its source: what it
// does with faults and exceptions in the thread that calls it, and that it
// leaves that thread's exception handling as it found it.
#include <windows.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "emulation.hpp"
#include "fault_lock.hpp"
#include "guard.hpp"

#if defined(__i386__)
#include <intrin.h>
#endif

namespace {

void* volatile g_bad = reinterpret_cast<void*>(0x10);

int Fault() { return *static_cast<volatile int*>(g_bad); }

// The head of the thread's exception registration chain on i686; there is
// no such chain on x86_64, where frames are found by their unwind tables.
unsigned long ChainHead() {
#if defined(__i386__)
    return __readfsdword(0);
#else
    return 0;
#endif
}

std::string ReadLog() {
    std::string text;
    HANDLE f = CreateFileW(L"c:\\kzbtlog.kzbt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    CloseHandle(f);
    return text;
}

TEST(FaultGuardFrame, FaultsAndExceptionsInOneThread) {
    KZ_SKIP_UNLESS_ACCESS_VIOLATIONS_ARRIVE();
    kztest::FaultTestLock lock;
    const unsigned long head = ChainHead();
    const std::size_t logStart = ReadLog().size();

    // A fault is caught, logged and gives the zero result.
    EXPECT_EQ(kzbt::Guarded<int>("GuardTestFirst", 11, [] { return Fault() + 1; }), 0);
    EXPECT_EQ(ChainHead(), head);

    // A C++ exception passes through to the caller, and the guard's record
    // leaves the chain with its frame.
    bool caught = false;
    try {
        kzbt::Guarded<int>("GuardTestThrow", 12, []() -> int {
            throw std::runtime_error("from the body");
        });
    } catch (const std::runtime_error& e) {
        caught = std::string(e.what()) == "from the body";
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(ChainHead(), head) << "the guard's record was left on the thread's chain";

    // Stack below this frame that a later call reuses: a record left
    // behind would now point at whatever these calls put there.
    volatile char scratch[512];
    for (auto& c : scratch) c = static_cast<char>(0xcc);

    // A second fault in the same thread is still caught, and so is one in
    // a guard nested in another.
    EXPECT_EQ(kzbt::Guarded<int>("GuardTestSecond", 13, [] { return Fault() + 2; }), 0);
    EXPECT_EQ(kzbt::Guarded<int>("GuardTestOuter", 14, [] {
                  return kzbt::Guarded<int>("GuardTestInner", 15, [] { return Fault(); }) + 7;
              }),
              7);
    // A body that completes gives its result.
    EXPECT_EQ(kzbt::Guarded<int>("GuardTestFine", 16, [] { return 42; }), 42);
    EXPECT_EQ(ChainHead(), head);

    const std::string log = ReadLog().substr(logStart);
    for (const char* line : {"fun=GuardTestFirst, line=11,", "fun=GuardTestSecond, line=13,",
                             "fun=GuardTestInner, line=15,"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
    for (const char* fun : {"GuardTestThrow", "GuardTestOuter", "GuardTestFine"})
        EXPECT_EQ(log.find(fun), std::string::npos) << fun << " was logged:\n" << log;

    // the dumps these faults wrote at the root of C:
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"c:\\RIVORU_1.0.1_*.dmp", &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            DeleteFileW((std::wstring(L"c:\\") + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
}

}  // namespace
