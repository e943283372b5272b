/*
 * Searches INI text held in memory, hands out zero-terminated copies of the executable's
 * resources, compares dotted versions, creates folders and converts strings between UTF-16 and a
 * code page. ReadIniValue rests on FindIniValue, which scans the text and reports byte positions
 * without changing it; CompareVersion leaves the arithmetic to PartDifference. The one state kept
 * between calls is LoadFileResource's map of copies, guarded by a mutex. Lookups and conversions
 * report failure by null, 0 or an empty string, while CreateDirectoryIfMissing only logs it.
 */
#include "common.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#ifndef GLOG_NO_ABBREVIATED_SEVERITIES
#define GLOG_NO_ABBREVIATED_SEVERITIES
#endif
#include <glog/logging.h>

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

const char* LoadFileResource(UINT id, const char* type, DWORD* size) {
    if (size) {
        *size = 0;
    }
    HRSRC info = FindResourceA(nullptr, MAKEINTRESOURCEA(id), type);
    const DWORD bytes = info ? SizeofResource(nullptr, info) : 0;
    if (size) {
        *size = bytes;
    }
    // The size is already stored here, so a failure further down leaves it set: the returned
    // pointer tells success, not the size.
    if (!info) {
        return nullptr;
    }
    HGLOBAL loaded = LoadResource(nullptr, info);
    if (!loaded) {
        return nullptr;
    }
    const char* data = static_cast<const char*>(LockResource(loaded));
    if (!data) {
        return nullptr;
    }
    // The resource image is read-only and nothing promises a zero after it:
    // callers get a terminated copy, made once per resource and kept for the
    // life of the process.
    static std::mutex lock;
    // Keyed by address and size. Map nodes do not move when others are added, so a pointer handed
    // out earlier stays valid as long as its entry is neither changed nor erased.
    static std::map<std::pair<const void*, DWORD>, std::vector<char>> copies;
    std::lock_guard<std::mutex> hold(lock);
    auto& copy = copies[{data, bytes}];
    // A finished copy holds at least the terminator, so empty means not filled yet, even for a
    // resource of zero bytes.
    if (copy.empty()) {
        copy.assign(data, data + bytes);
        copy.push_back('\0');
    }
    return copy.data();
}

namespace {

// std::isspace takes only unsigned char values or EOF, hence the cast. Bytes from 0x80 up are
// ruled out first, so the locale cannot turn part of a multi-byte character into a space.
bool IsIniSpace(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && std::isspace(u);
}

void SetIfGiven(int* out, int value) {
    if (out) {
        *out = value;
    }
}

}  // namespace

// Works by index on the raw bytes. With section "A" and key "k", the text "[A]\nk=12" gives
// section start 1, body and entry start 4, key end 4, value start 6 and value end 8.
int FindIniValue(const char* section, const char* key, const char* text,
                 int* sectionStart, int* bodyStart, int* entryStart,
                 int* keyEnd, int* valueStart, int* valueEnd) {
    int* outputs[] = {sectionStart, bodyStart, entryStart, keyEnd, valueStart, valueEnd};
    for (int* out : outputs) {
        SetIfGiven(out, -1);
    }
    if (!text || !text[0] || !section || !key) {
        return 0;
    }

    int pos = 0;
    while (text[pos]) {
        // A '[' opens a header only at the start of the text or right after a line end; inside a
        // value it is plain text.
        const bool atLineStart = pos == 0 || IsLineEnd(text[pos - 1]);
        if (!atLineStart || text[pos] != '[') {
            ++pos;
            continue;
        }
        // A header: its name runs up to the first ']' or the end of the text.
        const int nameStart = pos + 1;
        int nameEnd = nameStart;
        while (text[nameEnd] && text[nameEnd] != ']') {
            ++nameEnd;
        }
        const size_t nameLen = static_cast<size_t>(nameEnd - nameStart);
        if (std::strncmp(text + nameStart, section, nameLen) != 0) {
            // Resume just behind the '[', not behind the name: an unclosed name runs on over later
            // lines, and in "[X\n[A]" the header at index 3 would otherwise be jumped over.
            pos = nameStart;
            continue;
        }
        int body = text[nameEnd] ? nameEnd + 1 : nameEnd;
        // Line ends count as spaces too, so blank lines before the first entry are skipped along
        // with the header's own line end.
        while (IsIniSpace(text[body])) {
            ++body;
        }

        // Walk the body line by line.
        int line = body;
        while (text[line] && text[line] != '[') {
            int end = line;
            while (text[end] && !IsLineEnd(text[end])) {
                ++end;
            }
            if (text[line] != ';') {
                // Stops at the first '=', so the value may contain more of them. A line without
                // any leaves eq at end and is no entry.
                int eq = line;
                while (eq < end && text[eq] != '=') {
                    ++eq;
                }
                const size_t keyLen = static_cast<size_t>(eq - line);
                if (eq < end && keyLen > 0 && std::strncmp(key, text + line, keyLen) == 0) {
                    SetIfGiven(sectionStart, nameStart);
                    SetIfGiven(bodyStart, body);
                    SetIfGiven(entryStart, line);
                    SetIfGiven(keyEnd, eq - 1);
                    SetIfGiven(valueStart, eq + 1);
                    SetIfGiven(valueEnd, end);
                    return 1;
                }
            }
            // The next line starts after one line-end character ("\r\n" is a
            // line end followed by an empty line).
            line = text[end] ? end + 1 : end;
        }
        if (!text[line]) {
            return 0;
        }
        pos = line;  // a further header: it may match again
    }
    return 0;
}

// An entry with nothing after '=' counts as found: it gives an empty string and 1, not the
// default. A value too long is cut, so "12345" with outLen 4 is stored as "123".
int ReadIniValue(const char* section, const char* key, char* out, int outLen,
                 const char* defaultText, const char* text) {
    if (!out || outLen <= 0) {
        return 0;
    }
    int valueStart = -1;
    int valueEnd = -1;
    if (!text || !text[0] ||
        !FindIniValue(section, key, text, nullptr, nullptr, nullptr, nullptr,
                      &valueStart, &valueEnd)) {
        if (defaultText) {
            const size_t n = std::min(std::strlen(defaultText), static_cast<size_t>(outLen - 1));
            std::memcpy(out, defaultText, n);
            out[n] = '\0';
        }
        return 0;
    }
    // Clears the whole buffer, so outLen must not exceed its real size and out must not overlap
    // text. The default path above leaves the bytes behind its terminator untouched.
    std::memset(out, 0, static_cast<size_t>(outLen));
    const size_t n = std::min(static_cast<size_t>(valueEnd - valueStart),
                              static_cast<size_t>(outLen - 1));
    std::memcpy(out, text + valueStart, n);
    out[n] = '\0';
    return 1;
}

namespace {

// _wtoi stops at the first character that is no digit and gives 0 for an empty part. Subtracting
// in 64 bits avoids overflow: 2147483647 against -1 gives 2147483648, which is clamped to INT_MAX
// so the sign survives.
int PartDifference(const std::wstring& a, const std::wstring& b) {
    const long long d = static_cast<long long>(_wtoi(a.c_str())) - _wtoi(b.c_str());
    if (d > INT_MAX) {
        return INT_MAX;
    }
    if (d < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(d);
}

}  // namespace

// The dots of a set the number of steps, and the first part that differs decides. "1.2.10" against
// "1.2.9" finds 1-1 and 2-2 equal in the loop, then returns 10-9 = 1 from the last line. The
// result is a difference, so callers should test its sign, not compare it with 1 or -1.
int CompareVersion(const std::wstring& a, const std::wstring& b) {
    if (a.find(L'.') == std::wstring::npos) {
        return 0;
    }
    size_t aStart = 0;
    size_t bStart = 0;
    std::wstring bPart;
    for (size_t dot = a.find(L'.'); dot != std::wstring::npos; dot = a.find(L'.', aStart)) {
        const std::wstring aPart = a.substr(aStart, dot - aStart);
        aStart = dot + 1;
        const size_t bDot = b.find(L'.', bStart);
        if (bDot == std::wstring::npos) {
            // B has no further part: take its rest and read it again from
            // its beginning next time.
            bPart = bStart < b.size() ? b.substr(bStart) : std::wstring();
            bStart = 0;
        } else if (bDot != 0) {
            bPart = b.substr(bStart, bDot - bStart);
            bStart = bDot + 1;
        }
        if (const int d = PartDifference(aPart, bPart)) {
            return d;
        }
    }
    const std::wstring bRest = bStart < b.size() ? b.substr(bStart) : std::wstring();
    return PartDifference(a.substr(aStart), bRest);
}

void CreateDirectoryIfMissing(const std::wstring& path) {
    try {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(path.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            // A plain file of that name does not count: control falls through to CreateDirectoryW,
            // which then fails and is logged.
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                return;
            }
        }
        if (!CreateDirectoryW(path.c_str(), nullptr)) {
            LOG(ERROR) << "Create Directory Failed!";
        }
    } catch (...) {
        // Nothing is thrown to the caller, and no result tells of the failure.
        LOG(ERROR) << "Create Directory throw exception.";
    }
}

std::wstring ToWide(const std::string& text, UINT codePage) {
    // The API takes lengths as int, so longer text is refused before the cast below.
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
        return std::wstring();
    }
    const int inLen = static_cast<int>(text.size());
    // The first call only measures, the second fills. Passing the explicit length keeps embedded
    // zeros and leaves no terminator in the count: the two UTF-8 bytes of U+00E9 give n = 1.
    const int n = MultiByteToWideChar(codePage, 0, text.data(), inLen, nullptr, 0);
    if (n <= 0) {
        return std::wstring();
    }
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(codePage, 0, text.data(), inLen, &out[0], n) != n) {
        return std::wstring();
    }
    return out;
}

std::string ToNarrow(const std::wstring& text, UINT codePage) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
        return std::string();
    }
    const int inLen = static_cast<int>(text.size());
    // The last two arguments have to stay null, since the API refuses them for CP_UTF8. A
    // character the code page lacks is replaced by the system's default character instead of
    // failing the call.
    const int n = WideCharToMultiByte(codePage, 0, text.data(), inLen, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(codePage, 0, text.data(), inLen, &out[0], n, nullptr, nullptr) != n) {
        return std::string();
    }
    return out;
}
