// CtwInformation: the download information dialog (template 173) of the
// tray menu's 下载信息 item. It lists the package files of the current run
// with their status, sizes, time and speed, as the main dialog's
// information table held them when the dialog opened.
#pragma once

#include <windows.h>

#include <memory>

#include "DownloadRecords.h"
#include "Framework.h"

class CDemo_TwDownloadDlg;

// What the information dialog asks of the main dialog.
class InformationSource {
public:
    // A copy of the run's information table, brought up to date.
    virtual DownloadInfoTable GetDownloadInfo() = 0;
    // The main dialog's icon, shown by the dialogs it opens.
    virtual HICON GetMainIcon() const = 0;

public:
    virtual ~InformationSource() = default;
};

class CtwInformation : public CDialog {
    DECLARE_DYNAMIC(CtwInformation)
public:
    enum { IDD = 173 };

    // The program's own: the main dialog's table.
    explicit CtwInformation(CDemo_TwDownloadDlg* mainDialog);
    CtwInformation(CWnd* parent, InformationSource* source);
    ~CtwInformation() override;

    BOOL OnCommand(WPARAM w, LPARAM l) override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    void InitListColumns();
    void FillList();

    // The speed cell: the table's speed text followed by "/S", at most 19
    // characters in all.
    static CString SpeedCell(const wchar_t* speed);

protected:
    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind);
    void OnPaint();
    LRESULT OnNcHitTest(CPoint point) { return CWnd::OnNcHitTest(point); }

    DECLARE_MESSAGE_MAP()

private:
    std::unique_ptr<InformationSource> m_ownedSource;  // the main dialog's link, when made here
    InformationSource* m_source;
    CListCtrl m_list;
    CStatic m_caption;
};
