// The kernel's objects: the one BTKernel of the process with its engine
// session, the loaded .torrent (Torrent) and one download (Downloader).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "KZBT.h"
#include "engine_log.hpp"
#include "peer_info.hpp"

namespace kzbt {

// A .torrent file's metadata, reference counted.
class Torrent {
public:
    Torrent() = default;
    virtual bool Load(const wchar_t* path, int reserved);
    virtual bool LoadFromBuffer(const char* bytes, std::size_t count, int reserved);
    virtual int Release();
    virtual ~Torrent() = default;

    const std::wstring& GetName();
    std::shared_ptr<lt::torrent_info> torrentInfo;
    // The file the metadata was read from; empty when it came from memory.
    std::wstring loadedPath;

private:
    std::wstring cachedName;
    std::atomic<int> refCount{1};
};

// One download; its address is the downloader handle.
class Downloader {
public:
    Downloader(lt::torrent_handle handle, std::wstring statusFilePath, std::wstring savePath);
    virtual ~Downloader();

    // The kernel state code of a status snapshot (or of a fresh one).
    int GetState(const lt::torrent_status* snapshot = nullptr);
    int ApplyErrorState(int code, bool pausedApplies, const lt::torrent_status& st) const;
    void GetPeerCounts(int* numPeers, int* numComplete, int* numIncomplete, int* numSeeds,
                       int* totalSeeds, int* totalPeers,
                       const lt::torrent_status* snapshot = nullptr);
    int CountInterestingPeers();
    void GetInfo(KZBT_DownloaderInfo* info);
    bool HasMetadata();
    // The engine's status, or an empty one when the torrent has left it.
    lt::torrent_status Status();
    static void KeepWithinTheSize(lt::torrent_status& st);
    // The download's peer list while the torrent is in the engine, else null.
    PeerInfoList* GetPeerInfoList();

    // The finish step, once per download: pauses the torrent when asked, has
    // the engine write the status file and, unless releasing, resumes it.
    void OnFinished(bool releasing, bool pause);
    // A tracker's error, warning or reply (by its message text).
    void OnTrackerAlert(const char* message, bool reply);
    // True when no scrape was asked for an hour, or for five minutes while
    // no tracker has reported the swarm.
    bool IsStalled();
    void OnStorageMoved(bool moved, const char* message);

    lt::torrent_handle torrentHandle;
    std::wstring statusFilePath;
    std::wstring savePath;
    bool finishDone = false;
    int infoReserved = -1;
    DWORD stallTick = 0;
    CRITICAL_SECTION infoLock;
    std::string moveError;
    int moveFailed = 0;
    PeerInfoList peerInfoList{this};

private:
    bool metadataKnown = false;
};

class BTKernel {
public:
    BTKernel();
    virtual ~BTKernel();

    static BTKernel* GetInstance(bool create);

    bool ListenOn(int firstPort, int lastPort);
    bool IsListening();
    void SetUploadRateLimit(int value);
    void SetDownloadRateLimit(int value);
    void SetUnchokeSlotsLimit(int value);
    void SetConnectionsLimit(int value);
    void SetUnlimitedHalfOpen();
    void ApplyLanProfile();
    void StartLsd();
    void StartUpnp();
    void StartNatPmp();
    void StartDHT();
    void SetPrivateProtocolId(const char* id);
    // Registers an introducer host (a numeric address); false when the
    // address text is not one.
    bool AddHoleServer(const char* address, int port);

    Downloader* FindDownloader(KZBT_HANDLE handle);
    Downloader* CreateDownloader(Torrent* torrent, const wchar_t* saveFolder,
                                 const wchar_t* statusFilePath, int storageMode, bool paused,
                                 const wchar_t* rootFolderName, bool seedMode,
                                 bool privateProtocol, bool compressedPieces,
                                 const std::vector<int>* pieceStates,
                                 const std::vector<int>* completeFiles);
    void ReleaseDownloader(KZBT_HANDLE handle, bool deleteFiles);
    // Waits until the engine's network thread has carried out every request
    // made before this call (status-file writes among them), at most `ms`
    // milliseconds; false when the time ran out.
    bool WaitForEngine(DWORD ms);
    // The download of an engine torrent; the caller holds mapLock.
    Downloader* FindDownloaderByTorrent(const lt::torrent_handle& handle);

    bool LoopbackOnly() const { return loopbackOnly; }
    // The engine session, for tests that read its settings and DHT back.
    lt::session& Session() { return *session; }
    int dhtStarted = 0;

private:
    static DWORD WINAPI AlertThreadProc(void* kernel);
    void LogAlerts(const std::vector<lt::alert*>& alerts);
    void ApplySettings(const lt::settings_pack& pack);

    std::unique_ptr<lt::session> session;
    std::atomic<bool> threadRunning{false};
    std::atomic<bool> stopRequested{false};
    std::map<KZBT_HANDLE, Downloader*> downloaders;
    CRITICAL_SECTION mapLock;
    HANDLE alertEvent = nullptr;
    bool loopbackOnly = false;
    // the engine's log, when KZBT_ENGINE_LOG asks for it; alert thread only
    EngineLog engineLog;
};

// String helpers.
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);
std::wstring AnsiToWide(const std::string& text);
std::wstring TrimTrailing(std::wstring text, const wchar_t* characters);
bool RenameTorrentRootFolder(lt::torrent_info& info, const std::string& newRoot);

// The executable's folder in the ANSI code page, with '/' separators and a
// trailing '/'; empty when unknown.
std::string GetModuleDirectory();

// The DHT bootstrap list: "router" entries go to the engine's bootstrap
// setting, "node" entries are added as nodes.
struct BootstrapList {
    std::vector<std::pair<std::string, int>> routers;
    std::vector<std::pair<std::string, int>> nodes;
};
// Parses the text of a bootstrap file: one "router HOST PORT" or
// "node HOST PORT" per line; '#' starts a comment. Bad lines are skipped.
BootstrapList ParseBootstrapList(const std::string& text);
// The list in "KZBT.bootstrap" beside the executable, or the built-in one.
BootstrapList LoadBootstrapList();

}  // namespace kzbt
