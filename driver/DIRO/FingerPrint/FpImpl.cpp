// The common chip context and the operations every model shares.
#include "driver/DIRO/FingerPrint/FpImpl.h"

#include <cstring>

#include "driver/Common/Crc.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/FingerPrint/Image.h"
#include "platform/memory.h"
#include "platform/sync.h"

// Windows calls report a missing handle either as null or as INVALID_HANDLE_VALUE, so both are
// ruled out.
static bool _IsRealHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Allocates size bytes, which may exceed FpContext for a model that appends its own fields; the
// whole block starts zeroed. Past that allocation nothing makes creation fail: a thread pool or
// image buffer that cannot be had is logged and stays null, and FpFreeContext tests each pointer
// before releasing it.
FpContext* _FpCreateContext(UINT32 size, FpCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (size < sizeof(FpContext) || param == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return nullptr;
    }
    auto* context = static_cast<FpContext*>(galloc0(size));
    if (context == nullptr) return nullptr;
    context->header.magic = DEV_IO_PARAM_MAGIC;
    context->header.ackTimeout = FP_DEFAULT_TIMEOUT_MS;
    context->header.dataInTimeout = FP_DEFAULT_TIMEOUT_MS;
    context->fingerPrint = param->fingerPrint;

    // A hub passed in takes precedence and stays the caller's property. Otherwise one is built on
    // the SPB target, and ownIoHub records that FpFreeContext must free it.
    if (param->ioHub != nullptr) {
        context->header.ioHub = param->ioHub;
    } else if (param->spbTarget != nullptr) {
        context->header.ioHub = IoHubCreate(param->spbTarget);
        if (context->header.ioHub != nullptr) {
            // The hub this context creates is bound to the chip's own Io table, with the context
            // as its argument; a hub passed in keeps the setup it came with.
            if (param->fingerPrint != nullptr && param->fingerPrint->io != nullptr)
                IoHubSetIo(context->header.ioHub, param->fingerPrint->io, sizeof(Io), context);
            context->ownIoHub = 1;
        }
    }

    // FpFreeContext tests the same global flag, so mcuMode must not change between creation and
    // release, or these resources would be left behind.
    if (!gEnviroment.mcuMode) {
        context->gpioTarget = param->gpioTarget;
        context->threadPool = ThreadPoolCreate(FP_POOL_THREADS, FP_POOL_IDLE_MS);
        if (context->threadPool == nullptr) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        context->imageEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        context->readyEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        // Without a descriptor or property the image size is 0, and the size kept here is also the
        // length of the wipe on release.
        const Property* property = param->fingerPrint != nullptr ? param->fingerPrint->property : nullptr;
        context->imageSize = property != nullptr ? FpGetImageSize(property) : 0;
        context->imageBuffer = static_cast<UINT16*>(galloc0(context->imageSize));
        if (context->imageBuffer == nullptr) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return context;
}

// Releases the hub, the pool, the events and the image buffer in that order, and the context last
// because all of them are reached through it. The pointer is invalid for the caller afterwards.
void FpFreeContext(FpContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // A borrowed hub has ownIoHub at 0 and is left to its owner.
    if (context->ownIoHub && context->header.ioHub != nullptr) IoHubFree(context->header.ioHub);
    if (!gEnviroment.mcuMode) {
        if (context->threadPool != nullptr) ThreadPoolFree(context->threadPool);
        for (HANDLE* event : {&context->imageEvent, &context->readyEvent}) {
            if (!_IsRealHandle(*event)) continue;
            SetEvent(*event); // releases any waiter
            CloseHandle(*event);
            *event = nullptr;
        }
        if (context->imageBuffer != nullptr) {
            // Image data is cleared before its memory goes back to the heap; the length is the one
            // stored at creation.
            platform::SecureZero(context->imageBuffer, context->imageSize);
            gfree(context->imageBuffer);
        }
    }
    gfree(context);
}

// The callback table is copied by value, so the caller's structure may go away after the call. The
// event context is kept as a bare pointer and has to stay valid for as long as callbacks can
// arrive. Null events unhook everything.
BOOL FpSetEventCallbacks(FpContext* context, const McuEvents* events, PVOID eventContext)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (events != nullptr) {
        context->events = *events;
        context->eventsContext = eventContext;
    } else {
        context->events = McuEvents{};
        context->eventsContext = nullptr;
    }
    return TRUE;
}

IoHub* FpGetIoHub(FpContext* context)
{
    return GetIoHub(context);
}

// Folds a null context, a null descriptor and a null property into one null result, so callers
// need a single test.
static const Property* _FpProperty(const FpContext* context)
{
    if (context == nullptr || context->fingerPrint == nullptr) return nullptr;
    return context->fingerPrint->property;
}

// Pixels are packed at 12 bits, two to three bytes, with a 4-byte CRC behind them. For 100 x 80
// this is 8000 * 3 / 2 + 4 = 12004 bytes, against 16000 once converted. Multiplying before
// dividing avoids 3 / 2 being cut to 1.
BOOL FpGetImageSampleSize(FpContext* context, UINT32* size)
{
    const Property* property = _FpProperty(context);
    if (property == nullptr || size == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *size = UINT32{property->width} * property->height * 3 / 2 + 4;
    return TRUE;
}

// The sample size the chip's own operation table gives.
static BOOL _FpExpectedSampleSize(FpContext* context, UINT32* size)
{
    // Asks through the chip's table instead of calling FpGetImageSampleSize directly, so a model
    // with another frame layout is checked against its own size.
    const FingerPrint* fp = context->fingerPrint;
    if (fp == nullptr || fp->fpInterf == nullptr || fp->fpInterf->FpGetImageSampleSize == nullptr ||
        !fp->fpInterf->FpGetImageSampleSize(context, size)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

// Every check runs before the conversion, so a refused sample leaves the image buffer unwritten.
BOOL FpConvertImageSample(FpContext* context, const BYTE* sample, UINT32 sampleSize, UINT16* image,
                          UINT32 imageCapacity)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property* property = _FpProperty(context);
    if (property == nullptr || sample == nullptr || image == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    UINT32 expected = 0;
    if (!_FpExpectedSampleSize(context, &expected)) return FALSE;
    // The size must match exactly: the CRC is looked for at the end of the frame, so a longer or
    // shorter buffer would put it in the wrong place.
    if (sampleSize != expected) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad data, false imageSampleSize: 0x%x", sampleSize);
        return FALSE;
    }
    // The capacity is counted in bytes although image points to 16-bit pixels; passing a pixel
    // count would be refused as half the needed size.
    if (imageCapacity < FpGetImageSize(property)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        return FALSE;
    }
    // The frame's length travels in 16 bits on its way here; a longer one is no frame.
    if (sampleSize < 4 || sampleSize > 0xFFFF || !Crc32CheckFrame(sample, static_cast<UINT16>(sampleSize))) {
        LOG_PRINT(LOG_LEVEL_ERROR, "crc check failed");
        return FALSE;
    }
    if (context->scrambleEnabled) {
        // No descrambler exists in this build; a scrambled frame cannot be converted.
        LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
        return FALSE;
    }
    // The chip's layout decides the pixel order; for the plain layouts this is the plain unpack.
    if (ImageRestructInterface(property, image, sample, sampleSize - 4) != IMAGE_RESULT_OK) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

// On success the new buffer belongs to the caller, who has to release it with gfree. When a check
// or the allocation fails, image is left untouched, so the caller should not read it after FALSE
// unless it was initialised.
BOOL FpParseImage(FpContext* context, const BYTE* sample, UINT32 sampleSize, McuImage* image)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property* property = _FpProperty(context);
    if (property == nullptr || sample == nullptr || image == nullptr || sampleSize == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    UINT32 expected = 0;
    if (!_FpExpectedSampleSize(context, &expected)) return FALSE;
    if (sampleSize != expected) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad data, false imageSampleSize: 0x%x", sampleSize);
        return FALSE;
    }
    const UINT32 imageBytes = FpGetImageSize(property);
    // The output is gSealIncreaseLen bytes longer than the converted image, and image->size
    // reports this full length. It must not be taken for the number of pixel bytes.
    const UINT32 outputSize = imageBytes + gSealIncreaseLen;
    auto* output = static_cast<BYTE*>(galloc(outputSize));
    if (output == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "malloc memory error!");
        return FALSE;
    }
    image->image = output;
    image->size = outputSize;

    const UINT8 scramble = context->scrambleEnabled;
    const UINT32 seed = context->scrambleSeed;
    // Both branches take the same arguments and use 0 for success; a parameter added to one has to
    // be added to the other, or results would depend on where the code runs.
    const UINT32 result = SGX_SELECT_TWIN(
        "SgxFpParseImage", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallSgxFpParseImage(id, out, sample, sampleSize, imageBytes, scramble, seed, output,
                                        outputSize);
        },
        [&] { return SgxFpParseImage(sample, sampleSize, imageBytes, scramble, seed, output, outputSize); });
    if (result != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        // The failed call may already have written part of an image, so the buffer is wiped before
        // it is freed. Both fields of image were set before the call and are cleared again here,
        // which keeps the caller from holding a freed pointer.
        platform::SecureZero(output, outputSize);
        gfree(output);
        image->image = nullptr;
        image->size = 0;
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

// Passes the bare size of FpContext, so a model that appends fields needs a constructor of its own
// that passes the larger size.
FpContext* FpCreatePlainContext(FpCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    FpContext* context = _FpCreateContext(sizeof(FpContext), param);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return context;
}

void FpFreePlainContext(FpContext* context)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    FpFreeContext(context);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
}
