// The engine's per-source payload totals, for the statistics report.

#include "KZBT.h"

#include "guard.hpp"
#include "kz/source_counters.hpp"

extern "C" {

// The lookup runs inside kzbt::Guarded, which also receives the exported name and the line. A
// source other than the three listed constants yields 0, the same answer as a counter still at
// zero.
KZBT_API int64_t KZBT_GetSourceDownloadBytes(int source) {
    return kzbt::Guarded<int64_t>("KZBT_GetSourceDownloadBytes", __LINE__, [&]() -> int64_t {
        switch (source) {
        case KZBT_SOURCE_P2P:
            return libtorrent::g_p2pDownloadBytes.load();
        case KZBT_SOURCE_P2SP:
            return libtorrent::g_p2spDownloadBytes.load();
        case KZBT_SOURCE_UTP:
            return libtorrent::g_utpDownloadBytes.load();
        default:
            return 0;
        }
    });
}

}  // extern "C"
