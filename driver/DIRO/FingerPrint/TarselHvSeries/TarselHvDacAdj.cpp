// HV DAC adjustment.
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvDacAdj.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/Log.h"

// Steers the high DAC from frame to frame so that the mean level of a pressed image stays inside a
// window. HVDacDynamicAdjustArgInit must succeed first: it sets the limits, the DAC range and the
// signal change per DAC unit. HVDefaultDacDynamicAdjust then picks one of two ways by adjust type.
// The positive one compares image and base and writes the caller's DAC; the reverse one works on
// image blocks and leaves its result in the shared argument, where HVDacDynamicGetAdjustArg copies
// it out. Counters live in two globals without a lock, so calls must not overlap.
DacDynamicAdjustArg g_dynamic_dac_adjust_arg;
// Frame counts and the adjusting flag of the positive type, kept between calls; the reverse type
// counts in the argument above.
TxPositiveAdjustState g_tx_positive_adjust;

namespace {

// Nine bits: values from 0 to 511.
constexpr UINT16 kDacMask = 0x1FF;
constexpr INT32 kWhiteLevel = 3800;    // a pixel above it is near saturation
constexpr UINT16 kCountLimit = 3;      // frames out of the window before an adjustment starts
constexpr UINT16 kMaxStep = 300;       // the largest signal distance one step covers
constexpr UINT32 kPressBlock = 8;      // type 2 works in blocks of 8 x 8 pixels
constexpr UINT32 kPressMaxBlocks = 22; // of each dimension
constexpr INT32 kPressMaxLevel = 4095;

// States of the reverse type. kUpperAdjust answers a mean that is too low by lowering the DAC,
// kLowerAdjust one that is too high by raising it.
enum : UINT32 { kNoAdjust = 0, kUpperAdjust = 1, kLowerAdjust = 2 };

void ParamsErr()
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "params err");
}

// The signal change per DAC unit of a chip type, or 0 for a type without one.
double FactorPerTcode(UINT32 chipType)
{
    switch (chipType) {
    case 22:
    case 24:
    case 25:
    case 26:
    case 27:
    case 30:
    case 34:
        return 0.283;
    case 28:
    case 29:
        return 0.326;
    // Zero marks a type as unsupported; HVDacDynamicAdjustArgInit tests for it and refuses before
    // it touches the shared argument.
    default:
        return 0.0;
    }
}

// A signal distance in DAC units, truncated toward zero.
INT32 DacUnits(INT32 distance, float factor)
{
    // The factor must not be zero. With 2.83 a distance of 300 is 106 units, and a distance of 2
    // is none.
    return static_cast<INT32>(static_cast<float>(distance) / factor);
}

INT16 Clamp16(INT32 value, INT32 low, INT32 high)
{
    return static_cast<INT16>(std::clamp(value, low, high));
}

// Splits the base-minus-image differences into white (above 3800) and the rest, and derives the
// white threshold from the two means; negCount counts the pixels above their base.
void CalulateWhiteThr(const UINT16* image, const UINT16* base, UINT32 rows, UINT32 columns, INT32* whiteThr,
                      UINT32* negCount)
{
    if (image == nullptr || base == nullptr || whiteThr == nullptr || negCount == nullptr) {
        ParamsErr();
        return;
    }
    INT64 highSum = 0, lowSum = 0;
    UINT32 highCount = 0, lowCount = 0;
    for (UINT32 i = 0; i < rows * columns; ++i) {
        const INT32 d = static_cast<INT32>(base[i]) - image[i];
        if (d > kWhiteLevel) {
            highSum += d;
            ++highCount;
        } else {
            lowSum += d;
            ++lowCount;
        }
        if (d < 0) ++*negCount;
    }
    // Without a difference above 3800, whiteThr keeps the caller's 0, which
    // TxPositiveDacDynamicAdjust takes as no threshold.
    if (highCount == 0) return;
    const INT64 highMean = highSum / highCount;
    // Means of 4000 and 400 give a threshold of 3800 - 3600 / 4 = 2900.
    const INT64 lowMean = lowCount != 0 ? lowSum / lowCount : 0;
    *whiteThr = static_cast<INT32>(kWhiteLevel - (highMean - lowMean) / 4);
}

// Moves cur one step toward the window: up (the mean is above the upper target line) or down.
INT16 PositiveStep(const DacDynamicAdjustArg& arg, INT16 cur, UINT32 mean, bool up)
{
    // The caller asks for up only with a mean above the upper line and for down only with one
    // below the lower line, so the unsigned difference does not wrap.
    UINT16 step = static_cast<UINT16>(up ? mean - arg.upper_target_line : arg.lower_target_line - mean);
    if (step > kMaxStep) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "temp_middle = 300");
        step = kMaxStep;
    }
    // At least one unit, or a distance below the factor would not move the DAC. With a factor of
    // 2.83, a mean of 3100 is 400 above the line at 2700, is cut to 300 and gives 106 units.
    const INT32 units = std::max(DacUnits(step, arg.dac_factor), 1);
    if (up) return static_cast<INT16>(cur + units > arg.max_dac ? arg.max_dac : cur + units);
    return static_cast<INT16>(cur < arg.min_dac + units ? arg.min_dac : cur - units);
}

// Takes the mean of the inner pixels that are not white and moves the DAC by at most one step a
// frame. A move begins after three frames outside the adjust limits and goes on inside them until
// the mean reaches the target lines, so a mean hovering around one limit does not start and stop
// it.
void TxPositiveDacDynamicAdjust(const UINT16* image, const UINT16* base, UINT16 rows, UINT16 columns,
                                UINT16* dac, UINT16 defaultDac)
{
    DacDynamicAdjustArg& arg = g_dynamic_dac_adjust_arg;
    TxPositiveAdjustState& s = g_tx_positive_adjust;
    // Fewer than three rows or columns leave no inner pixels, and the ratios below would have no
    // valid divisor.
    if (rows < 3 || columns < 3) {
        ParamsErr();
        return;
    }
    arg.hv_dac_data_h_otp = defaultDac;
    INT16 cur = static_cast<INT16>(*dac & kDacMask);
    INT32 whiteThr = 0;
    UINT32 negCount = 0;
    CalulateWhiteThr(image, base, rows, columns, &whiteThr, &negCount);

    const UINT64 pixels = UINT64{rows} * columns;
    // Tests for more than a tenth without dividing: of 9504 pixels, 951 are enough and 950 are
    // not.
    const bool manyAboveBase = UINT64{negCount} * 10 > pixels;
    UINT64 sum = 0;
    UINT32 nonzero = 0, used = 0;
    for (UINT32 r = 1; r + 1 < rows; ++r)
        for (UINT32 c = 1; c + 1 < columns; ++c) {
            const UINT32 at = r * columns + c;
            const INT32 px = image[at];
            if (px != 0) ++nonzero;
            // A pixel above 3800 counts as white in three cases: it lies less than whiteThr below
            // its base, no threshold was found, or many pixels exceed their base and it does too.
            const INT32 d = static_cast<INT32>(base[at]) - px;
            const bool white =
                px > kWhiteLevel && (d < whiteThr || whiteThr == 0 || (manyAboveBase && px > base[at]));
            if (white) continue;
            sum += static_cast<UINT32>(px);
            ++used;
        }
    const double inner = static_cast<double>(rows - 2) * (columns - 2);
    const double nonzeroRatio = nonzero / inner;
    const double usedRatio = used / inner;
    // If all inner pixels are white the mean is 0, but the ratio test that follows then holds the
    // DAC, so this 0 starts no move.
    const UINT32 mean = used != 0 ? static_cast<UINT32>(sum / used) : 0;
    arg.press_mean = static_cast<INT16>(mean);

    // Whether the mean moves the DAC, and which way.
    enum { kStay, kUp, kDown } move = kStay;
    if (nonzeroRatio > 0.95 && usedRatio <= 0.4) {
        move = kStay; // mostly white: the mean says nothing
    } else if (mean > arg.upper_adjust_limit) {
        // A short run on the low side is forgotten; after a full one, a move in the other
        // direction may be under way, and it ends here.
        if (s.low_count < kCountLimit)
            s.low_count = 0;
        else
            s.adjusting = 0;
        if (s.high_count < kCountLimit) ++s.high_count;
        if (s.high_count >= kCountLimit) {
            s.low_count = 0;
            s.adjusting = 1;
            move = kUp;
        }
    } else if (mean < arg.lower_adjust_limit) {
        if (s.high_count < kCountLimit)
            s.high_count = 0;
        else
            s.adjusting = 0;
        if (s.low_count < kCountLimit) ++s.low_count;
        if (s.low_count >= kCountLimit) {
            s.high_count = 0;
            s.adjusting = 1;
            move = kDown;
        }
    } else if (s.adjusting == 1) {
        // Within the limits a move goes on only as far as the target lines: one begun above 3000
        // ends at 2700.
        if (mean > arg.upper_target_line) {
            move = kUp;
        } else if (mean < arg.lower_target_line) {
            move = kDown;
        } else {
            s.adjusting = 0;
            s.high_count = 0;
            s.low_count = 0;
        }
    } else {
        // One frame within the limits wipes out a run that has not reached three.
        if (s.high_count < kCountLimit) s.high_count = 0;
        if (s.low_count < kCountLimit) s.low_count = 0;
    }
    if (move != kStay) cur = PositiveStep(arg, cur, mean, move == kUp);
    *dac = static_cast<UINT16>(cur & kDacMask);
    arg.dac_data_h_dynamic = static_cast<INT16>(*dac);
}

// The press mean of a type-2 image: blocks are told near or far by how their extremes differ from
// all others, and the pixels above the image mean of the larger group give the level. 1 when that
// level is outside 0..4095.
UINT32 CalulatePressMean(DacDynamicAdjustArg* arg)
{
    if (arg == nullptr || arg->image_data == nullptr) {
        ParamsErr();
        return 1;
    }
    const UINT16* image = arg->image_data;
    const UINT32 rows = arg->row, columns = arg->col;
    // 108 rows give 13 blocks, and the 4 rows left over belong to none. The cap of 22 also keeps
    // the block index inside the arrays declared below.
    const UINT32 blockRows = std::min(rows / kPressBlock, kPressMaxBlocks);
    const UINT32 blockCols = std::min(columns / kPressBlock, kPressMaxBlocks);
    const UINT32 blocks = blockRows * blockCols;
    INT32 minOf[kPressMaxBlocks * kPressMaxBlocks], maxOf[kPressMaxBlocks * kPressMaxBlocks];
    INT64 dist[kPressMaxBlocks * kPressMaxBlocks];
    for (UINT32 b = 0; b < blocks; ++b) {
        minOf[b] = 10000;
        maxOf[b] = 0;
        const UINT32 r0 = b / blockCols * kPressBlock, c0 = b % blockCols * kPressBlock;
        for (UINT32 r = r0; r < r0 + kPressBlock; ++r)
            for (UINT32 c = c0; c < c0 + kPressBlock; ++c) {
                if (r == 0 || c == 0 || r + 1 == rows || c + 1 == columns) continue;
                minOf[b] = std::min<INT32>(minOf[b], image[r * columns + c]);
                maxOf[b] = std::max<INT32>(maxOf[b], image[r * columns + c]);
            }
    }
    UINT64 nonzeroSum = 0;
    UINT32 nonzero = 0;
    for (UINT32 i = 0; i < rows * columns; ++i)
        if (image[i] != 0) {
            nonzeroSum += image[i];
            ++nonzero;
        }
    const INT64 meanAll = nonzero != 0 ? static_cast<INT64>(nonzeroSum / nonzero) : 0;

    INT64 maxDist = 0, minDist = 0;
    for (UINT32 b = 0; b < blocks; ++b) {
        dist[b] = 0;
        for (UINT32 o = 0; o < blocks; ++o) {
            // Dividing by 32 first makes small differences count as none: 31 adds 0, while 320
            // adds 10 x 10 = 100.
            const INT64 dMax = (maxOf[o] - maxOf[b]) / 32, dMin = (minOf[o] - minOf[b]) / 32;
            dist[b] += dMax * dMax + dMin * dMin;
        }
        maxDist = b == 0 ? dist[b] : std::max(maxDist, dist[b]);
        minDist = b == 0 ? dist[b] : std::min(minDist, dist[b]);
    }
    // Blocks above the midpoint of the smallest and largest distance count as far; if all
    // distances are equal, all blocks are near.
    const INT64 mid = (maxDist + minDist) / 2;

    INT64 nearSum = 0, farSum = 0;
    UINT32 nearCount = 0, farCount = 0;
    for (UINT32 b = 0; b < blocks; ++b) {
        const UINT32 r0 = b / blockCols * kPressBlock, c0 = b % blockCols * kPressBlock;
        for (UINT32 r = r0; r < r0 + kPressBlock; ++r)
            for (UINT32 c = c0; c < c0 + kPressBlock; ++c) {
                const INT64 px = image[r * columns + c];
                if (px <= meanAll) continue;
                if (dist[b] > mid) {
                    farSum += px;
                    ++farCount;
                } else {
                    nearSum += px;
                    ++nearCount;
                }
            }
    }
    // Equal counts go to the far group. A uniform image has no pixel above its own mean, so both
    // counts are 0 and so is the level.
    const INT64 press = farCount < nearCount ? (nearCount != 0 ? nearSum / nearCount : 0)
                                             : (farCount != 0 ? farSum / farCount : 0);
    arg->press_mean = static_cast<INT16>(press);
    // press_mean is stored even when 1 is returned; the caller then leaves the DAC alone.
    return press < 0 || press > kPressMaxLevel ? 1 : 0;
}

void JudgeStartAdjust(DacDynamicAdjustArg* arg)
{
    if (arg == nullptr) {
        ParamsErr();
        return;
    }
    // The reverse type's limits are crossed: the upper count follows means below 1000, the lower
    // count means above 3300. A frame that does not meet the test resets the count, so the frames
    // must come in a row.
    arg->upper_count =
        arg->press_mean < arg->upper_adjust_limit ? static_cast<UINT16>(arg->upper_count + 1) : 0;
    arg->lower_count =
        arg->press_mean > arg->lower_adjust_limit ? static_cast<UINT16>(arg->lower_count + 1) : 0;
    // start_adjust is set here but not cleared: JudgeAdjustTarget ends the move, so it outlasts
    // the frames that began it.
    if (arg->lower_count >= arg->lower_count_limit)
        arg->start_adjust = kLowerAdjust;
    else if (arg->upper_count >= arg->upper_count_limit)
        arg->start_adjust = kUpperAdjust;
}

void JudgeAdjustTarget(DacDynamicAdjustArg* arg)
{
    if (arg == nullptr) {
        ParamsErr();
        return;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "start_adjust = 0x%x, press_mean = 0x%x.", arg->start_adjust, arg->press_mean);
    LOG_PRINT(LOG_LEVEL_DEBUG, "lower_target_line = 0x%x, upper_target_line = 0x%x.", arg->lower_target_line,
              arg->upper_target_line);
    // A move begun above 3300 ends at 3000 or below, one begun below 1000 ends at 1300 or above.
    // Clearing the count makes a new move wait for fresh frames.
    if (arg->start_adjust == kLowerAdjust && arg->press_mean <= arg->lower_target_line) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "start_adjust = LOWER_ADJUST");
        arg->lower_count = 0;
        arg->start_adjust = kNoAdjust;
    } else if (arg->start_adjust == kUpperAdjust && arg->press_mean >= arg->upper_target_line) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "start_adjust = UPPER_ADJUST");
        arg->upper_count = 0;
        arg->start_adjust = kNoAdjust;
    }
}

void DacAdjustOneStep(DacDynamicAdjustArg* arg)
{
    if (arg == nullptr) {
        ParamsErr();
        return;
    }
    if (arg->start_adjust != kUpperAdjust && arg->start_adjust != kLowerAdjust) return;
    const auto diff =
        static_cast<INT16>(arg->start_adjust == kUpperAdjust ? arg->upper_target_line - arg->press_mean
                                                             : arg->press_mean - arg->lower_target_line);
    if (diff / 3 < 0) return;
    INT32 range = diff;
    // Whole-number division lets 301 and 302 through as they are; from 303 on the range is cut to
    // 300.
    if (diff / 3 > 100) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "AdjustRange == 300");
        range = kMaxStep;
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "AdjustRange = AdjustMaxRange");
    }
    const INT32 adcRange = DacUnits(range, arg->dac_factor);
    LOG_PRINT(LOG_LEVEL_DEBUG, "AdcRange = 0x%x.", adcRange);
    if (arg->start_adjust == kLowerAdjust) {
        arg->dac_data_h_dynamic = static_cast<INT16>(arg->dac_data_h_dynamic + adcRange);
        LOG_PRINT(LOG_LEVEL_DEBUG, "LOWER_ADJUST, pDacDynamicAdjustArg->dac_data_h_dynamic = 0x%x.",
                  arg->dac_data_h_dynamic);
    } else {
        arg->dac_data_h_dynamic = static_cast<INT16>(arg->dac_data_h_dynamic - adcRange);
        LOG_PRINT(LOG_LEVEL_DEBUG, "UPPER_ADJUST, pDacDynamicAdjustArg->dac_data_h_dynamic = 0x%x.",
                  arg->dac_data_h_dynamic);
    }
    // std::max keeps the upper bound from falling below the lower one, which std::clamp does not
    // allow.
    arg->dac_data_h_dynamic =
        Clamp16(arg->dac_data_h_dynamic, arg->min_dac, std::max(arg->min_dac, arg->max_dac));
    LOG_PRINT(LOG_LEVEL_DEBUG, "Last----pDacDynamicAdjustArg->dac_data_h_dynamic = 0x%x.",
              arg->dac_data_h_dynamic);
}

void HVDacAdjustNotSaturation(DacDynamicAdjustArg* arg)
{
    if (arg == nullptr) {
        ParamsErr();
        return;
    }
    // The order matters: the count may start a move, the target test may end it, and only a move
    // still running makes a step.
    JudgeStartAdjust(arg);
    JudgeAdjustTarget(arg);
    DacAdjustOneStep(arg);
}

// Used after a jump to a fixed DAC: the earlier frames say nothing about the new level, so
// counting starts over.
void ResetReverseCounts(DacDynamicAdjustArg* arg)
{
    arg->upper_count = 0;
    arg->lower_count = 0;
    arg->start_adjust = kNoAdjust;
}

void HVDacAdjustSaturation(DacDynamicAdjustArg* arg)
{
    if (arg == nullptr) {
        ParamsErr();
        return;
    }
    // The caller comes here with a mean up to 400 or from 3600, so above 400 means the high case:
    // the DAC returns to its OTP value at once.
    if (arg->press_mean > arg->sat_low_line) {
        arg->dac_data_h_dynamic = static_cast<INT16>(arg->hv_dac_data_h_otp);
        ResetReverseCounts(arg);
        return;
    }
    // With a factor of 2.83 the 600 are 212 units, so an OTP DAC of 300 drops to 88 in one jump.
    // If the DAC is there or lower already, the stepwise way takes over.
    INT32 lowered = arg->hv_dac_data_h_otp - DacUnits(arg->sat_dac_range, arg->dac_factor);
    if (lowered < 0) lowered = 0;
    if (arg->dac_data_h_dynamic > lowered) {
        arg->dac_data_h_dynamic = static_cast<INT16>(lowered);
        ResetReverseCounts(arg);
    } else {
        HVDacAdjustNotSaturation(arg);
    }
}

void TxHV10VReverseDacDynamicAdjust(DacDynamicAdjustArg* arg, const UINT16* image)
{
    if (arg == nullptr || image == nullptr || arg->row < kPressBlock || arg->col < kPressBlock) {
        ParamsErr();
        return;
    }
    // Rows and columns come from the init call, so the image must have that size. The pointer
    // stays in the argument after return and is good only while the frame lives.
    arg->image_data = image;
    if (CalulatePressMean(arg) == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "start to adjust dac");
        if (arg->press_mean > arg->sat_low_line && arg->press_mean < arg->sat_high_line) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "call  HVDacAdjustNotSaturation");
            HVDacAdjustNotSaturation(arg);
        } else {
            LOG_PRINT(LOG_LEVEL_DEBUG, "call  HVDacAdjustSaturation");
            HVDacAdjustSaturation(arg);
        }
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "press_mean=%d dac_data_h_dynamic = 0x%x,  max_dac = 0x%x min_dac = 0x%x.",
              arg->press_mean, arg->dac_data_h_dynamic, arg->max_dac, arg->min_dac);
}

} // namespace

void HVDacDynamicAdjustArgInit(const DacDynamicAdjustInitParam* param)
{
    if (param == nullptr || param->row == 0 || param->col == 0 || param->hv_tcode_data_otp == 0) {
        ParamsErr();
        return;
    }
    // A chip type without a factor would leave a step dividing by an unset one.
    const double perTcode = FactorPerTcode(param->chip_type);
    if (perTcode == 0.0) {
        ParamsErr();
        return;
    }
    DacDynamicAdjustArg& arg = g_dynamic_dac_adjust_arg;
    arg.chip_type = param->chip_type;
    arg.row = param->row;
    arg.col = param->col;
    arg.hv_tcode_data_otp = param->hv_tcode_data_otp;
    arg.hv_dac_data_h_otp = param->hv_dac_data_h_otp;
    arg.dac_adjust_type = param->dac_adjust_type;
    LOG_PRINT(LOG_LEVEL_INFO, "hv_tcode_data_otp = 0x%x, hv_dac_data_h_otp = 0x%x, dac_data_h_dynamic = 0x%x",
              arg.hv_tcode_data_otp, arg.hv_dac_data_h_otp, arg.dac_data_h_dynamic);
    arg.dac_factor = static_cast<float>(perTcode * param->hv_tcode_data_otp);
    arg.dac_data_h_dynamic = static_cast<INT16>(arg.hv_dac_data_h_otp);
    if (arg.dac_adjust_type == DAC_ADJUST_TYPE_POSITIVE) {
        arg.upper_adjust_limit = 3000;
        arg.lower_adjust_limit = 800;
        arg.upper_target_line = 2700;
        arg.lower_target_line = 1100;
        arg.middle_line = 1900;
        arg.min_dac_range = 300;
        arg.max_dac_range = 800;
    } else if (arg.dac_adjust_type == DAC_ADJUST_TYPE_REVERSE) {
        // The reverse type reads these the other way round: upper marks the low end at 1000, lower
        // the high end at 3300.
        arg.upper_adjust_limit = 1000;
        arg.lower_adjust_limit = 3300;
        arg.upper_target_line = 1300;
        arg.lower_target_line = 3000;
        arg.min_dac_range = 1600;
        arg.max_dac_range = 100;
    }
    arg.sat_low_line = 400;
    arg.sat_high_line = 3600;
    arg.sat_dac_range = 600;
    arg.press_ratio = 0.0f;

    // For the positive type with a factor of 2.83 and an OTP DAC of 200, min_dac is 200 - 106 - 1
    // = 93 and max_dac 200 + 282 + 1 = 483 before its cap.
    arg.min_dac = static_cast<INT16>(arg.hv_dac_data_h_otp -
                                     static_cast<UINT16>(DacUnits(arg.min_dac_range, arg.dac_factor)) - 1);
    LOG_PRINT(LOG_LEVEL_DEBUG, "g_dynamic_dac_adjust_arg.min_dac = 0x%x.", arg.min_dac);
    if (arg.min_dac < 0) arg.min_dac = 0;
    const INT32 maxDac = arg.hv_dac_data_h_otp + DacUnits(arg.max_dac_range, arg.dac_factor) + 1;
    arg.max_dac = static_cast<INT16>(std::min(maxDac, DAC_ADJUST_MAX_DAC));
    arg.upper_count_limit = kCountLimit;
    arg.lower_count_limit = kCountLimit;
    arg.start_adjust = kNoAdjust;
    arg.press_mean = 0;
    LOG_PRINT(LOG_LEVEL_DEBUG, "%s", DAC_ADJUST_VERSION);
}

void HVDacDynamicGetAdjustArg(DacDynamicAdjustArg* out)
{
    if (out == nullptr) {
        ParamsErr();
        return;
    }
    std::memcpy(out, &g_dynamic_dac_adjust_arg, sizeof(*out));
}

BOOL HVDacDynamicAdjustReady()
{
    // Both parts are needed: an init call with another adjust type still sets a factor, but no
    // limits to go with it.
    const UINT32 type = g_dynamic_dac_adjust_arg.dac_adjust_type;
    return (type == DAC_ADJUST_TYPE_POSITIVE || type == DAC_ADJUST_TYPE_REVERSE) &&
                   g_dynamic_dac_adjust_arg.dac_factor > 0.0f
               ? TRUE
               : FALSE;
}

void HVDefaultDacDynamicAdjust(const UINT16* image, const UINT16* baseImage, UINT16 rows, UINT16 columns,
                               UINT16* dac, UINT16 defaultDac)
{
    DacDynamicAdjustArg& arg = g_dynamic_dac_adjust_arg;
    if (image == nullptr || baseImage == nullptr || dac == nullptr || !HVDacDynamicAdjustReady()) {
        ParamsErr();
        return;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "dac_adjust_type = 0x%x, chip_type = %d, start_adjust = 0x%x",
              arg.dac_adjust_type, arg.chip_type, arg.start_adjust);
    // The reverse branch takes neither the base nor the given size and does not write dac: its
    // result has to be read from dac_data_h_dynamic.
    if (arg.dac_adjust_type == DAC_ADJUST_TYPE_POSITIVE)
        TxPositiveDacDynamicAdjust(image, baseImage, rows, columns, dac, defaultDac);
    else
        TxHV10VReverseDacDynamicAdjust(&arg, image);
    LOG_PRINT(LOG_LEVEL_DEBUG,
              "press_mean = %d min_dac = 0x%x hv_dac_data_h_otp = 0x%x max_dac = 0x%x cur_dac = 0x%x",
              arg.press_mean, arg.min_dac, arg.hv_dac_data_h_otp, arg.max_dac, arg.dac_data_h_dynamic);
}

UINT16 dynamic_dac_adjust_find_min_dac(const UINT16 dacs[4])
{
    const UINT16 smallest = *std::min_element(dacs, dacs + 4);
    LOG_PRINT(LOG_LEVEL_DEBUG, "min_dac_h=0x%04x", smallest);
    return smallest;
}

void dynamic_dac_adjust_set_dacH(UINT16 newDac, UINT16 dacs[4])
{
    // Taken before the loop, which overwrites the set. All four move by the same amount and keep
    // their spacing: 100, 110, 120, 130 with a new DAC of 105 become 105, 115, 125, 135. Lowering
    // cannot pass below zero, as no entry is smaller than the minimum.
    const UINT16 smallest = dynamic_dac_adjust_find_min_dac(dacs);
    for (UINT32 i = 0; i < 4; ++i)
        dacs[i] = newDac >= smallest ? static_cast<UINT16>((dacs[i] + (newDac - smallest)) & kDacMask)
                                     : static_cast<UINT16>(dacs[i] - (smallest - newDac));
    LOG_PRINT(LOG_LEVEL_TRACE, "current dac value: 0x%x 0x%x 0x%x 0x%x", dacs[0], dacs[1], dacs[2], dacs[3]);
}
