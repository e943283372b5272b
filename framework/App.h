// CWinApp: the application object. The program defines exactly one, as a
// global (`theApp`), whose constructor makes it the application; WinMain
// (in this family's source) then runs its InitInstance. A dialog program
// does all its work there and returns FALSE, which ends the process with
// ExitInstance's exit code.
#pragma once

#include <windows.h>

#include "MessageMap.h"
#include "String.h"

class CWnd;

// The command of a Help button or menu item.
#define ID_HELP 0xE146

class CWinApp : public CCmdTarget {
    DECLARE_DYNAMIC(CWinApp)
public:
    // Without a name the application is named after its executable.
    explicit CWinApp(const wchar_t* appName = nullptr);
    ~CWinApp() override;

    // TRUE: go on to the message loop (Run). FALSE: end at once.
    virtual BOOL InitInstance();
    // The message loop until WM_QUIT; returns ExitInstance's result.
    virtual int Run();
    // The process's exit code.
    virtual int ExitInstance();

    // Where the application's own profile settings would live:
    // HKEY_CURRENT_USER\Software\<company>\<application name>.
    void SetRegistryKey(const wchar_t* company);

    // The ID_HELP command. The program has no help file, so nothing opens.
    void OnHelp();

    CWnd* m_pMainWnd = nullptr;  // the main window, owner of dialogs without a parent
    HINSTANCE m_hInstance = nullptr;
    CString m_appName;
    CString m_registryKey;  // empty until SetRegistryKey

    DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetInstanceHandle();
// The module that holds the dialog templates, bitmaps and other resources.
HINSTANCE AfxGetResourceHandle();
// The program has no ActiveX controls in its dialogs: nothing to prepare.
inline void AfxEnableControlContainer() {}

// Runs the application object: InitInstance, then Run or ExitInstance.
int AfxWinMain();
