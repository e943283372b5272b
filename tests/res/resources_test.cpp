// The program's resources as the dialogs and the application object will
// look them up: templates, controls, texts, menu, icon, bitmaps and the
// embedded product configuration.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <cstring>
#include <string>
#include <vector>

#include "Deployment.h"
#include "common.h"
#include "resource.h"

namespace {

// Copies the caption through a fixed buffer: at most 511 characters come back, and longer ones are
// cut. The buffer starts zeroed, so a null or failing window gives an empty string, not garbage.
std::wstring TextOf(HWND hwnd) {
    wchar_t buffer[512] = {};
    GetWindowTextW(hwnd, buffer, 512);
    return buffer;
}

// Gives the name the class was registered with. The tests compare it case by case, so the expected
// names must be spelled "Static", "Button" or "SysListView32" exactly.
std::wstring ClassOf(HWND hwnd) {
    wchar_t buffer[128] = {};
    GetClassNameW(hwnd, buffer, 128);
    return buffer;
}

// Reads back the face name the font was requested with, not the face the system picked in its
// place, so the checks hold on a machine that lacks the font. A window without a font of its own
// answers WM_GETFONT with 0 and gives an empty name.
std::wstring FontFace(HWND hwnd) {
    LOGFONTW lf = {};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)), sizeof lf, &lf);
    return lf.lfFaceName;
}

// FALSE for every message leaves all handling to the default dialog code, so the windows show what
// the template says and nothing set at run time.
INT_PTR CALLBACK Quiet(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// A template made into a hidden window, to look at; destroyed at the end.
class Template {
public:
    explicit Template(UINT id) {
        // The list view, progress bar and up-down classes must be registered before the dialog is
        // created; a template naming an unknown class would otherwise fail to create.
        INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES};
        InitCommonControlsEx(&icc);
        // Modeless, so the call returns at once and needs no message loop. On failure the handle
        // stays null, which each test checks before it looks at controls.
        m_hwnd = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), nullptr, Quiet, 0);
    }
    ~Template() {
        // Destroying the dialog destroys its controls too, so handles from Item() are good only
        // while this object lives.
        if (m_hwnd) DestroyWindow(m_hwnd);
    }
    HWND hwnd() const { return m_hwnd; }
    HWND Item(int id) const { return GetDlgItem(m_hwnd, id); }
    // A missing control gives 0 here, so a test that bits are absent would pass for it. Check
    // Item() as well.
    LONG Style(int id) const { return GetWindowLongW(Item(id), GWL_STYLE); }
    // The texts of the controls with the id IDC_STATIC (-1), in order.
    std::vector<std::wstring> StaticTexts() const {
        std::vector<std::wstring> texts;
        // The dialog manager creates controls in template order, and this walk follows the same
        // order, so the result can be compared with a list written in that order.
        for (HWND c = GetWindow(m_hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            if (GetDlgCtrlID(c) == -1) texts.push_back(TextOf(c));
        }
        return texts;
    }

private:
    HWND m_hwnd = nullptr;
};

// The dialog-unit size of a template, from its header.
SIZE TemplateSize(UINT id) {
    // A null module means the running executable. RT_DIALOG needs the cast because its type
    // follows the UNICODE setting while this call is always the wide one.
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), reinterpret_cast<LPCWSTR>(RT_DIALOG));
    const BYTE* t = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    // DLGTEMPLATEEX: version, signature, help id, ex style, style, items, x, y, cx, cy
    const short* cx = reinterpret_cast<const short*>(t + 2 + 2 + 4 + 4 + 4 + 2 + 2 + 2);
    // The fields before cx add up to 22 bytes, so cx[0] is the width at byte 22 and cx[1] the
    // height at byte 24. These are dialog units, which do not depend on the font as the created
    // window's pixels do.
    return SIZE{cx[0], cx[1]};
}

TEST(Resources, MainWindowTemplate) {
    Template t(IDD_MAIN_DIALOG);
    ASSERT_NE(nullptr, t.hwnd());
    for (int id : {1002, 1004, 1006, 1009, 1011, 1012, 1013, 1014, 1016, 1021, 1023, 1024, 1025, 1026,
                   1027, 1053, 1054}) {
        EXPECT_NE(nullptr, t.Item(id)) << id;
    }
    EXPECT_EQ(L"msctls_progress32", ClassOf(t.Item(1004)));
    EXPECT_EQ(0, t.Style(1004) & WS_BORDER) << "the bar's inner rectangle is its width less 2";
    EXPECT_EQ(L"保存路径:", TextOf(t.Item(1011)));
    EXPECT_EQ(L"下载进度:", TextOf(t.Item(1012)));
    EXPECT_EQ(L"宋体", FontFace(t.hwnd()));
    // No OK or Cancel control: Enter, Esc and close arrive without one.
    EXPECT_EQ(nullptr, t.Item(IDOK));
    EXPECT_EQ(nullptr, t.Item(IDCANCEL));
    // Neither caption nor border: client and window rectangles coincide.
    LONG style = GetWindowLongW(t.hwnd(), GWL_STYLE);
    // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so a result of 0 rules out either one
    // alone as well.
    EXPECT_EQ(0, style & (WS_CAPTION | WS_BORDER | WS_THICKFRAME | WS_DLGFRAME));
    RECT window, client;
    GetWindowRect(t.hwnd(), &window);
    GetClientRect(t.hwnd(), &client);
    // A client rectangle starts at 0,0, so its right and bottom are already width and height; the
    // window rectangle is in screen coordinates and needs the subtraction.
    EXPECT_EQ(window.right - window.left, client.right);
    EXPECT_EQ(window.bottom - window.top, client.bottom);
}

TEST(Resources, SmallDialogTemplates) {
    struct Control {
        int id;
        const wchar_t* text;  // NULL: not checked
        const wchar_t* cls;
        LONG style;           // bits that must be set
    };
    struct Dialog {
        UINT id;
        const wchar_t* caption;
        const wchar_t* font;
        std::vector<Control> controls;
        // An empty list means the texts are not compared, not that the dialog must have none.
        std::vector<std::wstring> statics;  // texts of the id-less statics
    };
    // Control ids are unique only within a dialog: 1024 is the confirm button in the settings and
    // the install button in the result dialog. Each row is therefore looked up in its own window.
    const Dialog dialogs[] = {
        {IDD_INFORMATION, L"下载信息", L"MS Shell Dlg",
         {{1038, L"URL连接下载信息(若采用分段下载，则代表分段信息)", L"Static", 0},
          {1017, nullptr, L"SysListView32", LVS_REPORT}},
         {}},
        {IDD_SETTINGS, L"设置", L"MS Shell Dlg",
         {{1025, nullptr, L"Button", BS_AUTOCHECKBOX},
          {1026, nullptr, L"Edit", ES_NUMBER},
          {1027, nullptr, L"msctls_updown32", UDS_AUTOBUDDY | UDS_SETBUDDYINT},
          {1019, nullptr, L"Button", BS_AUTOCHECKBOX},
          {1021, nullptr, L"Edit", ES_NUMBER},
          {1022, nullptr, L"msctls_updown32", UDS_AUTOBUDDY | UDS_SETBUDDYINT},
          {1028, nullptr, L"Button", BS_AUTOCHECKBOX},
          {1041, L"开启用户反馈", L"Button", BS_AUTOCHECKBOX | WS_DISABLED},
          {1023, L"恢复默认", L"Button", 0},
          {1024, L"确定", L"Button", 0},
          {IDCANCEL, L"取消", L"Button", 0}},
         {L"网络设置", L"上传速度", L"KB/S  (1-4096)", L"下载速度", L"KB/S  (1-131072)", L"其它设置",
          L"下载完毕自动关机"}},
        {IDD_FILE_CHECK, nullptr, L"MS Shell Dlg", {}, {}},
        {IDD_DOWNLOAD_RESULT, L"下载结果显示", L"MS Shell Dlg",
         {{1024, L"安装", L"Button", 0},
          {1021, nullptr, L"Edit", ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_HSCROLL},
          {1031, L"文件不在同一目录内，需移动到同一目录后进行手动安装！", L"Static", WS_VISIBLE}},
         {L"注意2：已下载但未下载完毕的文件，会在原目录续传下载！", L"注意3：已下载成功的文件，不再重复下载！"}},
        {IDD_SAVE_PATH_CHECK, L"文件保存目录确定", L"MS Shell Dlg",
         {{1031, L"您所选择的文件保存路径:", L"Static", 0},
          {1008, nullptr, L"Edit", ES_MULTILINE | ES_READONLY},
          {1012, L"确定将文件保存在该目录？", L"Static", 0},
          {IDOK, L"确定", L"Button", 0},
          {IDCANCEL, L"取消", L"Button", 0}},
         {}},
    };
    for (const Dialog& d : dialogs) {
        Template t(d.id);
        // A failed ASSERT leaves the whole test, so later dialogs go unchecked; the EXPECT lines
        // let the rest go on.
        ASSERT_NE(nullptr, t.hwnd()) << d.id;
        if (d.caption) EXPECT_EQ(d.caption, TextOf(t.hwnd())) << d.id;
        EXPECT_EQ(d.font, FontFace(t.hwnd())) << d.id;
        for (const Control& c : d.controls) {
            HWND item = t.Item(c.id);
            ASSERT_NE(nullptr, item) << d.id << "/" << c.id;
            if (c.text) EXPECT_EQ(c.text, TextOf(item)) << d.id << "/" << c.id;
            EXPECT_EQ(c.cls, ClassOf(item)) << d.id << "/" << c.id;
            // Every named bit must be set, and extra bits are allowed. BS_AUTOCHECKBOX is 3, so a
            // plain check box, 2, gives 2 and fails. A style of 0 demands nothing.
            EXPECT_EQ(c.style, t.Style(c.id) & c.style) << d.id << "/" << c.id;
        }
        if (!d.statics.empty()) EXPECT_EQ(d.statics, t.StaticTexts()) << d.id;
    }
    // The list has a border (a list view turns WS_BORDER into a client edge).
    Template information(IDD_INFORMATION);
    EXPECT_TRUE((information.Style(1017) & WS_BORDER) ||
                (GetWindowLongW(information.Item(1017), GWL_EXSTYLE) & WS_EX_CLIENTEDGE));
    // The notes of the result dialog are never shown.
    Template result(IDD_DOWNLOAD_RESULT);
    for (HWND c = GetWindow(result.hwnd(), GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        // Tests the control's own style bit. IsWindowVisible would also look at the parent, which
        // is hidden here, and so would say no for every control.
        if (GetDlgCtrlID(c) == -1) EXPECT_EQ(0, GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE);
    }
    SIZE settings = TemplateSize(IDD_SETTINGS);
    EXPECT_EQ(210, settings.cx);
    EXPECT_EQ(132, settings.cy);
}

TEST(Resources, TrayMenu) {
    HMENU menu = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_TRAY_MENU));
    ASSERT_NE(nullptr, menu);
    // The resource's top level only holds the popup; the items are one level down.
    HMENU popup = GetSubMenu(menu, 0);
    ASSERT_NE(nullptr, popup);
    // Must stop the test on another count, as the loop below indexes both the menu and the table
    // up to 4.
    ASSERT_EQ(5, GetMenuItemCount(popup));
    struct Item {
        UINT id;
        const wchar_t* text;
    };
    // The entry with a null text stands for the separator.
    const Item items[] = {{32785, L"设置"}, {32786, L"下载信息"}, {32796, L"反馈建议"}, {0, nullptr},
                          {32777, L"退出"}};
    for (int i = 0; i < 5; ++i) {
        // Filled anew for each item because GetMenuItemInfoW overwrites cch with the length of the
        // text it found.
        MENUITEMINFOW info = {sizeof info, MIIM_FTYPE | MIIM_ID | MIIM_STRING};
        wchar_t text[64] = {};
        info.dwTypeData = text;
        info.cch = 64;
        // TRUE looks items up by position, which checks their order too and reaches the separator.
        ASSERT_TRUE(GetMenuItemInfoW(popup, i, TRUE, &info));
        if (!items[i].text) {
            EXPECT_TRUE(info.fType & MFT_SEPARATOR) << i;
            continue;
        }
        EXPECT_EQ(items[i].id, info.wID) << i;
        EXPECT_STREQ(items[i].text, text) << i;
    }
    // Takes the popup with it, so that is not destroyed separately.
    DestroyMenu(menu);
}

TEST(Resources, IconAndBitmaps) {
    HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME),
                                               IMAGE_ICON, 32, 32, 0));
    EXPECT_NE(nullptr, icon);
    // The icon was loaded without LR_SHARED, so it belongs to the test and has to be released.
    if (icon) DestroyIcon(icon);

    struct Bitmap {
        UINT id;
        int width, height;
    };
    const Bitmap bitmaps[] = {
        {150, 655, 455}, {208, 655, 455}, {218, 506, 197}, {242, 388, 18},
        {171, 98, 34},   {165, 98, 34},   {164, 98, 34},   {213, 98, 34},   {205, 98, 34},
        {204, 98, 34},   {214, 98, 34},   {227, 83, 30},   {228, 83, 30},   {230, 83, 30},
        {249, 83, 30},   {250, 83, 30},   {248, 83, 30},   {247, 83, 30},   {251, 83, 30},
        {246, 83, 30},   {241, 30, 30},   {209, 30, 30},   {211, 30, 30},   {160, 30, 30},
        {159, 30, 30},   {163, 30, 30},   {162, 30, 30},
    };
    HDC memory = CreateCompatibleDC(nullptr);
    for (const Bitmap& b : bitmaps) {
        HBITMAP bitmap = LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(b.id));
        ASSERT_NE(nullptr, bitmap) << b.id;
        BITMAP bm = {};
        GetObjectW(bitmap, sizeof bm, &bm);
        EXPECT_EQ(b.width, bm.bmWidth) << b.id;
        EXPECT_EQ(b.height, bm.bmHeight) << b.id;

        // GetPixel works only on a device context. The old object is kept because a bitmap must be
        // selected out again before it can be deleted.
        HGDIOBJ old = SelectObject(memory, bitmap);
        int black = 0, white = 0, other = 0;
        for (int y = 0; y < bm.bmHeight; ++y) {
            for (int x = 0; x < bm.bmWidth; ++x) {
                COLORREF c = GetPixel(memory, x, y);
                // Each comparison adds 0 or 1, and every pixel falls into exactly one count: a 30
                // by 30 bitmap gives a sum of 900.
                black += c == RGB(0, 0, 0);
                white += c == RGB(255, 255, 255);
                other += c != RGB(0, 0, 0) && c != RGB(255, 255, 255);
            }
        }
        SelectObject(memory, old);
        DeleteObject(bitmap);
        if (b.id == 242) EXPECT_EQ(0, black) << "the progress skin has no pure black pixel";
        if (b.id == 208 || b.id == 171 || b.id == 227 || b.id == 241) {
            // Shapes: black is kept, white is cut; the corners are cut.
            EXPECT_EQ(0, other) << b.id;
            EXPECT_GT(white, 0) << b.id;
            // The kept part has to be the larger one. With no other colours, a 30 by 30 shape
            // needs at least 451 black pixels of its 900.
            EXPECT_GT(black, white) << b.id;
        }
    }
    DeleteDC(memory);
}

TEST(Resources, EmbeddedProductConfiguration) {
    DWORD size = 0;
    const char* text = LoadFileResource(IDR_PRODUCT_CONFIG, "FILE", &size);
    ASSERT_NE(nullptr, text);
    // The server macros are string literals joined to their neighbours at compile time, so the
    // expected text follows the build's settings.
    const std::string expected = std::string("[General]\r\n") +
        "ProductName=RKDownloader\r\n"
        "InstallPacketSize=3758096384\r\n"
        "ProductTitle=Orvald\r\n"
        "configureFileDownloadUrl=" KZ_TEST_CONFIG_SERVER "/RKDownloader/config/RKDownloaderInfo.ini\r\n"
        "ProductRegistryKey=Software\\Tarnwell\\RKDownLoader\r\n"
        "singleApplicationMutex=RIDIZeziredore_Ziroz\r\n"
        "statisticsUrl=" KZ_TEST_STATS_SERVER "/RKDownloader/RKlog.php?\r\n"
        "websiteUrl=" KZ_TEST_WEBSITE_URL;
    // Uses the resource's own size, so surplus bytes at the end fail the comparison too.
    EXPECT_EQ(expected, std::string(text, size)) << "keys in order, CR LF, no line end at the end";

    char value[256];
    ASSERT_EQ(1, ReadIniValue("General", "ProductRegistryKey", value, sizeof value, "", text));
    // The doubled backslashes are C++ escapes; the text holds single ones, and the reader must
    // return them unchanged.
    EXPECT_STREQ("Software\\Tarnwell\\RKDownLoader", value);
    ASSERT_EQ(1, ReadIniValue("General", "websiteUrl", value, sizeof value, "", text));
    EXPECT_STREQ(KZ_TEST_WEBSITE_URL, value) << "the last line reads without a line end";

    // The built-in deployment values.
    EXPECT_EQ(17u, strlen(KZ_PROTOCOL_ID));
    // Passes only if no character is other than a digit or a dot, so a host name with letters
    // fails.
    EXPECT_EQ(std::string::npos, std::string(KZ_INTRODUCER_HOST).find_first_not_of("0123456789."));
    EXPECT_EQ(0, wcsncmp(KZ_FEEDBACK_URL, L"http://", 7));
}

}  // namespace
