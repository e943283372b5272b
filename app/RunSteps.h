// Window-free steps of the download run that the main dialog and its
// download thread share: the start of the download thread, and what the
// end of the current file leads to.
#pragma once

#include <cstdint>
#include <functional>

#include "DownloadRecords.h"

// How the run starts a thread: _beginthread's shape. The program passes
// _beginthread itself; tests pass one that refuses.
using BeginThreadFunction = uintptr_t (*)(void(__cdecl*)(void*), unsigned, void*);

// Starts body(argument) on a thread of its own (default stack size)
// through `begin`. False, with an error line in the log, when no thread
// was made (_beginthread then gives -1): the caller must hand the start
// and browse buttons back, or the run could never be tried again.
bool StartRunThread(BeginThreadFunction begin, void(__cdecl* body)(void*), void* argument);

// The current file (index startedCount - 1) has ended well: books it as
// done and, when another file is due, wakes the download thread with
// `wakeNextFile` (empty when the package has no next-file event). True
// when it was the last file and the run is complete.
//
// The count of started files is taken once, before the thread is woken:
// the woken thread raises it as soon as it has added the next file, and
// read after that the start of the last file would look like the end of
// the run.
bool EndCurrentFile(DownloadFileList& files, const std::function<void()>& wakeNextFile);
