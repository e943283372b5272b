// CxSkinButton: an owner-drawn button painted from bitmaps, with a normal,
// pressed, hover, disabled and focus look and an optional mask whose
// non-white pixels give the button its shape. It acts as a push button, a
// check box or a radio button after the style it was created with.
#pragma once

#include "Framework.h"

// Posted to the other buttons of a radio group when one is checked.
#define WM_SKIN_RADIO_INFO (WM_USER + 0x100)

class CxSkinButton : public CButton {
public:
    CxSkinButton();
    ~CxSkinButton() override;

    // Bitmap resource ids (0 for none) of the normal, pressed, hover,
    // disabled and focus skins and of the mask; the draw mode (0 unscaled,
    // 1 stretched, 2 tiled), a 3-D border when not 0, and the inset of the
    // focus rectangle.
    void SetSkin(UINT normal, UINT down, UINT over, UINT disabled, UINT focus, UINT mask,
                 short drawMode, short border, short focusMargin);

    void DrawItem(LPDRAWITEMSTRUCT item) override;

    // The window region of the pixels of `bitmap` that are not
    // `transparent`, in the bitmap's coordinates; NULL without a bitmap.
    HRGN CreateRgnFromBitmap(HBITMAP bitmap, COLORREF transparent);
    void DrawBitmap(CDC* dc, HBITMAP bitmap, CRect rect, int drawMode);
    void FillWithBitmap(CDC* dc, HBITMAP bitmap, int left, int top, int right, int bottom);
    int GetBitmapWidth(HBITMAP bitmap);
    int GetBitmapHeight(HBITMAP bitmap);
    void RelayToolTipEvent(UINT message, WPARAM w, LPARAM l);

protected:
    void PreSubclassWindow() override;

    BOOL OnEraseBkgnd(CDC* dc);
    void OnLButtonDown(UINT flags, CPoint point);
    void OnLButtonUp(UINT flags, CPoint point);
    void OnMouseMove(UINT flags, CPoint point);
    void OnLButtonDblClk(UINT flags, CPoint point);
    void OnKillFocus(CWnd* newFocus);
    void OnKeyDown(UINT key, UINT repeat, UINT flags);
    LRESULT OnMouseLeave(WPARAM, LPARAM);
    LRESULT OnRadioInfo(WPARAM, LPARAM);
    LRESULT OnBMSetCheck(WPARAM check, LPARAM);
    LRESULT OnBMGetCheck(WPARAM, LPARAM);

    // Kinds of m_nKind.
    enum { kPushButton = 0, kCheckBox = 2, kRadioButton = 4 };

    bool m_bChecked;      // check-box and radio kinds only
    int m_nKind;          // push button, check box or radio button
    bool m_bHover;        // the mouse is over the button and leave tracking is armed
    bool m_bButtonDown;   // the left button went down here and has not come up
    CToolTipCtrl m_tooltip;  // mouse messages are relayed to it when it exists
    CBitmap m_bmpNormal, m_bmpDown, m_bmpDisabled, m_bmpMask, m_bmpOver, m_bmpFocus;
    short m_nFocusRectMargin;  // inset of the focus rectangle; the caption's is 2 more
    COLORREF m_crTextColor;    // caption colour
    HRGN m_hClipRgn;           // the window region made from the mask (the window owns it)
    int m_nBorder;             // not 0: a 3-D edge around the button
    short m_nDrawMode;         // 0 normal, 1 stretch, 2 tile

    DECLARE_MESSAGE_MAP()

private:
    // True when the screen point `screen` is over this button's window
    // (regions respected).
    bool IsUnder(POINT screen) const;
    bool IsPushed() const;
};
