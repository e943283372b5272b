// Helpers for tests that open windows: waiting for a condition while the
// thread's messages are pumped, reading a window's pixels as they are on
// screen, and real mouse and keyboard input through SendInput.
//
// Tests that move the pointer or read the screen need the display to
// themselves: they run in a Wine prefix with an X server of its own, one
// at a time (kz_add_gtest(... GUI) in tests/CMakeLists.txt).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace kz::gui {

// Pumps this thread's messages until `done` returns true or `limitMs`
// milliseconds pass (on one monotonic clock); the result is done()'s last
// answer. A generous limit: it only ends a test that would hang.
bool PumpUntil(const std::function<bool()>& done, DWORD limitMs = 30000);

// Dispatches every message already queued, without waiting for more.
void PumpPending();

// Paints whatever of `hwnd` and its children is waiting to be painted.
void PaintNow(HWND hwnd);

// A window's client area as it is on screen (BitBlt from its DC).
class Pixels {
public:
    static Pixels Read(HWND hwnd);
    static Pixels ReadRect(HWND hwnd, RECT clientRect);

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // RGB() of the pixel at client (x, y) relative to the rectangle read.
    COLORREF At(int x, int y) const;
    // How many pixels of the rectangle have exactly `color`.
    int Count(const RECT& rect, COLORREF color) const;
    // The smallest rectangle holding every pixel of `color` in `rect`;
    // empty when there is none.
    RECT BoundsOf(const RECT& rect, COLORREF color) const;

private:
    int m_width = 0, m_height = 0;
    std::vector<DWORD> m_bgrx;  // top-down rows
};

// The screen point of client point (x, y) of `hwnd`.
POINT ScreenPoint(HWND hwnd, int x, int y);

// Real input: the pointer to a screen point, the left button, a key.
// Each waits until the system has taken the event (pointer moved, button
// state changed), pumping this thread's messages meanwhile.
bool MoveMouse(POINT screen);
bool LeftButtonDown();
bool LeftButtonUp();
bool PressKey(WORD virtualKey);  // down and up

// Makes `hwnd` the foreground window, with the keyboard focus on `focus`
// when one is given.
bool Activate(HWND hwnd, HWND focus = nullptr);

}  // namespace kz::gui
