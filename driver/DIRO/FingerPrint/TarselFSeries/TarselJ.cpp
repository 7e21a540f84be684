// The J chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselJ.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/IoStub.h"

static const Property kTarselJProperty = {13, 1, 1, "NV7430", 0x220E, 120, 64, 120, 16, 20, 32, 0};

static const TarselFSerNavWindow kTarselJNavWindow = {120, 16, 120, 8, 0, 3};

static BOOL _TarselJGetNavBase(FpContext* context, BYTE* buffer, UINT32 capacity)
{
    return TarselFSerGetNavBase(context, buffer, capacity, &kTarselJNavWindow);
}

// The MCU commands and the operations the F family shares; the model's own operations hold their
// defaults until the model driver exists.
static const FpInterf kTarselJFpInterf = {
    InterruptIsrStub,          // 0 InterruptIsr
    FpExecCmdStub,             // 1 FpExecCmd
    FpMcuReadReg,              // 2 FpReadReg
    FpMcuWriteReg,             // 3 FpWriteReg
    FpMcuResetFingerPrint,     // 4 FpResetFingerPrint
    TarselGetChipId,           // 5 GetChipId
    FpGetChipConfigStub,       // 6 FpGetChipConfig
    FpMcuDownloadChipConfig,   // 7 FpDownloadChipConfig
    FpMcuGetOtp,               // 8 FpGetOtp
    FpCheckOtpStub,            // 9 FpCheckOtp
    FpGetFdtInitParamStub,     // 10 FpGetFdtInitParam
    TarselFSerGetOtpDetails,   // 11 FpGetOtpDetails
    FpGetImageStub,            // 12 FpGetImage
    FpGetImageSampleSizeStub,  // 13 FpGetImageSampleSize
    FpConvertImageSample,      // 14 FpConvertImageSample
    FpGetFdtManualBaseStub,    // 15 FpGetFdtManualBase
    _TarselJGetNavBase,        // 16 FpGetNavBase
    TarselFSerGetFdtDelta,     // 17 FpGetFdtDelta
    TarselFSerCalcFdtUpBase,   // 18 FpCalcFdtUpBase
    TarselFSerCalcFdtDownBase, // 19 FpCalcFdtDownBase
    FpSwitchToFdtDownStub,     // 20 FpSwitchToFdtDown
    FpSwitchToFdtUpStub,       // 21 FpSwitchToFdtUp
    FpMcuSwitchToFFMode,       // 22 FpSwitchToFFMode
    FpMcuSwitchToIdleMode,     // 23 FpSwitchToIdleMode
    FpMcuSwitchToSleepMode,    // 24 FpSwitchToSleepMode
    TarselGetRegDac,           // 25 FpGetRegDac
    FpSetRegDacStub,           // 26 FpSetRegDac
    FpGetDacByPurposeStub,     // 27 FpGetDacByPurpose
    TarselFSerGetImageForMP,   // 28 FpGetImageForMP
};

static const Parser kTarselJParser = {FpParseImage, FpParseNavStub, FpParseIntStub};

const FingerPrint gTarselJ = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselJProperty,    &kTarselJFpInterf,  &kTarselJParser,     &DefaultIo.io,
};
