// The H chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselH.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/IoStub.h"

static const Property kTarselHProperty = {10, 1, 1, "NV7440 K2", 0x220F, 80, 64, 80, 12, 12, 64, 0};

static const TarselFSerNavWindow kTarselHNavWindow = {80, 12, 80, 8, 0, 4};

static BOOL _TarselHGetNavBase(FpContext* context, BYTE* buffer, UINT32 capacity)
{
    return TarselFSerGetNavBase(context, buffer, capacity, &kTarselHNavWindow);
}

// The MCU commands and the operations the F family shares; the model's own operations hold their
// defaults until the model driver exists.
static const FpInterf kTarselHFpInterf = {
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
    TarselFSerMcuGetImage,     // 12 FpGetImage
    FpGetImageSampleSize,      // 13 FpGetImageSampleSize
    FpConvertImageSample,      // 14 FpConvertImageSample
    FpGetFdtManualBaseStub,    // 15 FpGetFdtManualBase
    _TarselHGetNavBase,        // 16 FpGetNavBase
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

static const Parser kTarselHParser = {FpParseImage, FpParseNavStub, FpParseIntStub};

const FingerPrint gTarselH = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselHProperty,    &kTarselHFpInterf,  &kTarselHParser,     &DefaultIo.io,
};

// The direct-SPI twin: same record, parsers and context; its own operations and transport are not
// built (the MCU mode is always on), so it holds the defaults.
const FingerPrint gTarselHSpi = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselHProperty,    &DefaultFpInterf,   &kTarselHParser,     &DefaultIo.io,
};
