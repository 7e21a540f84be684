// UTF-16 string calls and code-page conversion under their Windows names and rules.
// WCHAR is char16_t. Where glibc has a wchar_t function of the same name (wcslen, wcscmp, ...),
// these are C++ overloads on const WCHAR*. The "ANSI code page" of this layer is UTF-8.
#pragma once

#include <cerrno>
#include <cstddef>

#include "platform/types.h"

using errno_t = int;

// Count argument of the _s copy and format calls: take as much as fits and report truncation.
#define _TRUNCATE (static_cast<std::size_t>(-1))
// Result of a _s call that truncated its output under _TRUNCATE.
#define STRUNCATE 80

// Results of the StringCch calls.
#define STRSAFE_MAX_CCH 2147483647u
#define STRSAFE_E_INSUFFICIENT_BUFFER static_cast<HRESULT>(0x8007007A)
#define STRSAFE_E_INVALID_PARAMETER static_cast<HRESULT>(0x80070057)

#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004u
#endif

// Code pages. CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_UTF8 all mean UTF-8 here.
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Lengths. NULL has length 0 in the _s forms.
std::size_t wcslen(const WCHAR* s);
std::size_t wcsnlen(const WCHAR* s, std::size_t max);
std::size_t wcsnlen_s(const WCHAR* s, std::size_t max);
std::size_t strnlen_s(const char* s, std::size_t max);

// Comparison. The case-insensitive forms fold ASCII and Latin-1 letters to lower case.
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, std::size_t n);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, std::size_t n);
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, std::size_t n);

// Search.
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WCHAR* wcsrchr(WCHAR* s, WCHAR c);
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* find);
WCHAR* wcsstr(WCHAR* s, const WCHAR* find);

// Bounded copy and concatenation. size is the destination's size in characters, terminator
// included. Results: 0; EINVAL for a NULL destination, a size of 0 or a NULL source; ERANGE when
// the result does not fit (the destination then holds ""); STRUNCATE when count is _TRUNCATE and
// the result was cut to fit. When the destination is usable it is always NUL-terminated.
errno_t wcscpy_s(WCHAR* dst, std::size_t size, const WCHAR* src);
errno_t wcsncpy_s(WCHAR* dst, std::size_t size, const WCHAR* src, std::size_t count);
errno_t wcscat_s(WCHAR* dst, std::size_t size, const WCHAR* src);
errno_t wcsncat_s(WCHAR* dst, std::size_t size, const WCHAR* src, std::size_t count);
errno_t strcpy_s(char* dst, std::size_t size, const char* src);
errno_t strncpy_s(char* dst, std::size_t size, const char* src, std::size_t count);
errno_t strcat_s(char* dst, std::size_t size, const char* src);
errno_t strncat_s(char* dst, std::size_t size, const char* src, std::size_t count);

template <std::size_t N> errno_t wcscpy_s(WCHAR (&dst)[N], const WCHAR* src)
{
    return wcscpy_s(dst, N, src);
}
template <std::size_t N> errno_t wcsncpy_s(WCHAR (&dst)[N], const WCHAR* src, std::size_t count)
{
    return wcsncpy_s(dst, N, src, count);
}
template <std::size_t N> errno_t wcscat_s(WCHAR (&dst)[N], const WCHAR* src)
{
    return wcscat_s(dst, N, src);
}
template <std::size_t N> errno_t wcsncat_s(WCHAR (&dst)[N], const WCHAR* src, std::size_t count)
{
    return wcsncat_s(dst, N, src, count);
}
template <std::size_t N> errno_t strcpy_s(char (&dst)[N], const char* src)
{
    return strcpy_s(dst, N, src);
}
template <std::size_t N> errno_t strncpy_s(char (&dst)[N], const char* src, std::size_t count)
{
    return strncpy_s(dst, N, src, count);
}
template <std::size_t N> errno_t strcat_s(char (&dst)[N], const char* src)
{
    return strcat_s(dst, N, src);
}
template <std::size_t N> errno_t strncat_s(char (&dst)[N], const char* src, std::size_t count)
{
    return strncat_s(dst, N, src, count);
}

// The counted-buffer string calls. cch is the destination's size in characters (0 and more than
// STRSAFE_MAX_CCH are invalid). A result that does not fit is cut, NUL-terminated, and reported as
// STRSAFE_E_INSUFFICIENT_BUFFER. A NULL source is an invalid parameter.
HRESULT StringCchCopyW(LPWSTR dst, std::size_t cch, LPCWSTR src);
HRESULT StringCchCopyNW(LPWSTR dst, std::size_t cch, LPCWSTR src, std::size_t cchToCopy);
HRESULT StringCchCatW(LPWSTR dst, std::size_t cch, LPCWSTR src);
HRESULT StringCchCatNW(LPWSTR dst, std::size_t cch, LPCWSTR src, std::size_t cchToAppend);
HRESULT StringCchLengthW(LPCWSTR s, std::size_t cchMax, std::size_t* length);
HRESULT StringCchCopyA(LPSTR dst, std::size_t cch, LPCSTR src);
HRESULT StringCchCopyNA(LPSTR dst, std::size_t cch, LPCSTR src, std::size_t cchToCopy);
HRESULT StringCchCatA(LPSTR dst, std::size_t cch, LPCSTR src);
HRESULT StringCchCatNA(LPSTR dst, std::size_t cch, LPCSTR src, std::size_t cchToAppend);
HRESULT StringCchLengthA(LPCSTR s, std::size_t cchMax, std::size_t* length);

// Code-page conversion. A length of -1 means NUL-terminated input (the terminator is converted and
// counted); an output size of 0 asks for the size needed. Returns the number of units written (or
// needed), or 0 with GetLastError: ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS,
// ERROR_INSUFFICIENT_BUFFER, or ERROR_NO_UNICODE_TRANSLATION for malformed input when
// MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS is given (otherwise malformed input becomes U+FFFD).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstSize);
// defaultChar and usedDefaultChar must be NULL for CP_UTF8. For the ANSI code page, a lone
// surrogate becomes defaultChar (or U+FFFD) and sets *usedDefaultChar.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstSize,
                        LPCSTR defaultChar, BOOL* usedDefaultChar);
