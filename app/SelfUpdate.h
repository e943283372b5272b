// The steps of the self-update that need no window. A normal start that
// learns of a newer version copies its executable X.exe to X.exe.bin and
// starts that copy with "bin_start;URL". The copy moves X.exe aside to
// X.exe.bak, downloads the new X.exe, checks its signature, and restarts
// X.exe: with an empty command line after a good update, or from the
// restored backup with "updateFailed;start".
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "UpdateVerify.h"

// The longest paths and texts the processes hand each other, in characters.
constexpr size_t kExecutablePathMax = 259;  // the running executable's path
constexpr size_t kSideCopyPathMax = 258;    // X.exe.bin
constexpr size_t kCommandLineMax = 511;     // "bin_start;URL"
constexpr size_t kUpdateUrlMax = 260;       // the URL the copy takes

// The running executable's full path; false when it cannot be had or is
// longer than kExecutablePathMax.
bool GetRunningExecutablePath(std::wstring* path);

// "%s.bin" of `exePath`; false (and nothing stored) when it would be longer
// than kSideCopyPathMax.
bool MakeSideCopyPath(const std::wstring& exePath, std::wstring* sidePath);

// The side copy of the version check: deletes a stale copy, then copies
// `exePath` there (never over an existing file). False when the path does
// not fit or the copy fails. `sidePath` receives the path either way when
// it fits.
bool MakeSideCopy(const std::wstring& exePath, std::wstring* sidePath);

// From the copy's own path ("...\X.exe.bin"): the target, the path without
// its last extension ("...\X.exe"), and the backup, the target followed by
// ".bak". False when the path has no file name before its last extension
// (the target would be the copy itself) or a result would be longer than
// kExecutablePathMax.
bool MakeUpdatePaths(const std::wstring& copyPath, std::wstring* target, std::wstring* backup);

// "bin_start;URL", the command line of the side copy; false when it would
// be longer than kCommandLineMax (a URL is never cut).
bool MakeBinStartCommandLine(const std::wstring& url, std::wstring* commandLine);

// "updateFailed;start", the command line of a restart after a failed update.
std::wstring MakeUpdateFailedCommandLine();

// Puts the backup back: deletes `target` (whatever its attributes) and
// moves `backup` to it. False when the backup could not be moved back.
bool RestoreUpdateBackup(const std::wstring& target, const std::wstring& backup);

// CreateProcessW of `app` with exactly `commandLine` as its whole command
// line, no inherited handles, this process's environment and folder. The
// new process's handles are closed. False when it could not be started.
bool StartUpdateProcess(const std::wstring& app, const std::wstring& commandLine);

// The download step of the copy: the URL and target path in the ANSI code
// page; 0 for success, as DownloadUrlWithRetry.
using UpdateDownloader = std::function<int(const std::string& url, const std::string& target)>;

// What the copy's update sequence came to. The caller shows `statusText`,
// logs `logLine` when it is set, and, when `restart` is set, starts
// `target` with `commandLine` (StartUpdateProcess) and ends its process.
struct SelfUpdateOutcome {
    const wchar_t* statusText = nullptr;
    const char* logLine = nullptr;
    bool restart = false;
    std::wstring target;
    std::wstring commandLine;
    bool updated = false;          // the new downloader is in place and verified
    int downloadResult = -1;       // the download's result; -1 when it did not run
    UpdateVerifyResult verifyResult = UPDATE_VERIFY_NO_FILE;  // when downloadResult is 0
};

// The copy's whole sequence after its first status text: the paths, the
// stale backup deleted, the target moved to the backup, the write test, the
// download of `url` over the target with `download`, the signature check
// against `copyPath` (the running copy itself), and on any failure after
// the move the backup put back. Nothing is started here.
SelfUpdateOutcome RunSelfUpdate(const std::wstring& copyPath, const std::wstring& url,
                                const UpdateDownloader& download);

// The same with DownloadUrlWithRetry as the download.
SelfUpdateOutcome RunSelfUpdate(const std::wstring& copyPath, const std::wstring& url);
