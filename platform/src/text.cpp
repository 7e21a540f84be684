/*
 * Provides Win32 and C runtime text functions on top of the UTF helpers in the platform namespace.
 * MultiByteToWideChar checks its arguments, decodes into a temporary UTF-16 string and copies it
 * out once its size is known to fit, so a failing call leaves the destination untouched. The ANSI
 * code pages it accepts are decoded as UTF-8 too. Failures go through one helper that sets the
 * last error and yields 0.
 */
#include "platform/text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/utf.h"

namespace {

// ASCII upper-case letters fold to lower case; everything else stays.
unsigned char Fold(char c)
{
    // Without this cast a byte such as 0xC3 could be negative where char is signed and would sort
    // below ASCII.
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 0x20) : u;
}

bool IsAnsi(UINT codePage)
{
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP;
}

int Fail(DWORD error)
{
    SetLastError(error);
    return 0;
}

} // namespace

std::size_t wcslen(const WCHAR* s)
{
    return platform::U16Len(s);
}

int _stricmp(const char* a, const char* b)
{
    for (std::size_t i = 0;; ++i) {
        const int x = Fold(a[i]);
        const int y = Fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
        // Equal bytes that are both zero end the loop; a shorter string differs at its terminator,
        // so "ab" sorts before "abc".
        if (x == 0) return 0;
    }
}

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c)
{
    const WCHAR* found = nullptr;
    for (;; ++s) {
        // Testing for a match before the terminator lets a search for 0 return the terminator's
        // address.
        if (*s == c) found = s;
        if (!*s) return found;
    }
}

WCHAR* wcsrchr(WCHAR* s, WCHAR c)
{
    // The cast to const selects the other overload; without it this function would call itself
    // endlessly.
    return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c));
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstSize)
{
    if (!src || srcLength == 0 || srcLength < -1 || dstSize < 0 || (dstSize > 0 && !dst))
        return Fail(ERROR_INVALID_PARAMETER);
    if (codePage == CP_UTF8) {
        if (flags & ~MB_ERR_INVALID_CHARS) return Fail(ERROR_INVALID_FLAGS);
    } else if (IsAnsi(codePage)) {
        if (flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // With -1 the terminator is converted and counted, so "abc" gives 4; an explicit length of 3
    // gives 3 and writes no terminator.
    const std::size_t n = srcLength == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLength);
    const std::string_view in(src, n);
    std::u16string out;
    if (!platform::Utf8ToUtf16(in, out)) {
        if (flags & MB_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        // Without the error flag, malformed input is decoded again from the start with replacement
        // characters.
        out = platform::ToUtf16(in);
    }
    if (out.size() > static_cast<std::size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    // A destination size of 0 is a query for the required number of UTF-16 units.
    if (dstSize == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<std::size_t>(dstSize)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    out.copy(dst, out.size());
    return static_cast<int>(out.size());
}
