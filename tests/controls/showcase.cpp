// A window of the four skinned controls in their looks, for screenshots:
// the product's main window as it opens (its template, art and layout) and
// a panel of button, radio, progress and edit states.
//
//     kz_controls_showcase.exe READY_FILE QUIT_FILE
//
// When both windows are painted and the pointer rests on the hover button
// it writes READY_FILE; it ends when QUIT_FILE appears (exit code 0), or
// after five minutes (exit code 2). Exit code 1: a look was not reached.
#include <windows.h>

#include <cstdio>

#include "DialogSK.h"
#include "Framework.h"
#include "ProgressCtrlST.h"
#include "SkinEdit.h"
#include "gui.hpp"
#include "resource.h"
#include "showcase_ids.h"
#include "xSkinButton.h"

namespace {

const COLORREF kLabel = RGB(254, 249, 197);
const COLORREF kStatus = RGB(255, 172, 89);

// Bold "宋体" of the dialog's size, as the main window's labels have.
HFONT LabelFont(CWnd& sample) {
    // Starting from the font the control already has keeps its height and character set; only
    // weight and face change. A control does not take over a font it is given, so the returned
    // handle must stay valid while labels use it.
    LOGFONTW lf = {};
    ::GetObject(sample.GetFont(), sizeof lf, &lf);
    lf.lfWeight = FW_BOLD;
    wcscpy(lf.lfFaceName, L"宋体");
    return ::CreateFontIndirect(&lf);
}

// Transparent labels in the main window's colours.
HBRUSH LabelColours(CDC* dc, CWnd* control, const int* paleIds, const int* orangeIds) {
    // Both id lists end with 0, which stops the loops. A control in neither list keeps the text
    // colour the device context came with.
    int id = control->GetDlgCtrlID();
    for (const int* p = paleIds; *p; ++p) {
        if (*p == id) dc->SetTextColor(kLabel);
    }
    for (const int* p = orangeIds; *p; ++p) {
        if (*p == id) dc->SetTextColor(kStatus);
    }
    dc->SetBkMode(TRANSPARENT);
    // The hollow brush leaves the area behind the text unpainted, so the dialog's own picture
    // shows through. It is a stock object and needs no deleting.
    return static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH));
}

// --- the main window as it opens -------------------------------------------------

class MainLook : public CDialogSK {
public:
    MainLook() : CDialogSK(IDD_MAIN_DIALOG) {}
    CxSkinButton start, browse, hide, close, menu, website, bbs, activity, service, hidden;
    CProgressCtrlST progress;
    CSkinEdit edit;
    CStatic status, folder, picture;

    // Binds each member to its child window. OnInitDialog uses the members straight after the base
    // class call, so the binding has to be done by then.
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, IDC_MAIN_START, start);
        DDX_Control(dx, IDC_MAIN_PROGRESS, progress);
        DDX_Control(dx, IDC_MAIN_STATUS, status);
        DDX_Control(dx, IDC_MAIN_SAVE_FOLDER, folder);
        DDX_Control(dx, IDC_MAIN_BROWSE, browse);
        DDX_Control(dx, IDC_MAIN_HIDE, hide);
        DDX_Control(dx, IDC_MAIN_CLOSE, close);
        DDX_Control(dx, IDC_MAIN_MENU, menu);
        DDX_Control(dx, IDC_MAIN_EDIT, edit);
        DDX_Control(dx, IDC_MAIN_PICTURE, picture);
        DDX_Control(dx, IDC_MAIN_WEBSITE, website);
        DDX_Control(dx, IDC_MAIN_HIDDEN_BUTTON, hidden);
        DDX_Control(dx, IDC_MAIN_BBS, bbs);
        DDX_Control(dx, IDC_MAIN_ACTIVITY, activity);
        DDX_Control(dx, IDC_MAIN_SERVICE, service);
    }

    BOOL OnInitDialog() override {
        CDialogSK::OnInitDialog();
        // Both stay hidden through the layout below, as MoveWindow does not show a window. The
        // edit box gets the same rectangle as the picture (41, 102, 506 x 197), so only one of the
        // two can be seen at a time.
        hidden.ShowWindow(SW_HIDE);
        edit.ShowWindow(SW_HIDE);
        progress.SetBitmap(IDB_PROGRESS_SKIN, TRUE);
        progress.SetRange(0, 100);
        progress.SetPos(50);
        // The text is set apart from the position and is not worked out from it here, so the two
        // have to be changed together.
        progress.SetText(L"50%");
        SetWindowText(L"Orvalddownloader");
        // The size must be final before ShapeWindow runs, since the region is built from the
        // client size. The position is left alone; wmain sets it.
        SetWindowPos(nullptr, 0, 0, 655, 455, SWP_NOMOVE | SWP_NOZORDER);
        struct Place {
            int id, x, y, w, h;
        };
        // Positions and sizes are pixels in client coordinates, not dialog units. The last three
        // buttons get an empty rectangle: they receive a skin below but take up no space.
        const Place places[] = {
            {IDC_MAIN_BROWSE, 514, 300, 98, 34}, {IDC_MAIN_START, 514, 340, 98, 34},
            {IDC_MAIN_WEBSITE, 322, 46, 83, 30}, {IDC_MAIN_MENU, 530, 8, 30, 30},
            {IDC_MAIN_HIDE, 562, 8, 30, 30},     {IDC_MAIN_CLOSE, 594, 8, 30, 30},
            {IDC_MAIN_SAVE_LABEL, 41, 315, 75, 16}, {IDC_MAIN_SAVE_FOLDER, 115, 315, 300, 16},
            {IDC_MAIN_PROGRESS_LABEL, 41, 350, 75, 16}, {IDC_MAIN_PROGRESS, 112, 350, 350, 21},
            {IDC_MAIN_STATUS, 41, 389, 499, 16}, {IDC_MAIN_PICTURE, 41, 102, 506, 197},
            {IDC_MAIN_EDIT, 41, 102, 506, 197},  {IDC_MAIN_HIDDEN_BUTTON, 120, 46, 92, 36},
            {IDC_MAIN_BBS, 0, 0, 0, 0},          {IDC_MAIN_ACTIVITY, 0, 0, 0, 0},
            {IDC_MAIN_SERVICE, 0, 0, 0, 0},
        };
        // Each id in the table has to exist in the dialog template, because the looked-up window
        // is used directly.
        for (const Place& p : places) GetDlgItem(p.id)->MoveWindow(p.x, p.y, p.w, p.h, TRUE);

        CWnd* progressLabel = GetDlgItem(IDC_MAIN_PROGRESS_LABEL);
        HFONT bold = LabelFont(*progressLabel);
        GetDlgItem(IDC_MAIN_SAVE_LABEL)->SetWindowText(L"保存路径:");
        progressLabel->SetWindowText(L"下载进度:");
        progressLabel->SetFont(bold);
        GetDlgItem(IDC_MAIN_SAVE_LABEL)->SetFont(bold);

        struct Skin {
            CxSkinButton* b;
            UINT normal, down, over, disabled, mask;
        };
        // The down slot repeats the normal bitmap for each button here. Only start and browse have
        // a disabled bitmap of their own; the others reuse the normal one for that too.
        const Skin skins[] = {
            {&menu, IDB_MENU_NORMAL, IDB_MENU_NORMAL, IDB_MENU_OVER, IDB_MENU_NORMAL, IDB_MASK_SMALL},
            {&hide, IDB_MINIMISE_NORMAL, IDB_MINIMISE_NORMAL, IDB_MINIMISE_OVER, IDB_MINIMISE_NORMAL, IDB_MASK_SMALL},
            {&close, IDB_CLOSE_NORMAL, IDB_CLOSE_NORMAL, IDB_CLOSE_OVER, IDB_CLOSE_NORMAL, IDB_MASK_SMALL},
            {&start, IDB_START_NORMAL, IDB_START_NORMAL, IDB_START_OVER, IDB_START_DISABLED, IDB_MASK_LARGE},
            {&browse, IDB_BROWSE_NORMAL, IDB_BROWSE_NORMAL, IDB_BROWSE_OVER, IDB_BROWSE_DISABLED, IDB_MASK_LARGE},
            {&website, IDB_WEBSITE_NORMAL, IDB_WEBSITE_NORMAL, IDB_WEBSITE_OVER, IDB_WEBSITE_NORMAL, IDB_MASK_LINK},
            {&bbs, IDB_BBS_NORMAL, IDB_BBS_NORMAL, IDB_BBS_OVER, IDB_BBS_NORMAL, IDB_MASK_LINK},
            {&activity, IDB_ACTIVITY_NORMAL, IDB_ACTIVITY_NORMAL, IDB_ACTIVITY_OVER, IDB_ACTIVITY_NORMAL, IDB_MASK_LINK},
            {&service, IDB_SERVICE_NORMAL, IDB_SERVICE_NORMAL, IDB_SERVICE_OVER, IDB_SERVICE_NORMAL, IDB_MASK_LINK},
        };
        for (const Skin& s : skins) s.b->SetSkin(s.normal, s.down, s.over, s.disabled, 0, s.mask, 1, 0, 0);

        // Zero width and height without LR_DEFAULTSIZE load the bitmap at its own size.
        auto art = static_cast<HBITMAP>(::LoadImage(AfxGetResourceHandle(), MAKEINTRESOURCE(IDB_PICTURE),
                                                    IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
        // A static control takes a bitmap only with the SS_BITMAP type. The type is a number in
        // the low style bits, not a flag, so the old one is cleared first.
        picture.ModifyStyle(SS_TYPEMASK, SS_BITMAP);
        picture.SetBitmap(art);
        ShapeWindow();

        folder.SetWindowText(L"D:\\游戏\\Orvald");
        // The sample figures fit the bar: 1.75 of 3.50 GB is 50%, and the 1792 MB left at 2.35
        // MB/s take about 762 seconds, close to the 00:12:41 shown.
        status.SetWindowText(L"速度:2.35 MB/s, 大小:1.75 GB/3.50 GB, 百分比:50.0%, 剩余时间:00:12:41");
        return TRUE;
    }

protected:
    // The white parts of bitmap 208 are cut out of the window.
    void ShapeWindow() {
        CBitmap shape;
        // Without the bitmap the window simply stays rectangular.
        if (!shape.LoadBitmap(IDB_WINDOW_SHAPE)) return;
        CDC memory;
        memory.CreateCompatibleDC(nullptr);
        HGDIOBJ old = memory.SelectObject(&shape);
        CRect client;
        GetClientRect(&client);
        // Starts with the whole client rectangle, from which the white runs are taken out row by
        // row. SetWindowRgn counts from the window's corner, so these client coordinates fit a
        // dialog without a frame.
        HRGN region = ::CreateRectRgn(0, 0, client.Width(), client.Height());
        for (int y = 0; y < client.Height(); ++y) {
            // The loop header does not advance x; both paths of the body do. Beyond the bitmap
            // GetPixel returns CLR_INVALID, which is not white, so that part of the window is
            // kept.
            for (int x = 0; x < client.Width();) {
                if (memory.GetPixel(x, y) != RGB(255, 255, 255)) {
                    ++x;
                    continue;
                }
                // A whole run of white pixels becomes one rectangle, which saves a region
                // operation per pixel. White at x = 0 to 4 gives from = 0 and x = 5, as the right
                // edge is exclusive. Runs never overlap and lie inside the region, so RGN_XOR
                // removes them just as a difference would.
                int from = x;
                while (x < client.Width() && memory.GetPixel(x, y) == RGB(255, 255, 255)) ++x;
                HRGN run = ::CreateRectRgn(from, y, x, y + 1);
                ::CombineRgn(region, region, run, RGN_XOR);
                ::DeleteObject(run);
            }
        }
        // A bitmap cannot be deleted while it is selected into a device context, so the old one
        // goes back before shape is destroyed.
        memory.SelectObject(old);
        // The system owns the region from here on, so it is not deleted, unlike the run regions
        // above.
        SetWindowRgn(region, TRUE);
    }

    void OnPaint() {
        // Constructed before the bitmap is loaded, so the update region is validated even on the
        // early return; otherwise WM_PAINT would keep coming.
        CPaintDC dc(this);
        CBitmap background;
        if (!background.LoadBitmap(IDB_BACKGROUND)) return;
        BITMAP bm;
        background.GetBitmap(&bm);
        CDC memory;
        memory.CreateCompatibleDC(&dc);
        HGDIOBJ old = memory.SelectObject(&background);
        // Copied at the bitmap's own size, without stretching to the window.
        dc.BitBlt(0, 0, bm.bmWidth, bm.bmHeight, &memory, 0, 0, SRCCOPY);
        memory.SelectObject(old);
    }

    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind) {
        HBRUSH base = CDialogSK::OnCtlColor(dc, control, kind);
        // The edit box keeps the colours and brush of the base class; every other control goes
        // through LabelColours and gets a transparent background.
        if (control->GetDlgCtrlID() == IDC_MAIN_EDIT) return base;
        static const int pale[] = {IDC_MAIN_SAVE_LABEL, IDC_MAIN_PROGRESS_LABEL, 0};
        static const int orange[] = {IDC_MAIN_SAVE_FOLDER, IDC_MAIN_STATUS, 0};
        return LabelColours(dc, control, pale, orange);
    }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MainLook, CDialogSK)
    ON_WM_PAINT()
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

// --- the panel of states ------------------------------------------------------------

class StatesPanel : public CDialogSK {
public:
    StatesPanel() : CDialogSK(IDD_SHOWCASE_STATES) {}
    // The first four buttons share one skin and differ only by the state they are put in: pressed
    // and disabled in OnInitDialog, hover by the real pointer in wmain.
    CxSkinButton normal, hover, pressed, disabled, checked, radio1, radio2, radio3;
    CxSkinButton menu, minimise, close;
    CProgressCtrlST empty, full, upright;
    CSkinEdit edit;

    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, IDC_SC_NORMAL, normal);
        DDX_Control(dx, IDC_SC_HOVER, hover);
        DDX_Control(dx, IDC_SC_PRESSED, pressed);
        DDX_Control(dx, IDC_SC_DISABLED, disabled);
        DDX_Control(dx, IDC_SC_CHECKED, checked);
        DDX_Control(dx, IDC_SC_RADIO1, radio1);
        DDX_Control(dx, IDC_SC_RADIO2, radio2);
        DDX_Control(dx, IDC_SC_RADIO3, radio3);
        DDX_Control(dx, IDC_SC_MENU, menu);
        DDX_Control(dx, IDC_SC_MINIMISE, minimise);
        DDX_Control(dx, IDC_SC_CLOSE, close);
        DDX_Control(dx, IDC_SC_EMPTY, empty);
        DDX_Control(dx, IDC_SC_FULL, full);
        DDX_Control(dx, IDC_SC_UPRIGHT, upright);
        DDX_Control(dx, IDC_SC_EDIT, edit);
    }

    BOOL OnInitDialog() override {
        CDialogSK::OnInitDialog();
        SetWindowPos(nullptr, 0, 0, 655, 290, SWP_NOMOVE | SWP_NOZORDER);
        // A tiled background: a small dark tile with a faint diagonal.
        m_hBitmap = DarkTile();
        // Must match the 16 x 16 pixels that DarkTile makes.
        m_dwWidth = m_dwHeight = 16;
        m_nBkStyle = kBkTile;

        struct Place {
            int id, x, y, w, h;
        };
        // Button columns are 118 pixels apart, 98 for the button and 20 for the gap (20, 138, 256,
        // 374, 492). The labels of that row stand 18 pixels above their buttons.
        const Place places[] = {
            {IDC_SC_TITLE, 20, 12, 400, 18},
            {IDC_SC_L_NORMAL, 20, 40, 98, 16},   {IDC_SC_NORMAL, 20, 58, 98, 34},
            {IDC_SC_L_HOVER, 138, 40, 98, 16},   {IDC_SC_HOVER, 138, 58, 98, 34},
            {IDC_SC_L_PRESSED, 256, 40, 98, 16}, {IDC_SC_PRESSED, 256, 58, 98, 34},
            {IDC_SC_L_DISABLED, 374, 40, 98, 16}, {IDC_SC_DISABLED, 374, 58, 98, 34},
            {IDC_SC_L_CHECKED, 492, 40, 120, 16}, {IDC_SC_CHECKED, 492, 58, 98, 34},
            {IDC_SC_L_RADIO, 20, 106, 300, 16},
            {IDC_SC_RADIO1, 20, 124, 83, 30},    {IDC_SC_RADIO2, 113, 124, 83, 30},
            {IDC_SC_RADIO3, 206, 124, 83, 30},
            {IDC_SC_L_TITLEBAR, 320, 106, 130, 16},
            {IDC_SC_MENU, 320, 124, 30, 30},     {IDC_SC_MINIMISE, 356, 124, 30, 30},
            {IDC_SC_CLOSE, 392, 124, 30, 30},
            {IDC_SC_L_BARS, 20, 168, 360, 16},
            {IDC_SC_EMPTY, 20, 188, 350, 21},    {IDC_SC_FULL, 20, 220, 350, 21},
            {IDC_SC_UPRIGHT, 392, 168, 24, 100},
            {IDC_SC_L_EDIT, 440, 106, 190, 16},  {IDC_SC_EDIT, 440, 124, 195, 140},
        };
        for (const Place& p : places) GetDlgItem(p.id)->MoveWindow(p.x, p.y, p.w, p.h, TRUE);

        HFONT bold = LabelFont(*GetDlgItem(IDC_SC_TITLE));
        for (int id : {IDC_SC_TITLE, IDC_SC_L_NORMAL, IDC_SC_L_HOVER, IDC_SC_L_PRESSED, IDC_SC_L_DISABLED,
                       IDC_SC_L_CHECKED, IDC_SC_L_RADIO, IDC_SC_L_TITLEBAR, IDC_SC_L_BARS, IDC_SC_L_EDIT}) {
            GetDlgItem(id)->SetFont(bold);
        }

        for (CxSkinButton* b : {&normal, &hover, &pressed, &disabled}) {
            b->SetSkin(IDB_START_NORMAL, IDB_START_NORMAL, IDB_START_OVER, IDB_START_DISABLED, 0,
                       IDB_MASK_LARGE, 1, 0, 0);
        }
        // Sets the pushed highlight without a click, so no click notification is sent and the
        // button stays down.
        pressed.SetState(TRUE);
        disabled.EnableWindow(FALSE);
        // A check box and radio buttons whose checked look is the bright skin.
        checked.SetSkin(IDB_BROWSE_NORMAL, IDB_BROWSE_OVER, IDB_BROWSE_OVER, IDB_BROWSE_DISABLED, 0,
                        IDB_MASK_LARGE, 1, 0, 0);
        // Sent, not posted, so the check has been handled when the call returns.
        checked.SendMessage(BM_SETCHECK, BST_CHECKED);
        for (CxSkinButton* b : {&radio1, &radio2, &radio3}) {
            b->SetSkin(IDB_WEBSITE_NORMAL, IDB_WEBSITE_OVER, IDB_WEBSITE_OVER, IDB_WEBSITE_NORMAL, 0,
                       IDB_MASK_LINK, 1, 0, 0);
        }
        // Checking one posts "uncheck" to the others of its group: let that
        // arrive before the next one is checked.
        radio1.SendMessage(BM_SETCHECK, BST_CHECKED);
        kz::gui::PumpPending();
        // An "uncheck" from radio1 still in the queue would clear this button after it was
        // checked. With the queue emptied first, radio2 ends up as the checked one, and the
        // messages it posts in turn reach the others once wmain pumps.
        radio2.SendMessage(BM_SETCHECK, BST_CHECKED);
        menu.SetSkin(IDB_MENU_NORMAL, IDB_MENU_NORMAL, IDB_MENU_OVER, IDB_MENU_NORMAL, 0, IDB_MASK_SMALL, 1, 0, 0);
        minimise.SetSkin(IDB_MINIMISE_NORMAL, IDB_MINIMISE_NORMAL, IDB_MINIMISE_OVER, IDB_MINIMISE_NORMAL, 0,
                         IDB_MASK_SMALL, 1, 0, 0);
        close.SetSkin(IDB_CLOSE_NORMAL, IDB_CLOSE_NORMAL, IDB_CLOSE_OVER, IDB_CLOSE_NORMAL, 0, IDB_MASK_SMALL,
                      1, 0, 0);

        struct Bar {
            CProgressCtrlST* bar;
            int pos;
        };
        // The two ends of the range, with the texts "0%" and "100%" made from the same number as
        // the position.
        for (const Bar& b : {Bar{&empty, 0}, Bar{&full, 100}}) {
            b.bar->SetBitmap(IDB_PROGRESS_SKIN, TRUE);
            b.bar->SetRange(0, 100);
            b.bar->SetPos(b.pos);
            CString text;
            text.Format(L"%d%%", b.pos);
            b.bar->SetText(text);
        }
        upright.SetRange(0, 100);  // before the skin: keeps its own shape
        upright.SetBitmap(IDB_PROGRESS_SKIN, TRUE);
        upright.SetPos(70);

        LOGFONTW lf = {};
        ::GetObject(edit.GetFont(), sizeof lf, &lf);
        // A positive height asks for a cell of 16 pixels, internal leading included; a negative
        // one would measure the characters alone.
        lf.lfHeight = 16;
        lf.lfWeight = FW_NORMAL;
        wcscpy(lf.lfFaceName, L"宋体");
        edit.SetFont(::CreateFontIndirect(&lf));
        // An edit control needs CR LF pairs to break lines; a lone line feed would not do.
        edit.SetWindowText(L"皮肤编辑框：浅紫色背景，\r\n文字直接画在背景上。\r\n右键、方向键和双击都不起作用，\r\n输入的字符照常显示。");
        return TRUE;
    }

    CxSkinButton& HoverButton() { return hover; }

protected:
    static HBITMAP DarkTile() {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = 16;
        // A negative height makes the rows run from top to bottom, so pixel (x, y) is px[y * 16 +
        // x]. At 32 bits a pixel the rows need no padding.
        info.bmiHeader.biHeight = -16;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        // The pixel memory belongs to the bitmap and is freed with it, so bits is not released
        // separately.
        HBITMAP tile = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        auto* px = static_cast<DWORD*>(bits);
        for (int y = 0; y < 16; ++y) {
            // One lighter pixel a row: x = 0 in row 0, x = 15 in row 1, down to x = 1 in row 15,
            // so the diagonal carries on across neighbouring tiles. The values are 0xRRGGBB, the
            // reverse byte order of a COLORREF.
            for (int x = 0; x < 16; ++x) px[y * 16 + x] = (x + y) % 16 == 0 ? 0x262a35 : 0x171a21;
        }
        return tile;
    }

    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind) {
        HBRUSH base = CDialogSK::OnCtlColor(dc, control, kind);
        if (control->GetDlgCtrlID() == IDC_SC_EDIT) return base;
        static const int pale[] = {IDC_SC_L_NORMAL, IDC_SC_L_HOVER, IDC_SC_L_PRESSED, IDC_SC_L_DISABLED,
                                   IDC_SC_L_CHECKED, IDC_SC_L_RADIO, IDC_SC_L_TITLEBAR, IDC_SC_L_BARS,
                                   IDC_SC_L_EDIT, 0};
        static const int orange[] = {IDC_SC_TITLE, 0};
        return LabelColours(dc, control, pale, orange);
    }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(StatesPanel, CDialogSK)
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

bool FileExists(const wchar_t* path) { return ::GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // A wrong argument count also ends with 2, the code of the five-minute limit; the usage text
    // on stderr tells them apart.
    if (argc != 3) {
        fprintf(stderr, "usage: kz_controls_showcase READY_FILE QUIT_FILE\n");
        return 2;
    }
    CWinApp app(L"kz_controls_showcase");
    MainLook main;
    StatesPanel states;
    // OnInitDialog of each dialog has laid out and skinned its controls by the time the windows
    // are placed below. If the first cannot be made, the second is not tried.
    if (!main.Create(IDD_MAIN_DIALOG) || !states.Create(IDD_SHOWCASE_STATES)) {
        fprintf(stderr, "showcase: the windows could not be made\n");
        return 1;
    }
    app.m_pMainWnd = &main;
    main.SetWindowPos(nullptr, 20, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    // The main window reaches from y = 10 to 465 with its height of 455, so the panel at 472
    // stands just below it without overlap.
    states.SetWindowPos(nullptr, 20, 472, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    main.ShowWindow(SW_SHOW);
    states.ShowWindow(SW_SHOW);
    kz::gui::PaintNow(main);
    kz::gui::PaintNow(states);

    // The real pointer on the hover button, until it shows its hover skin.
    CBitmap over;
    over.LoadBitmap(IDB_START_OVER);
    CDC memory;
    memory.CreateCompatibleDC(nullptr);
    HGDIOBJ old = memory.SelectObject(&over);
    // The expected colour is read from the hover bitmap itself, so new art needs no change here.
    // The point lies near the left edge at half the height of the 98 x 34 button, and it matches
    // only if the skin is drawn unscaled from the button's corner.
    COLORREF overSample = memory.GetPixel(8, 17);
    memory.SelectObject(old);
    CxSkinButton& hover = states.HoverButton();
    // The pointer goes to the middle of the button (49, 17), away from the sampled pixel. If it
    // cannot be moved, the wait is skipped; otherwise the panel is repainted before each reading
    // so that a late change is seen.
    bool hovered = kz::gui::MoveMouse(kz::gui::ScreenPoint(hover, 49, 17)) && kz::gui::PumpUntil([&] {
        kz::gui::PaintNow(states);
        return kz::gui::Pixels::Read(hover).At(8, 17) == overSample;
    });
    if (!hovered) {
        fprintf(stderr, "showcase: the hover look did not come\n");
        return 1;
    }
    // Both windows are painted once more and the queued drawing is flushed before the ready file
    // appears, as whoever waits for that file may capture the screen at once.
    kz::gui::PaintNow(main);
    kz::gui::PaintNow(states);
    ::GdiFlush();

    // Only the file's existence counts; it stays empty, and one left from an earlier run is
    // replaced.
    HANDLE ready = ::CreateFile(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 1;
    ::CloseHandle(ready);
    // Messages are still handled during the wait, so the windows go on repainting. The limit is
    // 300000 milliseconds, and a quit file that already exists ends the wait early.
    bool quit = kz::gui::PumpUntil([&] { return FileExists(argv[2]); }, 5 * 60 * 1000);
    // The windows are destroyed while their C++ objects still exist, since messages sent during
    // destruction are routed to those objects.
    states.DestroyWindow();
    main.DestroyWindow();
    return quit ? 0 : 2;
}
