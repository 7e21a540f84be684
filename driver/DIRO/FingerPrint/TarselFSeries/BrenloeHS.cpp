// The HS chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/TarselFSeries/BrenloeHS.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/IoStub.h"

static const Property kBrenloeHSProperty = {12, 1, 1, "NV7470 K3", 0x2504, 80, 64, 80, 16, 12, 64, 0};

// The MCU commands shared by the F family; the model's own operations hold their defaults until
// the model driver exists.
static const FpInterf kBrenloeHSFpInterf = {
    InterruptIsrStub,         // 0 InterruptIsr
    FpExecCmdStub,            // 1 FpExecCmd
    FpMcuReadReg,             // 2 FpReadReg
    FpMcuWriteReg,            // 3 FpWriteReg
    FpMcuResetFingerPrint,    // 4 FpResetFingerPrint
    GetChipIdStub,            // 5 GetChipId
    FpGetChipConfigStub,      // 6 FpGetChipConfig
    FpMcuDownloadChipConfig,  // 7 FpDownloadChipConfig
    FpMcuGetOtp,              // 8 FpGetOtp
    FpCheckOtpStub,           // 9 FpCheckOtp
    FpGetFdtInitParamStub,    // 10 FpGetFdtInitParam
    FpGetOtpDetailsStub,      // 11 FpGetOtpDetails
    FpGetImageStub,           // 12 FpGetImage
    FpGetImageSampleSizeStub, // 13 FpGetImageSampleSize
    FpConvertImageSample,     // 14 FpConvertImageSample
    FpGetFdtManualBaseStub,   // 15 FpGetFdtManualBase
    FpGetNavBaseStub,         // 16 FpGetNavBase
    FpGetFdtDeltaStub,        // 17 FpGetFdtDelta
    FpCalcFdtUpBaseStub,      // 18 FpCalcFdtUpBase
    FpCalcFdtDownBaseStub,    // 19 FpCalcFdtDownBase
    FpSwitchToFdtDownStub,    // 20 FpSwitchToFdtDown
    FpSwitchToFdtUpStub,      // 21 FpSwitchToFdtUp
    FpMcuSwitchToFFMode,      // 22 FpSwitchToFFMode
    FpMcuSwitchToIdleMode,    // 23 FpSwitchToIdleMode
    FpMcuSwitchToSleepMode,   // 24 FpSwitchToSleepMode
    FpGetRegDacStub,          // 25 FpGetRegDac
    FpSetRegDacStub,          // 26 FpSetRegDac
    FpGetDacByPurposeStub,    // 27 FpGetDacByPurpose
    FpGetImageForMP,          // 28 FpGetImageForMP
};

static const Parser kBrenloeHSParser = {FpParseImage, FpParseNavStub, FpParseIntStub};

const FingerPrint gBrenloeHS = {
    FpCreatePlainContext, FpFreePlainContext,  FpSetEventCallbacks, FpGetIoHub,
    &kBrenloeHSProperty,  &kBrenloeHSFpInterf, &kBrenloeHSParser,   &DefaultIo.io,
};
