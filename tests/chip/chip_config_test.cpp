// The chip configuration blob: checksum rule, lookup and edit.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "platform/endian.h"

namespace {

using Blob = std::array<BYTE, CHIP_CONFIG_SIZE>;

void Put16(Blob& b, size_t at, UINT16 v)
{
    platform::StoreLe16(b.data() + at, v);
}

// 0xA5A5 plus all 128 little-endian words, modulo 0x10000.
UINT16 RuleSum(const Blob& b)
{
    UINT32 sum = 0xA5A5;
    for (size_t i = 0; i < b.size(); i += 2)
        sum += platform::LoadLe16(b.data() + i);
    return static_cast<UINT16>(sum);
}

// A blob with a FDT section at [17, 41): 0x0056 twice, 0x005C, then 0x0082 whose entry ends at
// byte 41; the section pair 3 says (17, 24), so 0x0082 lies outside it.
Blob SampleBlob()
{
    Blob b{};
    b[0] = 0x60;
    b[1 + 2 * 2] = 17; // pair 3: start 17, length 24
    b[2 + 2 * 2] = 24;
    const UINT16 entries[][2] = {{0x0056, 0x2008}, {0x005C, 0x0080}, {0x0220, 0x1234}, {0x0000, 0x7777},
                                 {0x0056, 0x3000}, {0x0011, 0x0001}, {0x0082, 0x1580}};
    size_t at = 17;
    for (const auto& e : entries) {
        Put16(b, at, e[0]);
        Put16(b, at + 2, e[1]);
        at += 4;
    }
    return b;
}

TEST(ChipConfig, ChecksumOfZeroBlobAndRuleAfterEveryEdit)
{
    Blob zero{};
    EXPECT_EQ(ChipConfigChecksum(zero.data(), 127), 0x5A5B);

    Blob b = SampleBlob();
    UINT8 start = 0, end = 0;
    ASSERT_TRUE(ChipConfigGetSection(b.data(), CHIP_CONFIG_SECTION_FDT, &start, &end));
    EXPECT_EQ(start, 17);
    EXPECT_EQ(end, 41);
    for (UINT16 value : {UINT16{0x200A}, UINT16{0xFFFF}, UINT16{0}}) {
        ASSERT_TRUE(ChipConfigSetValue(b.data(), start, end, 0x005C, value, nullptr));
        EXPECT_EQ(RuleSum(b), 0) << value;
    }
}

TEST(ChipConfig, FindAndSetTakeTheFirstEntryInsideTheSection)
{
    Blob b = SampleBlob();
    UINT16 v = 0;
    const struct {
        UINT16 reg;
        UINT8 end;
        bool found;
        UINT16 value;
    } cases[] = {
        {0x0056, 41, true, 0x2008},                             // first of two
        {0x0220, 41, true, 0x1234}, {0x0011, 41, true, 0x0001}, // ends exactly at the section end
        {0x0011, 40, false, 0},                                 // would end one byte past it
        {0x0082, 41, false, 0},                                 // beyond the section
        {0x0000, 41, false, 0},                                 // register 0 is never found
        {0x0099, 41, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "reg 0x" << std::hex << c.reg << " end " << std::dec << int(c.end));
        EXPECT_EQ(ChipConfigFindValue(b.data(), 17, c.end, c.reg, &v) != FALSE, c.found);
        if (c.found) {
            EXPECT_EQ(v, c.value);
        }
    }
    EXPECT_FALSE(ChipConfigFindValue(nullptr, 17, 41, 0x56, &v));
    EXPECT_FALSE(ChipConfigFindValue(b.data(), 17, 41, 0x56, nullptr));

    // Only the first duplicate changes; the old value comes back.
    UINT16 old = 0;
    ASSERT_TRUE(ChipConfigSetValue(b.data(), 17, 41, 0x0056, 0x200A, &old));
    EXPECT_EQ(old, 0x2008);
    ASSERT_TRUE(ChipConfigFindValue(b.data(), 17, 41, 0x0056, &v));
    EXPECT_EQ(v, 0x200A);
    EXPECT_EQ(b[17 + 16 + 2], 0x00); // the second 0x0056 still holds 0x3000
    EXPECT_EQ(b[17 + 16 + 3], 0x30);

    // Failed edits change nothing, checksum included.
    const Blob before = b;
    EXPECT_FALSE(ChipConfigSetValue(b.data(), 17, 41, 0x0099, 1, &old));
    EXPECT_FALSE(ChipConfigSetValue(b.data(), 17, 41, 0x0000, 1, &old));
    EXPECT_FALSE(ChipConfigSetValue(b.data(), 17, 37, 0x0082, 1, &old));
    EXPECT_FALSE(ChipConfigSetValue(nullptr, 17, 41, 0x0056, 1, &old));
    EXPECT_EQ(b, before);
}

TEST(ChipConfig, SectionEndWrapsInEightBitsAndNeverCoversTheChecksum)
{
    Blob b{};
    b[1 + 2 * 7] = 237; // pair 8: (237, 19) ends at 256, i.e. 0
    b[2 + 2 * 7] = 19;
    UINT8 start = 0, end = 0;
    ASSERT_TRUE(ChipConfigGetSection(b.data(), 8, &start, &end));
    EXPECT_EQ(start, 237);
    EXPECT_EQ(end, 0);
    Put16(b, 237, 0x0056);
    UINT16 v = 0;
    EXPECT_FALSE(ChipConfigFindValue(b.data(), start, end, 0x0056, &v));
    EXPECT_FALSE(ChipConfigGetSection(b.data(), 9, &start, &end));

    // An entry whose value would overlap the checksum word is no entry.
    Blob tail{};
    Put16(tail, 250, 0x0044); // value at 252..253: the last place an entry may have
    EXPECT_TRUE(ChipConfigFindValue(tail.data(), 250, 255, 0x0044, &v));
    tail = Blob{};
    Put16(tail, 251, 0x0045); // value at 253..254
    EXPECT_FALSE(ChipConfigFindValue(tail.data(), 251, 255, 0x0045, &v));
}

} // namespace
