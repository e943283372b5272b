// Usage reports to the statistics endpoint: one HTTP GET per event, sent
// synchronously on the calling thread, with the event's result code, the
// machine identifier, the local address and the transfer figures of the
// downloader concerned. Nothing is queued, retried or stored.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "KZBT.h"

// The value of the query key "result".
typedef int ReportResult;
enum {
    REPORT_SEEDING = 0,             // kernel event: the first download seen seeding
    REPORT_FAILED = 1,              // kernel event: the first download seen failed
    REPORT_RELEASED = 2,            // the current downloader released while not seeding
    REPORT_DOWNLOADER_CREATED = 3,  // a downloader was created for a package file
    REPORT_RELEASED_SEEDING = 4,    // the current downloader released while seeding
    REPORT_CHECK_FAILED = 6,        // the version check or configuration download failed
    REPORT_PROGRAM_STARTED = 7,
    REPORT_DOWNLOAD_STARTED = 8,    // the user confirmed the save folder
    REPORT_INSTALL = 9,             // the install button of the result dialog
};

// The endpoint's URL, ending in '?'; the query is appended to it directly.
// Set once at start-up, before the first report.
extern std::string g_statisticsUrl;

// Sends one report; true when the endpoint answered with status 200.
bool SendStatisticsReport(ReportResult result, KZBT_HANDLE downloader);

// SendStatisticsReport as the kernel's state callback (KZBT_SetStateCallback):
// the kernel's events 0 and 1 are sent as result codes 0 and 1.
void StatisticsStateCallback(int event, KZBT_HANDLE downloader);

// One GET of g_statisticsUrl followed by `query`, through the system's proxy
// settings; the body is not read.
bool SendReportRequest(const std::string& query);

namespace tarn {
namespace downloader {
namespace detial {

// The transfer figures of one report.
struct transfers {
    uint64_t totalDownloaded;
    uint64_t totalUploaded;
    uint64_t downloadRate;  // bytes per second
    uint64_t uploadRate;
    float progress;         // 0 to 100
};

}  // namespace detial
}  // namespace downloader
}  // namespace tarn

// The downloader's figures from the kernel's information record; all zero
// for no downloader or one the kernel does not know.
boost::shared_ptr<tarn::downloader::detial::transfers> GetTransferInfo(KZBT_HANDLE downloader);

// Where GetTransferInfo reads the information record; null restores the
// kernel's KZBT_GetDownloaderInfo. For tests that need given figures.
using DownloaderInfoReader = int (*)(KZBT_HANDLE, KZBT_DownloaderInfo*);
void SetDownloaderInfoReader(DownloaderInfoReader reader);

// The first IPv4 address of the host name, dotted; empty when there is none.
std::string GetLocalIpAddress();

// The path of the torrent's first file, relative to the save folder, in the
// C library's default ("C") locale; empty when the kernel gives none or the
// path does not convert.
std::string GetReportFilePath(KZBT_HANDLE downloader);

// The time of the first call, in seconds, kept for the rest of the process.
int64_t GetDownloadStartTime();

// The running executable's file name with extension.
std::string GetProcessFileName();

std::string GetCallerName();  // "KZBT_3.6.1"
std::string GetReportType();  // "5"

// "downloadbytes": the downloaded bytes since the kernel's baseline. 0 for a
// new downloader (result 3), before the baseline was taken, and for a total
// below the baseline (a later, smaller file, or no downloader).
uint64_t DownloadBytesSinceBaseline(ReportResult result, uint64_t totalDownloaded,
                                    bool baselineSet, int64_t baseline);

// A query value as sent: the bytes that would end the value, split the
// query or change how the endpoint decodes it (control characters, blank,
// '#', '%', '&', '+', ';') are percent-encoded; everything else goes as it is.
std::string EscapeQueryValue(const std::string& value);

// Decimal text; the signed forms put '-' before the magnitude.
std::string IntToString(int value);
std::string UInt64ToString(uint64_t value);
std::string Int64ToString(int64_t value);

// Reverses the characters from `first` to `last` (both included) in place.
void ReverseChars(char* first, char* last);
