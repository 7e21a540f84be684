// The QSEE chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/QSee/FpQSee.h"

#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/QSee/QSeeClient.h"
#include "driver/DIRO/IoStub.h"

// Connects a sensor that is served by the client channel to the driver's common descriptor. A
// command entering through the interface table goes to QSeeExecCmd, which passes its buffers to
// gQSeeClient.SendCmd and returns that call's result. Interrupt and reset report success without
// touching the chip, and nearly all the other slots hold stubs. No state is kept here; the
// channel's lock belongs to the client.
static const Property kFpQSeeProperty = {15, 0, 4, "Unknown", 0x0, 0, 0, 0, 0, 0, 0, 0};

BOOL QSeeInterruptIsr(FpContext*)
{
    return TRUE;
}

// The status argument is never written, so a caller must not take a value from it after the
// success.
BOOL QSeeResetFingerPrint(FpContext*, UINT32*)
{
    return TRUE;
}

// Only the context and the command are checked. The reply buffer and its capacity go on to the
// client as they came.
BOOL QSeeExecCmd(FpContext* context, const void* command, UINT32 size, void* reply, UINT32 replyCapacity)
{
    if (!CheckPointers(2, context, command)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BOOL ok = gQSeeClient.SendCmd(command, size, reply, replyCapacity);
    if (!ok) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return ok;
}

// The initialisers are positional: a row moved here puts its function into another slot, and the
// compiler notices only where the signatures differ.
static const FpInterf kFpQSeeInterf = {
    QSeeInterruptIsr,         // 0 InterruptIsr
    QSeeExecCmd,              // 1 FpExecCmd
    FpReadRegStub,            // 2 FpReadReg
    FpWriteRegStub,           // 3 FpWriteReg
    QSeeResetFingerPrint,     // 4 FpResetFingerPrint
    GetChipIdStub,            // 5 GetChipId
    FpGetChipConfigStub,      // 6 FpGetChipConfig
    FpDownloadChipConfigStub, // 7 FpDownloadChipConfig
    FpGetOtpStub,             // 8 FpGetOtp
    FpCheckOtpStub,           // 9 FpCheckOtp
    FpGetFdtInitParamStub,    // 10 FpGetFdtInitParam
    FpGetOtpDetailsStub,      // 11 FpGetOtpDetails
    FpGetImageStub,           // 12 FpGetImage
    FpGetImageSampleSizeStub, // 13 FpGetImageSampleSize
    FpConvertImageSampleStub, // 14 FpConvertImageSample
    FpGetFdtManualBaseStub,   // 15 FpGetFdtManualBase
    FpGetNavBaseStub,         // 16 FpGetNavBase
    FpGetFdtDeltaStub,        // 17 FpGetFdtDelta
    FpCalcFdtUpBaseStub,      // 18 FpCalcFdtUpBase
    FpCalcFdtDownBaseStub,    // 19 FpCalcFdtDownBase
    FpSwitchToFdtDownStub,    // 20 FpSwitchToFdtDown
    FpSwitchToFdtUpStub,      // 21 FpSwitchToFdtUp
    FpSwitchToFFModeStub,     // 22 FpSwitchToFFMode
    FpSwitchToIdleModeStub,   // 23 FpSwitchToIdleMode
    FpSwitchToSleepModeStub,  // 24 FpSwitchToSleepMode
    FpGetRegDacStub,          // 25 FpGetRegDac
    FpSetRegDacStub,          // 26 FpSetRegDac
    FpGetDacByPurposeStub,    // 27 FpGetDacByPurpose
    FpGetImageForMP,          // 28 FpGetImageForMP
};

const FingerPrint gFpQSee = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kFpQSeeProperty,     &kFpQSeeInterf,     &DefaultParser,      &DefaultIo.io,
};
