// CDialogSK: the base of a skinned dialog without a caption bar. Pressing
// the left button anywhere on its client area drags the window, and it can
// erase its background with a bitmap in one of several layouts.
#pragma once

#include "Framework.h"

class CDialogSK : public CDialog {
public:
    CDialogSK(UINT templateId, CWnd* parent = nullptr);
    ~CDialogSK() override;

    BOOL OnInitDialog() override;

    // Deletes the background bitmap, if any.
    void FreeBitmap();

protected:
    void Init();

    void OnLButtonDown(UINT flags, CPoint point);
    BOOL OnEraseBkgnd(CDC* dc);
    void OnSize(UINT type, int width, int height);

    // Background layouts of m_nBkStyle.
    enum { kBkTopLeft = 0, kBkTile = 1, kBkCenter = 2, kBkStretch = 3, kBkTopLeftToo = 4 };

    BOOL m_bEasyMove;    // dragging by the client area is on
    HBITMAP m_hBitmap;   // background bitmap, owned; NULL: no background drawing
    DWORD m_dwWidth;     // its size in pixels
    DWORD m_dwHeight;
    int m_nBkStyle;      // layout of the background (enum above)

    DECLARE_MESSAGE_MAP()
};
