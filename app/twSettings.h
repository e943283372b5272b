// CtwSettings: the settings dialog (template 174) of the tray menu's 设置
// item. It shows the speed limits with their switches and the shut-down
// choice from the main dialog's DownloadConfig, and hands every change back
// to the main dialog, which owns the settings, stores them and passes the
// limits on to the kernel.
#pragma once

#include <windows.h>

#include <memory>

#include "DownloadRecords.h"
#include "Framework.h"

class CDemo_TwDownloadDlg;

// What the settings dialog asks of the main dialog that owns the settings.
class SettingsOwner {
public:
    virtual const DownloadConfig& GetDownloadConfig() const = 0;
    // Apply a limit (KB/s) to the kernel; it is stored when its switch is on.
    virtual bool ApplyUploadLimit(int kb) = 0;
    virtual bool ApplyDownloadLimit(int kb) = 0;
    // Set and store both limit switches.
    virtual void SaveLimitFlags(BYTE upload, BYTE download) = 0;
    virtual void SaveUserReport(BYTE report) = 0;
    // Restore, store and apply the defaults.
    virtual void ResetSettings() = 0;
    // The in-memory choice to power off after the last file.
    virtual BOOL SetShutdownAfterDownload(BYTE shutdown) = 0;
    // The main dialog's icon, shown by the dialogs it opens.
    virtual HICON GetMainIcon() const = 0;

public:
    virtual ~SettingsOwner() = default;
};

class CtwSettings : public CDialog {
    DECLARE_DYNAMIC(CtwSettings)
public:
    enum { IDD = 174 };

    // The largest limits the apply button passes on (KB/s).
    static constexpr int kMaxUploadKb = 4096;
    static constexpr int kMaxDownloadKb = 65535;

    // The program's own: the main dialog is parent and owner of the settings.
    explicit CtwSettings(CDemo_TwDownloadDlg* mainDialog);
    CtwSettings(CWnd* parent, SettingsOwner* owner);
    ~CtwSettings() override;

    BOOL OnCommand(WPARAM w, LPARAM l) override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    // The two values of the edits, KB/s.
    int m_uploadKb = 0;
    int m_downloadKb = 0;

protected:
    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind);
    void OnPaint();
    LRESULT OnNcHitTest(CPoint point) { return CWnd::OnNcHitTest(point); }

    void OnBnClickedUploadSwitch();    // 1025
    void OnBnClickedDownloadSwitch();  // 1019
    void OnBnClickedRestore();         // 1023
    void OnBnClickedApply();           // 1024
    void OnBnClickedFeedback();        // 1041
    void OnBnClickedClose();           // 2
    void OnCommand1020() {}            // no action

    DECLARE_MESSAGE_MAP()

private:
    // Enables an edit and its spin together with their switch.
    void EnableLimit(CEdit& edit, CSpinButtonCtrl& spin, BOOL enable);

    std::unique_ptr<SettingsOwner> m_ownedOwner;  // the main dialog's link, when made here
    SettingsOwner* m_owner;

    CButton m_uploadSwitch;
    CButton m_downloadSwitch;
    CButton m_shutdown;
    CEdit m_uploadEdit;
    CEdit m_downloadEdit;
    CSpinButtonCtrl m_uploadSpin;
    CSpinButtonCtrl m_downloadSpin;
    CButton m_restore;
    CButton m_apply;
    CButton m_close;
    CButton m_feedback;
};
