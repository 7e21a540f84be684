// The in-process twins of the finger-detect enclave operations. Each copies its inputs into
// buffers of the trusted side (so the caller's buffers never reach the decision code) and runs
// the finger-touch decision. The image twins need InitTEEParam to have run.
#pragma once

#include "platform/types.h"

// Initialises the decision from a copy of the chip's 14-byte FdtInitParam. 0; invalid parameter
// for a NULL record or a length below 14.
INT32 FdtInitUnify(const void* param, UINT32 length, UINT16 diff, UINT16 tcode);
// Merges two results and writes the base-update verdict to *updateBase. 0; invalid parameter for
// a NULL flag.
INT32 FdtUpdateBaseStatusUnify(UINT8* updateBase, UINT32 firstResult, UINT32 secondResult);
// The decision on a captured image against the image base: an FdtResult, or a negative code that
// is no decision (invalid parameter when a buffer is missing, the length is under the trusted
// side's image bytes or the decision's geometry does not fit them; kTeeNoMemory). The captured
// image stays in the trusted side's image buffer.
INT32 ImageisTouchedByFingerUnify(const void* base, const void* image, UINT32 length);
// The same on a navigation frame against the navigation base, over the navigation buffer.
INT32 NavisTouchedByFingerUnify(const void* base, const void* frame, UINT32 length);
