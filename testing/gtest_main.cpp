// main of the test programs: GoogleTest's, with the result handed to
// tools/wine-run (see test_result.hpp).
#include <windows.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "test_result.hpp"

namespace {

// A test program that crashes would otherwise end without a word: its
// buffered output is lost and Wine, with its debug channels off, says
// nothing. Says which exception, where, and flushes what the tests printed,
// then ends the process.
LONG WINAPI report_crash(EXCEPTION_POINTERS* info) {
    std::fflush(stdout);
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    char module[MAX_PATH] = "?";
    HMODULE mod = nullptr;
    unsigned long long offset = reinterpret_cast<unsigned long long>(r->ExceptionAddress);
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                               | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(r->ExceptionAddress), &mod)
        && GetModuleFileNameA(mod, module, MAX_PATH) > 0) {
        offset -= reinterpret_cast<unsigned long long>(mod);
    }
    const char* base = std::strrchr(module, '\\');
    std::fprintf(stderr, "test program: unhandled exception 0x%08lx at %s+0x%llx\n",
                 static_cast<unsigned long>(r->ExceptionCode), base ? base + 1 : module, offset);
    std::fflush(stderr);
    // The process ends here with the exception's code. Handed on, the
    // exception would start Wine's debugger, which takes most of a minute
    // for a 64-bit program and does not come back for a 32-bit one: the
    // test would end only at its time limit.
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
    kztest::report_started();
    SetUnhandledExceptionFilter(report_crash);
    testing::InitGoogleTest(&argc, argv);
    return kztest::report_result(RUN_ALL_TESTS());
}
