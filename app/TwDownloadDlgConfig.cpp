// The configuration step: the registry settings, the configuration file's
// download and parse, the sequencing event of a multi-file run, the speed
// limits and the settings version.
#include <glog/logging.h>

#include "ConfigFile.h"
#include "HttpDownload.h"
#include "Settings.h"
#include "Statistics.h"
#include "TwDownloadApp.h"
#include "TwDownloadDlg.h"
#include "WorkerThreads.h"
#include "common.h"

LRESULT CDemo_TwDownloadDlg::OnLoadConfiguration(WPARAM, LPARAM) {
    // The version check may hand over while the exit waits for it.
    if (WorkerThreads::Get().Stopping()) return 0;
    LoadSettings(m_settingsKey, m_config);

    if (!DownloadAndParseConfig()) {
        SendStatisticsReport(REPORT_CHECK_FAILED, 0);
        ::MessageBoxW(m_hWnd, L" 从服务器获取下载信息失败，程序退出！", L"warning", MB_OK);
        EndDialog(IDCANCEL);
        return 0;
    }

    if (m_fileList.fileCount > 1 && !m_hNextFileEvent) {
        m_hNextFileEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ApplyConfiguredSpeedLimits(m_config);
    CheckSettingsVersion(g_productRegKey, m_settingsKey, m_config);
    return 1;
}

bool CDemo_TwDownloadDlg::DownloadAndParseConfig() {
    const std::string url = ToNarrow(m_configUrl);
    const std::string localPath = ConfigFileLocalPath(url);
    if (DownloadUrlWithRetry(url, localPath, DownloadProgressCallback()) != 0) {
        LOG(ERROR) << "Download Failed!";
        return false;
    }
    std::string text;
    if (!ReadConfigText(ToWide(localPath), &text)) {
        // Without its text the package is unknown: as bad as no download.
        LOG(ERROR) << "The downloaded configuration file cannot be read: " << localPath;
        return false;
    }
    ParseConfigText(text, m_config, m_fileList);
    return true;
}
