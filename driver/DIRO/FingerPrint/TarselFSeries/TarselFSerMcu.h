// The capture-side operations the F-family models behind the companion MCU share: one image, the
// plain image of the factory test, a manual finger-detect base, and the navigation base cut out of
// an image.
#pragma once

#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"
#include "driver/DIRO/IoStub.h"
#include "platform/types.h"

#define TARSEL_FSER_MAX_BASE_SIZE 24u // the largest finger-detect base of the family

// FpInterf slot FpGetImage: `capacity` must hold the converted image (width x height x 2). The H
// model's command carries its four DACs (defaultDac, little-endian) after the 2-byte head.
BOOL TarselFSerMcuGetImage(FpContext* context, HvImageRequest* reserved, BYTE* buffer, UINT32 capacity);
// The same with the given four DACs in the command (NULL: the plain 2-byte command).
BOOL TarselFSerMcuGetImageWith(FpContext* context, const UINT16* dacs, BYTE* buffer, UINT32 capacity);
BOOL _HUGetImage(FpContext* context, BYTE* buffer, UINT32 capacity, UINT32 ackTimeout, UINT32 dataInTimeout);
// FpInterf slot FpGetImageForMP: the same image whatever the purpose.
BOOL TarselFSerGetImageForMP(FpContext* context, INT32 purpose, PVOID reserved, BYTE* buffer,
                             UINT32 capacity);

// FpInterf slot FpGetFdtManualBase. `base` (fdtBaseSize bytes, or size 0 for none) arms the
// measurement, each word as (w & 0xFF00) | 0x80; `raw` receives the measured base as the chip
// sent it, `converted` the same base in finger-down threshold form. Either output may be NULL; a
// given one must hold fdtBaseSize bytes.
BOOL TarselFSerMcuGetFdtManualBase(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* raw,
                                   UINT32 rawCapacity, BYTE* converted, UINT32 convertedCapacity);
// The same for the models whose command carries their four DACs (`dacs`; NULL for none).
BOOL TarselFSerMcuManualBaseWith(FpContext* context, const BYTE* base, UINT32 baseSize, BYTE* raw,
                                 UINT32 rawCapacity, BYTE* converted, UINT32 convertedCapacity,
                                 const UINT16* dacs);
// Arms finger-down (mode 1) or finger-up (mode 2) detection with the model's four DACs in the
// command (the models whose commands carry them).
BOOL TarselFSerMcuSwitchToFdtWith(FpContext* context, const UINT16* dacs, UINT32 mode, const BYTE* base,
                                  UINT32 size);

// Where a model's navigation base lies in its image: `rows` rows of `columns` pixels from
// (startRow, startColumn), taking every rowStep-th row of an image seen `width` pixels wide.
struct TarselFSerNavWindow {
    UINT16 width;
    UINT32 rows;
    UINT32 columns;
    UINT32 startRow;
    UINT32 startColumn;
    UINT32 rowStep;
};

// The FpGetNavBase operation of the F-family models: one image through the model's own FpGetImage,
// cut to the window by the trusted side (rows x columns x 2 bytes, plus what sealing adds, into
// `buffer`). The buffer is left as it was on failure.
BOOL TarselFSerGetNavBase(FpContext* context, BYTE* buffer, UINT32 capacity,
                          const TarselFSerNavWindow* window);
// The FpGetNavBase slot of a model, bound to its window at compile time.
template <const TarselFSerNavWindow* Window>
BOOL TarselFSerNavBaseSlot(FpContext* context, BYTE* buffer, UINT32 capacity)
{
    return TarselFSerGetNavBase(context, buffer, capacity, Window);
}

// What a descriptor behind the companion MCU takes from its model. The first slots name the
// model's description; a slot left out is the family's MCU path.
struct TarselMcuModelOps {
    decltype(FpInterf::FpGetChipConfig) getChipConfig;
    decltype(FpInterf::FpGetFdtInitParam) getFdtInitParam;
    decltype(FpInterf::FpGetNavBase) getNavBase;
    decltype(FpInterf::FpCheckOtp) checkOtp = TarselFSerCheckOtp;
    decltype(FpInterf::FpGetImage) getImage = TarselFSerMcuGetImage;
    decltype(FpInterf::FpGetImageSampleSize) getImageSampleSize = FpGetImageSampleSize;
    decltype(FpInterf::FpConvertImageSample) convertImageSample = FpConvertImageSample;
    decltype(FpInterf::FpGetFdtManualBase) getFdtManualBase = TarselFSerMcuGetFdtManualBase;
    decltype(FpInterf::FpSwitchToFdtDown) switchToFdtDown = FpMcuSwitchToFdtDown;
    decltype(FpInterf::FpSwitchToFdtUp) switchToFdtUp = FpMcuSwitchToFdtUp;
    decltype(FpInterf::FpGetRegDac) getRegDac = TarselGetRegDac;
    decltype(FpInterf::FpSetRegDac) setRegDac = TarselSetRegDac;
    decltype(FpInterf::FpGetImageForMP) getImageForMP = TarselFSerGetImageForMP;
};
// The operation table of a descriptor behind the companion MCU.
constexpr FpInterf TarselFSerMcuInterf(const TarselMcuModelOps& model)
{
    return {
        InterruptIsrStub,          // 0 InterruptIsr
        FpExecCmdStub,             // 1 FpExecCmd
        FpMcuReadReg,              // 2 FpReadReg
        FpMcuWriteReg,             // 3 FpWriteReg
        FpMcuResetFingerPrint,     // 4 FpResetFingerPrint
        TarselGetChipId,           // 5 GetChipId
        model.getChipConfig,       // 6 FpGetChipConfig
        FpMcuDownloadChipConfig,   // 7 FpDownloadChipConfig
        FpMcuGetOtp,               // 8 FpGetOtp
        model.checkOtp,            // 9 FpCheckOtp
        model.getFdtInitParam,     // 10 FpGetFdtInitParam
        TarselFSerGetOtpDetails,   // 11 FpGetOtpDetails
        model.getImage,            // 12 FpGetImage
        model.getImageSampleSize,  // 13 FpGetImageSampleSize
        model.convertImageSample,  // 14 FpConvertImageSample
        model.getFdtManualBase,    // 15 FpGetFdtManualBase
        model.getNavBase,          // 16 FpGetNavBase
        TarselFSerGetFdtDelta,     // 17 FpGetFdtDelta
        TarselFSerCalcFdtUpBase,   // 18 FpCalcFdtUpBase
        TarselFSerCalcFdtDownBase, // 19 FpCalcFdtDownBase
        model.switchToFdtDown,     // 20 FpSwitchToFdtDown
        model.switchToFdtUp,       // 21 FpSwitchToFdtUp
        FpMcuSwitchToFFMode,       // 22 FpSwitchToFFMode
        FpMcuSwitchToIdleMode,     // 23 FpSwitchToIdleMode
        FpMcuSwitchToSleepMode,    // 24 FpSwitchToSleepMode
        model.getRegDac,           // 25 FpGetRegDac
        model.setRegDac,           // 26 FpSetRegDac
        FpGetDacByPurposeStub,     // 27 FpGetDacByPurpose
        model.getImageForMP,       // 28 FpGetImageForMP
    };
}
