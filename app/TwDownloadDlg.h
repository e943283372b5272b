// CDemo_TwDownloadDlg: the downloader's main window, a skinned and shaped
// dialog that lives mostly in the notification area. Its work is split by
// concern over several sources:
//
//   TwDownloadDlg.cpp          message map, construction, start-up, painting
//   TwDownloadDlgUpdate.cpp    version check, self-update, package notice
//   TwDownloadDlgConfig.cpp    the configuration file step
//   TwDownloadDlgDownload.cpp  start and browse buttons, the download thread
//   TwDownloadDlgPoll.cpp      the two-second progress poll
//   TwDownloadDlgTray.cpp      tray icon and menu, commands, exit, power-off
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "DialogSK.h"
#include "DownloadRecords.h"
#include "Framework.h"
#include "KZBT.h"
#include "ProgressCtrlST.h"
#include "SkinEdit.h"
#include "xSkinButton.h"

class CFileCheckDlg;

// Tray icon events and the configuration step's synchronous hand-over.
#define WM_TRAYNOTIFY (WM_USER + 1)
#define WM_LOADCONFIG (WM_USER + 3)
// The progress poll.
#define TIMER_POLL 1
#define TIMER_POLL_MS 2000

class CDemo_TwDownloadDlg : public CDialogSK {
public:
    explicit CDemo_TwDownloadDlg(CWnd* parent = nullptr);
    ~CDemo_TwDownloadDlg() override;

    BOOL OnCommand(WPARAM w, LPARAM l) override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;

    // The one way to write the status line.
    void SetStatusText(const wchar_t* text);

    // Start-up workers and the hand-over to the configuration step.
    static DWORD WINAPI VersionCheckThread(LPVOID dialog);
    static DWORD WINAPI SelfUpdateThread(LPVOID dialog);
    void ShowPackageNotice();

    // The information dialog's copy of the table, the current row refreshed.
    DownloadInfoTable* GetDownloadInfo(DownloadInfoTable* destination);

    // The settings dialog's choice; never stored.
    BOOL SetShutdownAfterDownload(BYTE shutdown);

    // Releases the current downloader (statistics 4 when seeding, else 2).
    void ReleaseDownloader();
    // Stops the worker threads and waits for them (a bounded time); true
    // when none is left.
    bool StopWorkers();
    bool PowerOffComputer();

    // Shared with the settings dialog.
    DownloadConfig m_config;
    DownloadFileList m_fileList;
    std::wstring m_settingsKey;
    HICON m_hIcon;

    // Set by the application object before the dialog runs.
    BYTE m_bUpdateMode = 0;
    BYTE m_bUpdateFailed = 0;
    std::wstring m_szUpdateUrl;

protected:
    // Start-up (TwDownloadDlg.cpp).
    bool StartKernel();
    void CreateWindowRegion();
    void OnPaint();
    void PaintBackground();
    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind);
    void LoadDownPath();
    void SetTrayIcon(BOOL add);
    void LayOutControls();
    void SkinControls();

    // The configuration step (TwDownloadDlgConfig.cpp).
    LRESULT OnLoadConfiguration(WPARAM, LPARAM);
    bool DownloadAndParseConfig();

    // The run (TwDownloadDlgDownload.cpp).
    void OnBnClickedStart();
    void OnBnClickedBrowse();
    static void __cdecl StartTorrentDownloadsThread(void* dialog);
    bool StartTorrentDownloads();

    // The poll (TwDownloadDlgPoll.cpp).
    void OnTimer(UINT_PTR id);
    void PollDownloadProgress();
    void ShowProgress(float percent);

    // Tray, commands and exit (TwDownloadDlgTray.cpp).
    void OnSysCommand(UINT id, LPARAM l);
    HCURSOR OnQueryDragIcon();
    LRESULT OnTrayNotify(WPARAM iconId, LPARAM mouseMessage);
    void OnDestroy();
    void OnSize(UINT type, int width, int height);
    void OnBnClickedHide();
    void OnMenuSettings();
    void OnMenuDownloadInfo();
    void OnMenuFeedback();
    void OnBnClickedMenu();
    void OnBnClickedWebsite();
    void OnBnClickedBbs();
    void OnBnClickedActivity();
    void OnBnClickedService();
    void OnLButtonUp(UINT flags, CPoint point);
    void OnClose();
    void ShowTrayMenu(POINT at);

    // Controls.
    CxSkinButton m_btnStart, m_btnBrowse, m_btnHide, m_btnClose, m_btnMenu;
    CxSkinButton m_btnWebsite, m_btnHidden, m_btnBbs, m_btnActivity, m_btnService;
    CProgressCtrlST m_progress;
    CSkinEdit m_edit;
    CStatic m_status, m_saveFolder, m_picture;

    CRgn m_rgn;
    CFont m_labelFont, m_editFont, m_statusFont;

    // The run, shared with the download thread. Only the event orders
    // their work; the fields are atomic so that each read sees a whole value.
    std::atomic<KZBT_HANDLE> m_hDownloader{0};
    HANDLE m_hNextFileEvent = nullptr;
    std::atomic<BYTE> m_bStopDownloads{0};
    DownloadInfoTable m_downloadInfo;
    std::atomic<int> m_dlgState{DIALOG_PREPARING};
    std::wstring m_szWorkDir;
    std::wstring m_szStatusFilePath;
    std::atomic<BYTE> m_bSkipSpaceCheck{0};
    std::atomic<BYTE> m_bSpaceChecked{0};
    // Downloads of finished files, by package file, that stay in the kernel
    // and keep seeding once the run has gone on to the next file, with the
    // saved path of their data. The kernel refuses a second download of a
    // torrent it holds, so a later run of this process (after a free-space
    // stop) follows these again. Only the download thread touches them.
    struct KeptDownload {
        KZBT_HANDLE handle = 0;
        std::wstring savedPath;
    };
    KeptDownload m_keptDownloads[kPackageFileSlots];

    CFileCheckDlg* m_pFileCheckDlg = nullptr;

    int64_t m_installPacketSize = 0;
    std::wstring m_productTitle;
    std::wstring m_configUrl;
    std::string m_websiteUrl, m_bbsUrl, m_activityUrl, m_serviceUrl;
    NOTIFYICONDATAW m_nid{};

    DECLARE_MESSAGE_MAP()
};
