// A small program that stands for a downloaded new downloader in the
// update tests, which sign copies of it.
#include <cstdio>

int main() {
    std::puts("update sample");
    return 0;
}
