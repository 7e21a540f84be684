// The secure channel over the whole USB path: the framework host's USB target carries the
// packages between the loaded MCU back end and the simulated MCU (bulk-out writes, the continuous
// reader), the driver's endpoint shakes hands with the simulator's TLS client, and a register
// read and an image then come back inside records.
#include <gtest/gtest.h>

#include <vector>

#include "driver/Common/Crc.h"
#include "driver/Common/Log.h"
#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/MessengerHandler.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "mcu/mcu_fixture.h"
#include "platform/host/framework.h"
#include "sim/sim_mcu.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimMcu;
using diro::sim::SimMcuConfig;
using diro::test::DebugCapture;
using diro::test::FakeChip;

// The Realtek back end with its key check and firmware step passing (neither is the subject).
McuInterf gChannelInterf;
McuDescriptor gChannelDescriptor;
// A logic that only lets the load finish: it starts, stops and idles at once.
BOOL Done(LogicContext*, UINT32*)
{
    return TRUE;
}
const LogicInterf kChannelLogicInterf = {Done,
                                         Done,
                                         [](LogicContext*) -> UINT32 { return 1; },
                                         [](LogicContext*, UINT32) -> UINT32 { return 1; },
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         Done};
const McuEvents kNoEvents = {};
const Logic kChannelLogic = {[](LogicCreateParam*) { return new LogicContext{}; },
                             [](LogicContext* context) { delete context; }, &kChannelLogicInterf, &kNoEvents};

TEST(ChannelOverUsb, HandshakeThenRegisterReadAndImage)
{
    const Enviroment savedEnviroment = gEnviroment;
    gChannelInterf = RealtekMcuInterf;
    gChannelInterf.ProcessPsk = [](McuContext*) -> BOOL { return TRUE; };
    gChannelInterf.UpdateFirmware = [](McuContext*, UINT32* reenum) -> BOOL {
        *reenum = 0;
        return TRUE;
    };
    gChannelDescriptor = RealtekMcuDescriptor;
    gChannelDescriptor.mcuInterf = &gChannelInterf;
    gMcuDescriptor = &gChannelDescriptor;
    gDevLoaderGetLogic = [](UINT32) { return &kChannelLogic; };

    const std::vector<BYTE> key(32, 0x6B);
    SimMcuConfig config;
    config.tlsKey = key;
    SimMcu mcu(config);
    platform::host::Framework framework;
    DevLoaderInstall();
    ASSERT_EQ(framework.AttachInProcess(DriverEntry), STATUS_SUCCESS);
    LogContext* mainLog = gLogContext;
    gLogContext = &gDefaultLogContext;
    DebugCapture log;
    ASSERT_EQ(framework.AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId, &mcu)),
              STATUS_SUCCESS);
    ASSERT_EQ(framework.PrepareHardware(), STATUS_SUCCESS);
    ASSERT_EQ(framework.EnterD0(PowerActionNone), STATUS_SUCCESS);
    ASSERT_EQ(WaitForSingleObject(initDoneEvent, 10000), WAIT_OBJECT_0) << log.Text();
    auto* context = static_cast<McuContext*>(DevLoaderContext.mcuContext);
    ASSERT_NE(context, nullptr);

    // Nothing provisions a key yet: the host gets the MCU's key by hand.
    ASSERT_EQ(PresetPskPskSet(key.data(), static_cast<UINT32>(key.size())), 0);
    ASSERT_TRUE(DevLoaderContext.mcuInterf->StartTls(context)) << log.Text();
    EXPECT_TRUE(mcu.TlsEstablished());
    const auto afterHandshake = mcu.Counters();

    IoHub* hub = GetIoHub(context);
    const BYTE read[5] = {0x00, 0x00, 0x00, 16, 0x00};
    BYTE registers[16] = {};
    UINT32 length = sizeof(registers);
    ASSERT_TRUE(IoHubMcuSendCmd(hub, 0x82, read, sizeof(read), registers, &length, 1500, 1500));
    EXPECT_EQ(length, sizeof(registers));
    // The chip id words lead the register file, each sent high byte first.
    EXPECT_EQ(registers[0] << 8 | registers[1], mcu.ChipRegister(0));

    // The image as it arrived (the chip's own conversion is not the subject here).
    FakeChip chip;
    ASSERT_TRUE(McuSetFp(context, &chip.fingerPrint, chip.context()));
    std::vector<BYTE> frame(0x8000);
    length = static_cast<UINT32>(frame.size());
    const BYTE request[2] = {1, 0}; // one image, no DAC header
    ASSERT_TRUE(IoHubMcuSendCmd(hub, 0x20, request, sizeof(request), frame.data(), &length, 1500, 1500));
    EXPECT_EQ(length, diro::sim::SimFrameSampleSize(mcu.ChipModel()));
    EXPECT_TRUE(Crc32CheckFrame(frame.data(), static_cast<UINT16>(length)));
    EXPECT_EQ(mcu.Counters().tlsRecordsSent, afterHandshake.tlsRecordsSent + 2);
    EXPECT_EQ(context->refusedPackages, 0u);
    EXPECT_TRUE(
        McuSetFp(context, DevLoaderContext.fingerPrint, static_cast<FpContext*>(DevLoaderContext.fpContext)));

    ASSERT_EQ(framework.ExitD0(PowerActionNone), STATUS_SUCCESS);
    framework.ReleaseDevice();
    EXPECT_EQ(DevLoaderContext.mcuContext, nullptr);
    framework.UnloadDriver();
    LogDestroy(mainLog);
    MessengerDestroy();
    gDevLoaderEnv = {};
    gEnviroment = savedEnviroment;
    gMcuDescriptor = &RealtekMcuDescriptor;
    gDevLoaderGetLogic = GetLogic;
}

} // namespace
