// The download run: the start and browse buttons, and the download thread
// that fetches each package file's zipped torrent, extracts it and hands
// it to the transfer kernel, one file after the other.
#include <windows.h>
#include <objbase.h>
#include <process.h>
#include <shlobj.h>

#include <glog/logging.h>

#include "DlgSavePathCheck.h"
#include "DownloadInfo.h"
#include "DownloadNames.h"
#include "HttpDownload.h"
#include "RunSteps.h"
#include "Settings.h"
#include "Statistics.h"
#include "TwDownloadApp.h"
#include "TwDownloadDlg.h"
#include "Unzip.h"
#include "WorkerThreads.h"
#include "common.h"
#include "resource.h"

void CDemo_TwDownloadDlg::OnBnClickedStart() {
    m_btnStart.EnableWindow(FALSE);
    m_btnBrowse.EnableWindow(FALSE);

    CDlgSavePathCheck check(g_downloadDir, nullptr);
    // Only a confirmed folder starts a run; a dialog that could not even be
    // made is no confirmation.
    if (check.DoModal() != IDOK) {
        m_btnStart.EnableWindow(TRUE);
        m_btnBrowse.EnableWindow(TRUE);
        return;
    }

    SendStatisticsReport(REPORT_DOWNLOAD_STARTED, 0);
    ::InitDownloadInfo(m_downloadInfo, m_fileList);
    m_bStopDownloads = 0;
    if (!StartRunThread(_beginthread, StartTorrentDownloadsThread, this)) {
        // Nothing runs: the user may try once more.
        m_btnStart.EnableWindow(TRUE);
        m_btnBrowse.EnableWindow(TRUE);
    }
    SaveDownPath(g_productRegKey, g_downloadDir.str());
}

void CDemo_TwDownloadDlg::OnBnClickedBrowse() {
    m_btnBrowse.EnableWindow(FALSE);
    // The new-style folder dialog needs COM on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    wchar_t path[MAX_PATH] = {};
    BROWSEINFOW info{};
    info.hwndOwner = m_hWnd;
    info.pidlRoot = nullptr;
    info.pszDisplayName = path;
    info.lpszTitle = L"Please choose the directory: ";
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    if (LPITEMIDLIST chosen = SHBrowseForFolderW(&info)) {
        path[0] = L'\0';
        SHGetPathFromIDListW(chosen, path);
        CoTaskMemFree(chosen);
        CString folder(path);
        folder.Trim();
        // An empty choice keeps the folder that is shown and used: an empty
        // save folder would fail every later step.
        if (!folder.IsEmpty()) {
            g_downloadDir = folder;
            m_saveFolder.SetWindowText(g_downloadDir);
            m_btnStart.EnableWindow(TRUE);
            CRect rect;
            m_saveFolder.GetWindowRect(&rect);
            ScreenToClient(&rect);
            InvalidateRect(&rect, TRUE);
            SaveDownPath(g_productRegKey, g_downloadDir.str());
        }
    }
    if (SUCCEEDED(com)) CoUninitialize();
    m_btnBrowse.EnableWindow(TRUE);
}

void __cdecl CDemo_TwDownloadDlg::StartTorrentDownloadsThread(void* dialog) {
    WorkerScope worker;
    if (!worker.entered()) return;
    static_cast<CDemo_TwDownloadDlg*>(dialog)->StartTorrentDownloads();
}

namespace {

bool FileExists(const std::wstring& path) {
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool CDemo_TwDownloadDlg::StartTorrentDownloads() {
    WorkerThreads& workers = WorkerThreads::Get();
    CString saveFolder;
    m_saveFolder.GetWindowText(saveFolder);
    m_fileList.startedCount = 0;
    // The file whose download this thread handed to the poll last.
    int followed = -1;
    KeptDownload followedDownload;
    // Hands a file's download to the poll: its row and saved path, the
    // count of started files, and last the state that the poll acts on.
    auto follow = [&](int file, const KeptDownload& download) {
        const int row = m_fileList.startedCount;
        wcsncpy(m_fileList.savedPath[row], download.savedPath.c_str(), kFileSlotChars - 1);
        m_fileList.savedPath[row][kFileSlotChars - 1] = L'\0';
        m_fileList.startedCount = row + 1;
        followed = file;
        followedDownload = download;
        m_dlgState = DIALOG_DOWNLOADING;
    };

    for (int i = 0; i < m_fileList.fileCount; ++i) {
        if (i >= 1) {
            if (!m_hNextFileEvent) break;
            WaitForSingleObject(m_hNextFileEvent, INFINITE);
            if (m_bStopDownloads || workers.Stopping()) break;
            // Woken without the stop flag: the followed file finished, and
            // its download stays in the kernel.
            if (followed >= 0) m_keptDownloads[followed] = followedDownload;
            followed = -1;
        }

        // Every name first, so that a file whose names cannot be made is
        // skipped as a whole (each refusal is logged).
        PackageFileNames names;
        if (MakePackageFileNames(m_szWorkDir, m_fileList.torrentUrl[i], g_downloadDir.str(),
                                 &names) != PACKAGE_NAMES_OK) {
            continue;
        }

        if (m_keptDownloads[i].handle) {
            // An earlier run of this process finished this file, and the
            // kernel still holds its download (seeding from where its data
            // lies) and would refuse a second one of the same torrent: the
            // poll follows that one again. Nothing to fetch, and no space
            // to check, since its data is written.
            const KeptDownload kept = m_keptDownloads[i];
            m_keptDownloads[i] = KeptDownload();
            m_szStatusFilePath = names.resumePath;
            m_hDownloader = kept.handle;
            m_bSpaceChecked = 0;
            m_bSkipSpaceCheck = 1;
            follow(i, kept);
            continue;
        }

        if (FileExists(names.torrentPath)) {
            DeleteFileW(names.zipPath.c_str());
            DeleteFileW(names.torrentPath.c_str());
        }

        // The program's exit stops the download and the extraction, and no
        // downloader is added after it.
        if (DownloadUrlWithRetry(ToNarrow(m_fileList.torrentUrl[i]), ToNarrow(names.zipPath),
                                 DownloadProgressCallback(), workers.StopEvent()) != 0) {
            if (workers.Stopping()) break;
            LOG(ERROR) << "Download file fail.";
            continue;
        }
        if (ExtractZipToFolder(names.zipPath, m_szWorkDir, workers.StopEvent()) == 0) {
            if (workers.Stopping()) break;
            LOG(ERROR) << "Extract torrent file(" << ToNarrow(names.zipPath) << ") fail.";
            continue;
        }
        if (workers.Stopping()) break;

        m_szStatusFilePath = names.resumePath;
        // Whether the resume file was there before the kernel was given it.
        const bool resumeExisted = FileExists(m_szStatusFilePath);
        const KZBT_HANDLE handle = KZBT_Downloader_Initialize(
            names.torrentPath.c_str(), saveFolder, m_szStatusFilePath.c_str(), 1, 0, 0, 0,
            nullptr, 1, 1);
        m_hDownloader = handle;
        SendStatisticsReport(REPORT_DOWNLOADER_CREATED, handle);
        if (!handle) {
            LOG(ERROR) << "KZBT_Downloader_Initialize fail...";
            continue;
        }

        m_bSpaceChecked = 0;
        m_bSkipSpaceCheck = resumeExisted ? 1 : 0;
        GetLocalTime(&m_downloadInfo.rows[m_fileList.startedCount].startTime);
        KeptDownload added;
        added.handle = handle;
        added.savedPath = names.savedPath;
        follow(i, added);
    }
    return true;
}
