// The fault guard around the kernel's interface functions.
//
// An access violation inside a guarded body writes a minidump and a line in
// the crash log, and the function returns zero of its result type. Any other
// exception that leaves the body writes the minidump and passes on unchanged.
#pragma once

#include <windows.h>

#include <utility>

namespace kzbt {

using GuardBody = void (*)(void*);

// Runs body(context) inside a structured-exception frame (seh_frame.hpp).
// Returns false when an access violation inside it was caught (the body was
// abandoned). An exception that passes through nested guards is dumped once,
// by the innermost.
bool RunGuarded(GuardBody body, void* context);

// Appends the access-violation line to "c:/kzbtlog.kzbt".
void write_crash_log(const char* source, const char* function, int line);

// Copies a minidump of the current process to "c:/<tag>_<version>_<time>.dmp".
void write_crash_dump(EXCEPTION_POINTERS* info, const char* version, const char* tag);

// Number of crash-log lines written by this process.
int CrashLogCount();

// Number of minidumps made by this process.
int CrashDumpCount();

template <class R, class F>
R Guarded(const char* function, int line, F&& body) {
    struct Context {
        F* body;
        R result;
    } context{&body, R{}};
    const bool completed = RunGuarded(
        [](void* p) {
            auto* c = static_cast<Context*>(p);
            c->result = (*c->body)();
        },
        &context);
    if (!completed) {
        write_crash_log("KZBT", function, line);
        return R{};
    }
    return context.result;
}

template <class F>
void GuardedVoid(const char* function, int line, F&& body) {
    const bool completed = RunGuarded([](void* p) { (*static_cast<F*>(p))(); }, &body);
    if (!completed) write_crash_log("KZBT", function, line);
}

}  // namespace kzbt
