// The fault guard of the kernel's functions, built from its source: what it
// does with faults and exceptions in the thread that calls it, which dumps it
// writes, and that it leaves that thread's exception handling as it found
// it.
#include <windows.h>

#include <dbghelp.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulation.hpp"
#include "fault_lock.hpp"
#include "guard.hpp"
#include "seh_frame.hpp"

#if defined(__i386__)
#include <intrin.h>

// The unwinder's lookup of the unwind entry that holds an address (libgcc).
struct DwarfEhBases {
    void* tbase;
    void* dbase;
    void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, DwarfEhBases* bases);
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

// The guard's dumps at the root of C:.
std::vector<std::wstring> Dumps() {
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(L"c:\\RIVORU_1.0.1_*.dmp", &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        found.push_back(std::wstring(L"c:\\") + entry.cFileName);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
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
    const int dumps = kzbt::CrashDumpCount();
    const int lines = kzbt::CrashLogCount();
    EXPECT_EQ(kzbt::Guarded<int>("GuardTestOuter", 14, [] {
                  return kzbt::Guarded<int>("GuardTestInner", 15, [] { return Fault(); }) + 7;
              }),
              7);
    EXPECT_EQ(kzbt::CrashDumpCount() - dumps, 1) << "the nested fault's dumps";
    EXPECT_EQ(kzbt::CrashLogCount() - lines, 1) << "the nested fault's log lines";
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
    for (const std::wstring& dump : Dumps()) DeleteFileW(dump.c_str());
}

// Reads a dump back: the code of its exception, the exception address and
// the words on the stack of the thread that raised it.
struct DumpContents {
    DWORD code = 0;
    std::vector<std::uintptr_t> addresses;
};

DumpContents ReadDump(const std::wstring& path) {
    DumpContents read;
    std::string data;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return read;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
    CloseHandle(f);

    MINIDUMP_DIRECTORY* entry = nullptr;
    void* stream = nullptr;
    ULONG size = 0;
    if (!MiniDumpReadDumpStream(data.data(), ExceptionStream, &entry, &stream, &size)) return read;
    const auto* exception = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream);
    read.code = exception->ExceptionRecord.ExceptionCode;
    read.addresses.push_back(
        static_cast<std::uintptr_t>(exception->ExceptionRecord.ExceptionAddress));
    if (!MiniDumpReadDumpStream(data.data(), ThreadListStream, &entry, &stream, &size))
        return read;
    const auto* threads = static_cast<const MINIDUMP_THREAD_LIST*>(stream);
    for (ULONG i = 0; i < threads->NumberOfThreads; ++i) {
        const MINIDUMP_THREAD& thread = threads->Threads[i];
        const MINIDUMP_LOCATION_DESCRIPTOR& stack = thread.Stack.Memory;
        if (thread.ThreadId != exception->ThreadId ||
            std::size_t{stack.Rva} + stack.DataSize > data.size())
            continue;
        for (ULONG at = 0; at + sizeof(std::uintptr_t) <= stack.DataSize;
             at += sizeof(std::uintptr_t)) {
            std::uintptr_t word;
            std::memcpy(&word, data.data() + stack.Rva + at, sizeof word);
            read.addresses.push_back(word);
        }
    }
    return read;
}

// The start of the function whose code holds pc, from this program's unwind
// tables; 0 when none does.
std::uintptr_t FunctionStart(std::uintptr_t pc) {
#if defined(__x86_64__)
    DWORD64 base = 0;
    const RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(pc, &base, nullptr);
    return function ? static_cast<std::uintptr_t>(base + function->BeginAddress) : 0;
#else
    DwarfEhBases bases{};
    return _Unwind_Find_FDE(reinterpret_cast<void*>(pc), &bases)
               ? reinterpret_cast<std::uintptr_t>(bases.func)
               : 0;
#endif
}

// The function that throws the C++ exceptions below; it does nothing else,
// so that its code is one piece.
__attribute__((noinline)) void ThrowFromHere() { throw std::runtime_error("from the thrower"); }

// True when the dump shows ThrowFromHere: its exception address (on i686,
// the throw point) or a word on the stack (a return address into it).
bool ShowsThrower(const DumpContents& dump) {
    const auto thrower = reinterpret_cast<std::uintptr_t>(&ThrowFromHere);
    for (const std::uintptr_t address : dump.addresses)
        if (address > thrower && FunctionStart(address - 1) == thrower) return true;
    return false;
}

constexpr DWORD kRaised = 0xE04B5A01;  // a structured exception that is not a fault

enum class Ends { Returning, Throwing, Raising };

struct PassingCase {
    const char* what;
    void (*run)();
    Ends ends;
    int dumps;
    DWORD code;  // of the dumps
};

void ThrowThroughOneGuard() {
    kzbt::Guarded<int>("GuardTestThrowOne", 21, []() -> int {
        ThrowFromHere();
        return 1;
    });
}

void ThrowThroughTwoGuards() {
    kzbt::Guarded<int>("GuardTestThrowOuter", 22, [] {
        return kzbt::Guarded<int>("GuardTestThrowInner", 23, []() -> int {
                   ThrowFromHere();
                   return 1;
               }) +
               1;
    });
}

void CatchInsideTheBody() {
    EXPECT_EQ(kzbt::Guarded<int>("GuardTestCatch", 24,
                                 [] {
                                     try {
                                         ThrowFromHere();
                                     } catch (const std::runtime_error&) {
                                         return 5;
                                     }
                                     return 0;
                                 }),
              5);
}

// The inner guard's exception is caught in the outer guard's body, which
// then throws one of its own.
void CatchBetweenTheGuardsThenThrow() {
    kzbt::GuardedVoid("GuardTestCatchOuter", 25, [] {
        try {
            kzbt::GuardedVoid("GuardTestCatchInner", 26, [] { ThrowFromHere(); });
        } catch (const std::runtime_error&) {
        }
        ThrowFromHere();
    });
}

void RaiseThroughTwoGuards() {
    kzbt::GuardedVoid("GuardTestRaiseOuter", 27, [] {
        kzbt::GuardedVoid("GuardTestRaiseInner", 28,
                          [] { RaiseException(kRaised, 0, 0, nullptr); });
    });
}

// Runs a case inside a frame of the caller's own that takes every exception
// the guards let go on.
Ends RunCase(void (*run)()) {
    struct Context {
        void (*run)();
        bool threw;
    } context{run, false};
    const bool completed = kzseh::RunInFrame(
        [](void* p) {
            auto* c = static_cast<Context*>(p);
            try {
                c->run();
            } catch (const std::runtime_error& e) {
                c->threw = std::string(e.what()) == "from the thrower";
            }
        },
        &context, [](EXCEPTION_RECORD*, CONTEXT*) { return true; });
    if (!completed) return Ends::Raising;
    return context.threw ? Ends::Throwing : Ends::Returning;
}

// An exception that leaves a guarded body is dumped once, by the innermost
// guard it leaves, and a C++ exception's dump shows where it was thrown. An
// exception that the body catches is not dumped.
TEST(FaultGuardFrame, ExceptionsThatGoOnAreDumpedOnce) {
    kztest::FaultTestLock lock;
    const unsigned long head = ChainHead();
    const std::size_t logStart = ReadLog().size();
    const PassingCase cases[] = {
        {"a C++ exception out of a guard", &ThrowThroughOneGuard, Ends::Throwing, 1,
         kzseh::kCxxExceptionCode},
        {"a C++ exception out of two nested guards", &ThrowThroughTwoGuards, Ends::Throwing, 1,
         kzseh::kCxxExceptionCode},
        {"a C++ exception caught inside the body", &CatchInsideTheBody, Ends::Returning, 0, 0},
        {"a C++ exception caught between two guards, then one out of both",
         &CatchBetweenTheGuardsThenThrow, Ends::Throwing, 2, kzseh::kCxxExceptionCode},
        {"a structured exception out of two nested guards", &RaiseThroughTwoGuards, Ends::Raising,
         1, kRaised},
    };
    for (const PassingCase& c : cases) {
        // twice: the same exception at the same place and depth, later, is
        // a new one
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(testing::Message() << c.what << ", round " << round);
            for (const std::wstring& dump : Dumps()) DeleteFileW(dump.c_str());
            const int dumps = kzbt::CrashDumpCount();
            EXPECT_EQ(RunCase(c.run), c.ends);
            EXPECT_EQ(kzbt::CrashDumpCount() - dumps, c.dumps);
            EXPECT_EQ(ChainHead(), head) << "a guard's record was left on the thread's chain";
            const std::vector<std::wstring> files = Dumps();
            if (c.dumps == 0) {
                EXPECT_TRUE(files.empty());
                continue;
            }
            // (two dumps in the same second share one file name)
            EXPECT_FALSE(files.empty()) << "no dump in c:\\";
            for (const std::wstring& file : files) {
                const DumpContents dump = ReadDump(file);
                EXPECT_EQ(dump.code, c.code) << std::hex << dump.code;
                if (c.code == kzseh::kCxxExceptionCode)
                    EXPECT_TRUE(ShowsThrower(dump)) << "the dump does not show the thrower";
            }
        }
    }
    for (const std::wstring& dump : Dumps()) DeleteFileW(dump.c_str());
    EXPECT_EQ(ReadLog().substr(logStart).find("GuardTest"), std::string::npos)
        << "only access violations are logged";
}

}  // namespace
