/*
 * Runs the life cycle, the finger-detect reactions and the base measurement of the HV-series
 * logic, and borrows preparation, arming and preprocessing from the F series. Finger-detect events
 * enter through HvSeriesEvtFdt, which takes baseLock and dispatches by flag; the handlers store
 * the event's bases, judge whether the old ones still hold, remeasure if not, and then arm the
 * chip again. A finger-down event with a capture waiting takes two images, and the better one
 * completes the request. The flags isBaseValid, isImageBaseValid, waitingFdtUp and downBaseFlag
 * carry the state from one event to the next. HvSeriesUpdateAllBase rewrites the bases without
 * locking, so its caller must already hold baseLock, as Start and the event entry do.
 */
#include "driver/DIRO/Logic/TarselHvSeries/LogicTarselHvSeries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algorithm/preprocess/image_quality.h"
#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/TarselHVSerUnify.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSer.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerMcu.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "driver/DIRO/Logic/TarselFSeries/LogicTarselFSeries.h"
#include "driver/DIRO/MessengerHandler.h"
#include "platform/clock.h"

namespace {

constexpr UINT32 kTeeParamLength = 76;
// The sensor type for which HvSeriesHandleFdtDown measures its check base with the transmit drive
// on; for other types it measures with the drive off.
constexpr UINT32 kHuHvTypeIndex = 14;
constexpr UINT32 kTxEnable = 1;  // plain code of a manual base with the transmit drive on
constexpr UINT32 kTxDisable = 0; // and with it off
// Scores closer than this count as equal and coverage decides: 60 against 45 goes to coverage, 60
// against 40 is settled by quality.
constexpr INT32 kBetterQualityMargin = 20;
// This is a byte offset into FpOtpDetails, not a word index, so a change to that structure's
// layout has to be matched here.
constexpr UINT32 kOtpDetailsDacH = 12; // first high DAC word of the OTP details

// The cast holds only for a context that HvSeriesCreateContext allocated with the full HV size,
// and only while the common context is the first member.
HvSeriesLogicContext* Hv(LogicContext* context)
{
    return reinterpret_cast<HvSeriesLogicContext*>(context);
}

// The areas of a base of `bytes` bytes, as the checks count them.
UINT8 AreaCount(UINT32 bytes)
{
    // One area is one 16-bit word, so 24 bytes give 12 areas. The count has to fit a byte: a base
    // must stay below 512 bytes, as 512 / 2 = 256 would wrap to 0 and the area loops would compare
    // nothing.
    return static_cast<UINT8>(bytes / 2);
}

UINT16* Words(BYTE* base)
{
    return reinterpret_cast<UINT16*>(base);
}

const UINT16* Words(const BYTE* base)
{
    return reinterpret_cast<const UINT16*>(base);
}

// The event's bases are used only when they have the model's size (the MCU layer always reports
// that size).
bool EventBasesUsable(LogicContext* context, const FdtEvent* event)
{
    // Callers copy a full model-size base from these pointers, so both pointers and the length are
    // checked before any copy.
    if (event->rawBase != nullptr && event->base != nullptr && event->baseLength == LogicFdtBaseSize(context))
        return true;
    LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, baseSize: %d", event->baseLength);
    return false;
}

// A downBaseFlag of 1 means that no saved finger-down base is held. The comparisons read
// savedDownBase only while the flag is 0, so the zeroed buffer is not mistaken for a measured
// base, and the next reverse event that finds nothing to remeasure stores a new one.
void ClearSavedDownBase(LogicContext* context)
{
    HvSeriesLogicContext* hv = Hv(context);
    std::memset(hv->savedDownBase, 0, LogicFdtBaseSize(context));
    hv->downBaseFlag = 1;
    LOG_PRINT(LOG_LEVEL_DEBUG, "clear downbaseflag");
}

// A manual base measured from the finger-down base in force before the last reverse event.
BOOL ManualBase(LogicContext* context, BYTE* out, UINT32 plainCode)
{
    const UINT32 size = LogicFdtBaseSize(context);
    return context->fpInterf->FpGetFdtManualBase(context->chipContext, Hv(context)->prevDownBase, size, out,
                                                 size, nullptr, plainCode);
}

// Callers pass bases as they were read, before any halving or conversion. touchDiff therefore
// applies to raw values, unlike deltaDown, which the area checks apply to reduced ones; mixing the
// two forms would make the threshold meaningless.
bool BasesWithin(LogicContext* context, const BYTE* a, const BYTE* b)
{
    return TarselHvSerFdtBaseWithin(Words(a), Words(b), AreaCount(LogicFdtBaseSize(context)),
                                    context->chipContext->touchDiff);
}

// 1 when the two image bases agree within the chip's image delta, through the enclave when one is
// loaded.
UINT32 ImageBaseValid(LogicContext* context, const BYTE* imageA, const BYTE* imageB)
{
    const auto rows = static_cast<UINT8>(context->property->height);
    const auto columns = static_cast<UINT8>(context->property->width);
    const UINT16 threshold = context->chipContext->deltaImg;
    const UINT32 size = context->imageSize;
    // MeasureBases accepts exactly 1, so any other value that comes back counts as a mismatch and
    // leaves the bases untrusted.
    return SGX_SELECT_TWIN(
        "HvIsImageBaseVaild", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallHvIsImageBaseVaild(id, out, rows, columns, imageA, imageB, size, threshold);
        },
        [&] {
            return static_cast<UINT32>(HvIsImageBaseVaild(rows, columns, imageA, imageB, size, threshold));
        });
}

// Start's trusted-side parameters; each step only after the last.
void InitTrustedParams(LogicContext* context)
{
    FpOtpDetails details = {};
    if (!context->fpInterf->FpGetOtpDetails(context->chipContext, &details)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    // The call gets the address of a local copy, so whatever it does to the structure does not
    // reach the property the context shares.
    Property property = *context->property;
    UINT32 result = SGX_SELECT_TWIN(
        "InitTEEParam", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallInitTEEParam(id, out, &property, kTeeParamLength);
        },
        [&] { return static_cast<UINT32>(InitTEEParam(&property, kTeeParamLength)); });
    if (result == 0) {
        UINT16 dacH = 0;
        // Copying the two bytes avoids reading a UINT16 through a cast pointer, which would depend
        // on the alignment and type of what lies at that offset.
        std::memcpy(&dacH, reinterpret_cast<const BYTE*>(&details) + kOtpDetailsDacH, sizeof(dacH));
        const UINT16 tcode = details.tcode;
        result = SGX_SELECT_TWIN(
            "HVDacDynamicAdjustInitUnify", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                return EcallHVDacDynamicAdjustInitUnify(id, out, dacH, tcode);
            },
            [&] { return static_cast<UINT32>(HVDacDynamicAdjustInitUnify(dacH, tcode)); });
    }
    if (result == 0) {
        const UINT32 index = context->property->typeIndex;
        result = SGX_SELECT_TWIN(
            "PppParamInit", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) { return EcallPppParamInit(id, out, index); },
            [&] { return static_cast<UINT32>(PppParamInit(index)); });
    }
    // A failure here is logged and not reported to the caller: Start goes on to the base step
    // either way.
    if (result != 0) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

// Start's arming. A capture that waits is armed after every D0 entry it survives (a later one
// would otherwise never be); on a first start without one the MCU sleeps with the finger-down
// base.
void ArmAfterStart(LogicContext* context, bool firstStart)
{
    // FSeriesArmPendingRequest expects this lock to be held, and the test of pendingRequest
    // belongs under the same hold, so that the choice between arming and sleeping rests on the
    // request it acts on.
    EnterCriticalSection(&context->lock);
    if (context->pendingRequest != nullptr) {
        FSeriesArmPendingRequest(context);
    } else if (firstStart && context->mcuInterf != nullptr) {
        McuSleepParam sleep = {0, 0, 0, context->fdtDownBase, LogicFdtBaseSize(context)};
        if (!context->mcuInterf->SwitchToSleepMode(context->mcuContext, &sleep))
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    }
    LeaveCriticalSection(&context->lock);
}

// A capture the device will not come back for (shutdown, restart, hibernation under Modern
// Standby) is answered at Stop rather than left waiting.
bool StopCannotServe(UINT32 sleepReason)
{
    // With Modern Standby off, a capture waiting at hibernation is kept, and ArmAfterStart arms it
    // at the next start.
    return sleepReason == SLEEP_REASON_SHUTDOWN || sleepReason == SLEEP_REASON_RESTART ||
           (gEnviroment.modernStandby != 0 && sleepReason == SLEEP_REASON_HIBERNATE);
}

// The measurement pass of UpdateAllBase: base 0 and image A with the transmit drive on, base 1
// and image B with it off, base 2 on again. False after a stop or a failed read; *trusted tells
// whether every check passed.
bool MeasureBases(LogicContext* context, BYTE* base0, BYTE* base1, BYTE* base2, BYTE* imageA, BYTE* imageB,
                  bool* trusted)
{
    *trusted = false;
    if (LogicStopRequested(context)) {
        LOG_PRINT(LOG_LEVEL_INFO, "module exit");
        return false;
    }
    HvImageRequest request = {};
    request.selectFirst = 1;
    // Base images are taken with the low DAC words, whereas CaptureCandidates uses the high ones
    // for finger images.
    request.dacWords = context->chipContext->dacL;
    LOG_PRINT(LOG_LEVEL_DEBUG, "get fdt base0 Tx enable");
    bool ok = ManualBase(context, base0, kTxEnable) != FALSE;
    if (ok) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "get image Base Tx enable");
        request.plainMode = 1;
        ok = LogicGetImage(context, &request, imageA) != FALSE;
        if (ok) gBrokenCheckModule->GetBrokenImage();
    }
    if (ok) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "get fdt base1 Tx disable");
        ok = ManualBase(context, base1, kTxDisable) != FALSE;
    }
    if (!ok) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return false;
    }
    // A failed check is not a failed read. Returning true with *trusted still false lets
    // HvSeriesUpdateAllBase install base 0 for finger detection while the image base and its flag
    // stay as they were; returning false leaves every base unchanged. Agreement between drive on
    // and drive off is the sign that no finger lies on the sensor.
    if (!BasesWithin(context, base0, base1)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return true;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "first is_fdt_base_valid: [%d]", 1);
    // A full pass reads the chip five times. Polling again here lets a stop that arrives during
    // the first three reads end the pass before another image is taken.
    if (LogicStopRequested(context)) {
        LOG_PRINT(LOG_LEVEL_INFO, "module exit");
        return false;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "get image Base Tx disbale");
    request.plainMode = 0;
    if (!LogicGetImage(context, &request, imageB)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return false;
    }
    const UINT32 valid = ImageBaseValid(context, imageA, imageB);
    if (valid != 1) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return true;
    }
    LOG_PRINT(LOG_LEVEL_INFO, " isImgBaseVaild: [%d]", valid);
    LOG_PRINT(LOG_LEVEL_DEBUG, "get fdt base2 Tx enable");
    // Base 1 was read before image B and base 2 is read after it, with the drive switched again. A
    // finger that lands in between shows up as a difference, so image B is bracketed by two
    // checks.
    if (!ManualBase(context, base2, kTxEnable)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return false;
    }
    if (!BasesWithin(context, base1, base2)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return true;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "second is_fdt_base_valid: [%d]", 1);
    *trusted = true;
    return true;
}

// The finger-down capture: two images with the transmit drive on and the DAC adjusted on each,
// submitted together. The last image's result.
UINT32 CaptureCandidates(LogicContext* context, UINT64 start)
{
    // Both images lie in one block, the second starting at imageSize. Widening the count to 64
    // bits first keeps the product from wrapping in 32 bits.
    TeeBuffer images(UINT64{kHvCandidateImages} * context->imageSize);
    if (images.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return 0;
    }
    HvImageRequest request = {};
    request.plainMode = 1;
    request.selectFirst = 1;
    request.adjustDac = 1;
    request.modeBit6 = 1;
    request.dacWords = context->chipContext->dacH; // the adjustment carries over to the next capture
    request.baseImage = context->imageBase;
    FSeriesAnnounceCapture(context);
    UINT32 result = 0;
    for (UINT32 i = 0; i < kHvCandidateImages; ++i) {
        result = LogicGetImage(context, &request, images.get() + i * context->imageSize);
        // Leaving here keeps waitingFdtUp at 0 and the request pending, so HvSeriesHandleFdtDown
        // arms for finger-down again and a later touch can retry the capture.
        if (!result) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return result;
        }
    }
    // The block lives only until this function returns. That suffices, because
    // HvSeriesSubmitPendingRequest copies the chosen image into the context before it completes
    // the request.
    SubmitImage submit = {images.get(), kHvCandidateImages, 0};
    HvSeriesSubmitPendingRequest(context, &submit);
    // The finger is still on the sensor. Until a finger-up or reverse event clears the flag,
    // further finger-down events are skipped, so one touch yields one capture.
    context->waitingFdtUp = 1;
    const UINT64 end = GetTickCount64();
    LOG_PRINT(LOG_LEVEL_TRACE, "End time : %ld", static_cast<long>(end));
    LOG_PRINT(LOG_LEVEL_INFO, "Elapsed time : %ldms", static_cast<long>(end - start));
    return result;
}

void LogAreas(const UINT16* raw, const UINT16* previous, UINT8 n)
{
    for (UINT8 i = 0; i < n; ++i) {
        const INT32 d = static_cast<INT32>(raw[i]) - static_cast<INT32>(previous[i]);
        LOG_PRINT(LOG_LEVEL_TRACE, "fdt_rawbase[%d]:0x%x fdt_downbase[%d]:0x%x diff[0x%x]", i, raw[i], i,
                  previous[i], d < 0 ? -d : d);
    }
}

// A reverse event with trusted bases: the event's raw base against the finger-down base before
// it and the saved one.
void CompareReverseBase(LogicContext* context, const FdtEvent* event)
{
    // prevDownBase must already hold the base from before this event and fdtDownBase the event's
    // own; HvSeriesHandleFdtReverse sets both before it calls.
    HvSeriesLogicContext* hv = Hv(context);
    const UINT32 size = LogicFdtBaseSize(context);
    const UINT8 n = AreaCount(size);
    const UINT16 delta = context->chipContext->deltaDown;
    TeeBuffer raw(size), converted(size), previous(size);
    if (raw.get() == nullptr || converted.get() == nullptr || previous.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    // Three working copies in two roles: raw (halved) and previous (reduced to its high bytes) are
    // brought to forms that can be compared with each other, while converted has the form that
    // arms the chip. The event's own buffer stays unaltered.
    std::memcpy(raw.get(), event->rawBase, size);
    TarselHvSerHalveFdtBase(Words(raw.get()), size);
    std::memcpy(converted.get(), event->rawBase, size);
    TarselHvSerConvertFdtDownBase(Words(converted.get()), size);
    std::memcpy(previous.get(), hv->prevDownBase, size);
    TarselHvSerFdtBaseHighByte(Words(previous.get()), size);
    LogAreas(Words(raw.get()), Words(previous.get()), n);

    // This points into the context and is not a copy, so after the store at the end of the
    // function the log prints the newly saved values.
    const UINT16* saved = Words(hv->savedDownBase);
    // isBaseValid is cleared first because HvSeriesUpdateAllBase sets it only after a trusted
    // pass; a flag left at 1 would hide a failure. If it is still 0 afterwards, the event's
    // converted base replaces whatever finger-down base the pass left, and the next finger-up
    // event measures again.
    auto rebase = [&] {
        context->isBaseValid = 0;
        HvSeriesUpdateAllBase(context);
        if (context->isBaseValid == 0)
            std::memcpy(context->fdtDownBase, converted.get(), size);
        else
            ClearSavedDownBase(context);
    };
    // The cases run from large to small change. A jump in more than half the areas against the
    // previous base forces a new measurement. Otherwise a saved base, if held, reveals slow drift
    // that was too small at each single event: far from it means measure, close in every area
    // means drop it, and anything between keeps it as the reference. With none held, this event's
    // base becomes the reference.
    if (FdtAreaCheck(Words(previous.get()), Words(raw.get()), n, delta)) {
        rebase();
    } else if (hv->downBaseFlag == 0) {
        LogAreas(Words(raw.get()), Words(previous.get()), n);
        if (FdtAreaCheck(saved, Words(raw.get()), n, delta))
            rebase();
        else if (FdtArea3Check(saved, Words(raw.get()), n, delta))
            ClearSavedDownBase(context);
    } else {
        hv->downBaseFlag = 0;
        std::memcpy(hv->savedDownBase, raw.get(), size);
        for (UINT8 i = 0; i < n; ++i)
            LOG_PRINT(LOG_LEVEL_TRACE, "save fdt down base[%d] :0x%x", i, saved[i]);
    }
}

} // namespace

// --- life cycle ---------------------------------------------------------------------------------

LogicContext* HvSeriesCreateContext(LogicCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (param == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return nullptr;
    }
    LogicContext* common = _LogicCreateContext(sizeof(HvSeriesLogicContext), param);
    if (common == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return nullptr;
    }
    HvSeriesLogicContext* context = Hv(common);
    const UINT32 size = LogicFdtBaseSize(common);
    // A new context holds no saved base yet, so the first comparison has to store one and not
    // compare against zeros.
    context->downBaseFlag = 1;
    context->savedDownBase = static_cast<BYTE*>(galloc0(size));
    context->prevDownBase = static_cast<BYTE*>(galloc0(size));
    // The context comes as raw memory whose members are not constructed, so the mutex is built
    // separately. The non-throwing form lets its failure join the null test below.
    context->baseLock = new (std::nothrow) std::mutex;
    if (context->savedDownBase == nullptr || context->prevDownBase == nullptr ||
        context->baseLock == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        // Whichever of the three allocations succeeded is released by the normal free path,
        // together with the common context.
        HvSeriesFreeContext(common);
        return nullptr;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return common;
}

void HvSeriesFreeContext(LogicContext* common)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (common == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    HvSeriesLogicContext* context = Hv(common);
    // A capture still waiting is answered now rather than left to a context that is gone.
    if (common->pendingRequest != nullptr) LogicCancelPendingRequest(common, STATUS_CANCELLED);
    // These fields lie inside the block that LogicFreeContext releases, so they go first. No
    // handler may still hold baseLock here, since destroying a locked mutex is undefined.
    gfree(context->savedDownBase);
    context->savedDownBase = nullptr;
    gfree(context->prevDownBase);
    context->prevDownBase = nullptr;
    delete context->baseLock;
    context->baseLock = nullptr;
    LogicFreeContext(common);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
}

BOOL HvSeriesStart(LogicContext* context, UINT32* startReason)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (context == nullptr || startReason == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // startReason must point to at least three words. The first is passed on as writable, so the
    // later tests of *firstStart see whatever FSeriesPrepareStart left there.
    UINT32* firstStart = &startReason[0];
    const UINT32* enclavePowerLost = &startReason[1];
    const UINT32* resumeReason = &startReason[2];
    // The stop signal set by HvSeriesStop has to be cleared before anything polls it, or the base
    // measurement would end at its first check.
    ResetEvent(context->stopEvent);

    // Only an MCU on SPI sleeps deeply enough to need waking; that it fails is no reason to stop.
    if (gEnviroment.mcuMode != 0 && gEnviroment.usbBus == 0 && context->mcuInterf != nullptr &&
        !context->mcuInterf->WakeUp(context->mcuContext))
        LOG_PRINT(LOG_LEVEL_WARN, "SendNop failed");
    // The HV series looks for no power-on image before its secure channel.
    const FSeriesPrepared prepared =
        FSeriesPrepareStart(context, firstStart, enclavePowerLost, resumeReason, false);
    if (prepared == FSeriesPrepared::Failed) {
        // The event is set on failure as well, so that a thread waiting for the start to finish is
        // released.
        SetEvent(context->startEvent);
        return FALSE;
    }
    if (prepared == FSeriesPrepared::Done) {
        // Only a first start downloads the configuration, with or without the MCU mode.
        if (*firstStart != 0) FSeriesDownloadChipConfig(context);
        // This comes before the base step because that step may run the image base check in the
        // enclave and initialise the preprocessing. A Resume skips this whole block and goes
        // straight to arming with the bases it has.
        InitTrustedParams(context);
        if (gEnviroment.screenState == 0) gPovModule->OnDeviceStart(startReason);
        {
            // The lock covers only the base step and is released before the power-on image is
            // submitted and the chip armed. HvSeriesUpdateAllBase relies on it being held.
            std::lock_guard<std::mutex> bases(*Hv(context)->baseLock);
            // Trusted bases survive a later start, so only the algorithm needs initialising. A
            // first start measures even if the flag is set.
            if (*firstStart == 0 && context->isBaseValid != 0) {
                LOG_PRINT(LOG_LEVEL_INFO, "algorithm preprocess init");
                AlgPreprocessInit(context, TRUE);
            } else {
                LOG_PRINT(LOG_LEVEL_INFO, "update all base...");
                if (!HvSeriesUpdateAllBase(context)) {
                    // Start goes on without trusted bases. While isBaseValid is 0, the next
                    // finger-up event measures again.
                    LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
                } else if (gEnviroment.powerOnImage != 0 && gEnviroment.screenState == 0) {
                    // The power-on module takes the bases through its stop call, so the fresh ones
                    // are handed over that way although the device is starting; the local value
                    // fills the place of a sleep reason.
                    UINT32 powerDownKind = 1;
                    PovBaseRecord base = LogicPovBaseRecord(context);
                    gPovModule->OnDeviceStop(&powerDownKind, &base);
                }
            }
        }
        if (gPovModule->SubmitPovImage(LogicSubmitPovCb, context))
            LOG_PRINT(LOG_LEVEL_INFO, "request processed");
    }
    ArmAfterStart(context, *firstStart != 0);
    FSeriesCompleteStart(context);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return TRUE;
}

BOOL HvSeriesStop(LogicContext* context, UINT32* sleepReason)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (context == nullptr || sleepReason == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The signal goes out first and without taking baseLock, so that a measurement running under
    // that lock can notice it and end.
    SetEvent(context->stopEvent);
    context->started = 0;
    ResetEvent(context->startEvent);
    if (StopCannotServe(*sleepReason) && context->pendingRequest != nullptr) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "cancel sleep pending request");
        LogicCancelPendingRequest(context, STATUS_CANCELLED);
    }
    // The events and the waiting capture have been dealt with by now; an uninitialised device has
    // nothing further to shut down, and this counts as success.
    if (context->inited == 0) {
        LOG_PRINT(LOG_LEVEL_WARN, "device not inited");
        return TRUE;
    }
    // Going to S0 idle keeps the secure channel open and the power-button shield as it is; the
    // other sleep reasons close them down.
    if (*sleepReason != SLEEP_REASON_S0_IDLE) {
        if (gPbShieldModule->PbShieldGetCancelFlag() != 0) {
            gPbShieldModule->Disable(0, 0, 1);
            gPbShieldModule->PbShieldSetCancelFlag(0);
        }
        if (gEnviroment.screenState == 0 && gEnviroment.modernStandby == 0 && gEnviroment.mcuMode != 0) {
            PovBaseRecord base = LogicPovBaseRecord(context);
            gPovModule->OnDeviceStop(sleepReason, &base);
        }
        FSeriesStopTls(context);
    }
    // With Modern Standby on, the MCU is not put to sleep here; for S0 idle, HvSeriesEnterIdleS0
    // does it.
    if (gEnviroment.mcuMode != 0 && gEnviroment.spiBus != 0 && gEnviroment.modernStandby == 0 &&
        context->mcuInterf != nullptr) {
        McuSleepParam sleep = {1, 0, 0, context->fdtDownBase, LogicFdtBaseSize(context)};
        if (!context->mcuInterf->SwitchToSleepMode(context->mcuContext, &sleep))
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        gPbShieldModule->PbShieldResetEnable();
    }
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return TRUE;
}

BOOL HvSeriesEnterIdleS0(LogicContext* context, UINT32* sleepReason)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || sleepReason == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // FALSE here only says that the reason is not S0 idle; nothing has been changed and no error
    // is logged.
    if (*sleepReason != SLEEP_REASON_S0_IDLE) return FALSE;
    if (gEnviroment.mcuMode != 0 && gEnviroment.spiBus != 0 && gEnviroment.modernStandby != 0 &&
        context->mcuInterf != nullptr) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "curr pwrbtn shield:%d", gPbShieldModule->PbShieldGetState());
        // Unlike Stop, this sleep tells the MCU whether a capture is still waiting, because the
        // request outlives S0 idle.
        const UINT32 pending = context->pendingRequest != nullptr ? 1 : 0;
        McuSleepParam sleep = {1, pending, 1, context->fdtDownBase, LogicFdtBaseSize(context)};
        if (!context->mcuInterf->SwitchToSleepMode(context->mcuContext, &sleep))
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

// Returns the index of the better image. Qualities 70 and 55 differ by 15, less than the margin,
// so coverages 80 and 90 select the second; equal coverage keeps the first. The scores are made
// signed before subtracting, as an unsigned difference would wrap when the second is higher. Both
// pointers must be valid.
UINT32 SelectBetterImage(const QualityResult* first, const QualityResult* second)
{
    const INT32 q0 = static_cast<INT32>(first->quality), q1 = static_cast<INT32>(second->quality);
    if (std::abs(q0 - q1) >= kBetterQualityMargin) return q0 > q1 ? 0 : 1;
    return first->coverage < second->coverage ? 1 : 0;
}

BOOL HvSeriesSubmitPendingRequest(LogicContext* context, SubmitImage* image)
{
    // The count of a live capture or a power-on image is 1 or 2; nothing else names images.
    const UINT32 count = image != nullptr ? std::min<UINT32>(image->source & 0xFF, kHvCandidateImages) : 0;
    // Only the low byte of source counts, capped at 2: 0x0102 gives 2, 0x0105 also gives 2, and
    // 0x0100 gives 0 and is refused.
    if (context == nullptr || image == nullptr || image->image == nullptr || count == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    TeeBuffer out0(context->halfImageSize), out1(context->halfImageSize);
    BYTE* out[kHvCandidateImages] = {out0.get(), out1.get()};
    QualityResult quality[kHvCandidateImages] = {};
    for (UINT32 i = 0; i < count; ++i) {
        // Each output buffer is tested only when its image is reached, so a missing second buffer
        // does not fail a single-image submission.
        if (out[i] == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
        FSeriesPreprocessImage(context, image->image + i * context->imageSize, out[i], &quality[i]);
    }
    const UINT32 chosen = count > 1 ? SelectBetterImage(&quality[0], &quality[1]) : 0;
    // FSeriesPreprocessImage copies each image into rawImage, so after two passes it holds the
    // second. Copying the chosen one again keeps rawImage and outImage a matching pair when the
    // first wins.
    std::memcpy(context->rawImage.data, image->image + chosen * context->imageSize, context->imageSize);
    std::memcpy(context->outImage.data, out[chosen], context->halfImageSize);
    context->outImage.quality = static_cast<UINT8>(quality[chosen].quality);
    context->outImage.coverage = static_cast<UINT8>(quality[chosen].coverage);
    LOG_PRINT(LOG_LEVEL_DEBUG, "quality0 = %d, coverage0 = %d", quality[0].quality, quality[0].coverage);
    // For a single image these read 0, since the quality array starts zeroed.
    LOG_PRINT(LOG_LEVEL_DEBUG, "quality1 = %d, coverage1 = %d, select = %d", quality[1].quality,
              quality[1].coverage, chosen);
    return _LogicCompletePendingRequest(context);
}

// --- finger-detect events -----------------------------------------------------------------------

void HvSeriesEvtFdt(LogicContext* context, FdtEvent* event)
{
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // The whole handler runs under this lock, measurement and capture included. The mutex is not
    // recursive, so nothing called from here may take it again.
    std::lock_guard<std::mutex> bases(*Hv(context)->baseLock);
    HvSeriesHandleFdt(context, event);
}

BOOL HvSeriesHandleFdt(LogicContext* context, FdtEvent* event)
{
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 flags = event->flags;
    // The first matching flag wins and later ones are not looked at: an event with both down and
    // up set is handled as down only.
    if ((flags & FDT_FLAG_DOWN) != 0) return HvSeriesHandleFdtDown(context, event) != 0;
    if ((flags & FDT_FLAG_UP) != 0) return HvSeriesHandleFdtUp(context, event);
    if ((flags & FDT_FLAG_BASE) != 0) return TRUE;
    if ((flags & FDT_FLAG_REVERSE) != 0) return HvSeriesHandleFdtReverse(context, event);
    if ((flags & FDT_FLAG_CHIP_RESET) != 0) return HvSeriesHandleChipReset(context, event);
    return TRUE;
}

// Tells whether more than half of the areas moved by more than delta. With n = 12 and delta = 30,
// seven areas must differ by 31 or more; six are not enough, and a difference of exactly 30 does
// not count. Null input gives FALSE, which callers read as not moved.
BOOL FdtAreaCheck(const UINT16* a, const UINT16* b, UINT8 n, UINT16 delta)
{
    if (a == nullptr || b == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    UINT32 moved = 0;
    for (UINT8 i = 0; i < n; ++i)
        if (std::abs(static_cast<INT32>(a[i]) - static_cast<INT32>(b[i])) > static_cast<INT32>(delta))
            ++moved;
    LOG_PRINT(LOG_LEVEL_DEBUG, "more than half area num: %d", moved);
    if (moved > static_cast<UINT32>(n / 2)) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "more than half area : %d", moved);
        return TRUE;
    }
    return FALSE;
}

// Tells whether every area stays below a third of delta, the mark of a base that has come back to
// the saved one. The division truncates: delta 32 gives 10, so a difference of 9 passes and 10
// fails. A delta below 3 gives 0, and then even equal areas fail.
BOOL FdtArea3Check(const UINT16* a, const UINT16* b, UINT8 n, UINT16 delta)
{
    if (a == nullptr || b == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const INT32 third = delta / 3;
    for (UINT8 i = 0; i < n; ++i) {
        if (std::abs(static_cast<INT32>(a[i]) - static_cast<INT32>(b[i])) >= third) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "Exist a area >= fdt_delta/3 : (%x))", third);
            return FALSE;
        }
    }
    return TRUE;
}

UINT32 HvSeriesHandleFdtDown(LogicContext* context, FdtEvent* event)
{
    LOG_PRINT(LOG_LEVEL_INFO,
              "##############################HandleFdtDown start##############################");
    const UINT64 start = GetTickCount64();
    LOG_PRINT(LOG_LEVEL_TRACE, "Start time: %ld", static_cast<long>(start));
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return 0;
    }
    gBrokenCheckModule->OnDownOccur();
    const UINT32 size = LogicFdtBaseSize(context);
    TeeBuffer raw(size), manual(size);
    const bool bases = EventBasesUsable(context, event);
    // The finger-up base is taken even if the event is skipped below, because a skip that waits
    // for the finger to leave arms the chip with it.
    if (bases) std::memcpy(context->fdtUpBase, event->base, size);

    UINT32 result = 0;
    bool skipped = true;
    // The order of these tests decides what gets armed. The first three leave waitingFdtUp at 1,
    // so finger-up is armed; a dark screen leaves it at 0, so the next touch is reported as
    // finger-down again.
    if (context->waitingFdtUp != 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "waiting fdt up, skip");
    } else if (context->pendingRequest == nullptr) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "no pending request, skip");
        // The finger already lies there with nobody asking. A capture requested later then waits
        // for it to leave, rather than taking a touch that came before the request.
        context->waitingFdtUp = 1;
    } else if (context->isImageBaseValid == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "image base not valid, wait fdt up");
        // Only a trusted pass of HvSeriesUpdateAllBase makes the image base valid, and a finger on
        // the sensor would spoil that pass, so the finger has to leave first.
        context->waitingFdtUp = 1;
    } else if (context->isScreenOff != 0 && GetDynamicConfig(0)->EnableRemoteWakeup == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "display(screen) is off, skip");
    } else if (!bases || raw.get() == nullptr || manual.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else {
        skipped = false;
    }

    bool rearm = true;
    if (!skipped) {
        std::memcpy(raw.get(), event->rawBase, size);
        const UINT32 plainCode = context->property->typeIndex == kHuHvTypeIndex ? kTxEnable : kTxDisable;
        result = ManualBase(context, manual.get(), plainCode);
        if (!result) {
            // Nothing is armed: the next event or arming takes over.
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            rearm = false;
        } else {
            // A base that reads the same in the other transmit mode carries no finger: it moved.
            const bool within = BasesWithin(context, raw.get(), manual.get());
            LOG_PRINT(LOG_LEVEL_DEBUG, "------->is_fdt_base_valid[%x]", within ? 1 : 0);
            if (within) {
                // The trust is withdrawn before measuring, so that an untrusted pass leaves the
                // flag at 0. waitingFdtUp stays 0 as no finger was found, and the chip is armed
                // for finger-down.
                context->isBaseValid = 0;
                result = HvSeriesUpdateAllBase(context);
            } else {
                result = CaptureCandidates(context, start);
            }
        }
    }
    // A chip that lost its power is not armed until a configuration download clears McuLostPower.
    // When arming does happen, its result replaces that of the capture or measurement and is what
    // the caller gets.
    if (rearm && context->McuLostPower == 0)
        result = context->waitingFdtUp != 0 ? FSeriesArmFdtUp(context) : FSeriesArmFdtDown(context);
    LOG_PRINT(LOG_LEVEL_INFO,
              "##############################HandleFdtDown end##############################");
    return result;
}

BOOL HvSeriesHandleFdtUp(LogicContext* context, FdtEvent* event)
{
    LOG_PRINT(LOG_LEVEL_INFO,
              "##############################HandleFdtUp start##############################");
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    HvSeriesLogicContext* hv = Hv(context);
    const UINT32 size = LogicFdtBaseSize(context);
    const bool bases = EventBasesUsable(context, event);
    TeeBuffer raw(size);
    if (bases) {
        // Stored before any measurement, so that if the pass below fails to read, the chip is
        // still armed with this event's base.
        std::memcpy(context->fdtDownBase, event->base, size);
        if (raw.get() != nullptr) std::memcpy(raw.get(), event->rawBase, size);
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "clear downbaseflag : %d", hv->downBaseFlag);
    if (hv->downBaseFlag == 0 && bases && raw.get() != nullptr) {
        // savedDownBase is kept halved, so the event's base has to be halved too before the two
        // are compared.
        TarselHvSerHalveFdtBase(Words(raw.get()), size);
        const UINT8 n = AreaCount(size);
        const UINT16 delta = context->chipContext->deltaDown;
        const UINT16* saved = Words(hv->savedDownBase);
        // A base still near the saved one needs measuring only if the bases are untrusted anyway.
        if (!FdtAreaCheck(saved, Words(raw.get()), n, delta)) {
            if (FdtArea3Check(saved, Words(raw.get()), n, delta)) ClearSavedDownBase(context);
            if (context->isBaseValid == 0) HvSeriesUpdateAllBase(context);
        } else {
            // The base has drifted from the saved one, so the old trust is dropped and a new pass
            // decides. If that pass is not trusted, downBaseFlag stays 0 and the next finger-up
            // event compares and measures again.
            context->isBaseValid = 0;
            HvSeriesUpdateAllBase(context);
            if (context->isBaseValid != 0) ClearSavedDownBase(context);
        }
    } else if (context->isBaseValid == 0) {
        HvSeriesUpdateAllBase(context);
    }
    gBrokenCheckModule->CheckOnFdtUp(context->isEnrol);
    gBrokenCheckModule->OnUpOccur();
    // Cleared only after the bases are settled, and before the chip is armed, so the finger-down
    // event that follows is not skipped as belonging to the old touch.
    context->waitingFdtUp = 0;
    const BOOL armed = FSeriesArmFdtDown(context);
    if (!armed) return FALSE;
    LOG_PRINT(LOG_LEVEL_INFO, "##############################HandleFdtUp end##############################");
    return armed;
}

BOOL HvSeriesHandleFdtReverse(LogicContext* context, FdtEvent* event)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // A base of another size is not compared; the chip is armed again as it stands.
    if (EventBasesUsable(context, event)) {
        const UINT32 size = LogicFdtBaseSize(context);
        // The old base has to be kept before the next copy overwrites it: ManualBase measures from
        // prevDownBase, and CompareReverseBase compares the event with it.
        std::memcpy(Hv(context)->prevDownBase, context->fdtDownBase, size);
        std::memcpy(context->fdtDownBase, event->base, size);
        if (context->isBaseValid == 0) {
            HvSeriesUpdateAllBase(context);
            if (context->isBaseValid != 0) ClearSavedDownBase(context);
        } else {
            CompareReverseBase(context, event);
        }
    }
    context->waitingFdtUp = 0;
    const BOOL armed = FSeriesArmFdtDown(context);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return armed;
}

BOOL HvSeriesHandleChipReset(LogicContext* context, FdtEvent* event)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The event's contents are not used. The chip is reset first and armed afterwards; if the
    // reset fails it is not armed here, and waitingFdtUp is left alone in either case.
    if (!context->fpInterf->FpResetFingerPrint(context->chipContext, nullptr)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BOOL armed = FSeriesArmFdtDown(context);
    if (!armed) return FALSE;
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return armed;
}

// --- bases --------------------------------------------------------------------------------------

BOOL HvSeriesUpdateAllBase(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_INFO,
              "##############################UpdateAllBase start##############################");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    HvSeriesLogicContext* hv = Hv(context);
    const UINT32 size = LogicFdtBaseSize(context);
    // All buffers are obtained up front, so a shortage of memory shows before the chip is touched
    // and the bases stay as they were.
    TeeBuffer base0(size), base1(size), base2(size), imageA(context->imageSize), imageB(context->imageSize);
    bool trusted = false;
    BOOL result = FALSE;
    if (base0.get() == nullptr || base1.get() == nullptr || base2.get() == nullptr ||
        imageA.get() == nullptr || imageB.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else if (MeasureBases(context, base0.get(), base1.get(), base2.get(), imageA.get(), imageB.get(),
                            &trusted)) {
        // Image A, taken with the drive on, becomes the image base only here. An untrusted pass
        // goes on to replace the finger-detect bases below but keeps the previous image base.
        if (trusted) {
            std::memcpy(context->imageBase, imageA.get(), context->imageSize);
            context->isImageBaseValid = 1;
            context->isBaseUpdated = 1;
            context->isBaseValid = 1;
        }
        // The saved finger-down base is kept halved, the form the comparisons read; the others
        // arm the chip.
        std::memcpy(hv->savedDownBase, base0.get(), size);
        TarselHvSerHalveFdtBase(Words(hv->savedDownBase), size);
        // The conversion works in place, so the halved copy had to be taken from base0 before this
        // line.
        TarselHvSerConvertFdtDownBase(Words(base0.get()), size);
        // prevDownBase is refreshed as well, so the next manual measurement and reverse comparison
        // start from this pass and not from an older base.
        for (BYTE* base : {context->fdtUpBase, context->fdtDownBase, context->fdtBase0, hv->prevDownBase})
            std::memcpy(base, base0.get(), size);
        if (context->isBaseValid != 0) {
            AlgPreprocessInit(context, TRUE);
            gBrokenCheckModule->CheckOnBoot();
        }
        LOG_PRINT(LOG_LEVEL_INFO, "isBaseValid = %d, isImageBaseValid = %d", context->isBaseValid,
                  context->isImageBaseValid);
        _LogicSaveBaseToFile(context);
        // TRUE means a trusted pass. FALSE covers missing memory, a stop, a failed read and a
        // failed check alike; only after a failed check have the finger-detect bases been replaced
        // and saved.
        result = trusted ? TRUE : FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO,
              "##############################UpdateAllBase end##############################");
    return result;
}
