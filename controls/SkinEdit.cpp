#include "SkinEdit.h"

IMPLEMENT_DYNAMIC(CSkinEdit, CEdit)

BEGIN_MESSAGE_MAP(CSkinEdit, CWnd)
    ON_WM_CTLCOLOR_REFLECT()
    ON_CONTROL_REFLECT(EN_CHANGE, &CSkinEdit::OnChange)
    ON_WM_LBUTTONUP()
    ON_WM_VSCROLL()
    // Swallowed without the edit control's own handling.
    ON_WM_CONTEXTMENU()
    ON_WM_KEYDOWN()
    ON_WM_MOUSEMOVE()
    ON_WM_LBUTTONDBLCLK()
END_MESSAGE_MAP()

CSkinEdit::~CSkinEdit() = default;

HBRUSH CSkinEdit::CtlColor(CDC* dc, UINT) {
    dc->SetBkMode(TRANSPARENT);
    if (!m_brBackground.m_hObject) m_brBackground.CreateSolidBrush(RGB(206, 191, 227));
    return m_brBackground;
}

// With a transparent text background, text that moved or went would stay
// on screen: every change repaints the whole control.
void CSkinEdit::OnChange() { Invalidate(TRUE); }

void CSkinEdit::OnLButtonUp(UINT flags, CPoint point) {
    Invalidate(TRUE);
    CEdit::OnLButtonUp(flags, point);
}

void CSkinEdit::OnVScroll(UINT code, UINT pos, CWnd* scrollBar) {
    Invalidate(TRUE);
    CEdit::OnVScroll(code, pos, scrollBar);
}
