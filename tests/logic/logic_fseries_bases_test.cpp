// The F-series base measurement against a scripted chip: when two manual bases agree (within the
// chip's delta), how often a disagreement is measured again, what a sensor whose bases never
// settle leaves behind, and the stop event ending the measurement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "driver/DIRO/Logic/TarselFSeries/LogicTarselFSeries.h"
#include "platform/endian.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::test::DebugCapture;

// 24 bytes hold twelve 16-bit words, which is the length of each scripted base.
constexpr UINT32 kFdtBytes = 24;
const Property kProperty = {0,   1,  LOGIC_TYPE_F_SERIES, "test chip", 0x2202, 108, 88,
                            108, 14, kFdtBytes,           32,          0};

// The chip's manual bases, one per measurement in turn (the last one repeats, or with `cycle`
// the script starts again), and its delta.
struct ScriptedChip {
    // Must hold at least one base before a measurement: with an empty script the index would be
    // taken modulo 0 or from n - 1 wrapped round.
    std::vector<std::vector<UINT16>> bases;
    UINT16 delta = 0;
    bool cycle = false;
    // Serves both as the position in the script and as the count the tests compare.
    size_t manualCalls = 0;
} gChip;

BOOL ScriptedManualBase(FpContext*, BYTE*, UINT32, BYTE* raw, UINT32 rawSize, BYTE* converted,
                        UINT32 convertedSize)
{
    const size_t n = gChip.bases.size();
    // With two bases and cycle set, calls 0 to 3 read entries 0, 1, 0, 1. Without cycle, a script
    // of four answers its fifth and later calls with entry 3.
    const auto& words = gChip.bases[gChip.cycle ? gChip.manualCalls % n : std::min(gChip.manualCalls, n - 1)];
    ++gChip.manualCalls;
    for (UINT32 i = 0; i + 1 < rawSize; i += 2)
        platform::StoreLe16(raw + i, words[i / 2]);
    // The converted base is a constant that does not depend on the raw words, so a test can
    // recognise it wherever the logic stores it.
    if (converted != nullptr) std::memset(converted, 0x80, convertedSize);
    return TRUE;
}

BOOL ScriptedDelta(FpContext*, UINT16* delta)
{
    *delta = gChip.delta;
    return TRUE;
}

// The frame is the same on each call, with words running from 1800 to 1804 and round again, so
// images never add a difference between measurements and only the manual bases decide.
BOOL FlatFrame(FpContext*, HvImageRequest*, BYTE* buffer, UINT32 capacity)
{
    for (UINT32 i = 0; i + 1 < capacity; i += 2)
        platform::StoreLe16(buffer + i, static_cast<UINT16>(1800 + (i / 2) % 5));
    return TRUE;
}

BOOL FlatNav(FpContext* context, BYTE* buffer, UINT32 capacity)
{
    return FlatFrame(context, nullptr, buffer, capacity);
}

FpInterf MakeInterf()
{
    FpInterf interf = DefaultFpInterf;
    interf.FpGetFdtManualBase = ScriptedManualBase;
    interf.FpGetFdtDelta = ScriptedDelta;
    interf.FpGetImage = FlatFrame;
    interf.FpGetNavBase = FlatNav;
    return interf;
}
const FpInterf kInterf = MakeInterf();

// Words(0x150, 3, 5) gives twelve words of 0x150 except word 3, which is 0x155; the default index
// -1 leaves them all equal.
std::vector<UINT16> Words(UINT16 value, int bumpedWord = -1, UINT16 bump = 0)
{
    std::vector<UINT16> words(kFdtBytes / 2, value);
    if (bumpedWord >= 0) words[static_cast<size_t>(bumpedWord)] = static_cast<UINT16>(value + bump);
    return words;
}

class FSeriesBases : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = gEnviroment;
        gEnviroment.IsScreenOn = 0; // no base file
        gChip = ScriptedChip{};
        fingerPrint_ = DefaultFingerPrint;
        fingerPrint_.property = &kProperty;
        fingerPrint_.fpInterf = &kInterf;
        LogicCreateParam param = {nullptr, nullptr, &gFSeriesLogic, nullptr, nullptr, &fingerPrint_, nullptr};
        // The size is that of the F-series context, which the logic keeps behind the common
        // LogicContext pointer; the plain size would leave no room for its own fields.
        context_ = _LogicCreateContext(sizeof(FSeriesLogicContext), &param);
        ASSERT_NE(context_, nullptr);
    }
    void TearDown() override
    {
        LogicFreeContext(context_);
        gEnviroment = saved_;
    }

    diro::test::TempRoot root_;
    Enviroment saved_{};
    FingerPrint fingerPrint_{};
    LogicContext* context_ = nullptr;
};

TEST_F(FSeriesBases, MeasurementsAgreeWithinTheDeltaOrAreTakenAgain)
{
    const struct {
        const char* what;
        std::vector<std::vector<UINT16>> bases;
        UINT16 delta;
        size_t manualCalls; // three for a pass that agrees, two for one that does not
        size_t retries;
    } cases[] = {
        {"equal", {Words(0x150)}, 0, 3, 0},
        {"one word off by exactly the delta", {Words(0x150), Words(0x150, 3, 4)}, 4, 3, 0},
        {"off by the delta + 1, then settled",
         {Words(0x150), Words(0x150, 3, 5), Words(0x150), Words(0x150), Words(0x150)},
         4,
         5,
         1},
        {"base2 off from base1, then settled",
         {Words(0x150), Words(0x150), Words(0x160), Words(0x150)},
         0,
         6,
         1},
    };
    // In the third row the first pass stops after two calls, since 5 exceeds the delta of 4, and
    // the second takes three, five in all. In the last row the difference shows only at base2, so
    // the failed pass already costs three calls and the total is six.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gChip = ScriptedChip{c.bases, c.delta, false};
        DebugCapture log;
        EXPECT_TRUE(UpdateAllBase(context_));
        EXPECT_EQ(gChip.manualCalls, c.manualCalls);
        EXPECT_EQ(log.Matching("new base invalid, retry...").size(), c.retries);
        EXPECT_TRUE(log.Contains("no existing base, update directly"));
        EXPECT_EQ(context_->isImageBaseValid, 0u) << "a base taken directly is trusted only at a finger-up";
        // The converted base arms both directions.
        EXPECT_EQ(std::vector<BYTE>(context_->fdtDownBase, context_->fdtDownBase + kFdtBytes),
                  std::vector<BYTE>(kFdtBytes, 0x80));
    }
}

// The two bases differ by 0x20, far above the delta of 4. A failed pass uses exactly two entries,
// so the cycling script starts each pass at 0x150 again and no pass can agree.
TEST_F(FSeriesBases, BasesThatNeverSettleAreMarkedInvalidAndTheMeasurementEnds)
{
    gChip = ScriptedChip{{Words(0x150), Words(0x170)}, 4, true};
    // Both flags are set beforehand, so finding them 0 afterwards shows that the failed
    // measurement cleared them.
    context_->isBaseValid = 1;
    context_->isImageBaseValid = 1;
    DebugCapture log;
    EXPECT_FALSE(UpdateAllBase(context_));
    // Every pass measures base0 and base1, which never agree.
    EXPECT_EQ(gChip.manualCalls, 2 * kBaseMeasurementPasses);
    EXPECT_TRUE(log.Contains("bases marked invalid")) << log.Text();
    EXPECT_EQ(context_->isBaseValid, 0u);
    EXPECT_EQ(context_->isImageBaseValid, 0u);
}

// The script would agree at once with a delta of 0, so the failure can only come from the event.
// No manual call is counted, which shows that the event is looked at before the first measurement.
TEST_F(FSeriesBases, StopEventEndsTheMeasurementBeforeTheChip)
{
    gChip = ScriptedChip{{Words(0x150)}, 0, false};
    SetEvent(context_->stopEvent);
    DebugCapture log;
    EXPECT_FALSE(UpdateAllBase(context_));
    EXPECT_TRUE(log.Contains("module exit"));
    EXPECT_EQ(gChip.manualCalls, 0u);
}

} // namespace
