// Status files of the kernel's downloads: read back when a download is
// added again, written once by the finish step, written on release; a
// download killed in the middle resumes from its status file. Sessions run
// in this process and in child processes, on 127.0.0.1 only.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/peer_class.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "KZBT.h"
#include "kernel_package.hpp"
#include "loopback.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const bool g_confined = SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1") != 0;

constexpr int kPieceLength = kztest::kKernelPieceLength;

int StartOnFreePorts() {
    const int port = kztest::free_tcp_port(1);
    KZBT_StartupParam p{};
    p.startPort = static_cast<uint16_t>(port);
    p.endPort = static_cast<uint16_t>(port);
    return KZBT_Startup(p, "KZBT private swarm") ? port : 0;
}

using Package = kztest::KernelPackage;

Package MakePackage(const std::string& tag, const std::string& tracker) {
    return kztest::make_kernel_package(tag, tracker, 11);
}

KZBT_HANDLE Add(const Package& pkg, const fs::path& save, const fs::path& status) {
    return KZBT_Downloader_Initialize(pkg.torrent.wstring().c_str(), save.wstring().c_str(),
                                      status.wstring().c_str(), 1, FALSE, FALSE, 0, nullptr, TRUE,
                                      TRUE);
}

// Adds once the engine has let go of an earlier copy of the torrent.
KZBT_HANDLE AddWhenFree(const Package& pkg, const fs::path& save, const fs::path& status) {
    KZBT_HANDLE h = 0;
    kztest::wait_for([&] { return (h = Add(pkg, save, status)) != 0; }, 30s);
    return h;
}

bool WaitForState(KZBT_HANDLE h, std::initializer_list<int> wanted, std::chrono::seconds limit,
                  int* last = nullptr) {
    return kztest::wait_for(
        [&] {
            const int s = KZBT_Downloader_GetState(h);
            if (last) *last = s;
            for (int w : wanted)
                if (s == w) return true;
            return false;
        },
        limit);
}

// A status file decoded; empty when it is missing or not bencoded.
lt::entry Decode(const fs::path& path) {
    const std::vector<char> bytes = kztest::read_bytes(path);
    lt::error_code ec;
    const lt::bdecode_node n = lt::bdecode(bytes, ec);
    if (ec) return lt::entry();
    return lt::entry(n);
}

int CountPieces(const lt::entry& e) {
    if (e.type() != lt::entry::dictionary_t) return -1;
    const lt::entry* p = e.find_key("pieces");
    if (!p || p->type() != lt::entry::string_t) return -1;
    int n = 0;
    for (char c : p->string()) n += (c & 1);
    return n;
}

std::string Text(const fs::path& log) { return kztest::read_text(log.wstring()); }

// The last number printed after `prefix` in a log, or -1.
long long LastNumber(const std::string& text, const std::string& prefix) {
    const auto at = text.rfind(prefix);
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + prefix.size());
}

// A tracker on 127.0.0.1 whose replies list the peers the test sets. It
// records every announce in the order of arrival.
class TestTracker {
public:
    struct Announce {
        int port;
        std::string event;  // empty for a regular announce
    };

    // `interval`: the seconds it asks between announces.
    explicit TestTracker(int interval = 5) : interval_(interval) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            listen(listener_, 16) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TestTracker() {
        closesocket(listener_);
        if (thread_.joinable()) thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
    void SetPeers(std::vector<int> ports) {
        std::lock_guard<std::mutex> l(mutex_);
        peers_ = std::move(ports);
    }
    std::vector<Announce> Announces() {
        std::lock_guard<std::mutex> l(mutex_);
        return announces_;
    }

private:
    void Serve() {
        for (;;) {
            SOCKET c = accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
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
            std::string peers;
            {
                std::lock_guard<std::mutex> l(mutex_);
                if (request.compare(0, 4, "GET ") == 0)
                    announces_.push_back({std::atoi(Parameter(request, "port").c_str()),
                                          Parameter(request, "event")});
                for (int p : peers_) {
                    if (request.find("&port=" + std::to_string(p) + "&") != std::string::npos)
                        continue;  // not the asker itself
                    peers += std::string("\x7f\0\0\x01", 4);
                    peers += static_cast<char>((p >> 8) & 0xff);
                    peers += static_cast<char>(p & 0xff);
                }
            }
            const std::string body = "d8:completei1e10:incompletei0e8:intervali" +
                                     std::to_string(interval_) + "e5:peers" +
                                     std::to_string(peers.size()) + ":" + peers + "e";
            const std::string reply =
                "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            send(c, reply.data(), static_cast<int>(reply.size()), 0);
            shutdown(c, SD_SEND);
            closesocket(c);
        }
    }

    // A query parameter of the request line; empty when it is not there.
    static std::string Parameter(const std::string& request, const std::string& name) {
        const std::string line = request.substr(0, request.find('\r'));
        const auto query = line.find('?');
        if (query == std::string::npos) return {};
        for (auto at = query; at != std::string::npos; at = line.find('&', at + 1)) {
            if (line.compare(at + 1, name.size() + 1, name + "=") != 0) continue;
            const auto from = at + name.size() + 2;
            return line.substr(from, line.find_first_of("& ", from) - from);
        }
        return {};
    }

    const int interval_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<int> peers_;
    std::vector<Announce> announces_;
    std::thread thread_;
};

kztest::ChildProcess* StartSeeder(const Package& pkg, int port, int trackerPort,
                                  const fs::path& log) {
    std::wstring args = L"\"" + pkg.torrent.wstring() + L"\" \"" + (pkg.root / "seed").wstring() +
                        L"\" " + std::to_wstring(port);
    if (trackerPort) args += L" " + std::to_wstring(trackerPort) + L" 240";
    return new kztest::ChildProcess(kztest::program_dir() + L"kz_seeder.exe", args,
                                    log.wstring());
}

// `then`: what the child does after its release (see download_child.cpp).
kztest::ChildProcess* StartDownloadChild(const Package& pkg, const fs::path& save,
                                         const fs::path& status, int port, int limit,
                                         int releaseAt, const fs::path& log,
                                         const std::wstring& then = L"again") {
    const std::wstring args = L"\"" + pkg.torrent.wstring() + L"\" \"" + save.wstring() +
                              L"\" \"" + status.wstring() + L"\" " + std::to_wstring(port) +
                              L" " + std::to_wstring(limit) + L" " + std::to_wstring(releaseAt) +
                              L" " + then;
    // the child's kernel logs its connections and trackers beside its output
    // (ChildReport), for a child that waits for its peer
    const std::wstring engineLog = log.wstring() + L".engine.log";
    SetEnvironmentVariableW(L"KZBT_ENGINE_LOG", engineLog.c_str());
    auto* child = new kztest::ChildProcess(kztest::program_dir() + L"kz_download_child.exe", args,
                                           log.wstring());
    SetEnvironmentVariableW(L"KZBT_ENGINE_LOG", nullptr);
    return child;
}

// The alerts of a session of the test's own, each with the tick it was
// taken at (the clock of the kernels' engine logs), for a failure's report.
class SessionAlertLog {
public:
    explicit SessionAlertLog(lt::session& ses) : ses_(ses) {
        lt::settings_pack p;
        p.set_int(lt::settings_pack::alert_mask,
                  lt::alert_category::error | lt::alert_category::status |
                      lt::alert_category::storage | lt::alert_category::connect |
                      lt::alert_category::peer | lt::alert_category::peer_log);
        p.set_int(lt::settings_pack::alert_queue_size, 100000);
        ses_.apply_settings(p);
        thread_ = std::thread([this] { Run(); });
    }
    ~SessionAlertLog() {
        stop_ = true;
        thread_.join();
    }
    SessionAlertLog(const SessionAlertLog&) = delete;
    SessionAlertLog& operator=(const SessionAlertLog&) = delete;

    std::vector<std::string> Last(std::size_t n) {
        std::lock_guard<std::mutex> l(mutex_);
        return {lines_.size() > n ? lines_.end() - static_cast<std::ptrdiff_t>(n) : lines_.begin(),
                lines_.end()};
    }

private:
    void Run() {
        std::vector<lt::alert*> alerts;
        while (!stop_) {
            ses_.wait_for_alert(std::chrono::milliseconds(100));
            ses_.pop_alerts(&alerts);
            std::lock_guard<std::mutex> l(mutex_);
            for (lt::alert* a : alerts) {
                std::string message = a->message();
                if (IsSocketDetail(message)) continue;
                lines_.push_back(std::to_string(GetTickCount()) + " " + a->what() + " " +
                                 message);
            }
            if (lines_.size() > 40000) lines_.erase(lines_.begin(), lines_.begin() + 20000);
        }
    }

    // a peer's socket reads and writes and its send buffer: what fills the
    // log while a transfer runs and says little when it stops
    static bool IsSocketDetail(const std::string& message) {
        static const char* const kDetails[] = {
            "] >>> SEND_BUFFER_WATERMARK", "] >>> ASYNC_WRITE", "] *** ON_SEND_DATA",
            "] >>> WROTE", "] <<< READ", "] <<< ASYNC_READ", "] <<< ON_RECEIVE_DATA",
            "] >>> CORKED_WRITE", "] <<< AVAILABLE", "] <<< SYNC_READ"};
        for (const char* d : kDetails)
            if (message.find(d) != std::string::npos) return true;
        return false;
    }

    lt::session& ses_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// A child's output and the end of its kernel's connection and tracker log,
// with the end of its seed's log when the seed is the test's own session.
std::string ChildReport(const fs::path& log, SessionAlertLog* seed = nullptr) {
    std::istringstream engine(Text(fs::path(log.wstring() + L".engine.log")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(engine, line);) lines.push_back(line);
    std::string text = Text(log) + "\n--- the end of the child's engine log ---\n";
    for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
        text += lines[i] + "\n";
    if (seed) {
        text += "--- the end of the seed's log ---\n";
        for (const std::string& line : seed->Last(200)) text += line + "\n";
    }
    return text;
}

// Waits for a download child to end and gives its exit code, or -1. A child
// whose log already ends with `last` and that stays is stuck inside Wine's
// own process exit or termination (a lock in ntdll that a thread which is
// gone still holds), past all of its work and before any DLL of ours hears
// of it: it is ended from outside and taken as ended with `code`.
int WaitForChild(kztest::ChildProcess& child, const fs::path& log, const char* last, int code) {
    const int ended = child.wait(120000);
    if (ended != -1 || Text(log).find(last) == std::string::npos) return ended;
    std::printf("the child hung in Wine's exit after its work; ended from outside\n");
    child.terminate();
    return code;
}

}  // namespace

// A status file is used only when it is the program's record of the same
// torrent. The package is complete in its folder; a used record that says
// nothing is there leaves the download at 0, an unused one lets the full
// check find the whole package.
TEST(StatusFile, OnlyTheProgramsRecordOfTheTorrentIsUsed) {
    ASSERT_NE(StartOnFreePorts(), 0);
    const Package pkg = MakePackage("statustag", std::string());
    const fs::path status = pkg.root / "KzPack.twbt";

    // A seed writes its status file once its files are checked.
    KZBT_HANDLE h = Add(pkg, pkg.root / "seed", status);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(WaitForState(h, {KZBT_STATE_SEEDING}, 60s));
    ASSERT_TRUE(kztest::wait_for([&] { return CountPieces(Decode(status)) == pkg.pieces; }, 30s));
    const lt::entry seed = Decode(status);
    EXPECT_EQ(seed["file-format"].string(), "kzbt resume file");
    EXPECT_EQ(seed["kzbt-version"].string(), "3.6.0.1");
    EXPECT_EQ(seed["file-version"].integer(), 1);
    EXPECT_EQ(seed["blocks per piece"].integer(), kPieceLength / 16384);
    EXPECT_EQ(seed["info-hash"].string().size(), 20u);
    EXPECT_EQ(seed.find_key("unfinished"), nullptr) << "a seed has no unfinished pieces";
    EXPECT_EQ(seed.find_key("url-list"), nullptr);
    EXPECT_EQ(seed.find_key("trackers"), nullptr);
    EXPECT_EQ(seed.find_key("save_path"), nullptr);
    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);

    lt::entry nothing = seed;
    nothing["pieces"] = std::string(static_cast<std::size_t>(pkg.pieces), '\0');
    std::vector<char> nothingBytes;
    lt::bencode(std::back_inserter(nothingBytes), nothing);

    struct Case {
        const char* name;
        std::vector<char> bytes;
        bool used;
        // only "<status>.tmp" is there, as a write that did not get to its
        // rename leaves it
        bool tmpOnly = false;
    };
    std::vector<Case> cases;
    cases.push_back({"the program's record", nothingBytes, true});
    {
        lt::entry e = nothing;
        e["file-format"] = "libtorrent resume file";
        std::vector<char> b;
        lt::bencode(std::back_inserter(b), e);
        cases.push_back({"another tag", b, false});
    }
    {
        lt::entry e = nothing;
        e.dict().erase("info-hash");
        std::vector<char> b;
        lt::bencode(std::back_inserter(b), e);
        cases.push_back({"no info-hash", b, false});
    }
    {
        lt::entry e = nothing;
        e["info-hash"] = std::string(20, 'x');
        std::vector<char> b;
        lt::bencode(std::back_inserter(b), e);
        cases.push_back({"another torrent's info-hash", b, false});
    }
    cases.push_back({"cut short", std::vector<char>(nothingBytes.begin(),
                                                    nothingBytes.begin() + nothingBytes.size() / 2),
                     false});

    cases.push_back({"only a whole temporary file", nothingBytes, true, true});
    cases.push_back({"only a temporary file cut short",
                     std::vector<char>(nothingBytes.begin(), nothingBytes.end() - 1), false, true});

    const fs::path temp(status.wstring() + L".tmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(temp);
        if (c.tmpOnly) {
            fs::remove(status);
            kztest::write_bytes(temp, c.bytes);
        } else {
            kztest::write_bytes(status, c.bytes);
        }
        h = AddWhenFree(pkg, pkg.root / "seed", status);
        ASSERT_NE(h, 0u);
        int last = -1;
        ASSERT_TRUE(WaitForState(h, {KZBT_STATE_DOWNLOADING, KZBT_STATE_SEEDING}, 60s, &last))
            << last;
        if (c.tmpOnly && c.used) {
            // taken as the status file: it is one now
            EXPECT_EQ(kztest::read_bytes(status), c.bytes);
            EXPECT_FALSE(fs::exists(temp));
        }
        if (c.used) {
            // stays at nothing: there is no peer to download from
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(KZBT_Downloader_GetState(h), KZBT_STATE_DOWNLOADING);
            EXPECT_EQ(KZBT_Downloader_GetDownloadedBytes(h), 0);
        } else {
            // the files are checked in full and found complete; a record
            // taken by mistake would keep the download at nothing
            EXPECT_TRUE(WaitForState(h, {KZBT_STATE_SEEDING}, 60s, &last)) << last;
            EXPECT_EQ(KZBT_Downloader_GetDownloadedBytes(h), pkg.total);
        }
        EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
        // The release of a download that did not finish saves its record.
        if (c.used)
            EXPECT_TRUE(kztest::wait_for([&] { return CountPieces(Decode(status)) == 0; }, 30s));
    }
}

// A finished download saves once, goes on seeding to a second downloader,
// and its release removes the torrent without saving again.
TEST(FinishStep, SavesOnceKeepsSeedingAndReleaseRemovesTheTorrent) {
    TestTracker tracker;
    const Package pkg = MakePackage("finish", tracker.Url());
    const int seedPort = kztest::free_tcp_port(1);
    std::unique_ptr<kztest::ChildProcess> seeder(
        StartSeeder(pkg, seedPort, 0, pkg.root / "seeder.log"));
    ASSERT_TRUE(kztest::wait_for(
        [&] { return Text(pkg.root / "seeder.log").find("seeding") != std::string::npos; }, 180s));
    tracker.SetPeers({seedPort});

    const int port = StartOnFreePorts();
    ASSERT_NE(port, 0);
    const fs::path status = pkg.root / "a.twbt";
    const KZBT_HANDLE h = Add(pkg, pkg.root / "a", status);
    ASSERT_NE(h, 0u);
    int last = -1;
    ASSERT_TRUE(WaitForState(h, {KZBT_STATE_SEEDING, KZBT_STATE_FINISHED}, 120s, &last)) << last;
    ASSERT_TRUE(kztest::wait_for([&] { return CountPieces(Decode(status)) == pkg.pieces; }, 30s));
    const std::vector<char> saved = kztest::read_bytes(status);
    const auto savedTime = fs::last_write_time(status);

    // The first seeder leaves; a second downloader gets everything from us.
    seeder.reset();
    tracker.SetPeers({port});
    const int childPort = kztest::free_tcp_port(1);
    std::unique_ptr<kztest::ChildProcess> second(StartDownloadChild(
        pkg, pkg.root / "b", pkg.root / "b.twbt", childPort, 0, 0, pkg.root / "b.log"));
    ASSERT_TRUE(kztest::wait_for(
        [&] { return Text(pkg.root / "b.log").find("finished") != std::string::npos; }, 120s))
        << ChildReport(pkg.root / "b.log");
    std::string why;
    EXPECT_TRUE(kztest::same_tree(pkg.folder, pkg.root / "b" / "KzPack", &why)) << why;
    EXPECT_EQ(KZBT_Downloader_GetState(h), KZBT_STATE_SEEDING);
    KZBT_DownloaderInfo info;
    ASSERT_EQ(KZBT_GetDownloaderInfo(h, &info), 0);
    EXPECT_GE(info.uploadedBytes, pkg.total);

    // Written once: neither the seeding nor the release wrote it again.
    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
    EXPECT_EQ(KZBT_Downloader_GetState(h), KZBT_STATE_ERROR);
    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0) << "a second release finds nothing";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(kztest::read_bytes(status), saved);
    EXPECT_EQ(fs::last_write_time(status), savedTime);
    EXPECT_FALSE(fs::exists(fs::path(status.wstring() + L".tmp")));

    // The torrent left the engine: it can be added again. Released with
    // its files, the status file and the data go.
    const KZBT_HANDLE again = AddWhenFree(pkg, pkg.root / "a", status);
    ASSERT_NE(again, 0u);
    ASSERT_TRUE(WaitForState(again, {KZBT_STATE_SEEDING}, 60s));
    // The new download's finish step saves once more; a write that ended
    // after the release would leave the file behind.
    EXPECT_TRUE(kztest::wait_for(
        [&] {
            std::error_code ec;
            const auto t = fs::last_write_time(status, ec);
            return !ec && t != savedTime && !fs::exists(fs::path(status.wstring() + L".tmp"));
        },
        30s))
        << "the finish step did not save";
    EXPECT_EQ(KZBT_Downloader_Release(again, TRUE), 0);
    EXPECT_FALSE(fs::exists(status));
    EXPECT_TRUE(kztest::wait_for(
        [&] { return !fs::exists(pkg.root / "a" / "KzPack" / "data" / "game1.pak"); }, 30s));
}

// The finish step pauses and resumes the torrent: the tracker hears
// "stopped", and must hear from the download again at once, not a tracker
// interval (here half an hour) later, or it stops listing a seeder. A
// release is a real stop: nothing follows its "stopped". The download finds
// its seeder (an engine session in this process) only in the tracker's
// answer to its "started", so that answer has come before the finish.
TEST(FinishStep, ADownloadThatGoesOnSeedingStaysListedByItsTracker) {
    TestTracker tracker(1800);
    const Package pkg = MakePackage("listed", tracker.Url());
    auto ses = kztest::make_session(kztest::loopback_settings());
    ses->set_private_protocol_id("KZBT private swarm");
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(pkg.torrent.u8string());
    p.save_path = (pkg.root / "seed").u8string();
    p.use_custom_protocol = true;
    p.compress_pieces = true;
    const lt::torrent_handle seed = ses->add_torrent(p);
    ASSERT_TRUE(kztest::wait_for([&] { return seed.status().is_seeding; }, 60s));
    tracker.SetPeers({kztest::listen_port(*ses)});

    const int port = StartOnFreePorts();
    ASSERT_NE(port, 0);
    const auto ours = [&] {
        std::vector<std::string> events;
        for (const auto& a : tracker.Announces())
            if (a.port == port) events.push_back(a.event.empty() ? "(none)" : a.event);
        return events;
    };
    const auto text = [](const std::vector<std::string>& events) {
        std::string t;
        for (const auto& e : events) t += e + " ";
        return t;
    };

    const fs::path status = pkg.root / "KzPack.twbt";
    const KZBT_HANDLE h = Add(pkg, pkg.root / "down", status);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(WaitForState(h, {KZBT_STATE_SEEDING}, 120s));
    ASSERT_TRUE(kztest::wait_for([&] { return CountPieces(Decode(status)) == pkg.pieces; }, 30s));

    // The finish step's "stopped" went out before its status file was
    // written; on a quick machine it has reached the tracker by now. It is
    // not sent at all when the pause came while the "completed" announce was
    // still under way: the tracker then lists the seeder anyway.
    const auto count = [](const std::vector<std::string>& events, const char* event) {
        return std::count(events.begin(), events.end(), event);
    };
    const bool stopped = kztest::wait_for([&] { return count(ours(), "stopped") > 0; }, 10s);
    if (stopped) {
        const auto announcedAfterStop = [](const std::vector<std::string>& events) {
            const auto stop = std::find(events.begin(), events.end(), "stopped");
            return stop != events.end() && stop + 1 != events.end();
        };
        EXPECT_TRUE(kztest::wait_for([&] { return announcedAfterStop(ours()); }, 60s))
            << text(ours());
        const std::vector<std::string> events = ours();
        const auto stop = std::find(events.begin(), events.end(), "stopped");
        ASSERT_NE(stop + 1, events.end()) << text(events);
        EXPECT_EQ(stop[1], "started") << text(events);
    } else {
        std::printf("no \"stopped\" from the finish step: %s\n", text(ours()).c_str());
    }
    std::vector<std::string> events = ours();
    EXPECT_LE(count(events, "stopped"), 1) << text(events);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back(), "stopped") << text(events);
    EXPECT_EQ(KZBT_Downloader_GetState(h), KZBT_STATE_SEEDING);

    const auto stopsBefore = count(events, "stopped");
    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
    if (!stopped) {
        // The engine that skipped the finish step's "stopped" (the pause
        // came while "completed" was under way) may skip the release's as
        // well; the tracker then drops the peer at its time-out.
        std::printf("after the release: %s\n", text(ours()).c_str());
        return;
    }
    EXPECT_TRUE(
        kztest::wait_for([&] { return count(ours(), "stopped") == stopsBefore + 1; }, 30s))
        << text(ours());
    std::this_thread::sleep_for(2s);
    events = ours();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "stopped") << text(events);
}

// A download killed in the middle (TerminateProcess, no clean end) starts
// again from its status file: the seeder sends only the pieces that the
// status file does not list, and the result is the seeder's package. The
// seeder is an engine session in this process whose upload to local peers
// is held at 160 KiB/s, so that the download takes about 20 s.
TEST(StatusFile, KilledDownloadResumesFromItsStatusFile) {
    TestTracker tracker;
    const Package pkg = MakePackage("killed", tracker.Url());

    auto ses = kztest::make_session(kztest::loopback_settings());
    ses->set_private_protocol_id("KZBT private swarm");
    lt::peer_class_info local = ses->get_peer_class(lt::session::local_peer_class_id);
    local.upload_limit = 160 * 1024;
    ses->set_peer_class(lt::session::local_peer_class_id, local);
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(pkg.torrent.u8string());
    p.save_path = (pkg.root / "seed").u8string();
    p.use_custom_protocol = true;
    p.compress_pieces = true;
    const lt::torrent_handle seed = ses->add_torrent(p);
    ASSERT_TRUE(kztest::wait_for([&] { return seed.status().is_seeding; }, 60s));
    tracker.SetPeers({kztest::listen_port(*ses)});
    const auto sentSoFar = [&] { return static_cast<long long>(seed.status().total_payload_upload); };

    const fs::path down = pkg.root / "down";
    const fs::path status = pkg.root / "KzPack.twbt";
    const fs::path firstLog = pkg.root / "first.log";
    // Released (and so saved) at 30%, added again from the status file,
    // killed later on.
    std::unique_ptr<kztest::ChildProcess> first(
        StartDownloadChild(pkg, down, status, kztest::free_tcp_port(1), 0, 30, firstLog));
    ASSERT_TRUE(kztest::wait_for(
        [&] { return Text(firstLog).find("reinitialized") != std::string::npos; }, 90s))
        << ChildReport(firstLog);
    const lt::entry record = Decode(status);
    const int savedPieces = CountPieces(record);
    ASSERT_GT(savedPieces, 0);
    ASSERT_LT(savedPieces, pkg.pieces);
    EXPECT_NE(record.find_key("unfinished"), nullptr);

    // The second run of the first process starts from the saved pieces.
    ASSERT_TRUE(kztest::wait_for(
        [&] {
            const std::string t = Text(firstLog);
            return t.find("first-downloading", t.find("reinitialized")) != std::string::npos;
        },
        30s));
    {
        const std::string t = Text(firstLog);
        const long long done =
            LastNumber(t.substr(t.find("reinitialized")), "first-downloading done=");
        EXPECT_GE(done, static_cast<long long>(savedPieces) * kPieceLength - kPieceLength);
    }
    const long long killAt = static_cast<long long>(savedPieces) * kPieceLength + 512 * 1024;
    ASSERT_TRUE(kztest::wait_for([&] { return LastNumber(Text(firstLog), "done=") >= killAt; }, 60s))
        << ChildReport(firstLog);
    ASSERT_EQ(Text(firstLog).find("finished"), std::string::npos) << "killed too late";
    first->terminate();
    first->wait(10000);
    EXPECT_EQ(CountPieces(Decode(status)), savedPieces) << "the kill wrote nothing";

    // What the seeder has sent before the second process starts, once it
    // has seen the killed process go.
    EXPECT_TRUE(kztest::wait_for([&] { return seed.status().num_peers == 0; }, 30s));
    const long long sentBefore = sentSoFar();
    ASSERT_GT(sentBefore, 0);

    const fs::path secondLog = pkg.root / "second.log";
    std::unique_ptr<kztest::ChildProcess> second(
        StartDownloadChild(pkg, down, status, kztest::free_tcp_port(1), 0, 0, secondLog));
    ASSERT_TRUE(kztest::wait_for(
        [&] { return Text(secondLog).find("finished") != std::string::npos; }, 120s))
        << ChildReport(secondLog);
    const long long sent = sentSoFar() - sentBefore;
    const long long missing = pkg.total - static_cast<long long>(savedPieces) * kPieceLength;
    std::printf("status file: %d of %d pieces; sent to the second run: %lld of %lld bytes\n",
                savedPieces, pkg.pieces, sent, static_cast<long long>(pkg.total));
    EXPECT_LE(sent, missing + kPieceLength) << "saved pieces were sent again";
    EXPECT_GT(sent, 0);
    EXPECT_GE(LastNumber(Text(secondLog), "first-downloading done="),
              static_cast<long long>(savedPieces) * kPieceLength - kPieceLength);

    std::string why;
    EXPECT_TRUE(kztest::same_tree(pkg.folder, down / "KzPack", &why)) << why;
}

namespace {

// A record of the kernel package's torrent that says nothing is there, as a
// dictionary to damage.
lt::entry NothingRecord(const Package& pkg) {
    const lt::torrent_info ti(pkg.torrent.u8string());
    const lt::sha1_hash ih = ti.info_hashes().v1;
    lt::entry e;
    e["file-format"] = "kzbt resume file";
    e["file-version"] = 1;
    e["kzbt-version"] = "3.6.0.1";
    e["info-hash"] = std::string(ih.data(), ih.size());
    e["blocks per piece"] = kPieceLength / 16384;
    e["pieces"] = std::string(static_cast<std::size_t>(pkg.pieces), '\0');
    e["unfinished"] = lt::entry::list_type();
    e["peers"] = std::string();
    return e;
}

std::vector<char> Encode(const lt::entry& e) {
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

lt::entry Unfinished(std::int64_t piece, const std::string& mask) {
    lt::entry u;
    u["piece"] = piece;
    u["bitmask"] = mask;
    return u;
}

}  // namespace

// The path of the .torrent itself, however it is spelled, is no status
// file: the status file and the temporary file of its writes replace what is
// there. Such a download is refused, the .torrent is left as it is and the
// torrent does not stay in the engine.
TEST(StatusFile, ThePathOfTheTorrentItselfIsRefused) {
    ASSERT_NE(StartOnFreePorts(), 0);
    const Package pkg = MakePackage("statusistorrent", std::string());
    const std::vector<char> torrentBytes = kztest::read_bytes(pkg.torrent);
    const fs::path save = pkg.root / "seed";
    // the default status path of this torrent in this save folder
    const fs::path byDefault = save / "KzPack.kzbt";
    kztest::write_bytes(byDefault, torrentBytes);
    const fs::path twin = pkg.root / "twin.torrent.tmp";
    kztest::write_bytes(twin, torrentBytes);

    std::wstring other = pkg.torrent.wstring();
    for (auto& c : other) c = c == L'\\' ? L'/' : static_cast<wchar_t>(towupper(c));
    struct Case {
        const char* name;
        fs::path torrent;
        std::wstring status;  // empty: no status path given
    };
    const Case cases[] = {
        {"the same path", pkg.torrent, pkg.torrent.wstring()},
        {"another spelling", pkg.torrent, other},
        {"through a dot folder", pkg.torrent,
         (pkg.root / "." / "seed" / ".." / "KzPack.torrent").wstring()},
        {"its temporary file", twin, (pkg.root / "twin.torrent").wstring()},
        {"the default path", byDefault, std::wstring()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> before = kztest::read_bytes(c.torrent);
        const KZBT_HANDLE h = KZBT_Downloader_Initialize(
            c.torrent.wstring().c_str(), save.wstring().c_str(),
            c.status.empty() ? nullptr : c.status.c_str(), 1, FALSE, FALSE, 0, nullptr, TRUE, TRUE);
        EXPECT_EQ(h, 0u);
        if (h) KZBT_Downloader_Release(h, FALSE);
        EXPECT_EQ(kztest::read_bytes(c.torrent), before);
    }
    // Nothing of it stayed in the engine: the same torrent is added at once.
    const KZBT_HANDLE h = Add(pkg, save, pkg.root / "KzPack.twbt");
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(WaitForState(h, {KZBT_STATE_SEEDING}, 60s));
    EXPECT_EQ(KZBT_Downloader_Release(h, FALSE), 0);
    EXPECT_EQ(kztest::read_bytes(pkg.torrent), torrentBytes);
}

// Damaged status files, in a process each: the download is added all the
// same, its files are checked in full (the records say that nothing is
// there, so a record taken in part would keep the download from seeding),
// and the process's memory stays small. Once a status file whose "blocks per
// piece" was 2^30 took a process to 2.38 GB.
TEST(StatusFile, DamagedStatusFilesAddTheDownloadCheckItAndCostLittleMemory) {
    const Package pkg = MakePackage("damaged", std::string());
    const lt::entry nothing = NothingRecord(pkg);
    const std::vector<char> nothingBytes = Encode(nothing);

    struct Case {
        std::string name;
        std::vector<char> bytes;  // empty: no status file at all
    };
    std::vector<Case> cases;
    cases.push_back({"no status file", {}});
    const auto damaged = [&](const char* name, const std::function<void(lt::entry&)>& change) {
        lt::entry e = nothing;
        change(e);
        cases.push_back({name, Encode(e)});
    };
    damaged("blocks per piece 2^30, eight unfinished pieces", [](lt::entry& e) {
        e["blocks per piece"] = 1 << 30;
        for (int i = 0; i < 8; ++i) e["unfinished"].list().push_back(Unfinished(i, "\x01"));
    });
    damaged("blocks per piece 2147483617, one unfinished piece", [](lt::entry& e) {
        e["blocks per piece"] = std::int64_t(2147483617);
        e["unfinished"].list().push_back(Unfinished(0, "\x01"));
    });
    damaged("blocks per piece 2^26, every piece unfinished", [&](lt::entry& e) {
        e["blocks per piece"] = 1 << 26;
        for (int i = 0; i < pkg.pieces; ++i)
            e["unfinished"].list().push_back(Unfinished(i, std::string(1, '\0')));
    });
    damaged("blocks per piece 2^32 + 4", [](lt::entry& e) {
        e["blocks per piece"] = (std::int64_t(1) << 32) + 4;
    });
    damaged("a piece too few", [&](lt::entry& e) {
        e["pieces"] = std::string(static_cast<std::size_t>(pkg.pieces - 1), '\0');
    });
    damaged("a piece too many", [&](lt::entry& e) {
        e["pieces"] = std::string(static_cast<std::size_t>(pkg.pieces + 1), '\0');
    });
    damaged("an unfinished piece past the end", [&](lt::entry& e) {
        e["unfinished"].list().push_back(Unfinished(pkg.pieces, std::string(1, '\x01')));
    });
    damaged("a bitmask of 4 MiB", [](lt::entry& e) {
        e["unfinished"].list().push_back(Unfinished(0, std::string(4 << 20, '\x01')));
    });
    for (int eighths : {1, 4, 7}) {
        const std::size_t n = nothingBytes.size() * static_cast<std::size_t>(eighths) / 8;
        cases.push_back({"cut to " + std::to_string(n) + " of " +
                             std::to_string(nothingBytes.size()) + " bytes",
                         std::vector<char>(nothingBytes.begin(), nothingBytes.begin() + n)});
    }
    cases.push_back({"all but the last byte",
                     std::vector<char>(nothingBytes.begin(), nothingBytes.end() - 1)});

    // The first case, without a status file, measures what a check of this
    // package takes (about 270 MB under Wine, most of it the engine's own
    // buffers); every damaged file may add a generous 64 MB to that, far
    // below what a count taken as it stands once cost.
    long long basePagefile = 0, baseWorkingSet = 0;
    constexpr long long kMargin = 64ll << 20;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path status = pkg.root / ("case" + std::to_string(index) + ".twbt");
        const fs::path log = pkg.root / ("case" + std::to_string(index) + ".log");
        ++index;
        if (!c.bytes.empty()) kztest::write_bytes(status, c.bytes);
        std::unique_ptr<kztest::ChildProcess> child(StartDownloadChild(
            pkg, pkg.root / "seed", status, kztest::free_tcp_port(1), 0, 0, log));
        EXPECT_EQ(WaitForChild(*child, log, "peak-pagefile=", 0), 0) << ChildReport(log);
        const std::string text = Text(log);
        EXPECT_NE(text.find("finished"), std::string::npos) << text;
        EXPECT_EQ(LastNumber(text, "done="), pkg.total) << text;
        const long long peak = LastNumber(text, "peak-pagefile=");
        const long long workingSet = LastNumber(text, "peak-working-set=");
        std::printf("%-50s peak pagefile %6.1f MB, peak working set %6.1f MB\n", c.name.c_str(),
                    peak / 1048576.0, workingSet / 1048576.0);
        ASSERT_GT(peak, 0) << text;
        ASSERT_GT(workingSet, 0) << text;
        if (index == 1) {
            basePagefile = peak;
            baseWorkingSet = workingSet;
            continue;
        }
        EXPECT_LT(peak, basePagefile + kMargin);
        EXPECT_LT(workingSet, baseWorkingSet + kMargin);
    }
}

// A process that ends right after releasing a download, by a normal exit or
// killed, leaves its status file on disk whole: the next start resumes from
// it and has at once what was finished, without a peer to get it from.
TEST(StatusFile, TheReleaseWriteIsOnDiskWhenTheProcessEndsRightAfter) {
    TestTracker tracker;
    const Package pkg = MakePackage("endafter", tracker.Url());

    // 256 KiB/s to local peers: the child is released at 15% after about
    // two seconds
    auto ses = kztest::make_session(kztest::loopback_settings());
    ses->set_private_protocol_id("KZBT private swarm");
    lt::peer_class_info local = ses->get_peer_class(lt::session::local_peer_class_id);
    local.upload_limit = 256 * 1024;
    ses->set_peer_class(lt::session::local_peer_class_id, local);
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(pkg.torrent.u8string());
    p.save_path = (pkg.root / "seed").u8string();
    p.use_custom_protocol = true;
    p.compress_pieces = true;
    const lt::torrent_handle seed = ses->add_torrent(p);
    ASSERT_TRUE(kztest::wait_for([&] { return seed.status().is_seeding; }, 60s));
    const int seedPort = kztest::listen_port(*ses);
    ASSERT_NE(StartOnFreePorts(), 0);
    SessionAlertLog seedLog(*ses);

    constexpr int kRepeats = 20;
    for (const char* then : {"exit", "kill"}) {
        int resumed = 0;
        for (int run = 0; run < kRepeats; ++run) {
            const std::string tag = std::string(then) + std::to_string(run);
            SCOPED_TRACE(tag);
            const fs::path down = pkg.root / tag;
            const fs::path status = pkg.root / (tag + ".twbt");
            const fs::path log = pkg.root / (tag + ".log");
            tracker.SetPeers({seedPort});
            std::unique_ptr<kztest::ChildProcess> child(
                StartDownloadChild(pkg, down, status, kztest::free_tcp_port(1), 0, 15,
                                   log, std::wstring(then, then + std::strlen(then))));
            const bool kill = std::strcmp(then, "kill") == 0;
            const int code = WaitForChild(*child, log, kill ? "released, killing" : "peak-pagefile=",
                                          kill ? 3 : 0);
            ASSERT_EQ(code, kill ? 3 : 0) << ChildReport(log, &seedLog);
            tracker.SetPeers({});

            ASSERT_TRUE(fs::exists(status)) << "only the temporary file is left: "
                                            << fs::exists(fs::path(status.wstring() + L".tmp"));
            EXPECT_FALSE(fs::exists(fs::path(status.wstring() + L".tmp")));
            const int saved = CountPieces(Decode(status));
            ASSERT_GT(saved, 0) << ChildReport(log, &seedLog);
            ASSERT_LT(saved, pkg.pieces) << Text(log);

            const KZBT_HANDLE h = AddWhenFree(pkg, down, status);
            ASSERT_NE(h, 0u);
            int last = -1;
            ASSERT_TRUE(WaitForState(h, {KZBT_STATE_DOWNLOADING}, 60s, &last)) << last;
            // what the status file lists, with no peer to get it from
            EXPECT_GE(KZBT_Downloader_GetDownloadedBytes(h),
                      static_cast<long long>(saved - 1) * kPieceLength);
            if (KZBT_Downloader_GetDownloadedBytes(h) >=
                static_cast<long long>(saved - 1) * kPieceLength)
                ++resumed;
            EXPECT_EQ(KZBT_Downloader_Release(h, TRUE), 0);
        }
        std::printf("%s right after release: %d of %d runs resumed from their status file\n",
                    then, resumed, kRepeats);
    }
}
