// A download through the kernel in a process of its own, for tests that end
// that process from outside.
//
//   kz_download_child TORRENT SAVE_FOLDER STATUS_FILE PORT LIMIT RELEASE_AT [THEN [COMPRESS]]
//
// It listens on 127.0.0.1:PORT, limits the download to LIMIT bytes a second
// (0: no limit) and prints its progress. With RELEASE_AT above 0 it releases
// the download once RELEASE_AT percent are done; THEN says what follows:
// "again" (the default) waits for the status file and adds the download
// again from it, "exit" ends the process normally at once, "kill" ends it
// at once with TerminateProcess. It ends when the download is finished
// ("finished") or after two minutes, and last prints the process's peak
// memory ("peak-working-set=N peak-pagefile=N", in bytes). The download
// uses the private protocol and compressed blocks; a COMPRESS of 0 turns
// the compressed blocks off.

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cstring>

#include "KZBT.h"

namespace {

bool g_compress = true;

KZBT_HANDLE Add(wchar_t** argv) {
    return KZBT_Downloader_Initialize(argv[1], argv[2], argv[3], 1, FALSE, FALSE, 0, nullptr,
                                      TRUE, g_compress ? TRUE : FALSE);
}

void PrintPeakMemory() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        std::printf("peak-working-set=%llu peak-pagefile=%llu\n",
                    static_cast<unsigned long long>(pmc.PeakWorkingSetSize),
                    static_cast<unsigned long long>(pmc.PeakPagefileUsage));
}

int Run(int argc, wchar_t** argv);

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int code = Run(argc, argv);
    PrintPeakMemory();
    return code;
}

namespace {

int Run(int argc, wchar_t** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 7) {
        std::fprintf(stderr, "usage: kz_download_child TORRENT SAVE STATUS PORT LIMIT RELEASE_AT\n");
        return 2;
    }
    SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1");
    const int port = static_cast<int>(std::wcstol(argv[4], nullptr, 10));
    const int limit = static_cast<int>(std::wcstol(argv[5], nullptr, 10));
    const int releaseAt = static_cast<int>(std::wcstol(argv[6], nullptr, 10));
    const wchar_t* then = argc > 7 ? argv[7] : L"again";
    g_compress = argc <= 8 || std::wcstol(argv[8], nullptr, 10) != 0;

    KZBT_StartupParam param{};
    param.startPort = static_cast<uint16_t>(port);
    param.endPort = static_cast<uint16_t>(port);
    if (!KZBT_Startup(param, "KZBT private swarm")) {
        std::printf("cannot listen on %d\n", port);
        return 1;
    }
    if (limit > 0) KZBT_SetDownloadSpeedLimit(limit);
    KZBT_HANDLE h = Add(argv);
    if (!h) {
        std::printf("not added\n");
        return 1;
    }
    bool released = releaseAt <= 0;
    bool sawDownloading = false;
    int lastPercent = -1;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 120000) {
        const int state = KZBT_Downloader_GetState(h);
        const int percent = static_cast<int>(KZBT_Downloader_GetProgress(h));
        const long long done = static_cast<long long>(KZBT_Downloader_GetDownloadedBytes(h));
        if (state == KZBT_STATE_DOWNLOADING && !sawDownloading) {
            sawDownloading = true;
            std::printf("first-downloading done=%lld\n", done);
        }
        if (percent != lastPercent) {
            std::printf("progress %d done=%lld\n", percent, done);
            lastPercent = percent;
        }
        if (state == KZBT_STATE_FINISHED || state == KZBT_STATE_SEEDING) {
            std::printf("finished\n");
            KZBT_Downloader_Release(h, FALSE);
            return 0;
        }
        if (state == KZBT_STATE_ERROR) {
            std::printf("error\n");
            return 1;
        }
        if (!released && percent >= releaseAt) {
            released = true;
            KZBT_Downloader_Release(h, FALSE);
            if (std::wcscmp(then, L"kill") == 0) {
                // said first, so that the test can tell a process that hangs
                // in its own termination (Wine) from one that never got here
                std::printf("released, killing\n");
                std::fflush(stdout);
                TerminateProcess(GetCurrentProcess(), 3);
            }
            std::printf("released at %d\n", percent);
            if (std::wcscmp(then, L"exit") == 0) return 0;
            for (int i = 0; i < 100 && GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i)
                Sleep(100);
            Sleep(300);
            h = 0;
            for (int i = 0; i < 100 && !h; ++i) {
                h = Add(argv);
                if (!h) Sleep(100);
            }
            if (!h) {
                std::printf("not added again\n");
                return 1;
            }
            sawDownloading = false;
            std::printf("reinitialized\n");
        }
        Sleep(100);
    }
    std::printf("time is up\n");
    return 1;
}

}  // namespace
