#include "TwDownloadApp.h"

#include <windows.h>
#include <commctrl.h>

#include <glog/logging.h>

#include "Statistics.h"
#include "TwDownloadDlg.h"
#include "WorkerThreads.h"
#include "common.h"
#include "resource.h"

CDemo_TwDownloadApp theApp;

CString g_downloadDir;
CString g_runFilePath;
std::wstring g_productRegKey;

namespace {

// The marker before the first ';' and the start kind it stands for.
struct StartMarker {
    const wchar_t* text;
    StartKind kind;
};
const StartMarker kStartMarkers[] = {
    {L"bin_start", START_UPDATE_MODE},
    {L"updateFailed", START_UPDATE_FAILED},
};

}  // namespace

StartKind ParseStartKind(const std::wstring& commandLine, std::wstring* updateUrl) {
    const size_t semicolon = commandLine.find(L';');
    if (semicolon == std::wstring::npos) return START_NORMAL;
    const std::wstring head = commandLine.substr(0, semicolon);
    for (const StartMarker& marker : kStartMarkers) {
        const size_t n = wcslen(marker.text);
        if (head.size() >= n && head.compare(head.size() - n, n, marker.text) == 0) {
            if (marker.kind == START_UPDATE_MODE && updateUrl) {
                *updateUrl = commandLine.substr(semicolon + 1);
            }
            return marker.kind;
        }
    }
    return START_NORMAL;
}

const char* ProductConfigText() {
    static const char* text = LoadFileResource(IDR_PRODUCT_CONFIG, "FILE", nullptr);
    return text ? text : "";
}

std::string ReadProductValue(const char* key, int bufferBytes, const char* defaultText) {
    std::string buffer(static_cast<size_t>(bufferBytes), '\0');
    buffer[0] = '\0';
    ReadIniValue("General", key, &buffer[0], bufferBytes, defaultText, ProductConfigText());
    buffer.resize(strlen(buffer.c_str()));
    return buffer;
}

BEGIN_MESSAGE_MAP(CDemo_TwDownloadApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CDemo_TwDownloadApp::CDemo_TwDownloadApp() : CWinApp(nullptr) {}

CDemo_TwDownloadApp::~CDemo_TwDownloadApp() = default;

namespace {

// A second normal start: bring the first instance's window to the front
// (its handle is the registry value "MainFrm") and end.
void ShowFirstInstance() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, g_productRegKey.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    DWORD value = 0;
    DWORD size = sizeof value;
    const LONG read = RegQueryValueExW(key, L"MainFrm", nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || value == 0) return;
    HWND first = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(value));
    // The value may be left from an earlier run whose window is gone.
    if (!IsWindow(first)) return;
    ShowWindow(first, SW_SHOWNORMAL);
    SetForegroundWindow(first);
    SetForegroundWindow(GetLastActivePopup(first));
}

}  // namespace

BOOL CDemo_TwDownloadApp::InitInstance() {
    ProductConfigText();

    char modulePath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, modulePath, MAX_PATH - 1);
    char tempPath[MAX_PATH + 1] = {};
    GetTempPathA(MAX_PATH, tempPath);

    const std::string productName = ReadProductValue("ProductName", 128, "DOZivuvidovi");
    FLAGS_log_dir = std::string(tempPath) + productName;
    CreateDirectoryIfMissing(ToWide(FLAGS_log_dir));
    google::InitGoogleLogging(modulePath);

    g_productRegKey =
        ToWide(ReadProductValue("ProductRegistryKey", 256, "Software\\Tarnwell\\NPZWHDownloader"));
    const std::wstring mutexName =
        ToWide(ReadProductValue("singleApplicationMutex", 128, "Downloader_Mutex"));
    g_statisticsUrl = ReadProductValue("statisticsUrl", 128, "");

    std::wstring updateUrl;
    const StartKind kind = ParseStartKind(GetCommandLineW(), &updateUrl);

    if (kind != START_UPDATE_MODE) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
        if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
            ShowFirstInstance();
            return FALSE;
        }
        // The first instance keeps its mutex until the process ends.
    }

    InitCommonControls();
    CWinApp::InitInstance();
    AfxEnableControlContainer();
    SetRegistryKey(L"应用程序向导生成的本地应用程序");

    CDemo_TwDownloadDlg dlg(nullptr);
    dlg.m_bUpdateMode = kind == START_UPDATE_MODE;
    dlg.m_bUpdateFailed = kind == START_UPDATE_FAILED;
    if (kind == START_UPDATE_MODE) {
        // A cut URL would fetch another file; a longer one is not taken, and
        // the update then fails and restores the running version.
        if (updateUrl.size() <= 260) dlg.m_szUpdateUrl = updateUrl;
    }
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    // The dialog may also have ended without the exit path (a configuration
    // file that cannot be had). A worker that is still running must not
    // outlive the dialog or the globals: the process ends here, with both
    // still in place.
    if (!dlg.StopWorkers()) {
        google::FlushLogFiles(google::GLOG_INFO);
        ExitProcess(0);
    }
    return FALSE;
}
