// The HV-series logic against a scripted chip: the choice between two candidate images, the area
// checks of the saved finger-down base, the base pass of UpdateAllBase (what it keeps and what it
// reports), a finger-down whose manual base shows no finger, and the reverse and finger-up events
// that save, compare and clear the saved finger-down base.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "algorithm/preprocess/image_quality.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerMcu.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "driver/DIRO/Logic/TarselHvSeries/LogicTarselHvSeries.h"
#include "platform/endian.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::test::DebugCapture;
using Words = std::vector<UINT16>;

constexpr UINT32 kFdtBytes = 24;
// A base is a row of little-endian 16-bit words, one per area, so 24 bytes hold 12 areas.
constexpr UINT32 kAreas = kFdtBytes / 2;
// The logic compares halved words, so a raw offset counts for half: 2 * 6 = 12 gives a difference
// of 6, still within the limit, and 14 gives 7, which is beyond it. The tests therefore write raw
// offsets as 2 * limit and 2 * limit + 2.
constexpr UINT16 kTouchDiff = 6;
constexpr UINT16 kDeltaDown = 10;
constexpr UINT16 kDeltaImg = 200;
const Property kFnHv = {9,  2, LOGIC_TYPE_HV_SERIES, "test hv chip", 0x220C, 108, 88, 108, 24, kFdtBytes,
                        32, 0};
const Property kHuHv = {14, 2, LOGIC_TYPE_HV_SERIES, "test hv chip", 0x220F, 108, 88, 108, 24, kFdtBytes,
                        64, 0};

// What the chip answers and what it was asked.
struct ScriptedChip {
    // Must hold at least one entry before a manual base is asked for, because ScriptedManualBase
    // calls front(). Assigning a fresh ScriptedChip empties it, so each reset has to be followed
    // by a refill.
    std::deque<Words> manualBases; // one per manual base in turn; the last repeats
    bool failManualBase = false;
    UINT16 imageLevelTxOff = 1800;   // level of an image with the transmit drive off
    std::vector<UINT32> plainCodes;  // of every manual base
    std::vector<Words> manualInputs; // the base each manual base was armed with
    std::vector<HvImageRequest> images;
    std::vector<Words> armedDown, armedUp;
    size_t resets = 0;
} gChip;

Words Read(const BYTE* bytes, UINT32 size = kFdtBytes)
{
    Words words(size / 2);
    for (UINT32 i = 0; i < size / 2; ++i)
        words[i] = platform::LoadLe16(bytes + 2 * i);
    return words;
}

void Write(const Words& words, BYTE* bytes)
{
    for (size_t i = 0; i < words.size(); ++i)
        platform::StoreLe16(bytes + 2 * i, words[i]);
}

BOOL ScriptedManualBase(FpContext*, BYTE* base, UINT32 baseSize, BYTE* out, UINT32 outSize, BYTE*,
                        UINT32 plainCode)
{
    // The request is recorded before the failure switch is looked at, so a refused attempt counts
    // too; the failed-read test relies on this when it expects one plain code.
    gChip.plainCodes.push_back(plainCode);
    gChip.manualInputs.push_back(Read(base, baseSize));
    if (gChip.failManualBase) return FALSE;
    const Words words = gChip.manualBases.front();
    if (gChip.manualBases.size() > 1) gChip.manualBases.pop_front();
    EXPECT_EQ(outSize, kFdtBytes);
    Write(words, out);
    return TRUE;
}

// A flat frame; the capture of a finger (the DAC adjusted) is refused, so that a test sees the
// attempt without an answer being made.
BOOL ScriptedImage(FpContext*, HvImageRequest* request, BYTE* buffer, UINT32 capacity)
{
    gChip.images.push_back(*request);
    if (request->adjustDac != 0) return FALSE;
    // Each pixel adds 0 to 4 by its position, in the same pattern for both images, so images A and
    // B differ by exactly the difference of their levels.
    const UINT16 level = request->plainMode != 0 ? 1800 : gChip.imageLevelTxOff;
    for (UINT32 i = 0; i + 1 < capacity; i += 2)
        platform::StoreLe16(buffer + i, static_cast<UINT16>(level + (i / 2) % 5));
    return TRUE;
}

BOOL ArmDown(FpContext*, const BYTE* base, UINT32 size)
{
    gChip.armedDown.push_back(Read(base, size));
    return TRUE;
}

BOOL ArmUp(FpContext*, const BYTE* base, UINT32 size)
{
    gChip.armedUp.push_back(Read(base, size));
    return TRUE;
}

BOOL Reset(FpContext*, UINT32*)
{
    ++gChip.resets;
    return TRUE;
}

FpInterf MakeInterf()
{
    FpInterf interf = DefaultFpInterf;
    interf.FpGetFdtManualBase = ScriptedManualBase;
    interf.FpGetImage = ScriptedImage;
    interf.FpSwitchToFdtDown = ArmDown;
    interf.FpSwitchToFdtUp = ArmUp;
    interf.FpResetFingerPrint = Reset;
    return interf;
}
const FpInterf kInterf = MakeInterf();

Words Flat(UINT16 value)
{
    return Words(kAreas, value);
}

// `value` in the first `moved` areas raised by `bump`.
Words Moved(UINT16 value, size_t moved, UINT16 bump)
{
    Words words = Flat(value);
    // The sum wraps at 16 bits, which lets a negative bump lower a word: 100 plus
    // static_cast<UINT16>(-31), that is 65505, gives 65605, cut to 69.
    for (size_t i = 0; i < moved; ++i)
        words[i] = static_cast<UINT16>(value + bump);
    return words;
}

Words Halved(Words words)
{
    for (UINT16& w : words)
        w = static_cast<UINT16>(w >> 1);
    return words;
}

// The finger-down threshold form: (w >> 1) x 257.
Words Armed(Words words)
{
    // Multiplying by 257 puts the halved value in both bytes: 0x150 is halved to 0xA8 and becomes
    // 0xA8A8. The halved value has to fit a byte for this, so words above 0x1FF do not keep the
    // form.
    for (UINT16& w : words)
        w = static_cast<UINT16>((w >> 1) * 257);
    return words;
}

// Runs one logic context over the scripted chip. Open and Close come in pairs: Open saves
// gEnviroment and replaces gChip, Close frees the context and puts the environment back, so a test
// that wants another property calls Close and then Open.
class HvLogic : public ::testing::Test {
protected:
    void SetUp() override { Open(kFnHv); }
    void TearDown() override { Close(); }

    void Open(const Property& property)
    {
        saved_ = gEnviroment;
        gEnviroment.IsScreenOn = 0;
        gChip = ScriptedChip{};
        gChip.manualBases = {Flat(0x150)};
        chip_ = FpContext{};
        chip_.touchDiff = kTouchDiff;
        chip_.deltaDown = kDeltaDown;
        chip_.deltaImg = kDeltaImg;
        fingerPrint_ = DefaultFingerPrint;
        fingerPrint_.property = &property;
        fingerPrint_.fpInterf = &kInterf;
        LogicCreateParam param = {nullptr, nullptr, &gHvSeriesLogic, nullptr, nullptr, &fingerPrint_, &chip_};
        context_ = HvSeriesCreateContext(&param);
        ASSERT_NE(context_, nullptr);
        // Both pointers refer to one allocation, so the shared fields must lie at the start of
        // HvSeriesLogicContext; only context_ is freed.
        hv_ = reinterpret_cast<HvSeriesLogicContext*>(context_);
    }
    void Close()
    {
        if (context_ == nullptr) return;
        context_->pendingRequest = nullptr; // the tests' stand-in is no request
        HvSeriesFreeContext(context_);
        context_ = nullptr;
        gEnviroment = saved_;
    }
    // A trusted logic armed with the finger-down base of `raw`.
    void Trusted(const Words& raw)
    {
        // Without this call a reverse event on a new context goes straight to a full rebase. With
        // it the event is compared with the bases written here, in the threshold form the logic
        // keeps them in.
        context_->isBaseValid = 1;
        context_->isImageBaseValid = 1;
        Write(Armed(raw), context_->fdtDownBase);
        Write(Armed(raw), hv_->prevDownBase);
    }
    // A finger-detect event whose raw base is `raw` and whose translated base is `base`.
    BOOL Event(UINT32 flags, Words raw, Words base)
    {
        // The buffers live only for this call, so whatever the logic keeps of an event it must
        // have copied before HvSeriesHandleFdt returns. Both word lists need kAreas entries, since
        // Write goes by their length and not by the buffer's.
        std::vector<BYTE> rawBytes(kFdtBytes), baseBytes(kFdtBytes);
        Write(raw, rawBytes.data());
        Write(base, baseBytes.data());
        FdtEvent event = {flags, 0, rawBytes.data(), baseBytes.data(), kFdtBytes};
        return HvSeriesHandleFdt(context_, &event);
    }
    Words Saved() const { return Read(hv_->savedDownBase); }

    diro::test::TempRoot root_;
    Enviroment saved_{};
    FpContext chip_{};
    FingerPrint fingerPrint_{};
    LogicContext* context_ = nullptr;
    HvSeriesLogicContext* hv_ = nullptr;
};

TEST(HvSelectBetterImage, QualityDecidesFromTwentyApartElseCoverage)
{
    // In the first row 60 - 41 = 19, so quality is set aside and coverage 80 beats 70. One point
    // less in q1 makes the distance 20, and quality 60 wins despite the smaller coverage.
    const struct {
        UINT32 q0, c0, q1, c1;
        UINT32 chosen;
    } cases[] = {
        {60, 70, 41, 80, 1}, // 19 apart: the larger coverage
        {60, 70, 40, 80, 0}, // 20 apart: the better quality
        {40, 90, 60, 10, 1}, // 20 apart the other way
        {50, 80, 50, 80, 0}, // a tie keeps candidate 0
        {50, 80, 55, 80, 0}, // equal coverage keeps candidate 0
        {50, 70, 45, 71, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.q0 << "/" << c.c0 << " " << c.q1 << "/" << c.c1);
        // The initialisers put coverage first and quality second, the reverse of the table's
        // columns.
        const QualityResult first = {c.c0, c.q0}, second = {c.c1, c.q1};
        EXPECT_EQ(SelectBetterImage(&first, &second), c.chosen);
    }
}

TEST(HvAreaChecks, MoreThanHalfBeyondTheDeltaAndEveryAreaBelowAThird)
{
    const Words a = Flat(100);
    // Both limits are strict. FdtAreaCheck counts differences above 30 and needs more than half of
    // n, so 4 of 6 passes and 3 does not. FdtArea3Check needs each difference below 30 / 3 = 10,
    // so 9 passes and 10 fails. With n = 0 there is nothing to count, which makes the first FALSE
    // and the second TRUE.
    const struct {
        const char* what;
        Words b;
        UINT8 n;
        BOOL moreThanHalf;  // FdtAreaCheck, delta 30
        BOOL allBelowThird; // FdtArea3Check, delta 30
    } cases[] = {
        {"four of six beyond", Moved(100, 4, 31), 6, TRUE, FALSE},
        {"three of six beyond", Moved(100, 3, 31), 6, FALSE, FALSE},
        {"exactly the delta is not beyond", Moved(100, 6, 30), 6, FALSE, FALSE},
        {"lower words count as well", Moved(100, 4, static_cast<UINT16>(-31)), 6, TRUE, FALSE},
        {"one area 10 apart: not below a third", Moved(100, 1, 10), 6, FALSE, FALSE},
        {"every area at most 9 apart", Moved(100, 6, 9), 6, FALSE, TRUE},
        {"areas past n are not read", Moved(100, 12, 40), 0, FALSE, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FdtAreaCheck(a.data(), c.b.data(), c.n, 30), c.moreThanHalf);
        EXPECT_EQ(FdtArea3Check(a.data(), c.b.data(), c.n, 30), c.allBelowThird);
    }
    DebugCapture log;
    EXPECT_FALSE(FdtAreaCheck(nullptr, a.data(), 6, 30));
    EXPECT_FALSE(FdtArea3Check(a.data(), nullptr, 6, 30));
    EXPECT_EQ(log.Matching("invalid param").size(), 2u);
}

TEST_F(HvLogic, UpdateAllBaseKeepsTheSavedBaseHalvedAndReportsAFailedCheck)
{
    const Words base0 = Flat(0x150);
    // The counts show the order: image A is taken before base 1 is judged, image B after that, and
    // base 2 last, so a failed check ends the pass with the later reads missing. One area is
    // enough to fail base 1: 0x150 + 14 = 350 halves to 175 against 168, a difference of 7 over
    // the limit of 6, while + 12 gives 174 and passes. Image B at 2001 against 1800 is 201 apart,
    // one over deltaImg.
    const struct {
        const char* what;
        std::deque<Words> manual; // base 0, 1, 2
        UINT16 txOffLevel;
        BOOL result;
        std::vector<UINT32> plainCodes; // 1 Tx enable, 0 Tx disable
        size_t images;
    } cases[] = {
        {"every check passes", {base0, Moved(0x150, 1, 2 * kTouchDiff), base0}, 1800, TRUE, {1, 0, 1}, 2},
        {"base 1 beyond touchDiff",
         {base0, Moved(0x150, 1, 2 * kTouchDiff + 2), base0},
         1800,
         FALSE,
         {1, 0},
         1},
        {"image B beyond deltaImg", {base0, base0, base0}, 1800 + kDeltaImg + 1, FALSE, {1, 0}, 2},
        {"base 2 beyond touchDiff",
         {base0, base0, Moved(0x150, 12, 2 * kTouchDiff + 2)},
         1800,
         FALSE,
         {1, 0, 1},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gChip = ScriptedChip{};
        gChip.manualBases = c.manual;
        gChip.imageLevelTxOff = c.txOffLevel;
        context_->isBaseValid = context_->isImageBaseValid = context_->isBaseUpdated = 0;
        hv_->downBaseFlag = 1;
        EXPECT_EQ(HvSeriesUpdateAllBase(context_), c.result);
        EXPECT_EQ(gChip.plainCodes, c.plainCodes);
        ASSERT_EQ(gChip.images.size(), c.images);
        EXPECT_EQ(gChip.images[0].plainMode, 1u) << "image A with the transmit drive on";
        if (c.images > 1) {
            EXPECT_EQ(gChip.images[1].plainMode, 0u) << "image B with it off";
        }
        EXPECT_EQ(gChip.images[0].dacWords, chip_.dacL);
        EXPECT_EQ(gChip.images[0].adjustDac, 0u);
        const UINT32 trusted = c.result ? 1 : 0;
        EXPECT_EQ(context_->isBaseValid, trusted);
        EXPECT_EQ(context_->isImageBaseValid, trusted);
        EXPECT_EQ(context_->isBaseUpdated, trusted);
        // The bases are renewed from base 0 whatever the checks said: the saved finger-down base in
        // the halved form the comparisons read, the others in the threshold form that arms.
        EXPECT_EQ(Saved(), Halved(base0));
        EXPECT_EQ(hv_->downBaseFlag, 1u) << "the flag is left as it was";
        // In the first row base 1 is 12 higher in one area and still passes; these four must show
        // base 0 and nothing of the later bases.
        for (const BYTE* base :
             {context_->fdtDownBase, context_->fdtUpBase, context_->fdtBase0, hv_->prevDownBase})
            EXPECT_EQ(Read(base), Armed(base0));
    }
}

TEST_F(HvLogic, UpdateAllBaseStopsOnTheStopEventAndAFailedRead)
{
    // A marker that no scripted base can produce: the threshold form has two equal bytes in each
    // word, and 0x1234 has not. It shows whether the base was rewritten.
    Write(Flat(0x1234), context_->fdtDownBase);
    SetEvent(context_->stopEvent);
    DebugCapture log;
    EXPECT_FALSE(HvSeriesUpdateAllBase(context_));
    EXPECT_TRUE(log.Contains("module exit"));
    EXPECT_TRUE(gChip.plainCodes.empty());
    ResetEvent(context_->stopEvent);

    gChip.failManualBase = true;
    EXPECT_FALSE(HvSeriesUpdateAllBase(context_));
    EXPECT_EQ(gChip.plainCodes.size(), 1u);
    EXPECT_EQ(Read(context_->fdtDownBase), Flat(0x1234)) << "nothing renewed after a failed read";
}

TEST_F(HvLogic, FingerDownWithAManualBaseWithinTouchDiffRebasesWithoutACapture)
{
    const Words raw = Flat(0x150);
    // The manual base is judged against the raw base of the event, not the one in force: 0x150 +
    // 12 = 348 halves to 174 against 168, a difference of 6, so no finger. Against the armed
    // 0x140, halved 160, it would be 14 and count as one. With + 14 the difference is 7 and the
    // capture starts.
    const struct {
        const Property* property;
        UINT16 manualOffset; // of the manual base after the event
        bool capture;
    } cases[] = {
        {&kFnHv, 2 * kTouchDiff, false},
        {&kHuHv, 2 * kTouchDiff, false},
        {&kFnHv, 2 * kTouchDiff + 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.property->typeIndex << " +" << c.manualOffset);
        Close();
        Open(*c.property);
        Trusted(Flat(0x140));
        context_->pendingRequest = reinterpret_cast<WDFREQUEST>(&gChip); // a capture waits
        gChip.manualBases = {Moved(0x150, kAreas, c.manualOffset), raw, raw, raw};
        Event(FDT_FLAG_DOWN, raw, Flat(0x0808));
        // The manual base starts from the down base in force and uses the other transmit mode.
        ASSERT_GE(gChip.plainCodes.size(), 1u);
        EXPECT_EQ(gChip.plainCodes[0], c.property->typeIndex == 14 ? 1u : 0u);
        EXPECT_EQ(gChip.manualInputs[0], Armed(Flat(0x140)));
        // The event's up base, unless the rebase renewed it.
        EXPECT_EQ(Read(context_->fdtUpBase), c.capture ? Flat(0x0808) : Armed(raw));
        size_t captures = 0;
        // A nonzero adjustDac tells a finger capture from the images A and B of a rebase, which
        // carry 0.
        for (const HvImageRequest& r : gChip.images)
            if (r.adjustDac != 0) {
                ++captures;
                EXPECT_EQ(r.plainMode, 1u);
                EXPECT_EQ(r.modeBit6, 1u);
                EXPECT_EQ(r.dacWords, chip_.dacH);
                EXPECT_EQ(r.baseImage, context_->imageBase);
            }
        if (c.capture) {
            EXPECT_EQ(captures, 1u) << "the first candidate was asked for (and refused)";
            EXPECT_EQ(gChip.plainCodes.size(), 1u);
        } else {
            EXPECT_EQ(captures, 0u);
            EXPECT_EQ(gChip.plainCodes.size(), 4u) << "the event's manual base and UpdateAllBase's three";
            EXPECT_EQ(context_->isBaseValid, 1u);
        }
        // Re-armed for finger-down with what is in force.
        ASSERT_EQ(gChip.armedDown.size(), 1u);
        EXPECT_EQ(gChip.armedDown[0], c.capture ? Armed(Flat(0x140)) : Armed(raw));
        EXPECT_TRUE(gChip.armedUp.empty());
    }
}

TEST_F(HvLogic, ReverseSavesTheHalvedRawBaseAndTheNextFingerUpComparesWithIt)
{
    const Words previous = Flat(0x150);
    // Half of the areas moved beyond deltaDown (halved) is not more than half: the base is saved.
    const Words raw = Moved(0x150, kAreas / 2, 2 * kDeltaDown + 2);
    Trusted(previous);
    EXPECT_TRUE(Event(FDT_FLAG_REVERSE, raw, Flat(0x0909)));
    EXPECT_EQ(hv_->downBaseFlag, 0u);
    EXPECT_EQ(Saved(), Halved(raw));
    EXPECT_EQ(Read(hv_->prevDownBase), Armed(previous));
    EXPECT_TRUE(gChip.plainCodes.empty()) << "no rebase";
    ASSERT_EQ(gChip.armedDown.size(), 1u);
    EXPECT_EQ(gChip.armedDown[0], Flat(0x0909)) << "armed with the event's base";

    // The second row adds 2 * (10 / 3) = 6 to the 22 already moved: 364 halves to 182 against the
    // saved 179. The difference is 3, and a third of deltaDown in whole numbers is 3 as well, so
    // it is not below. The third row moves all twelve areas by 0x80, halved 64, which is over 10
    // in more than half of them and leads to the three manual bases of UpdateAllBase.
    const struct {
        const char* what;
        Words raw;
        bool cleared;
        size_t manualBases;
    } ups[] = {
        {"the same base: every area below a third", raw, true, 0},
        {"areas a third away: kept", Moved(0x150, kAreas / 2, 2 * kDeltaDown + 2 + 2 * (kDeltaDown / 3)),
         false, 0},
        {"more than half moved: rebased, then cleared", Moved(0x150, kAreas, 0x80), true, 3},
    };
    for (const auto& u : ups) {
        SCOPED_TRACE(u.what);
        // Each row starts again from the state after the reverse event, because a row that clears
        // the saved base also raises the flag. `raw` here is the reverse event's base, u.raw the
        // finger-up's.
        hv_->downBaseFlag = 0;
        Write(Halved(raw), hv_->savedDownBase);
        context_->isBaseValid = 1;
        gChip.plainCodes.clear();
        gChip.manualBases = {previous};
        EXPECT_TRUE(Event(FDT_FLAG_UP, u.raw, Flat(0x0A0A)));
        EXPECT_EQ(gChip.plainCodes.size(), u.manualBases);
        EXPECT_EQ(hv_->downBaseFlag, u.cleared ? 1u : 0u);
        if (u.cleared) {
            EXPECT_EQ(Saved(), Flat(0));
        }
        EXPECT_EQ(context_->waitingFdtUp, 0u);
        EXPECT_EQ(gChip.armedDown.back(), u.manualBases != 0 ? Armed(previous) : Flat(0x0A0A));
    }
}

TEST_F(HvLogic, ReverseWithUntrustedBasesRebasesAndClearsTheSavedBase)
{
    // The context comes from Open without Trusted, so the event must rebase. 0x77 is a marker:
    // UpdateAllBase alone leaves the halved base 0 in savedDownBase, so the zeros expected below
    // show that the reverse event clears it after the pass.
    hv_->downBaseFlag = 0;
    Write(Flat(0x77), hv_->savedDownBase);
    EXPECT_TRUE(Event(FDT_FLAG_REVERSE, Flat(0x150), Flat(0x0909)));
    EXPECT_EQ(gChip.plainCodes.size(), 3u);
    EXPECT_EQ(context_->isBaseValid, 1u);
    EXPECT_EQ(hv_->downBaseFlag, 1u);
    EXPECT_EQ(Saved(), Flat(0));
    ASSERT_EQ(gChip.armedDown.size(), 1u);
    EXPECT_EQ(gChip.armedDown[0], Armed(Flat(0x150))) << "armed with the base UpdateAllBase made";
}

TEST_F(HvLogic, ValueChipResetAndAnEventOfAnotherLength)
{
    Trusted(Flat(0x150));
    EXPECT_TRUE(Event(FDT_FLAG_BASE, Flat(1), Flat(2)));
    EXPECT_TRUE(gChip.armedDown.empty()) << "a value changes nothing";

    context_->waitingFdtUp = 1;
    FdtEvent reset = {FDT_FLAG_CHIP_RESET, 0, nullptr, nullptr, 0};
    EXPECT_TRUE(HvSeriesHandleFdt(context_, &reset));
    EXPECT_EQ(gChip.resets, 1u);
    EXPECT_EQ(gChip.armedDown.size(), 1u);
    EXPECT_EQ(context_->waitingFdtUp, 1u);

    // A reverse event whose base is not the model's size leaves the bases and re-arms.
    std::vector<BYTE> shortBase(kFdtBytes - 2, 0x11);
    // The size field agrees with the buffer, 22 bytes each, so what is refused is the mismatch
    // with the model's 24. The event still counts as handled: its arming is the second, after the
    // one that followed the chip reset.
    FdtEvent reverse = {FDT_FLAG_REVERSE, 0, shortBase.data(), shortBase.data(), kFdtBytes - 2};
    DebugCapture log;
    EXPECT_TRUE(HvSeriesHandleFdt(context_, &reverse));
    EXPECT_TRUE(log.Contains("invalid param, baseSize: 22"));
    EXPECT_EQ(Read(context_->fdtDownBase), Armed(Flat(0x150)));
    EXPECT_EQ(gChip.armedDown.size(), 2u);
}

} // namespace
