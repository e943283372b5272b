/*
 * Appends a download's peers to a text log, at most about once a minute. WritePeerLogIfDue is
 * called on each state poll, fetches the peer block through the public interface, formats one line
 * per entry and frees the block. The clock is shared by all downloads, so whichever is polled when
 * the minute is over gets logged.
 */
#include "peer_log.hpp"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace kzbt {
namespace {

bool g_peerLogStarted = false;
bool g_peerLogClockStarted = false;
__time64_t g_lastPeerLogTime = 0;

// The type texts, GBK.
const char kTypeWebSeed[] = ", type: P2SP";
const char kTypeUtp[] = ", type: UDP\xd6\xb1\xc1\xac\xbb\xf2\xb4\xa9\xcd\xb8";  // UDP直连或穿透
const char kTypeStandard[] = ", type: \xb1\xea\xd7\xbc\xd0\xad\xd2\xe9";          // 标准协议

// Keeps the low 32 bits to match the %d fields: 5368709120 (5 GiB) is logged as 1073741824, and
// 3000000000 as -1294967296.
int LowBits(int64_t value) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace

std::string PeerLogDivider() {
    // 华丽的分割线
    return "\n" + std::string(27, '=') + "\xbb\xaa\xc0\xf6\xb5\xc4\xb7\xd6\xb8\xee\xcf\xdf" +
           std::string(34, '=') + "\n";
}

std::string PeerLogLine(const KZBT_PeerInfoEntry& e) {
    // The entry's texts are terminated within their fields.
    char ip[sizeof e.ip + 1] = {};
    char client[sizeof e.client + 1] = {};
    // The copies are one byte longer than the fields and zeroed, so even a completely filled field
    // ends before %s runs past it.
    std::memcpy(ip, e.ip, sizeof e.ip);
    std::memcpy(client, e.client, sizeof e.client);

    char part[1024];
    std::snprintf(part, sizeof part, "ip: %s, client: %s", ip, client);
    std::string line = part;
    line += e.connectionType == 1 ? kTypeWebSeed : e.connectionType == 2 ? kTypeUtp : kTypeStandard;
    std::snprintf(part, sizeof part,
                  ", downloadBytes: %d, downloadSpeed: %d/s, uploadBytes: %d, uploadSpeed: %d/s",
                  LowBits(e.downloadedBytes), e.downloadSpeed, LowBits(e.uploadedBytes),
                  e.uploadSpeed);
    line += part;
    line += '\n';
    return line;
}

std::string PeerLogPath() {
    char folder[MAX_PATH + 1] = {};
    if (!SHGetSpecialFolderPathA(nullptr, folder, CSIDL_COMMON_APPDATA, TRUE)) return {};
    std::string path = folder;
    path += "\\twbt";
    CreateDirectoryA(path.c_str(), nullptr);  // an existing folder is fine
    return path + "\\kzbtpeerlog.txt";
}

void WritePeerLogIfDue(KZBT_HANDLE downloader) {
    if (!g_peerLogStarted) {
        g_peerLogStarted = true;
        const std::string path = PeerLogPath();
        if (path.empty()) return;
        if (FILE* f = std::fopen(path.c_str(), "a")) {
            std::fputs(PeerLogDivider().c_str(), f);
            std::fclose(f);
        }
    }
    const __time64_t now = _time64(nullptr);
    // The first call only starts the clock, so the first peers are logged more than 60 seconds
    // later.
    if (!g_peerLogClockStarted) {
        g_peerLogClockStarted = true;
        g_lastPeerLogTime = now;
    }
    if (now - g_lastPeerLogTime <= 60) return;

    KZBT_PeerInfoList* list = nullptr;
    if (KZBT_GetDownloaderPeerInfoList(downloader, &list) != 0 || !list) {
        // Having no peers uses up the interval, while a log file that cannot be opened leaves the
        // time alone.
        g_lastPeerLogTime = now;
        return;
    }
    const std::string path = PeerLogPath();
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
    if (!f) {
        // tried again on the next poll
        KZBT_FreeDownloaderPeerInfoList(list);
        return;
    }
    for (int32_t i = 0; i < list->count; ++i) std::fputs(PeerLogLine(list->entries[i]).c_str(), f);
    std::fputs("\n", f);
    KZBT_FreeDownloaderPeerInfoList(list);
    std::fclose(f);
    g_lastPeerLogTime = _time64(nullptr);
}

}  // namespace kzbt
