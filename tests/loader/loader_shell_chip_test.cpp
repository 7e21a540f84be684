// The whole stack on the chip ids that select a driver without a sensor of its own behind the
// MCU: 0xFFFFxx the virtual chip with the companion-MCU logic, below 0x100 the QSEE chip with the
// QSEE logic, which never starts and answers what needs no sensor.
#include <gtest/gtest.h>

#include <vector>

#include "driver/Contract/IoctlCodes.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/LogicTable.h"
#include "driver/DIRO/FingerPrint/QSee/FpQSee.h"
#include "driver/DIRO/FingerPrint/VirtualFp.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "loader/capture_stack.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/registry.h"
#include "sim/sim_test_settings.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::test::CaptureStack;
using platform::host::PendingIo;
using Bytes = std::vector<BYTE>;

constexpr DWORD kWaitMs = 20000;

diro::sim::SimMcuConfig ChipConfig(std::uint16_t chipId)
{
    diro::sim::SimMcuConfig config;
    config.chipId = chipId;
    return config;
}

class ShellChipStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::RegistryForgetForTest();
        ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
    }
    void TearDown() override
    {
        Down();
        platform::RegistryForgetForTest();
    }
    // The D0 exit waits 10 s of the process clock for a logic that never starts: sped up.
    void Down()
    {
        if (stack_ == nullptr) return;
        platform::ClockSetScale(100);
        stack_->Down();
        platform::ClockSetScale(1);
        EXPECT_TRUE(stack_->FaultLines().empty()) << ::testing::PrintToString(stack_->FaultLines());
        stack_.reset();
    }
    void Up(std::uint16_t chipId)
    {
        stack_ = std::make_unique<CaptureStack>(ChipConfig(chipId));
        std::string why;
        ASSERT_TRUE(stack_->Up(&why)) << why << "\n" << log_.Text();
    }
    PendingIo Call(ULONG code, const Bytes& input, size_t output, DWORD waitMs = kWaitMs)
    {
        PendingIo io = stack_->Host().DeviceIoControl(code, input, output);
        EXPECT_TRUE(io.Wait(waitMs)) << std::hex << code;
        return io;
    }

    diro::test::TempRoot root_;
    diro::test::DebugCapture log_;
    std::unique_ptr<CaptureStack> stack_;
};

TEST_F(ShellChipStack, ChipIdSelectsChipAndLogic)
{
    const struct {
        std::uint16_t chipId; // the MCU reports it above a revision byte
        const FingerPrint* fingerPrint;
        const Logic* logic;
        UINT32 started;
    } cases[] = {
        {0xFFFF, &gVirtualFp, &gQuenbyLogic, 1},
        {0x0000, &gFpQSee, &gQseeLogic, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fingerPrint->property->name);
        Up(c.chipId);
        EXPECT_EQ(DevLoaderContext.fingerPrint, c.fingerPrint);
        EXPECT_EQ(DevLoaderContext.logic, c.logic);
        ASSERT_NE(stack_->Logic(), nullptr);
        EXPECT_EQ(stack_->Interf()->IsStarted(stack_->Logic()), c.started);
        const PendingIo attributes = Call(kIoctlGetAttributes, {}, 1580);
        EXPECT_EQ(attributes.Status(), STATUS_SUCCESS);
        EXPECT_EQ(attributes.Information(), 1580u);
        Down();
    }
}

TEST_F(ShellChipStack, QSeeAnswersWhatNeedsNoSensorAndRefusesTheRest)
{
    Up(0x0000);
    const struct {
        ULONG code;
        Bytes input;
        size_t output;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {kIoctlReset, {}, 8, STATUS_SUCCESS, 8},
        {kIoctlCalibrate, {}, 110440, STATUS_SUCCESS, 110440},
        {kIoctlGetSensorStatus, {}, 20, STATUS_SUCCESS, 20},
        {kIoctlCaptureData, diro::test::CaptureParameters(2), kCaptureAnswerSize, STATUS_NOT_SUPPORTED, 0},
        {kIoctlInvokeFpCmd, Bytes(320, 0), kFpCmdReplySize, STATUS_NOT_SUPPORTED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        const PendingIo io = Call(c.code, c.input, c.output);
        EXPECT_EQ(io.Status(), c.status);
        EXPECT_EQ(io.Information(), c.information);
    }

    // Nothing is ever submitted or queried on this logic.
    SubmitImage image = {};
    EXPECT_FALSE(stack_->Interf()->SubmitPendingRequest(stack_->Logic(), &image));
    EXPECT_FALSE(stack_->Interf()->SubmitPendingRequest(stack_->Logic(), nullptr));
    EXPECT_TRUE(log_.Contains("invalid param"));
    BYTE* answer[4] = {};
    EXPECT_FALSE(stack_->Interf()->QueryData(stack_->Logic(), answer));

    // The sensor attribute waits 10 s of the process clock for a start that never comes.
    platform::ClockSetScale(100);
    const ULONGLONG start = GetTickCount64();
    const PendingIo attribute = Call(kIoctlGetSensorAttribute, {}, 24, 30000);
    const ULONGLONG waited = GetTickCount64() - start;
    EXPECT_EQ(attribute.Status(), static_cast<NTSTATUS>(0xC00000A3));
    EXPECT_GE(waited, 10000u);
    EXPECT_LT(waited, 20000u);
    EXPECT_TRUE(log_.Contains("wait return, is started: 0"));
    platform::ClockSetScale(1);
}

} // namespace
