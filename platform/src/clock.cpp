#include "platform/clock.h"

#include <time.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace platform {
namespace {

using RealClock = std::chrono::steady_clock;

// The process clock is piecewise linear in real time: at `realBase` it read `scaledBaseNs`, and
// it advances `scale` times as fast as real time since. A scale change starts a new piece, so
// the clock never jumps back.
struct ClockState {
    std::mutex lock;
    RealClock::time_point realBase;
    std::int64_t scaledBaseNs = 0;
    unsigned scale = 1;
    ULONGLONG tickOffsetMs = 1;
    std::optional<SYSTEMTIME> fixedLocal;
};

unsigned ClampScale(unsigned long factor)
{
    if (factor == 0) return 1;
    return factor > ClockMaxScale ? ClockMaxScale : static_cast<unsigned>(factor);
}

ClockState& State()
{
    static ClockState* state = [] {
        auto* s = new ClockState; // outlives static destructors of other units
        s->realBase = RealClock::now();
        if (const char* env = std::getenv("DIRO_CLOCK_SCALE")) {
            char* end = nullptr;
            unsigned long v = std::strtoul(env, &end, 10);
            if (end != env && *end == '\0') s->scale = ClampScale(v);
        }
        // Tick counts start at the real uptime, as on the system, so that no caller ever reads a
        // tick of 0 (several use 0 as "not set").
        timespec ts{};
        if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
            s->tickOffsetMs =
                static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
        if (s->tickOffsetMs == 0) s->tickOffsetMs = 1;
        return s;
    }();
    return *state;
}

std::int64_t ScaledNsLocked(const ClockState& s, RealClock::time_point now)
{
    auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.realBase).count();
    return s.scaledBaseNs + real * static_cast<std::int64_t>(s.scale);
}

void FillSystemTime(const timespec& ts, const tm& t, LPSYSTEMTIME out)
{
    out->wYear = static_cast<WORD>(t.tm_year + 1900);
    out->wMonth = static_cast<WORD>(t.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    out->wDay = static_cast<WORD>(t.tm_mday);
    out->wHour = static_cast<WORD>(t.tm_hour);
    out->wMinute = static_cast<WORD>(t.tm_min);
    out->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec); // no leap second field
    out->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

void WallTime(LPSYSTEMTIME out, bool local)
{
    if (out == nullptr) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    if (local)
        localtime_r(&ts.tv_sec, &t);
    else
        gmtime_r(&ts.tv_sec, &t);
    FillSystemTime(ts, t, out);
}

} // namespace

void ClockSetScale(unsigned factor)
{
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto now = RealClock::now();
    s.scaledBaseNs = ScaledNsLocked(s, now);
    s.realBase = now;
    s.scale = ClampScale(factor);
}

unsigned ClockScale()
{
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.scale;
}

ULONGLONG ClockNowMs()
{
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return static_cast<ULONGLONG>(ScaledNsLocked(s, RealClock::now()) / 1000000);
}

std::chrono::nanoseconds ClockRealDuration(ULONGLONG ms)
{
    unsigned scale = ClockScale();
    // ms * 1e6 fits in 64 bits for every 32-bit time-out; cap larger spans rather than overflow.
    constexpr ULONGLONG maxMs = 9'000'000'000'000ull;
    if (ms > maxMs) ms = maxMs;
    ULONGLONG ns = ms * 1000000u;
    return std::chrono::nanoseconds(static_cast<std::int64_t>((ns + scale - 1) / scale));
}

ClockRealTime ClockDeadline(DWORD timeoutMs)
{
    if (timeoutMs == INFINITE) return ClockRealTime::max();
    return RealClock::now() + ClockRealDuration(timeoutMs);
}

void ClockSetFixedLocalTime(const SYSTEMTIME* time)
{
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (time == nullptr)
        s.fixedLocal.reset();
    else
        s.fixedLocal = *time;
}

} // namespace platform

ULONGLONG GetTickCount64()
{
    return platform::State().tickOffsetMs + platform::ClockNowMs();
}

void GetLocalTime(LPSYSTEMTIME time)
{
    if (time == nullptr) return;
    {
        auto& s = platform::State();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.fixedLocal) {
            *time = *s.fixedLocal;
            return;
        }
    }
    platform::WallTime(time, true);
}

void GetSystemTime(LPSYSTEMTIME time)
{
    platform::WallTime(time, false);
}
