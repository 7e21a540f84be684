#include "platform/text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/utf.h"

namespace {

template <class C> std::size_t Length(const C* s, std::size_t max)
{
    std::size_t n = 0;
    if (s)
        while (n < max && s[n])
            ++n;
    return n;
}

// ASCII and Latin-1 upper-case letters fold to lower case; everything else stays.
char16_t Fold(char16_t c)
{
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
    return c;
}

unsigned char Fold(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 0x20) : u;
}

template <class C, bool IgnoreCase> int Compare(const C* a, const C* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        int x, y;
        if constexpr (IgnoreCase) {
            x = Fold(a[i]);
            y = Fold(b[i]);
        } else if constexpr (sizeof(C) == 1) {
            x = static_cast<unsigned char>(a[i]);
            y = static_cast<unsigned char>(b[i]);
        } else {
            x = a[i];
            y = b[i];
        }
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

// Copies up to count characters of src (count == _TRUNCATE: as many as fit) to dst.
template <class C> errno_t CopyN(C* dst, std::size_t size, const C* src, std::size_t count)
{
    if (!dst || size == 0) return EINVAL;
    if (!src) {
        dst[0] = C(0);
        return count == 0 ? 0 : EINVAL;
    }
    if (count == _TRUNCATE) {
        const std::size_t n = Length(src, size - 1);
        std::memmove(dst, src, n * sizeof(C));
        dst[n] = C(0);
        return src[n] ? STRUNCATE : 0;
    }
    const std::size_t n = Length(src, count);
    if (n >= size) {
        dst[0] = C(0);
        return ERANGE;
    }
    std::memmove(dst, src, n * sizeof(C));
    dst[n] = C(0);
    return 0;
}

// Appends up to count characters of src to the string in dst.
template <class C> errno_t CatN(C* dst, std::size_t size, const C* src, std::size_t count)
{
    if (!dst || size == 0) return EINVAL;
    const std::size_t used = Length(dst, size);
    if (used == size) { // not terminated within its size
        dst[0] = C(0);
        return EINVAL;
    }
    if (!src) {
        if (count == 0) return 0;
        dst[0] = C(0);
        return EINVAL;
    }
    const errno_t r = CopyN(dst + used, size - used, src, count);
    if (r == ERANGE) dst[0] = C(0);
    return r;
}

template <class C> HRESULT CchCopyN(C* dst, std::size_t cch, const C* src, std::size_t count)
{
    if (cch == 0 || cch > STRSAFE_MAX_CCH || !dst || count > STRSAFE_MAX_CCH || !src) {
        if (dst && cch != 0) dst[0] = C(0);
        return STRSAFE_E_INVALID_PARAMETER;
    }
    const std::size_t want = Length(src, count);
    const std::size_t n = want < cch ? want : cch - 1;
    std::memmove(dst, src, n * sizeof(C));
    dst[n] = C(0);
    return n < want ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

template <class C> HRESULT CchCatN(C* dst, std::size_t cch, const C* src, std::size_t count)
{
    if (cch == 0 || cch > STRSAFE_MAX_CCH || !dst || count > STRSAFE_MAX_CCH || !src)
        return STRSAFE_E_INVALID_PARAMETER;
    const std::size_t used = Length(dst, cch);
    if (used == cch) return STRSAFE_E_INVALID_PARAMETER; // destination not terminated
    return CchCopyN(dst + used, cch - used, src, count);
}

template <class C> HRESULT CchLength(const C* s, std::size_t cchMax, std::size_t* length)
{
    if (!s || cchMax > STRSAFE_MAX_CCH) {
        if (length) *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    const std::size_t n = Length(s, cchMax);
    if (n == cchMax) {
        if (length) *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (length) *length = n;
    return S_OK;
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

std::size_t wcsnlen(const WCHAR* s, std::size_t max)
{
    return Length(s, max);
}

std::size_t wcsnlen_s(const WCHAR* s, std::size_t max)
{
    return Length(s, max);
}

std::size_t strnlen_s(const char* s, std::size_t max)
{
    return Length(s, max);
}

int wcscmp(const WCHAR* a, const WCHAR* b)
{
    return Compare<WCHAR, false>(a, b, SIZE_MAX);
}

int wcsncmp(const WCHAR* a, const WCHAR* b, std::size_t n)
{
    return Compare<WCHAR, false>(a, b, n);
}

int _wcsicmp(const WCHAR* a, const WCHAR* b)
{
    return Compare<WCHAR, true>(a, b, SIZE_MAX);
}

int _wcsnicmp(const WCHAR* a, const WCHAR* b, std::size_t n)
{
    return Compare<WCHAR, true>(a, b, n);
}

int _stricmp(const char* a, const char* b)
{
    return Compare<char, true>(a, b, SIZE_MAX);
}

int _strnicmp(const char* a, const char* b, std::size_t n)
{
    return Compare<char, true>(a, b, n);
}

const WCHAR* wcschr(const WCHAR* s, WCHAR c)
{
    for (;; ++s) {
        if (*s == c) return s;
        if (!*s) return nullptr;
    }
}

WCHAR* wcschr(WCHAR* s, WCHAR c)
{
    return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c));
}

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c)
{
    const WCHAR* found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (!*s) return found;
    }
}

WCHAR* wcsrchr(WCHAR* s, WCHAR c)
{
    return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c));
}

const WCHAR* wcsstr(const WCHAR* s, const WCHAR* find)
{
    const std::u16string_view hay(s);
    const std::size_t at = hay.find(std::u16string_view(find));
    return at == std::u16string_view::npos ? nullptr : s + at;
}

WCHAR* wcsstr(WCHAR* s, const WCHAR* find)
{
    return const_cast<WCHAR*>(wcsstr(static_cast<const WCHAR*>(s), find));
}

errno_t wcscpy_s(WCHAR* dst, std::size_t size, const WCHAR* src)
{
    if (dst && size && !src) {
        dst[0] = 0;
        return EINVAL;
    }
    return CopyN(dst, size, src, SIZE_MAX - 1);
}

errno_t wcsncpy_s(WCHAR* dst, std::size_t size, const WCHAR* src, std::size_t count)
{
    return CopyN(dst, size, src, count);
}

errno_t wcscat_s(WCHAR* dst, std::size_t size, const WCHAR* src)
{
    return CatN(dst, size, src, SIZE_MAX - 1);
}

errno_t wcsncat_s(WCHAR* dst, std::size_t size, const WCHAR* src, std::size_t count)
{
    return CatN(dst, size, src, count);
}

errno_t strcpy_s(char* dst, std::size_t size, const char* src)
{
    if (dst && size && !src) {
        dst[0] = 0;
        return EINVAL;
    }
    return CopyN(dst, size, src, SIZE_MAX - 1);
}

errno_t strncpy_s(char* dst, std::size_t size, const char* src, std::size_t count)
{
    return CopyN(dst, size, src, count);
}

errno_t strcat_s(char* dst, std::size_t size, const char* src)
{
    return CatN(dst, size, src, SIZE_MAX - 1);
}

errno_t strncat_s(char* dst, std::size_t size, const char* src, std::size_t count)
{
    return CatN(dst, size, src, count);
}

HRESULT StringCchCopyW(LPWSTR dst, std::size_t cch, LPCWSTR src)
{
    return CchCopyN(dst, cch, src, STRSAFE_MAX_CCH);
}

HRESULT StringCchCopyNW(LPWSTR dst, std::size_t cch, LPCWSTR src, std::size_t cchToCopy)
{
    return CchCopyN(dst, cch, src, cchToCopy);
}

HRESULT StringCchCatW(LPWSTR dst, std::size_t cch, LPCWSTR src)
{
    return CchCatN(dst, cch, src, STRSAFE_MAX_CCH);
}

HRESULT StringCchCatNW(LPWSTR dst, std::size_t cch, LPCWSTR src, std::size_t cchToAppend)
{
    return CchCatN(dst, cch, src, cchToAppend);
}

HRESULT StringCchLengthW(LPCWSTR s, std::size_t cchMax, std::size_t* length)
{
    return CchLength(s, cchMax, length);
}

HRESULT StringCchCopyA(LPSTR dst, std::size_t cch, LPCSTR src)
{
    return CchCopyN(dst, cch, src, STRSAFE_MAX_CCH);
}

HRESULT StringCchCopyNA(LPSTR dst, std::size_t cch, LPCSTR src, std::size_t cchToCopy)
{
    return CchCopyN(dst, cch, src, cchToCopy);
}

HRESULT StringCchCatA(LPSTR dst, std::size_t cch, LPCSTR src)
{
    return CchCatN(dst, cch, src, STRSAFE_MAX_CCH);
}

HRESULT StringCchCatNA(LPSTR dst, std::size_t cch, LPCSTR src, std::size_t cchToAppend)
{
    return CchCatN(dst, cch, src, cchToAppend);
}

HRESULT StringCchLengthA(LPCSTR s, std::size_t cchMax, std::size_t* length)
{
    return CchLength(s, cchMax, length);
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
    const std::size_t n = srcLength == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLength);
    const std::string_view in(src, n);
    std::u16string out;
    if (!platform::Utf8ToUtf16(in, out)) {
        if (flags & MB_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        out = platform::ToUtf16(in);
    }
    if (out.size() > static_cast<std::size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    if (dstSize == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<std::size_t>(dstSize)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    out.copy(dst, out.size());
    return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstSize,
                        LPCSTR defaultChar, BOOL* usedDefaultChar)
{
    if (!src || srcLength == 0 || srcLength < -1 || dstSize < 0 || (dstSize > 0 && !dst))
        return Fail(ERROR_INVALID_PARAMETER);
    if (codePage == CP_UTF8) {
        if (flags & ~WC_ERR_INVALID_CHARS) return Fail(ERROR_INVALID_FLAGS);
        if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
    } else if (IsAnsi(codePage)) {
        if (flags & ~(WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS)) return Fail(ERROR_INVALID_FLAGS);
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::size_t n = srcLength == -1 ? platform::U16Len(src) + 1 : static_cast<std::size_t>(srcLength);
    std::string out;
    out.reserve(n);
    bool usedDefault = false;
    for (std::size_t i = 0; i < n;) {
        char32_t cp;
        if (!platform::DecodeUtf16(std::u16string_view(src, n), i, cp)) {
            if (flags & WC_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
            usedDefault = true;
            if (defaultChar) {
                out += defaultChar;
                continue;
            }
            cp = 0xFFFD;
        }
        platform::AppendUtf8(out, cp);
    }
    if (out.size() > static_cast<std::size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    if (dstSize > 0) {
        if (out.size() > static_cast<std::size_t>(dstSize)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        out.copy(dst, out.size());
    }
    if (usedDefaultChar) *usedDefaultChar = usedDefault ? TRUE : FALSE;
    return static_cast<int>(out.size());
}
