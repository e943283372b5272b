// The downloader's application object: it reads the product configuration
// built into the executable, points the log at the program's own folder
// under the temporary folder, tells a normal start from the self-update
// copy and from a restart after a failed update, keeps a second normal
// instance from running and runs the main dialog.
#pragma once

#include <string>

#include "Framework.h"

// How this process was started, from the text before the first ';' of its
// whole command line.
enum StartKind {
    START_NORMAL = 0,
    START_UPDATE_MODE,    // "bin_start;URL": the self-update copy
    START_UPDATE_FAILED,  // "updateFailed;start": restarted after a failed update
};

// The start kind of `commandLine`; in update mode `updateUrl` receives the
// text after the first ';'.
StartKind ParseStartKind(const std::wstring& commandLine, std::wstring* updateUrl);

class CDemo_TwDownloadApp : public CWinApp {
public:
    CDemo_TwDownloadApp();
    ~CDemo_TwDownloadApp() override;

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CDemo_TwDownloadApp theApp;

// The save folder (the main dialog's static 1016 shows it).
extern CString g_downloadDir;
// The file the file-check dialog's run button would open; nothing sets it.
extern CString g_runFilePath;
// The product's key under HKEY_CURRENT_USER.
extern std::wstring g_productRegKey;

// The embedded product configuration (resource "FILE" 238) and one value of
// its [General] section, or `defaultText` when the key is missing.
const char* ProductConfigText();
std::string ReadProductValue(const char* key, int bufferBytes, const char* defaultText);
