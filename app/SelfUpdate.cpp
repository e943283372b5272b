/*
 * Replaces an executable on disk while a second copy of it does the work. The path and
 * command-line helpers check lengths before they store a result, so a false return leaves the
 * output string untouched. RunSelfUpdate strings the steps together: derive the paths, move the
 * target aside, probe, download, verify, and then keep the new file or put the backup back. It
 * starts nothing itself; the SelfUpdateOutcome tells the caller what to show, log and launch
 * through StartUpdateProcess.
 */
#include "SelfUpdate.h"

#include <windows.h>

#include <vector>

#ifndef GLOG_NO_ABBREVIATED_SEVERITIES
#define GLOG_NO_ABBREVIATED_SEVERITIES
#endif
#include <glog/logging.h>

#include "HttpDownload.h"
#include "common.h"

namespace {

const wchar_t kUpdateFailedText[] = L"更新下载失败...";
const wchar_t kUpdatedText[] = L"更新成功...";

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring Join(const wchar_t* marker, const std::wstring& argument) {
    return std::wstring(marker) + L";" + argument;
}

}  // namespace

bool GetRunningExecutablePath(std::wstring* path) {
    wchar_t buffer[kExecutablePathMax + 2] = L"";
    const DWORD length = GetModuleFileNameW(nullptr, buffer, kExecutablePathMax + 2);
    // A truncated path makes GetModuleFileNameW return the buffer size, 261, so this one
    // comparison rejects both truncated paths and complete ones of 260 characters.
    if (length == 0 || length > kExecutablePathMax) {
        return false;
    }
    path->assign(buffer, length);
    return true;
}

bool MakeSideCopyPath(const std::wstring& exePath, std::wstring* sidePath) {
    std::wstring side = exePath + L".bin";
    // The suffix takes 4 characters, so an executable path of up to 254 characters passes.
    if (exePath.empty() || side.size() > kSideCopyPathMax) {
        return false;
    }
    *sidePath = side;
    return true;
}

bool MakeSideCopy(const std::wstring& exePath, std::wstring* sidePath) {
    if (!MakeSideCopyPath(exePath, sidePath)) {
        return false;
    }
    // The result of the delete is not needed: if the old copy survives, the TRUE passed to
    // CopyFileW makes the copy fail instead of overwriting it.
    if (Exists(*sidePath)) {
        DeleteFileW(sidePath->c_str());
    }
    return CopyFileW(exePath.c_str(), sidePath->c_str(), TRUE) != FALSE;
}

bool MakeUpdatePaths(const std::wstring& copyPath, std::wstring* target, std::wstring* backup) {
    // Drive, folder and file name of the copy: its path up to the last '.'
    // of its last component.
    const size_t nameStart = copyPath.find_last_of(L"\\/:");
    // For "C:\a\X.exe.bin" first is 5 and the last dot is at 10, so the target is the first ten
    // characters, "C:\a\X.exe". For "C:\a.b\X" the only dot, at 4, lies before first, 7, and the
    // path is refused.
    const size_t first = nameStart == std::wstring::npos ? 0 : nameStart + 1;
    const size_t dot = copyPath.rfind(L'.');
    if (dot == std::wstring::npos || dot <= first) {
        // No extension, or a name that is only one ("...\.bin"): the target
        // would be the copy itself, or a folder.
        return false;
    }
    std::wstring base = copyPath.substr(0, dot);
    std::wstring bak = base + L".bak";
    // The backup is four characters longer than the target, so this check bounds both.
    if (bak.size() > kExecutablePathMax) {
        return false;
    }
    *target = base;
    *backup = bak;
    return true;
}

bool MakeBinStartCommandLine(const std::wstring& url, std::wstring* commandLine) {
    std::wstring line = Join(L"bin_start", url);
    // "bin_start;" takes 10 characters, which leaves 501 for the URL here; RunSelfUpdate applies
    // its own, lower limit of kUpdateUrlMax.
    if (line.size() > kCommandLineMax) {
        return false;
    }
    *commandLine = line;
    return true;
}

std::wstring MakeUpdateFailedCommandLine() {
    return Join(L"updateFailed", L"start");
}

bool RestoreUpdateBackup(const std::wstring& target, const std::wstring& backup) {
    // DeleteFileW refuses a read-only file, so the attributes are cleared first. MoveFileW does
    // not replace an existing file, so a target that could not be deleted shows up as a false
    // return.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(target.c_str());
    return MoveFileW(backup.c_str(), target.c_str()) != FALSE;
}

bool StartUpdateProcess(const std::wstring& app, const std::wstring& commandLine) {
    // CreateProcessW may write into the command line: give it a copy.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    // The iterator range leaves out the terminating zero that CreateProcessW relies on to find the
    // end of the text.
    line.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return false;
    }
    // Closing these handles does not end the new process; it only gives up this process's
    // references to it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

SelfUpdateOutcome RunSelfUpdate(const std::wstring& copyPath, const std::wstring& url,
                                const UpdateDownloader& download) {
    SelfUpdateOutcome out;
    // The failure text is set first, so each early return already carries it; only the verified
    // path replaces it.
    out.statusText = kUpdateFailedText;
    std::wstring backup;
    if (!MakeUpdatePaths(copyPath, &out.target, &backup)) {
        out.logLine = "Update target path cannot be made!";
        return out;
    }

    // MoveFileW fails when its destination exists, so a backup left by an earlier run has to go
    // before the target can take that name.
    if (Exists(backup)) {
        SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(backup.c_str());
    }
    if (!MoveFileW(out.target.c_str(), backup.c_str())) {
        out.logLine = "MoveFile failed!";
        return out;
    }

    // The write test: can the new downloader be put where the old one was?
    HANDLE probe = CreateFileW(out.target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    // Nothing has been written yet, so a plain move back is enough. This exit leaves logLine null
    // and restart false.
    if (probe == INVALID_HANDLE_VALUE) {
        MoveFileW(backup.c_str(), out.target.c_str());
        return out;
    }
    // The probe was opened with share mode 0, so the download could not open the file for writing
    // while this handle exists. The empty file stays at the target.
    CloseHandle(probe);

    // A URL the copy's buffer cannot hold is refused, never cut to some
    // other address.
    if (url.size() <= kUpdateUrlMax) {
        out.downloadResult = download(ToNarrow(url), ToNarrow(out.target));
    } else {
        LOG(WARNING) << "Update URL refused: " << url.size() << " characters, at most "
                     << kUpdateUrlMax;
    }
    // A refused URL leaves downloadResult at -1, so it skips verification and ends in the same
    // restore path as a failed download.
    if (out.downloadResult == 0) {
        out.verifyResult = VerifyUpdateFileAgainst(out.target, copyPath);
    }
    // On success commandLine stays empty and the backup is left on disk.
    if (out.downloadResult == 0 && out.verifyResult == UPDATE_VERIFY_OK) {
        out.statusText = kUpdatedText;
        out.logLine = "Update download success...new DoZivuvidovi.exe will be started!";
        out.updated = true;
        out.restart = true;
        return out;
    }

    out.logLine = "WriteFile failed!";
    if (RestoreUpdateBackup(out.target, backup)) {
        out.commandLine = MakeUpdateFailedCommandLine();
        out.restart = true;
    } else {
        // What now lies at the target is the refused download or the empty
        // write test: it must not be started.
        LOG(ERROR) << "The backup " << ToNarrow(backup, CP_UTF8) << " could not be moved back to "
                   << ToNarrow(out.target, CP_UTF8) << " (error " << GetLastError()
                   << "); nothing is restarted";
    }
    return out;
}

SelfUpdateOutcome RunSelfUpdate(const std::wstring& copyPath, const std::wstring& url) {
    return RunSelfUpdate(copyPath, url, [](const std::string& u, const std::string& target) {
        return DownloadUrlWithRetry(u, target, DownloadProgressCallback());
    });
}
