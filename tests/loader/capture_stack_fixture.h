// A test with the whole capture stack up: the simulator's test key settings are written under a
// root of the test's own, the stack comes up before each test and goes down after it, and it must
// leave no framework faults.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "loader/capture_stack.h"
#include "platform/registry.h"
#include "sim/sim_test_settings.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace diro::test {

class CaptureStackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::RegistryForgetForTest();
        ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
        std::string why;
        ASSERT_TRUE(stack.Up(&why)) << why << "\n" << log.Text();
    }
    void TearDown() override
    {
        stack.Down();
        EXPECT_TRUE(stack.FaultLines().empty()) << ::testing::PrintToString(stack.FaultLines());
        platform::RegistryForgetForTest();
    }

    TempRoot root;
    DebugCapture log;
    CaptureStack stack;
};

} // namespace diro::test
