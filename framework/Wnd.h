// CWnd: a C++ object bound to a window. Binding a window (SubclassWindow)
// puts the framework's window procedure in front of the window's own, so
// every message goes first through the object's message map and then,
// when no entry takes it or a handler asks for it with Default(), to the
// procedure the window had before.
//
// Notifications that a control sends its parent are handed back to the
// control's own object first ("reflection"): WM_DRAWITEM reaches a
// button's DrawItem, WM_CTLCOLOR* a control's ON_WM_CTLCOLOR_REFLECT
// handler and WM_COMMAND notifications its ON_CONTROL_REFLECT entries.
// The parent's handlers see what the control does not take.
#pragma once

#include <windows.h>

#include "Gdi.h"
#include "Geometry.h"
#include "MessageMap.h"
#include "String.h"

class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    HWND m_hWnd = nullptr;

    CWnd() = default;
    // Gives the window back its own procedure; a window that this object
    // created itself is destroyed.
    ~CWnd() override;

    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The object bound to `hwnd`, or NULL when none is.
    static CWnd* FromHandlePermanent(HWND hwnd);
    // The object bound to `hwnd` or else a plain wrapper of it that lives
    // until the process ends (for windows the program only looks at, such
    // as a dialog's labels). NULL for NULL.
    static CWnd* FromHandle(HWND hwnd);

    // Binds this object to an existing window. Calls PreSubclassWindow
    // first. FALSE when the object is bound already or the window has an
    // object of its own.
    BOOL SubclassWindow(HWND hwnd);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    // Unbinds and returns the window.
    HWND UnsubclassWindow();

    // --- the window ---
    LONG GetStyle() const { return static_cast<LONG>(::GetWindowLongPtr(m_hWnd, GWL_STYLE)); }
    LONG GetExStyle() const { return static_cast<LONG>(::GetWindowLongPtr(m_hWnd, GWL_EXSTYLE)); }
    // Style := (style & ~remove) | add; with `flags`, SetWindowPos is
    // called with them so the frame follows. TRUE when the style changed.
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
    CWnd* GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
    BOOL DestroyWindow();

    void GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
    void GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
    void ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }
    void ScreenToClient(LPRECT rect) const;
    void ClientToScreen(LPPOINT point) const { ::ClientToScreen(m_hWnd, point); }
    void ClientToScreen(LPRECT rect) const;
    BOOL SetWindowPos(const CWnd* insertAfter, int x, int y, int width, int height, UINT flags);
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE) {
        ::MoveWindow(m_hWnd, x, y, width, height, repaint);
    }
    void MoveWindow(LPCRECT rect, BOOL repaint = TRUE) {
        MoveWindow(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, repaint);
    }
    int SetWindowRgn(HRGN region, BOOL redraw) { return ::SetWindowRgn(m_hWnd, region, redraw); }

    BOOL ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
    CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }

    void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
    void InvalidateRect(LPCRECT rect, BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, rect, erase); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }

    void SetWindowText(const wchar_t* text) { ::SetWindowText(m_hWnd, text); }
    void GetWindowText(CString& out) const;
    int GetWindowTextLength() const { return ::GetWindowTextLength(m_hWnd); }
    void SetDlgItemText(int id, const wchar_t* text) { ::SetDlgItemText(m_hWnd, id, text); }
    void GetDlgItemText(int id, CString& out) const;
    void SetFont(HFONT font, BOOL redraw = TRUE) {
        SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font), redraw);
    }
    HFONT GetFont() const {
        return reinterpret_cast<HFONT>(::SendMessage(m_hWnd, WM_GETFONT, 0, 0));
    }
    HICON SetIcon(HICON icon, BOOL bigIcon) {
        return reinterpret_cast<HICON>(
            SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
    }

    LRESULT SendMessage(UINT message, WPARAM w = 0, LPARAM l = 0) const {
        return ::SendMessage(m_hWnd, message, w, l);
    }
    BOOL PostMessage(UINT message, WPARAM w = 0, LPARAM l = 0) const {
        return ::PostMessage(m_hWnd, message, w, l);
    }
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr) {
        return ::SetTimer(m_hWnd, id, elapse, proc);
    }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    int MessageBox(const wchar_t* text, const wchar_t* caption = nullptr, UINT type = MB_OK) {
        return ::MessageBox(m_hWnd, text, caption, type);
    }

    // --- message processing ---
    // The current message's default handling: the procedure the window had
    // before it was bound, with the message's own parameters. 0 outside a
    // message.
    LRESULT Default();

    // Every message of the window passes here.
    virtual LRESULT WindowProc(UINT message, WPARAM w, LPARAM l);
    // The message map and command routing; FALSE when nothing handled it.
    virtual BOOL OnWndMsg(UINT message, WPARAM w, LPARAM l, LRESULT* result);
    // WM_COMMAND: first the control's own reflected entries, then this
    // window's map. TRUE when handled.
    virtual BOOL OnCommand(WPARAM w, LPARAM l);
    // A parent hands a notification about this control back to it.
    // TRUE when the control handled it, with the parent's reply in `result`.
    virtual BOOL OnChildNotify(UINT message, WPARAM w, LPARAM l, LRESULT* result);
    // The window's own procedure (or DefWindowProc when it has none).
    virtual LRESULT DefWindowProc(UINT message, WPARAM w, LPARAM l);
    // Called by SubclassWindow before the framework's procedure is put in.
    virtual void PreSubclassWindow() {}

    // --- default handling, for handlers that pass a message on ---
    void OnPaint() { Default(); }
    BOOL OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }
    void OnSize(UINT, int, int) { Default(); }
    void OnTimer(UINT_PTR) { Default(); }
    void OnLButtonDown(UINT, CPoint) { Default(); }
    void OnLButtonUp(UINT, CPoint) { Default(); }
    void OnLButtonDblClk(UINT, CPoint) { Default(); }
    void OnMouseMove(UINT, CPoint) { Default(); }
    void OnKillFocus(CWnd*) { Default(); }
    void OnKeyDown(UINT, UINT, UINT) { Default(); }
    void OnSysCommand(UINT, LPARAM) { Default(); }
    HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
    void OnDestroy() { Default(); }
    void OnClose() { Default(); }
    LRESULT OnNcHitTest(CPoint) { return Default(); }
    void OnVScroll(UINT, UINT, CWnd*) { Default(); }
    void OnContextMenu(CWnd*, CPoint) { Default(); }
    // WM_CTLCOLOR*: the control's reflected handler when it has one,
    // else the default brush.
    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind);
    // WM_DRAWITEM: the control's DrawItem when it has one.
    void OnDrawItem(int id, LPDRAWITEMSTRUCT item);

protected:
    // Creates a window that this object owns and binds it.
    BOOL CreateOwned(DWORD exStyle, const wchar_t* className, const wchar_t* text, DWORD style,
                     const RECT& rect, HWND parent, UINT id);
    // The dialog's procedure binds the dialog itself.
    void BindCreatedWindow(HWND hwnd, bool owned);

    DECLARE_MESSAGE_MAP()

private:
    friend LRESULT CALLBACK FrameworkWindowProc(HWND, UINT, WPARAM, LPARAM);
    void OnNcDestroyed();

    WNDPROC m_pfnSuper = nullptr;
    const MSG* m_currentMsg = nullptr;
    bool m_ownsWindow = false;
};

namespace fw::msg {

// The signed client or screen point packed into a mouse message's lParam.
inline CPoint PointOf(LPARAM l) {
    return CPoint(static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l)));
}

// The crackers of window messages (see MessageMap.h).

template <class T, class C>
LRESULT Mouse(T* self, void (C::*handler)(UINT, CPoint), UINT, WPARAM w, LPARAM l) {
    (self->*handler)(static_cast<UINT>(w), PointOf(l));
    return 0;
}

template <class T, class C>
LRESULT EraseBkgnd(T* self, BOOL (C::*handler)(CDC*), UINT, WPARAM w, LPARAM) {
    CDC dc;
    dc.Attach(reinterpret_cast<HDC>(w));
    BOOL r = (self->*handler)(&dc);
    dc.Detach();
    return r;
}

template <class T, class C>
LRESULT Size(T* self, void (C::*handler)(UINT, int, int), UINT, WPARAM w, LPARAM l) {
    (self->*handler)(static_cast<UINT>(w), LOWORD(l), HIWORD(l));
    return 0;
}

template <class T, class C>
LRESULT Timer(T* self, void (C::*handler)(UINT_PTR), UINT, WPARAM w, LPARAM) {
    (self->*handler)(w);
    return 0;
}

template <class T, class C>
LRESULT Focus(T* self, void (C::*handler)(CWnd*), UINT, WPARAM w, LPARAM) {
    (self->*handler)(CWnd::FromHandle(reinterpret_cast<HWND>(w)));
    return 0;
}

template <class T, class C>
LRESULT Key(T* self, void (C::*handler)(UINT, UINT, UINT), UINT, WPARAM w, LPARAM l) {
    (self->*handler)(static_cast<UINT>(w), LOWORD(l), HIWORD(l));
    return 0;
}

template <class T, class C>
LRESULT SysCommand(T* self, void (C::*handler)(UINT, LPARAM), UINT, WPARAM w, LPARAM l) {
    (self->*handler)(static_cast<UINT>(w), l);
    return 0;
}

template <class T, class C>
LRESULT QueryDragIcon(T* self, HCURSOR (C::*handler)(), UINT, WPARAM, LPARAM) {
    return reinterpret_cast<LRESULT>((self->*handler)());
}

template <class T, class C>
LRESULT NcHitTest(T* self, LRESULT (C::*handler)(CPoint), UINT, WPARAM, LPARAM l) {
    return (self->*handler)(PointOf(l));
}

template <class T, class C>
LRESULT Scroll(T* self, void (C::*handler)(UINT, UINT, CWnd*), UINT, WPARAM w, LPARAM l) {
    (self->*handler)(LOWORD(w), HIWORD(w), CWnd::FromHandle(reinterpret_cast<HWND>(l)));
    return 0;
}

template <class T, class C>
LRESULT ContextMenu(T* self, void (C::*handler)(CWnd*, CPoint), UINT, WPARAM w, LPARAM l) {
    (self->*handler)(CWnd::FromHandle(reinterpret_cast<HWND>(w)), PointOf(l));
    return 0;
}

// WM_CTLCOLORMSGBOX .. WM_CTLCOLORSTATIC: kind is CTLCOLOR_MSGBOX .. CTLCOLOR_STATIC.
template <class T, class C>
LRESULT CtlColor(T* self, HBRUSH (C::*handler)(CDC*, CWnd*, UINT), UINT m, WPARAM w, LPARAM l) {
    CDC dc;
    dc.Attach(reinterpret_cast<HDC>(w));
    HBRUSH brush = (self->*handler)(&dc, CWnd::FromHandle(reinterpret_cast<HWND>(l)),
                                    m - WM_CTLCOLORMSGBOX);
    dc.Detach();
    return reinterpret_cast<LRESULT>(brush);
}

template <class T, class C>
LRESULT CtlColorReflect(T* self, HBRUSH (C::*handler)(CDC*, UINT), UINT m, WPARAM w, LPARAM) {
    CDC dc;
    dc.Attach(reinterpret_cast<HDC>(w));
    HBRUSH brush = (self->*handler)(&dc, m - WM_CTLCOLORMSGBOX);
    dc.Detach();
    return reinterpret_cast<LRESULT>(brush);
}

template <class T, class C>
LRESULT DrawItem(T* self, void (C::*handler)(int, LPDRAWITEMSTRUCT), UINT, WPARAM w, LPARAM l) {
    (self->*handler)(static_cast<int>(w), reinterpret_cast<LPDRAWITEMSTRUCT>(l));
    return TRUE;
}

}  // namespace fw::msg

#define FW_ON_WM(message, cracker, member)                                         \
    FW_ENTRY(::fw::EntryKind::Message, message, 0, 0, 0,                           \
             ::fw::msg::cracker(FW_SELF, &ThisClass::member, m_, w_, l_))

// Window messages, each with the handler name and signature it requires.
#define ON_WM_PAINT() FW_ON_WM(WM_PAINT, Void, OnPaint)                          // void ()
#define ON_WM_DESTROY() FW_ON_WM(WM_DESTROY, Void, OnDestroy)                    // void ()
#define ON_WM_CLOSE() FW_ON_WM(WM_CLOSE, Void, OnClose)                          // void ()
#define ON_WM_ERASEBKGND() FW_ON_WM(WM_ERASEBKGND, EraseBkgnd, OnEraseBkgnd)     // BOOL (CDC*)
#define ON_WM_SIZE() FW_ON_WM(WM_SIZE, Size, OnSize)                             // void (UINT, int, int)
#define ON_WM_TIMER() FW_ON_WM(WM_TIMER, Timer, OnTimer)                         // void (UINT_PTR)
#define ON_WM_LBUTTONDOWN() FW_ON_WM(WM_LBUTTONDOWN, Mouse, OnLButtonDown)       // void (UINT, CPoint)
#define ON_WM_LBUTTONUP() FW_ON_WM(WM_LBUTTONUP, Mouse, OnLButtonUp)             // void (UINT, CPoint)
#define ON_WM_LBUTTONDBLCLK() FW_ON_WM(WM_LBUTTONDBLCLK, Mouse, OnLButtonDblClk) // void (UINT, CPoint)
#define ON_WM_MOUSEMOVE() FW_ON_WM(WM_MOUSEMOVE, Mouse, OnMouseMove)             // void (UINT, CPoint)
#define ON_WM_KILLFOCUS() FW_ON_WM(WM_KILLFOCUS, Focus, OnKillFocus)             // void (CWnd*)
#define ON_WM_KEYDOWN() FW_ON_WM(WM_KEYDOWN, Key, OnKeyDown)                     // void (UINT, UINT, UINT)
#define ON_WM_SYSCOMMAND() FW_ON_WM(WM_SYSCOMMAND, SysCommand, OnSysCommand)     // void (UINT, LPARAM)
#define ON_WM_QUERYDRAGICON() FW_ON_WM(WM_QUERYDRAGICON, QueryDragIcon, OnQueryDragIcon) // HCURSOR ()
#define ON_WM_NCHITTEST() FW_ON_WM(WM_NCHITTEST, NcHitTest, OnNcHitTest)         // LRESULT (CPoint)
#define ON_WM_VSCROLL() FW_ON_WM(WM_VSCROLL, Scroll, OnVScroll)                  // void (UINT, UINT, CWnd*)
#define ON_WM_CONTEXTMENU() FW_ON_WM(WM_CONTEXTMENU, ContextMenu, OnContextMenu) // void (CWnd*, CPoint)
#define ON_WM_DRAWITEM() FW_ON_WM(WM_DRAWITEM, DrawItem, OnDrawItem)             // void (int, LPDRAWITEMSTRUCT)
// All seven WM_CTLCOLOR* messages: HBRUSH (CDC*, CWnd* control, UINT kind).
#define ON_WM_CTLCOLOR() FW_ON_WM(::fw::kCtlColorAny, CtlColor, OnCtlColor)

// In a control's map: its parent's WM_CTLCOLOR* about it, handed back:
// HBRUSH CtlColor(CDC*, UINT kind). Returning NULL leaves the colours to
// the parent.
#define ON_WM_CTLCOLOR_REFLECT()                                                   \
    FW_ENTRY(::fw::EntryKind::ReflectedMessage, ::fw::kCtlColorAny, 0, 0, 0,       \
             ::fw::msg::CtlColorReflect(FW_SELF, &ThisClass::CtlColor, m_, w_, l_))
