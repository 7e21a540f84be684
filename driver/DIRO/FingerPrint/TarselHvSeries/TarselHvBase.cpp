// HV-series image-base test.
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvBase.h"

#include "driver/Common/Log.h"

// Compares two image bases pixel by pixel, leaving out a border two pixels wide, and accepts them
// when their mean absolute difference is small.
#define TARSEL_HV_BASE_BORDER 2u

UINT8 is_img_base_valid(UINT8 rows, UINT8 columns, const UINT16* imageA, const UINT16* imageB,
                        UINT16 threshold)
{
    // More than four rows and columns are required so that the divisor below cannot be zero.
    if (imageA == nullptr || imageB == nullptr || rows <= 2 * TARSEL_HV_BASE_BORDER ||
        columns <= 2 * TARSEL_HV_BASE_BORDER) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return 0;
    }
    UINT64 sum = 0;
    for (UINT32 r = TARSEL_HV_BASE_BORDER; r + TARSEL_HV_BASE_BORDER < rows; ++r)
        for (UINT32 c = TARSEL_HV_BASE_BORDER; c + TARSEL_HV_BASE_BORDER < columns; ++c) {
            const INT32 d = static_cast<INT32>(imageA[r * columns + c]) - imageB[r * columns + c];
            sum += static_cast<UINT64>(d < 0 ? -d : d);
        }
    // Whole-number division: a true mean of 9.9 becomes 9 and still passes a threshold of 10.
    const UINT64 average =
        sum / (UINT64{rows - 2 * TARSEL_HV_BASE_BORDER} * (columns - 2 * TARSEL_HV_BASE_BORDER));
    const UINT8 result = average < threshold ? 1 : 0;
    LOG_PRINT(LOG_LEVEL_TRACE, "exit, ret= %d, avg = %d, image_th = %d", result, static_cast<INT32>(average),
              threshold);
    return result;
}
