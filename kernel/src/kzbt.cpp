// The KZBT_ function interface. Every function but KZBT_SetStateCallback
// runs its body under the fault guard; the numbers are the lines the crash
// log reports for a fault in that function.

#include "KZBT.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "guard.hpp"
#include "kernel.hpp"
#include "peer_log.hpp"
#include "port_range.hpp"

using kzbt::BTKernel;
using kzbt::Downloader;
using kzbt::Guarded;
using kzbt::GuardedVoid;

namespace {

// Null until KZBT_SetStateCallback is called, so each use tests it first.
KZBT_StateCallback g_stateCallback = nullptr;

// One-shot state of KZBT_Downloader_GetState.
// The baseline is read by KZBT_GetDownloadBaseline on whichever thread
// sends a statistics report: the figure is stored before the flag.
bool g_baselineTaken = false;
std::atomic<bool> g_downloadBaselineSet{false};
std::atomic<int64_t> g_downloadBaseline{0};
// Both event flags belong to the process and not to a download: the first downloader seen seeding,
// or in the error state, uses up that event for the others.
bool g_seedingEventSent = false;
bool g_errorEventSent = false;

// Looks the handle up in the kernel instead of casting it to a pointer, so the functions below
// must test for null before they touch the Downloader. A zero handle returns before the kernel is
// asked for.
Downloader* Find(KZBT_HANDLE handle) {
    if (!handle) return nullptr;
    BTKernel* kernel = BTKernel::GetInstance(true);
    return kernel ? kernel->FindDownloader(handle) : nullptr;
}

}  // namespace

extern "C" {

KZBT_API void InitializeBtSuppDll(void) {
    GuardedVoid("InitializeBtSuppDll", 64, [] {});
}

// Null switches the events off. An event that comes up meanwhile still counts as sent and is not
// repeated for a callback set later.
KZBT_API void KZBT_SetStateCallback(KZBT_StateCallback callback) { g_stateCallback = callback; }

// Listens first, because UPnP, NAT-PMP, LSD and DHT are started only on a listening session. The
// LAN profile and the protocol id are applied even when listening failed. The result is 1 only
// when ListenOn succeeded and the session is listening at the end; a caught access violation gives
// 0.
KZBT_API int KZBT_Startup(KZBT_StartupParam param, const char* protocolId) {
    return Guarded<int>("KZBT_Startup", 144, [&]() -> int {
        InitializeBtSuppDll();
        BTKernel* kernel = BTKernel::GetInstance(true);
        if (!kernel) return 0;
        uint16_t startPort = param.startPort;
        uint16_t endPort = param.endPort;
        // A range of 6881 to 6889 is used as given. An end port of 0, a reversed range such as
        // 7000 to 6000, or a start of 32765 or more goes to ChoosePortRange with a random number
        // instead.
        if (endPort == 0 || startPort > endPort || startPort >= 32765) {
            std::srand(static_cast<unsigned>(std::time(nullptr)));
            kzbt::ChoosePortRange(startPort, endPort, std::rand());
        }
        const bool listened = kernel->ListenOn(startPort, endPort);
        if (kernel->IsListening()) {
            if (param.startUpnp) {
                kernel->StartUpnp();
                kernel->StartNatPmp();
            }
            if (param.startLsd) kernel->StartLsd();
            // Has its own guard inside this one: an access violation while DHT starts is logged
            // under KZBT_DHT_Start, and the startup carries on with the next step.
            if (param.startDht) KZBT_DHT_Start(0);
        }
        if (param.lanMode) kernel->ApplyLanProfile();
        if (protocolId) kernel->SetPrivateProtocolId(protocolId);
        return listened && kernel->IsListening() ? 1 : 0;
    });
}

// Registers an introducer host; the registration itself happens on the
// engine's network thread, so the caller does not learn whether the host
// was taken. 0 for a missing address, one that is not a numeric address, or
// a port outside 1 to 65535.
KZBT_API int KZBT_AddHoleServer(const char* address, int port) {
    return Guarded<int>("KZBT_AddHoleServer", 1030, [&]() -> int {
        BTKernel* kernel = BTKernel::GetInstance(true);
        if (!kernel) return 0;
        // With the loopback switch on, a valid address outside loopback also gives 1, although
        // AddHoleServer leaves it unregistered.
        return kernel->AddHoleServer(address, port) ? 1 : 0;
    });
}

KZBT_API void KZBT_SetUploadSpeedLimit(int bytesPerSecond) {
    GuardedVoid("KZBT_SetUploadSpeedLimit", 1046, [&] {
        if (BTKernel* kernel = BTKernel::GetInstance(true))
            kernel->SetUploadRateLimit(bytesPerSecond);
    });
}

KZBT_API void KZBT_SetDownloadSpeedLimit(int bytesPerSecond) {
    GuardedVoid("KZBT_SetDownloadSpeedLimit", 1054, [&] {
        if (BTKernel* kernel = BTKernel::GetInstance(true))
            kernel->SetDownloadRateLimit(bytesPerSecond);
    });
}

// The argument is ignored. A non-zero dhtStarted turns the call into a no-op, which matters
// because KZBT_Startup may already have come through here.
KZBT_API void KZBT_DHT_Start(int) {
    GuardedVoid("KZBT_DHT_Start", 1195, [] {
        BTKernel* kernel = BTKernel::GetInstance(true);
        if (kernel && !kernel->dhtStarted) kernel->StartDHT();
    });
}

// Loads the .torrent, has the kernel build the download and returns the Downloader's address as
// the handle. 0 means a missing path or folder, a file that did not load, no kernel, or a download
// that was not created.
KZBT_API KZBT_HANDLE KZBT_Downloader_Initialize(
    const wchar_t* torrentPath, const wchar_t* saveFolder, const wchar_t* statusFilePath,
    int storageMode, int paused, int seedMode, int reserved, const wchar_t* rootFolderName,
    int privateProtocol, int compressedPieces) {
    return Guarded<KZBT_HANDLE>("KZBT_Downloader_Initialize", 337, [&]() -> KZBT_HANDLE {
        if (!torrentPath || !saveFolder) return 0;
        auto* torrent = new kzbt::Torrent();
        if (!torrent->Load(torrentPath, reserved)) {
            // A new Torrent starts with a reference count of 1, and that reference is this
            // function's. It has to be given back on the failure path here and again after
            // CreateDownloader.
            torrent->Release();
            return 0;
        }
        BTKernel* kernel = BTKernel::GetInstance(true);
        Downloader* d = nullptr;
        if (kernel)
            d = kernel->CreateDownloader(torrent, saveFolder, statusFilePath, storageMode,
                                         paused != 0, rootFolderName, seedMode != 0,
                                         privateProtocol != 0, compressedPieces != 0, nullptr,
                                         nullptr);
        torrent->Release();
        return reinterpret_cast<KZBT_HANDLE>(d);
    });
}

KZBT_API int KZBT_Downloader_Release(KZBT_HANDLE downloader, int deleteFiles) {
    return Guarded<int>("KZBT_Downloader_Release", 520, [&]() -> int {
        if (!downloader) return 0;
        if (BTKernel* kernel = BTKernel::GetInstance(true))
            kernel->ReleaseDownloader(downloader, deleteFiles != 0);
        // The result is 0 for a null handle, after a release and after a caught fault alike, so it
        // tells the caller nothing about the outcome.
        return 0;
    });
}

// Does more than report: polling it also records the download baseline, raises the one-time events
// and drives the peer log. An unknown handle returns the error state early, without an event or a
// log entry.
KZBT_API int KZBT_Downloader_GetState(KZBT_HANDLE downloader) {
    return Guarded<int>("KZBT_Downloader_GetState", 1743, [&]() -> int {
        Downloader* d = Find(downloader);
        if (!d) return KZBT_STATE_ERROR;
        const int code = d->GetState();
        if (code == KZBT_STATE_DOWNLOADING && !g_baselineTaken) {
            // Set before the figure is read, so there is one attempt per process; if the info call
            // fails, the baseline stays unset.
            g_baselineTaken = true;
            KZBT_DownloaderInfo info;
            // KZBT_GetDownloaderInfo also returns 0 when its own guard caught a fault, so a field
            // it had not reached must read as 0.
            std::memset(&info, 0, sizeof info);
            if (KZBT_GetDownloaderInfo(downloader, &info) == 0) {
                g_downloadBaseline.store(info.downloadedBytes, std::memory_order_relaxed);
                g_downloadBaselineSet.store(true, std::memory_order_release);
            }
        }
        if (code == KZBT_STATE_SEEDING && !g_seedingEventSent) {
            // The flag is raised ahead of the callback, so a callback that polls the state again
            // does not trigger the same event a second time.
            g_seedingEventSent = true;
            if (g_stateCallback) g_stateCallback(KZBT_EVENT_SEEDING, downloader);
        }
        if (code == KZBT_STATE_ERROR && !g_errorEventSent) {
            g_errorEventSent = true;
            if (g_stateCallback) g_stateCallback(KZBT_EVENT_ERROR, downloader);
        }
        kzbt::WritePeerLogIfDue(downloader);
        return code;
    });
}

KZBT_API uint64_t KZBT_Downloader_GetTotalFileSize(KZBT_HANDLE downloader) {
    return Guarded<uint64_t>("KZBT_Downloader_GetTotalFileSize", 1753, [&]() -> uint64_t {
        Downloader* d = Find(downloader);
        if (!d || !d->torrentHandle.is_valid() || !d->HasMetadata()) return 0;
        // The torrent can leave the engine after the checks above, and the handle then throws; the
        // size is reported as 0 in that case.
        try {
            if (auto ti = d->torrentHandle.torrent_file())
                return static_cast<uint64_t>(ti->total_size());
        } catch (...) {
        }
        return 0;
    });
}

KZBT_API int64_t KZBT_Downloader_GetDownloadedBytes(KZBT_HANDLE downloader) {
    return Guarded<int64_t>("KZBT_Downloader_GetDownloadedBytes", 1793, [&]() -> int64_t {
        Downloader* d = Find(downloader);
        if (!d || !d->torrentHandle.is_valid()) return 0;
        // total_done counts the bytes already on hand, including data found by checking existing
        // files, so it can be above zero before anything is downloaded in this session.
        return d->Status().total_done;
    });
}

KZBT_API float KZBT_Downloader_GetProgress(KZBT_HANDLE downloader) {
    return Guarded<float>("KZBT_Downloader_GetProgress", 1803, [&]() -> float {
        Downloader* d = Find(downloader);
        if (!d) return 0.0f;
        // The engine gives a fraction from 0 to 1: 0.375 becomes 37.5. No handle check is needed,
        // as Status returns an empty status for a torrent that has left.
        return d->Status().progress * 100.0f;
    });
}

KZBT_API int KZBT_Downloader_GetDownloadSpeed(KZBT_HANDLE downloader) {
    return Guarded<int>("KZBT_Downloader_GetDownloadSpeed", 1813, [&]() -> int {
        Downloader* d = Find(downloader);
        if (!d || !d->torrentHandle.is_valid()) return 0;
        // Payload only, in bytes per second; protocol overhead is not part of it.
        return d->Status().download_payload_rate;
    });
}

KZBT_API int KZBT_GetDownloaderInfo(KZBT_HANDLE downloader, KZBT_DownloaderInfo* info) {
    return Guarded<int>("KZBT_GetDownloaderInfo", 906, [&]() -> int {
        Downloader* d = Find(downloader);
        if (!d || !info || !d->torrentHandle.is_valid()) return static_cast<int>(E_FAIL);
        d->GetInfo(info);
        return 0;
    });
}

KZBT_API int KZBT_GetDownloadBaseline(int64_t* baseline) {
    return Guarded<int>("KZBT_GetDownloadBaseline", __LINE__, [&]() -> int {
        // The acquire pairs with the release store in KZBT_Downloader_GetState: whoever sees the
        // flag set also sees the figure stored before it. A null pointer may be passed to ask only
        // whether a baseline exists.
        const bool set = g_downloadBaselineSet.load(std::memory_order_acquire);
        if (baseline) *baseline = set ? g_downloadBaseline.load(std::memory_order_relaxed) : 0;
        return set ? 1 : 0;
    });
}

KZBT_API int KZBT_Downloader_GetFilePathName(KZBT_HANDLE downloader, int fileIndex,
                                             wchar_t* buffer, unsigned* length,
                                             int fullPath) {
    return Guarded<int>("KZBT_Downloader_GetFilePathName", 2110, [&]() -> int {
        Downloader* d = Find(downloader);
        if (!d || !d->torrentHandle.is_valid() || !d->HasMetadata())
            return ERROR_INVALID_STATE;
        std::shared_ptr<const lt::torrent_info> ti;
        try {
            ti = d->torrentHandle.torrent_file();
        } catch (...) {
        }
        if (!ti) return ERROR_INVALID_STATE;
        if (fileIndex < 0 || fileIndex >= ti->num_files() || !buffer || !length)
            return static_cast<int>(E_INVALIDARG);
        std::wstring path = kzbt::Utf8ToWide(ti->files().file_path(lt::file_index_t{fileIndex}));
        if (path.empty()) return static_cast<int>(E_FAIL);
        // For a save path of "D:\dl\" and a file "a/b.txt" this builds "D:\dl/a/b.txt"; the copy
        // loop below turns every slash into a backslash.
        if (fullPath)
            path = kzbt::TrimTrailing(kzbt::TrimTrailing(d->savePath, L"/"), L"\\") + L"/" +
                   path;
        const std::size_t n = path.size();
        // Lengths count characters with the terminator. A 12-character path needs 13: a caller
        // passing 12 gets 13 back in *length with the error and can retry. The buffer must be
        // non-null even on the first call.
        if (n >= *length) {
            *length = static_cast<unsigned>(n + 1);
            return ERROR_INSUFFICIENT_BUFFER;
        }
        // Runs up to and including n, so the terminating zero is copied too.
        for (std::size_t i = 0; i <= n; ++i) buffer[i] = path.c_str()[i] == L'/' ? L'\\' : path.c_str()[i];
        *length = static_cast<unsigned>(n + 1);
        return 0;
    });
}

}  // extern "C"
