// The image, finger-detect and manual-base commands of the HV-series chips through the companion
// MCU. Unlike the F family, their finger-detect and manual-base commands carry mode codes with bit
// 7 set (and, on HuHv, the four low DACs as a header), and the image command carries a mode byte,
// a row-select byte and the DAC words the caller chose; an image may be followed by one step of the
// dynamic DAC adjustment, whose result changes the DAC words of the next image.
//
// DAC words travel low byte first.
#pragma once

#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "platform/types.h"

#define HV_IMAGE_MODE_PLAIN 0x01u   // the capture with the transmit drive on
#define HV_IMAGE_MODE_REVERSE 0x81u // the capture with it off
#define HV_IMAGE_MODE_BIT6 0x40u
#define HV_IMAGE_MAX_DACS 4u
#define HV_REG_IMAGE_SETUP 0x022Cu // written before and after every image
#define HV_FDT_CODE_DOWN 0x8Cu
#define HV_FDT_CODE_UP 0x8Eu
#define HV_FDT_CODE_MANUAL 0x8Du
#define HV_FDT_CODE_MANUAL_PLAIN 0x0Du
#define HV_DAC_PURPOSE_OPEN_SHORT 1u // the DAC set of the factory open/short image
#define HV_DAC_PURPOSE_FLAT 2u       // the DAC set of the factory flat image

// The second argument of the HV FpGetImage, zero-filled by its creator. TarselHvSerMcuGetImage
// sets the select values and the DAC count for the model.
struct HvImageRequest {
    UINT32 plainMode;      // nonzero: mode byte 0x01; zero: 0x81
    UINT32 selectFirst;    // nonzero: row-select selectA; zero: selectB
    UINT32 adjustDac;      // nonzero: one dynamic DAC adjustment step on the captured image
    UINT32 modeBit6;       // nonzero: bit 6 of the mode byte set
    UINT8 selectA;         // FnHv 6, HuHv 3
    UINT8 selectB;         // FnHv 16, HuHv 1
    UINT8 dacCount;        // FnHv 1, HuHv 4; at most 4
    UINT16* dacWords;      // the adjustment writes its result back here
    const BYTE* baseImage; // what the adjustment compares the new image with
};

// FpInterf slot FpGetImage of both HV models: register 0x022C set up, the image into `buffer`
// (`size` must hold the model's image), the optional adjustment step, register 0x022C restored.
BOOL TarselHvSerMcuGetImage(FpContext* context, HvImageRequest* request, BYTE* buffer, UINT32 size);
// FpInterf slot FpGetImageForMP: a plain image with the DAC set of the purpose (1 or 2: the
// open/short set, row-select A; any other: the flat set, row-select B).
BOOL TarselHvSerMcuGetImageForMP(FpContext* context, INT32 purpose, PVOID baseImage, BYTE* buffer,
                                 UINT32 size);
// FpInterf slot FpGetFdtManualBase: `base` (baseSize 0 or the model's fdtBaseSize) arms the
// measurement as given; `out` (may be NULL) receives the measured base. plainCode (the last
// argument) 1 sends code 0x0D, 0 code 0x8D; HuHv adds its four low DACs as a header.
BOOL TarselHvSerMcuGetFdtManualBase(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* out,
                                    UINT32 outSize, BYTE* reserved, UINT32 plainCode);
// FpInterf slots FpSwitchToFdtDown and FpSwitchToFdtUp of HuHv: codes 0x8C and 0x8E with the four
// low DACs as a header, then the base when one is given.
BOOL HuHvSwitchToFdtDown(FpContext* context, const BYTE* base, UINT32 baseSize);
BOOL HuHvSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 baseSize);
// One dynamic DAC adjustment step on an image against its base (through the enclave or its twin)
// and its write-back: FnHv's first DAC word becomes the new DAC; HuHv's four words shift so that
// their smallest does. FALSE, the words unchanged, when the step fails.
BOOL TarselHvSerDynamicAdjustDac(FpContext* context, const BYTE* image, const BYTE* baseImage,
                                 UINT16* dacWords, UINT32 size);
