// The HV DAC adjustment: frame by frame, the high DAC of an HV chip is moved so that the mean level
// of its images stays inside a window. Each step measures the image, counts how many consecutive
// frames fall outside the window and moves the DAC by a step derived from the distance to a target
// line and from a DAC factor (signal change per DAC unit, from the chip type and the OTP tcode),
// within limits set around the OTP DAC (never above 511).
//
// Two adjusters exist: type 1 (positive drive; compares each image with a base frame) and type 2
// (reverse drive; works on the image alone through a block-cluster press mean). The state is one
// process-wide record without a lock: callers run one step at a time.
#pragma once

#include <cstddef>

#include "platform/types.h"

#define DAC_ADJUST_TYPE_POSITIVE 1u
#define DAC_ADJUST_TYPE_REVERSE 2u
#define DAC_ADJUST_MAX_DAC 511
#define DAC_ADJUST_VERSION "dacAdjust_version_00.00.06"

struct DacDynamicAdjustInitParam {
    UINT32 chip_type; // 24 FnHv, 29 HuHv
    UINT16 row;
    UINT16 col;
    UINT16 hv_tcode_data_otp;
    UINT16 hv_dac_data_h_otp;
    UINT32 dac_adjust_type;
};
static_assert(sizeof(DacDynamicAdjustInitParam) == 16);
static_assert(offsetof(DacDynamicAdjustInitParam, hv_dac_data_h_otp) == 10 &&
              offsetof(DacDynamicAdjustInitParam, dac_adjust_type) == 12);

struct DacDynamicAdjustArg {
    const UINT16* image_data; // image of the current type-2 step
    UINT32 chip_type;
    UINT32 dac_adjust_type; // 0 until initialised
    UINT16 row;
    UINT16 col;
    INT16 dac_data_h_dynamic; // the current high DAC
    UINT16 hv_tcode_data_otp;
    UINT16 hv_dac_data_h_otp; // type 1 takes the caller's default DAC at every step
    UINT16 upper_adjust_limit;
    UINT16 lower_adjust_limit;
    UINT16 upper_target_line;
    UINT16 lower_target_line;
    UINT16 middle_line;
    UINT16 sat_low_line;
    UINT16 sat_high_line;
    UINT16 sat_dac_range;
    UINT16 min_dac_range;
    UINT16 max_dac_range;
    INT16 max_dac;
    INT16 min_dac;
    UINT16 upper_count;
    UINT16 lower_count;
    UINT16 upper_count_limit;
    UINT16 lower_count_limit;
    float dac_factor;
    UINT32 start_adjust; // type 2: 0 none, 1 UPPER_ADJUST, 2 LOWER_ADJUST
    INT16 press_mean;
    float press_ratio;
};

extern DacDynamicAdjustArg g_dynamic_dac_adjust_arg;

// The type-1 adjuster's own counters, process-wide, untouched by the initialisation.
struct TxPositiveAdjustState {
    UINT16 adjusting;  // 1 while an adjustment runs
    UINT16 high_count; // consecutive frames above upper_adjust_limit (up to 3)
    UINT16 low_count;  // consecutive frames below lower_adjust_limit (up to 3)
};
extern TxPositiveAdjustState g_tx_positive_adjust;

// Initialises the state from the record. A NULL record, a zero row, column or tcode, or a chip
// type without a DAC factor ("params err") changes nothing: the state stays as it was.
void HVDacDynamicAdjustArgInit(const DacDynamicAdjustInitParam* param);
// Copies the whole state to `out`.
void HVDacDynamicGetAdjustArg(DacDynamicAdjustArg* out);
// TRUE once an initialisation took: a step can run.
BOOL HVDacDynamicAdjustReady();
// One step on rows x columns 16-bit pixels: type 1 writes the new DAC (9 bits) to *dac and the
// state; type 2 changes only the state's dac_data_h_dynamic. An uninitialised state, missing
// buffers or an image below the adjuster's smallest (3 x 3, type 2 8 x 8) change nothing.
void HVDefaultDacDynamicAdjust(const UINT16* image, const UINT16* baseImage, UINT16 rows, UINT16 columns,
                               UINT16* dac, UINT16 defaultDac);

// The smallest of four DAC words.
UINT16 dynamic_dac_adjust_find_min_dac(const UINT16 dacs[4]);
// Shifts the four words by newDac minus their smallest, so that the smallest becomes newDac; an
// upward shift keeps each word to 9 bits.
void dynamic_dac_adjust_set_dacH(UINT16 newDac, UINT16 dacs[4]);
