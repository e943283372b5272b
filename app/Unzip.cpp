#include "Unzip.h"

#include <windows.h>

#include <cstring>

#include "ScopeGuard.h"
#include "common.h"

namespace {

const unsigned kReadSize = 4096;
const unsigned kNameSize = 260;
const unsigned long kUtf8NameFlag = 0x800;

bool Stopped(HANDLE stop) {
    return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

bool IsSeparator(wchar_t c) {
    return c == L'/' || c == L'\\';
}

// A segment that Windows resolves to the parent folder: "..", and also ".."
// followed by further dots or spaces, which path normalisation trims away.
bool IsParentStep(const std::wstring& segment) {
    if (segment.size() < 2 || segment[0] != L'.' || segment[1] != L'.') {
        return false;
    }
    return segment.find_first_not_of(L". ") == std::wstring::npos;
}

// A segment that Windows opens as a device rather than a file: CON, PRN,
// AUX, NUL, COM1-COM9 and LPT1-LPT9 (and the superscript COM and LPT
// numbers), in any case, also with an extension ("nul.txt") or with
// trailing blanks and dots, which the name's stem is read without.
bool IsDeviceName(const std::wstring& segment) {
    std::wstring stem = segment.substr(0, segment.find_first_of(L".:"));
    const size_t end = stem.find_last_not_of(L" .");
    stem.erase(end == std::wstring::npos ? 0 : end + 1);
    for (wchar_t& c : stem) {
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
    }
    if (stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL") {
        return true;
    }
    if (stem.size() != 4 || (stem.compare(0, 3, L"COM") != 0 && stem.compare(0, 3, L"LPT") != 0)) {
        return false;
    }
    const wchar_t n = stem[3];
    return (n >= L'1' && n <= L'9') || n == L'\u00b9' || n == L'\u00b2' || n == L'\u00b3';
}

// minizip cannot open an archive that holds nothing but its end record (it
// takes an end record at offset 0 for a missing one). Such an archive is
// valid and empty: the end record, no entries, the comment to the end.
bool IsEmptyArchive(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    unsigned char record[22];
    DWORD got = 0;
    LARGE_INTEGER size;
    const bool read = GetFileSizeEx(h, &size) && size.QuadPart >= 22 &&
                      size.QuadPart <= 22 + 0xffff &&
                      ReadFile(h, record, sizeof(record), &got, nullptr) && got == sizeof(record);
    CloseHandle(h);
    if (!read) {
        return false;
    }
    auto u16 = [&](int at) { return record[at] | (record[at + 1] << 8); };
    static const unsigned char kEndSignature[] = {'P', 'K', 5, 6};
    for (int at = 4; at < 20; ++at) {
        if (record[at] != 0) {  // disk numbers, entry counts, directory size and offset
            return false;
        }
    }
    return std::memcmp(record, kEndSignature, 4) == 0 && 22 + u16(20) == size.QuadPart;
}

}  // namespace

bool IsSafeZipEntryName(const std::wstring& name) {
    if (name.empty()) {
        return true;
    }
    if (IsSeparator(name[0])) {
        return false;
    }
    const wchar_t d = name[0];
    const bool letter = (d >= L'A' && d <= L'Z') || (d >= L'a' && d <= L'z');
    if (name.size() >= 2 && name[1] == L':' && letter) {
        return false;
    }
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || IsSeparator(name[i])) {
            const std::wstring segment = name.substr(start, i - start);
            if (IsParentStep(segment) || IsDeviceName(segment)) {
                return false;
            }
            start = i + 1;
        }
    }
    return true;
}

int ExtractCurrentZipEntry(unzFile archive, const std::wstring& targetPrefix, HANDLE stop) {
    unz_file_info64 info;
    char rawName[kNameSize] = {};
    if (unzGetCurrentFileInfo64(archive, &info, rawName, kNameSize, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
        return 0;
    }
    // A name that did not fit the buffer would be cut: refuse it rather than
    // write a file under another name.
    if (info.size_filename >= kNameSize) {
        return 0;
    }
    if (unzOpenCurrentFile(archive) != UNZ_OK) {
        return 0;
    }
    QuietGuard<int (*)(unzFile), unzFile> entryGuard(unzCloseCurrentFile, archive);

    const std::string bytes(rawName, info.size_filename);
    const std::wstring name =
        ToWide(bytes, (info.flag & kUtf8NameFlag) ? CP_UTF8 : CP_ACP);
    if (!IsSafeZipEntryName(name)) {
        return 0;
    }

    std::wstring path = targetPrefix;
    size_t start = 0;
    std::wstring last;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size()) {
            last = name.substr(start);
            path += last;
        } else if (IsSeparator(name[i])) {
            path += name.substr(start, i - start);
            path += L'\\';
            CreateDirectoryW(path.c_str(), nullptr);
            start = i + 1;
        }
    }
    if (last.empty()) {
        return 1;  // a folder entry
    }

    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    QuietGuard<BOOL(WINAPI*)(HANDLE), HANDLE> fileGuard(CloseHandle, file);

    char buffer[kReadSize];
    for (;;) {
        if (Stopped(stop)) {
            return 0;
        }
        const int got = unzReadCurrentFile(archive, buffer, kReadSize);
        if (got < 0) {
            return 0;
        }
        if (got == 0) {
            break;
        }
        DWORD written = 0;
        if (!WriteFile(file, buffer, static_cast<DWORD>(got), &written, nullptr) ||
            written != static_cast<DWORD>(got)) {
            return 0;
        }
    }

    // The archive stores local time.
    FILETIME local;
    FILETIME utc;
    DosDateTimeToFileTime(HIWORD(info.dosDate), LOWORD(info.dosDate), &local);
    LocalFileTimeToFileTime(&local, &utc);
    SetFileTime(file, &utc, &utc, &utc);
    return 1;
}

int ExtractZipToFolder(const std::wstring& zipPath, const std::wstring& targetFolder,
                       HANDLE stop) {
    const std::string narrowPath = ToNarrow(zipPath, CP_ACP);
    unzFile archive = unzOpen(narrowPath.c_str());
    if (!archive) {
        if (IsEmptyArchive(zipPath)) {
            CreateDirectoryW(targetFolder.c_str(), nullptr);
            return 1;
        }
        return 0;
    }
    QuietGuard<int (*)(unzFile), unzFile> archiveGuard(unzClose, archive);

    unz_global_info64 global = {};
    unzGetGlobalInfo64(archive, &global);
    const ZPOS64_T count = global.number_entry;

    CreateDirectoryW(targetFolder.c_str(), nullptr);

    std::wstring prefix = targetFolder;
    if (!prefix.empty() && prefix.back() != L'\\') {
        prefix += L'\\';
    }
    if (count == 0) {
        return 1;
    }
    for (ZPOS64_T i = 0; i < count; ++i) {
        if (!ExtractCurrentZipEntry(archive, prefix, stop)) {
            return 0;
        }
        if (i + 1 < count && unzGoToNextFile(archive) != UNZ_OK) {
            return 0;
        }
    }
    return 1;
}
