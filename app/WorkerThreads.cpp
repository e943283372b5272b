#include "WorkerThreads.h"

WorkerThreads& WorkerThreads::Get() {
    // Made once and never destroyed: workers may still ask it while the
    // process's exit destroys everything else.
    static WorkerThreads* set = new WorkerThreads;
    return *set;
}

WorkerThreads::WorkerThreads()
    : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      idle_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
    InitializeCriticalSection(&lock_);
}

bool WorkerThreads::Enter() {
    EnterCriticalSection(&lock_);
    const bool admitted = !stopping_;
    if (admitted && running_++ == 0) ResetEvent(idle_);
    LeaveCriticalSection(&lock_);
    return admitted;
}

void WorkerThreads::Leave() {
    EnterCriticalSection(&lock_);
    if (--running_ == 0) SetEvent(idle_);
    LeaveCriticalSection(&lock_);
}

void WorkerThreads::Stop() {
    EnterCriticalSection(&lock_);
    stopping_ = true;
    SetEvent(stop_);
    LeaveCriticalSection(&lock_);
}

bool WorkerThreads::Stopping() const {
    EnterCriticalSection(&lock_);
    const bool stopping = stopping_;
    LeaveCriticalSection(&lock_);
    return stopping;
}

bool WorkerThreads::WaitAll(DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < end ? static_cast<DWORD>(end - now) : 0;
        const DWORD r =
            MsgWaitForMultipleObjectsEx(1, &idle_, left, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
        if (r == WAIT_OBJECT_0) return true;
        if (r != WAIT_OBJECT_0 + 1) break;  // time-out or failure
        // Answers the messages sent to this thread; posted ones (the poll's
        // timer, clicks) stay queued.
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    return WaitForSingleObject(idle_, 0) == WAIT_OBJECT_0;
}
