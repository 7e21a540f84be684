#include <gtest/gtest.h>

#include <cstring>

#include "driver/Common/Crc.h"

namespace {

const char kDigits[] = "123456789";

TEST(Crc, CheckValues)
{
    EXPECT_EQ(Crc32(kDigits, 9), 0x0376E6E7u);
    EXPECT_EQ(Crc32(kDigits, 0), 0xFFFFFFFFu);
    EXPECT_EQ(Crc8(kDigits, 9), 0x0B);
    EXPECT_EQ(Crc8(kDigits, 0), 0xFF);
}

struct FrameCase {
    const char* name;
    int order[4]; // which byte of the CRC (0 = bits 31-24 ... 3 = bits 7-0) goes to each position
    bool passes;
};

// The frame carries the CRC as two big-endian halves, the low half first.
TEST(Crc, CheckFrameByteOrder)
{
    const FrameCase cases[] = {
        {"halves swapped", {2, 3, 0, 1}, true},
        {"big-endian", {0, 1, 2, 3}, false},
        {"little-endian", {3, 2, 1, 0}, false},
    };
    const BYTE payload[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    const UINT32 crc = Crc32(payload, 4);
    const BYTE crcBytes[4] = {BYTE(crc >> 24), BYTE(crc >> 16), BYTE(crc >> 8), BYTE(crc)};
    for (const auto& c : cases) {
        BYTE frame[8];
        std::memcpy(frame, payload, 4);
        for (int i = 0; i < 4; ++i)
            frame[4 + i] = crcBytes[c.order[i]];
        EXPECT_EQ(Crc32CheckFrame(frame, 8), c.passes ? TRUE : FALSE) << c.name;
        frame[0] ^= 1; // a damaged payload never passes
        EXPECT_FALSE(Crc32CheckFrame(frame, 8)) << c.name;
    }
}

TEST(Crc, CheckFrameShortTotals)
{
    // A total of 4 holds only the stored value, compared with the CRC of nothing.
    const BYTE empty[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(Crc32CheckFrame(empty, 4));
    const BYTE other[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_FALSE(Crc32CheckFrame(other, 4));
    // Below 4 nothing is read (a null frame would fault otherwise).
    EXPECT_FALSE(Crc32CheckFrame(nullptr, 3));
}

} // namespace
