// F-series finger-detect bases and OTP details: the two base conversions, the readers of tcode,
// diff and finger-detect offset, the OTP-details record and the delta register read back from a
// downloaded configuration.
#include <gtest/gtest.h>

#include <cstring>

#include "chip/chip_fser_fixture.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "platform/endian.h"
#include "support/debug_capture.h"

namespace {

using diro::test::Bytes;
using diro::test::DebugCapture;
using Words = std::vector<UINT16>;

// Checks how raw finger-detect bases become threshold words, and how tcode, diff, offset and delta
// are read back. ToBytes and ToWords move test data between 16-bit words and the little-endian
// byte buffers the driver takes, so the tables can be written in words. The plain tests call the
// conversion and reader functions directly; the fixture tests go through the chip's own table
// after Open(). There the context's tcode and diff start unset, and a test sets them by hand
// before the calls that need them.
Bytes ToBytes(const Words& words)
{
    Bytes bytes(words.size() * 2);
    for (std::size_t i = 0; i < words.size(); ++i)
        platform::StoreLe16(bytes.data() + 2 * i, words[i]);
    return bytes;
}

Words ToWords(const Bytes& bytes)
{
    Words words(bytes.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = platform::LoadLe16(bytes.data() + 2 * i);
    return words;
}

TEST(FSerBase, ConversionsMakeThresholdWords)
{
    // A down base takes bits 1 to 8 of the raw word as the threshold byte and puts 0x80 below it:
    // 0x3A50 >> 1 is 0x1D28, so 0x28 gives 0x2880. An up base adds the diff to that byte for a
    // touched area, 0x28 + 0x42 = 0x6A. An untouched area ignores the raw word and gets the diff
    // less 2, 0x42 - 2 = 0x40. In the row with diff 566 the untouched word is 0xFD80, that is 255
    // - 2: the diff is held at 255 before the 2 comes off.
    const struct {
        const char* what;
        bool up;
        UINT16 mask;
        UINT16 diff;
        Words in;
        Words out;
        bool clamped;
    } cases[] = {
        {"down", false, 0, 0, {0x3A50, 0x0150, 0x0001, 0xFFFF}, {0x2880, 0xA880, 0x0080, 0xFF80}, false},
        {"up, touched and not", true, 0x0001, 0x42, {0x3A50, 0x3A50}, {0x6A80, 0x4080}, false},
        {"up, no area touched",
         true,
         0x0000,
         0x42,
         {0x0150, 0x0FFF, 0x0000},
         {0x4080, 0x4080, 0x4080},
         false},
        {"up, touch bit k is word k",
         true,
         0x0006,
         0x15,
         {0x0150, 0x0150, 0x0152, 0x0150},
         {0x1380, 0xBD80, 0xBE80, 0x1380},
         false},
        // The threshold byte holds 8 bits: a larger sum or difference stops at 255.
        {"up, sum past 8 bits", true, 0x0001, 0x42, {0x01F0, 0x0000}, {0xFF80, 0x4080}, true},
        {"up, diff past 8 bits", true, 0x0001, 566, {0x0150, 0x0000}, {0xFF80, 0xFD80}, true},
        {"up, diff below 2", true, 0x0000, 1, {0x0150}, {0x0080}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes base = ToBytes(c.in);
        // Each row has its own capture, because the rows are also checked for the absence of the
        // clamp line.
        DebugCapture log;
        if (c.up)
            _TarselFSerConvertFdtUpBase(base.data(), static_cast<UINT32>(base.size()), c.mask, c.diff);
        else
            _TarselFSerConvertFdtDownBase(base.data(), static_cast<UINT32>(base.size()));
        EXPECT_EQ(ToWords(base), c.out);
        EXPECT_EQ(log.Contains("clamped"), c.clamped);
    }
    // The threshold is signed so that a difference below zero can be passed in: -1 is held at 0
    // and gives 0x0080, just as 566 is held at 255.
    const struct {
        INT32 threshold;
        UINT16 word;
    } words[] = {{0x15, 0x1580}, {255, 0xFF80}, {566, 0xFF80}, {-1, 0x0080}};
    for (const auto& w : words)
        EXPECT_EQ(TarselFSerThresholdWord(w.threshold), w.word) << w.threshold;
}

class FSerBaseTest : public diro::test::FSerChipTest {};

// Both slots compare the given size with the model's base size, and the up slot does so before it
// looks at the diff. The output is filled with 0xEE so that a refusal that wrote even one byte
// would show.
TEST_F(FSerBaseTest, SlotsCheckTheBaseSizeAndTheDiff)
{
    Open(0x2202); // F: 24-byte bases
    // Parentheses matter here: twelve words of 0x0150, which make the 24 bytes, where braces would
    // make a list of two words.
    const Bytes raw = ToBytes(Words(12, 0x0150));
    Bytes out(24, 0xEE);
    DebugCapture log;
    ASSERT_TRUE(Ops().FpCalcFdtDownBase(chip, raw.data(), 24, out.data()));
    EXPECT_EQ(ToWords(out), Words(12, 0xA880));

    out.assign(24, 0xEE);
    EXPECT_FALSE(Ops().FpCalcFdtDownBase(chip, raw.data(), 22, out.data()));
    EXPECT_TRUE(log.Contains("base size not match 22 <=> 24"));
    EXPECT_FALSE(Ops().FpCalcFdtUpBase(chip, 0xFFF, raw.data(), 26, out.data()));
    EXPECT_TRUE(log.Contains("base size not match 26 <=> 24"));
    EXPECT_FALSE(Ops().FpCalcFdtUpBase(chip, 0xFFF, raw.data(), 24, out.data()));
    EXPECT_TRUE(log.Contains("Fdt diff not set")); // the sizes match, the diff is not known yet
    EXPECT_FALSE(Ops().FpCalcFdtDownBase(chip, nullptr, 24, out.data()));
    EXPECT_FALSE(Ops().FpCalcFdtUpBase(nullptr, 0, raw.data(), 24, out.data()));
    EXPECT_TRUE(log.Contains("invalid param"));
    EXPECT_EQ(out, Bytes(24, 0xEE)); // no refusal wrote anything

    chip->diff = 0x42;
    ASSERT_TRUE(Ops().FpCalcFdtUpBase(chip, 0x0FFE, raw.data(), 24, out.data()));
    // Bit 0 of the mask 0x0FFE is clear, so word 0 is untouched and becomes 0x42 - 2 = 0x40. The
    // other eleven are touched: 0x0150 >> 1 is 0xA8, and 0xA8 + 0x42 = 0xEA.
    Words expected(12, 0xEA80);
    expected[0] = 0x4080;
    EXPECT_EQ(ToWords(out), expected);
    // In place, as the logic converts a base it holds.
    Bytes same = raw;
    ASSERT_TRUE(Ops().FpCalcFdtUpBase(chip, 0x0FFE, same.data(), 24, same.data()));
    EXPECT_EQ(same, out);
}

TEST(FSerOtpReaders, TcodeAndDiffFromByte22)
{
    // Byte 23 must be the bitwise complement of byte 22, as 0xED is of 0x12; 0xEC is not and is
    // refused. A code of 0x00 is refused even with its right complement 0xFF. In the good rows
    // tcode is the high nibble plus one, times 16: 0x12 gives 2 * 16 = 32. Their diff fits (low
    // nibble + 2) * 1600 / (3 * tcode), cut to a whole number: 4 * 1600 / 96 gives 66.
    const struct {
        BYTE code;
        BYTE check;
        bool ok;
        UINT16 tcode;
        UINT16 diff;
    } cases[] = {
        {0x12, 0xED, true, 32, 66}, {0x70, 0x8F, true, 128, 8}, {0x0F, 0xF0, true, 16, 566},
        {0xF0, 0x0F, true, 256, 4}, {0x12, 0xEC, false, 0, 0},  {0x00, 0xFF, false, 0, 0},
        {0x00, 0x00, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int(c.code));
        Bytes otp(32, 0x5A);
        otp[22] = c.code;
        otp[23] = c.check;
        // Neither output starts at zero, so the zeros expected in the refused rows show that a
        // failure clears both.
        UINT16 tcode = 0xEEEE, diff = 0xEEEE;
        DebugCapture log;
        EXPECT_EQ(_TarselFSerGetTcodeAndDiffFromOtp(otp.data(), 32, &tcode, &diff) != FALSE, c.ok);
        EXPECT_EQ(tcode, c.tcode);
        EXPECT_EQ(diff, c.diff); // 566 kept whole: the field is 16 bits wide
        EXPECT_EQ(log.Contains("no tcode and diff"), !c.ok);
    }
    Bytes otp(32, 0);
    otp[22] = 0x12;
    otp[23] = 0xED;
    UINT16 tcode = 1, diff = 1;
    DebugCapture log;
    // The code pair is valid here, so the length of 31 alone causes the refusal. Even this early
    // refusal clears the outputs.
    EXPECT_FALSE(_TarselFSerGetTcodeAndDiffFromOtp(otp.data(), 31, &tcode, &diff));
    EXPECT_EQ(tcode, 0);
    EXPECT_EQ(diff, 0);
    EXPECT_FALSE(_TarselFSerGetTcodeAndDiffFromOtp(nullptr, 32, &tcode, &diff));
    EXPECT_FALSE(_TarselFSerGetTcodeAndDiffFromOtp(otp.data(), 32, &tcode, nullptr));
    EXPECT_EQ(log.Matching("invalid param").size(), 3u);
}

TEST(FSerOtpReaders, OffsetByTwoOfThreeVote)
{
    // The rows fit three 2-bit copies of the offset: bits 0-1, bits 2-3 stored inverted, and bits
    // 4-5. Two equal copies decide. 0x1B holds 3, 2 and 1; inverting the middle one gives 3, 1, 1,
    // so the offset is 1. 0x14 gives 0, 2, 1, where no two agree, and the result is a failure with
    // offset 0.
    const struct {
        BYTE value;
        bool ok;
        UINT8 offset;
    } cases[] = {
        {0x26, true, 2}, {0x1B, true, 1},  {0x00, true, 0},  {0x3F, true, 3},
        {0x33, true, 3}, {0x14, false, 0}, {0x05, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(c.value));
        Bytes otp(32, 0xA5);
        otp[17] = c.value;
        UINT8 offset = 0xEE;
        DebugCapture log;
        EXPECT_EQ(_TarselFSerGetFdtOffsetFromOtp(otp.data(), 32, 17, &offset) != FALSE, c.ok);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(log.Contains("no fdt offset otp value"), !c.ok);
    }
    // The index must lie inside the OTP it reads.
    Bytes otp(32, 0);
    UINT8 offset = 0xEE;
    DebugCapture log;
    // Index 32 is one past the end of a 32-byte OTP. The next call is refused for its length of
    // 31, although index 17 lies inside it.
    EXPECT_FALSE(_TarselFSerGetFdtOffsetFromOtp(otp.data(), 32, 32, &offset));
    EXPECT_EQ(offset, 0);
    EXPECT_FALSE(_TarselFSerGetFdtOffsetFromOtp(otp.data(), 31, 17, &offset));
    // The bound follows the length passed in and is not fixed at 32: index 63 is the last byte of
    // a 64-byte OTP. A zero byte still votes for offset 0, since two of its copies agree.
    const Bytes wide(64, 0);
    EXPECT_TRUE(_TarselFSerGetFdtOffsetFromOtp(wide.data(), 64, 63, &offset));
    EXPECT_EQ(log.Matching("invalid param").size(), 2u);
}

TEST_F(FSerBaseTest, OtpDetailsNeedBothValues)
{
    Open(0x220C);
    FpOtpDetails details;
    // The record is filled with 0xAA first, so the comparison with zeros shows that a refused call
    // clears the whole record. With only tcode set, no half-filled record comes back.
    std::memset(&details, 0xAA, sizeof(details));
    chip->tcode = 32;
    DebugCapture log;
    EXPECT_FALSE(Ops().FpGetOtpDetails(chip, &details));
    EXPECT_TRUE(log.Contains("value not set"));
    const BYTE zero[sizeof(FpOtpDetails)] = {};
    EXPECT_EQ(std::memcmp(&details, zero, sizeof(details)), 0);

    std::memset(&details, 0xAA, sizeof(details));
    chip->diff = 566;
    ASSERT_TRUE(Ops().FpGetOtpDetails(chip, &details));
    EXPECT_EQ(details.diff, 566);
    EXPECT_EQ(details.tcode, 32);
    EXPECT_EQ(std::memcmp(details.seriesData, zero, sizeof(details.seriesData)), 0);
    EXPECT_FALSE(Ops().FpGetOtpDetails(chip, nullptr));
    // The details come from the context alone, so none of these calls may send a command to the
    // MCU.
    EXPECT_TRUE(Since().empty());
}

// The delta register as a downloaded configuration set it: idle, a 2-byte read of 0x82, its high
// byte.
TEST_F(FSerBaseTest, DeltaComesBackFromTheDownloadedConfiguration)
{
    Open(0x220C);
    ChipConfig config{};
    config.bytes[5] = 17; // the finger-detect section: one entry {0x0082, 0x4280}
    config.bytes[6] = 4;
    config.bytes[17] = 0x82;
    // The edit also brings the checksum word up to date, so the blob handed to the download
    // satisfies the checksum rule.
    ASSERT_TRUE(ChipConfigSetValue(config.bytes, 17, 21, 0x0082, 0x4280, nullptr));
    ASSERT_TRUE(Ops().FpDownloadChipConfig(chip, &config, sizeof(config), CONFIG_TYPE_NORMAL));
    // The mark comes after the download, so that its commands are not counted among those of the
    // delta read.
    Mark();
    UINT16 delta = 0;
    ASSERT_TRUE(Ops().FpGetFdtDelta(chip, &delta));
    EXPECT_EQ(delta, 0x42);
    ASSERT_EQ(Since().size(), 2u);
    EXPECT_EQ(Since()[0].command, FP_MCU_CMD_IDLE);
    EXPECT_EQ(Since()[1].command, FP_MCU_CMD_READ_REG);
    EXPECT_EQ(Since()[1].payload, (Bytes{0x00, 0x82, 0x00, 0x02, 0x00}));

    // A read that fails leaves the caller's word alone.
    delta = 0x1234;
    link->truncateNextReply = 1;
    DebugCapture log;
    EXPECT_FALSE(Ops().FpGetFdtDelta(chip, &delta));
    EXPECT_EQ(delta, 0x1234);
    EXPECT_TRUE(log.Contains(" -->failed"));
    EXPECT_FALSE(Ops().FpGetFdtDelta(chip, nullptr));
    EXPECT_TRUE(log.Contains("invalid param"));
}

} // namespace
