// The installer of the demo package: a stand-in that only records that it
// was started, so that a run of the downloader can show its install button
// starting it. It appends one line (its own path, its working folder and
// its command line) to "<its own path>.ran" beside itself and, when the
// environment variable KZ_SETUP_LOG names a file, to that file too; then it
// ends with exit code 0. The package file may carry padding after the
// program: Windows does not load what follows the image.

#include <windows.h>

#include <string>

namespace {

void AppendLine(const std::wstring& path, const std::wstring& line) {
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return;
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &utf8[0], n,
                            nullptr, nullptr);
    }
    DWORD written = 0;
    WriteFile(f, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    CloseHandle(f);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);
    const std::wstring line = std::wstring(L"ran ") + self + L"\tcwd " + cwd + L"\targs " +
                              GetCommandLineW() + L"\r\n";
    AppendLine(std::wstring(self) + L".ran", line);
    wchar_t log[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"KZ_SETUP_LOG", log, MAX_PATH) > 0) {
        AppendLine(log, line);
    }
    return 0;
}
