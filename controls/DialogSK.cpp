#include "DialogSK.h"

namespace {

// Half of a signed difference, rounded towards minus infinity, so that a
// bitmap larger than the client area starts left of and above its origin.
int FloorHalf(int difference) {
    return difference >= 0 ? difference / 2 : -((1 - difference) / 2);
}

}  // namespace

BEGIN_MESSAGE_MAP(CDialogSK, CDialog)
    ON_WM_LBUTTONDOWN()
    ON_WM_ERASEBKGND()
    ON_WM_SIZE()
END_MESSAGE_MAP()

CDialogSK::CDialogSK(UINT templateId, CWnd* parent)
    : CDialog(templateId, parent), m_dwWidth(0), m_dwHeight(0) {
    Init();
}

CDialogSK::~CDialogSK() { FreeBitmap(); }

void CDialogSK::Init() {
    m_hBitmap = nullptr;
    m_nBkStyle = kBkTopLeft;
    m_bEasyMove = TRUE;
}

void CDialogSK::FreeBitmap() {
    if (m_hBitmap) ::DeleteObject(m_hBitmap);
    m_hBitmap = nullptr;
}

BOOL CDialogSK::OnInitDialog() {
    CDialog::OnInitDialog();
    return TRUE;
}

void CDialogSK::OnLButtonDown(UINT, CPoint point) {
    // The window has no caption bar: a press on the client area (not on a
    // control, which takes its own clicks) acts as a press on the caption,
    // and the system moves the window with the mouse.
    if (m_bEasyMove) PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
    Default();
}

BOOL CDialogSK::OnEraseBkgnd(CDC* dc) {
    BOOL result = static_cast<BOOL>(Default());
    if (!m_hBitmap) return result;

    CRect client;
    GetClientRect(&client);
    int w = client.Width(), h = client.Height();
    int bw = static_cast<int>(m_dwWidth), bh = static_cast<int>(m_dwHeight);
    CDC memory;
    if (!memory.CreateCompatibleDC(dc)) return result;
    HGDIOBJ old = memory.SelectObject(m_hBitmap);
    switch (m_nBkStyle) {
    case kBkTopLeft:
    case kBkTopLeftToo:
        dc->BitBlt(0, 0, w, h, &memory, 0, 0, SRCCOPY);
        break;
    case kBkTile:
        // Each copy is as large as the client area; the later tiles cover
        // what an earlier one drew beyond the bitmap's edge. A bitmap
        // without a size would never advance.
        if (bw <= 0 || bh <= 0) break;
        for (int y = 0; y < h; y += bh) {
            for (int x = 0; x < w; x += bw) dc->BitBlt(x, y, w, h, &memory, 0, 0, SRCCOPY);
        }
        break;
    case kBkCenter:
        dc->BitBlt(FloorHalf(w - bw), FloorHalf(h - bh), w, h, &memory, 0, 0, SRCCOPY);
        break;
    case kBkStretch:
        dc->StretchBlt(0, 0, w, h, &memory, 0, 0, bw, bh, SRCCOPY);
        break;
    default:
        break;
    }
    memory.SelectObject(old);
    return result;
}

void CDialogSK::OnSize(UINT, int, int) {
    Default();
    // A laid-out background depends on the whole client area's size.
    if (m_hBitmap) InvalidateRect(nullptr, TRUE);
}
