// Drives the downloader's window as a person would, for `./run demo` on a
// machine without a display of its own: it starts RKDownloader.exe (on
// 127.0.0.1 only), waits until the start button is enabled, presses it,
// confirms the folder in the save-path dialog, prints the status line
// whenever it changes, takes screenshots of the main window during the
// download and of the result dialog, presses the install button, and ends
// the program through its tray menu's exit command.
//
//   kz_demo_driver.exe [--prepare-only] EXE SAVE_FOLDER SHOT_FOLDER [LIMIT_SECONDS]
//
// --prepare-only only stores the save folder for the program to offer
// (for a person at the window). --product-ini FILE runs a copy of EXE, in
// SHOT_FOLDER with the kernel DLL beside it, whose embedded product
// configuration (resource "FILE" 238) is FILE's text: servers on other
// ports than the built-in ones.
//
// Exit code 0 when the result dialog was reached and the program ended.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Version.h"
#include "exit_hang.hpp"

namespace {

const wchar_t kProductKey[] = L"Software\\Tarnwell\\RKDownLoader";
// The driven demo's download limit, KB/s: the 256 MiB package in about 20 s.
constexpr DWORD kDemoDownloadLimitKb = 12 * 1024;
const wchar_t kMainTitle[] = L"Orvalddownloader";
const wchar_t kSavePathTitle[] = L"文件保存目录确定";
const wchar_t kResultTitle[] = L"下载结果显示";
const int kStart = 1002, kStatus = 1006, kResultEdit = 1021, kInstall = 1024;
const int kMenuExit = 32777;

ULONGLONG g_started = 0;

void Print(const std::wstring& line) {
    const ULONGLONG s = (GetTickCount64() - g_started) / 1000;
    const std::wstring text = L"[" + std::to_wstring(s) + L" s] " + line + L"\n";
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], n, nullptr, nullptr);
    fwrite(utf8.data(), 1, utf8.size(), stdout);
    fflush(stdout);
}

// Another process's control text: WM_GETTEXT crosses processes, while
// GetWindowTextW does not.
std::wstring TextOf(HWND hwnd) {
    if (!hwnd) return L"";
    wchar_t buffer[1024] = {};
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer),
                             SMTO_ABORTIFHUNG, 5000, &ignored)) {
        return L"";
    }
    return buffer;
}

HWND FindDialog(const wchar_t* title) { return FindWindowW(L"#32770", title); }

// A click as the button's parent sees it, posted so that a modal dialog
// the click opens does not hold the driver.
void Click(HWND dialog, int id) {
    HWND button = GetDlgItem(dialog, id);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

// The window as it is on screen (the region's cut-outs show the desktop),
// as a 24-bit BMP file.
bool SaveScreenshot(HWND hwnd, const std::wstring& path) {
    RECT r{};
    if (!GetWindowRect(hwnd, &r)) return false;
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;  // bottom-up, as BMP files keep it
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (dib) {
        HGDIOBJ old = SelectObject(memory, dib);
        BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
        GdiFlush();
        const DWORD stride = ((w * 3) + 3) & ~3u;
        const DWORD size = stride * h;
        BITMAPFILEHEADER fh{};
        fh.bfType = 0x4D42;
        fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
        fh.bfSize = fh.bfOffBits + size;
        bi.bmiHeader.biSizeImage = size;
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD n = 0;
            ok = WriteFile(f, &fh, sizeof fh, &n, nullptr) &&
                 WriteFile(f, &bi.bmiHeader, sizeof bi.bmiHeader, &n, nullptr) &&
                 WriteFile(f, bits, size, &n, nullptr);
            CloseHandle(f);
        }
        SelectObject(memory, old);
        DeleteObject(dib);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    Print(std::wstring(ok ? L"screenshot " : L"screenshot FAILED ") + path);
    return ok;
}

}  // namespace

// Takes the first language of a resource (EnumResourceLanguagesW).
BOOL CALLBACK FirstLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR out) {
    *reinterpret_cast<WORD*>(out) = language;
    return FALSE;
}

// Copies `exe` and the kernel DLL beside it into `folder` and gives the
// copy `iniPath`'s text as its product configuration, in the language the
// resource already has (an entry in another language would stand beside it).
bool MakeConfiguredCopy(const std::wstring& exe, const std::wstring& iniPath,
                        const std::wstring& folder, std::wstring* copy) {
    const size_t slash = exe.find_last_of(L"\\/");
    const std::wstring exeFolder = slash == std::wstring::npos ? L"." : exe.substr(0, slash);
    *copy = folder + L"\\RKDownloader.exe";
    if (!CopyFileW(exe.c_str(), copy->c_str(), FALSE) ||
        !CopyFileW((exeFolder + L"\\KZBT.dll").c_str(), (folder + L"\\KZBT.dll").c_str(), FALSE)) {
        return false;
    }
    HANDLE f = CreateFileW(iniPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    std::string text(GetFileSize(f, nullptr), '\0');
    DWORD n = 0;
    const bool read = ReadFile(f, &text[0], static_cast<DWORD>(text.size()), &n, nullptr) &&
                      n == text.size();
    CloseHandle(f);
    if (!read) return false;

    WORD language = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    if (HMODULE image = LoadLibraryExW(copy->c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
        EnumResourceLanguagesW(image, L"FILE", MAKEINTRESOURCEW(238), FirstLanguage,
                               reinterpret_cast<LONG_PTR>(&language));
        FreeLibrary(image);
    }
    HANDLE update = BeginUpdateResourceW(copy->c_str(), FALSE);
    if (!update) return false;
    if (!UpdateResourceW(update, L"FILE", MAKEINTRESOURCEW(238), language, &text[0],
                         static_cast<DWORD>(text.size()))) {
        EndUpdateResourceW(update, TRUE);
        return false;
    }
    return EndUpdateResourceW(update, FALSE) != FALSE;
}

int wmain(int argc, wchar_t** argv) {
    bool prepareOnly = false;
    std::wstring productIni;
    for (;;) {
        if (argc > 1 && wcscmp(argv[1], L"--prepare-only") == 0) {
            prepareOnly = true;
            --argc;
            ++argv;
        } else if (argc > 2 && wcscmp(argv[1], L"--product-ini") == 0) {
            productIni = argv[2];
            argc -= 2;
            argv += 2;
        } else {
            break;
        }
    }
    if (argc < 4) {
        fwprintf(stderr, L"usage: kz_demo_driver EXE SAVE_FOLDER SHOT_FOLDER [LIMIT_SECONDS]\n");
        return 2;
    }
    std::wstring exe = argv[1];
    const std::wstring saveFolder = argv[2], shots = argv[3];
    const ULONGLONG limitMs = (argc > 4 ? _wtoi(argv[4]) : 900) * 1000ull;
    g_started = GetTickCount64();
    auto late = [&] { return GetTickCount64() - g_started > limitMs; };

    // The save folder the program will offer, as if chosen in an earlier run.
    CreateDirectoryW(saveFolder.c_str(), nullptr);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(key, L"DownPath", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(saveFolder.c_str()),
                       static_cast<DWORD>(saveFolder.size() * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    if (prepareOnly) return 0;

    // A download limit set in the settings dialog of an earlier run (with
    // that run's version, which keeps the settings), so that on a fast
    // machine too the polls see each file under way: the whole package
    // takes some seconds on loopback.
    const std::wstring settingKey = std::wstring(kProductKey) + L"\\Setting";
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        const std::wstring version = DOWNLOADER_VERSION;
        RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                       static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    if (RegCreateKeyExW(HKEY_CURRENT_USER, settingKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        &key, nullptr) == ERROR_SUCCESS) {
        const DWORD kb = kDemoDownloadLimitKb;
        const BYTE on = 1;
        RegSetValueExW(key, L"DownLoadLimit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kb),
                       sizeof kb);
        RegSetValueExW(key, L"IsDownLoadLimit", 0, REG_BINARY, &on, 1);
        RegCloseKey(key);
    }

    if (!productIni.empty()) {
        std::wstring copy;
        if (!MakeConfiguredCopy(exe, productIni, shots, &copy)) {
            Print(L"cannot make the configured copy of " + exe);
            return 1;
        }
        exe = copy;
    }

    SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring commandLine = L"\"" + exe + L"\"";
    if (!CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
        Print(L"cannot start " + exe);
        return 1;
    }
    CloseHandle(pi.hThread);
    Print(L"started " + exe);
    auto running = [&] { return WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; };

    // The dialog's window exists (and its buttons are enabled by their
    // template) before its initialisation runs: it is ready once shown.
    HWND main = nullptr;
    while (!(main = FindDialog(kMainTitle)) || !IsWindowVisible(main)) {
        if (!running() || late()) {
            Print(L"the main window did not open");
            return 1;
        }
        Sleep(100);
    }
    Print(L"main window open");

    std::wstring status;
    auto followStatus = [&] {
        const std::wstring now = TextOf(GetDlgItem(main, kStatus));
        if (now != status) {
            status = now;
            Print(L"status: " + status);
        }
    };

    followStatus();
    while (!IsWindowEnabled(GetDlgItem(main, kStart))) {
        followStatus();
        if (!running() || late()) {
            Print(L"the start button was never enabled");
            return 1;
        }
        Sleep(200);
    }
    Print(L"pressing start");
    Click(main, kStart);

    HWND confirm = nullptr;
    while (!(confirm = FindDialog(kSavePathTitle))) {
        if (!running() || late()) {
            Print(L"the save-path dialog did not open");
            return 1;
        }
        Sleep(100);
    }
    Sleep(500);
    Print(L"save-path dialog shows: " + TextOf(GetDlgItem(confirm, 1008)) + L"; confirming");
    Click(confirm, IDOK);

    // The main window's screenshot shows a file under way: the first poll
    // whose progress bar stands between 1 and 99 %. On a fast machine a
    // file takes only a few polls, so any later choice may find none. The
    // bar shows the integer part of the progress and the line one decimal,
    // rounded: a line from 1.1 to 99.9 % is a bar from 1 to 99 %. When no
    // such poll comes (every file done within one poll), the last window
    // before the result.
    bool shotDownloading = false;
    HWND result = nullptr;
    while (!(result = FindDialog(kResultTitle))) {
        followStatus();
        const size_t percentAt = status.find(L"百分比:");
        if (!shotDownloading && status.rfind(L"速度:", 0) == 0 && percentAt != std::wstring::npos) {
            const double percent = _wtof(status.c_str() + percentAt + 4);
            if (percent > 1.05 && percent < 99.95) {
                Sleep(300);
                shotDownloading = SaveScreenshot(main, shots + L"\\demo-downloading.bmp");
            }
        }
        if (!running() || late()) {
            Print(L"the result dialog did not open");
            if (running()) SaveScreenshot(main, shots + L"\\demo-timeout.bmp");
            return 1;
        }
        Sleep(200);
    }
    if (!shotDownloading) {
        Print(L"no poll showed a file between 1 and 99 %: the window before the result");
        SaveScreenshot(main, shots + L"\\demo-downloading.bmp");
    }
    Sleep(1000);
    Print(L"result dialog:\n" + TextOf(GetDlgItem(result, kResultEdit)));
    SaveScreenshot(result, shots + L"\\demo-result.bmp");

    Print(L"pressing install");
    Click(result, kInstall);
    while (IsWindow(result) && !late()) Sleep(100);

    Print(L"exiting through the tray menu's exit command");
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(kMenuExit, 0), 0);
    // It leaves within a minute; one that is down to its last thread with
    // no window left is in its exit and may hang there (exit_hang.hpp).
    const ULONGLONG exitAt = GetTickCount64();
    ULONGLONG exitingSince = 0;
    while (WaitForSingleObject(pi.hProcess, 200) != WAIT_OBJECT_0) {
        const ULONGLONG now = GetTickCount64();
        const bool exiting =
            !IsWindow(main) && kztest::ThreadsOf(pi.dwProcessId) == 1;
        if (!exiting) {
            exitingSince = 0;
        } else if (!exitingSince) {
            exitingSince = now;
        } else if (now - exitingSince >= kztest::kExitHangMs) {
            TerminateProcess(pi.hProcess, kztest::kExitHangCode);
            WaitForSingleObject(pi.hProcess, 10000);
            CloseHandle(pi.hProcess);
            Print(L"the program hung in its exit (its last thread, no window, for " +
                  std::to_wstring(kztest::kExitHangMs / 1000) +
                  L" s: Wine's hang in a process's exit); ended it");
            return 0;
        }
        if (now - exitAt > 60000) {
            Print(L"the program did not end");
            return 1;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    Print(L"the program ended with exit code " + std::to_wstring(code));
    return 0;
}
