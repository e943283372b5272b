#include "twSettings.h"

#include "TwDownloadDlg.h"
#include "resource.h"

IMPLEMENT_DYNAMIC(CtwSettings, CDialog)

CtwSettings::CtwSettings(CDemo_TwDownloadDlg* mainDialog)
    : CDialog(IDD_SETTINGS, mainDialog), m_pMainDlg(mainDialog) {}

CtwSettings::~CtwSettings() = default;
