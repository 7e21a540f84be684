// The Quenby back end against the simulated MCU: the receive path and its refusals, commands
// through a link that misbehaves, and the firmware update from the file.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/DIRO/DataIn.h"
#include "mcu/link_fixture.h"
#include "mcu/quenby_fixture.h"
#include "platform/endian.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimLinkCounters;
using diro::sim::SimLinkFaults;
using diro::sim::SimQuenbyFrame;
using diro::sim::SimQuenbyMessage;
using diro::sim::SimQuenbyScript;
using diro::test::DebugCapture;
using diro::test::Pattern;
using diro::test::QuenbyOverSim;
using diro::test::RemoveFirmwareFiles;
using diro::test::WriteFirmwareFile;
using Bytes = std::vector<BYTE>;

constexpr unsigned kClockScale = 20;

class QuenbyBackEnd : public QuenbyOverSim {
protected:
    BOOL Receive(const Bytes& frame)
    {
        return EvtPackageReceive(context, frame.data(), static_cast<UINT32>(frame.size()));
    }
    // A finger-down message after the others: once its event is there, everything before it has
    // been taken or refused.
    void Marker(size_t fdtCount)
    {
        ASSERT_TRUE(Receive(SimQuenbyFrame(0xB000, 0, Bytes{0x01})));
        ASSERT_TRUE(events.WaitCount(fdtCount, 0));
    }
    // One command with both waits and the answer record.
    BOOL Command(UINT16 cmd, UINT32* status = nullptr)
    {
        const Bytes payload = {0x10, 0x20, 0x30};
        Bytes reply(QUENBY_REPLY_SIZE, 0xCC);
        UINT32 replyLength = QUENBY_REPLY_SIZE;
        const BOOL result = IoHubMcuSendCmd(Hub(), cmd, payload.data(), 3, reply.data(), &replyLength,
                                            GetAckTimeout(context), GetDataInTimeout(context));
        if (status != nullptr) *status = result ? platform::LoadLe32(reply.data() + 8) : 0xFFFFFFFFu;
        return result;
    }
    std::vector<UINT16> Commands()
    {
        std::vector<UINT16> cmds;
        for (const auto& m : Sim().ReceivedCommands())
            cmds.push_back(m.cmd);
        return cmds;
    }
};

Bytes WithLengthField(Bytes frame, UINT32 field)
{
    platform::StoreLe32(frame.data() + 4, field);
    return frame;
}

TEST_F(QuenbyBackEnd, ReceiveRefusals)
{
    DebugCapture capture;
    const Bytes good = SimQuenbyFrame(0xB000, 0, Bytes{0x00});
    Bytes spoiled = good;
    spoiled.back() ^= 1;
    const struct {
        const char* name;
        Bytes frame;
        const char* line;
    } cases[] = {
        {"payload beyond the frame", WithLengthField(good, 6), "Receive Package size invalid: 13"},
        {"length field below 4", WithLengthField(good, 3), "Receive Package size invalid: 13"},
        {"shorter than a frame", Bytes(good.begin(), good.begin() + 11), "Receive Package size invalid: 11"},
        {"spoiled CRC", spoiled, "CRC check failed :H."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(Receive(c.frame));
        EXPECT_TRUE(capture.Contains(c.line)) << c.line;
    }
    EXPECT_TRUE(EvtPackageReceive(context, nullptr, 0));
    EXPECT_TRUE(capture.Contains("empty package"));
    EXPECT_FALSE(EvtPackageReceive(nullptr, good.data(), 13));
    Marker(1);
    EXPECT_EQ(events.fdtFlags, std::vector<UINT32>{FDT_FLAG_DOWN}) << "no refused frame was dispatched";
}

TEST_F(QuenbyBackEnd, Reassembly)
{
    // Three frames of one result message: the result bytes span all of them.
    EXPECT_TRUE(Receive(SimQuenbyFrame(0xA000, 0x80, Bytes{0x00, 0x11})));
    EXPECT_TRUE(Receive(SimQuenbyFrame(0xA000, 0x81, Bytes{0x22})));
    EXPECT_TRUE(Receive(SimQuenbyFrame(0xA000, 0x00, Bytes{0x33, 0x44})));
    ASSERT_TRUE(events.WaitCount(0, 1));
    // A damaged frame loses the message it belonged to; the next message stands on its own.
    EXPECT_TRUE(Receive(SimQuenbyFrame(0xA000, 0x80, Bytes{0x00, 0xAA, 0xAA})));
    Bytes spoiled = SimQuenbyFrame(0xA000, 0x81, Bytes{0xAA});
    spoiled[9] ^= 1;
    EXPECT_TRUE(Receive(spoiled));
    EXPECT_TRUE(Receive(SimQuenbyFrame(0xA000, 0x00, Bytes{0x00, 0x55, 0x66, 0x77, 0x88})));
    ASSERT_TRUE(events.WaitCount(0, 2));
    std::lock_guard g(events.mutex);
    EXPECT_EQ(Bytes(events.results[0].second.begin() + 16, events.results[0].second.begin() + 20),
              (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(Bytes(events.results[1].second.begin() + 16, events.results[1].second.begin() + 20),
              (Bytes{0x55, 0x66, 0x77, 0x88}));
}

TEST_F(QuenbyBackEnd, ReassemblyIsBounded)
{
    DebugCapture capture;
    const Bytes piece(QUENBY_FRAME_PAYLOAD, 0x01);
    const UINT32 frames = DATA_IN_MAX_TOTAL / QUENBY_FRAME_PAYLOAD + 1;
    for (UINT32 k = 0; k < frames; ++k)
        EXPECT_TRUE(Receive(SimQuenbyFrame(0xA000, 0x80, piece)));
    EXPECT_TRUE(capture.Contains("package too large, drop"));
    EXPECT_EQ(reinterpret_cast<QuenbyMcuContext*>(context)->reassembly, nullptr);
    Marker(1);
}

// Commands go through while the link refuses, spoils, drops and repeats frames and answers.
struct FaultCase {
    const char* name;
    SimLinkFaults faults;
    std::uint64_t SimLinkCounters::*seen; // a counter that shows the fault happened
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuenbyLinkFaults : public QuenbyBackEnd, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(QuenbyLinkFaults, CommandStillAnswered)
{
    const FaultCase& c = GetParam();
    platform::ClockSetScale(kClockScale);
    Sim().InjectFaults(c.faults);
    UINT32 status = 0;
    EXPECT_TRUE(Command(0x1234, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_GE(Sim().LinkCounters().*c.seen, 1u);
    // The link is in step again. (Another command: a repeated answer of the first could
    // otherwise pass for this one's.)
    EXPECT_TRUE(Command(0x2345, &status));
    EXPECT_EQ(status, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QuenbyLinkFaults,
    ::testing::Values(FaultCase{"NakedCommand", {.nakFrames = 2}, &SimLinkCounters::naksOut},
                      FaultCase{"DamagedAnswer", {.damageAnswers = 1}, &SimLinkCounters::answersDamaged},
                      FaultCase{"DroppedAck", {.dropAcks = 1}, &SimLinkCounters::acksDropped},
                      FaultCase{"DuplicatedAck", {.duplicateAcks = 1}, &SimLinkCounters::acksDuplicated},
                      FaultCase{"DamagedFrameFromMcu", {.damageFrames = 1}, &SimLinkCounters::naksIn},
                      FaultCase{"HostAnswerLost", {.ignoreAnswers = 1}, &SimLinkCounters::framesResent}),
    [](const auto& info) { return std::string(info.param.name); });

// A two-frame message whose last ACK the MCU did not get: it sends the last frame again, which
// the host acknowledges but does not take for a message of its own.
TEST_F(QuenbyBackEnd, RepeatedLastFrameIsTakenOnce)
{
    DebugCapture capture;
    Sim().InjectFaults({.ignoreLastFrameAnswers = 1});
    Bytes payload(4078, 0x00);
    payload[1] = 0x5A;
    Sim().SendMessage(0xA000, payload); // 4,090 bytes: two link frames
    ASSERT_TRUE(capture.WaitFor("last frame of the previous message repeated"));
    Sim().SendMessage(0xB000, {0x01});
    ASSERT_TRUE(events.WaitCount(1, 1));
    std::lock_guard g(events.mutex);
    EXPECT_EQ(events.results.size(), 1u);
    EXPECT_EQ(events.results[0].second[16], 0x5A);
    EXPECT_EQ(Sim().LinkCounters().framesResent, 1u);
}

TEST_F(QuenbyBackEnd, OwnOperations)
{
    McuCapacities capacities{};
    EXPECT_TRUE(QuenbyMcuInterf.GetCapacites(context, &capacities));
    EXPECT_EQ(capacities.tlsSupported, 1u);
    EXPECT_EQ(capacities.tlsEstablished, 0u);
    UINT32 chipId = 0;
    EXPECT_TRUE(QuenbyMcuInterf.GetChipId(context, &chipId));
    EXPECT_EQ(chipId >> 8, 0xFFFFu);
    UINT32 reenum = 7;
    EXPECT_TRUE(QuenbyMcuInterf.SelfCheck(context, &reenum));
    EXPECT_EQ(reenum, 7u) << "not written";
    EXPECT_TRUE(QuenbyMcuInterf.SendNop(context));
    EXPECT_TRUE(QuenbyMcuInterf.ResetFingerPrint(context));
    EXPECT_TRUE(QuenbyMcuInterf.ProcessPsk(context));
    EXPECT_FALSE(QuenbyMcuInterf.InterruptIsr(context));
    EXPECT_FALSE(QuenbyMcuIo.WriteTls(context, diro::test::QuenbyTarget(), nullptr, 0));
    EXPECT_EQ(GetAckTimeout(context), QUENBY_TIMEOUT_MS);
    EXPECT_EQ(GetDataInTimeout(context), QUENBY_TIMEOUT_MS);
    EXPECT_TRUE(Commands().empty()) << "none of them is a transfer";
    EXPECT_EQ(IoSend(nullptr, nullptr, 0, nullptr, 0), STATUS_UNSUCCESSFUL);
    // A command whose frame would not fit one link message is refused before it is sent.
    const Bytes big(LINK_PIECE_SIZE, 0);
    EXPECT_FALSE(IoHubMcuSendCmd(Hub(), 0x1234, big.data(), static_cast<UINT32>(big.size()), nullptr, nullptr,
                                 GetAckTimeout(context), 0));
}

// ---------------------------------------------------------------------------------------------
// Firmware update

class QuenbyUpdate : public QuenbyBackEnd {
protected:
    void SetUp() override
    {
        QuenbyBackEnd::SetUp();
        RemoveFirmwareFiles();
        platform::ClockSetScale(kClockScale);
    }
    void TearDown() override
    {
        RemoveFirmwareFiles();
        QuenbyBackEnd::TearDown();
    }
    BOOL Update(UINT32* reenum) { return QuenbyMcuInterf.UpdateFirmware(context, reenum); }
};

TEST_F(QuenbyUpdate, MissingOrEmptyFileIsRefused)
{
    DebugCapture capture;
    UINT32 reenum = 9;
    EXPECT_FALSE(Update(&reenum));
    EXPECT_EQ(reenum, 0u);
    EXPECT_TRUE(capture.Contains("firmware file not found"));
    WriteFirmwareFile({});
    EXPECT_FALSE(Update(&reenum));
    EXPECT_TRUE(capture.Contains("firmware file size invalid: 0"));
    EXPECT_TRUE(Commands().empty()) << "nothing was sent";
}

TEST_F(QuenbyUpdate, RunsOnlyForAnImageNotSentYet)
{
    const Bytes image = Pattern(7000, 3);
    WriteFirmwareFile(image);
    // Frames, answers and acknowledgements are refused, spoiled, dropped and repeated on the way.
    Sim().InjectFaults({.nakFrames = 2, .dropAcks = 1, .duplicateAcks = 1, .damageFrames = 2});
    UINT32 reenum = 0;
    ASSERT_TRUE(Update(&reenum));
    EXPECT_EQ(reenum, 1u);
    EXPECT_EQ(Sim().FirmwareUpdates(), 1u);
    EXPECT_EQ(Sim().FirmwareImage(), image);
    const std::vector<UINT16> sequence = {0x8000, 0x8001, 0x8001, 0x8001, 0x8002};
    EXPECT_EQ(Commands(), sequence);

    // The same file again: the MCU has it, nothing is sent and the device stays.
    ASSERT_TRUE(Update(&reenum));
    EXPECT_EQ(reenum, 0u);
    EXPECT_EQ(Commands(), sequence);

    // A new file is sent.
    const Bytes next = Pattern(100, 9);
    WriteFirmwareFile(next);
    ASSERT_TRUE(Update(&reenum));
    EXPECT_EQ(reenum, 1u);
    EXPECT_EQ(Sim().FirmwareUpdates(), 2u);
    EXPECT_EQ(Sim().FirmwareImage(), next);
}

TEST_F(QuenbyUpdate, RefusedStartSendsNothingMore)
{
    WriteFirmwareFile(Pattern(5000));
    Sim().SetAckResult(1);
    UINT32 reenum = 9;
    EXPECT_FALSE(Update(&reenum));
    EXPECT_EQ(reenum, 0u);
    EXPECT_EQ(Commands(), std::vector<UINT16>{0x8000});
    // The image was not recorded as sent: the next start tries again.
    Sim().SetAckResult(0);
    EXPECT_TRUE(Update(&reenum));
    EXPECT_EQ(reenum, 1u);
    EXPECT_EQ(Sim().FirmwareImage(), Pattern(5000));
}

TEST_F(QuenbyUpdate, ImageRefusedByTheMcuFails)
{
    WriteFirmwareFile(Pattern(4000));
    // Two data frames; the MCU answers the last one with a failure.
    Sim().ScriptAnswer(QUENBY_CMD_FW_DATA, SimQuenbyScript{true, {}});
    Sim().ScriptAnswer(QUENBY_CMD_FW_DATA,
                       SimQuenbyScript{true, {SimQuenbyMessage{QUENBY_CMD_FW_DATA, {0x03, 0x80, 0x01}}}});
    UINT32 reenum = 9;
    EXPECT_FALSE(Update(&reenum));
    EXPECT_EQ(reenum, 0u);
    EXPECT_EQ(Commands(), (std::vector<UINT16>{0x8000, 0x8001, 0x8001})) << "no end command";
}

} // namespace
