// The HuHv chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHuHv.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/IoStub.h"

// The model's context extends the common one; until its driver exists it has the defaults.
static const Property kTarselHuHvProperty = {14, 2, 2, "NV7490", 0x220F, 80, 64, 25, 64, 16, 64, 0};

// The MCU commands shared by the F family; the model's own operations hold their defaults until
// the model driver exists.
static const FpInterf kTarselHuHvFpInterf = {
    InterruptIsrStub,        // 0 InterruptIsr
    FpExecCmdStub,           // 1 FpExecCmd
    FpMcuReadReg,            // 2 FpReadReg
    FpMcuWriteReg,           // 3 FpWriteReg
    FpMcuResetFingerPrint,   // 4 FpResetFingerPrint
    TarselGetChipId,         // 5 GetChipId
    FpGetChipConfigStub,     // 6 FpGetChipConfig
    FpMcuDownloadChipConfig, // 7 FpDownloadChipConfig
    FpMcuGetOtp,             // 8 FpGetOtp
    FpCheckOtpStub,          // 9 FpCheckOtp
    FpGetFdtInitParamStub,   // 10 FpGetFdtInitParam
    FpGetOtpDetailsStub,     // 11 FpGetOtpDetails
    FpGetImageStub,          // 12 FpGetImage
    FpGetImageSampleSize,    // 13 FpGetImageSampleSize
    FpConvertImageSample,    // 14 FpConvertImageSample
    FpGetFdtManualBaseStub,  // 15 FpGetFdtManualBase
    FpGetNavBaseStub,        // 16 FpGetNavBase
    FpGetFdtDeltaStub,       // 17 FpGetFdtDelta
    FpCalcFdtUpBaseStub,     // 18 FpCalcFdtUpBase
    FpCalcFdtDownBaseStub,   // 19 FpCalcFdtDownBase
    FpSwitchToFdtDownStub,   // 20 FpSwitchToFdtDown
    FpSwitchToFdtUpStub,     // 21 FpSwitchToFdtUp
    FpMcuSwitchToFFMode,     // 22 FpSwitchToFFMode
    FpMcuSwitchToIdleMode,   // 23 FpSwitchToIdleMode
    FpMcuSwitchToSleepMode,  // 24 FpSwitchToSleepMode
    FpGetRegDacStub,         // 25 FpGetRegDac
    FpSetRegDacStub,         // 26 FpSetRegDac
    FpGetDacByPurposeStub,   // 27 FpGetDacByPurpose
    FpGetImageForMP,         // 28 FpGetImageForMP
};

static const Parser kTarselHuHvParser = {FpParseImage, FpParseNavStub, FpParseIntStub};

const FingerPrint gTarselHuHv = {
    FpCreateContextStub,  FpFreeContextStub,    FpSetEventCallbacks, FpGetIoHub,
    &kTarselHuHvProperty, &kTarselHuHvFpInterf, &kTarselHuHvParser,  &DefaultIo.io,
};
