// The chip context common to every chip model, and the operations that are the same for all of
// them: creation and release, event hook-up, hub access and the two raw-image conversions.
#pragma once

#include <cstddef>

#include "driver/Common/ThreadGroup.h"
#include "driver/DIRO/DevIoParam.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "platform/types.h"

// The state of one chip driver instance; zero-filled at creation. A model may extend it at its
// end (it passes its own size to _FpCreateContext).
struct FpContext {
    DevIoParam header;
    UINT32 ownIoHub; // 1 when this context created its hub (direct SPI)
    const FingerPrint* fingerPrint;
    McuEvents events;
    PVOID eventsContext;
    UINT16 diff;  // finger-detect difference from the OTP
    UINT16 tcode; // tcode from the OTP
    UINT16 fdtTcode;
    UINT16 fdtOffset;
    UINT16 defaultDac[4];
    UINT16 currentDac[4];
    UINT8 scrambleEnabled; // never set in this build
    UINT32 scrambleSeed;
    UINT16 deltaDown;
    UINT16 deltaUp;
    UINT16 deltaImg;
    UINT16 deltaNav;
    UINT16 dacL[4];
    UINT16 dacH[4];
    UINT16 touchDiff;
    UINT16 hvValue;
    UINT32 hvOtpFlag;
    // Filled only when the MCU mode is off (direct SPI).
    WDFIOTARGET gpioTarget;
    ThreadPool* threadPool;
    HANDLE imageEvent; // auto reset, created not signalled
    HANDLE readyEvent; // manual reset, created signalled
    UINT32 imageSize;
    UINT16* imageBuffer;
    UINT32 fdtDirection; // 0 down, 1 up
};
static_assert(offsetof(FpContext, header) == 0);

#define FP_DEFAULT_TIMEOUT_MS 1500u
#define FP_POOL_THREADS 5
#define FP_POOL_IDLE_MS 3000u

FpContext* _FpCreateContext(UINT32 size, FpCreateParam* param);
void FpFreeContext(FpContext* context);
// The constructor and destructor of every model whose context is the plain FpContext.
FpContext* FpCreatePlainContext(FpCreateParam* param);
void FpFreePlainContext(FpContext* context);
BOOL FpSetEventCallbacks(FpContext* context, const McuEvents* events, PVOID eventContext);
IoHub* FpGetIoHub(FpContext* context);
// width x height x 3 / 2 + 4: a raw sample of the plain layout with its CRC.
BOOL FpGetImageSampleSize(FpContext* context, UINT32* size);
// The in-process conversion: checks the sample's size and CRC, then restructures it by the chip's
// layout (a plain row-by-row unpack would leave the other layouts' pixels in stream order, and
// overrun the image of the larger ones); a layout without a definition fails.
BOOL FpConvertImageSample(FpContext* context, const BYTE* sample, UINT32 sampleSize, UINT16* image,
                          UINT32 imageCapacity);
// The capture road: checks the sample's size, then has the enclave (or its in-process twin) check
// the CRC and restructure it by the chip's layout into a new buffer that `image` receives.
BOOL FpParseImage(FpContext* context, const BYTE* sample, UINT32 sampleSize, McuImage* image);
