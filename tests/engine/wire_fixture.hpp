// A live engine session on 127.0.0.1 with one seeded two-piece torrent, for
// byte-level tests driven by a raw-socket peer.
#pragma once

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "loopback.hpp"
#include "raw_peer.hpp"

namespace kztest {

// the identifier of the test swarm: 17 characters, as the program's own
inline const std::string kPrivateId = "kzbt-test-swarm01";
inline const std::string kStandardId = "BitTorrent protocol";
constexpr int kBlock = 16384;

struct TorrentKind {
    bool use_custom_protocol;
    bool compress_pieces;
};

// Session, package and torrent. The package has two pieces of one block:
// piece 0 all zero bytes (compresses well), piece 1 random (does not).
class WireSession {
public:
    explicit WireSession(const std::string& tag, TorrentKind kind, bool seed = true,
                         lt::settings_pack settings = loopback_settings()) {
        root = fresh_temp_dir(tag);
        const auto dir = root / "seed" / "package";
        std::filesystem::create_directories(dir);
        piece0.assign(kBlock, 0);
        piece1.resize(kBlock);
        std::mt19937 gen(7);
        for (auto& c : piece1) c = static_cast<char>(gen());
        {
            std::ofstream out(dir / "data.bin", std::ios::binary);
            out.write(piece0.data(), kBlock);
            out.write(piece1.data(), kBlock);
        }
        const auto bytes = make_torrent(dir, kBlock);
        ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
        info_hash = ti->info_hashes().v1.to_string();

        settings.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
        settings.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_disabled);
        settings.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
        ses = make_session(settings);
        ses->set_private_protocol_id(kPrivateId.c_str());

        lt::add_torrent_params p;
        p.ti = ti;
        p.save_path = ((seed ? root / "seed" : root / "empty")).u8string();
        p.use_custom_protocol = kind.use_custom_protocol;
        p.compress_pieces = kind.compress_pieces;
        handle = ses->add_torrent(p);
        if (seed) {
            ready = wait_for([&] { return handle.status().is_seeding; }, std::chrono::seconds(30));
        } else {
            ready = wait_for([&] {
                const auto s = handle.status().state;
                return s == lt::torrent_status::downloading;
            }, std::chrono::seconds(30));
        }
        port = listen_port(*ses);
    }

    ~WireSession() {
        ses.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::filesystem::path root;
    std::vector<char> piece0, piece1;
    std::shared_ptr<lt::torrent_info> ti;
    std::string info_hash;
    std::unique_ptr<lt::session> ses;
    lt::torrent_handle handle;
    bool ready = false;
    int port = 0;
};

inline const std::string kTestPeerId = "-XX0001-abcdefghijkl";

// reserved bytes a test peer sends: fast extension, plus framing and
// compression as asked
inline void test_reserved(std::uint8_t (&r)[8], std::uint8_t byte4) {
    std::memset(r, 0, 8);
    r[4] = byte4;
    r[7] = 0x04;
}

}  // namespace kztest
