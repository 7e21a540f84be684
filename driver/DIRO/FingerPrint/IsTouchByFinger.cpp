// The finger-touch decision.
#include "driver/DIRO/FingerPrint/IsTouchByFinger.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/Log.h"

// Decides whether a sensor frame shows a finger by comparing it with a stored base frame, and
// whether that base may be refreshed. FdtInit turns the chip's parameters into thresholds and a
// block grid in one global state, and must run before a decision, which takes its frame size from
// there. The image and navigation entry points both run Decide, which gathers block statistics and
// pixel counts and picks a verdict. The base-status functions then merge two verdicts and compare
// them with the remembered one. Decide writes its statistics into the global state, so overlapping
// calls would mix their results.
FdtDecisionState gFdtDecisionState;
// Starts as finger, so the first void verdict after start-up does not yet allow a base update.
UINT32 gPreRet = FDT_RESULT_FINGER;

namespace {

// These defaults replace the caller's diff and tcode only when both are 0.
constexpr UINT16 kDefaultDiff = 21;
constexpr UINT16 kDefaultTcode = 128;
constexpr UINT32 kImageBlockSize = 8; // image blocks are 8 x 8 pixels
constexpr UINT32 kNavBlockHeight = 2; // navigation blocks are 2 x 8 pixels
constexpr UINT32 kBlockWidth = 8;
// The largest 12-bit value; a pixel that reaches it counts as saturated.
constexpr UINT16 kFullPixel = 4095;

// One row of the block geometry table. cols 0 matches any column count. The navigation grid has
// navBlockRows rows (its row starts come from the navigation rows) and takes its column starts
// from navColStarts.
struct FdtGeometry {
    UINT8 rows;
    UINT8 cols;
    UINT8 imageBlockRows, imageBlockCols;
    // Unused trailing entries are zero, which is also a valid start, so the block counts must
    // bound every read of the start arrays.
    UINT8 imageRowStarts[3];
    UINT8 imageColStarts[5];
    UINT8 navBlockRows, navBlockCols;
    UINT8 navColStarts[4];
    bool navRowLengthIsCols; // else the navigation row holds `rows` pixels
};

// In each row both grids have the same number of blocks (42 rows: 2 x 5 and 5 x 2). Decide relies
// on this, because it clears the statistics by the image grid's count even for a navigation frame.
constexpr FdtGeometry kGeometries[] = {
    {42, 0, 2, 5, {4, 30}, {12, 44, 76, 108, 140}, 5, 2, {4, 30}, true},
    {54, 0, 2, 5, {8, 38}, {12, 48, 84, 120, 156}, 5, 2, {8, 38}, false},
    {64, 176, 2, 5, {8, 48}, {12, 48, 84, 120, 156}, 5, 2, {8, 48}, false},
    {64, 120, 2, 5, {12, 44}, {8, 32, 56, 80, 104}, 5, 2, {12, 44}, false},
    {64, 80, 2, 3, {12, 44}, {4, 36, 68}, 3, 2, {12, 44}, false},
    {64, 64, 2, 2, {16, 40}, {16, 40}, 2, 2, {16, 40}, false},
    {80, 0, 3, 3, {4, 36, 68}, {4, 36, 68}, 3, 3, {4, 36, 68}, true},
    {88, 0, 3, 4, {8, 40, 72}, {8, 36, 64, 92}, 3, 4, {8, 36, 64, 92}, true},
    {112, 0, 3, 4, {8, 52, 96}, {8, 44, 80, 116}, 3, 4, {8, 44, 80, 116}, true},
};

// A 64-row sensor matches only with 176, 120, 80 or 64 columns; the other row counts accept any
// width. Returns null when nothing matches.
const FdtGeometry* FindGeometry(UINT8 rows, UINT8 cols)
{
    for (const FdtGeometry& g : kGeometries)
        if (g.rows == rows && (g.cols == 0 || g.cols == cols)) return &g;
    return nullptr;
}

// Row starts of the navigation blocks: spread over the n rows, the last block on the last two.
void SetNavRowStarts(FdtDecisionState& s, UINT8 blockRows, UINT8 n)
{
    // With n = 16, five blocks start at 0, 4, 8, 12 and 14, three at 0, 8 and 14, two at 0 and 14.
    // For n below 2 this wraps to 254 or 255, a start that BlockStatistics skips as outside the
    // frame.
    const UINT8 last = static_cast<UINT8>(n - 2);
    if (blockRows == 5) {
        const UINT8 starts[] = {0, static_cast<UINT8>(n >> 2), static_cast<UINT8>(n >> 1),
                                static_cast<UINT8>((3u * n) >> 2), last};
        std::memcpy(s.navRowStarts, starts, sizeof(starts));
    } else if (blockRows == 3) {
        const UINT8 starts[] = {0, static_cast<UINT8>(n >> 1), last};
        std::memcpy(s.navRowStarts, starts, sizeof(starts));
    } else {
        const UINT8 starts[] = {0, last};
        std::memcpy(s.navRowStarts, starts, sizeof(starts));
    }
}

// thr x factor as the decision compares it: in double precision, truncated toward zero.
INT64 Scaled(UINT32 threshold, double factor)
{
    // A threshold of 168 gives 235 for factor 1.4 (235.2) and 100 for factor 0.6 (100.8).
    return static_cast<INT64>(threshold * factor);
}

INT64 AbsDiff(UINT16 a, UINT16 b)
{
    return a > b ? a - b : b - a;
}

// Lets one routine serve both grids. The start pointers borrow the arrays of the global state and
// own nothing.
struct FrameView {
    UINT32 blockRows, blockCols, blockHeight, stride, frameRows;
    const UINT8* rowStarts;
    const UINT8* colStarts;
};

// Block statistics of one grid. A block that would reach past its frame (a geometry that does
// not fit the frame) is left with the cleared statistics.
void BlockStatistics(FdtDecisionState& s, const FrameView& v, const UINT16* image, const UINT16* base)
{
    const UINT32 pixels = v.blockHeight * kBlockWidth;
    for (UINT32 br = 0; br < v.blockRows; ++br) {
        for (UINT32 bc = 0; bc < v.blockCols; ++bc) {
            const UINT32 k = br * v.blockCols + bc;
            const UINT32 row0 = v.rowStarts[br], col0 = v.colStarts[bc];
            // Blocks are numbered row by row. A skipped block keeps zero means and variance, so it
            // adds to none of Decide's block tests.
            if (k >= FDT_MAX_BLOCKS || row0 + v.blockHeight > v.frameRows || col0 + kBlockWidth > v.stride)
                continue;
            UINT64 imageSum = 0, baseSum = 0, diffSum = 0;
            for (UINT32 i = 0; i < v.blockHeight; ++i)
                for (UINT32 j = 0; j < kBlockWidth; ++j) {
                    const UINT32 at = (row0 + i) * v.stride + col0 + j;
                    imageSum += image[at];
                    baseSum += base[at];
                    diffSum += static_cast<UINT64>(AbsDiff(image[at], base[at]));
                }
            s.imageMean[k] = static_cast<UINT32>(imageSum / pixels);
            s.baseMean[k] = static_cast<UINT32>(baseSum / pixels);
            s.diffMean[k] = static_cast<UINT32>(diffSum / pixels);
            UINT64 squares = 0;
            for (UINT32 i = 0; i < v.blockHeight; ++i)
                for (UINT32 j = 0; j < kBlockWidth; ++j) {
                    const UINT32 at = (row0 + i) * v.stride + col0 + j;
                    // The variance is that of the absolute differences around their truncated
                    // mean. A uniform shift between image and base therefore gives 0 however large
                    // it is, while an uneven pattern gives a high value.
                    const INT64 d = static_cast<INT64>(s.diffMean[k]) - AbsDiff(image[at], base[at]);
                    squares += static_cast<UINT64>(d * d);
                }
            s.diffVariance[k] = static_cast<UINT32>(std::min<UINT64>(squares / (pixels - 1), 0xFFFFFFFFu));
        }
    }
}

struct PixelCounts {
    INT64 baseAbove32 = 0, imageAbove32 = 0, baseAboveThr = 0, imageFull = 0, imageLow = 0, baseFull = 0,
          baseLow = 0, imageAbove100 = 0;
};

// The frames come without a length, so both must hold the full size that FdtInit set up for the
// mode. Mode 1 reads the navigation grid and thresholds, any other mode the image ones.
UINT32 Decide(UINT32 mode, const UINT16* image, const UINT16* base)
{
    FdtDecisionState& s = gFdtDecisionState;
    s.mode = mode;
    const bool nav = mode == 1;
    const UINT32 thrVar = nav ? s.navVarThreshold : s.imageVarThreshold;
    const UINT32 thrDiff = nav ? s.navDiffThreshold : s.imageDiffThreshold;
    const INT64 varHigh = Scaled(thrVar, 1.4);
    const INT64 diffHigh = Scaled(thrDiff, 1.4);
    const INT64 diffLow = Scaled(thrDiff, 0.6);

    // 1. Clear the statistics of every block of the image grid.
    const UINT32 imageBlocks = std::min<UINT32>(UINT32{s.imageBlockRows} * s.imageBlockCols, FDT_MAX_BLOCKS);
    // Must come before BlockStatistics, which leaves skipped blocks untouched; otherwise they
    // would keep values from the previous frame.
    for (UINT32 k = 0; k < imageBlocks; ++k)
        s.imageMean[k] = s.baseMean[k] = s.diffMean[k] = s.diffVariance[k] = 0;

    // 2-3. Block statistics.
    const FrameView view = nav ? FrameView{s.navBlockRows, s.navBlockCols, kNavBlockHeight, s.navRowLength,
                                           s.navRows,      s.navRowStarts, s.navColStarts}
                               : FrameView{s.imageBlockRows, s.imageBlockCols, kImageBlockSize, s.cols,
                                           s.rows,           s.imageRowStarts, s.imageColStarts};
    BlockStatistics(s, view, image, base);

    // 4. Over all blocks.
    const UINT32 blocks = std::min<UINT32>(view.blockRows * view.blockCols, FDT_MAX_BLOCKS);
    UINT8 highVariance = 0;
    UINT32 moderate = 0;
    bool largeDiff = false, baseHigher = false;
    for (UINT32 k = 0; k < blocks; ++k) {
        if (s.diffVariance[k] > varHigh) ++highVariance;
        // Both bounds are strict. With a threshold of 168, means of 101 to 234 are moderate and
        // those from 236 are large; exactly 235 is neither.
        if (s.diffMean[k] > diffLow && s.diffMean[k] < diffHigh) ++moderate;
        if (s.diffMean[k] > diffHigh) largeDiff = true;
        if (s.baseMean[k] > s.imageMean[k] + diffHigh) baseHigher = true;
    }

    // 5. Pixel counts.
    PixelCounts n;
    INT64 manyLimit = 0;
    const INT64 rows = s.rows, cols = s.cols;
    if (!nav) {
        // The outermost rows and columns are left out of the counts.
        for (INT64 r = 1; r < rows - 1; ++r)
            for (INT64 c = 1; c < cols - 1; ++c) {
                const INT64 im = image[r * cols + c], ba = base[r * cols + c];
                n.baseAbove32 += ba > im + 32;
                n.imageAbove32 += im > ba + 32;
                n.baseAboveThr += ba > im + thrDiff;
                n.imageFull += im == kFullPixel;
                n.imageLow += im < thrDiff;
                n.baseFull += ba == kFullPixel;
                n.baseLow += ba < thrDiff;
                n.imageAbove100 += im > ba + 100;
            }
        // A tenth of the counted interior, (rows - 2) x (cols - 2). For 64 x 80 that is 4836
        // pixels and a limit of 483.
        manyLimit = static_cast<INT64>(static_cast<double>(rows * cols - 2 * (rows + cols) + 4) * 0.1);
    } else {
        const INT64 navRows = s.navRows, length = s.navRowLength;
        // A navigation frame has few rows, so only its first and last columns are dropped. The
        // counts not gathered here stay 0, so the saturation tests and the base-above-threshold
        // test below cannot fire in this mode.
        for (INT64 r = 0; r < navRows; ++r)
            for (INT64 c = 1; c < length - 1; ++c) {
                const INT64 im = image[r * length + c], ba = base[r * length + c];
                n.baseAbove32 += ba > im + 32;
                n.imageAbove32 += im > ba + 32;
            }
        manyLimit = static_cast<INT64>(static_cast<double>(navRows * length - 2 * navRows) * 0.1);
    }
    const bool baseMany = n.baseAbove32 >= manyLimit;
    const bool imageMany = n.imageAbove32 >= manyLimit;

    // 6. Decide.
    const INT64 half = (rows * cols) >> 1;
    // Saturation is tested first because the other measures mean little on such a frame. A mostly
    // full or dark image is bad; a base in that state gives finger, which prevents a base update.
    if (n.imageFull > half || n.imageLow > half) return FDT_RESULT_BAD;
    if (n.baseFull > half || n.baseLow > half) return FDT_RESULT_FINGER;
    // Taken when too few blocks vary strongly: with areaCount 5, up to 3 such blocks come here and
    // 4 or more go to the last return. An areaCount of 0 or 1 never enters.
    if (static_cast<INT32>(highVariance) < static_cast<INT32>(s.areaCount) - 1) {
        if (largeDiff) return baseHigher ? FDT_RESULT_BAD : FDT_RESULT_FINGER;
        if (moderate >= std::max<UINT32>(s.areaCount, 1)) return FDT_RESULT_TEMPERATURE;
        if (n.baseAboveThr > 60) return FDT_RESULT_BAD;
        const INT64 fewest = static_cast<INT64>(static_cast<double>(rows * cols) * 0.02);
        const INT64 most = static_cast<INT64>(static_cast<double>(rows * cols) * 0.2);
        // Foreign needs a limited bright area: for 64 x 80, between 102 and 1024 pixels more than
        // 100 above the base. A navigation frame has a count of 0 here, so it ends as void once
        // the lower limit is at least 1.
        if (n.imageAbove100 < fewest || n.imageAbove100 > most) return FDT_RESULT_VOID;
        return FDT_RESULT_FOREIGN;
    }
    // Enough blocks vary strongly, which means finger unless the change is one-sided, with many
    // pixels below the base and few above it.
    return baseMany && !imageMany ? FDT_RESULT_BAD : FDT_RESULT_FINGER;
}

} // namespace

void FdtInit(const FdtInitParam* param, UINT16 diff, UINT16 tcode)
{
    // A zero divisor is refused before the divisions below; the earlier state then stays in force.
    if (param == nullptr || param->thresholdDivisor == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    if (diff == 0 && tcode == 0) {
        diff = kDefaultDiff;
        tcode = kDefaultTcode;
    }
    FdtDecisionState& s = gFdtDecisionState;
    s.areaCount = param->areaCount;
    s.rows = static_cast<UINT8>(param->rows);
    s.cols = static_cast<UINT8>(param->cols);
    s.navRows = param->navRows;
    s.navBlockHeight = kNavBlockHeight;
    const UINT32 diff8 = diff & 0xFFu;
    // Multiplying before dividing keeps the precision: 21 x 16 x 128 / 256 = 168. Only the low
    // byte of diff counts, and the navigation thresholds use navMultiplier in place of tcode.
    s.imageVarThreshold = s.imageDiffThreshold = diff8 * 16 * tcode / param->thresholdDivisor;
    s.navVarThreshold = s.navDiffThreshold = diff8 * 16 * param->navMultiplier / param->thresholdDivisor;

    if (const FdtGeometry* g = FindGeometry(s.rows, s.cols)) {
        s.imageBlockRows = g->imageBlockRows;
        s.imageBlockCols = g->imageBlockCols;
        std::memcpy(s.imageRowStarts, g->imageRowStarts, sizeof(g->imageRowStarts));
        std::memcpy(s.imageColStarts, g->imageColStarts, sizeof(g->imageColStarts));
        s.navBlockRows = g->navBlockRows;
        s.navBlockCols = g->navBlockCols;
        // Uses s.navRows, so that field must already be set.
        SetNavRowStarts(s, g->navBlockRows, s.navRows);
        std::memcpy(s.navColStarts, g->navColStarts, sizeof(g->navColStarts));
        s.navRowLength = g->navRowLengthIsCols ? s.cols : s.rows;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "%x,%x,%x,%x,%x...%x,%x,%x,%x,%x", param->areaCount, param->thresholdDivisor,
              diff, tcode, param->rows, param->cols, param->navMultiplier, param->geometry[0],
              param->geometry[1], param->navRows);
}

UINT32 FdtImageFrameBytes()
{
    return UINT32{gFdtDecisionState.rows} * gFdtDecisionState.cols * 2;
}

UINT32 FdtNavFrameBytes()
{
    // The row length follows the sensor's columns or its rows, depending on the geometry, so it
    // cannot be replaced by cols.
    return UINT32{gFdtDecisionState.navRows} * gFdtDecisionState.navRowLength * 2;
}

UINT32 ImageIsTouchedByFinger(const UINT16* image, const UINT16* base)
{
    if (image == nullptr || base == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        // Missing input reports finger, the verdict that never permits a base update.
        return FDT_RESULT_FINGER;
    }
    return Decide(0, image, base);
}

UINT32 NavIsTouchedByFinger(const UINT16* frame, const UINT16* base)
{
    if (frame == nullptr || base == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FDT_RESULT_FINGER;
    }
    return Decide(1, frame, base);
}

UINT32 FDT_BaseStatus(UINT32 first, UINT32 second)
{
    // The checks run in order of precedence, so the verdict that speaks most strongly against a
    // refresh wins: void with bad gives bad, bad with foreign gives foreign. Void needs both
    // inputs; an unknown value beside a void falls through to finger.
    const auto either = [&](UINT32 result) { return first == result || second == result; };
    if (either(FDT_RESULT_FINGER)) return FDT_RESULT_FINGER;
    if (either(FDT_RESULT_FOREIGN)) return FDT_RESULT_FOREIGN;
    if (either(FDT_RESULT_BAD)) return FDT_RESULT_BAD;
    if (either(FDT_RESULT_TEMPERATURE)) return FDT_RESULT_TEMPERATURE;
    if (first == FDT_RESULT_VOID && second == FDT_RESULT_VOID) return FDT_RESULT_VOID;
    LOG_PRINT(LOG_LEVEL_ERROR, "unknown baseRet");
    return FDT_RESULT_FINGER;
}

void FDT_UpdateBaseStatus(UINT8* updateBase, UINT32 first, UINT32 second)
{
    const UINT32 current = FDT_BaseStatus(first, second);
    LOG_PRINT(LOG_LEVEL_TRACE, "gPreRet: %s...curRet: %s", FdtResultName(gPreRet), FdtResultName(current));
    UINT8 update = 0;
    // On an update gPreRet is deliberately left as it was, so after a bad verdict each following
    // void updates again. After finger or foreign, the first void is only remembered and the
    // second one in a row updates.
    if (current == FDT_RESULT_VOID &&
        (gPreRet == FDT_RESULT_BAD || gPreRet == FDT_RESULT_VOID || gPreRet == FDT_RESULT_TEMPERATURE)) {
        update = 1;
    } else {
        gPreRet = current;
    }
    if (updateBase != nullptr) *updateBase = update;
}

void FDT_SetPreRetFinger()
{
    // Makes the next base update wait for two void verdicts in a row.
    gPreRet = FDT_RESULT_FINGER;
}

const char* FdtResultName(UINT32 result)
{
    switch (result) {
    case FDT_RESULT_TEMPERATURE:
        return "temperature";
    case FDT_RESULT_FINGER:
        return "finger";
    case FDT_RESULT_VOID:
        return "void";
    case FDT_RESULT_BAD:
        return "bad";
    case FDT_RESULT_FOREIGN:
        return "foreign";
    default:
        return "unknown";
    }
}
