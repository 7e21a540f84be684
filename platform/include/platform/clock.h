// The one process clock. Tick counts, Sleep, every wait time-out and the layer's timers read it.
// Tests may run it faster than real time (ClockSetScale, or DIRO_CLOCK_SCALE in the environment,
// read once at first use) so that long fixed waits keep their order but cost little; production
// never scales it. The wall clock (GetLocalTime, GetSystemTime) is never scaled.
#pragma once

#include <chrono>

#include "platform/types.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek; // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
using PSYSTEMTIME = SYSTEMTIME*;
using LPSYSTEMTIME = SYSTEMTIME*;

// Milliseconds of the process clock, offset so that they never start at 0.
ULONGLONG GetTickCount64();

// Local and UTC wall-clock time, to the millisecond.
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTime(LPSYSTEMTIME time);

namespace platform {

using ClockRealTime = std::chrono::steady_clock::time_point;

// Sets the speed-up factor of the process clock; 0 counts as 1, values above ClockMaxScale are
// clamped. The clock stays monotonic across a change. Overrides DIRO_CLOCK_SCALE.
inline constexpr unsigned ClockMaxScale = 100000;
void ClockSetScale(unsigned factor);
unsigned ClockScale();

// Scaled milliseconds since the clock was first used.
ULONGLONG ClockNowMs();

// The real-time length of a span of process-clock milliseconds (rounded up, so that the process
// clock has advanced by at least that span when it has passed).
std::chrono::nanoseconds ClockRealDuration(ULONGLONG ms);

// The real deadline of a time-out given in process-clock milliseconds, from now. INFINITE gives
// ClockRealTime::max(): no limit.
ClockRealTime ClockDeadline(DWORD timeoutMs);

// Makes GetLocalTime answer a fixed time (for tests that check an exact log-line prefix); NULL
// returns to the real clock.
void ClockSetFixedLocalTime(const SYSTEMTIME* time);

} // namespace platform
