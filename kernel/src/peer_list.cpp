// KZBT_GetDownloaderPeerInfoList and KZBT_FreeDownloaderPeerInfoList: a
// download's peers as one flat block of fixed-size entries.

#include <cstdlib>
#include <cstring>

#include "KZBT.h"
#include "guard.hpp"
#include "kernel.hpp"

using kzbt::BTKernel;
using kzbt::Downloader;
using kzbt::Guarded;
using kzbt::GuardedVoid;

namespace {

// Zero-fills a text field and copies at most `maxChars` characters of
// `text` into it; a longer text is cut.
void CopyText(char* field, std::size_t capacity, std::size_t maxChars, const std::string& text) {
    // The cleared field supplies the terminator, so maxChars must stay below capacity: with 8 and
    // 7, a ten-character text leaves seven characters and a zero.
    std::memset(field, 0, capacity);
    std::memcpy(field, text.data(), text.size() < maxChars ? text.size() : maxChars);
}

}  // namespace

extern "C" {

KZBT_API int KZBT_GetDownloaderPeerInfoList(KZBT_HANDLE downloader, KZBT_PeerInfoList** list) {
    return Guarded<int>("KZBT_GetDownloaderPeerInfoList", 957, [&]() -> int {
        BTKernel* kernel = downloader ? BTKernel::GetInstance(true) : nullptr;
        Downloader* d = kernel ? kernel->FindDownloader(downloader) : nullptr;
        // On this path *list is not written; past it, the caller's pointer is null unless a block
        // is handed over.
        if (!d || !list) return static_cast<int>(E_FAIL);
        *list = nullptr;
        kzbt::PeerInfoList* peers = d->GetPeerInfoList();
        if (!peers) return ERROR_INVALID_STATE;
        // Every call takes a new snapshot; whether the set changed does not matter here.
        peers->Refresh();
        const auto& all = peers->Peers();
        // No peers is a success with a null list, so callers must test the pointer as well as the
        // result.
        if (all.empty()) return 0;

        // Header and entries share one allocation, so a single free releases everything.
        const std::size_t bytes = 8 + sizeof(KZBT_PeerInfoEntry) * all.size();
        auto* block = static_cast<KZBT_PeerInfoList*>(std::malloc(bytes));
        if (!block) return static_cast<int>(E_FAIL);
        block->count = static_cast<int32_t>(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const kzbt::PeerInfo& p = all[i];
            KZBT_PeerInfoEntry& e = block->entries[i];
            CopyText(e.client, sizeof e.client, sizeof e.client - 1, p.GetClient());
            CopyText(e.ip, sizeof e.ip, sizeof e.ip - 2, p.GetIp());
            e.connectionType = p.GetConnectionType();
            e.downloadSpeed = p.GetDownloadSpeed();
            e.uploadSpeed = p.GetUploadSpeed();
            e.downloadedBytes = p.GetDownloadedBytes();
            e.uploadedBytes = p.GetUploadedBytes();
        }
        *list = block;
        return 0;
    });
}

KZBT_API void KZBT_FreeDownloaderPeerInfoList(KZBT_PeerInfoList* list) {
    // Pairs with the malloc above and keeps both in the same runtime heap. A null list is
    // accepted.
    GuardedVoid("KZBT_FreeDownloaderPeerInfoList", 966, [&] { std::free(list); });
}

}  // extern "C"
