/*
 * Turns a program or kernel event into a query string and sends it with a WinINet GET.
 * SendStatisticsReport collects the values in a fixed order, AddKey escapes each one, and
 * SendReportRequest appends the result to g_statisticsUrl. The collecting helpers answer failure
 * with empty text or zeros, so a report still goes out with gaps in it. State shared between
 * reports is the URL, a plain string that must be set before reports can run on other threads, the
 * replaceable information reader, and the start time fixed by the first report that has a
 * downloader.
 */
#include "Statistics.h"

#include <winsock2.h>
#include <windows.h>
#include <shlwapi.h>
#include <wininet.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/make_shared.hpp>

#include "MachineId.h"

std::string g_statisticsUrl;

namespace {

std::atomic<DownloaderInfoReader> g_infoReader{nullptr};

// Digits of `magnitude`, least significant first, then turned round.
std::string FormatDigits(uint64_t magnitude, bool negative) {
    static const char kDigits[] = "0123456789";
    // A 64-bit magnitude has at most 20 digits, so digits and sign fit with room to spare.
    char buffer[32];
    std::memset(buffer, 0, sizeof buffer);
    int n = 0;
    // The test comes last so that 0 still produces one digit. For -120 the loop writes "021", the
    // sign makes it "021-", and the reversal gives "-120".
    do {
        buffer[n++] = kDigits[magnitude % 10];
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        buffer[n++] = '-';
    }
    ReverseChars(buffer, buffer + n - 1);
    return std::string(buffer, static_cast<size_t>(n));
}

uint64_t Magnitude(int64_t value) {
    // Negating in unsigned arithmetic avoids the overflow that -value would have for the smallest
    // int64_t. For -5 the complement is 4, and adding 1 gives 5.
    return value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
}

// The report's "progress": the float truncated toward zero.
int ProgressValue(float progress) {
    // The negated form also catches NaN, for which both comparisons are false. Converting a value
    // outside the int range would be undefined, so such values become 0; 99.9 becomes 99.
    if (!(progress > -2147483648.0f && progress < 2147483648.0f)) {
        return 0;
    }
    return static_cast<int>(progress);
}

void AddKey(std::string& query, const char* key, const std::string& value) {
    // The key text brings its own '&' and '=' and is added unescaped; only the value is encoded,
    // so it cannot introduce a separator.
    query += key;
    query += EscapeQueryValue(value);
}

}  // namespace

void ReverseChars(char* first, char* last) {
    // Both pointers are inclusive and move towards each other; the middle character of an odd
    // length stays where it is.
    while (first < last) {
        const char c = *first;
        *first++ = *last;
        *last-- = c;
    }
}

std::string IntToString(int value) {
    // The int is widened to 64 bits before its magnitude is taken, so INT_MIN formats correctly as
    // well.
    return FormatDigits(Magnitude(value), value < 0);
}

std::string UInt64ToString(uint64_t value) {
    return FormatDigits(value, false);
}

std::string Int64ToString(int64_t value) {
    return FormatDigits(Magnitude(value), value < 0);
}

std::string EscapeQueryValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
        // characters and index outside kHex. As unsigned values they are copied unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool escape = c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '&' ||
                            c == '+' || c == ';';
        if (escape) {
            out += '%';
            // The high half of the byte comes first: '&' is 0x26 and becomes "%26", so "a b&c" is
            // sent as "a%20b%26c".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

uint64_t DownloadBytesSinceBaseline(ReportResult result, uint64_t totalDownloaded,
                                    bool baselineSet, int64_t baseline) {
    if (result == REPORT_DOWNLOADER_CREATED || !baselineSet) {
        return 0;
    }
    // A negative baseline counts as 0. With a total of 1000, a baseline of 400 gives 600 and one
    // of -1 gives 1000; a total of 300 against 400 gives 0, because the unsigned subtraction would
    // wrap round to a huge number.
    const uint64_t base = baseline > 0 ? static_cast<uint64_t>(baseline) : 0;
    return totalDownloaded > base ? totalDownloaded - base : 0;
}

void SetDownloaderInfoReader(DownloaderInfoReader reader) {
    g_infoReader.store(reader);
}

boost::shared_ptr<tarn::downloader::detial::transfers> GetTransferInfo(KZBT_HANDLE downloader) {
    auto figures = boost::make_shared<tarn::downloader::detial::transfers>();
    // Zeroing first means that a failed read returns a record of zeros, so callers can dereference
    // the pointer without checking for failure.
    std::memset(figures.get(), 0, sizeof *figures);
    KZBT_DownloaderInfo info;
    std::memset(&info, 0, sizeof info);
    // The pointer is loaded once, so the null test and the call see the same reader even if
    // another thread replaces it in between.
    const DownloaderInfoReader reader = g_infoReader.load();
    const int rc = reader ? reader(downloader, &info) : KZBT_GetDownloaderInfo(downloader, &info);
    if (rc != 0) {
        return figures;
    }
    // Negative figures are replaced by 0, since the conversion to unsigned would turn -1 into the
    // largest 64-bit value. Progress is copied as it is; ProgressValue deals with odd values
    // later.
    figures->totalDownloaded = info.downloadedBytes > 0 ? static_cast<uint64_t>(info.downloadedBytes) : 0;
    figures->totalUploaded = info.uploadedBytes > 0 ? static_cast<uint64_t>(info.uploadedBytes) : 0;
    figures->downloadRate = info.downloadSpeed > 0 ? static_cast<uint64_t>(info.downloadSpeed) : 0;
    figures->uploadRate = info.uploadSpeed > 0 ? static_cast<uint64_t>(info.uploadSpeed) : 0;
    figures->progress = info.progress;
    return figures;
}

std::string GetLocalIpAddress() {
    // Winsock may not be started yet in this process (the first report goes
    // out before the kernel starts its session).
    WSADATA wsa;
    // Winsock counts its start-ups, so this call works whether or not it is already running, and
    // the matching WSACleanup leaves other users' sessions alone.
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return std::string();
    }
    std::string address;
    char name[128];
    std::memset(name, 0, sizeof name);
    // One byte less than the buffer is offered, so a name that fills it is still terminated.
    if (gethostname(name, 127) != SOCKET_ERROR) {
        const hostent* host = gethostbyname(name);
        if (host && host->h_addrtype == AF_INET && host->h_addr_list && host->h_addr_list[0]) {
            in_addr first;
            std::memcpy(&first, host->h_addr_list[0], sizeof first);
            // inet_ntoa returns a buffer that belongs to Winsock, so the text is copied into the
            // string before WSACleanup runs.
            if (const char* text = inet_ntoa(first)) {
                address = text;
            }
        }
    }
    WSACleanup();
    return address;
}

std::string GetReportFilePath(KZBT_HANDLE downloader) {
    wchar_t wide[260];
    std::memset(wide, 0, sizeof wide);
    unsigned length = 260;
    if (KZBT_Downloader_GetFilePathName(downloader, 0, wide, &length, 0) != 0) {
        return std::string();
    }
    char narrow[260];
    std::memset(narrow, 0, sizeof narrow);
    // at most 259 bytes, so the last one stays the end of the text; a
    // character the runtime's code page cannot give yields no path
    if (std::wcstombs(narrow, wide, sizeof narrow - 1) == static_cast<size_t>(-1)) {
        return std::string();
    }
    return std::string(narrow);
}

int64_t GetDownloadStartTime() {
    // A function-local static is initialised once, on the first call, even if several threads
    // arrive together; when that call happens therefore decides the start of the measured time.
    static const int64_t start = _time64(nullptr);
    return start;
}

std::string GetProcessFileName() {
    char path[MAX_PATH + 1];
    std::memset(path, 0, sizeof path);
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A return value of MAX_PATH means the path was cut, and its tail would not be the real file
    // name.
    if (n == 0 || n >= MAX_PATH) {
        return std::string();
    }
    // PathFindFileNameA returns a pointer into the local buffer, so the name must be copied before
    // returning.
    return std::string(PathFindFileNameA(path));
}

std::string GetCallerName() {
    return "KZBT_3.6.1";
}

std::string GetReportType() {
    return IntToString(5);
}

bool SendReportRequest(const std::string& query) {
    const std::string url = g_statisticsUrl + query;
    HINTERNET session = InternetOpenA("Browser1.0", INTERNET_OPEN_TYPE_PRECONFIG, nullptr,
                                      nullptr, 0);
    if (!session) {
        return false;
    }
    // This call sends the request and returns once the response headers are available, which is
    // enough to query the status without reading the body.
    HINTERNET request = InternetOpenUrlA(session, url.c_str(), nullptr, 0,
                                         INTERNET_FLAG_NO_CACHE_WRITE, 0);
    if (!request) {
        InternetCloseHandle(session);
        return false;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    // The number flag makes WinINet write a DWORD instead of text. A failed query makes `ok` false
    // without looking at the status.
    const bool ok = HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                   &status, &size, nullptr) &&
                    status == 200;
    // The request was opened from the session, so it is closed before its parent.
    InternetCloseHandle(request);
    InternetCloseHandle(session);
    return ok;
}

bool SendStatisticsReport(ReportResult result, KZBT_HANDLE downloader) {
    std::string query;
    AddKey(query, "userip=", GetLocalIpAddress());
    AddKey(query, "&uid=", GetMachineIdString());
    AddKey(query, "&url=", GetReportFilePath(downloader));
    AddKey(query, "&caller=", GetCallerName());
    AddKey(query, "&type=", GetReportType());
    AddKey(query, "&result=", IntToString(result));

    const auto figures = GetTransferInfo(downloader);
    AddKey(query, "&totaldownloadbytes=", UInt64ToString(figures->totalDownloaded));
    AddKey(query, "&totaluploadbytes=", UInt64ToString(figures->totalUploaded));
    AddKey(query, "&progress=", IntToString(ProgressValue(figures->progress)));
    int64_t baseline = 0;
    const bool baselineSet =
        result != REPORT_DOWNLOADER_CREATED && KZBT_GetDownloadBaseline(&baseline) != 0;
    AddKey(query, "&downloadbytes=",
           UInt64ToString(DownloadBytesSinceBaseline(result, figures->totalDownloaded,
                                                     baselineSet, baseline)));
    // Uploads have no baseline, so this repeats the total already sent as "totaluploadbytes".
    AddKey(query, "&uploadbytes=", UInt64ToString(figures->totalUploaded));
    AddKey(query, "&downloadspeed=", UInt64ToString(figures->downloadRate));
    AddKey(query, "&uploadspeed=", UInt64ToString(figures->uploadRate));

    // The first report with a downloader starts the clock: the start time is
    // fixed before the current time is read, so that report gives 0.
    int64_t downloadTime = 0;
    // A report without a downloader sends 0 and does not start the clock, so an early program
    // event does not lengthen later download times.
    if (downloader) {
        const int64_t start = GetDownloadStartTime();
        downloadTime = _time64(nullptr) - start;
    }
    AddKey(query, "&downloadtime=", Int64ToString(downloadTime));
    // The three source counters are asked for by source alone, without the downloader handle, so
    // they are read even when it is null.
    AddKey(query, "&p2pdownloadbytes=",
           UInt64ToString(static_cast<uint64_t>(KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2P))));
    AddKey(query, "&p2spdownloadbytes=",
           UInt64ToString(static_cast<uint64_t>(KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2SP))));
    AddKey(query, "&utpdownloadbytes=",
           UInt64ToString(static_cast<uint64_t>(KZBT_GetSourceDownloadBytes(KZBT_SOURCE_UTP))));
    AddKey(query, "&processName=", GetProcessFileName());
    return SendReportRequest(query);
}

void StatisticsStateCallback(int event, KZBT_HANDLE downloader) {
    // The event number is passed on as the result code and the outcome is dropped. The kernel
    // thread making the callback waits until the request has finished.
    SendStatisticsReport(event, downloader);
}
