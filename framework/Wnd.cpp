/*
 * Binds C++ objects to windows and carries each message from Windows to the object's message map.
 * The window procedure finds the object through a window property, and WindowProc tries OnWndMsg
 * before falling back to the procedure the window had earlier. Control notifications arriving at a
 * parent are offered to the control's bound object through OnChildNotify before the parent's own
 * handling continues. Binding and unbinding keep the handle, the property and the saved procedure
 * in step, so their order matters.
 */
#include "Wnd.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

// The bound object of a window is kept in a window property, so any thread
// can find it without a lock of ours.
const wchar_t kObjectProperty[] = L"kz.framework.CWnd";

// The range test works because the seven WM_CTLCOLOR* values are consecutive, 0x132 to 0x138.
bool IsCtlColor(UINT message) {
    return message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC;
}

// Wrappers of windows without an object. They are never freed: a wrapper
// only holds the window handle, so one that outlives its window is harmless
// and is reused if the handle comes back.
std::mutex& WrapperLock() {
    static std::mutex lock;
    return lock;
}

std::map<HWND, std::unique_ptr<CWnd>>& Wrappers() {
    // Allocated and not deleted, so the map stays usable while static objects are destroyed at
    // exit.
    static auto* wrappers = new std::map<HWND, std::unique_ptr<CWnd>>;
    return *wrappers;
}

}  // namespace

LRESULT CALLBACK FrameworkWindowProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
    if (!wnd) return ::DefWindowProc(hwnd, message, w, l);

    // Default() needs the message being handled; messages nest (a handler
    // may send its own window another one), so the outer one is restored.
    MSG current = {hwnd, message, w, l, 0, {0, 0}};
    const MSG* outer = wnd->m_currentMsg;
    wnd->m_currentMsg = &current;
    LRESULT result;
    // The last message a window gets. It bypasses WindowProc, and the earlier procedure runs first
    // because OnNcDestroyed clears m_pfnSuper and m_hWnd.
    if (message == WM_NCDESTROY) {
        result = wnd->DefWindowProc(message, w, l);
        wnd->m_currentMsg = outer;
        wnd->OnNcDestroyed();
        return result;
    }
    result = wnd->WindowProc(message, w, l);
    wnd->m_currentMsg = outer;
    return result;
}

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

// The base of every window's map: reflection of the notifications that
// controls handle themselves.
BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
    ON_WM_CTLCOLOR()
    ON_WM_DRAWITEM()
END_MESSAGE_MAP()

CWnd::~CWnd() {
    if (!m_hWnd) return;
    // Unbind first: the parts of the object that derived classes added are
    // gone already, so no message may reach it any more.
    bool owned = m_ownsWindow;
    // UnsubclassWindow resets m_ownsWindow, so the flag had to be copied before this call.
    HWND hwnd = UnsubclassWindow();
    if (owned && ::IsWindow(hwnd)) ::DestroyWindow(hwnd);
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
    if (!hwnd) return nullptr;
    return static_cast<CWnd*>(::GetProp(hwnd, kObjectProperty));
}

CWnd* CWnd::FromHandle(HWND hwnd) {
    if (!hwnd) return nullptr;
    if (CWnd* bound = FromHandlePermanent(hwnd)) return bound;
    std::lock_guard<std::mutex> guard(WrapperLock());
    // operator[] leaves an empty slot for a new handle, filled below under the same lock, so two
    // threads cannot create two wrappers. A wrapper sets no window property, hence
    // FromHandlePermanent does not return it.
    std::unique_ptr<CWnd>& wrapper = Wrappers()[hwnd];
    if (!wrapper) {
        wrapper.reset(new CWnd);
        wrapper->m_hWnd = hwnd;
    }
    return wrapper.get();
}

BOOL CWnd::SubclassWindow(HWND hwnd) {
    if (m_hWnd || !hwnd || !::IsWindow(hwnd) || FromHandlePermanent(hwnd)) return FALSE;
    m_hWnd = hwnd;
    // The property must exist before the procedure is swapped: FrameworkWindowProc looks the
    // object up by it and would otherwise pass messages to ::DefWindowProc.
    if (!::SetProp(hwnd, kObjectProperty, this)) {
        m_hWnd = nullptr;
        return FALSE;
    }
    PreSubclassWindow();
    auto previous = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtr(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FrameworkWindowProc)));
    // Zero means the swap failed, so the property and handle are taken back and the object can be
    // bound again.
    if (!previous) {
        ::RemoveProp(hwnd, kObjectProperty);
        m_hWnd = nullptr;
        return FALSE;
    }
    m_pfnSuper = previous;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    return parent ? SubclassWindow(::GetDlgItem(parent->m_hWnd, id)) : FALSE;
}

HWND CWnd::UnsubclassWindow() {
    HWND hwnd = m_hWnd;
    if (!hwnd) return nullptr;
    // The old procedure is put back only while ours is still in front. If something else
    // subclassed the window later, writing m_pfnSuper here would cut that procedure out.
    if (m_pfnSuper &&
        reinterpret_cast<WNDPROC>(::GetWindowLongPtr(hwnd, GWLP_WNDPROC)) == &FrameworkWindowProc) {
        ::SetWindowLongPtr(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    }
    ::RemoveProp(hwnd, kObjectProperty);
    m_hWnd = nullptr;
    m_pfnSuper = nullptr;
    m_ownsWindow = false;
    return hwnd;
}

void CWnd::OnNcDestroyed() { UnsubclassWindow(); }

void CWnd::BindCreatedWindow(HWND hwnd, bool owned) {
    if (SubclassWindow(hwnd)) m_ownsWindow = owned;
}

BOOL CWnd::CreateOwned(DWORD exStyle, const wchar_t* className, const wchar_t* text, DWORD style,
                       const RECT& rect, HWND parent, UINT id) {
    if (m_hWnd) return FALSE;
    HWND hwnd = ::CreateWindowEx(exStyle, className, text, style, rect.left, rect.top,
                                 rect.right - rect.left, rect.bottom - rect.top, parent,
                                 reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)),
                                 ::GetModuleHandle(nullptr), nullptr);
    if (!hwnd) return FALSE;
    // Binding happens after CreateWindowEx returns, so WM_NCCREATE and WM_CREATE have already gone
    // to the class's own procedure and do not reach the message map.
    BindCreatedWindow(hwnd, true);
    if (!m_hWnd) {
        ::DestroyWindow(hwnd);
        return FALSE;
    }
    return TRUE;
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    // WM_NCDESTROY unbinds the object.
    return ::DestroyWindow(m_hWnd);
}

// Bits in both masks end up set, since `add` is applied last: style 5, remove 1, add 2 gives 6. An
// unchanged style returns before SetWindowPos, even when `flags` is given.
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
    DWORD style = static_cast<DWORD>(::GetWindowLongPtr(m_hWnd, GWL_STYLE));
    DWORD changed = (style & ~remove) | add;
    if (changed == style) return FALSE;
    ::SetWindowLongPtr(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(changed));
    if (flags) {
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
    }
    return TRUE;
}

// A RECT is laid out as two POINTs, so both corners are mapped in one call; a null window stands
// for the screen.
void CWnd::ScreenToClient(LPRECT rect) const {
    ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<LPPOINT>(rect), 2);
}

void CWnd::ClientToScreen(LPRECT rect) const {
    ::MapWindowPoints(m_hWnd, nullptr, reinterpret_cast<LPPOINT>(rect), 2);
}

BOOL CWnd::SetWindowPos(const CWnd* insertAfter, int x, int y, int width, int height, UINT flags) {
    // A null insertAfter equals HWND_TOP, so callers that want the z-order kept must pass
    // SWP_NOZORDER.
    return ::SetWindowPos(m_hWnd, insertAfter ? insertAfter->m_hWnd : nullptr, x, y, width, height,
                          flags);
}

void CWnd::GetWindowText(CString& out) const {
    int length = ::GetWindowTextLength(m_hWnd);
    wchar_t* buffer = out.GetBuffer(length + 1);
    int got = ::GetWindowText(m_hWnd, buffer, length + 1);
    // The copied count sets the length, because GetWindowTextLength may report more than the text
    // holds. Zero, for empty text or failure, yields an empty string.
    out.ReleaseBuffer(got > 0 ? got : 0);
}

void CWnd::GetDlgItemText(int id, CString& out) const {
    HWND item = ::GetDlgItem(m_hWnd, id);
    if (!item) {
        // Clears the caller's string so that no earlier text is taken for the item's.
        out.Empty();
        return;
    }
    FromHandle(item)->GetWindowText(out);
}

LRESULT CWnd::Default() {
    if (!m_currentMsg) return 0;
    // Uses the parameters as they arrived, so changes a handler made to its own arguments are not
    // seen here.
    return DefWindowProc(m_currentMsg->message, m_currentMsg->wParam, m_currentMsg->lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM w, LPARAM l) {
    if (m_pfnSuper) return ::CallWindowProc(m_pfnSuper, m_hWnd, message, w, l);
    return ::DefWindowProc(m_hWnd, message, w, l);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM w, LPARAM l) {
    LRESULT result = 0;
    if (!OnWndMsg(message, w, l, &result)) result = DefWindowProc(message, w, l);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM w, LPARAM l, LRESULT* result) {
    if (message == WM_COMMAND) {
        // FALSE sends an unhandled command on to DefWindowProc through WindowProc.
        if (!OnCommand(w, l)) return FALSE;
        *result = 0;
        return TRUE;
    }
    if (message == fw::kCtlColorAny) return FALSE;  // not a message of its own any more
    // The seven colour messages share one map key, but the handler still gets the real message.
    // WM_CTLCOLORSTATIC, 0x138, is found under kCtlColorAny and its cracker computes kind 0x138 -
    // 0x132 = 6.
    UINT key = IsCtlColor(message) ? fw::kCtlColorAny : message;
    const fw::MessageEntry* entry = FindEntry(fw::EntryKind::Message, key, 0, 0);
    if (!entry) return FALSE;
    *result = entry->handler(this, message, w, l);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM w, LPARAM l) {
    // lParam is zero for menu and accelerator commands, so those find no control and go straight
    // to OnCmdMsg.
    if (CWnd* control = FromHandlePermanent(reinterpret_cast<HWND>(l))) {
        LRESULT ignored;
        if (control != this && control->OnChildNotify(WM_COMMAND, w, l, &ignored)) return TRUE;
    }
    // The low word is the id and the high word the notification code: 0x03000065 is id 101 with
    // EN_CHANGE (0x0300).
    return OnCmdMsg(LOWORD(w), HIWORD(w));
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM w, LPARAM l, LRESULT* result) {
    if (message == WM_COMMAND) {
        // Reflected commands are looked up by notification code alone; the control's id is not
        // needed in its own map.
        const fw::MessageEntry* entry =
            FindEntry(fw::EntryKind::ReflectedCommand, WM_COMMAND, HIWORD(w), 0);
        if (!entry) return FALSE;
        entry->handler(this, message, w, l);
        *result = 0;
        return TRUE;
    }
    UINT key = IsCtlColor(message) ? fw::kCtlColorAny : message;
    const fw::MessageEntry* entry = FindEntry(fw::EntryKind::ReflectedMessage, key, 0, 0);
    if (!entry) return FALSE;
    LRESULT r = entry->handler(this, message, w, l);
    if (IsCtlColor(message) && r == 0) return FALSE;  // no brush: the parent decides
    *result = r;
    return TRUE;
}

HBRUSH CWnd::OnCtlColor(CDC* dc, CWnd* control, UINT kind) {
    // `control` may be a plain wrapper, so the bound object is looked up again from its handle.
    if (CWnd* child = control ? FromHandlePermanent(control->m_hWnd) : nullptr) {
        LRESULT brush;
        // Adding `kind` back to WM_CTLCOLORMSGBOX restores the message number that OnChildNotify
        // expects.
        if (child != this &&
            child->OnChildNotify(WM_CTLCOLORMSGBOX + kind, reinterpret_cast<WPARAM>(dc->m_hDC),
                                 reinterpret_cast<LPARAM>(child->m_hWnd), &brush)) {
            return reinterpret_cast<HBRUSH>(brush);
        }
    }
    return reinterpret_cast<HBRUSH>(Default());
}

void CWnd::OnDrawItem(int id, LPDRAWITEMSTRUCT item) {
    // For menu items hwndItem holds a menu handle, not a window, so there is no control to ask.
    if (item && item->CtlType != ODT_MENU) {
        if (CWnd* child = FromHandlePermanent(item->hwndItem)) {
            LRESULT ignored;
            if (child != this && child->OnChildNotify(WM_DRAWITEM, id,
                                                      reinterpret_cast<LPARAM>(item), &ignored)) {
                return;
            }
        }
    }
    Default();
}
