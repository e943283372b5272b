// A console host that seeds a package through the kernel, for tests and the
// demo. It confines the kernel to 127.0.0.1 and can answer announces itself,
// so that a downloader in another process finds it through the .torrent's
// tracker URL.
//
//   kz_seeder TORRENT SAVE_FOLDER PORT [TRACKER_PORT [SECONDS]]
//
// SAVE_FOLDER is the folder that holds the package (the torrent's root
// folder inside it). TORRENT may name several .torrent files separated by
// '|', all of them seeded from SAVE_FOLDER. The seeder listens on
// 127.0.0.1:PORT; with a TRACKER_PORT it answers every announce on
// 127.0.0.1:TRACKER_PORT with its own address. It ends after SECONDS
// (default 600). The environment variable KZ_SEEDER_PROTOCOL_ID, when set,
// replaces the swarm's handshake identifier.

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "KZBT.h"

namespace {

int g_port = 0;

// Answers every HTTP request with a tracker reply that lists this seeder.
DWORD WINAPI TrackerThread(void* arg) {
    SOCKET listener = reinterpret_cast<SOCKET>(arg);
    for (;;) {
        SOCKET c = accept(listener, nullptr, nullptr);
        if (c == INVALID_SOCKET) return 0;
        DWORD timeout = 5000;
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout);
        std::string request;
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const int n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::printf("announce: %s\n", request.substr(0, request.find('\r')).c_str());
        // The seeder's own announce gets no peers: it would connect to itself
        // and, while that lasts, refuse other peers from the same address.
        const std::string own = "&port=" + std::to_string(g_port) + "&";
        std::string body = "d8:completei1e10:incompletei0e8:intervali30e5:peers";
        if (request.find(own) != std::string::npos) {
            body += "0:";
        } else {
            body += "6:";
            body += '\x7f';
            body += '\0';
            body += '\0';
            body += '\x01';
            body += static_cast<char>((g_port >> 8) & 0xff);
            body += static_cast<char>(g_port & 0xff);
        }
        body += 'e';
        std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
        send(c, reply.data(), static_cast<int>(reply.size()), 0);
        shutdown(c, SD_SEND);
        closesocket(c);
    }
}

bool StartTracker(int port) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) {
        closesocket(s);
        return false;
    }
    HANDLE t = CreateThread(nullptr, 0, TrackerThread, reinterpret_cast<void*>(s), 0, nullptr);
    if (!t) return false;
    CloseHandle(t);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 4) {
        std::fprintf(stderr, "usage: kz_seeder TORRENT SAVE_FOLDER PORT [TRACKER_PORT [SECONDS]]\n");
        return 2;
    }
    g_port = static_cast<int>(std::wcstol(argv[3], nullptr, 10));
    const int trackerPort = argc > 4 ? static_cast<int>(std::wcstol(argv[4], nullptr, 10)) : 0;
    const long seconds = argc > 5 ? std::wcstol(argv[5], nullptr, 10) : 600;
    if (g_port <= 0 || g_port > 65535 || trackerPort < 0 || trackerPort > 65535 ||
        seconds <= 0) {
        std::fprintf(stderr, "kz_seeder: bad port or time\n");
        return 2;
    }
    // Stay on the loopback interface.
    SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1");

    if (trackerPort && !StartTracker(trackerPort)) {
        std::fprintf(stderr, "kz_seeder: cannot answer announces on 127.0.0.1:%d\n", trackerPort);
        return 1;
    }
    KZBT_StartupParam param{};
    param.startPort = static_cast<uint16_t>(g_port);
    param.endPort = static_cast<uint16_t>(g_port);
    char protocolId[20] = "KZBT private swarm";
    if (GetEnvironmentVariableA("KZ_SEEDER_PROTOCOL_ID", protocolId, sizeof protocolId) >=
        sizeof protocolId) {
        std::fprintf(stderr, "kz_seeder: the protocol identifier is longer than 19 bytes\n");
        return 2;
    }
    if (!KZBT_Startup(param, protocolId)) {
        std::fprintf(stderr, "kz_seeder: cannot listen on 127.0.0.1:%d\n", g_port);
        return 1;
    }
    std::vector<KZBT_HANDLE> handles;
    const std::wstring torrents = argv[1];
    for (size_t from = 0; from <= torrents.size();) {
        const size_t bar = std::min(torrents.find(L'|', from), torrents.size());
        const std::wstring torrent = torrents.substr(from, bar - from);
        from = bar + 1;
        const KZBT_HANDLE h = KZBT_Downloader_Initialize(torrent.c_str(), argv[2], nullptr, 1, FALSE,
                                                         FALSE, 0, nullptr, TRUE, TRUE);
        if (!h) {
            std::fprintf(stderr, "kz_seeder: the torrent could not be added\n");
            return 1;
        }
        handles.push_back(h);
    }
    std::printf("listening on 127.0.0.1:%d\n", g_port);
    int last = -1;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < static_cast<DWORD>(seconds) * 1000) {
        // The state of the least advanced torrent; an error in any wins.
        int state = KZBT_STATE_SEEDING;
        for (const KZBT_HANDLE h : handles) {
            const int s = KZBT_Downloader_GetState(h);
            if (s == KZBT_STATE_ERROR || state == KZBT_STATE_ERROR) {
                state = KZBT_STATE_ERROR;
            } else if (s != KZBT_STATE_SEEDING) {
                state = s;
            }
        }
        if (state != last) {
            std::printf("state %d\n", state);
            if (state == KZBT_STATE_SEEDING) std::printf("seeding\n");
            last = state;
        }
        if (state == KZBT_STATE_ERROR) return 1;
        Sleep(200);
    }
    return 0;
}
