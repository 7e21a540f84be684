/*
 * Checks that debug text reaches a replaceable sink as UTF-8, and that the default sink writes to
 * stderr only on request. The sink is process-wide, so both tests put the previous one back.
 */
#include "platform/debug.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Debug, SinkReceivesNarrowAndWideTextAsUtf8)
{
    std::vector<std::string> seen;
    platform::DebugSink previous = platform::DebugSinkSet([&](std::string_view s) { seen.emplace_back(s); });
    OutputDebugStringA("Narvex Diro DriverEntry");
    OutputDebugStringW(u"[IAPAPIExport] Größe\r\n");
    // Null text is dropped without calling the sink, which is why only two entries are expected.
    OutputDebugStringA(nullptr);
    OutputDebugStringW(nullptr);
    platform::DebugSinkSet(previous);
    OutputDebugStringA("after restore");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "Narvex Diro DriverEntry");
    // The literal is split because the e would otherwise be read as another hex digit of \x9F.
    EXPECT_EQ(seen[1], "[IAPAPIExport] Gr\xC3\xB6\xC3\x9F"
                       "e\r\n");
}

TEST(Debug, DefaultSinkEchoesToStderrOnlyWhenAsked)
{
    // An empty sink selects the default one.
    platform::DebugSink previous = platform::DebugSinkSet({});
    ::unsetenv("DIRO_DEBUG_OUTPUT");
    testing::internal::CaptureStderr();
    OutputDebugStringA("quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ::setenv("DIRO_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
    OutputDebugStringA("loud");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "loud");
    ::unsetenv("DIRO_DEBUG_OUTPUT");
    platform::DebugSinkSet(previous);
}

} // namespace
