// The simulated link peer and the simulated Quenby MCU on their own: the frame bytes, the rules
// the peer keeps as a receiver and as a sender, and the misbehaviour it can be told to show.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/endian.h"
#include "sim/sim_link.h"
#include "sim/sim_quenby.h"

namespace diro::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<Bytes>;

// Bytes count up from seed and wrap after 255, so Payload(3, 7) is 7, 8, 9. Counting bytes make a
// lost or swapped piece show up in a comparison.
Bytes Payload(std::size_t n, std::uint8_t seed = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}

// Everything the peer has for the host now.
std::vector<Bytes> Drain(SimLinkPeer& peer, ULONGLONG now = 0)
{
    std::vector<Bytes> out;
    Bytes t;
    ULONGLONG wake = 0;
    while (peer.NextTransfer(now, &t, &wake))
        out.push_back(t);
    return out;
}

// A frame is a type byte, a 16-bit little-endian length, a number, a zero byte, the payload and a
// 4-byte CRC. An answer has no payload and number 0, so its 9 bytes are the same whichever frame
// it answers.
const Bytes kAck = {0x04, 0x00, 0x00, 0x00, 0x00, 0xdd, 0x51, 0xa2, 0x33};
const Bytes kNak = {0x03, 0x00, 0x00, 0x00, 0x00, 0xcd, 0x8d, 0x82, 0x81};

TEST(SimLink, FrameBytes)
{
    const std::string check = "123456789";
    // 0xCBF43926 is the well-known check value of the common CRC-32 for these nine digits.
    EXPECT_EQ(SimLinkCrc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
              0xCBF43926u);
    EXPECT_EQ(SimLinkFrame(kSimLinkAck, 0, {}), kAck);
    EXPECT_EQ(SimLinkFrame(kSimLinkNak, 0, {}), kNak);
    EXPECT_EQ(SimLinkFrame(kSimLinkLast, 1, Payload(10)),
              (Bytes{0x02, 0x0a, 0x00, 0x01, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xb2, 0x9b, 0x21, 0x90}));
}

// What the peer answers to a series of transfers from the host, and which messages it took.
struct ReceiveCase {
    // The name also becomes the test's name, so it may hold only letters and digits.
    const char* name;
    std::vector<Bytes> transfers;
    std::vector<Bytes> answers;
    Messages messages;
};

// GoogleTest finds this overload by its name and prints the case's name in place of its raw bytes.
void PrintTo(const ReceiveCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes a copy and flips one bit in the last CRC byte. Head and payload stay intact, so only the
// CRC can give the damage away.
Bytes Damaged(Bytes frame)
{
    frame.back() ^= 1;
    return frame;
}

class SimLinkReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(SimLinkReceive, AnswersAndMessages)
{
    const ReceiveCase& c = GetParam();
    SimLinkPeer peer;
    Messages messages;
    std::vector<Bytes> answers;
    // The peer is drained after each transfer, as a host would read it, so the answers are
    // collected in step with the frames that caused them.
    for (const Bytes& t : c.transfers) {
        peer.Receive(t, 0, &messages);
        for (Bytes& a : Drain(peer))
            answers.push_back(std::move(a));
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(messages, c.messages);
}

// A full piece marked as having more to follow and a 3-byte last frame; joined they make one
// message of kSimLinkPiece + 3 bytes.
const Bytes kFirst = SimLinkFrame(kSimLinkMore, 1, Payload(kSimLinkPiece));
const Bytes kSecond = SimLinkFrame(kSimLinkLast, 2, Payload(3, 7));
const Bytes kWhole = [] {
    Bytes b = Payload(kSimLinkPiece);
    Bytes tail = Payload(3, 7);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}();

// A repeated number is acknowledged again but its data is not added twice, since the sender may
// have missed the first answer. A skipped number, 3 after 1, gets neither answer nor message.
INSTANTIATE_TEST_SUITE_P(
    Rules, SimLinkReceive,
    ::testing::Values(
        ReceiveCase{"LoneFillerIgnored", {{0xFF}}, {}, {}},
        ReceiveCase{"DamagedFrameNaked", {Damaged(SimLinkFrame(kSimLinkLast, 1, Payload(4)))}, {kNak}, {}},
        ReceiveCase{"TwoFrames", {kFirst, kSecond}, {kAck, kAck}, {kWhole}},
        ReceiveCase{"RepeatCountedOnce", {kFirst, kFirst, kSecond}, {kAck, kAck, kAck}, {kWhole}},
        ReceiveCase{
            "RepeatedLastFrameNotANewMessage", {kFirst, kSecond, kSecond}, {kAck, kAck, kAck}, {kWhole}},
        ReceiveCase{
            "OutOfSequenceUnanswered", {kFirst, SimLinkFrame(kSimLinkLast, 3, Payload(3))}, {kAck}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimLink, SenderResendsAfterNakOrDamagedAnswerAndWritesTheFiller)
{
    SimLinkPeer peer;
    // 55 payload bytes, 5 of head and 4 of CRC make exactly 64, and after such a frame the peer
    // sends a lone 0xFF, on each resend as well.
    peer.Send(Payload(55), 0); // a 64-byte frame
    const Bytes frame = SimLinkFrame(kSimLinkLast, 1, Payload(55));
    EXPECT_EQ(Drain(peer), (std::vector<Bytes>{frame, {0xFF}}));
    peer.Receive(kNak, 0, nullptr);
    EXPECT_EQ(Drain(peer), (std::vector<Bytes>{frame, {0xFF}}));
    // An answer that fails its CRC counts as a NAK, even though its type byte says ACK; this is
    // the second of the two resends counted below.
    peer.Receive(Damaged(kAck), 0, nullptr);
    EXPECT_EQ(Drain(peer), (std::vector<Bytes>{frame, {0xFF}}));
    peer.Receive(kAck, 0, nullptr);
    EXPECT_TRUE(peer.Idle());
    EXPECT_EQ(peer.Counters().framesResent, 2u);
    EXPECT_EQ(peer.Counters().messagesOut, 1u);
    // A late answer changes nothing.
    peer.Receive(kAck, 0, nullptr);
    EXPECT_EQ(peer.Counters().strayAnswersIn, 1u);
}

TEST(SimLink, SenderGivesUpWithoutAnAnswer)
{
    SimLinkPeer peer;
    peer.Send(Payload(8), 100);
    EXPECT_EQ(Drain(peer, 100).size(), 1u);
    Bytes t;
    ULONGLONG wake = 0;
    EXPECT_FALSE(peer.NextTransfer(200, &t, &wake));
    // The peer does not resend on silence. It names the time at which it will give up, and being
    // asked at that time makes it drop the message and go idle.
    EXPECT_EQ(wake, 100 + SimLinkPeer::kGiveUpMs);
    EXPECT_FALSE(peer.NextTransfer(wake, &t, &wake));
    EXPECT_TRUE(peer.Idle());
    EXPECT_EQ(peer.Counters().messagesAbandoned, 1u);
}

TEST(SimLink, InjectedFaults)
{
    const Bytes data = SimLinkFrame(kSimLinkLast, 1, Payload(4));
    struct {
        const char* name;
        SimLinkFaults faults;
        std::vector<Bytes> answers;
    } cases[] = {
        {"nak", {.nakFrames = 1}, {kNak}},
        {"drop", {.dropAcks = 1}, {}},
        {"duplicate", {.duplicateAcks = 1}, {kAck, kAck}},
        {"damage", {.damageAnswers = 1}, {SimLinkFrame(kSimLinkAck, 0, {})}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimLinkPeer peer;
        peer.Faults() = c.faults;
        peer.Receive(data, 0, nullptr);
        std::vector<Bytes> answers = Drain(peer);
        // The damaged bytes are not fixed here, so this case's answers entry is not compared. The
        // checks ask only that the 5 head bytes are those of an ACK and that the frame as a whole
        // differs.
        if (std::string(c.name) == "damage") {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_NE(answers[0], kAck);
            EXPECT_EQ(Bytes(answers[0].begin(), answers[0].begin() + 5),
                      Bytes(kAck.begin(), kAck.begin() + 5));
        } else {
            EXPECT_EQ(answers, c.answers);
        }
        // The fault was used up: the next frame is answered as usual.
        peer.Receive(SimLinkFrame(kSimLinkLast, 1, Payload(5)), 0, nullptr);
        // The number 1 is used again, and the frame is acknowledged whether the peer takes it as
        // new or as a repeat.
        EXPECT_EQ(Drain(peer), (std::vector<Bytes>{kAck}));
    }
}

// ---------------------------------------------------------------------------------------------

// Sends one Quenby frame as one link message and returns the Quenby messages the MCU answers
// with, acknowledging each of their link frames.
std::vector<SimQuenbyMessage> Exchange(SimQuenby& mcu, const Bytes& frame)
{
    ULONG n = 0;
    EXPECT_EQ(mcu.BulkOut(SimQuenby::kBulkOutEndpoint, SimLinkFrame(kSimLinkLast, 1, frame), &n),
              STATUS_SUCCESS);
    std::vector<SimQuenbyMessage> out;
    Bytes buffer(8192);
    // The MCU is idle once its last answer has been acknowledged, which ends the loop.
    while (!mcu.LinkIdle()) {
        ULONG read = 0;
        EXPECT_EQ(mcu.BulkIn(SimQuenby::kBulkInEndpoint, buffer, &read), STATUS_SUCCESS);
        // Link answers and transfers too short for a frame, such as the one-byte filler, carry no
        // Quenby message.
        if (read < kSimLinkOverhead || buffer[0] == kSimLinkAck || buffer[0] == kSimLinkNak) continue;
        const std::size_t length = platform::LoadLe16(buffer.data() + 1);
        SimQuenbyMessage m;
        std::uint8_t index = 0xFF;
        // The span skips the link head and stops before the link CRC. Each answer is expected
        // whole in one link frame; one split over several would not parse.
        EXPECT_TRUE(SimQuenbyParse(std::span(buffer).subspan(kSimLinkHead, length), &m, &index));
        EXPECT_EQ(index, 0);
        out.push_back(m);
        // Without this the MCU would keep waiting for its answer and never become idle.
        mcu.BulkOut(SimQuenby::kBulkOutEndpoint, SimLinkFrame(kSimLinkAck, 0, {}), &n);
    }
    return out;
}

TEST(SimQuenby, AcknowledgesCommandsAndBuildsFirmwareImages)
{
    SimQuenby mcu;
    auto answers = Exchange(mcu, SimQuenbyFrame(0x1234, 0, Payload(3)));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].cmd, kSimQuenbyAck);
    // The acknowledgement is a zero byte and the command it answers, high byte first: 0x1234 gives
    // 12 34, unlike the link length, which is low byte first.
    EXPECT_EQ(answers[0].payload, (Bytes{0x00, 0x12, 0x34}));

    answers = Exchange(mcu, SimQuenbyFrame(kSimQuenbyFwStart, 0, {}));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].cmd, kSimQuenbyFwStart);
    EXPECT_EQ(answers[1].payload, (Bytes{0x00, 0x80, 0x00}));
    // With 0x80 as the second argument the data gets just the acknowledgement; the piece sent with
    // 0 gets a second answer, and the image is both pieces joined, 3072 + 5 bytes.
    EXPECT_EQ(Exchange(mcu, SimQuenbyFrame(kSimQuenbyFwData, 0x80, Payload(3072))).size(), 1u);
    answers = Exchange(mcu, SimQuenbyFrame(kSimQuenbyFwData, 0, Payload(5, 9)));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].payload, (Bytes{0x00, 0x80, 0x01}));
    Exchange(mcu, SimQuenbyFrame(kSimQuenbyFwEnd, 0, {}));
    EXPECT_EQ(mcu.FirmwareUpdates(), 1u);
    Bytes image = Payload(3072);
    Bytes tail = Payload(5, 9);
    image.insert(image.end(), tail.begin(), tail.end());
    EXPECT_EQ(mcu.FirmwareImage(), image);

    // A frame with a spoiled CRC is refused; its link frame is still acknowledged.
    Bytes bad = SimQuenbyFrame(0x1234, 0, Payload(3));
    // The link frame is built around the spoiled bytes afterwards, so its own CRC is right and
    // only the Quenby layer refuses. Exchange skips the link ACK and returns nothing.
    bad.back() ^= 1;
    EXPECT_TRUE(Exchange(mcu, bad).empty());
    EXPECT_EQ(mcu.RefusedFrames(), 1u);
}

} // namespace
} // namespace diro::sim
