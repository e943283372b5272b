// kz_app_driver: the Windows half of the application's window tests. It
// runs in the same Wine prefix as the program under test and does what the
// host side (tests/gui/apphost.py) cannot do from outside Windows:
//
//   kz_app_driver rewrite IN.exe OUT.exe PRODUCT.ini
//       copies IN.exe to OUT.exe with resource "FILE" 238 replaced by the
//       bytes of PRODUCT.ini, in the language the resource already has
//       (an update in another language would add a second entry).
//   kz_app_driver reg-set KEY NAME sz|dword|byte VALUE
//   kz_app_driver reg-get KEY NAME          prints the value (sz or dword)
//   kz_app_driver reg-delete KEY            the key below HKEY_CURRENT_USER
//   kz_app_driver os-version    prints the Windows version that the prefix
//                               reports ("MAJOR.MINOR.BUILD PLATFORM CSD"),
//                               which the program is told as well
//   kz_app_driver getenv NAME   prints NAME's value in the environment that
//                               "run" starts the program with (its own)
//   kz_app_driver run DIR PROGRAM.exe [COMMAND_LINE]
//       starts the program (COMMAND_LINE is its whole command line; without
//       it the quoted program path) and watches it until it ends, writing
//       one UTF-8 line per event to DIR\events.txt:
//         pid N
//         window HWND visible|hidden CLASS|TITLE     a top-level window of
//                                                  the program appears or
//                                                  changes its visibility
//         main HWND                                its main dialog (the one
//                                                  with the status line)
//         status TEXT                              the status line changed
//         enabled ID 0|1                           start or browse changed
//         text HWND ID CLASS|TEXT                  a control of another
//                                                  dialog, when it appears
//                                                  or changes
//         gone HWND                                a top-level window went
//         done N WORD RESULT                       command N was carried out
//         exit CODE                                the program ended
//         exit-hang                                the program hung in its
//                                                  own exit (see below) and
//                                                  was ended; "exit" follows
//       and carrying out each line that the host appends to DIR\commands.txt:
//         click ID                 BM_CLICK to a control of the main dialog
//         dialog-click TITLE|ID    BM_CLICK to a control of the visible
//                                  dialog with that title (a message box's
//                                  answers are its buttons IDYES, IDNO...)
//         dialog-check TITLE|ID    "done N dialog-check 0|1|2": BM_GETCHECK
//                                  of a check box of that dialog
//         list-cells TITLE|ID      the cells of a report list view of that
//                                  dialog, read in the program's process
//                                  (its memory holds the item and the
//                                  text): one event "cell ROW COLUMN TEXT"
//                                  each, then "done N list-cells ROWS COLUMNS"
//         folder-choose TITLE|PATH in the folder dialog with that title,
//                                  selects the folder PATH (as its own
//                                  BFFM_SETSELECTIONW, with the path placed
//                                  in the program's memory) and presses OK
//         dialog-close TITLE       WM_CLOSE to that dialog, as its caption's
//                                  close box sends it
//         command ID               WM_COMMAND ID to the main dialog, as an
//                                  item of its tray menu sends it
//         hide                     hides the main dialog (as the tray would)
//         foreground               "done N foreground main|other|none"
//         kill                     TerminateProcess, as a crash or the task
//                                  manager would end it
//       Texts are written with "\r" and "\n" as the two characters \r and
//       \n, so that one event stays one line.
//
// A program that had windows and other threads and is down to its last
// thread with no window left is in its exit, where Wine 8.0 now and then
// hangs (testing/exit_hang.hpp). One that stays there for kExitHang is ended
// and "exit-hang" written before its "exit".
//
// Button presses are posted, not sent: a click that opens a modal dialog
// would otherwise hold the driver until that dialog closes.

#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exit_hang.hpp"

namespace {

const int kStatusId = 1006;
const int kWatchedButtons[] = {1002, 1009};
// how long a program may stay in its own exit before it counts as hung, in
// ms, and the exit status the driver ends it with then ("kill" uses 99)
using kztest::kExitHangCode;
using kztest::ThreadsOf;
const ULONGLONG kExitHang = kztest::kExitHangMs;

std::string Utf8(const std::wstring& w) {
    if (w.empty()) {
        return std::string();
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                      0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                        nullptr);
    return s;
}

std::wstring Wide(const std::string& s) {
    if (s.empty()) {
        return std::wstring();
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// One event stays one line; a backslash is doubled, so that a path such
// as Z:\work\run reads back as it is.
std::string Escaped(const std::wstring& text) {
    std::string out;
    for (char c : Utf8(text)) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Hex(HWND h) {
    char buf[32];
    snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(h)));
    return buf;
}

// --- rewrite --------------------------------------------------------------

BOOL CALLBACK FirstLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
    *reinterpret_cast<WORD*>(param) = language;
    return FALSE;
}

int Rewrite(const std::wstring& in, const std::wstring& out, const std::wstring& iniPath) {
    HANDLE f = CreateFileW(iniPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "rewrite: cannot read the configuration\n");
        return 2;
    }
    std::vector<char> bytes(GetFileSize(f, nullptr));
    DWORD got = 0;
    ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    CloseHandle(f);
    bytes.resize(got);

    WORD language = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    if (HMODULE m = LoadLibraryExW(in.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
        EnumResourceLanguagesW(m, L"FILE", MAKEINTRESOURCEW(238), FirstLanguage,
                               reinterpret_cast<LONG_PTR>(&language));
        FreeLibrary(m);
    }
    if (!CopyFileW(in.c_str(), out.c_str(), FALSE)) {
        fprintf(stderr, "rewrite: cannot copy the program (%lu)\n", GetLastError());
        return 2;
    }
    HANDLE update = BeginUpdateResourceW(out.c_str(), FALSE);
    if (!update) {
        fprintf(stderr, "rewrite: BeginUpdateResourceW failed (%lu)\n", GetLastError());
        return 2;
    }
    const bool ok = UpdateResourceW(update, L"FILE", MAKEINTRESOURCEW(238), language, bytes.data(),
                                    static_cast<DWORD>(bytes.size())) != FALSE;
    if (!EndUpdateResourceW(update, !ok) || !ok) {
        fprintf(stderr, "rewrite: the resource update failed (%lu)\n", GetLastError());
        return 2;
    }
    return 0;
}

// --- registry -------------------------------------------------------------

int RegSet(const std::wstring& key, const std::wstring& name, const std::wstring& type,
           const std::wstring& value) {
    HKEY h;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS) {
        return 2;
    }
    LONG r;
    if (type == L"sz") {
        r = RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    } else if (type == L"dword") {
        const DWORD v = wcstoul(value.c_str(), nullptr, 10);
        r = RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                           sizeof v);
    } else {
        const BYTE v = static_cast<BYTE>(wcstoul(value.c_str(), nullptr, 10));
        r = RegSetValueExW(h, name.c_str(), 0, REG_BINARY, &v, 1);
    }
    RegCloseKey(h);
    return r == ERROR_SUCCESS ? 0 : 2;
}

int RegGet(const std::wstring& key, const std::wstring& name) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
        return 1;
    }
    BYTE data[2048] = {};
    DWORD size = sizeof data - 2, type = 0;
    const LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, data, &size);
    RegCloseKey(h);
    if (r != ERROR_SUCCESS) {
        return 1;
    }
    if (type == REG_SZ) {
        printf("%s\n", Utf8(reinterpret_cast<wchar_t*>(data)).c_str());
    } else if (type == REG_DWORD) {
        printf("%lu\n", *reinterpret_cast<DWORD*>(data));
    } else {
        for (DWORD i = 0; i < size; ++i) {
            printf("%02x", data[i]);
        }
        printf("\n");
    }
    return 0;
}

int RegDelete(const std::wstring& key) {
    const LONG r = RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) {
        RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
        return 0;
    }
    return 2;
}

// --- run ------------------------------------------------------------------

class EventLog {
public:
    explicit EventLog(const std::wstring& path) {
        file_ = _wfopen(path.c_str(), L"wb");
    }
    ~EventLog() {
        if (file_) {
            fclose(file_);
        }
    }
    bool ok() const { return file_ != nullptr; }
    void Write(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        fputs(line.c_str(), file_);
        fputc('\n', file_);
        fflush(file_);
    }

private:
    FILE* file_ = nullptr;
    std::mutex mutex_;
};

// A control's text as another process reads it: WM_GETTEXT, waiting as
// long as the owner's thread is busy (up to `waitMs`). False on time-out.
bool ReadText(HWND hwnd, std::wstring* text, UINT waitMs) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, waitMs, &length)) {
        return false;
    }
    std::vector<wchar_t> buf(length + 64);
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()),
                             SMTO_NORMAL, waitMs, &got)) {
        return false;
    }
    text->assign(buf.data(), got < buf.size() ? got : buf.size() - 1);
    return true;
}

// The text a window keeps for itself (its title, a static's text), read
// without a message. Edit controls keep theirs elsewhere: ReadText.
std::wstring StoredText(HWND hwnd) {
    wchar_t buf[1024] = {};
    const int n = InternalGetWindowText(hwnd, buf, 1023);
    return std::wstring(buf, n > 0 ? n : 0);
}

std::wstring ClassOf(HWND h) {
    wchar_t name[128] = {};
    GetClassNameW(h, name, 127);
    return name;
}

struct TopWindows {
    DWORD pid;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectTop(HWND h, LPARAM param) {
    auto* t = reinterpret_cast<TopWindows*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == t->pid) {
        t->found.push_back(h);
    }
    return TRUE;
}

std::vector<HWND> WindowsOf(DWORD pid) {
    TopWindows t{pid, {}};
    EnumWindows(CollectTop, reinterpret_cast<LPARAM>(&t));
    return t.found;
}

BOOL CALLBACK CollectChild(HWND h, LPARAM param) {
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(h);
    return TRUE;
}

std::vector<HWND> ChildrenOf(HWND parent) {
    std::vector<HWND> out;
    EnumChildWindows(parent, CollectChild, reinterpret_cast<LPARAM>(&out));
    return out;
}

bool IsMainDialog(HWND h) {
    return GetDlgItem(h, kStatusId) && GetDlgItem(h, 1002) && GetDlgItem(h, 1009);
}

class Runner {
public:
    Runner(const std::wstring& dir, EventLog& log) : dir_(dir), log_(log) {}

    int Run(const std::wstring& program, const std::wstring& commandLine) {
        std::wstring line = commandLine.empty() ? L"\"" + program + L"\"" : commandLine;
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        // Wine answers ERROR_INTERNAL_ERROR when the new process died in its
        // own start, before any of its code ran; under load that happens once
        // in a while, and the program is started once more.
        bool started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &si, &pi);
        if (!started && GetLastError() == ERROR_INTERNAL_ERROR) {
            log_.Write("start-again " + std::to_string(GetLastError()));
            started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0,
                                     nullptr, nullptr, &si, &pi);
        }
        if (!started) {
            log_.Write("start-failed " + std::to_string(GetLastError()));
            return 2;
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
        log_.Write("pid " + std::to_string(pid_));

        std::thread status([this] { WatchStatus(); });
        for (int round = 0;; ++round) {
            const bool ended = WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
            ScanWindows();
            RunCommands();
            if (ended) {
                break;
            }
            if (round % 25 == 0) WatchExit();
            Sleep(20);
        }
        stop_ = true;
        status.join();
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        log_.Write("exit " + std::to_string(code));
        CloseHandle(process_);
        return 0;
    }

private:
    // The status line on a thread of its own, read from the text the window
    // keeps (InternalGetWindowText: no message to the program), every few
    // milliseconds. A read through WM_GETTEXT would wait while the program's
    // UI thread is busy and could then come after a newer text that was
    // queued in the meantime; the stored text is the one shown until the UI
    // thread gets to the next.
    void WatchStatus() {
        std::wstring last;
        bool first = true;
        while (!stop_) {
            HWND main = main_.load();
            HWND status = main ? GetDlgItem(main, kStatusId) : nullptr;
            if (!status) {
                Sleep(1);
                continue;
            }
            const std::wstring text = StoredText(status);
            if (first || text != last) {
                log_.Write("status " + Escaped(text));
                last = text;
                first = false;
            }
            Sleep(2);
        }
    }

    // See the top of the file: a hang in the program's own exit.
    void WatchExit() {
        const int threads = ThreadsOf(pid_);
        if (threads > 1) hadThreads_ = true;
        const bool exiting = hadWindows_ && hadThreads_ && tops_.empty() && threads == 1;
        if (!exiting) {
            exitingSince_ = 0;
            return;
        }
        const ULONGLONG now = GetTickCount64();
        if (!exitingSince_) exitingSince_ = now;
        if (now - exitingSince_ >= kExitHang && !hangEnded_) {
            hangEnded_ = true;
            log_.Write("exit-hang");
            TerminateProcess(process_, kExitHangCode);
        }
    }

    void ScanWindows() {
        std::set<HWND> now;
        for (HWND h : WindowsOf(pid_)) {
            now.insert(h);
            // the main dialog first: the status watcher starts at once
            if (!main_.load() && IsMainDialog(h)) {
                main_ = h;
                log_.Write("main " + Hex(h));
            }
            const bool visible = IsWindowVisible(h) != FALSE;
            auto known = tops_.find(h);
            const std::wstring title = StoredText(h);
            if (known == tops_.end() || known->second.visible != visible ||
                known->second.title != title) {
                log_.Write("window " + Hex(h) + (visible ? " visible " : " hidden ") +
                           Escaped(ClassOf(h)) + "|" + Escaped(title));
                tops_[h] = {visible, title};
            }
            if (h == main_.load()) {
                for (int id : kWatchedButtons) {
                    HWND b = GetDlgItem(h, id);
                    const int enabled = b && IsWindowEnabled(b) ? 1 : 0;
                    auto e = enabled_.find(id);
                    if (e == enabled_.end() || e->second != enabled) {
                        log_.Write("enabled " + std::to_string(id) + " " + std::to_string(enabled));
                        enabled_[id] = enabled;
                    }
                }
            } else if (visible) {
                ScanDialog(h);
            }
        }
        if (!now.empty()) hadWindows_ = true;
        for (auto it = tops_.begin(); it != tops_.end();) {
            if (!now.count(it->first)) {
                log_.Write("gone " + Hex(it->first));
                it = tops_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Every control of a dialog other than the main one (message boxes, the
    // result and save-path dialogs), each time its text changes.
    void ScanDialog(HWND dialog) {
        for (HWND c : ChildrenOf(dialog)) {
            std::wstring text;
            if (!ReadText(c, &text, 500)) {
                continue;
            }
            auto& seen = texts_[c];
            if (!seen.first || seen.second != text) {
                log_.Write("text " + Hex(dialog) + " " + std::to_string(GetDlgCtrlID(c)) + " " +
                           Escaped(ClassOf(c)) + "|" + Escaped(text));
                seen = {true, text};
            }
        }
    }

    HWND DialogTitled(const std::wstring& title) {
        for (HWND h : WindowsOf(pid_)) {
            if (IsWindowVisible(h) && StoredText(h) == title) {
                return h;
            }
        }
        return nullptr;
    }

    void RunCommands() {
        FILE* f = _wfopen((dir_ + L"\\commands.txt").c_str(), L"rb");
        if (!f) {
            return;
        }
        std::string all;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            all.append(buf, n);
        }
        fclose(f);
        size_t pos = 0;
        int index = 0;
        for (;;) {
            const size_t end = all.find('\n', pos);
            if (end == std::string::npos) {
                break;  // a line still being written
            }
            std::string line = all.substr(pos, end - pos);
            pos = end + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (index++ < done_) {
                continue;
            }
            ++done_;
            log_.Write("done " + std::to_string(done_) + " " + Execute(line));
        }
    }

    std::string Execute(const std::string& line) {
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        HWND main = main_.load();
        if (word == "click") {
            HWND b = main ? GetDlgItem(main, atoi(arg.c_str())) : nullptr;
            return word + (b && PostMessageW(b, BM_CLICK, 0, 0) ? " ok" : " no-control");
        }
        if (word == "dialog-click") {
            const size_t bar = arg.rfind('|');
            HWND d = DialogTitled(Wide(arg.substr(0, bar)));
            HWND b = d && bar != std::string::npos ? GetDlgItem(d, atoi(arg.c_str() + bar + 1))
                                                   : nullptr;
            return word + (b && PostMessageW(b, BM_CLICK, 0, 0) ? " ok" : " no-control");
        }
        if (word == "dialog-check") {
            const size_t bar = arg.rfind('|');
            HWND d = DialogTitled(Wide(arg.substr(0, bar)));
            HWND b = d && bar != std::string::npos ? GetDlgItem(d, atoi(arg.c_str() + bar + 1))
                                                   : nullptr;
            DWORD_PTR check = 0;
            if (!b || !SendMessageTimeoutW(b, BM_GETCHECK, 0, 0, SMTO_NORMAL, 5000, &check)) {
                return word + " no-control";
            }
            return word + " " + std::to_string(check);
        }
        if (word == "list-cells") {
            const size_t bar = arg.rfind('|');
            HWND d = DialogTitled(Wide(arg.substr(0, bar)));
            HWND list = d && bar != std::string::npos
                            ? GetDlgItem(d, atoi(arg.c_str() + bar + 1))
                            : nullptr;
            return word + (list ? " " + ListCells(list) : " no-control");
        }
        if (word == "folder-choose") {
            const size_t bar = arg.find('|');
            HWND d = bar != std::string::npos ? DialogTitled(Wide(arg.substr(0, bar))) : nullptr;
            HWND ok = d ? GetDlgItem(d, IDOK) : nullptr;
            if (!ok) {
                return word + " no-control";
            }
            return word + " " + ChooseFolder(d, ok, Wide(arg.substr(bar + 1)));
        }
        if (word == "dialog-close") {
            HWND d = DialogTitled(Wide(arg));
            return word + (d && PostMessageW(d, WM_CLOSE, 0, 0) ? " ok" : " no-window");
        }
        if (word == "command") {
            const WPARAM id = static_cast<WPARAM>(atoi(arg.c_str()));
            return word + (main && PostMessageW(main, WM_COMMAND, id, 0) ? " ok" : " no-window");
        }
        if (word == "hide") {
            return word + (main && ShowWindow(main, SW_HIDE) >= 0 ? " ok" : " no-window");
        }
        if (word == "foreground") {
            HWND f = GetForegroundWindow();
            return word + (f == nullptr ? " none" : f == main ? " main" : " other");
        }
        if (word == "kill") {
            return word + (TerminateProcess(process_, 99) ? " ok" : " failed");
        }
        return word + " unknown";
    }

    // BFFM_SETSELECTIONW takes the path, or the folder's item list, by
    // address: either is placed in the dialog's own process for it. The
    // dialog's edit box names the selected folder; OK is pressed once it
    // names the chosen one.
    std::string ChooseFolder(HWND dialog, HWND ok, const std::wstring& path) {
        const size_t slash = path.find_last_of(L"\\/");
        const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
        PIDLIST_ABSOLUTE items = ILCreateFromPathW(path.c_str());
        const ULONGLONG end = GetTickCount64() + 30000;
        for (int attempt = 0; GetTickCount64() < end; ++attempt) {
            const bool byItems = attempt % 2 == 1 && items;
            const void* what = byItems ? static_cast<const void*>(items)
                                       : static_cast<const void*>(path.c_str());
            const SIZE_T size =
                byItems ? ILGetSize(items) : (path.size() + 1) * sizeof(wchar_t);
            void* remote = VirtualAllocEx(process_, nullptr, size, MEM_COMMIT | MEM_RESERVE,
                                          PAGE_READWRITE);
            if (!remote) {
                break;
            }
            SIZE_T moved = 0;
            DWORD_PTR answer = 0;
            if (WriteProcessMemory(process_, remote, what, size, &moved)) {
                SendMessageTimeoutW(dialog, BFFM_SETSELECTIONW, byItems ? FALSE : TRUE,
                                    reinterpret_cast<LPARAM>(remote), SMTO_NORMAL, 30000,
                                    &answer);
            }
            VirtualFreeEx(process_, remote, 0, MEM_RELEASE);
            for (HWND c : ChildrenOf(dialog)) {
                std::wstring text;
                if (ClassOf(c) == L"Edit" && ReadText(c, &text, 5000) && text == name) {
                    if (items) ILFree(items);
                    return PostMessageW(ok, BM_CLICK, 0, 0) ? "ok" : "no-control";
                }
            }
            Sleep(300);
        }
        if (items) ILFree(items);
        return "not-selected";
    }

    // LVM_GETITEMTEXTW fills an LVITEMW and a buffer that must live in the
    // list's own process: both are placed there, and read back.
    std::string ListCells(HWND list) {
        DWORD_PTR rows = 0, columns = 0;
        HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
        if (!SendMessageTimeoutW(list, LVM_GETITEMCOUNT, 0, 0, SMTO_NORMAL, 5000, &rows) ||
            !header ||
            !SendMessageTimeoutW(header, HDM_GETITEMCOUNT, 0, 0, SMTO_NORMAL, 5000, &columns)) {
            return "no-answer";
        }
        const SIZE_T textChars = 512;
        const SIZE_T size = sizeof(LVITEMW) + textChars * sizeof(wchar_t);
        char* remote = static_cast<char*>(
            VirtualAllocEx(process_, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!remote) {
            return "no-memory";
        }
        auto* remoteText = reinterpret_cast<wchar_t*>(remote + sizeof(LVITEMW));
        for (DWORD_PTR row = 0; row < rows; ++row) {
            for (DWORD_PTR column = 0; column < columns; ++column) {
                LVITEMW item = {};
                item.iSubItem = static_cast<int>(column);
                item.pszText = remoteText;
                item.cchTextMax = static_cast<int>(textChars);
                std::vector<wchar_t> text(textChars + 1, L'\0');
                DWORD_PTR got = 0;
                SIZE_T moved = 0;
                if (!WriteProcessMemory(process_, remote, &item, sizeof item, &moved) ||
                    !SendMessageTimeoutW(list, LVM_GETITEMTEXTW, row,
                                         reinterpret_cast<LPARAM>(remote), SMTO_NORMAL, 5000,
                                         &got) ||
                    !ReadProcessMemory(process_, remoteText, text.data(),
                                       textChars * sizeof(wchar_t), &moved)) {
                    VirtualFreeEx(process_, remote, 0, MEM_RELEASE);
                    return "no-answer";
                }
                log_.Write("cell " + std::to_string(row) + " " + std::to_string(column) + " " +
                           Escaped(std::wstring(text.data())));
            }
        }
        VirtualFreeEx(process_, remote, 0, MEM_RELEASE);
        return std::to_string(rows) + " " + std::to_string(columns);
    }

    struct Top {
        bool visible;
        std::wstring title;
    };

    std::wstring dir_;
    EventLog& log_;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    std::atomic<HWND> main_{nullptr};
    std::atomic<bool> stop_{false};
    std::map<HWND, Top> tops_;
    std::map<int, int> enabled_;
    std::map<HWND, std::pair<bool, std::wstring>> texts_;
    int done_ = 0;
    bool hadWindows_ = false;
    bool hadThreads_ = false;
    bool hangEnded_ = false;
    ULONGLONG exitingSince_ = 0;
};

int RunProgram(const std::wstring& dir, const std::wstring& program, const std::wstring& line) {
    EventLog log(dir + L"\\events.txt");
    if (!log.ok()) {
        fprintf(stderr, "run: cannot write the event log\n");
        return 2;
    }
    Runner runner(dir, log);
    return runner.Run(program, line);
}

int OsVersion() {
    OSVERSIONINFOW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    if (!GetVersionExW(&v)) {
        return 1;
    }
    printf("%lu.%lu.%lu %lu %s\n", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber,
           v.dwPlatformId, Utf8(v.szCSDVersion).c_str());
    return 0;
}

int GetEnv(const std::wstring& name) {
    wchar_t value[4096];
    const DWORD n = GetEnvironmentVariableW(name.c_str(), value, 4096);
    if (n == 0 || n >= 4096) {
        return 1;
    }
    printf("%s\n", Utf8(value).c_str());
    return 0;
}

int Usage() {
    fprintf(stderr,
            "usage: kz_app_driver rewrite IN.exe OUT.exe PRODUCT.ini\n"
            "       kz_app_driver reg-set KEY NAME sz|dword|byte VALUE\n"
            "       kz_app_driver reg-get KEY NAME\n"
            "       kz_app_driver reg-delete KEY\n"
            "       kz_app_driver os-version\n"
            "       kz_app_driver getenv NAME\n"
            "       kz_app_driver run DIR PROGRAM.exe [COMMAND_LINE]\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::wstring cmd = argv[1];
    if (cmd == L"rewrite" && argc == 5) {
        return Rewrite(argv[2], argv[3], argv[4]);
    }
    if (cmd == L"reg-set" && argc == 6) {
        return RegSet(argv[2], argv[3], argv[4], argv[5]);
    }
    if (cmd == L"reg-get" && argc == 4) {
        return RegGet(argv[2], argv[3]);
    }
    if (cmd == L"reg-delete" && argc == 3) {
        return RegDelete(argv[2]);
    }
    if (cmd == L"os-version" && argc == 2) {
        return OsVersion();
    }
    if (cmd == L"getenv" && argc == 3) {
        return GetEnv(argv[2]);
    }
    if (cmd == L"run" && (argc == 4 || argc == 5)) {
        return RunProgram(argv[2], argv[3], argc == 5 ? argv[4] : L"");
    }
    return Usage();
}
