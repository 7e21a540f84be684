// The IAP download end to end: the simulated MCU without a loader enumerates as its USB download
// device (0x0BDA/0x5811), the USB prepare-hardware hands it to the download the loader table
// installs, and the loader goes into the device's NOR flash by vendor control transfers through
// the framework's USB target.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "driver/DIRO/Mcu/Realtek/RealtekIap.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "sim/sim_crc.h"
#include "sim/sim_firmware.h"
#include "sim/sim_mcu.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimControlRequest;
using diro::sim::SimFirmware;
using diro::sim::SimMcu;
using diro::sim::SimMcuConfig;
using diro::sim::SimMcuRun;
using diro::test::DebugCapture;
using platform::host::Framework;
using Bytes = std::vector<BYTE>;

// The name has 22 characters. The flag block holds it without its terminator, followed by a 4-byte
// CRC, which gives the 26-byte transfers below.
constexpr char kLoader[] = "TARSEL_RTSEC_IAP_10027";

// The flash after a loader erase: the MCU's boot ROM plays the download device.
std::shared_ptr<SimFirmware> WithoutLoader()
{
    auto firmware = std::make_shared<SimFirmware>("TARSEL_RTSEC_APP_10042", kLoader);
    firmware->EraseLoader();
    firmware->TakeRestart();
    return firmware;
}

// The requests of one whole download of a loader whose name has 22 characters.
std::vector<SimControlRequest> OneDownload()
{
    // Each entry is request type, request, value, index and length. Type 0x40 is a vendor request
    // to the device and 0xC0 one from it; 0x33 erases, 0x2F writes and 0x2E reads back. The whole
    // list has 27 entries: 14 + 7 for the loader body, 3 for the flag block, 2 for the tag and the
    // finish request.
    std::vector<SimControlRequest> r;
    for (std::uint16_t b = 0; b < 7; ++b) {
        r.push_back({0x40, 0x33, 0x0000, static_cast<std::uint16_t>(b * 0x1000), 0});
        r.push_back({0x40, 0x2F, 0x0000, static_cast<std::uint16_t>(b * 0x1000), 4096});
    }
    // The read-back starts only after all seven blocks are written; 7 * 4096 bytes is 0x7000, the
    // index where the flag block begins.
    for (std::uint16_t b = 0; b < 7; ++b)
        r.push_back({0xC0, 0x2E, 0x0000, static_cast<std::uint16_t>(b * 0x1000), 4096});
    r.push_back({0x40, 0x33, 0x0100, 0x7000, 0});
    r.push_back({0x40, 0x2F, 0x0100, 0x7000, 26});
    r.push_back({0xC0, 0x2E, 0x0100, 0x7000, 26});
    // The two tag bytes come after the body and the flag block have been read back, so an
    // interrupted download leaves the loader without its tag. They are written with no erase
    // before them, since an erase would take the first block's code with it.
    r.push_back({0x40, 0x2F, 0x0000, 0x0FFE, 2});
    r.push_back({0xC0, 0x2E, 0x0000, 0x0FFE, 2});
    r.push_back({0x40, 0x22, 0x0000, 0x0000, 0});
    return r;
}

// Each test gets a device that starts in download mode and a driver attached to a fresh framework.
// The download runs inside Prepare; firmware_ is shared with the simulator, so a test can inspect
// the flash and the recorded requests afterwards.
class IapDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copied before anything changes them: the tests replace the loader image, and TearDown
        // puts both globals back for the next test.
        savedOps_ = gDevLoaderOps;
        savedImages_ = gRealtekFirmware;
        gDevLoaderOps.UpdateIap = UpdateIapByRealtek;
        ASSERT_EQ(framework_.AttachInProcess(DriverEntry), STATUS_SUCCESS);
        mainLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        SimMcuConfig config;
        config.firmware = firmware_;
        sim_ = std::make_unique<SimMcu>(config);
        // Without this identity the prepare would not take the download path, and the tests below
        // would check nothing.
        ASSERT_EQ(sim_->Identity().ProductId, 0x5811);
    }
    void TearDown() override
    {
        // A test that stopped before adding a device has nothing to release. D0 is never entered
        // here, so there is no D0 exit either.
        if (framework_.Device() != nullptr) framework_.ReleaseDevice();
        framework_.UnloadDriver();
        LogDestroy(mainLog_);
        gDevLoaderEnv = {};
        gDevLoaderOps = savedOps_;
        gRealtekFirmware = savedImages_;
    }
    NTSTATUS Prepare()
    {
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(framework_.AddDevice(
                      platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId, sim_.get())),
                  STATUS_SUCCESS);
        return framework_.PrepareHardware();
    }
    // The image starts with a length byte and the name, then the body: with 22 characters the body
    // begins at offset 23. It reads the global on each call, so it follows an image that a test
    // has swapped in.
    static const BYTE* LoaderBody() { return gRealtekFirmware.iap + 1 + gRealtekFirmware.iap[0]; }

    std::shared_ptr<SimFirmware> firmware_ = WithoutLoader();
    std::unique_ptr<SimMcu> sim_;
    Framework framework_;
    LogContext* mainLog_ = nullptr;
    DevLoaderOps savedOps_{};
    RealtekFirmwareImages savedImages_{};
};

TEST_F(IapDownloadTest, WritesTheLoaderWithTheExactRequestSequence)
{
    DebugCapture log;
    EXPECT_EQ(Prepare(), STATUS_SUCCESS);
    EXPECT_TRUE(log.Contains("update IAP success!"));
    EXPECT_TRUE(log.Contains("[IAPAPIExport]Download Completed"));
    EXPECT_EQ(firmware_->ControlRequests(), OneDownload());
    // No pipes in download mode; the finish request restarted the MCU with its loader.
    EXPECT_EQ(gDevLoaderEnv.readPipe, nullptr);
    EXPECT_EQ(firmware_->Run(), SimMcuRun::App);

    const Bytes flash = firmware_->Flash();
    Bytes loader(LoaderBody(), LoaderBody() + IAP_DATA_SIZE);
    // The image carries these two bytes erased; the download adds the tag 0x55 0xAA as its last
    // write, so the expected flash differs from the image here.
    loader[0x0FFE] = 0x55;
    loader[0x0FFF] = 0xAA;
    EXPECT_TRUE(std::equal(loader.begin(), loader.end(), flash.begin()));
    Bytes flag(kLoader, kLoader + 22);
    // The CRC covers the 22 name characters alone and is stored low byte first.
    const std::uint32_t crc = diro::sim::SimCrc32(flag);
    for (int i = 0; i < 4; ++i)
        flag.push_back(static_cast<BYTE>(crc >> (8 * i)));
    EXPECT_TRUE(std::equal(flag.begin(), flag.end(), flash.begin() + IAP_FLAG_ADDRESS));
}

TEST_F(IapDownloadTest, AReadBackDifferenceStopsBeforeTheFlagBlockAndTheSecondDownloadTakes)
{
    firmware_->DamageReadBack(1);
    DebugCapture log;
    EXPECT_EQ(Prepare(), STATUS_SUCCESS);
    EXPECT_TRUE(log.Contains("[IAPAPIExport]Check IAP Data error"));
    EXPECT_TRUE(log.Contains("Update IAP failed! Try again!"));
    EXPECT_TRUE(log.Contains("update IAP twice success!"));
    // The first download ends after its read-back (7 erases, 7 writes, 7 reads); the whole second
    // one follows.
    const auto one = OneDownload();
    // The 21 entries stop just before the flag block's erase. With the full second download the
    // device sees 21 + 27 = 48 requests.
    std::vector<SimControlRequest> expected(one.begin(), one.begin() + 21);
    expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(firmware_->ControlRequests(), expected);
}

TEST_F(IapDownloadTest, TwoFailedDownloadsFailThePrepare)
{
    firmware_->DamageReadBack(2);
    DebugCapture log;
    EXPECT_EQ(Prepare(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(log.Contains("Update IAP twice failed!"));
    const auto requests = firmware_->ControlRequests();
    // Two attempts of 21 requests each, both ending at the read-back; there is no third attempt.
    EXPECT_EQ(requests.size(), 42u);
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const SimControlRequest& r) {
        return r.value == 0x0100 || r.index == 0x0FFE;
    })) << "neither the flag block nor the tag is touched";
    EXPECT_EQ(firmware_->Run(), SimMcuRun::Download);
}

TEST_F(IapDownloadTest, ADamagedImageSendsNothing)
{
    Bytes damaged(gRealtekFirmware.iap, gRealtekFirmware.iap + gRealtekFirmware.iapSize);
    // Offset 100 lies in the loader body, past the length byte and the name. The copy keeps the
    // same length, so iapSize still fits.
    damaged[100] ^= 0x01;
    gRealtekFirmware.iap = damaged.data();
    DebugCapture log;
    EXPECT_EQ(Prepare(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(log.Contains("check IAP firmware failed"));
    EXPECT_TRUE(firmware_->ControlRequests().empty());
}

// The checks that refuse before any transfer, on the device's USB target.
TEST_F(IapDownloadTest, RefusalsBeforeAnyTransfer)
{
    Bytes damaged(gRealtekFirmware.iap, gRealtekFirmware.iap + gRealtekFirmware.iapSize);
    damaged[7] ^= 0x01; // the image check fails: the prepare sends nothing
    gRealtekFirmware.iap = damaged.data();
    ASSERT_EQ(Prepare(), STATUS_INVALID_DEVICE_STATE);
    // The failed prepare still leaves a USB device handle behind, which lets the calls below be
    // made on a real target with an empty request record.
    const WDFUSBDEVICE usb = gDevLoaderEnv.usbDevice;
    ASSERT_NE(usb, nullptr);
    gRealtekFirmware = savedImages_;
    const BYTE* body = LoaderBody();
    const BYTE flag[4] = {1, 2, 3, 4};

    DebugCapture log;
    EXPECT_FALSE(IapDownload(usb, body, IAP_DATA_SIZE - 1, flag, sizeof(flag)));
    EXPECT_TRUE(log.Contains("IAP data too short"));
    EXPECT_FALSE(IapDownload(nullptr, body, IAP_DATA_SIZE, flag, sizeof(flag)));
    EXPECT_FALSE(IapDownload(reinterpret_cast<WDFUSBDEVICE>(INVALID_HANDLE_VALUE), body, IAP_DATA_SIZE, flag,
                             sizeof(flag)));
    EXPECT_FALSE(IapDownload(usb, nullptr, IAP_DATA_SIZE, flag, sizeof(flag)));
    EXPECT_FALSE(IapDownload(usb, body, IAP_DATA_SIZE, nullptr, 0));
    IapDevice device;
    IapDeviceInit(&device, usb);
    // 0x0800 is half a block, and an erase address must be a multiple of 4096.
    EXPECT_FALSE(IapEraseBlock(&device, 0x0800, IAP_BLOCK_SIZE));
    // A loader body whose tag bytes are not erased cannot take the tag.
    Bytes image(gRealtekFirmware.iap, gRealtekFirmware.iap + gRealtekFirmware.iapSize);
    // The body starts at 1 + 22 = 23, so this is image offset 4118, the second of the two tag
    // bytes. NOR flash can only clear bits without an erase, so a zero here could not become 0xAA.
    image[1 + image[0] + 4095] = 0x00;
    EXPECT_FALSE(UpdateIAP(usb, image.data(), static_cast<UINT32>(image.size())));
    EXPECT_TRUE(log.Contains("IAP data not conform to the regulation!"));
    EXPECT_TRUE(firmware_->ControlRequests().empty());

    // An aligned erase is sent.
    EXPECT_TRUE(IapEraseBlock(&device, 0x2000, IAP_BLOCK_SIZE));
    // Shows that the target does work, so the empty record above comes from the checks and not
    // from a dead device.
    EXPECT_EQ(firmware_->ControlRequests(), (std::vector<SimControlRequest>{{0x40, 0x33, 0, 0x2000, 0}}));
}

} // namespace
