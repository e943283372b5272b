// A download's connected peers as the kernel lists them: PeerInfo is a copy
// of one engine peer record, PeerInfoList the copy of a torrent's peers
// taken at the last refresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libtorrent/peer_info.hpp>

namespace kzbt {

class Downloader;

// Connection kinds of KZBT_PeerInfoEntry::connectionType.
enum PeerConnectionType {
    kPeerStandard = 0,  // BitTorrent over TCP
    kPeerWebSeed = 1,   // web or HTTP seed
    kPeerUtp = 2,       // BitTorrent over uTP
};

class PeerInfo {
public:
    explicit PeerInfo(const lt::peer_info& info) : info(info) {}
    virtual ~PeerInfo() = default;

    int GetDownloadSpeed() const { return info.payload_down_speed; }
    int GetUploadSpeed() const { return info.payload_up_speed; }
    std::int64_t GetDownloadedBytes() const { return info.total_download; }
    std::int64_t GetUploadedBytes() const { return info.total_upload; }
    int GetConnectionType() const;
    const std::string& GetClient() const { return info.client; }
    std::string GetIp() const;
    const lt::tcp::endpoint& GetEndpoint() const { return info.ip; }

private:
    lt::peer_info info;
};

class PeerInfoList {
public:
    explicit PeerInfoList(Downloader* owner) : owner(owner) {}
    virtual ~PeerInfoList() = default;

    // Takes the torrent's peers from the engine again, in the engine's
    // order. True when the set changed: another count, or another endpoint
    // at some index.
    bool Refresh();
    const std::vector<PeerInfo>& Peers() const { return peers; }

private:
    Downloader* owner;
    std::vector<PeerInfo> peers;
};

}  // namespace kzbt
