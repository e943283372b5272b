#include "App.h"

#include "Wnd.h"

namespace {
CWinApp* g_app = nullptr;
}

IMPLEMENT_DYNAMIC(CWinApp, CCmdTarget)

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(const wchar_t* appName) : m_hInstance(::GetModuleHandle(nullptr)) {
    g_app = this;
    if (appName) {
        m_appName = appName;
    } else {
        wchar_t path[MAX_PATH] = {};
        ::GetModuleFileName(nullptr, path, MAX_PATH);
        CString file(path);
        file = file.Mid(file.ReverseFind(L'\\') + 1);
        int dot = file.ReverseFind(L'.');
        m_appName = dot > 0 ? file.Left(dot) : file;
    }
}

CWinApp::~CWinApp() {
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::Run() {
    MSG msg;
    while (::GetMessage(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessage(&msg);
    }
    return ExitInstance();
}

int CWinApp::ExitInstance() { return 0; }

void CWinApp::SetRegistryKey(const wchar_t* company) {
    m_registryKey = CString(L"Software\\") + company + L"\\" + m_appName;
}

void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() { return g_app; }

CWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }

HINSTANCE AfxGetInstanceHandle() { return ::GetModuleHandle(nullptr); }

HINSTANCE AfxGetResourceHandle() { return ::GetModuleHandle(nullptr); }

int AfxWinMain() {
    CWinApp* app = AfxGetApp();
    if (!app) return 1;  // the program defines no application object
    if (!app->InitInstance()) return app->ExitInstance();
    return app->Run();
}

// The entry point of a windowed program (the C runtime calls it). Console
// programs that link the framework have their own main and never use it.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return AfxWinMain(); }
