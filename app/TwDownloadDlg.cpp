// The main dialog's message map, construction, start-up and painting.
#include "TwDownloadDlg.h"

#include <glog/logging.h>
#include <versionhelpers.h>

#include <cstdlib>

#include "Deployment.h"
#include "FileCheckDlg.h"
#include "Settings.h"
#include "Statistics.h"
#include "StatusText.h"
#include "TwDownloadApp.h"
#include "common.h"
#include "resource.h"

// The hide and close buttons share one handler, so closing from the skin does the same as hiding;
// the exit menu item goes to OnCancel. WM_TRAYNOTIFY is the callback message that OnInitDialog
// registers with the tray icon.
BEGIN_MESSAGE_MAP(CDemo_TwDownloadDlg, CDialogSK)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_MAIN_START, &CDemo_TwDownloadDlg::OnBnClickedStart)
    ON_WM_TIMER()
    ON_WM_CTLCOLOR()
    ON_MESSAGE(WM_TRAYNOTIFY, &CDemo_TwDownloadDlg::OnTrayNotify)
    ON_WM_DESTROY()
    ON_COMMAND(ID_MENU_EXIT, &CDemo_TwDownloadDlg::OnCancel)
    ON_WM_SIZE()
    ON_BN_CLICKED(IDC_MAIN_HIDE, &CDemo_TwDownloadDlg::OnBnClickedHide)
    ON_BN_CLICKED(IDC_MAIN_CLOSE, &CDemo_TwDownloadDlg::OnBnClickedHide)
    ON_BN_CLICKED(IDC_MAIN_BROWSE, &CDemo_TwDownloadDlg::OnBnClickedBrowse)
    ON_COMMAND(ID_MENU_SETTINGS, &CDemo_TwDownloadDlg::OnMenuSettings)
    ON_COMMAND(ID_MENU_DOWNLOAD_INFO, &CDemo_TwDownloadDlg::OnMenuDownloadInfo)
    ON_COMMAND(ID_MENU_FEEDBACK, &CDemo_TwDownloadDlg::OnMenuFeedback)
    ON_BN_CLICKED(IDC_MAIN_MENU, &CDemo_TwDownloadDlg::OnBnClickedMenu)
    ON_MESSAGE(WM_LOADCONFIG, &CDemo_TwDownloadDlg::OnLoadConfiguration)
    ON_BN_CLICKED(IDC_MAIN_WEBSITE, &CDemo_TwDownloadDlg::OnBnClickedWebsite)
    ON_BN_CLICKED(IDC_MAIN_BBS, &CDemo_TwDownloadDlg::OnBnClickedBbs)
    ON_BN_CLICKED(IDC_MAIN_ACTIVITY, &CDemo_TwDownloadDlg::OnBnClickedActivity)
    ON_BN_CLICKED(IDC_MAIN_SERVICE, &CDemo_TwDownloadDlg::OnBnClickedService)
    ON_WM_LBUTTONUP()
    ON_WM_CLOSE()
END_MESSAGE_MAP()

CDemo_TwDownloadDlg::CDemo_TwDownloadDlg(CWnd* parent) : CDialogSK(IDD_MAIN_DIALOG, parent) {
    m_hIcon = LoadIconW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
    m_fileList.Init();
    m_downloadInfo.Clear();
    // Owned by this dialog: made here and deleted in the destructor.
    m_pFileCheckDlg = new CFileCheckDlg(this);
}

// InitInstance calls StopWorkers before the dialog goes out of scope and ends the process if that
// fails, so a running worker does not see this object destroyed.
CDemo_TwDownloadDlg::~CDemo_TwDownloadDlg() {
    delete m_pFileCheckDlg;
}

// Ties the control members to the windows of the dialog template. Until this has run they have no
// window, so the code that moves, skins or fills them has to come later.
void CDemo_TwDownloadDlg::DoDataExchange(CDataExchange* dx) {
    CDialogSK::DoDataExchange(dx);
    DDX_Control(dx, IDC_MAIN_START, m_btnStart);
    DDX_Control(dx, IDC_MAIN_PROGRESS, m_progress);
    DDX_Control(dx, IDC_MAIN_STATUS, m_status);
    DDX_Control(dx, IDC_MAIN_SAVE_FOLDER, m_saveFolder);
    DDX_Control(dx, IDC_MAIN_BROWSE, m_btnBrowse);
    DDX_Control(dx, IDC_MAIN_HIDE, m_btnHide);
    DDX_Control(dx, IDC_MAIN_CLOSE, m_btnClose);
    DDX_Control(dx, IDC_MAIN_MENU, m_btnMenu);
    DDX_Control(dx, IDC_MAIN_EDIT, m_edit);
    DDX_Control(dx, IDC_MAIN_PICTURE, m_picture);
    DDX_Control(dx, IDC_MAIN_WEBSITE, m_btnWebsite);
    DDX_Control(dx, IDC_MAIN_HIDDEN_BUTTON, m_btnHidden);
    DDX_Control(dx, IDC_MAIN_BBS, m_btnBbs);
    DDX_Control(dx, IDC_MAIN_ACTIVITY, m_btnActivity);
    DDX_Control(dx, IDC_MAIN_SERVICE, m_btnService);
}

// Reads the configuration, starts the worker for this kind of start, builds the window, adds the
// tray icon and finally starts the kernel. The worker is already running while the rest is set up,
// and a kernel that does not start ends the process from here.
BOOL CDemo_TwDownloadDlg::OnInitDialog() {
    CDialogSK::OnInitDialog();

    // The product's values, from the configuration built into the program.
    m_installPacketSize = _atoi64(ReadProductValue("InstallPacketSize", 256, "").c_str());
    m_productTitle = ToWide(ReadProductValue("ProductTitle", 256, "VKE"));
    // Also the fallback for the four site addresses below, each of which is used when its key is
    // missing.
    const char* defaultConfigUrl =
        "http://127.0.0.1:18080/NPZWHDownloader/config/NPZWHDownloaderInfo.ini";
    m_configUrl = ToWide(ReadProductValue("configureFileDownloadUrl", 256, defaultConfigUrl));
    m_settingsKey = g_productRegKey + L"\\Setting";
    m_websiteUrl = ReadProductValue("websiteUrl", 256, defaultConfigUrl);
    m_bbsUrl = ReadProductValue("bbssiteUrl", 256, defaultConfigUrl);
    m_activityUrl = ReadProductValue("activesiteUrl", 256, defaultConfigUrl);
    m_serviceUrl = ReadProductValue("kfsiteUrl", 256, defaultConfigUrl);

    m_btnHidden.ShowWindow(SW_HIDE);
    m_edit.ShowWindow(SW_HIDE);

    m_progress.SetBitmap(IDB_PROGRESS_SKIN, TRUE);
    // With this range a whole percentage, such as the position from FormatProgressText, can be
    // used as the bar's position unscaled.
    m_progress.SetRange(0, 100);
    m_progress.SetPos(0);
    m_progress.SetText(L"0%");

    // InitInstance has set this to the temporary folder plus the product name, so logs and work
    // files share one folder.
    m_szWorkDir = ToWide(FLAGS_log_dir);
    LoadDownPath();

    // InitInstance sets at most one of the two flags. A normal start checks the version, a restart
    // after a failed update goes straight to the package notice, and the self-update copy
    // downloads the new program.
    if (!m_bUpdateMode && !m_bUpdateFailed) {
        LOG(ERROR) << "*********** DoZivuvidovi.exe run **********";
        // The buttons and the status text are set before the thread exists, so nothing the worker
        // changes later is overwritten here.
        m_btnStart.EnableWindow(FALSE);
        m_btnBrowse.EnableWindow(FALSE);
        SetStatusText(kStatusVersionCheck);
        HANDLE thread = CreateThread(nullptr, 0, VersionCheckThread, this, 0, nullptr);
        // Closing the handle does not stop the thread; it only gives up this reference to it.
        if (thread) CloseHandle(thread);
    } else if (!m_bUpdateMode) {
        ShowPackageNotice();
    } else {
        LOG(ERROR) << "*********** DoZivuvidovi.exe.bin run **********";
        // The same order as for the version check: controls first, then the thread.
        m_btnStart.EnableWindow(FALSE);
        m_btnBrowse.EnableWindow(FALSE);
        SetStatusText(L"正在下载最新版本...");
        HANDLE thread = CreateThread(nullptr, 0, SelfUpdateThread, this, 0, nullptr);
        if (thread) CloseHandle(thread);
    }

    SetWindowText((m_productTitle + L"downloader").c_str());
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // The size must be final before CreateWindowRegion, which takes its measurements from the
    // client area.
    SetWindowPos(nullptr, 0, 0, 655, 455, SWP_NOMOVE | SWP_NOZORDER);
    LayOutControls();
    SkinControls();

    HBITMAP picture = static_cast<HBITMAP>(LoadImageW(AfxGetResourceHandle(),
                                                      MAKEINTRESOURCEW(IDB_PICTURE), IMAGE_BITMAP,
                                                      0, 0, 0));
    // The type bits of a static control hold one number rather than separate flags, so the old
    // type is cleared before SS_BITMAP is put in. Without that type the control would not show the
    // bitmap.
    const LONG_PTR style = GetWindowLongPtrW(m_picture.m_hWnd, GWL_STYLE);
    SetWindowLongPtrW(m_picture.m_hWnd, GWL_STYLE, (style & ~SS_TYPEMASK) | SS_BITMAP);
    m_picture.SetBitmap(picture);

    CreateWindowRegion();

    // Windows XP's shell refuses the structure at Vista's size: it gets the
    // size it knows (its fields are all the icon uses).
    m_nid.cbSize = IsWindowsVistaOrGreater() ? sizeof m_nid : NOTIFYICONDATAW_V3_SIZE;
    // The window and uID together identify the icon to the shell; SetTrayIcon removes it later
    // with this same structure.
    m_nid.hWnd = m_hWnd;
    m_nid.uID = IDR_MAINFRAME;
    m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_nid.uCallbackMessage = WM_TRAYNOTIFY;
    m_nid.hIcon = m_hIcon;
    const std::wstring tip = m_productTitle + L" DownLoader";
    // At most 127 of the 128 characters are copied. wcsncpy adds no terminator when the text is
    // cut, so the last element must already be zero.
    wcsncpy(m_nid.szTip, tip.c_str(), ARRAYSIZE(m_nid.szTip) - 1);
    SetTrayIcon(TRUE);

    // The ticks arrive as messages, so the first one is handled once this function has returned,
    // or while the failure box below is open.
    SetTimer(TIMER_POLL, TIMER_POLL_MS);

    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise, so the first run needs no separate
    // step.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, g_productRegKey.c_str(), 0, nullptr, 0,
                        KEY_WRITE | KEY_QUERY_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        // Window handles are 32-bit values on 64-bit Windows too.
        const DWORD handle = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(m_hWnd));
        // ShowFirstInstance in a second normal start reads these four bytes back and turns them
        // into a window handle, so name and size must stay the same on both sides.
        RegSetValueExW(key, L"MainFrm", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&handle),
                       sizeof handle);
        RegCloseKey(key);
    }

    SendStatisticsReport(REPORT_PROGRAM_STARTED, 0);

    if (!StartKernel()) {
        // The ports named in this text repeat the range set in StartKernel; change both together.
        MessageBox(L"BT file initialization failed！\n\r Please confirm whether port[9005 to 9015]is in use！",
                   L"Tips", MB_OK);
        LOG(ERROR) << "BT组件启动失败...";
        // exit destroys the globals: the version check must be gone first.
        StopWorkers();
        // Written out explicitly, since glog buffers its less severe messages.
        google::FlushLogFiles(google::GLOG_INFO);
        exit(0);
    }
    return TRUE;
}

// Returns false when the kernel reports 0 from its startup; OnInitDialog then shows the message
// and ends the process.
bool CDemo_TwDownloadDlg::StartKernel() {
    // Registered before the startup call, so state changes during startup already have a receiver.
    KZBT_SetStateCallback(StatisticsStateCallback);
    // The braces zero every field that is not set below.
    KZBT_StartupParam param{};
    param.startLsd = 1;
    param.startUpnp = 1;
    param.startDht = 1;
    param.lanMode = 0;
    param.startPort = 9005;
    param.endPort = 9015;
    if (KZBT_Startup(param, KZ_PROTOCOL_ID) == 0) {
        LOG(ERROR) << "KZBT_Startup() Fail";
        return false;
    }
    // Reached only after a successful startup.
    KZBT_AddHoleServer(KZ_INTRODUCER_HOST, 8080);
    return true;
}

namespace {

// Position and size in pixels, relative to the dialog's client area.
struct ControlPlace {
    int id, x, y, width, height;
};
// The picture and the edit field share one rectangle, which is why the edit is hidden at start.
// That rectangle ends at 102 + 197 = 299, just above the browse button at 300, though the two
// overlap horizontally. The last three rows give their buttons no area, so they do not show even
// though they are skinned.
const ControlPlace kPlaces[] = {
    {IDC_MAIN_BROWSE, 514, 300, 98, 34},
    {IDC_MAIN_START, 514, 340, 98, 34},
    {IDC_MAIN_WEBSITE, 322, 46, 83, 30},
    {IDC_MAIN_MENU, 530, 8, 30, 30},
    {IDC_MAIN_HIDE, 562, 8, 30, 30},
    {IDC_MAIN_CLOSE, 594, 8, 30, 30},
    {IDC_MAIN_SAVE_LABEL, 41, 315, 75, 16},
    {IDC_MAIN_SAVE_FOLDER, 115, 315, 300, 16},
    {IDC_MAIN_PROGRESS_LABEL, 41, 350, 75, 16},
    {IDC_MAIN_PROGRESS, 112, 350, 350, 21},
    {IDC_MAIN_STATUS, 41, 389, 499, 16},
    {IDC_MAIN_PICTURE, 41, 102, 506, 197},
    {IDC_MAIN_EDIT, 41, 102, 506, 197},
    {IDC_MAIN_HIDDEN_BUTTON, 120, 46, 92, 36},
    {IDC_MAIN_BBS, 0, 0, 0, 0},
    {IDC_MAIN_ACTIVITY, 0, 0, 0, 0},
    {IDC_MAIN_SERVICE, 0, 0, 0, 0},
};

// One row per button: a pointer to the dialog's member and the bitmap resource for each state, so
// that one loop can skin them all.
struct ButtonSkin {
    CxSkinButton CDemo_TwDownloadDlg::*button;
    UINT normal, down, over, disabled, focus, mask;
};

}  // namespace

// Places the controls from kPlaces, then sets the label texts and fonts. The fonts are members
// because a control does not take ownership of the font it is given; they have to live as long as
// the controls use them.
void CDemo_TwDownloadDlg::LayOutControls() {
    for (const ControlPlace& place : kPlaces) {
        // An id the template does not contain is skipped.
        if (HWND control = ::GetDlgItem(m_hWnd, place.id)) {
            ::MoveWindow(control, place.x, place.y, place.width, place.height, TRUE);
        }
    }

    CWnd* progressLabel = GetDlgItem(IDC_MAIN_PROGRESS_LABEL);
    CWnd* saveLabel = GetDlgItem(IDC_MAIN_SAVE_LABEL);
    // Starts zeroed, so if the label has no font of its own the height stays 0, which asks GDI for
    // a default height.
    LOGFONTW font{};
    if (progressLabel) {
        if (HFONT current = progressLabel->GetFont()) {
            GetObjectW(current, sizeof font, &font);
        }
    }
    SetDlgItemText(IDC_MAIN_SAVE_LABEL, L"保存路径:");
    SetDlgItemText(IDC_MAIN_PROGRESS_LABEL, L"下载进度:");
    // Only weight and face change; the height is taken over from the label's current font.
    font.lfWeight = 700;
    wcscpy(font.lfFaceName, L"宋体");
    if (m_labelFont.CreateFontIndirect(&font)) {
        if (progressLabel) progressLabel->SetFont(m_labelFont, TRUE);
        if (saveLabel) saveLabel->SetFont(m_labelFont, TRUE);
    }
    // The same structure is reused, so the edit field keeps the face set above. A positive height
    // is the height of the character cell, not of the letters alone.
    font.lfHeight = 16;
    font.lfWeight = 400;
    if (m_editFont.CreateFontIndirect(&font)) m_edit.SetFont(m_editFont, TRUE);
}

void CDemo_TwDownloadDlg::SkinControls() {
    // Only the start and browse buttons, which OnInitDialog disables, have a disabled bitmap of
    // their own; the others show their normal one.
    static const ButtonSkin skins[] = {
        {&CDemo_TwDownloadDlg::m_btnMenu, IDB_MENU_NORMAL, IDB_MENU_NORMAL, IDB_MENU_OVER,
         IDB_MENU_NORMAL, 0, IDB_MASK_SMALL},
        {&CDemo_TwDownloadDlg::m_btnHide, IDB_MINIMISE_NORMAL, IDB_MINIMISE_NORMAL,
         IDB_MINIMISE_OVER, IDB_MINIMISE_NORMAL, 0, IDB_MASK_SMALL},
        {&CDemo_TwDownloadDlg::m_btnClose, IDB_CLOSE_NORMAL, IDB_CLOSE_NORMAL, IDB_CLOSE_OVER,
         IDB_CLOSE_NORMAL, 0, IDB_MASK_SMALL},
        {&CDemo_TwDownloadDlg::m_btnStart, IDB_START_NORMAL, IDB_START_NORMAL, IDB_START_OVER,
         IDB_START_DISABLED, 0, IDB_MASK_LARGE},
        {&CDemo_TwDownloadDlg::m_btnBrowse, IDB_BROWSE_NORMAL, IDB_BROWSE_NORMAL,
         IDB_BROWSE_OVER, IDB_BROWSE_DISABLED, 0, IDB_MASK_LARGE},
        {&CDemo_TwDownloadDlg::m_btnWebsite, IDB_WEBSITE_NORMAL, IDB_WEBSITE_NORMAL,
         IDB_WEBSITE_OVER, IDB_WEBSITE_NORMAL, 0, IDB_MASK_LINK},
        {&CDemo_TwDownloadDlg::m_btnBbs, IDB_BBS_NORMAL, IDB_BBS_NORMAL, IDB_BBS_OVER,
         IDB_BBS_NORMAL, 0, IDB_MASK_LINK},
        {&CDemo_TwDownloadDlg::m_btnActivity, IDB_ACTIVITY_NORMAL, IDB_ACTIVITY_NORMAL,
         IDB_ACTIVITY_OVER, IDB_ACTIVITY_NORMAL, 0, IDB_MASK_LINK},
        {&CDemo_TwDownloadDlg::m_btnService, IDB_SERVICE_NORMAL, IDB_SERVICE_NORMAL,
         IDB_SERVICE_OVER, IDB_SERVICE_NORMAL, 0, IDB_MASK_LINK},
    };
    for (const ButtonSkin& skin : skins) {
        (this->*skin.button)
            .SetSkin(skin.normal, skin.down, skin.over, skin.disabled, skin.focus, skin.mask, 1,
                     0, 0);
    }
}

// Cuts the window to the shape of a bitmap. It starts with the full client rectangle and takes out
// each horizontal run of white pixels, so what remains is the part of the window that is visible
// and can be clicked.
void CDemo_TwDownloadDlg::CreateWindowRegion() {
    CRect client;
    GetClientRect(&client);
    const int w = client.Width();
    const int h = client.Height();
    // Frees a region still held by the member, so that CreateRectRgn starts from an empty object.
    m_rgn.DeleteObject();
    m_rgn.CreateRectRgn(0, 0, w, h);

    // The shape bitmap's pixels, read once as 32-bit rows rather than one
    // GetPixel call per pixel.
    CBitmap shape;
    BITMAP info{};
    // Stays empty if the bitmap cannot be loaded or read; no pixel then counts as white and the
    // window remains a plain rectangle.
    std::string rows;
    if (shape.LoadBitmap(IDB_WINDOW_SHAPE) && shape.GetBitmap(&info)) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = info.bmWidth;
        // With a positive height the first row would be the bottom one and the shape would be
        // upside down.
        bi.bmiHeader.biHeight = -info.bmHeight;  // top-down
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        // Rows of 32-bit pixels need no padding, so width * 4 is the exact row length. A bitmap of
        // 655 by 455 takes 1192100 bytes.
        rows.resize(static_cast<size_t>(info.bmWidth) * info.bmHeight * 4);
        CClientDC dc(this);
        // GetDIBits needs a bitmap that is not selected into a device context, and shape is not
        // selected into one here.
        if (!GetDIBits(dc, shape, 0, info.bmHeight, &rows[0], &bi, DIB_RGB_COLORS)) rows.clear();
    }
    auto isWhite = [&](int x, int y) {
        // Points outside the bitmap count as not white, so a window larger than the bitmap keeps
        // its extra area. The test also prevents reads past the end of rows.
        if (rows.empty() || x >= info.bmWidth || y >= info.bmHeight) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(rows.data()) +
                        (static_cast<size_t>(y) * info.bmWidth + x) * 4;
        // The bytes are blue, green and red; the fourth carries no colour and is ignored.
        return p[0] == 255 && p[1] == 255 && p[2] == 255;
    };
    for (int y = 0; y < h; ++y) {
        int x = 0;
        while (x < w) {
            if (!isWhite(x, y)) {
                ++x;
                continue;
            }
            // x0 is the first white pixel and x stops one past the last. White pixels 0 to 4 in
            // row 0 give the rectangle (0, 0, 5, 1), whose right and bottom edges are exclusive.
            const int x0 = x;
            while (x < w && isWhite(x, y)) ++x;
            CRgn run;
            run.CreateRectRgn(x0, y, x, y + 1);
            // XOR removes the run because it lies inside the region and no pixel belongs to two
            // runs; applied twice, the same run would come back.
            m_rgn.CombineRgn(m_rgn, run, RGN_XOR);
        }
    }
    // The window owns the region from here on.
    SetWindowRgn(static_cast<HRGN>(m_rgn.Detach()), TRUE);
}

void CDemo_TwDownloadDlg::OnPaint() {
    if (IsIconic()) {
        // Constructing CPaintDC also validates the window; without it Windows would keep sending
        // WM_PAINT.
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        const int cx = GetSystemMetrics(SM_CXICON);
        const int cy = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        // Centres the icon, rounding an odd gap up: a client width of 35 and an icon width of 32
        // give (35 - 32 + 1) / 2 = 2.
        dc.DrawIcon((rect.Width() - cx + 1) / 2, (rect.Height() - cy + 1) / 2, m_hIcon);
        return;
    }
    // PaintBackground creates its own CPaintDC, so the icon branch has to return first: one
    // message gets one paint context.
    PaintBackground();
}

// For use while handling WM_PAINT only, because of its CPaintDC. That context comes before the
// bitmap is loaded, so the window is validated even on the early return.
void CDemo_TwDownloadDlg::PaintBackground() {
    CPaintDC dc(this);
    CBitmap background;
    BITMAP info{};
    if (!background.LoadBitmap(IDB_BACKGROUND) || !background.GetBitmap(&info)) return;
    CDC memory;
    memory.CreateCompatibleDC(&dc);
    HGDIOBJ old = memory.SelectObject(&background);
    dc.BitBlt(0, 0, info.bmWidth, info.bmHeight, &memory, 0, 0, SRCCOPY);
    // The bitmap must be out of the memory context before background is destroyed, since GDI does
    // not delete a selected bitmap.
    memory.SelectObject(old);
}

// Lets the skin show through the controls: the text is drawn without a background and the null
// brush paints nothing. Stock brushes belong to the system and need no deletion.
HBRUSH CDemo_TwDownloadDlg::OnCtlColor(CDC* dc, CWnd* control, UINT kind) {
    HBRUSH brush = CDialogSK::OnCtlColor(dc, control, kind);
    // Without a control the id is 0, which takes the default branch.
    const int id = control ? control->GetDlgCtrlID() : 0;
    switch (id) {
    case IDC_MAIN_SAVE_LABEL:
    case IDC_MAIN_PROGRESS_LABEL:
        dc->SetTextColor(RGB(254, 249, 197));
        dc->SetBkMode(TRANSPARENT);
        return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    case IDC_MAIN_SAVE_FOLDER:
    case IDC_MAIN_STATUS:
        dc->SetTextColor(RGB(255, 172, 89));
        dc->SetBkMode(TRANSPARENT);
        // Made once: a font made on every call would leak one GDI object per
        // repaint of the status line.
        if (!m_statusFont.GetSafeHandle()) {
            LOGFONTW font{};
            font.lfHeight = 14;
            font.lfWeight = 400;
            wcscpy(font.lfFaceName, L"Arial");
            m_statusFont.CreateFontIndirect(&font);
        }
        // The font has to be selected on each call, as the context is handed over for this one
        // drawing; the member keeps the font alive after the return.
        dc->SelectObject(&m_statusFont);
        return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    case IDC_MAIN_EDIT:
        // The edit field keeps the base class's brush and so paints its own background.
        return brush;
    default:
        return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    }
}

void CDemo_TwDownloadDlg::LoadDownPath() {
    // The leading :: is needed; without it the name would find this member, which takes no
    // argument. The global holds the folder for the rest of the program and the label only shows
    // it.
    g_downloadDir = ::LoadDownPath(g_productRegKey).c_str();
    m_saveFolder.SetWindowText(g_downloadDir);
}

// m_nid has to be filled in before the first call, and its window and id must stay unchanged until
// the icon is removed.
void CDemo_TwDownloadDlg::SetTrayIcon(BOOL add) {
    Shell_NotifyIconW(add ? NIM_ADD : NIM_DELETE, &m_nid);
}

// The text must not be null, so a result of KernelStateText has to be tested before it is passed
// here.
void CDemo_TwDownloadDlg::SetStatusText(const wchar_t* text) {
    // Compares the characters, not the pointers, so an equal text from elsewhere sends the report
    // too. Each call with this text sends one.
    if (wcscmp(text, kStatusCheckFailed) == 0) {
        SendStatisticsReport(REPORT_CHECK_FAILED, 0);
    }
    m_status.SetWindowText(text);
    // The status line is transparent: the dialog repaints the skin under it.
    CRect rect;
    // GetWindowRect gives screen coordinates, while InvalidateRect expects the dialog's client
    // coordinates.
    m_status.GetWindowRect(&rect);
    ScreenToClient(&rect);
    InvalidateRect(&rect, TRUE);
}
