#include "driver/DIRO/Logic/LogicImpl.h"

#include <cstring>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/Mcu/McuImpl.h"

namespace {

constexpr INT32 kLogicPoolThreads = 5;
constexpr UINT32 kLogicPoolIdleMs = 3000;
constexpr UINT32 kTeeParamLength = 76;

// --- calls into parts that are not built yet ----------------------------------------------------
// Each logs "not implemented" and fails as its interface says, so a context cannot be completed
// until the preprocessing set-up and the trusted-side parameters exist.

BOOL LogicInitPPPNotBuilt(LogicContext* context)
{
    (void)context;
    LOG_PRINT(LOG_LEVEL_ERROR, "%s not implemented", "_LogicInitPPP");
    return FALSE;
}

UINT32 InitTEEParamTwinNotBuilt(const Property* property, UINT32 length)
{
    (void)property;
    (void)length;
    LOG_PRINT(LOG_LEVEL_ERROR, "%s not implemented", "InitTEEParam");
    return kSgxCallFailed;
}

UINT32 PreprocessorExitTwinNotBuilt()
{
    LOG_PRINT(LOG_LEVEL_ERROR, "%s not implemented", "PreprocessorExit");
    return kSgxCallFailed;
}

UINT32 ReleaseTEEParamTwinNotBuilt()
{
    LOG_PRINT(LOG_LEVEL_ERROR, "%s not implemented", "ReleaseTEEParam");
    return kSgxCallFailed;
}

// The enclave calls of the trusted-side parameters; the enclave interface is not built yet, so a
// loaded enclave fails them as a failed call would.
sgx_status_t EcallNotBuilt(sgx_enclave_id_t, UINT32*)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return SGX_ERROR_UNEXPECTED;
}

// --- do-nothing module operations ---------------------------------------------------------------

void NullPovInit(PovInitParam*) {}
void NullUninit() {}
void NullPovOnDeviceStart(UINT32*) {}
void NullPovOnDeviceStop(UINT32*, PovBaseRecord*) {}
void NullPovOnRecvPovImage(BYTE*) {}
BOOL NullPovSubmitPovImage(PovSubmitCallback, LogicContext*)
{
    return FALSE;
}
void NullSetState(UINT32) {}
UINT32 NullGetS0IdleState()
{
    return 0;
}
void NullSetPovConfig(PovBaseRecord*, UINT8) {}
void NullPovOnGetPovImage() {}

void NullPbShieldInit(const McuInterf*, McuContext*) {}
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

void CloseEvent(HANDLE* event)
{
    if (*event != nullptr && *event != INVALID_HANDLE_VALUE) CloseHandle(*event);
    *event = nullptr;
}

void FreeBuffer(BYTE** buffer)
{
    if (*buffer != nullptr) gfree(*buffer);
    *buffer = nullptr;
}

// Frees what the constructor made, in the destructor's order, tolerating every member being NULL.
// The lock exists only when lockReady is set.
void ReleaseMembers(LogicContext* context, bool lockReady)
{
    if (context->stopEvent != nullptr && context->stopEvent != INVALID_HANDLE_VALUE)
        SetEvent(context->stopEvent);
    if (context->threadPool != nullptr) ThreadPoolFree(context->threadPool);
    context->threadPool = nullptr;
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

// The image record of a frame: columns and rows of the Property, one channel.
void InitImageRecord(AlgImageData* record, BYTE* data, const Property* property, UINT8 bits, UINT32 length)
{
    record->data = data;
    record->cols = static_cast<INT16>(property->width);
    record->rows = static_cast<INT16>(property->height);
    record->word = 0;
    record->bits = bits;
    record->channels = 1;
    record->byte = 0;
    record->length = length;
    record->frame_count = 1;
}

} // namespace

const PovModule gNullPovModule = {
    NullPovInit,           NullUninit,   NullPovOnDeviceStart, NullPovOnDeviceStop, NullPovOnRecvPovImage,
    NullPovSubmitPovImage, NullSetState, NullGetS0IdleState,   NullSetPovConfig,    NullPovOnGetPovImage};
const PbShieldModule gNullPbShieldModule = {NullPbShieldInit,          NullUninit,
                                            PbShieldDummyEnable,       PbShieldDummyEnable,
                                            NullPbShieldSetCancelFlag, NullPbShieldGetCancelFlag,
                                            PbShieldDummyGetState,     NullPbShieldResetEnable};
const BrokenCheckModule gNullBrokenCheckModule = {
    NullBrokenCheckInit, NullUninit,  NullNothing, NullCheckOnFdtUp, NullFalse, NullNothing,
    NullNothing,         NullNothing, NullFalse,   NullTrue,         NullTrue};

const PovModule* gPovModule = &gNullPovModule;
const PbShieldModule* gPbShieldModule = &gNullPbShieldModule;
const BrokenCheckModule* gBrokenCheckModule = &gNullBrokenCheckModule;

UINT32 GetNavImageSize(const Property* property)
{
    return static_cast<UINT32>(property->navWidth) * property->navHeight * 2;
}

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
    bool lockReady = false;
    const FingerPrint* fingerPrint = param->fingerPrint;
    const Property* property = fingerPrint->property;
    do {
        context->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context->startEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (context->stopEvent == nullptr || context->startEvent == nullptr) break;
        context->device = param->device;
        context->gpioTarget = param->gpioTarget;
        context->threadPool = ThreadPoolCreate(kLogicPoolThreads, kLogicPoolIdleMs);
        if (context->threadPool == nullptr) break;
        context->logic = param->logic;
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
        BYTE* halfImage = static_cast<BYTE*>(galloc0(context->halfImageSize));
        BYTE* image = static_cast<BYTE*>(galloc0(context->imageSize));
        InitImageRecord(&context->outImage, halfImage, property, 8, imageBytes / 2);
        InitImageRecord(&context->rawImage, image, property, 16, imageBytes);
        context->McuLostPower = 0;
        if (context->otp == nullptr || context->fdtBase0 == nullptr || context->fdtDownBase == nullptr ||
            context->fdtUpBase == nullptr || context->navBase == nullptr || context->imageBase == nullptr ||
            halfImage == nullptr || image == nullptr)
            break;

        if (!LogicInitPPPNotBuilt(context)) break;
        _LoadFunctionModules(context);

        const UINT32 teeStatus = SGX_SELECT_TWIN("InitTEEParam", kSgxCallFailed, EcallNotBuilt, [&] {
            return InitTEEParamTwinNotBuilt(property, kTeeParamLength);
        });
        if (teeStatus != 0) {
            _FreeFunctionModules(context);
            break;
        }

        context->livenessInfo.enable = GetDynamicConfig(0)->LivenessSwitch;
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

void LogicFreeContext(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    const UINT32 exitStatus = SGX_SELECT_TWIN("PreprocessorExit", kSgxCallFailed, EcallNotBuilt,
                                              [] { return PreprocessorExitTwinNotBuilt(); });
    if (exitStatus != 0) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    _FreeFunctionModules(context);
    ReleaseMembers(context, true);
    gfree(context);
    const UINT32 releaseStatus = SGX_SELECT_TWIN("ReleaseTEEParam", kSgxCallFailed, EcallNotBuilt,
                                                 [] { return ReleaseTEEParamTwinNotBuilt(); });
    if (releaseStatus != 0) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

void _LoadFunctionModules(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // The real modules are later work: with their switch on they are announced, and the
    // do-nothing table stands in for them until they exist.
    gPovModule = &gNullPovModule;
    if (gEnviroment.mcuMode != 0 && gEnviroment.powerOnImage != 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "pov enabled");
        LOG_PRINT(LOG_LEVEL_ERROR, "%s not implemented", "PovModule");
    }
    PovInitParam pov = {context->mcuInterf,   context->mcuContext, context->fpInterf,
                        context->chipContext, context->device,     context->imageSize};
    gPovModule->Init(&pov);

    gPbShieldModule = &gNullPbShieldModule;
    if (gEnviroment.mcuMode != 0 && gEnviroment.powerButtonShield != 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "pwrbtn shiled module enable");
        LOG_PRINT(LOG_LEVEL_ERROR, "%s not implemented", "PbShieldModule");
    }
    gPbShieldModule->Init(context->mcuInterf, context->mcuContext);

    gBrokenCheckModule = &gNullBrokenCheckModule;
    const DynamicConfigWithFlags* config = CopyDynamicConfig(1);
    if (gEnviroment.brokenCheck != 0) {
        if (config->flags[DCF_SensorBrokenCheckSwitch] == 0 || config->config.SensorBrokenCheckSwitch == 1) {
            LOG_PRINT(LOG_LEVEL_INFO, "broken check enable");
            LOG_PRINT(LOG_LEVEL_ERROR, "%s not implemented", "BrokenCheckModule");
        } else {
            gEnviroment.brokenCheck = 0;
        }
    }
    BrokenCheckInitParam broken = {context->property, context->fpInterf, context->chipContext,
                                   context->imageSize};
    gBrokenCheckModule->Init(&broken);
}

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
