// Wine 8.0 now and then hangs inside a process's own exit, on a lock that
// one of the threads that ExitProcess has already killed still holds. The
// downloader's threads never end by themselves (the kernel's run until the
// process ends), so a downloader that had windows and other threads, and is
// down to its last thread with no window left, is in its exit: it has passed
// ExitProcess its code. The drivers that run it end such a process after
// kExitHangMs and take that as the program's own end.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

namespace kztest {

constexpr ULONGLONG kExitHangMs = 20000;
// The status a process ended for its hang gets.
constexpr UINT kExitHangCode = 98;

// The number of threads the process runs, or -1 where it is not listed.
inline int ThreadsOf(DWORD pid) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32W e = {};
    e.dwSize = sizeof e;
    int threads = -1;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
        if (e.th32ProcessID == pid) {
            threads = static_cast<int>(e.cntThreads);
            break;
        }
    }
    CloseHandle(snap);
    return threads;
}

}  // namespace kztest
