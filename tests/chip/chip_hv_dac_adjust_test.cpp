// The HV DAC adjustment: its set-up from the OTP DAC and tcode, and tables of frame sequences with
// the DAC each step leaves, for both adjusters.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "driver/Common/Sgx/TarselHVSerUnify.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvDacAdj.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "support/debug_capture.h"

namespace {

using Words = std::vector<UINT16>;
using diro::test::DebugCapture;

// Drives the DAC adjustment directly on synthetic 64 x 80 frames, with no chip behind it. Init
// fills the global g_dynamic_dac_adjust_arg from a DAC, a tcode, a chip type and a drive type; Run
// then puts frames through HVDefaultDacDynamicAdjust and records the DAC that global holds after
// each step. The frame counts carry over from one call to the next, so a sequence has meaning only
// in its order and from a cleared, freshly initialised state. The last test covers the separate
// step that spreads a new DAC over four words.
constexpr UINT16 kRows = 64, kCols = 80;

class HvDacAdjustTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    // Both globals outlive a test, so they are zeroed before and after it. The table loops call
    // this again for each case, or the counts and DAC of one sequence would leak into the next.
    static void Clear()
    {
        g_dynamic_dac_adjust_arg = {};
        g_tx_positive_adjust = {};
    }
    // Nothing is returned here: whether the set-up was taken shows in HVDacDynamicAdjustReady, in
    // the state and in the log.
    static void Init(UINT16 dac, UINT16 tcode, UINT32 chipType, UINT32 type)
    {
        const DacDynamicAdjustInitParam param = {chipType, kRows, kCols, tcode, dac, type};
        HVDacDynamicAdjustArgInit(&param);
    }
    // The DAC after each frame of the sequence, each frame its own base.
    static Words Run(const std::vector<Words>& frames)
    {
        Words dacs;
        for (const Words& frame : frames) {
            // The step starts from the DAC the previous frame left in the state. The local copy is
            // checked against the 9-bit range and then dropped; the state is what the tables
            // compare.
            UINT16 dac = static_cast<UINT16>(g_dynamic_dac_adjust_arg.dac_data_h_dynamic);
            HVDefaultDacDynamicAdjust(frame.data(), frame.data(), kRows, kCols, &dac, 151);
            dacs.push_back(static_cast<UINT16>(g_dynamic_dac_adjust_arg.dac_data_h_dynamic));
            EXPECT_LE(dac, 0x1FF);
        }
        return dacs;
    }
};

Words Uniform(UINT16 level)
{
    return Words(kRows * kCols, level);
}

// Blocks of 8 x 8 alternating between two levels, for the reverse adjuster's press mean.
Words Blocks(UINT16 high, UINT16 low)
{
    Words w(kRows * kCols);
    // The sum of the block row and block column picks the level: pixel (0,0) is low, (0,8) is high
    // and (8,8) is low again. The frame holds 8 x 10 blocks, so 40 are high and 40 low.
    for (UINT32 r = 0; r < kRows; ++r)
        for (UINT32 c = 0; c < kCols; ++c)
            w[r * kCols + c] = ((r / 8 + c / 8) % 2) != 0 ? high : low;
    return w;
}

// Inner pixels 70 % near saturation (not usable without a white threshold), the rest at 3200.
Words MostlyWhite()
{
    Words w = Uniform(3200);
    // Indexes ending in 0 to 6 become 3900. The plain mean would be 0.7 * 3900 + 0.3 * 3200 =
    // 3690, above the 3000 limit, so an unmoved DAC shows that such frames are not counted.
    for (UINT32 i = 0; i < w.size(); ++i)
        if (i % 10 < 7) w[i] = 3900;
    return w;
}

TEST_F(HvDacAdjustTest, SetUpDerivesFactorAndLimits)
{
    // For type 1 with factor 32.6 the range runs from 10 below to 25 above the OTP DAC: 151 gives
    // 141 to 176. A DAC of 500 would reach 525 and is held at 511; a DAC of 5 would reach -5 and
    // is held at 0. Type 2 turns the range round, 50 below and 4 above, and swaps the sense of the
    // two limits.
    const struct {
        const char* what;
        UINT16 dac, tcode;
        UINT32 chipType, type;
        float factor;
        INT16 minDac, maxDac;
        UINT16 upperLimit, lowerLimit;
    } cases[] = {
        {"HuHv, positive drive", 151, 100, 29, 1, 32.6f, 141, 176, 3000, 800},
        {"FnHv, positive drive", 151, 100, 24, 1, 28.3f, 140, 180, 3000, 800},
        {"near the top: max held at 511", 500, 100, 29, 1, 32.6f, 490, 511, 3000, 800},
        {"near the bottom: min held at 0", 5, 100, 29, 1, 32.6f, 0, 30, 3000, 800},
        {"reverse drive", 151, 100, 29, 2, 32.6f, 101, 155, 1000, 3300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        Init(c.dac, c.tcode, c.chipType, c.type);
        DacDynamicAdjustArg arg = {};
        HVDacDynamicGetAdjustArg(&arg);
        EXPECT_FLOAT_EQ(arg.dac_factor, c.factor);
        EXPECT_EQ(arg.min_dac, c.minDac);
        EXPECT_EQ(arg.max_dac, c.maxDac);
        EXPECT_EQ(arg.dac_data_h_dynamic, static_cast<INT16>(c.dac));
        EXPECT_EQ(arg.upper_adjust_limit, c.upperLimit);
        EXPECT_EQ(arg.lower_adjust_limit, c.lowerLimit);
        // This count is why the sequences below first move the DAC at their third frame.
        EXPECT_EQ(arg.upper_count_limit, 3);
        EXPECT_TRUE(HVDacDynamicAdjustReady());
    }
}

// A set-up the adjustment cannot work with leaves the state as it was: never initialised, no step
// runs and the twin refuses to hand out a DAC (which would be 0).
TEST_F(HvDacAdjustTest, RefusedSetUpsLeaveTheStateUnset)
{
    // A tcode of 0 and two chip types without a factor. There is no Clear between the cases, as a
    // refused set-up must leave the zeroed state for the next one.
    for (auto [tcode, chipType] : {std::pair<UINT16, UINT32>{0, 29}, {100, 31}, {100, 0}}) {
        SCOPED_TRACE(chipType);
        DebugCapture log;
        Init(151, tcode, chipType, 1);
        EXPECT_TRUE(log.Contains("params err"));
        EXPECT_FALSE(HVDacDynamicAdjustReady());
        EXPECT_EQ(g_dynamic_dac_adjust_arg.dac_factor, 0.0f);
    }
    const Words frame = Uniform(3200);
    // A marker value that neither call may overwrite.
    UINT16 dac = 0x0123;
    HVDefaultDacDynamicAdjust(frame.data(), frame.data(), kRows, kCols, &dac, 151);
    EXPECT_EQ(dac, 0x0123);
    DebugCapture log;
    EXPECT_EQ(
        HVDacDynamicAdjustUnify(frame.data(), frame.data(), kRows * kCols * 2, kRows, kCols, &dac, 0, 151),
        SEC_ERR_INVALID_PARAM);
    EXPECT_TRUE(log.Contains("dac adjust not initialised"));
    EXPECT_EQ(dac, 0x0123);
}

TEST_F(HvDacAdjustTest, PositiveDriveFrameSequences)
{
    const Words high = Uniform(3200), low = Uniform(500), mid = Uniform(1900), edge = Uniform(2000);
    // The step is the distance to the target line divided by 32.6. A mean of 3200 is 500 above the
    // 2700 line, held at 300, and 300 / 32.6 gives 9; 2800 gives 100 / 32.6, so 3; 2705 gives less
    // than 1 and is raised to 1. The range limits apply last: 169 + 9 = 178 becomes 176, and 142 -
    // 9 = 133 becomes 141.
    const struct {
        const char* what;
        std::vector<Words> frames;
        Words dacs;
    } cases[] = {
        {"three frames of 3200: +9 at the third (step held at 300), then +9 a frame up to max",
         {high, high, high, high, high},
         {151, 151, 160, 169, 176}},
        {"a mean inside the target lines ends the adjustment and clears the counts",
         {high, high, high, mid, high, high},
         {151, 151, 160, 160, 160, 160}},
        {"two frames above 3000, one at 2000 while not adjusting: the count restarts",
         {high, high, edge, high, high, high},
         {151, 151, 151, 151, 151, 160}},
        {"three frames of 500 step down by 9, then to min", {low, low, low, low}, {151, 151, 142, 141}},
        {"adjusting above the upper target: the distance in DAC units",
         {high, high, high, Uniform(2800)},
         {151, 151, 160, 163}},
        {"a distance below one DAC unit still moves by one",
         {high, high, high, Uniform(2705)},
         {151, 151, 160, 161}},
        {"mostly white frames leave the DAC alone",
         {MostlyWhite(), MostlyWhite(), MostlyWhite()},
         {151, 151, 151}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        Init(151, 100, 29, 1);
        EXPECT_EQ(Run(c.frames), c.dacs);
        for (INT16 dac : {g_dynamic_dac_adjust_arg.min_dac, g_dynamic_dac_adjust_arg.max_dac})
            EXPECT_TRUE(dac >= 0 && dac <= 511);
    }
    DebugCapture log;
    Clear();
    Init(151, 100, 29, 1);
    Run({high, high, high});
    // The hexadecimal values are the first case's numbers: minimum 141, OTP DAC 151, maximum 176,
    // and 160 after the third frame.
    EXPECT_TRUE(log.Contains("temp_middle = 300"));
    EXPECT_TRUE(log.Contains(
        "press_mean = 3200 min_dac = 0x8d hv_dac_data_h_otp = 0x97 max_dac = 0xb0 cur_dac = 0xa0"))
        << log.Text();
}

TEST_F(HvDacAdjustTest, ReverseDriveFrameSequences)
{
    // With an OTP DAC of 151 the reverse range is 101 to 155. The flat frame lowers the DAC by 18
    // to 133, and a second one does not lower it again. In the last case the third frame may add
    // no more than 4.
    const struct {
        const char* what;
        std::vector<Words> frames;
        Words dacs;
    } cases[] = {
        {"a flat frame has no press level: lowered once by the saturation range",
         {Uniform(2000), Uniform(2000)},
         {133, 133}},
        {"a press level at or above 3600 goes back to the OTP DAC",
         {Uniform(2000), Blocks(3700, 100)},
         {133, 151}},
        {"three frames above 3300 raise it, held at max",
         {Blocks(3400, 100), Blocks(3400, 100), Blocks(3400, 100)},
         {151, 151, 155}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        Init(151, 100, 29, 2);
        EXPECT_EQ(Run(c.frames), c.dacs);
    }
}

TEST_F(HvDacAdjustTest, FourDacWordsShiftWithTheirSmallest)
{
    // The difference between the new DAC and the smallest word is added to all four, modulo 0x200.
    // In the first row 0x1F8 + 8 = 0x200 wraps to 0x000 and 0x1FF + 8 = 0x207 wraps to 0x007.
    const struct {
        UINT16 newDac;
        Words in, out;
    } cases[] = {
        {0x1F8, {0x1F0, 0x1F8, 0x1F4, 0x1FF}, {0x1F8, 0x000, 0x1FC, 0x007}}, // up by 8, kept to 9 bits
        {0x0A0, {0x0A9, 0x0AB, 0x0AD, 0x0AF}, {0x0A0, 0x0A2, 0x0A4, 0x0A6}}, // down by 9
        {0x0A9, {0x0AB, 0x0A9, 0x0AD, 0x0AF}, {0x0AB, 0x0A9, 0x0AD, 0x0AF}}, // the smallest already there
    };
    for (const auto& c : cases) {
        Words words = c.in;
        // The minimum is read before the next call, which rewrites the words in place.
        EXPECT_EQ(dynamic_dac_adjust_find_min_dac(words.data()), *std::min_element(c.in.begin(), c.in.end()));
        dynamic_dac_adjust_set_dacH(c.newDac, words.data());
        EXPECT_EQ(words, c.out);
    }
}

} // namespace
