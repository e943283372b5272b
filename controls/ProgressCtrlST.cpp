/*
 * Paints a progress bar from a skin bitmap and cuts the window to the shape of a bitmap resource.
 * SetBitmap or SetBitmapHandle stores the skin, SetRange and SetPos keep the control's own numbers
 * in step with the native bar, and OnPaint turns those numbers into a tiled filled area with the
 * text on top. The shape is built inside SetRange and only after a skin call, so the skin has to
 * be set first. Without a skin handle the native bar paints itself.
 */
#include "ProgressCtrlST.h"

#include <cstdlib>

namespace {

// The control takes its shape from the product's progress skin, whatever
// skin it paints with.
constexpr UINT kShapeBitmapId = 242;

}  // namespace

BEGIN_MESSAGE_MAP(CProgressCtrlST, CWnd)
    ON_WM_PAINT()
END_MESSAGE_MAP()

CProgressCtrlST::CProgressCtrlST()
    : m_bBitmapSet(false),
      m_nLower(0),
      m_nUpper(100),
      m_nRange(100),
      m_nPos(0),
      m_hBitmap(nullptr),
      m_dwWidth(0),
      m_dwHeight(0) {}

CProgressCtrlST::~CProgressCtrlST() { FreeBitmap(TRUE); }

int CProgressCtrlST::SetBitmap(UINT resourceId, BOOL redraw) {
    // Loaded without LR_SHARED, so the handle is the control's to delete. If loading fails, the
    // NULL handle removes the current skin.
    auto bitmap = static_cast<HBITMAP>(::LoadImage(AfxGetResourceHandle(), MAKEINTRESOURCE(resourceId),
                                                   IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
    m_bBitmapSet = true;
    return SetBitmapHandle(bitmap, redraw);
}

// Takes over the handle at once: if the bitmap cannot be measured it is deleted here, and the
// caller must not use it after a return of 1.
int CProgressCtrlST::SetBitmapHandle(HBITMAP bitmap, BOOL redraw) {
    // The skin it has already: freeing it first would leave a deleted handle.
    if (!bitmap || bitmap != m_hBitmap) {
        FreeBitmap(TRUE);
        if (bitmap) {
            m_hBitmap = bitmap;
            BITMAP bm;
            if (!::GetObject(bitmap, sizeof bm, &bm)) {
                FreeBitmap(TRUE);
                return 1;
            }
            m_dwWidth = static_cast<DWORD>(bm.bmWidth);
            m_dwHeight = static_cast<DWORD>(bm.bmHeight);
        }
    }
    if (redraw && m_hWnd) Invalidate(TRUE);
    m_bBitmapSet = true;
    return 0;
}

// With deleteIt FALSE the handle is only forgotten, and deleting it is left to whoever else holds
// it.
void CProgressCtrlST::FreeBitmap(BOOL deleteIt) {
    if (deleteIt && m_hBitmap) ::DeleteObject(m_hBitmap);
    m_hBitmap = nullptr;
    m_dwWidth = 0;
    m_dwHeight = 0;
}

// OnPaint divides by m_nRange, so it must not be 0: bounds 0 and 200 give 200, while 50 and 50
// give 1.
void CProgressCtrlST::RecalcRange() {
    m_nRange = std::abs(m_nUpper - m_nLower);
    if (m_nRange == 0) m_nRange = 1;
}

void CProgressCtrlST::SetRange(int lower, int upper) {
    m_nLower = lower;
    m_nUpper = upper;
    RecalcRange();
    if (m_bBitmapSet) CreateRegionFromBitmap();
    SendMessage(PBM_SETRANGE, 0, MAKELPARAM(lower, upper));
}

// With bounds 0 and 100, 130 becomes 100 and -5 becomes 0. m_nPos is what the skinned painting
// reads; the message updates the native bar, whose answer is the previous position.
int CProgressCtrlST::SetPos(int pos) {
    if (pos < m_nLower) pos = m_nLower;
    if (pos > m_nUpper) pos = m_nUpper;
    m_nPos = pos;
    return static_cast<int>(SendMessage(PBM_SETPOS, pos));
}

// Empty by default: a place for derived classes to draw over the bar but under the text.
void CProgressCtrlST::OnDrawText(CDC*, int, CRect, CRect, BOOL) {}

void CProgressCtrlST::CreateRegionFromBitmap() {
    m_bmpSkin.DeleteObject();
    if (!m_bmpSkin.LoadBitmap(kShapeBitmapId)) return;
    BITMAP bm;
    m_bmpSkin.GetBitmap(&bm);
    CDC memory;
    if (!memory.CreateCompatibleDC(nullptr)) return;
    HGDIOBJ old = memory.SelectObject(&m_bmpSkin);

    // The bitmap's rectangle without its pure black pixels.
    m_rgn.DeleteObject();
    // Starts from the full rectangle and removes black runs with XOR. That works because each run
    // lies inside the rectangle and no pixel belongs to two runs. Black pixels 10 to 14 of row 3
    // give the run (10, 3, 15, 4). A control larger than the bitmap is cut to the bitmap's size.
    m_rgn.CreateRectRgn(0, 0, bm.bmWidth, bm.bmHeight);
    CRect client;
    GetClientRect(&client);
    int w = client.Width() < bm.bmWidth ? client.Width() : bm.bmWidth;
    int h = client.Height() < bm.bmHeight ? client.Height() : bm.bmHeight;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w;) {
            if (memory.GetPixel(x, y) != RGB(0, 0, 0)) {
                ++x;
                continue;
            }
            int start = x;
            while (x < w && memory.GetPixel(x, y) == RGB(0, 0, 0)) ++x;
            CRgn run;
            run.CreateRectRgn(start, y, x, y + 1);
            m_rgn.CombineRgn(m_rgn, run, RGN_XOR);
        }
    }
    memory.SelectObject(old);

    // The window deletes the region it is given, so it gets a copy.
    HRGN copy = ::CreateRectRgn(0, 0, 0, 0);
    ::CombineRgn(copy, m_rgn, nullptr, RGN_COPY);
    if (!SetWindowRgn(copy, TRUE)) ::DeleteObject(copy);
}

void CProgressCtrlST::OnPaint() {
    if (!m_hBitmap) {
        // Must come before the CPaintDC below, which validates the update area and would leave the
        // native bar nothing to paint.
        Default();  // the standard progress bar
        return;
    }
    CPaintDC dc(this);
    CRect client;
    GetClientRect(&client);
    dc.FillSolidRect(&client, RGB(0, 0, 0));

    CRect inner = client;
    if (GetStyle() & WS_BORDER) {
        dc.FrameRect(&inner, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
        inner.DeflateRect(1, 1);
    }
    inner.DeflateRect(1, 1);

    // Position 50 in 0 to 200 gives 50 * 0.5 = 25 percent. Fractions are cut off.
    int percent = static_cast<int>(static_cast<double>(m_nPos - m_nLower) * (100.0 / m_nRange));
    BOOL vertical = (GetStyle() & PBS_VERTICAL) != 0;
    CRect filled = inner;
    // The fraction in single precision: 348 / 100 * 50 is 174, not 173.99...
    if (vertical) {
        // A vertical bar grows upwards from the bottom edge, a horizontal one rightwards from the
        // left.
        int n = static_cast<int>(static_cast<float>(inner.Height() / 100.0 * percent));
        filled.top = filled.bottom - n;
    } else {
        int n = static_cast<int>(static_cast<float>(inner.Width() / 100.0 * percent));
        filled.right = filled.left + n;
    }

    if (!filled.IsRectEmpty() && m_dwWidth > 0 && m_dwHeight > 0) {
        int bw = static_cast<int>(m_dwWidth), bh = static_cast<int>(m_dwHeight);
        // Rounds up to whole tiles: a filled width of 50 with a skin 20 wide needs 69 / 20 = 3
        // columns. The canvas is then 60 wide and only 50 of it is copied to the bar.
        int columns = (filled.Width() + bw - 1) / bw;
        int rows = (filled.Height() + bh - 1) / bh;
        CDC skin, tiles;
        skin.CreateCompatibleDC(&dc);
        tiles.CreateCompatibleDC(&dc);
        CBitmap canvas;
        canvas.CreateCompatibleBitmap(&dc, columns * bw, rows * bh);
        HGDIOBJ oldSkin = skin.SelectObject(m_hBitmap);
        HGDIOBJ oldTiles = tiles.SelectObject(&canvas);
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column) {
                tiles.BitBlt(column * bw, row * bh, bw, bh, &skin, 0, 0, SRCCOPY);
            }
        }
        dc.BitBlt(filled.left, filled.top, filled.Width(), filled.Height(), &tiles, 0, 0, SRCCOPY);
        // The canvas is destroyed before the two device contexts, and a bitmap cannot be deleted
        // while selected, so both old objects go back first.
        tiles.SelectObject(oldTiles);
        skin.SelectObject(oldSkin);
    }

    OnDrawText(&dc, percent, client, filled, vertical);

    if (!m_sText.IsEmpty()) {
        // In the control's own font (the dialog's), not the DC's system font.
        HFONT font = GetFont();
        HGDIOBJ oldFont = font ? dc.SelectObject(font) : nullptr;
        dc.SetTextColor(RGB(255, 255, 255));
        dc.SetBkMode(TRANSPARENT);
        dc.DrawText(m_sText, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        if (oldFont) dc.SelectObject(oldFont);
    }
}
