// The INI reader over texts in memory and the embedded resource, version
// comparison, folder creation and code-page conversions.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "common.h"

namespace {

// One INI text with one lookup in it; found is the return value expected from ReadIniValue.
struct IniCase {
    const char* what;
    const char* text;
    const char* section;
    const char* key;
    int found;
    const char* value;  // what ReadIniValue gives (the default when not found)
};

// The prefix rule works in one direction: a name in the file may be shorter than the one asked
// for, but not longer. "[Gen]" answers for "General" and "[GeneralX]" does not; likewise the key
// Product answers for ProductName if it comes first, and ProductNameX is passed over. An empty
// header "[]" is a prefix of whatever section is asked for. Blanks before an entry are skipped,
// while blanks before the '=' belong to the key and blanks after it to the value.
const IniCase kIniCases[] = {
    {"plain entry", "[General]\r\nProductName=Game\r\n", "General", "ProductName", 1, "Game"},
    {"header that is a prefix of the section", "[Gen]\nProductName=A\n", "General", "ProductName",
     1, "A"},
    {"header one character longer", "[GeneralX]\nProductName=A\n", "General", "ProductName", 0,
     "dflt"},
    {"empty header matches every section", "[]\nkey=v\n", "Anything", "key", 1, "v"},
    {"other section only", "[Other]\nkey=v\n", "General", "key", 0, "dflt"},
    {"key prefix placed first answers", "[S]\nProduct=short\nProductName=long\n", "S",
     "ProductName", 1, "short"},
    {"longer key in the file does not answer", "[S]\nProductNameX=x\nProductName=y\n", "S",
     "ProductName", 1, "y"},
    {"space before '=' is part of the key", "[S]\nkey =v\n", "S", "key", 0, "dflt"},
    {"value spaces kept", "[S]\nkey=  v w \t\n", "S", "key", 1, "  v w \t"},
    {"commented line is no entry", "[S]\n;key=commented\nkey=real\n", "S", "key", 1, "real"},
    {"';' later in a line belongs to the value", "[S]\nkey=a;b\n", "S", "key", 1, "a;b"},
    {"only the first '=' counts", "[S]\nkey=a=b\n", "S", "key", 1, "a=b"},
    {"line starting with '=' is skipped", "[S]\n=x\nkey=v\n", "S", "key", 1, "v"},
    {"line without '=' is skipped", "[S]\nkey\nkey=v\n", "S", "key", 1, "v"},
    {"text without a final line end", "[S]\nkey=last", "S", "key", 1, "last"},
    {"empty value", "[S]\nkey=\nother=1\n", "S", "key", 1, ""},
    {"next section ends the body", "[S]\na=1\n[T]\nkey=v\n", "S", "key", 0, "dflt"},
    {"a later header of the same section is searched", "[S]\na=1\n[T]\nkey=t\n[S]\nkey=s\n", "S",
     "key", 1, "s"},
    {"header not at a line start", "x[S]\nkey=v\n", "S", "key", 0, "dflt"},
    {"header without ']'", "[S", "S", "key", 0, "dflt"},
    {"bare CR line ends", "[S]\rkey=v\rnext=w", "S", "next", 1, "w"},
    {"white space before the first entry is skipped", "[S]  \r\n\r\n  key=v\r\n", "S", "key", 1,
     "v"},
    {"GBK bytes are copied as they are", "[S]\nname=\xd6\xd0\xce\xc4\r\n", "S", "name", 1,
     "\xd6\xd0\xce\xc4"},
    {"empty text", "", "S", "key", 0, "dflt"},
};

TEST(IniReader, Cases) {
    for (const auto& c : kIniCases) {
        SCOPED_TRACE(c.what);
        char buf[64];
        // Filled with a non-zero byte, so a result written without its terminating zero, or not
        // written, fails the string comparison below.
        std::memset(buf, '#', sizeof(buf));
        EXPECT_EQ(ReadIniValue(c.section, c.key, buf, sizeof(buf), "dflt", c.text), c.found);
        EXPECT_STREQ(buf, c.value);
    }
}

// For this text the six positions are 9, 19, 19, 22, 24 and 29. The ends follow different
// conventions: pos[3] is the last character of the key, whereas pos[5] is one past the last
// character of the value.
TEST(IniReader, PositionsOfAnEntry) {
    const char* text = "[A]\nx=1\n[General]\r\nName=Value\r\n";
    int pos[6];
    ASSERT_EQ(FindIniValue("General", "Name", text, &pos[0], &pos[1], &pos[2], &pos[3], &pos[4],
                           &pos[5]),
              1);
    const std::string t(text);
    EXPECT_EQ(pos[0], static_cast<int>(t.find("General")));
    EXPECT_EQ(pos[1], static_cast<int>(t.find("Name")));
    EXPECT_EQ(pos[2], static_cast<int>(t.find("Name")));
    EXPECT_EQ(pos[3], static_cast<int>(t.find("Name") + 3));
    EXPECT_EQ(pos[4], static_cast<int>(t.find("Value")));
    EXPECT_EQ(pos[5], static_cast<int>(t.find("Value") + 5));

    ASSERT_EQ(FindIniValue("General", "Missing", text, &pos[0], &pos[1], &pos[2], &pos[3],
                           &pos[4], &pos[5]),
              0);
    // pos still holds the numbers of the successful lookup above, so this shows that a failed one
    // resets all six.
    for (int p : pos) {
        EXPECT_EQ(p, -1);
    }
}

TEST(IniReader, BufferLimitsAndDefaults) {
    const char* text = "[S]\nkey=0123456789\n";
    char buf[6];
    // Six bytes hold five characters and the terminating zero. The cut value still returns 1, so a
    // caller cannot tell from the result that it was shortened.
    EXPECT_EQ(ReadIniValue("S", "key", buf, sizeof(buf), nullptr, text), 1);
    EXPECT_STREQ(buf, "01234");

    // A default longer than the buffer is cut the same way.
    EXPECT_EQ(ReadIniValue("S", "none", buf, sizeof(buf), "abcdefgh", text), 0);
    EXPECT_STREQ(buf, "abcde");

    // Without a default the buffer is left alone.
    std::strcpy(buf, "keep");
    EXPECT_EQ(ReadIniValue("S", "none", buf, sizeof(buf), nullptr, text), 0);
    EXPECT_STREQ(buf, "keep");
    // A null text counts as an entry that is not found and gives the default.
    EXPECT_EQ(ReadIniValue("S", "key", buf, sizeof(buf), "d", nullptr), 0);
    EXPECT_STREQ(buf, "d");
}

// The test program embeds resource 238 of type "FILE", as the application
// does its product configuration.
TEST(FileResource, LoadsTerminatedText) {
    DWORD size = 0;
    const char* text = LoadFileResource(238, "FILE", &size);
    // An ASSERT, because strlen below must not run on a null pointer.
    ASSERT_NE(text, nullptr);
    ASSERT_GT(size, 0u);
    // strlen stops at the first zero byte, so equality means that the text has no zero inside and
    // that one follows directly after its size bytes.
    EXPECT_EQ(std::strlen(text), size);
    char buf[64];
    EXPECT_EQ(ReadIniValue("General", "ProductName", buf, sizeof(buf), "", text), 1);
    EXPECT_STREQ(buf, "Test Product");
    EXPECT_EQ(ReadIniValue("General", "Title", buf, sizeof(buf), "", text), 1);
    EXPECT_STREQ(buf, "\xb2\xe2\xca\xd4");  // GBK text, as the shipped resource
    EXPECT_EQ(ReadIniValue("General", "LastKey", buf, sizeof(buf), "", text), 1);
    EXPECT_STREQ(buf, "end");
    // The same bytes again for a second load.
    EXPECT_EQ(LoadFileResource(238, "FILE", nullptr), text);
}

TEST(FileResource, MissingResource) {
    // Starts at a value other than 0 to show that a failed load writes the size.
    DWORD size = 123;
    EXPECT_EQ(LoadFileResource(239, "FILE", &size), nullptr);
    EXPECT_EQ(size, 0u);
    char buf[16];
    // The null from a failed load goes straight into ReadIniValue, so callers can chain the two
    // without a check between them.
    EXPECT_EQ(ReadIniValue("General", "ProductName", buf, sizeof(buf), "dflt",
                           LoadFileResource(239, "FILE", nullptr)),
              0);
    EXPECT_STREQ(buf, "dflt");
}

struct VersionCase {
    const wchar_t* a;
    const wchar_t* b;
    int sign;  // -1, 0 or 1
};

const VersionCase kVersionCases[] = {
    {L"1.0.1.0", L"1.0.0.34803", 1},
    {L"1.0.0.34803", L"1.0.0.34803", 0},
    {L"1.0.0.34804", L"1.0.0.34803", 1},
    {L"1.0.0.34802", L"1.0.0.34803", -1},
    {L"0.9.9.99999", L"1.0.0.34803", -1},
    {L"", L"1.0.0.34803", 0},       // no dot: not comparable
    {L"2", L"1.0.0.34803", 0},      // no dot: not comparable
    {L"1.0", L"1.0.0.34803", 0},    // last part against "0.0.34803"
    {L"2.0", L"1.9.9", 1},
    {L"1.2", L"1.2.3", 0},
    {L"1.10", L"1.9", 1},
    {L"1.x", L"1.0", 0},            // no digits count as 0
    {L"1.2.3", L"1", 1},            // a shorter B is read again from its start
    {L"1.1.1", L"1", 0},
};

TEST(Version, Compare) {
    for (const auto& c : kVersionCases) {
        SCOPED_TRACE(testing::Message() << "A=" << testing::PrintToString(std::wstring(c.a))
                                        << " B=" << testing::PrintToString(std::wstring(c.b)));
        const int r = CompareVersion(c.a, c.b);
        // Reduces the result to -1, 0 or 1, as the table fixes the sign and not the size. The
        // check after the loop pins the exact value for one pair.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << r;
    }
    EXPECT_EQ(CompareVersion(L"1.0.1.0", L"1.0.0.34803"), 1);
}

// Builds a name without creating the folder. The process id keeps test programs that run at the
// same time apart, and GetTempPathW ends its path with a backslash, so none is added.
std::wstring TempFolder(const wchar_t* tag) {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    std::wstring dir = std::wstring(base) + L"kz-common-" + tag + L"-" +
                       std::to_wstring(GetCurrentProcessId());
    return dir;
}

bool IsFolder(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so without the first
    // test a missing path would pass as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Folders, CreatedOnceAndOnlyTheLastLevel) {
    const std::wstring dir = TempFolder(L"mk");
    // Clears an empty folder left behind under the same process id; otherwise the first creation
    // would prove nothing.
    RemoveDirectoryW(dir.c_str());
    CreateDirectoryIfMissing(dir);
    EXPECT_TRUE(IsFolder(dir));
    CreateDirectoryIfMissing(dir);  // already there: nothing happens
    EXPECT_TRUE(IsFolder(dir));

    // Missing parents are not created (the failure is only logged).
    const std::wstring deep = dir + L"\\missing\\leaf";
    CreateDirectoryIfMissing(deep);
    EXPECT_FALSE(IsFolder(deep));

    // A file in the way stays a file.
    const std::wstring file = dir + L"\\file";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Opened with no sharing, the file could not be deleted further down while this handle is
    // open.
    CloseHandle(h);
    CreateDirectoryIfMissing(file);
    EXPECT_FALSE(IsFolder(file));
    // The file has to go first, since RemoveDirectoryW removes empty folders only.
    DeleteFileW(file.c_str());
    RemoveDirectoryW(dir.c_str());
}

TEST(CodePages, RoundTrips) {
    // "中文下载器" in GBK and in UTF-8.
    const std::string gbk = "\xd6\xd0\xce\xc4\xcf\xc2\xd4\xd8\xc6\xf7";
    // The five characters take two bytes each in GBK and three each here, so 10 bytes stand
    // against 15 and a mixed-up code page shows.
    const std::string utf8 = "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\x8b\xe8\xbd\xbd\xe5\x99\xa8";
    const std::wstring wide = L"\u4e2d\u6587\u4e0b\u8f7d\u5668";

    EXPECT_EQ(ToWide(gbk, 936), wide);
    EXPECT_EQ(ToNarrow(wide, 936), gbk);
    EXPECT_EQ(ToWide(utf8, CP_UTF8), wide);
    EXPECT_EQ(ToNarrow(wide, CP_UTF8), utf8);
    EXPECT_EQ(ToNarrow(ToWide(gbk, 936), CP_UTF8), utf8);
    EXPECT_EQ(ToNarrow(ToWide(utf8, CP_UTF8), 936), gbk);

    // Embedded zeros are part of the string: the whole length converts.
    const std::string withZero("a\0b", 3);
    // The explicit length 3 is needed: built from the literal alone, the expected string would end
    // at "a".
    EXPECT_EQ(ToWide(withZero, 936), std::wstring(L"a\0b", 3));
    EXPECT_EQ(ToNarrow(std::wstring(L"a\0b", 3), 936), withZero);

    // Empty in, empty out; a code page that does not exist gives empty.
    EXPECT_EQ(ToWide("", 936), L"");
    EXPECT_EQ(ToNarrow(L"", 936), "");
    EXPECT_EQ(ToWide("abc", 12345), L"");
    EXPECT_EQ(ToNarrow(L"abc", 12345), "");

    // The default is the ANSI code page.
    EXPECT_EQ(ToWide("plain"), L"plain");
    // ASCII text keeps the expected value independent of the machine's ANSI code page.
    EXPECT_EQ(ToNarrow(L"plain"), "plain");
}

}  // namespace
