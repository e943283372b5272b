// A test program for tools/wine-run's handling of results. It adds a line
// to LOG each time it starts, then:
//   result_probe LOG exit N     ends with status N before marking its start
//   result_probe LOG began N    marks its start, ends with status N and no result
//   result_probe LOG result N   marks its start and hands N over as its result
//   result_probe LOG crash N    marks its start and raises exception 0xE00000NN,
//                               which nothing handles
//   result_probe LOG version N  marks its start, prints the Windows version it
//                               is told ("MAJOR.MINOR.BUILD PLATFORM CSD") and
//                               hands N over as its result
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test_result.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: result_probe LOG exit|began|result|crash|version N\n");
        return 2;
    }
    if (FILE* log = std::fopen(argv[1], "a")) {
        std::fprintf(log, "%s\n", argv[2]);
        std::fclose(log);
    }
    const int n = std::atoi(argv[3]);
    // ExitProcess: no code of the C runtime runs after the decision, as in a
    // program that Wine ends under its feet
    if (std::strcmp(argv[2], "exit") == 0) ExitProcess(n);
    kztest::report_started();
    if (std::strcmp(argv[2], "began") == 0) ExitProcess(n);
    if (std::strcmp(argv[2], "crash") == 0) RaiseException(0xE0000000u | (n & 0xff), 0, 0, nullptr);
    if (std::strcmp(argv[2], "version") == 0) {
        OSVERSIONINFOA v = {};
        v.dwOSVersionInfoSize = sizeof v;
        if (!GetVersionExA(&v)) return kztest::report_result(3);
        std::printf("%lu.%lu.%lu %lu %s\n", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber,
                    v.dwPlatformId, v.szCSDVersion);
        std::fflush(stdout);
    }
    return kztest::report_result(n);
}
