// The swipe capture on an F-series logic context of the test's own: the statuses it reports, each
// once, the frame it keeps, the overlap it measures, and how the F-series logic hands it finger
// downs and frames.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "driver/Common/Sgx/FdtModuleUnify.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/FingerPrint/IsTouchByFinger.h"
#include "driver/DIRO/Logic/LogicSwipe.h"
#include "driver/DIRO/Logic/TarselFSeries/LogicTarselFSeries.h"
#include "logic/logic_f_context.h"
#include "platform/clock.h"
#include "support/debug_capture.h"

namespace {

using namespace diro::test::logic_f;
using diro::test::DebugCapture;

constexpr FdtInitParam kFParam = {7, 0, 256, 88, 108, 128, {12, 4}, 14, 0};

struct Submission {
    bool image;
    UINT32 status;
};
std::vector<Submission> gSubmitted;
int gNops = 0, gFdtUps = 0, gImageAsks = 0;

BOOL RecordSubmit(LogicContext*, SubmitImage* image)
{
    gSubmitted.push_back({image->image != nullptr, image->swipeStatus});
    return TRUE;
}
BOOL CountNop(McuContext*)
{
    ++gNops;
    return TRUE;
}
BOOL CountFdtUp(FpContext*, const BYTE*, UINT32)
{
    ++gFdtUps;
    return TRUE;
}
BOOL AskImage(FpContext*, HvImageRequest*, BYTE*, UINT32)
{
    ++gImageAsks;
    return TRUE;
}

LogicInterf MakeInterf()
{
    LogicInterf interf = *gFSeriesLogic.interf;
    interf.SubmitPendingRequest = RecordSubmit;
    return interf;
}
const LogicInterf kInterf = MakeInterf();
const Logic kLogic = {nullptr, nullptr, &kInterf, nullptr};

McuInterf MakeMcu()
{
    McuInterf mcu = {};
    mcu.SendNop = CountNop;
    return mcu;
}
const McuInterf kMcu = MakeMcu();

FpInterf MakeChip()
{
    FpInterf chip = DefaultFpInterf;
    chip.FpSwitchToFdtUp = CountFdtUp;
    chip.FpGetImage = AskImage;
    return chip;
}
const FpInterf kChip = MakeChip();

// The frame from the untouched one with `change` applied to every pixel (row, column, value). On
// these sensors a touch lowers the reading.
Bytes From(const std::function<INT32(UINT32, UINT32, INT32)>& change)
{
    Bytes frame = F0();
    for (UINT32 i = 0; i < kPixels; ++i) {
        const INT32 v = platform::LoadLe16(frame.data() + 2 * i);
        platform::StoreLe16(frame.data() + 2 * i, static_cast<UINT16>(change(i / kWidth, i % kWidth, v)));
    }
    return frame;
}

// A print moving along the rows: ridges whose height follows the finger's row (the print's row
// `r + shift` lies under sensor row r).
INT32 Ridge(UINT32 row, UINT32 column)
{
    const UINT32 h = (row * 2654435761u) ^ (column * 40503u);
    return static_cast<INT32>((h >> 13) % 200);
}
Bytes Finger(UINT32 shift = 0)
{
    return From([shift](UINT32 r, UINT32 c, INT32 v) { return v - 300 - Ridge(r + shift, c); });
}
Bytes Void()
{
    return F0();
}
// A small object beside the decision's blocks.
Bytes Foreign()
{
    return From(
        [](UINT32 r, UINT32 c, INT32 v) { return r >= 16 && r < 36 && c >= 1 && c <= 20 ? v - 500 : v; });
}

// Keeps a frame in one of the context's buffers, taken `ago` ms before now.
void Keep(BYTE* buffer, UINT64* tick, const Bytes& frame, UINT64 ago)
{
    std::memcpy(buffer, frame.data(), frame.size());
    *tick = GetTickCount64() - ago;
}

class SwipeTest : public Test {
protected:
    void SetUp() override
    {
        Test::SetUp();
        gEnviroment.swipe = 1; // the frame buffers are made with the context
        built_ = std::make_unique<Context>();
        ASSERT_NE(built_->context, nullptr);
        context_ = built_->context;
        context_->logic = &kLogic;
        context_->mcuInterf = &kMcu;
        context_->fpInterf = &kChip;
        ASSERT_EQ(FdtInitUnify(&kFParam, sizeof(kFParam), 0, 0), 0);
        Reset();
    }
    void TearDown() override
    {
        built_.reset();
        Test::TearDown();
    }

    // A swipe that started `startedAgo` ms before now, nothing kept or submitted.
    void Reset(UINT64 startedAgo = 50)
    {
        gSubmitted.clear();
        gNops = gFdtUps = gImageAsks = 0;
        const UINT64 now = GetTickCount64();
        context_->swipeActive = 1;
        context_->swipeStartTick = now - startedAgo;
        context_->swipeStatus = context_->submittedStatus = 0;
        context_->firstFrameTick = context_->lastFrameTick = context_->submitTick = 0;
    }

    void Process(const Bytes& frame) { _LogicSwipeProcess(context_, frame.data(), context_->imageSize); }

    std::unique_ptr<Context> built_;
    LogicContext* context_ = nullptr;
};

TEST_F(SwipeTest, FramesFallUnderTheDecisionAsTheSwipeExpects)
{
    const struct {
        const char* what;
        Bytes frame;
        UINT32 result;
    } cases[] = {
        {"untouched", Void(), FDT_RESULT_VOID},
        {"finger", Finger(), FDT_RESULT_FINGER},
        {"moved finger", Finger(30), FDT_RESULT_FINGER},
        {"object", Foreign(), FDT_RESULT_FOREIGN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FSeriesTouchDecision(context_->imageBase, c.frame.data(), context_->imageSize, false),
                  c.result);
    }
}

// Each status is submitted once, however often the swipe reports it, and stops the stream.
TEST_F(SwipeTest, EachStatusIsSubmittedOnce)
{
    const struct Case {
        const char* what;
        UINT64 startedAgo;
        std::function<void(LogicContext*)> before; // may be empty
        Bytes frame;
        UINT32 status; // 0: nothing is submitted
    } cases[] = {
        {"finger left 50 ms after the start", 50, {}, Void(), kSwipeTooFast},
        {"finger left 400 ms after the start", 400, {}, Void(), 0},
        {"finger still on the first frame after 700 ms", 800,
         [](LogicContext* c) { Keep(c->firstFrame, &c->firstFrameTick, Finger(), 700); }, Finger(),
         kSwipeTooSlow},
        {"finger still on the first frame after 300 ms", 400,
         [](LogicContext* c) { Keep(c->firstFrame, &c->firstFrameTick, Finger(), 300); }, Finger(), 0},
        {"finger still on the submitted frame after 700 ms", 900,
         [](LogicContext* c) { Keep(c->submitFrame, &c->submitTick, Finger(5), 700); }, Finger(5),
         kSwipeTooSlow},
        {"object for 700 ms", 800,
         [](LogicContext* c) { Keep(c->firstFrame, &c->firstFrameTick, Finger(), 700); }, Foreign(),
         kSwipeFailed},
        {"object for 100 ms", 800,
         [](LogicContext* c) { Keep(c->firstFrame, &c->firstFrameTick, Finger(), 100); }, Foreign(), 0},
        {"no good frame 700 ms into the swipe", 700, {}, Finger(), kSwipeFailed},
        {"no good frame 100 ms into the swipe", 100, {}, Finger(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset(c.startedAgo);
        if (c.before) c.before(context_);
        const UINT64 started = context_->swipeStartTick;
        Process(c.frame);
        context_->swipeStartTick = started; // a finger that left ends the swipe; the same swipe again
        Process(c.frame);
        if (c.status == 0) {
            EXPECT_TRUE(gSubmitted.empty());
            EXPECT_EQ(gNops, 0);
            continue;
        }
        ASSERT_EQ(gSubmitted.size(), 1u);
        EXPECT_FALSE(gSubmitted[0].image);
        EXPECT_EQ(gSubmitted[0].status, c.status);
        EXPECT_EQ(context_->submittedStatus, c.status);
        EXPECT_EQ(gNops, 1) << "the stream is stopped";
        EXPECT_EQ(context_->swipeActive, 0u);
    }
}

// A finger that leaves after a frame of this swipe was submitted is no fast swipe: the chip is
// armed for the finger to leave.
TEST_F(SwipeTest, FingerLeavingAfterASubmissionArmsFingerUp)
{
    Reset(50);
    Keep(context_->submitFrame, &context_->submitTick, Finger(), 10);
    DebugCapture log;
    Process(Void());
    EXPECT_TRUE(gSubmitted.empty());
    EXPECT_EQ(gFdtUps, 1);
    EXPECT_EQ(context_->swipeStartTick, 0u);
    EXPECT_TRUE(log.Contains("switch to fdt up"));
}

TEST_F(SwipeTest, SubmitWithoutAKeptFrameSubmitsNothing)
{
    DebugCapture log;
    SwipeSubmit(context_);
    EXPECT_TRUE(gSubmitted.empty());
    EXPECT_TRUE(log.Contains("no selected image"));
    // A kept frame is submitted as the selected image.
    const Bytes frame = Finger(7);
    Keep(context_->lastFrame, &context_->lastFrameTick, frame, 20);
    SwipeSubmit(context_);
    ASSERT_EQ(gSubmitted.size(), 1u);
    EXPECT_TRUE(gSubmitted[0].image);
    EXPECT_EQ(gSubmitted[0].status, 0u);
    EXPECT_EQ(context_->submitTick, context_->lastFrameTick);
    EXPECT_EQ(std::memcmp(context_->submitFrame, frame.data(), frame.size()), 0);
}

// The overlap is measured: the rows two frames share at the shift that matches them.
TEST_F(SwipeTest, OverlapIsTheShareOfRowsTheFramesHaveInCommon)
{
    const Bytes noise = From([](UINT32 r, UINT32 c, INT32 v) { return v - 300 - Ridge(r + 1000, c + 17); });
    const struct {
        const char* what;
        Bytes second;
        UINT32 rate;
    } cases[] = {
        {"the same frame", Finger(), 100},
        {"moved by 22 rows", Finger(22), 75},
        {"moved back by 44 rows", From([](UINT32 r, UINT32 c, INT32 v) {
             return v - 300 - (r >= 44 ? Ridge(r - 44, c) : Ridge(r + 500, c));
         }),
         50},
        {"moved by 80 rows: too little in common", Finger(80), 0},
        {"another finger", noise, 0},
    };
    const Bytes first = Finger();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SwipeOverlapRate(context_, first.data(), c.second.data()), c.rate);
    }
}

// The F-series logic starts the swipe on a finger down of an enrol capture and hands it the frames.
TEST_F(SwipeTest, FSeriesStartsTheSwipeAndFeedsItFrames)
{
    context_->fpInterf = &kChip;
    context_->swipeActive = 0;
    context_->swipeStartTick = 0;
    context_->purpose = 4; // enrol
    context_->isImageBaseValid = 1;
    context_->pendingRequest = reinterpret_cast<WDFREQUEST>(context_); // any request
    Bytes raw(kFdtBytes), base(kFdtBytes);
    FdtEvent down = {FDT_FLAG_DOWN, 0, raw.data(), base.data(), kFdtBytes};
    EXPECT_NE(HandleFdtDown(context_, &down), 0u);
    context_->pendingRequest = nullptr;
    EXPECT_EQ(context_->swipeActive, 1u);
    EXPECT_NE(context_->swipeStartTick, 0u);
    EXPECT_EQ(gImageAsks, 1);
    EXPECT_EQ(gFdtUps, 0) << "the swipe arms the chip itself";

    Bytes frame = Void();
    McuImage image = {0, frame.data(), context_->imageSize};
    FSeriesEvtImage(context_, &image);
    ASSERT_EQ(gSubmitted.size(), 1u) << "a finger that left at once";
    EXPECT_EQ(gSubmitted[0].status, kSwipeTooFast);
    FSeriesEvtImage(context_, &image);
    EXPECT_EQ(gSubmitted.size(), 1u) << "the stream stopped with the status";
}

} // namespace
