// The four skinned controls in real windows. Looks are checked pixel by
// pixel with flat-coloured test skins; the buttons are driven by real mouse
// and keyboard input (SendInput).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "DialogSK.h"
#include "Framework.h"
#include "ProgressCtrlST.h"
#include "SkinEdit.h"
#include "controls_test_ids.h"
#include "gui.hpp"
#include "xSkinButton.h"

// How gtest shows a rectangle.
void PrintTo(const CRect& r, std::ostream* os) {
    *os << "(" << r.left << ", " << r.top << ")-(" << r.right << ", " << r.bottom << ")";
}

namespace {

using kz::gui::PaintNow;
using kz::gui::Pixels;
using kz::gui::PumpUntil;

// The test skins' colours (test_art.py).
const COLORREF kNormal = RGB(200, 40, 40);
const COLORREF kDown = RGB(40, 40, 200);
const COLORREF kOver = RGB(40, 200, 40);
const COLORREF kSkinBar = RGB(30, 160, 250);
const COLORREF kBlack = RGB(0, 0, 0);
const COLORREF kWhite = RGB(255, 255, 255);
const COLORREF kEditViolet = RGB(206, 191, 227);

// Where the pointer waits between tests: over no test window.
const POINT kAway = {1000, 740};

// The origin of a client rectangle is (0, 0), so right and bottom double as the width and height
// of the drawable area.
CRect ClientRect(HWND hwnd) {
    CRect r;
    ::GetClientRect(hwnd, &r);
    return r;
}

// The rectangle comes in by value, so shifting it leaves the caller's copy as it was and one
// measured box can serve several comparisons.
CRect Offset(RECT r, int dx, int dy) {
    ::OffsetRect(&r, dx, dy);
    return r;
}

// --- the dialog of buttons, bars and edits ----------------------------------

// Records what reaches the edit control's own procedure.
class ProbeSkinEdit : public CSkinEdit {
public:
    std::vector<UINT> received;         // every message the object saw
    std::vector<UINT> reachedOriginal;  // those passed on to the edit itself

    // Recording comes before the base call, so a message counts as received even if CSkinEdit then
    // swallows it. A message found in `received` but not in `reachedOriginal` was stopped by the
    // control's own handling.
    LRESULT WindowProc(UINT message, WPARAM w, LPARAM l) override {
        received.push_back(message);
        return CSkinEdit::WindowProc(message, w, l);
    }
    LRESULT DefWindowProc(UINT message, WPARAM w, LPARAM l) override {
        reachedOriginal.push_back(message);
        return CSkinEdit::DefWindowProc(message, w, l);
    }
    // Both lists grow for the life of the object and are not cleared between steps, so a positive
    // answer means "at some time since creation".
    bool Received(UINT m) const { return std::count(received.begin(), received.end(), m) > 0; }
    bool Reached(UINT m) const {
        return std::count(reachedOriginal.begin(), reachedOriginal.end(), m) > 0;
    }
};

class ControlsDialog : public CDialog {
public:
    ControlsDialog() : CDialog(IDD_SKIN_CONTROLS) {}

    CxSkinButton push, check, radioA, radioB, radioC, radioHidden, masked;
    CProgressCtrlST bar, vertical, plain;
    ProbeSkinEdit edit;
    CEdit plainEdit;
    int pushClicks = 0;

    // DDX_Control ties each member to the window made from the template. Until this has run the
    // members have no window to act on.
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, IDC_PUSH, push);
        DDX_Control(dx, IDC_CHECK, check);
        DDX_Control(dx, IDC_RADIO_A, radioA);
        DDX_Control(dx, IDC_RADIO_B, radioB);
        DDX_Control(dx, IDC_RADIO_C, radioC);
        DDX_Control(dx, IDC_RADIO_HIDDEN, radioHidden);
        DDX_Control(dx, IDC_MASKED, masked);
        DDX_Control(dx, IDC_BAR, bar);
        DDX_Control(dx, IDC_BAR_VERTICAL, vertical);
        DDX_Control(dx, IDC_BAR_PLAIN, plain);
        DDX_Control(dx, IDC_SKIN_EDIT, edit);
        DDX_Control(dx, IDC_PLAIN_EDIT, plainEdit);
    }

    BOOL OnInitDialog() override {
        // The base call has to come first: it runs DoDataExchange, and the MoveWindow and SetSkin
        // calls below need the bound windows.
        CDialog::OnInitDialog();
        // Positions are set here in pixels because a template measures in dialog units, which vary
        // with the font. The pixel counts in the tests depend on these exact sizes.
        SetWindowPos(nullptr, 40, 40, 430, 260, SWP_NOZORDER);
        push.MoveWindow(10, 10, 60, 24);
        check.MoveWindow(80, 10, 60, 24);
        radioA.MoveWindow(10, 40, 60, 24);
        radioB.MoveWindow(80, 40, 60, 24);
        radioC.MoveWindow(150, 40, 60, 24);
        radioHidden.MoveWindow(220, 40, 60, 24);
        ::MoveWindow(::GetDlgItem(m_hWnd, IDC_AFTER_GROUP), 290, 40, 60, 24, TRUE);
        masked.MoveWindow(10, 70, 60, 24);
        // 350 wide less a one-pixel edge on each side leaves the 348 pixels that the fill tests
        // work with.
        bar.MoveWindow(10, 100, 350, 21);
        vertical.MoveWindow(380, 10, 30, 200);
        plain.MoveWindow(10, 130, 350, 21);
        edit.MoveWindow(10, 160, 160, 80);
        plainEdit.MoveWindow(190, 160, 160, 80);
        // `masked` is left out because its tests give it skins themselves. The sixth argument is
        // the mask, none here, and the seventh the draw mode, where 1 stretches the skin to the
        // button.
        for (CxSkinButton* b : {&push, &check, &radioA, &radioB, &radioC, &radioHidden}) {
            b->SetSkin(IDB_T_NORMAL, IDB_T_DOWN, IDB_T_OVER, 0, 0, 0, 1, 0, 0);
        }
        // TRUE leaves it to the system to put the focus on the first control.
        return TRUE;
    }

protected:
    void OnPush() { ++pushClicks; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ControlsDialog, CDialog)
    ON_BN_CLICKED(IDC_PUSH, &ControlsDialog::OnPush)
END_MESSAGE_MAP()

class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        // The pointer is parked before the window appears, so no button starts out hovered. If an
        // assertion here fails, gtest skips the test body but still runs TearDown.
        ASSERT_TRUE(kz::gui::MoveMouse(kAway));
        ASSERT_TRUE(dlg.Create(IDD_SKIN_CONTROLS));
        PaintNow(dlg);
    }
    void TearDown() override { dlg.DestroyWindow(); }

    // The look of a button: a pixel of its skin away from the caption.
    static COLORREF Look(CWnd& w) { return Pixels::Read(w).At(3, 3); }
    // Real input takes effect some time after it is sent, so the look is repainted and read again
    // until it matches or PumpUntil gives up. A single read could still see the old look.
    bool LooksLike(CWnd& w, COLORREF c) {
        return PumpUntil([&] {
            PaintNow(dlg);
            return Look(w) == c;
        });
    }
    // The result is in screen coordinates, which is what MoveMouse takes. A 60 x 24 button gives
    // its client point (30, 12).
    static POINT Centre(CWnd& w) {
        CRect r = ClientRect(w);
        return kz::gui::ScreenPoint(w, r.Width() / 2, r.Height() / 2);
    }
    static int Checked(CWnd& w) { return static_cast<int>(w.SendMessage(BM_GETCHECK)); }
    // A real click in the middle of a control.
    static bool Click(CWnd& w) {
        // The chain stops at the first failure, so nothing is pressed if the pointer did not get
        // there. Success means the input was sent, not that the control has handled it; callers
        // wait for the effect with PumpUntil.
        return kz::gui::MoveMouse(Centre(w)) && kz::gui::LeftButtonDown() && kz::gui::LeftButtonUp();
    }

    // gtest builds a new fixture for each test, so click counts, check states and recorded
    // messages start afresh.
    ControlsDialog dlg;
};

// --- CxSkinButton --------------------------------------------------------------

TEST_F(Controls, APushButtonCannotBeChecked) {
    dlg.push.SendMessage(BM_SETCHECK, BST_CHECKED);
    EXPECT_EQ(BST_UNCHECKED, Checked(dlg.push));
    PaintNow(dlg);
    EXPECT_EQ(kNormal, Look(dlg.push));
}

TEST_F(Controls, ButtonLooksFollowTheRealMouse) {
    CRect all = ClientRect(dlg.push);
    // The caption's place is taken as the box around its black pixels, while the button is neither
    // hovered nor pressed. The pressed and disabled captions are later compared with this box,
    // shifted.
    RECT normalCaption = Pixels::Read(dlg.push).BoundsOf(all, kBlack);
    ASSERT_FALSE(::IsRectEmpty(&normalCaption)) << "the caption is drawn";

    ASSERT_TRUE(kz::gui::MoveMouse(Centre(dlg.push)));
    EXPECT_TRUE(LooksLike(dlg.push, kOver)) << "hover";
    ASSERT_TRUE(kz::gui::MoveMouse(kAway));
    EXPECT_TRUE(LooksLike(dlg.push, kNormal)) << "left again";

    ASSERT_TRUE(kz::gui::MoveMouse(Centre(dlg.push)));
    ASSERT_TRUE(LooksLike(dlg.push, kOver));
    ASSERT_TRUE(kz::gui::LeftButtonDown());
    EXPECT_TRUE(LooksLike(dlg.push, kDown)) << "pressed";
    EXPECT_EQ(Offset(normalCaption, 1, 1), Pixels::Read(dlg.push).BoundsOf(all, kBlack))
        << "the pressed caption is one pixel down and right";

    // The push button covers x 10 to 69 and the check box starts at 80, so x 75 is over neither.
    // The left button stays down through this move and the next one back.
    POINT beside = kz::gui::ScreenPoint(dlg, 75, 22);  // between push and check
    ASSERT_TRUE(kz::gui::MoveMouse(beside));
    EXPECT_TRUE(LooksLike(dlg.push, kNormal)) << "dragged off while pressed";
    ASSERT_TRUE(kz::gui::MoveMouse(Centre(dlg.push)));
    EXPECT_TRUE(LooksLike(dlg.push, kDown)) << "and back on";

    ASSERT_TRUE(kz::gui::LeftButtonUp());
    // The whole press, with its trip off the button and back, must add up to one click.
    EXPECT_TRUE(PumpUntil([&] { return dlg.pushClicks == 1; })) << "released on it: a click";

    // Disabled without a disabled skin of its own: the normal skin, with
    // the caption grey and one pixel up and left.
    ASSERT_TRUE(kz::gui::MoveMouse(kAway));
    dlg.push.EnableWindow(FALSE);
    EXPECT_TRUE(LooksLike(dlg.push, kNormal));
    EXPECT_EQ(Offset(normalCaption, -1, -1),
              Pixels::Read(dlg.push).BoundsOf(all, RGB(200, 200, 200)));
}

TEST_F(Controls, ACheckBoxTogglesByClickAndSpaceAndShowsItsCheckedLook) {
    ASSERT_TRUE(Click(dlg.check));
    EXPECT_TRUE(PumpUntil([&] { return Checked(dlg.check) == BST_CHECKED; }));
    // The pointer leaves first, so the look checked next shows the check state and not the hover.
    ASSERT_TRUE(kz::gui::MoveMouse(kAway));
    EXPECT_TRUE(LooksLike(dlg.check, kDown)) << "checked looks pressed";

    // Key input goes to the window with the focus, so the check box needs it before the space bar
    // is pressed.
    ASSERT_TRUE(kz::gui::Activate(dlg, dlg.check));
    ASSERT_TRUE(kz::gui::PressKey(VK_SPACE));
    EXPECT_TRUE(PumpUntil([&] { return Checked(dlg.check) == BST_UNCHECKED; }));
    EXPECT_TRUE(LooksLike(dlg.check, kNormal));

    // On a push button the space bar only clicks it.
    ASSERT_TRUE(kz::gui::Activate(dlg, dlg.push));
    ASSERT_TRUE(kz::gui::PressKey(VK_SPACE));
    EXPECT_TRUE(PumpUntil([&] { return dlg.pushClicks == 1; }));
    EXPECT_EQ(BST_UNCHECKED, Checked(dlg.push));
}

TEST_F(Controls, CheckingOneRadioButtonUnchecksTheOthersOfItsGroup) {
    ASSERT_TRUE(Click(dlg.radioB));
    EXPECT_TRUE(PumpUntil([&] { return Checked(dlg.radioB) == BST_CHECKED; }));
    ASSERT_TRUE(kz::gui::MoveMouse(kAway));
    EXPECT_TRUE(LooksLike(dlg.radioB, kDown));

    // This time the check arrives as a message instead of a click, and the rest of the group must
    // follow just the same. Waiting for B to clear comes before A and C are read.
    dlg.radioA.SendMessage(BM_SETCHECK, BST_CHECKED);
    EXPECT_TRUE(PumpUntil([&] { return Checked(dlg.radioB) == BST_UNCHECKED; }));
    EXPECT_EQ(BST_CHECKED, Checked(dlg.radioA));
    EXPECT_EQ(BST_UNCHECKED, Checked(dlg.radioC));
    EXPECT_TRUE(LooksLike(dlg.radioB, kNormal));

    // A hidden member of the group is skipped by the group walk, which
    // therefore never comes back to it: the walk still ends.
    dlg.radioHidden.SendMessage(BM_SETCHECK, BST_CHECKED);
    EXPECT_EQ(BST_CHECKED, Checked(dlg.radioHidden));
    // The hidden button is skipped when others walk the group, but checking it still has to clear
    // the visible A.
    EXPECT_TRUE(PumpUntil([&] { return Checked(dlg.radioA) == BST_UNCHECKED; }));
}

TEST_F(Controls, AMaskShapesTheButtonAndLetsTheBackgroundShow) {
    // 10 x 4: row 0 black but its last pixel, row 1 only its last pixel.
    CBitmap edge;
    ASSERT_TRUE(edge.LoadBitmap(IDB_T_MASK_EDGE));
    // Pixels of the given colour, white, are left out of the region and the others make it up.
    HRGN region = dlg.masked.CreateRgnFromBitmap(edge, kWhite);
    ASSERT_NE(nullptr, region);
    // Called without a buffer, GetRegionData returns the number of bytes needed; the second call
    // then fills a buffer of that size.
    std::vector<BYTE> data(::GetRegionData(region, 0, nullptr));
    ::GetRegionData(region, static_cast<DWORD>(data.size()), reinterpret_cast<RGNDATA*>(data.data()));
    const auto* header = reinterpret_cast<const RGNDATA*>(data.data());
    const RECT* rects = reinterpret_cast<const RECT*>(header->Buffer);
    // This has to be an assertion that ends the test, since the next lines read two rectangles
    // from the buffer.
    ASSERT_EQ(2u, header->rdh.nCount);
    // Right and bottom are exclusive: (0, 0, 9, 1) covers x 0 to 8 on row 0.
    EXPECT_EQ(CRect(0, 0, 9, 1), rects[0]) << "without the white last column";
    EXPECT_EQ(CRect(9, 1, 10, 2), rects[1]) << "the one black pixel alone";
    // Going through the 40 pixels one by one also shows that rows 2 and 3 are outside the region.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 10; ++x) {
            bool black = (y == 0 && x < 9) || (y == 1 && x == 9);
            EXPECT_EQ(black, ::PtInRegion(region, x, y) != FALSE) << x << "," << y;
        }
    }
    ::DeleteObject(region);

    // A button whose mask's left half is black.
    dlg.masked.SetSkin(IDB_T_NORMAL, IDB_T_DOWN, IDB_T_OVER, 0, 0, IDB_T_MASK_HALF, 1, 0, 0);
    dlg.masked.Invalidate();  // Wine does not repaint the client for a new region
    PaintNow(dlg);
    Pixels p = Pixels::Read(dlg.masked);
    // Half of the 60 x 24 button is 720 pixels. As the count is exact, not one pixel of another
    // colour may lie in that half.
    EXPECT_EQ(30 * 24, p.Count(CRect(0, 0, 30, 24), kNormal)) << "the skin where the mask is black";
    COLORREF face = ::GetSysColor(COLOR_BTNFACE);
    EXPECT_EQ(30 * 24, p.Count(CRect(30, 0, 60, 24), face)) << "the dialog where it is white";
    // WindowFromPoint respects window regions: x 10 is in the black half and finds the button,
    // while x 45 is cut away and finds the dialog behind it.
    EXPECT_EQ(dlg.masked.m_hWnd, ::WindowFromPoint(kz::gui::ScreenPoint(dlg.masked, 10, 12)));
    EXPECT_EQ(dlg.m_hWnd, ::WindowFromPoint(kz::gui::ScreenPoint(dlg.masked, 45, 12)))
        << "clicks there reach the dialog";
}

TEST_F(Controls, DrawModeOneStretchesTheSkinsAndModeZeroTakesTheMasksSize) {
    // No mask: the 60 x 24 skin unscaled on a 120 x 48 button (beyond it the
    // button shows what was there), then stretched over it.
    dlg.masked.MoveWindow(10, 70, 120, 48);
    dlg.masked.SetSkin(IDB_T_NORMAL, IDB_T_DOWN, IDB_T_OVER, 0, 0, 0, 0, 0, 0);
    dlg.masked.Invalidate();
    PaintNow(dlg);
    EXPECT_EQ(CRect(0, 0, 120, 48), ClientRect(dlg.masked));
    Pixels unscaled = Pixels::Read(dlg.masked);
    // (56, 20) is just inside the 60 x 24 skin, while (116, 44) is close to the far corner of the
    // 120 x 48 button and is reached only by a stretched skin.
    EXPECT_EQ(kNormal, unscaled.At(56, 20));
    EXPECT_NE(kNormal, unscaled.At(116, 44)) << "mode 0 copies the skin unscaled";
    dlg.masked.SetSkin(IDB_T_NORMAL, IDB_T_DOWN, IDB_T_OVER, 0, 0, 0, 1, 0, 0);
    dlg.masked.Invalidate();
    PaintNow(dlg);
    EXPECT_EQ(kNormal, Pixels::Read(dlg.masked).At(116, 44)) << "stretched to the button";

    // With the 80 x 24 mask, mode 1 keeps the button's size, mode 0 takes the mask's.
    dlg.masked.SetSkin(IDB_T_NORMAL, IDB_T_DOWN, IDB_T_OVER, 0, 0, IDB_T_MASK_80X24, 1, 0, 0);
    // SetSkin itself does any resizing, so the size can be read at once without a repaint.
    EXPECT_EQ(CRect(0, 0, 120, 48), ClientRect(dlg.masked));
    dlg.masked.SetSkin(IDB_T_NORMAL, IDB_T_DOWN, IDB_T_OVER, 0, 0, IDB_T_MASK_80X24, 0, 0, 0);
    EXPECT_EQ(CRect(0, 0, 80, 24), ClientRect(dlg.masked));
}

// --- CProgressCtrlST -------------------------------------------------------------

TEST_F(Controls, TheFilledPartOfTheBarFollowsPositionAndRange) {
    struct Case {
        int lower, upper, pos, filled;
    };
    // The widths fit a whole percentage taken first and then applied to 348 pixels, both rounded
    // down. Position 1 of 0..3 is 33 percent, and 348 * 33 / 100 gives 114, where a direct third
    // would give 116. Positions outside the range count as its nearer end, and the empty range
    // 5..5 fills nothing.
    const Case cases[] = {
        {0, 100, 50, 174},  {0, 100, 100, 348}, {0, 100, 0, 0},     {0, 100, 1, 3},
        {0, 100, 99, 344},  {-50, 50, 0, 174},  {0, 200, 100, 174}, {0, 3, 1, 114},
        {0, 100, 150, 348}, {0, 100, -7, 0},    {5, 5, 5, 0},
    };
    ASSERT_EQ(0, dlg.bar.SetBitmap(IDB_T_PROGRESS));
    dlg.bar.SetText(L"");
    for (const Case& c : cases) {
        // The range goes in before the position, so that the position is measured against this
        // case's range and not the one left by the case before.
        dlg.bar.SetRange(c.lower, c.upper);
        dlg.bar.SetPos(c.pos);
        dlg.bar.Invalidate();
        PaintNow(dlg);
        Pixels p = Pixels::Read(dlg.bar);
        // the 350-pixel bar's inner rectangle is 348 wide, from x = 1
        EXPECT_EQ(c.filled, p.Count(CRect(0, 9, 350, 10), kSkinBar))
            << c.lower << ".." << c.upper << " at " << c.pos;
        // The same count within the first `filled` pixels shows that the fill is one unbroken run
        // starting at x 1.
        EXPECT_EQ(c.filled, p.Count(CRect(1, 9, 1 + c.filled, 10), kSkinBar));
        // The black count includes the edge pixel at each end: with 174 filled, 176 are black.
        EXPECT_EQ(350 - c.filled, p.Count(CRect(0, 9, 350, 10), kBlack));
        if (c.filled == 0) {
            // The bar is 21 pixels high, but only the 18 rows of the skin's shape are looked at.
            EXPECT_EQ(350 * 18, p.Count(CRect(0, 0, 350, 18), kBlack)) << "nothing but black";
        }
    }
}

TEST_F(Controls, TheBarsTextIsWhiteAndCentredOverFilledAndEmptyParts) {
    ASSERT_EQ(0, dlg.bar.SetBitmap(IDB_T_PROGRESS));
    dlg.bar.SetRange(0, 100);
    dlg.bar.SetPos(50);
    CString text;
    text.Format(L"%d%%", 50);
    dlg.bar.SetText(text);
    dlg.bar.Invalidate();
    PaintNow(dlg);
    Pixels p = Pixels::Read(dlg.bar);
    RECT white = p.BoundsOf(CRect(0, 0, 350, 18), kWhite);
    ASSERT_FALSE(::IsRectEmpty(&white));
    // Half of 350 is 175. The tolerance allows for the uneven blank space around the first and
    // last glyph.
    EXPECT_NEAR(175, (white.left + white.right) / 2, 2) << "centred across the whole bar";
    // At 50 percent the fill covers x 1 to 174, so 175 is exactly where the black begins and the
    // text has to show on both sides of it.
    EXPECT_GT(p.Count(CRect(0, 0, 175, 18), kWhite), 0) << "over the filled part";
    EXPECT_GT(p.Count(CRect(175, 0, 350, 18), kWhite), 0) << "over the black part";
}

TEST_F(Controls, AVerticalBarFillsUpwardsFromTheBottom) {
    // Setting the range with a skin in place would give the bar the 388 x 18 shape, which would
    // cut this 200-pixel-high bar down to its top rows.
    dlg.vertical.SetRange(0, 100);  // before the skin: no shape of 242
    ASSERT_EQ(0, dlg.vertical.SetBitmap(IDB_T_PROGRESS));
    dlg.vertical.SetPos(50);
    PaintNow(dlg);
    Pixels p = Pixels::Read(dlg.vertical);
    // inner rectangle: rows 1 to 198, half of it filled from the bottom
    EXPECT_EQ(99, p.Count(CRect(15, 100, 16, 199), kSkinBar));
    // The inner height is 198 rows and half of that is 99: rows 1 to 99 stay black and rows 100 to
    // 198 are filled. One column is enough to count them.
    EXPECT_EQ(99, p.Count(CRect(15, 1, 16, 100), kBlack));
}

TEST_F(Controls, WithoutASkinTheBarIsStandardAndKeepsItsShape) {
    dlg.plain.SetRange(0, 100);
    dlg.plain.SetPos(50);
    // GetWindowRgn copies into a region that must already exist, hence the empty one. It returns
    // ERROR when the window has no region.
    HRGN region = ::CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(ERROR, ::GetWindowRgn(dlg.plain, region)) << "no window region";
    PaintNow(dlg);
    // At 50 percent x 340 lies well within the unfilled part, which a skinned bar would paint
    // black.
    EXPECT_NE(kBlack, Pixels::Read(dlg.plain).At(340, 10)) << "not the skinned black";

    // The skinned bar takes the shape of the product's skin 242 (388 x 18).
    ASSERT_EQ(0, dlg.bar.SetBitmap(IDB_T_PROGRESS));
    dlg.bar.SetRange(0, 100);
    ASSERT_NE(ERROR, ::GetWindowRgn(dlg.bar, region));
    RECT box;
    ::GetRgnBox(region, &box);
    // The box is wider than the 350-pixel bar because a window region is not trimmed to the size
    // of its window.
    EXPECT_EQ(CRect(0, 0, 388, 18), box);
    ::DeleteObject(region);
}

TEST_F(Controls, GivingTheBarItsOwnSkinAgainKeepsTheSkin) {
    auto skin = static_cast<HBITMAP>(::LoadImage(::GetModuleHandle(nullptr),
                                                 MAKEINTRESOURCE(IDB_T_PROGRESS), IMAGE_BITMAP, 0,
                                                 0, LR_DEFAULTCOLOR));
    ASSERT_EQ(0, dlg.bar.SetBitmapHandle(skin));
    ASSERT_EQ(0, dlg.bar.SetBitmapHandle(skin));
    // GetObjectType returns 0 for a handle that has been deleted, so this shows that the second
    // call did not free the bitmap it was being given.
    EXPECT_EQ(OBJ_BITMAP, static_cast<DWORD>(::GetObjectType(skin)));
    dlg.bar.SetPos(100);
    PaintNow(dlg);
    EXPECT_EQ(kSkinBar, Pixels::Read(dlg.bar).At(100, 9));
}

// --- CSkinEdit ---------------------------------------------------------------------

const wchar_t kEditText[] =
    L"皮肤编辑框 skin\r\nline two\r\nline three\r\nfour\r\nfive\r\nsix\r\nseven\r\neight";

TEST_F(Controls, TheEditPaintsVioletWithoutABoxBehindItsText) {
    dlg.edit.SetWindowText(kEditText);
    PaintNow(dlg);
    CRect client = ClientRect(dlg.edit);
    Pixels p = Pixels::Read(dlg.edit);
    // This point lies near the right edge, beyond the end of the short first line, so it shows
    // background and not a glyph.
    EXPECT_EQ(kEditViolet, p.At(client.right - 3, 3));
    EXPECT_EQ(0, p.Count(client, kWhite)) << "no opaque text background";
    // Half the area is a loose limit that leaves room for the glyphs and their smoothed edges.
    EXPECT_GT(p.Count(client, kEditViolet), client.Width() * client.Height() / 2);
}

TEST_F(Controls, TheEditIgnoresMenuCaretKeysAndMouseSelectionButTakesCharacters) {
    dlg.edit.SetWindowText(L"alpha beta");
    // An empty selection at 3 puts the caret between "alp" and "ha".
    dlg.edit.SetSel(3, 3);

    // SendMessage returns after the control has dealt with the message, so the checks below need
    // no waiting.
    dlg.edit.SendMessage(WM_CONTEXTMENU, reinterpret_cast<WPARAM>(dlg.edit.m_hWnd), MAKELPARAM(60, 200));
    dlg.edit.SendMessage(WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(8, 5));
    // A move with the left button flagged as down is what an edit normally takes as dragging out a
    // selection.
    dlg.edit.SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(40, 5));
    for (UINT m : {WM_CONTEXTMENU, WM_LBUTTONDBLCLK, WM_MOUSEMOVE}) {
        EXPECT_FALSE(dlg.edit.Reached(m)) << std::hex << m;
    }
    // #32768 is the system's window class for menus, so an open context menu would be found here.
    EXPECT_EQ(nullptr, ::FindWindow(L"#32768", nullptr)) << "no context menu";
    int start = -1, end = -1;
    dlg.edit.GetSel(start, end);
    EXPECT_EQ(3, start);
    EXPECT_EQ(3, end) << "nothing selected";

    ASSERT_TRUE(kz::gui::Activate(dlg, dlg.edit));
    // The caret is put back because giving an edit the focus can change its selection.
    dlg.edit.SetSel(3, 3);
    ASSERT_TRUE(kz::gui::PressKey(VK_LEFT));
    ASSERT_TRUE(kz::gui::PressKey('X'));
    // The left arrow produces no WM_CHAR, so the first one to arrive belongs to the X key and
    // shows that both keys have been handled.
    ASSERT_TRUE(PumpUntil([&] { return dlg.edit.Reached(WM_CHAR); }));
    EXPECT_TRUE(dlg.edit.Received(WM_KEYDOWN));
    // Characters still get through because the message loop makes WM_CHAR from the key press
    // before the control sees WM_KEYDOWN; swallowing the latter does not stop them.
    EXPECT_FALSE(dlg.edit.Reached(WM_KEYDOWN));
    CString text;
    dlg.edit.GetWindowText(text);
    // Had the arrow key worked, the x would stand one place further left, as in "alxpha beta".
    EXPECT_STREQ(L"alpxha beta", text) << "the caret stayed; the character arrived";
}

TEST_F(Controls, TheEditRepaintsWhollyAfterScrollingAndButtonUp) {
    dlg.edit.SetWindowText(kEditText);
    dlg.plainEdit.SetWindowText(kEditText);
    PaintNow(dlg);
    const COLORREF magenta = RGB(255, 0, 255);
    // Paint over both edits behind their backs: only a full repaint clears it.
    auto smear = [&](CWnd& w) {
        // Drawing straight to the window's DC marks nothing as needing a repaint, so the magenta
        // stays until the control repaints of its own accord.
        HDC dc = ::GetDC(w);
        CBrush brush(magenta);
        CRect r = ClientRect(w);
        ::FillRect(dc, &r, brush);
        ::ReleaseDC(w, dc);
    };
    auto smeared = [&](CWnd& w) { return Pixels::Read(w).Count(ClientRect(w), magenta); };

    struct Case {
        const char* what;
        std::function<void(CWnd&)> send;
    };
    const Case cases[] = {
        {"button up", [](CWnd& w) { w.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(5, 5)); }},
        {"scroll", [](CWnd& w) { w.SendMessage(WM_VSCROLL, SB_LINEDOWN, 0); }},
    };
    for (const Case& c : cases) {
        smear(dlg.edit);
        smear(dlg.plainEdit);
        // Without magenta to begin with, finding none afterwards would prove nothing.
        ASSERT_GT(smeared(dlg.edit), 0);
        c.send(dlg.edit);
        c.send(dlg.plainEdit);
        PaintNow(dlg);
        EXPECT_EQ(0, smeared(dlg.edit)) << c.what;
        // The comparison is made for the button release alone, since a plain edit redraws itself
        // when it scrolls.
        if (std::string(c.what) == "button up") {
            EXPECT_GT(smeared(dlg.plainEdit), 0) << "a plain edit does not repaint (the check works)";
        }
    }
}

TEST_F(Controls, TheEditKeepsOneBrushAcrossRepaints) {
    dlg.edit.SetWindowText(kEditText);
    // A set keeps each distinct handle once, so a single entry after 20 rounds means that the same
    // brush was returned each time.
    std::set<HBRUSH> brushes;
    HDC dc = ::GetDC(dlg.edit);
    for (int i = 0; i < 20; ++i) {
        dlg.edit.Invalidate();
        PaintNow(dlg);
        // The system asks an edit's parent for its background brush with this message. Sending it
        // by hand shows which brush the dialog answers with for this edit.
        brushes.insert(reinterpret_cast<HBRUSH>(
            dlg.SendMessage(WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc),
                            reinterpret_cast<LPARAM>(dlg.edit.m_hWnd))));
    }
    ::ReleaseDC(dlg.edit, dc);
    ASSERT_EQ(1u, brushes.size());
    LOGBRUSH lb;
    // GetObject returns the size of the structure only for a live brush, so this also shows that
    // the brush has not been deleted.
    ASSERT_EQ(static_cast<int>(sizeof lb), ::GetObject(*brushes.begin(), sizeof lb, &lb));
    EXPECT_EQ(kEditViolet, lb.lbColor);
}

// --- CDialogSK -----------------------------------------------------------------------

// A bitmap whose every pixel says where it is: RGB(x % 256, y, base + x / 256).
HBITMAP PositionBitmap(int width, int height, int base) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height puts the top row first in memory, so that index y * width + x is the pixel
    // x from the left and y from the top.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    // At 32 bits per pixel the rows have no padding, which the plain y * width indexing relies on.
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* px = static_cast<DWORD*>(bits);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // 0x00RRGGBB in a 32-bit DIB
            px[y * width + x] = (static_cast<DWORD>(x % 256) << 16) | (static_cast<DWORD>(y) << 8) |
                                static_cast<DWORD>(base + x / 256);
        }
    }
    // The bitmap passes to the caller; the tests hand it on to UseBackground.
    return bitmap;
}

// This is the colour PositionBitmap gives to the pixel (x, y). Adding x / 256 to blue keeps wide
// bitmaps unambiguous: with base 100, columns 10 and 266 both have red 10 but blue 100 and 101.
COLORREF At(int x, int y, int base) { return RGB(x % 256, y, base + x / 256); }

// Counts the left-button presses and releases that reach the button.
class ButtonCounter : public CButton {
public:
    // The counters are atomic because the dialog's thread raises them while the thread that sends
    // the input polls `presses`.
    std::atomic<int> presses{0}, releases{0};
    LRESULT WindowProc(UINT message, WPARAM w, LPARAM l) override {
        if (message == WM_LBUTTONDOWN) ++presses;
        if (message == WM_LBUTTONUP) ++releases;
        return CButton::WindowProc(message, w, l);
    }
};

class SkinDialog : public CDialogSK {
public:
    SkinDialog() : CDialogSK(IDD_SKIN_DIALOG) {}
    int clicks = 0;
    std::atomic<bool> moving{false};  // the system's move loop has begun
    ButtonCounter button;
    void DoDataExchange(CDataExchange* dx) override { DDX_Control(dx, IDC_DIALOG_BUTTON, button); }
    void UseBackground(HBITMAP bitmap, int style) {
        // The previous background is released before its handle is overwritten. Nothing is
        // repainted here; Painted() does that.
        FreeBitmap();
        m_hBitmap = bitmap;
        // Zeroed first, so a null bitmap gives a width and height of 0.
        BITMAP bm = {};
        if (bitmap) ::GetObject(bitmap, sizeof bm, &bm);
        m_dwWidth = bm.bmWidth;
        m_dwHeight = bm.bmHeight;
        m_nBkStyle = style;
    }

protected:
    void OnButton() { ++clicks; }
    // The system sends this message as its move loop starts. The flag tells the input thread that
    // the press has been taken, and Default() passes the message on.
    LRESULT OnEnterSizeMove(WPARAM, LPARAM) {
        moving = true;
        return Default();
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(SkinDialog, CDialogSK)
    ON_BN_CLICKED(IDC_DIALOG_BUTTON, &SkinDialog::OnButton)
    ON_MESSAGE(WM_ENTERSIZEMOVE, &SkinDialog::OnEnterSizeMove)
END_MESSAGE_MAP()

class SkinDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kz::gui::MoveMouse(kAway));
        ASSERT_TRUE(dlg.Create(IDD_SKIN_DIALOG));
        dlg.SetWindowPos(nullptr, 40, 320, 250, 120, SWP_NOZORDER);
        // The client area must be as large as the window, with no border or caption, because the
        // layout tests calculate with 250 x 120.
        ASSERT_EQ(CRect(0, 0, 250, 120), ClientRect(dlg));
    }
    void TearDown() override { dlg.DestroyWindow(); }

    // A changed background does not cause a repaint by itself, so the whole client area is
    // invalidated before it is painted and read.
    Pixels Painted() {
        dlg.Invalidate();
        PaintNow(dlg);
        return Pixels::Read(dlg);
    }
    SkinDialog dlg;
};

TEST_F(SkinDialogTest, BackgroundLayouts) {
    ::ShowWindow(::GetDlgItem(dlg, IDC_DIALOG_BUTTON), SW_HIDE);
    const CRect client(0, 0, 250, 120);

    // Tiles of 100 x 50: copies at x 0, 100, 200 on rows 0, 50, 100.
    dlg.UseBackground(PositionBitmap(100, 50, 77), 1);
    Pixels tiled = Painted();
    // Mismatches are added up and checked once for each layout, which avoids thousands of separate
    // failure messages.
    int wrong = 0;
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 250; ++x) wrong += tiled.At(x, y) != At(x % 100, y % 50, 77);
    }
    EXPECT_EQ(0, wrong) << "tiles";

    // Centred: 100 x 50 at (75, 35); 300 x 200 at (-25, -40).
    dlg.UseBackground(PositionBitmap(100, 50, 77), 2);
    Pixels small = Painted();
    wrong = 0;
    // The margins are half the spare room: (250 - 100) / 2 = 75 and (120 - 50) / 2 = 35.
    for (int y = 35; y < 85; ++y) {
        for (int x = 75; x < 175; ++x) wrong += small.At(x, y) != At(x - 75, y - 35, 77);
    }
    EXPECT_EQ(0, wrong) << "centred small bitmap";
    // The copy is as large as the client area, so from (-25, -40) it ends
    // at (225, 80); the rest keeps the dialog's own erase.
    dlg.UseBackground(PositionBitmap(300, 200, 100), 2);
    Pixels large = Painted();
    wrong = 0;
    for (int y = 0; y < 80; ++y) {
        // The bitmap starts 25 columns and 40 rows outside the client area, so the dialog's pixel
        // (0, 0) shows the bitmap's (25, 40).
        for (int x = 0; x < 225; ++x) wrong += large.At(x, y) != At(x + 25, y + 40, 100);
    }
    EXPECT_EQ(0, wrong) << "centred large bitmap";
    COLORREF face = ::GetSysColor(COLOR_BTNFACE);
    // 30000 pixels less the 18000 copied leaves exactly 12000 in the dialog's own colour.
    EXPECT_EQ(250 * 120 - 225 * 80, large.Count(client, face));

    // Top left, unscaled (0 and 4); stretched (3).
    for (int style : {0, 4}) {
        dlg.UseBackground(PositionBitmap(100, 50, 77), style);
        Pixels p = Painted();
        wrong = 0;
        for (int y = 0; y < 50; ++y) {
            for (int x = 0; x < 100; ++x) wrong += p.At(x, y) != At(x, y, 77);
        }
        EXPECT_EQ(0, wrong) << "style " << style;
    }
    dlg.UseBackground(PositionBitmap(100, 50, 77), 3);
    Pixels stretched = Painted();
    EXPECT_EQ(At(0, 0, 77), stretched.At(0, 0));
    // The scale is 2.5 across and 2.4 down, so (249, 119) falls in the bitmap's last pixel (99,
    // 49) and (125, 60) in (50, 25).
    EXPECT_EQ(At(99, 49, 77), stretched.At(249, 119));
    EXPECT_EQ(At(50, 25, 77), stretched.At(125, 60));

    // 5 or more: the dialog's own erase only.
    for (int style : {5, 9}) {
        dlg.UseBackground(PositionBitmap(100, 50, 77), style);
        EXPECT_EQ(250 * 120, Painted().Count(client, face)) << "style " << style;
    }
}

TEST_F(SkinDialogTest, ResizingInvalidatesTheWholeWindowOnlyWithABackground) {
    // Painting first empties the update region, so whatever is found later comes from the resize.
    PaintNow(dlg);
    RECT update;
    // The window is made smaller on purpose: growing would uncover new area and invalidate it in a
    // plain dialog too.
    dlg.SetWindowPos(nullptr, 0, 0, 200, 100, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_FALSE(::GetUpdateRect(dlg, &update, FALSE)) << "like a plain dialog";

    dlg.UseBackground(PositionBitmap(100, 50, 77), 1);
    PaintNow(dlg);
    dlg.SetWindowPos(nullptr, 0, 0, 180, 90, SWP_NOMOVE | SWP_NOZORDER);
    // The update region is read straight after the resize, because a repaint in between would
    // empty it.
    ASSERT_TRUE(::GetUpdateRect(dlg, &update, FALSE));
    EXPECT_EQ(CRect(0, 0, 180, 90), update);
}

TEST_F(SkinDialogTest, DraggingTheClientAreaMovesTheWindowButNotFromAButton) {
    CRect before;
    dlg.GetWindowRect(&before);

    // The system's move loop runs inside this thread's message handling,
    // so the input comes from another thread. It moves the pointer only
    // once the press has been taken (`taken`): the move loop measures from
    // where the pointer was then.
    auto drag = [](POINT from, std::function<bool()> taken, std::atomic<bool>* done) {
        // The thread takes copies of the parameters, which are gone once the lambda returns.
        // `done` and whatever `taken` refers to belong to the test, so the test must join the
        // thread before they go out of scope.
        return std::thread([from, taken, done] {
            bool ok = kz::gui::MoveMouse(from) && kz::gui::LeftButtonDown() &&
                      kz::gui::PumpUntil(taken);
            // Four steps of (10, 8) end at (40, 32) from the start, the distance the window is
            // expected to move.
            for (int step = 1; ok && step <= 4; ++step) {
                ok = kz::gui::MoveMouse(POINT{from.x + 10 * step, from.y + 8 * step});
            }
            // The release comes first in the expression so that it happens even after a failure.
            // The other way round, a failed step would leave the left button held down.
            ok = kz::gui::LeftButtonUp() && ok;
            *done = ok;
        });
    };

    std::atomic<bool> dragged{false};
    std::thread driver =
        drag(kz::gui::ScreenPoint(dlg, 150, 80), [&] { return dlg.moving.load(); }, &dragged);
    // While the window is being dragged, the system's loop runs inside this call, and the
    // condition is tested again once that loop lets go.
    bool moved = PumpUntil([&] {
        CRect now;
        dlg.GetWindowRect(&now);
        return dragged && now == Offset(before, 40, 32);
    });
    // Joining before reading `dragged` makes sure the thread has stored its final result, even if
    // the wait above gave up early.
    driver.join();
    ASSERT_TRUE(dragged);
    EXPECT_TRUE(moved) << "moved with the pointer";

    CRect movedTo;
    dlg.GetWindowRect(&movedTo);
    CRect b = ClientRect(dlg.button);
    std::atomic<bool> pressed{false};
    // The thread object may be reused because it has been joined; assigning to one still running
    // would end the program.
    driver = drag(kz::gui::ScreenPoint(dlg.button, b.Width() / 2, b.Height() / 2),
                  [&] { return dlg.button.presses == 1; }, &pressed);
    // The press is recognised by the button's own counter, since `moving` is still true from the
    // first drag. The release also has to arrive at the button, although the pointer has moved
    // away from where it pressed.
    EXPECT_TRUE(PumpUntil([&] { return pressed && dlg.button.releases == 1; }));
    driver.join();
    ASSERT_TRUE(pressed);
    CRect after;
    dlg.GetWindowRect(&after);
    EXPECT_EQ(movedTo, after) << "a press on a button does not move the window";
    EXPECT_EQ(0, dlg.clicks) << "released off the button";
}

}  // namespace
