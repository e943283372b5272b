/*
 * Shows the chosen folder in a modal dialog and returns the user's answer as the dialog result.
 * The constructor prepares the text before any window exists, and OnInitDialog puts it in the edit
 * control.
 */
#include "DlgSavePathCheck.h"

#include "resource.h"

IMPLEMENT_DYNAMIC(CDlgSavePathCheck, CDialog)

BEGIN_MESSAGE_MAP(CDlgSavePathCheck, CDialog)
    ON_BN_CLICKED(IDOK, &CDlgSavePathCheck::OnBnClickedOk)
    ON_BN_CLICKED(IDCANCEL, &CDlgSavePathCheck::OnBnClickedCancel)
END_MESSAGE_MAP()

CDlgSavePathCheck::CDlgSavePathCheck(const wchar_t* folder, CWnd* parent)
    : CDialog(IDD_SAVE_PATH_CHECK, parent) {
    if (folder && *folder) {
        m_folder = CString(folder).Left(259);
    } else {
        m_folder = L"没有设置路径.";
    }
}

CDlgSavePathCheck::~CDlgSavePathCheck() = default;

void CDlgSavePathCheck::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SAVE_EDIT, m_edit);
}

BOOL CDlgSavePathCheck::OnInitDialog() {
    // This must come first: it triggers DoDataExchange, which binds m_edit to its control.
    // SetWindowText on m_edit further down relies on that binding.
    CDialog::OnInitDialog();
    SetWindowText(L"文件保存目录确定");
    SetDlgItemText(IDC_SAVE_CAPTION, L"您所选择的文件保存路径");
    SetDlgItemText(IDC_SAVE_QUESTION, L"确认将文件保存在该目录?");
    SetDlgItemText(IDOK, L"确定");
    SetDlgItemText(IDCANCEL, L"取消");
    m_edit.SetWindowText(m_folder);
    return TRUE;
}

void CDlgSavePathCheck::OnBnClickedOk() { CDialog::OnOK(); }

void CDlgSavePathCheck::OnBnClickedCancel() { CDialog::OnCancel(); }
