// Test helpers for the logger: a debugger-output capture, a fixed local time and the main context
// put back after each test.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Common/Log.h"
#include "support/debug_capture.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/process.h"

namespace diro::test {

// 7 March, 09:05:01.007 local time while it lives.
class FixedLocalTime {
public:
    FixedLocalTime()
    {
        SYSTEMTIME time{2024, 3, 4, 7, 9, 5, 1, 7};
        platform::ClockSetFixedLocalTime(&time);
    }
    ~FixedLocalTime() { platform::ClockSetFixedLocalTime(nullptr); }
};

// Restores gLogContext when it goes.
class MainContextGuard {
public:
    MainContextGuard() : saved_(gLogContext) {}
    ~MainContextGuard() { gLogContext = saved_; }

private:
    LogContext* saved_;
};

// The prefix of a line of this process and thread at the fixed time.
inline std::string ExpectedPrefix(const char* level, const char* file, const char* function, unsigned line)
{
    char text[512];
    std::snprintf(text, sizeof(text), "[pid:%6d][tid:%6d][03-07 09:05:01.007][%5s][%16s][%-24s:%.4u] >> ",
                  static_cast<int>(GetCurrentProcessId()), static_cast<int>(GetCurrentThreadId()), level,
                  file, function, line);
    return text;
}

} // namespace diro::test
