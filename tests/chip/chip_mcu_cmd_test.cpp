// Chip commands through the I/O hub against the simulated MCU and sensor, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "chip/chip_sim_link.h"
#include "driver/Common/Crc.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "platform/clock.h"
#include "sim/sim_chip.h"
#include "support/debug_capture.h"

namespace {

using diro::test::ChipSimLink;
using diro::test::DebugCapture;
using Bytes = std::vector<BYTE>;

// Runs chip commands from a real context through the I/O hub into a simulated MCU, then compares
// what the MCU recorded with the expected bytes. Open builds the link first and the context on its
// hub second, and the context has to be freed before the link goes. Tests send a command and read
// it back with Last, or compare the number of received commands to show that nothing was sent. The
// clock scale and the MCU mode are process-wide, so SetUp sets both before each test.
class ChipMcuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::ClockSetScale(1000); // a failed wait costs little
        // Has to be set before Open, because context creation depends on it: in this mode the
        // context gets no thread pool or image buffer.
        gEnviroment.mcuMode = 1;
    }
    void TearDown() override
    {
        // Runs while link is still alive, so the context is freed before its hub. The pointer is
        // null when a test never opened a chip or Open failed early.
        if (chip != nullptr) chip->fingerPrint->FreeContext(chip);
        platform::ClockSetScale(1);
    }
    // A chip context of the descriptor found for the simulated chip's id, on the link's hub.
    void Open(std::uint16_t chipId = 0x220C)
    {
        diro::sim::SimMcuConfig config;
        config.chipId = chipId;
        // Replaces and destroys an earlier link, so a context still using that link's hub must be
        // freed before Open is called again.
        link = std::make_unique<ChipSimLink>(config);
        const FingerPrint* fp = GetFingerPrintFromChipid(chipId);
        ASSERT_NE(fp, nullptr);
        // With a hub given, the context borrows it and needs no bus target, which is the third
        // member.
        FpCreateParam param = {fp, link->hub, nullptr, nullptr};
        chip = fp->CreateContext(&param);
        ASSERT_NE(chip, nullptr);
    }
    diro::sim::SimReceivedCommand Last() const
    {
        const auto all = link->mcu.ReceivedCommands();
        // The placeholder makes a comparison fail normally when nothing was received, where back()
        // on an empty vector would be undefined.
        return all.empty() ? diro::sim::SimReceivedCommand{0, {}} : all.back();
    }

    std::unique_ptr<ChipSimLink> link;
    // Owned by the fixture and released through the descriptor's FreeContext, not by delete.
    FpContext* chip = nullptr;
};

// The loader's way to the chip id: register 0 as 4 bytes, words swapped, a little-endian u32,
// shifted right by 8; every simulated model must lead to its own descriptor.
TEST_F(ChipMcuTest, ChipIdOfEveryModelLeadsToItsDescriptor)
{
    for (const auto& model : diro::sim::SimChipModels()) {
        SCOPED_TRACE(model.name);
        if (chip != nullptr) chip->fingerPrint->FreeContext(chip);
        // Cleared so that TearDown does not free the same context twice if Open fails before it
        // assigns a new one.
        chip = nullptr;
        Open(model.chipId);
        BYTE id[4] = {};
        ASSERT_TRUE(FpMcuReadReg(chip, 0x0000, id, sizeof(id)));
        EXPECT_EQ(Last().command, FP_MCU_CMD_READ_REG);
        // A zero byte, the register and then the byte count, both low byte first: register 0x0000,
        // count 0x0004.
        EXPECT_EQ(Last().payload, (Bytes{0x00, 0x00, 0x00, 0x04, 0x00}));
        // For 0x220C the bytes 01 0C 22 00 form 0x00220C01, and the shift leaves 0x220C. The cast
        // keeps a high top byte from being shifted into the sign bit of an int.
        const UINT32 chipId = (id[0] | id[1] << 8 | id[2] << 16 | static_cast<UINT32>(id[3]) << 24) >> 8;
        EXPECT_EQ(chipId, model.chipId);
        const FingerPrint* fp = GetFingerPrintFromChipid(chipId);
        ASSERT_NE(fp, nullptr);
        EXPECT_STREQ(fp->property->name, model.name);
    }
}

TEST_F(ChipMcuTest, RegisterReadSwapsWordsAndWriteSendsTheCallersBytes)
{
    Open();
    BYTE id[4] = {};
    ASSERT_TRUE(FpMcuReadReg(chip, 0x0000, id, sizeof(id)));
    EXPECT_EQ(Bytes(id, id + 4), (Bytes{0x01, 0x0C, 0x22, 0x00})); // wire 0C 01 00 22

    const struct {
        UINT16 reg;
        Bytes data;
        // A zero byte, the register low byte first, then the data unswapped: 0x0236 goes out as 36
        // 02. Only reads swap words.
        Bytes payload; // of the 0x80 command
    } cases[] = {
        {0x0220, {0x34, 0x12}, {0x00, 0x20, 0x02, 0x34, 0x12}},
        {0x0236, {0x01, 0x02, 0x03, 0x04}, {0x00, 0x36, 0x02, 0x01, 0x02, 0x03, 0x04}},
        {0x1F00, {0xAB}, {0x00, 0x00, 0x1F, 0xAB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "reg 0x" << std::hex << c.reg);
        ASSERT_TRUE(FpMcuWriteReg(chip, c.reg, c.data.data(), static_cast<UINT32>(c.data.size())));
        EXPECT_EQ(Last().command, FP_MCU_CMD_WRITE_REG);
        EXPECT_EQ(Last().payload, c.payload);
        // Read back in whole words: the caller gets its own bytes again.
        const UINT32 count = static_cast<UINT32>((c.data.size() + 1) & ~size_t{1});
        // The size is rounded up to even, so one byte is read back as two. The 0xEE fill makes
        // bytes the read did not write stand out.
        Bytes back(count, 0xEE);
        ASSERT_TRUE(FpMcuReadReg(chip, c.reg, back.data(), count));
        EXPECT_EQ(Last().payload, (Bytes{0x00, static_cast<BYTE>(c.reg), static_cast<BYTE>(c.reg >> 8),
                                         static_cast<BYTE>(count), 0x00}));
        // Compares just the bytes written: for the one-byte case the other half of the word is
        // left out.
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), back.begin()));
    }
    // The bytes 34 12 were written, so the register holds them as a little-endian word.
    EXPECT_EQ(link->mcu.ChipRegister(0x0220), 0x1234);

    // The count is in words, not bytes. Swapping twice restores the input, so this returns the id
    // to its wire order.
    SwapWords16(id, 2);
    EXPECT_EQ(Bytes(id, id + 4), (Bytes{0x0C, 0x01, 0x00, 0x22}));
}

// Each operation's command byte and payload, as the MCU received them.
TEST_F(ChipMcuTest, CommandsCarryTheirPayloads)
{
    Open();
    const BYTE base[4] = {0x80, 0x28, 0x80, 0x29};
    const BYTE ff[3] = {7, 8, 9};
    const struct {
        const char* what;
        // std::function rather than a plain function pointer, because some of the lambdas capture
        // base and ff.
        std::function<BOOL(FpContext*)> run;
        UINT8 command;
        // In the finger-detect and ff cases the second byte says whether data follows. It depends
        // on the size, not the pointer: base with size 0 sends 0C 00 and no data.
        Bytes payload;
    } cases[] = {
        {"fdt down with base",
         [&](FpContext* c) { return FpMcuSwitchToFdtDown(c, base, 4); },
         0x32,
         {0x0C, 0x01, 0x80, 0x28, 0x80, 0x29}},
        {"fdt down without base",
         [&](FpContext* c) { return FpMcuSwitchToFdtDown(c, base, 0); },
         0x32,
         {0x0C, 0x00}},
        {"fdt up", [&](FpContext* c) { return FpMcuSwitchToFdtUp(c, nullptr, 0); }, 0x34, {0x0E, 0x00}},
        {"ff with data",
         [&](FpContext* c) { return FpMcuSwitchToFFMode(c, ff, 3); },
         0x40,
         {0x00, 0x01, 7, 8, 9}},
        {"ff with size 0", [&](FpContext* c) { return FpMcuSwitchToFFMode(c, ff, 0); }, 0x40, {0x00, 0x00}},
        {"idle", [](FpContext* c) { return FpMcuSwitchToIdleMode(c); }, 0x70, {0x14, 0x00}},
        {"sleep", [](FpContext* c) { return FpMcuSwitchToSleepMode(c); }, 0x60, {0x01, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.run(chip));
        EXPECT_EQ(Last().command, c.command);
        EXPECT_EQ(Last().payload, c.payload);
    }

    UINT32 irq = 0;
    ASSERT_TRUE(FpMcuResetFingerPrint(chip, &irq));
    EXPECT_EQ(Last().command, FP_MCU_CMD_RESET);
    EXPECT_EQ(Last().payload, (Bytes{0x05, 0x14}));
    // Open changes only the chip id, so a default configuration still holds the status the
    // simulated MCU reports.
    EXPECT_EQ(irq, diro::sim::SimMcuConfig{}.resetIrqStatus);
    // The status output is optional.
    EXPECT_TRUE(FpMcuResetFingerPrint(chip, nullptr));

    Bytes otp(32);
    ASSERT_TRUE(FpMcuGetOtp(chip, otp.data(), 32));
    EXPECT_EQ(Last().command, FP_MCU_CMD_OTP);
    EXPECT_EQ(Last().payload, (Bytes{0x00, 0x00}));
    EXPECT_EQ(otp, link->mcu.ChipOtp());

    // The manual base answers with the chip's base.
    Bytes manual(24);
    // Capacity of the buffer on the way in, bytes received on the way out.
    UINT32 size = 24;
    ASSERT_TRUE(_FpMcuSwitchToFdtMode(FpGetIoHub(chip), FP_FDT_MODE_MANUAL, nullptr, 0, manual.data(), &size,
                                      1500, 1500));
    EXPECT_EQ(Last().command, 0x36);
    EXPECT_EQ(Last().payload, (Bytes{0x0D, 0x00}));
    EXPECT_EQ(size, 24u);
    // The expected base comes from a second simulated chip of the same model, so the simulation
    // has to give the same base for the same model.
    EXPECT_EQ(manual, diro::sim::SimChip(link->mcu.ChipModel(), 1).FdtBase(false));

    // The image command brings the raw sample with a good frame CRC.
    UINT32 sampleSize = 0;
    ASSERT_TRUE(FpGetImageSampleSize(chip, &sampleSize));
    // The 16 spare bytes show that received is the length of the answer and not the size of the
    // buffer.
    Bytes sample(sampleSize + 16);
    UINT32 received = 0;
    ASSERT_TRUE(_FpMcuGetImage(FpGetIoHub(chip), sample.data(), static_cast<UINT32>(sample.size()), 1500,
                               1500, &received));
    EXPECT_EQ(Last().command, FP_MCU_CMD_IMAGE);
    EXPECT_EQ(Last().payload, (Bytes{0x01, 0x00}));
    EXPECT_EQ(received, sampleSize);
    // The length parameter is 16 bits wide, so a sample has to stay below 65536 bytes for this
    // check to cover it.
    EXPECT_TRUE(Crc32CheckFrame(sample.data(), static_cast<UINT16>(received)));
}

TEST_F(ChipMcuTest, ChipConfigDownloadNeedsTheChecksumAndTheAcceptance)
{
    Open();
    ChipConfig config{};
    config.bytes[0] = 0x60;
    // 17 and 8 agree with the range handed to ChipConfigSetValue below: 17 + 8 = 25.
    config.bytes[1] = 17;
    config.bytes[2] = 8;
    config.bytes[17] = 0x5C; // {0x005C, 0x0080}
    config.bytes[19] = 0x80;
    // Changes the entry's value from 0x0080 to 0x0090. It has to be the last edit, since a byte
    // changed afterwards no longer fits the checksum.
    ASSERT_TRUE(ChipConfigSetValue(config.bytes, 17, 25, 0x005C, 0x0090, nullptr)); // seals it
    EXPECT_TRUE(FpMcuDownloadChipConfig(chip, &config, sizeof(config), CONFIG_TYPE_NORMAL));
    EXPECT_EQ(Last().command, FP_MCU_CMD_CHIP_CONFIG);
    EXPECT_EQ(Last().payload, Bytes(config.bytes, config.bytes + sizeof(config)));
    EXPECT_EQ(link->mcu.ChipConfig(), Last().payload);

    ChipConfig spoiled = config; // the MCU refuses it: reply byte 0 is 0
    // One flipped bit without sealing again is enough for the refusal.
    spoiled.bytes[19] ^= 0x01;
    DebugCapture log;
    EXPECT_FALSE(FpMcuDownloadChipConfig(chip, &spoiled, sizeof(spoiled), CONFIG_TYPE_NORMAL));
    EXPECT_TRUE(log.Contains("ack: 0x0")) << log.Text();
    // A refused download leaves the configuration accepted before it in place.
    EXPECT_EQ(link->mcu.ChipConfig(), Bytes(config.bytes, config.bytes + sizeof(config)));
}

TEST_F(ChipMcuTest, RefusalsSendNothingOrFail)
{
    Open();
    // Taken after Open, so that the comparison below counts only what the refused calls might have
    // sent.
    const size_t before = link->mcu.ReceivedCommands().size();
    BYTE buffer[8] = {};
    DebugCapture log;
    EXPECT_FALSE(_FpMcuSwitchToFdtMode(FpGetIoHub(chip), 4, nullptr, 0, nullptr, nullptr, 1500, 0));
    EXPECT_TRUE(log.Contains("invalid param"));
    EXPECT_FALSE(FpMcuReadReg(chip, 0, nullptr, 4));
    EXPECT_FALSE(FpMcuReadReg(nullptr, 0, buffer, 4));
    EXPECT_FALSE(FpMcuWriteReg(chip, 0x220, nullptr, 2));
    EXPECT_FALSE(FpMcuGetOtp(chip, nullptr, 32));
    EXPECT_FALSE(FpMcuDownloadChipConfig(chip, nullptr, 256, CONFIG_TYPE_NORMAL));
    EXPECT_FALSE(FpMcuSwitchToIdleMode(nullptr));
    EXPECT_TRUE(log.Contains(" -->failed"));
    // One check covers all the calls above: arguments are refused before anything reaches the MCU.
    EXPECT_EQ(link->mcu.ReceivedCommands().size(), before);

    // Short answers are failures, not stale buffers handed on as data.
    link->truncateNextReply = 2;
    // Two bytes arrive where four were asked for. The truncation applies to the next reply only,
    // so it is set again before each call.
    EXPECT_FALSE(FpMcuReadReg(chip, 0x0000, buffer, 4));
    link->truncateNextReply = 31;
    Bytes otp(32);
    // 31 bytes is one short of the 32 asked for, and even that fails the read.
    EXPECT_FALSE(FpMcuGetOtp(chip, otp.data(), 32));
    link->truncateNextReply = 3;
    UINT32 irq = 0xDEAD;
    EXPECT_FALSE(FpMcuResetFingerPrint(chip, &irq));
    // On failure the caller's status keeps its old value.
    EXPECT_EQ(irq, 0xDEADu);
}

TEST_F(ChipMcuTest, ContextLifeCycle)
{
    Open();
    EXPECT_EQ(chip->header.magic, DEV_IO_PARAM_MAGIC);
    EXPECT_EQ(chip->header.ackTimeout, 1500u);
    EXPECT_EQ(chip->header.dataInTimeout, 1500u);
    EXPECT_EQ(FpGetIoHub(chip), link->hub);
    // The hub belongs to the link. The direct context further down makes its own and has 1 here.
    EXPECT_EQ(chip->ownIoHub, 0u);
    EXPECT_EQ(chip->threadPool, nullptr); // MCU mode: no direct-SPI resources
    EXPECT_EQ(chip->imageBuffer, nullptr);

    McuEvents events = {IoEvtFdtStub, IoEvtNoticeStub, IoEvtImageStub, nullptr, nullptr, nullptr, nullptr};
    int token = 0;
    EXPECT_TRUE(FpSetEventCallbacks(chip, &events, &token));
    EXPECT_EQ(chip->events.EvtImage, IoEvtImageStub);
    EXPECT_EQ(chip->eventsContext, &token);
    // Null events clear the callbacks and the context pointer too, although a token is passed.
    EXPECT_TRUE(FpSetEventCallbacks(chip, nullptr, &token));
    EXPECT_EQ(chip->events.EvtFdt, nullptr);
    EXPECT_EQ(chip->events.EvtImage, nullptr);
    EXPECT_EQ(chip->eventsContext, nullptr);
    EXPECT_FALSE(FpSetEventCallbacks(nullptr, &events, nullptr));

    DebugCapture log;
    FpCreateParam param = {chip->fingerPrint, link->hub, nullptr, nullptr};
    // One byte less than FpContext could not hold the common fields, so the size is refused.
    EXPECT_EQ(_FpCreateContext(sizeof(FpContext) - 1, &param), nullptr);
    EXPECT_EQ(_FpCreateContext(sizeof(FpContext), nullptr), nullptr);
    EXPECT_TRUE(log.Contains("invalid param"));

    // With the MCU mode off the context has its pool, events and image buffer, and frees them.
    gEnviroment.mcuMode = 0;
    // A chip without the MCU's hub makes its own on its bus target, with the chip's transport.
    int bus = 0;
    // Only the address of bus serves, as a recognisable handle to compare with later.
    const auto spb = reinterpret_cast<WDFIOTARGET>(&bus);
    FpCreateParam direct = {chip->fingerPrint, nullptr, spb, nullptr};
    FpContext* own = _FpCreateContext(sizeof(FpContext), &direct);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->ownIoHub, 1u);
    ASSERT_NE(FpGetIoHub(own), nullptr);
    EXPECT_EQ(IoHubGetIoTarget(FpGetIoHub(own)), spb);
    // The hub points back to the context that made it.
    EXPECT_EQ(FpGetIoHub(own)->ioContext, own);
    EXPECT_EQ(FpGetIoHub(own)->io.readRaw, chip->fingerPrint->io->IoReadRaw);
    EXPECT_NE(own->threadPool, nullptr);
    EXPECT_NE(own->imageEvent, nullptr);
    EXPECT_NE(own->readyEvent, nullptr);
    // Width x height x 2 bytes per pixel, 19008 for this chip.
    EXPECT_EQ(own->imageSize, 108u * 88 * 2);
    EXPECT_NE(own->imageBuffer, nullptr);
    // TearDown knows only chip, so this one is freed by hand, while the mode is still the one it
    // was created in.
    FpFreeContext(own);
    // Puts back the mode in which chip was created, before TearDown frees it.
    gEnviroment.mcuMode = 1;
}

} // namespace
