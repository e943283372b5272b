// CtwSettings: the settings dialog of the tray menu (speed limits, power-off
// after the download).
#pragma once

#include "Framework.h"

class CDemo_TwDownloadDlg;

class CtwSettings : public CDialog {
    DECLARE_DYNAMIC(CtwSettings)
public:
    explicit CtwSettings(CDemo_TwDownloadDlg* mainDialog);
    ~CtwSettings() override;

protected:
    CDemo_TwDownloadDlg* m_pMainDlg;
};
