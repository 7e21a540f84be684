// The G chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselG.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"
#include "driver/DIRO/IoStub.h"

static const Property kTarselGProperty = {2, 1, 1, "NV7410", 0x2208, 176, 54, 16, 54, 20, 32, 0};

static const TarselFSerNavWindow kTarselGNavWindow = {54, 54, 16, 0, 0, 3};

static BOOL _TarselGGetNavBase(FpContext* context, BYTE* buffer, UINT32 capacity)
{
    return TarselFSerGetNavBase(context, buffer, capacity, &kTarselGNavWindow);
}

// The MCU commands and the operations the F family shares; the model's own operations hold their
// defaults until the model driver exists.
static const FpInterf kTarselGFpInterf = {
    InterruptIsrStub,              // 0 InterruptIsr
    FpExecCmdStub,                 // 1 FpExecCmd
    FpMcuReadReg,                  // 2 FpReadReg
    FpMcuWriteReg,                 // 3 FpWriteReg
    FpMcuResetFingerPrint,         // 4 FpResetFingerPrint
    TarselGetChipId,               // 5 GetChipId
    FpGetChipConfigStub,           // 6 FpGetChipConfig
    FpMcuDownloadChipConfig,       // 7 FpDownloadChipConfig
    FpMcuGetOtp,                   // 8 FpGetOtp
    TarselFSerCheckOtp,            // 9 FpCheckOtp
    FpGetFdtInitParamStub,         // 10 FpGetFdtInitParam
    TarselFSerGetOtpDetails,       // 11 FpGetOtpDetails
    TarselFSerMcuGetImage,         // 12 FpGetImage
    FpGetImageSampleSizeStub,      // 13 FpGetImageSampleSize
    FpConvertImageSampleStub,      // 14 FpConvertImageSample
    TarselFSerMcuGetFdtManualBase, // 15 FpGetFdtManualBase
    _TarselGGetNavBase,            // 16 FpGetNavBase
    TarselFSerGetFdtDelta,         // 17 FpGetFdtDelta
    TarselFSerCalcFdtUpBase,       // 18 FpCalcFdtUpBase
    TarselFSerCalcFdtDownBase,     // 19 FpCalcFdtDownBase
    FpMcuSwitchToFdtDown,          // 20 FpSwitchToFdtDown
    FpMcuSwitchToFdtUp,            // 21 FpSwitchToFdtUp
    FpMcuSwitchToFFMode,           // 22 FpSwitchToFFMode
    FpMcuSwitchToIdleMode,         // 23 FpSwitchToIdleMode
    FpMcuSwitchToSleepMode,        // 24 FpSwitchToSleepMode
    TarselGetRegDac,               // 25 FpGetRegDac
    TarselSetRegDac,               // 26 FpSetRegDac
    FpGetDacByPurposeStub,         // 27 FpGetDacByPurpose
    TarselFSerGetImageForMP,       // 28 FpGetImageForMP
};

static const Parser kTarselGParser = {FpParseImage, FpParseNavStub, FpParseIntStub};

const FingerPrint gTarselG = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselGProperty,    &kTarselGFpInterf,  &kTarselGParser,     &DefaultIo.io,
};

// The direct-SPI twin: same record, parsers and context; its own operations and transport are not
// built (the MCU mode is always on), so it holds the defaults.
const FingerPrint gTarselGSpi = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselGProperty,    &DefaultFpInterf,   &kTarselGParser,     &DefaultIo.io,
};
