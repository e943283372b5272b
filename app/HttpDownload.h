// HTTP file downloads over WinINet: into a temporary file that a later call
// resumes, over a target file, and with retries.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// Result codes of the downloads besides 0 (success), Win32 / WinINet error
// numbers and HTTP status codes of 400 and above.
enum {
    HTTPDL_NO_CONTENT_LENGTH = 9527,  // no Content-Length, or not above 0
    HTTPDL_SHORT_READ = 9528,         // the body ended before Content-Length bytes
    HTTPDL_OVERRUN = 9529,            // more bytes than Content-Length
    HTTPDL_PARTIAL_TOO_LARGE = 9531,  // the temporary file is larger than Content-Length
    HTTPDL_NO_BUFFER = 9532,          // the read buffer could not be allocated
};

// Every download takes an optional stop event (NULL: none). Once it is set,
// the download ends at its next step with ERROR_CANCELLED: before the next
// read, instead of the next attempt, or in the pause between two attempts.

// Called with the completed fraction (0 to 1); may be empty.
using DownloadProgressCallback = std::function<void(double)>;

// Downloads `url` into `tempFile`, appending to what the file already holds
// (a partial file is resumed). An empty `tempFile` gets a new file in the
// temporary folder and its name written back. The file stays on disk
// whatever the result. `timeoutSeconds` bounds connects, sends and reads.
int DownloadUrlToFile(const std::string& url, std::string& tempFile,
                      DownloadProgressCallback progress, int timeoutSeconds,
                      HANDLE stop = nullptr);

// DownloadUrlToFile, then replaces `target` by the temporary file.
int DownloadUrlToTarget(const std::string& url, const std::string& target,
                        std::string& tempFile, DownloadProgressCallback progress,
                        int timeoutSeconds, HANDLE stop = nullptr);

// Up to 10 attempts of DownloadUrlToTarget (60-second time-outs, 3 s pause
// after each failure), each resuming the same temporary file; after the last
// failure the temporary file is deleted and the last result returned. A
// stopped download deletes it too: nothing resumes it later.
int DownloadUrlWithRetry(const std::string& url, const std::string& target,
                         DownloadProgressCallback progress, HANDLE stop = nullptr);
