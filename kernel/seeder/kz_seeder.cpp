// A console host that seeds a package through the kernel, for tests and the
// demo. It confines the kernel to 127.0.0.1 and can answer announces itself,
// so that a downloader in another process finds it through the .torrent's
// tracker URL.
//
//   kz_seeder [--standard] TORRENT SAVE_FOLDER PORT [TRACKER_PORT [SECONDS]]
//
// SAVE_FOLDER is the folder that holds the package (the torrent's root
// folder inside it). TORRENT may name several .torrent files separated by
// '|', all of them seeded from SAVE_FOLDER. The seeder listens on
// 127.0.0.1:PORT; a PORT of 32765 or more stands for a random one, as the
// kernel's start-up rule has it, and the port it listens on is printed
// ("listening on 127.0.0.1:N"). With a TRACKER_PORT it answers every
// announce on 127.0.0.1:TRACKER_PORT with its own address. It ends after
// SECONDS (default 600). It seeds to the program's own peers (private
// protocol identifier, compressed blocks); with --standard it speaks the
// standard protocol, for any BitTorrent client. The environment variable
// KZ_SEEDER_PROTOCOL_ID, when set, replaces the private identifier.

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "KZBT.h"
#include "port_range.hpp"

namespace {

int g_port = 0;
// The private protocol identifier (KZ_SEEDER_PROTOCOL_ID, at most 19 bytes).
char g_protocolId[20] = "KZBT private swarm";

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

bool PortIsFree(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    closesocket(s);
    return free;
}

// Starts the kernel listening on `port` alone, or, for a port the start-up
// rule takes as a request for a random one, on a random port chosen by that
// rule here, so that the port is known. The port listened on, or 0.
int StartKernel(int port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::uint16_t first = static_cast<std::uint16_t>(port);
        std::uint16_t last = first;
        const bool random = kzbt::ChoosePortRange(first, last, std::rand());
        if (random && !PortIsFree(first)) continue;
        KZBT_StartupParam param{};
        param.startPort = first;
        param.endPort = first;  // one port: the kernel listens there or fails
        if (KZBT_Startup(param, g_protocolId)) return first;
        if (!random) return 0;
    }
    return 0;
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
    const bool standard = argc > 1 && std::wcscmp(argv[1], L"--standard") == 0;
    if (standard) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: kz_seeder [--standard] TORRENT SAVE_FOLDER PORT "
                             "[TRACKER_PORT [SECONDS]]\n");
        return 2;
    }
    const int port = static_cast<int>(std::wcstol(argv[3], nullptr, 10));
    const int trackerPort = argc > 4 ? static_cast<int>(std::wcstol(argv[4], nullptr, 10)) : 0;
    const long seconds = argc > 5 ? std::wcstol(argv[5], nullptr, 10) : 600;
    if (port <= 0 || port > 65535 || trackerPort < 0 || trackerPort > 65535 || seconds <= 0) {
        std::fprintf(stderr, "kz_seeder: bad port or time\n");
        return 2;
    }
    // Stay on the loopback interface.
    SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1");
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    std::srand(static_cast<unsigned>(GetTickCount() ^ GetCurrentProcessId()));

    if (GetEnvironmentVariableA("KZ_SEEDER_PROTOCOL_ID", g_protocolId, sizeof g_protocolId) >=
        sizeof g_protocolId) {
        std::fprintf(stderr, "kz_seeder: the protocol identifier is longer than 19 bytes\n");
        return 2;
    }
    g_port = StartKernel(port);
    if (!g_port) {
        std::fprintf(stderr, "kz_seeder: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    if (trackerPort && !StartTracker(trackerPort)) {
        std::fprintf(stderr, "kz_seeder: cannot answer announces on 127.0.0.1:%d\n", trackerPort);
        return 1;
    }
    const BOOL own = standard ? FALSE : TRUE;
    std::vector<KZBT_HANDLE> handles;
    const std::wstring torrents = argv[1];
    for (size_t from = 0; from <= torrents.size();) {
        const size_t bar = std::min(torrents.find(L'|', from), torrents.size());
        const std::wstring torrent = torrents.substr(from, bar - from);
        from = bar + 1;
        const KZBT_HANDLE h = KZBT_Downloader_Initialize(torrent.c_str(), argv[2], nullptr, 1, FALSE,
                                                         FALSE, 0, nullptr, own, own);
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
