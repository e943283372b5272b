// CtwInformation: the download information dialog of the tray menu.
#pragma once

#include "Framework.h"

class CDemo_TwDownloadDlg;

class CtwInformation : public CDialog {
    DECLARE_DYNAMIC(CtwInformation)
public:
    explicit CtwInformation(CDemo_TwDownloadDlg* mainDialog);
    ~CtwInformation() override;

protected:
    CDemo_TwDownloadDlg* m_pMainDlg;
};
