// The peer log: at most once a minute, KZBT_Downloader_GetState appends the
// peers of the download being polled to "twbt\kzbtpeerlog.txt" in the
// machine-wide application-data folder. Its text is in the ANSI code page,
// its Chinese words in GBK.
#pragma once

#include <string>

#include "KZBT.h"

namespace kzbt {

// The divider written once per process: a newline, 27 '=', the words for
// "fancy divider", 34 '=', a newline.
std::string PeerLogDivider();

// One peer's line, newline included. The byte totals are cut to their low
// 32 bits.
std::string PeerLogLine(const KZBT_PeerInfoEntry& entry);

// The log file's path, creating the "twbt" folder; empty when the
// application-data folder cannot be found.
std::string PeerLogPath();

// The peer-log step of KZBT_Downloader_GetState for a handle in the map.
void WritePeerLogIfDue(KZBT_HANDLE downloader);

}  // namespace kzbt
