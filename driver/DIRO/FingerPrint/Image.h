// Raw-image restructuring: the chip's packed 12-bit frame payload (the sample without its CRC)
// into rows of 16-bit pixels, in the order of the chip's layout (`Property` typeIndex).
#pragma once

#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "platform/types.h"

#define IMAGE_RESULT_OK 0
#define IMAGE_RESULT_INVALID_PARAM static_cast<INT32>(0xFFEFFFFFu)
#define IMAGE_RESULT_NO_MEMORY static_cast<INT32>(0xFFEFFFFBu)

// Layout indexes.
#define IMAGE_LAYOUT_F 0u
#define IMAGE_LAYOUT_G 2u
#define IMAGE_LAYOUT_L 3u
#define IMAGE_LAYOUT_FN_HV 9u
#define IMAGE_LAYOUT_H 10u
#define IMAGE_LAYOUT_FN 11u
#define IMAGE_LAYOUT_HS 12u
#define IMAGE_LAYOUT_J 13u
#define IMAGE_LAYOUT_HU_HV 14u

// Bytes of one HS column unit, of which the first height x 3 / 2 hold the column.
#define IMAGE_HS_UNIT_BYTES 132u

// Six bytes b0..b5 hold four pixels: p0 = (b0 & 0x0F) << 8 | b1, p1 = b3 << 4 | b0 >> 4,
// p2 = (b5 & 0x0F) << 8 | b2, p3 = b4 << 4 | b5 >> 4. Only whole six-byte groups are read.
void UnpackImage12(const BYTE* packed, UINT16* pixels, UINT32 byteCount);

// The payload bytes the chip's layout takes, or 0 when the layout index has no layout.
UINT32 ImageRestructPayloadSize(const Property* property);

// Restructures the payload into FpGetImageSize bytes at `image`. 0 on success; 0xFFEFFFFF for a
// NULL argument, a layout index without a layout (the L model's: "no image layout", any other:
// "not implemented") or a payload of another size than the layout's; 0xFFEFFFFB when a work
// buffer cannot be had. The image is untouched on failure.
INT32 ImageRestructInterface(const Property* property, UINT16* image, const BYTE* payload,
                             UINT32 payloadSize);

// The G layout: one column of height pixels in each (height + 2) x 3 / 2-byte unit, the last two
// pixels of a column in a four-byte tail group; the result is column-major (width columns of
// height pixels). Plain mode: unit k is column k. Interleaved mode: the units come in pairs, two
// columns back to back in each double unit, and `order` says which image column unit k holds:
//   0: (k mod 2) x (width / 2) + k / 2;
//   1: k / 2 for an even k; for an odd k, with m = (k / 2) x step,
//      (m mod 4 + ((width - 1) / 4 - m / 4) x 4) / step;
//   2: the same as 1 counted from the far end (j = width - 1 - k), with the roles of even and
//      odd swapped.
// An order, or a step of 0 for orders 1 and 2, that puts a unit outside the image is refused
// before anything is written.
INT32 ImageRestructTarselG(const BYTE* payload, UINT16* out, const Property* property, UINT32 step,
                           INT32 interleaved, INT32 order);

// Copies rows x columns pixels: destination row r is the source from
// (startRow + r x rowStep) x sourceWidth + startColumn on. Nothing happens for a NULL buffer.
void ImageCrop(const UINT16* source, UINT16 sourceWidth, UINT16* destination, INT32 rows, INT32 columns,
               UINT32 startRow, INT32 startColumn, INT32 rowStep);
