// The kernel's start-up as every player runs it: UPnP, NAT-PMP, local
// discovery and the DHT on, the DHT state file and the bootstrap file beside
// the executable, the LAN profile, and no KZBT_LOOPBACK_ONLY.
//
// This program runs only inside a network namespace of its own, which
// tests/kernel/startup-namespace makes: there `lo` is up, and the two ends
// of a veth pair carry the addresses in KZ_NS_ADDRESSES. Nothing reaches
// past the namespace. The engine runs its DHT, UPnP and NAT-PMP only on
// listen sockets that are not on a loopback interface, so those addresses
// are where they can run at all. Each player is a kz_startup_peer process in a
// folder of its own (its files lie beside its executable).

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hex.hpp>

#include "kernel_package.hpp"
#include "loopback.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The namespace's own non-loopback addresses, first one first.
std::vector<std::string> NamespaceAddresses() {
    std::vector<std::string> out;
    const char* text = std::getenv("KZ_NS_ADDRESSES");
    std::istringstream words(text ? text : "");
    std::string a;
    while (words >> a) out.push_back(a);
    return out;
}

using Status = std::multimap<std::string, std::string>;

std::string First(const Status& s, const std::string& key) {
    const auto it = s.find(key);
    return it == s.end() ? std::string() : it->second;
}

int Int(const Status& s, const std::string& key) {
    return std::atoi(First(s, key).c_str());
}

std::vector<std::string> All(const Status& s, const std::string& key) {
    std::vector<std::string> out;
    for (auto [it, end] = s.equal_range(key); it != end; ++it) out.push_back(it->second);
    return out;
}

// One player: a copy of kz_startup_peer in a folder of its own, with the
// files the test puts beside it.
class Player {
public:
    struct Options {
        int startPort = 0, endPort = 0;
        bool lsd = true, lan = false;
        // local discovery switched off in the session after the start
        bool noLsd = false;
        // KZBT.bootstrap beside the executable; none when `bootstrap` is false
        bool bootstrap = true;
        std::string bootstrapText;
        // KZBT.dht beside the executable, when not empty
        std::vector<char> dhtState;
    };

    Player(const fs::path& folder, const Options& o) : folder_(folder) {
        fs::create_directories(folder);
        const fs::path exe = folder / "kz_startup_peer.exe";
        const std::wstring built = kztest::program_dir() + L"kz_startup_peer.exe";
        // a hard link where the file system has them: the program is large
        if (!CreateHardLinkW(exe.wstring().c_str(), built.c_str(), nullptr))
            fs::copy_file(built, exe, fs::copy_options::overwrite_existing);
        if (o.bootstrap) {
            std::ofstream(folder / "KZBT.bootstrap", std::ios::binary) << o.bootstrapText;
        }
        if (!o.dhtState.empty()) kztest::write_bytes(folder / "KZBT.dht", o.dhtState);
        status_ = folder / "status.txt";
        std::wostringstream args;
        args << L"\"" << status_.wstring() << L"\" " << o.startPort << L" " << o.endPort << L" "
             << (o.lsd ? 1 : 0) << L" " << (o.lan ? 1 : 0) << L" " << (o.noLsd ? 1 : 0);
        child_ = std::make_unique<kztest::ChildProcess>(exe.wstring(), args.str(),
                                                        (folder / "output.txt").wstring());
    }

    ~Player() {
        Command("quit");
        if (child_->wait(30000) < 0) child_->terminate();
    }

    bool Running() const { return child_->running(); }
    const fs::path& Folder() const { return folder_; }

    // The player's last status. It replaces the file by a rename, and Wine
    // refuses an open that comes during one, so an unreadable file (every
    // status starts with "startup=") is read again.
    Status Read() const {
        Status s;
        kztest::wait_for([&] { return (s = ReadOnce()).count("startup") > 0; }, 30s);
        return s;
    }

    // Waits until `done` holds for the status (generous limits: a loaded
    // machine under Wine is slow); false when the time ran out or the
    // player ended.
    bool WaitFor(const std::function<bool(const Status&)>& done, std::chrono::seconds limit) {
        return kztest::wait_for([&] { return !Running() || done(ReadOnce()); }, limit) && Running();
    }

    void Command(const std::string& line) {
        std::ofstream(folder_ / "status.txt.cmd", std::ios::binary | std::ios::app) << line << "\n";
    }

    void Add(const fs::path& torrent, const fs::path& save) {
        Command("add " + kztest_utf8(torrent) + " " + kztest_utf8(save));
    }

    std::string Output() const { return kztest::read_text((folder_ / "output.txt").wstring()); }

    // an environment text (the ANSI code page) as a wide path
    static std::wstring Wide(const char* text) { return fs::path(text).wstring(); }

    static std::string kztest_utf8(const fs::path& p) { return p.u8string(); }

    // one look, for polls: empty while the player renames the file
    Status ReadOnce() const {
        Status s;
        std::ifstream in(status_, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) s.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        return s;
    }

private:
    fs::path folder_, status_;
    std::unique_ptr<kztest::ChildProcess> child_;
};

bool DhtUp(const Status& s) {
    return Int(s, "listening") == 1 && Int(s, "dht_running") == 1 && !All(s, "dht_nid").empty();
}

bool Done(const Status& s) {
    const int state = Int(s, "download0_state");
    return !First(s, "download0_state").empty() && (state == 5 || state == 6);
}

void Print(const char* who, const Status& s) {
    std::printf("--- %s\n", who);
    for (const auto& [k, v] : s)
        if (k.rfind("dht_", 0) == 0 || k.rfind("download", 0) == 0 || k == "listen_port" ||
            k.rfind("enable_", 0) == 0)
            std::printf("  %s=%s\n", k.c_str(), v.c_str());
}

std::string PeerLog() {
    return kztest::read_text(L"C:\\ProgramData\\twbt\\kzbtpeerlog.txt");
}

class StartupInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        addresses_ = NamespaceAddresses();
        ASSERT_GE(addresses_.size(), 2u)
            << "KZ_NS_ADDRESSES is not set: run this program through "
               "tests/kernel/startup-namespace, never on the machine's own network";
    }
    std::vector<std::string> addresses_;
};

// The namespace's packet log (tests/kernel/startup-sniff) as key=value.
Status Packets() {
    Status s;
    const char* path = std::getenv("KZ_NS_PACKETS");
    if (!path) return s;
    std::istringstream lines(kztest::read_text(Player::Wide(path)));
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) s.emplace(line.substr(0, eq), line.substr(eq + 1));
        else s.emplace(line, "");
    }
    return s;
}

bool HasPeer(const Status& s) { return !All(s, "download0_source").empty(); }

// Adds the peer sources that a status shows (every peer the download has
// had; gathered while it runs too, as the player may end first).
void Collect(const Status& s, std::set<std::string>& sources) {
    for (const std::string& source : All(s, "download0_source")) sources.insert(source);
}


// Two players start as the downloader starts them; one seeds a torrent
// with no tracker and no web seed, and the other, with local discovery
// switched off, finds it through the DHT, bootstrapped from its bootstrap
// file that names the seed's DHT port.
TEST_F(StartupInNamespace, DownloadFoundThroughTheDhtAlone) {
    const kztest::KernelPackage pkg = kztest::make_kernel_package("ns-dht");
    Player::Options so;
    so.startPort = 9005;
    so.endPort = 9015;
    so.bootstrapText = "# no routers: the namespace has no other DHT node\n";
    Player seed(pkg.root / "seed-player", so);
    ASSERT_TRUE(seed.WaitFor(DhtUp, 120s)) << seed.Output();
    const int seedPort = Int(seed.Read(), "listen_port");
    EXPECT_EQ(seedPort, 9005) << "the first port of the range is free in a fresh namespace";

    const int port = kztest::free_tcp_port(11);
    Player::Options fo;
    fo.startPort = port;
    fo.endPort = port + 10;
    fo.noLsd = true;
    // The DHT node listens on the interface's address, not on 127.0.0.1,
    // with the UDP port of that address's socket: under Wine one above the
    // TCP port (Wine binds a UDP socket of an interface address to the
    // interface on 0.0.0.0, which takes the port of 127.0.0.1's socket).
    fo.bootstrapText = "# the seeding player\nnode " + addresses_[0] + " " +
                       std::to_string(seedPort) + "\nnode " + addresses_[0] + " " +
                       std::to_string(seedPort + 1) + "\n";
    Player fetch(pkg.root / "fetch-player", fo);
    ASSERT_TRUE(fetch.WaitFor(DhtUp, 120s)) << fetch.Output();
    // the bootstrap node answered: each knows the other
    EXPECT_TRUE(fetch.WaitFor([](const Status& s) { return Int(s, "dht_nodes") > 0; }, 120s));
    EXPECT_TRUE(seed.WaitFor([](const Status& s) { return Int(s, "dht_nodes") > 0; }, 120s));

    // The downloader announces itself first; the seed's own announce then
    // finds it. Each player announces a torrent when it starts and then
    // only every 15 minutes, so should the seed's first announce miss, the
    // seed's download is started once more (as a restarted program would).
    fetch.Add(pkg.torrent, pkg.root / "down");
    EXPECT_TRUE(kztest::wait_for([] { return Int(Packets(), "dht_announce_peer") > 0; }, 120s));
    seed.Add(pkg.torrent, pkg.root / "seed");
    bool done = false;
    std::set<std::string> sources;
    for (int round = 0; round < 4 && !done; ++round) {
        if (round > 0) {
            std::printf("no peer after a round: the seed starts its download again\n");
            seed.Command("release");
            seed.Add(pkg.torrent, pkg.root / "seed");
        }
        const bool met = fetch.WaitFor([&](const Status& s) {
            Collect(s, sources);
            return HasPeer(s) || HasPeer(seed.ReadOnce());
        }, 120s);
        if (met) done = fetch.WaitFor([&](const Status& s) {
            Collect(s, sources);
            Collect(seed.ReadOnce(), sources);
            return Done(s);
        }, 600s);
    }
    const Status fs_ = fetch.Read(), ss = seed.Read();
    Print("seeding player", ss);
    Print("downloading player", fs_);
    std::printf("--- peer log\n%s\n", PeerLog().c_str());
    ASSERT_TRUE(done) << seed.Output() << fetch.Output();
    std::string why;
    EXPECT_TRUE(kztest::same_tree(pkg.folder, pkg.root / "down" / "KzPack", &why)) << why;
    // how each side came to know the other: through the DHT, never through
    // local discovery
    bool dht = false;
    for (const std::string& source : sources) {
        std::printf("  peer source: %s\n", source.c_str());
        dht = dht || source.find(" dht") != std::string::npos;
        EXPECT_EQ(source.find(" lsd"), std::string::npos) << source;
    }
    EXPECT_TRUE(dht) << "neither player has the other from the DHT";
}

// With no DHT node to ask, a seed is found through local discovery alone.
TEST_F(StartupInNamespace, DownloadFoundThroughLocalDiscovery) {
    const kztest::KernelPackage pkg = kztest::make_kernel_package("ns-lsd");
    Player::Options so;
    so.startPort = 9005;
    so.endPort = 9015;
    so.bootstrapText = "# no DHT nodes\n";
    Player seed(pkg.root / "seed-player", so);
    Player::Options fo = so;
    fo.startPort = 31500;
    fo.endPort = 31510;
    Player fetch(pkg.root / "fetch-player", fo);
    ASSERT_TRUE(seed.WaitFor(DhtUp, 120s)) << seed.Output();
    ASSERT_TRUE(fetch.WaitFor(DhtUp, 120s)) << fetch.Output();
    seed.Add(pkg.torrent, pkg.root / "seed");
    fetch.Add(pkg.torrent, pkg.root / "down");
    std::set<std::string> sources;
    const bool done = fetch.WaitFor([&](const Status& s) {
        Collect(s, sources);
        Collect(seed.ReadOnce(), sources);
        return Done(s);
    }, 600s);
    const Status fs_ = fetch.Read(), ss = seed.Read();
    Print("seeding player", ss);
    Print("downloading player", fs_);
    ASSERT_TRUE(done) << seed.Output() << fetch.Output();
    std::string why;
    EXPECT_TRUE(kztest::same_tree(pkg.folder, pkg.root / "down" / "KzPack", &why)) << why;
    // once connected, the players also meet as DHT nodes and find the
    // download there too: local discovery must have come first
    bool lsd = false;
    for (const std::string& source : sources) {
        std::printf("  peer source: %s\n", source.c_str());
        lsd = lsd || source.find(" lsd") != std::string::npos;
    }
    EXPECT_TRUE(lsd) << "neither player has the other from local discovery";
}

std::vector<char> Bencode(const lt::entry& e) {
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

std::string Compact(const std::string& address, int port = -1) {
    std::string out;
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    for (unsigned v : {a, b, c, d}) out.push_back(static_cast<char>(v));
    if (port >= 0) {
        out.push_back(static_cast<char>(port >> 8));
        out.push_back(static_cast<char>(port & 0xff));
    }
    return out;
}

// A state file as the engine saves one: the node ids of the two addresses
// and a node to ask.
lt::entry StateFile(const std::vector<std::string>& addresses, const std::string& id) {
    lt::entry state(lt::entry::dictionary_t);
    lt::entry::list_type& ids = state["node-id"].list();
    for (const auto& a : addresses) ids.emplace_back(id + Compact(a));
    state["nodes"].list().emplace_back(Compact(addresses[1], 1));
    lt::entry file(lt::entry::dictionary_t);
    file["dht state"] = state;
    return file;
}

// A state file of exactly `size` bytes (at least that of `file` alone),
// padded by a string key that the engine does not read.
std::vector<char> Padded(lt::entry file, std::size_t size) {
    const std::size_t bare = Bencode(file).size();
    // "3:pad" + "<n>:" + n bytes: find n for the size
    for (std::size_t n = size > bare + 16 ? size - bare - 16 : 0; n < size; ++n) {
        file["pad"] = std::string(n, 'x');
        const std::vector<char> bytes = Bencode(file);
        if (bytes.size() == size) return bytes;
        if (bytes.size() > size) break;
    }
    return {};
}

// The state file is read when the DHT starts: its node ids become the DHT
// node ids. A damaged or oversized one is left aside, and the start goes on.
TEST_F(StartupInNamespace, DhtStateFileIsReadAndADamagedOneIgnored) {
    const std::string id = "KZBT-state-file-id-1";
    ASSERT_EQ(id.size(), 20u);
    const lt::entry good = StateFile(addresses_, id);
    const std::vector<char> goodBytes = Bencode(good);

    lt::entry wrongTypes(lt::entry::dictionary_t);
    wrongTypes["dht state"]["node-id"] = 7;
    wrongTypes["dht state"]["nodes"] = "not a list";
    wrongTypes["dht state"]["nodes6"] = lt::entry::dictionary_type();
    lt::entry wrongInList(lt::entry::dictionary_t);
    wrongInList["dht state"]["node-id"].list().emplace_back(7);
    wrongInList["dht state"]["node-id"].list().emplace_back("short");
    wrongInList["dht state"]["nodes"].list().emplace_back(lt::entry::list_type());
    wrongInList["dht state"]["nodes"].list().emplace_back("xyz");
    lt::entry stateNotDict(lt::entry::dictionary_t);
    stateNotDict["dht state"].list().emplace_back(id + Compact(addresses_[0]));
    lt::entry topList(lt::entry::list_t);
    topList.list().push_back(good);

    const char* none = "# no DHT nodes\n";
    // a router by its address: its "look-up" ends at once, and the engine
    // then starts its DHT afresh
    const std::string router = "router " + addresses_[1] + " 6881\n";
    struct Case {
        const char* name;
        std::vector<char> bytes;
        bool applied;
        // the bootstrap file's text; null: no file, the built-in list, whose
        // host names cannot be looked up in the namespace
        const char* bootstrap;
    };
    std::vector<Case> cases = {
        {"whole", goodBytes, true, nullptr},
        {"whole-with-a-router", goodBytes, true, router.c_str()},
        {"at-the-size-limit", Padded(good, 8000000), true, none},
        {"over-the-size-limit", Padded(good, 8000001), false, none},
        {"truncated", std::vector<char>(goodBytes.begin(), goodBytes.begin() + goodBytes.size() / 2),
         false, none},
        {"wrong-types", Bencode(wrongTypes), false, none},
        {"wrong-types-in-lists", Bencode(wrongInList), false, none},
        {"state-not-a-dictionary", Bencode(stateNotDict), false, none},
        {"file-a-list", Bencode(topList), false, none},
        {"not-bencoded", std::vector<char>(1000, '\xff'), false, none},
    };
    const fs::path root = kztest::fresh_temp_dir("ns-dht-state");
    std::vector<std::unique_ptr<Player>> players;
    int port = 32000;
    for (const Case& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        Player::Options o;
        o.startPort = port;
        o.endPort = port + 10;
        port += 20;
        o.bootstrap = c.bootstrap != nullptr;
        if (c.bootstrap) o.bootstrapText = c.bootstrap;
        o.dhtState = c.bytes;
        players.push_back(std::make_unique<Player>(root / c.name, o));
    }
    // the DHT that asks the router is the one started after its look-up
    EXPECT_TRUE(kztest::wait_for(
        [&] { return Int(Packets(), "dht_query_to " + addresses_[1] + ":6881") > 0; }, 180s));
    const std::string wanted = lt::aux::to_hex(lt::span<char const>(id.data(), id.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Player& p = *players[i];
        ASSERT_TRUE(p.WaitFor(DhtUp, 180s)) << p.Output();
        const Status s = p.Read();
        EXPECT_EQ(Int(s, "startup"), 1);
        bool sawFirst = false;
        for (const std::string& nid : All(s, "dht_nid")) {
            std::printf("  %s: dht_nid=%s\n", cases[i].name, nid.c_str());
            const bool same = nid.substr(nid.find(' ') + 1) == wanted;
            if (nid.rfind(addresses_[0] + " ", 0) == 0) {
                sawFirst = true;
                EXPECT_EQ(same, cases[i].applied) << nid;
            } else if (!cases[i].applied) {
                EXPECT_FALSE(same) << nid;
            }
        }
        EXPECT_TRUE(sawFirst) << "no DHT node on " << addresses_[0];
    }
    // all at once: a program may take a while to end under Wine
    for (auto& p : players) p->Command("quit");
}

// The LAN profile reaches the session in one update; the downloader's own
// start (no LAN profile) leaves the engine's values.
TEST_F(StartupInNamespace, LanProfileReachesTheSession) {
    const fs::path root = kztest::fresh_temp_dir("ns-lan");
    Player::Options o;
    o.bootstrapText = "# no DHT nodes\n";
    o.startPort = 31000;
    o.endPort = 31010;
    o.lan = true;
    Player lan(root / "lan", o);
    o.startPort = 31100;
    o.endPort = 31110;
    o.lan = false;
    Player plain(root / "plain", o);
    ASSERT_TRUE(lan.WaitFor(DhtUp, 120s)) << lan.Output();
    ASSERT_TRUE(plain.WaitFor(DhtUp, 120s)) << plain.Output();
    const Status l = lan.Read(), p = plain.Read();
    const std::pair<const char*, int> profile[] = {
        {"allowed_fast_set_size", 0}, {"max_rejects", 10},         {"request_timeout", 10},
        {"peer_timeout", 20},         {"unchoke_slots_limit", 1000}, {"connections_limit", 4000},
    };
    int differs = 0;
    for (const auto& [key, value] : profile) {
        EXPECT_EQ(Int(l, key), value) << key;
        if (Int(p, key) != value) ++differs;
        std::printf("  %s: lan=%s plain=%s\n", key, First(l, key).c_str(), First(p, key).c_str());
    }
    EXPECT_GT(differs, 0) << "the profile's values are all the engine's own";
    // the downloader's start switches every service on
    for (const char* key : {"enable_dht", "enable_lsd", "enable_upnp", "enable_natpmp"}) {
        EXPECT_EQ(Int(l, key), 1) << key;
        EXPECT_EQ(Int(p, key), 1) << key;
    }
}

// What went over the namespace's interfaces during the tests above: UPnP's
// search and local discovery's announces were sent, and nothing was
// addressed past the namespace.
TEST_F(StartupInNamespace, ServicesSentTheirPacketsInsideTheNamespace) {
    ASSERT_NE(std::getenv("KZ_NS_PACKETS"), nullptr);
    Status s;
    ASSERT_TRUE(kztest::wait_for(
        [&] {
            s = Packets();
            return Int(s, "dht_query") > 0 && Int(s, "upnp_ssdp") > 0 && Int(s, "lsd") > 0;
        },
        60s));
    for (const auto& [k, v] : s) std::printf("  %s %s\n", k.c_str(), v.c_str());
    for (const auto& [k, v] : s) EXPECT_NE(k.rfind("outside", 0), 0u) << k;
}

}  // namespace
