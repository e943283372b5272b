// A download's peer list through the kernel interface and the peer log that
// KZBT_Downloader_GetState keeps, against real peers on 127.0.0.1: raw
// sockets that speak the handshake, engine sessions in other processes over
// TCP and uTP, and nginx as a web seed.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_info.hpp>

#include "KZBT.h"
#include "http_server.h"
#include "loopback.hpp"
#include "peer_log.hpp"
#include "process.hpp"
#include "raw_peer.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const bool g_confined = SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1") != 0;
const char kSwarmId[] = "KZBT private swarm";

// GBK texts of the log.
const std::string kTypeWebSeed = ", type: P2SP";
const std::string kTypeUtp = ", type: UDP\xd6\xb1\xc1\xac\xbb\xf2\xb4\xa9\xcd\xb8";
const std::string kTypeStandard = ", type: \xb1\xea\xd7\xbc\xd0\xad\xd2\xe9";

// Starts the kernel on a free port range; the port it listens on, or 0.
int StartKernel() {
    const int port = kztest::free_tcp_port(3);
    KZBT_StartupParam p{};
    p.startPort = static_cast<uint16_t>(port);
    p.endPort = static_cast<uint16_t>(port + 2);
    if (!KZBT_Startup(p, kSwarmId)) return 0;
    // The first port of the range was free a moment ago: find the one the
    // session took.
    for (int candidate = port; candidate <= port + 2; ++candidate) {
        if (auto probe = kztest::RawPeer::connect(candidate)) return candidate;
    }
    return 0;
}

KZBT_HANDLE Add(const fs::path& torrent, const fs::path& save) {
    return KZBT_Downloader_Initialize(torrent.wstring().c_str(), save.wstring().c_str(), nullptr,
                                      1, FALSE, FALSE, 0, nullptr, TRUE, TRUE);
}

// The peer block of a handle, owned.
struct PeerBlock {
    int result = -1;
    std::vector<KZBT_PeerInfoEntry> entries;
};

PeerBlock GetPeers(KZBT_HANDLE h) {
    PeerBlock b;
    KZBT_PeerInfoList* list = reinterpret_cast<KZBT_PeerInfoList*>(1);
    b.result = KZBT_GetDownloaderPeerInfoList(h, &list);
    if (b.result == 0 && list) {
        b.entries.assign(list->entries, list->entries + list->count);
        KZBT_FreeDownloaderPeerInfoList(list);
    }
    return b;
}

std::string Text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}
std::string Ip(const KZBT_PeerInfoEntry& e) { return Text(e.ip, sizeof e.ip); }
std::string Client(const KZBT_PeerInfoEntry& e) { return Text(e.client, sizeof e.client); }

std::string ReadFrom(const std::string& path, std::size_t offset) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > offset ? all.substr(offset) : std::string();
}

std::size_t FileSize(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(fs::u8path(path), ec);
    return ec ? 0 : static_cast<std::size_t>(n);
}

// The peer blocks in a piece of the log: runs of "ip: " lines, each run
// ended by an empty line.
std::vector<std::vector<std::string>> PeerBlocks(const std::string& text) {
    std::vector<std::vector<std::string>> blocks;
    std::vector<std::string> current;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
        if (line.rfind("ip: ", 0) == 0) {
            current.push_back(line);
        } else if (line.empty() && !current.empty()) {
            blocks.push_back(current);
            current.clear();
        } else {
            current.clear();
        }
    }
    return blocks;
}

KZBT_PeerInfoEntry Entry(int type, const char* ip, const char* client, int64_t down, int dspeed,
                         int64_t up, int uspeed) {
    KZBT_PeerInfoEntry e;
    std::memset(&e, 0, sizeof e);
    e.connectionType = type;
    std::strncpy(e.ip, ip, sizeof e.ip - 1);
    std::strncpy(e.client, client, sizeof e.client - 1);
    e.downloadedBytes = down;
    e.downloadSpeed = dspeed;
    e.uploadedBytes = up;
    e.uploadSpeed = uspeed;
    return e;
}

}  // namespace

// ---- the log's texts ----------------------------------------------------------

TEST(PeerLogText, DividerAndPeerLines) {
    EXPECT_EQ(kzbt::PeerLogDivider(),
              "\n" + std::string(27, '=') + "\xbb\xaa\xc0\xf6\xb5\xc4\xb7\xd6\xb8\xee\xcf\xdf" +
                  std::string(34, '=') + "\n");

    struct Case {
        KZBT_PeerInfoEntry entry;
        std::string line;
    } cases[] = {
        // the byte totals are cut to their low 32 bits, as signed numbers
        {Entry(0, "127.0.0.1", "KZBT 3.6.0", 5000000000LL, 1234, 7, 0),
         "ip: 127.0.0.1, client: KZBT 3.6.0" + kTypeStandard +
             ", downloadBytes: 705032704, downloadSpeed: 1234/s, uploadBytes: 7, uploadSpeed: 0/s\n"},
        {Entry(1, "10.1.2.3", "nginx/1.22.1", 0xFFFFFFFFLL, 0, 0x100000000LL, 9),
         "ip: 10.1.2.3, client: nginx/1.22.1" + kTypeWebSeed +
             ", downloadBytes: -1, downloadSpeed: 0/s, uploadBytes: 0, uploadSpeed: 9/s\n"},
        {Entry(2, "::1", "kzbt/3.6.0.1", 16384, 100, 0, 0),
         "ip: ::1, client: kzbt/3.6.0.1" + kTypeUtp +
             ", downloadBytes: 16384, downloadSpeed: 100/s, uploadBytes: 0, uploadSpeed: 0/s\n"},
        // an unknown kind is written as the standard protocol; a text is never
        // taken as a format
        {Entry(7, "1.2.3.4", "%s%n%d", 1, 2, 3, 4),
         "ip: 1.2.3.4, client: %s%n%d" + kTypeStandard +
             ", downloadBytes: 1, downloadSpeed: 2/s, uploadBytes: 3, uploadSpeed: 4/s\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(kzbt::PeerLogLine(c.entry), c.line);

    // Fields filled to the last byte are still read within their bounds.
    KZBT_PeerInfoEntry full = Entry(0, "", "", 0, 0, 0, 0);
    std::memset(full.ip, 'a', sizeof full.ip);
    std::memset(full.client, 'b', sizeof full.client);
    EXPECT_EQ(kzbt::PeerLogLine(full).rfind("ip: " + std::string(64, 'a') + ", client: " +
                                                std::string(128, 'b') + kTypeStandard, 0),
              0u);
}

// ---- the interface ------------------------------------------------------------

TEST(PeerList, FailureValuesAndAnEmptyList) {
    ASSERT_NE(StartKernel(), 0);
    const fs::path root = kztest::fresh_temp_dir("peers-empty");
    const fs::path pkg = kztest::make_package(root / "seed", "KzEmpty", {{"a.bin", 100000}}, 3);
    kztest::write_bytes(root / "e.torrent", kztest::make_torrent(pkg, 16 * 1024));
    const KZBT_HANDLE h = Add(root / "e.torrent", root / "down");
    ASSERT_NE(h, 0u);

    KZBT_PeerInfoList* list = reinterpret_cast<KZBT_PeerInfoList*>(1);
    for (KZBT_HANDLE bad : {KZBT_HANDLE{0}, KZBT_HANDLE{0x4321}}) {
        EXPECT_EQ(KZBT_GetDownloaderPeerInfoList(bad, &list), static_cast<int>(E_FAIL));
    }
    EXPECT_EQ(list, reinterpret_cast<KZBT_PeerInfoList*>(1)) << "untouched on failure";
    EXPECT_EQ(KZBT_GetDownloaderPeerInfoList(h, nullptr), static_cast<int>(E_FAIL));

    // No peers: success and no block.
    EXPECT_EQ(KZBT_GetDownloaderPeerInfoList(h, &list), 0);
    EXPECT_EQ(list, nullptr);
    KZBT_FreeDownloaderPeerInfoList(nullptr);

    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
    EXPECT_EQ(KZBT_GetDownloaderPeerInfoList(h, &list), static_cast<int>(E_FAIL));
}

TEST(PeerList, NamesPeersByTheirPeerIdOrTheirOwnName) {
    const int port = StartKernel();
    ASSERT_NE(port, 0);
    const fs::path root = kztest::fresh_temp_dir("peers-names");
    const fs::path pkg = kztest::make_package(root / "seed", "KzNames", {{"a.bin", 300000}}, 5);
    const auto bytes = kztest::make_torrent(pkg, 16 * 1024);
    kztest::write_bytes(root / "n.torrent", bytes);
    const lt::torrent_info ti(bytes.data(), static_cast<int>(bytes.size()));
    const std::string infoHash(ti.info_hashes().v1.data(), 20);
    const KZBT_HANDLE h = Add(root / "n.torrent", root / "down");
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(kztest::wait_for([&] { return KZBT_Downloader_GetState(h) == KZBT_STATE_DOWNLOADING; }, 30s));

    const std::string longName = "kzbt-test-client/" + std::string(183, 'x');  // 200 characters
    struct Case {
        std::string peerId;
        std::string ownName;  // sent in the extended handshake when not empty
        std::string listed;
    } cases[] = {
        {"-KZ3600-aaaaaaaaaaaa", "", "KZBT 3.6.0"},
        {"-KZ3601-bbbbbbbbbbbb", "", "KZBT 3.6.0.1"},
        // the rows on either side of the kernel's row
        {"-KT4100-cccccccccccc", "", "KTorrent 4.1.0"},
        {"-LC0100-dddddddddddd", "", "LeechCraft 0.1.0"},
        // a peer's own name wins, cut to 127 characters
        {"-KZ3600-eeeeeeeeeeee", longName, longName.substr(0, 127)},
    };
    std::vector<kztest::RawPeer> peers;
    for (const auto& c : cases) {
        auto p = kztest::RawPeer::connect(port);
        ASSERT_TRUE(p);
        std::uint8_t reserved[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        if (!c.ownName.empty()) reserved[5] = 0x10;  // extension protocol
        ASSERT_TRUE(p->send(kztest::handshake(std::string(kSwarmId), reserved, infoHash, c.peerId)));
        kztest::Bytes reply;
        ASSERT_TRUE(p->recv_exact(68, reply)) << c.peerId;
        if (!c.ownName.empty()) {
            const std::string dict = "d1:v" + std::to_string(c.ownName.size()) + ":" + c.ownName + "e";
            kztest::Bytes m;
            kztest::put32(m, static_cast<std::uint32_t>(2 + dict.size()));
            m.push_back(20);
            m.push_back(0);
            m.insert(m.end(), dict.begin(), dict.end());
            ASSERT_TRUE(p->send(m));
        }
        peers.push_back(std::move(*p));
    }

    std::multiset<std::string> expected, listed;
    for (const auto& c : cases) expected.insert(c.listed);
    PeerBlock block;
    kztest::wait_for(
        [&] {
            block = GetPeers(h);
            listed.clear();
            for (const auto& e : block.entries) listed.insert(Client(e));
            return listed == expected;
        },
        20s);
    EXPECT_EQ(block.result, 0);
    EXPECT_EQ(listed, expected);
    for (const auto& e : block.entries) {
        EXPECT_EQ(Ip(e), "127.0.0.1");
        EXPECT_EQ(e.connectionType, 0);
        EXPECT_EQ(e.downloadedBytes, 0);
        EXPECT_EQ(e.downloadSpeed, 0);
        EXPECT_EQ(std::string(e.client + Client(e).size(), e.client + sizeof e.client),
                  std::string(sizeof e.client - Client(e).size(), '\0'))
            << "the client field is zero-filled";
    }
    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
}

// ---- a download from TCP, uTP and web-seed peers, and its peer log -------------

TEST(PeerList, TcpUtpAndWebSeedPeersAndThePeerLog) {
    kzapptest::HttpServers http;
    std::string why;
    ASSERT_TRUE(kzapptest::LoadHttpServers(&http, &why)) << why;

    // One package, three copies: two engine seeders and the web server's.
    // At the seeders' and the web server's limits it takes longer than the
    // test to download, so every source stays connected.
    const std::vector<kztest::PackageFile> files = {
        {"setup.exe", 5 * 1024 * 1024 + 123}, {"data/game.pak", 7 * 1024 * 1024}};
    const fs::path root = kztest::fresh_temp_dir("peers-mixed");
    const fs::path pkgTcp = kztest::make_package(root / "tcp", "KzPeers", files, 21);
    const fs::path pkgUtp = kztest::make_package(root / "utp", "KzPeers", files, 21);
    kztest::make_package(fs::path(http.www()), "KzPeers", files, 21);
    const int pieceSize = 64 * 1024;
    lt::entry torrent = lt::bdecode(kztest::make_torrent(pkgTcp, pieceSize));
    torrent["url-list"] = "http://127.0.0.1:" + std::to_string(http.nginx) + "/slow/";
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), torrent);
    kztest::write_bytes(root / "KzPeers.torrent", bytes);

    const int port = StartKernel();
    ASSERT_NE(port, 0);
    const std::string logPath = kzbt::PeerLogPath();
    ASSERT_FALSE(logPath.empty());
    const std::size_t logStart = FileSize(logPath);

    const KZBT_HANDLE h = Add(root / "KzPeers.torrent", root / "down");
    ASSERT_NE(h, 0u);

    auto seeder = [&](const fs::path& pkg, const char* tag, const wchar_t* extra) {
        const std::wstring dir = (root / tag).wstring();
        return std::make_unique<kztest::ChildProcess>(
            kztest::program_dir() + L"kz_engine_host.exe",
            L"seed \"" + pkg.wstring() + L"\" \"" + dir + L"\\out.torrent\" \"" + dir +
                L"\\port\" --private --compress --swarm-id \"" + std::wstring(L"KZBT private swarm") +
                L"\" --kernel-peer-id --piece-size 65536 --upload-limit 24576 --seconds 300 --connect " +
                std::to_wstring(port) + extra,
            dir + L"\\host.log");
    };
    auto tcp = seeder(pkgTcp, "tcp", L"");
    auto utp = seeder(pkgUtp, "utp", L" --utp");
    ASSERT_TRUE(tcp->running());
    ASSERT_TRUE(utp->running());
    // The seeders made the same torrent of their copies.
    const lt::torrent_info ours(bytes.data(), static_cast<int>(bytes.size()));
    for (const char* tag : {"tcp", "utp"}) {
        const fs::path port = root / tag / "port";
        ASSERT_TRUE(kztest::wait_for([&] { return fs::exists(port); }, 60s))
            << kztest::read_text((root / tag / "host.log").wstring());
        EXPECT_TRUE(lt::torrent_info((root / tag / "out.torrent").u8string()).info_hashes().v1 ==
                    ours.info_hashes().v1)
            << tag;
    }

    // All three sources connected and sending.
    PeerBlock block;
    // The source of a kind: the connection of that kind that received the
    // most (a second connection to a seeder may still be being made).
    auto find = [&](int type) -> const KZBT_PeerInfoEntry* {
        const KZBT_PeerInfoEntry* best = nullptr;
        for (const auto& e : block.entries)
            if (e.connectionType == type && (!best || e.downloadedBytes > best->downloadedBytes))
                best = &e;
        return best;
    };
    const bool all = kztest::wait_for(
        [&] {
            block = GetPeers(h);
            for (int type : {0, 1, 2}) {
                const KZBT_PeerInfoEntry* e = find(type);
                if (!e || e->downloadedBytes == 0 || Client(*e).empty()) return false;
            }
            return true;
        },
        90s);
    ASSERT_TRUE(all) << "tcp seeder: " << kztest::read_text((root / "tcp" / "host.log").wstring())
                     << " utp seeder: " << kztest::read_text((root / "utp" / "host.log").wstring());
    EXPECT_EQ(block.result, 0);
    EXPECT_GE(block.entries.size(), 3u);
    for (const auto& e : block.entries) {
        SCOPED_TRACE(e.connectionType);
        EXPECT_EQ(Ip(e), "127.0.0.1");
        if (Client(e).empty() && e.downloadedBytes == 0) continue;  // still being made
        EXPECT_GT(e.downloadedBytes, 0);
        EXPECT_EQ(e.uploadedBytes, 0) << "nothing goes to a seed";
        EXPECT_GE(e.downloadSpeed, 0);
        EXPECT_LT(e.downloadSpeed, 1024 * 1024) << "every source is limited";
    }
    // The engine's peers name themselves with their user agent in the
    // extended handshake (the peer-id name shows for peers that do not: see
    // NamesPeersByTheirPeerIdOrTheirOwnName); the web seed by its server.
    const std::string webSeedName = Client(*find(1));
    EXPECT_EQ(Client(*find(0)), "kzbt/3.6.0.1");
    EXPECT_EQ(Client(*find(2)), "kzbt/3.6.0.1");
    EXPECT_EQ(webSeedName.rfind("nginx", 0), 0u) << webSeedName;

    // What the peers delivered covers what the download has.
    KZBT_DownloaderInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(KZBT_GetDownloaderInfo(h, &info), 0);
    block = GetPeers(h);
    int64_t delivered = 0;
    for (const auto& e : block.entries) delivered += e.downloadedBytes;
    EXPECT_GE(delivered, info.downloadedBytes);
    EXPECT_GT(info.downloadedBytes, 0);
    EXPECT_LT(info.downloadedBytes, info.totalSize) << "the download must still be running";

    // The application's poll, every two seconds, from here on, while all
    // three sources stay connected. The kernel times the peer log on the
    // calendar clock (_time64), which can step; the test reads the same
    // clock just before and just after each poll, so it knows the kernel's
    // reading of each poll within those two, whatever the clock did.
    struct PollTime {
        __time64_t before, after;
    };
    auto timedPoll = [&] {
        PollTime t;
        t.before = _time64(nullptr);
        KZBT_Downloader_GetState(h);
        t.after = _time64(nullptr);
        return t;
    };
    // The first poll of the process writes the divider (a text file: CR LF)
    // and starts the minute.
    const PollTime first = timedPoll();
    std::string divider;
    for (char ch : kzbt::PeerLogDivider()) divider += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_NE(ReadFrom(logPath, logStart).find(divider), std::string::npos)
        << ReadFrom(logPath, logStart);
    EXPECT_TRUE(PeerBlocks(ReadFrom(logPath, logStart)).empty()) << "a peer block at the first poll";

    // Every poll until the first peer block; the latest calendar time at
    // which a poll wrote none.
    std::vector<std::vector<std::string>> blocks;
    PollTime writer{};
    __time64_t lastQuiet = first.before;
    kztest::wait_for(
        [&] {
            const PollTime t = timedPoll();
            blocks = PeerBlocks(ReadFrom(logPath, logStart));
            if (blocks.empty()) {
                lastQuiet = std::max(lastQuiet, t.before);
                return false;
            }
            writer = t;
            return true;
        },
        150s, [] { Sleep(1900); });
    ASSERT_EQ(blocks.size(), 1u) << ReadFrom(logPath, logStart);
    // No block while the kernel's clock read at most 60 s after the first
    // poll, and a block at the first poll that read more.
    EXPECT_GT(writer.after - first.before, 60) << "a peer block within the first minute";
    EXPECT_LE(lastQuiet - first.after, 60) << "a poll after the minute wrote no peer block";
    EXPECT_EQ(KZBT_Downloader_GetState(h), KZBT_STATE_DOWNLOADING);

    // One line per peer, with the kinds and names of the list. A slow
    // machine may also list a connection to one of the seeders that is
    // still being made (no name, nothing received yet): the names are
    // those of the sources that delivered.
    const auto& lines = blocks[0];
    EXPECT_GE(lines.size(), 3u);
    std::map<std::string, std::string> byType;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind("ip: 127.0.0.1, client: ", 0), 0u);
        for (const std::string& t : {kTypeWebSeed, kTypeUtp, kTypeStandard}) {
            const std::string bytesKey = t + ", downloadBytes: ";
            const auto at = line.find(bytesKey);
            if (at == std::string::npos) continue;
            if (std::atoll(line.c_str() + at + bytesKey.size()) > 0)
                byType[t] = line.substr(23, at - 23);
        }
        EXPECT_NE(line.find("/s, uploadBytes: 0, uploadSpeed: 0/s"), std::string::npos);
    }
    EXPECT_EQ(byType[kTypeStandard], "kzbt/3.6.0.1");
    EXPECT_EQ(byType[kTypeUtp], "kzbt/3.6.0.1");
    EXPECT_EQ(byType[kTypeWebSeed], webSeedName);

    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
}
