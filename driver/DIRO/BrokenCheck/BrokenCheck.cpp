// The broken-pixel check module.
#include "driver/DIRO/BrokenCheck/BrokenCheck.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/Image.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerMcu.h"
#include "driver/DIRO/genrandom.h"
#include "platform/memory.h"
#include "platform/sync.h"

namespace {

// Judges pairs of sensor images to decide whether the next enrolment and the current study may go
// ahead, with its state in one heap context behind gBrokenCheck. Init has to come first;
// BrokenCheckGetBrokenImage then fills both image buffers, and BrokenCheckCheckOnBoot counts on
// what those buffers hold and seeds the history. BrokenCheckCheckOnFdtUp runs the whole path by
// itself: images, count, history, reference average, and last the flags that the getters report.
// Finger-down and finger-up notices reset and set the event on which BrokenCheckWaitFingerUp
// waits.
constexpr UINT16 kEnrolLimit = 600;
constexpr UINT16 kStudyLimit = 300;
constexpr UINT16 kEdgeMargin = 1;
// A count this far or further from the reference average turns the current study off, even when
// both are below the study limit.
constexpr UINT16 kStudyDeviation = 20;
constexpr UINT16 kSteadySpread = 5; // the first 8 counts this close stand for the reference
constexpr UINT16 kTestSpread = 10;  // a factory test that spreads this far still enables enrolment
constexpr UINT16 kClusterWidth = 5; // counts this close belong to one cluster
// Out of the 30 history entries, this many have to lie close together before _GetAvg may lower the
// reference average.
constexpr UINT32 kClusterMembers = 10;
constexpr UINT32 kFingerUpWaitMs = 1500;
// _DacStep divides these by the chip's tcode, so a larger tcode gives a smaller step.
constexpr UINT32 kFSeriesDacDividend = 2560;
constexpr UINT32 kFnHvDacDividend = 3203;
constexpr UINT32 kHuHvDacDividend = 3500;
constexpr UINT16 kHvTolerance = 200;

struct BrokenCheckContext {
    BrokenCheckInitParam initParam;
    // _InitParam fills the record that matches the chip's series, this one for series 1 and
    // hvSeriesCheck for series 2. It is then handed to each count, which leaves its answer in the
    // same record.
    AlgImageHeader fSeriesCheck;
    BrokenCheckRecordHv hvSeriesCheck;
    UINT8 bootChecked;
    UINT16 enrolLimit;
    UINT16 studyLimit;
    UINT16 upCount; // finger-up checks since the last WaitFingerUp
    UINT16 dacStep; // DAC step of the shifted image
    UINT8 nextEnrolEnabled;
    UINT8 studyEnabled;
    BYTE* image;                          // at the chip's own DAC
    BYTE* shiftedImage;                   // at the shifted DAC
    UINT16 history[BROKEN_CHECK_HISTORY]; // newest first
    UINT16 average;                       // reference count derived from the history
    UINT16 brokenCount;                   // latest count
    HANDLE fingerUpEvent;                 // auto reset, created signalled
    // Pixels left out along each side when _UpdateHistoryArr works out the largest believable
    // count.
    UINT16 edgeMargin;
    UINT16 rows;
    UINT16 cols;
};

BrokenCheckContext* gBrokenCheck = nullptr;

// Both null and INVALID_HANDLE_VALUE mean that there is no event; callers then skip the wait or
// the signal instead of failing.
bool _IsRealHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void _FreeImage(BYTE** image, UINT32 size)
{
    if (*image == nullptr) return;
    // The size must be that of the allocation, and the wipe has to come before the free, while the
    // memory still belongs to the module.
    platform::SecureZero(*image, size);
    gfree(*image);
    *image = nullptr;
}

// Also takes a half-built context from BrokenCheckInit: a missing event or buffer is skipped.
// initParam must already be filled in, because imageSize tells how much to wipe. gBrokenCheck is
// not touched, so a caller that frees the installed context has to clear it.
void _FreeContext(BrokenCheckContext* context)
{
    if (_IsRealHandle(context->fingerUpEvent)) CloseHandle(context->fingerUpEvent);
    _FreeImage(&context->image, context->initParam.imageSize);
    _FreeImage(&context->shiftedImage, context->initParam.imageSize);
    gfree(context);
}

// The context with the chip it works on; " -->failed" when any of them is missing.
BrokenCheckContext* _Guard(bool needInterf)
{
    BrokenCheckContext* context = gBrokenCheck;
    // needInterf is set by the one caller that talks to the chip to take images; counting on
    // buffers already filled does without the interface.
    if (context == nullptr || context->initParam.chipContext == nullptr ||
        context->initParam.property == nullptr || (needInterf && context->initParam.fpInterf == nullptr)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return nullptr;
    }
    return context;
}

UINT16 _DacStep(const BrokenCheckContext* context)
{
    const Property* property = context->initParam.property;
    const UINT16 tcode = context->initParam.chipContext->tcode;
    // Without a tcode there is nothing to divide by, so the step in use stays. Otherwise the
    // quotient is cut to a whole number: a tcode of 128 gives 2560 / 128 = 20 for series 1, and
    // 3203 / 128 = 25 for the FN layout.
    if (tcode == 0) return context->dacStep;
    if (property->series == 1) return static_cast<UINT16>(kFSeriesDacDividend / tcode);
    if (property->typeIndex == IMAGE_LAYOUT_FN_HV) return static_cast<UINT16>(kFnHvDacDividend / tcode);
    if (property->typeIndex == IMAGE_LAYOUT_HU_HV) return static_cast<UINT16>(kHuHvDacDividend / tcode);
    return context->dacStep;
}

BOOL _InitParam()
{
    BrokenCheckContext* context = _Guard(false);
    if (context == nullptr) return FALSE;
    const Property* property = context->initParam.property;
    context->rows = property->height;
    context->cols = property->width;
    if (property->series == 1) {
        AlgImageHeader& check = context->fSeriesCheck;
        check = {};
        check.cols = property->width;
        check.rows = property->height;
        check.bits = 16;
        check.channels = 1;
        check.length = FpGetImageSize(property);
        check.frame_count = 1;
        check.sensor_type = property->typeIndex;
    } else if (property->series == 2) {
        BrokenCheckRecordHv& check = context->hvSeriesCheck;
        check = {};
        check.border = 1;
        check.rows = property->height;
        check.cols = property->width;
        check.tolerance = kHvTolerance;
    }
    // Needs the property and the chip, which _Guard has checked above. BrokenCheckGetBrokenImage
    // derives the step again before each pair of images.
    context->dacStep = _DacStep(context);
    LOG_PRINT(LOG_LEVEL_INFO, "broken_check_version_v1.3.4");
    return TRUE;
}

void BrokenCheckInit(BrokenCheckInitParam* param)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(1, param) || !CheckPointers(1, param->chipContext)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    if (gBrokenCheck != nullptr) { // one context at a time: a second Init starts afresh
        _FreeContext(gBrokenCheck);
        gBrokenCheck = nullptr;
    }
    auto* context = static_cast<BrokenCheckContext*>(galloc0(sizeof(BrokenCheckContext)));
    if (context == nullptr) return;
    // Copied before the buffers are allocated, since _FreeContext reads imageSize from this copy
    // if one of the allocations fails. The structure is copied, but the property, interface and
    // chip it points to are still the caller's and must outlive the context.
    context->initParam = *param;
    context->image = static_cast<BYTE*>(galloc0(param->imageSize));
    context->shiftedImage = static_cast<BYTE*>(galloc0(param->imageSize));
    if (context->image == nullptr || context->shiftedImage == nullptr) {
        _FreeContext(context);
        return;
    }
    context->enrolLimit = kEnrolLimit;
    context->studyLimit = kStudyLimit;
    context->nextEnrolEnabled = 1;
    context->studyEnabled = 0;
    context->edgeMargin = kEdgeMargin;
    // Auto reset and signalled at first, so a wait before any finger has touched the sensor passes
    // at once. If creation fails the module is still installed, and its waits and signals are
    // skipped.
    context->fingerUpEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    if (context->fingerUpEvent == nullptr)
        LOG_PRINT(LOG_LEVEL_ERROR, "CreateEvent CreateEvent error, 0x%x", GetLastError());
    gBrokenCheck = context;
    // Works through gBrokenCheck, so the context has to be installed on the line before.
    _InitParam();
}

void BrokenCheckUninit()
{
    if (gBrokenCheck == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "module not inited");
        return;
    }
    _FreeContext(gBrokenCheck);
    gBrokenCheck = nullptr;
}

BOOL _GetBrokenImageF(BrokenCheckContext* context, FpContext* chip, const FpInterf* interf)
{
    const UINT32 capacity = context->initParam.imageSize;
    // Saved up front: it is the base of the shifted value and the value put back at the end.
    const UINT16 own = chip->defaultDac[0];
    const UINT32 shiftType =
        context->initParam.property->typeIndex == IMAGE_LAYOUT_H ? DAC_REQUEST_RAISE : DAC_REQUEST_SET;
    DacRequest atOwn = {DAC_REQUEST_SET, {own, 0, 0, 0}, 0};
    interf->FpSetRegDac(chip, 0, &atOwn);
    // No restore is needed on this way out, because the shift has not been requested yet.
    if (!interf->FpGetImage(chip, nullptr, context->image, capacity)) return FALSE;
    // The series 1 DAC goes up by 16 times the step: with a step of 20 the value is own + 320. The
    // step itself travels along as the last field of the request.
    DacRequest shifted = {
        shiftType, {static_cast<UINT16>(own + context->dacStep * 16), 0, 0, 0}, context->dacStep};
    interf->FpSetRegDac(chip, 0, &shifted);
    const BOOL taken = interf->FpGetImage(chip, nullptr, context->shiftedImage, capacity);
    // The chip goes back to its own DAC whatever the shifted image did, so that later commands
    // do not run at the shifted one.
    DacRequest restore = {DAC_REQUEST_RESTORE, {own, 0, 0, 0}, 0};
    interf->FpSetRegDac(chip, 0, &restore);
    return taken;
}

BOOL _GetBrokenImageHv(BrokenCheckContext* context, FpContext* chip, const FpInterf* interf)
{
    const UINT32 capacity = context->initParam.imageSize;
    // A local copy is changed for the shifted image, so chip->dacL keeps the chip's own values
    // here and no restore request follows, unlike in _GetBrokenImageF.
    UINT16 words[TARSEL_DAC_COUNT] = {};
    std::copy(chip->dacL, chip->dacL + TARSEL_DAC_COUNT, words);
    HvImageRequest request = {};
    request.selectFirst = 1;
    request.dacWords = words;
    BOOL taken = interf->FpGetImage(chip, &request, context->image, capacity);
    if (taken) {
        // Here each DAC word goes down by the plain step, where series 1 goes up by 16 steps.
        for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i)
            words[i] = static_cast<UINT16>(chip->dacL[i] - context->dacStep);
        taken = interf->FpGetImage(chip, &request, context->shiftedImage, capacity);
    }
    return taken;
}

BOOL BrokenCheckGetBrokenImage()
{
    BrokenCheckContext* context = _Guard(true);
    if (context == nullptr) return FALSE;
    FpContext* chip = context->initParam.chipContext;
    const FpInterf* interf = context->initParam.fpInterf;
    // Worked out anew for each pair, so a tcode that has changed since Init takes effect.
    context->dacStep = _DacStep(context);
    switch (context->initParam.property->series) {
    case 1:
        return _GetBrokenImageF(context, chip, interf);
    case 2:
        return _GetBrokenImageHv(context, chip, interf);
    default:
        return FALSE;
    }
}

BOOL _GetPixelNum()
{
    BrokenCheckContext* context = _Guard(false);
    if (context == nullptr) return FALSE;
    const UINT32 capacity = context->initParam.imageSize;
    const BYTE* image = context->image;
    const BYTE* shifted = context->shiftedImage;
    UINT32 result = kSgxCallFailed;
    if (context->initParam.property->series == 1) {
        AlgImageHeader* check = &context->fSeriesCheck;
        // The same count can run through the enclave call or in process; both get the same record,
        // images and capacity. A result other than 0 means failure.
        result = SGX_SELECT_TWIN(
            "TarselFSerGetBrokenPixelNum", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                return EcallTarselFSerGetBrokenPixelNum(id, out, check, sizeof(*check), image, shifted,
                                                        capacity);
            },
            [&] { return TarselFSerGetBrokenPixelNum(check, sizeof(*check), image, shifted, capacity); });
        // Stored even when the call failed, so callers must look at the return value before they
        // use brokenCount.
        context->brokenCount = static_cast<UINT16>(check->result);
    } else if (context->initParam.property->series == 2) {
        BrokenCheckRecordHv* check = &context->hvSeriesCheck;
        result = SGX_SELECT_TWIN(
            "TarselHVSerGetBrokenPixelNum", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                return EcallTarselHVSerGetBrokenPixelNum(id, out, check, sizeof(*check), image, shifted,
                                                         capacity);
            },
            [&] { return TarselHVSerGetBrokenPixelNum(check, sizeof(*check), image, shifted, capacity); });
        context->brokenCount = static_cast<UINT16>(check->count);
    } else {
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "Calculate broken pixel number is: %d", context->brokenCount);
    return result == 0 ? TRUE : FALSE;
}

void _DumpHistory(const BrokenCheckContext* context)
{
    LOG_TAGGED_DUMP(LOG_LEVEL_DEBUG, "history broken num", context->history, sizeof(context->history), 16);
}

void BrokenCheckCheckOnBoot()
{
    BrokenCheckContext* context = _Guard(false);
    if (context == nullptr) return;
    if (!_GetPixelNum()) {
        LOG_PRINT(LOG_LEVEL_ERROR, "get pixel number error!");
        return;
    }
    // Filling all 30 entries gives the averages a full window from the first finger-up on. After a
    // boot count of 40, the history is thirty times 40 and the reference is 40.
    std::fill(std::begin(context->history), std::end(context->history), context->brokenCount);
    context->average = context->brokenCount;
    _DumpHistory(context);
    // Reached after a successful count; a failed one leaves BrokenCheckIsCheckedOnBoot as it was.
    context->bootChecked = 1;
}

// A count above 90 % of the inner pixels cannot be a sensor's: it is replaced by a random count
// that still disables the next enrolment. Then the history takes the count as its newest entry.
BOOL _UpdateHistoryArr(BrokenCheckContext* context)
{
    const INT32 innerRows = context->rows - 2 * context->edgeMargin;
    const INT32 innerCols = context->cols - 2 * context->edgeMargin;
    // 230 / 256 is just under 90 %. For 80 by 88 pixels the inner area is 78 * 86 = 6708, and the
    // limit 6708 * 230 >> 8 = 6026. A sensor with no inner area gets 0, so any count other than 0
    // is replaced.
    const INT32 max = innerRows > 0 && innerCols > 0 ? (innerRows * innerCols * 230) >> 8 : 0;
    BOOL result = TRUE;
    if (context->brokenCount > max) {
        BYTE random[2] = {};
        if (generate_random(random, sizeof(random)) != 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, "generate random failed");
            // The smallest count that fails the enrolment limit. It still enters the history
            // below, but the FALSE result makes BrokenCheckCheckOnFdtUp stop before it decides
            // anything.
            context->brokenCount = kEnrolLimit + 1;
            result = FALSE;
        } else {
            const UINT32 value = static_cast<UINT32>(random[0] | random[1] << 8);
            // A window too small to leave counts above the enrolment limit takes the smallest one.
            const UINT32 span = max > kEnrolLimit ? static_cast<UINT32>(max - kEnrolLimit) : 1;
            // With a limit of 6026 the span is 5426, so the remainder runs from 0 to 5425 and the
            // count from 601 to 6026: above the enrolment limit and still within the believable
            // range.
            context->brokenCount = static_cast<UINT16>(value % span + kEnrolLimit + 1);
            LOG_PRINT(LOG_LEVEL_DEBUG, "generate random num = %d, calculate broken pixel is = %d", value,
                      context->brokenCount);
        }
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "calculate broken pixel num is less than max broken pixel number.");
    }
    // The ranges overlap, which memmove allows and memcpy does not. The oldest entry drops out.
    std::memmove(context->history + 1, context->history, (BROKEN_CHECK_HISTORY - 1) * sizeof(UINT16));
    context->history[0] = context->brokenCount;
    _DumpHistory(context);
    return result;
}

// The rounded mean of the first n values into *mean, and the rounded root of the mean squared
// difference from it.
UINT16 _GetMeanSquare(UINT16* mean, const UINT16* values, UINT16 n)
{
    if (n == 0) {
        *mean = 0;
        return 0;
    }
    // Adding n / 2 before the division rounds to the nearest whole number. Callers keep n within
    // the history: 8 from _CalcOutPixelNum, 1 to 4 from the factory test.
    UINT32 sum = 0;
    for (UINT16 i = 0; i < n; ++i)
        sum += values[i];
    *mean = static_cast<UINT16>((sum + n / 2) / n);
    double squares = 0;
    for (UINT16 i = 0; i < n; ++i) {
        // Measured from the rounded mean. For 43 followed by seven times 40 the mean is 327 / 8 =
        // 40, the squares add up to 9, and the root of 9 / 8 rounds to 1.
        const double d = static_cast<double>(values[i]) - *mean;
        squares += d * d;
    }
    const auto spread = static_cast<UINT16>(std::lround(std::sqrt(squares / n)));
    LOG_PRINT(LOG_LEVEL_DEBUG, "The mean square is: %d", spread);
    return spread;
}

UINT16 _GetAvg(const BrokenCheckContext* context)
{
    const UINT16* h = context->history;
    UINT32 bestCount = 0, bestSum = 0;
    // Takes each entry in turn as a centre and gathers the entries that differ from it by at most
    // 4. An entry always matches itself, so the best cluster has at least one member.
    for (UINT32 i = 0; i < BROKEN_CHECK_HISTORY; ++i) {
        UINT32 count = 0, sum = 0;
        for (UINT32 j = 0; j < BROKEN_CHECK_HISTORY; ++j) {
            const INT32 d = static_cast<INT32>(h[i]) - h[j];
            if ((d < 0 ? -d : d) >= kClusterWidth) continue;
            ++count;
            sum += h[j];
        }
        // Strictly greater, so among clusters of equal size the one around the newest entry wins.
        if (count > bestCount) {
            bestCount = count;
            bestSum = sum;
        }
    }
    UINT16 average = context->average;
    const UINT32 mean = bestCount != 0 ? bestSum / bestCount : 0;
    // The reference can only move down here, and only by 600 or more. With an average of 700, a
    // cluster of 12 around 50 replaces it, since 50 + 600 <= 700; with an average of 640 the same
    // cluster changes nothing. This keeps scattered counts from dragging the reference about.
    if (bestCount >= kClusterMembers && mean + kEnrolLimit <= context->average)
        average = static_cast<UINT16>(mean);
    LOG_PRINT(LOG_LEVEL_DEBUG, "cur avg is %d", average);
    return average;
}

UINT16 _CalcOutPixelNum(BrokenCheckContext* context)
{
    const UINT16* h = context->history;
    UINT16 mean = 0;
    const UINT16 spread = _GetMeanSquare(&mean, h, 8);
    // Four equal counts settle the reference at once, whatever the older entries say: four times
    // 90 followed by four times 10 gives 90, although the spread of those eight is 40.
    if (h[0] == h[1] && h[1] == h[2] && h[2] == h[3]) {
        context->average = h[0];
        LOG_PRINT(LOG_LEVEL_DEBUG, "The first 4 items is equal.");
    } else if (spread < kSteadySpread) {
        context->average = mean;
        LOG_PRINT(LOG_LEVEL_DEBUG, "The first 8 items avg is: %d", mean);
    } else {
        // _GetAvg reads the previous average as its starting point, so context->average has to
        // last from one check to the next.
        context->average = _GetAvg(context);
        LOG_PRINT(LOG_LEVEL_DEBUG, "The 30 items avg is: %d", context->average);
    }
    return context->average;
}

void _SetNextEnrol(BrokenCheckContext* context, bool enabled, BOOL* result)
{
    context->nextEnrolEnabled = enabled ? 1 : 0;
    *result = enabled ? TRUE : FALSE;
    LOG_PRINT(LOG_LEVEL_DEBUG, enabled ? "enable next enroll." : "disable next enroll.");
}

BOOL BrokenCheckCheckOnFdtUp(UINT32 mode)
{
    BrokenCheckContext* context = _Guard(false);
    if (context == nullptr) return FALSE;
    // The order matters: the images feed the count, and the count feeds the history. The first
    // failure ends the check with FALSE and leaves both the study and enrolment flags at their
    // earlier values.
    if (!BrokenCheckGetBrokenImage() || !_GetPixelNum() || !_UpdateHistoryArr(context)) return FALSE;
    const UINT16 avg = _CalcOutPixelNum(context);
    // Read after _UpdateHistoryArr, which may have replaced an unbelievable count.
    const UINT16 count = context->brokenCount;
    const UINT16 deviation = static_cast<UINT16>(avg > count ? avg - count : count - avg);
    BOOL result = FALSE;
    if (mode == BROKEN_CHECK_MODE_FDT_UP) {
        // Study is stricter than enrolment. With a history of 40s and an average of 40, a new
        // count of 43 allows both. A count of 70 leaves the average at 40, and the deviation of 30
        // turns study off while enrolment stays on, as 70 is below 600.
        const bool study =
            count < context->studyLimit && avg < context->studyLimit && deviation < kStudyDeviation;
        context->studyEnabled = study ? 1 : 0;
        LOG_PRINT(LOG_LEVEL_DEBUG, study ? "enable current study" : "disable current study");
        _SetNextEnrol(context, count < context->enrolLimit, &result);
    } else if (mode == BROKEN_CHECK_MODE_TEST) {
        // Advanced in this mode alone and cleared by BrokenCheckWaitFingerUp, so n grows from 1 to
        // 4 over a run of tests and the spread covers its newest counts. Study is left as it was.
        ++context->upCount;
        const UINT16 n = std::min<UINT16>(context->upCount, 4);
        UINT16 mean = 0;
        const UINT16 spread = _GetMeanSquare(&mean, context->history, n);
        // One high count can be outvoted by a wide spread if the reference is low. After a boot
        // count of 20, tests of 20 and then 700 keep the average at 20 and spread by 340, so
        // enrolment is enabled. A first test of 700 has a spread of 0 and disables it.
        _SetNextEnrol(context,
                      avg < context->enrolLimit && (count < context->enrolLimit || spread > kTestSpread),
                      &result);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

void BrokenCheckWaitFingerUp()
{
    BrokenCheckContext* context = gBrokenCheck;
    if (context == nullptr) return;
    if (_IsRealHandle(context->fingerUpEvent)) {
        if (WaitForSingleObject(context->fingerUpEvent, kFingerUpWaitMs) != WAIT_OBJECT_0)
            LOG_PRINT(LOG_LEVEL_ERROR, "finger not up, can't study.");
        // A successful wait uses up the auto-reset signal. Setting it again lets later waits pass
        // until the next finger-down; without this they would run into the time-out with no finger
        // on the sensor. It is set after a time-out too.
        SetEvent(context->fingerUpEvent);
    }
    context->upCount = 0;
}

void BrokenCheckOnDownOccur()
{
    BrokenCheckContext* context = gBrokenCheck;
    if (context == nullptr) return;
    // Permission to study does not outlast a new touch; the next ordinary finger-up check has to
    // grant it again. The reset event then holds BrokenCheckWaitFingerUp until the finger-up
    // notice or the time-out.
    context->studyEnabled = 0;
    if (_IsRealHandle(context->fingerUpEvent)) ResetEvent(context->fingerUpEvent);
}

void BrokenCheckOnUpOccur()
{
    BrokenCheckContext* context = gBrokenCheck;
    if (context != nullptr && _IsRealHandle(context->fingerUpEvent)) SetEvent(context->fingerUpEvent);
}

BOOL BrokenCheckIsCheckedOnBoot()
{
    return gBrokenCheck != nullptr && gBrokenCheck->bootChecked == 1 ? TRUE : FALSE;
}

BOOL BrokenCheckIsStudyEnabled()
{
    return gBrokenCheck != nullptr && gBrokenCheck->studyEnabled == 1 ? TRUE : FALSE;
}

BOOL BrokenCheckIsEnrollEnabled()
{
    return gBrokenCheck != nullptr && gBrokenCheck->nextEnrolEnabled == 1 ? TRUE : FALSE;
}

} // namespace

// Filled by position, so the order must be that of BrokenCheckModule. Several members share a
// signature, and two of them swapped would still compile. The extern declaration in the header
// gives this const object external linkage.
const BrokenCheckModule gSensorBrokenCheckModule = {
    BrokenCheckInit,           BrokenCheckUninit,          BrokenCheckCheckOnBoot,
    BrokenCheckCheckOnFdtUp,   BrokenCheckGetBrokenImage,  BrokenCheckWaitFingerUp,
    BrokenCheckOnDownOccur,    BrokenCheckOnUpOccur,       BrokenCheckIsCheckedOnBoot,
    BrokenCheckIsStudyEnabled, BrokenCheckIsEnrollEnabled,
};
