// The simulated MCU's flash and loader on their own: NOR-flash writes, what the MCU boots into,
// the loader's refusals, the download device's requests, and the device going away at a restart.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/endian.h"
#include "sim/sim_crc.h"
#include "sim/sim_firmware.h"
#include "sim/sim_mcu.h"
#include "sim/sim_package.h"

namespace diro::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both names are 22 characters long, and the flag block built further down copies kLoader + 22,
// the text without its terminating zero. A name of another length needs that number changed too.
constexpr char kApp[] = "TARSEL_RTSEC_APP_10042";
constexpr char kLoader[] = "TARSEL_RTSEC_IAP_10027";

// The record is the flash offset and the data length, both 32-bit little-endian, then the data.
// Empty input gives a bare 8-byte head with length 0.
Bytes Chunk(std::uint32_t offset, const Bytes& bytes)
{
    Bytes record(8);
    platform::StoreLe32(record.data(), offset);
    platform::StoreLe32(record.data() + 4, static_cast<std::uint32_t>(bytes.size()));
    record.insert(record.end(), bytes.begin(), bytes.end());
    return record;
}

// Bytes 0 to 3 stay zero, the length sits at 4, the CRC at 8 and the MAC from 12 on. CRC and MAC
// both cover the body alone, not this head, so each can be spoiled without disturbing the other.
Bytes CheckRecord(std::span<const std::uint8_t> body, std::span<const std::uint8_t> key)
{
    Bytes record(12, 0);
    platform::StoreLe32(record.data() + 4, static_cast<std::uint32_t>(body.size()));
    platform::StoreLe32(record.data() + 8, SimCrc32(body));
    const auto mac = SimHmacSha256(key, body);
    record.insert(record.end(), mac.begin(), mac.end());
    return record;
}

// data serves both directions: its size is the length asked for, and a read fills it, so size it
// before the call.
NTSTATUS Request(SimFirmware& f, std::uint8_t type, std::uint8_t request, std::uint32_t address, Bytes* data)
{
    // The address is split over two 16-bit fields: bits 16 to 23 go to the high byte of the first,
    // the low 16 bits to the second. For example 0x12345 becomes 0x0100 and 0x2345.
    platform::UsbSetupPacket setup{type, request, static_cast<USHORT>((address >> 16) << 8),
                                   static_cast<USHORT>(address & 0xFFFF), static_cast<USHORT>(data->size())};
    ULONG n = 0;
    return f.Control(setup, *data, &n);
}

TEST(SimFirmwareTest, BootsByWhatItsFlashHolds)
{
    SimFirmware app(kApp, kLoader);
    EXPECT_EQ(app.Run(), SimMcuRun::App);
    EXPECT_EQ(app.VersionText(), kApp);
    SimFirmware loader("TARSEL_RTSEC_TESTIAP_10027", kLoader);
    EXPECT_EQ(loader.Run(), SimMcuRun::Loader);
    EXPECT_EQ(loader.VersionText(), "TARSEL_RTSEC_TESTIAP_10027");

    app.EraseApp(); // the loader runs
    // A pending restart is reported once and taken by the asking, so the second call finds none.
    EXPECT_TRUE(app.TakeRestart());
    EXPECT_FALSE(app.TakeRestart());
    EXPECT_EQ(app.Run(), SimMcuRun::Loader);
    EXPECT_EQ(app.VersionText(), kLoader);
    SimFirmware current(kApp, kLoader);
    current
        .EraseLoader(); // an application without a loader is never started: the ROM plays the download device
    EXPECT_EQ(current.Run(), SimMcuRun::Download);
    // 26 bytes are the 22 characters of the loader name and its 4-byte CRC; after EraseLoader they
    // read as erased flash.
    const Bytes flag = current.ReadFlagBlock(26);
    EXPECT_EQ(flag, Bytes(26, 0xFF));
}

TEST(SimFirmwareTest, LoaderTakesChunksAndChecksThem)
{
    SimFirmware f(kLoader, kLoader);
    const Bytes key(32, 0x5A);
    f.SetCheckKey([key] { return key; });
    Bytes body(SimFirmware::kNameHead, 0);
    std::copy(kApp, kApp + sizeof(kApp) - 1, body.begin());
    // resize fills only the bytes it adds, so the name stays padded with zeros up to kNameHead and
    // the 0x3C filler starts after it.
    body.resize(300, 0x3C);
    EXPECT_EQ(f.WriteChunk(Chunk(0, Bytes(body.begin(), body.begin() + 256))), 1);
    EXPECT_EQ(f.WriteChunk(Chunk(256, Bytes(body.begin() + 256, body.end()))), 1);
    EXPECT_EQ(f.ChunksWritten(), 2u);

    // Each record breaks one rule. 0xDFF0 - 16 plus 32 bytes ends at 0xE000, 16 bytes too far, and
    // the popped byte leaves 15 bytes behind a head that says 16.
    const struct {
        const char* what;
        Bytes record;
    } refused[] = {
        {"longer than 256", Chunk(0, Bytes(257, 0))},
        {"past the writable area", Chunk(0xDFF0 - 16, Bytes(32, 0))},
        {"length not the record's",
         [] {
             Bytes r = Chunk(0, Bytes(16, 0));
             r.pop_back();
             return r;
         }()},
        {"empty", Chunk(512, {})},
    };
    // Some of these records aim zeros at offset 0. The good check further down still passes, which
    // shows that a refused chunk leaves the flash as it was.
    for (const auto& r : refused)
        EXPECT_EQ(f.WriteChunk(r.record), 0) << r.what;
    EXPECT_EQ(f.ChunksRefused(), 4u);

    Bytes wrongCrc = CheckRecord(body, key);
    // Byte 8 is the first CRC byte. The MAC is still right, so this refusal comes from the CRC
    // alone; the next record has a right CRC and a wrong MAC.
    wrongCrc[8] ^= 1;
    EXPECT_EQ(f.Check(wrongCrc), 0u);
    EXPECT_EQ(f.Check(CheckRecord(body, Bytes(32, 0x5B))), 0u); // another key
    EXPECT_FALSE(f.AppAccepted());
    EXPECT_EQ(f.Check(CheckRecord(body, key)), 1u);
    EXPECT_TRUE(f.AppAccepted());
    EXPECT_EQ(f.Run(), SimMcuRun::Loader) << "the new application runs at the next reset";
    f.Boot();
    EXPECT_EQ(f.Run(), SimMcuRun::App);
    EXPECT_EQ(f.VersionText(), kApp);
    // The application runs: it takes no chunk.
    EXPECT_EQ(f.WriteChunk(Chunk(0, Bytes(16, 0))), 0);
}

TEST(SimFirmwareTest, WithoutACheckKeyEveryCheckIsRefused)
{
    SimFirmware f(kLoader, kLoader);
    const Bytes body(64, 0x11);
    // Chunks are taken without a key; only the check needs one from SetCheckKey, which this test
    // leaves out.
    ASSERT_EQ(f.WriteChunk(Chunk(0, body)), 1);
    EXPECT_EQ(f.Check(CheckRecord(body, Bytes(32, 0))), 0u);
}

TEST(SimFirmwareTest, DownloadDeviceFlashIsNor)
{
    SimFirmware f(kApp, kLoader);
    // Without a loader the MCU plays the download device, the only state in which the requests
    // below are answered.
    f.EraseLoader();
    Bytes data = {0xF0, 0x0F};
    EXPECT_EQ(Request(f, 0x40, 0x2F, 0x2000, &data), STATUS_SUCCESS);
    // A write ANDs into what is there: 0xF0 & 0x3C is 0x30, and 0x0F & 0xFF stays 0x0F. Only the
    // erase below sets bits again.
    data = {0x3C, 0xFF};
    EXPECT_EQ(Request(f, 0x40, 0x2F, 0x2000, &data), STATUS_SUCCESS); // only clears bits
    Bytes read(2);
    EXPECT_EQ(Request(f, 0xC0, 0x2E, 0x2000, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, (Bytes{0x30, 0x0F}));
    Bytes none;
    EXPECT_EQ(Request(f, 0x40, 0x33, 0x2800, &none), STATUS_INVALID_PARAMETER); // not block-aligned
    EXPECT_EQ(Request(f, 0x40, 0x33, 0x2000, &none), STATUS_SUCCESS);
    EXPECT_EQ(Request(f, 0xC0, 0x2E, 0x2000, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, (Bytes{0xFF, 0xFF}));
    Bytes past(16);
    // The read starts 8 bytes before the end and asks for 16, so the whole request is refused, not
    // shortened.
    EXPECT_EQ(Request(f, 0xC0, 0x2E, SimFirmware::kFlashSize - 8, &past), STATUS_INVALID_PARAMETER);

    // A finish without tag and flag block leaves the download device.
    EXPECT_EQ(Request(f, 0x40, 0x22, 0, &none), STATUS_SUCCESS);
    EXPECT_EQ(f.Run(), SimMcuRun::Download);
    // With both the loader starts, and with it the application it already had.
    Bytes flag(kLoader, kLoader + 22);
    // The CRC covers the 22 name characters and follows them low byte first, which makes a block
    // of 26 bytes.
    const std::uint32_t crc = SimCrc32(flag);
    for (int i = 0; i < 4; ++i)
        flag.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    // No erase is needed first: EraseLoader left this area at 0xFF, and a write can only clear
    // bits.
    EXPECT_EQ(Request(f, 0x40, 0x2F, SimFirmware::kFlagAddress, &flag), STATUS_SUCCESS);
    Bytes tag = {0x55, 0xAA};
    EXPECT_EQ(Request(f, 0x40, 0x2F, SimFirmware::kTagAddress, &tag), STATUS_SUCCESS);
    EXPECT_EQ(Request(f, 0x40, 0x22, 0, &none), STATUS_SUCCESS);
    EXPECT_EQ(f.Run(), SimMcuRun::App);
    EXPECT_EQ(Request(f, 0x40, 0x22, 0, &none), STATUS_NOT_SUPPORTED) << "only the download device answers";
}

TEST(SimFirmwareTest, DeviceGoesAwayAfterItsAnswersAndComesBackAsTheDownloadDevice)
{
    SimMcuConfig config;
    config.detachOnRestart = true;
    SimMcu mcu(config);
    EXPECT_EQ(mcu.Identity().ProductId, 0x5812);
    const Bytes erase = SimPackageCommand(0xF8, Bytes{0, 0});
    // The command is sent as a full 64-byte piece, with zeros after its last byte.
    Bytes piece(64, 0);
    std::copy(erase.begin(), erase.end(), piece.begin());
    ULONG n = 0;
    ASSERT_EQ(mcu.BulkOut(SimMcu::kBulkOutEndpoint, piece, &n), STATUS_SUCCESS);
    // A wait of 0 only polls. The restart is held back until the host has read the
    // acknowledgement, so the BulkIn below must come before the next poll.
    EXPECT_EQ(mcu.WaitStartup(0), SimStartup::TimedOut) << "the acknowledgement is not read yet";
    Bytes buffer(64);
    ASSERT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, buffer, &n), STATUS_SUCCESS);
    buffer.resize(n);
    EXPECT_EQ(buffer, SimPackageAck(0xF8, false));
    EXPECT_EQ(mcu.WaitStartup(0), SimStartup::Restarted);
    EXPECT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, buffer, &n), STATUS_DEVICE_REMOVED);
    // The count is already 2 while the device is still away; Reattach only makes it reachable
    // again.
    EXPECT_EQ(mcu.Enumerations(), 2u);

    mcu.Reattach();
    EXPECT_EQ(mcu.Identity().VendorId, 0x0BDA);
    EXPECT_EQ(mcu.Identity().ProductId, 0x5811);
    EXPECT_TRUE(mcu.Endpoints().empty());
    // The device is back but has no endpoints, so the transfer fails as a bad parameter and no
    // longer as a removed device.
    EXPECT_EQ(mcu.BulkOut(SimMcu::kBulkOutEndpoint, piece, &n), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mcu.WaitStartup(0), SimStartup::TimedOut);
}

} // namespace
} // namespace diro::sim
