/*
 * Draws a push button, check box or radio button from bitmaps and keeps the check state itself.
 * PreSubclassWindow reads the kind from the style and then makes the button owner-drawn, and
 * SetSkin loads the bitmaps and shapes the window with the mask. Mouse, key and focus handlers
 * change m_bHover, m_bButtonDown and m_bChecked and cause a redraw, where DrawItem picks the look
 * from these flags and the system's item state. Check changes go through BM_SETCHECK, so user
 * input and program calls follow one path, which also unchecks the rest of a radio group.
 */
#include "xSkinButton.h"

#include <vector>

// An owner-drawn button has no check state in the system, so BM_SETCHECK and BM_GETCHECK are
// answered from m_bChecked.
BEGIN_MESSAGE_MAP(CxSkinButton, CButton)
    ON_WM_ERASEBKGND()
    ON_WM_LBUTTONDOWN()
    ON_WM_LBUTTONUP()
    ON_WM_MOUSEMOVE()
    ON_WM_LBUTTONDBLCLK()
    ON_WM_KILLFOCUS()
    ON_WM_KEYDOWN()
    ON_MESSAGE(WM_MOUSELEAVE, &CxSkinButton::OnMouseLeave)
    ON_MESSAGE(WM_SKIN_RADIO_INFO, &CxSkinButton::OnRadioInfo)
    ON_MESSAGE(BM_SETCHECK, &CxSkinButton::OnBMSetCheck)
    ON_MESSAGE(BM_GETCHECK, &CxSkinButton::OnBMGetCheck)
END_MESSAGE_MAP()

CxSkinButton::CxSkinButton()
    : m_bChecked(false),
      m_nKind(kPushButton),
      m_bHover(false),
      m_bButtonDown(false),
      m_nFocusRectMargin(0),
      m_crTextColor(::GetSysColor(COLOR_BTNTEXT)),
      m_hClipRgn(nullptr),
      m_nBorder(0),
      m_nDrawMode(1) {}

// The bitmaps and the tooltip go with their members; the region belongs
// to the window.
CxSkinButton::~CxSkinButton() = default;

void CxSkinButton::PreSubclassWindow() {
    // The kind must be read before BS_OWNERDRAW is added, since that value overwrites the type
    // bits. An automatic radio button has type 9: 9 & 3 is 1, so it fails the first test, and 9 &
    // 9 is 9, so it passes the second.
    LONG style = GetStyle();
    if ((style & 3) == 3) {
        m_nKind = kCheckBox;  // as BS_AUTOCHECKBOX
    } else if ((style & 9) == 9) {
        m_nKind = kRadioButton;  // as BS_AUTORADIOBUTTON
    } else {
        m_nKind = kPushButton;
    }
    CButton::PreSubclassWindow();
    ModifyStyle(0, BS_OWNERDRAW);
}

// May be called again, as the old bitmaps are deleted first. The window must already exist when a
// mask is given, because the mask shapes and may resize it.
void CxSkinButton::SetSkin(UINT normal, UINT down, UINT over, UINT disabled, UINT focus, UINT mask,
                           short drawMode, short border, short focusMargin) {
    m_bmpNormal.DeleteObject();
    m_bmpDown.DeleteObject();
    m_bmpOver.DeleteObject();
    m_bmpDisabled.DeleteObject();
    m_bmpFocus.DeleteObject();
    m_bmpMask.DeleteObject();

    // A skin that does not load stays empty: the next look in precedence
    // or the face colour is drawn instead.
    if (normal) m_bmpNormal.LoadBitmap(normal);
    if (down) m_bmpDown.LoadBitmap(down);
    if (over) m_bmpOver.LoadBitmap(over);
    if (focus) m_bmpFocus.LoadBitmap(focus);
    // Without a disabled bitmap the normal one is loaded a second time, so each member owns its
    // own handle.
    if (disabled) {
        m_bmpDisabled.LoadBitmap(disabled);
    } else if (normal) {
        m_bmpDisabled.LoadBitmap(normal);
    }

    // Limits the mode to the values DrawBitmap knows: 0 copies at original size, 1 stretches, 2
    // tiles. So -3 becomes 0 and 7 becomes 2.
    m_nDrawMode = drawMode < 0 ? 0 : (drawMode >= 2 ? 2 : drawMode);
    m_nBorder = border;
    // A margin of 0 also turns the focus rectangle off in DrawItem.
    m_nFocusRectMargin = focusMargin < 0 ? 0 : focusMargin;

    if (mask && m_bmpMask.LoadBitmap(mask)) {
        // White mask pixels fall outside the region, so the button neither shows nor takes clicks
        // there. Once SetWindowRgn succeeds the system owns the region, and m_hClipRgn must not be
        // deleted.
        m_hClipRgn = CreateRgnFromBitmap(m_bmpMask, RGB(255, 255, 255));
        if (m_hClipRgn && !SetWindowRgn(m_hClipRgn, TRUE)) {
            ::DeleteObject(m_hClipRgn);  // not the window's after all
            m_hClipRgn = nullptr;
        }
        // Mode 0 does not scale the skin, so the button takes the mask's size instead.
        if (m_nDrawMode == 0) {
            SetWindowPos(nullptr, 0, 0, GetBitmapWidth(m_bmpMask), GetBitmapHeight(m_bmpMask),
                         SWP_NOMOVE | SWP_NOZORDER);
        }
    }
}

// Builds a region from the pixels that differ from the given colour. Returns null when the bitmap
// is null or cannot be measured. The caller owns the result.
HRGN CxSkinButton::CreateRgnFromBitmap(HBITMAP bitmap, COLORREF transparent) {
    if (!bitmap) return nullptr;
    BITMAP bm;
    if (!::GetObject(bitmap, sizeof bm, &bm)) return nullptr;
    CDC memory;
    if (!memory.CreateCompatibleDC(nullptr)) return nullptr;
    HGDIOBJ old = memory.SelectObject(bitmap);

    // One rectangle one pixel high per run of non-transparent pixels of a
    // row; the list grows by 40 rectangles at a time.
    std::vector<RECT> runs;
    for (int y = 0; y < bm.bmHeight; ++y) {
        int x = 0;
        // Each pass skips transparent pixels and then collects a run. In a row where only pixels
        // 2, 3 and 5 are solid, the passes give the runs 2 to 4 and 5 to 6, with the right end
        // excluded.
        while (x < bm.bmWidth) {
            while (x < bm.bmWidth && memory.GetPixel(x, y) == transparent) ++x;
            int start = x;
            while (x < bm.bmWidth && memory.GetPixel(x, y) != transparent) ++x;
            // Transparent pixels at the end of a row leave start and x both at the width, and such
            // an empty run is dropped.
            if (x > start) {
                if (runs.size() == runs.capacity()) runs.reserve(runs.size() + 40);
                runs.push_back(RECT{start, y, x, y + 1});
            }
        }
    }
    memory.SelectObject(old);

    // ExtCreateRegion wants the header and the rectangles in one block. Three runs need 32 + 3 *
    // 16 = 80 bytes, of which nRgnSize counts only the 48 bytes of rectangles.
    std::vector<BYTE> data(sizeof(RGNDATAHEADER) + runs.size() * sizeof(RECT));
    auto* region = reinterpret_cast<RGNDATA*>(data.data());
    region->rdh.dwSize = sizeof(RGNDATAHEADER);
    region->rdh.iType = RDH_RECTANGLES;
    region->rdh.nCount = static_cast<DWORD>(runs.size());
    region->rdh.nRgnSize = static_cast<DWORD>(runs.size() * sizeof(RECT));
    region->rdh.rcBound = RECT{0, 0, bm.bmWidth, bm.bmHeight};
    if (!runs.empty()) {
        memcpy(region->Buffer, runs.data(), runs.size() * sizeof(RECT));
    }
    // The region of a set of rectangles is their union.
    return ::ExtCreateRegion(nullptr, static_cast<DWORD>(data.size()), region);
}

// Returns 0 for a null or unmeasurable bitmap, which FillWithBitmap relies on to stop.
int CxSkinButton::GetBitmapWidth(HBITMAP bitmap) {
    BITMAP bm;
    return bitmap && ::GetObject(bitmap, sizeof bm, &bm) ? bm.bmWidth : 0;
}

int CxSkinButton::GetBitmapHeight(HBITMAP bitmap) {
    BITMAP bm;
    return bitmap && ::GetObject(bitmap, sizeof bm, &bm) ? bm.bmHeight : 0;
}

// WindowFromPoint respects the window region, so a point in a cut-out corner is not on the button.
// The point must be in screen coordinates.
bool CxSkinButton::IsUnder(POINT screen) const { return ::WindowFromPoint(screen) == m_hWnd; }

bool CxSkinButton::IsPushed() const { return (GetState() & BST_PUSHED) != 0; }

void CxSkinButton::DrawItem(LPDRAWITEMSTRUCT item) {
    // While the left button is held, the pressed look follows the cursor:
    // on this button (as the region shapes it) pressed, elsewhere released.
    // Changing the pushed state draws the button again.
    POINT cursor;
    if (m_bButtonDown && ::GetCapture() == m_hWnd && ::GetCursorPos(&cursor)) {
        bool under = IsUnder(cursor);
        bool pushed = IsPushed();
        // SetState draws the button again before it returns, and that nested call finds both
        // values equal and paints. Going on here would paint the outdated item state over it.
        if (under && !pushed) {
            SetState(TRUE);
            return;
        }
        if (!under && pushed) {
            SetState(FALSE);
            return;
        }
    }

    CDC dc;
    // The device context belongs to the system. It is only borrowed, and the Detach at the end
    // keeps the CDC destructor from deleting it.
    dc.Attach(item->hDC);
    CRect rect(item->rcItem);
    CRect caption = rect;
    // Keeps the text clear of the focus rectangle: a margin of 3 moves each side in by 5 pixels.
    caption.left += m_nFocusRectMargin + 2;
    caption.right -= m_nFocusRectMargin + 2;
    CString text;
    GetWindowText(text);
    dc.SetBkMode(TRANSPARENT);

    // The disabled look wins over the others: hover, check and focus are not shown, and the text
    // is light grey and shifted up and left by one pixel.
    if (item->itemState & ODS_DISABLED) {
        if (m_bmpDisabled.m_hObject) {
            DrawBitmap(&dc, m_bmpDisabled, rect, m_nDrawMode);
        } else {
            dc.FillSolidRect(&rect, ::GetSysColor(COLOR_BTNFACE));
        }
        if (m_nBorder) dc.DrawEdge(&rect, EDGE_RAISED, BF_RECT);
        dc.SetTextColor(RGB(200, 200, 200));
        caption.OffsetRect(-1, -1);
    } else {
        // A checked button looks the same as a pressed one. Without a down bitmap it gets the
        // plain face colour, not the normal skin.
        if ((item->itemState & ODS_SELECTED) || m_bChecked) {
            if (m_bmpDown.m_hObject) {
                DrawBitmap(&dc, m_bmpDown, rect, m_nDrawMode);
            } else {
                dc.FillSolidRect(&rect, ::GetSysColor(COLOR_BTNFACE));
            }
            caption.OffsetRect(1, 1);
            if (m_nBorder) dc.DrawEdge(&rect, EDGE_SUNKEN, BF_RECT);
        } else {
            // The normal skin is required for the other released looks: without it the over and
            // focus bitmaps are not used. With it, hover comes before focus, and focus before
            // normal.
            if (!m_bmpNormal.m_hObject) {
                dc.FillSolidRect(&rect, ::GetSysColor(COLOR_BTNFACE));
            } else if (m_bHover && m_bmpOver.m_hObject) {
                DrawBitmap(&dc, m_bmpOver, rect, m_nDrawMode);
            } else if ((item->itemState & ODS_FOCUS) && m_bmpFocus.m_hObject) {
                DrawBitmap(&dc, m_bmpFocus, rect, m_nDrawMode);
            } else {
                DrawBitmap(&dc, m_bmpNormal, rect, m_nDrawMode);
            }
            if (m_nBorder) dc.DrawEdge(&rect, EDGE_RAISED, BF_RECT);
        }
        if ((item->itemState & ODS_FOCUS) && m_nFocusRectMargin > 0) {
            CRect focus = rect;
            focus.DeflateRect(m_nFocusRectMargin, m_nFocusRectMargin);
            dc.DrawFocusRect(&focus);
        }
        dc.SetTextColor(m_crTextColor);
    }
    dc.DrawText(text, &caption, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    dc.Detach();
}

void CxSkinButton::DrawBitmap(CDC* dc, HBITMAP bitmap, CRect rect, int drawMode) {
    // Tiling does not use the mask bitmap; only the window region limits what is seen.
    if (drawMode == 2) {
        FillWithBitmap(dc, bitmap, rect.left, rect.top, rect.right, rect.bottom);
        return;
    }
    if (!bitmap) return;
    int w = rect.Width(), h = rect.Height();
    int bw = GetBitmapWidth(bitmap), bh = GetBitmapHeight(bitmap);
    CDC source;
    source.CreateCompatibleDC(dc);
    HGDIOBJ oldSource = source.SelectObject(bitmap);

    // Draws at the origin because its target is the work canvas, which is only as large as the
    // button.
    auto copy = [&](CDC* to, CDC* from, DWORD rop) {
        if (drawMode == 1) {
            to->StretchBlt(0, 0, w, h, from, 0, 0, bw, bh, rop);
        } else {
            to->BitBlt(0, 0, w, h, from, 0, 0, rop);
        }
    };

    if (m_bmpMask.m_hObject) {
        // The skin is combined with what the button shows now, so that the
        // background stays where the mask is white:
        // ((background ^ skin) & mask) ^ skin.
        int mw = GetBitmapWidth(m_bmpMask), mh = GetBitmapHeight(m_bmpMask);
        CDC work;
        work.CreateCompatibleDC(dc);
        CBitmap canvas;
        canvas.CreateCompatibleBitmap(dc, w, h);
        HGDIOBJ oldWork = work.SelectObject(&canvas);
        work.BitBlt(0, 0, w, h, dc, rect.left, rect.top, SRCCOPY);
        // Traced for one byte with background 0x50 and skin 0x30: the first XOR gives 0x60. A
        // white mask keeps 0x60 and the last XOR returns 0x50, the background. A black mask gives
        // 0, and the last XOR returns 0x30, the skin.
        copy(&work, &source, SRCINVERT);
        CDC mask;
        mask.CreateCompatibleDC(dc);
        HGDIOBJ oldMask = mask.SelectObject(&m_bmpMask);
        // The mask has to be scaled in the same way as the skin, or the two would not line up.
        if (drawMode == 1) {
            work.StretchBlt(0, 0, w, h, &mask, 0, 0, mw, mh, SRCAND);
        } else {
            work.BitBlt(0, 0, w, h, &mask, 0, 0, SRCAND);
        }
        mask.SelectObject(oldMask);
        copy(&work, &source, SRCINVERT);
        // The button receives the finished result in one copy, so the intermediate steps do not
        // appear on screen.
        dc->BitBlt(rect.left, rect.top, w, h, &work, 0, 0, SRCCOPY);
        work.SelectObject(oldWork);
    } else if (drawMode == 1) {
        dc->StretchBlt(rect.left, rect.top, w, h, &source, 0, 0, bw, bh, SRCCOPY);
    } else {
        dc->BitBlt(rect.left, rect.top, w, h, &source, 0, 0, SRCCOPY);
    }
    source.SelectObject(oldSource);
}

void CxSkinButton::FillWithBitmap(CDC* dc, HBITMAP bitmap, int left, int top, int right,
                                  int bottom) {
    int bw = GetBitmapWidth(bitmap), bh = GetBitmapHeight(bitmap);
    // A size of 0 would keep the loops below from advancing.
    if (bw <= 0 || bh <= 0) return;
    CDC source;
    source.CreateCompatibleDC(dc);
    HGDIOBJ old = source.SelectObject(bitmap);
    // A width of 50 with a tile 20 wide draws at 0, 20 and 40, the last one cut to 10.
    for (int y = top; y < bottom; y += bh) {
        for (int x = left; x < right; x += bw) {
            // The last column and row are cut at the edges.
            int w = right - x < bw ? right - x : bw;
            int h = bottom - y < bh ? bottom - y : bh;
            dc->BitBlt(x, y, w, h, &source, 0, 0, SRCCOPY);
        }
    }
    source.SelectObject(old);
}

// Does nothing until the tooltip window exists, so the mouse handlers can call it unconditionally.
void CxSkinButton::RelayToolTipEvent(UINT message, WPARAM w, LPARAM l) {
    if (!m_tooltip.m_hWnd || !::IsWindow(m_tooltip.m_hWnd)) return;
    MSG msg = {m_hWnd, message, w, l, 0, {LOWORD(l), HIWORD(l)}};
    m_tooltip.RelayEvent(&msg);
}

BOOL CxSkinButton::OnEraseBkgnd(CDC*) { return TRUE; }  // DrawItem covers everything

void CxSkinButton::OnLButtonDown(UINT flags, CPoint point) {
    RelayToolTipEvent(WM_LBUTTONDOWN, flags, MAKELPARAM(point.x, point.y));
    // Ends the hover look and cancels the pending leave message, so that the drag logic alone
    // decides the look while the button is held.
    if (m_bHover) {
        TRACKMOUSEEVENT track = {sizeof track, TME_CANCEL | TME_LEAVE, m_hWnd, 0};
        if (::TrackMouseEvent(&track)) m_bHover = false;
    }
    Default();  // captures the mouse and pushes the button
    // Set after Default, so the drawing caused by the press skips the cursor test in DrawItem.
    m_bButtonDown = true;
}

void CxSkinButton::OnLButtonUp(UINT flags, CPoint point) {
    if (m_nKind != kPushButton) {
        POINT screen = point;
        ClientToScreen(&screen);
        // A release away from the button leaves the check state as it was.
        if (IsUnder(screen)) {
            if (m_nKind == kCheckBox) {
                // The check changes before Default reports the click, so the parent's click
                // handler already reads the new state.
                SendMessage(BM_SETCHECK, m_bChecked ? BST_UNCHECKED : BST_CHECKED);
            } else if (m_nKind == kRadioButton) {
                SendMessage(BM_SETCHECK, BST_CHECKED);
            }
        }
    }
    RelayToolTipEvent(WM_LBUTTONUP, flags, MAKELPARAM(point.x, point.y));
    // Cleared before Default, so drawing during the release no longer adjusts the pushed state.
    m_bButtonDown = false;
    Default();  // releases the capture and tells the parent of the click
}

void CxSkinButton::OnMouseMove(UINT flags, CPoint point) {
    RelayToolTipEvent(WM_MOUSEMOVE, flags, MAKELPARAM(point.x, point.y));
    // While held, the button only follows the cursor in and out. Otherwise the first move starts
    // the hover look and asks for one WM_MOUSELEAVE; m_bHover prevents repeated requests until
    // that message arrives.
    if (m_bButtonDown && ::GetCapture() == m_hWnd) {
        POINT screen = point;
        ClientToScreen(&screen);
        bool under = IsUnder(screen);
        if (under != IsPushed()) {
            SetState(under);
            Invalidate();
        }
    } else if (!m_bHover) {
        TRACKMOUSEEVENT track = {sizeof track, TME_LEAVE, m_hWnd, 0};
        if (::TrackMouseEvent(&track)) {
            m_bHover = true;
            Invalidate(TRUE);
        }
    }
    Default();
}

void CxSkinButton::OnLButtonDblClk(UINT flags, CPoint point) {
    // A double click acts as a second press.
    SendMessage(WM_LBUTTONDOWN, flags, MAKELPARAM(point.x, point.y));
}

void CxSkinButton::OnKillFocus(CWnd*) {
    // Losing focus during a press ends it: without the release the button would keep receiving the
    // mouse.
    if (::GetCapture() == m_hWnd) {
        ::ReleaseCapture();
        m_bButtonDown = false;
    }
    Default();
}

void CxSkinButton::OnKeyDown(UINT key, UINT, UINT) {
    // Space changes the check on the key press, before the native button reports its click on the
    // key release, so the parent sees the new state here too.
    if (m_nKind != kPushButton && key == VK_SPACE) {
        if (m_nKind == kCheckBox) {
            SendMessage(BM_SETCHECK, m_bChecked ? BST_UNCHECKED : BST_CHECKED);
        } else if (m_nKind == kRadioButton) {
            SendMessage(BM_SETCHECK, BST_CHECKED);
        }
    }
    Default();
}

LRESULT CxSkinButton::OnMouseLeave(WPARAM, LPARAM) {
    m_bHover = false;
    Invalidate(TRUE);
    return 0;
}

LRESULT CxSkinButton::OnRadioInfo(WPARAM, LPARAM) {
    // Another radio button of the group was checked. A button that is already clear is not
    // redrawn.
    if (m_bChecked) {
        m_bChecked = false;
        Invalidate();
    }
    return 0;
}

LRESULT CxSkinButton::OnBMSetCheck(WPARAM check, LPARAM) {
    // Any non-zero value counts as checked, including BST_INDETERMINATE. A push button stays
    // unchecked whatever is sent.
    m_bChecked = check != 0;
    if (m_nKind == kPushButton) m_bChecked = false;
    if (m_nKind == kRadioButton && m_bChecked) {
        // The other buttons of the group uncheck themselves. The walk skips
        // hidden and disabled controls, so it may circle without meeting
        // this button again: it also stops where it started.
        HWND parent = ::GetParent(m_hWnd);
        HWND first = ::GetNextDlgGroupItem(parent, m_hWnd, FALSE);
        // In a group A, B, C, checking A posts to B and C and stops on reaching A. If A is hidden
        // or disabled the walk goes B, C, B and stops at its first button. The messages are
        // posted, so the others clear only after this handler has returned.
        for (HWND other = first; other && other != m_hWnd;) {
            ::PostMessage(other, WM_SKIN_RADIO_INFO, 0, 0);
            other = ::GetNextDlgGroupItem(parent, other, FALSE);
            if (other == first) break;
        }
    }
    Invalidate(TRUE);
    return 0;
}

LRESULT CxSkinButton::OnBMGetCheck(WPARAM, LPARAM) { return m_bChecked ? BST_CHECKED : BST_UNCHECKED; }
