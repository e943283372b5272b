// CDialog: a dialog from a template in the program's resources, run
// modally (DoModal) or, for tests, modelessly (Create).
//
// The dialog's object is bound to the window as soon as the window exists,
// so OnInitDialog and every later message go through its message map;
// the dialog's own procedure (DefDlgProc) does the default handling.
// OnInitDialog exchanges the data (DoDataExchange), which binds the
// controls the dialog names with DDX_Control to their objects.
#pragma once

#include <windows.h>

#include "Wnd.h"

class CDialog;

// What DoDataExchange is given: the dialog and the direction.
class CDataExchange {
public:
    CDataExchange(CDialog* dialog, BOOL saveAndValidate)
        : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}

    CDialog* m_pDlgWnd;
    BOOL m_bSaveAndValidate;  // TRUE: controls to members; FALSE: members to controls
    bool m_failed = false;    // a value could not be read
};

// Binds control `id` to `control` the first time; later exchanges leave it.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
// A decimal integer in control `id`. A text that is not one leaves `value`
// unchanged and makes UpdateData return FALSE.
void DDX_Text(CDataExchange* dx, int id, int& value);

class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Runs the dialog until EndDialog; returns EndDialog's result, or -1
    // when the dialog could not be created. Without a parent the dialog
    // belongs to the application's main window, if there is one.
    virtual INT_PTR DoModal();
    // A modeless dialog that this object owns.
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    void EndDialog(int result);

    // OK and Cancel, also for Enter and Esc: OnOK reads the data back and,
    // when that worked, ends with IDOK; OnCancel ends with IDCANCEL.
    virtual void OnOK();
    virtual void OnCancel();
    // Exchanges the data towards the controls; TRUE lets the dialog give
    // the focus to its first control.
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* dx);
    // FALSE when a value could not be read.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    // Commands the dialog does not handle go on to the application object.
    BOOL OnCmdMsg(UINT id, int code) override;

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

protected:
    DECLARE_MESSAGE_MAP()

private:
    friend INT_PTR CALLBACK FrameworkDialogProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT HandleInitDialog(WPARAM, LPARAM);
    HWND OwnerWindow() const;
};
