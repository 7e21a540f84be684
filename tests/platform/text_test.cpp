#include <gtest/gtest.h>

#include "platform/text.h"
#include "platform/utf.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

using platform::ToUtf8;

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(Text, LengthAndSearch)
{
    EXPECT_EQ(wcslen(u"abc"), 3u);
    EXPECT_EQ(wcslen(u""), 0u);
    EXPECT_EQ(wcsnlen(u"abcdef", 4), 4u);
    EXPECT_EQ(wcsnlen_s(nullptr, 4), 0u);
    EXPECT_EQ(strnlen_s("abc", 10), 3u);

    const WCHAR* path = u"C:\\ProgramData\\Narvex\\Device.c";
    EXPECT_EQ(wcsrchr(path, u'\\'), path + 21);
    EXPECT_EQ(wcschr(path, u'\\'), path + 2);
    EXPECT_EQ(wcschr(path, u'/'), nullptr);
    EXPECT_EQ(wcschr(path, u'\0'), path + wcslen(path));
    EXPECT_EQ(wcsstr(path, u"Narvex"), path + 15);
    EXPECT_EQ(wcsstr(path, u"narvex"), nullptr);
}

TEST(Text, Compare)
{
    struct Case {
        const char* what;
        int got;
        int want; // sign
    } cases[] = {
        {"wcscmp equal", wcscmp(u"abc", u"abc"), 0},
        {"wcscmp less", wcscmp(u"abc", u"abd"), -1},
        {"wcscmp prefix", wcscmp(u"ab", u"abc"), -1},
        {"wcscmp unsigned units", wcscmp(u"\uFFFF", u"a"), 1},
        {"wcsncmp stops at n", wcsncmp(u"abcX", u"abcY", 3), 0},
        {"_wcsicmp ASCII", _wcsicmp(u"USB\\VID_0BDA", u"usb\\vid_0bda"), 0},
        {"_wcsicmp Latin-1", _wcsicmp(u"\u00C4RGER", u"\u00E4rger"), 0},
        {"_wcsicmp folds to lower case", _wcsicmp(u"_", u"A"), -1},
        {"_wcsicmp differs", _wcsicmp(u"IAP", u"TESTIAP"), -1},
        {"_wcsnicmp prefix", _wcsnicmp(u"usb\\VID_1234", u"USB\\", 4), 0},
        {"_stricmp", _stricmp("TestIap", "TESTIAP"), 0},
        {"_stricmp differs", _stricmp("HT", "HU"), -1},
        {"_stricmp high bytes unsigned", _stricmp("\xC3", "a"), 1},
        {"_strnicmp", _strnicmp("iapX", "IAPY", 3), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sign(c.got), c.want) << c.what;
}

TEST(Text, SecureCopyAndConcatenate)
{
    struct Case {
        const char* what;
        errno_t (*call)(WCHAR* dst, size_t size);
        errno_t result;
        std::u16string text;
    } cases[] = {
        {"copy fits", [](WCHAR* d, size_t s) { return wcscpy_s(d, s, u"abcde"); }, 0, u"abcde"},
        {"copy too long", [](WCHAR* d, size_t s) { return wcscpy_s(d, s, u"abcdef"); }, ERANGE, u""},
        {"copy NULL source", [](WCHAR* d, size_t s) { return wcscpy_s(d, s, nullptr); }, EINVAL, u""},
        {"ncopy count", [](WCHAR* d, size_t s) { return wcsncpy_s(d, s, u"abcdef", 2); }, 0, u"ab"},
        {"ncopy count too big", [](WCHAR* d, size_t s) { return wcsncpy_s(d, s, u"abcdefgh", 7); }, ERANGE,
         u""},
        {"ncopy short source", [](WCHAR* d, size_t s) { return wcsncpy_s(d, s, u"ab", 100); }, 0, u"ab"},
        {"ncopy _TRUNCATE cuts", [](WCHAR* d, size_t s) { return wcsncpy_s(d, s, u"abcdefgh", _TRUNCATE); },
         STRUNCATE, u"abcde"},
        {"ncopy _TRUNCATE exact", [](WCHAR* d, size_t s) { return wcsncpy_s(d, s, u"abcde", _TRUNCATE); }, 0,
         u"abcde"},
        {"cat fits",
         [](WCHAR* d, size_t s) {
             wcscpy_s(d, s, u"ab");
             return wcscat_s(d, s, u"cde");
         },
         0, u"abcde"},
        {"cat too long",
         [](WCHAR* d, size_t s) {
             wcscpy_s(d, s, u"ab");
             return wcscat_s(d, s, u"cdef");
         },
         ERANGE, u""},
        {"ncat _TRUNCATE",
         [](WCHAR* d, size_t s) {
             wcscpy_s(d, s, u"ab");
             return wcsncat_s(d, s, u"cdefgh", _TRUNCATE);
         },
         STRUNCATE, u"abcde"},
        {"ncat count",
         [](WCHAR* d, size_t s) {
             wcscpy_s(d, s, u"ab");
             return wcsncat_s(d, s, u"cdefgh", 1);
         },
         0, u"abc"},
        {"cat unterminated destination",
         [](WCHAR* d, size_t s) {
             std::fill(d, d + s, u'z');
             return wcscat_s(d, s, u"a");
         },
         EINVAL, u""},
    };
    for (const auto& c : cases) {
        WCHAR buf[10];
        std::fill(std::begin(buf), std::end(buf), u'~');
        EXPECT_EQ(c.call(buf, 6), c.result) << c.what;
        EXPECT_EQ(ToUtf8(buf), ToUtf8(c.text)) << c.what;
        for (size_t i = 6; i < 10; ++i)
            EXPECT_EQ(buf[i], u'~') << c.what << " wrote past the size";
    }

    WCHAR w[4] = {u'x', 0};
    EXPECT_EQ(wcscpy_s(nullptr, 4, u"a"), EINVAL);
    EXPECT_EQ(wcscpy_s(w, 0, u"a"), EINVAL);
    EXPECT_EQ(w[0], u'x');
    EXPECT_EQ(wcscpy_s(w, u"abc"), 0); // array form takes the array's size
    EXPECT_EQ(wcscat_s(w, u"d"), ERANGE);

    char a[6];
    EXPECT_EQ(strcpy_s(a, "hello"), 0);
    EXPECT_EQ(strcpy_s(a, "hello!"), ERANGE);
    EXPECT_EQ(a[0], '\0');
    EXPECT_EQ(strncpy_s(a, "hello!", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::string(a), "hello");
    EXPECT_EQ(strncpy_s(a, "ab", 5), 0);
    EXPECT_EQ(strcat_s(a, "cd"), 0);
    EXPECT_EQ(strncat_s(a, "efgh", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::string(a), "abcde");
}

TEST(Text, CountedBufferCalls)
{
    struct Case {
        const char* what;
        HRESULT (*call)(WCHAR* dst, size_t cch);
        HRESULT result;
        std::u16string text;
    } cases[] = {
        {"copy fits", [](WCHAR* d, size_t c) { return StringCchCopyW(d, c, u"abcde"); }, S_OK, u"abcde"},
        {"copy cuts", [](WCHAR* d, size_t c) { return StringCchCopyW(d, c, u"abcdefgh"); },
         STRSAFE_E_INSUFFICIENT_BUFFER, u"abcde"},
        {"copyN", [](WCHAR* d, size_t c) { return StringCchCopyNW(d, c, u"abcdefgh", 3); }, S_OK, u"abc"},
        {"copyN cuts", [](WCHAR* d, size_t c) { return StringCchCopyNW(d, c, u"abcdefgh", 7); },
         STRSAFE_E_INSUFFICIENT_BUFFER, u"abcde"},
        {"copy NULL source", [](WCHAR* d, size_t c) { return StringCchCopyW(d, c, nullptr); },
         STRSAFE_E_INVALID_PARAMETER, u""},
        {"cat cuts",
         [](WCHAR* d, size_t c) {
             StringCchCopyW(d, c, u"abc");
             return StringCchCatW(d, c, u"defg");
         },
         STRSAFE_E_INSUFFICIENT_BUFFER, u"abcde"},
        {"catN",
         [](WCHAR* d, size_t c) {
             StringCchCopyW(d, c, u"abc");
             return StringCchCatNW(d, c, u"defg", 1);
         },
         S_OK, u"abcd"},
    };
    for (const auto& c : cases) {
        WCHAR buf[10];
        std::fill(std::begin(buf), std::end(buf), u'~');
        EXPECT_EQ(c.call(buf, 6), c.result) << c.what;
        EXPECT_EQ(ToUtf8(buf), ToUtf8(c.text)) << c.what;
        for (size_t i = 6; i < 10; ++i)
            EXPECT_EQ(buf[i], u'~') << c.what << " wrote past the size";
    }

    WCHAR w[4] = {u'x', 0};
    EXPECT_EQ(StringCchCopyW(w, 0, u"a"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(w[0], u'x');
    const WCHAR full[3] = {u'a', u'b', u'c'}; // no terminator within 3
    EXPECT_EQ(StringCchCatW(const_cast<WCHAR*>(full), 3, u"d"), STRSAFE_E_INVALID_PARAMETER);

    size_t len = 99;
    EXPECT_EQ(StringCchLengthW(u"abc", 10, &len), S_OK);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(StringCchLengthW(full, 3, &len), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(StringCchLengthW(nullptr, 3, &len), STRSAFE_E_INVALID_PARAMETER);

    char a[4];
    EXPECT_EQ(StringCchCopyA(a, 4, "abcd"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(a), "abc");
    EXPECT_EQ(StringCchLengthA("ab", 4, &len), S_OK);
    EXPECT_EQ(len, 2u);
}

TEST(Text, MultiByteToWideChar)
{
    const char* text = "a\xC3\xA9\xF0\x9F\x98\x80"; // a, e-acute, a supplementary character
    const std::u16string want = {u'a', 0x00E9, 0xD83D, 0xDE00, 0};
    for (UINT cp : {CP_ACP, CP_UTF8}) {
        EXPECT_EQ(MultiByteToWideChar(cp, 0, text, -1, nullptr, 0), 5) << cp; // terminator counted
        WCHAR buf[8];
        std::fill(std::begin(buf), std::end(buf), u'~');
        EXPECT_EQ(MultiByteToWideChar(cp, 0, text, -1, buf, 8), 5) << cp;
        EXPECT_EQ(std::u16string(buf, 5), want) << cp;
        EXPECT_EQ(MultiByteToWideChar(cp, 0, text, 3, buf, 8), 2) << cp; // no terminator added
        EXPECT_EQ(buf[2], 0xD83D) << cp;
    }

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
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "x", -1, buf, 8), 2);
}

TEST(Text, WideCharToMultiByte)
{
    const WCHAR text[] = {u'a', 0x00E9, 0xD83D, 0xDE00, 0};
    const std::string want = "a\xC3\xA9\xF0\x9F\x98\x80";
    for (UINT cp : {CP_ACP, CP_UTF8}) {
        EXPECT_EQ(WideCharToMultiByte(cp, 0, text, -1, nullptr, 0, nullptr, nullptr), 8) << cp;
        char buf[10];
        std::fill(std::begin(buf), std::end(buf), '~');
        EXPECT_EQ(WideCharToMultiByte(cp, 0, text, -1, buf, 10, nullptr, nullptr), 8) << cp;
        EXPECT_EQ(std::string(buf), want) << cp;
        EXPECT_EQ(WideCharToMultiByte(cp, 0, text, 2, buf, 10, nullptr, nullptr), 3) << cp;
    }

    const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
    struct Error {
        const char* what;
        UINT cp;
        DWORD flags;
        const WCHAR* src;
        int srcLength;
        int dstSize;
        const char* defaultChar;
        DWORD error;
    } errors[] = {
        {"buffer too small", CP_UTF8, 0, text, -1, 7, nullptr, ERROR_INSUFFICIENT_BUFFER},
        {"lone surrogate refused", CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, 8, nullptr,
         ERROR_NO_UNICODE_TRANSLATION},
        {"lone surrogate refused, size query", CP_ACP, WC_ERR_INVALID_CHARS, lone, 3, 0, nullptr,
         ERROR_NO_UNICODE_TRANSLATION},
        {"empty input", CP_UTF8, 0, text, 0, 8, nullptr, ERROR_INVALID_PARAMETER},
        {"NULL input", CP_UTF8, 0, nullptr, -1, 8, nullptr, ERROR_INVALID_PARAMETER},
        {"default char with UTF-8", CP_UTF8, 0, text, -1, 8, "?", ERROR_INVALID_PARAMETER},
        {"bad flags for UTF-8", CP_UTF8, WC_NO_BEST_FIT_CHARS, text, -1, 8, nullptr, ERROR_INVALID_FLAGS},
        {"unknown code page", 437, 0, text, -1, 8, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& e : errors) {
        char buf[8];
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WideCharToMultiByte(e.cp, e.flags, e.src, e.srcLength, e.dstSize ? buf : nullptr, e.dstSize,
                                      e.defaultChar, nullptr),
                  0)
            << e.what;
        EXPECT_EQ(GetLastError(), e.error) << e.what;
    }

    char buf[8];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, buf, 8, nullptr, nullptr), 6);
    EXPECT_EQ(std::string(buf), "a\xEF\xBF\xBD"
                                "b");
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, buf, 8, "?", &used), 4);
    EXPECT_EQ(std::string(buf), "a?b");
    EXPECT_EQ(used, TRUE);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, buf, 8, "?", &used), 8);
    EXPECT_EQ(used, FALSE);
}

} // namespace
