// Points, sizes and rectangles: the Win32 records with the arithmetic the
// dialogs and controls need. They convert to the Win32 pointer types.
#pragma once

#include <windows.h>

// Adds constructors, comparison and arithmetic to the Win32 records without adding data, so an
// object can be handed straight to calls that expect a POINT or RECT pointer. Coordinates are
// changed in place and are not range-checked.
class CPoint : public POINT {
public:
    CPoint() { x = 0; y = 0; }
    CPoint(int px, int py) { x = px; y = py; }
    CPoint(POINT p) { x = p.x; y = p.y; }

    void Offset(int dx, int dy) { x += dx; y += dy; }
    bool operator==(const POINT& p) const { return x == p.x && y == p.y; }
    bool operator!=(const POINT& p) const { return !(*this == p); }
    operator LPPOINT() { return this; }
};

class CSize : public SIZE {
public:
    CSize() { cx = 0; cy = 0; }
    CSize(int w, int h) { cx = w; cy = h; }
    bool operator==(const SIZE& s) const { return cx == s.cx && cy == s.cy; }
};

class CRect : public RECT {
public:
    CRect() { SetRectEmpty(); }
    CRect(int l, int t, int r, int b) { SetRect(l, t, r, b); }
    CRect(const RECT& r) { SetRect(r.left, r.top, r.right, r.bottom); }
    CRect(POINT topLeft, SIZE size) {
        // Point (5, 5) with size 10 by 20 gives the rectangle (5, 5, 15, 25).
        SetRect(topLeft.x, topLeft.y, topLeft.x + size.cx, topLeft.y + size.cy);
    }

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CSize Size() const { return CSize(Width(), Height()); }
    CPoint TopLeft() const { return CPoint(left, top); }
    CPoint BottomRight() const { return CPoint(right, bottom); }
    // Integer division drops the half: edges 10 and 21 give 15.
    CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }

    // Inverted rectangles count as empty too, not just those of zero width or height.
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    // Left and top are inside, right and bottom are not, so rectangles that share an edge never
    // both contain a point.
    bool PtInRect(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }

    void SetRect(int l, int t, int r, int b) { left = l; top = t; right = r; bottom = b; }
    void SetRectEmpty() { SetRect(0, 0, 0, 0); }
    void OffsetRect(int dx, int dy) { left += dx; right += dx; top += dy; bottom += dy; }
    // Each side moves, so the width grows by twice dx: (10, 10, 20, 20) inflated by 2, 3 becomes
    // (8, 7, 22, 23).
    void InflateRect(int dx, int dy) { left -= dx; right += dx; top -= dy; bottom += dy; }
    void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
    void DeflateRect(int l, int t, int r, int b) { left += l; top += t; right -= r; bottom -= b; }

    bool operator==(const RECT& r) const {
        return left == r.left && top == r.top && right == r.right && bottom == r.bottom;
    }
    bool operator!=(const RECT& r) const { return !(*this == r); }

    // Gives write access to this object itself; a const rectangle converts only to the read-only
    // pointer below.
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};
