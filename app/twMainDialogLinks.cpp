// The settings and information dialogs as the program opens them: linked
// to the main dialog, which keeps the settings, their registry key, the
// information table and the icon.
#include "Settings.h"
#include "TwDownloadDlg.h"
#include "twInformation.h"
#include "twSettings.h"

namespace {

// Hands the settings dialog's calls to the main dialog's own state. It holds a plain pointer, so
// the main dialog must outlive it.
class MainDialogSettings : public SettingsOwner {
public:
    explicit MainDialogSettings(CDemo_TwDownloadDlg* dlg) : m_dlg(dlg) {}

    // A reference to the main dialog's settings, not a copy: later changes to m_config show
    // through it.
    const DownloadConfig& GetDownloadConfig() const override { return m_dlg->m_config; }
    bool ApplyUploadLimit(int kb) override {
        // The leading :: picks the free function. The bare name would find this member, which
        // takes only one argument.
        return ::ApplyUploadLimit(m_dlg->m_settingsKey, m_dlg->m_config, kb);
    }
    bool ApplyDownloadLimit(int kb) override {
        return ::ApplyDownloadLimit(m_dlg->m_settingsKey, m_dlg->m_config, kb);
    }
    void SaveLimitFlags(BYTE upload, BYTE download) override {
        ::SaveLimitFlags(m_dlg->m_settingsKey, m_dlg->m_config, upload, download);
    }
    void SaveUserReport(BYTE report) override {
        ::SaveUserReport(m_dlg->m_settingsKey, m_dlg->m_config, report);
    }
    void ResetSettings() override { ::ResetSettings(m_dlg->m_settingsKey, m_dlg->m_config); }
    BOOL SetShutdownAfterDownload(BYTE shutdown) override {
        return m_dlg->SetShutdownAfterDownload(shutdown);
    }
    HICON GetMainIcon() const override { return m_dlg->m_hIcon; }

private:
    CDemo_TwDownloadDlg* m_dlg;
};

class MainDialogInformation : public InformationSource {
public:
    explicit MainDialogInformation(CDemo_TwDownloadDlg* dlg) : m_dlg(dlg) {}

    DownloadInfoTable GetDownloadInfo() override {
        DownloadInfoTable table;
        table.Clear();
        m_dlg->GetDownloadInfo(&table);
        return table;
    }
    HICON GetMainIcon() const override { return m_dlg->m_hIcon; }

private:
    CDemo_TwDownloadDlg* m_dlg;
};

}  // namespace

// Starts with no owner, then makes the link and points m_owner at it. The dialog owns this link
// through m_ownedOwner, whereas an owner given to the other constructor stays the caller's. A null
// main dialog leaves m_owner null, which the dialog's methods check before use.
CtwSettings::CtwSettings(CDemo_TwDownloadDlg* mainDialog)
    : CtwSettings(mainDialog, nullptr) {
    if (mainDialog) {
        m_ownedOwner = std::make_unique<MainDialogSettings>(mainDialog);
        m_owner = m_ownedOwner.get();
    }
}

// The same pattern as the settings dialog: m_ownedSource keeps the link alive while m_source
// points to it, and without a main dialog m_source stays null.
CtwInformation::CtwInformation(CDemo_TwDownloadDlg* mainDialog)
    : CtwInformation(mainDialog, nullptr) {
    if (mainDialog) {
        m_ownedSource = std::make_unique<MainDialogInformation>(mainDialog);
        m_source = m_ownedSource.get();
    }
}
