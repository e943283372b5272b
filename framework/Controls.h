// The standard controls the dialogs use, as thin objects over their
// window messages. A dialog binds them to its controls with DDX_Control.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "Wnd.h"

// DrawItem is reached through OnChildNotify, so a derived button that overrides the latter must
// pass WM_DRAWITEM on to keep its drawing.
class CButton : public CWnd {
    DECLARE_DYNAMIC(CButton)
public:
    // Not a plain yes or no: a three-state button can also give BST_INDETERMINATE (2), so compare
    // with BST_CHECKED.
    int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    void SetCheck(int check) { SendMessage(BM_SETCHECK, check); }
    // A set of BST_ flags covering check, pushed and focus state; test single bits. SetState
    // changes only the pushed look, so the two are not a matching pair.
    UINT GetState() const { return static_cast<UINT>(SendMessage(BM_GETSTATE)); }
    void SetState(BOOL pushed) { SendMessage(BM_SETSTATE, pushed); }

    // An owner-drawn button draws itself here (its parent's WM_DRAWITEM
    // is handed back to it).
    virtual void DrawItem(LPDRAWITEMSTRUCT item);
    BOOL OnChildNotify(UINT message, WPARAM w, LPARAM l, LRESULT* result) override;
};

class CStatic : public CWnd {
    DECLARE_DYNAMIC(CStatic)
public:
    // For an SS_BITMAP static; returns the previous bitmap.
    HBITMAP SetBitmap(HBITMAP bitmap) {
        // The control does not delete the bitmap it gives up, so the caller must keep track of who
        // frees the returned handle.
        return reinterpret_cast<HBITMAP>(
            SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
    }
    HBITMAP GetBitmap() const {
        return reinterpret_cast<HBITMAP>(SendMessage(STM_GETIMAGE, IMAGE_BITMAP));
    }
};

class CEdit : public CWnd {
    DECLARE_DYNAMIC(CEdit)
public:
    // Limits what the user can type or paste; text already there or set by the program is not
    // shortened.
    void SetLimitText(UINT maxChars) { SendMessage(EM_SETLIMITTEXT, maxChars); }
    UINT GetLimitText() const { return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT)); }
    // SetSel(0, -1) selects the whole text, and a start of -1 removes the selection.
    void SetSel(int start, int end) { SendMessage(EM_SETSEL, start, end); }
    void GetSel(int& start, int& end) const;
    void SetReadOnly(BOOL readOnly = TRUE) { SendMessage(EM_SETREADONLY, readOnly); }
};

class CProgressCtrl : public CWnd {
    DECLARE_DYNAMIC(CProgressCtrl)
public:
    // Both limits are packed into 16 bits each; values outside the range of a short need
    // SetRange32.
    void SetRange(short lower, short upper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(lower, upper)); }
    void SetRange32(int lower, int upper) { SendMessage(PBM_SETRANGE32, lower, upper); }
    void GetRange(int& lower, int& upper) const;
    // Returns the position before the change, not the new one.
    int SetPos(int pos) { return static_cast<int>(SendMessage(PBM_SETPOS, pos)); }
    int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
};

class CListCtrl : public CWnd {
    DECLARE_DYNAMIC(CListCtrl)
public:
    DWORD GetExtendedStyle() const {
        return static_cast<DWORD>(SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE));
    }
    // The 0 is an empty mask, which makes the list replace all its extended styles. To add one,
    // combine it with GetExtendedStyle() first. Returns the previous styles.
    DWORD SetExtendedStyle(DWORD style) {
        return static_cast<DWORD>(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, style));
    }
    // Returns the new column's index, or -1.
    int InsertColumn(int column, const wchar_t* heading, int format = LVCFMT_LEFT, int width = -1,
                     int subItem = -1);
    // Returns the new item's index, or -1.
    int InsertItem(int item, const wchar_t* text);
    // Changes an existing row only; InsertItem has to create the row first, and subitem 0 is the
    // item's own text.
    BOOL SetItemText(int item, int subItem, const wchar_t* text);
    CString GetItemText(int item, int subItem) const;
    int GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }
    BOOL DeleteAllItems() { return static_cast<BOOL>(SendMessage(LVM_DELETEALLITEMS)); }
};

class CSpinButtonCtrl : public CWnd {
    DECLARE_DYNAMIC(CSpinButtonCtrl)
public:
    // The up-down message wants the upper limit in the low word, the reverse of the progress
    // bar's: a range of 1 to 100 is sent as MAKELPARAM(100, 1).
    void SetRange(short lower, short upper) { SendMessage(UDM_SETRANGE, 0, MAKELPARAM(upper, lower)); }
    void SetRange32(int lower, int upper) { SendMessage(UDM_SETRANGE32, lower, upper); }
    void GetRange32(int& lower, int& upper) const;
    // Uses the 32-bit message so that positions set with SetRange32 are not cut to 16 bits;
    // returns the previous position.
    int SetPos(int pos) { return static_cast<int>(SendMessage(UDM_SETPOS32, 0, pos)); }
    int GetPos() const { return static_cast<int>(SendMessage(UDM_GETPOS32)); }
};

class CToolTipCtrl : public CWnd {
    DECLARE_DYNAMIC(CToolTipCtrl)
public:
    // A tooltip window owned by `parent`'s window and by this object.
    BOOL Create(CWnd* parent, DWORD style = 0);
    // Passes on a mouse message meant for a tool's window, from which the tooltip times its
    // showing and hiding. It is needed for tools the tooltip does not subclass itself, usually
    // from the message loop before dispatch.
    void RelayEvent(MSG* message) { SendMessage(TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(message)); }
};
