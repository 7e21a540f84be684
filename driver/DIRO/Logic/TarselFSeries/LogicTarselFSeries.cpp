/*
 * Brings one sensor series up and down with the device, keeps the reference bases a finger is
 * judged against, and answers the pending capture. FSeriesStart prepares sensor, MCU and secure
 * channel, settles the bases, then arms the chip if a request waits. Finger-detect events enter at
 * FSeriesEvtFdt, which holds baseLock while HandleFdt picks the handler: a down event reads an
 * image and acts on the touch decision, an up event renews the bases and arms for the next down. A
 * one-shot drift timer shares the bases and yields to a running event. waitingFdtUp, isBaseValid
 * and isImageBaseValid carry the state between events.
 */
#include "driver/DIRO/Logic/TarselFSeries/LogicTarselFSeries.h"

#include <cstring>
#include <new>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/FdtModuleUnify.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/FingerPrint/FpData.h"
#include "driver/DIRO/FingerPrint/IsTouchByFinger.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/Logic/LogicSwipe.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "driver/DIRO/MessengerHandler.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/memory.h"

namespace {

constexpr UINT32 kTeeParamLength = 76;
constexpr UINT32 kFdtInitParamLength = 14;
constexpr UINT32 kFrameDescriptionLength = 28;
// Three passes mean at most two MCU resets: passes 1 and 2 each end in a reset when the channel
// does not start, and pass 3 gives up and logs 2 resets.
constexpr UINT32 kSpiPreparationPasses = 3;
constexpr DWORD kMcuResetSettleMs = 500;
constexpr UINT8 kPovImageReady = 0xAA;

// The cast holds only for a context allocated with sizeof(FSeriesLogicContext), as
// FSeriesCreateContext does, and with the common part at its very start. Moving `common` inside
// the series struct would break each use of this helper.
FSeriesLogicContext* FSeries(LogicContext* context)
{
    return reinterpret_cast<FSeriesLogicContext*>(context);
}

} // namespace

// Logs and passes on the chip's answer, nothing more. waitingFdtUp is not touched here, so a
// handler that changes direction sets or clears the flag itself before it arms.
BOOL FSeriesArmFdtDown(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_INFO, "switch to fdt down");
    const BOOL armed = LogicArmFdtDown(context);
    if (!armed) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return armed;
}

BOOL FSeriesArmFdtUp(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_INFO, "switch to fdt up");
    const BOOL armed = LogicArmFdtUp(context);
    if (!armed) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return armed;
}

namespace {

// The trusted-side decisions of the logic, through the enclave when one is loaded.
UINT32 ImageTouched(LogicContext* context, const BYTE* image)
{
    return FSeriesTouchDecision(context->imageBase, image, context->imageSize, false);
}

UINT32 NavTouched(LogicContext* context, const BYTE* frame)
{
    return FSeriesTouchDecision(context->navBase, frame, context->navImageSize, true);
}

// Either result means that something lay on the sensor while the frame was taken, so the frame
// cannot become a base and the callers keep the one they have. Temperature and void pass, since
// they describe a sensor without a finger.
bool FingerOrForeign(UINT32 result)
{
    return result == FDT_RESULT_FINGER || result == FDT_RESULT_FOREIGN;
}

// Lets the trusted side combine the image and navigation verdicts into one flag, reduced to 0 or 1
// for isBaseValid. The call's own result is not looked at: the flag starts at 0, so a call that
// never writes it leaves the bases invalid.
UINT8 UpdateBaseStatus(UINT32 imageResult, UINT32 navResult)
{
    UINT8 flag = 0;
    // The first lambda is the enclave route and gets the enclave id and the place for the result;
    // the second runs the same decision in this process. Both must be handed the same arguments,
    // or the verdict would depend on whether an enclave is loaded.
    SGX_SELECT_TWIN(
        "FdtUpdateBaseStatusUnify", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallFdtUpdateBaseStatusUnify(id, out, &flag, imageResult, navResult);
        },
        [&] { return FdtUpdateBaseStatusUnify(&flag, imageResult, navResult); });
    return flag != 0 ? 1 : 0;
}

// Two manual bases agree when every word differs by at most the delta.
bool BasesAgree(const BYTE* first, const BYTE* second, UINT32 size, UINT16 delta)
{
    // Walks little-endian 16-bit words; an odd last byte is ignored and an empty base agrees. The
    // words are widened to INT32 so the difference cannot wrap. With a delta of 5, words 100 and
    // 105 agree, while 100 and 106 end the comparison with false.
    for (UINT32 i = 0; i + 1 < size; i += 2) {
        const INT32 a = static_cast<INT32>(platform::LoadLe16(first + i));
        const INT32 b = static_cast<INT32>(platform::LoadLe16(second + i));
        const INT32 d = a > b ? a - b : b - a;
        if (d > static_cast<INT32>(delta)) return false;
    }
    return true;
}

// The bases as BaseData records point into the context; the file's FDT base serves both ways.
void TakeBasesFromFile(LogicContext* context, const BaseData& file)
{
    // The FDT copies use the model's size, but the image and navigation copies use the sizes
    // recorded in the file. The record must therefore already be known to fit the context's
    // buffers when this is called.
    const UINT32 fdtSize = LogicFdtBaseSize(context);
    std::memcpy(context->fdtDownBase, file.item[BASE_DATA_FDT_BASE].buffer, fdtSize);
    std::memcpy(context->fdtUpBase, file.item[BASE_DATA_FDT_BASE].buffer, fdtSize);
    std::memcpy(context->imageBase, file.item[BASE_DATA_IMAGE_BASE].buffer,
                file.item[BASE_DATA_IMAGE_BASE].size);
    std::memcpy(context->navBase, file.item[BASE_DATA_NAV_BASE].buffer, file.item[BASE_DATA_NAV_BASE].size);
}

// Reads a manual base from the chip with the current down base as input, so its outcome belongs to
// the fdtDownBase in force at that moment. `converted` is optional: with null its length is given
// as 0 and just the raw base is filled.
BOOL ManualBase(LogicContext* context, BYTE* raw, BYTE* converted)
{
    const UINT32 size = LogicFdtBaseSize(context);
    return context->fpInterf->FpGetFdtManualBase(context->chipContext, context->fdtDownBase, size, raw, size,
                                                 converted, converted != nullptr ? size : 0);
}

// The measurement of UpdateAllBase. Fills the new bases; FALSE after a failed chip read or a stop.
enum class Measured { Agreed, Disagreed, Failed, Stopped };

// Brackets the slow reads between manual bases: base0, navigation frame, base1, then image, base2.
// If base0 and base1 agree, nothing changed on the sensor during the navigation read; if base1 and
// base2 agree, the same holds for the image. Changing the order would lose that proof. `converted`
// is filled by the last manual read alone, so it may be used only after Agreed.
Measured MeasureBases(LogicContext* context, BYTE* base0, BYTE* base1, BYTE* base2, BYTE* converted,
                      BYTE* nav, BYTE* image)
{
    const UINT32 size = LogicFdtBaseSize(context);
    if (LogicStopRequested(context)) return Measured::Stopped;
    UINT16 delta = 0;
    LOG_PRINT(LOG_LEVEL_DEBUG, "get fdt base0 ...");
    // From here each read runs only while `ok` still holds, so the first failing one ends the
    // chain and is reported once. The permitted delta comes from the chip and is needed before any
    // comparison.
    bool ok = ManualBase(context, base0, nullptr) != FALSE;
    if (ok) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "get nav base...");
        ok = context->fpInterf->FpGetNavBase(context->chipContext, nav, context->navImageSize) != FALSE;
    }
    if (ok) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "get fdt base1 ...");
        ok = ManualBase(context, base1, nullptr) != FALSE;
    }
    if (ok) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "get fdt Delta ...");
        ok = context->fpInterf->FpGetFdtDelta(context->chipContext, &delta) != FALSE;
        if (ok) LOG_PRINT(LOG_LEVEL_INFO, "fdt delta: 0x%x", delta);
    }
    if (!ok) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return Measured::Failed;
    }
    // Returns before the image is read: with base0 and base1 already apart, the pass is lost.
    // `image`, `base2` and `converted` are then not written in this pass and may hold data of an
    // earlier one.
    if (!BasesAgree(base0, base1, size, delta)) return Measured::Disagreed;
    if (LogicStopRequested(context)) return Measured::Stopped;
    LOG_PRINT(LOG_LEVEL_DEBUG, "get image Base ...");
    ok = LogicGetImage(context, nullptr, image) != FALSE;
    if (ok) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "get fdt base2 ...");
        ok = ManualBase(context, base2, converted) != FALSE;
    }
    if (!ok) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return Measured::Failed;
    }
    return BasesAgree(base1, base2, size, delta) ? Measured::Agreed : Measured::Disagreed;
}

// An event's base replaces `into` only when it has the model's size.
void TakeEventBase(LogicContext* context, const FdtEvent* event, BYTE* into)
{
    if (event->base != nullptr && event->baseLength == LogicFdtBaseSize(context))
        std::memcpy(into, event->base, event->baseLength);
}

// Writes imageSize bytes whatever it is given, so it suits full images but not navigation frames,
// which have navImageSize bytes.
void DumpImage(LogicContext* context, LPCWSTR name, const BYTE* image)
{
    _LogicSaveImageToFile(context, name, image, context->imageSize);
}

// The trusted bases after a measurement that agreed (UpdateAllBase step 10 onwards).
void AcceptMeasuredBases(LogicContext* context, bool fromFile, const BYTE* converted, const BYTE* nav,
                         const BYTE* image)
{
    const UINT32 fdtSize = LogicFdtBaseSize(context);
    const bool displayOn = gEnviroment.IsScreenOn != 0;
    LOG_PRINT(LOG_LEVEL_INFO, "update fdt base ok");
    LOG_TAGGED_DUMP(LOG_LEVEL_TRACE, "current fdt up base & fdt down base", converted, fdtSize, 16);
    // One converted base serves as down base, up base and fdtBase0, so both directions start from
    // the same measurement. A later finger event moves the up base away from it.
    std::memcpy(context->fdtBase0, converted, fdtSize);
    std::memcpy(context->fdtDownBase, converted, fdtSize);
    std::memcpy(context->fdtUpBase, converted, fdtSize);
    // Without a file there is no earlier image to judge the new one by, so image and navigation
    // frame are taken unchecked. isImageBaseValid is cleared for that reason: HandleFdtDown then
    // captures nothing and waits for a finger-up first. isBaseValid keeps its value on this path.
    if (!fromFile) {
        LOG_PRINT(LOG_LEVEL_INFO, "no existing base, update directly");
        std::memcpy(context->imageBase, image, context->imageSize);
        std::memcpy(context->navBase, nav, context->navImageSize);
        if (displayOn) DumpImage(context, u"cur_image_base(directly_update)", context->imageBase);
        context->isImageBaseValid = 0;
        AlgPreprocessInit(context, FALSE);
        FDT_SetPreRetFinger();
        return;
    }
    // The new image is judged against the base that came from the file, so this has to run before
    // the copy into imageBase; afterwards the frame would be compared with itself. The navigation
    // frame below follows the same order.
    const UINT32 imageResult = ImageTouched(context, image);
    LOG_PRINT(LOG_LEVEL_INFO, "imageRet: %s", FdtResultName(imageResult));
    if (FingerOrForeign(imageResult)) {
        LOG_PRINT(LOG_LEVEL_WARN, "invalid image base(%s)", FdtResultName(imageResult));
        if (displayOn) DumpImage(context, u"invalid_image_base(finger)", image);
    } else {
        LOG_PRINT(LOG_LEVEL_INFO, "update image base, set IsImageBaseValid: TRUE");
        context->isImageBaseValid = 1;
        context->isBaseUpdated = 1;
        std::memcpy(context->imageBase, image, context->imageSize);
        if (displayOn) DumpImage(context, u"cur_image_base", context->imageBase);
        AlgPreprocessInit(context, displayOn ? TRUE : FALSE);
    }
    const UINT32 navResult = NavTouched(context, nav);
    LOG_PRINT(LOG_LEVEL_INFO, "navRet: %s", FdtResultName(navResult));
    if (FingerOrForeign(navResult)) {
        LOG_PRINT(LOG_LEVEL_WARN, "invalid nav base(%s)", FdtResultName(navResult));
    } else {
        LOG_PRINT(LOG_LEVEL_INFO, "update nav base");
        std::memcpy(context->navBase, nav, context->navImageSize);
    }
    // Image and navigation were accepted or refused independently, so one base may be new while
    // the other is still the file's. The combined verdict decides whether the next finger-up has
    // to renew them.
    context->isBaseValid = UpdateBaseStatus(imageResult, navResult);
}

} // namespace

// Gets the sensor checked and the MCU's secure channel running, repeating the whole sequence after
// an MCU reset on the SPI bus. Resume tells the caller to skip configuration, trusted setup and
// bases and just arm; Done asks for all of them; Failed ends the start. *firstStart is both input
// and output: it is raised when the device was not inited or the MCU was reset, and the caller
// relies on that to download the configuration.
FSeriesPrepared FSeriesPrepareStart(LogicContext* context, UINT32* firstStart, const UINT32* enclavePowerLost,
                                    const UINT32* resumeReason, bool povImageCheck)
{
    const McuInterf* mcu = context->mcuInterf;
    McuContext* mcuContext = context->mcuContext;
    bool afterReset = false;
    for (UINT32 pass = 1;; ++pass) {
        // A reset MCU is handled like a fresh device: clearing `inited` forces the sensor check
        // again, and raising *firstStart skips the key fetch before the channel start and makes
        // FSeriesStart download the configuration.
        if (afterReset) {
            context->inited = 0;
            *firstStart = 1;
        }
        if (context->inited == 0) {
            LOG_PRINT(LOG_LEVEL_INFO, "check sensor...");
            if (!LogicCheckSensor(context)) {
                LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
                return FSeriesPrepared::Failed;
            }
            context->inited = 1;
            if (*firstStart == 0) *firstStart = 1;
        }
        // Without the power-on image check (or its switch) there is no image to look for, and a
        // resume from S0 idle with nothing lost goes straight to arming.
        UINT8 povStatus = 0;
        const BOOL povChecked = povImageCheck && gEnviroment.powerOnImage != 0 && mcu != nullptr
                                    ? mcu->PovImageCheck(mcuContext, &povStatus)
                                    : FALSE;
        // A ready power-on image rules out the quick resume in the other branch, because the image
        // is submitted only on the longer path that ends in Done. Outside modern standby the
        // channel is also stopped here, before the capacities below report whether one is
        // established.
        if (povChecked == 1 && povStatus == kPovImageReady) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "Has Solvane image, EC From low to high Or resume from MS!");
            if (gEnviroment.modernStandby == 0) mcu->StopTls(mcuContext);
        } else if (*resumeReason == START_REASON_RESUME_S0_IDLE && context->McuLostPower == 0 &&
                   *enclavePowerLost == 0) {
            return FSeriesPrepared::Resume;
        }
        if (gEnviroment.mcuMode == 0 || mcu == nullptr) return FSeriesPrepared::Done;

        McuCapacities capacities = {};
        if (!mcu->GetCapacites(mcuContext, &capacities)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            capacities = {};
        }
        // Fetches the key for a later start when either side lost power or no channel is up. For
        // example, with the enclave lost, the MCU still powered and tlsEstablished at 1, the old
        // channel is stopped, the key is processed and the code goes on to StartTls. With nothing
        // lost and tlsEstablished at 0, the key is fetched without a StopTls.
        if (capacities.tlsSupported != 0 && *firstStart == 0 &&
            (*enclavePowerLost != 0 || context->McuLostPower != 0 || capacities.tlsEstablished == 0)) {
            if (gEnviroment.powerOnImage != 0 && context->McuLostPower != 0 &&
                !mcu->SetDrvState(mcuContext, 1))
                LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            LOG_PRINT(LOG_LEVEL_WARN, "fetch psk, SgxLost:%d McuLostPower:%d TlsConnected:%d",
                      *enclavePowerLost, context->McuLostPower, capacities.tlsEstablished);
            if (*enclavePowerLost != 0 || context->McuLostPower != 0) {
                // Changes the local copy only. Left at 1, the check further down would return Done
                // on a channel whose keys one side no longer has.
                capacities.tlsEstablished = 0;
                if (!mcu->StopTls(mcuContext)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            }
            if (mcu->ProcessPsk(mcuContext))
                context->McuLostPower = 0;
            else
                LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        }
        if (capacities.tlsSupported == 0 || capacities.tlsEstablished != 0) return FSeriesPrepared::Done;

        LOG_PRINT(LOG_LEVEL_INFO, "start tls...");
        BOOL tls = mcu->StartTls(mcuContext);
        // One retry follows a failed start. The key is fetched again in between only if
        // McuLostPower is still set, meaning that no earlier ProcessPsk or channel start has
        // cleared it.
        if (!tls) {
            if (context->McuLostPower != 0) {
                LOG_PRINT(LOG_LEVEL_INFO, "fetch psk...");
                if (mcu->ProcessPsk(mcuContext))
                    context->McuLostPower = 0;
                else
                    LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            }
            LOG_PRINT(LOG_LEVEL_INFO, "retry start tls...");
            tls = mcu->StartTls(mcuContext);
        }
        if (tls) {
            context->McuLostPower = 0;
            return FSeriesPrepared::Done;
        }
        // Without its secure channel the logic is not reported started.
        if (gEnviroment.spiBus == 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, "the secure channel did not start, the logic is not started");
            return FSeriesPrepared::Failed;
        }
        if (pass >= kSpiPreparationPasses) {
            LOG_PRINT(LOG_LEVEL_ERROR, "the secure channel did not start after %d mcu resets", pass - 1);
            return FSeriesPrepared::Failed;
        }
        mcu->ResetMcu(mcuContext, 1);
        // A reset MCU has lost what it held, as after a power loss. The flag also bars the quick
        // resume in the next pass and makes that pass fetch the key between its two StartTls
        // attempts. The wait gives the MCU time to come back before it is addressed again.
        context->McuLostPower = 1;
        Sleep(kMcuResetSettleMs);
        afterReset = true;
    }
}

namespace {

// Start step 6: the trusted side's finger-detect parameters; each step only after the last.
void InitTrustedFdt(LogicContext* context)
{
    // Hands the chip's finger-detect parameters, then the sensor property, then the preprocessing
    // index to the trusted side. A step that returns nonzero skips those after it. Failure is
    // logged but not returned, so FSeriesStart carries on either way.
    FdtInitParam param = {};
    FpOtpDetails details = {};
    if (!context->fpInterf->FpGetFdtInitParam(context->chipContext, &param) ||
        !context->fpInterf->FpGetOtpDetails(context->chipContext, &details)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    UINT32 result = SGX_SELECT_TWIN(
        "FdtInitUnify", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallFdtInitUnify(id, out, &param, kFdtInitParamLength, details.diff, details.tcode);
        },
        [&] { return FdtInitUnify(&param, kFdtInitParamLength, details.diff, details.tcode); });
    if (result == 0) {
        Property property = *context->property;
        result = SGX_SELECT_TWIN(
            "InitTEEParam", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                return EcallInitTEEParam(id, out, &property, kTeeParamLength);
            },
            [&] { return InitTEEParam(&property, kTeeParamLength); });
    }
    if (result == 0) {
        const UINT32 index = context->property->typeIndex;
        result = SGX_SELECT_TWIN(
            "PppParamInit", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) { return EcallPppParamInit(id, out, index); },
            [&] { return PppParamInit(index); });
    }
    if (result != 0) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

} // namespace

void FSeriesAnnounceCapture(LogicContext* context)
{
    if (context->purpose == kLogicPurposeIdentify && GetDynamicConfig(0)->securityReviewSwitch != 0)
        UxReviewLog("start capture data for identify");
    MessengerPost(MESSENGER_ID_PERFORMANCE_CAPTURE, nullptr);
}

// Tests the request and arms the chip under one hold of the lock. Without a request the chip is
// left unarmed. Down is chosen only when no lift is awaited and the image base is valid; otherwise
// an up event must come first. After a first start without stored bases isImageBaseValid is 0, so
// a waiting request arms for up.
void FSeriesArmPendingRequest(LogicContext* context)
{
    EnterCriticalSection(&context->lock);
    if (context->pendingRequest != nullptr) {
        if (context->waitingFdtUp == 0 && context->isImageBaseValid != 0)
            FSeriesArmFdtDown(context);
        else
            FSeriesArmFdtUp(context);
    }
    LeaveCriticalSection(&context->lock);
}

// --- the touch decision -------------------------------------------------------------------------

// The decision compares a frame with its base for a touch that raises the reading. On the sensors
// of this build (floating sensors, as every preprocessing preset says) a touch lowers it, so the
// decision is handed the two frames in each other's place: a finger, a foreign object or a bad
// base then read as the decision's rules name them.
UINT32 FSeriesTouchDecision(const void* base, const void* frame, UINT32 length, bool navigation)
{
    // Both routes pass the frame where the decision expects the base, and the base where it
    // expects the frame. If the base reads 1000 and a finger lowers the frame to 900, the decision
    // sees a rise from 900 to 1000 and reports a touch. The two arguments must stay swapped in all
    // four calls.
    if (navigation)
        return SGX_SELECT_TWIN(
            "NavisTouchedByFingerUnify", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                return EcallNavisTouchedByFingerUnify(id, out, frame, base, length);
            },
            [&] { return NavisTouchedByFingerUnify(frame, base, length); });
    return SGX_SELECT_TWIN(
        "ImageisTouchedByFingerUnify", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallImageisTouchedByFingerUnify(id, out, frame, base, length);
        },
        [&] { return ImageisTouchedByFingerUnify(frame, base, length); });
}

// --- life cycle ---------------------------------------------------------------------------------

LogicContext* FSeriesCreateContext(LogicCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (param == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return nullptr;
    }
    // Builds the common context first, then the lock, then the timer. Every failure after this
    // goes through FSeriesFreeContext, which skips a timer that is null, so the series fields have
    // to start out zeroed.
    LogicContext* common = _LogicCreateContext(sizeof(FSeriesLogicContext), param);
    if (common == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return nullptr;
    }
    FSeriesLogicContext* context = FSeries(common);
    context->baseLock = new (std::nothrow) std::mutex;
    if (context->baseLock == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        FSeriesFreeContext(common);
        return nullptr;
    }
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, EvtTempDriftTimer);
    // Period 0 makes the timer fire once per start; StartTempDriftTimer must be called for each
    // further check. Passive level is needed below because the callback takes a mutex, reads the
    // sensor and may write the base file.
    config.Period = 0;
    config.AutomaticSerialization = TRUE;
    config.TolerableDelay = 0;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TIMER_CONTEXT);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.ParentObject = param->device;
    WDFTIMER timer = nullptr;
    const NTSTATUS status = WdfTimerCreate(&config, &attributes, &timer);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfTimerCreate", status);
        FSeriesFreeContext(common);
        return nullptr;
    }
    TIMER_CONTEXT* timerContext = GetTimerContext(timer);
    std::memset(timerContext, 0, sizeof(*timerContext));
    // The callback finds its logic through this pointer and returns at once when it is null. It is
    // set before anything can start the timer.
    timerContext->context = context;
    context->tempDriftTimer = timer;
    context->tempDriftEnabled = 1;
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return common;
}

void FSeriesFreeContext(LogicContext* common)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (common == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    FSeriesLogicContext* context = FSeries(common);
    // Cleared before the timer is stopped, so a callback that is just beginning returns before it
    // touches the sensor or the bases.
    context->tempDriftEnabled = 0;
    if (context->tempDriftTimer != nullptr) {
        // No callback runs after this: the timer is stopped with a wait and deleted.
        WdfTimerStop(context->tempDriftTimer, TRUE);
        GetTimerContext(context->tempDriftTimer)->context = nullptr;
        WdfObjectDelete(context->tempDriftTimer);
        context->tempDriftTimer = nullptr;
    }
    // A capture still waiting is answered now rather than left to a context that is gone.
    if (common->pendingRequest != nullptr) LogicCancelPendingRequest(common, STATUS_CANCELLED);
    // The lock may go only after the timer was stopped with a wait, because the callback locks it.
    // No finger-detect event may be running or arrive any more either, since FSeriesEvtFdt
    // dereferences the same pointer.
    delete context->baseLock;
    context->baseLock = nullptr;
    LogicFreeContext(common);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
}

BOOL FSeriesStart(LogicContext* context, UINT32* startReason)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (!CheckPointers(2, context, startReason)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // startReason is read as an array of three words, so the caller must supply all of them. The
    // pointers are kept instead of copies: FSeriesPrepareStart may raise the first word, and both
    // the configuration choice and the power-on module below then see the new value.
    UINT32* firstStart = &startReason[0];
    const UINT32* enclavePowerLost = &startReason[1];
    const UINT32* resumeReason = &startReason[2];
    FSeries(context)->tempDriftEnabled = 1;
    // Undoes the SetEvent of FSeriesStop, and has to come before the base measurement, which gives
    // up when a stop is requested.
    ResetEvent(context->stopEvent);

    if (gEnviroment.mcuMode != 0 && context->mcuInterf != nullptr &&
        !context->mcuInterf->WakeUp(context->mcuContext)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        // The event is set on the failing ways out too, so nobody waiting for the start hangs.
        // `started` is not set there, so the event alone does not mean that the logic runs.
        SetEvent(context->startEvent);
        return FALSE;
    }
    const FSeriesPrepared prepared =
        FSeriesPrepareStart(context, firstStart, enclavePowerLost, resumeReason, true);
    if (prepared == FSeriesPrepared::Failed) {
        SetEvent(context->startEvent);
        return FALSE;
    }
    if (prepared == FSeriesPrepared::Done) {
        // A first start includes one raised by an MCU reset in FSeriesPrepareStart. On a later
        // start in MCU mode the chip's configuration is taken as still in place.
        if (*firstStart != 0 || gEnviroment.mcuMode == 0) FSeriesDownloadChipConfig(context);
        InitTrustedFdt(context);
        gPovModule->OnDeviceStart(startReason);
        {
            std::lock_guard<std::mutex> bases(*FSeries(context)->baseLock);
            // Bases that survived from an earlier start are kept, and only the preprocessing is
            // set up again; a modern-standby resume from S0 idle skips even that. A first start,
            // or isBaseValid at 0, measures everything anew. A failed measurement does not fail
            // the start: the chip is still armed below and a later finger-up can renew the bases.
            if (*firstStart == 0 && context->isBaseValid != 0) {
                if (!(gEnviroment.modernStandby != 0 && *resumeReason == START_REASON_RESUME_S0_IDLE)) {
                    LOG_PRINT(LOG_LEVEL_INFO, "algorithm preprocess init");
                    AlgPreprocessInit(context, TRUE);
                }
            } else {
                LOG_PRINT(LOG_LEVEL_INFO, "update all base...");
                if (!UpdateAllBase(context)) {
                    LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
                } else if (gEnviroment.powerOnImage != 0 && gEnviroment.usbBus != 0) {
                    PovBaseRecord base = LogicPovBaseRecord(context);
                    gPovModule->SetPovConfig(&base, 0);
                }
            }
        }
        if (gPovModule->SubmitPovImage(LogicSubmitPovCb, context))
            LOG_PRINT(LOG_LEVEL_INFO, "request processed");
    }
    // Runs after a quick resume as well, so a request that stayed pending through the sleep gets
    // its chip armed again. It comes before the start is announced.
    FSeriesArmPendingRequest(context);
    FSeriesCompleteStart(context);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return TRUE;
}

void FSeriesDownloadChipConfig(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_INFO, "download chip config...");
    // Clearing McuLostPower matters beyond the log: while it is set, HandleFdtDown does not arm
    // the chip. The driver state below is sent even when the download failed.
    if (LogicDownloadChipConfig(context))
        context->McuLostPower = 0;
    else
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    if (gEnviroment.powerOnImage != 0 && context->mcuInterf != nullptr &&
        !context->mcuInterf->SetDrvState(context->mcuContext, 1))
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

void FSeriesCompleteStart(LogicContext* context)
{
    // Set before the event, so a thread woken by startEvent already finds the logic started.
    // Outside modern standby the power-on image is then offered once more, after the attempt
    // inside FSeriesStart.
    context->started = 1;
    SetEvent(context->startEvent);
    if (gEnviroment.modernStandby == 0 && gPovModule->SubmitPovImage(LogicSubmitPovCb, context))
        LOG_PRINT(LOG_LEVEL_INFO, "request processed");
}

void FSeriesStopTls(LogicContext* context)
{
    if (gEnviroment.mcuMode == 0 || context->mcuInterf == nullptr) return;
    McuCapacities capacities = {};
    if (!context->mcuInterf->GetCapacites(context->mcuContext, &capacities))
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    // A failed read leaves the capacities zeroed, so no StopTls is sent in that case.
    if (capacities.tlsSupported != 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "stop tls...");
        if (!context->mcuInterf->StopTls(context->mcuContext)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    }
}

BOOL FSeriesStop(LogicContext* context, UINT32* sleepReason)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (!CheckPointers(2, context, sleepReason)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // The drift check is switched off and stopEvent set first, so a base measurement in progress
    // can give up at its next stop check. `started` is cleared before startEvent is reset, the
    // reverse of FSeriesCompleteStart.
    FSeries(context)->tempDriftEnabled = 0;
    SetEvent(context->stopEvent);
    context->started = 0;
    ResetEvent(context->startEvent);
    if (context->inited == 0) {
        LOG_PRINT(LOG_LEVEL_WARN, "device not inited");
        return TRUE;
    }
    // S0 idle keeps the timer object, the power-on module and the secure channel as they are,
    // which is what allows the quick resume. The deeper sleeps shut them down in this order, with
    // the bases recorded for the power-on module before the channel is stopped.
    if (*sleepReason != SLEEP_REASON_S0_IDLE) {
        StopTempDriftTimer(context);
        if (gPbShieldModule->PbShieldGetCancelFlag() != 0) {
            if (GetDynamicConfig(0)->EnableRemoteWakeup != 0 && context->isScreenOff != 0)
                gPbShieldModule->Disable(1, 0, 1);
            else
                gPbShieldModule->Disable(0, 0, 1);
            gPbShieldModule->PbShieldSetCancelFlag(0);
        }
        PovBaseRecord base = LogicPovBaseRecord(context);
        gPovModule->OnDeviceStop(sleepReason, &base);
        FSeriesStopTls(context);
    }
    // Only hibernation under modern standby answers the waiting capture here. In other sleeps it
    // stays pending, and FSeriesArmPendingRequest takes it up at the next start.
    if (gEnviroment.modernStandby != 0 && *sleepReason == SLEEP_REASON_HIBERNATE &&
        context->pendingRequest != nullptr) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "cancel sleep pending request");
        LogicCancelPendingRequest(context, STATUS_CANCELLED);
    }
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return TRUE;
}

BOOL FSeriesEnterIdleS0(LogicContext* context, UINT32* sleepReason)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, sleepReason)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // FALSE means that this is not an S0 idle entry. Setups other than a USB-attached MCU with
    // modern standby have nothing to do and answer TRUE.
    if (*sleepReason != SLEEP_REASON_S0_IDLE) return FALSE;
    if (gEnviroment.mcuMode == 0 || gEnviroment.usbBus == 0 || gEnviroment.modernStandby == 0) {
        LOG_PRINT(LOG_LEVEL_TRACE, "exit");
        return TRUE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "curr pwrbtn shield:%d", gPbShieldModule->PbShieldGetState());
    const UINT32 pending = context->pendingRequest != nullptr ? 1 : 0;
    // The MCU is told whether a capture waits and is given the down base for detection during
    // sleep. The structure points into the context instead of holding a copy. A refused switch is
    // logged, and the function still ends with TRUE.
    McuSleepParam sleep = {1, pending, static_cast<BYTE>(pending), context->fdtDownBase,
                           LogicFdtBaseSize(context)};
    if (!context->mcuInterf->SwitchToSleepMode(context->mcuContext, &sleep))
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    UINT8 systemState = static_cast<UINT8>(*sleepReason & 0xFF);
    if (gEnviroment.IsScreenOn == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "display is off, SysytemState: PSSystemEntryMS");
        systemState = 0x0F;
        PovBaseRecord base = LogicPovBaseRecord(context);
        gPovModule->SetPovConfig(&base, systemState);
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "SysytemState: 0x%x", systemState);
    return TRUE;
}

UINT32 FSeriesPreprocessImage(LogicContext* context, const BYTE* image, BYTE* output, QualityResult* quality)
{
    const BYTE* otp = context->otp;
    // Three OTP bytes form the type with the highest byte last in memory: otp[28] = 0x01, otp[27]
    // = 0x02 and otp[26] = 0x03 give 0x010203. It is stored in both image records so that raw and
    // preprocessed image carry the same type.
    const UINT32 sensorType =
        static_cast<UINT32>(otp[28]) << 16 | static_cast<UINT32>(otp[27]) << 8 | otp[26];
    context->rawImage.sensor_type = sensorType;
    context->outImage.sensor_type = sensorType;

    AlgImageHeader header = {};
    // Copies everything from `cols` up to `length` in one piece, so AlgImageData from `cols` on
    // and AlgImageHeader must keep the same layout over that range. The fields after it are set
    // one by one below.
    std::memcpy(&header, reinterpret_cast<const BYTE*>(&context->rawImage) + offsetof(AlgImageData, cols),
                offsetof(AlgImageHeader, length));
    header.length = context->rawImage.length;
    header.frame_count = context->rawImage.frame_count;
    header.sensor_type = context->rawImage.sensor_type;
    // Keeps the raw image in the context next to the preprocessed one. `image` must hold imageSize
    // bytes; `output` receives halfImageSize bytes.
    std::memcpy(context->rawImage.data, image, context->imageSize);

    *quality = {};
    const UINT8 livenessSwitch = static_cast<UINT8>(context->livenessInfo.enable & 0xFF);
    const UINT32 result = SGX_SELECT_TWIN(
        "PreProcessorUnify", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallPreProcessorUnify(id, out, &header, kFrameDescriptionLength, image,
                                          context->imageSize, &context->isEnrol, context->defectMask.bytes,
                                          kPreprocessMaskBytes, &context->livenessInfo, sizeof(LivenessInfo),
                                          output, context->halfImageSize, quality, livenessSwitch, 0);
        },
        [&] {
            return PreProcessorUnify(&header, kFrameDescriptionLength, image, context->imageSize,
                                     &context->isEnrol, context->defectMask.bytes, kPreprocessMaskBytes,
                                     &context->livenessInfo, sizeof(LivenessInfo), output,
                                     context->halfImageSize, quality, livenessSwitch, 0);
        });
    if (result == 0) {
        // The outcome is kept in the context because FSeriesSubmitPendingRequest does not use the
        // returned value: a capture whose preprocessing failed is still completed, with this flag
        // at 0.
        context->preprocessOk = 1;
    } else {
        LOG_PRINT(LOG_LEVEL_ERROR, "preprocessor failed, error: 0x%x", result);
        context->preprocessOk = 0;
    }
    return result;
}

BOOL FSeriesSubmitPendingRequest(LogicContext* context, SubmitImage* image)
{
    if (!CheckPointers(2, context, image) || image->image == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (context->pendingRequest == nullptr) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "no pending request");
        return FALSE;
    }
    // While a swipe has a nonzero status the image is not submitted, and the request stays
    // pending.
    if (gEnviroment.swipe != 0 && context->swipeStatus != 0) return FALSE;

    QualityResult quality = {};
    FSeriesPreprocessImage(context, image->image, context->outImage.data, &quality);
    context->outImage.quality = static_cast<UINT8>(quality.quality);
    context->outImage.coverage = static_cast<UINT8>(quality.coverage);
    LOG_PRINT(LOG_LEVEL_DEBUG, "quality = %d, coverage = %d", quality.quality, quality.coverage);
    return _LogicCompletePendingRequest(context);
}

// --- finger-detect events -----------------------------------------------------------------------

void FSeriesEvtFdt(LogicContext* context, FdtEvent* event)
{
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // The handlers rewrite the bases; the drift timer never does so at the same time.
    std::lock_guard<std::mutex> bases(*FSeries(context)->baseLock);
    HandleFdt(context, event);
}

BOOL HandleFdt(LogicContext* context, FdtEvent* event)
{
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Tests the flags in a fixed order and handles the first match only: an event carrying both
    // down and up is treated as down. An event with none of the known flags counts as handled.
    const UINT32 flags = event->flags;
    if ((flags & FDT_FLAG_DOWN) != 0) return HandleFdtDown(context, event) != 0;
    if ((flags & FDT_FLAG_UP) != 0) return HandleFdtUp(context, event);
    if ((flags & FDT_FLAG_BASE) != 0) {
        // Kept until a finger is captured; UpdateFdtUpBase then joins it with that event's touch
        // bits.
        FSeries(context)->fdtValue = event->touch;
        return TRUE;
    }
    if ((flags & FDT_FLAG_REVERSE) != 0) return HandleFdtReverse(context, event);
    if ((flags & FDT_FLAG_CHIP_RESET) != 0) return HandleChipReset(context, event);
    return TRUE;
}

UINT32 HandleFdtDown(LogicContext* context, FdtEvent* event)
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
    LOG_PRINT(LOG_LEVEL_INFO, "update fdt up base");
    // Done before any of the skip tests, so even an event that leads to no capture leaves a fresh
    // up base for the arming at the end.
    TakeEventBase(context, event, context->fdtUpBase);

    UINT32 result = 0;
    bool imageRead = false;
    BYTE* image = nullptr;
    bool skipped = true;
    // The order decides what happens to a finger nobody can use. Without a request, or without a
    // valid image base, waitingFdtUp is set, so the finger must lift before a capture is possible.
    // With the screen off the flag stays 0 and the chip is armed for down again. Remote wakeup
    // under modern standby lifts the screen condition.
    if (context->waitingFdtUp != 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "waiting fdt up, skip");
    } else if (context->pendingRequest == nullptr) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "no pending request, skip");
        context->waitingFdtUp = 1;
    } else if (context->isImageBaseValid == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "image base not valid, wait fdt up");
        context->waitingFdtUp = 1;
    } else if (context->isScreenOff != 0 &&
               !(gEnviroment.modernStandby != 0 && GetDynamicConfig(0)->EnableRemoteWakeup != 0)) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "display(screen) is off, skip");
    } else {
        skipped = false;
    }

    if (!skipped && gEnviroment.swipe != 0 && context->purpose == kLogicPurposeEnroll) {
        // The swipe capture collects the frames and arms the chip itself.
        result = _LogicSwipeStart(context);
        LOG_PRINT(LOG_LEVEL_INFO,
                  "##############################HandleFdtDown end##############################");
        return result;
    }
    bool armed = false; // the swipe capture leaves a submitted finger as it is
    if (!skipped) {
        image = static_cast<BYTE*>(galloc0(context->imageSize));
        if (image == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        } else {
            FSeriesAnnounceCapture(context);
            result = LogicGetImage(context, nullptr, image);
            if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            imageRead = result != 0;
        }
    }
    // A failed allocation or read skips the decision altogether. waitingFdtUp is still 0 then, so
    // the chip is armed for another down and the request keeps waiting.
    if (imageRead) {
        const UINT32 touched = ImageTouched(context, image);
        LOG_PRINT(LOG_LEVEL_INFO, "Image_isTouchedByFinger: %s", FdtResultName(touched));
        context->touchValue = event->touch;
        switch (touched) {
        // The change came from warming or cooling, not from a finger, so all bases are measured
        // again and the request stays pending.
        case FDT_RESULT_TEMPERATURE:
            LOG_PRINT(LOG_LEVEL_INFO, "detected temperature drift");
            HandleTempDrift(context);
            break;
        case FDT_RESULT_FINGER: {
            // In S0 idle the image goes to the power-on module instead of the pending request,
            // which is not completed here.
            if (gEnviroment.modernStandby != 0 && gPovModule->GetS0IdleState() != 0) {
                gPovModule->OnRecvPovImage(image);
            } else {
                SubmitImage submit = {image, 0, 0};
                FSeriesSubmitPendingRequest(context, &submit);
            }
            // Leaves before waitingFdtUp is set and before the up base is computed, and `armed`
            // skips the arming below.
            if (gEnviroment.swipe != 0) {
                armed = true;
                break;
            }
            // One touch gives one capture: further downs are skipped until the lift. The up base
            // is computed now because it needs a measurement with the finger still resting on the
            // sensor.
            context->waitingFdtUp = 1;
            LOG_PRINT(LOG_LEVEL_DEBUG, "update fdt up base...");
            if (!UpdateFdtUpBase(context, reinterpret_cast<const UINT16*>(event->rawBase), event->touch))
                LOG_PRINT(LOG_LEVEL_ERROR, "update fdt up base failed");
            break;
        }
        // Neither result touches a flag, so the chip is armed for down again and the same request
        // can be served by the next touch.
        case FDT_RESULT_VOID:
        case FDT_RESULT_FOREIGN:
            LOG_PRINT(LOG_LEVEL_INFO, "image is invalid");
            DumpImage(context, u"void_image", image);
            DumpImage(context, u"image_base", context->imageBase);
            break;
        case FDT_RESULT_BAD:
            LOG_PRINT(LOG_LEVEL_INFO, "image base is invalid");
            DumpImage(context, u"image", image);
            DumpImage(context, u"bad_image_base", context->imageBase);
            // Both flags are needed: the first makes the code below arm for the lift, the second
            // makes HandleFdtUp take a new image base once the sensor is free.
            context->waitingFdtUp = 1;
            context->isBaseValid = 0;
            break;
        // A decision that could not be made, such as a failed enclave call, ends here with the
        // flags unchanged and a new arming for down.
        default:
            LOG_PRINT(LOG_LEVEL_ERROR, "unknown fdt ret value: %d", touched);
            break;
        }
        const UINT64 end = GetTickCount64();
        LOG_PRINT(LOG_LEVEL_TRACE, "End time : %ld", static_cast<long>(end));
        LOG_PRINT(LOG_LEVEL_INFO, "Elapsed time : %ldms", static_cast<long>(end - start));
    }

    if (armed || context->McuLostPower != 0) {
        // The chip is armed again once the MCU has its configuration back.
    } else if (context->waitingFdtUp != 0) {
        // No image confirmed that a finger is there, so the down may have been mere drift and a
        // lift might never come. The timer looks at the sensor later to settle that. Stopping it
        // first gives the full delay from this event. After a confirmed finger it is not started.
        if (!imageRead) {
            StopTempDriftTimer(context);
            StartTempDriftTimer(context);
        }
        result = FSeriesArmFdtUp(context);
    } else {
        result = FSeriesArmFdtDown(context);
    }
    if (image != nullptr) {
        // Wipes the finger image before the memory is released, since freeing alone would leave it
        // readable in the heap. The submit and power-on calls above must be finished with the
        // buffer by now.
        platform::SecureZero(image, context->imageSize);
        gfree(image);
    }
    LOG_PRINT(LOG_LEVEL_INFO,
              "##############################HandleFdtDown end##############################");
    return result;
}

BOOL HandleFdtUp(LogicContext* context, FdtEvent* event)
{
    LOG_PRINT(LOG_LEVEL_INFO,
              "##############################HandleFdtUp start##############################");
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 isEnrol = context->isEnrol;
    StopTempDriftTimer(context);
    LOG_PRINT(LOG_LEVEL_INFO, "update fdt down base");
    TakeEventBase(context, event, context->fdtDownBase);
    // A finger-up is when the sensor should be uncovered, so bases marked invalid are renewed
    // here. A failed renewal is not fatal: isBaseValid stays 0 and the next lift tries again.
    if (context->isBaseValid == 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "update image base");
        _UpdateImageBase(context);
    }
    // isBaseValid is tested again because the renewal above may just have set it. The first lift
    // after boot fetches the broken-check image and runs the boot check; later lifts run the
    // normal one. Its outcome does not keep the chip from being armed.
    if (context->isBaseValid != 0 && gEnviroment.brokenCheck != 0) {
        if (!gBrokenCheckModule->IsCheckedOnBoot()) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "broken check init in fdt up");
            if (gBrokenCheckModule->GetBrokenImage()) gBrokenCheckModule->CheckOnBoot();
        } else {
            LOG_PRINT(LOG_LEVEL_DEBUG, "broken check in fdt up");
            if (!gBrokenCheckModule->CheckOnFdtUp(isEnrol))
                LOG_PRINT(LOG_LEVEL_WARN, "broken check error, but can't affect the normal flow.");
        }
        gBrokenCheckModule->OnUpOccur();
    }
    // Cleared before arming, so that the next down is not skipped as a leftover of this touch. It
    // stays cleared even if arming fails.
    context->waitingFdtUp = 0;
    const BOOL armed = FSeriesArmFdtDown(context);
    if (!armed) return FALSE;
    LOG_PRINT(LOG_LEVEL_INFO, "##############################HandleFdtUp end##############################");
    return armed;
}

// Ends a touch as a finger-up does, with a new down base and waitingFdtUp cleared, but without
// renewing the image base, checking for damage or stopping the drift timer.
BOOL HandleFdtReverse(LogicContext* context, FdtEvent* event)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "update fdt down base");
    TakeEventBase(context, event, context->fdtDownBase);
    context->waitingFdtUp = 0;
    const BOOL armed = FSeriesArmFdtDown(context);
    if (!armed) return FALSE;
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return armed;
}

BOOL HandleChipReset(LogicContext* context, FdtEvent* event)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // A reset chip has lost its configuration, so it has to be downloaded before finger detection
    // can be armed. If that fails the chip stays unarmed and the event reports FALSE.
    if (!LogicDownloadChipConfig(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BOOL armed = FSeriesArmFdtDown(context);
    if (!armed) return FALSE;
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return armed;
}

void FSeriesEvtImage(LogicContext* context, McuImage* image)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || image == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // The swipe code works with frames of exactly the model's size, so others are dropped before
    // it sees them. A matching frame that arrives with no swipe active is ignored as well.
    if (image->size != context->imageSize) {
        LOG_PRINT(LOG_LEVEL_ERROR, "imageSize not match %d <=> %d", image->size, context->imageSize);
        return;
    }
    if (context->swipeActive != 0) _LogicSwipeProcess(context, image->image, image->size);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

// --- bases and temperature drift ----------------------------------------------------------------

BOOL UpdateAllBase(LogicContext* context)
{
    // TRUE means that the context has bases to work with, either freshly measured or kept from the
    // file. A failed chip read or a stop gives FALSE, even when file bases were loaded. Callers
    // must hold baseLock, since the bases are rewritten here; it is a plain mutex, so this
    // function and those it calls must not lock it again.
    LOG_PRINT(LOG_LEVEL_INFO,
              "##############################UpdateAllBase start##############################");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 fdtSize = LogicFdtBaseSize(context);
    TeeBuffer base0(fdtSize), base1(fdtSize), base2(fdtSize), converted(fdtSize);
    TeeBuffer nav(context->navImageSize), image(context->imageSize);
    BaseData file = {};
    BOOL result = FALSE;
    if (base0.get() == nullptr || base1.get() == nullptr || base2.get() == nullptr ||
        converted.get() == nullptr || nav.get() == nullptr || image.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else {
        bool fromFile = false;
        // File bases are put into force before measuring, because the manual bases are read
        // relative to fdtDownBase and the new image is judged against imageBase. They are used
        // only with the screen on.
        if (gEnviroment.IsScreenOn != 0 && _LogicLoadBaseFromFile(context, &file)) {
            fromFile = true;
            LOG_PRINT(LOG_LEVEL_DEBUG, "use fdt up down & fdt down base from file");
            TakeBasesFromFile(context, file);
            AlgPreprocessInit(context, TRUE);
        }
        for (UINT32 pass = 1;; ++pass) {
            const Measured measured = MeasureBases(context, base0.get(), base1.get(), base2.get(),
                                                   converted.get(), nav.get(), image.get());
            if (measured == Measured::Stopped) {
                LOG_PRINT(LOG_LEVEL_INFO, "module exit");
                break;
            }
            if (measured == Measured::Failed) break;
            if (measured == Measured::Agreed) {
                AcceptMeasuredBases(context, fromFile, converted.get(), nav.get(), image.get());
                LOG_PRINT(LOG_LEVEL_INFO, "isBaseValid = %d, isImageBaseValid = %d", context->isBaseValid,
                          context->isImageBaseValid);
                if (gEnviroment.IsScreenOn != 0) _LogicSaveBaseToFile(context);
                result = TRUE;
                break;
            }
            // With file bases in force one disagreement ends the loop: the stored bases stay and
            // no retry is made. Without them the measurement is repeated up to
            // kBaseMeasurementPasses times.
            if (fromFile) {
                LOG_PRINT(LOG_LEVEL_WARN, "new base invalid, using existing base");
                result = TRUE;
                break;
            }
            // A sensor whose bases never settle leaves the logic without trusted bases rather
            // than measuring for ever: the next finger-up takes new ones.
            if (pass >= kBaseMeasurementPasses) {
                LOG_PRINT(LOG_LEVEL_ERROR, "new base invalid %d times, bases marked invalid", pass);
                context->isBaseValid = 0;
                context->isImageBaseValid = 0;
                break;
            }
            LOG_PRINT(LOG_LEVEL_WARN, "new base invalid, retry...");
        }
    }
    // Reached on every path after the null check, including those where no file was loaded; that
    // is why `file` starts zeroed.
    FreeBaseData(&file);
    LOG_PRINT(LOG_LEVEL_INFO,
              "##############################UpdateAllBase end##############################");
    return result;
}

BOOL UpdateFdtUpBase(LogicContext* context, const UINT16* rawBase, UINT16 touch)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 size = LogicFdtBaseSize(context);
    TeeBuffer manual(size), up(size);
    BOOL result = FALSE;
    if (manual.get() == nullptr || up.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else if (!ManualBase(context, manual.get(), nullptr)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else {
        // Joins the stored base-event bits with those of this touch: 0x0003 and 0x0004 give
        // 0x0007.
        const UINT16 mask = static_cast<UINT16>(FSeries(context)->fdtValue | touch);
        if (rawBase != nullptr) {
            const auto* raw = reinterpret_cast<const BYTE*>(rawBase);
            for (UINT32 i = 0; i + 1 < size; i += 2) {
                const UINT16 measured = platform::LoadLe16(manual.get() + i);
                const UINT16 reported = platform::LoadLe16(raw + i);
                // Takes the smaller of the fresh and the reported reading for each word: 500
                // measured and 480 reported leave 480. Without a reported base the fresh
                // measurement is used as it is.
                platform::StoreLe16(manual.get() + i, measured < reported ? measured : reported);
            }
        }
        // The result goes into a buffer of its own, so a failed calculation leaves the current up
        // base in force. On success fdtUpBase and fdtBase0 are changed together.
        result = context->fpInterf->FpCalcFdtUpBase(context->chipContext, mask, manual.get(), size, up.get());
        if (!result) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        } else {
            LOG_PRINT(LOG_LEVEL_INFO, "update fdt up base");
            LOG_TAGGED_DUMP(LOG_LEVEL_TRACE, "current fdt up base", up.get(), size, 16);
            std::memcpy(context->fdtUpBase, up.get(), size);
            std::memcpy(context->fdtBase0, up.get(), size);
        }
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL _UpdateImageBase(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    TeeBuffer image(context->imageSize), nav(context->navImageSize);
    BOOL result = FALSE;
    if (image.get() == nullptr || nav.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else if (!LogicGetImage(context, nullptr, image.get())) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else {
        // Judged against the old base, hence before the copy below. A finger or foreign object on
        // the sensor keeps the old image base, yet the navigation base is still tried afterwards.
        const UINT32 imageResult = ImageTouched(context, image.get());
        LOG_PRINT(LOG_LEVEL_DEBUG, "imageRet: %s", FdtResultName(imageResult));
        if (FingerOrForeign(imageResult)) {
            LOG_PRINT(LOG_LEVEL_WARN, "invalid image base(%s)", FdtResultName(imageResult));
            DumpImage(context, u"invalid_image_base(finger)", image.get());
        } else {
            LOG_PRINT(LOG_LEVEL_INFO, "update image base");
            std::memcpy(context->imageBase, image.get(), context->imageSize);
            DumpImage(context, u"cur_image_base", context->imageBase);
            // Storing the image and trusting it are separate steps. Only temperature and void mark
            // it valid and restart the preprocessing; a result such as bad replaces the stored
            // image but leaves isImageBaseValid as it was.
            if (imageResult == FDT_RESULT_TEMPERATURE || imageResult == FDT_RESULT_VOID) {
                LOG_PRINT(LOG_LEVEL_INFO, "set IsImageBaseValid: TRUE");
                context->isImageBaseValid = 1;
                context->isBaseUpdated = 1;
                AlgPreprocessInit(context, FALSE);
            }
        }
        // This read decides the return value. If it fails, isBaseValid is not recomputed, although
        // the image base may already be new, and nothing is saved to the file.
        result = context->fpInterf->FpGetNavBase(context->chipContext, nav.get(), context->navImageSize);
        if (!result) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        } else {
            const UINT32 navResult = NavTouched(context, nav.get());
            LOG_PRINT(LOG_LEVEL_DEBUG, "navRet: %s", FdtResultName(navResult));
            if (FingerOrForeign(navResult)) {
                LOG_PRINT(LOG_LEVEL_WARN, "invalid nav base(%s)", FdtResultName(navResult));
            } else {
                LOG_PRINT(LOG_LEVEL_INFO, "update nav base");
                std::memcpy(context->navBase, nav.get(), context->navImageSize);
            }
            context->isBaseValid = UpdateBaseStatus(imageResult, navResult);
            LOG_PRINT(LOG_LEVEL_INFO, "isBaseValid = %d, isImageBaseValid = %d", context->isBaseValid,
                      context->isImageBaseValid);
            // The file is what a later UpdateAllBase starts from, so nothing is saved while either
            // frame showed a finger.
            if (imageResult != FDT_RESULT_FINGER && navResult != FDT_RESULT_FINGER) {
                LOG_PRINT(LOG_LEVEL_INFO, "save base to file");
                _LogicSaveBaseToFile(context);
            }
        }
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// Callers must hold baseLock, as the event handlers and the drift timer do. The chip is armed for
// down even after a failed measurement, so that touches are still reported.
void HandleTempDrift(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "update all base...");
    if (!UpdateAllBase(context)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    FSeriesArmFdtDown(context);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

// Starts one wait of kTempDriftTimerMs; a timer that is already queued gets the new due time. One
// millisecond is 10000 units, so a delay of 1000 ms would become -10000000.
void StartTempDriftTimer(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || FSeries(context)->tempDriftTimer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // Relative due times are negative, in 100 ns units.
    WdfTimerStart(FSeries(context)->tempDriftTimer, -static_cast<LONGLONG>(kTempDriftTimerMs) * 10000);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

void StopTempDriftTimer(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || FSeries(context)->tempDriftTimer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // Waits for a running callback to finish. HandleFdtDown and HandleFdtUp call this with
    // baseLock held, which cannot deadlock only because the callback tries the lock and does not
    // block on it.
    WdfTimerStop(FSeries(context)->tempDriftTimer, TRUE);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

void EvtTempDriftTimer(WDFTIMER timer)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    TIMER_CONTEXT* timerContext = GetTimerContext(timer);
    FSeriesLogicContext* fs = timerContext != nullptr ? timerContext->context : nullptr;
    if (fs == nullptr) return;
    LogicContext* context = &fs->common;
    // FSeriesStop and FSeriesFreeContext clear this flag before they stop the timer, so a callback
    // that fires in between ends here without using the sensor.
    if (fs->tempDriftEnabled == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "TempDriftTimer disabled");
        return;
    }
    // A finger-detect event in progress owns the bases and re-arms the chip itself.
    std::unique_lock<std::mutex> bases(*fs->baseLock, std::try_to_lock);
    // Must stay a try: a blocking lock here would wait for the event handler, while the handler
    // waits in StopTempDriftTimer for this callback. Skipping loses nothing, because the handler
    // starts the timer again when a check is still needed.
    if (!bases.owns_lock()) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "finger-detect event in progress, drift check skipped");
        return;
    }
    TeeBuffer image(context->imageSize);
    // If the sensor cannot be read the chip stays armed as it was, and the one-shot timer is not
    // started again here.
    if (image.get() == nullptr || !LogicGetImage(context, nullptr, image.get())) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    const UINT32 touched = ImageTouched(context, image.get());
    LOG_PRINT(LOG_LEVEL_INFO, "Image_isTouchedByFinger: %s", FdtResultName(touched));
    // Settles whether the earlier down was real. Temperature means it was drift: the bases are
    // renewed and the chip is armed for down. A finger is still resting there, so its lift is
    // awaited. With void, bad or foreign there is no finger whose lift could come, so the chip
    // goes back to waiting for a down.
    switch (touched) {
    case FDT_RESULT_TEMPERATURE:
        LOG_PRINT(LOG_LEVEL_INFO, "detected temperature drift");
        HandleTempDrift(context);
        break;
    case FDT_RESULT_FINGER:
        FSeriesArmFdtUp(context);
        break;
    case FDT_RESULT_VOID:
    case FDT_RESULT_BAD:
    case FDT_RESULT_FOREIGN:
        FSeriesArmFdtDown(context);
        break;
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown fdt ret value: %d", touched);
        break;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}
