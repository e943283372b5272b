// The kernel's alert thread with what it hands to a download: tracker
// handling with its stall test, the finish step and the storage-move
// record; and the release of a download.
#include "kernel.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>

#include <boost/asio/post.hpp>

namespace kzbt {

namespace {

// How long a release waits for the status-file write it asked for: the write
// of a small file, with ample room for a slow disk or a loaded machine.
constexpr DWORD kStatusWriteWaitMs = 10000;

enum class AlertAction { None, TrackerError, TrackerReply, TrackerWarning, Finished, Moved, MoveFailed };

// What the kernel does with an alert; the first matching class decides.
AlertAction Classify(lt::alert* a) {
    if (lt::alert_cast<lt::file_error_alert>(a)) return AlertAction::None;
    if (lt::alert_cast<lt::tracker_announce_alert>(a)) return AlertAction::None;
    if (lt::alert_cast<lt::tracker_error_alert>(a)) return AlertAction::TrackerError;
    if (lt::alert_cast<lt::tracker_reply_alert>(a)) return AlertAction::TrackerReply;
    if (lt::alert_cast<lt::tracker_warning_alert>(a)) return AlertAction::TrackerWarning;
    if (lt::alert_cast<lt::torrent_finished_alert>(a)) return AlertAction::Finished;
    if (lt::alert_cast<lt::storage_moved_alert>(a)) return AlertAction::Moved;
    if (lt::alert_cast<lt::storage_moved_failed_alert>(a)) return AlertAction::MoveFailed;
    return AlertAction::None;
}

}  // namespace

DWORD WINAPI BTKernel::AlertThreadProc(void* p) {
    auto* self = static_cast<BTKernel*>(p);
    std::vector<lt::alert*> alerts;
    for (;;) {
        WaitForSingleObject(self->alertEvent, 100);
        if (self->stopRequested) break;
        // The engine hands over its whole queue; the alerts stay valid until
        // the next call.
        try {
            self->session->pop_alerts(&alerts);
        } catch (...) {
            alerts.clear();
        }
        if (self->engineLog.IsOpen()) self->LogAlerts(alerts);
        for (lt::alert* a : alerts) {
            if (self->stopRequested) break;
            const AlertAction action = Classify(a);
            if (action == AlertAction::None) continue;
            auto* ta = static_cast<lt::torrent_alert*>(a);
            std::string message;
            try {
                message = a->message();
            } catch (...) {
            }
            EnterCriticalSection(&self->mapLock);
            try {
                if (Downloader* d = self->FindDownloaderByTorrent(ta->handle)) {
                    switch (action) {
                    case AlertAction::TrackerError:
                    case AlertAction::TrackerWarning:
                        d->OnTrackerAlert(message.c_str(), false);
                        break;
                    case AlertAction::TrackerReply: d->OnTrackerAlert(message.c_str(), true); break;
                    case AlertAction::Finished: d->OnFinished(false, true); break;
                    case AlertAction::Moved: d->OnStorageMoved(true, ""); break;
                    case AlertAction::MoveFailed: d->OnStorageMoved(false, message.c_str()); break;
                    case AlertAction::None: break;
                    }
                }
            } catch (...) {
            }
            LeaveCriticalSection(&self->mapLock);
        }
    }
    self->threadRunning = false;
    return 0;
}

void BTKernel::LogAlerts(const std::vector<lt::alert*>& alerts) {
    for (lt::alert* a : alerts) {
        try {
            engineLog.Write(static_cast<unsigned long>(GetTickCount()), a->what(), a->message());
        } catch (...) {
        }
    }
    engineLog.Flush();
}

bool BTKernel::WaitForEngine(DWORD ms) {
    // The engine carries out requests on its one network thread in the order
    // they were made, so a signal queued now is set after all of them.
    struct Signal {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ~Signal() {
            if (event) CloseHandle(event);
        }
    };
    auto signal = std::make_shared<Signal>();
    if (!signal->event) return false;
    try {
        boost::asio::post(session->get_context(), [signal] { SetEvent(signal->event); });
    } catch (...) {
        return false;
    }
    return WaitForSingleObject(signal->event, ms) == WAIT_OBJECT_0;
}

Downloader* BTKernel::FindDownloaderByTorrent(const lt::torrent_handle& handle) {
    for (const auto& entry : downloaders)
        if (entry.second && entry.second->torrentHandle == handle) return entry.second;
    return nullptr;
}

void BTKernel::ReleaseDownloader(KZBT_HANDLE handle, bool deleteFiles) {
    if (!handle) return;
    EnterCriticalSection(&mapLock);
    Downloader* d = FindDownloader(handle);
    if (!d) {
        LeaveCriticalSection(&mapLock);
        return;
    }
    if (deleteFiles) {
        if (!d->statusFilePath.empty() &&
            GetFileAttributesW(d->statusFilePath.c_str()) != INVALID_FILE_ATTRIBUTES)
            DeleteFileW(d->statusFilePath.c_str());
    } else {
        // paused and saved, not resumed; the process may end as soon as this
        // returns, so the status file must be on disk by then
        d->OnFinished(true, true);
        WaitForEngine(kStatusWriteWaitMs);
    }
    downloaders.erase(handle);
    try {
        if (d->torrentHandle.is_valid())
            session->remove_torrent(d->torrentHandle, deleteFiles ? lt::session::delete_files
                                                                  : lt::remove_flags_t{});
    } catch (...) {
    }
    delete d;
    LeaveCriticalSection(&mapLock);
}

// ---- Downloader ------------------------------------------------------------

void Downloader::OnFinished(bool releasing, bool pause) {
    try {
        if (!torrentHandle.is_valid() || !HasMetadata() || statusFilePath.empty()) return;
    } catch (...) {
        return;
    }
    EnterCriticalSection(&infoLock);
    const bool already = finishDone;
    finishDone = true;
    LeaveCriticalSection(&infoLock);
    if (already) return;

    try {
        const bool wasPaused =
            static_cast<bool>(torrentHandle.status().flags & lt::torrent_flags::paused);
        if (pause) torrentHandle.pause();
        // The engine writes the status file itself.
        torrentHandle.save_resume_data(lt::torrent_handle::flush_disk_cache);
        if (!releasing && pause && !wasPaused) torrentHandle.resume();
    } catch (...) {
    }
}

bool Downloader::IsStalled() {
    const DWORD now = GetTickCount();
    if (static_cast<DWORD>(now - stallTick) >= 3600000u) return true;
    int complete = 0;
    GetPeerCounts(nullptr, &complete, nullptr, nullptr, nullptr, nullptr);
    return complete == -1 && static_cast<DWORD>(now - stallTick) >= 300000u;
}

void Downloader::OnTrackerAlert(const char* message, bool reply) {
    if (!message || !*message) return;
    try {
        if (reply && IsStalled()) {
            stallTick = GetTickCount();
            torrentHandle.scrape_tracker();
        }
        if (torrentHandle.trackers().size() == 1) return;

        std::vector<lt::announce_entry> list = torrentHandle.trackers();
        const std::vector<lt::announce_entry> unchanged = list;
        const std::string text(message);
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->url.empty() || text.find(it->url) == std::string::npos) continue;
            // A tracker that failed, warned or answered makes room for the
            // others: it leaves the list and the torrent announces again.
            list.erase(it);
            if (!list.empty()) {
                torrentHandle.replace_trackers(list);
                torrentHandle.force_reannounce();
            }
            return;
        }
        torrentHandle.replace_trackers(unchanged);
    } catch (...) {
    }
}

void Downloader::OnStorageMoved(bool moved, const char* message) {
    EnterCriticalSection(&infoLock);
    if (moved) {
        moveFailed = 0;
    } else {
        moveError = message ? message : "";
        moveFailed = 1;
    }
    LeaveCriticalSection(&infoLock);
}

}  // namespace kzbt
