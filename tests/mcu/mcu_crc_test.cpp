// The MCU CRC-32 family against the published check values.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>

#include "driver/DIRO/Mcu/McuCrc32.h"

namespace {

struct CrcCase {
    const char* input;
    UINT32 crc;
};

void PrintTo(const CrcCase& c, std::ostream* os)
{
    *os << "\"" << c.input << "\"";
}

class McuCrc32Values : public ::testing::TestWithParam<CrcCase> {};

// Every route (one shot, both incremental forms, and either form fed in two halves) gives the
// check value, stored in its own byte order.
TEST_P(McuCrc32Values, AllRoutesAgree)
{
    const CrcCase& c = GetParam();
    const UINT32 n = static_cast<UINT32>(std::strlen(c.input));

    // A start value that no case expects, so a call that returns TRUE without storing a result is
    // noticed, also for the empty string, whose CRC is 0.
    UINT32 oneShot = 0x12345678;
    ASSERT_TRUE(McuCrc32(c.input, n, &oneShot));
    EXPECT_EQ(oneShot, c.crc);

    UINT32 acc;
    BYTE le[4];
    McuCrc32Init(&acc);
    // An odd length splits unevenly, 9 into 4 and 5, and the empty string gives two updates of
    // length 0, which must change nothing.
    McuCrc32Update(&acc, c.input, n / 2);
    McuCrc32Update(&acc, c.input + n / 2, n - n / 2);
    McuCrc32Final(&acc, le);
    EXPECT_EQ(acc, c.crc);
    const BYTE expectLe[4] = {BYTE(c.crc), BYTE(c.crc >> 8), BYTE(c.crc >> 16), BYTE(c.crc >> 24)};
    EXPECT_EQ(0, std::memcmp(le, expectLe, 4));

    BYTE be[4];
    // McuCrc32Final left the finished CRC in acc, so the second form needs a fresh start.
    McuCrc32Init(&acc);
    McuCrc32Be(&acc, c.input, n / 3);
    McuCrc32Be(&acc, c.input + n / 3, n - n / 3);
    McuCrc32FinalBe(&acc, be);
    // The value is the same in both forms; only the stored bytes differ. 0xCBF43926 is 26 39 F4 CB
    // above and CB F4 39 26 here.
    EXPECT_EQ(acc, c.crc);
    const BYTE expectBe[4] = {BYTE(c.crc >> 24), BYTE(c.crc >> 16), BYTE(c.crc >> 8), BYTE(c.crc)};
    EXPECT_EQ(0, std::memcmp(be, expectBe, 4));
}

INSTANTIATE_TEST_SUITE_P(CheckValues, McuCrc32Values,
                         ::testing::Values(CrcCase{"123456789", 0xCBF43926u}, CrcCase{"abc", 0x352441C2u},
                                           CrcCase{"", 0x00000000u},
                                           CrcCase{"The quick brown fox jumps over the lazy dog",
                                                   0x414FA339u}));

TEST(McuCrc32, NullBufferLeavesResultAlone)
{
    UINT32 result = 0xDEADBEEF;
    EXPECT_FALSE(McuCrc32(nullptr, 4, &result));
    EXPECT_EQ(result, 0xDEADBEEFu);
}

TEST(McuCrc32, Reflect)
{
    EXPECT_EQ(McuCrc32Reflect(0x01, 8), 0x80u);
    EXPECT_EQ(McuCrc32Reflect(0x00000001, 32), 0x80000000u);
    // Only the lowest 8 bits are reflected; those above the given width do not reach the result.
    EXPECT_EQ(McuCrc32Reflect(0xFFFFFFFF, 8), 0xFFu);
    EXPECT_EQ(McuCrc32Reflect(0x12345678, 32), 0x1E6A2C48u);
}

} // namespace
