// The Fn chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFn.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"
#include "driver/DIRO/IoStub.h"

static const Property kTarselFnProperty = {11, 1, 1, "NV7450", 0x220C, 108, 88, 108, 24, 24, 32, 0};

// The finger-detect offset byte reads as 0 to the factory check.
static BOOL _TarselFnCheckOtp(FpContext* context, BYTE* otp, UINT32 size)
{
    return TarselFSerCheckModelOtp(context, otp, size, TARSEL_FN_OTP_OFFSET_BYTE);
}

static const TarselFSerNavWindow kTarselFnNavWindow = {108, 24, 108, 9, 0, 3};

static BOOL _TarselFnGetNavBase(FpContext* context, BYTE* buffer, UINT32 capacity)
{
    return TarselFSerGetNavBase(context, buffer, capacity, &kTarselFnNavWindow);
}

// The MCU commands and the operations the F family shares; the model's own operations hold their
// defaults until the model driver exists.
static const FpInterf kTarselFnFpInterf = {
    InterruptIsrStub,              // 0 InterruptIsr
    FpExecCmdStub,                 // 1 FpExecCmd
    FpMcuReadReg,                  // 2 FpReadReg
    FpMcuWriteReg,                 // 3 FpWriteReg
    FpMcuResetFingerPrint,         // 4 FpResetFingerPrint
    TarselGetChipId,               // 5 GetChipId
    FpGetChipConfigStub,           // 6 FpGetChipConfig
    FpMcuDownloadChipConfig,       // 7 FpDownloadChipConfig
    FpMcuGetOtp,                   // 8 FpGetOtp
    _TarselFnCheckOtp,             // 9 FpCheckOtp
    FpGetFdtInitParamStub,         // 10 FpGetFdtInitParam
    TarselFSerGetOtpDetails,       // 11 FpGetOtpDetails
    TarselFSerMcuGetImage,         // 12 FpGetImage
    FpGetImageSampleSize,          // 13 FpGetImageSampleSize
    FpConvertImageSample,          // 14 FpConvertImageSample
    TarselFSerMcuGetFdtManualBase, // 15 FpGetFdtManualBase
    _TarselFnGetNavBase,           // 16 FpGetNavBase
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

static const Parser kTarselFnParser = {FpParseImage, FpParseNavStub, FpParseIntStub};

const FingerPrint gTarselFn = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselFnProperty,   &kTarselFnFpInterf, &kTarselFnParser,    &DefaultIo.io,
};

// The direct-SPI twin: same record, parsers and context; its own operations and transport are not
// built (the MCU mode is always on), so it holds the defaults.
const FingerPrint gTarselFnSpi = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselFnProperty,   &DefaultFpInterf,   &kTarselFnParser,    &DefaultIo.io,
};
