// The finish step of a download that finishes while it is being added: a
// download added again with a complete status file finishes at once, and
// its torrent-finished alert may reach the alert thread before the kernel
// has stored the new download in its map.
//
// This program links the kernel's sources itself and wraps three engine
// calls (ld --wrap, see CMakeLists.txt) to make that order happen every
// time it can happen: the adding thread is held in its call of
// torrent_handle::force_reannounce, between the engine's add_torrent and
// the map insertion, until the alert thread has taken the finished alert
// and has come back for the next alerts, so that it has looked for the
// download in the meantime. When the adding thread holds the map lock
// there, the alert thread cannot look before the insertion, and waiting
// for it would never end: the adding thread then goes on at once.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "kernel.hpp"
#include "loopback.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const bool g_confined = SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1") != 0;

// What the wrapped engine calls saw, under g_lock.
std::mutex g_lock;
std::condition_variable g_changed;
bool g_armed = false;
bool g_finishedTaken = false;    // the alert thread took a finished alert
bool g_finishedHandled = false;  // ... and came back for more after it
int g_finishedAlerts = 0;
int g_saves = 0;  // torrent_handle::save_resume_data calls: finish steps
int g_pops = 0;   // pop_alerts calls

// The kernel's map lock. The explicit instantiation of a template may name
// a private member, and the friend function hands out the pointer to it.
CRITICAL_SECTION kzbt::BTKernel::*MapLockMember();
template <CRITICAL_SECTION kzbt::BTKernel::*Member>
struct MapLockAccess {
    friend CRITICAL_SECTION kzbt::BTKernel::*MapLockMember() { return Member; }
};
template struct MapLockAccess<&kzbt::BTKernel::mapLock>;

bool MapLockHeldHere() {
    kzbt::BTKernel* kernel = kzbt::BTKernel::GetInstance(false);
    if (!kernel) return false;
    const CRITICAL_SECTION& lock = kernel->*MapLockMember();
    return lock.OwningThread == reinterpret_cast<HANDLE>(
                                    static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

// Waits for `flag`, at most `limit`; true when it was set.
bool WaitFlag(std::unique_lock<std::mutex>& l, const bool& flag, std::chrono::seconds limit) {
    return g_changed.wait_for(l, limit, [&] { return flag; });
}

}  // namespace

#define POP_ALERTS _ZN10libtorrent14session_handle10pop_alertsEPSt6vectorIPNS_5alertESaIS3_EE
#define FORCE_REANNOUNCE \
    _ZNK10libtorrent14torrent_handle16force_reannounceEiiNS_5flags13bitfield_flagIhNS_20reannounce_flags_tagEvEE
#define SAVE_RESUME_DATA \
    _ZNK10libtorrent14torrent_handle16save_resume_dataENS_5flags13bitfield_flagIhNS_21resume_data_flags_tagEvEE
#define WRAPPED(name) WRAPPED_(__wrap_, name)
#define REAL(name) WRAPPED_(__real_, name)
#define WRAPPED_(prefix, name) WRAPPED__(prefix, name)
#define WRAPPED__(prefix, name) prefix##name

// The wrapped members take `this` as their first argument, and are called
// as members: on i686 with `this` in ECX and their arguments popped by the
// callee (thiscall), which a plain function would read from the wrong place
// and leave on the stack.
#if defined(__i386__)
#define MEMBER_CALL __attribute__((thiscall))
#else
#define MEMBER_CALL
#endif
extern "C" {

void MEMBER_CALL REAL(POP_ALERTS)(lt::session_handle* self, std::vector<lt::alert*>* alerts);
void MEMBER_CALL REAL(FORCE_REANNOUNCE)(const lt::torrent_handle* self, int seconds, int tracker,
                            lt::reannounce_flags_t flags);
void MEMBER_CALL REAL(SAVE_RESUME_DATA)(const lt::torrent_handle* self, lt::resume_data_flags_t flags);

void MEMBER_CALL WRAPPED(POP_ALERTS)(lt::session_handle* self, std::vector<lt::alert*>* alerts) {
    {
        // The alert thread asks for more only once it is done with the
        // alerts it took last.
        std::lock_guard<std::mutex> l(g_lock);
        if (g_armed && g_finishedTaken && !g_finishedHandled) {
            g_finishedHandled = true;
            g_changed.notify_all();
        }
    }
    REAL(POP_ALERTS)(self, alerts);
    {
        std::lock_guard<std::mutex> l(g_lock);
        ++g_pops;
        g_changed.notify_all();
    }
    int finished = 0;
    for (lt::alert* a : *alerts)
        if (lt::alert_cast<lt::torrent_finished_alert>(a)) ++finished;
    if (finished > 0) {
        std::lock_guard<std::mutex> l(g_lock);
        g_finishedAlerts += finished;
        if (g_armed) g_finishedTaken = true;
        g_changed.notify_all();
    }
}

void MEMBER_CALL WRAPPED(FORCE_REANNOUNCE)(const lt::torrent_handle* self, int seconds, int tracker,
                               lt::reannounce_flags_t flags) {
    REAL(FORCE_REANNOUNCE)(self, seconds, tracker, flags);
    std::unique_lock<std::mutex> l(g_lock);
    if (!g_armed) return;
    if (!WaitFlag(l, g_finishedTaken, 120s)) return;
    if (MapLockHeldHere()) return;
    WaitFlag(l, g_finishedHandled, 120s);
}

void MEMBER_CALL WRAPPED(SAVE_RESUME_DATA)(const lt::torrent_handle* self, lt::resume_data_flags_t flags) {
    {
        std::lock_guard<std::mutex> l(g_lock);
        ++g_saves;
    }
    REAL(SAVE_RESUME_DATA)(self, flags);
}

}  // extern "C"

namespace {

class FinishStep : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = kztest::fresh_temp_dir("finish-step");
        const fs::path pkg = kztest::make_package(root_, "package", {{"a.bin", 100000}});
        torrentBytes_ = kztest::make_torrent(pkg, 16384);
        status_ = root_ / "package.twbt";
        kernel_ = kzbt::BTKernel::GetInstance(true);
        ASSERT_NE(kernel_, nullptr);
    }

    // Adds the package (complete in root_) with its status file; null when
    // the engine refused it.
    kzbt::Downloader* Add() {
        auto* t = new kzbt::Torrent();
        kzbt::Downloader* d = nullptr;
        if (t->LoadFromBuffer(torrentBytes_.data(), torrentBytes_.size(), 0))
            d = kernel_->CreateDownloader(t, root_.wstring().c_str(), status_.wstring().c_str(),
                                          1, false, nullptr, false, true, true, nullptr, nullptr);
        t->Release();
        return d;
    }

    // Adds once the engine has let go of the copy released before.
    kzbt::Downloader* AddWhenFree() {
        kzbt::Downloader* d = nullptr;
        kztest::wait_for([&] { return (d = Add()) != nullptr; }, 60s);
        return d;
    }

    static bool FinishDone(kzbt::Downloader* d) {
        EnterCriticalSection(&d->infoLock);
        const bool done = d->finishDone;
        LeaveCriticalSection(&d->infoLock);
        return done;
    }

    fs::path root_, status_;
    std::vector<char> torrentBytes_;
    kzbt::BTKernel* kernel_ = nullptr;
};

// Added again 20 times in a row with a complete status file, the download
// runs its finish step every time, and once: one status-file save per
// download, none more on release.
TEST_F(FinishStep, RunsOnceForADownloadThatFinishesWhileBeingAdded) {
    // The first run checks the files and leaves a complete status file.
    kzbt::Downloader* first = AddWhenFree();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(kztest::wait_for([&] { return first->Status().is_seeding; }, 60s));
    kernel_->ReleaseDownloader(reinterpret_cast<KZBT_HANDLE>(first), false);
    ASSERT_TRUE(fs::exists(status_));

    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("added again, time " + std::to_string(i + 1));
        {
            // Alerts of the download released before (its finished alert
            // among them) are taken before counting starts.
            std::unique_lock<std::mutex> l(g_lock);
            const int pops = g_pops;
            ASSERT_TRUE(g_changed.wait_for(l, 60s, [&] { return g_pops >= pops + 2; }));
            g_armed = true;
            g_finishedTaken = g_finishedHandled = false;
            g_finishedAlerts = 0;
            g_saves = 0;
        }
        kzbt::Downloader* d = AddWhenFree();
        ASSERT_NE(d, nullptr);
        const bool taken = [&] {
            std::lock_guard<std::mutex> l(g_lock);
            return g_finishedTaken;
        }();
        ASSERT_TRUE(taken) << "no finished alert while the download was being added";
        ASSERT_TRUE(kztest::wait_for([&] { return FinishDone(d); }, 60s))
            << "the finish step did not run";
        ASSERT_TRUE(kztest::wait_for(
            [&] {
                std::lock_guard<std::mutex> l(g_lock);
                return g_saves > 0;
            },
            60s));
        // released without its files: the finish step does not save again
        kernel_->ReleaseDownloader(reinterpret_cast<KZBT_HANDLE>(d), false);
        std::lock_guard<std::mutex> l(g_lock);
        EXPECT_EQ(g_finishedAlerts, 1);
        EXPECT_EQ(g_saves, 1) << "the finish step ran more than once";
        g_armed = false;
    }
}

}  // namespace
