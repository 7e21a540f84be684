/*
 * Turns a stream of sensor frames into either one good frame or a swipe status for the pending
 * capture. _LogicSwipeStart opens the stream, _LogicSwipeProcess judges a frame at a time (finger
 * present, moved on, good enough), and SwipeSubmit stops the stream and hands over the outcome.
 * The decisions rest on ticks in the LogicContext: swipeStartTick, firstFrameTick, lastFrameTick
 * and submitTick, where 0 means that the event has not happened. The buffers firstFrame, lastFrame
 * and submitFrame take imageSize bytes and must exist before frames arrive.
 */
#include "driver/DIRO/Logic/LogicSwipe.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algorithm/preprocess/preprocess_api.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Contract/ChipTable.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/FingerPrint/IsTouchByFinger.h"
#include "driver/DIRO/Logic/TarselFSeries/LogicTarselFSeries.h"
#include "platform/clock.h"
#include "platform/endian.h"

namespace {

constexpr UINT32 kSwipeMinQuality = 25;
constexpr UINT32 kSwipeMinCoverage = 65;
// A shift must leave a quarter of the rows in common to be measured at all.
constexpr UINT32 kOverlapMinRowsDivisor = 4;
// Two frames match at a shift when their mean difference there stays below half the mean
// deviation of the frames themselves.
constexpr double kOverlapMatchRatio = 0.5;

// Milliseconds since `since`, 0 for a time not yet reached.
UINT64 Since(UINT64 now, UINT64 since)
{
    // Unsigned subtraction would wrap to a huge time if since lay ahead of now, and would trip the
    // timeouts; the clamp gives 0 instead.
    return now > since ? now - since : 0;
}

// How long the swipe has gone without a good frame: since the last submission when that belongs
// to this swipe, else since the first kept frame, or the swipe's start while none is kept.
UINT64 WithoutGoodFrame(const LogicContext* context, UINT64 now)
{
    if (context->submitTick > context->swipeStartTick) return Since(now, context->submitTick);
    return Since(now, context->firstFrameTick != 0 ? context->firstFrameTick : context->swipeStartTick);
}

// Submits kSwipeFailed once more than 600 ms have gone by without a good frame. With a start at
// 1000, no kept frame and no submission, a foreign object at 1600 does nothing yet and one at 1601
// fails the swipe.
void ReportTimeout(LogicContext* context, UINT64 now)
{
    if (WithoutGoodFrame(context, now) <= kSwipeTimeoutMs) return;
    context->swipeStatus = kSwipeFailed;
    SwipeSubmit(context);
}

// Strictly above 70 percent: on 64 rows a shift of 18 leaves 46 * 100 / 64 = 71 and counts as
// overlapping, while a shift of 19 gives 70 and does not.
bool Overlaps(LogicContext* context, const BYTE* kept, const BYTE* frame)
{
    return SwipeOverlapRate(context, kept, frame) > kSwipeOverlapPercent;
}

} // namespace

void _LogicSwipePrepare(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // With 0 here _LogicSwipeProcess skips the comparison with submitFrame, so a frame of an
    // earlier capture cannot make the new swipe look still.
    context->submitTick = 0;
}

BOOL _LogicSwipeStart(LogicContext* context)
{
    if (context == nullptr || context->firstFrame == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    context->swipeActive = 1;
    // A restart while the finger is still down keeps the first start time; the finger-up branch of
    // _LogicSwipeProcess sets it back to 0.
    if (context->swipeStartTick == 0) context->swipeStartTick = GetTickCount64();
    context->swipeStatus = 0;
    context->firstFrameTick = 0;
    context->lastFrameTick = 0;
    // The request of the stream; the frames then arrive as image events. The F family's image
    // operation takes no request record.
    const BOOL asked = LogicGetImage(context, nullptr, context->firstFrame);
    if (!asked) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return asked;
}

BOOL _LogicSwipeStop(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Cleared before the NOP, so the capture path sees no running swipe even when the MCU refuses
    // the command.
    context->swipeActive = 0;
    const BOOL stopped =
        context->mcuInterf != nullptr && context->mcuInterf->SendNop(context->mcuContext) ? TRUE : FALSE;
    if (!stopped) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return stopped;
}

// Takes the frame through ordered gates. The touch decision, the overlap test and the
// preprocessing drop a frame that fails; the last gate, the gap since the previous submission,
// keeps it as lastFrame without submitting it.
void _LogicSwipeProcess(LogicContext* context, const BYTE* frame, UINT32 frameSize)
{
    if (context == nullptr || frame == nullptr || frameSize != context->imageSize) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    const UINT64 now = GetTickCount64();
    context->swipeStatus = 0;
    const UINT32 touched = FSeriesTouchDecision(context->imageBase, frame, context->imageSize, false);
    LOG_PRINT(LOG_LEVEL_INFO, "Image_isTouchedByFinger: %s", FdtResultName(touched));
    switch (touched) {
    case FDT_RESULT_TEMPERATURE:
    case FDT_RESULT_VOID: {
        LOG_PRINT(LOG_LEVEL_INFO, "detected fdt up");
        const UINT64 started = context->swipeStartTick;
        // Ends this swipe's clock; the old value is read first because the too-fast test still
        // needs it.
        context->swipeStartTick = 0;
        // A touch shorter than 150 ms with no submission since its start is too fast: start 1000,
        // lift 1100, submitTick 0. A start of 0 makes the elapsed time the whole tick count and so
        // in practice leads to the other branch.
        if (Since(now, started) < kSwipeTooFastMs && context->submitTick < started) {
            LOG_PRINT(LOG_LEVEL_INFO, "report too fast");
            context->swipeStatus = kSwipeTooFast;
            SwipeSubmit(context);
        } else {
            LOG_PRINT(LOG_LEVEL_INFO, "switch to fdt up");
            if (!LogicArmFdtUp(context)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        }
        return;
    }
    case FDT_RESULT_FOREIGN:
        ReportTimeout(context, now);
        return;
    // A bad touch result goes on like a finger; the quality test below decides about the frame.
    case FDT_RESULT_FINGER:
    case FDT_RESULT_BAD:
        break;
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown fdt ret value: %d", touched);
        return;
    }

    UINT64 still = 0;
    bool overlapped = false;
    // The submitted frame is compared first, so after a submission stillness is timed from it; the
    // first frame of the swipe is tried when that finds no overlap.
    if (context->submitTick != 0 && Overlaps(context, context->submitFrame, frame)) {
        overlapped = true;
        still = Since(now, context->submitTick);
    } else if (context->firstFrameTick != 0 && Overlaps(context, context->firstFrame, frame)) {
        overlapped = true;
        still = Since(now, context->firstFrameTick);
    }
    if (overlapped) {
        LOG_PRINT(LOG_LEVEL_INFO, "overlapped");
        // An overlapping frame is dropped either way; a status goes out only after the same area
        // has shown for more than 600 ms.
        if (still > kSwipeTimeoutMs) {
            LOG_PRINT(LOG_LEVEL_INFO, "report too slow");
            context->swipeStatus = kSwipeTooSlow;
            SwipeSubmit(context);
        }
        return;
    }
    if (!PreprocessSwipeImage(context, frame)) {
        LOG_PRINT(LOG_LEVEL_WARN, "preprocess failed");
        ReportTimeout(context, now);
        return;
    }
    // Kept once per swipe as the reference for movement; its time then replaces swipeStartTick in
    // WithoutGoodFrame.
    if (context->firstFrameTick == 0) {
        std::memcpy(context->firstFrame, frame, context->imageSize);
        context->firstFrameTick = now;
    }
    std::memcpy(context->lastFrame, frame, context->imageSize);
    context->lastFrameTick = now;
    // Submissions within one swipe are at least 300 ms apart. A submitTick from before this swipe
    // does not count, so the first good frame of a new swipe goes out at once.
    if (context->submitTick > context->swipeStartTick &&
        Since(now, context->submitTick) < kSwipeSubmitGapMs) {
        LOG_PRINT(LOG_LEVEL_INFO, "skip");
        return;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "submit");
    SwipeSubmit(context);
}

void SwipeSubmit(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    SubmitImage submit = {nullptr, 0, context->swipeStatus};
    if (context->swipeStatus != 0) {
        // A submitted frame sets submittedStatus back to 0, which lets the same status through
        // again later.
        if (context->swipeStatus == context->submittedStatus) return;
        context->submittedStatus = context->swipeStatus;
    } else {
        if (context->lastFrameTick == 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, "no selected image");
            return;
        }
        // The copy keeps the submitted pixels stable while later frames overwrite lastFrame, and
        // later frames are compared with it.
        std::memcpy(context->submitFrame, context->lastFrame, context->imageSize);
        context->submitTick = context->lastFrameTick;
        context->submittedStatus = 0;
        submit.image = context->submitFrame;
    }
    if (!_LogicSwipeStop(context)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    if (!context->logic->interf->SubmitPendingRequest(context, &submit))
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

// outImage.data is the target of the preprocessing before the thresholds are tested, so a rejected
// frame may overwrite it too.
BOOL PreprocessSwipeImage(LogicContext* context, const BYTE* frame)
{
    if (!CheckPointers(2, context, frame)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    QualityResult quality = {};
    // A failure is logged by the preprocessing call.
    if (FSeriesPreprocessImage(context, frame, context->outImage.data, &quality) != 0) return FALSE;
    LOG_PRINT(LOG_LEVEL_DEBUG, "quality = %d, coverage = %d", quality.quality, quality.coverage);
    return quality.quality >= kSwipeMinQuality && quality.coverage >= kSwipeMinCoverage ? TRUE : FALSE;
}

// Slides one frame over the other row by row and takes the shift with the smallest mean absolute
// difference. Pixels are 16-bit little-endian, so each frame must hold 2 * rows * cols bytes.
UINT32 SwipeOverlapRate(LogicContext* context, const BYTE* first, const BYTE* second)
{
    if (!CheckPointers(3, context, first, second) || context->property == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return 0;
    }
    const UINT32 rows = context->property->height;
    const UINT32 cols = context->property->width;
    const UINT32 pixels = rows * cols;
    if (pixels == 0) return 0;
    // Both frames as their difference from the base, around their own mean.
    TeeBuffer work(UINT64{pixels} * 2 * sizeof(double));
    if (work.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return 0;
    }
    auto* a = reinterpret_cast<double*>(work.get());
    double* b = a + pixels;
    const BYTE* base = context->imageBase;
    double meanA = 0, meanB = 0;
    for (UINT32 i = 0; i < pixels; ++i) {
        const double reference = base != nullptr ? platform::LoadLe16(base + 2 * i) : 0;
        a[i] = platform::LoadLe16(first + 2 * i) - reference;
        b[i] = platform::LoadLe16(second + 2 * i) - reference;
        meanA += a[i];
        meanB += b[i];
    }
    meanA /= pixels;
    meanB /= pixels;
    double deviation = 0;
    for (UINT32 i = 0; i < pixels; ++i) {
        a[i] -= meanA;
        b[i] -= meanB;
        deviation += std::fabs(a[i]) + std::fabs(b[i]);
    }
    deviation /= 2.0 * pixels;

    // Rows r of the first frame against rows r + shift of the second; the smallest shift wins a tie.
    const INT32 reach =
        static_cast<INT32>(rows - (rows + kOverlapMinRowsDivisor - 1) / kOverlapMinRowsDivisor);
    double best = -1;
    INT32 bestShift = 0;
    for (INT32 step = 0; step <= 2 * reach; ++step) {
        // Steps 0, 1, 2, 3, 4 give the shifts 0, -1, 1, -2, 2. With 64 rows reach is 64 - 16 = 48,
        // so at least 16 rows are compared and the divisor of the mean is never 0.
        const INT32 shift = step % 2 == 0 ? step / 2 : -(step + 1) / 2;
        const UINT32 from = shift < 0 ? static_cast<UINT32>(-shift) : 0;
        const UINT32 to = shift > 0 ? rows - static_cast<UINT32>(shift) : rows;
        double sum = 0;
        for (UINT32 r = from; r < to; ++r) {
            const double* rowA = a + r * cols;
            // For a negative shift r starts at -shift, so r + shift never goes below row 0.
            const double* rowB = b + (r + shift) * cols;
            for (UINT32 c = 0; c < cols; ++c)
                sum += std::fabs(rowA[c] - rowB[c]);
        }
        const double mean = sum / ((to - from) * static_cast<double>(cols));
        if (best < 0 || mean < best) {
            best = mean;
            bestShift = shift;
        }
    }
    // Two uniform frames have deviation 0 and best 0, which is not above the limit, so they count
    // as a full match at shift 0.
    if (best > kOverlapMatchRatio * deviation) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "overlapRate: 0 (no match)");
        return 0;
    }
    const UINT32 rate = (rows - static_cast<UINT32>(std::abs(bestShift))) * 100 / rows;
    LOG_PRINT(LOG_LEVEL_DEBUG, "overlapRate: %d", rate);
    return rate;
}
