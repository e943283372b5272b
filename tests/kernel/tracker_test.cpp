// A download's tracker handling and finish step, on an engine session of
// this process (the kernel's download object over a torrent of its own).

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kernel.hpp"
#include "loopback.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kA = "http://127.0.0.1:1/announce";
const std::string kB = "http://127.0.0.1:2/announce";

std::vector<std::string> Urls(const lt::torrent_handle& h) {
    std::vector<std::string> urls;
    for (const auto& t : h.trackers()) urls.push_back(t.url);
    return urls;
}

class TrackerHandling : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = kztest::fresh_temp_dir("trackers");
        pkg_ = kztest::make_package(root_, "package", {{"a.bin", 40000}});
        const std::vector<char> bytes = kztest::make_torrent(pkg_, 16384);
        ti_ = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
        ses_ = kztest::make_session(kztest::loopback_settings());
    }

    // A paused torrent (it announces nowhere) with the given trackers.
    lt::torrent_handle Add(const std::vector<std::string>& trackers, const std::string& folder) {
        lt::add_torrent_params p;
        p.ti = std::make_shared<lt::torrent_info>(*ti_);
        p.save_path = (root_ / folder).u8string();
        p.trackers = trackers;
        p.flags |= lt::torrent_flags::paused;
        p.flags &= ~lt::torrent_flags::auto_managed;
        return ses_->add_torrent(p);
    }

    fs::path root_, pkg_;
    std::shared_ptr<lt::torrent_info> ti_;
    std::unique_ptr<lt::session> ses_;
};

TEST_F(TrackerHandling, AFailedOrAnsweringTrackerLeavesAListOfSeveral) {
    struct Case {
        const char* name;
        std::vector<std::string> trackers;
        std::string message;
        bool reply;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"single tracker, error", {kA}, "package (" + kA + ") timed out", false, {kA}},
        {"single tracker, reply", {kA}, "package (" + kA + ") received peers: 0", true, {kA}},
        {"error from A", {kA, kB}, "package (" + kA + ") connection refused", false, {kB}},
        {"reply from A", {kA, kB}, "package (" + kA + ") received peers: 3", true, {kB}},
        {"warning from B", {kA, kB}, "package (" + kB + ") warning: busy", false, {kA}},
        {"names no tracker", {kA, kB}, "package (http://127.0.0.1:3/x) failed", false, {kA, kB}},
        {"empty message", {kA, kB}, "", false, {kA, kB}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const lt::torrent_handle h = Add(c.trackers, "t" + std::to_string(n++));
        ASSERT_TRUE(h.is_valid());
        ASSERT_EQ(Urls(h), c.trackers);
        kzbt::Downloader d(h, L"", L"");
        d.stallTick = GetTickCount();  // no stall scrape here
        d.OnTrackerAlert(c.message.c_str(), c.reply);
        EXPECT_EQ(Urls(h), c.after);
        d.OnTrackerAlert(nullptr, false);
        EXPECT_EQ(Urls(h), c.after);
        ses_->remove_torrent(h);
    }
}

TEST_F(TrackerHandling, StalledAfterAnHourOrFiveMinutesWithoutASwarmCount) {
    const lt::torrent_handle h = Add({kA}, "stall");
    kzbt::Downloader d(h, L"", L"");
    const DWORD now = GetTickCount();
    d.stallTick = now;
    EXPECT_FALSE(d.IsStalled());
    // No tracker has reported the swarm: five minutes are enough.
    d.stallTick = now - 301000;
    EXPECT_TRUE(d.IsStalled());
    d.stallTick = now - 3601000;
    EXPECT_TRUE(d.IsStalled());
}

// The finish step runs once: a second call saves nothing. It needs a status
// file; it leaves a torrent that was running resumed, and a paused one paused.
TEST_F(TrackerHandling, FinishStepSavesOnceAndResumesOnlyARunningTorrent) {
    lt::add_torrent_params p;
    p.ti = ti_;
    p.save_path = root_.u8string();
    p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    const fs::path status = root_ / "package.twbt";
    p.status_file_path = status.wstring();
    const lt::torrent_handle h = ses_->add_torrent(p);
    ASSERT_TRUE(kztest::wait_for([&] { return h.status().is_seeding; }, 30s));

    kzbt::Downloader none(h, L"", L"");
    none.OnFinished(false, true);
    EXPECT_FALSE(none.finishDone) << "no status file, no finish step";

    kzbt::Downloader d(h, status.wstring(), root_.wstring());
    d.OnFinished(false, true);
    EXPECT_TRUE(d.finishDone);
    ASSERT_TRUE(kztest::wait_for([&] { return fs::exists(status); }, 30s));
    EXPECT_FALSE(static_cast<bool>(h.status().flags & lt::torrent_flags::paused));
    fs::remove(status);
    d.OnFinished(true, true);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(status)) << "saved a second time";
    EXPECT_FALSE(static_cast<bool>(h.status().flags & lt::torrent_flags::paused));

    // Releasing pauses and does not resume.
    kzbt::Downloader r(h, status.wstring(), root_.wstring());
    r.OnFinished(true, true);
    ASSERT_TRUE(kztest::wait_for([&] { return fs::exists(status); }, 30s));
    EXPECT_TRUE(static_cast<bool>(h.status().flags & lt::torrent_flags::paused));
}

TEST_F(TrackerHandling, StorageMoveRecord) {
    const lt::torrent_handle h = Add({kA}, "move");
    kzbt::Downloader d(h, L"", L"");
    d.OnStorageMoved(false, "access denied");
    EXPECT_EQ(d.moveFailed, 1);
    EXPECT_EQ(d.moveError, "access denied");
    d.OnStorageMoved(true, "");
    EXPECT_EQ(d.moveFailed, 0);
}

}  // namespace

namespace {

// The engine counts the finished blocks of an incomplete piece as whole
// blocks, the package's shorter last block too: its figures can stand above
// the package's size until the last piece is complete. The kernel's do not.
TEST(DownloaderFigures, StayWithinThePackageSize) {
    const fs::path root = kztest::fresh_temp_dir("figures");
    // 64 KiB and 12,345 bytes: the last block holds 12,345 bytes of 16 KiB
    const fs::path folder =
        kztest::make_package(root, "pkg", {{"data.bin", 64 * 1024 + 12345}});
    const std::vector<char> meta = kztest::make_torrent(folder, 32 * 1024);
    const auto ti = std::make_shared<const lt::torrent_info>(meta.data(), int(meta.size()));
    const std::int64_t size = ti->total_size();
    ASSERT_EQ(size, 64 * 1024 + 12345);
    struct Case {
        std::int64_t done, wantedDone, wanted;
        float progress;
        int ppm;
        std::int64_t keptDone, keptWantedDone;
        float keptProgress;
        int keptPpm;
    } const cases[] = {
        // the last block counted whole: 4,039 bytes too many
        {size + 4039, size + 4039, size, 1.0001f, 1000061, size, size, 1.0f, 1000000},
        // below the size: as the engine says
        {size - 16384, size - 16384, size, 0.8f, 800000, size - 16384, size - 16384, 0.8f, 800000},
        {size, size, size, 1.0f, 1000000, size, size, 1.0f, 1000000},
        {0, 0, size, 0.0f, 0, 0, 0, 0.0f, 0},
    };
    for (const auto& c : cases) {
        lt::torrent_status st;
        st.torrent_file = ti;
        st.total_done = c.done;
        st.total_wanted_done = c.wantedDone;
        st.total_wanted = c.wanted;
        st.progress = c.progress;
        st.progress_ppm = c.ppm;
        kzbt::Downloader::KeepWithinTheSize(st);
        EXPECT_EQ(st.total_done, c.keptDone) << c.done;
        EXPECT_EQ(st.total_wanted_done, c.keptWantedDone) << c.done;
        EXPECT_FLOAT_EQ(st.progress, c.keptProgress) << c.done;
        EXPECT_EQ(st.progress_ppm, c.keptPpm) << c.done;
    }
    // without the torrent (no metadata yet) nothing is known to keep within
    lt::torrent_status none;
    none.total_done = 5;
    kzbt::Downloader::KeepWithinTheSize(none);
    EXPECT_EQ(none.total_done, 5);
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
