/*
 * Presents a finished run's outcome in a modal dialog and lets the user launch the installer from
 * it. The constructor only stores what it is given; the controls are filled in OnInitDialog, once
 * they exist. The two flags choose both the note and whether the button works, and the click
 * handler then looks the installer up in the same file list.
 */
#include "DlgDownloadShow.h"

#include <windows.h>
#include <shellapi.h>

#include "Statistics.h"
#include "TwDownloadApp.h"
#include "common.h"
#include "resource.h"

IMPLEMENT_DYNAMIC(CDlgDownloadShow, CDialog)

BEGIN_MESSAGE_MAP(CDlgDownloadShow, CDialog)
    ON_BN_CLICKED(IDC_RESULT_INSTALL, &CDlgDownloadShow::OnBnClickedInstall)
END_MESSAGE_MAP()

CDlgDownloadShow::CDlgDownloadShow(const DownloadFileList* files, BOOL allDownloaded,
                                   BOOL sameFolder, CWnd* parent, KZBT_HANDLE downloader)
    : CDialog(IDD_DOWNLOAD_RESULT, parent),
      m_files(files),
      m_bAllDownloaded(allDownloaded),
      m_bSameFolder(sameFolder),
      m_hDownloader(downloader) {}

CDlgDownloadShow::~CDlgDownloadShow() = default;

void CDlgDownloadShow::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_RESULT_EDIT, m_edit);
    DDX_Control(dx, IDC_RESULT_INSTALL, m_btnInstall);
    DDX_Control(dx, IDC_RESULT_NOTE, m_note);
}

BOOL CDlgDownloadShow::OnInitDialog() {
    // The base call runs DoDataExchange, which attaches the member controls; using m_edit,
    // m_btnInstall or m_note before it would act on no window.
    CDialog::OnInitDialog();
    SetWindowText(L"下载结果显示");
    m_btnInstall.SetWindowText(L"安装");
    if (m_files) {
        const CString title = ToWide(ReadProductValue("ProductTitle", 256, "VKE"), CP_ACP).c_str();
        m_edit.SetWindowText(MakeResultText(*m_files, title));
    }
    m_note.SetWindowText(ResultNote(m_bAllDownloaded, m_bSameFolder));
    if (m_bAllDownloaded && m_bSameFolder) {
        m_btnInstall.EnableWindow(TRUE);
    } else {
        m_note.ShowWindow(SW_SHOW);
        m_btnInstall.EnableWindow(FALSE);
    }
    return TRUE;
}

void CDlgDownloadShow::OnBnClickedInstall() {
    // Either a NULL list or no finished ".exe" gives -1, which skips launch and report but still
    // closes the dialog with IDOK.
    const int installer = m_files ? FindInstaller(*m_files) : -1;
    if (installer >= 0) {
        const std::wstring path = m_files->savedPath[installer];
        const size_t slash = path.find_last_of(L"\\/");
        // The slash is kept, so "C:\a.exe" gives "C:\" and not "C:", which would mean the drive's
        // current folder.
        const std::wstring folder =
            slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
        ShellExecuteW(nullptr, L"open", path.c_str(), nullptr,
                      folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
        SendStatisticsReport(REPORT_INSTALL, m_hDownloader);
    }
    CDialog::OnOK();
}
