#include "DlgDownloadShow.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdarg>

#include "Statistics.h"
#include "TwDownloadApp.h"
#include "common.h"
#include "resource.h"

IMPLEMENT_DYNAMIC(CDlgDownloadShow, CDialog)

BEGIN_MESSAGE_MAP(CDlgDownloadShow, CDialog)
    ON_BN_CLICKED(IDC_RESULT_INSTALL, &CDlgDownloadShow::OnBnClickedInstall)
END_MESSAGE_MAP()

CString FormatText1024(const wchar_t* format, ...) {
    wchar_t buffer[1024] = {};
    va_list args;
    va_start(args, format);
    _vsnwprintf_s(buffer, 1024, _TRUNCATE, format, args);
    va_end(args);
    return CString(buffer);
}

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

namespace {

const wchar_t* StatusWord(int status) {
    switch (status) {
    case FILE_OK:
        return L"下载成功";
    case FILE_FAILED:
        return L"下载失败";
    case FILE_NOT_STARTED:
        return L"未开始";
    default:
        return L"";
    }
}

}  // namespace

CString CDlgDownloadShow::MakeResultText(const DownloadFileList& files, const CString& title) {
    CString text;
    for (int i = 0; i < files.fileCount && i < kPackageFileSlots; ++i) {
        text += FormatText1024(L"%s安装包%s\r\n保存路径:%s\r\n", title.GetString(),
                               StatusWord(files.status[i]), files.savedPath[i]);
    }
    return text;
}

BOOL CDlgDownloadShow::OnInitDialog() {
    CDialog::OnInitDialog();
    SetWindowText(L"下载结果显示");
    m_btnInstall.SetWindowText(L"安装");
    if (m_files) {
        const CString title = ToWide(ReadProductValue("ProductTitle", 256, "VKE"), CP_ACP).c_str();
        m_edit.SetWindowText(MakeResultText(*m_files, title));
    }
    if (m_bAllDownloaded && m_bSameFolder) {
        m_btnInstall.EnableWindow(TRUE);
        m_note.SetWindowText(L"文件已下载完毕,请进行游戏安装...");
    } else {
        m_note.SetWindowText(m_bAllDownloaded
                                 ? L"文件已下载完毕，需移动到同一目录后进行安装！"
                                 : L"文件未下载完全，无法进行安装！请退出后重新进行续传下载...");
        m_note.ShowWindow(SW_SHOW);
        m_btnInstall.EnableWindow(FALSE);
    }
    return TRUE;
}

void CDlgDownloadShow::OnBnClickedInstall() {
    for (int i = 0; m_files && i < m_files->finishedCount && i < kPackageFileSlots; ++i) {
        const std::wstring path = m_files->savedPath[i];
        const size_t slash = path.find_last_of(L"\\/");
        const size_t dot = path.rfind(L'.');
        if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) continue;
        if (path.compare(dot, std::wstring::npos, L".exe") != 0) continue;
        const std::wstring folder =
            slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
        ShellExecuteW(nullptr, L"open", path.c_str(), nullptr,
                      folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
        SendStatisticsReport(REPORT_INSTALL, m_hDownloader);
        break;
    }
    CDialog::OnOK();
}
