// Extraction of a zip archive into a folder through minizip.
#pragma once

#include <windows.h>

#include <string>

#include <unzip.h>

// Extracts every entry of the archive `zipPath` below `targetFolder`
// (created when missing; only that one level). Returns 1 when every entry
// was extracted (or there is none), 0 otherwise; entries extracted before a
// failure stay on disk. Entry names that would reach outside the target
// folder are refused and fail the extraction. Once the optional event
// `stop` is set, the extraction ends after the block it is writing, with 0.
int ExtractZipToFolder(const std::wstring& zipPath, const std::wstring& targetFolder,
                       HANDLE stop = nullptr);

// Extracts the entry at which `archive` stands below `targetPrefix` (a
// folder path ending in a backslash, or empty). Returns 1 or 0.
int ExtractCurrentZipEntry(unzFile archive, const std::wstring& targetPrefix,
                           HANDLE stop = nullptr);

// True when an entry name, split at '/' and '\\', stays below the folder it
// is extracted into: it does not begin with a separator or a drive letter
// and no segment is a parent step.
bool IsSafeZipEntryName(const std::wstring& name);
