// CSkinEdit: an edit control that shows text over a skinned window. It
// paints its background light violet with a transparent text background,
// repaints itself whole whenever its text or scroll position may have
// changed, and ignores the context menu, the caret keys and selection by
// mouse. Typed characters still reach it.
#pragma once

#include "Framework.h"

class CSkinEdit : public CEdit {
    DECLARE_DYNAMIC(CSkinEdit)
public:
    CSkinEdit() = default;
    ~CSkinEdit() override;

protected:
    HBRUSH CtlColor(CDC* dc, UINT kind);
    void OnChange();
    void OnLButtonUp(UINT flags, CPoint point);
    void OnVScroll(UINT code, UINT pos, CWnd* scrollBar);
    void OnContextMenu(CWnd*, CPoint) {}
    void OnKeyDown(UINT, UINT, UINT) {}
    void OnMouseMove(UINT, CPoint) {}
    void OnLButtonDblClk(UINT, CPoint) {}

    CBrush m_brBackground;  // made at the first painting, then reused

    DECLARE_MESSAGE_MAP()
};
