/*
 * Feeds literal strings to the wide-string helpers, the case-insensitive compare and
 * MultiByteToWideChar, and checks results, buffer contents and last-error codes. The conversion is
 * run with both CP_ACP and CP_UTF8, which must decode the same UTF-8 bytes alike but differ in the
 * flags they accept.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

#include <algorithm>
#include <string>

namespace {

// Compare functions promise only the sign of their result, so it is reduced to -1, 0 or 1.
int Sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(Text, LengthAndSearch)
{
    EXPECT_EQ(wcslen(u"abc"), 3u);
    EXPECT_EQ(wcslen(u""), 0u);

    const WCHAR* path = u"C:\\ProgramData\\Narvex\\Device.c";
    // Backslashes sit at offsets 2, 14 and 21; the last one is wanted.
    EXPECT_EQ(wcsrchr(path, u'\\'), path + 21);
}

TEST(Text, Compare)
{
    // Read as a signed char, 0xC3 would be negative and sort before "a"; as unsigned it is 195
    // against 97 and sorts after.
    struct Case {
        const char* what;
        int got;
        int want; // sign
    } cases[] = {
        {"_stricmp", _stricmp("TestIap", "TESTIAP"), 0},
        {"_stricmp differs", _stricmp("HT", "HU"), -1},
        {"_stricmp high bytes unsigned", _stricmp("\xC3", "a"), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sign(c.got), c.want) << c.what;
}

TEST(Text, MultiByteToWideChar)
{
    const char* text = "a\xC3\xA9\xF0\x9F\x98\x80"; // a, e-acute, a supplementary character
    const std::u16string want = {u'a', 0x00E9, 0xD83D, 0xDE00, 0};
    // The 7 bytes give 1 + 1 + 2 code units, and the terminator makes 5.
    for (UINT cp : {CP_ACP, CP_UTF8}) {
        EXPECT_EQ(MultiByteToWideChar(cp, 0, text, -1, nullptr, 0), 5) << cp; // terminator counted
        WCHAR buf[8];
        std::fill(std::begin(buf), std::end(buf), u'~');
        EXPECT_EQ(MultiByteToWideChar(cp, 0, text, -1, buf, 8), 5) << cp;
        EXPECT_EQ(std::u16string(buf, 5), want) << cp;
        EXPECT_EQ(MultiByteToWideChar(cp, 0, text, 3, buf, 8), 2) << cp; // no terminator added
        // Three bytes yield two units. The third slot still holds 0xD83D from the call before, so
        // no terminator was written.
        EXPECT_EQ(buf[2], 0xD83D) << cp;
    }

    // A dstSize of 0 passes a null buffer, which makes the call a size query. "abcd" needs 5 units
    // with its terminator, so 4 is too small.
    struct Error {
        const char* what;
        UINT cp;
        DWORD flags;
        const char* src;
        int srcLength;
        int dstSize;
        DWORD error;
    } errors[] = {
        {"buffer too small", CP_UTF8, 0, "abcd", -1, 4, ERROR_INSUFFICIENT_BUFFER},
        {"invalid input refused", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3", 2, 8, ERROR_NO_UNICODE_TRANSLATION},
        {"invalid input refused, size query", CP_ACP, MB_ERR_INVALID_CHARS, "\xED\xA0\x80", -1, 0,
         ERROR_NO_UNICODE_TRANSLATION},
        {"empty input", CP_UTF8, 0, "abc", 0, 8, ERROR_INVALID_PARAMETER},
        {"NULL input", CP_UTF8, 0, nullptr, -1, 8, ERROR_INVALID_PARAMETER},
        {"length below -1", CP_UTF8, 0, "abc", -2, 8, ERROR_INVALID_PARAMETER},
        {"unknown code page", 1252, 0, "abc", -1, 8, ERROR_INVALID_PARAMETER},
        {"bad flags for UTF-8", CP_UTF8, MB_PRECOMPOSED, "abc", -1, 8, ERROR_INVALID_FLAGS},
    };
    for (const auto& e : errors) {
        WCHAR buf[8];
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(
            MultiByteToWideChar(e.cp, e.flags, e.src, e.srcLength, e.dstSize ? buf : nullptr, e.dstSize), 0)
            << e.what;
        EXPECT_EQ(GetLastError(), e.error) << e.what;
    }

    // Without MB_ERR_INVALID_CHARS malformed bytes become U+FFFD.
    WCHAR buf[8];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0,
                                  "a\xFF"
                                  "b",
                                  3, buf, 8),
              3);
    EXPECT_EQ(std::u16string(buf, 3), (std::u16string{u'a', 0xFFFD, u'b'}));
    // CP_ACP accepts the flag that the table shows being refused for CP_UTF8.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "x", -1, buf, 8), 2);
}

} // namespace
