// The HV-series logic: its context, life cycle (Start, Stop, EnterIdleS0), the choice between the
// two images of a finger-down, the finger-detect state machine and the bases. It runs the F-series
// life cycle where the two agree (LogicTarselFSeries.h). Its Logic descriptor is gHvSeriesLogic
// (LogicList.h).
//
// Unlike the F series it has no temperature-drift timer and no image-based finger test: a
// finger-down is told from a moved base by a manual base taken in the other transmit mode, and a
// saved finger-down base tells a base that has moved. Bases are arrays of u16 words, one per
// detection area (fdtBaseSize bytes).
#pragma once

#include <mutex>

#include "driver/Contract/LogicTable.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "platform/types.h"

struct FdtEvent;
struct QualityResult;

// The common context, then the HV series' own fields.
struct HvSeriesLogicContext {
    LogicContext common;
    UINT32 downBaseFlag; // 1 while no finger-down base is saved in savedDownBase, 0 while one is
    BYTE* savedDownBase; // fdtBaseSize bytes: halved raw words, as the comparisons read them
    BYTE* prevDownBase;  // fdtBaseSize bytes: the finger-down base in force before the last reverse
    // Serialises every rewrite of the bases: the finger-detect handlers and the bases step of
    // Start. Heap-allocated, as the context is plain zeroed memory.
    std::mutex* baseLock;
};
static_assert(offsetof(HvSeriesLogicContext, common) == 0);

// The candidates a finger-down hands to SubmitPendingRequest.
inline constexpr UINT32 kHvCandidateImages = 2;

LogicContext* HvSeriesCreateContext(LogicCreateParam* param);
void HvSeriesFreeContext(LogicContext* context);
BOOL HvSeriesStart(LogicContext* context, UINT32* startReason);
BOOL HvSeriesStop(LogicContext* context, UINT32* sleepReason);
BOOL HvSeriesEnterIdleS0(LogicContext* context, UINT32* sleepReason);
// `image->image` holds the candidates one after the other (imageSize bytes each); the low byte of
// `image->source` is their count (1 or 2; a power-on image arrives with 1).
BOOL HvSeriesSubmitPendingRequest(LogicContext* context, SubmitImage* image);
// 0 or 1: with qualities 20 or more apart the better quality, else the larger coverage; a tie
// keeps candidate 0.
UINT32 SelectBetterImage(const QualityResult* first, const QualityResult* second);

// Finger-detect events (McuEvents slot 0).
void HvSeriesEvtFdt(LogicContext* context, FdtEvent* event);
BOOL HvSeriesHandleFdt(LogicContext* context, FdtEvent* event);
UINT32 HvSeriesHandleFdtDown(LogicContext* context, FdtEvent* event);
BOOL HvSeriesHandleFdtUp(LogicContext* context, FdtEvent* event);
BOOL HvSeriesHandleFdtReverse(LogicContext* context, FdtEvent* event);
BOOL HvSeriesHandleChipReset(LogicContext* context, FdtEvent* event);

// One pass of base measurements (Tx on and off) that renews the finger-detect bases from the
// first; TRUE only when every check passed (the bases are then trusted). Runs under the base lock,
// which its callers hold.
BOOL HvSeriesUpdateAllBase(LogicContext* context);

// TRUE when more than half of the first n areas differ by more than delta.
BOOL FdtAreaCheck(const UINT16* a, const UINT16* b, UINT8 n, UINT16 delta);
// TRUE when every one of the first n areas differs by less than delta / 3.
BOOL FdtArea3Check(const UINT16* a, const UINT16* b, UINT8 n, UINT16 delta);
