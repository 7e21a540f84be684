// The HS chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/TarselFSeries/BrenloeHS.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/IoStub.h"

static const Property kBrenloeHSProperty = {12, 1, 1, "NV7470 K3", 0x2504, 80, 64, 80, 16, 12, 64, 0};

static const TarselFSerNavWindow kBrenloeHSNavWindow = {80, 16, 80, 8, 0, 3};

static BOOL _BrenloeHSGetNavBase(FpContext* context, BYTE* buffer, UINT32 capacity)
{
    return TarselFSerGetNavBase(context, buffer, capacity, &kBrenloeHSNavWindow);
}

// The MCU commands and the operations the F family shares; the model's own operations hold their
// defaults until the model driver exists.
static const FpInterf kBrenloeHSFpInterf = {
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
    _BrenloeHSGetNavBase,      // 16 FpGetNavBase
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
    FpGetImageForMP,           // 28 FpGetImageForMP
};

static const Parser kBrenloeHSParser = {FpParseImage, FpParseNavStub, FpParseIntStub};

const FingerPrint gBrenloeHS = {
    FpCreatePlainContext, FpFreePlainContext,  FpSetEventCallbacks, FpGetIoHub,
    &kBrenloeHSProperty,  &kBrenloeHSFpInterf, &kBrenloeHSParser,   &DefaultIo.io,
};
