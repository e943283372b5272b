// The configuration file's format: the file count, the CurUrl, BackupUrl
// and TorrentUrl lists, the 1024-byte cut and the version and URL items of
// the version check.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConfigFile.h"

namespace {

// One configuration text and what ParseConfigText should make of it. The two counts are kept apart
// because they differ when the number read is 0: DownloadConfig then holds 0 and DownloadFileList
// 1.
struct ParseCase {
    const char* what;
    std::string text;
    int configCount;  // DownloadConfig's count
    int listCount;    // DownloadFileList's count
    std::vector<std::wstring> cur;      // expected slots 0.. (the rest empty)
    std::vector<std::wstring> torrent;
    std::vector<std::wstring> backup;
};

// A usual beginning: the first item supplies the count of 2, and the version item after it must
// not disturb the lists.
const std::string kHead = "FileCount=2;\r\nDownLoaderVersion=1.0.0.34803;\r\n";

// The list keys do not follow the same rules, and the rows pin the differences. CurUrl and
// TorrentUrl need a line feed after them, while BackupUrl may run to the end of the text. A
// leading ';' leaves the whole TorrentUrl list empty, but in the BackupUrl list it leaves just the
// first slot empty and the next item still lands in slot 1.
std::vector<ParseCase> ParseCases() {
    std::string padded = "FileCount=1;\r\nCurUrl=http://h/a;\r\n";
    // The text so far is 34 bytes, so 990 fillers bring it to exactly 1024 and the whole
    // TorrentUrl line falls behind the cut.
    padded += std::string(1024 - padded.size(), 'x');
    padded += "\r\nTorrentUrl=http://h/a.zip;\r\n";
    std::string cutLine = "FileCount=1;\r\nCurUrl=http://h/a;\r\n";
    cutLine += std::string(1024 - cutLine.size() - 24, 'x');
    cutLine += "\r\nTorrentUrl=http://h/a.zip;\r\n";  // its line end lies beyond byte 1024
    // The count rows mark the limits: 7 is kept, while 8, 12 and -2 turn into 1. Position 0 is
    // special: a '=', a ';' or a list key found there is treated as not found. In "CurUrl=2;b;"
    // the first item therefore supplies the count 2, yet there is no CurUrl list. An item needs
    // its closing ';', so "a;b" at the end of a line yields only "a".
    return {
        {"two files", kHead + "CurUrl=http://h/a;http://h/b;\r\nTorrentUrl=http://h/a.zip;http://h/b.zip;\r\n",
         2, 2, {L"http://h/a", L"http://h/b"}, {L"http://h/a.zip", L"http://h/b.zip"}, {}},
        {"the key of the first item is not looked at",
         "Anything=3;\nCurUrl=a;b;c;\nTorrentUrl=x;y;z;\n", 3, 3, {L"a", L"b", L"c"},
         {L"x", L"y", L"z"}, {}},
        {"more items than files", "n=1;\nCurUrl=a;b;\nTorrentUrl=x;y;\n", 1, 1, {L"a"}, {L"x"}, {}},
        {"fewer items than files", "n=3;\nCurUrl=a;\nTorrentUrl=x;y;\n", 3, 3, {L"a"}, {L"x", L"y"},
         {}},
        {"text after the last ';' is no item", "n=2;\nCurUrl=a;b\r\nTorrentUrl=x;y\r\n", 2, 2,
         {L"a"}, {L"x"}, {}},
        {"count of 0: no item read, one file", "n=0;\nCurUrl=a;\nTorrentUrl=x;\n", 0, 1, {}, {}, {}},
        {"count of 12 is one file", "n=12;\nCurUrl=a;b;\nTorrentUrl=x;y;\n", 1, 1, {L"a"}, {L"x"},
         {}},
        {"count of 8 is one file", "n=8;\nCurUrl=a;b;\nTorrentUrl=x;y;\n", 1, 1, {L"a"}, {L"x"}, {}},
        {"count of 7 stays", "n=7;\nCurUrl=a;\nTorrentUrl=x;\n", 7, 7, {L"a"}, {L"x"}, {}},
        {"negative count is one file", "n=-2;\nCurUrl=a;b;\nTorrentUrl=x;y;\n", 1, 1, {L"a"},
         {L"x"}, {}},
        {"count without digits is 0", "n=abc;\nCurUrl=a;\nTorrentUrl=x;\n", 0, 1, {}, {}, {}},
        {"count with leading digits", "n=2 files;\nCurUrl=a;b;\nTorrentUrl=x;y;\n", 2, 2,
         {L"a", L"b"}, {L"x", L"y"}, {}},
        {"'=' at position 0 leaves the count", "=3;\nCurUrl=a;b;\nTorrentUrl=x;y;\n", 1, 1, {L"a"},
         {L"x"}, {}},
        {"';' at position 0 leaves the count", ";n=3;\nCurUrl=a;b;\nTorrentUrl=x;y;\n", 1, 1, {L"a"},
         {L"x"}, {}},
        {"no ';' at all", "n=3\nCurUrl=a\nTorrentUrl=x\n", 1, 1, {}, {}, {}},
        {"CurUrl at position 0 is missing (its value is then the count)",
         "CurUrl=2;b;\nTorrentUrl=x;y;\n", 2, 2, {}, {L"x", L"y"}, {}},
        {"TorrentUrl without a line feed after it is missing", "n=1;\nCurUrl=a;\nTorrentUrl=x;",
         1, 1, {L"a"}, {}, {}},
        {"CurUrl without a line feed after it is missing", "n=1;\nTorrentUrl=x;\nCurUrl=a;", 1, 1,
         {}, {L"x"}, {}},
        {"the character after the key is skipped unseen", "n=2;\nCurUrl:a;b;\nTorrentUrl x;y;\n",
         2, 2, {L"a", L"b"}, {L"x", L"y"}, {}},
        {"a TorrentUrl list beginning with ';' gives nothing", "n=2;\nCurUrl=a;b;\nTorrentUrl=;x;y;\n",
         2, 2, {L"a", L"b"}, {}, {}},
        {"an empty CurUrl item later in the list is taken empty", "n=3;\nCurUrl=a;;c;\nTorrentUrl=x;y;z;\n",
         3, 3, {L"a", L"", L"c"}, {L"x", L"y", L"z"}, {}},
        {"backup list with ';;': that slot stays empty",
         "n=3;\nCurUrl=a;b;c;\nBackupUrl=ba;;bc;\nTorrentUrl=x;y;z;\n", 3, 3, {L"a", L"b", L"c"},
         {L"x", L"y", L"z"}, {L"ba", L"", L"bc"}},
        {"backup list beginning with ';'", "n=2;\nCurUrl=a;b;\nBackupUrl=;bb;\nTorrentUrl=x;y;\n", 2,
         2, {L"a", L"b"}, {L"x", L"y"}, {L"", L"bb"}},
        {"backup line at the end without a line feed runs to the end",
         "n=2;\nCurUrl=a;b;\nTorrentUrl=x;y;\nBackupUrl=ba;bb;", 2, 2, {L"a", L"b"}, {L"x", L"y"},
         {L"ba", L"bb"}},
        {"backup key at position 0 gives no backup list", "BackupUrl=1;\nCurUrl=a;\nTorrentUrl=x;\n",
         1, 1, {L"a"}, {L"x"}, {}},
        {"a TorrentUrl line beyond byte 1024 is missing", padded, 1, 1, {L"http://h/a"}, {}, {}},
        {"a TorrentUrl line whose line end lies beyond byte 1024 is missing", cutLine, 1, 1,
         {L"http://h/a"}, {}, {}},
        {"the first occurrence of a key wins", "n=1;\nCurUrl=a;\nCurUrl=b;\nTorrentUrl=x;\n", 1, 1,
         {L"a"}, {L"x"}, {}},
        {"empty text", "", 1, 1, {}, {}, {}},
    };
}

// Taking the array by reference keeps both dimensions in the type. Slots beyond the expected list
// must be empty, so an item stored past the file count is noticed too.
void ExpectSlots(const wchar_t (&slots)[kPackageFileSlots][kFileSlotChars],
                 const std::vector<std::wstring>& expected, const char* name) {
    for (int i = 0; i < kPackageFileSlots; ++i) {
        const std::wstring want = i < static_cast<int>(expected.size()) ? expected[i] : L"";
        EXPECT_EQ(want, std::wstring(slots[i])) << name << " slot " << i;
    }
}

TEST(ConfigFile, Format) {
    for (const auto& c : ParseCases()) {
        SCOPED_TRACE(c.what);
        // New objects for each row, since a text without a usable count leaves the counts as they
        // were; the 1 expected in such rows is the starting value.
        DownloadConfig config;
        DownloadFileList files;
        files.Init();
        ParseConfigText(c.text, config, files);
        EXPECT_EQ(c.configCount, config.fileCount);
        EXPECT_EQ(c.listCount, files.fileCount);
        ExpectSlots(files.curUrl, c.cur, "curUrl");
        ExpectSlots(files.torrentUrl, c.torrent, "torrentUrl");
        ExpectSlots(files.backupUrl, c.backup, "backupUrl");
    }
}

TEST(ConfigFile, ItemsThatDoNotFitTheirSlotAreRefused) {
    // 259 characters are the longest item a slot takes; one more is refused as a whole, not cut.
    const std::string fits(259, 'u');
    const std::string tooLong(260, 'v');
    DownloadConfig config;
    DownloadFileList files;
    files.Init();
    ParseConfigText("n=2;\nCurUrl=" + tooLong + ";" + fits + ";\nTorrentUrl=x;y;\n", config, files);
    EXPECT_EQ(std::wstring(), files.curUrl[0]);
    // The refused item still uses up its place: the second URL stays in slot 1 and so remains
    // paired with the second torrent.
    EXPECT_EQ(std::wstring(fits.begin(), fits.end()), files.curUrl[1]);
    EXPECT_EQ(std::wstring(L"y"), files.torrentUrl[1]);
}

TEST(ConfigFile, AMissingCountKeepsTheCountsOfBefore) {
    DownloadConfig config;
    // Set to 5 beforehand, a number the text does not contain, so a reset to 1 would be seen.
    config.fileCount = 5;
    DownloadFileList files;
    files.Init();
    files.fileCount = 5;
    ParseConfigText(";no count\nCurUrl=a;\nTorrentUrl=x;\n", config, files);
    EXPECT_EQ(5, config.fileCount);
    EXPECT_EQ(5, files.fileCount);
    // The lists are still read when the count is missing, under the count of before.
    EXPECT_EQ(std::wstring(L"a"), files.curUrl[0]);
}

TEST(ConfigFile, ItemsAreReadInTheAnsiCodePage) {
    // A non-ASCII URL as the ANSI code page of this process writes it.
    std::wstring wide;
    std::string narrow;
    // Two candidates, because an ANSI code page often covers just one of them: the first needs
    // Chinese characters, the second an accented Latin letter.
    for (const wchar_t* candidate : {L"http://h/\x4e0b\x8f7d.zip", L"http://h/caf\x00e9.zip"}) {
        char bytes[64] = {};
        BOOL lossy = FALSE;
        // lossy is set when a character has no counterpart and a substitute is written; such a
        // candidate could not come back unchanged. The length -1 includes the terminating zero, so
        // bytes can be used as a C string.
        if (WideCharToMultiByte(CP_THREAD_ACP, 0, candidate, -1, bytes, sizeof bytes, nullptr,
                                &lossy) > 0 &&
            !lossy) {
            wide = candidate;
            narrow = bytes;
            break;
        }
    }
    // Stops the test when the code page can hold neither candidate, as there would be nothing to
    // compare.
    ASSERT_FALSE(wide.empty());
    DownloadConfig config;
    DownloadFileList files;
    files.Init();
    ParseConfigText("n=1;\nCurUrl=a;\nTorrentUrl=" + narrow + ";\n", config, files);
    EXPECT_EQ(wide, files.torrentUrl[0]);
}

// A null value means that the test checks the length alone, as for the 63-byte row.
struct ItemCase {
    const char* what;
    std::string text;
    ConfigItemResult result;
    const char* value;
};

TEST(ConfigFile, KeyValueItems) {
    // The search takes the first '=' after the key, even on a later line, and then needs a ';'
    // behind it; the three failures have separate results. The limit lies between 63 and 64 bytes.
    // In the last row 1024 blanks move the key to offset 1024, the first byte that is not read.
    const ItemCase cases[] = {
        {"plain", "n=1;\r\nDownLoaderVersion=1.0.0.9;\r\n", CONFIG_ITEM_OK, "1.0.0.9"},
        {"at the very start", "DownLoaderVersion=2.0;", CONFIG_ITEM_OK, "2.0"},
        {"blanks stay", "DownLoaderVersion = 1.2 ;", CONFIG_ITEM_OK, " 1.2 "},
        {"the first occurrence wins", "DownLoaderVersion=1;DownLoaderVersion=2;", CONFIG_ITEM_OK,
         "1"},
        {"the next '=' after the key, wherever it is", "DownLoaderVersion\r\nx=3;", CONFIG_ITEM_OK,
         "3"},
        {"missing", "n=1;\r\nCurUrl=a;\r\n", CONFIG_ITEM_MISSING, ""},
        {"no '='", "n;DownLoaderVersion;", CONFIG_ITEM_NO_EQUALS, ""},
        {"no ';' after the '='", "n=1;DownLoaderVersion=1.0.0.1\r\n", CONFIG_ITEM_NO_END, ""},
        {"63 bytes fit", "DownLoaderVersion=" + std::string(63, '9') + ";", CONFIG_ITEM_OK,
         nullptr},
        {"64 bytes are refused", "DownLoaderVersion=" + std::string(64, '9') + ";",
         CONFIG_ITEM_TOO_LONG, ""},
        {"beyond byte 1024 is not read", std::string(1024, ' ') + "DownLoaderVersion=9.9;",
         CONFIG_ITEM_MISSING, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old content shows that a failed read empties the string: the failing rows expect ""
        // and not "stale".
        std::string value = "stale";
        EXPECT_EQ(c.result, ReadConfigItem(c.text, "DownLoaderVersion", kConfigVersionMax, &value));
        if (c.value) {
            EXPECT_EQ(c.value, value);
        } else {
            EXPECT_EQ(63u, value.size());
        }
    }
}

TEST(ConfigFile, VersionCheck) {
    struct Case {
        const char* what;
        const char* text;
        bool newer;
    };
    const Case cases[] = {
        {"equal", "n=1;\r\nDownLoaderVersion=1.0.0.34803;\r\n", false},
        {"older", "n=1;\r\nDownLoaderVersion=1.0.0.9;\r\n", false},
        {"newer", "n=1;\r\nDownLoaderVersion=1.0.1.0;\r\n", true},
        {"newer build", "n=1;\r\nDownLoaderVersion=1.0.0.34804;\r\n", true},
        {"missing means no update", "n=1;\r\nDownLoaderUrl=http://h/d.exe;\r\n", false},
        {"no ';' means no update", "n=1;\r\nDownLoaderVersion=9.0.0.0\r\n", false},
        {"no '=' means no update", "n;DownLoaderVersion 9.0.0.0;", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.newer, IsNewerVersionAnnounced(c.text));
    }
    std::wstring version;
    EXPECT_TRUE(ReadAnnouncedVersion("x=1;DownLoaderVersion=1.0.1.0;", &version));
    EXPECT_EQ(L"1.0.1.0", version);
}

TEST(ConfigFile, DownloaderUrl) {
    EXPECT_EQ(L"http://h/bin/d.exe",
              ReadDownloaderUrl("n=1;\r\nDownLoaderUrl=http://h/bin/d.exe;\r\n"));
    EXPECT_EQ(L"", ReadDownloaderUrl("n=1;\r\nDownLoaderVersion=1.0.1.0;\r\n"));
    EXPECT_EQ(L"", ReadDownloaderUrl("n=1;\r\nDownLoaderUrl=http://h/d.exe\r\n"));
    const std::string fits = "http://h/" + std::string(255 - 9, 'a');
    EXPECT_EQ(std::wstring(fits.begin(), fits.end()),
              ReadDownloaderUrl("DownLoaderUrl=" + fits + ";"));
    // One byte more would name another file: refused, not cut.
    EXPECT_EQ(L"", ReadDownloaderUrl("DownLoaderUrl=" + fits + "a;"));
}

TEST(ConfigFile, ReadsTheFirst1024BytesOfTheFile) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring path =
        std::wstring(temp) + L"kz-config-" + std::to_wstring(GetCurrentProcessId()) + L".ini";
    // The file has 2006 bytes, so the expected text is the 6 bytes of the first line and 1018
    // fillers.
    std::string bytes = "n=1;\r\n" + std::string(2000, 'z');
    {
        // The inner block closes the stream, which writes its buffer out before ReadConfigText
        // opens the file.
        std::ofstream out(std::filesystem::path(path), std::ios::binary);
        out << bytes;
    }
    std::string text;
    ASSERT_TRUE(ReadConfigText(path, &text));
    EXPECT_EQ(bytes.substr(0, 1024), text);

    // A NUL byte ends the text.
    {
        std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
        // The length 15 is given because the literal holds a zero byte; without it the file would
        // end after "n=1;" and the test would pass for the wrong reason.
        out << std::string("n=1;\0CurUrl=a;\n", 15);
    }
    ASSERT_TRUE(ReadConfigText(path, &text));
    EXPECT_EQ("n=1;", text);

    DeleteFileW(path.c_str());
    // The file is gone by now, and a missing file is reported as false.
    EXPECT_FALSE(ReadConfigText(path, &text));
}

// The name is what follows the last '/' or '\', with a query kept as part of it. A URL that ends
// in '/' gives the temporary folder alone.
TEST(ConfigFile, LocalPathIsTheUrlsFileNameInTheTemporaryFolder) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // Long enough to tell the two limits apart: with longDir the URL has 415 characters but its
    // name just 5, while longName makes the name itself too long, before the dot in one row and
    // after it in the other.
    const std::string longName(300, 'n'), longDir(400, 'd');
    const struct {
        std::string url, name;
    } cases[] = {
        {"http://127.0.0.1:18080/RKDownloader/config/RKDownloaderInfo.ini", "RKDownloaderInfo.ini"},
        {"http://h/a.b/c", "c"},
        {"http://h/dir\\x.ini", "x.ini"},
        {"http://h/x.ini?v=2", "x.ini?v=2"},
        {"http://h/", ""},
        // a long URL with a short name keeps it; a name longer than a file
        // name may be gives none
        {"http://h/" + longDir + "/x.ini", "x.ini"},
        {"http://h/" + longName + ".ini", ""},
        {"http://h/x." + longName, ""},
    };
    for (const auto& c : cases) {
        // GetTempPathA ends its path with a backslash, so the name is appended directly. The
        // message is cut to 60 characters because some URLs run to hundreds.
        EXPECT_EQ(std::string(temp) + c.name, ConfigFileLocalPath(c.url)) << c.url.substr(0, 60);
    }
}

}  // namespace
