// The finger-touch decision: whether a frame taken after a finger-down event shows a finger, a
// drifted base, a bad base, nothing, or something that is not a finger. Block statistics of the
// frame against the stored base, a few pixel counts and a fixed decision order; the merge of two
// results tells the logic when the finger-detect base must be renewed.
//
// The decision state and the previous result are process-wide and unlocked: callers run FdtInit
// and the decisions from one thread at a time.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Results of a decision.
enum FdtResult : UINT32 {
    FDT_RESULT_TEMPERATURE = 0, // the base drifted; no finger
    FDT_RESULT_FINGER = 1,
    FDT_RESULT_VOID = 2, // nothing on the sensor
    FDT_RESULT_BAD = 3,  // the base is bad and must be renewed
    FDT_RESULT_FOREIGN = 4,
};

// The finger-detect set-up record of a chip model (14 bytes).
struct FdtInitParam {
    UINT8 areaCount; // number of finger-detect areas
    UINT8 reserved1;
    UINT16 thresholdDivisor; // divisor of both thresholds
    UINT16 rows;             // image rows (low 8 bits used)
    UINT16 cols;             // image columns (low 8 bits used)
    UINT16 navMultiplier;    // multiplier of the navigation threshold
    UINT8 geometry[2];       // logged only
    UINT8 navRows;           // rows of the navigation frame
    UINT8 reserved13;
};
static_assert(sizeof(FdtInitParam) == 14);
static_assert(offsetof(FdtInitParam, thresholdDivisor) == 2 && offsetof(FdtInitParam, rows) == 4 &&
              offsetof(FdtInitParam, cols) == 6 && offsetof(FdtInitParam, navMultiplier) == 8 &&
              offsetof(FdtInitParam, geometry) == 10 && offsetof(FdtInitParam, navRows) == 12);

#define FDT_MAX_BLOCKS 12u
#define FDT_MAX_GRID 5u

// The decision state FdtInit fills; the per-block statistics are rewritten by every decision.
struct FdtDecisionState {
    UINT32 mode; // 0 image decision, 1 navigation decision
    UINT8 areaCount;
    UINT8 imageBlockRows;
    UINT8 imageBlockCols;
    UINT8 imageRowStarts[FDT_MAX_GRID];
    UINT8 imageColStarts[FDT_MAX_GRID];
    UINT8 navBlockRows;
    UINT8 navBlockCols;
    UINT8 navRowStarts[FDT_MAX_GRID];
    UINT8 navColStarts[FDT_MAX_GRID];
    UINT32 imageMean[FDT_MAX_BLOCKS];
    UINT32 baseMean[FDT_MAX_BLOCKS];
    UINT32 diffMean[FDT_MAX_BLOCKS];
    UINT32 diffVariance[FDT_MAX_BLOCKS];
    UINT8 rows;
    UINT8 cols;
    UINT32 imageVarThreshold;
    UINT32 imageDiffThreshold;
    UINT8 navRowLength; // pixels per navigation-frame row
    UINT8 navRows;
    UINT8 navBlockHeight;
    UINT32 navVarThreshold;
    UINT32 navDiffThreshold;
};

extern FdtDecisionState gFdtDecisionState;
// The previous merged result, initially FDT_RESULT_FINGER.
extern UINT32 gPreRet;

// Sets the geometry and the thresholds from the chip's record and its OTP values (both 0: 21
// and 128). A geometry outside the known table keeps the previous block grid.
void FdtInit(const FdtInitParam* param, UINT16 diff, UINT16 tcode);

// Bytes the image (rows x cols) or navigation (navRows x navRowLength) decision reads from each
// of its two frames.
UINT32 FdtImageFrameBytes();
UINT32 FdtNavFrameBytes();

// The decisions; both frames hold 16-bit pixels, row by row.
UINT32 ImageIsTouchedByFinger(const UINT16* image, const UINT16* base);
UINT32 NavIsTouchedByFinger(const UINT16* frame, const UINT16* base);

// Merges two results: finger, then foreign, bad, temperature, and void only when both are void.
UINT32 FDT_BaseStatus(UINT32 first, UINT32 second);
// Merges the two results, keeps the merge as the previous result and sets *updateBase to 1 when
// the base is to be renewed (a void result after a bad, void or temperature one), else 0.
void FDT_UpdateBaseStatus(UINT8* updateBase, UINT32 first, UINT32 second);
// The logic renewed the image base itself: the next void result is not a reason to renew.
void FDT_SetPreRetFinger();
const char* FdtResultName(UINT32 result);
