// The capture-side operations the F-family models behind the companion MCU share: one image, the
// plain image of the factory test, a manual finger-detect base, and the navigation base cut out of
// an image.
#pragma once

#include "driver/DIRO/FingerPrint/FpImpl.h"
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
