// What differs when the tests' 32-bit programs run under user-mode emulation
// (qemu-user beneath Wine's 32-bit part, on a machine whose kernel does not
// run 32-bit code). The program is the same; only the emulator's report of
// some processor faults is not what Windows gives.
#pragma once

#include <windows.h>

#include <string>

namespace kztest {

namespace detail {

inline DWORD g_probe_thread = 0;
inline DWORD g_probe_code = 0;
inline DWORD g_probe_parameters = 0;

inline LONG WINAPI probe_handler(EXCEPTION_POINTERS* info) {
    if (GetCurrentThreadId() != g_probe_thread) return EXCEPTION_CONTINUE_SEARCH;
    g_probe_code = info->ExceptionRecord->ExceptionCode;
    g_probe_parameters = info->ExceptionRecord->NumberParameters;
    ExitThread(0);
}

inline DWORD WINAPI probe_thread(void*) {
    *reinterpret_cast<volatile int*>(0x10) = 1;
    return 1;
}

}  // namespace detail

// Empty when a write to an address that cannot be written arrives as
// Windows reports it (EXCEPTION_ACCESS_VIOLATION with its two parameters).
// Otherwise why not: under qemu-user the 32-bit part gets
// EXCEPTION_ILLEGAL_INSTRUCTION (0xc000001d) with no access information, so
// nothing that handles access violations sees such a fault. A test that
// needs a real access violation skips with this text. Probed once, in a
// thread of its own that the probe's handler ends.
inline const std::string& access_violation_differs() {
    static const std::string why = [] {
        PVOID handler = AddVectoredExceptionHandler(1, &detail::probe_handler);
        HANDLE t = CreateThread(nullptr, 0, &detail::probe_thread, nullptr, CREATE_SUSPENDED,
                                &detail::g_probe_thread);
        if (!t) {
            RemoveVectoredExceptionHandler(handler);
            return std::string();
        }
        ResumeThread(t);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        RemoveVectoredExceptionHandler(handler);
        if (detail::g_probe_code == EXCEPTION_ACCESS_VIOLATION && detail::g_probe_parameters >= 2)
            return std::string();
        char text[256];
        wsprintfA(text,
                  "this machine runs the 32-bit program under emulation, which reports an access "
                  "violation as exception 0x%08lx with %lu parameters (not 0xc0000005): the "
                  "fault guard cannot be tested here",
                  static_cast<unsigned long>(detail::g_probe_code),
                  static_cast<unsigned long>(detail::g_probe_parameters));
        return std::string(text);
    }();
    return why;
}

}  // namespace kztest

// Skips the current test, with the reason, where access violations do not
// arrive as such.
#define KZ_SKIP_UNLESS_ACCESS_VIOLATIONS_ARRIVE()                                     \
    do {                                                                             \
        const std::string& kz_av_why = ::kztest::access_violation_differs();         \
        if (!kz_av_why.empty()) GTEST_SKIP() << kz_av_why;                           \
    } while (0)
