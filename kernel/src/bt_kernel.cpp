#include "kernel.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <kz/throttle.hpp>

namespace kzbt {
namespace {

BTKernel* g_btKernel = nullptr;

using sp = lt::settings_pack;

// Tests and demos confine the kernel to the loopback interface.
bool LoopbackRequested() {
    wchar_t value[16] = {};
    const DWORD n = GetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", value, 16);
    if (n == 0 || n >= 16) return false;
    return !(value[0] == L'0' && value[1] == 0);
}

// The built-in DHT bootstrap list, used when there is no bootstrap file.
const char kDefaultBootstrap[] =
    "router router.bittorrent.com 6881\n"
    "router router.utorrent.com 6881\n"
    "router dht.transmissionbt.com 6881\n"
    "router dht.transmissionbt.com 554\n"
    "node dht.libtorrent.org 554\n"
    "node dht.libtorrent.org 6681\n";

// Tests and benchmarks ask for the engine's own log of its connections and
// trackers with KZBT_ENGINE_LOG (a file path), which the alert thread
// appends to (up to kEngineLogLimit). KZBT_ENGINE_LOG_MESSAGES=1 adds every
// message of every peer.
std::wstring EngineLogRequested() {
    wchar_t value[MAX_PATH + 1] = {};
    const DWORD n = GetEnvironmentVariableW(L"KZBT_ENGINE_LOG", value, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    return std::wstring(value, n);
}

bool EngineMessagesRequested() {
    wchar_t value[4] = {};
    const DWORD n = GetEnvironmentVariableW(L"KZBT_ENGINE_LOG_MESSAGES", value, 4);
    return n == 1 && value[0] == L'1';
}

}  // namespace

BTKernel* BTKernel::GetInstance(bool create) {
    if (!g_btKernel && create) {
        try {
            g_btKernel = new BTKernel();
        } catch (...) {
            g_btKernel = nullptr;
        }
    }
    return g_btKernel;
}

BTKernel::BTKernel() {
    loopbackOnly = LoopbackRequested();

    // The engine's long loops sleep 1 ms every 101 steps.
    lt::g_throttleEvery.set_throttle_value(100);
    lt::g_throttleSleepMs.set_throttle_value(1);

    lt::settings_pack pack;
    // Peer ids begin with -KZ3600-.
    pack.set_str(sp::peer_fingerprint, lt::generate_fingerprint("KZ", 3, 6, 0, 0));
    // Nothing listens before start-up chooses the port range, and a taken
    // range is reported rather than replaced by a port of the system's choice.
    pack.set_str(sp::listen_interfaces, "");
    pack.set_bool(sp::listen_system_port_fallback, false);
    lt::alert_category_t mask = lt::alert_category::error | lt::alert_category::storage |
                                lt::alert_category::tracker | lt::alert_category::status;
    const std::wstring engineLogPath = EngineLogRequested();
    if (!engineLogPath.empty()) {
        const bool opened = engineLog.Open(engineLogPath);
        if (opened) mask |= lt::alert_category::connect | lt::alert_category::peer;
        if (opened && EngineMessagesRequested()) {
            mask |= lt::alert_category::peer_log | lt::alert_category::torrent_log |
                    lt::alert_category::session_log;
            // room for the messages between two looks of the alert thread, so
            // that the alerts the kernel acts on are not dropped for them
            pack.set_int(sp::alert_queue_size, 200000);
        }
    }
    pack.set_int(sp::alert_mask, mask);
    // The bootstrap routers come with the DHT start.
    pack.set_str(sp::dht_bootstrap_nodes, "");
    if (loopbackOnly) {
        pack.set_bool(sp::enable_dht, false);
        pack.set_bool(sp::enable_lsd, false);
        pack.set_bool(sp::enable_upnp, false);
        pack.set_bool(sp::enable_natpmp, false);
    }
    lt::session_params params(std::move(pack));
    params.disk_io_constructor = lt::posix_disk_io_constructor;
    session = std::make_unique<lt::session>(std::move(params));
    if (loopbackOnly) {
        // The engine leaves peers on local networks out of the speed limits.
        // Confined to 127.0.0.1 every peer is local, and the limits are to
        // act on them as they act on peers elsewhere.
        const std::uint32_t global = 1u << static_cast<std::uint32_t>(
                                         lt::session::global_peer_class_id);
        lt::ip_filter classes;
        classes.add_rule(lt::make_address_v4("0.0.0.0"), lt::make_address_v4("255.255.255.255"),
                         global);
        classes.add_rule(lt::make_address_v6("::"),
                         lt::make_address_v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
        session->set_peer_class_filter(classes);
    }

    InitializeCriticalSection(&mapLock);
    SetUnlimitedHalfOpen();
    threadRunning = true;
    stopRequested = false;
    dhtStarted = 0;
    alertEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, &BTKernel::AlertThreadProc, this, 0, nullptr);
    if (thread)
        CloseHandle(thread);
    else
        threadRunning = false;
}

BTKernel::~BTKernel() {
    stopRequested = true;
    if (alertEvent) SetEvent(alertEvent);
    while (threadRunning) Sleep(10);
    DeleteCriticalSection(&mapLock);
    downloaders.clear();
    session.reset();
    if (alertEvent) CloseHandle(alertEvent);
    engineLog.Close();
}

// The alert thread is in alert_thread.cpp.

void BTKernel::ApplySettings(const lt::settings_pack& pack) { session->apply_settings(pack); }

bool BTKernel::ListenOn(int firstPort, int lastPort) {
    lt::settings_pack pack;
    const std::string p = std::to_string(firstPort);
    pack.set_str(sp::listen_interfaces,
                 loopbackOnly ? "127.0.0.1:" + p : "0.0.0.0:" + p + ",[::]:" + p);
    pack.set_int(sp::max_retry_port_bind, lastPort > firstPort ? lastPort - firstPort : 0);
    ApplySettings(pack);
    StartNatPmp();
    return IsListening();
}

bool BTKernel::IsListening() { return session->is_listening(); }

void BTKernel::SetUploadRateLimit(int value) {
    lt::settings_pack pack;
    pack.set_int(sp::upload_rate_limit, value < 0 ? 0 : value);
    ApplySettings(pack);
}

void BTKernel::SetDownloadRateLimit(int value) {
    lt::settings_pack pack;
    pack.set_int(sp::download_rate_limit, value < 0 ? 0 : value);
    ApplySettings(pack);
}

void BTKernel::SetUnchokeSlotsLimit(int value) {
    lt::settings_pack pack;
    pack.set_int(sp::unchoke_slots_limit, value);
    ApplySettings(pack);
}

void BTKernel::SetConnectionsLimit(int value) {
    lt::settings_pack pack;
    pack.set_int(sp::connections_limit, value);
    ApplySettings(pack);
}

// The engine has no limit of half-open connections any more; nothing to lift.
void BTKernel::SetUnlimitedHalfOpen() {}

void BTKernel::ApplyLanProfile() {
    lt::settings_pack pack;
    pack.set_int(sp::allowed_fast_set_size, 0);
    pack.set_int(sp::max_rejects, 10);
    pack.set_int(sp::request_timeout, 10);
    pack.set_int(sp::peer_timeout, 20);
    pack.set_int(sp::unchoke_slots_limit, 1000);
    pack.set_int(sp::connections_limit, 4000);
    ApplySettings(pack);
}

void BTKernel::StartLsd() {
    if (loopbackOnly) return;
    lt::settings_pack pack;
    pack.set_bool(sp::enable_lsd, true);
    ApplySettings(pack);
}

void BTKernel::StartUpnp() {
    if (loopbackOnly) return;
    lt::settings_pack pack;
    pack.set_bool(sp::enable_upnp, true);
    ApplySettings(pack);
}

void BTKernel::StartNatPmp() {
    if (loopbackOnly) return;
    lt::settings_pack pack;
    pack.set_bool(sp::enable_natpmp, true);
    ApplySettings(pack);
}

void BTKernel::SetPrivateProtocolId(const char* id) {
    if (id) session->set_private_protocol_id(id);
}

void BTKernel::StartDHT() {
    if (dhtStarted) return;
    if (loopbackOnly) {
        dhtStarted = 1;
        return;
    }
    // The routers go in before the state: the engine starts its DHT afresh
    // once their names are looked up, and a state loaded before that would
    // be dropped with the DHT it was loaded into. Loaded while the lookups
    // are out, it waits for the start that follows them.
    const BootstrapList list = LoadBootstrapList();
    std::string routers;
    for (const auto& r : list.routers) {
        if (!routers.empty()) routers += ',';
        routers += r.first + ':' + std::to_string(r.second);
    }
    lt::settings_pack pack;
    pack.set_str(sp::dht_bootstrap_nodes, routers);
    pack.set_bool(sp::enable_dht, true);
    ApplySettings(pack);
    const std::string path = GetModuleDirectory() + "KZBT.dht";
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes;
        if (in) {
            in.seekg(0, std::ios::end);
            const auto size = static_cast<std::streamoff>(in.tellg());
            if (size > 0 && size <= 8000000) {
                bytes.resize(static_cast<std::size_t>(size));
                in.seekg(0);
                if (!in.read(bytes.data(), size)) bytes.clear();
            }
        }
        if (!bytes.empty()) {
            lt::error_code ec;
            // The decoded state refers into `bytes`, which outlive it here.
            const lt::bdecode_node state = lt::bdecode(bytes, ec, nullptr, 1000, 1000000);
            if (!ec) {
                try {
                    session->load_state(state);
                } catch (...) {
                }
            }
        }
    }

    dhtStarted = 1;
    for (const auto& n : list.nodes) session->add_dht_node(n);
}

BootstrapList ParseBootstrapList(const std::string& text) {
    BootstrapList list;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string kind, host, extra;
        long port = 0;
        if (!(words >> kind >> host >> port) || (words >> extra)) continue;
        if (port <= 0 || port > 65535) continue;
        if (kind == "router")
            list.routers.emplace_back(host, static_cast<int>(port));
        else if (kind == "node")
            list.nodes.emplace_back(host, static_cast<int>(port));
    }
    return list;
}

BootstrapList LoadBootstrapList() {
    std::ifstream in(GetModuleDirectory() + "KZBT.bootstrap", std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        return ParseBootstrapList(text.str());
    }
    return ParseBootstrapList(kDefaultBootstrap);
}

std::string GetModuleDirectory() {
    char name[2048] = {};
    const DWORD n = GetModuleFileNameA(nullptr, name, sizeof name);
    if (n == 0 || n >= sizeof name) return {};
    std::string dir(name, n);
    for (std::size_t i = 1; i < dir.size(); ++i)
        if (dir[i] == '\\') dir[i] = '/';
    const auto slash = dir.rfind('/');
    if (slash == std::string::npos) return {};
    return dir.substr(0, slash + 1);
}

Downloader* BTKernel::FindDownloader(KZBT_HANDLE handle) {
    if (!handle) return nullptr;
    Downloader* found = nullptr;
    EnterCriticalSection(&mapLock);
    const auto it = downloaders.find(handle);
    if (it != downloaders.end()) found = it->second;
    LeaveCriticalSection(&mapLock);
    return found;
}

// ReleaseDownloader is in alert_thread.cpp.

}  // namespace kzbt
