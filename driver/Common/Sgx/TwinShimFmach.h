// Temporary: replaced by the TEE twins.
// The in-process twin of the navigation-base cut: rows x columns 16-bit pixels from (startRow,
// startColumn) of an image `width` pixels wide, every rowStep-th row, into the output. 0 on
// success.
#pragma once

#include "platform/types.h"

UINT32 NavBaseFromImageUnify(UINT16* image, UINT32 imageLength, UINT16 width, BYTE* output,
                             UINT32 outputLength, UINT32 rows, UINT32 columns, UINT32 startRow,
                             UINT32 startColumn, UINT32 rowStep);
