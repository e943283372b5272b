// The local names of a package file: zip, torrent, base and resume-file
// names in the work folder and the saved path in the save folder, with
// their length limits and the names that would leave the work folder.

#include <gtest/gtest.h>

#include <string>

#include "DownloadNames.h"

namespace {

struct NameCase {
    const char* what;
    std::wstring url;
    std::wstring downloadDir;
    PackageNameResult result;
    std::wstring zipPath, torrentPath, baseName, resumePath, savedPath;
};

const std::wstring W = L"C:\\temp\\RKDownloader";

TEST(DownloadNames, Rules) {
    const NameCase cases[] = {
        {"plain", L"http://h/t/Game.exe.zip", L"D:\\Games", PACKAGE_NAMES_OK,
         W + L"\\Game.exe.zip", W + L"\\Game.exe.torrent", L"Game.exe", W + L"\\Game.exe.twbt",
         L"D:\\Games\\Game.exe"},
        {"save folder ending in a backslash", L"http://h/a.pak.zip", L"D:\\", PACKAGE_NAMES_OK,
         W + L"\\a.pak.zip", W + L"\\a.pak.torrent", L"a.pak", W + L"\\a.pak.twbt",
         L"D:\\a.pak"},
        {"a query string stays part of the zip name", L"http://h/a.zip?v=2", L"D:\\G",
         PACKAGE_NAMES_OK, W + L"\\a.zip?v=2", W + L"\\a.torrent?v=2", L"a",
         W + L"\\a.twbt", L"D:\\G\\a?v=2"},
        {"every .zip is replaced, the base name cut at the first", L"http://h/x.zip.zip",
         L"D:\\G", PACKAGE_NAMES_OK, W + L"\\x.zip.zip", W + L"\\x.torrent.torrent", L"x",
         W + L"\\x.twbt", L"D:\\G\\x"},
        {"no .zip at all", L"http://h/plain.torrent", L"D:\\G", PACKAGE_NAMES_OK,
         W + L"\\plain.torrent", W + L"\\plain.torrent", L"plain.torrent",
         W + L"\\plain.torrent.twbt", L"D:\\G\\plain"},
        {"upper-case .ZIP is not replaced", L"http://h/A.ZIP", L"D:\\G", PACKAGE_NAMES_OK,
         W + L"\\A.ZIP", W + L"\\A.ZIP", L"A.ZIP", W + L"\\A.ZIP.twbt", L"D:\\G\\A.ZIP"},
        {"no '/'", L"Game.exe.zip", L"D:\\G", PACKAGE_NAMES_NO_SLASH},
        {"empty URL", L"", L"D:\\G", PACKAGE_NAMES_NO_SLASH},
        {"URL ending in '/'", L"http://h/t/", L"D:\\G", PACKAGE_NAMES_UNSAFE},
        {"a backslash in the name", L"http://h/..\\..\\evil.zip", L"D:\\G", PACKAGE_NAMES_UNSAFE},
        {"a drive in the name", L"http://h/C:evil.zip", L"D:\\G", PACKAGE_NAMES_UNSAFE},
        {"a parent step", L"http://h/..", L"D:\\G", PACKAGE_NAMES_UNSAFE},
        {"dots only", L"http://h/...", L"D:\\G", PACKAGE_NAMES_UNSAFE},
        {"dots inside a name are fine", L"http://h/a..b.zip", L"D:\\G", PACKAGE_NAMES_OK,
         W + L"\\a..b.zip", W + L"\\a..b.torrent", L"a..b", W + L"\\a..b.twbt", L"D:\\G\\a..b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackageFileNames names;
        ASSERT_EQ(c.result, MakePackageFileNames(W, c.url, c.downloadDir, &names));
        if (c.result != PACKAGE_NAMES_OK) {
            continue;
        }
        EXPECT_EQ(c.zipPath, names.zipPath);
        EXPECT_EQ(c.torrentPath, names.torrentPath);
        EXPECT_EQ(c.baseName, names.baseName);
        EXPECT_EQ(c.resumePath, names.resumePath);
        EXPECT_EQ(c.savedPath, names.savedPath);
    }
}

TEST(DownloadNames, TheWorkFolderMayHoldDotZipToo) {
    // Every ".zip" of the whole path is replaced, the work folder's too.
    EXPECT_EQ(L"C:\\w.torrent\\a.torrent", MakeTorrentPath(L"C:\\w.zip\\a.zip"));
}

// A name of exactly `limit` characters is kept; one more is refused, not cut.
TEST(DownloadNames, LengthLimits) {
    const std::wstring url = L"http://h/";
    struct Case {
        const char* what;
        std::wstring workDir;
        std::wstring zipName;
        std::wstring downloadDir;
        PackageNameResult result;
    };
    // Zip path: W + '\\' + name, at most 260.
    const std::wstring w = L"C:\\w";  // 4 characters
    // (".zip" early, so that the base name and the saved path stay short)
    const std::wstring zip255 = L"a.zip" + std::wstring(250, L'z');  // zip path 260
    const std::wstring zip256 = L"a.zip" + std::wstring(251, L'z');  // zip path 261
    // Resume path: W + '\\' + base + ".twbt": base of 250 gives 260.
    const std::wstring base250 = std::wstring(250, L'b') + L".zip";
    const std::wstring base251 = std::wstring(251, L'b') + L".zip";
    // Saved path: folder + '\\' + name, at most 259.
    const std::wstring dir = L"D:\\" + std::wstring(200, L'd');  // 203 characters
    const std::wstring saved259 = std::wstring(55, L's') + L".zip";  // 203 + 1 + 55 = 259
    const std::wstring saved260 = std::wstring(56, L's') + L".zip";
    const Case cases[] = {
        {"zip path of 260", w, zip255, L"D:\\", PACKAGE_NAMES_OK},
        {"zip path of 261", w, zip256, L"D:\\", PACKAGE_NAMES_TOO_LONG},
        {"resume path of 260", w, base250, L"D:\\", PACKAGE_NAMES_OK},
        {"resume path of 261", w, base251, L"D:\\", PACKAGE_NAMES_TOO_LONG},
        {"saved path of 259", w, saved259, dir, PACKAGE_NAMES_OK},
        {"saved path of 260", w, saved260, dir, PACKAGE_NAMES_TOO_LONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackageFileNames names;
        EXPECT_EQ(c.result, MakePackageFileNames(c.workDir, url + c.zipName, c.downloadDir, &names));
    }
    std::wstring path;
    EXPECT_TRUE(MakeZipPath(w, zip255, &path));
    EXPECT_EQ(260u, path.size());
    EXPECT_TRUE(MakeResumeFilePath(w, std::wstring(250, L'b'), &path));
    EXPECT_EQ(260u, path.size());
    EXPECT_TRUE(MakeSavedPath(dir, w + L"\\" + std::wstring(55, L's') + L".torrent", &path));
    EXPECT_EQ(259u, path.size());
}

}  // namespace
