// UTF-16 string calls and code-page conversion under their Windows names and rules.
// WCHAR is char16_t. Where glibc has a wchar_t function of the same name (wcslen, wcsrchr), these
// are C++ overloads on const WCHAR*. The "ANSI code page" of this layer is UTF-8.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Count argument of the _s format calls: take as much as fits and report truncation.
#define _TRUNCATE (static_cast<std::size_t>(-1))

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

std::size_t wcslen(const WCHAR* s);

// Comparison that folds ASCII letters to lower case.
int _stricmp(const char* a, const char* b);

// The last occurrence of c (the terminator included), or NULL.
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WCHAR* wcsrchr(WCHAR* s, WCHAR c);

// Code-page conversion. A length of -1 means NUL-terminated input (the terminator is converted and
// counted); an output size of 0 asks for the size needed. Returns the number of units written (or
// needed), or 0 with GetLastError: ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS,
// ERROR_INSUFFICIENT_BUFFER, or ERROR_NO_UNICODE_TRANSLATION for malformed input when
// MB_ERR_INVALID_CHARS is given (otherwise malformed input becomes U+FFFD).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstSize);
