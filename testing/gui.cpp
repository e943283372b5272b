/*
 * Lets a test thread act as both user and message loop: input goes in through SendInput, queued
 * messages are dispatched, and window pixels are copied into memory for exact colour checks.
 * MoveMouse, the button helpers and Activate share PumpUntil, so windows of the calling thread
 * keep handling messages while the helper waits for the system's state to change. PressKey only
 * injects its two events, leaving the pumping to its caller.
 */
#include "gui.hpp"

namespace kz::gui {

void PumpPending() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Dialogs made with CreateDialog need this for Enter, Esc and Tab.
        HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        // A true result means the message has already been processed; passing it on below would
        // deliver it twice.
        if (root && IsDialogMessageW(root, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

bool PumpUntil(const std::function<bool()>& done, DWORD limitMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        PumpPending();
        if (done()) return true;
        // The condition gets one last look at the limit, so a limit of 0 still pumps once and can
        // succeed.
        if (GetTickCount64() - start >= limitMs) return done();
        // Wakes for any message; the short bound re-checks conditions that
        // no message announces (a process's output, a file).
        MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

void PaintNow(HWND hwnd) {
    RedrawWindow(hwnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

Pixels Pixels::Read(HWND hwnd) {
    RECT client;
    GetClientRect(hwnd, &client);
    return ReadRect(hwnd, client);
}

Pixels Pixels::ReadRect(HWND hwnd, RECT rect) {
    Pixels p;
    p.m_width = rect.right - rect.left;
    p.m_height = rect.bottom - rect.top;
    if (p.m_width <= 0 || p.m_height <= 0) return p;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = p.m_width;
    info.bmiHeader.biHeight = -p.m_height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC screen = GetDC(hwnd);
    HDC memory = CreateCompatibleDC(screen);
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, dib);
    BitBlt(memory, 0, 0, p.m_width, p.m_height, screen, rect.left, rect.top, SRCCOPY);
    // GDI may batch the copy, so it is flushed before the bitmap's memory is read directly.
    GdiFlush();
    const DWORD* words = static_cast<const DWORD*>(bits);
    p.m_bgrx.assign(words, words + static_cast<size_t>(p.m_width) * p.m_height);
    SelectObject(memory, old);
    DeleteObject(dib);
    DeleteDC(memory);
    ReleaseDC(hwnd, screen);
    return p;
}

COLORREF Pixels::At(int x, int y) const {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return CLR_INVALID;
    DWORD v = m_bgrx[static_cast<size_t>(y) * m_width + x];
    // The low 24 bits of the stored word are RRGGBB while a COLORREF holds BBGGRR: 0x00FF8000
    // becomes RGB(255, 128, 0), which is 0x000080FF.
    return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

int Pixels::Count(const RECT& rect, COLORREF color) const {
    int n = 0;
    for (int y = rect.top; y < rect.bottom; ++y) {
        for (int x = rect.left; x < rect.right; ++x) n += At(x, y) == color;
    }
    return n;
}

RECT Pixels::BoundsOf(const RECT& rect, COLORREF color) const {
    // Starts inside out so that the first match sets all four sides. Right and bottom are
    // exclusive: a lone match at (5, 7) gives {5, 7, 6, 8}, and no match leaves right <= left.
    RECT b = {rect.right, rect.bottom, rect.left, rect.top};
    for (int y = rect.top; y < rect.bottom; ++y) {
        for (int x = rect.left; x < rect.right; ++x) {
            if (At(x, y) != color) continue;
            if (x < b.left) b.left = x;
            if (y < b.top) b.top = y;
            if (x + 1 > b.right) b.right = x + 1;
            if (y + 1 > b.bottom) b.bottom = y + 1;
        }
    }
    if (b.right <= b.left) b = RECT{0, 0, 0, 0};
    return b;
}

POINT ScreenPoint(HWND hwnd, int x, int y) {
    POINT p = {x, y};
    ClientToScreen(hwnd, &p);
    return p;
}

namespace {

bool SendMouse(DWORD flags, LONG dx = 0, LONG dy = 0) {
    INPUT in = {};
    in.type = INPUT_MOUSE;
    in.mi.dx = dx;
    in.mi.dy = dy;
    in.mi.dwFlags = flags;
    return SendInput(1, &in, sizeof in) == 1;
}

bool SendKey(WORD key, DWORD flags) {
    INPUT in = {};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = key;
    in.ki.dwFlags = flags;
    return SendInput(1, &in, sizeof in) == 1;
}

bool ButtonIs(int key, bool down) { return ((GetAsyncKeyState(key) & 0x8000) != 0) == down; }

}  // namespace

bool MoveMouse(POINT screen) {
    // Absolute positions are in 1/65536 of the primary screen.
    LONG w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    // Rounds up so that a truncating conversion back to pixels lands on the requested one. On a
    // 1920-wide screen x = 100 gives 3414, and 3414 * 1920 / 65536 is 100; rounding down would
    // give 3413 and pixel 99. The 64-bit product avoids overflow from x = 32768 on.
    LONG dx = static_cast<LONG>((static_cast<LONGLONG>(screen.x) * 65536 + w - 1) / w);
    LONG dy = static_cast<LONG>((static_cast<LONGLONG>(screen.y) * 65536 + h - 1) / h);
    if (!SendMouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, dx, dy)) return false;
    return PumpUntil([&] {
        POINT now;
        return GetCursorPos(&now) && now.x == screen.x && now.y == screen.y;
    }, 10000);
}

bool LeftButtonDown() {
    return SendMouse(MOUSEEVENTF_LEFTDOWN) && PumpUntil([] { return ButtonIs(VK_LBUTTON, true); }, 10000);
}

bool LeftButtonUp() {
    return SendMouse(MOUSEEVENTF_LEFTUP) && PumpUntil([] { return ButtonIs(VK_LBUTTON, false); }, 10000);
}

bool PressKey(WORD virtualKey) {
    return SendKey(virtualKey, 0) && SendKey(virtualKey, KEYEVENTF_KEYUP);
}

bool Activate(HWND hwnd, HWND focus) {
    SetForegroundWindow(hwnd);
    if (focus) SetFocus(focus);
    // SetFocus and GetFocus work on the calling thread's own message queue, so `focus` has to be a
    // window of this thread.
    return PumpUntil([&] {
        return GetForegroundWindow() == hwnd && (!focus || GetFocus() == focus);
    }, 10000);
}

}  // namespace kz::gui
