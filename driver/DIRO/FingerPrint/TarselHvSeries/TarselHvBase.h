// The image-base test of the HV series: whether a new image base is close enough to the one in
// use, by the mean absolute difference of their inner pixels.
#pragma once

#include "platform/types.h"

// 1 when the mean of |A - B| over rows 2 to rows - 3 and columns 2 to columns - 3 (16-bit pixels,
// columns a row) is below the threshold, else 0; threshold 0 always gives 0. A window of 4 rows
// or columns or fewer has no inner pixels and is refused (0, "invalid param"), as are NULL images.
UINT8 is_img_base_valid(UINT8 rows, UINT8 columns, const UINT16* imageA, const UINT16* imageB,
                        UINT16 threshold);
