// CDlgSavePathCheck: asks the user to confirm the save folder before a
// download starts; IDOK goes on, IDCANCEL stops.
#pragma once

#include "Framework.h"

class CDlgSavePathCheck : public CDialog {
    DECLARE_DYNAMIC(CDlgSavePathCheck)
public:
    // `folder` is copied (at most 259 characters); NULL or empty shows
    // "没有设置路径.".
    CDlgSavePathCheck(const wchar_t* folder, CWnd* parent = nullptr);
    ~CDlgSavePathCheck() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnBnClickedOk();
    void OnBnClickedCancel();

    CString m_folder;
    CEdit m_edit;

    DECLARE_MESSAGE_MAP()
};
