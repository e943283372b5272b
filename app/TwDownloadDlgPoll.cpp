// The two-second progress poll: the kernel's state as a status text, the
// progress bar, the once-per-file free-space check, and what follows a
// file's end (the next file, the power-off or the result dialog).
#include <functional>

#include <glog/logging.h>

#include "DlgDownloadShow.h"
#include "DownloadInfo.h"
#include "RunSteps.h"
#include "StatusText.h"
#include "TwDownloadApp.h"
#include "TwDownloadDlg.h"
#include "resource.h"

void CDemo_TwDownloadDlg::OnTimer(UINT_PTR id) {
    // A zero handle means there is nothing to ask the kernel about. ReleaseDownloader zeroes it,
    // so after a failure or a space stop the ticks do nothing until the download thread stores a
    // new one.
    if (id == TIMER_POLL && m_hDownloader) PollDownloadProgress();
    CDialogSK::OnTimer(id);
}

void CDemo_TwDownloadDlg::ShowProgress(float percent) {
    int position = 0;
    // Text and bar position both come from the same percentage in one call, so they cannot
    // disagree.
    const std::wstring text = FormatProgressText(percent, &position);
    // The text first: the bar may repaint itself as soon as its position
    // changes, and must then show the new figure.
    m_progress.SetText(text.c_str());
    m_progress.SetPos(position);
    // Paints now, since callers may go on to sleep or open a dialog before the message loop gets
    // to a paint.
    m_progress.UpdateWindow();
}

// Works in two steps: one tick turns the kernel's state into m_dlgState, and the next tick acts on
// it. A finished download thus shows 100% first, and about two seconds later DIALOG_FILE_DONE
// starts what follows.
void CDemo_TwDownloadDlg::PollDownloadProgress() {
    // Row of the file being followed: with two files started it is 1, and before the first one it
    // is -1.
    const int current = m_fileList.startedCount - 1;
    switch (m_dlgState.load()) {
    case DIALOG_FAILED:
        SetStatusText(kStatusFailed);
        m_dlgState = DIALOG_STOPPED;
        if (current >= 0) m_fileList.status[current] = FILE_FAILED;
        m_fileList.finishedCount = current;
        ReleaseDownloader();
        if (m_fileList.fileCount > 1 && m_hNextFileEvent) {
            // The flag goes before the event: the download thread reads it as soon as it wakes,
            // and would otherwise fetch the next file.
            m_bStopDownloads = 1;
            SetEvent(m_hNextFileEvent);
        }
        return;

    case DIALOG_PREPARING:
        SetStatusText(kStatusPreparing);
        return;

    case DIALOG_FILE_DONE: {
        // Stored before the thread is woken, because that thread ends its hand-over by storing
        // DIALOG_DOWNLOADING, which a later store here would wipe out. It also keeps ticks that
        // arrive during the result dialog from running this case again.
        m_dlgState = DIALOG_STOPPED;
        ShowProgress(100.0f);
        SetStatusText(L"");
        ::MarkDownloadInfoFinished(m_downloadInfo, current, m_hDownloader);
        std::function<void()> wakeNextFile;
        if (m_hNextFileEvent) {
            // Stays empty for a run without the event, which is created only for more than one
            // file.
            wakeNextFile = [this] {
                m_bStopDownloads = 0;
                SetEvent(m_hNextFileEvent);
            };
        }
        // The finished file keeps seeding in the kernel.
        if (EndCurrentFile(m_fileList, wakeNextFile)) {
            if (m_config.shutdownAfterDownload) {
                if (m_hDownloader) {
                    ReleaseDownloader();
                    Sleep(1000);
                }
                PowerOffComputer();
            } else {
                CDlgDownloadShow result(&m_fileList, TRUE, TRUE, nullptr, m_hDownloader);
                result.DoModal();
            }
        }
        return;
    }

    case DIALOG_DOWNLOADING:
        break;

    default:
        return;
    }

    // One read serves the whole tick, so every figure below belongs to the same download.
    const KZBT_HANDLE handle = m_hDownloader;
    const int state = KZBT_Downloader_GetState(handle);
    switch (state) {
    case KZBT_STATE_CHECKING: {
        // Data is already on disk, so comparing the free space with the full package size would
        // ask for too much.
        m_bSkipSpaceCheck = 1;
        const float p = KZBT_Downloader_GetProgress(handle);
        ShowProgress(p);
        SetStatusText(FormatCheckingLine(p).c_str());
        return;
    }
    case KZBT_STATE_DOWNLOADING:
        break;
    case KZBT_STATE_FINISHED:
    case KZBT_STATE_SEEDING:
        m_dlgState = DIALOG_FILE_DONE;
        ShowProgress(100.0f);
        SetStatusText(kStatusDone);
        return;
    case KZBT_STATE_ERROR:
        m_dlgState = DIALOG_FAILED;
        SetStatusText(kStatusFailed);
        return;
    default:
        // A state without a text leaves the status line as it was.
        if (const wchar_t* text = KernelStateText(state)) SetStatusText(text);
        return;
    }

    // Downloading: the free space once per file, then the progress line.
    if (!m_bSkipSpaceCheck && !m_bSpaceChecked) {
        // Set before the test, so the check runs once; the download thread clears it for each file
        // it hands over.
        m_bSpaceChecked = 1;
        const uint64_t free = GetFreeDiskSpace(g_downloadDir.str());
        if (free < static_cast<uint64_t>(m_installPacketSize)) {
            LOG(ERROR) << "磁盘空间不足.";
            ReleaseDownloader();
            m_dlgState = DIALOG_STOPPED;
            Sleep(1000);
            if (!m_szStatusFilePath.empty() &&
                GetFileAttributesW(m_szStatusFilePath.c_str()) != INVALID_FILE_ATTRIBUTES) {
                // A resume file left behind would make the next start set m_bSkipSpaceCheck and
                // pass over this check.
                DeleteFileW(m_szStatusFilePath.c_str());
            }
            if (m_hNextFileEvent) {
                m_bStopDownloads = 1;
                SetEvent(m_hNextFileEvent);
            }
            SetStatusText(FormatSpaceShortageLine(m_installPacketSize).c_str());
            // Start stays disabled until the browse button has set a folder, which enables it
            // again.
            m_btnStart.EnableWindow(FALSE);
            m_btnBrowse.EnableWindow(TRUE);
            return;
        }
    }

    const float p = KZBT_Downloader_GetProgress(handle);
    ShowProgress(p);
    const int speed = KZBT_Downloader_GetDownloadSpeed(handle);
    const uint64_t total = KZBT_Downloader_GetTotalFileSize(handle);
    const int64_t done = KZBT_Downloader_GetDownloadedBytes(handle);
    SetStatusText(FormatSpeedLine(speed, total, done, p).c_str());
}

DownloadInfoTable* CDemo_TwDownloadDlg::GetDownloadInfo(DownloadInfoTable* destination) {
    // The count is tested before the row index is built from it, so row -1 is never refreshed. In
    // other states the copy holds the rows as last written.
    if (m_dlgState == DIALOG_DOWNLOADING && m_fileList.startedCount >= 1 &&
        KZBT_Downloader_GetState(m_hDownloader) == KZBT_STATE_DOWNLOADING) {
        ::RefreshDownloadingRow(m_downloadInfo, m_fileList.startedCount - 1, m_hDownloader);
    }
    if (destination) *destination = m_downloadInfo;
    return destination;
}
