#include "test_result.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kztest {

void report_started() {
    if (const char* path = std::getenv("KZ_RESULT_FILE")) {
        if (FILE* f = std::fopen((std::string(path) + ".started").c_str(), "w")) std::fclose(f);
    }
}

int report_result(int result) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (const char* path = std::getenv("KZ_RESULT_FILE")) {
        // written whole under another name first: wine-run reads the file
        // as soon as it appears
        const std::string tmp = std::string(path) + ".part";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%d\n", result);
            std::fclose(f);
            std::remove(path);
            std::rename(tmp.c_str(), path);
        }
    }
    return result;
}

}  // namespace kztest
