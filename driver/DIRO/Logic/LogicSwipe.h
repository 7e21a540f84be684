// The swipe capture: while a finger moves across a swipe sensor the MCU streams frames; the logic
// keeps the first and the latest good frame, tells a finger that lies still or moves too slowly
// from a swipe, and submits either a frame or a swipe status to the pending capture request. It
// runs only with the swipe switch of gEnviroment on; its state lives in the LogicContext.
#pragma once

#include "driver/DIRO/Logic/LogicImpl.h"
#include "platform/types.h"

// Swipe statuses.
inline constexpr UINT32 kSwipeTooFast = 1;
inline constexpr UINT32 kSwipeTooSlow = 2;
inline constexpr UINT32 kSwipeFailed = 3; // no good frame in time, or a foreign object

// Times of a swipe (ms of the tick count) and the overlap above which two frames show the same
// part of the finger.
inline constexpr UINT64 kSwipeTooFastMs = 150;
inline constexpr UINT64 kSwipeTimeoutMs = 600;
inline constexpr UINT64 kSwipeSubmitGapMs = 300;
inline constexpr UINT32 kSwipeOverlapPercent = 70;

// A new identify capture: nothing counts as submitted yet.
void _LogicSwipePrepare(LogicContext* context);
// Finger down: starts collecting and asks the chip for frames. The chip's result.
BOOL _LogicSwipeStart(LogicContext* context);
// One streamed frame of imageSize bytes.
void _LogicSwipeProcess(LogicContext* context, const BYTE* frame, UINT32 frameSize);
// Ends the stream (a NOP to the MCU).
BOOL _LogicSwipeStop(LogicContext* context);
// Submits swipeStatus, or with status 0 the latest good frame; a non-zero status is submitted
// once, however often it is reported in a row. Always stops the stream.
void SwipeSubmit(LogicContext* context);
// TRUE when the preprocessing finds the frame good enough: quality 25 and coverage 65 at least.
BOOL PreprocessSwipeImage(LogicContext* context, const BYTE* frame);
// The overlap of two frames in percent, as measured on their difference from the image base: the
// share of rows that the best-matching shift along the swipe direction leaves in common; 0 when
// no shift makes them match.
UINT32 SwipeOverlapRate(LogicContext* context, const BYTE* first, const BYTE* second);
