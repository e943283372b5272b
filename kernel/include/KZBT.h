/* The transfer kernel's function interface (KZBT.dll).
 *
 * Plain C functions over one BitTorrent session. Downloads are named by
 * opaque handles; zero means no downloader. Paths are UTF-16.
 *
 * Every function but KZBT_SetStateCallback runs under a fault guard: an
 * access violation inside it writes a minidump ("c:/<tag>_<version>_<time>.dmp")
 * and a line in "c:/kzbtlog.kzbt", and the call returns zero; any other
 * exception writes the dump and passes on to the caller.
 *
 * KZBT_Downloader_GetState also keeps the peer log: once per process a
 * divider, then at most once a minute one line per peer of the download
 * being polled, appended to "twbt\kzbtpeerlog.txt" in the machine-wide
 * application-data folder.
 *
 * Confinement for tests and demos: when the environment variable
 * KZBT_LOOPBACK_ONLY is set to a non-empty value other than "0" at the
 * moment the kernel object is created (the first call that needs it), the
 * session listens on 127.0.0.1 only, UPnP, NAT-PMP, local peer discovery
 * and the DHT stay off and the DHT bootstrap list is empty.
 */
#ifndef KZBT_H
#define KZBT_H

#include <stddef.h>
#include <stdint.h>

#ifdef KZBT_BUILDING_DLL
#define KZBT_API __declspec(dllexport)
#else
#define KZBT_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t KZBT_HANDLE;

enum {
    KZBT_STATE_QUEUED = 0,
    KZBT_STATE_CHECKING = 1,
    KZBT_STATE_DOWNLOADING_METADATA = 2,
    KZBT_STATE_DOWNLOADING = 3,
    KZBT_STATE_PAUSED = 4,
    KZBT_STATE_FINISHED = 5,
    KZBT_STATE_SEEDING = 6,
    KZBT_STATE_ALLOCATING = 7,
    KZBT_STATE_ERROR = 8
};

/* Events of the state callback. */
enum {
    KZBT_EVENT_SEEDING = 0, /* first download seen seeding in the process */
    KZBT_EVENT_ERROR = 1    /* first download seen failed in the process */
};

#pragma pack(push, 1)

/* The start record of KZBT_Startup, passed by value. */
typedef struct KZBT_StartupParam {
    uint8_t startLsd;   /* start local peer discovery when listening */
    uint8_t startUpnp;  /* start UPnP, then NAT-PMP, when listening */
    uint8_t startDht;   /* start the DHT when listening */
    uint8_t lanMode;    /* apply the LAN settings profile */
    uint16_t startPort; /* first port of the listen range */
    uint16_t endPort;   /* last port; 0 picks a random range */
} KZBT_StartupParam;

/* What KZBT_GetDownloaderInfo fills in. */
typedef struct KZBT_DownloaderInfo {
    int32_t state;
    float percentDone; /* bytes done over total size, percent */
    int32_t interestingPeers;
    int32_t reserved;  /* always -1 */
    int32_t numPeers;
    int32_t numComplete;
    int32_t numIncomplete;
    int32_t numSeeds;
    int32_t totalSeeds;
    int32_t totalPeers;
    float progress;    /* the engine's progress, percent */
    int32_t downloadSpeed; /* bytes per second */
    int32_t uploadSpeed;
    uint8_t unused52[4]; /* not written */
    int64_t wastedBytes;
    int64_t downloadedBytes;
    int64_t uploadedBytes;
    int64_t totalSize;
    int32_t numPieces;
    int32_t pieceLength;
    char infoHash[256]; /* 40 lower-case hexadecimal digits */
} KZBT_DownloaderInfo;

/* One peer of KZBT_PeerInfoList. */
typedef struct KZBT_PeerInfoEntry {
    int32_t connectionType; /* 0 BitTorrent over TCP, 1 web or HTTP seed, 2 uTP */
    int32_t downloadSpeed;  /* payload bytes per second from the peer */
    int32_t uploadSpeed;    /* payload bytes per second to the peer */
    int32_t reserved;       /* not written */
    int64_t downloadedBytes; /* bytes received from the peer */
    int64_t uploadedBytes;   /* bytes sent to the peer */
    char ip[64];       /* address text, at most 62 characters */
    char client[128];  /* client name, at most 127 characters */
} KZBT_PeerInfoEntry;

/* One heap block of 8 + 224 x count bytes, in the engine's peer order. */
typedef struct KZBT_PeerInfoList {
    int32_t count;    /* at least 1 */
    int32_t reserved; /* not written */
    KZBT_PeerInfoEntry entries[1]; /* count entries */
} KZBT_PeerInfoList;

#pragma pack(pop)

#if defined(__cplusplus)
#define KZBT_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KZBT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
KZBT_STATIC_ASSERT(sizeof(KZBT_StartupParam) == 8, "start record is 8 bytes");
KZBT_STATIC_ASSERT(offsetof(KZBT_StartupParam, startPort) == 4, "startPort at 4");
KZBT_STATIC_ASSERT(offsetof(KZBT_StartupParam, endPort) == 6, "endPort at 6");
KZBT_STATIC_ASSERT(sizeof(KZBT_DownloaderInfo) == 352, "information record is 352 bytes");
KZBT_STATIC_ASSERT(offsetof(KZBT_DownloaderInfo, progress) == 40, "progress at 40");
KZBT_STATIC_ASSERT(offsetof(KZBT_DownloaderInfo, uploadSpeed) == 48, "uploadSpeed at 48");
KZBT_STATIC_ASSERT(offsetof(KZBT_DownloaderInfo, wastedBytes) == 56, "wastedBytes at 56");
KZBT_STATIC_ASSERT(offsetof(KZBT_DownloaderInfo, totalSize) == 80, "totalSize at 80");
KZBT_STATIC_ASSERT(offsetof(KZBT_DownloaderInfo, pieceLength) == 92, "pieceLength at 92");
KZBT_STATIC_ASSERT(offsetof(KZBT_DownloaderInfo, infoHash) == 96, "infoHash at 96");
KZBT_STATIC_ASSERT(sizeof(KZBT_PeerInfoEntry) == 224, "peer entry is 224 bytes");
KZBT_STATIC_ASSERT(offsetof(KZBT_PeerInfoEntry, downloadedBytes) == 16, "downloadedBytes at 16");
KZBT_STATIC_ASSERT(offsetof(KZBT_PeerInfoEntry, uploadedBytes) == 24, "uploadedBytes at 24");
KZBT_STATIC_ASSERT(offsetof(KZBT_PeerInfoEntry, ip) == 32, "ip at 32");
KZBT_STATIC_ASSERT(offsetof(KZBT_PeerInfoEntry, client) == 96, "client at 96");
KZBT_STATIC_ASSERT(offsetof(KZBT_PeerInfoList, entries) == 8, "entries at 8");

/* Source kinds of KZBT_GetSourceDownloadBytes. */
enum {
    KZBT_SOURCE_P2P = 0,  /* BitTorrent peers over TCP */
    KZBT_SOURCE_P2SP = 1, /* web seeds and HTTP seeds */
    KZBT_SOURCE_UTP = 2   /* BitTorrent peers over uTP */
};

typedef void (*KZBT_StateCallback)(int event, KZBT_HANDLE downloader);

KZBT_API void InitializeBtSuppDll(void);
KZBT_API void KZBT_SetStateCallback(KZBT_StateCallback callback);
KZBT_API int KZBT_Startup(KZBT_StartupParam param, const char* protocolId);
KZBT_API int KZBT_AddHoleServer(const char* address, int port);
KZBT_API void KZBT_SetUploadSpeedLimit(int bytesPerSecond);
KZBT_API void KZBT_SetDownloadSpeedLimit(int bytesPerSecond);
KZBT_API void KZBT_DHT_Start(int port);

KZBT_API KZBT_HANDLE KZBT_Downloader_Initialize(
    const wchar_t* torrentPath, const wchar_t* saveFolder, const wchar_t* statusFilePath,
    int storageMode, int paused, int seedMode, int reserved, const wchar_t* rootFolderName,
    int privateProtocol, int compressedPieces);
KZBT_API int KZBT_Downloader_Release(KZBT_HANDLE downloader, int deleteFiles);
KZBT_API int KZBT_Downloader_GetState(KZBT_HANDLE downloader);
KZBT_API uint64_t KZBT_Downloader_GetTotalFileSize(KZBT_HANDLE downloader);
KZBT_API int64_t KZBT_Downloader_GetDownloadedBytes(KZBT_HANDLE downloader);
KZBT_API float KZBT_Downloader_GetProgress(KZBT_HANDLE downloader);
KZBT_API int KZBT_Downloader_GetDownloadSpeed(KZBT_HANDLE downloader);
KZBT_API int KZBT_GetDownloaderInfo(KZBT_HANDLE downloader, KZBT_DownloaderInfo* info);
/* The payload downloaded in this process from one kind of source, in
 * bytes, over all downloads; 0 for an unknown kind. The totals only grow. */
KZBT_API int64_t KZBT_GetSourceDownloadBytes(int source);
/* The downloaded-bytes figure of the first download seen downloading by
 * KZBT_Downloader_GetState in this process: 1 with *baseline set to it once
 * it was taken, else 0 with *baseline set to 0. `baseline` may be null. */
KZBT_API int KZBT_GetDownloadBaseline(int64_t* baseline);
KZBT_API int KZBT_Downloader_GetFilePathName(KZBT_HANDLE downloader, int fileIndex,
                                             wchar_t* buffer, unsigned* length,
                                             int fullPath);

/* The download's connected peers: 0 with *list set to a new block, or to
 * null when there are none; E_FAIL for an unknown handle, a null `list` or
 * a failed allocation; 5023 when the torrent has left the engine. Free the
 * block with KZBT_FreeDownloaderPeerInfoList. */
KZBT_API int KZBT_GetDownloaderPeerInfoList(KZBT_HANDLE downloader, KZBT_PeerInfoList** list);
KZBT_API void KZBT_FreeDownloaderPeerInfoList(KZBT_PeerInfoList* list);

#ifdef __cplusplus
}
#endif

#endif /* KZBT_H */
