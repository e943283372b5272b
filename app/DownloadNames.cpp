#include "DownloadNames.h"

#ifndef GLOG_NO_ABBREVIATED_SEVERITIES
#define GLOG_NO_ABBREVIATED_SEVERITIES
#endif
#include <glog/logging.h>

#include "common.h"

namespace {

std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to) {
    // The search resumes after the inserted text, so a replacement is never replaced again. `from`
    // must not be empty, since an empty string is found at every position and the loop would not
    // end.
    for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

bool GetZipName(const std::wstring& torrentUrl, std::wstring* zipName) {
    const size_t slash = torrentUrl.rfind(L'/');
    if (slash == std::wstring::npos) {
        zipName->clear();
        return false;
    }
    *zipName = torrentUrl.substr(slash + 1);
    return true;
}

bool IsSafeZipName(const std::wstring& zipName) {
    if (zipName.empty() || zipName.find_first_of(L"\\/:") != std::wstring::npos) {
        return false;
    }
    return zipName.find_first_not_of(L'.') != std::wstring::npos;
}

bool MakeZipPath(const std::wstring& workDir, const std::wstring& zipName, std::wstring* path) {
    *path = workDir + L"\\" + zipName;
    return path->size() <= kZipPathMax;
}

std::wstring MakeTorrentPath(const std::wstring& zipPath) {
    return ReplaceAll(zipPath, L".zip", L".torrent");
}

std::wstring MakeBaseName(const std::wstring& zipName) {
    // Without ".zip" find gives npos, and substr then takes the whole name.
    return zipName.substr(0, zipName.find(L".zip"));
}

bool MakeResumeFilePath(const std::wstring& workDir, const std::wstring& baseName,
                        std::wstring* path) {
    *path = workDir + L"\\" + baseName + L".twbt";
    return path->size() <= kResumePathMax;
}

bool MakeSavedPath(const std::wstring& downloadDir, const std::wstring& torrentPath,
                   std::wstring* path) {
    const size_t slash = torrentPath.rfind(L'\\');
    const std::wstring name =
        ReplaceAll(slash == std::wstring::npos ? torrentPath : torrentPath.substr(slash + 1),
                   L".torrent", L"");
    // An empty folder does not count as ending with a slash, so the result is then a backslash
    // followed by the name.
    const bool endsWithSlash = !downloadDir.empty() && downloadDir.back() == L'\\';
    *path = downloadDir + (endsWithSlash ? L"" : L"\\") + name;
    return path->size() <= kSavedPathMax;
}

PackageNameResult MakePackageFileNames(const std::wstring& workDir, const std::wstring& torrentUrl,
                                       const std::wstring& downloadDir, PackageFileNames* names) {
    *names = PackageFileNames();
    if (!GetZipName(torrentUrl, &names->zipName)) {
        LOG(ERROR) << "File error, no '/'.";
        return PACKAGE_NAMES_NO_SLASH;
    }
    if (!IsSafeZipName(names->zipName)) {
        LOG(ERROR) << "File error, the torrent name (" << ToNarrow(names->zipName)
                   << ") would leave the work folder.";
        return PACKAGE_NAMES_UNSAFE;
    }
    bool fits = MakeZipPath(workDir, names->zipName, &names->zipPath);
    names->torrentPath = MakeTorrentPath(names->zipPath);
    names->baseName = MakeBaseName(names->zipName);
    // The call stands before `&& fits` so that it runs, and fills its path, even when an earlier
    // path was too long.
    fits = MakeResumeFilePath(workDir, names->baseName, &names->resumePath) && fits;
    fits = MakeSavedPath(downloadDir, names->torrentPath, &names->savedPath) && fits;
    if (!fits) {
        LOG(ERROR) << "File error, the path of " << ToNarrow(names->zipName) << " is too long.";
        // The names are left filled in here, so callers must go by the result and not by whether a
        // path is empty.
        return PACKAGE_NAMES_TOO_LONG;
    }
    return PACKAGE_NAMES_OK;
}
