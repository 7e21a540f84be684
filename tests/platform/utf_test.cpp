/*
 * Checks the strict UTF-8 and UTF-16 converters, which report malformed input by returning false,
 * against the lenient ones, which substitute U+FFFD, and checks that the last error belongs to its
 * thread.
 */
#include <gtest/gtest.h>

#include "platform/types.h"
#include "platform/utf.h"

#include <thread>

namespace {

TEST(Utf, RoundTripsBmpAndSupplementary)
{
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a, e-acute, euro, emoji
    std::u16string w;
    ASSERT_TRUE(platform::Utf8ToUtf16(s, w));
    EXPECT_EQ(w, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
    std::string back;
    ASSERT_TRUE(platform::Utf16ToUtf8(w, back));
    EXPECT_EQ(back, s);
}

TEST(Utf, StrictRefusesMalformedLenientReplaces)
{
    // In order: a lead byte cut short, a stray continuation byte, an overlong form, an encoded
    // surrogate, and a value above U+10FFFF.
    struct Case {
        std::string in;
    } cases[] = {{"\xC3"}, {"\x80"}, {"\xC0\xAF"}, {"\xED\xA0\x80"}, {"\xF4\x90\x80\x80"}};
    for (const auto& c : cases) {
        std::u16string w;
        EXPECT_FALSE(platform::Utf8ToUtf16(c.in, w)) << c.in.size();
        EXPECT_NE(platform::ToUtf16(c.in).find(u'\xFFFD'), std::u16string::npos);
    }
    std::string out;
    EXPECT_FALSE(platform::Utf16ToUtf8(std::u16string{0xD800}, out));
    EXPECT_FALSE(platform::Utf16ToUtf8(std::u16string{0xDC00, u'a'}, out));
    // Only the unpaired surrogate is replaced; the letter after it survives.
    EXPECT_EQ(platform::ToUtf8(std::u16string{0xD800, u'a'}), "\xEF\xBF\xBD" "a");
}

TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    // Starts nonzero so that the expected zero must come from the new thread.
    DWORD other = 1;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

} // namespace
