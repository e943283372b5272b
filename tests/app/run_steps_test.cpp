// The run's steps that need no window: what the end of a file leads to
// (the next file or the end of the run), and the start of the download
// thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "DownloadRecords.h"
#include "RunSteps.h"

namespace {

TEST(RunSteps, EndOfAFile) {
    struct Case {
        const char* what;
        int fileCount;
        int startedCount;
        bool hasEvent;
        // the woken download thread adds the next file before the poll goes on
        bool threadAddsAtOnce;
        bool woken;
        bool complete;
    };
    const Case cases[] = {
        {"one file", 1, 1, false, false, false, true},
        {"first of three", 3, 1, true, false, true, false},
        {"second of three", 3, 2, true, false, true, false},
        {"second of three, the last one added at once", 3, 2, true, true, true, false},
        {"first of two, the last one added at once", 2, 1, true, true, true, false},
        {"last of three", 3, 3, true, false, false, true},
        {"no event to wake the thread with", 3, 2, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadFileList files;
        files.Init();
        files.fileCount = c.fileCount;
        files.startedCount = c.startedCount;
        int wakes = 0;
        std::function<void()> wake;
        if (c.hasEvent) {
            wake = [&] {
                ++wakes;
                if (c.threadAddsAtOnce) ++files.startedCount;
            };
        }
        EXPECT_EQ(c.complete, EndCurrentFile(files, wake));
        EXPECT_EQ(c.woken ? 1 : 0, wakes);
        EXPECT_EQ(c.startedCount, files.finishedCount);
        EXPECT_EQ(FILE_OK, files.status[c.startedCount - 1]);
        if (c.startedCount < kPackageFileSlots)
            EXPECT_EQ(FILE_NOT_STARTED, files.status[c.startedCount]);
    }
}

// What the stand-ins for _beginthread saw.
void* g_ranWith = nullptr;
int g_begun = 0;

void __cdecl Body(void* argument) { g_ranWith = argument; }

uintptr_t __cdecl RefusingBegin(void(__cdecl*)(void*), unsigned, void*) {
    ++g_begun;
    return static_cast<uintptr_t>(-1);
}

// Runs the body at once, as a thread that started and ended would.
uintptr_t __cdecl RunningBegin(void(__cdecl* body)(void*), unsigned stack, void* argument) {
    ++g_begun;
    EXPECT_EQ(0u, stack);
    body(argument);
    return 1;
}

TEST(RunSteps, StartOfTheDownloadThread) {
    int dialog = 0;
    g_ranWith = nullptr;
    g_begun = 0;
    EXPECT_FALSE(StartRunThread(RefusingBegin, Body, &dialog));
    EXPECT_EQ(1, g_begun);
    EXPECT_EQ(nullptr, g_ranWith);

    EXPECT_TRUE(StartRunThread(RunningBegin, Body, &dialog));
    EXPECT_EQ(2, g_begun);
    EXPECT_EQ(&dialog, g_ranWith);
}

}  // namespace
