// Narrow and wide printf with the Windows rules the driver's texts rely on.
//
// One engine serves both widths. In a wide format %s and %c take wide arguments and %S, %C narrow
// ones; in a narrow format the reverse. %hs/%hc are always narrow, %ls/%lc/%ws/%wc always wide;
// the other width is converted (narrow text is UTF-8). A NULL string prints "(null)". %p prints 16
// upper-case hex digits. Length prefixes: hh, h, l (32 bits, as on Windows), ll, I64, I32, I and
// z/j/t (pointer size), L (long double). Flags - + space # 0, width and precision (also *).
// %n and unknown conversions make the call fail.
//
// Every call here copies its va_list before reading it, so one argument list may be counted and
// then formatted, as Windows callers do.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "platform/text.h"
#include "platform/types.h"

// Length counting: the formatted length without terminator, or -1 for a NULL or bad format.
int _vscprintf(const char* fmt, va_list args);
int _vscwprintf(const WCHAR* fmt, va_list args);

// Counted forms: write at most count characters (or, with _TRUNCATE, as many as fit in size - 1)
// and always NUL-terminate. Return the length written, or -1 when the output was cut. When count
// characters do not fit in size, or on bad arguments, the buffer holds "" and -1 is returned
// (errno ERANGE or EINVAL).
int vsnprintf_s(char* buf, std::size_t size, std::size_t count, const char* fmt, va_list args);
int _vsnprintf_s(char* buf, std::size_t size, std::size_t count, const char* fmt, va_list args);
int _snwprintf_s(WCHAR* buf, std::size_t size, std::size_t count, const WCHAR* fmt, ...);

// Whole forms: the output must fit in size with its terminator; otherwise the buffer holds "" and
// -1 is returned (errno ERANGE). Return the length written.
int vswprintf_s(WCHAR* buf, std::size_t size, const WCHAR* fmt, va_list args);
int swprintf_s(WCHAR* buf, std::size_t size, const WCHAR* fmt, ...);

template <std::size_t N> int swprintf_s(WCHAR (&buf)[N], const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = vswprintf_s(buf, N, fmt, args);
    va_end(args);
    return n;
}

// Standard output with a wide format; the text is written as UTF-8. Returns the characters
// formatted or -1.
int wprintf(const WCHAR* fmt, ...);
int vwprintf(const WCHAR* fmt, va_list args);

namespace platform {

// The formatted text, or an empty string for a NULL or bad format.
std::string FormatV(const char* fmt, va_list args);
std::string Format(const char* fmt, ...);

} // namespace platform
