/*
 * Starts other programs for a test, optionally with their output in a log file, and finds free
 * loopback ports. The constructor keeps the process handle when the start succeeds; a null handle
 * stands for a failed start, which running() and wait() check for. The destructor ends a running
 * process before it closes the handle, since closing a handle alone leaves the process alive. The
 * port, folder and text helpers share no state with the class.
 */
#include "process.hpp"

#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace kztest {

ChildProcess::ChildProcess(const std::wstring& exe, const std::wstring& args,
                           const std::wstring& log_file) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    HANDLE log = INVALID_HANDLE_VALUE;
    if (!log_file.empty()) {
        // The TRUE makes the log handle inheritable; without it the child could not write through
        // the handle passed in si.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        log = CreateFileW(log_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // A log that cannot be opened does not stop the start; the child then runs without
        // redirected output.
        if (log != INVALID_HANDLE_VALUE) {
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            si.hStdOutput = log;
            si.hStdError = log;
        }
    }
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    // CreateProcessW may write into its command line, so it gets a mutable, zero-terminated copy.
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    PROCESS_INFORMATION pi{};
    bool started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &si, &pi);
    // Wine answers ERROR_INTERNAL_ERROR when the new process died in its own
    // start, before any of its code ran (once in a while, under load)
    if (!started && GetLastError() == ERROR_INTERNAL_ERROR) {
        started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &si, &pi);
    }
    if (started) {
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
    }
    // The child holds its own inherited copy of the log handle, so this one can go, also after a
    // failed start.
    if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
}

ChildProcess::~ChildProcess() {
    terminate();
    if (process_) CloseHandle(process_);
}

bool ChildProcess::running() const {
    return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

int ChildProcess::wait(unsigned ms) {
    if (!process_) return -1;
    if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
}

void ChildProcess::terminate() {
    if (running()) {
        TerminateProcess(process_, 1);
        // TerminateProcess returns before the process is gone, hence the wait of up to 10 s.
        WaitForSingleObject(process_, 10000);
    }
}

std::wstring program_dir() {
    wchar_t name[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, name, MAX_PATH * 2);
    std::wstring dir(name);
    // "C:\t\a.exe" gives "C:\t\". Without a separator npos + 1 wraps to 0 and the result is empty.
    return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

int free_tcp_port(int count) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    std::random_device rd;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // below 32765: the kernel takes higher start ports as a request for a
        // random range
        const int first = 20000 + static_cast<int>(rd() % 12000);
        bool ok = true;
        // Ports are bound one at a time and released at once. With first = 20000 and count = 3
        // this tries 20000, 20001 and 20002, and a busy one ends the attempt.
        for (int p = first; p < first + count && ok; ++p) {
            SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<u_short>(p));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (s != INVALID_SOCKET) closesocket(s);
        }
        if (ok) return first;
    }
    // 0 means that 200 random starting points gave no free run.
    return 0;
}

std::string read_text(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace kztest
