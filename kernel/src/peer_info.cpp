/*
 * Turns the engine's peer records into the kernel's own copies, which stay readable until the next
 * Refresh replaces them. A torrent that is gone yields an empty list.
 */
#include "peer_info.hpp"

#include "kernel.hpp"

namespace kzbt {

int PeerInfo::GetConnectionType() const {
    if (info.connection_type & (lt::peer_info::web_seed | lt::peer_info::http_seed))
        return kPeerWebSeed;
    if (info.flags & lt::peer_info::utp_socket) return kPeerUtp;
    return kPeerStandard;
}

std::string PeerInfo::GetIp() const {
    try {
        return info.ip.address().to_string();
    } catch (...) {
        return std::string();
    }
}

PeerInfoList* Downloader::GetPeerInfoList() {
    return torrentHandle.is_valid() ? &peerInfoList : nullptr;
}

bool PeerInfoList::Refresh() {
    std::vector<lt::peer_info> records;
    try {
        if (owner && owner->torrentHandle.is_valid()) owner->torrentHandle.get_peer_info(records);
    } catch (...) {
        // the torrent left the engine meanwhile: no peers
        records.clear();
    }
    std::vector<PeerInfo> fresh;
    fresh.reserve(records.size());
    for (const auto& r : records) fresh.emplace_back(r);

    // The counts are compared first, which keeps peers[i] in range inside the loop. The same peers
    // in another order count as a change.
    bool changed = fresh.size() != peers.size();
    for (std::size_t i = 0; !changed && i < fresh.size(); ++i)
        changed = fresh[i].GetEndpoint() != peers[i].GetEndpoint();
    peers.swap(fresh);
    return changed;
}

}  // namespace kzbt
