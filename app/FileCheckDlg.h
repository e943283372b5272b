// CFileCheckDlg: the file-check dialog. The main dialog makes one with
// itself as owner and deletes it at the end; it is never shown.
#pragma once

#include "Framework.h"

class CFileCheckDlg : public CDialog {
    DECLARE_DYNAMIC(CFileCheckDlg)
public:
    explicit CFileCheckDlg(CWnd* owner = nullptr);
    ~CFileCheckDlg() override;
};
