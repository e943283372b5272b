#include "guard.hpp"

#include <dbghelp.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

void write_crash_dump(EXCEPTION_POINTERS* info, const char* version, const char* tag) {
    if (!info) return;
    std::wstring temp;
    write_minidump(info, temp);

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

// The frame's filter: dump every exception that reaches it; take over access
// violations, let everything else go on to the callers.
static bool FilterException(EXCEPTION_RECORD* record, CONTEXT* context) {
    EXCEPTION_POINTERS pointers{record, context};
    write_crash_dump(&pointers, "1.0.1", "RIVORU");
    return record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
}

}  // namespace kzbt

#if defined(__x86_64__)

// A frame with its own language handler: kzbt_guard_call(body, context)
// calls body(context) and returns 0, or 1 when the handler unwound back to it
// after an access violation.
extern "C" int kzbt_guard_call(kzbt::GuardBody body, void* context);
extern "C" char kzbt_guard_resume[];

extern "C" EXCEPTION_DISPOSITION kzbt_guard_handler(EXCEPTION_RECORD* record,
                                                    void* establisherFrame, CONTEXT* context,
                                                    DISPATCHER_CONTEXT* dispatch) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    if (!kzbt::FilterException(record, context)) return ExceptionContinueSearch;
    // Unwind the body's frames (their cleanups run) and resume in our frame
    // with 1 in rax.
    RtlUnwindEx(establisherFrame, kzbt_guard_resume, record, reinterpret_cast<PVOID>(1),
                context, dispatch->HistoryTable);
    return ExceptionContinueSearch;  // not reached
}

asm(R"(
    .text
    .globl kzbt_guard_call
    .globl kzbt_guard_resume
    .def kzbt_guard_call; .scl 2; .type 32; .endef
    .seh_proc kzbt_guard_call
kzbt_guard_call:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    .seh_handler kzbt_guard_handler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    xorl %eax, %eax
kzbt_guard_resume:
    addq $32, %rsp
    popq %rbp
    retq
    .seh_endproc
)");

bool kzbt::RunGuarded(GuardBody body, void* context) {
    return kzbt_guard_call(body, context) == 0;
}

#elif defined(__i386__)

#include <intrin.h>

namespace {

// An exception registration record on the thread's FS:[0] chain, with the
// place to resume after an access violation.
struct GuardRegistration {
    GuardRegistration* previous;
    void* handler;
    void* resume[5];  // __builtin_setjmp buffer
};

extern "C" EXCEPTION_DISPOSITION __cdecl kzbt_guard_handler_x86(EXCEPTION_RECORD* record,
                                                                void* frame, CONTEXT* context,
                                                                void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    if (!kzbt::FilterException(record, context)) return ExceptionContinueSearch;
    // Let the inner frames' handlers see the unwind and take them off the
    // chain, then jump back into RunGuarded.
    RtlUnwind(frame, nullptr, record, nullptr);
    __builtin_longjmp(static_cast<GuardRegistration*>(frame)->resume, 1);
}

// What a C++ exception raises on the targets where it travels as a
// structured exception ("GCC" and a blank).
constexpr DWORD kCxxExceptionCode = 0x20474343;

// On this target C++ exceptions unwind by their own tables and never pass
// through the structured-exception handlers: the filter is called here, with
// a record made for the exception, so that it writes its dump as for any
// other exception that leaves a guarded body.
__attribute__((noinline)) void DumpCxxException() {
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    RtlCaptureContext(&context);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = kCxxExceptionCode;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = __builtin_return_address(0);
    kzbt::FilterException(&record, &context);
}

}  // namespace

bool kzbt::RunGuarded(GuardBody body, void* context) {
    GuardRegistration reg;
    reg.handler = reinterpret_cast<void*>(&kzbt_guard_handler_x86);
    reg.previous = reinterpret_cast<GuardRegistration*>(__readfsdword(0));
    if (__builtin_setjmp(reg.resume)) {
        __writefsdword(0, reinterpret_cast<DWORD>(reg.previous));
        return false;
    }
    __writefsdword(0, reinterpret_cast<DWORD>(&reg));
    try {
        body(context);
    } catch (...) {
        // The record must leave the chain with its frame: left there, it
        // would point the thread's next structured exception at a dead
        // frame.
        __writefsdword(0, reinterpret_cast<DWORD>(reg.previous));
        DumpCxxException();
        throw;
    }
    __writefsdword(0, reinterpret_cast<DWORD>(reg.previous));
    return true;
}

#else
#error "the fault guard supports x86_64 and i686"
#endif
