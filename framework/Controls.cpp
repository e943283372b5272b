/*
 * Turns calls on the control objects into the window messages of the standard Windows controls,
 * for the cases that need a structure, a buffer or an output pointer. The controls keep the state;
 * these methods hold none and read it afresh on each call. Messages are sent synchronously, so
 * structures and buffers on the stack live long enough. Owner drawing runs the other way, from a
 * notification to the button's virtual DrawItem.
 */
#include "Controls.h"

IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CProgressCtrl, CWnd)
IMPLEMENT_DYNAMIC(CListCtrl, CWnd)
IMPLEMENT_DYNAMIC(CSpinButtonCtrl, CWnd)
IMPLEMENT_DYNAMIC(CToolTipCtrl, CWnd)

void CButton::DrawItem(LPDRAWITEMSTRUCT) {}

// WM_DRAWITEM counts as handled even when DrawItem is the empty base version; a derived button has
// to override it to show anything. Other messages go on to CWnd.
BOOL CButton::OnChildNotify(UINT message, WPARAM w, LPARAM l, LRESULT* result) {
    if (message == WM_DRAWITEM) {
        DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(l));
        *result = TRUE;
        return TRUE;
    }
    return CWnd::OnChildNotify(message, w, l, result);
}

void CEdit::GetSel(int& start, int& end) const {
    DWORD s = 0, e = 0;
    // The positions come back through pointers because the message's return value has only 16 bits
    // for each. With nothing selected both equal the caret position.
    SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    start = static_cast<int>(s);
    end = static_cast<int>(e);
}

void CProgressCtrl::GetRange(int& lower, int& upper) const {
    PBRANGE range{};
    // TRUE only chooses which limit the message returns, and that result is ignored: both limits
    // are read from the structure.
    SendMessage(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    lower = range.iLow;
    upper = range.iHigh;
}

int CListCtrl::InsertColumn(int column, const wchar_t* heading, int format, int width, int subItem) {
    LVCOLUMNW col{};
    // The list reads only the fields flagged in the mask, so a width or subitem left at -1 must
    // stay unflagged rather than be passed on as a value.
    col.mask = LVCF_FMT | LVCF_TEXT;
    col.fmt = format;
    col.pszText = const_cast<wchar_t*>(heading);
    if (width != -1) {
        col.mask |= LVCF_WIDTH;
        col.cx = width;
    }
    if (subItem != -1) {
        col.mask |= LVCF_SUBITEM;
        col.iSubItem = subItem;
    }
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&col)));
}

int CListCtrl::InsertItem(int item, const wchar_t* text) {
    LVITEMW it{};
    it.mask = LVIF_TEXT;
    it.iItem = item;
    // The cast only satisfies the structure's type, which also serves for reading; inserting does
    // not write to the text.
    it.pszText = const_cast<wchar_t*>(text);
    return static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it)));
}

BOOL CListCtrl::SetItemText(int item, int subItem, const wchar_t* text) {
    LVITEMW it{};
    it.iSubItem = subItem;
    it.pszText = const_cast<wchar_t*>(text);
    // The row travels in the message's first parameter, so iItem stays 0, and this message needs
    // no mask.
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTW, item, reinterpret_cast<LPARAM>(&it)));
}

CString CListCtrl::GetItemText(int item, int subItem) const {
    // The list copies at most the buffer's size; grow it until the text fits.
    for (int size = 256;; size *= 4) {
        CString text;
        LVITEMW it{};
        it.iSubItem = subItem;
        it.cchTextMax = size;
        it.pszText = text.GetBuffer(size);
        int got = static_cast<int>(SendMessage(LVM_GETITEMTEXTW, item, reinterpret_cast<LPARAM>(&it)));
        text.ReleaseBuffer(got);
        // A result of size - 1 may be a cut-off text. For 300 characters the first pass gets 255
        // of 256 and retries with 1024, where 300 < 1023 ends the loop. At 65536 the text is
        // returned even if cut, which bounds the loop.
        if (got < size - 1 || size >= 65536) return text;
    }
}

void CSpinButtonCtrl::GetRange32(int& lower, int& upper) const {
    SendMessage(UDM_GETRANGE32, reinterpret_cast<WPARAM>(&lower), reinterpret_cast<LPARAM>(&upper));
}

BOOL CToolTipCtrl::Create(CWnd* parent, DWORD style) {
    // A tooltip places and sizes itself when it shows.
    RECT none = {0, 0, 0, 0};
    // TTS_ALWAYSTIP shows tips even while the owner window is inactive. Without a parent the
    // tooltip is created with no owner.
    return CreateOwned(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | style,
                       none, parent ? parent->m_hWnd : nullptr, 0);
}
