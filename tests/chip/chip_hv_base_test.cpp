// HV-series finger-detect bases, OTP values and checks, OTP details, the interrupt map and the
// image-base test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselFnHv.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHuHv.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvBase.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSer.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerOtp.h"
#include "platform/endian.h"
#include "sim/sim_sensor_hv.h"
#include "support/debug_capture.h"

namespace {

using Bytes = std::vector<BYTE>;
using Words = std::vector<UINT16>;
using diro::test::DebugCapture;

// A zeroed context of a model, as the model's constructor leaves it.
struct HvContext {
    // The member initializer zeroes the whole context before this body runs, so diff, tcode, the
    // DACs and the rest read as 0 until a test sets them. Both models use this one context type,
    // and the model pointer set here is what distinguishes them, for instance by the base size
    // they accept.
    explicit HvContext(const FingerPrint& model) { context.common.fingerPrint = &model; }
    FpContext* get() { return &context.common; }
    TarselHuHvContext context = {};
};

// Bases pass through the driver's interface as bytes, two per area with the low byte first.
// Storing them explicitly in that order keeps the tests independent of the host's byte order; 8
// words give the 16 bytes the HuHv model expects.
Bytes BaseBytes(const Words& words)
{
    Bytes bytes(words.size() * 2);
    for (size_t i = 0; i < words.size(); ++i)
        platform::StoreLe16(bytes.data() + 2 * i, words[i]);
    return bytes;
}

// The inverse of BaseBytes, so results can be compared as words. An odd last byte would be dropped
// by the division.
Words BaseWords(const Bytes& bytes)
{
    Words words(bytes.size() / 2);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = platform::LoadLe16(bytes.data() + 2 * i);
    return words;
}

// Each area's new word depends on its own bit in the touch mask. Untouched with diff 6 gives 6 - 2
// = 4, stored as 0x0404. Touched with word 0x0040 gives 0x20 + 6 = 0x26, stored as 0x2626. For
// 0x0240 the value is 0x126, and 0x12600 | 0x126 = 0x12726 keeps only 0x2726 in 16 bits.
TEST(HvBase, UpBaseCarriesTheThresholdInBothBytes)
{
    const struct {
        const char* what;
        UINT16 diff;
        UINT16 word;
        bool touched;
        UINT16 expected;
    } cases[] = {
        {"untouched area: diff - 2", 6, 0x0040, false, 0x0404},
        {"touched area: (w >> 1) + diff", 6, 0x0040, true, 0x2626},
        {"untouched with diff 1: -1 in both bytes", 1, 0x0040, false, 0xFFFF},
        {"touched past 8 bits: v << 8 | v kept to 16", 6, 0x0240, true, 0x2726},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HvContext hv(gTarselHuHv); // 8 areas
        hv.context.common.diff = c.diff;
        // Only area 3 carries the case's word. The neighbours hold a different value, so a result
        // taken from the wrong area does not match.
        Words base(8, 0x0150);
        base[3] = c.word;
        // Bit 3 belongs to area 3. The touched case sets that bit alone and the untouched case
        // sets all the others, so reading a neighbouring bit would select the wrong formula.
        const UINT16 mask = c.touched ? 1u << 3 : 0xFFF7;
        Bytes out(16, 0xEE);
        ASSERT_TRUE(TarselHvSerCalcFdtUpBase(hv.get(), mask, BaseBytes(base).data(), 16, out.data()));
        EXPECT_EQ(BaseWords(out)[3], c.expected);
    }
}

// The down base needs neither a touch mask nor a diff: diff is still 0 here and the conversion
// succeeds, whereas the up base refuses that. The same inputs then go through the in-place
// operations, where "convert down" must agree with the down base.
TEST(HvBase, DownBaseAndTheLogicsBaseOperations)
{
    const Words in = {0x0040, 0x0150, 0x0300, 0xFFFF};
    HvContext hv(gTarselHuHv);
    Words eight = in;
    // The HuHv model takes bases of 8 areas, so the four interesting words are padded with zeros,
    // and only those four are compared afterwards.
    eight.resize(8, 0);
    Bytes out(16);
    ASSERT_TRUE(TarselHvSerCalcFdtDownBase(hv.get(), BaseBytes(eight).data(), 16, out.data()));
    // (w >> 1) x 257 in 16 bits: both bytes hold w >> 1 while it is below 256.
    const Words down = BaseWords(out);
    // 0x0300 halves to 0x180, and 0x180 x 257 = 0x18180 is cut to 0x8180. 0xFFFF halves to 0x7FFF,
    // and the product 0x807EFF is cut to 0x7EFF.
    EXPECT_EQ(Words(down.begin(), down.begin() + 4), (Words{0x2020, 0xA8A8, 0x8180, 0x7EFF}));

    const struct {
        const char* what;
        void (*op)(UINT16*, UINT32);
        Words expected;
    } ops[] = {
        {"halve", TarselHvSerHalveFdtBase, {0x0020, 0x00A8, 0x0180, 0x7FFF}},
        {"convert down", TarselHvSerConvertFdtDownBase, {0x2020, 0xA8A8, 0x8180, 0x7EFF}},
        {"high byte", TarselHvSerFdtBaseHighByte, {0x0000, 0x0001, 0x0003, 0x00FF}},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.what);
        Words words = in;
        words.push_back(0x1234); // beyond the byte length: untouched
        // The length is in bytes, so 8 covers four words. Taking it as a word count would run into
        // the fifth word, and each of the three operations would change 0x1234.
        o.op(words.data(), 8);
        Words expected = o.expected;
        expected.push_back(0x1234);
        EXPECT_EQ(words, expected);
    }
}

// Both words are halved before they are compared, and a difference equal to the limit still
// passes. 0x0200 against 0x020A is 0x100 against 0x105, a difference of 5, which is within 5.
// Against 0x01F4 it is 0x100 against 0xFA, a difference of 6, which is not. With a count of zero
// or less no area can object, so the answer is true.
TEST(HvBase, WithinComparesHalvedWordsUpToTheCount)
{
    const Words a = {0x0100, 0x0200, 0x0300};
    const struct {
        const char* what;
        Words b;
        INT32 count;
        UINT16 limit;
        bool within;
    } cases[] = {
        {"identical", a, 3, 0, true},
        {"a difference of the limit", {0x0100, 0x020A, 0x0300}, 3, 5, true},
        {"one past the limit, signed", {0x0100, 0x01F4, 0x0300}, 3, 5, false},
        {"outside only beyond the count", {0x0100, 0x0200, 0x0000}, 2, 0, true},
        {"no areas", {0, 0, 0}, 0, 0, true},
        {"a negative count", {0, 0, 0}, -1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TarselHvSerFdtBaseWithin(a.data(), c.b.data(), c.count, c.limit), c.within);
    }
}

// The refusals are taken one at a time: first the missing diff with a correct size, then wrong
// sizes once diff is set, then null pointers.
TEST(HvBase, BaseConversionRefusals)
{
    HvContext hv(gTarselFnHv); // 24-byte bases
    Bytes base(24, 0x40), out(24, 0xEE);
    DebugCapture log;
    EXPECT_FALSE(TarselHvSerCalcFdtUpBase(hv.get(), 0xFFFF, base.data(), 24, out.data()));
    EXPECT_TRUE(log.Contains("Fdt diff not set"));
    // With diff set, the next up-base call gets past the diff check, so its refusal can only come
    // from the size.
    hv.context.common.diff = 6;
    EXPECT_FALSE(TarselHvSerCalcFdtUpBase(hv.get(), 0xFFFF, base.data(), 22, out.data()));
    EXPECT_FALSE(TarselHvSerCalcFdtDownBase(hv.get(), base.data(), 16, out.data()));
    EXPECT_TRUE(log.Contains("base size not match 22 <=> 24"));
    EXPECT_TRUE(log.Contains("base size not match 16 <=> 24"));
    EXPECT_FALSE(TarselHvSerCalcFdtDownBase(nullptr, base.data(), 24, out.data()));
    EXPECT_FALSE(TarselHvSerCalcFdtUpBase(hv.get(), 0, base.data(), 24, nullptr));
    EXPECT_TRUE(log.Contains("invalid param"));
    // None of the refused conversions may write even part of a base, so the fill pattern must have
    // survived all of them.
    EXPECT_EQ(out, Bytes(24, 0xEE));
    UINT16 delta = 0x5555;
    // This context holds a model and a diff but no finger-detect delta. The getter refuses and
    // leaves the caller's variable as it was.
    EXPECT_FALSE(TarselHvSerGetFdtDelta(hv.get(), &delta));
    EXPECT_EQ(delta, 0x5555);
}

// The values expected from one OTP. The first five come from the tcode-and-diff function and the
// last four from the delta function, both fed the same bytes.
struct FnHvValues {
    UINT16 tcode, diff, touchDiff, dacH, dacL, deltaDown, deltaUp, deltaImg, deltaNav;
};

// The diff code sits in bits 1 to 5 of byte 17: 0x0A holds 5, 0x3E holds 31 and 0x41 holds 0,
// meaning no code. Without a code diff is 0, yet the deltas fall back to 13 and 11. The up delta
// is two below the down delta in each row. The tcode is byte 23 plus one (99 gives 100), except
// that a zero byte leaves it at 0.
TEST(HvOtp, FnHvValuesFromBytes17To31)
{
    const struct {
        const char* what;
        BYTE b17, b22, b23, b31;
        FnHvValues v;
    } cases[] = {
        {"diff code 5 with the OTP's DACs", 0x0A, 0xA0, 99, 0xC0, {100, 10, 6, 0xA0, 0xC0, 10, 8, 200, 40}},
        {"byte 22 zero: the default DACs", 0x0A, 0x00, 99, 0xC0, {100, 10, 6, 151, 208, 10, 8, 200, 40}},
        {"byte 31 zero: the default DACs", 0x0A, 0xA0, 99, 0x00, {100, 10, 6, 151, 208, 10, 8, 200, 40}},
        {"bits 0 and 6: bit 8 of each DAC; no diff code, no tcode",
         0x41,
         0x10,
         0,
         0x20,
         {0, 0, 0, 0x110, 0x120, 13, 11, 200, 40}},
        {"the largest diff code", 0x3E, 0xA0, 0xFE, 0xC0, {0xFF, 37, 22, 0xA0, 0xC0, 37, 35, 200, 144}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes otp(32, 0x11);
        otp[17] = c.b17;
        otp[22] = c.b22;
        otp[23] = c.b23;
        otp[31] = c.b31;
        // The outputs start at non-zero values because several expected results are 0. A DAC entry
        // the function failed to write would still show 9.
        UINT16 tcode = 1, diff = 1, touch = 1, dacH[4] = {9, 9, 9, 9}, dacL[4] = {9, 9, 9, 9};
        ASSERT_TRUE(_TarselHvSerGetTcodeAndDiffFromOtp(otp.data(), 32, &tcode, &diff, dacH, dacL, &touch));
        EXPECT_EQ(tcode, c.v.tcode);
        EXPECT_EQ(diff, c.v.diff);
        EXPECT_EQ(touch, c.v.touchDiff);
        // This model fills DAC 0 only, and entries 1 to 3 must be explicitly zeroed.
        EXPECT_EQ(Words(dacH, dacH + 4), (Words{c.v.dacH, 0, 0, 0}));
        EXPECT_EQ(Words(dacL, dacL + 4), (Words{c.v.dacL, 0, 0, 0}));
        UINT16 down = 0, up = 0, img = 0, nav = 0;
        ASSERT_TRUE(_TarselHvSerGetDeltaValFromOtp(otp.data(), 32, &down, &up, &img, &nav));
        EXPECT_EQ((Words{down, up, img, nav}),
                  (Words{c.v.deltaDown, c.v.deltaUp, c.v.deltaImg, c.v.deltaNav}));
    }
    DebugCapture log;
    // One byte short of the 32-byte OTP is enough for both functions to refuse. The outputs are
    // left uninitialised because nothing reads them afterwards.
    Bytes shortOtp(31, 0x11);
    UINT16 t, d, h[4], l[4], k;
    EXPECT_FALSE(_TarselHvSerGetTcodeAndDiffFromOtp(shortOtp.data(), 31, &t, &d, h, l, &k));
    EXPECT_FALSE(_TarselHvSerGetDeltaValFromOtp(shortOtp.data(), 31, &t, &d, &k, &k));
    EXPECT_TRUE(log.Contains("invalid param"));
}

// Here byte 23 holds the diff code in bits 1 to 5 and the flag in bit 7: 0x8A is flag 1 with code
// 5. Codes 0 and 1 both give diff 0, and only the deltas tell them apart. No code falls back to 13
// and 11, while code 1 gives 0 and 0 - 2, which wraps to 0xFFFE.
TEST(HvOtp, HuHvDiffCodeAndDeltasFromByte23)
{
    const struct {
        BYTE b23;
        UINT16 diff;
        UINT32 flag;
        Words deltas; // down, up, img, nav
    } cases[] = {
        {0x02, 0, 0, {0, 0xFFFE, 200, 2}}, {0x8A, 2, 1, {2, 0, 200, 7}},    {0x00, 0, 0, {13, 11, 200, 40}},
        {0x80, 0, 1, {13, 11, 200, 40}},   {0x3E, 10, 0, {10, 8, 200, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.b23));
        HvContext hv(gTarselHuHv);
        // Starting from 7 shows that the function also writes the flag when it is 0, instead of
        // only setting it when bit 7 is on.
        hv.context.common.hvOtpFlag = 7;
        Bytes otp(64, 0);
        otp[23] = c.b23;
        otp[27] = 50;
        otp[32] = 0x44;
        UINT16 tcode, diff, touch, fdtTcode, dacH[4], dacL[4];
        ASSERT_TRUE(_TarselHvSerHuGetTcodeAndDiffFromOtp(hv.get(), otp.data(), 64, &tcode, &diff, dacH, dacL,
                                                         &touch, &fdtTcode));
        EXPECT_EQ(tcode, 100);
        EXPECT_EQ(fdtTcode, 0x44);
        EXPECT_EQ(diff, c.diff);
        EXPECT_EQ(touch, c.diff);
        EXPECT_EQ(hv.context.common.hvOtpFlag, c.flag);
        UINT16 down, up, img, nav;
        ASSERT_TRUE(_TarselHvSerHuGetDeltaValFromOtp(otp.data(), 64, &down, &up, &img, &nav));
        EXPECT_EQ((Words{down, up, img, nav}), c.deltas);
    }
}

// DAC 0 has two possible sources, bytes 17, 22 and 31 or bytes 23, 26 and 33, and the second wins
// only when it is complete. In contrast to the FnHv model, an empty OTP gives zeros, not default
// DACs. DACs 1 to 3 take their low bytes from 41 to 46. In the last row 0x12 sets only DAC 2's
// high bits, so the missing byte 42 leaves both its values at 0 and the others stay below 0x100.
TEST(HvOtp, HuHvDacSources)
{
    const struct {
        const char* what;
        std::vector<std::pair<int, BYTE>> bytes;
        Words dacH, dacL;
    } cases[] = {
        {"none", {}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"first source only", {{17, 0x41}, {22, 0x10}, {31, 0x20}}, {0x110, 0, 0, 0}, {0x120, 0, 0, 0}},
        {"the second source overrides the first",
         {{17, 0x41}, {22, 0x10}, {31, 0x20}, {23, 0x41}, {26, 0x30}, {33, 0x40}},
         {0x130, 0, 0, 0},
         {0x140, 0, 0, 0}},
        {"the second source needs all three bytes",
         {{17, 0x41}, {22, 0x10}, {31, 0x20}, {23, 0x41}, {26, 0x30}},
         {0x110, 0, 0, 0},
         {0x120, 0, 0, 0}},
        {"DACs 1 to 3 with their bit 8 in byte 40",
         {{40, 0x3F}, {41, 1}, {42, 2}, {43, 3}, {44, 4}, {45, 5}, {46, 6}},
         {0, 0x104, 0x105, 0x106},
         {0, 0x101, 0x102, 0x103}},
        {"DAC 2 without its low byte stays 0",
         {{40, 0x12}, {41, 1}, {43, 3}, {44, 4}, {45, 5}, {46, 6}},
         {0, 4, 0, 6},
         {0, 1, 0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HvContext hv(gTarselHuHv);
        Bytes otp(64, 0);
        // The OTP is zero apart from the listed bytes, so each row shows exactly which bytes a DAC
        // depends on.
        for (auto [at, value] : c.bytes)
            otp[static_cast<size_t>(at)] = value;
        UINT16 tcode, diff, touch, fdtTcode, dacH[4] = {9, 9, 9, 9}, dacL[4] = {9, 9, 9, 9};
        ASSERT_TRUE(_TarselHvSerHuGetTcodeAndDiffFromOtp(hv.get(), otp.data(), 64, &tcode, &diff, dacH, dacL,
                                                         &touch, &fdtTcode));
        EXPECT_EQ(Words(dacH, dacH + 4), c.dacH);
        EXPECT_EQ(Words(dacL, dacL + 4), c.dacL);
    }
}

// The offset is the byte shifted right by six: 0xC0 gives 3, and 0x3F gives 0 because the lower
// six bits do not count.
TEST(HvOtp, HuHvFdtOffsetInTheTopBitsOfItsByte)
{
    Bytes otp(64, 0);
    const struct {
        BYTE value;
        UINT16 offset;
    } cases[] = {{0x80, 2}, {0xC0, 3}, {0x3F, 0}, {0x40, 1}};
    for (const auto& c : cases) {
        otp[40] = c.value;
        UINT16 offset = 9;
        ASSERT_TRUE(_TarselHvSerHuGetFdtOffsetFromOtp(otp.data(), 64, 40, &offset));
        EXPECT_EQ(offset, c.offset);
    }
    DebugCapture log;
    UINT16 offset = 9;
    // Index 64 is the first one past the end. The next call has an index inside its buffer but is
    // refused for its size of 32. Neither writes the offset.
    EXPECT_FALSE(_TarselHvSerHuGetFdtOffsetFromOtp(otp.data(), 64, 64, &offset));
    EXPECT_FALSE(_TarselHvSerHuGetFdtOffsetFromOtp(otp.data(), 32, 10, &offset));
    EXPECT_EQ(offset, 9);
    EXPECT_TRUE(log.Contains("invalid param"));
}

// The series data are eight little-endian words, the four low DACs followed by the high ones. FnHv
// reports all four high DACs, while HuHv reports only one and fills the rest with zeros.
TEST(HvOtp, DetailsOfEachModel)
{
    HvContext fn(gTarselFnHv), hu(gTarselHuHv);
    for (HvContext* hv : {&fn, &hu}) {
        FpContext* c = hv->get();
        c->diff = 10;
        c->tcode = 100;
        for (UINT16 i = 0; i < 4; ++i) {
            c->dacL[i] = static_cast<UINT16>(0xC0 + i);
            c->dacH[i] = static_cast<UINT16>(0xA0 + i);
        }
    }
    // This differs from dacH[0], which is 0xA0, so finding 0x1A5 in the details proves that HuHv
    // takes the value from its own context field and not from the common array.
    hu.context.dacH0 = 0x1A5;
    const auto details = [](HvContext& hv, BOOL (*op)(FpContext*, FpOtpDetails*)) {
        FpOtpDetails d;
        // The pattern makes the zero words of the HuHv record meaningful: they must have been
        // written, not left over.
        std::memset(&d, 0xEE, sizeof(d));
        EXPECT_TRUE(op(hv.get(), &d));
        EXPECT_EQ(d.diff, 10);
        EXPECT_EQ(d.tcode, 100);
        return BaseWords(Bytes(d.seriesData, d.seriesData + 16));
    };
    EXPECT_EQ(details(fn, TarselHvSerGetOtpDetails), (Words{0xC0, 0xC1, 0xC2, 0xC3, 0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(details(hu, TarselHuGetOtpDetails), (Words{0xC0, 0xC1, 0xC2, 0xC3, 0x1A5, 0, 0, 0}));

    // A tcode of 0 counts as not set. The record is cleared even though the call fails, so a
    // caller cannot keep old details after a refusal.
    fn.get()->tcode = 0;
    FpOtpDetails d;
    std::memset(&d, 0xEE, sizeof(d));
    DebugCapture log;
    EXPECT_FALSE(TarselHvSerGetOtpDetails(fn.get(), &d));
    EXPECT_TRUE(log.Contains("value not set"));
    EXPECT_EQ(d.diff, 0) << "the record is cleared";
    EXPECT_FALSE(TarselHuGetOtpDetails(hu.get(), nullptr));
    EXPECT_TRUE(log.Contains(" -->failed"));
}

// The CRC-8 covers every byte but the check byte (25 of 32, 30 of 64); the simulated sensor's
// OTP carries its own computation of it.
TEST(HvOtp, ChecksOfEachModel)
{
    const struct {
        const char* what;
        bool hu;
        BOOL (*check)(const BYTE*, UINT32);
        UINT32 checkByte;
    } models[] = {{"FnHv", false, CheckSensorOtpHV, 25}, {"HuHv", true, CheckSensorOtpHuHv, 30}};
    for (const auto& m : models) {
        SCOPED_TRACE(m.what);
        const auto* model = diro::sim::SimHvChipModelFind(m.hu ? 0x220F : 0x220C);
        ASSERT_NE(model, nullptr);
        const Bytes valid = diro::sim::SimHvOtp(*model);
        const auto size = static_cast<UINT32>(valid.size());
        DebugCapture log;
        EXPECT_TRUE(m.check(valid.data(), size));
        EXPECT_FALSE(m.check(diro::sim::SimHvOtp(*model, true).data(), size));
        EXPECT_TRUE(log.Contains("check otp failed"));
        // The spoiled positions are both ends, the check byte and its two neighbours, for example
        // 0, 24, 25, 26 and 31 of 32. They would expose a CRC that skips the wrong byte or stops
        // early. One flipped bit is enough, since a CRC-8 detects every single-bit error.
        for (UINT32 at : {0u, m.checkByte - 1, m.checkByte, m.checkByte + 1, size - 1}) {
            Bytes spoiled = valid;
            spoiled[at] ^= 0x80;
            EXPECT_FALSE(m.check(spoiled.data(), size)) << "byte " << at;
        }
        // The bytes are valid, so this refusal comes from the size alone.
        EXPECT_FALSE(m.check(valid.data(), size - 1));
        EXPECT_TRUE(log.Contains("invalid param, otp size: " + std::to_string(size - 1)));
        EXPECT_FALSE(m.check(nullptr, size));
        EXPECT_TRUE(log.Contains("invalid param"));
    }
}

// The models' check slots pass the OTP to their own check only.
TEST(HvOtp, ModelCheckSlots)
{
    const auto* fnModel = diro::sim::SimHvChipModelFind(0x220C);
    const auto* huModel = diro::sim::SimHvChipModelFind(0x220F);
    Bytes fnOtp = diro::sim::SimHvOtp(*fnModel), huOtp = diro::sim::SimHvOtp(*huModel);
    HvContext fn(gTarselFnHv), hu(gTarselHuHv);
    EXPECT_TRUE(gTarselFnHv.fpInterf->FpCheckOtp(fn.get(), fnOtp.data(), 32));
    EXPECT_TRUE(gTarselHuHv.fpInterf->FpCheckOtp(hu.get(), huOtp.data(), 64));
    DebugCapture log;
    // The HuHv OTP is valid for its own model, as shown above, so the FnHv slot is refusing
    // another model's layout here, not damaged data.
    EXPECT_FALSE(gTarselFnHv.fpInterf->FpCheckOtp(fn.get(), huOtp.data(), 64));
    EXPECT_TRUE(log.Contains(" -->failed"));
    EXPECT_FALSE(gTarselHuHv.fpInterf->FpCheckOtp(hu.get(), huOtp.data(), 0));
    EXPECT_FALSE(gTarselHuHv.fpInterf->FpCheckOtp(nullptr, huOtp.data(), 64));
}

// Combined status bits are not simply merged. 130 is 128 | 2 and gives only 64, the flag of 128,
// and 3 gives 0x200 instead of 1 | 8. The models differ only at 1024. A status without a known bit
// still succeeds and yields flags 0.
TEST(HvParseInt, StatusToEventFlags)
{
    const struct {
        UINT32 status, fnHv, huHv;
    } cases[] = {
        {0, 0, 0},     {32, 0, 0},    {64, 0, 0},           {1, 1, 1},         {2, 8, 8},
        {4, 2, 2},     {8, 4, 4},     {16, 0x100, 0x100},   {128, 64, 64},     {130, 64, 64},
        {256, 32, 32}, {512, 16, 16}, {1024, 0x200, 0x400}, {3, 0x200, 0x200},
    };
    HvContext fn(gTarselFnHv), hu(gTarselHuHv);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        UINT32 flags = 0xEE;
        ASSERT_TRUE(gTarselFnHv.parser->FpParseInt(fn.get(), c.status, &flags));
        EXPECT_EQ(flags, c.fnHv);
        ASSERT_TRUE(gTarselHuHv.parser->FpParseInt(hu.get(), c.status, &flags));
        EXPECT_EQ(flags, c.huHv);
    }
    EXPECT_FALSE(gTarselHuHv.parser->FpParseInt(hu.get(), 2, nullptr));
}

// Two pixels on each side are left out, so an 8 x 10 image is judged on 4 x 6 = 24 pixels. The
// base is valid when the mean absolute difference is strictly below the threshold, which is why
// threshold 0 refuses even identical images.
TEST(HvImageBase, MeanDifferenceOfTheInnerWindow)
{
    constexpr UINT8 kRows = 8, kCols = 10; // inner window 4 x 6
    const auto image = [](UINT16 inner, UINT16 border) {
        Words w(kRows * kCols, border);
        for (UINT32 r = 2; r < kRows - 2; ++r)
            for (UINT32 c = 2; c < kCols - 2; ++c)
                w[r * kCols + c] = inner;
        return w;
    };
    const Words base = image(1000, 1000);
    const struct {
        const char* what;
        Words other;
        UINT16 threshold;
        UINT8 valid;
    } cases[] = {
        {"identical images, any threshold above 0", base, 1, 1},
        {"threshold 0 never passes", base, 0, 0},
        {"mean 5 against 5: not below", image(1005, 1000), 5, 0},
        {"mean 5 against 6", image(995, 1000), 6, 1},
        {"a border that differs does not count", image(1000, 3000), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_img_base_valid(kRows, kCols, c.other.data(), base.data(), c.threshold), c.valid);
    }
    // A difference in one inner pixel only: 24 inner pixels, sum 48 -> mean 2.
    Words one = base;
    // Row 3, column 4 lies inside the window. The single difference of 48 spread over 24 pixels
    // gives a mean of 2, so threshold 2 refuses and 3 accepts.
    one[3 * kCols + 4] = 1048;
    EXPECT_EQ(is_img_base_valid(kRows, kCols, one.data(), base.data(), 2), 0);
    EXPECT_EQ(is_img_base_valid(kRows, kCols, one.data(), base.data(), 3), 1);

    // Windows without inner pixels are refused.
    DebugCapture log;
    // Four rows, or four columns in the next call, leave nothing once two are removed from each
    // side, and there would be no pixels to divide by. The images are identical and the threshold
    // is high, so the refusal cannot come from the mean.
    EXPECT_EQ(is_img_base_valid(4, kCols, base.data(), base.data(), 100), 0);
    EXPECT_EQ(is_img_base_valid(kRows, 4, base.data(), base.data(), 100), 0);
    EXPECT_EQ(is_img_base_valid(kRows, kCols, nullptr, base.data(), 100), 0);
    EXPECT_TRUE(log.Contains("invalid param"));
    // Five by five is the smallest accepted size, with only the centre pixel left. The base is
    // uniformly 1000, so reading it with a different row length does not matter.
    EXPECT_EQ(is_img_base_valid(5, 5, base.data(), base.data(), 1), 1) << "one inner pixel is a window";
}

} // namespace
