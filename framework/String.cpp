/*
 * Implements formatting, trimming, searching and editing on top of the std::wstring m_s. Positions
 * and lengths are int, with -1 for not found, and the slicing methods clamp out-of-range arguments
 * instead of letting substr throw.
 */
#include "String.h"

#include <cstdarg>
#include <cstdio>
#include <cwctype>

int CString::Compare(const wchar_t* other) const {
    return m_s.compare(other ? other : L"");
}

void CString::FormatV(const wchar_t* format, va_list args) {
    // The msvcrt functions, not the C99 ones: "%s" in a wide format is a
    // wide string here, as every caller of Format expects.
    va_list count;
    // Measuring consumes an argument list, so it works on a copy and leaves args for the real
    // output.
    va_copy(count, args);
    int length = _vscwprintf(format, count);
    va_end(count);
    if (length < 0) {
        m_s.clear();
        return;
    }
    // One extra place holds the terminator and is cut off again below: 42 under "%d" has length 2
    // and gets a buffer of 3.
    std::wstring out(static_cast<size_t>(length) + 1, L'\0');
    _vsnwprintf(&out[0], out.size(), format, args);
    out.resize(length);
    // Swapped in only after formatting, so an argument may point into this string's own text.
    m_s.swap(out);
}

void CString::Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::AppendFormat(const wchar_t* format, ...) {
    CString more;
    va_list args;
    va_start(args, format);
    more.FormatV(format, args);
    va_end(args);
    m_s += more.m_s;
}

CString& CString::TrimLeft() {
    size_t i = 0;
    while (i < m_s.size() && iswspace(m_s[i])) ++i;
    m_s.erase(0, i);
    return *this;
}

CString& CString::TrimRight() {
    size_t n = m_s.size();
    while (n > 0 && iswspace(m_s[n - 1])) --n;
    m_s.resize(n);
    return *this;
}

CString& CString::Trim() { return TrimRight().TrimLeft(); }

int CString::Find(wchar_t ch, int start) const {
    // A start equal to the length is allowed and simply finds no character.
    if (start < 0 || start > GetLength()) return -1;
    size_t at = m_s.find(ch, start);
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

int CString::Find(const wchar_t* sub, int start) const {
    if (!sub || start < 0 || start > GetLength()) return -1;
    size_t at = m_s.find(sub, start);
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(wchar_t ch) const {
    size_t at = m_s.rfind(ch);
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

CString CString::Left(int count) const {
    if (count <= 0) return CString();
    return CString(m_s.substr(0, count));
}

CString CString::Right(int count) const {
    if (count <= 0) return CString();
    // Without this return, the subtraction below would wrap around for a count above the length.
    if (count >= GetLength()) return *this;
    return CString(m_s.substr(m_s.size() - count));
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
    if (first < 0) first = 0;
    if (first >= GetLength() || count <= 0) return CString();
    return CString(m_s.substr(first, count));
}

int CString::Replace(const wchar_t* from, const wchar_t* to) {
    if (!from || !*from) return 0;
    std::wstring f(from), t(to ? to : L"");
    int n = 0;
    // The search resumes after the inserted text, so replacing "a" by "aa" in "aba" ends with
    // "aabaa" and returns 2.
    for (size_t at = m_s.find(f); at != std::wstring::npos; at = m_s.find(f, at + t.size())) {
        m_s.replace(at, f.size(), t);
        ++n;
    }
    return n;
}

wchar_t* CString::GetBuffer(int minLength) {
    // Grows but never shrinks the string; the added places are null characters, which
    // ReleaseBuffer then cuts off.
    if (minLength > GetLength()) m_s.resize(minLength);
    return &m_s[0];
}

void CString::ReleaseBuffer(int newLength) {
    // A negative length means up to the first null character, looking no further than the buffer.
    if (newLength < 0) newLength = static_cast<int>(wcsnlen(m_s.c_str(), m_s.size()));
    if (newLength > GetLength()) newLength = GetLength();
    m_s.resize(newLength);
}
