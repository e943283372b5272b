// A structured-exception frame for probes that may fault on some machines
// (a privileged instruction, a driver that hands back a bad buffer): any
// exception inside the guarded body abandons it, and the caller goes on.
#pragma once

#include <utility>

using SehGuardBody = void (*)(void*);

// Runs body(context) inside a frame that handles every structured
// exception. Returns false when an exception ended the body early.
bool RunUnderSehGuard(SehGuardBody body, void* context);

// The same over a callable; a C++ exception leaving it counts as well.
template <class F>
bool SehGuarded(F&& body) {
    struct Context {
        F* body;
        bool threw;
    } context{&body, false};
    const bool completed = RunUnderSehGuard(
        [](void* p) {
            auto* c = static_cast<Context*>(p);
            try {
                (*c->body)();
            } catch (...) {
                c->threw = true;
            }
        },
        &context);
    return completed && !context.threw;
}
