#include "Dialog.h"

#include <commctrl.h>

#include <cerrno>
#include <climits>
#include <cwchar>
#include <cwctype>

#include "App.h"

LRESULT CALLBACK FrameworkWindowProc(HWND, UINT, WPARAM, LPARAM);

namespace {

// The dialog whose window is being made on this thread. Its first message
// binds it: WM_SETFONT for templates with a font, else WM_INITDIALOG.
thread_local CDialog* t_creating = nullptr;
thread_local bool t_creatingModeless = false;

// Runs `make` (DialogBoxParam or CreateDialogParam) with `dialog` as the
// one being made.
template <class Make>
auto Making(CDialog* dialog, bool modeless, Make make) {
    // Templates may hold progress bars, list views and up-down controls:
    // their window classes exist once the common controls are initialised.
    static const bool commonControls = [] {
        INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES};
        return ::InitCommonControlsEx(&icc) != FALSE;
    }();
    (void)commonControls;
    t_creating = dialog;
    t_creatingModeless = modeless;
    auto result = make();
    t_creating = nullptr;
    return result;
}

}  // namespace

INT_PTR CALLBACK FrameworkDialogProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    // A bound dialog's messages have been through its map already; what
    // reaches this procedure gets the dialog's default handling.
    if (CWnd::FromHandlePermanent(hwnd)) return FALSE;
    CDialog* dialog = t_creating;
    if (!dialog) return FALSE;
    t_creating = nullptr;
    dialog->BindCreatedWindow(hwnd, t_creatingModeless);
    // This message came in before the object was bound; WM_INITDIALOG
    // must not be lost.
    if (message == WM_INITDIALOG && dialog->m_hWnd == hwnd) {
        return FrameworkWindowProc(hwnd, message, w, l);
    }
    return FALSE;
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    if (control.m_hWnd) return;
    HWND item = ::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
    if (!item || !control.SubclassWindow(item)) dx->m_failed = true;
}

void DDX_Text(CDataExchange* dx, int id, int& value) {
    if (!dx->m_bSaveAndValidate) {
        CString text;
        text.Format(L"%d", value);
        dx->m_pDlgWnd->SetDlgItemText(id, text);
        return;
    }
    CString text;
    dx->m_pDlgWnd->GetDlgItemText(id, text);
    text.Trim();
    const wchar_t* start = text;
    wchar_t* end = nullptr;
    errno = 0;
    long parsed = wcstol(start, &end, 10);
    if (text.IsEmpty() || *end != L'\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
        dx->m_failed = true;
        return;
    }
    value = static_cast<int>(parsed);
}

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_MESSAGE(WM_INITDIALOG, &CDialog::HandleInitDialog)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() = default;

HWND CDialog::OwnerWindow() const {
    if (m_pParentWnd) return m_pParentWnd->m_hWnd;
    CWnd* main = AfxGetMainWnd();
    if (main && main != this && main->m_hWnd && ::IsWindow(main->m_hWnd)) return main->m_hWnd;
    return nullptr;
}

INT_PTR CDialog::DoModal() {
    if (m_hWnd) return -1;
    return Making(this, false, [this] {
        return ::DialogBoxParam(AfxGetResourceHandle(), MAKEINTRESOURCE(m_nIDTemplate),
                                OwnerWindow(), FrameworkDialogProc, 0);
    });
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    if (m_hWnd) return FALSE;
    m_nIDTemplate = templateId;
    m_pParentWnd = parent;
    HWND hwnd = Making(this, true, [this] {
        return ::CreateDialogParam(AfxGetResourceHandle(), MAKEINTRESOURCE(m_nIDTemplate),
                                   OwnerWindow(), FrameworkDialogProc, 0);
    });
    return hwnd != nullptr && m_hWnd == hwnd;
}

void CDialog::EndDialog(int result) {
    if (m_hWnd) ::EndDialog(m_hWnd, result);
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) { return OnInitDialog(); }

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return !dx.m_failed;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCmdMsg(UINT id, int code) {
    if (CWnd::OnCmdMsg(id, code)) return TRUE;
    CWinApp* app = AfxGetApp();
    return app ? app->OnCmdMsg(id, code) : FALSE;
}
