// The Quenby message dispatch, against the simulated MCU: each kind of message as the answer to
// a waiting command or unasked, and what reaches the command or the logic.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/Common/Galloc.h"
#include "mcu/quenby_fixture.h"
#include "platform/endian.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimQuenbyMessage;
using diro::sim::SimQuenbyScript;
using diro::test::DebugCapture;
using diro::test::QuenbyOverSim;
using Bytes = std::vector<BYTE>;

constexpr INT32 kNothing = -1;
constexpr unsigned kClockScale = 20; // the 6,000 ms waits of this MCU cost 300 ms

struct DispatchCase {
    const char* name;
    UINT16 waitCmd; // 0: the message comes unasked
    UINT32 ackTimeout;
    UINT32 dataTimeout;
    SimQuenbyMessage message; // what the MCU sends
    BOOL result;              // of the waiting command
    bool beforeTimeOut;       // the waiting command ended before its time-out
    INT32 status;             // status word of the record the command got, or kNothing
    INT32 decision;           // decision word of that record, or kNothing
    std::vector<UINT32> fdtFlags;
    Bytes algorithm; // bytes 16 to 19 of the EvtAlgorithm record; empty: no such event
    const char* line;
};

void PrintTo(const DispatchCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuenbyDispatch : public QuenbyOverSim, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(QuenbyDispatch, Outcome)
{
    const DispatchCase& c = GetParam();
    platform::ClockSetScale(kClockScale);
    DebugCapture capture;
    if (c.waitCmd != 0) {
        Sim().ScriptAnswer(c.waitCmd, SimQuenbyScript{false, {c.message}});
        // A firmware command carries a frame made by MakeFrame; any other a plain payload.
        BYTE* frame = nullptr;
        UINT32 frameLength = 0;
        const Bytes payload = {0x01, 0x02};
        ASSERT_TRUE(MakeFrame(&frame, &frameLength, c.waitCmd, payload.data(), 2));
        const bool firmware = (c.waitCmd >> 8) == QUENBY_CMD_FIRMWARE;
        Bytes reply(QUENBY_REPLY_SIZE, 0xCC);
        UINT32 replyLength = QUENBY_REPLY_SIZE;
        const ULONGLONG start = GetTickCount64();
        const BOOL result =
            IoHubMcuSendCmd(Hub(), c.waitCmd, firmware ? frame : payload.data(), firmware ? frameLength : 2,
                            reply.data(), &replyLength, c.ackTimeout, c.dataTimeout);
        const ULONGLONG elapsed = GetTickCount64() - start;
        gfree(frame);
        EXPECT_EQ(result, c.result);
        if (c.beforeTimeOut)
            EXPECT_LT(elapsed, QUENBY_TIMEOUT_MS);
        else
            EXPECT_GE(elapsed, QUENBY_TIMEOUT_MS);
        if (c.status == kNothing) {
            EXPECT_EQ(reply, Bytes(QUENBY_REPLY_SIZE, 0xCC)) << "nothing delivered";
        } else {
            ASSERT_EQ(replyLength, QUENBY_REPLY_SIZE);
            EXPECT_EQ(platform::LoadLe32(reply.data() + 8), static_cast<UINT32>(c.status));
            if (c.decision != kNothing) {
                EXPECT_EQ(platform::LoadLe32(reply.data() + 12), static_cast<UINT32>(c.decision));
            }
            EXPECT_EQ(std::count(reply.begin() + 16, reply.end(), 0), QUENBY_REPLY_SIZE - 16);
        }
    } else {
        Sim().SendMessage(c.message.cmd, c.message.payload);
        ASSERT_TRUE(events.WaitCount(c.fdtFlags.size(), c.algorithm.empty() ? 0 : 1));
    }
    if (c.line != nullptr) {
        EXPECT_TRUE(capture.WaitFor(c.line)) << c.line;
    }
    std::lock_guard g(events.mutex);
    EXPECT_EQ(events.fdtFlags, c.fdtFlags);
    if (c.algorithm.empty()) {
        EXPECT_TRUE(events.results.empty());
    } else {
        ASSERT_EQ(events.results.size(), 1u);
        const auto& [cmd, record] = events.results[0];
        EXPECT_EQ(cmd, c.message.cmd);
        ASSERT_EQ(record.size(), QUENBY_REPLY_SIZE);
        EXPECT_EQ(platform::LoadLe32(record.data() + 8), static_cast<UINT32>(c.status));
        if (c.decision != kNothing) {
            EXPECT_EQ(platform::LoadLe32(record.data() + 12), static_cast<UINT32>(c.decision));
        }
        EXPECT_EQ(Bytes(record.begin() + 16, record.begin() + 20), c.algorithm);
    }
}

// clang-format off
const DispatchCase kCases[] = {
    // name, waiting command, its time-outs, the MCU's message, command result, before its time-out,
    // status, decision, finger events, result bytes, log line
    {"AckAnswersItsCommand", 0x1234, 6000, 6000, {0x9000, {0x00, 0x12, 0x34}}, TRUE, true, 0, kNothing, {}, {},
     "CMD:1234 Receive ACK :0"},
    {"AckWithFailureResult", 0x1234, 6000, 6000, {0x9000, {0x05, 0x12, 0x34}}, TRUE, true, 100, kNothing, {}, {},
     "CMD1234 Receive ACK failed :5"},
    {"SecondAckForm", 0x1234, 6000, 6000, {0xAA00, {0x00, 0x12, 0x34}}, TRUE, true, 0, kNothing, {}, {}, nullptr},
    {"AckOfFirmwareCommandAcknowledges", 0x8001, 6000, 0, {0x9000, {0x00, 0x80, 0x01}}, TRUE, true, kNothing,
     kNothing, {}, {}, nullptr},
    {"AckOfFirmwareCommandDeliversNothing", 0x8001, 6000, 6000, {0x9000, {0x00, 0x80, 0x01}}, FALSE, false,
     kNothing, kNothing, {}, {}, nullptr},
    {"AckOfAnotherCommandWakesNothing", 0x5678, 6000, 0, {0x9000, {0x00, 0x12, 0x34}}, FALSE, false, kNothing,
     kNothing, {}, {}, "ack of 0x1234 not for cmd 0x5678"},
    {"AnswerWithoutAck", 0x1234, 0, 6000, {0x8055, {0x00, 0x12, 0x34}}, TRUE, true, 0, kNothing, {}, {}, nullptr},
    {"ResultDelivered", 0xA200, 0, 6000, {0xA200, {0x01}}, TRUE, true, 0, 1, {}, {}, nullptr},
    {"FailedResultEndsTheCommandAtOnce", 0xA200, 0, 6000, {0xA200, {0x85}}, FALSE, true, kNothing, kNothing, {},
     {}, "CMD:a200 OperationResult failed with : 85"},
    {"FingerUp", 0, 0, 0, {0xB000, {0x00}}, FALSE, true, kNothing, kNothing, {16}, {}, "receive fdt:up"},
    {"FingerDown", 0, 0, 0, {0xB000, {0x01}}, FALSE, true, kNothing, kNothing, {8}, {}, "receive fdt:down"},
    {"FingerDetectError", 0, 0, 0, {0xB000, {0x02}}, FALSE, true, kNothing, kNothing, {0}, {},
     "FDT return error with : 2"},
    {"EnrolResult", 0, 0, 0, {0xA000, {0x00, 0x11, 0x22, 0x33, 0x44}}, FALSE, true, 0, kNothing, {},
     {0x11, 0x22, 0x33, 0x44}, nullptr},
    {"ShortEnrolResult", 0, 0, 0, {0xA003, {0x00, 0x11}}, FALSE, true, 0, kNothing, {}, {0x11, 0, 0, 0}, nullptr},
    {"DecisionResult", 0, 0, 0, {0xA400, {0x07}}, FALSE, true, 0, 1, {}, {0, 0, 0, 0}, nullptr},
    {"UnknownA5", 0, 0, 0, {0xA512, {0x00}}, FALSE, true, kNothing, kNothing, {}, {}, "unknow cmd: 0xa5"},
    {"UnknownB1", 0, 0, 0, {0xB100, {0x01}}, FALSE, true, kNothing, kNothing, {}, {}, "unknow cmd: 0xb1"},
    {"Unknown00", 0, 0, 0, {0x0012, {0x01}}, FALSE, true, kNothing, kNothing, {}, {}, "unknow cmd: 0x0"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Messages, QuenbyDispatch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
