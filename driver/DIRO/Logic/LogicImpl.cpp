/*
 * Creates and frees the logic context, which holds the chip and MCU tables, the base buffers, a
 * thread pool and two events, and serves the work done on it. Creation fills the fields, then
 * picks the function modules, which the event handlers reach through three global pointers.
 * LogicCheckSensor must succeed before LogicDownloadChipConfig or a save of the bases, because
 * both need isOtpValid. AlgPreprocessInit then hands the image base to the preprocessing and may
 * store the bases in a file. The event handlers for chip notices, display changes, TLS and power
 * loss mostly end by arming finger detection again.
 */
#include "driver/DIRO/Logic/LogicImpl.h"

#include <cstring>
#include <vector>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/File.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/IO/ActivateDevice.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/DevPwrIdle.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/FpData.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "driver/DIRO/POV/PovImpl.h"
#include "driver/DIRO/PwrBtnShield/PbShield.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/format.h"
#include "platform/memory.h"

namespace {

constexpr INT32 kLogicPoolThreads = 5;
constexpr UINT32 kLogicPoolIdleMs = 3000;
// Passed as the length of the Property to both forms of InitTEEParam, so the two have to agree on
// it.
constexpr UINT32 kTeeParamLength = 76;
// The SensorConfig word's low bits for the overlap measure: sensor type 2, coating and floating.
constexpr UINT32 kOverlapSensorBits = 21;
constexpr UINT32 kOverlapSize = 65;
// CalcOverlapRate logs this result at debug level and not as an error, but still answers 100 for
// it.
constexpr UINT32 kOverlapAreaTooSmall = 0xC251;
// Upper limit on the OTP bytes compared between file and chip; a shorter OTP is compared over its
// own length.
constexpr UINT32 kFileOtpCompareBytes = 16;

// --- do-nothing module operations ---------------------------------------------------------------

void NullPovInit(PovInitParam*) {}
void NullUninit() {}
void NullPovOnDeviceStart(UINT32*) {}
void NullPovOnDeviceStop(UINT32*, PovBaseRecord*) {}
void NullPovOnRecvPovImage(BYTE*) {}
// The callback is not called, so a pending request stays pending when the do-nothing table is in
// use.
BOOL NullPovSubmitPovImage(PovSubmitCallback, LogicContext*)
{
    return FALSE;
}
void NullSetState(UINT32) {}
// With 0 as the answer, LogicScreenOn skips its first submission.
UINT32 NullGetS0IdleState()
{
    return 0;
}
void NullSetPovConfig(PovBaseRecord*, UINT8) {}
void NullPovOnGetPovImage() {}

void NullPbShieldInit(const McuInterf*, McuContext*) {}
// Fills both the enable and the disable slot, which share one signature.
void PbShieldDummyEnable(UINT32, UINT32, UINT32) {}
void NullPbShieldSetCancelFlag(UINT32) {}
UINT32 NullPbShieldGetCancelFlag()
{
    return 0;
}
BOOL PbShieldDummyGetState()
{
    return FALSE;
}
void NullPbShieldResetEnable() {}

void NullBrokenCheckInit(BrokenCheckInitParam*) {}
void NullNothing() {}
BOOL NullCheckOnFdtUp(UINT32)
{
    return FALSE;
}
BOOL NullFalse()
{
    return FALSE;
}
BOOL NullTrue()
{
    return TRUE;
}

// Takes the address of the handle so that it can clear it; a second call on the same member then
// does nothing.
void CloseEvent(HANDLE* event)
{
    if (*event != nullptr && *event != INVALID_HANDLE_VALUE) CloseHandle(*event);
    *event = nullptr;
}

// For buffers from galloc0. Clearing the pointer makes a repeated release harmless, which
// LogicSaveCalidata relies on when it drops the old data and then fails.
void FreeBuffer(BYTE** buffer)
{
    if (*buffer != nullptr) gfree(*buffer);
    *buffer = nullptr;
}

// Frees what the constructor made, in the destructor's order, tolerating every member being NULL.
// The lock exists only when lockReady is set.
void ReleaseMembers(LogicContext* context, bool lockReady)
{
    // Signalled before the pool is freed, so that work polling LogicStopRequested can end early.
    // The handle itself is closed last, after everything such work might use.
    if (context->stopEvent != nullptr && context->stopEvent != INVALID_HANDLE_VALUE)
        SetEvent(context->stopEvent);
    if (context->threadPool != nullptr) ThreadPoolFree(context->threadPool);
    context->threadPool = nullptr;
    // Deleting a critical section that was never initialized is undefined, hence the flag from the
    // constructor, which can fail before it reaches the lock.
    if (lockReady) DeleteCriticalSection(&context->lock);
    CloseEvent(&context->startEvent);
    FreeBuffer(&context->otp);
    FreeBuffer(&context->fdtBase0);
    FreeBuffer(&context->fdtDownBase);
    FreeBuffer(&context->fdtUpBase);
    FreeBuffer(&context->navBase);
    FreeBuffer(&context->imageBase);
    FreeBuffer(&context->calidata);
    FreeBuffer(&context->outImage.data);
    FreeBuffer(&context->rawImage.data);
    FreeBuffer(&context->firstFrame);
    FreeBuffer(&context->lastFrame);
    FreeBuffer(&context->submitFrame);
    CloseEvent(&context->stopEvent);
}

// The image record of a frame: columns and rows of the Property, one channel; the pixels stay.
void InitImageRecord(AlgImageData* record, const Property* property, UINT8 bits, UINT32 length)
{
    record->cols = static_cast<INT16>(property->width);
    record->rows = static_cast<INT16>(property->height);
    record->word = 0;
    record->bits = bits;
    record->channels = 1;
    record->byte = 0;
    record->length = length;
    record->frame_count = 1;
}

// Describes the raw and the preprocessed image to the preprocessing and selects the chip's
// preprocessing parameters (a failure there is only logged).
void _LogicInitPPP(LogicContext* context)
{
    const Property* property = context->property;
    // Two bytes per raw pixel, while the preprocessed image has one. A 64 x 80 sensor gives 64 *
    // 80 * 2 = 10240 bytes raw and 5120 preprocessed. The seal increase is left out, because the
    // records describe pixels and not buffer capacity.
    const UINT32 imageBytes = static_cast<UINT32>(property->width) * property->height * 2;
    InitImageRecord(&context->rawImage, property, 16, imageBytes);
    InitImageRecord(&context->outImage, property, 8, imageBytes / 2);
    const UINT32 index = property->typeIndex;
    // The two lambdas are alternatives for one operation: the first takes an enclave id and gets
    // the status through out, the second calls the function directly. Zero means success in either
    // case. The other uses of this macro follow the same pattern.
    const UINT32 result = SGX_SELECT_TWIN(
        "PppParamInit", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) { return EcallPppParamInit(id, out, index); },
        [&] { return PppParamInit(index); });
    if (result != 0) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

} // namespace

// The initializers are positional and must follow the member order of PovModule. NullUninit serves
// all three tables because their Uninit slots have the same signature.
const PovModule gNullPovModule = {
    NullPovInit,           NullUninit,   NullPovOnDeviceStart, NullPovOnDeviceStop, NullPovOnRecvPovImage,
    NullPovSubmitPovImage, NullSetState, NullGetS0IdleState,   NullSetPovConfig,    NullPovOnGetPovImage};
const PbShieldModule gNullPbShieldModule = {NullPbShieldInit,          NullUninit,
                                            PbShieldDummyEnable,       PbShieldDummyEnable,
                                            NullPbShieldSetCancelFlag, NullPbShieldGetCancelFlag,
                                            PbShieldDummyGetState,     NullPbShieldResetEnable};
// Several slots here share a signature, so the compiler would not notice NullTrue and NullFalse
// being swapped. Check the positions against BrokenCheckModule when a member is added or moved.
const BrokenCheckModule gNullBrokenCheckModule = {
    NullBrokenCheckInit, NullUninit,  NullNothing, NullCheckOnFdtUp, NullFalse, NullNothing,
    NullNothing,         NullNothing, NullFalse,   NullTrue,         NullTrue};

// These three pointers belong to the process and not to a context: each _LoadFunctionModules call
// sets them anew. They start at complete do-nothing tables, so the code here calls through them
// without a null test.
const PovModule* gPovModule = &gNullPovModule;
const PbShieldModule* gPbShieldModule = &gNullPbShieldModule;
const BrokenCheckModule* gBrokenCheckModule = &gNullBrokenCheckModule;

// Size of the plain navigation image at two bytes per pixel. The constructor adds gSealIncreaseLen
// to get the capacity of navBase.
UINT32 GetNavImageSize(const Property* property)
{
    return static_cast<UINT32>(property->navWidth) * property->navHeight * 2;
}

UINT32 LogicFdtBaseSize(const LogicContext* context)
{
    return context->property->fdtBaseSize;
}

// Polls with a zero timeout. The event is manual-reset, so the test does not consume the signal
// and later callers see it too.
bool LogicStopRequested(LogicContext* context)
{
    return WaitForSingleObject(context->stopEvent, 0) == WAIT_OBJECT_0;
}

// The record borrows fdtDownBase, so it must not outlive the context and its receiver must not
// free the buffer.
PovBaseRecord LogicPovBaseRecord(LogicContext* context)
{
    return {context->fdtDownBase, LogicFdtBaseSize(context)};
}

// Sends the current content of fdtDownBase, so a base has to be in place first; until one is
// written, the buffer holds the zeros from its allocation. A chip without this operation has a
// stub in the slot, which fails, so the slot is not tested for NULL.
BOOL LogicArmFdtDown(LogicContext* context)
{
    return context->fpInterf->FpSwitchToFdtDown(context->chipContext, context->fdtDownBase,
                                                LogicFdtBaseSize(context));
}

BOOL LogicArmFdtUp(LogicContext* context)
{
    return context->fpInterf->FpSwitchToFdtUp(context->chipContext, context->fdtUpBase,
                                              LogicFdtBaseSize(context));
}

// out must have room for the full imageSize, which includes the seal increase and not just the
// pixels.
BOOL LogicGetImage(LogicContext* context, HvImageRequest* request, BYTE* out)
{
    return context->fpInterf->FpGetImage(context->chipContext, request, out, context->imageSize);
}

// Builds a context of size bytes, which may exceed LogicContext so that a logic can keep its own
// data behind it; the extra bytes start as zero. The tables and contexts in param are borrowed and
// must outlive the result. On failure everything made so far is released and NULL is returned.
LogicContext* _LogicCreateContext(UINT32 size, LogicCreateParam* param)
{
    if (size < sizeof(LogicContext) || param == nullptr || param->fingerPrint == nullptr ||
        param->fingerPrint->property == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return nullptr;
    }
    auto* context = static_cast<LogicContext*>(galloc0(size));
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return nullptr;
    }
    // Tells the cleanup whether the lock exists, since the earlier exits leave the block before it
    // is initialized.
    bool lockReady = false;
    const FingerPrint* fingerPrint = param->fingerPrint;
    const Property* property = fingerPrint->property;
    // Runs once; a break leads to the shared cleanup below, and success returns from inside.
    do {
        // Both events are manual-reset and start unsignalled: once set, they stay set for each
        // waiter until they are reset.
        context->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context->startEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (context->stopEvent == nullptr || context->startEvent == nullptr) break;
        context->device = param->device;
        context->gpioTarget = param->gpioTarget;
        context->threadPool = ThreadPoolCreate(kLogicPoolThreads, kLogicPoolIdleMs);
        if (context->threadPool == nullptr) break;
        context->logic = param->logic;
        // Outside MCU mode these three fields stay NULL from the zeroed allocation, which is why
        // handlers test mcuInterf before using it.
        if (gEnviroment.mcuMode != 0) {
            context->mcuDescriptor = param->mcuDescriptor;
            context->mcuContext = param->mcuContext;
            context->mcuInterf = param->mcuDescriptor != nullptr ? param->mcuDescriptor->mcuInterf : nullptr;
        }
        context->fingerPrint = fingerPrint;
        context->chipContext = param->chipContext;
        context->fpInterf = fingerPrint->fpInterf;
        context->property = property;
        context->parser = fingerPrint->parser;

        const UINT32 imageBytes = static_cast<UINT32>(property->width) * property->height * 2;
        // Buffers must hold sealed data, so each size is the pixel bytes plus gSealIncreaseLen.
        // For 64 x 80 pixels, imageSize is 10240 + gSealIncreaseLen and halfImageSize is 5120 +
        // gSealIncreaseLen. The increase is added after halving, because it does not shrink with
        // the image.
        context->imageSize = imageBytes + gSealIncreaseLen;
        context->navImageSize = GetNavImageSize(property) + gSealIncreaseLen;
        context->halfImageSize = imageBytes / 2 + gSealIncreaseLen;
        InitializeCriticalSection(&context->lock);
        lockReady = true;

        context->otp = static_cast<BYTE*>(galloc0(property->otpSize));
        context->fdtBase0 = static_cast<BYTE*>(galloc0(property->fdtBaseSize));
        context->fdtDownBase = static_cast<BYTE*>(galloc0(property->fdtBaseSize));
        context->fdtUpBase = static_cast<BYTE*>(galloc0(property->fdtBaseSize));
        context->navBase = static_cast<BYTE*>(galloc0(context->navImageSize));
        context->imageBase = static_cast<BYTE*>(galloc0(context->imageSize));
        context->outImage.data = static_cast<BYTE*>(galloc0(context->halfImageSize));
        context->rawImage.data = static_cast<BYTE*>(galloc0(context->imageSize));
        context->McuLostPower = 0;
        // One test after all allocations is enough: a failed one leaves NULL, and the cleanup
        // skips NULL members.
        if (context->otp == nullptr || context->fdtBase0 == nullptr || context->fdtDownBase == nullptr ||
            context->fdtUpBase == nullptr || context->navBase == nullptr || context->imageBase == nullptr ||
            context->outImage.data == nullptr || context->rawImage.data == nullptr)
            break;

        _LogicInitPPP(context);
        // Needs the interfaces, contexts and imageSize set above, because the modules receive them
        // in Init. From here on a failure must call _FreeFunctionModules before the break, as
        // ReleaseMembers does not undo the modules.
        _LoadFunctionModules(context);

        const UINT32 teeStatus = SGX_SELECT_TWIN(
            "InitTEEParam", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                return EcallInitTEEParam(id, out, const_cast<Property*>(property), kTeeParamLength);
            },
            [&] { return InitTEEParam(property, kTeeParamLength); });
        if (teeStatus != 0) {
            _FreeFunctionModules(context);
            break;
        }

        context->livenessInfo.enable = GetDynamicConfig(0)->LivenessSwitch;
        // These three frames exist only in swipe mode. Otherwise they stay NULL, and
        // ReleaseMembers accepts that.
        if (gEnviroment.swipe != 0) {
            context->firstFrame = static_cast<BYTE*>(galloc0(context->imageSize));
            context->lastFrame = static_cast<BYTE*>(galloc0(context->imageSize));
            context->submitFrame = static_cast<BYTE*>(galloc0(context->imageSize));
            if (context->firstFrame == nullptr || context->lastFrame == nullptr ||
                context->submitFrame == nullptr) {
                _FreeFunctionModules(context);
                break;
            }
        }
        return context;
    } while (false);

    LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    ReleaseMembers(context, lockReady);
    gfree(context);
    return nullptr;
}

// Tears down in dependency order: the preprocessing ends first, then the modules, which were given
// the context's interfaces, then the members and the memory itself. ReleaseTEEParam comes last and
// needs nothing from the context. A failing step is logged and the rest still runs.
void LogicFreeContext(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    const UINT32 exitStatus = SGX_SELECT_TWIN("PreprocessorExit", kSgxCallFailed, EcallPreprocessorExit,
                                              [] { return PreprocessorExit(); });
    if (exitStatus != 0) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    _FreeFunctionModules(context);
    // A context that the constructor returned has passed the lock's initialization, so true is
    // correct here.
    ReleaseMembers(context, true);
    gfree(context);
    const UINT32 releaseStatus = SGX_SELECT_TWIN("ReleaseTEEParam", kSgxCallFailed, EcallReleaseTEEParam,
                                                 [] { return ReleaseTEEParam(); });
    if (releaseStatus != 0) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

// Chooses the three module tables from gEnviroment and initializes them. Each pointer is first put
// back to its do-nothing table, so a choice made for an earlier context does not carry over. The
// context must already hold its interfaces and imageSize.
void _LoadFunctionModules(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    gPovModule = &gNullPovModule;
    if (gEnviroment.mcuMode != 0 && gEnviroment.powerOnImage != 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "pov enabled");
        gPovModule = &gPowerOnImageModule;
    }
    PovInitParam pov = {context->mcuInterf,   context->mcuContext, context->fpInterf,
                        context->chipContext, context->device,     context->imageSize};
    // Init runs on the do-nothing table as well, so the caller needs no special case for a
    // disabled module.
    gPovModule->Init(&pov);

    gPbShieldModule = &gNullPbShieldModule;
    if (gEnviroment.mcuMode != 0 && gEnviroment.powerButtonShield != 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "pwrbtn shiled module enable");
        gPbShieldModule = &gPwrBtnShieldModule;
    }
    gPbShieldModule->Init(context->mcuInterf, context->mcuContext);

    gBrokenCheckModule = &gNullBrokenCheckModule;
    const DynamicConfigWithFlags* config = CopyDynamicConfig(1);
    if (gEnviroment.brokenCheck != 0) {
        // The configured value counts only when its flag is set. Flag 0 enables the check whatever
        // the value; flag 1 with value 1 enables it; flag 1 with value 0 disables it.
        if (config->flags[DCF_SensorBrokenCheckSwitch] == 0 || config->config.SensorBrokenCheckSwitch == 1) {
            LOG_PRINT(LOG_LEVEL_INFO, "broken check enable");
            gBrokenCheckModule = &gSensorBrokenCheckModule;
        } else {
            // Cleared globally, so other readers of gEnviroment see the check as disabled too, and
            // a later load in this process will not enable it unless the field is set again.
            gEnviroment.brokenCheck = 0;
        }
    }
    BrokenCheckInitParam broken = {context->property, context->fpInterf, context->chipContext,
                                   context->imageSize};
    gBrokenCheckModule->Init(&broken);
}

// Ends the modules but leaves the pointers on their tables; the next _LoadFunctionModules resets
// them.
void _FreeFunctionModules(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    gPovModule->Uninit();
    gPbShieldModule->Uninit();
    gBrokenCheckModule->Uninit();
}

UINT32 LogicIsStarted(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return 0;
    }
    if (context->started == 0) LOG_PRINT(LOG_LEVEL_DEBUG, "device not started");
    return context->started;
}

// Returns the started flag and not the wait result, so a timeout gives 0 unless the device has
// started in the meantime. A context that is already started returns at once.
UINT32 LogicWaitForStartEvent(LogicContext* context, UINT32 timeoutMs)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return 0;
    }
    if (context->started != 0) return 1;
    LOG_PRINT(LOG_LEVEL_DEBUG, "wait...");
    WaitForSingleObject(context->startEvent, timeoutMs);
    LOG_PRINT(LOG_LEVEL_DEBUG, "wait return, is started: %d", context->started);
    return context->started;
}

// answer must point to a whole LogicQueryAnswer, which is cleared first so that fields not set
// here read as zero. The pointers handed out still belong to the context: the caller must not free
// them or use them after LogicFreeContext.
BOOL LogicQueryData(LogicContext* context, void* answer)
{
    if (context == nullptr || answer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    auto* query = static_cast<LogicQueryAnswer*>(answer);
    std::memset(query, 0, sizeof(*query));
    query->otp = context->otp;
    query->imageBase = context->imageBase;
    query->fdtDownBase = context->fdtDownBase;
    query->fdtUpBase = context->fdtUpBase;
    return TRUE;
}

// --- preprocessing set-up, bases and chip checks -------------------------------------------------

BOOL LogicSaveCalidata(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The old data go first, so each failure below leaves the pair consistent as NULL and length
    // 0. A caller that needs the previous calibration must copy it beforehand.
    FreeBuffer(&context->calidata);
    context->calidataLen = 0;
    // The preprocessing is asked for the length first and then fills a buffer of exactly that
    // size. A length of 0 counts as failure.
    UINT32 length = 0;
    const UINT32 sized = SGX_SELECT_TWIN(
        "PreprocessGetCalidataLen", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) { return EcallPreprocessGetCalidataLen(id, out, &length); },
        [&] { return PreprocessGetCalidataLen(&length); });
    if (sized != 0 || length == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    auto* calidata = static_cast<BYTE*>(galloc0(length));
    if (calidata == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const UINT32 saved = SGX_SELECT_TWIN(
        "PreprocessSaveCalidata", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallPreprocessSaveCalidata(id, out, calidata, length);
        },
        [&] { return PreprocessSaveCalidata(calidata, length); });
    if (saved != 0) {
        // Calibration data the preprocessing did not write are not kept.
        LOG_PRINT(LOG_LEVEL_ERROR, "PreprocessSaveCalidata failed, ret: 0x%x", saved);
        gfree(calidata);
        return FALSE;
    }
    context->calidata = calidata;
    context->calidataLen = length;
    return TRUE;
}

// Starts the preprocessing with the image base of the context. A nonzero loadFromFile first
// restores calibration data from the base file or falls back to the defaults; with 0 that step is
// skipped and neither a load nor a reset is requested. Loading compares the file with
// context->otp, so LogicCheckSensor has to run before it.
void AlgPreprocessInit(LogicContext* context, UINT32 loadFromFile)
{
    if (context == nullptr || context->imageBase == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    BaseData base = {};
    if (loadFromFile != 0) {
        // Starts as a failure, so a missing or rejected file and a failed load both end in the
        // default calibration below.
        UINT32 loaded = kSgxCallFailed;
        if (_LogicLoadBaseFromFile(context, &base)) {
            const BaseDataItem& cali = base.item[BASE_DATA_CALI_DATA];
            loaded = SGX_SELECT_TWIN(
                "PreprocessLoadCalidata", kSgxCallFailed,
                [&](sgx_enclave_id_t id, UINT32* out) {
                    return EcallPreprocessLoadCalidata(id, out, cali.buffer, cali.size);
                },
                [&] { return PreprocessLoadCalidata(cali.buffer, cali.size); });
        }
        if (loaded != 0) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "use default calidata");
            SGX_SELECT_TWIN("PreprocessInitCalidata", kSgxCallFailed, EcallPreprocessInitCalidata,
                            [] { return PreprocessInitCalidata(); });
        }
    }

    // The preprocessing gets a copy of the image base (sealed with an enclave).
    const UINT32 baseLength = context->imageSize;
    TeeBuffer baseCopy(baseLength);
    if (baseCopy.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        FreeBaseData(&base);
        return;
    }
    std::memcpy(baseCopy.get(), context->imageBase, baseLength);
    // Only the rows and columns are set, each as a 32-bit little-endian value at its own offset;
    // the rest of the record stays zero.
    BYTE record[kPreprocessInitRecordLength] = {};
    platform::StoreLe32(record + kPreprocessInitRowsOffset, context->property->height);
    platform::StoreLe32(record + kPreprocessInitColsOffset, context->property->width);
    const UINT32 result = SGX_SELECT_TWIN(
        "PreprocessorInit", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallPreprocessorInit(id, out, record, sizeof(record), baseCopy.get(), baseLength);
        },
        [&] { return PreprocessorInit(record, sizeof(record), baseCopy.get(), baseLength); });
    if (result != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "preprocess failed, ret: 0x%x", result);
    } else {
        LOG_PRINT(LOG_LEVEL_INFO, "Save Kr to file");
        // A file is written only with calibration data the preprocessing handed out; otherwise
        // the previous file stays.
        if (LogicSaveCalidata(context) && gEnviroment.IsScreenOn != 0) _LogicSaveBaseToFile(context);
    }
    FreeBaseData(&base);
}

// Reads the OTP from the chip, prefers the copy in the base file when it belongs to this sensor,
// and lets the chip's table check the result. The bases from the file are taken over only after
// that check passes. Success sets isOtpValid, which LogicDownloadChipConfig and
// _LogicSaveBaseToFile require.
BOOL LogicCheckSensor(LogicContext* context)
{
    if (context == nullptr || context->fpInterf == nullptr || context->otp == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const Property* property = context->property;
    // The chip's OTP must be in the context before the file is loaded, because the loader compares
    // the two to see whether the file belongs to this sensor.
    if (!context->fpInterf->FpGetOtp(context->chipContext, context->otp, property->otpSize)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, "otp", context->otp, property->otpSize, 16);

    BaseData base = {};
    bool fromFile = false;
    // LogicScreenOff clears this flag, so a check made while the display is off works from the
    // chip alone and leaves the base file untouched.
    if (gEnviroment.IsScreenOn != 0) {
        fromFile = _LogicLoadBaseFromFile(context, &base) != FALSE;
        if (fromFile) {
            LOG_PRINT(LOG_LEVEL_INFO, "using file otp");
            std::memcpy(context->otp, base.item[BASE_DATA_OTP].buffer, property->otpSize);
            LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, "otp(updated)", context->otp, property->otpSize, 16);
        } else {
            LOG_PRINT(LOG_LEVEL_INFO, "using otp from chip");
        }
    } else {
        LOG_PRINT(LOG_LEVEL_INFO, "Screen is off, using otp from chip");
    }

    // Checks whatever the buffer holds now, which is the file's OTP if one was copied in.
    BOOL checked = context->fpInterf->FpCheckOtp(context->chipContext, context->otp, property->otpSize);
    if (!checked) {
        LOG_PRINT(LOG_LEVEL_ERROR, "check otp failed");
    } else {
        LOG_PRINT(LOG_LEVEL_INFO, "check otp ok");
        if (fromFile) {
            // _LogicLoadBaseFromFile checked every size against the buffers.
            LOG_PRINT(LOG_LEVEL_INFO, "use base from file");
            // The file holds one finger-detection base, and both the down and the up base start
            // from it.
            const BYTE* fdt = base.item[BASE_DATA_FDT_BASE].buffer;
            std::memcpy(context->fdtDownBase, fdt, property->fdtBaseSize);
            std::memcpy(context->fdtUpBase, fdt, property->fdtBaseSize);
            std::memcpy(context->navBase, base.item[BASE_DATA_NAV_BASE].buffer, context->navImageSize);
            std::memcpy(context->imageBase, base.item[BASE_DATA_IMAGE_BASE].buffer, context->imageSize);
        }
        context->isOtpValid = 1;
    }
    // Also reached when no file was loaded; the structure is then all zero.
    FreeBaseData(&base);
    return checked;
}

BOOL LogicDownloadChipConfig(LogicContext* context)
{
    if (context == nullptr || context->fpInterf == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (context->isOtpValid == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "otp is not valid");
        return FALSE;
    }
    // FpGetChipConfig hands over a configuration that belongs to this method, so it is freed below
    // whether or not the download succeeds.
    ChipConfig* config = nullptr;
    UINT32 size = 0;
    if (!context->fpInterf->FpGetChipConfig(context->chipContext, context->otp, context->property->otpSize,
                                            &config, &size)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BOOL downloaded =
        context->fpInterf->FpDownloadChipConfig(context->chipContext, config, size, CONFIG_TYPE_NORMAL);
    if (!downloaded) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    gfree(config);
    return downloaded;
}

// Fills data with records the caller must release with FreeBaseData. It returns TRUE only if the
// file's OTP matches the one in the context and the base sizes fit the context's buffers. An
// unreadable or mismatching file is deleted, so the next start does not meet it again.
BOOL _LogicLoadBaseFromFile(LogicContext* context, BaseData* data)
{
    if (context == nullptr || data == nullptr || context->otp == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    std::memset(data, 0, sizeof(*data));
    if (!ReadBaseFromFile(data)) {
        LOG_PRINT(LOG_LEVEL_WARN, "no available base file");
        DeleteBaseFile();
        return FALSE;
    }
    // Every record that is later copied into a buffer of the context must have that buffer's size.
    const Property* property = context->property;
    // Compares at most 16 bytes: an OTP of 32 bytes is compared over its first 16, one of 8 bytes
    // over all 8. The size test comes first in the condition below, so memcmp does not run past a
    // shorter record from the file.
    const BaseDataItem& otp = data->item[BASE_DATA_OTP];
    const UINT32 compared =
        property->otpSize < kFileOtpCompareBytes ? property->otpSize : kFileOtpCompareBytes;
    const char* mismatch = nullptr;
    if (otp.size != property->otpSize || std::memcmp(otp.buffer, context->otp, compared) != 0)
        mismatch = "sensor not match";
    else if (data->item[BASE_DATA_IMAGE_BASE].size != context->imageSize)
        mismatch = "size of ImageBase not match";
    else if (data->item[BASE_DATA_FDT_BASE].size != property->fdtBaseSize)
        mismatch = "size of FdtBase not match";
    else if (data->item[BASE_DATA_NAV_BASE].size != context->navImageSize)
        mismatch = "size of NavBase not match";
    // The calibration record has no size test here, as it is passed on with its own length and not
    // copied into a buffer of the context. After the release data is zeroed, so the caller may
    // call FreeBaseData on it again.
    if (mismatch != nullptr) {
        LOG_PRINT(LOG_LEVEL_WARN, "%s", mismatch);
        FreeBaseData(data);
        std::memset(data, 0, sizeof(*data));
        DeleteBaseFile();
        return FALSE;
    }
    const BaseDataItem& fdt = data->item[BASE_DATA_FDT_BASE];
    LOG_TAGGED_DUMP(LOG_LEVEL_TRACE, "fdt base from file", fdt.buffer, fdt.size, 16);
    return TRUE;
}

BOOL _LogicSaveBaseToFile(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (context->isOtpValid == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "otp is not valid");
        return FALSE;
    }
    const Property* property = context->property;
    // The records are positional and have to follow the BASE_DATA_ indexes by which the loader
    // picks them: OTP, finger-detection base, navigation base, image base, calibration data. They
    // borrow the context's buffers, so base must not go to FreeBaseData.
    const BaseData base = {{
        {context->otp, property->otpSize},
        {context->fdtBase0, property->fdtBaseSize},
        {context->navBase, context->navImageSize},
        {context->imageBase, context->imageSize},
        {context->calidata, context->calidataLen},
    }};
    if (!SaveBaseToFile(&base)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

// Returns the overlap of two frames as a rate. Each failure gives 100, so a caller cannot tell an
// error or a too small valid area from full overlap.
UINT32 CalcOverlapRate(LogicContext* context, const BYTE* first, const BYTE* second)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return 100;
    }
    const Property* property = context->property;
    // Packs the width from bit 23 and the height from bit 14 above the fixed low bits. 64 x 80
    // gives 0x20000000 | 0x140000 | 0x15 = 0x20140015. The height has nine bits, so a value above
    // 511 would run into the width.
    const UINT32 sensorConfig = static_cast<UINT32>(property->width) << 23 |
                                static_cast<UINT32>(property->height) << 14 | kOverlapSensorBits;
    UINT32 rate = 0;
    const UINT32 result =
        GetTptOverlapRate(first, second, context->imageBase, sensorConfig, kOverlapSize, &rate);
    if (result == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "overlapRate: %d", rate);
        return rate;
    }
    if (result == kOverlapAreaTooSmall) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "valid area too small");
    } else {
        LOG_PRINT(LOG_LEVEL_ERROR, "GetTptOverlapRate failed, error: 0x%x", result);
    }
    return 100;
}

// Writes 16-bit pixels as an 8-bit grey bitmap, stretched to the full range. byteCount must be
// exactly rows * columns * 2; a length that also counts a seal increase is rejected.
BOOL SaveImageToFile(const UINT16* image, UINT32 byteCount, LPCWSTR path, UINT8 rows, UINT8 columns)
{
    if (image == nullptr || path == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 pixels = static_cast<UINT32>(rows) * columns;
    if (byteCount != pixels * 2) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad imagesize: %d", byteCount);
        return FALSE;
    }
    // Zero pixels are left out of the range, because they would pull the minimum down to 0 and
    // flatten the contrast of the rest. They stay black in the output.
    UINT16 smallest = 0xFFFF, largest = 0;
    for (UINT32 i = 0; i < pixels; ++i) {
        if (image[i] == 0) continue;
        if (image[i] < smallest) smallest = image[i];
        if (image[i] > largest) largest = image[i];
    }
    std::vector<BYTE> grey(pixels, 0);
    // An image with a single nonzero value would divide by zero, so it stays black. With a range
    // from 1000 to 3000, a pixel of 2000 becomes 1000 * 255 / 2000 = 127. If all pixels are zero,
    // the test passes but the loop skips every pixel.
    if (smallest != largest) {
        for (UINT32 i = 0; i < pixels; ++i)
            if (image[i] != 0)
                grey[i] =
                    static_cast<BYTE>((image[i] - smallest) * 255u / static_cast<UINT32>(largest - smallest));
    }
    const BOOL saved = SaveAsBitmap(path, columns, rows, 8, grey.data(), pixels);
    // The grey copy still shows the image, so it is wiped before the vector gives its memory back.
    platform::SecureZero(grey.data(), grey.size());
    return saved;
}

BOOL _LogicSaveImageToFile(LogicContext* context, LPCWSTR name, const BYTE* image, UINT32 byteCount)
{
    if (context == nullptr || name == nullptr || image == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const DynamicConfig* config = GetDynamicConfig(0);
    // Dumping that is switched off counts as success, so callers need not check the setting
    // themselves.
    if (config->DumpPreprocImage == 0) return TRUE;
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    WCHAR path[512] = {};
    swprintf_s(path, u"%s\\%s_%2d-%2d-%2d.%d.bmp", config->PreprocImagePath, name, now.wHour, now.wMinute,
               now.wSecond, now.wMilliseconds);
    return SaveImageToFile(reinterpret_cast<const UINT16*>(image), byteCount, path, context->property->height,
                           context->property->width);
}

// --- common logic events ------------------------------------------------------------------------

namespace {

constexpr UINT32 kNoticeTries = 10;
constexpr DWORD kNoticeRetrySleepMs = 200;
constexpr DWORD kNoticeSecondResetSleepMs = 6;
constexpr DWORD kTlsHandshakeWaitMs = 3000;
constexpr UINT32 kDisplayOff = 0;
constexpr UINT32 kDisplayOn = 1;
constexpr UINT32 kDisplayDimmed = 2;
// Either bit is enough, since the tests mask with 0x300: flags of 0x100 or 0x200 both pass.
constexpr UINT32 kChipResetKnown = 0x100 | 0x200; // the chip's reset already shows in the status
constexpr UINT32 kSsoPowerDownKind = 2;
constexpr UINT32 kSsoLeavePowerDownKind = 1;

// A power-lost event's configuration download is running; a second one does not start another.
UINT32 gMcuPowerLostDownloadBusy = 0;
// The MCU is in its screen-off mode.
UINT32 gSsoState = 0;

// Fetches the pre-shared key again when the MCU lost power.
void LogicFetchPskIfLost(LogicContext* context)
{
    // The caller must have checked mcuInterf. The flag is cleared only after a successful fetch,
    // so a failed one is tried again at the next TLS event.
    if (context->McuLostPower == 0) return;
    LOG_PRINT(LOG_LEVEL_INFO, "fetch psk...");
    if (context->mcuInterf->ProcessPsk(context->mcuContext))
        context->McuLostPower = 0;
    else
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

// Guards the idle state in both display handlers, so that setting it on display-off and clearing
// it on display-on depend on the same conditions.
bool LogicPovPathActive()
{
    return gEnviroment.mcuMode != 0 && gEnviroment.spiBus != 0 && gEnviroment.modernStandby != 0;
}

void LogicScreenOff(LogicContext* context)
{
    LogPauseFlush(gLogContext);
    LOG_PRINT(LOG_LEVEL_INFO, "display is off");
    if (gEnviroment.modernStandby != 0 && context->device != nullptr) {
        DEVICE_CONTEXT* device = GetDeviceContext(context->device);
        if (device != nullptr) DeviceIdle_resume(device->deviceIdle);
    }
    if (context->device != nullptr) ActivateDevice(context->device, 1);
    context->isScreenOff = 1;
    // While this is 0, LogicCheckSensor ignores the base file and AlgPreprocessInit does not write
    // one.
    gEnviroment.IsScreenOn = 0;
    if (GetDynamicConfig(0)->EnableRemoteWakeup != 0)
        gPbShieldModule->Disable(1, 0, 1);
    else
        gPbShieldModule->Disable(0, 0, 1);
    if (LogicPovPathActive()) gPovModule->SetS0IdleState(1);
    // gSsoState lets a repeated display-off event pass without a second OnDeviceStop;
    // LogicScreenOn resets it.
    if (gEnviroment.screenState != 0 && gSsoState == 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "Set mcu to sso");
        gSsoState = 1;
        UINT32 kind = kSsoPowerDownKind;
        PovBaseRecord base = LogicPovBaseRecord(context);
        gPovModule->OnDeviceStop(&kind, &base);
    }
}

void LogicScreenOn(LogicContext* context)
{
    LogResumeFlush(gLogContext);
    LOG_PRINT(LOG_LEVEL_INFO, "display is on");
    context->isScreenOff = 0;
    gEnviroment.IsScreenOn = 1;
    LOG_PRINT(LOG_LEVEL_INFO, "Wait For Tls Handshake over!");
    // Blocks the calling thread for up to three seconds. The result is not examined, so the work
    // below goes on after a timeout too.
    if (initDoneEvent != nullptr) WaitForSingleObject(initDoneEvent, kTlsHandshakeWaitMs);
    if (LogicPovPathActive()) {
        // The idle state has to be read before the next line clears it, or the image taken while
        // idle would not be submitted.
        if (gPovModule->GetS0IdleState() != 0) gPovModule->SubmitPovImage(LogicSubmitPovCb, context);
        gPovModule->SetS0IdleState(0);
    }
    if (gEnviroment.screenState != 0 && gSsoState == 1) {
        LOG_PRINT(LOG_LEVEL_INFO, "Set mcu leave sso");
        gSsoState = 0;
        UINT32 startReason[3] = {0, 0, 2};
        // The order matters: the module is started, the image is submitted while it runs, and then
        // OnDeviceStop is called with the leaving kind.
        gPovModule->OnDeviceStart(startReason);
        gPovModule->SubmitPovImage(LogicSubmitPovCb, context);
        UINT32 kind = kSsoLeavePowerDownKind;
        PovBaseRecord base = LogicPovBaseRecord(context);
        gPovModule->OnDeviceStop(&kind, &base);
    }
    if (gEnviroment.powerOnImage != 0 && gEnviroment.modernStandby != 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "Screen On Get SSO Image!");
        gPovModule->OnGetPovImage();
        gPovModule->SubmitPovImage(LogicSubmitPovCb, context);
    }
    // pendingRequest is read without the lock here, as the arming of a new request does.
    if (context->pendingRequest != nullptr) {
        gPbShieldModule->Enable(1, 0, 1);
        BOOL armed = FALSE;
        // LogicSubmitPovCb sets this flag once an image has been handed over, and then the
        // finger's lifting is awaited; otherwise its next touch is.
        if (context->waitingFdtUp != 0) {
            LOG_PRINT(LOG_LEVEL_INFO, "recover switch to fdt up");
            armed = LogicArmFdtUp(context);
        } else {
            LOG_PRINT(LOG_LEVEL_INFO, "recover switch to fdt down");
            armed = LogicArmFdtDown(context);
        }
        if (!armed) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    }
}

} // namespace

// Brings the chip back after a notice with the interrupt flag: reset it, confirm the reset,
// compare the chip id, load the configuration and arm finger-down detection. Up to ten attempts
// are made, which sleep for at most 10 * (6 + 200) = 2060 ms in total, so this must not run where
// blocking is forbidden. If all fail, the MCU is reset.
void LogicEvtNotice(LogicContext* context, McuNotice* notice)
{
    if (context == nullptr || notice == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // Handled on its own: a notice that also carries the interrupt flag goes on to the recovery
    // below.
    if ((notice->flags & MCU_NOTICE_SUBTYPE1) != 0 && !LogicArmFdtDown(context))
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    if ((notice->flags & MCU_NOTICE_INTERRUPT) == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "not esd, exit");
        return;
    }
    const FpInterf* fp = context->fpInterf;
    FpContext* chip = context->chipContext;
    for (UINT32 attempt = 0; attempt < kNoticeTries; ++attempt) {
        // Tested once per attempt, so a shutdown waits for the current attempt at most and not for
        // all ten.
        if (LogicStopRequested(context)) {
            LOG_PRINT(LOG_LEVEL_INFO, "module exit");
            return;
        }
        UINT32 status = 0;
        if (!fp->FpResetFingerPrint(chip, &status)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            Sleep(kNoticeRetrySleepMs);
            continue;
        }
        LOG_PRINT(LOG_LEVEL_INFO, "irq status: 0x%x", status >> 8);
        // When the notice already shows the reset, the chip id is read directly. Otherwise the
        // status returned by this reset is parsed, and the attempt counts only if it shows one of
        // the two bits.
        if ((notice->intFlags & kChipResetKnown) == 0) {
            UINT32 flags = 0;
            if (context->parser == nullptr || !context->parser->FpParseInt(chip, status, &flags)) {
                LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
                continue;
            }
            if ((flags & kChipResetKnown) == 0) {
                LOG_PRINT(LOG_LEVEL_WARN, "retry reset fp");
                Sleep(kNoticeRetrySleepMs);
                continue;
            }
            // A failure here is only logged, since the chip id read that follows decides whether
            // the chip responds properly.
            if (!fp->FpResetFingerPrint(chip, &status)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            Sleep(kNoticeSecondResetSleepMs);
        }
        BYTE id[4] = {};
        if (!fp->GetChipId(chip, id)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        } else {
            // The id is little-endian and its low byte is not compared. Bytes 01 AB 12 00 load as
            // 0x0012AB01, and the shift leaves 0x12AB to match against the Property.
            const UINT32 chipId = platform::LoadLe32(id);
            if ((chipId >> 8) == context->property->chipId) {
                // Logs its own failures, and the arming follows regardless of its result.
                LogicDownloadChipConfig(context);
                if (!LogicArmFdtDown(context)) LOG_PRINT(LOG_LEVEL_WARN, "switch to fdt down failed");
                return;
            }
            LOG_PRINT(LOG_LEVEL_ERROR, "chipId not match: 0x%x <=> 0x%x", chipId >> 8,
                      context->property->chipId);
        }
        Sleep(kNoticeRetrySleepMs);
    }
    // Reached only after all attempts have failed. Without an MCU interface there is nothing
    // further to reset, and the failure is logged.
    if (context->mcuInterf == nullptr || !context->mcuInterf->ResetMcu(context->mcuContext, 0))
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

void LogicEvtScreenOnOff(LogicContext* context, UINT32 displayState)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    switch (displayState) {
    case kDisplayOff:
        LogicScreenOff(context);
        break;
    case kDisplayOn:
        LogicScreenOn(context);
        break;
    // Dimming leaves all state alone, so IsScreenOn and an armed request keep their values.
    case kDisplayDimmed:
        LOG_PRINT(LOG_LEVEL_DEBUG, "display is dimmed");
        break;
    default:
        LOG_PRINT(LOG_LEVEL_WARN, "unknown display state: %d", displayState);
        break;
    }
}

// Fetches the key first, even when no reconnect is asked for, because a handshake with a
// pre-shared key cannot succeed while the MCU lacks it. A failed start gets one retry. Detection
// is then armed whatever the retry returned.
void LogicEvtTlsConn(LogicContext* context, UINT32* reconnect)
{
    if (context == nullptr || reconnect == nullptr || context->mcuInterf == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    LogicFetchPskIfLost(context);
    if (*reconnect == 0) return;
    LOG_PRINT(LOG_LEVEL_INFO, "tls reconnect...");
    if (!context->mcuInterf->StartTls(context->mcuContext)) {
        // Does something only if McuLostPower is set, either because the first fetch failed or
        // because a power loss was reported since.
        LogicFetchPskIfLost(context);
        LOG_PRINT(LOG_LEVEL_INFO, "retry start tls...");
        context->mcuInterf->StartTls(context->mcuContext);
    }
    LOG_PRINT(LOG_LEVEL_INFO, "switch to fdt down");
    LogicArmFdtDown(context);
}

void LogicEvtMcuPowerLost(LogicContext* context, McuMsgInfo* info)
{
    if (context == nullptr || info == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (info->powerLost != 0) {
        // Only marks the loss; LogicEvtTlsConn fetches the key later and clears the mark.
        context->McuLostPower = 1;
        // Before initialization is complete no download is started here.
        if (gMcuPowerLostDownloadBusy == 0 && context->inited != 0) {
            gMcuPowerLostDownloadBusy = 1;
            LOG_PRINT(LOG_LEVEL_INFO, "mcu has no config, download chip config...");
            if (!LogicDownloadChipConfig(context)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            gMcuPowerLostDownloadBusy = 0;
        }
    }
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
}

// Pool task of LogicEvtIoFailed. It uses the context's fdtDownBase, so the pool has to be freed
// before the buffers, as ReleaseMembers does.
DWORD IoFailedHandlerThread(LPVOID parameter)
{
    auto* context = static_cast<LogicContext*>(parameter);
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (context != nullptr && !LogicArmFdtDown(context)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return 0;
}

// Leaves the arming to a pool thread, so the callback itself does no chip transfer. reason must
// not be NULL, but its value is not read.
void LogicEvtIoFailed(LogicContext* context, UINT32* reason)
{
    if (context == nullptr || reason == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    ThreadPoolSchedule(context->threadPool, IoFailedHandlerThread, context);
}

// Only compares the size and logs a difference; the image is neither copied nor kept. The expected
// size includes the seal increase.
void LogicEvtImage(LogicContext* context, McuImage* image)
{
    if (context == nullptr || image == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    if (image->size != context->imageSize)
        LOG_PRINT(LOG_LEVEL_ERROR, "imageSize not match %d <=> %d", image->size, context->imageSize);
}

// Callback given to SubmitPovImage; it passes the image to the SubmitPendingRequest of the active
// logic and returns that result.
BOOL LogicSubmitPovCb(LogicContext* context, SubmitImage* image)
{
    if (context == nullptr || image == nullptr || context->logic == nullptr ||
        context->logic->interf == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BOOL result = context->logic->interf->SubmitPendingRequest(context, image);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    // Set whatever the result was, so LogicScreenOn arms for finger-up if a request is pending.
    context->waitingFdtUp = 1;
    return result;
}
