// Window-free steps of the download run that the main dialog and its
// download thread share: what the end of the current file leads to.
#pragma once

#include <functional>

#include "DownloadRecords.h"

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
