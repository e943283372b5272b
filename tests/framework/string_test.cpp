// CString and the run-time class information, which need no window.
#include <gtest/gtest.h>

#include "Framework.h"

namespace {

TEST(CString, FormatUsesTheWindowsRulesForWideFormats) {
    struct Case {
        const wchar_t* expected;
        CString actual;
    };
    auto format = [](const wchar_t* f, auto... args) {
        CString s;
        s.Format(f, args...);
        return s;
    };
    // In a wide format, Windows reads %s as wide text and %S as narrow, where standard C would
    // want %ls. The width in %02d is a minimum, so 100 prints whole. 3758096384 is above
    // 2147483647, so reading it as 32 bits would print -536870912.
    const Case cases[] = {
        {L"路径 C:\\下载", format(L"%s %s", L"路径", L"C:\\下载")},
        {L"50%", format(L"%d%%", 50)},
        {L"1.00 KB", format(L"%-.2f KB", 1024 / 1024.0)},
        {L"100:00:00", format(L"%02d:%02d:%02d", 100, 0, 0)},
        {L"3758096384", format(L"%I64d", 3758096384LL)},
        {L"narrow", format(L"%S", "narrow")},
        {L"", format(L"")},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.expected, c.actual) << c.expected;

    // Long enough to overrun a modest fixed buffer. AppendFormat must then keep the 5000
    // characters and add two.
    CString longer;
    longer.Format(L"%s", std::wstring(5000, L'x').c_str());
    EXPECT_EQ(5000, longer.GetLength());
    longer.AppendFormat(L"-%d", 7);
    EXPECT_EQ(CString(std::wstring(5000, L'x') + L"-7"), longer);
}

TEST(CString, TrimFindAndParts) {
    CString path(L"  \tD:\\游戏 \r\n");
    path.Trim();
    EXPECT_STREQ(L"D:\\游戏", path);
    CString blanks(L"   ");
    EXPECT_TRUE(blanks.Trim().IsEmpty());

    CString url(L"http://127.0.0.1:18080/a/b.zip?x=1");
    // Indexes count from 0: the last slash is at 24, so Mid(25) starts at the b, and .zip follows
    // at 26. A start or count past the end gives -1, an empty string or the whole text.
    EXPECT_EQ(24, url.ReverseFind(L'/'));
    EXPECT_EQ(-1, url.Find(L'#'));
    EXPECT_EQ(26, url.Find(L".zip"));
    EXPECT_EQ(-1, url.Find(L"h", 99));
    EXPECT_STREQ(L"b.zip?x=1", url.Mid(url.ReverseFind(L'/') + 1));
    EXPECT_STREQ(L"http", url.Left(4));
    EXPECT_STREQ(L"x=1", url.Right(3));
    EXPECT_STREQ(L"", url.Mid(99));
    EXPECT_STREQ(url, url.Right(999));

    CString zips(L"a.zip\\b.zip");
    EXPECT_EQ(2, zips.Replace(L".zip", L".torrent"));
    EXPECT_STREQ(L"a.torrent\\b.torrent", zips);
}

TEST(CString, BufferForWin32Calls) {
    CString s(L"old");
    wchar_t* buffer = s.GetBuffer(MAX_PATH);
    wcscpy(buffer, L"C:\\");
    // wcscpy writes behind the object's back. ReleaseBuffer recounts up to the terminator, giving
    // 3, and the += below depends on that length to append in the right place.
    s.ReleaseBuffer();
    EXPECT_EQ(3, s.GetLength());
    EXPECT_STREQ(L"C:\\", s);
    s += L"temp";
    EXPECT_TRUE(s == L"C:\\temp");
}

class Derived : public CEdit {
    DECLARE_DYNAMIC(Derived)
};
// Names CEdit as the base, which is the link IsKindOf follows upwards. CButton is a sibling under
// CWnd, not on that path.
IMPLEMENT_DYNAMIC(Derived, CEdit)

TEST(RuntimeClass, NamesAndDerivation) {
    Derived d;
    CWnd plain;
    EXPECT_STREQ("Derived", d.GetRuntimeClass()->m_lpszClassName);
    EXPECT_TRUE(d.IsKindOf(RUNTIME_CLASS(CEdit)));
    EXPECT_TRUE(d.IsKindOf(RUNTIME_CLASS(CWnd)));
    EXPECT_TRUE(d.IsKindOf(RUNTIME_CLASS(CObject)));
    EXPECT_FALSE(d.IsKindOf(RUNTIME_CLASS(CButton)));
    EXPECT_FALSE(plain.IsKindOf(RUNTIME_CLASS(CEdit)));
}

}  // namespace
