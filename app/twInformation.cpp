#include "twInformation.h"

#include "TwDownloadDlg.h"
#include "resource.h"

IMPLEMENT_DYNAMIC(CtwInformation, CDialog)

CtwInformation::CtwInformation(CDemo_TwDownloadDlg* mainDialog)
    : CDialog(IDD_INFORMATION, mainDialog), m_pMainDlg(mainDialog) {}

CtwInformation::~CtwInformation() = default;
