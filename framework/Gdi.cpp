/*
 * Wraps the Win32 calls that create, use and free graphics handles, so that a handle's lifetime
 * follows that of a C++ object. The creation methods of bitmaps, brushes, fonts and regions pass
 * their result through CGdiObject::Attach, which turns a null handle into FALSE. CDC also records
 * whether it created its DC: a memory DC is deleted with the object, while an attached one is left
 * to whoever obtained it. CPaintDC and CClientDC build on that, obtaining a DC when constructed
 * and giving it back when destroyed.
 */
#include "Gdi.h"

#include "App.h"
#include "Wnd.h"

BOOL CGdiObject::Attach(HGDIOBJ handle) {
    if (m_hObject || !handle) return FALSE;
    m_hObject = handle;
    return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ h = m_hObject;
    m_hObject = nullptr;
    return h;
}

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    BOOL ok = ::DeleteObject(m_hObject);
    // Cleared even when the deletion failed, so neither a second call nor the destructor tries the
    // same handle again.
    m_hObject = nullptr;
    return ok;
}

int CGdiObject::GetObject(int size, void* out) const {
    return m_hObject ? ::GetObject(m_hObject, size, out) : 0;
}

BOOL CBitmap::LoadBitmap(UINT resourceId) {
    return Attach(::LoadBitmap(AfxGetResourceHandle(), MAKEINTRESOURCE(resourceId)));
}

BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
    return Attach(::CreateCompatibleBitmap(dc->m_hDC, width, height));
}

BOOL CBrush::CreateSolidBrush(COLORREF color) { return Attach(::CreateSolidBrush(color)); }

BOOL CFont::CreateFontIndirect(const LOGFONTW* font) { return Attach(::CreateFontIndirect(font)); }

BOOL CRgn::CreateRectRgn(int left, int top, int right, int bottom) {
    return Attach(::CreateRectRgn(left, top, right, bottom));
}

int CRgn::CombineRgn(HRGN a, HRGN b, int mode) {
    return ::CombineRgn(*this, a, b, mode);
}

CDC::~CDC() { DeleteDC(); }

BOOL CDC::Attach(HDC dc) {
    if (m_hDC || !dc) return FALSE;
    m_hDC = dc;
    m_owned = false;
    return TRUE;
}

HDC CDC::Detach() {
    HDC dc = m_hDC;
    m_hDC = nullptr;
    m_owned = false;
    return dc;
}

BOOL CDC::CreateCompatibleDC(CDC* like) {
    if (m_hDC) return FALSE;
    m_hDC = ::CreateCompatibleDC(like ? like->m_hDC : nullptr);
    m_owned = m_hDC != nullptr;
    return m_owned;
}

BOOL CDC::DeleteDC() {
    // An attached DC stays in place here and gives FALSE, which makes the call in ~CDC harmless
    // for it.
    if (!m_hDC || !m_owned) return FALSE;
    BOOL ok = ::DeleteDC(m_hDC);
    m_hDC = nullptr;
    m_owned = false;
    return ok;
}

BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* src, int srcX, int srcY, DWORD rop) {
    return ::BitBlt(m_hDC, x, y, width, height, src ? src->m_hDC : nullptr, srcX, srcY, rop);
}

BOOL CDC::StretchBlt(int x, int y, int width, int height, CDC* src, int srcX, int srcY,
                     int srcWidth, int srcHeight, DWORD rop) {
    return ::StretchBlt(m_hDC, x, y, width, height, src ? src->m_hDC : nullptr, srcX, srcY,
                        srcWidth, srcHeight, rop);
}

void CDC::FillSolidRect(LPCRECT rect, COLORREF color) {
    // An opaque empty text output fills with the background colour without
    // a brush of its own.
    COLORREF old = ::SetBkColor(m_hDC, color);
    ::ExtTextOut(m_hDC, 0, 0, ETO_OPAQUE, rect, nullptr, 0, nullptr);
    ::SetBkColor(m_hDC, old);
}

void CDC::FillSolidRect(int x, int y, int width, int height, COLORREF color) {
    // Right and bottom are exclusive: x 10 with width 5 gives right 15 and fills columns 10 to 14.
    CRect r(x, y, x + width, y + height);
    FillSolidRect(&r, color);
}

int CDC::DrawText(const CString& text, LPRECT rect, UINT format) {
    return ::DrawText(m_hDC, text, text.GetLength(), rect, format);
}

CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(wnd->m_hWnd) {
    Attach(::BeginPaint(m_hWnd, &m_ps));
}

CPaintDC::~CPaintDC() {
    // Empties the base first, so that ~CDC finds no DC; EndPaint works from the window and the
    // m_ps that BeginPaint filled.
    Detach();
    ::EndPaint(m_hWnd, &m_ps);
}

CClientDC::CClientDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) {
    // With a null window, GetDC returns the DC of the whole screen.
    Attach(::GetDC(m_hWnd));
}

CClientDC::~CClientDC() {
    HDC dc = Detach();
    if (dc) ::ReleaseDC(m_hWnd, dc);
}
