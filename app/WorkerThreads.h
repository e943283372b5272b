// The dialog's worker threads (the version check, the self-update and each
// download run) and the stop that the program's exit gives them. The dialog
// lives on the application object's stack and the globals end with the
// process's exit: a worker must be gone before either is. So a worker enters
// the set before it touches anything and leaves it last; the exit stops the
// set and waits for it, and a worker started after that does nothing.
//
// The set itself is never destroyed, so that a late worker can still ask it.
#pragma once

#include <windows.h>

class WorkerThreads {
public:
    static WorkerThreads& Get();

    // False once the set was stopped: the worker must return at once.
    bool Enter();
    void Leave();

    // Asks every worker to stop (downloads and extraction end at their next
    // block) and lets no new one in.
    void Stop();
    bool Stopping() const;
    // Set by Stop; the downloads and the extraction end when it is set.
    HANDLE StopEvent() const { return stop_; }

    // Waits up to `ms` for every worker to leave. The calling thread answers
    // the messages that workers send to its windows meanwhile (status line,
    // configuration step), so that none of them waits for it. True when no
    // worker is left.
    bool WaitAll(DWORD ms);

private:
    WorkerThreads();

    mutable CRITICAL_SECTION lock_;
    HANDLE stop_;  // manual reset
    HANDLE idle_;  // manual reset: set while no worker is inside
    int running_ = 0;
    bool stopping_ = false;
};

// Enter and Leave around one worker's body.
class WorkerScope {
public:
    WorkerScope() : entered_(WorkerThreads::Get().Enter()) {}
    ~WorkerScope() {
        if (entered_) WorkerThreads::Get().Leave();
    }
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_;
};

// How long the exit waits for the workers: they stop within a block of a
// download or the extraction, but a server that sends nothing at all holds
// a read until its time-out.
const DWORD kWorkerStopWaitMs = 10000;
