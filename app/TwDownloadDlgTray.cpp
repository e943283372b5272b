// The tray icon and menu, the commands of the main dialog, hiding, the
// exit path with the release of the current download, the power-off after
// the last file, and the web-site buttons.
#include <windows.h>
#include <shellapi.h>

#include <glog/logging.h>

#include "Deployment.h"
#include "Statistics.h"
#include "TwDownloadDlg.h"
#include "WorkerThreads.h"
#include "resource.h"
#include "twInformation.h"
#include "twSettings.h"

void CDemo_TwDownloadDlg::OnSysCommand(UINT id, LPARAM l) {
    CDialogSK::OnSysCommand(id, l);
}

HCURSOR CDemo_TwDownloadDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

namespace {

struct TrayMenuItem {
    UINT position;
    UINT id;
    const wchar_t* text;
};
// Positions refer to the menu resource's first popup. Position 3 is not listed, so that item stays
// as the resource defines it.
const TrayMenuItem kTrayMenuItems[] = {
    {0, ID_MENU_SETTINGS, L"设置"},
    {1, ID_MENU_DOWNLOAD_INFO, L"下载信息"},
    {2, ID_MENU_FEEDBACK, L"反馈建议"},
    {4, ID_MENU_EXIT, L"退出"},
};

}  // namespace

void CDemo_TwDownloadDlg::ShowTrayMenu(POINT at) {
    HMENU menu = LoadMenuW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_TRAY_MENU));
    if (!menu) return;
    if (HMENU popup = GetSubMenu(menu, 0)) {
        for (const TrayMenuItem& item : kTrayMenuItems) {
            ModifyMenuW(popup, item.position, MF_BYPOSITION | MF_STRING, item.id, item.text);
        }
        // Without the foreground, a tray menu does not close when the user clicks elsewhere.
        SetForegroundWindow();
        // The choice is not returned here: it reaches this window as a WM_COMMAND with the id from
        // the table.
        TrackPopupMenu(popup, TPM_RIGHTBUTTON, at.x, at.y, 0, m_hWnd, nullptr);
    }
    // Also destroys the popup, which belongs to the loaded menu.
    DestroyMenu(menu);
}

LRESULT CDemo_TwDownloadDlg::OnTrayNotify(WPARAM iconId, LPARAM mouseMessage) {
    if (iconId != IDR_MAINFRAME) return 1;
    switch (static_cast<UINT>(mouseMessage)) {
    case WM_LBUTTONDBLCLK:
        // SW_SHOWNORMAL also restores a window that was minimised before OnSize hid it.
        ShowWindow(SW_SHOWNORMAL);
        SetForegroundWindow();
        break;
    case WM_RBUTTONUP: {
        POINT at{};
        GetCursorPos(&at);
        ShowTrayMenu(at);
        break;
    }
    default:
        break;
    }
    return 0;
}

void CDemo_TwDownloadDlg::OnDestroy() {
    // The dialog can also end without the exit path (a configuration file
    // that cannot be had): its icon must not stay behind in the tray.
    Shell_NotifyIconW(NIM_DELETE, &m_nid);
    CDialogSK::OnDestroy();
}

// A control's notification carries its window handle in l, so only commands without one are
// swallowed here. Returning TRUE marks them as handled and keeps them from reaching OnCancel,
// which is the real exit.
BOOL CDemo_TwDownloadDlg::OnCommand(WPARAM w, LPARAM l) {
    // Esc, Enter and the close request only hide the window (see OnClose).
    if ((LOWORD(w) == IDCANCEL && l == 0) || (w == IDOK && l == 0)) return TRUE;
    return CDialogSK::OnCommand(w, l);
}

void CDemo_TwDownloadDlg::OnSize(UINT type, int width, int height) {
    CDialogSK::OnSize(type, width, height);
    if (type == SIZE_MINIMIZED) ShowWindow(SW_HIDE);
}

void CDemo_TwDownloadDlg::OnBnClickedHide() {
    ShowWindow(SW_HIDE);
}

void CDemo_TwDownloadDlg::OnMenuSettings() {
    // The modal loop still dispatches timer messages, so the poll goes on behind the dialog.
    CtwSettings settings(this);
    settings.DoModal();
}

void CDemo_TwDownloadDlg::OnMenuDownloadInfo() {
    CtwInformation information(this);
    information.DoModal();
}

void CDemo_TwDownloadDlg::OnMenuFeedback() {
    ShellExecuteW(nullptr, L"open", KZ_FEEDBACK_URL, nullptr, nullptr, SW_SHOWNORMAL);
}

void CDemo_TwDownloadDlg::OnBnClickedMenu() {
    POINT at{};
    GetCursorPos(&at);
    // Shifts the menu from the pointer: a click at (100, 200) opens it at (87, 214).
    at.x -= 13;
    at.y += 14;
    ShowTrayMenu(at);
}

void CDemo_TwDownloadDlg::OnBnClickedWebsite() {
    ShellExecuteA(m_hWnd, nullptr, m_websiteUrl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void CDemo_TwDownloadDlg::OnBnClickedBbs() {
    ShellExecuteA(m_hWnd, nullptr, m_bbsUrl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void CDemo_TwDownloadDlg::OnBnClickedActivity() {
    ShellExecuteA(m_hWnd, nullptr, m_activityUrl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void CDemo_TwDownloadDlg::OnBnClickedService() {
    ShellExecuteA(m_hWnd, nullptr, m_serviceUrl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void CDemo_TwDownloadDlg::OnLButtonUp(UINT flags, CPoint point) {
    CDialogSK::OnLButtonUp(flags, point);
}

void CDemo_TwDownloadDlg::OnClose() {
    ShowWindow(SW_HIDE);
    // The default close handling turns into an IDCANCEL command, which OnCommand swallows, so the
    // window is hidden and the download runs on.
    CDialogSK::OnClose();
}

// The exit path. It asks only while a download is unfinished; without a downloader, or with one
// that is finished or seeding, it leaves at once. The order below matters: wake the download
// thread, stop the workers, then release.
void CDemo_TwDownloadDlg::OnCancel() {
    if (m_hDownloader) {
        const int state = KZBT_Downloader_GetState(m_hDownloader);
        if (state != KZBT_STATE_FINISHED && state != KZBT_STATE_SEEDING) {
            if (::MessageBoxW(m_hWnd,
                            L"下载尚未完成，如果现在退出下次开启后将会继续上次下载，确定退出?",
                            L"提示", MB_YESNO) != IDYES) {
                return;
            }
        }
    }
    ShowWindow(SW_HIDE);
    // Removed before the wait below, so the icon is gone while the workers stop. OnDestroy repeats
    // the call, which then finds no icon.
    Shell_NotifyIconW(NIM_DELETE, &m_nid);
    if (m_hNextFileEvent) {
        // Between files the download thread waits on this event alone and without a time limit, so
        // the workers' stop signal would not wake it. The flag is set first because the thread
        // tests it right after waking.
        m_bStopDownloads = 1;
        SetEvent(m_hNextFileEvent);
    }
    // The workers may be inside a download or the extraction: they stop
    // there, and the current downloader is released only once no worker
    // can add another.
    StopWorkers();
    ReleaseDownloader();
    CDialogSK::OnCancel();
}

bool CDemo_TwDownloadDlg::StopWorkers() {
    WorkerThreads& workers = WorkerThreads::Get();
    // Signals first, then waits, so the time limit covers threads that have already been told to
    // end.
    workers.Stop();
    if (workers.WaitAll(kWorkerStopWaitMs)) return true;
    LOG(WARNING) << "A worker thread did not stop in time.";
    return false;
}

void CDemo_TwDownloadDlg::ReleaseDownloader() {
    const KZBT_HANDLE handle = m_hDownloader;
    if (!handle) return;
    // State and report come before the release, while the handle is still valid.
    const int state = KZBT_Downloader_GetState(handle);
    SendStatisticsReport(state == KZBT_STATE_SEEDING ? REPORT_RELEASED_SEEDING : REPORT_RELEASED,
                         handle);
    KZBT_Downloader_Release(handle, 0);
    // Makes a second call harmless and stops the poll from using the released handle.
    m_hDownloader = 0;
}

bool CDemo_TwDownloadDlg::PowerOffComputer() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return false;
    }
    // The structure has room for exactly one privilege, which is all that is needed here.
    TOKEN_PRIVILEGES privileges{};
    LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid);
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges can succeed without granting the privilege and tells so only through
    // the last error, so that is cleared first and decides the result.
    SetLastError(0);
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    // Read before CloseHandle, which may change it.
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (error != 0) return false;
    LOG(INFO) << "Powering the computer off after the download.";
    // The forced power-off does not wait for programs to finish, so the log is written out
    // beforehand.
    google::FlushLogFiles(google::GLOG_INFO);
    return ExitWindowsEx(EWX_POWEROFF | EWX_FORCE, 0) != FALSE;
}

BOOL CDemo_TwDownloadDlg::SetShutdownAfterDownload(BYTE shutdown) {
    // Changes only the setting in memory. The poll reads it when the last file ends, so the choice
    // can still be changed during the download.
    m_config.shutdownAfterDownload = shutdown;
    return TRUE;
}
