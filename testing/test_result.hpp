// The start and the end of a test program's main under tools/wine-run.
#pragma once

namespace kztest {

// Writes `result` (the program's exit code) to the file tools/wine-run
// names in KZ_RESULT_FILE, after flushing the output, and gives it back.
// Wine 8.0 can hang inside a process's own exit, on a lock in ntdll that a
// thread which is already gone still holds, before any DLL hears of the
// exit; with the result on disk, wine-run ends such a process after a grace
// period and keeps its result.
int report_result(int result);

// The first step of a test program's main: marks, beside the result file,
// that the program began. wine-run runs a program that ended without this
// mark (one that Wine failed to start) once more.
void report_started();

}  // namespace kztest
