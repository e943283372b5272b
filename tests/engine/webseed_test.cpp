// Web seeds: the retry schedule and the request rules, against nginx and
// a scripted server of tools/test-http-server on 127.0.0.1. The download
// comes from the web seed alone; no peer is ever connected.

#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/web_peer_connection.hpp>

#include "http_server.h"
#include "kz/web_seed.hpp"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kUserAgent =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; POTU(RR:27082316:0:5205253); "
    ".NET CLR 1.0.3705; .NET CLR 2.0.50727; .NET CLR 1.1.FDM)";

// ---- the rules on their own ----

struct FailedReply {
    int status;
    int retry_after;
    int count;
    int wait;
    int next;
};

class WebSeedFailedReply : public ::testing::TestWithParam<FailedReply> {};

TEST_P(WebSeedFailedReply, WaitAndNextCount) {
    const FailedReply& c = GetParam();
    const lt::web_seed_retry r = lt::web_seed_failed_reply(c.status, c.retry_after, c.count);
    EXPECT_EQ(r.wait, c.wait) << c.status << " retry-after " << c.retry_after << " count " << c.count;
    EXPECT_EQ(r.count, c.next);
}

INSTANTIATE_TEST_SUITE_P(Table, WebSeedFailedReply, ::testing::Values(
    // client errors: growing waits, every one raises the count
    FailedReply{404, 0, 0, 0, 1}, FailedReply{404, 0, 1, 1, 2}, FailedReply{400, 0, 2, 2, 3},
    FailedReply{499, 0, 3, 3, 4}, FailedReply{404, 0, 4, 4, 5}, FailedReply{404, 0, 5, 300, 6},
    FailedReply{403, 0, 17, 300, 18}, FailedReply{404, 10, 0, 300, 1},
    FailedReply{404, -5, 1, 1, 2},
    // the rest: the server's Retry-After or 300 s, the count stays
    FailedReply{503, 10, 2, 10, 2}, FailedReply{503, 0, 2, 300, 2}, FailedReply{503, -1, 0, 300, 0},
    FailedReply{500, 0, 1, 300, 1}, FailedReply{204, 0, 0, 300, 0}, FailedReply{399 + 101, 7, 3, 7, 3},
    FailedReply{200 + 199, 0, 4, 300, 4},
    // a server's Retry-After counts up to a day
    FailedReply{503, 86400, 1, 86400, 1}, FailedReply{503, 86401, 1, 86400, 1},
    FailedReply{500, INT_MAX, 0, 86400, 0}, FailedReply{404, INT_MAX, 2, 300, 3}));

TEST(WebSeedRules, RetryAfterIsReadLikeAnInteger) {
    EXPECT_EQ(lt::parse_retry_after(""), 0);
    EXPECT_EQ(lt::parse_retry_after("10"), 10);
    EXPECT_EQ(lt::parse_retry_after("  +25"), 25);
    EXPECT_EQ(lt::parse_retry_after("-3"), -3);
    EXPECT_EQ(lt::parse_retry_after("120 seconds"), 120);
    EXPECT_EQ(lt::parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), 0);
}

TEST(WebSeedRules, WholePiecesAddUpTo32MiB) {
    EXPECT_EQ(lt::web_seed_whole_pieces(4 * 1024 * 1024), 8);
    EXPECT_EQ(lt::web_seed_whole_pieces(256 * 1024), 128);
    EXPECT_EQ(lt::web_seed_whole_pieces(32 * 1024 * 1024), 1);
    EXPECT_EQ(lt::web_seed_whole_pieces(64 * 1024 * 1024), 0);
    EXPECT_EQ(lt::web_seed_whole_pieces(16 * 1024), 2048);
}

std::string Ansi(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

std::string Escaped(const std::string& raw) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        if (std::isalnum(c) || std::strchr("/-_!.~*()", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TEST(WebSeedRules, FileNamesAreEscapedOnEvenCountsOnly) {
    // "Setup é 1.bin" in a folder, written with a Windows separator
    const std::string utf8 = "Dir\\Setup \xc3\xa9 1.bin";
    const std::string ansi = Ansi(L"Dir/Setup \u00e9 1.bin");
    EXPECT_EQ(lt::web_seed_ansi_path(utf8), ansi);
    for (int count : {0, 2, 4}) EXPECT_EQ(lt::web_seed_file_name(utf8, count), Escaped(ansi));
    for (int count : {1, 3, 5}) EXPECT_EQ(lt::web_seed_file_name(utf8, count), ansi);
    EXPECT_NE(Escaped(ansi).find("%20"), std::string::npos);
    // a URL path that holds escapes already gets them escaped again
    EXPECT_EQ(lt::web_seed_name_form("/a%20b/", 0), "/a%2520b/");
    EXPECT_EQ(lt::web_seed_name_form("/a%20b/", 1), "/a%20b/");
}

// ---- against real servers ----

class WebSeedServers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!kzapptest::LoadHttpServers(&servers_, &why)) GTEST_SKIP() << why;
    }

    // A session that has no peer but the web seed, with short engine waits.
    std::unique_ptr<lt::session> Session(int wait_retry) {
        auto s = kztest::loopback_settings();
        s.set_int(lt::settings_pack::urlseed_wait_retry, wait_retry);
        s.set_int(lt::settings_pack::urlseed_timeout, 10);
        return kztest::make_session(s);
    }

    kzapptest::HttpServers servers_;
};

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string f;
    std::istringstream in(s);
    while (std::getline(in, f, sep)) out.push_back(f);
    return out;
}

TEST_F(WebSeedServers, PackageComesFromNginxAlone) {
    const fs::path www = fs::u8path(servers_.www());
    fs::remove_all(www / "ws-alone");
    const auto package = kztest::make_package(www / "ws-alone", "Web Package",
                                              {{"Setup Game.exe", 300000},
                                               {"data/part 1.bin", 700000},
                                               {"data/part-2.bin", 70000}});
    const auto bytes = kztest::make_torrent(package, 64 * 1024);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));

    auto ses = Session(2);
    const auto root = kztest::fresh_temp_dir("ws-alone");
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = root.u8string();
    p.url_seeds = {servers_.nginxUrl("ws-alone/")};
    lt::torrent_handle h = ses->add_torrent(p);
    ASSERT_TRUE(kztest::wait_for([&] { return h.status().is_seeding; }, 90s))
        << "progress " << h.status().progress;
    std::string why;
    EXPECT_TRUE(kztest::same_tree(package, root / "Web Package", &why)) << why;

    // nginx saw escaped names, the fixed User-Agent on each connection's
    // first request only, and a Host with the port
    const std::string host = "\"127.0.0.1:" + std::to_string(servers_.nginx) + "\"";
    int requests = 0, firsts = 0;
    for (const std::string& line : Lines(servers_.state + "\\access-full.log")) {
        if (line.find("/ws-alone/") == std::string::npos) continue;
        ++requests;
        const auto q1 = line.find('"');
        const auto q2 = line.find('"', q1 + 1);
        const std::string request = line.substr(q1 + 1, q2 - q1 - 1);
        EXPECT_TRUE(request.rfind("GET /ws-alone/Web%20Package/Setup%20Game.exe ", 0) == 0 ||
                    request.rfind("GET /ws-alone/Web%20Package/data/part%201.bin ", 0) == 0 ||
                    request.rfind("GET /ws-alone/Web%20Package/data/part-2.bin ", 0) == 0)
            << line;
        EXPECT_NE(line.find(" 206 "), std::string::npos) << line;
        const bool first = Split(line, ' ')[1] == "1";
        firsts += first;
        EXPECT_NE(line.find(first ? "\"" + kUserAgent + "\"" : "\"-\""), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - host.size()), host) << line;
    }
    EXPECT_GE(requests, 3);
    EXPECT_GE(firsts, 1);
}

// One line of seq.log: the time, the raw target, the status, UA, Host.
struct SeqLine {
    double time;
    std::string target;
    int status;
    std::string agent, host;
};

// A key of this run's own for the scripted server, which counts the
// requests per key for as long as it runs: a repeated run starts anew.
std::string SeqKey(const std::string& tag) {
    return tag + "-" + std::to_string(std::random_device()() % 1000000000u);
}

std::vector<SeqLine> SeqLines(const kzapptest::HttpServers& s, const std::string& key) {
    std::vector<SeqLine> out;
    for (const std::string& line : Lines(s.state + "\\seq.log")) {
        const auto f = Split(line, '\t');
        if (f.size() != 5 || f[1].rfind("/seq/" + key + "/", 0) != 0) continue;
        out.push_back({std::stod(f[0]), f[1], std::stoi(f[2]), f[3], f[4]});
    }
    return out;
}

TEST_F(WebSeedServers, FailingSeedIsRetriedOnItsSchedule) {
    // 404, 404, 503 with Retry-After 2, 404, then the file
    // The server counts the requests per key for as long as it runs: a key
    // of this run's own, so that a repeated run starts the script anew.
    const std::string key = "schedule-" + std::to_string(std::random_device()() % 1000000000u);
    const std::wstring name = L"Setup \u00e9 1.bin";
    const fs::path www = fs::u8path(servers_.www());
    const fs::path dir = www / "seq-src";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / fs::path(name);
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 200000; ++i) out.put(static_cast<char>((i * 7919) >> 3));
    }
    fs::create_directories(www / "seq");
    fs::remove(www / "seq" / key);
    fs::copy_file(file, www / "seq" / key);
    // a torrent without a code-page key is read in the ANSI code page: this
    // one declares its UTF-8
    const auto made = kztest::make_torrent(file, 32 * 1024);
    lt::entry e(lt::bdecode(lt::span<const char>(made.data(), made.size())));
    e["encoding"] = "UTF-8";
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), e);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(ti->num_files(), 1);
    ASSERT_EQ(ti->name(), "Setup \xc3\xa9 1.bin");

    auto ses = Session(2);
    const auto root = kztest::fresh_temp_dir("ws-schedule");
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = root.u8string();
    p.url_seeds = {servers_.oddUrl("seq/" + key + "/404,404,503r2,404/")};
    const auto start = std::chrono::steady_clock::now();
    lt::torrent_handle h = ses->add_torrent(p);
    ASSERT_TRUE(kztest::wait_for([&] { return h.status().is_seeding; }, 60s))
        << "progress " << h.status().progress;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string why;
    EXPECT_TRUE(kztest::same_tree(dir, root, &why)) << why;

    const auto lines = SeqLines(servers_, key);
    ASSERT_GE(lines.size(), 5u);
    const std::string prefix = "/seq/" + key + "/404,404,503r2,404/";
    const std::string ansi = Ansi(name);
    // the count per attempt: 0, 1, 2, 2, 3 (then it stays 3)
    const std::vector<int> counts = {0, 1, 2, 2, 3};
    const std::vector<int> statuses = {404, 404, 503, 404};
    // the engine's waits: urlseed_wait_retry (2 here), 1, Retry-After 2, 2;
    // it keeps them in whole seconds and looks once a second. The server
    // stamps a request before it answers and on the wall clock, the one the
    // engine's timers run on: a gap is never shorter than the wait less a
    // second. A busy machine only makes it longer; the upper bound leaves
    // room for that and still tells these waits from the default of 30 s.
    const std::vector<double> waits = {2, 1, 2, 2};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        const int count = counts[std::min(i, counts.size() - 1)];
        EXPECT_EQ(lines[i].target, prefix + (count % 2 ? ansi : Escaped(ansi)));
        if (i < statuses.size()) {
            EXPECT_EQ(lines[i].status, statuses[i]);
        }
        EXPECT_EQ(lines[i].host, "127.0.0.1:" + std::to_string(servers_.odd));
        if (i < waits.size()) {
            const double gap = lines[i + 1].time - lines[i].time;
            EXPECT_GE(gap, waits[i] - 1.1);
            EXPECT_LE(gap, waits[i] + 8);
        }
        // a new connection for every attempt: each one a first request
        if (i <= statuses.size()) {
            EXPECT_EQ(lines[i].agent, kUserAgent);
        }
    }
    std::printf("schedule: %zu requests, %.1f s to the finished download\n", lines.size(), took);
}

// Records, as each URL-seed connection ends, in how many seconds the
// engine tries its web-seed entry next: the entry's retry time less the
// engine's own clock, read on the network thread. Both are 32-bit counts of
// seconds; the difference is taken in 64 bits, so that a retry time that
// overflowed shows as the past it is.
class NextAttempts : public lt::torrent_plugin {
public:
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& h) override {
        if (h.type() != lt::connection_type::url_seed) return {};
        auto pc = std::static_pointer_cast<lt::web_peer_connection>(h.native_handle());
        return std::make_shared<Watch>(this, pc.get());
    }

    std::vector<std::int64_t> waits() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_waits;
    }

private:
    struct Watch : lt::peer_plugin {
        Watch(NextAttempts* owner, lt::web_peer_connection* pc) : m_owner(owner), m_pc(pc) {}
        void on_disconnect(const lt::error_code&) override {
            const lt::web_seed_t* ws = m_pc->web_seed();
            if (!ws) return;
            std::lock_guard<std::mutex> l(m_owner->m_mutex);
            m_owner->m_waits.push_back(
                std::int64_t{ws->retry.time_since_epoch().count()} -
                std::int64_t{lt::aux::time_now32().time_since_epoch().count()});
        }
        NextAttempts* m_owner;
        lt::web_peer_connection* m_pc;
    };

    mutable std::mutex m_mutex;
    std::vector<std::int64_t> m_waits;
};

TEST_F(WebSeedServers, HugeRetryAfterWaitsADay) {
    // a 503 whose Retry-After is the largest 32-bit number: the next attempt
    // is a day away, not (by an overflow of the engine's clock) in the past
    const std::string key = SeqKey("huge-retry");
    const fs::path www = fs::u8path(servers_.www());
    const fs::path dir = www / "seq-huge";
    fs::remove_all(dir);
    const auto package = kztest::make_package(dir, "pkg", {{"Setup.bin", 100000}});
    const fs::path file = package / "Setup.bin";
    fs::create_directories(www / "seq");
    fs::remove(www / "seq" / key);
    fs::copy_file(file, www / "seq" / key);
    const auto bytes = kztest::make_torrent(file, 32 * 1024);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));

    auto ses = Session(2);
    auto next = std::make_shared<NextAttempts>();
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = kztest::fresh_temp_dir("ws-huge").u8string();
    p.url_seeds = {servers_.oddUrl("seq/" + key + "/503r2147483647/")};
    p.extensions.push_back([next](const lt::torrent_handle&, lt::client_data_t) {
        return std::static_pointer_cast<lt::torrent_plugin>(next);
    });
    lt::torrent_handle h = ses->add_torrent(p);

    ASSERT_TRUE(kztest::wait_for([&] { return !next->waits().empty(); }, 60s))
        << "the web-seed connection did not end";
    const std::int64_t wait = next->waits()[0];
    EXPECT_LE(wait, 86400);
    EXPECT_GT(wait, 86400 - 600);
    // the engine looks at its web seeds every second: a wait that had gone
    // to the past would bring the next request within a few of them
    std::this_thread::sleep_for(4s);
    const auto lines = SeqLines(servers_, key);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, 503);
    EXPECT_EQ(next->waits().size(), 1u);
}

// A redirect: the server names the file as the connection asked for it,
// and what comes before the name is the seed's new base URL (the whole
// location for a single-file torrent). The new seed takes the old one's
// place, so the old server is asked once and every file comes from the
// new one.
struct RedirectCase {
    const char* tag;
    bool multi;
    const char* script;  // the old server's answers; the last one redirects
};

class WebSeedRedirect : public WebSeedServers,
                        public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(WebSeedRedirect, NewSeedTakesTheOldOnesPlace) {
    const RedirectCase& c = GetParam();
    const std::string key = SeqKey(std::string("redirect-") + c.tag);
    const std::string folder = std::string("ws-redirect-") + c.tag;
    const fs::path www = fs::u8path(servers_.www());
    fs::remove_all(www / folder);
    const std::vector<kztest::PackageFile> files =
        c.multi ? std::vector<kztest::PackageFile>{{"Setup Game.exe", 150000},
                                                    {"data/part 1.bin", 200000},
                                                    {"data/part-2.bin", 70000}}
                : std::vector<kztest::PackageFile>{{"Setup Game.exe", 300000}};
    const auto package = kztest::make_package(www / folder, "Web Package", files);
    // the single-file torrent is of the one file, in the served folder
    const fs::path single = www / folder / "Setup Game.exe";
    if (!c.multi) fs::rename(package / "Setup Game.exe", single);
    const auto bytes = kztest::make_torrent(c.multi ? package : single, 64 * 1024);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(ti->num_files(), static_cast<int>(files.size()));

    auto ses = Session(2);
    const auto root = kztest::fresh_temp_dir(folder);
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = root.u8string();
    const std::string old_url = servers_.oddUrl("seq/" + key + "/" + c.script + "/" + folder + "/");
    p.url_seeds = {old_url};
    lt::torrent_handle h = ses->add_torrent(p);
    ASSERT_TRUE(kztest::wait_for([&] { return h.status().is_seeding; }, 90s))
        << "progress " << h.status().progress;
    std::string why;
    if (c.multi) {
        EXPECT_TRUE(kztest::same_tree(package, root / "Web Package", &why)) << why;
    } else {
        EXPECT_EQ(kztest::read_bytes(single), kztest::read_bytes(root / "Setup Game.exe"));
    }

    const std::string new_url =
        servers_.nginxUrl(folder + "/" + (c.multi ? "" : "Setup%20Game.exe"));
    EXPECT_EQ(h.url_seeds(), std::set<std::string>{new_url});
    const auto lines = SeqLines(servers_, key);
    const auto script = Split(c.script, ',');
    ASSERT_EQ(lines.size(), script.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(std::to_string(lines[i].status), script[i]) << lines[i].target;

    int from_new = 0;
    for (const std::string& line : Lines(servers_.state + "\\access-full.log")) {
        if (line.find(" /" + folder + "/") == std::string::npos) continue;
        ++from_new;
        EXPECT_NE(line.find(" 206 "), std::string::npos) << line;
    }
    EXPECT_GE(from_new, static_cast<int>(files.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, WebSeedRedirect, ::testing::Values(
    RedirectCase{"single", false, "302"},
    RedirectCase{"multi", true, "302"},
    // the second attempt names the files raw, and so does the location
    RedirectCase{"multi-raw", true, "404,301"}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) {
        std::string name = info.param.tag;
        for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
