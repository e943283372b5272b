// Extraction of archives made by Info-ZIP's zip and Python's zipfile (by
// tools/make-test-zips at test time): Chinese names by the UTF-8 flag or by
// the ANSI code page, nested folders, file times, and hostile entry names
// that must not write outside the target folder.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Unzip.h"
#include "common.h"

namespace {

// What a "file" line of the manifest says of one entry. `path` gives the place below the target
// and, through Content, the expected bytes. `stamp` is local time; the milliseconds and the day of
// the week stay zero, and SystemTimeToFileTime ignores the latter.
struct ExpectedFile {
    std::string path;  // UTF-8, '/'-separated
    size_t size = 0;
    SYSTEMTIME stamp = {};
};

// A non-empty `refused` marks the archive as hostile. `files` then lists just what must be there
// after the extraction has failed.
struct ExpectedArchive {
    std::vector<ExpectedFile> files;
    std::vector<std::string> dirs;
    std::vector<std::string> refused;
};

// Turns a name from the manifest into a piece of a Windows path, so "a/b.txt" becomes "a\b.txt".
// That is also the form in which Walk reports what it finds.
std::wstring Wide(const std::string& utf8) {
    std::wstring w = ToWide(utf8, CP_UTF8);
    for (auto& c : w) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return w;
}

// The archives are in "zips" below the working folder that ctest gives.
std::wstring ZipDir() {
    wchar_t cwd[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    // When the buffer is too small the call returns the size it needs and does not fill the
    // buffer, so a result of MAX_PATH or more counts as failure too.
    if (n == 0 || n >= MAX_PATH) {
        return std::wstring();
    }
    const std::wstring dir = std::wstring(cwd) + L"\\zips\\";
    return GetFileAttributesW((dir + L"manifest.txt").c_str()) != INVALID_FILE_ATTRIBUTES
               ? dir
               : std::wstring();
}

// Reads the manifest line by line: an "archive" line opens a section, and the lines after it
// belong to that archive. An "archive" line has to come first, since `current` is null until then.
// Lines of another kind are skipped.
std::map<std::string, ExpectedArchive> LoadManifest() {
    std::map<std::string, ExpectedArchive> all;
    std::ifstream in(std::filesystem::path(ZipDir() + L"manifest.txt"));
    std::string line;
    ExpectedArchive* current = nullptr;
    while (std::getline(in, line)) {
        // Without a space `sp` is npos, and `sp + 1` wraps to 0, so kind and rest are both the
        // whole line. An empty line thus matches no kind and is passed over.
        const auto sp = line.find(' ');
        const std::string kind = line.substr(0, sp);
        const std::string rest = line.substr(sp + 1);
        if (kind == "archive") {
            // Adding to a std::map does not move its other elements, so the pointer stays good. A
            // repeated archive name goes on filling the same entry.
            current = &all[rest];
        } else if (kind == "dir") {
            current->dirs.push_back(rest);
        } else if (kind == "refuse") {
            current->refused.push_back(rest);
        } else if (kind == "file") {
            // The path may hold spaces: the seven numbers are at the end.
            std::vector<std::string> words;
            std::istringstream ws(rest);
            for (std::string w; ws >> w;) {
                words.push_back(w);
            }
            ExpectedFile f;
            // Counts from the end, because the path may have split into several words. "a b.txt 10
            // 2020 1 2 3 4 6" gives n = 9: words[2] is the size 10, and words[3] to words[8] are
            // the year to the second.
            const size_t n = words.size();
            f.size = std::stoul(words[n - 7]);
            WORD* parts[] = {&f.stamp.wYear,  &f.stamp.wMonth,  &f.stamp.wDay,
                             &f.stamp.wHour,  &f.stamp.wMinute, &f.stamp.wSecond};
            for (int i = 0; i < 6; ++i) {
                *parts[i] = static_cast<WORD>(std::stoi(words[n - 6 + i]));
            }
            // Steps back over seven spaces to find where the path ends. In the example above `cut`
            // ends at 7, which leaves "a b.txt". Cutting the line itself, and not joining the
            // words again, keeps double spaces in a path.
            size_t cut = rest.size();
            for (int i = 0; i < 7; ++i) {
                cut = rest.find_last_of(' ', cut - 1);
            }
            f.path = rest.substr(0, cut);
            current->files.push_back(f);
        }
    }
    return all;
}

// The expected bytes are the path repeated and cut to `size`: "ab" with 5 gives "ababa", and a
// size of 0 gives an empty string. The path must not be empty when the size is above 0, or the
// loop would not end.
std::string Content(const std::string& path, size_t size) {
    std::string s;
    while (s.size() < size) {
        s += path;
    }
    return s.substr(0, size);
}

std::string ReadAll(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A marker, not an empty string, so that a missing file and an empty one compare as
        // different.
        return "<missing>";
    }
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got) {
        out.append(buf, got);
    }
    CloseHandle(h);
    return out;
}

bool IsFolder(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::wstring& p) {
    return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Every file and folder below `dir`, relative to it.
void Walk(const std::wstring& dir, const std::wstring& rel, std::vector<std::wstring>* out) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = fd.cFileName;
        // Going into "." or ".." would walk the same folders again without end.
        if (name == L"." || name == L"..") {
            continue;
        }
        // The folder goes in before its contents, and `rel` carries the path so far, so the
        // results read like "a" and "a\b.txt".
        out->push_back(rel + name);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            Walk(dir + L"\\" + name, rel + name + L"\\", out);
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

std::vector<std::wstring> Listing(const std::wstring& dir) {
    std::vector<std::wstring> out;
    Walk(dir, L"", &out);
    // A folder's path is a prefix of the paths below it, so sorting puts each folder before its
    // contents. RemoveTree and the exact comparison in HostileNamesWriteNothingOutside count on
    // that order.
    std::sort(out.begin(), out.end());
    return out;
}

void RemoveTree(const std::wstring& dir) {
    // DeleteFileW refuses read-only files, so the attributes are reset before anything is deleted.
    for (const auto& rel : Listing(dir)) {
        SetFileAttributesW((dir + L"\\" + rel).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    auto all = Listing(dir);
    // Backwards through the sorted list, "a\b.txt" goes before "a", so a folder is empty by the
    // time its turn comes.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const std::wstring p = dir + L"\\" + *it;
        // DeleteFileW fails on a folder, which is what sends folders to RemoveDirectoryW.
        if (!DeleteFileW(p.c_str())) {
            RemoveDirectoryW(p.c_str());
        }
    }
    RemoveDirectoryW(dir.c_str());
}

// A fresh sandbox folder for one test; the extraction target goes inside.
std::wstring Sandbox() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The test's name and the process id keep apart tests that run at the same time in several
    // processes.
    const std::wstring dir = std::wstring(base) + L"kz-unzip-" + Wide(info->test_suite_name()) +
                             L"-" + Wide(info->name()) + L"-" +
                             std::to_wstring(GetCurrentProcessId());
    // A process id can come round again, so a folder left by an earlier run is cleared first.
    RemoveTree(dir);
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

ULONGLONG Ticks(const FILETIME& t) {
    // Joins the halves into one count of 100-nanosecond units, so that two times compare as plain
    // numbers. The cast comes before the shift, since shifting a 32-bit value by 32 is undefined.
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Checks that `target` holds exactly what the manifest says of `archive`.
void ExpectExtracted(const std::wstring& target, const ExpectedArchive& want) {
    size_t files = 0;
    for (const auto& f : want.files) {
        SCOPED_TRACE(f.path);
        const std::wstring path = target + L"\\" + Wide(f.path);
        EXPECT_EQ(ReadAll(path), Content(f.path, f.size));
        ++files;

        // The stored time is local time, two-second resolution.
        FILETIME local, expected;
        ASSERT_TRUE(SystemTimeToFileTime(&f.stamp, &local));
        // This conversion uses the time zone's present daylight saving state, not the one at the
        // file's date. The extraction has to convert in the same way for the times to match.
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &expected));
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME created, accessed, written;
        ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
        CloseHandle(h);
        EXPECT_EQ(Ticks(written), Ticks(expected));
        EXPECT_EQ(Ticks(created), Ticks(expected));
    }
    for (const auto& d : want.dirs) {
        EXPECT_TRUE(IsFolder(target + L"\\" + Wide(d))) << d;
    }
    // The loops above find what is missing; this count finds what is too many. Just files are
    // counted, so folders that the manifest does not list pass.
    size_t seenFiles = 0;
    for (const auto& rel : Listing(target)) {
        if (!IsFolder(target + L"\\" + rel)) {
            ++seenFiles;
        }
    }
    EXPECT_EQ(seenFiles, files);
}

class Unzip : public testing::Test {
protected:
    void SetUp() override {
        if (ZipDir().empty()) {
            FAIL() << "no zips\\manifest.txt in the working folder (run the tests through ctest)";
        }
        manifest_ = LoadManifest();
        ASSERT_FALSE(manifest_.empty()) << "no manifest in the archive folder";
        sandbox_ = Sandbox();
    }
    void TearDown() override { RemoveTree(sandbox_); }

    // Extracts `archive` into sandbox\out and checks the result against the
    // manifest.
    void ExtractAndCheck(const std::string& archive) {
        SCOPED_TRACE(archive);
        const std::wstring target = sandbox_ + L"\\out";
        // Without this check an unknown name would make operator[] below insert an empty
        // expectation.
        ASSERT_EQ(manifest_.count(archive), 1u);
        ASSERT_EQ(ExtractZipToFolder(ZipDir() + Wide(archive), target), 1);
        ExpectExtracted(target, manifest_[archive]);
        // The next archive uses the same folder, and files left here would upset the count in
        // ExpectExtracted.
        RemoveTree(target);
    }

    std::map<std::string, ExpectedArchive> manifest_;
    std::wstring sandbox_;
};

// Names with the UTF-8 flag, and names in the ANSI code page (1252 here)
// without it.
TEST_F(Unzip, ArchivesWithTheirNamesAndTimes) {
    ASSERT_EQ(GetACP(), 1252u);
    for (const char* archive : {"python-tree.zip", "python-utf8.zip", "infozip-cp1252.zip"}) {
        ExtractAndCheck(archive);
    }
}

// The same Western name with the flag (UTF-8) and without it (1252) gives
// the same file.
TEST_F(Unzip, FlaggedAndAnsiNamesAgree) {
    const std::wstring a = sandbox_ + L"\\a";
    const std::wstring b = sandbox_ + L"\\b";
    ASSERT_EQ(ExtractZipToFolder(ZipDir() + L"python-utf8.zip", a), 1);
    ASSERT_EQ(ExtractZipToFolder(ZipDir() + L"infozip-cp1252.zip", b), 1);
    const std::wstring name = L"caf\u00e9\\r\u00e9sum\u00e9.txt";
    EXPECT_EQ(ReadAll(a + L"\\" + name), ReadAll(b + L"\\" + name));
    // Two missing files would also compare as equal, both being "<missing>", so one of them must
    // be shown to exist.
    EXPECT_NE(ReadAll(a + L"\\" + name), "<missing>");
}

TEST_F(Unzip, EmptyArchiveMakesOnlyTheTarget) {
    const std::wstring target = sandbox_ + L"\\empty";
    EXPECT_EQ(ExtractZipToFolder(ZipDir() + L"empty.zip", target), 1);
    EXPECT_TRUE(IsFolder(target));
    EXPECT_TRUE(Listing(target).empty());
}

TEST_F(Unzip, TargetWithTrailingSeparator) {
    for (const wchar_t* tail : {L"\\", L"/"}) {
        const std::wstring target = sandbox_ + L"\\t";
        ASSERT_EQ(ExtractZipToFolder(ZipDir() + L"python-tree.zip", target + tail), 1);
        // Checked through the path without the separator, so both spellings must lead to the same
        // folder.
        ExpectExtracted(target, manifest_["python-tree.zip"]);
        RemoveTree(target);
    }
}

TEST_F(Unzip, ExistingFilesAreOverwritten) {
    const std::wstring target = sandbox_ + L"\\o";
    CreateDirectoryW(target.c_str(), nullptr);
    const std::wstring top = target + L"\\\u9876\u5c42.txt";  // 顶层.txt
    // The name must also be an entry of the archive, or this file would be one too many for
    // ExpectExtracted. That check compares the whole content and the creation time too, so neither
    // may survive from the old file.
    HANDLE h = CreateFileW(top.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, "a much longer old text", 22, &written, nullptr);
    CloseHandle(h);
    ASSERT_EQ(ExtractZipToFolder(ZipDir() + L"python-tree.zip", target), 1);
    ExpectExtracted(target, manifest_["python-tree.zip"]);
}

TEST_F(Unzip, UnreadableArchives) {
    const std::wstring target = sandbox_ + L"\\x";
    EXPECT_EQ(ExtractZipToFolder(sandbox_ + L"\\no-such.zip", target), 0);
    const std::wstring junk = sandbox_ + L"\\junk.zip";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // extraction opens the file.
    std::ofstream(std::filesystem::path(junk), std::ios::binary) << "this is not a zip archive";
    EXPECT_EQ(ExtractZipToFolder(junk, target), 0);
    // Neither failure may create the target, unlike an archive that is readable but empty.
    EXPECT_FALSE(Exists(target));
}

// Each hostile archive holds a harmless entry and then one whose name would
// leave the target folder: the extraction fails at that entry and nothing
// appears outside the target.
TEST_F(Unzip, HostileNamesWriteNothingOutside) {
    int checked = 0;
    for (const auto& [archive, want] : manifest_) {
        if (want.refused.empty()) {
            continue;
        }
        SCOPED_TRACE(archive + " refusing " + want.refused[0]);
        // The target lies three levels below the sandbox, so a name that climbs one, two or three
        // folders still lands where Listing(sandbox_) sees it.
        const std::wstring inner = sandbox_ + L"\\deep\\inner";
        CreateDirectoryW((sandbox_ + L"\\deep").c_str(), nullptr);
        const std::wstring target = inner + L"\\target";
        CreateDirectoryW(inner.c_str(), nullptr);
        EXPECT_EQ(ExtractZipToFolder(ZipDir() + Wide(archive), target), 0);
        // The entry before the hostile one stays.
        ExpectExtracted(target, want);
        // Nothing beside or above the target, nothing at the drive roots.
        EXPECT_EQ(Listing(sandbox_), (std::vector<std::wstring>{
                                         L"deep", L"deep\\inner", L"deep\\inner\\target",
                                         L"deep\\inner\\target\\harmless.txt"}));
        EXPECT_FALSE(IsFolder(target + L"\\a"));
        EXPECT_FALSE(IsFolder(target + L"\\long"));
        // The first path is the root of the current drive; "C:" without a backslash is relative to
        // the current folder of that drive.
        for (const wchar_t* root : {L"\\escaped-root.txt", L"C:\\escaped-drive.txt",
                                    L"C:escaped-drive.txt", L"Z:\\escaped-root.txt"}) {
            EXPECT_FALSE(Exists(root)) << testing::PrintToString(std::wstring(root));
        }
        RemoveTree(sandbox_ + L"\\deep");
        ++checked;
    }
    // Keeps the test from passing when the manifest names no hostile archives. The number has to
    // follow the set of archives.
    EXPECT_EQ(checked, 11);
}

// `safe` is the verdict on the whole name, so a single bad segment makes it false.
struct NameCase {
    const wchar_t* name;
    bool safe;
};

TEST(ZipEntryNames, SafeAndUnsafe) {
    // Both separators split a name. "." passes as a segment, but two or more dots do not, even
    // with spaces after them, while dots beside letters do. A colon is refused after a drive
    // letter, so "c:a" fails and "1:a" passes. For devices, case, an extension and trailing spaces
    // or dots make no difference: "NUL . .txt" counts as NUL. COM and LPT need exactly one digit
    // from 1 to 9, and a superscript digit counts as well.
    const NameCase cases[] = {
        {L"a.txt", true},          {L"a/b/c.txt", true},     {L"a\\b\\", true},
        {L"..a/b", true},          {L"a../b", true},         {L"a/b..", true},
        {L"./a", true},            {L"a/./b", true},         {L"", true},
        {L"1:a", true},            {L"..", false},           {L"../a", false},
        {L"a/..", false},          {L"a/../b", false},       {L"a\\..\\b", false},
        {L"/a", false},            {L"\\a", false},          {L"\\\\server\\share\\a", false},
        {L"C:\\a", false},         {L"c:a", false},          {L"Z:/a", false},
        {L"a/.. /b", false},       {L"a/.../b", false},      {L"a/..  ", false},
        // names that Windows opens as devices, in any segment
        {L"CON", false},           {L"con", false},          {L"Prn.txt", false},
        {L"aux.tar.gz", false},    {L"NUL ", false},         {L"nul...", false},
        {L"NUL . .txt", false},    {L"a/com1", false},       {L"COM9.log", false},
        {L"lpt1/a.txt", false},    {L"a\\LPT9\\b", false},   {L"com\u00b9.txt", false},
        {L"lpt\u00b3", false},
        // and names that only look like them
        {L"CONSOLE", true},        {L"console.txt", true},   {L"NULL", true},
        {L"COM", true},            {L"COM0", true},          {L"LPT10", true},
        {L"COM1A.txt", true},      {L"a/xcon.txt", true},    {L"prn_/a", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSafeZipEntryName(c.name), c.safe) << testing::PrintToString(std::wstring(c.name));
    }
}

// Run with the ANSI code page 936: names without the flag are GBK.
TEST(UnzipCp936, GbkAndUtf8NamesGiveTheSameTree) {
    // A process has one ANSI code page, so this test and ArchivesWithTheirNamesAndTimes, which
    // asks for 1252, cannot both pass in one run.
    ASSERT_EQ(GetACP(), 936u) << "run this suite with LC_ALL=zh_CN.UTF-8";
    const std::wstring dir = ZipDir();
    ASSERT_FALSE(dir.empty());
    auto manifest = LoadManifest();
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    const std::wstring sandbox =
        std::wstring(base) + L"kz-unzip-cp936-" + std::to_wstring(GetCurrentProcessId());
    RemoveTree(sandbox);
    CreateDirectoryW(sandbox.c_str(), nullptr);
    for (const char* archive : {"infozip-gbk.zip", "python-tree.zip"}) {
        SCOPED_TRACE(archive);
        const std::wstring target = sandbox + L"\\out";
        ASSERT_EQ(ExtractZipToFolder(dir + Wide(archive), target), 1);
        // The manifest's paths are UTF-8 for both archives, so the GBK names match just when they
        // are decoded by the code page.
        ExpectExtracted(target, manifest[archive]);
        // "外层\内层\文件一.txt"
        EXPECT_TRUE(Exists(target + L"\\\u5916\u5c42\\\u5185\u5c42\\\u6587\u4ef6\u4e00.txt"));
        RemoveTree(target);
    }
    RemoveTree(sandbox);
}

}  // namespace

// A set stop event ends the extraction before the first block is written:
// 0, and the entry's file stays empty.
TEST_F(Unzip, StopEndsTheExtraction) {
    const std::wstring target = sandbox_ + L"\\stopped";
    // Manual-reset and set from the start: a wait does not clear it, so the extraction sees it
    // however often it looks.
    HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(ExtractZipToFolder(ZipDir() + L"python-tree.zip", target, stop), 0);
    CloseHandle(stop);
    for (const auto& f : manifest_["python-tree.zip"].files) {
        const std::wstring path = target + L"\\" + Wide(f.path);
        // A file that was not created is fine too; one that exists must have no bytes.
        if (Exists(path)) EXPECT_EQ(std::filesystem::file_size(path), 0u) << f.path;
    }
}
