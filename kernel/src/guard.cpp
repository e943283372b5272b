#include "guard.hpp"

#include <dbghelp.h>

#include <atomic>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "seh_frame.hpp"

namespace kzbt {
namespace {

// dbghelp.dll's MiniDumpWriteDump, looked up once at start.
using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                          PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION,
                                          PMINIDUMP_CALLBACK_INFORMATION);

class MiniDumpLoader {
public:
    MiniDumpLoader() {
        module_ = LoadLibraryW(L"DBGHELP.DLL");
        if (!module_) return;
        write_ = reinterpret_cast<MiniDumpWriteDumpFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "MiniDumpWriteDump")));
        if (!write_) {
            FreeLibrary(module_);
            module_ = nullptr;
        }
    }
    ~MiniDumpLoader() {
        if (module_) FreeLibrary(module_);
    }
    MiniDumpWriteDumpFn write() const { return write_; }

private:
    HMODULE module_ = nullptr;
    MiniDumpWriteDumpFn write_ = nullptr;
};

MiniDumpLoader g_miniDumpLoader;
int g_crashLogCount = 0;
std::atomic<int> g_crashDumpCount{0};

// Writes a dump into a fixed temporary file; gives its short path, or a
// single blank when no dump was made.
bool write_minidump(EXCEPTION_POINTERS* info, std::wstring& shortPath) {
    shortPath = L" ";
    const auto write = g_miniDumpLoader.write();
    if (!write) return false;
    wchar_t tempDir[MAX_PATH + 1] = {};
    wchar_t tempName[MAX_PATH + 1] = {};
    if (!GetTempPathW(MAX_PATH, tempDir)) return false;
    // A nonzero unique number always names the same file and creates nothing.
    if (!GetTempFileNameW(tempDir, L"dmp", 259, tempName)) return false;
    HANDLE file = CreateFileW(tempName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    MINIDUMP_EXCEPTION_INFORMATION mei;
    mei.ThreadId = GetCurrentThreadId();
    mei.ExceptionPointers = info;
    mei.ClientPointers = FALSE;
    write(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &mei, nullptr,
          nullptr);
    CloseHandle(file);
    wchar_t buf[MAX_PATH] = {};
    const DWORD n = GetShortPathNameW(tempName, buf, MAX_PATH - 1);
    if (n == 0 || n >= MAX_PATH - 1) return false;
    shortPath = buf;
    return !shortPath.empty();
}

}  // namespace

int CrashLogCount() { return g_crashLogCount; }

int CrashDumpCount() { return g_crashDumpCount.load(); }

void write_crash_dump(EXCEPTION_POINTERS* info, const char* version, const char* tag) {
    if (!info) return;
    std::wstring temp;
    if (write_minidump(info, temp)) ++g_crashDumpCount;

    // Calendar time as "Wed Jan 02 02:03:55 1980\n", made fit for a file name.
    char when[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (const std::tm* t = std::localtime(&now)) local = *t;
    std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y\n", &local);
    for (char* c = when; *c; ++c) {
        if (*c == ':') *c = '.';
        if (*c == '\n') *c = ' ';
    }
    char target[260] = {};
    std::snprintf(target, sizeof target, "c:/%s_%s_%s.dmp", tag, version, when);
    wchar_t wideTarget[260] = {};
    if (!MultiByteToWideChar(CP_ACP, 0, target, -1, wideTarget, 260)) return;
    CopyFileW(temp.c_str(), wideTarget, FALSE);
}

void write_crash_log(const char* source, const char* function, int line) {
    std::FILE* f = std::fopen("c:/kzbtlog.kzbt", "a");
    if (!f) return;
    ++g_crashLogCount;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "EXCEPTION_ACCESS_VIOLATION occured!file=%s,fun=%s, line=%d, stack=%d\n",
                  source, function, line, g_crashLogCount);
    std::fputs(text, f);
    std::fflush(f);
    std::fclose(f);
}

namespace {

// What this thread's guards dumped last. An exception that goes on from a
// guard to one around it (a kernel function that calls another) reaches the
// outer one as well, in the same dispatch: a structured exception with the
// same record, a C++ exception of the i686 target with a record of its own
// for the same exception object. The outer guard writes no second dump of
// it. A guard forgets it as it is entered and left, so that a later
// exception at the same place and stack depth, whose record may be
// identical, is dumped again.
struct DumpedException {
    const EXCEPTION_RECORD* record;
    DWORD code;
    void* address;
    ULONG_PTR object;  // a C++ exception's object
};
// (written as each guard is entered, so that the filter, which runs inside
// the exception's dispatch, never has to make this thread's copy)
thread_local DumpedException t_lastDump{};

bool AlreadyDumped(const EXCEPTION_RECORD* record) {
    const DumpedException& last = t_lastDump;
    if (last.code != record->ExceptionCode || last.address != record->ExceptionAddress)
        return false;
    if (last.record == record) return true;
    return record->ExceptionCode == kzseh::kCxxExceptionCode && record->NumberParameters >= 1 &&
           record->ExceptionInformation[0] == last.object;
}

// The frame's filter: dump every exception that reaches it (once, however
// many guards it passes); take over access violations, let everything else
// go on to the callers.
bool FilterException(EXCEPTION_RECORD* record, CONTEXT* context) {
    if (!AlreadyDumped(record)) {
        t_lastDump = {record, record->ExceptionCode, record->ExceptionAddress,
                      record->NumberParameters >= 1 ? record->ExceptionInformation[0] : 0};
        EXCEPTION_POINTERS pointers{record, context};
        write_crash_dump(&pointers, "1.0.1", "RIVORU");
    }
    return record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
}

}  // namespace

bool RunGuarded(GuardBody body, void* context) {
    struct Forget {
        Forget() { t_lastDump = {}; }
        ~Forget() { t_lastDump = {}; }
    } forget;
    return kzseh::RunInFrame(body, context, &FilterException);
}

}  // namespace kzbt
