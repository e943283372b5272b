// One player's kernel, started the way the downloader starts it, for the
// start-up tests that run in a network namespace of their own.
//
//   kz_startup_peer STATUS_FILE START_PORT END_PORT LSD LAN [NO_LSD]
//
// It calls KZBT_Startup with UPnP and the DHT on, local discovery as LSD
// says (the downloader turns it on), the LAN profile as LAN says and the
// port range START_PORT to END_PORT, then KZBT_AddHoleServer as the
// downloader does. It never sets KZBT_LOOPBACK_ONLY. The engine runs local
// discovery from its start whatever the start record says; NO_LSD 1 then
// switches it off in the session, for a test that must rule it out. Every 250 ms it
// rewrites STATUS_FILE (key=value lines, replaced whole) with what the
// session shows, and it carries out the lines that the test appends to
// STATUS_FILE.cmd:
//
//   add TORRENT SAVE_FOLDER   starts a download (a seed when the files are there)
//   release                   releases the last download started
//   quit                      ends the process
//
// It ends by itself after ten minutes.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <libtorrent/hex.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "KZBT.h"
#include "kernel.hpp"

namespace {

using sp = lt::settings_pack;

void WriteStatus(const std::wstring& path, const std::string& text) {
    const std::wstring part = path + L".part";
    {
        std::ofstream out(std::filesystem::path(part), std::ios::binary | std::ios::trunc);
        out << text;
    }
    MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// How the engine came to know each peer (lt::peer_info::source), for every
// peer a download has had while this program ran: two players that are both
// seeds part at once, often between two of the test's looks at the status.
std::map<KZBT_HANDLE, std::set<std::string>>& SeenSources() {
    static std::map<KZBT_HANDLE, std::set<std::string>> seen;
    return seen;
}

void NoteSources(const std::vector<KZBT_HANDLE>& downloads) {
    kzbt::BTKernel* kernel = kzbt::BTKernel::GetInstance(false);
    if (!kernel) return;
    for (const KZBT_HANDLE h : downloads) {
        kzbt::Downloader* d = kernel->FindDownloader(h);
        if (!d) continue;
        std::vector<lt::peer_info> infos;
        try {
            d->torrentHandle.get_peer_info(infos);
        } catch (...) {
        }
        for (const auto& info : infos) {
            const auto src = info.source;
            std::ostringstream line;
            line << info.ip.address().to_string() << ":" << info.ip.port()
                 << (src & lt::peer_info::dht ? " dht" : "")
                 << (src & lt::peer_info::lsd ? " lsd" : "")
                 << (src & lt::peer_info::pex ? " pex" : "")
                 << (src & lt::peer_info::tracker ? " tracker" : "")
                 << (src & lt::peer_info::incoming ? " incoming" : "")
                 << (src & lt::peer_info::resume_data ? " resume" : "");
            SeenSources()[h].insert(line.str());
        }
    }
}

std::string Status(int started, const std::vector<KZBT_HANDLE>& downloads) {
    std::ostringstream s;
    s << "startup=" << started << "\n";
    kzbt::BTKernel* kernel = kzbt::BTKernel::GetInstance(false);
    if (!kernel) return s.str();
    lt::session& ses = kernel->Session();
    s << "listening=" << (ses.is_listening() ? 1 : 0) << "\n";
    s << "listen_port=" << ses.listen_port() << "\n";

    const lt::session_params state = ses.session_state(lt::session::save_dht_state);
    s << "dht_running=" << (ses.is_dht_running() ? 1 : 0) << "\n";
    for (const auto& nid : state.dht_state.nids)
        s << "dht_nid=" << nid.first.to_string() << " " << lt::aux::to_hex(lt::span<char const>(nid.second.data(), 20)) << "\n";
    s << "dht_nodes=" << state.dht_state.nodes.size() << "\n";
    for (const auto& node : state.dht_state.nodes)
        s << "dht_node=" << node.address().to_string() << ":" << node.port() << "\n";

    const lt::settings_pack set = ses.get_settings();
    s << "allowed_fast_set_size=" << set.get_int(sp::allowed_fast_set_size) << "\n"
      << "max_rejects=" << set.get_int(sp::max_rejects) << "\n"
      << "request_timeout=" << set.get_int(sp::request_timeout) << "\n"
      << "peer_timeout=" << set.get_int(sp::peer_timeout) << "\n"
      << "unchoke_slots_limit=" << set.get_int(sp::unchoke_slots_limit) << "\n"
      << "connections_limit=" << set.get_int(sp::connections_limit) << "\n"
      << "enable_dht=" << set.get_bool(sp::enable_dht) << "\n"
      << "enable_lsd=" << set.get_bool(sp::enable_lsd) << "\n"
      << "enable_upnp=" << set.get_bool(sp::enable_upnp) << "\n"
      << "enable_natpmp=" << set.get_bool(sp::enable_natpmp) << "\n"
      << "dht_bootstrap_nodes=" << set.get_str(sp::dht_bootstrap_nodes) << "\n";

    NoteSources(downloads);
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        const KZBT_HANDLE h = downloads[i];
        s << "download" << i << "_state=" << KZBT_Downloader_GetState(h) << "\n";
        s << "download" << i << "_progress=" << KZBT_Downloader_GetProgress(h) << "\n";
        KZBT_PeerInfoList* peers = nullptr;
        if (KZBT_GetDownloaderPeerInfoList(h, &peers) == 0 && peers) {
            for (int p = 0; p < peers->count; ++p) {
                const KZBT_PeerInfoEntry& e = peers->entries[p];
                s << "download" << i << "_peer=" << e.ip << " type=" << e.connectionType
                  << " down=" << e.downloadedBytes << " client=" << e.client << "\n";
            }
            KZBT_FreeDownloaderPeerInfoList(peers);
        }
        for (const std::string& source : SeenSources()[h])
            s << "download" << i << "_source=" << source << "\n";
    }
    return s.str();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 6) {
        std::fprintf(stderr, "usage: kz_startup_peer STATUS START END LSD LAN\n");
        return 2;
    }
    const std::wstring statusPath = argv[1];
    KZBT_StartupParam param{};
    param.startLsd = static_cast<uint8_t>(std::wcstol(argv[4], nullptr, 10) != 0);
    param.startUpnp = 1;
    param.startDht = 1;
    param.lanMode = static_cast<uint8_t>(std::wcstol(argv[5], nullptr, 10) != 0);
    param.startPort = static_cast<uint16_t>(std::wcstol(argv[2], nullptr, 10));
    param.endPort = static_cast<uint16_t>(std::wcstol(argv[3], nullptr, 10));
    const int started = KZBT_Startup(param, "KZDownloaderSwarm");
    if (started) KZBT_AddHoleServer("127.0.0.1", 8080);
    if (argc > 6 && std::wcstol(argv[6], nullptr, 10) != 0) {
        lt::settings_pack pack;
        pack.set_bool(sp::enable_lsd, false);
        kzbt::BTKernel::GetInstance(true)->Session().apply_settings(pack);
    }
    std::printf("startup=%d\n", started);

    std::vector<KZBT_HANDLE> downloads;
    std::size_t commandsDone = 0;
    const ULONGLONG end = GetTickCount64() + 10 * 60 * 1000;
    bool quit = false;
    while (!quit && GetTickCount64() < end) {
        // only whole lines count: the test may be writing the last one
        std::ifstream commands(std::filesystem::path(statusPath + L".cmd"), std::ios::binary);
        std::ostringstream text;
        text << commands.rdbuf();
        const std::string all = text.str();
        std::vector<std::string> lines;
        for (std::size_t from = 0, nl; (nl = all.find('\n', from)) != std::string::npos;
             from = nl + 1)
            lines.push_back(all.substr(from, nl - from));
        for (; commandsDone < lines.size(); ++commandsDone) {
            std::istringstream words(lines[commandsDone]);
            std::string verb, torrent, save;
            words >> verb;
            if (verb == "quit") {
                quit = true;
            } else if (verb == "add" && words >> torrent >> save) {
                const std::wstring t = kzbt::Utf8ToWide(torrent), f = kzbt::Utf8ToWide(save);
                const KZBT_HANDLE h = KZBT_Downloader_Initialize(
                    t.c_str(), f.c_str(), nullptr, 1, FALSE, FALSE, 0, nullptr, TRUE, TRUE);
                std::printf("add %s -> %s\n", torrent.c_str(), h ? "ok" : "refused");
                if (h) downloads.push_back(h);
            } else if (verb == "release" && !downloads.empty()) {
                KZBT_Downloader_Release(downloads.back(), FALSE);
                SeenSources().erase(downloads.back());
                downloads.pop_back();
                std::printf("released\n");
            }
        }
        WriteStatus(statusPath, Status(started, downloads) + (quit ? "quit=1\n" : ""));
        for (int look = 0; look < 10; ++look) {
            NoteSources(downloads);
            Sleep(25);
        }
    }
    return 0;
}
