// CProgressCtrlST: a progress bar whose filled part is a tiled bitmap on
// black, horizontal or vertical (PBS_VERTICAL), with a text drawn centred
// over the whole bar in white. Without a skin it is a standard progress
// bar.
#pragma once

#include "Framework.h"

class CProgressCtrlST : public CProgressCtrl {
public:
    CProgressCtrlST();
    ~CProgressCtrlST() override;

    // The skin from a bitmap resource. 0 on success, 1 when it cannot be
    // measured.
    int SetBitmap(UINT resourceId, BOOL redraw = TRUE);
    // The skin from a bitmap handle, which the control then owns (NULL:
    // no skin).
    int SetBitmapHandle(HBITMAP bitmap, BOOL redraw = TRUE);
    // Forgets the skin, deleting it with `deleteIt`.
    void FreeBitmap(BOOL deleteIt = TRUE);

    // Once a skin was given, also shapes the control after the skin
    // resource (see CreateRegionFromBitmap).
    void SetRange(int lower, int upper);
    // The position clamped to the range; returns the previous one.
    int SetPos(int pos);
    // Drawn at the next painting.
    void SetText(const CString& text) { m_sText = text; }

    // Called while painting, before the text is drawn.
    virtual void OnDrawText(CDC* dc, int percent, CRect client, CRect filled, BOOL vertical);

protected:
    void OnPaint();

    void RecalcRange();
    void CreateRegionFromBitmap();

    bool m_bBitmapSet;  // a skin was given: SetRange rebuilds the window region
    int m_nLower;
    int m_nUpper;
    int m_nRange;       // |upper - lower|, or 1 when that is 0
    int m_nPos;
    HBITMAP m_hBitmap;  // the skin, owned; NULL: standard painting
    DWORD m_dwWidth;
    DWORD m_dwHeight;
    CRgn m_rgn;         // the window region (the window has a copy of its own)
    CBitmap m_bmpSkin;  // the bitmap the region is made from
    CString m_sText;

    DECLARE_MESSAGE_MAP()
};
