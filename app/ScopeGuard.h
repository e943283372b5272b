// Runs a release action when the scope it guards is left, unless the guard
// was dismissed. Guards are declared right after the call that acquires
// their resource, so they release in reverse order of acquisition.
#pragma once

#include <functional>
#include <utility>

class ScopeGuard {
public:
    explicit ScopeGuard(std::function<void()> release)
        : m_release(std::move(release)) {}
    ~ScopeGuard() noexcept(false) {
        if (!m_dismissed && m_release) {
            m_release();
        }
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    // Nothing is released for this guard (the acquisition failed or the
    // resource was handed on).
    void Dismiss() { m_dismissed = true; }

private:
    std::function<void()> m_release;
    bool m_dismissed = false;
};

// A guard over a plain release function and its argument that swallows
// whatever the release function throws.
template <typename Fn, typename Arg>
class QuietGuard {
public:
    QuietGuard(Fn fn, Arg arg) : m_fn(fn), m_arg(arg) {}
    ~QuietGuard() {
        if (m_dismissed) {
            return;
        }
        try {
            m_fn(m_arg);
        } catch (...) {
        }
    }
    QuietGuard(const QuietGuard&) = delete;
    QuietGuard& operator=(const QuietGuard&) = delete;

    void Dismiss() { m_dismissed = true; }

private:
    Fn m_fn;
    Arg m_arg;
    bool m_dismissed = false;
};
