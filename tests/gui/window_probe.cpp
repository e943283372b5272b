// kz_window_probe: finds the downloader's main windows in its Wine prefix,
// whichever process holds them, for the window tests that follow the
// program across its own restarts (the self-update starts new processes
// that the test did not start itself).
//
//   kz_window_probe main-windows
//       one line per visible or hidden main dialog (a top-level window with
//       the status line 1006 and the buttons 1002 and 1009):
//         main PID START_ENABLED VISIBLE IMAGE|STATUS
//       exit code 0 when there is one, 1 when there is none.
//   kz_window_probe menus
//       one line per item of each visible popup menu (window class #32768):
//         item POSITION ID TEXT        (a separator has ID 0 and no text)
//       exit code 0 when a menu is open, 1 when none is.
//   kz_window_probe tooltips
//       one line per tooltip window (class tooltips_class32) with a text,
//       such as the notification area's tip of the icon under the pointer.
//       A tip that hid itself again keeps the text it showed last, so a
//       probe that comes late on a loaded machine still reads it:
//         tip visible|hidden TEXT
//       exit code 0 when there is one, 1 when there is none.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                      0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                        nullptr);
    return s;
}

// Another process's control text: WM_GETTEXT, with a limit so that a busy
// program does not hold the probe.
std::wstring TextOf(HWND h) {
    wchar_t buffer[1024] = {};
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer),
                             SMTO_ABORTIFHUNG, 2000, &got)) {
        return std::wstring();
    }
    return buffer;
}

std::wstring ImageOf(DWORD pid) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return std::wstring();
    wchar_t path[MAX_PATH * 2] = {};
    DWORD size = MAX_PATH * 2;
    std::wstring out;
    if (QueryFullProcessImageNameW(p, 0, path, &size)) out.assign(path, size);
    CloseHandle(p);
    return out;
}

BOOL CALLBACK Collect(HWND h, LPARAM l) {
    reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
    return TRUE;
}

std::string OneLine(std::string s) {
    for (char& c : s) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return s;
}

}  // namespace

int PrintMenus(const std::vector<HWND>& tops) {
    int found = 0;
    for (HWND h : tops) {
        wchar_t cls[64] = {};
        GetClassNameW(h, cls, 64);
        if (std::wstring(cls) != L"#32768" || !IsWindowVisible(h)) continue;
        DWORD_PTR got = 0;
        if (!SendMessageTimeoutW(h, MN_GETHMENU, 0, 0, SMTO_ABORTIFHUNG, 2000, &got) || !got) {
            continue;
        }
        HMENU menu = reinterpret_cast<HMENU>(got);
        const int count = GetMenuItemCount(menu);
        for (int i = 0; i < count; ++i) {
            wchar_t text[256] = {};
            GetMenuStringW(menu, i, text, 256, MF_BYPOSITION);
            const UINT id = GetMenuItemID(menu, i);
            std::printf("item %d %u %s\n", i, id == static_cast<UINT>(-1) ? 0u : id,
                        Utf8(text).c_str());
        }
        ++found;
    }
    std::fflush(stdout);
    return found ? 0 : 1;
}

int PrintTooltips(const std::vector<HWND>& tops) {
    int found = 0;
    for (HWND h : tops) {
        wchar_t cls[64] = {};
        GetClassNameW(h, cls, 64);
        if (std::wstring(cls) != L"tooltips_class32") continue;
        const std::wstring text = TextOf(h);
        if (text.empty()) continue;
        std::printf("tip %s %s\n", IsWindowVisible(h) ? "visible" : "hidden",
                    OneLine(Utf8(text)).c_str());
        ++found;
    }
    std::fflush(stdout);
    return found ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc == 2 ? argv[1] : L"";
    if (mode != L"main-windows" && mode != L"menus" && mode != L"tooltips") {
        std::fprintf(stderr, "usage: kz_window_probe main-windows|menus|tooltips\n");
        return 2;
    }
    std::vector<HWND> tops;
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&tops));
    if (mode == L"menus") return PrintMenus(tops);
    if (mode == L"tooltips") return PrintTooltips(tops);
    int found = 0;
    for (HWND h : tops) {
        HWND status = GetDlgItem(h, 1006);
        HWND start = GetDlgItem(h, 1002);
        if (!status || !start || !GetDlgItem(h, 1009)) continue;
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        std::printf("main %lu %d %d %s|%s\n", static_cast<unsigned long>(pid),
                    IsWindowEnabled(start) ? 1 : 0, IsWindowVisible(h) ? 1 : 0, OneLine(Utf8(ImageOf(pid))).c_str(),
                    OneLine(Utf8(TextOf(status))).c_str());
        ++found;
    }
    std::fflush(stdout);
    return found ? 0 : 1;
}
