/*
 * Fetches a URL over WinINet into a file in three layers, each calling the one below. The lowest
 * appends to a temporary file and resumes behind the bytes already there, the middle one moves the
 * finished file over the target, and the top one repeats both with pauses. What links the attempts
 * is the temporary file's name, passed by reference, and its size on disk, which is the resume
 * position. Content-Length decides when a download is complete, so a reply without it is refused.
 * Results travel up as one int in which 0 means success.
 */
#include "HttpDownload.h"

#include <windows.h>
#include <shlwapi.h>
#include <wininet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ScopeGuard.h"

namespace {

const DWORD kBufferSize = 4096;

// Polls with a zero wait, so it doesn't block; a null handle counts as not stopped. The event has
// to stay signalled after a wait, because DownloadUrlWithRetry looks at it again after an attempt
// has seen it.
bool Stopped(HANDLE stop) {
    return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

void SetTimeouts(HINTERNET handle, int timeoutSeconds) {
    DWORD ms = static_cast<DWORD>(timeoutSeconds) * 1000;
    const DWORD options[] = {
        INTERNET_OPTION_CONNECT_TIMEOUT,   INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT,
        INTERNET_OPTION_CONTROL_SEND_TIMEOUT, INTERNET_OPTION_DATA_SEND_TIMEOUT,
        INTERNET_OPTION_DATA_RECEIVE_TIMEOUT,
    };
    // A refused option is ignored, and the request goes on with the value it had. 60 seconds
    // arrive here as 60000 ms.
    for (DWORD option : options) {
        InternetSetOptionW(handle, option, &ms, sizeof(ms));
    }
}

// The response's status code; 0 when it cannot be read.
int QueryStatus(HINTERNET request) {
    char text[32];
    // If the query fails, the zero fill leaves an empty string, which converts to 0 and so passes
    // the callers' test for 400 and above.
    std::memset(text, 0, sizeof(text));
    DWORD len = sizeof(text);
    HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, text, &len, nullptr);
    return StrToIntA(text);
}

// The response's Content-Length; 0 when it is missing or not a number.
LONGLONG QueryContentLength(HINTERNET request) {
    char text[32];
    std::memset(text, 0, sizeof(text));
    DWORD len = sizeof(text);
    HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &len, nullptr);
    LONGLONG value = 0;
    // Parsed as 64 bits, so lengths of 2 GiB and more keep their value.
    if (!StrToInt64ExA(text, STIF_DEFAULT, &value)) {
        value = 0;
    }
    return value;
}

// Where WinINet cannot move its read position (it cannot for partial files
// of 2 GiB or more, and some implementations cannot at all), the rest of
// the file is asked for with a Range request on a new request handle.
// `skip` receives the number of leading body bytes to drop, for a server
// that answers with the whole file. Returns 0 or a result code.
int ReopenFromOffset(HINTERNET session, const std::string& url, HINTERNET& request,
                     LONGLONG offset, LONGLONG length, int timeoutSeconds, LONGLONG* skip) {
    InternetCloseHandle(request);
    // The caller's guard sees this same variable: a closed handle left in it could be closed a
    // second time.
    request = nullptr;
    char headers[64];
    std::snprintf(headers, sizeof(headers), "Range: bytes=%lld-\r\n",
                  static_cast<long long>(offset));
    // A header length of -1 lets WinINet measure the string. The reload and no-cache flags keep a
    // cached copy from answering in place of the server.
    request = InternetOpenUrlA(session, url.c_str(), headers, static_cast<DWORD>(-1),
                               INTERNET_FLAG_RAW_DATA | INTERNET_FLAG_RELOAD |
                                   INTERNET_FLAG_NO_CACHE_WRITE,
                               0);
    if (!request) {
        return static_cast<int>(GetLastError());
    }
    SetTimeouts(request, timeoutSeconds);
    const int status = QueryStatus(request);
    if (status >= 400) {
        return status;
    }
    const LONGLONG bodyLength = QueryContentLength(request);
    if (status == 206) {
        char range[96];
        std::memset(range, 0, sizeof(range));
        DWORD len = sizeof(range) - 1;
        long long first = -1, last = -1, total = -1;
        // The part must be exactly the missing tail of a file of the same length. With offset 1000
        // and length 5000 that is "bytes 1000-4999/5000" and a Content-Length of 4000; otherwise
        // bytes of a changed file could be appended to the old ones.
        if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_RANGE, range, &len, nullptr) ||
            std::sscanf(range, "bytes %lld-%lld/%lld", &first, &last, &total) != 3 ||
            first != offset || last != length - 1 || total != length ||
            bodyLength != length - offset) {
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        }
        *skip = 0;
        return 0;
    }
    // The server ignored the range and sends the whole file again.
    if (bodyLength != length) {
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    }
    *skip = offset;
    return 0;
}

}  // namespace

// Opens the URL, learns the length, opens or creates the temporary file, lines up the read
// position with the file's end and then copies block by block. The guards close the handles on
// each return, and the partial file stays for the next call.
int DownloadUrlToFile(const std::string& url, std::string& tempFile,
                      DownloadProgressCallback progress, int timeoutSeconds, HANDLE stop) {
    if (Stopped(stop)) {
        return ERROR_CANCELLED;
    }
    HINTERNET session = InternetOpenW(L"HTTPDOWNLOAD", INTERNET_OPEN_TYPE_DIRECT, nullptr,
                                      nullptr, 0);
    ScopeGuard sessionGuard([session] { InternetCloseHandle(session); });
    if (!session) {
        sessionGuard.Dismiss();
        return static_cast<int>(GetLastError());
    }

    HINTERNET request = InternetOpenUrlA(session, url.c_str(), nullptr, 0,
                                         INTERNET_FLAG_RAW_DATA, 0);
    // By reference: a resume may replace the request handle.
    ScopeGuard requestGuard([&request] {
        if (request) {
            InternetCloseHandle(request);
        }
    });
    if (!request) {
        requestGuard.Dismiss();
        return static_cast<int>(GetLastError());
    }
    SetTimeouts(request, timeoutSeconds);

    const int status = QueryStatus(request);
    if (status >= 400) {
        return status;
    }
    const LONGLONG length = QueryContentLength(request);
    if (length <= 0) {
        return HTTPDL_NO_CONTENT_LENGTH;
    }

    if (tempFile.empty()) {
        char folder[MAX_PATH + 1] = {};
        char name[MAX_PATH + 1] = {};
        // With a unique number of 0, GetTempFileNameA also creates the file, empty, so the size
        // read below is 0 and the download starts at the first byte.
        if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "http", 0, name) == 0) {
            return static_cast<int>(GetLastError());
        }
        tempFile = name;
    }

    // OPEN_ALWAYS keeps existing content; a mode that truncates would lose the part to be resumed.
    HANDLE file = CreateFileA(tempFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ScopeGuard fileGuard([file] { CloseHandle(file); });
    if (file == INVALID_HANDLE_VALUE) {
        fileGuard.Dismiss();
        return static_cast<int>(GetLastError());
    }

    LARGE_INTEGER fileSize;
    LONGLONG existing = GetFileSizeEx(file, &fileSize) ? fileSize.QuadPart : 0;
    if (existing > length) {
        return HTTPDL_PARTIAL_TOO_LARGE;
    }

    LONGLONG skip = 0;
    if (existing > 0) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        if (!SetFilePointerEx(file, zero, nullptr, FILE_END)) {
            return static_cast<int>(GetLastError());
        }
        // A complete file needs no read position: nothing more is read.
        if (existing < length) {
            // InternetSetFilePointer gets the distance as a signed 32-bit LONG, so a larger offset
            // would turn negative in the cast.
            const bool fits = existing <= 0x7fffffffLL;
            if (!fits || InternetSetFilePointer(request, static_cast<LONG>(existing), nullptr,
                                                FILE_BEGIN, 0) == INVALID_SET_FILE_POINTER) {
                if (const int rc = ReopenFromOffset(session, url, request, existing, length,
                                                    timeoutSeconds, &skip)) {
                    return rc;
                }
            }
        }
    }

    char* buffer = static_cast<char*>(std::malloc(kBufferSize));
    ScopeGuard bufferGuard([buffer] { std::free(buffer); });
    if (!buffer) {
        bufferGuard.Dismiss();
        return HTTPDL_NO_BUFFER;
    }

    LONGLONG position = existing;
    if (position >= length) {
        return 0;
    }
    for (;;) {
        if (Stopped(stop)) {
            return ERROR_CANCELLED;
        }
        std::memset(buffer, 0, kBufferSize);
        // Only what has arrived is read: WinINet may otherwise wait for a
        // whole buffer, and a slow server's bytes would keep a stop unseen.
        DWORD available = 0;
        if (!InternetQueryDataAvailable(request, &available, 0, 0)) {
            return static_cast<int>(GetLastError());
        }
        if (Stopped(stop)) {
            return ERROR_CANCELLED;
        }
        // With 1500 bytes waiting 1500 are asked for, with 9000 only 4096. When 0 are reported a
        // full buffer is asked for, and the read itself shows whether the body has ended.
        const DWORD want = available > 0 && available < kBufferSize ? available : kBufferSize;
        DWORD got = 0;
        if (!InternetReadFile(request, buffer, want, &got)) {
            return static_cast<int>(GetLastError());
        }
        if (got == 0) {
            return HTTPDL_SHORT_READ;
        }
        const char* data = buffer;
        // Drops the bytes the file already holds when the server resent everything. With skip 5000
        // and reads of 4096, the first read is dropped whole and leaves 904; the second loses 904
        // bytes and keeps 3192.
        if (skip > 0) {
            const DWORD dropped = skip < got ? static_cast<DWORD>(skip) : got;
            skip -= dropped;
            data += dropped;
            got -= dropped;
        }
        DWORD done = 0;
        while (done < got) {
            DWORD written = 0;
            if (!WriteFile(file, data + done, got - done, &written, nullptr)) {
                return static_cast<int>(GetLastError());
            }
            done += written;
        }
        position += got;
        if (position > length) {
            return HTTPDL_OVERRUN;
        }
        // Returns without reporting 1.0, since the target isn't in place yet; DownloadUrlToTarget
        // reports it after the move.
        if (position == length) {
            return 0;
        }
        if (progress) {
            progress(static_cast<double>(position) / static_cast<double>(length));
        }
    }
}

int DownloadUrlToTarget(const std::string& url, const std::string& target,
                        std::string& tempFile, DownloadProgressCallback progress,
                        int timeoutSeconds, HANDLE stop) {
    if (const int rc = DownloadUrlToFile(url, tempFile, progress, timeoutSeconds, stop)) {
        return rc;
    }
    // A read-only target could not be deleted. Both results are ignored because the target may not
    // exist; if an old one survives, MoveFileA fails on it and that error is returned.
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(target.c_str());
    if (!MoveFileA(tempFile.c_str(), target.c_str())) {
        return static_cast<int>(GetLastError());
    }
    if (progress) {
        progress(1.0);
    }
    return 0;
}

int DownloadUrlWithRetry(const std::string& url, const std::string& target,
                         DownloadProgressCallback progress, HANDLE stop) {
    // Empty for the first attempt, which fills in the name; later attempts pass the same name and
    // so continue the same file.
    std::string tempFile;
    int rc = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        rc = DownloadUrlToTarget(url, target, tempFile, progress, 60, stop);
        if (rc == 0) {
            return 0;
        }
        if (!stop) {
            Sleep(3000);
        } else if (WaitForSingleObject(stop, 3000) == WAIT_OBJECT_0) {
            rc = ERROR_CANCELLED;  // no further attempt
            break;
        }
    }
    DeleteFileA(tempFile.c_str());
    return rc;
}
