// The companion-MCU logic on the virtual chip, through the framework host in-process and the
// Quenby back end against the simulated Quenby MCU: capture requests become the MCU's enrol and
// identify commands, the MCU's algorithm results complete them with the result-only answer, the
// finger leaving sends the next enrol step, and captures the MCU cannot serve are answered at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Contract/AttributesRecord.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/FingerPrint/VirtualFp.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "driver/DIRO/MessengerHandler.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "mcu/quenby_fixture.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "support/debug_capture.h"
#include "support/in_process_driver.h"
#include "support/inert_loader.h"

namespace {

using diro::test::QuenbyBus;
using platform::host::PendingIo;
using Bytes = std::vector<BYTE>;

// Purposes are single values in byte 4 of the capture input. These two are the ones the tests see
// turned into MCU commands: 2 into 0xA400 and 4 into 0xA000.
constexpr UINT8 kIdentify = 2;
constexpr UINT8 kEnroll = 4;
constexpr DWORD kWaitMs = 200000; // process-clock ms, sped up twentyfold: 10 s
constexpr size_t kPayload = 156;  // absolute offset of the driver's image record

// Builds the 32-byte capture input: its own length in byte 0, the purpose in byte 4, then the
// little-endian format owner and type at 6 and 8. Everything else stays zero, so a refusal can be
// put down to the purpose alone.
Bytes CaptureParams(UINT8 purpose)
{
    Bytes params(32, 0);
    params[0] = 32;
    params[4] = purpose;
    platform::StoreLe16(params.data() + 6, kFormatOwnerAnsi381);
    platform::StoreLe16(params.data() + 8, kFormatTypeAnsi381);
    params[28] = 0x20; // raw data
    return params;
}

// The smallest record the chip command request takes: the command id, then the record's own
// length, both little-endian u32, with no parameters behind them.
Bytes ChipCommand(UINT32 id)
{
    Bytes record(VIRTUAL_FP_CMD_RECORD_MIN, 0);
    platform::StoreLe32(record.data(), id);
    platform::StoreLe32(record.data() + 4, VIRTUAL_FP_CMD_RECORD_MIN);
    return record;
}

// There is no bounds check, so callers first assert that the answer has its full size.
UINT32 U32(const Bytes& b, size_t at)
{
    return platform::LoadLe32(b.data() + at);
}

class QuenbyLogicTest : public ::testing::Test {
protected:
    diro::test::InertLoaderScope inertLoader_; // the test builds the stack itself

    // Builds the stack from the bottom up, because each context takes the one below it: the
    // simulated bus, the MCU, the chip on the MCU's IO hub, then the logic over both. An ASSERT
    // may leave this half done, which is why TearDown tests each pointer.
    void SetUp() override
    {
        // The environment and the USB bus table are process-wide, so they are saved before the
        // first change and put back at the end of TearDown.
        savedEnviroment_ = gEnviroment;
        savedUsb_ = gUsbDeviceBus;
        gUsbDeviceBus = {diro::test::FakeUsbPrepare, diro::test::FakeBusRelease};
        platform::ClockSetScale(20);
        ASSERT_EQ(framework_.AttachInProcess(DriverEntry), STATUS_SUCCESS);
        // The log context in place after the attach is remembered for LogDestroy in TearDown; from
        // here on the test logs through the default one.
        mainLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        ASSERT_NO_FATAL_FAILURE(diro::test::StartUsbDevice(framework_, log_));

        gEnviroment.mcuMode = 1;
        // The callback reads mcu_ when bytes arrive, not when it is made. Bytes that come before
        // CreateContext has returned, or after TearDown has set mcu_ to null, are therefore
        // dropped.
        bus_ = std::make_unique<QuenbyBus>([this](const BYTE* bytes, UINT32 length) {
            if (mcu_ != nullptr) QuenbyMcuInterf.RecvPackage(mcu_, bytes, length);
        });
        McuCreateParam mcuParam{nullptr, diro::test::QuenbyTarget(), nullptr, &QuenbyMcuDescriptor};
        mcu_ = QuenbyMcuDescriptor.CreateContext(&mcuParam);
        ASSERT_NE(mcu_, nullptr);
        FpCreateParam fpParam = {&gVirtualFp, McuGetIoHub(mcu_), nullptr, nullptr};
        chip_ = gVirtualFp.CreateContext(&fpParam);
        ASSERT_NE(chip_, nullptr);
        LogicCreateParam param = {framework_.Device(), nullptr, &gQuenbyLogic, &QuenbyMcuDescriptor, mcu_,
                                  &gVirtualFp,         chip_};
        logic_ = gQuenbyLogic.CreateContext(&param);
        ASSERT_NE(logic_, nullptr);
        // The events can be connected only now, since logic_ is the argument they are called with.
        ASSERT_TRUE(McuSetEventCallbacks(mcu_, gQuenbyLogic.events, logic_));
        // Device-control requests find their logic, chip and MCU through this global. It is filled
        // once all three contexts exist.
        DevLoaderContext = {&gQuenbyLogic,        gQuenbyLogic.interf,           logic_,
                            &QuenbyMcuDescriptor, QuenbyMcuDescriptor.mcuInterf, mcu_,
                            &gVirtualFp,          gVirtualFp.fpInterf,           chip_};
        UINT32 reason[3] = {1, 0, 0};
        ASSERT_TRUE(gQuenbyLogic.interf->Start(logic_, reason));
    }

    // Takes the stack down against the order of SetUp: first the sources of events, then the
    // logic, the chip and the MCU, and last the driver. Freeing a context while the reader can
    // still deliver bytes to it would be a use after free.
    void TearDown() override
    {
        if (bus_ != nullptr) bus_->StopReader();
        if (mcu_ != nullptr) McuSetEventCallbacks(mcu_, nullptr, nullptr);
        if (logic_ != nullptr) gQuenbyLogic.FreeContext(logic_);
        // Drops the pointers to the logic just freed and to the chip and MCU freed next, before
        // the device is released and the driver unloaded.
        DevLoaderContext = {};
        if (chip_ != nullptr) gVirtualFp.FreeContext(chip_);
        if (mcu_ != nullptr) QuenbyMcuDescriptor.FreeContext(mcu_);
        mcu_ = nullptr;
        // The bus goes after the MCU context that was talking over it.
        bus_.reset();
        // Faults the framework host has recorded up to this point fail the test, even when its own
        // expectations held.
        for (const auto& fault : framework_.Faults())
            ADD_FAILURE() << "framework fault: " << fault.Text;
        if (framework_.Device() != nullptr) framework_.ReleaseDevice();
        framework_.UnloadDriver();
        LogDestroy(mainLog_);
        MessengerDestroy();
        gDevLoaderEnv = {};
        gEnviroment = savedEnviroment_;
        gUsbDeviceBus = savedUsb_;
        platform::ClockSetScale(1);
    }

    // Valid only once SetUp has made the bus, as bus_ is dereferenced without a check.
    diro::sim::SimQuenby& Sim() { return *bus_->sim; }

    // Returns without waiting for completion, so a test can look at the MCU traffic while the
    // request is still open.
    PendingIo Capture(UINT8 purpose)
    {
        return framework_.DeviceIoControl(kIoctlCaptureData, CaptureParams(purpose), kCaptureAnswerSize);
    }

    // Waits (real time, bounded) until the MCU has received `count` commands `cmd`.
    bool WaitCommands(UINT16 cmd, size_t count)
    {
        // Uses the steady clock, so the limit is ten real seconds whatever the process clock's
        // scale. The count is the total since the simulator was made, not since the last call: the
        // second enrol step waits for 2, not for 1.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Sim().CommandCount(cmd) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The result-only answer of this series: the flags, the tag, the result and no image.
    static void ExpectResultAnswer(const PendingIo& io, UINT32 algResult)
    {
        // These ASSERTs leave only this helper, not the test that called it; their use is to keep
        // the reads below inside the answer.
        ASSERT_EQ(io.Status(), STATUS_SUCCESS);
        ASSERT_EQ(io.Information(), kCaptureAnswerSize);
        const Bytes answer = io.Output();
        EXPECT_EQ(U32(answer, 0), kCaptureAnswerSize);
        EXPECT_EQ(U32(answer, 4), 0u) << "WinBioHresult";
        EXPECT_EQ(answer[kPayload], 0x4A) << "flags";
        EXPECT_EQ(std::string(answer.begin() + kPayload + 36, answer.begin() + kPayload + 40), "gmin");
        // The result lies at 156 + 110272 = 110428 in the whole answer.
        EXPECT_EQ(U32(answer, kPayload + 110272), algResult);
        // For 0x44332211 the quality byte is 0x11 and the coverage byte 0x22, the two lowest bytes
        // of the same result.
        EXPECT_EQ(answer[kPayload + 32], static_cast<BYTE>(algResult)) << "first result byte as the quality";
        EXPECT_EQ(answer[kPayload + 33], static_cast<BYTE>(algResult >> 8)) << "second as the coverage";
        // The range starts right after the four tag bytes at 36 to 39 and runs for 110200 bytes,
        // up to the end of the mask.
        EXPECT_TRUE(std::all_of(answer.begin() + kPayload + 40, answer.begin() + kPayload + 110240,
                                [](BYTE b) { return b == 0; }))
            << "no image, base or mask bytes";
    }

    platform::host::Framework framework_;
    diro::test::DebugCapture log_;
    LogContext* mainLog_ = nullptr;
    Enviroment savedEnviroment_{};
    DeviceBus savedUsb_{};
    std::unique_ptr<QuenbyBus> bus_;
    McuContext* mcu_ = nullptr;
    FpContext* chip_ = nullptr;
    LogicContext* logic_ = nullptr;
};

// Walks two enrol steps and an identify through one context, since the later steps depend on what
// the earlier ones leave: the wait for the finger and the last algorithm result.
TEST_F(QuenbyLogicTest, EnrolStepsAreSentAtCaptureAndFingerUpAndAnsweredWithTheMcuResult)
{
    PendingIo first = Capture(kEnroll);
    ASSERT_TRUE(WaitCommands(0xA000, 1));
    // The wait above comes first because back() on an empty list would be undefined.
    EXPECT_EQ(Sim().ReceivedCommands().back().payload, (Bytes{0x80, 0x64, 0x64}));
    EXPECT_FALSE(first.Completed());

    // The leading byte is not part of the result. The four after it are read low byte first, so 11
    // 22 33 44 becomes 0x44332211.
    Sim().SendMessage(0xA000, {0x00, 0x11, 0x22, 0x33, 0x44});
    ASSERT_TRUE(first.Wait(kWaitMs));
    ExpectResultAnswer(first, 0x44332211);
    // The finger must leave before the next step.
    ASSERT_TRUE(WaitCommands(0xB002, 1));
    EXPECT_EQ(logic_->waitingFdtUp, 1u);
    EXPECT_EQ(Sim().CommandCount(0xA000), 1u);

    // The next step's capture waits for the finger to leave; its leaving sends the step.
    PendingIo second = Capture(kEnroll);
    // The second 0xB002 shows that the capture has been handled, so the unchanged 0xA000 count
    // below means the step was held back and not merely late.
    ASSERT_TRUE(WaitCommands(0xB002, 2));
    EXPECT_EQ(Sim().CommandCount(0xA000), 1u);
    Sim().SendMessage(0xB000, {0x00}); // finger up
    ASSERT_TRUE(WaitCommands(0xA000, 2));
    EXPECT_FALSE(second.Completed());
    Sim().SendMessage(0xA000, {0x00, 0x55, 0x66, 0x77, 0x08});
    ASSERT_TRUE(second.Wait(kWaitMs));
    ExpectResultAnswer(second, 0x08776655);

    // An activation clears the wait for the finger: an identify is sent at once, and its answer
    // carries the last enrolment's result.
    PendingIo activate = framework_.DeviceIoControl(kIoctlActivate, Bytes{1}, 1);
    ASSERT_TRUE(activate.Wait(kWaitMs));
    ASSERT_EQ(activate.Status(), STATUS_SUCCESS);
    PendingIo identify = Capture(kIdentify);
    ASSERT_TRUE(WaitCommands(0xA400, 1));
    EXPECT_EQ(Sim().ReceivedCommands().back().payload, Bytes{0x00});
    // This reply has one byte and no result bytes, so the answer can only carry what the second
    // enrol step stored.
    Sim().SendMessage(0xA400, {0x01});
    ASSERT_TRUE(identify.Wait(kWaitMs));
    ExpectResultAnswer(identify, 0x08776655);
}

// The counterpart of the identify above: with no enrolment before it the stored result is still
// zero, and so are the quality and coverage bytes made from it.
TEST_F(QuenbyLogicTest, IdentifyOnAFreshContextCarriesNoResult)
{
    PendingIo identify = Capture(kIdentify);
    ASSERT_TRUE(WaitCommands(0xA400, 1));
    EXPECT_FALSE(identify.Completed());
    Sim().SendMessage(0xA400, {0x00});
    ASSERT_TRUE(identify.Wait(kWaitMs));
    ExpectResultAnswer(identify, 0);
    // The finger leaving with nothing pending only marks the wait for it.
    Sim().SendMessage(0xB000, {0x00});
    // Waiting for the log line proves that the finger-up event was processed; without it the zero
    // count below could pass too early.
    ASSERT_TRUE(log_.WaitFor("no pending request, skip"));
    EXPECT_EQ(Sim().CommandCount(0xA000), 0u);
}

// The refusal travels inside the answer: the request itself succeeds with a full-size record, and
// the HRESULT in its second word tells the caller why nothing was captured.
TEST_F(QuenbyLogicTest, CapturesTheMcuCannotServeAreAnsweredAtOnce)
{
    for (const UINT8 purpose : {UINT8{1}, UINT8{8}, UINT8{16}, UINT8{0x80}}) {
        // Cast to int because a UINT8 would be printed as a character.
        SCOPED_TRACE(static_cast<int>(purpose));
        PendingIo io = Capture(purpose);
        ASSERT_TRUE(io.Wait(kWaitMs));
        ASSERT_EQ(io.Status(), STATUS_SUCCESS);
        ASSERT_EQ(io.Information(), kCaptureAnswerSize);
        const Bytes answer = io.Output();
        EXPECT_EQ(U32(answer, 0), kCaptureAnswerSize);
        EXPECT_EQ(U32(answer, 4), 0x8009800Eu) << "unsupported purpose";
        EXPECT_EQ(U32(answer, 8), 3u) << "sensor ready";
        // Nothing may stay pending, or the next purpose in the loop would meet an occupied slot.
        EXPECT_EQ(logic_->pendingRequest, nullptr);
    }
    EXPECT_TRUE(Sim().ReceivedCommands().empty());
}

// Checks both sides of a chip command: what the caller gets back, and whether exactly one command
// or none went to the MCU. Id 110 fails and sends nothing.
TEST_F(QuenbyLogicTest, ChipCommandRequestReachesTheVirtualChip)
{
    const struct {
        UINT32 id;
        size_t output;
        NTSTATUS status;
        ULONG_PTR information;
        UINT16 cmd; // sent to the MCU; 0: nothing
    } cases[] = {
        {VIRTUAL_FP_CMD_ENROLL_START, kFpCmdReplySize, STATUS_SUCCESS, kFpCmdReplySize, 0xA100},
        {VIRTUAL_FP_CMD_ENROLL, 0, STATUS_SUCCESS, 0, 0xA000},
        {110, kFpCmdReplySize, STATUS_UNSUCCESSFUL, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The simulator's list grows over the loop, so each case is measured against its length
        // beforehand.
        const size_t before = Sim().ReceivedCommands().size();
        PendingIo io = framework_.DeviceIoControl(kIoctlInvokeFpCmd, ChipCommand(c.id), c.output);
        ASSERT_TRUE(io.Wait(kWaitMs));
        EXPECT_EQ(io.Status(), c.status);
        EXPECT_EQ(io.Information(), c.information);
        const auto received = Sim().ReceivedCommands();
        ASSERT_EQ(received.size(), before + (c.cmd != 0 ? 1 : 0));
        if (c.cmd != 0) {
            EXPECT_EQ(received.back().cmd, c.cmd);
        }
    }
}

// Start and stop change the started flag and the two events, which must stay opposite to each
// other. SetUp has already started the logic once.
TEST_F(QuenbyLogicTest, StartAndStopMoveOnlyTheFlags)
{
    const LogicInterf* interf = gQuenbyLogic.interf;
    EXPECT_EQ(logic_->inited, 1u);
    EXPECT_EQ(interf->IsStarted(logic_), 1u);
    UINT32 sleep = 2;
    ASSERT_TRUE(interf->Stop(logic_, &sleep));
    EXPECT_EQ(interf->IsStarted(logic_), 0u);
    // A time-out of zero only polls the event: WAIT_TIMEOUT means not signalled, WAIT_OBJECT_0
    // signalled.
    EXPECT_EQ(WaitForSingleObject(logic_->startEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(logic_->stopEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(logic_->inited, 1u) << "a stop keeps the sensor checked";
    UINT32 reason[3] = {0, 0, 2};
    ASSERT_TRUE(interf->Start(logic_, reason));
    EXPECT_EQ(interf->WaitForStartEvent(logic_, 0), 1u);
    EXPECT_EQ(WaitForSingleObject(logic_->stopEvent, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(interf->EnterIdleS0(logic_, &sleep));
    // A missing reason or a missing context is refused with FALSE.
    EXPECT_FALSE(interf->Start(logic_, nullptr));
    EXPECT_FALSE(interf->Stop(nullptr, &sleep));
    EXPECT_TRUE(Sim().ReceivedCommands().empty()) << "neither talks to the MCU";
}

} // namespace
