// Small helpers shared by the application: the in-memory INI reader,
// custom resources, folders, version strings and code-page conversions.
#pragma once

#include <windows.h>

#include <string>

// True for the characters that end an INI line.
bool IsLineEnd(char c);

// The bytes of the custom resource `id` of type `type` in the executable,
// followed by a terminating zero, or NULL when there is no such resource.
// `size` (when given) receives the resource's size without the zero.
// The bytes stay valid until the process ends.
const char* LoadFileResource(UINT id, const char* type, DWORD* size);

// Looks up `key` in `section` of the INI text `text`. Returns 1 when found
// and fills the positions (byte indexes into `text`): the section name's
// start, the section body's start, the entry's start, the key's last
// character, the value's start and the value's end (exclusive). Every
// position is -1 when nothing is found. Any position pointer may be NULL.
int FindIniValue(const char* section, const char* key, const char* text,
                 int* sectionStart, int* bodyStart, int* entryStart,
                 int* keyEnd, int* valueStart, int* valueEnd);

// Copies the value of `key` in `section` of `text` into `out` (at most
// `outLen` - 1 bytes, then a terminator) and returns 1. When there is no
// such value, copies `defaultText` instead (when given; otherwise `out` is
// left alone) and returns 0.
int ReadIniValue(const char* section, const char* key, char* out, int outLen,
                 const char* defaultText, const char* text);

// Compares two dotted version strings: positive when `a` is newer than
// `b`, negative when older, 0 when equal or not comparable.
int CompareVersion(const std::wstring& a, const std::wstring& b);

// Makes sure the folder `path` exists (only its last component is created).
void CreateDirectoryIfMissing(const std::wstring& path);

// Whole-string conversions through a Windows code page; a failed or empty
// conversion gives an empty string.
std::wstring ToWide(const std::string& text, UINT codePage = CP_ACP);
std::string ToNarrow(const std::wstring& text, UINT codePage = CP_ACP);
