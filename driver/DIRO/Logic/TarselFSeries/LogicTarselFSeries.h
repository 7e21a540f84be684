// The F-series logic: its context, life cycle (Start, Stop, EnterIdleS0), image submission, the
// finger-detect state machine, the bases and the one-shot temperature-drift timer. Its Logic
// descriptor is gFSeriesLogic (LogicList.h).
#pragma once

#include <mutex>

#include "driver/Contract/LogicTable.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct FdtEvent;
struct McuImage;
struct QualityResult;

// The common context, then the F series' own fields.
struct FSeriesLogicContext {
    LogicContext common;
    WDFTIMER tempDriftTimer; // one shot, 4,000 ms
    UINT16 fdtValue;         // touch value of the last value event
    UINT32 tempDriftEnabled; // the timer callback may act
    // Serialises every rewrite of the bases: the finger-detect handlers, the drift timer and the
    // bases step of Start. Heap-allocated, as the context is plain zeroed memory.
    std::mutex* baseLock;
};
static_assert(offsetof(FSeriesLogicContext, common) == 0);

// The object context of tempDriftTimer.
struct TIMER_CONTEXT {
    FSeriesLogicContext* context;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TIMER_CONTEXT, GetTimerContext)

// The temperature-drift timer's due time.
inline constexpr UINT32 kTempDriftTimerMs = 4000;
// How many measurement passes UpdateAllBase makes without a base file before it gives up.
inline constexpr UINT32 kBaseMeasurementPasses = 10;

LogicContext* FSeriesCreateContext(LogicCreateParam* param);
void FSeriesFreeContext(LogicContext* context);
BOOL FSeriesStart(LogicContext* context, UINT32* startReason);
BOOL FSeriesStop(LogicContext* context, UINT32* sleepReason);
BOOL FSeriesEnterIdleS0(LogicContext* context, UINT32* sleepReason);
BOOL FSeriesSubmitPendingRequest(LogicContext* context, SubmitImage* image);

// The parts of the life cycle the HV-series logic runs as well.
// The preparation pass of Start: sensor check, power-on image check (with `povImageCheck`), key
// and secure channel. Resume: a resume from S0 idle with nothing lost, which only arms.
enum class FSeriesPrepared { Done, Resume, Failed };
FSeriesPrepared FSeriesPrepareStart(LogicContext* context, UINT32* firstStart, const UINT32* enclavePowerLost,
                                    const UINT32* resumeReason, bool povImageCheck);
// Arms the chip with the finger-down or finger-up base (" -->failed" when the chip refuses).
BOOL FSeriesArmFdtDown(LogicContext* context);
BOOL FSeriesArmFdtUp(LogicContext* context);
// Under `lock`: a pending capture gets the chip armed, finger-down when no finger is awaited to
// leave and the image base is trusted, else finger-up.
void FSeriesArmPendingRequest(LogicContext* context);
// A capture begins: the review mark of an identification, then the performance mark.
void FSeriesAnnounceCapture(LogicContext* context);
// Start's chip configuration: the download (success clears McuLostPower), then, with the power-on
// image switch, the driver state.
void FSeriesDownloadChipConfig(LogicContext* context);
// Start's end: the logic reads as started, then (unless Modern Standby is on) a kept power-on image
// is handed over.
void FSeriesCompleteStart(LogicContext* context);
// In MCU mode: closes the secure channel when the MCU has one.
void FSeriesStopTls(LogicContext* context);
// Preprocesses one raw image (imageSize bytes, copied into rawImage first) into `output`
// (halfImageSize bytes) and *quality; sets or clears preprocessOk. The preprocessing's result.
UINT32 FSeriesPreprocessImage(LogicContext* context, const BYTE* image, BYTE* output, QualityResult* quality);

// Finger-detect events (McuEvents slot 0) and the image event (slot 2).
void FSeriesEvtFdt(LogicContext* context, FdtEvent* event);
BOOL HandleFdt(LogicContext* context, FdtEvent* event);
UINT32 HandleFdtDown(LogicContext* context, FdtEvent* event);
BOOL HandleFdtUp(LogicContext* context, FdtEvent* event);
BOOL HandleFdtReverse(LogicContext* context, FdtEvent* event);
BOOL HandleChipReset(LogicContext* context, FdtEvent* event);
void FSeriesEvtImage(LogicContext* context, McuImage* image);

// Bases and temperature drift. These rewrite the bases and run under the base lock, which their
// callers hold (the finger-detect events, the drift timer, the bases step of Start).
BOOL UpdateAllBase(LogicContext* context);
BOOL UpdateFdtUpBase(LogicContext* context, const UINT16* rawBase, UINT16 touch);
BOOL _UpdateImageBase(LogicContext* context);
void HandleTempDrift(LogicContext* context);
void StartTempDriftTimer(LogicContext* context);
void StopTempDriftTimer(LogicContext* context);
void EvtTempDriftTimer(WDFTIMER timer);

// The finger-touch decision of a new frame against its base (image or navigation), for the
// sensors of this build: an FdtResult, or a code that is no decision.
UINT32 FSeriesTouchDecision(const void* base, const void* frame, UINT32 length, bool navigation);
