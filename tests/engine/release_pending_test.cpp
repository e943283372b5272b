// A finished torrent has its files released through the cache flush: from
// the moment it finishes until that release has completed the handle's
// torrent_flag_query() answers true, and the completion posts a
// cache_flushed_alert. The downloading session's disk I/O holds back the
// completions of file releases while a gate is closed, so the pending state
// can be seen for as long as the test wants.

#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;

// The completions of file releases, held while the gate is closed.
struct ReleaseGate {
    std::atomic<bool> closed{true};
    std::atomic<int> held{0};
    lt::io_context* ioc = nullptr;
    std::vector<std::function<void()>> pending;  // network thread only

    // Opens the gate and runs the held completions on the network thread.
    void open() {
        closed = false;
        lt::post(*ioc, [this] {
            auto run = std::move(pending);
            pending.clear();
            held = 0;
            for (auto& h : run) h();
        });
    }
};

// The engine's POSIX disk I/O, with the completion of async_release_files
// held back by a ReleaseGate.
class GatedDiskIo final : public lt::disk_interface {
public:
    GatedDiskIo(lt::io_context& ioc, lt::settings_interface const& s, lt::counters& c,
                ReleaseGate* gate)
        : inner_(lt::posix_disk_io_constructor(ioc, s, c)), gate_(gate) {
        gate_->ioc = &ioc;
    }

    void async_release_files(lt::storage_index_t st, std::function<void()> h) override {
        if (!h || !gate_->closed) {
            inner_->async_release_files(st, std::move(h));
            return;
        }
        ReleaseGate* gate = gate_;
        inner_->async_release_files(st, [gate, h = std::move(h)]() mutable {
            if (!gate->closed) {
                h();
                return;
            }
            gate->pending.push_back(std::move(h));
            ++gate->held;
        });
    }

    lt::storage_holder new_torrent(lt::storage_params const& p,
                                   std::shared_ptr<void> const& t) override {
        return inner_->new_torrent(p, t);
    }
    void remove_torrent(lt::storage_index_t st) override { inner_->remove_torrent(st); }
    void async_read(lt::storage_index_t st, lt::peer_request const& r,
                    std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> h,
                    lt::disk_job_flags_t f) override {
        inner_->async_read(st, r, std::move(h), f);
    }
    bool async_write(lt::storage_index_t st, lt::peer_request const& r, char const* buf,
                     std::shared_ptr<lt::disk_observer> o,
                     std::function<void(lt::storage_error const&)> h,
                     lt::disk_job_flags_t f) override {
        return inner_->async_write(st, r, buf, std::move(o), std::move(h), f);
    }
    void async_hash(lt::storage_index_t st, lt::piece_index_t p, lt::span<lt::sha256_hash> v2,
                    lt::disk_job_flags_t f,
                    std::function<void(lt::piece_index_t, lt::sha1_hash const&,
                                       lt::storage_error const&)> h) override {
        inner_->async_hash(st, p, v2, f, std::move(h));
    }
    void async_hash2(lt::storage_index_t st, lt::piece_index_t p, int offset,
                     lt::disk_job_flags_t f,
                     std::function<void(lt::piece_index_t, lt::sha256_hash const&,
                                        lt::storage_error const&)> h) override {
        inner_->async_hash2(st, p, offset, f, std::move(h));
    }
    void async_move_storage(lt::storage_index_t st, std::string p, lt::move_flags_t f,
                            std::function<void(lt::status_t, std::string const&,
                                               lt::storage_error const&)> h) override {
        inner_->async_move_storage(st, std::move(p), f, std::move(h));
    }
    void async_check_files(lt::storage_index_t st, lt::add_torrent_params const* rd,
                           lt::aux::vector<std::string, lt::file_index_t> links,
                           std::function<void(lt::status_t, lt::storage_error const&)> h) override {
        inner_->async_check_files(st, rd, std::move(links), std::move(h));
    }
    void async_stop_torrent(lt::storage_index_t st, std::function<void()> h) override {
        inner_->async_stop_torrent(st, std::move(h));
    }
    void async_rename_file(lt::storage_index_t st, lt::file_index_t i, std::string name,
                           std::function<void(std::string const&, lt::file_index_t,
                                              lt::storage_error const&)> h) override {
        inner_->async_rename_file(st, i, std::move(name), std::move(h));
    }
    void async_delete_files(lt::storage_index_t st, lt::remove_flags_t o,
                            std::function<void(lt::storage_error const&)> h) override {
        inner_->async_delete_files(st, o, std::move(h));
    }
    void async_set_file_priority(
        lt::storage_index_t st, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
        std::function<void(lt::storage_error const&,
                           lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> h) override {
        inner_->async_set_file_priority(st, std::move(prio), std::move(h));
    }
    void async_clear_piece(lt::storage_index_t st, lt::piece_index_t i,
                           std::function<void(lt::piece_index_t)> h) override {
        inner_->async_clear_piece(st, i, std::move(h));
    }
    void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }
    std::vector<lt::open_file_state> get_status(lt::storage_index_t st) const override {
        return inner_->get_status(st);
    }
    void abort(bool wait) override { inner_->abort(wait); }
    void submit_jobs() override { inner_->submit_jobs(); }
    void settings_updated() override { inner_->settings_updated(); }

private:
    std::unique_ptr<lt::disk_interface> inner_;
    ReleaseGate* gate_;
};

// The alerts of one session, collected in the order they came.
class AlertLog {
public:
    explicit AlertLog(lt::session& ses) : ses_(ses) {}

    // Takes the session's alerts until one of type T (after `from`) is there
    // or `limit` passes; gives its index or -1.
    template <class T>
    int wait_for(std::chrono::milliseconds limit, std::size_t from = 0) {
        int found = -1;
        kztest::wait_for(
            [&] {
                poll();
                for (std::size_t i = from; i < types_.size(); ++i)
                    if (types_[i] == T::alert_type) {
                        found = static_cast<int>(i);
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }

    // Takes what is queued now; gives the count of alerts of type T since
    // `from`.
    template <class T>
    int count(std::size_t from = 0) {
        poll();
        int n = 0;
        for (std::size_t i = from; i < types_.size(); ++i) n += types_[i] == T::alert_type;
        return n;
    }

    std::size_t size() {
        poll();
        return types_.size();
    }

private:
    void poll() {
        std::vector<lt::alert*> alerts;
        ses_.pop_alerts(&alerts);
        for (lt::alert* a : alerts) types_.push_back(a->type());
    }

    lt::session& ses_;
    std::vector<int> types_;
};

struct Swarm {
    kztest::fs::path root;
    kztest::fs::path package;
    std::shared_ptr<lt::torrent_info> ti;
    ReleaseGate gate;
    std::unique_ptr<lt::session> seeder;
    std::unique_ptr<lt::session> leecher;
    lt::torrent_handle seed;

    explicit Swarm(const std::string& tag) {
        root = kztest::fresh_temp_dir(tag);
        package = kztest::make_package(root / "seed", "package",
                                       {{"first.bin", 600 * 1024 + 11}, {"second.bin", 500 * 1024}});
        const auto bytes = kztest::make_torrent(package, 32 * 1024);
        ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));

        seeder = kztest::make_session(kztest::loopback_settings());
        lt::add_torrent_params sp;
        sp.ti = ti;
        sp.save_path = (root / "seed").u8string();
        seed = seeder->add_torrent(sp);

        lt::session_params params(kztest::loopback_settings());
        ReleaseGate* g = &gate;
        params.disk_io_constructor = [g](lt::io_context& ioc, lt::settings_interface const& s,
                                         lt::counters& c) {
            return std::unique_ptr<lt::disk_interface>(new GatedDiskIo(ioc, s, c, g));
        };
        leecher = std::make_unique<lt::session>(std::move(params));
    }

    ~Swarm() {
        if (gate.ioc) gate.open();
        leecher.reset();
        seeder.reset();
        std::error_code ec;
        kztest::fs::remove_all(root, ec);
    }

    lt::torrent_handle add_download(std::vector<lt::download_priority_t> priorities = {}) {
        lt::add_torrent_params lp;
        lp.ti = ti;
        lp.save_path = (root / "down").u8string();
        lp.file_priorities = std::move(priorities);
        return leecher->add_torrent(lp);
    }

    bool connect(lt::torrent_handle& h) {
        if (!kztest::wait_for([&] { return seed.status().is_seeding; }, 60s)) return false;
        const int port = kztest::listen_port(*seeder);
        if (port == 0) return false;
        h.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)});
        return true;
    }
};

// The flag stays true while the release is held, however long that is.
void ExpectPendingWhileHeld(lt::torrent_handle& h, AlertLog& log, std::size_t from) {
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(h.torrent_flag_query()) << "poll " << i;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(log.count<lt::cache_flushed_alert>(from), 0) << "released though held";
}

TEST(ReleasePending, TrueFromTheFinishUntilTheReleaseHasCompleted) {
    Swarm swarm("release-pending");
    AlertLog log(*swarm.leecher);
    // The second file is not wanted at first: the torrent finishes without
    // being a seed, and finishes again once the file is wanted.
    lt::torrent_handle down =
        swarm.add_download({lt::default_priority, lt::dont_download});
    EXPECT_FALSE(down.torrent_flag_query()) << "pending before it ever finished";
    ASSERT_TRUE(swarm.connect(down));

    const int finished = log.wait_for<lt::torrent_finished_alert>(120s);
    ASSERT_GE(finished, 0) << "did not finish; progress " << down.status().progress;
    ASSERT_TRUE(kztest::wait_for([&] { return swarm.gate.held > 0; }, 10s))
        << "the finish queued no release of the files";
    ExpectPendingWhileHeld(down, log, 0);

    swarm.gate.open();
    const int flushed = log.wait_for<lt::cache_flushed_alert>(10s, finished);
    EXPECT_GT(flushed, finished) << "no cache_flushed_alert after torrent_finished_alert";
    EXPECT_FALSE(down.torrent_flag_query());

    // Wanting the rest makes it download again; the second finish sets the
    // flag again.
    swarm.gate.closed = true;
    const std::size_t mark = log.size();
    down.prioritize_files(
        std::vector<lt::download_priority_t>{lt::default_priority, lt::default_priority});
    // The finish closed the connection to the seeder; no need to wait for
    // the engine to come back to it by itself.
    ASSERT_TRUE(swarm.connect(down));
    const int again = log.wait_for<lt::torrent_finished_alert>(120s, mark);
    ASSERT_GE(again, 0) << "did not finish again; progress " << down.status().progress;
    ASSERT_TRUE(kztest::wait_for([&] { return swarm.gate.held > 0; }, 10s));
    ExpectPendingWhileHeld(down, log, mark);
    swarm.gate.open();
    EXPECT_GE(log.wait_for<lt::cache_flushed_alert>(10s, again), 0);
    EXPECT_FALSE(down.torrent_flag_query());
    EXPECT_TRUE(down.status().is_seeding);

    // A flush asked for by hand, with nothing pending, keeps the flag false
    // and is answered by a cache_flushed_alert.
    const std::size_t before_flush = log.size();
    down.flush_cache();
    EXPECT_GE(log.wait_for<lt::cache_flushed_alert>(10s, before_flush), 0);
    EXPECT_FALSE(down.torrent_flag_query());

    std::string why;
    EXPECT_TRUE(kztest::same_tree(swarm.package, swarm.root / "down" / "package", &why)) << why;
}

TEST(ReleasePending, FalseForHandlesWithoutATorrent) {
    EXPECT_FALSE(lt::torrent_handle().torrent_flag_query());

    // A torrent that finished, released its files and was removed.
    Swarm swarm("release-removed");
    swarm.gate.closed = false;
    AlertLog log(*swarm.leecher);
    lt::torrent_handle down = swarm.add_download();
    ASSERT_TRUE(swarm.connect(down));
    const int finished = log.wait_for<lt::torrent_finished_alert>(120s);
    ASSERT_GE(finished, 0);
    EXPECT_GE(log.wait_for<lt::cache_flushed_alert>(10s, finished), 0);

    swarm.leecher->remove_torrent(down);
    ASSERT_TRUE(kztest::wait_for([&] { return !down.is_valid(); }, 10s));
    EXPECT_FALSE(down.torrent_flag_query());
}

}  // namespace
