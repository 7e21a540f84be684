// The message parsers, above all the finger-detect parser's flag rules.
#include <gtest/gtest.h>

#include <ostream>

#include <vector>

#include "mcu/mcu_fixture.h"

namespace {

using diro::test::McuContextTest;

// A finger-detect message body: u16 interrupt 0x1234, u16 touch 0xBEEF, base bytes 0x10, 0x11, ...
// and the checksum byte; `cut` bytes are dropped from the end.
std::vector<BYTE> FdtBody(UINT32 baseSize, UINT32 cut = 0)
{
    // The two 16-bit values are little-endian: 0x34, 0x12 reads as 0x1234 and 0xEF, 0xBE as
    // 0xBEEF. With eight base bytes the full message is 4 + 8 + 1 = 13 bytes.
    std::vector<BYTE> m = {0x34, 0x12, 0xEF, 0xBE};
    for (UINT32 i = 0; i < baseSize; ++i)
        m.push_back(static_cast<BYTE>(0x10 + i));
    m.push_back(0x00); // checksum byte (not read by the parser)
    // `cut` must not exceed baseSize + 5. The subtraction is unsigned, so a larger cut would wrap
    // to a huge size instead of giving an empty message.
    m.resize(m.size() - cut);
    return m;
}

// One row of the finger-detect rules: what goes in, and the event and translation call it must
// lead to. A row whose result is FALSE has its `flags` and `touch` ignored.
struct FdtCase {
    const char* what;
    UINT16 cmd;
    UINT32 intFlags; // what the chip's interrupt parser reports
    UINT32 cut;      // bytes missing from a full message
    // When false, the fake translation still fills its output but reports failure.
    bool calcOk;
    BOOL result;
    UINT32 flags; // expected event flags (when the parse succeeds)
    // Expected event touch. Where it is 0 although the message carries 0xBEEF, the parser must not
    // pass the message's value on.
    UINT16 touch;
    int translation; // 0 none, 1 up (XOR 0xFF), 2 down (+1)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in FdtCase's namespace. A
// failing row is then reported by its text instead of a byte dump.
void PrintTo(const FdtCase& c, std::ostream* os)
{
    *os << c.what;
}

// McuContextTest is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ParseFdt : public McuContextTest, public ::testing::WithParamInterface<FdtCase> {};

TEST_P(ParseFdt, FlagRules)
{
    const FdtCase& c = GetParam();
    // The fake reads these settings when it is called, so setting them after SetUp has wired the
    // chip into the context still takes effect.
    chip.intFlags = c.intFlags;
    chip.calcOk = c.calcOk;
    const UINT32 baseSize = chip.property.fdtBaseSize;
    std::vector<BYTE> body = FdtBody(baseSize, c.cut);
    McuMessage message{c.cmd, body.data(), static_cast<UINT32>(body.size())};
    FdtEvent event{};
    ASSERT_EQ(McuParseFdt(context, &message, &event), c.result) << c.what;
    // The call counts are checked before the result splits the path, because a failed parse may
    // still have reached a translation: "translation fails" expects one up call.
    EXPECT_EQ(chip.upCalls, c.translation == 1 ? 1 : 0) << c.what;
    EXPECT_EQ(chip.downCalls, c.translation == 2 ? 1 : 0) << c.what;
    // A failed parse must leave both pointers null, even after a translation was tried, so there
    // is nothing for the caller to free.
    if (!c.result) {
        EXPECT_EQ(event.rawBase, nullptr);
        EXPECT_EQ(event.base, nullptr);
        return;
    }
    EXPECT_EQ(event.flags, c.flags) << c.what;
    EXPECT_EQ(event.touch, c.touch) << c.what;
    // A successful parse without translation is the chip reset, which hands over no base buffers.
    if (c.translation == 0) {
        EXPECT_EQ(event.rawBase, nullptr);
        EXPECT_EQ(event.baseLength, 0u);
        return;
    }
    ASSERT_NE(event.rawBase, nullptr);
    ASSERT_NE(event.base, nullptr);
    ASSERT_EQ(event.baseLength, baseSize);
    // For eight base bytes the raw copy is 0x10 to 0x17. Up gives 0xEF down to 0xE8, and down
    // gives 0x11 to 0x18, so a swapped translation shows in the first byte.
    for (UINT32 i = 0; i < baseSize; ++i) {
        EXPECT_EQ(event.rawBase[i], 0x10 + i);
        EXPECT_EQ(event.base[i], c.translation == 1 ? BYTE((0x10 + i) ^ 0xFF) : BYTE(0x10 + i + 1));
    }
    if (c.translation == 1) {
        EXPECT_EQ(chip.upTouch, c.touch);
    }
    // The event's two buffers are separate allocations that belong to the caller after a
    // successful parse.
    gfree(event.rawBase);
    gfree(event.base);
}

// Command 0x32 with chip flag 0x80 gives 0x88, but adding 0x40 gives 0xC0: the 0x08 goes, touch
// stays 0 and the down translation is used. Command 0x36 reports 0x20 alone, whatever the chip
// flags. On length, a cut of 1 leaves 12 of 13 bytes and fails although all base bytes are there,
// since the checksum byte counts. A cut of 9 leaves the 4 leading bytes, enough for a chip reset,
// while 11 leaves 2, too few even to start.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFdt,
    ::testing::Values(FdtCase{"down", 0x32, 0x80, 0, true, TRUE, 0x88, 0xBEEF, 1},
                      FdtCase{"up keeps touch 0", 0x34, 0x80, 0, true, TRUE, 0x90, 0, 2},
                      FdtCase{"sub-type 3 is a base value only", 0x36, 0x80 | 0x200 | 0x40, 0, true, TRUE,
                              0x20, 0xBEEF, 2},
                      FdtCase{"reverse drops down", 0x32, 0x80 | 0x40, 0, true, TRUE, 0xC0, 0, 2},
                      FdtCase{"chip reset carries flags only", 0x32, 0x200, 0, true, TRUE, 0x200, 0, 0},
                      FdtCase{"chip reset needs no base bytes", 0x32, 0x200, 9, true, TRUE, 0x200, 0, 0},
                      FdtCase{"down one byte short", 0x32, 0x80, 1, true, FALSE, 0, 0, 0},
                      FdtCase{"base value short", 0x36, 0, 1, true, FALSE, 0, 0, 0},
                      FdtCase{"fewer than 3 bytes", 0x32, 0x80, 11, true, FALSE, 0, 0, 0},
                      FdtCase{"translation fails", 0x32, 0x80, 0, false, FALSE, 0, 0, 1}));

// The message is complete, so the refusal alone must fail the parse, and it must do so before
// either base translation is called.
TEST_F(McuContextTest, ParseFdtFailsWhenTheChipRefusesTheInterrupt)
{
    chip.intOk = false;
    std::vector<BYTE> body = FdtBody(chip.property.fdtBaseSize);
    McuMessage message{0x32, body.data(), static_cast<UINT32>(body.size())};
    FdtEvent event{};
    EXPECT_FALSE(McuParseFdt(context, &message, &event));
    EXPECT_EQ(chip.upCalls + chip.downCalls, 0);
}

TEST_F(McuContextTest, AcknowledgementParser)
{
    // In an 0xB0 message the first byte is the command being acknowledged and 0x02 in the second
    // marks a power loss. The last row has enough bytes, so its failure comes from the command.
    struct {
        UINT16 cmd;
        std::vector<BYTE> bytes;
        BOOL result;
        UINT32 ack, ackCmd, powerLost;
    } cases[] = {
        {0xB0, {0x82, 0x00, 0xF7}, TRUE, 1, 0x82, 0},
        {0xB0, {0x00, 0x02, 0xF5}, TRUE, 1, 0x00, 1},
        {0xB0, {0x00}, FALSE, 0, 0, 0},            // too short for an acknowledgement
        {0x02, {0x00, 0x02, 0x00}, TRUE, 0, 0, 0}, // sub-type 1: nothing set
        {0x04, {0x00, 0x00, 0x00}, FALSE, 0, 0, 0},
    };
    for (auto& c : cases) {
        McuMessage message{c.cmd, c.bytes.data(), static_cast<UINT32>(c.bytes.size())};
        McuMsgInfo info{};
        EXPECT_EQ(McuParseMsg(context, &message, &info), c.result) << std::hex << c.cmd;
        EXPECT_EQ(info.ack, c.ack);
        EXPECT_EQ(info.ackCmd, c.ackCmd);
        EXPECT_EQ(info.powerLost, c.powerLost);
    }
}

TEST_F(McuContextTest, NoticeParser)
{
    // Set for all rows, so the zeros expected in `intFlags` show that just the full 0xC0 notice
    // carries the chip's flags.
    chip.intFlags = 0x200;
    // The 0xC0 value is little-endian: 0x21, 0x43 gives 0x4321. Cutting its last byte fails the
    // parse, yet `noReply` is still expected to be 1. The 0xC6 row fails despite having three
    // bytes.
    struct {
        UINT16 cmd;
        std::vector<BYTE> bytes;
        BOOL result;
        UINT32 flags, value, noReply, intFlags;
    } cases[] = {
        {0xC0, {0x21, 0x43, 0x00}, TRUE, 1, 0x4321, 1, 0x200},
        {0xC0, {0x21, 0x43}, FALSE, 0, 0, 1, 0},
        {0xC2, {0x00}, TRUE, 2, 0, 1, 0},
        {0xC4, {0x00}, TRUE, 0, 0, 0, 0},
        {0xCA, {0x07, 0x00}, TRUE, 0, 7, 0, 0},
        {0xCA, {}, FALSE, 0, 0, 0, 0},
        {0xC6, {0x00, 0x00, 0x00}, FALSE, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        McuMessage message{c.cmd, c.bytes.data(), static_cast<UINT32>(c.bytes.size())};
        McuNotice notice{};
        EXPECT_EQ(McuParseNotice(context, &message, &notice), c.result) << std::hex << c.cmd;
        EXPECT_EQ(notice.flags, c.flags);
        EXPECT_EQ(notice.value, c.value);
        EXPECT_EQ(notice.noReply, c.noReply);
        EXPECT_EQ(notice.intFlags, c.intFlags);
    }
}

TEST_F(McuContextTest, RegisterAndCopyingParsers)
{
    // The last byte, 0xCC, stands in the checksum's place, so a five-byte message yields four data
    // bytes.
    std::vector<BYTE> read = {0x12, 0x34, 0x56, 0x78, 0xCC};
    McuMessage message{0x82, read.data(), 5};
    McuRegReply reply{};
    ASSERT_TRUE(McuParseRegRw(context, &message, &reply));
    EXPECT_EQ(reply.kind, 1u);
    ASSERT_EQ(reply.length, 4u);
    EXPECT_EQ(0, std::memcmp(reply.data, read.data(), 4));
    gfree(reply.data);

    message = {0x80, read.data(), 2};
    // Clears the pointer freed above, so the null check below tests what this parse left behind.
    reply = {};
    EXPECT_TRUE(McuParseRegRw(context, &message, &reply));
    EXPECT_EQ(reply.kind, 0u);
    EXPECT_EQ(reply.data, nullptr);
    // A read reply with nothing but its checksum byte is refused, unlike in the copying parsers
    // below.
    message = {0x82, read.data(), 1};
    EXPECT_FALSE(McuParseRegRw(context, &message, &reply));
    message = {0x84, read.data(), 5};
    EXPECT_FALSE(McuParseRegRw(context, &message, &reply));

    // These parsers share one contract, so the same three lengths are run through each: 5 bytes
    // give a copy of 4, 1 gives an empty success and 0 fails.
    const McuParseFn copying[] = {McuParseChipConfig, McuParseUpdateFw, McuParseOther, McuParseProduction,
                                  McuParseTlsPov};
    for (McuParseFn parse : copying) {
        McuBlob blob{};
        message = {0xA8, read.data(), 5};
        ASSERT_TRUE(parse(context, &message, &blob));
        ASSERT_EQ(blob.length, 4u);
        EXPECT_EQ(0, std::memcmp(blob.data, read.data(), 4));
        gfree(blob.data);
        // A message of only its checksum byte gives nothing, successfully.
        blob = {};
        message = {0xA8, read.data(), 1};
        EXPECT_TRUE(parse(context, &message, &blob));
        EXPECT_EQ(blob.data, nullptr);
        EXPECT_EQ(blob.length, 0u);
        message = {0xA8, read.data(), 0};
        EXPECT_FALSE(parse(context, &message, &blob));
    }

    // Starts at 7 so that the expected 1 must have been written by the parser. An empty message is
    // valid here.
    UINT32 reconnect = 7;
    message = {0xD0, read.data(), 0};
    EXPECT_TRUE(McuParseTlsConn(context, &message, &reconnect));
    EXPECT_EQ(reconnect, 1u);
}

} // namespace
