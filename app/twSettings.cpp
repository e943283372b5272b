/*
 * Edits the two speed limits and the shut-down choice through a SettingsOwner. Start-up copies the
 * owner's configuration into the controls, and the switches only enable or disable their edits, so
 * nothing reaches the owner until the apply or restore button is pressed. Apply sends the values
 * and closes the dialog; restore resets the owner at once and leaves the dialog open. With a null
 * owner the controls still work, but nothing is loaded or saved.
 */
#include "twSettings.h"

#include <algorithm>

#include "MinimisedIcon.h"
#include "resource.h"

IMPLEMENT_DYNAMIC(CtwSettings, CDialog)

BEGIN_MESSAGE_MAP(CtwSettings, CDialog)
    ON_WM_CTLCOLOR()
    ON_WM_PAINT()
    ON_WM_NCHITTEST()
    ON_BN_CLICKED(IDC_SET_UPLOAD_CHECK, &CtwSettings::OnBnClickedUploadSwitch)
    ON_BN_CLICKED(IDC_SET_DOWNLOAD_CHECK, &CtwSettings::OnBnClickedDownloadSwitch)
    ON_BN_CLICKED(IDC_SET_RESTORE, &CtwSettings::OnBnClickedRestore)
    ON_BN_CLICKED(IDC_SET_APPLY, &CtwSettings::OnBnClickedApply)
    ON_BN_CLICKED(IDC_SET_FEEDBACK_CHECK, &CtwSettings::OnBnClickedFeedback)
    ON_BN_CLICKED(IDCANCEL, &CtwSettings::OnBnClickedClose)
    ON_BN_CLICKED(1020, &CtwSettings::OnCommand1020)
END_MESSAGE_MAP()

CtwSettings::CtwSettings(CWnd* parent, SettingsOwner* owner)
    : CDialog(IDD, parent), m_owner(owner) {}

CtwSettings::~CtwSettings() = default;

BOOL CtwSettings::OnCommand(WPARAM w, LPARAM l) {
    // Enter and Escape arrive as IDOK and IDCANCEL without a control: they
    // must not close the dialog. Its own 取消 button still does.
    if (l == 0 && (LOWORD(w) == IDCANCEL || w == IDOK)) return TRUE;
    // A click on a button carries the control's window handle in l, so it gets past the test above
    // and reaches the message map.
    return CDialog::OnCommand(w, l);
}

void CtwSettings::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SET_UPLOAD_CHECK, m_uploadSwitch);
    DDX_Control(dx, IDC_SET_DOWNLOAD_CHECK, m_downloadSwitch);
    DDX_Control(dx, IDC_SET_SHUTDOWN_CHECK, m_shutdown);
    DDX_Control(dx, IDC_SET_UPLOAD_EDIT, m_uploadEdit);
    DDX_Control(dx, IDC_SET_DOWNLOAD_EDIT, m_downloadEdit);
    DDX_Control(dx, IDC_SET_UPLOAD_SPIN, m_uploadSpin);
    DDX_Control(dx, IDC_SET_DOWNLOAD_SPIN, m_downloadSpin);
    DDX_Control(dx, IDC_SET_RESTORE, m_restore);
    DDX_Control(dx, IDC_SET_APPLY, m_apply);
    DDX_Control(dx, IDCANCEL, m_close);
    DDX_Control(dx, IDC_SET_FEEDBACK_CHECK, m_feedback);
    // These two lines work both ways: UpdateData(FALSE) writes the members into the edits, and
    // UpdateData(TRUE) reads the edits back.
    DDX_Text(dx, IDC_SET_UPLOAD_EDIT, m_uploadKb);
    DDX_Text(dx, IDC_SET_DOWNLOAD_EDIT, m_downloadKb);
}

void CtwSettings::EnableLimit(CEdit& edit, CSpinButtonCtrl& spin, BOOL enable) {
    edit.EnableWindow(enable);
    spin.EnableWindow(enable);
}

BOOL CtwSettings::OnInitDialog() {
    // The base call runs DoDataExchange, which attaches the control members. They cannot be used
    // before it.
    CDialog::OnInitDialog();
    SetWindowText(L"设置");
    m_restore.SetWindowText(L"恢复默认");
    m_apply.SetWindowText(L"确定");
    m_close.SetWindowText(L"取消");
    m_feedback.SetWindowText(L"开启用户反馈");
    // The limits count characters, not KB/s: six digits allow 999999 and four allow 9999. The
    // apply button cuts larger values down to its own maximum.
    m_downloadEdit.SetLimitText(6);
    m_uploadEdit.SetLimitText(4);
    if (m_owner) {
        SetIcon(m_owner->GetMainIcon(), TRUE);
        SetIcon(m_owner->GetMainIcon(), FALSE);
    }

    // Starting state for a dialog without an owner; the block below replaces it when there is one.
    m_uploadSwitch.SetCheck(BST_UNCHECKED);
    m_downloadSwitch.SetCheck(BST_UNCHECKED);
    m_shutdown.SetCheck(BST_UNCHECKED);
    m_uploadKb = 0;
    m_downloadKb = 0;
    // Both spins start at the upload range; a restore widens them.
    m_uploadSpin.SetRange32(0, kMaxUploadKb);
    m_downloadSpin.SetRange32(0, kMaxUploadKb);
    // No code here enables this box again, so the user cannot tick it.
    m_feedback.EnableWindow(FALSE);

    if (m_owner) {
        const DownloadConfig& config = m_owner->GetDownloadConfig();
        m_uploadSwitch.SetCheck(config.IsUploadLimit ? BST_CHECKED : BST_UNCHECKED);
        // A stored limit is shown even when its switch is off; the edit is then only disabled.
        EnableLimit(m_uploadEdit, m_uploadSpin, config.IsUploadLimit != 0);
        m_uploadKb = config.UploadLimit;
        m_downloadSwitch.SetCheck(config.IsDownLoadLimit ? BST_CHECKED : BST_UNCHECKED);
        EnableLimit(m_downloadEdit, m_downloadSpin, config.IsDownLoadLimit != 0);
        m_downloadKb = config.DownLoadLimit;
        m_shutdown.SetCheck(config.shutdownAfterDownload ? BST_CHECKED : BST_UNCHECKED);
        // The user-feedback box stays clear whatever is stored: the
        // statistics report does not depend on it.
    }
    // Must follow the assignments to m_uploadKb and m_downloadKb, because it copies them into the
    // edits.
    UpdateData(FALSE);
    return TRUE;
}

HBRUSH CtwSettings::OnCtlColor(CDC* dc, CWnd* control, UINT kind) {
    return CDialog::OnCtlColor(dc, control, kind);
}

void CtwSettings::OnPaint() {
    if (!PaintIconWhenMinimised(this, m_owner ? m_owner->GetMainIcon() : nullptr)) {
        CDialog::OnPaint();
    }
}

void CtwSettings::OnBnClickedUploadSwitch() {
    // Reads the state as it is after the click, so the box must already have toggled itself, as an
    // automatic check box does.
    EnableLimit(m_uploadEdit, m_uploadSpin, m_uploadSwitch.GetCheck() == BST_CHECKED);
}

void CtwSettings::OnBnClickedDownloadSwitch() {
    EnableLimit(m_downloadEdit, m_downloadSpin, m_downloadSwitch.GetCheck() == BST_CHECKED);
}

// Shows fixed defaults and does not read the owner's configuration again. The reset takes effect
// immediately, so closing with the cancel button afterwards does not bring the old settings back.
void CtwSettings::OnBnClickedRestore() {
    m_uploadSwitch.SetCheck(BST_UNCHECKED);
    m_downloadSwitch.SetCheck(BST_UNCHECKED);
    m_shutdown.SetCheck(BST_UNCHECKED);
    m_uploadKb = 0;
    m_downloadKb = 0;
    m_uploadSpin.SetRange32(0, 9999);
    m_downloadSpin.SetRange32(0, 4000);
    // SetCheck sends no click notification, so the edits have to be disabled explicitly here.
    EnableLimit(m_uploadEdit, m_uploadSpin, FALSE);
    EnableLimit(m_downloadEdit, m_downloadSpin, FALSE);
    m_feedback.SetCheck(BST_UNCHECKED);
    UpdateData(FALSE);
    if (m_owner) m_owner->ResetSettings();
}

void CtwSettings::OnBnClickedApply() {
    // An edit that does not hold a number keeps its value from before.
    UpdateData(TRUE);
    if (m_owner) {
        const bool upload = m_uploadSwitch.GetCheck() == BST_CHECKED;
        const bool download = m_downloadSwitch.GetCheck() == BST_CHECKED;
        // The flags go first because a limit is stored according to its switch, so the switch must
        // be up to date by then.
        m_owner->SaveLimitFlags(upload ? 1 : 0, download ? 1 : 0);
        // With the switch on, 5000 becomes 4096 and 300 stays 300; with it off, the maximum is
        // sent whatever the edit holds. The cast gives std::min a temporary, so the class constant
        // needs no address.
        m_owner->ApplyUploadLimit(upload ? std::min(m_uploadKb, static_cast<int>(kMaxUploadKb))
                                         : kMaxUploadKb);
        m_owner->ApplyDownloadLimit(download
                                        ? std::min(m_downloadKb, static_cast<int>(kMaxDownloadKb))
                                        : kMaxDownloadKb);
        m_owner->SetShutdownAfterDownload(m_shutdown.GetCheck() == BST_CHECKED ? 1 : 0);
        m_owner->SaveUserReport(m_feedback.GetCheck() == BST_CHECKED ? 1 : 0);
    }
    // Closes through OnCancel because the values were already read above; OnOK would exchange the
    // data a second time. The dialog's result is therefore the same as after the cancel button.
    CDialog::OnCancel();
}

void CtwSettings::OnBnClickedFeedback() {
    // The auto check box keeps its new state; nothing else depends on it.
}

void CtwSettings::OnBnClickedClose() { CDialog::OnCancel(); }
