// The L chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselL.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"
#include "driver/DIRO/IoStub.h"

static const Property kTarselLProperty = {3, 1, 1, "NV7460", 0x2205, 132, 112, 132, 24, 24, 32, 0};

static const TarselFSerNavWindow kTarselLNavWindow = {132, 24, 132, 10, 0, 4};

static BOOL _TarselLGetNavBase(FpContext* context, BYTE* buffer, UINT32 capacity)
{
    return TarselFSerGetNavBase(context, buffer, capacity, &kTarselLNavWindow);
}

// The MCU commands and the operations the F family shares; the model's own operations hold their
// defaults until the model driver exists.
static const FpInterf kTarselLFpInterf = {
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
    FpGetImageSampleSize,          // 13 FpGetImageSampleSize
    FpConvertImageSample,          // 14 FpConvertImageSample
    TarselFSerMcuGetFdtManualBase, // 15 FpGetFdtManualBase
    _TarselLGetNavBase,            // 16 FpGetNavBase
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

static const Parser kTarselLParser = {FpParseImage, FpParseNavStub, FpParseIntStub};

const FingerPrint gTarselL = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselLProperty,    &kTarselLFpInterf,  &kTarselLParser,     &DefaultIo.io,
};
