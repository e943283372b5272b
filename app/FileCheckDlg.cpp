/*
 * Ties the dialog class to template IDD_FILE_CHECK and MFC's runtime class data.
 */
#include "FileCheckDlg.h"

#include "resource.h"

IMPLEMENT_DYNAMIC(CFileCheckDlg, CDialog)

CFileCheckDlg::CFileCheckDlg(CWnd* owner) : CDialog(IDD_FILE_CHECK, owner) {}

CFileCheckDlg::~CFileCheckDlg() = default;
