/*
 * Pins down printf-style formatting by the Windows C runtime's rules, in which %s takes text of
 * the format string's own width and %S the other width. Small variadic wrappers turn their
 * arguments into a va_list for the counting and formatting calls, and tables pair the text
 * produced with the text expected. The truncation tests state a size smaller than the real buffer,
 * so the tail shows any overrun. A result of -1 stands for a bad format as well as for text that
 * was cut or did not fit.
 */
#include <gtest/gtest.h>

#include "platform/format.h"
#include "platform/utf.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <string>

namespace {

using platform::Format;
using platform::ToUtf8;

// Counts, then formats with the same argument list, as a logger sizing its buffer does.
int CountThenFormatV(std::u16string& out, const WCHAR* fmt, va_list args)
{
    // The list is handed on twice without va_copy. Where va_list is an array type, as on x86-64
    // Linux, a counting call that advanced the caller's list would leave the next call reading
    // past the arguments, so this relies on _vscwprintf leaving it unmoved.
    const int n = _vscwprintf(fmt, args);
    if (n >= 0) {
        // One unit more than counted, for the terminator; the resize below drops it again. A bad
        // format skips this block and leaves out as it was.
        out.assign(static_cast<size_t>(n) + 1, u'#');
        const int written = vswprintf_s(out.data(), out.size(), fmt, args);
        out.resize(written < 0 ? 0 : static_cast<size_t>(written));
    }
    return n;
}

int CountThenFormat(std::u16string& out, const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = CountThenFormatV(out, fmt, args);
    va_end(args);
    return n;
}

// The wide text of a format through the counting and formatting calls; "" for a bad format.
std::u16string FormatW(const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::u16string out;
    CountThenFormatV(out, fmt, args);
    va_end(args);
    return out;
}

// The length the counting calls give for a format and its arguments.
template <class C> int Count(const C* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n;
    if constexpr (sizeof(C) == 1)
        n = _vscprintf(fmt, args);
    else
        n = _vscwprintf(fmt, args);
    va_end(args);
    return n;
}

struct WideCase {
    const char* what;
    std::u16string got;
    std::u16string want;
};

struct NarrowCase {
    const char* what;
    std::string got;
    std::string want;
};

TEST(Format, WideFormatRules)
{
    const char unterminated[3] = {'a', 'b', 'c'}; // precision must stop the read
    const WCHAR unterminatedW[3] = {u'x', u'y', u'z'};
    // h forces narrow text, l and w force wide. Integers are cut to the size their prefix names:
    // 65535 as %hd is -1, 65537 as %hu leaves 1, and %lx keeps the low 32 bits of 0x100000002,
    // giving 2, since long has 32 bits on Windows. %p has 16 upper-case digits and no 0x of its
    // own.
    const WideCase cases[] = {
        {"%s takes wide", FormatW(u"[%s]", u"wide"), u"[wide]"},
        {"%S takes narrow", FormatW(u"[%S]", "narrow"), u"[narrow]"},
        {"%hs narrow", FormatW(u"%hs", "n"), u"n"},
        {"%ls wide", FormatW(u"%ls", u"w"), u"w"},
        {"%ws wide", FormatW(u"%ws", u"w"), u"w"},
        {"%S converts UTF-8", FormatW(u"%S", "\xC3\xA9\xE2\x82\xAC"), u"\u00E9\u20AC"},
        {"%c wide", FormatW(u"%c", u'\u20AC'), u"\u20AC"},
        {"%C narrow", FormatW(u"%C", 'b'), u"b"},
        {"%hc narrow", FormatW(u"%hc", 'h'), u"h"},
        {"%lc wide", FormatW(u"%lc", u'l'), u"l"},
        {"NULL %s", FormatW(u"%s", static_cast<const WCHAR*>(nullptr)), u"(null)"},
        {"NULL %S", FormatW(u"%S", static_cast<const char*>(nullptr)), u"(null)"},
        {"%p NULL", FormatW(u"0x%p", nullptr), u"0x0000000000000000"},
        {"%p upper hex", FormatW(u"%p", reinterpret_cast<void*>(0x12ab34cdULL)), u"0000000012AB34CD"},
        {"%p full width", FormatW(u"%p", reinterpret_cast<void*>(0xFEDCBA9876543210ULL)),
         u"FEDCBA9876543210"},
        {"%.4d", FormatW(u"%.4d", 88), u"0088"},
        {"%.4d wide number", FormatW(u"%.4d", 123456), u"123456"},
        {"%.2d", FormatW(u"%.2d", 7), u"07"},
        {"%.3d", FormatW(u"%.3d", 7), u"007"},
        {"%6d", FormatW(u"%6d", 1234), u"  1234"},
        {"%6d negative", FormatW(u"%6d", -12), u"   -12"},
        {"%-24s", FormatW(u"%-24s:", u"CreateDevice"), u"CreateDevice            :"},
        {"%5s", FormatW(u"%5s", u"warn"), u" warn"},
        {"%16s", FormatW(u"%16s", u"Device.c"), u"        Device.c"},
        {"%16s longer stays whole", FormatW(u"%16s", u"AVeryLongFileName.cpp"), u"AVeryLongFileName.cpp"},
        {"%#x", FormatW(u"%#x", 255), u"0xff"},
        {"%#X", FormatW(u"%#X", 255), u"0XFF"},
        {"%#x of 0", FormatW(u"%#x", 0), u"0"},
        {"%08X", FormatW(u"%08X", 0xBEEFu), u"0000BEEF"},
        {"%#010x", FormatW(u"%#010x", 0xBEEFu), u"0x0000beef"},
        {"%lld", FormatW(u"%lld", -5000000000LL), u"-5000000000"},
        {"%I64d", FormatW(u"%I64d", -5000000000LL), u"-5000000000"},
        {"%I64u", FormatW(u"%I64u", 18446744073709551615ULL), u"18446744073709551615"},
        {"%llx", FormatW(u"%llx", 0x123456789ULL), u"123456789"},
        {"%I32d", FormatW(u"%I32d", -7), u"-7"},
        {"%zu", FormatW(u"%zu", static_cast<size_t>(5000000000ULL)), u"5000000000"},
        {"%Iu", FormatW(u"%Iu", static_cast<size_t>(5000000000ULL)), u"5000000000"},
        {"%lu is 32-bit", FormatW(u"%lu", static_cast<DWORD>(4000000000u)), u"4000000000"},
        {"%lx reads 32 bits", FormatW(u"%lx", 0x100000002LL), u"2"},
        {"%hd", FormatW(u"%hd", 65535), u"-1"},
        {"%hu", FormatW(u"%hu", 65537), u"1"},
        {"%hhd", FormatW(u"%hhd", 257), u"1"},
        {"%u", FormatW(u"%u", -1), u"4294967295"},
        {"%i", FormatW(u"%i", -3), u"-3"},
        {"%o", FormatW(u"%o", 8), u"10"},
        {"%#o", FormatW(u"%#o", 8), u"010"},
        {"%+d", FormatW(u"%+d", 5), u"+5"},
        {"% d", FormatW(u"% d", 5), u" 5"},
        {"%05d", FormatW(u"%05d", -42), u"-0042"},
        {"%-5d", FormatW(u"%-5d|", 42), u"42   |"},
        {"%.0d of 0", FormatW(u"[%.0d]", 0), u"[]"},
        {"%*d", FormatW(u"%*d", 4, 7), u"   7"},
        {"%*d negative width", FormatW(u"%*d|", -4, 7), u"7   |"},
        {"%.*s", FormatW(u"%.*s", 3, u"abcdef"), u"abc"},
        {"%.3S unterminated", FormatW(u"%.3S", unterminated), u"abc"},
        {"%.3s unterminated", FormatW(u"%.3s", unterminatedW), u"xyz"},
        {"%f", FormatW(u"%f", 1.5), u"1.500000"},
        {"%.3f", FormatW(u"%.3f", 3.14159), u"3.142"},
        {"%8.2f", FormatW(u"%8.2f", -2.5), u"   -2.50"},
        {"%e", FormatW(u"%e", 12345.678), u"1.234568e+04"},
        {"%g", FormatW(u"%g", 0.0001), u"0.0001"},
        {"%%", FormatW(u"100%%"), u"100%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToUtf8(c.got), ToUtf8(c.want)) << c.what;
}

TEST(Format, NarrowFormatRules)
{
    // The same rules with the widths swapped: here %S and %C take wide text and write UTF-8, so
    // the single character U+00E9 becomes the two bytes C3 A9.
    const NarrowCase cases[] = {
        {"%s narrow", Format("[%s]", "narrow"), "[narrow]"},
        {"%S wide", Format("[%S]", u"wide"), "[wide]"},
        {"%S converts to UTF-8", Format("%S", u"\u00E9\u20AC"), "\xC3\xA9\xE2\x82\xAC"},
        {"%hs", Format("%hs", "n"), "n"},
        {"%ls", Format("%ls", u"w"), "w"},
        {"%ws", Format("%ws", u"w"), "w"},
        {"%c", Format("%c", 'a'), "a"},
        {"%C", Format("%C", u'\u00E9'), "\xC3\xA9"},
        {"%lc", Format("%lc", u'x'), "x"},
        {"NULL %s", Format("%s", static_cast<const char*>(nullptr)), "(null)"},
        {"NULL %S", Format("%S", static_cast<const WCHAR*>(nullptr)), "(null)"},
        {"%p", Format("0x%p", reinterpret_cast<void*>(0xabcULL)), "0x0000000000000ABC"},
        {"%p NULL", Format("%p", nullptr), "0000000000000000"},
        {"%d", Format("chipid: 0x%x, %d", 0x5811u, -1), "chipid: 0x5811, -1"},
        {"%ld", Format("%ld", static_cast<LONG>(-2)), "-2"},
        {"%I64x", Format("%I64X", 0xFFFFFFFFFFULL), "FFFFFFFFFF"},
        {"%.3f", Format("%.3f", 2.0), "2.000"},
        {"%-8s", Format("%-8s|", "ab"), "ab      |"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

// The log line prefix in its wide form, with wide %s arguments.
TEST(Format, LogPrefixLine)
{
    // Widths pad with spaces and precisions with zeros: Device.c, 8 long, gets 8 spaces in front,
    // CreateDevice, 12 long, gets 12 behind, and the 7 under %.3d becomes 007.
    const std::u16string line =
        FormatW(u"[pid:%6d][tid:%6d][%.2d-%.2d %.2d:%.2d:%.2d.%.3d][%5s][%16s][%-24s:%.4d] >> ", 1234, 56, 3,
                7, 9, 5, 1, 7, u"error", u"Device.c", u"CreateDevice", 88);
    EXPECT_EQ(ToUtf8(line),
              "[pid:  1234][tid:    56][03-07 09:05:01.007][error][        Device.c][CreateDevice            "
              ":0088] >> ");
}

TEST(Format, BadFormatsFail)
{
    int n = 0;
    // In turn: the refused %n, an unknown conversion, a percent sign with nothing after it, and a
    // width too large for an int.
    const char16_t* bad[] = {u"%n", u"%y", u"abc%", u"%99999999999d"};
    for (const auto* f : bad) {
        // Passing &n gives %n a real target, so a write through it would show in the check of n
        // below.
        EXPECT_EQ(Count(f, &n), -1) << ToUtf8(f);
        EXPECT_TRUE(FormatW(f, &n).empty()) << ToUtf8(f);
    }
    EXPECT_EQ(Count("%n", &n), -1);
    EXPECT_EQ(Count<char>(nullptr), -1);
    EXPECT_EQ(n, 0); // %n never writes

    WCHAR buf[8] = {u'x', 0};
    EXPECT_EQ(swprintf_s(buf, u"%n", &n), -1);
    EXPECT_EQ(buf[0], 0);
}

TEST(Format, LengthCountingEqualsFormattedLength)
{
    std::u16string out;
    // 35 is two units for w and the euro sign, two for n and its accented neighbour, 6, 16 and 5
    // for the padded number, the pointer and the float, plus four bars.
    EXPECT_EQ(CountThenFormat(out, u"%s|%S|%6d|%p|%.3f", u"w\u20AC", "n\xC3\xA9", 42, nullptr, 1.25), 35);
    EXPECT_EQ(ToUtf8(out), "w\xE2\x82\xAC|n\xC3\xA9|    42|0000000000000000|1.250");
    EXPECT_EQ(CountThenFormat(out, u""), 0);
    EXPECT_EQ(out, u"");
    // Narrow counting counts bytes: the wide euro sign becomes three UTF-8 bytes.
    EXPECT_EQ(Count("%S|%5s", u"\u20AC", "ab"), 9);
    // The same sign is one unit in wide counting. The 9 above is 3 bytes for it, 1 for the bar and
    // 5 for ab padded to its width.
    EXPECT_EQ(Count(u"%s", u"\u20AC"), 1);
}

// Wrappers that reach the va_list forms.
int VsnA(char* buf, size_t size, size_t count, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf_s(buf, size, count, fmt, args);
    va_end(args);
    return n;
}

int VsW(WCHAR* buf, size_t size, const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = vswprintf_s(buf, size, fmt, args);
    va_end(args);
    return n;
}

TEST(Format, WideTruncationRules)
{
    // Every call gets a size of 8, room for 7 units and the terminator. With _TRUNCATE, 0123456789
    // is cut to 0123456 and returns -1, while 1234567 just fits and returns 7. An explicit count
    // of 3 keeps abc. A count of 10 exceeds the buffer, so text that does not fit empties it and
    // sets ERANGE instead of being cut; the short abc still succeeds.
    struct Case {
        const char* what;
        // Captureless lambdas convert to this plain function pointer, so each row can carry its
        // own arguments while the loop supplies buffer and size.
        int (*call)(WCHAR* buf, size_t size);
        int result;
        std::u16string text;
        int err; // expected errno, 0 when not checked
    } cases[] = {
        {"_TRUNCATE fits", [](WCHAR* b, size_t s) { return _snwprintf_s(b, s, _TRUNCATE, u"%s", u"abc"); }, 3,
         u"abc", 0},
        {"_TRUNCATE exact", [](WCHAR* b, size_t s) { return _snwprintf_s(b, s, _TRUNCATE, u"1234567"); }, 7,
         u"1234567", 0},
        {"_TRUNCATE cuts",
         [](WCHAR* b, size_t s) { return _snwprintf_s(b, s, _TRUNCATE, u"%s", u"0123456789"); }, -1,
         u"0123456", 0},
        {"count cuts", [](WCHAR* b, size_t s) { return _snwprintf_s(b, s, 3, u"abcdef"); }, -1, u"abc", 0},
        {"count beyond size", [](WCHAR* b, size_t s) { return _snwprintf_s(b, s, 10, u"abcdefghij"); }, -1,
         u"", ERANGE},
        {"count beyond size, short text", [](WCHAR* b, size_t s) { return _snwprintf_s(b, s, 10, u"abc"); },
         3, u"abc", 0},
        {"_TRUNCATE cuts a number",
         [](WCHAR* b, size_t s) { return _snwprintf_s(b, s, _TRUNCATE, u"%d", 123456789); }, -1, u"1234567",
         0},
        {"vswprintf_s fits", [](WCHAR* b, size_t s) { return VsW(b, s, u"%S", "abcdefg"); }, 7, u"abcdefg",
         0},
        {"vswprintf_s too long", [](WCHAR* b, size_t s) { return VsW(b, s, u"abcdefgh"); }, -1, u"", ERANGE},
        {"swprintf_s too long", [](WCHAR* b, size_t s) { return swprintf_s(b, s, u"%d", 123456789); }, -1,
         u"", ERANGE},
    };
    for (const auto& c : cases) {
        // Twice the size the calls are told, filled with a marker: units 8 to 15 must still hold
        // it afterwards.
        WCHAR buf[16];
        std::fill(std::begin(buf), std::end(buf), u'~');
        // A successful call need not clear errno, so an old ERANGE could otherwise satisfy a later
        // row.
        errno = 0;
        EXPECT_EQ(c.call(buf, 8), c.result) << c.what;
        EXPECT_EQ(ToUtf8(buf), ToUtf8(c.text)) << c.what;
        if (c.err) {
            EXPECT_EQ(errno, c.err) << c.what;
        }
        for (size_t i = 8; i < 16; ++i)
            EXPECT_EQ(buf[i], u'~') << c.what << " wrote past the size at " << i;
    }
}

TEST(Format, NarrowTruncationRules)
{
    // A count of 8 in an 8-byte buffer leaves no byte for the terminator: abcdefgh needs 9, so the
    // result is an empty string and not a cut one. A count of 2 fits and keeps ab, again returning
    // -1.
    struct Case {
        const char* what;
        int (*call)(char* buf, size_t size);
        int result;
        std::string text;
    } cases[] = {
        {"vsnprintf_s _TRUNCATE cuts",
         [](char* b, size_t s) { return VsnA(b, s, _TRUNCATE, "%s", "0123456789"); }, -1, "0123456"},
        {"vsnprintf_s fits", [](char* b, size_t s) { return VsnA(b, s, _TRUNCATE, "%d", 42); }, 2, "42"},
        {"vsnprintf_s count beyond size", [](char* b, size_t s) { return VsnA(b, s, 8, "abcdefgh"); }, -1,
         ""},
        {"vsnprintf_s count cuts", [](char* b, size_t s) { return VsnA(b, s, 2, "%s", "abc"); }, -1, "ab"},
    };
    for (const auto& c : cases) {
        char buf[16];
        std::fill(std::begin(buf), std::end(buf), '~');
        EXPECT_EQ(c.call(buf, 8), c.result) << c.what;
        // Building a string from buf relies on the call having written a terminator, as the filler
        // contains no zero.
        EXPECT_EQ(std::string(buf), c.text) << c.what;
        for (size_t i = 8; i < 16; ++i)
            EXPECT_EQ(buf[i], '~') << c.what << " wrote past the size at " << i;
    }
}

TEST(Format, BadBuffersAreRefused)
{
    WCHAR w[4] = {u'x', 0};
    errno = 0;
    EXPECT_EQ(_snwprintf_s(nullptr, 4, _TRUNCATE, u"abc"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_snwprintf_s(w, 0, _TRUNCATE, u"abc"), -1);
    EXPECT_EQ(w[0], u'x'); // a size of 0 leaves the buffer alone
    // A null format fails with a usable buffer, so unlike a size of 0 there is room for a
    // terminator, and the buffer is emptied.
    EXPECT_EQ(_snwprintf_s(w, 4, _TRUNCATE, nullptr), -1);
    EXPECT_EQ(w[0], 0);
}

TEST(Format, ArrayFormsTakeTheArraySize)
{
    // No size is passed: the 6 comes from the array type. hello and its terminator fill it
    // exactly; hello! needs 7, and failing clears the text left by the call before.
    WCHAR w[6];
    EXPECT_EQ(swprintf_s(w, u"%s", u"hello"), 5);
    EXPECT_EQ(std::u16string(w), u"hello");
    EXPECT_EQ(swprintf_s(w, u"%s", u"hello!"), -1);
    EXPECT_EQ(std::u16string(w), u"");
}

} // namespace
