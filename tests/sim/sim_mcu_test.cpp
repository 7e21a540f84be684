/*
 * Drives a SimMcu through its USB-style transfer calls, the way a host driver would, and checks
 * what it queues in return. Commands go in by BulkOut, the simulator puts acknowledgements and
 * answers in a queue, and BulkIn takes them out one package at a time. The fixture's helpers cover
 * both halves: one side builds and splits packages, the other empties the queue and decodes what
 * came back. The tests index the drained list by position, so they rely on the acknowledgement
 * coming before the answer. Scenario controls such as a dropped acknowledgement or a removed
 * device are set on the same object. The last test builds its own simulators from unusual
 * configurations.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/sim_crc.h"
#include "sim/sim_mcu.h"
#include "sim/sim_package.h"

namespace diro::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Pkg(std::uint8_t cmd, const Bytes& payload)
{
    return SimPackageCommand(cmd, payload);
}

// A chip configuration whose last word makes 0xA5A5 plus all 128 words 0 modulo 0x10000.
Bytes Sealed(Bytes config)
{
    // The config must have 256 bytes, because the check word goes to the fixed positions 254 and
    // 255. An all-zero configuration leaves the sum at 0xA5A5, so the check word is 0x5A5B, stored
    // as 5B 5A.
    std::uint16_t sum = 0xA5A5;
    // The bound i + 2 stops before the last word: 127 words are summed and the old check word is
    // left out, so sealing a sealed configuration again gives the same bytes.
    for (std::size_t i = 0; i + 2 < config.size(); i += 2)
        sum = static_cast<std::uint16_t>(sum + (config[i] | config[i + 1] << 8));
    // The subtraction is done in int and goes negative; the cast wraps it modulo 0x10000, which is
    // the complement the rule needs.
    const auto check = static_cast<std::uint16_t>(0 - sum);
    config[254] = static_cast<std::uint8_t>(check);
    config[255] = static_cast<std::uint8_t>(check >> 8);
    return config;
}

// GoogleTest builds a new fixture for each test, so queue, counters, registers and armed state
// start fresh and no test depends on the one before.
class SimMcuTest : public ::testing::Test {
protected:
    // Writes a package the way the host does: zero-padded 64-byte pieces.
    void Send(const Bytes& package)
    {
        // A 264-byte package goes out as five pieces: four full ones, then 8 bytes followed by 56
        // zeros. A failed ASSERT here returns from Send alone; the calling test runs on.
        for (std::size_t at = 0; at < package.size(); at += kSimUsbPiece) {
            Bytes piece(kSimUsbPiece, 0);
            // The min keeps the copy inside the package when the last piece is only partly filled.
            std::copy(package.begin() + static_cast<std::ptrdiff_t>(at),
                      package.begin() +
                          static_cast<std::ptrdiff_t>(std::min(package.size(), at + kSimUsbPiece)),
                      piece.begin());
            ULONG written = 0;
            ASSERT_EQ(mcu.BulkOut(SimMcu::kBulkOutEndpoint, piece, &written), STATUS_SUCCESS);
            // The count covers the padding too, so it is the piece size even for a 9-byte package.
            EXPECT_EQ(written, kSimUsbPiece);
        }
    }
    void SendCommand(std::uint8_t cmd, const Bytes& payload) { Send(Pkg(cmd, payload)); }

    // Reads every package the MCU has queued (none of them delayed).
    std::vector<Bytes> Drain()
    {
        std::vector<Bytes> out;
        // Looking at the queue first keeps BulkIn from waiting on an empty one.
        while (mcu.QueuedPackages() > 0) {
            // The buffer has to hold the largest answer, here a frame of about 14 KB. A read into
            // too small a buffer leaves the package queued, and this loop would then not end.
            Bytes buffer(32768);
            ULONG read = 0;
            EXPECT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, buffer, &read), STATUS_SUCCESS);
            // Cut to the bytes read, since the tests compare whole packages and their sizes.
            buffer.resize(read);
            out.push_back(buffer);
        }
        return out;
    }

    // The message in the view is a span and owns no bytes, so the package has to stay alive and
    // unchanged while the view is used. Tests that drain again into the same vector decode again
    // before they look at the view.
    static SimPackageView Decode(const Bytes& package)
    {
        SimPackageView view{};
        EXPECT_EQ(SimPackageDecode(package, SimDirection::ToHost, &view), SimDecode::Ok);
        return view;
    }

    static bool IsAck(const Bytes& package, std::uint8_t cmd, bool powerLost = false)
    {
        // Comparing all bytes checks the echoed command, the power flag and both checksums in one
        // go.
        return package == SimPackageAck(cmd, powerLost);
    }

    SimMcu mcu;
};

TEST_F(SimMcuTest, IdentityAndEndpoints)
{
    const auto id = mcu.Identity();
    EXPECT_EQ(id.VendorId, 0x0BDA);
    EXPECT_NE(id.ProductId, 0x5811); // the loader's download mode
    const auto eps = mcu.Endpoints();
    ASSERT_EQ(eps.size(), 2u);
    // Bit 7 of a USB endpoint address is the direction: clear for host to device, set for device
    // to host. Attributes 2 means a bulk endpoint.
    EXPECT_EQ(eps[0].Address & 0x80, 0);
    EXPECT_EQ(eps[1].Address & 0x80, 0x80);
    EXPECT_EQ(eps[0].Attributes, 2);
    EXPECT_EQ(eps[1].Attributes, 2);
    EXPECT_TRUE(mcu.ConfigOk());
}

TEST_F(SimMcuTest, AnswersEachCommandWithTheRightClassAndLength)
{
    // The rows run in order on one simulator, so state set by one row is still there for the next.
    // The three 0xA2 rows show that the first payload byte decides between acknowledgement and
    // answer, acknowledgement alone, and silence. 0xD2 is answered under command 0x20 with a
    // frame. The 0x90 row sends zeros, which sum to 0xA5A5 and so break the checksum rule, yet the
    // answer still has 2 bytes.
    const struct {
        std::uint8_t cmd;
        Bytes payload;
        bool ack;
        int replyCmd; // -1: no answer
        std::size_t replyLen;
    } cases[] = {
        {0x00, {0, 0, 0, 0}, true, -1, 0},
        {0x82, {0x00, 0x00, 0x00, 0x04, 0x00}, true, 0x82, 4},
        {0x94, {0, 0}, true, 0x94, 2},
        {0xA2, {0x05, 0x14}, true, 0xA2, 4},
        {0xA2, {0x02, 0x64}, true, -1, 0},
        {0xA2, {0x03, 0x32}, false, -1, 0},
        {0xA4, {0x00, 0x32}, true, 0xA4, 2},
        {0xA6, {0, 0}, true, 0xA6, 32},
        {0xA8, {0, 0}, true, 0xA8, 22},
        {0xAC, {1}, true, -1, 0},
        {0xAE, {1, 2, 1}, true, 0xAE, 1},
        {0xC4, {1, 0}, true, -1, 0},
        {0xC8, {1}, true, -1, 0},
        {0xD0, {0, 0}, true, -1, 0},
        {0x92, {0x6C}, true, 0x92, 2},
        {0xD6, {0, 0}, true, 0xD6, 1},
        {0xD2, {0, 0}, true, 0x20, 5 + 14260},
        {0x20, {0x01, 0x00}, true, 0x20, 5 + 14260},
        {0x36, {0x0D, 0x00}, true, 0x36, 4 + 24},
        {0x90, Bytes(256, 0), true, 0x90, 2},
        {0x80, {0x00, 0x20, 0x02, 0x34, 0x12}, true, -1, 0},
        {0x70, {0x14, 0x00}, true, -1, 0},
        {0xF6, {26, 0}, true, 0xF6, 26},
        {0xF8, {0, 0}, true, -1, 0},
    };
    for (const auto& c : cases) {
        // The cast to int makes the stream print a number; a std::uint8_t would come out as a
        // character.
        SCOPED_TRACE(testing::Message() << "cmd 0x" << std::hex << int(c.cmd));
        SendCommand(c.cmd, c.payload);
        const auto got = Drain();
        // Counts the packages the row accounts for. The final comparison with the queue size then
        // also catches a surplus package, and for the silent 0xA2 row it demands that nothing
        // came.
        std::size_t i = 0;
        if (c.ack) {
            ASSERT_GT(got.size(), i);
            EXPECT_TRUE(IsAck(got[i++], c.cmd));
        }
        if (c.replyCmd >= 0) {
            ASSERT_GT(got.size(), i);
            const SimPackageView v = Decode(got[i++]);
            EXPECT_EQ(v.command, c.replyCmd);
            EXPECT_EQ(v.message.size(), c.replyLen);
            EXPECT_NE(v.command >> 4, 11); // never taken for an acknowledgement
            EXPECT_NE(v.command, kSimCmdTlsReconnect);
        }
        EXPECT_EQ(got.size(), i);
    }
    EXPECT_EQ(mcu.Counters().unknownCommands, 0u);
    EXPECT_EQ(mcu.Counters().Refused(), 0u);
}

TEST_F(SimMcuTest, AnswerContents)
{
    // After one leading byte the payload holds the address and then the length, both low byte
    // first: address 0, 4 bytes.
    SendCommand(0x82, {0x00, 0x00, 0x00, 0x04, 0x00});
    auto got = Drain();
    ASSERT_EQ(got.size(), 2u);
    SimPackageView v = Decode(got[1]);
    // Registers are read as 16-bit words, high byte first and low word first. 0C 01 00 22 is thus
    // 0x0C01 and 0x0022, together 0x00220C01, with the chip id 0x220C in the middle.
    EXPECT_EQ(Bytes(v.message.begin(), v.message.end()), (Bytes{0x0C, 0x01, 0x00, 0x22}));

    SendCommand(0xA8, {0, 0});
    got = Drain();
    v = Decode(got[1]);
    EXPECT_EQ(std::string(v.message.begin(), v.message.end()), "TARSEL_RTSEC_APP_10042");

    // Writes 0x1234 to register 0x0220. The value travels low byte first here, while the read
    // below returns it as 12 34.
    SendCommand(0x80, {0x00, 0x20, 0x02, 0x34, 0x12});
    SendCommand(0x82, {0x00, 0x20, 0x02, 0x02, 0x00});
    got = Drain();
    // Two acknowledgements and one answer: the register write is acknowledged but has no answer of
    // its own.
    ASSERT_EQ(got.size(), 3u);
    v = Decode(got[2]);
    EXPECT_EQ(Bytes(v.message.begin(), v.message.end()), (Bytes{0x12, 0x34}));
    EXPECT_EQ(mcu.ChipRegister(0x220), 0x1234);

    SendCommand(0xA2, {0x05, 0x14});
    got = Drain();
    v = Decode(got[1]);
    EXPECT_EQ(Bytes(v.message.begin(), v.message.end()), (Bytes{0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(mcu.ChipRegister(0x220), 0); // the sensor reset restores its registers

    const Bytes config = Sealed(Bytes(256, 7));
    SendCommand(0x90, config);
    got = Drain();
    v = Decode(got[1]);
    EXPECT_EQ(v.message[0], 1);
    EXPECT_EQ(mcu.ChipConfig(), config);
    // A configuration of the wrong size is still acknowledged; the refusal shows in the first
    // answer byte, 0 instead of 1.
    SendCommand(0x90, Bytes(200, 7));
    got = Drain();
    EXPECT_EQ(Decode(got[1]).message[0], 0);
    Bytes spoiled = config; // one bit off: the checksum rule fails, the old configuration stays
    // Byte 17 is the high half of a word, so changing it from 7 to 6 lowers the sum by 0x100.
    spoiled[17] ^= 0x01;
    SendCommand(0x90, spoiled);
    got = Drain();
    EXPECT_EQ(Decode(got[1]).message[0], 0);
    EXPECT_EQ(mcu.ChipConfig(), config);
}

TEST_F(SimMcuTest, ReassemblesPackagesOverPiecesAndSkipsPadding)
{
    Bytes config(256);
    // Neighbouring bytes differ, so a lost, repeated or shifted piece would show in the stored
    // configuration.
    for (std::size_t i = 0; i < config.size(); ++i)
        config[i] = static_cast<std::uint8_t>(i);
    config = Sealed(config);
    // The framing adds 8 bytes to the payload: a 4-byte header, the command, a 2-byte length and
    // the checksum. The last piece carries 8 package bytes and 56 zeros, which must not be taken
    // for the start of another package.
    SendCommand(0x90, config); // 264 bytes: five pieces
    EXPECT_EQ(mcu.Counters().bulkOutTransfers, 5u);
    EXPECT_EQ(mcu.ChipConfig(), config);

    // Two packages back to back in one transfer, then one in a transfer of its own without padding.
    Bytes two = Pkg(0x00, {0, 0, 0, 0});
    const Bytes second = Pkg(0xC4, {1, 0});
    // The joined transfer has 12 + 10 = 22 bytes, so the second package starts in the middle of a
    // piece.
    two.insert(two.end(), second.begin(), second.end());
    ULONG written = 0;
    ASSERT_EQ(mcu.BulkOut(SimMcu::kBulkOutEndpoint, two, &written), STATUS_SUCCESS);
    const Bytes third = Pkg(0xC8, {1});
    ASSERT_EQ(mcu.BulkOut(SimMcu::kBulkOutEndpoint, third, &written), STATUS_SUCCESS);
    EXPECT_EQ(mcu.DriverState(), 1);
    EXPECT_EQ(mcu.CommandCount(0xC8), 1u);
    // Four packages arrived in seven transfers: one in five pieces, two sharing a transfer and one
    // by itself.
    EXPECT_EQ(mcu.Counters().packagesReceived, 4u);
    EXPECT_EQ(mcu.Counters().Refused(), 0u);
}

TEST_F(SimMcuTest, RefusesAndCountsMalformedPackages)
{
    // Each package breaks one rule and keeps the others, so each counter below must stand at
    // exactly 1.
    Bytes badMessageSum = Pkg(0x00, {0, 0, 0, 0});
    badMessageSum.back() ^= 1;
    Bytes badHeaderSum = Pkg(0x00, {0, 0, 0, 0});
    badHeaderSum[3] ^= 1;
    Bytes badType = Pkg(0x00, {0, 0, 0, 0});
    badType[0] = 0xC0;
    // The header sum is made right again, C0 + 08 + 00 = C8; otherwise the package could be
    // refused for its sum instead of its type.
    badType[3] = static_cast<std::uint8_t>(badType[0] + badType[1] + badType[2]);
    Bytes badLength = Pkg(0x00, {0, 0, 0, 0});
    // The inner length now says 9 where the outer length of 8 leaves room for 5.
    badLength[5] = 9;
    // The header is valid, A0 + 03 = A3, but the whole package has 7 bytes, one below the minimum
    // for a command.
    const Bytes shortPackage = {0xA0, 0x03, 0x00, 0xA3, 0x00, 0x02, 0x00};
    for (const Bytes* p : std::initializer_list<const Bytes*>{&badMessageSum, &badHeaderSum, &badType,
                                                              &badLength, &shortPackage})
        Send(*p);
    const SimCounters c = mcu.Counters();
    EXPECT_EQ(c.refusedChecksum, 1u);
    EXPECT_EQ(c.refusedHeaderSum, 1u);
    EXPECT_EQ(c.refusedType, 1u);
    EXPECT_EQ(c.refusedLength, 1u);
    EXPECT_EQ(c.refusedShort, 1u);
    EXPECT_EQ(c.packagesReceived, 0u);
    EXPECT_EQ(mcu.QueuedPackages(), 0u); // nothing acknowledged

    // Garbage of every length does not bring the device down, and it still works afterwards.
    for (std::size_t n = 1; n < 80; ++n) {
        Bytes junk(n);
        // The first byte is 0xA0 at each length, so junk starts like a real package: A0 C5 EA 0F.
        // Its header sum would have to be 4F. The transfer status is ignored on purpose, as only
        // survival matters.
        for (std::size_t i = 0; i < n; ++i)
            junk[i] = static_cast<std::uint8_t>(0xA0 + i * 37);
        ULONG written = 0;
        mcu.BulkOut(SimMcu::kBulkOutEndpoint, junk, &written);
    }
    // The reset and the drain come before the last command, so that the single package expected
    // below can only be its acknowledgement.
    ASSERT_EQ(mcu.ResetPort(), STATUS_SUCCESS);
    Drain();
    SendCommand(0x00, {0, 0, 0, 0});
    const auto got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(IsAck(got[0], 0x00));
}

TEST_F(SimMcuTest, FingerDetectFiresWhenArmedAndFingerMatches)
{
    // Arming is acknowledged at once; the report itself waits for the finger.
    SendCommand(0x32, {0x0C, 0x00});
    EXPECT_TRUE(IsAck(Drain().at(0), 0x32));
    EXPECT_EQ(mcu.ArmedFingerDetect(), 0x32);

    mcu.FingerDown();
    auto got = Drain();
    ASSERT_EQ(got.size(), 1u);
    SimPackageView v = Decode(got[0]);
    EXPECT_EQ(v.command, 0x32);
    // The interrupt and touch words take 2 bytes each, low byte first, and 24 bytes of base
    // follow.
    ASSERT_EQ(v.message.size(), 4u + 24u); // interrupt, touch, base
    EXPECT_EQ(v.message[0] | v.message[1] << 8, 2);
    EXPECT_EQ(v.message[2] | v.message[3] << 8, 0x0FFF);
    EXPECT_EQ(mcu.ArmedFingerDetect(), 0);
    mcu.FingerDown(); // fires once
    EXPECT_EQ(mcu.QueuedPackages(), 0u);

    // The finger already left when the host arms finger-up: the chip reports it at once.
    mcu.FingerUp();
    EXPECT_EQ(mcu.QueuedPackages(), 0u);
    SendCommand(0x34, {0x0E, 0x00});
    got = Drain();
    ASSERT_EQ(got.size(), 2u);
    v = Decode(got[1]);
    EXPECT_EQ(v.command, 0x34);
    EXPECT_EQ(v.message[0] | v.message[1] << 8, 512);
    EXPECT_EQ(v.message[2] | v.message[3] << 8, 0);

    // Idle mode leaves finger detection.
    SendCommand(0x32, {0x0C, 0x00});
    SendCommand(0x70, {0x14, 0x00});
    Drain();
    mcu.FingerDown();
    EXPECT_EQ(mcu.QueuedPackages(), 0u);
}

TEST_F(SimMcuTest, UnsolicitedMessagesOnRequest)
{
    // No command was sent, so the queue holds these three messages alone, in the order of the
    // calls.
    mcu.SendNotice(0x0100);
    mcu.SendTlsReconnect();
    mcu.SendFingerDetect(0x36, 0, 0);
    const auto got = Drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], SimPackageNotice(0x0100));
    EXPECT_EQ(got[1], SimPackageTlsReconnect());
    EXPECT_EQ(Decode(got[2]).command, 0x36);
    EXPECT_EQ(mcu.Counters().unsolicitedSent, 3u);
}

TEST_F(SimMcuTest, ScenarioControls)
{
    // Drop the next acknowledgement: the answer still comes.
    mcu.DropNextAck();
    SendCommand(0x94, {0, 0});
    auto got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Decode(got[0]).command, 0x94);
    EXPECT_EQ(mcu.Counters().acksDropped, 1u);

    // Damage the next checksum: the ack is intact, the answer fails the host's check.
    mcu.DamageNextChecksum();
    SendCommand(0x94, {0, 0});
    got = Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(IsAck(got[0], 0x94));
    EXPECT_EQ(SimPackageDecode(got[1], SimDirection::ToHost, nullptr), SimDecode::BadChecksum);

    // Damage the next frame CRC; the frame after it is whole again.
    auto frameCrcOk = [](const Bytes& package) {
        const SimPackageView v = Decode(package);
        const auto frame = v.message.subspan(kSimImageHead);
        std::uint8_t stored[4];
        SimFrameCrcStore(SimCrc32(frame.first(frame.size() - 4)), stored);
        return std::equal(stored, stored + 4, frame.end() - 4);
    };
    mcu.DamageNextFrameCrc();
    SendCommand(0x20, {1, 0});
    SendCommand(0x20, {1, 0});
    got = Drain();
    ASSERT_EQ(got.size(), 4u);
    // Two requests queue acknowledgement, frame, acknowledgement, frame, so the frames are at 1
    // and 3.
    EXPECT_FALSE(frameCrcOk(got[1]));
    EXPECT_TRUE(frameCrcOk(got[3]));

    // Lose power: acknowledgements carry the flag until a chip configuration arrives.
    mcu.SetPowerLost(true);
    SendCommand(0x00, {0, 0, 0, 0});
    EXPECT_TRUE(IsAck(Drain().at(0), 0x00, true));
    // An accepted configuration clears the flag, so it has to be sealed.
    SendCommand(0x90, Sealed(Bytes(256, 0)));
    Drain();
    EXPECT_FALSE(mcu.PowerLost());
    SendCommand(0x00, {0, 0, 0, 0});
    EXPECT_TRUE(IsAck(Drain().at(0), 0x00, false));
}

TEST_F(SimMcuTest, DelayedReplyWaitsOnTheProcessClock)
{
    // The delay is measured on the scaled process clock, so the test need not wait two real
    // seconds. The scale belongs to the whole process and goes back to 1 at the end for the tests
    // that follow.
    platform::ClockSetScale(1000);
    mcu.DelayNextReply(2000);
    // Taken before the command, so the delay cannot start earlier than the measurement.
    const ULONGLONG start = platform::ClockNowMs();
    SendCommand(0x94, {0, 0});
    Bytes buffer(64);
    ULONG read = 0;
    ASSERT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, buffer, &read), STATUS_SUCCESS); // the ack at once
    ASSERT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, buffer, &read), STATUS_SUCCESS);
    EXPECT_GE(platform::ClockNowMs() - start, 2000u);
    buffer.resize(read);
    EXPECT_EQ(Decode(buffer).command, 0x94);
    platform::ClockSetScale(1);
}

TEST_F(SimMcuTest, BufferTooSmallKeepsThePackage)
{
    SendCommand(0x20, {1, 0});
    Drain(); // ack and frame
    SendCommand(0x20, {1, 0});
    Bytes small(64);
    ULONG read = 0;
    ASSERT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, small, &read), STATUS_SUCCESS); // ack
    // The 10-byte acknowledgement fits into 64 bytes, the frame package of 7 + 5 + 14260 = 14272
    // does not. The failed read sets the count to 0 and leaves the package for a larger buffer.
    EXPECT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, small, &read), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(mcu.QueuedPackages(), 1u);
}

TEST_F(SimMcuTest, RemovedDeviceFailsEveryTransfer)
{
    // The queue is empty, so the read either waits until the removal wakes it or starts after it
    // and fails at once. Both orders give the same status, so no synchronisation is needed.
    std::thread reader([&] {
        Bytes buffer(64);
        ULONG read = 0;
        EXPECT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, buffer, &read), STATUS_DEVICE_REMOVED);
    });
    mcu.SetRemoved(true);
    reader.join();
    ULONG n = 0;
    const Bytes nop = Pkg(0x00, {0, 0, 0, 0});
    EXPECT_EQ(mcu.BulkOut(SimMcu::kBulkOutEndpoint, nop, &n), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(mcu.ResetPort(), STATUS_DEVICE_REMOVED);
    platform::UsbSetupPacket setup{0x40, 0x33, 0, 0, 0};
    EXPECT_EQ(mcu.ControlTransfer(setup, {}, &n), STATUS_DEVICE_REMOVED);
    mcu.SetRemoved(false);
    EXPECT_EQ(mcu.BulkOut(SimMcu::kBulkOutEndpoint, nop, &n), STATUS_SUCCESS);
}

TEST_F(SimMcuTest, ReaderWriterAndCancellerOnThreeThreads)
{
    constexpr int kCommands = 200;
    // Holds the canceller back until all acknowledgements are read; an earlier cancel would end
    // one of the counted reads.
    std::latch allRead(1);
    std::atomic<int> acks{0};
    std::thread reader([&] {
        Bytes buffer(32768);
        for (int i = 0; i < kCommands; ++i) {
            ULONG read = 0;
            ASSERT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, buffer, &read), STATUS_SUCCESS);
            // The buffer keeps its full size between reads, so only the bytes just read are
            // compared.
            if (IsAck(Bytes(buffer.begin(), buffer.begin() + read), 0x00)) ++acks;
        }
        allRead.count_down();
        ULONG read = 0;
        EXPECT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, buffer, &read), STATUS_CANCELLED);
    });
    std::thread writer([&] {
        for (int i = 0; i < kCommands; ++i)
            SendCommand(0x00, {0, 0, 0, 0});
    });
    std::thread canceller([&] {
        allRead.wait();
        mcu.CancelBulkIn(SimMcu::kBulkInEndpoint);
    });
    writer.join();
    canceller.join();
    reader.join();
    EXPECT_EQ(acks.load(), kCommands);

    // Cancelled until the pipe is restarted.
    Bytes buffer(64);
    ULONG read = 0;
    // The acknowledgement is queued although reads are cancelled, and the read after the restart
    // returns it.
    SendCommand(0x00, {0, 0, 0, 0});
    EXPECT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, buffer, &read), STATUS_CANCELLED);
    mcu.RestartBulkIn(SimMcu::kBulkInEndpoint);
    EXPECT_EQ(mcu.BulkIn(SimMcu::kBulkInEndpoint, buffer, &read), STATUS_SUCCESS);
}

// A bad configuration does not stop construction: ConfigOk reports it and an unknown chip id falls
// back to the 0x220C model.
TEST(SimMcuConfigTest, UnknownChipAndMissingImageAreReported)
{
    SimMcuConfig config;
    config.chipId = 0x1234;
    config.imagePath = "/nonexistent/finger.tif";
    SimMcu mcu(config);
    std::string error;
    EXPECT_FALSE(mcu.ConfigOk(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(mcu.ChipModel().chipId, 0x220C);

    SimMcuConfig h;
    h.chipId = 0x220F;
    SimMcu hmcu(h);
    EXPECT_TRUE(hmcu.ConfigOk());
    EXPECT_EQ(hmcu.ChipOtp().size(), 64u);
}

} // namespace
} // namespace diro::sim
