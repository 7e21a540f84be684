/*
 * Checks that a clock scale shortens real waits while tick counts and the millisecond clock still
 * advance by the full nominal time, and that wall-clock time can be pinned and released. The scale
 * and the pinned time are process-wide, so the fixture saves the scale before a test and resets
 * both afterwards. The last test starts this same program again as a child, because the
 * environment is read at the clock's first use and an already running process is past that point.
 */
#include "platform/clock.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process.h"

namespace {

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { savedScale = platform::ClockScale(); }
    void TearDown() override
    {
        platform::ClockSetScale(savedScale);
        platform::ClockSetFixedLocalTime(nullptr);
    }
    unsigned savedScale = 1;
};

TEST_F(ClockTest, ScaleSpeedsUpSleepButTicksAdvanceInFull)
{
    // At scale 1000 the 4500 ms of sleep take about 4.5 ms of real time. The 2000 ms bound leaves
    // room for a busy machine yet is still far below an unscaled run.
    platform::ClockSetScale(1000);
    const ULONGLONG ticks = GetTickCount64();
    const ULONGLONG now = platform::ClockNowMs();
    const auto real = std::chrono::steady_clock::now();
    Sleep(1500);
    Sleep(3000);
    EXPECT_GE(GetTickCount64() - ticks, 4500u);
    EXPECT_GE(platform::ClockNowMs() - now, 4500u);
    EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::milliseconds(2000));
}

TEST_F(ClockTest, ScaleChangesKeepTheClockMonotonic)
{
    struct Step {
        unsigned set;
        unsigned expected;
    };
    // Out-of-range values are clamped, not refused: 0 becomes 1, and one above the maximum becomes
    // the maximum.
    const Step steps[] = {
        {1000, 1000}, {1, 1}, {0, 1}, {platform::ClockMaxScale + 1, platform::ClockMaxScale}, {7, 7}};
    // Carried across the scale changes, so a clock recomputed from the new scale alone would show
    // up as a step back.
    ULONGLONG last = platform::ClockNowMs();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.set);
        platform::ClockSetScale(s.set);
        EXPECT_EQ(platform::ClockScale(), s.expected);
        ULONGLONG now = platform::ClockNowMs();
        EXPECT_GE(now, last);
        last = now;
    }
}

TEST_F(ClockTest, DeadlinesAndDurationsFollowTheScale)
{
    // At scale 100, 1500 ms become 15 ms and 1 ms becomes 10 microseconds, so a result rounded to
    // whole milliseconds would fail.
    platform::ClockSetScale(100);
    EXPECT_EQ(platform::ClockRealDuration(1500), std::chrono::milliseconds(15));
    EXPECT_EQ(platform::ClockRealDuration(1), std::chrono::microseconds(10));
    EXPECT_EQ(platform::ClockDeadline(INFINITE), platform::ClockRealTime::max());
    // Read before the deadline is computed, so the difference cannot fall below 30000 / 100 = 300
    // ms. The upper bound allows one second of delay between the two calls.
    const auto before = std::chrono::steady_clock::now();
    const auto deadline = platform::ClockDeadline(30000);
    EXPECT_GE(deadline - before, std::chrono::milliseconds(300));
    EXPECT_LT(deadline - before, std::chrono::milliseconds(1300));
}

TEST_F(ClockTest, TickCountIsSetAndNeverGoesBack)
{
    const ULONGLONG before = GetTickCount64();
    const ULONGLONG after = GetTickCount64();
    EXPECT_NE(before, 0u) << "0 is read as 'not set' by callers";
    EXPECT_LE(before, after);
}

TEST_F(ClockTest, FixedLocalTimeAndBack)
{
    // The third field is the day of the week, so this is Friday, 9 February 2001, 13:04:05.067.
    const SYSTEMTIME fixed{2001, 2, 5, 9, 13, 4, 5, 67};
    platform::ClockSetFixedLocalTime(&fixed);
    SYSTEMTIME got{};
    GetLocalTime(&got);
    EXPECT_EQ(std::memcmp(&got, &fixed, sizeof got), 0);

    platform::ClockSetFixedLocalTime(nullptr);
    GetLocalTime(&got);
    EXPECT_GT(got.wYear, 2001);
}

// The wall-clock fields decode to the current time, for UTC and local time alike.
TEST_F(ClockTest, WallClockFieldsMatchTheSystemClock)
{
    struct Case {
        const char* name;
        void (*get)(LPSYSTEMTIME);
        bool local;
    };
    const Case cases[] = {{"system", GetSystemTime, false}, {"local", GetLocalTime, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two readings bracket the call, so the decoded second must lie between them even when
        // the second changes midway.
        const time_t before = time(nullptr);
        SYSTEMTIME st{};
        c.get(&st);
        const time_t after = time(nullptr);

        tm t{};
        // struct tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year
        // and months from 1.
        t.tm_year = st.wYear - 1900;
        t.tm_mon = st.wMonth - 1;
        t.tm_mday = st.wDay;
        t.tm_hour = st.wHour;
        t.tm_min = st.wMinute;
        t.tm_sec = st.wSecond;
        // A negative value lets mktime work out whether daylight saving applies.
        t.tm_isdst = -1;
        // Besides converting, both functions fill in tm_wday from the date, which gives the
        // weekday check below an independent value.
        const time_t decoded = c.local ? mktime(&t) : timegm(&t);
        EXPECT_GE(decoded, before);
        EXPECT_LE(decoded, after);
        EXPECT_EQ(st.wDayOfWeek, t.tm_wday);
        EXPECT_LT(st.wMilliseconds, 1000);
    }
}

// The scale comes from DIRO_CLOCK_SCALE when the layer's clock is first used: a copy of this
// program started with it set reports the scale it read.
TEST(ClockEnvironment, ScaleIsReadFromTheEnvironmentAtFirstUse)
{
    // This variable marks the child, which checks its own scale and returns before it could spawn
    // further children.
    if (const char* expected = std::getenv("DIRO_CLOCK_TEST_EXPECT")) {
        // The child: nothing touched the clock before this test.
        EXPECT_EQ(platform::ClockScale(), static_cast<unsigned>(std::atoi(expected)));
        return;
    }
    struct Case {
        const char* value;
        const char* expected;
    };
    // Zero and text that is no number fall back to 1; a value too large for 32 bits ends at the
    // upper limit.
    const Case cases[] = {{"250", "250"}, {"0", "1"}, {"junk", "1"}, {"9999999999", "100000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The child runs this one test only, so no other test can use the clock first.
        std::string filter = std::string("--gtest_filter=") +
                             ::testing::UnitTest::GetInstance()->current_test_suite()->name() + "." +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string scale = std::string("DIRO_CLOCK_SCALE=") + c.value;
        std::string expect = std::string("DIRO_CLOCK_TEST_EXPECT=") + c.expected;
        char exe[] = "/proc/self/exe";
        char* argv[] = {exe, filter.data(), nullptr};
        // This is the child's whole environment, so a scale set for the parent cannot reach it.
        char* envp[] = {scale.data(), expect.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit status has a meaning only after a normal exit; a failed expectation in the
        // child makes it nonzero.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

} // namespace
