// The local names of one package file, from the work folder W (zips,
// torrents and resume files), the save folder and the file's torrent URL:
//
//   zip name       the URL's text after its last '/' (a query string stays)
//   zip path       W\<zip name>, at most 260 characters
//   torrent path   the zip path with every ".zip" replaced by ".torrent"
//   base name      the zip name cut at its first ".zip"
//   resume path    W\<base name>.twbt, at most 260 characters
//   saved path     the save folder joined with the torrent file's name
//                  without ".torrent", at most 259 characters
//
// A name that does not fit is refused, never cut: a cut name would name
// another file.
#pragma once

#include <string>

constexpr size_t kZipPathMax = 260;
constexpr size_t kResumePathMax = 260;
constexpr size_t kSavedPathMax = 259;

// The zip name; false when the URL has no '/'.
bool GetZipName(const std::wstring& torrentUrl, std::wstring* zipName);

// True when a zip name stays inside the folder it is joined to: it is not
// empty, holds no '\\', '/' or ':' and is not made of dots only ("..").
bool IsSafeZipName(const std::wstring& zipName);

// "%s\\%s" of the work folder and the zip name; false when longer than 260.
bool MakeZipPath(const std::wstring& workDir, const std::wstring& zipName, std::wstring* path);

// The zip path with every ".zip" (case-sensitive) replaced by ".torrent".
std::wstring MakeTorrentPath(const std::wstring& zipPath);

// The zip name up to its first ".zip"; the whole name when it has none.
std::wstring MakeBaseName(const std::wstring& zipName);

// "%s\\%s.twbt" of the work folder and the base name; false when longer
// than 260.
bool MakeResumeFilePath(const std::wstring& workDir, const std::wstring& baseName,
                        std::wstring* path);

// The save folder joined with the torrent path's text after its last
// backslash, every ".torrent" removed; without a doubled backslash when the
// folder ends with one. False when longer than 259.
bool MakeSavedPath(const std::wstring& downloadDir, const std::wstring& torrentPath,
                   std::wstring* path);

// Every name of one package file.
struct PackageFileNames {
    std::wstring zipName;
    std::wstring zipPath;
    std::wstring torrentPath;
    std::wstring baseName;
    std::wstring resumePath;
    std::wstring savedPath;
};

enum PackageNameResult {
    PACKAGE_NAMES_OK = 0,
    PACKAGE_NAMES_NO_SLASH,  // the torrent URL has no '/'
    PACKAGE_NAMES_UNSAFE,    // the zip name would leave the work folder
    PACKAGE_NAMES_TOO_LONG,  // a path does not fit its limit
};

// All names at once, before anything is downloaded, so that a file whose
// names cannot be made is skipped as a whole. Each failure writes one log
// line ("File error, no '/'." for a URL without '/').
PackageNameResult MakePackageFileNames(const std::wstring& workDir, const std::wstring& torrentUrl,
                                       const std::wstring& downloadDir, PackageFileNames* names);
