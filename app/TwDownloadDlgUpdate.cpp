// The start-up workers: the version check of a normal start, the
// self-update of the ".bin" copy, and the package notice that hands over to
// the configuration step.
#include <glog/logging.h>

#include "ConfigFile.h"
#include "HttpDownload.h"
#include "SelfUpdate.h"
#include "StatusText.h"
#include "TwDownloadDlg.h"
#include "WorkerThreads.h"
#include "common.h"
#include "resource.h"

namespace {

// Ends this process at once; nothing of the dialog's exit path runs.
void EndOwnProcess() {
    google::FlushLogFiles(google::GLOG_INFO);
    HANDLE self = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
    TerminateProcess(self ? self : GetCurrentProcess(), 0);
}

}  // namespace

DWORD WINAPI CDemo_TwDownloadDlg::VersionCheckThread(LPVOID param) {
    WorkerScope worker;
    if (!worker.entered()) return 0;
    WorkerThreads& workers = WorkerThreads::Get();
    auto* dlg = static_cast<CDemo_TwDownloadDlg*>(param);
    const std::string url = ToNarrow(dlg->m_configUrl);
    const std::string localPath = ConfigFileLocalPath(url);
    if (DownloadUrlWithRetry(url, localPath, DownloadProgressCallback(),
                             workers.StopEvent()) != 0) {
        // Stopped by the program's exit: that is no failed check.
        if (!workers.Stopping()) dlg->SetStatusText(kStatusCheckFailed);
        return 0;
    }
    if (workers.Stopping()) return 0;
    std::string text;
    if (!ReadConfigText(ToWide(localPath), &text)) {
        dlg->SetStatusText(kStatusCheckFailed);
        return 0;
    }

    // A missing or malformed version item is logged and means no update.
    if (!IsNewerVersionAnnounced(text)) {
        dlg->ShowPackageNotice();
        return 0;
    }

    LOG(ERROR) << "该版本需要自更新...";
    dlg->SetStatusText(L"非最新版本，需要更新...!");
    std::wstring exePath, sidePath;
    if (!GetRunningExecutablePath(&exePath) || !MakeSideCopy(exePath, &sidePath)) {
        dlg->SetStatusText(kStatusCheckFailed);
        LOG(ERROR) << "CopyFile failed";
        return 0;
    }
    std::wstring commandLine;
    if (!MakeBinStartCommandLine(ReadDownloaderUrl(text), &commandLine)) {
        dlg->SetStatusText(kStatusCheckFailed);
        LOG(ERROR) << "CreateProcess failed";
        return 0;
    }
    LOG(ERROR) << "Need Update......DoZivuvidovi.exe.bin will be started!";
    // An exit chosen meanwhile wins: the copy is not started.
    if (workers.Stopping()) return 0;
    if (!StartUpdateProcess(sidePath, commandLine)) {
        dlg->SetStatusText(kStatusCheckFailed);
        LOG(ERROR) << "CreateProcess failed";
        return 0;
    }
    EndOwnProcess();
    return 0;
}

DWORD WINAPI CDemo_TwDownloadDlg::SelfUpdateThread(LPVOID param) {
    // The update is not stopped half-way (the old program is moved aside
    // while it runs); the exit only waits for it.
    WorkerScope worker;
    if (!worker.entered()) return 0;
    auto* dlg = static_cast<CDemo_TwDownloadDlg*>(param);
    dlg->SetStatusText(L"正在下载最新版本...");
    std::wstring copyPath;
    if (!GetRunningExecutablePath(&copyPath)) {
        dlg->SetStatusText(L"更新下载失败...");
        LOG(ERROR) << "The running copy's path cannot be had.";
        return 0;
    }
    const SelfUpdateOutcome outcome = RunSelfUpdate(copyPath, dlg->m_szUpdateUrl);
    if (outcome.statusText) dlg->SetStatusText(outcome.statusText);
    if (outcome.logLine) {
        LOG(ERROR) << outcome.logLine;
    }
    if (!outcome.restart) return 0;
    StartUpdateProcess(outcome.target, outcome.commandLine);
    EndOwnProcess();
    return 0;
}

void CDemo_TwDownloadDlg::ShowPackageNotice() {
    SetStatusText(FormatPackageNotice(m_installPacketSize).c_str());
    const LRESULT result = ::SendMessageW(m_hWnd, WM_LOADCONFIG, 0, 0);
    if (result == 1) {
        m_btnStart.EnableWindow(TRUE);
        m_btnBrowse.EnableWindow(TRUE);
    }
}
