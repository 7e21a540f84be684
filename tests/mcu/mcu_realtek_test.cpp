// The Realtek framing, its receive path and the common dispatch by message class.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include <string>
#include <vector>

#include "driver/DIRO/CmdOut.h"
#include "mcu/mcu_fixture.h"
#include "platform/sync.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;
using diro::test::EV_FDT;
using diro::test::EV_IMAGE;
using diro::test::EV_NOTICE;
using diro::test::EV_POWER_LOST;
using diro::test::EV_TLS;
using diro::test::FakeTarget;
using diro::test::McuContextTest;
using diro::test::McuPackage;
using Bytes = std::vector<BYTE>;

// Every bus write, as the pipe received it.
std::vector<Bytes> gWrites;
// The number is compared with the count of recorded writes, which never equals -1, so -1 lets
// every write through.
int gFailWriteNumber = -1; // the write (0-based) that fails; -1: none

// Stands in for the USB pipe. A refused write is not recorded, so the count stays where it is and
// further writes fail too until the number is changed: with 1, the first write is kept and the
// second and later ones return FALSE.
BOOL CaptureWrite(PVOID, WDFIOTARGET, const BYTE* buffer, UINT32 length)
{
    if (static_cast<int>(gWrites.size()) == gFailWriteNumber) return FALSE;
    gWrites.emplace_back(buffer, buffer + length);
    return TRUE;
}

class RealtekFraming : public McuContextTest {
protected:
    // The base set-up creates the context first. The record and the failure number are globals
    // that outlive a test, so they are reset here; a number left over from an earlier test would
    // otherwise make this one's writes fail.
    void SetUp() override
    {
        McuContextTest::SetUp();
        gWrites.clear();
        gFailWriteNumber = -1;
        gMcuUsbPipeWrite = CaptureWrite;
    }
    // The bytes of every write, joined.
    static Bytes Joined()
    {
        // The padding of each block stays in the result, so two blocks give 128 bytes even when
        // the package has only 70. Callers compare the package part and the rest separately.
        Bytes all;
        for (auto& w : gWrites)
            all.insert(all.end(), w.begin(), w.end());
        return all;
    }
};

struct FrameCase {
    const char* what;
    UINT16 cmd;
    Bytes payload;
    // With 1 the package ends in a computed sum; with 0 it ends in the constant 0x88, whatever the
    // payload is.
    UINT32 checksum;
    Bytes package;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of FrameCase. Without it a failing case would be reported as a dump of its bytes instead of its
// name.
void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.what;
}

class RealtekSendCmd : public RealtekFraming, public ::testing::WithParamInterface<FrameCase> {};

// Sends the payload through the real framing and compares what reached the pipe with a package
// written out by hand. Content and padding are checked apart, so a stale byte behind the package
// also fails the test.
TEST_P(RealtekSendCmd, ByteExactIn64ByteBlocks)
{
    const FrameCase& c = GetParam();
    ASSERT_TRUE(RealtekMcuIo.SendCmd(context, FakeTarget(), c.cmd, c.payload.data(),
                                     static_cast<UINT32>(c.payload.size()), c.checksum));
    for (auto& w : gWrites)
        ASSERT_EQ(w.size(), 64u);
    // Rounds up to whole blocks: 12 bytes give (12 + 63) / 64 = 1 write, 70 bytes give 133 / 64 =
    // 2 writes, the second with 6 bytes of package and 58 of zero padding.
    ASSERT_EQ(gWrites.size(), (c.package.size() + 63) / 64);
    Bytes all = Joined();
    EXPECT_EQ(Bytes(all.begin(), all.begin() + c.package.size()), c.package) << c.what;
    for (size_t i = c.package.size(); i < all.size(); ++i)
        ASSERT_EQ(all[i], 0) << c.what << " padding " << i;
}

// Takes away from bytes at the front and cut bytes at the end. Their sum must not exceed the size,
// or the two iterators cross and the range is invalid.
Bytes Slice(const Bytes& b, size_t from, size_t cut)
{
    return Bytes(b.begin() + from, b.end() - cut);
}

// The size is chosen to need a second block: 4 bytes of package header, 1 of command, 2 of length,
// 62 of payload and 1 of sum make 70.
Bytes LongPackage()
{
    Bytes payload(62);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<BYTE>(i);
    return McuPackage(0xF0, payload);
}

// The package length counts command, length field, payload and sum: 8 for the 4-byte nop. The
// inner length counts payload and sum: 5. The fourth byte is the sum of the first three, 0xA0 +
// 0x08 = 0xA8. The last byte is 0xAA minus the sum of the message, modulo 256: for nop 0xAA - 0x05
// = 0xA5, for sleep 0x92 + 0x02 + 0x6C = 0x100, which leaves 0xAA. The last case cuts 7 header
// bytes and the sum off the long package to get its payload back.
INSTANTIATE_TEST_SUITE_P(
    Packages, RealtekSendCmd,
    ::testing::Values(
        FrameCase{"nop", 0x00, {0, 0, 0, 0}, 1, {0xA0, 0x08, 0x00, 0xA8, 0x00, 0x05, 0x00, 0, 0, 0, 0, 0xA5}},
        FrameCase{"chip id read",
                  0x82,
                  {0x00, 0x00, 0x00, 0x04, 0x00},
                  1,
                  {0xA0, 0x09, 0x00, 0xA9, 0x82, 0x06, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x1E}},
        FrameCase{"sleep", 0x92, {0x6C}, 1, {0xA0, 0x05, 0x00, 0xA5, 0x92, 0x02, 0x00, 0x6C, 0xAA}},
        FrameCase{"unprotected", 0x92, {0x6C}, 0, {0xA0, 0x05, 0x00, 0xA5, 0x92, 0x02, 0x00, 0x6C, 0x88}},
        FrameCase{"70 bytes in two blocks", 0xF0, Slice(LongPackage(), 7, 1), 1, LongPackage()}));

// A TLS record gets only the 4-byte package header, here 0xB0 + 0x03 = 0xB3, with no command,
// inner length or trailing sum. The eighth byte checked is therefore already padding.
TEST_F(RealtekFraming, TlsRecordHeader)
{
    const Bytes record = {0x16, 0x03, 0x03};
    ASSERT_TRUE(RealtekMcuIo.WriteTls(context, FakeTarget(), record.data(), 3));
    ASSERT_EQ(gWrites.size(), 1u);
    EXPECT_EQ(Bytes(gWrites[0].begin(), gWrites[0].begin() + 8),
              (Bytes{0xB0, 0x03, 0x00, 0xB3, 0x16, 0x03, 0x03, 0}));
}

// Both send paths look at the bus flag before they touch the pipe: they return FALSE, log a line
// and leave the record empty.
TEST_F(RealtekFraming, OffTheUsbBusNothingIsSent)
{
    DebugCapture log;
    gEnviroment.usbBus = 0;
    const BYTE payload[4] = {};
    EXPECT_FALSE(RealtekMcuIo.SendCmd(context, FakeTarget(), 0, payload, 4, 1));
    EXPECT_FALSE(RealtekMcuIo.WriteTls(context, FakeTarget(), payload, 4));
    EXPECT_TRUE(gWrites.empty());
    EXPECT_TRUE(log.Contains("not supported"));
}

TEST_F(RealtekFraming, FailedBlockStopsTheWrite)
{
    DebugCapture log;
    // Write 0 carries the first 64 of the 70 bytes and succeeds; write 1 fails. The log must count
    // only the bytes that went out, and the failed block must not show up in the record.
    gFailWriteNumber = 1;
    const Bytes package = LongPackage();
    EXPECT_FALSE(McuWriteRaw(context, FakeTarget(), package.data(), static_cast<UINT32>(package.size())));
    EXPECT_EQ(gWrites.size(), 1u);
    EXPECT_TRUE(log.Contains("bytes to send: 70, bytes send: 64"));
}

// ---------------------------------------------------------------------------------------------
// Receive refusals

struct RefusalCase {
    const char* what;
    Bytes buffer;
    // The value given to the context's flag before the buffer arrives, so a TLS package can be
    // refused either for the missing channel or for its own shape.
    bool tlsInited;
    // Part of the log line that names the reason. It tells the refusals apart, because the return
    // value and the counter are the same for all of them.
    const char* line;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.what;
}

// Works on a copy, so the shared kNotice stays intact for the cases that follow.
Bytes WithByte(Bytes b, size_t at, BYTE value)
{
    b[at] = value;
    return b;
}

// Builds a TLS package of 4 + length bytes with a filler body. The flags are put into the type
// byte after the header was made, so the header sum has to be worked out again; otherwise a
// flagged package would be refused for its sum and not for what the case is about.
Bytes TlsPackage(BYTE flags, UINT16 length)
{
    Bytes b(4 + length, 0x17);
    MakePackageHeader(b.data(), length, MCU_PACKAGE_TYPE_TLS);
    b[0] |= flags;
    b[3] = static_cast<BYTE>(b[0] + b[1] + b[2]);
    return b;
}

class RealtekReceive : public McuContextTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal must return FALSE, log its reason, raise the counter by exactly one and leave no
// partial data. A good package sent right afterwards shows that the receive path still works and
// that the counter does not move again.
TEST_P(RealtekReceive, RefusedAndCounted)
{
    const RefusalCase& c = GetParam();
    context->tlsInited = c.tlsInited ? 1 : 0;
    DebugCapture log;
    EXPECT_FALSE(
        RealtekMcuInterf.RecvPackage(context, c.buffer.data(), static_cast<UINT32>(c.buffer.size())));
    EXPECT_TRUE(log.Contains(c.line)) << c.what;
    EXPECT_EQ(context->refusedPackages, 1u);
    // Nothing of the refused package is kept for the next one.
    ASSERT_TRUE(context->curDataIn == nullptr || context->curDataIn->bytesRecved == 0);
    // The flag was set by hand and no channel was opened in this test, so it is taken back before
    // the next package is received.
    context->tlsInited = 0;
    const Bytes good = McuPackage(0xC4, {0x00, 0x00});
    EXPECT_TRUE(RealtekMcuInterf.RecvPackage(context, good.data(), static_cast<UINT32>(good.size())));
    EXPECT_EQ(context->refusedPackages, 1u);
}

// Ten bytes: 4 of header, 1 of command, 2 of length, 2 of payload and 1 of sum. The payload is the
// little-endian value 0x4321, which the test of accepted packages looks for.
const Bytes kNotice = McuPackage(0xC0, {0x21, 0x43});

// Each case breaks one thing and keeps the checks before it satisfied. For the wrong type the
// header sum is changed as well, 0xC0 + 0x06 = 0xC6, so only the type is at fault. The short case
// cuts 10 - 7 = 3 bytes and leaves 7, and the cut TLS record misses just its last byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealtekReceive,
    ::testing::Values(
        RefusalCase{"short", Slice(kNotice, 0, kNotice.size() - 7), false, "bad package, bufferSize: 7"},
        RefusalCase{"wrong type", WithByte(WithByte(kNotice, 0, 0xC0), 3, 0xC6), false, "!!!!bad package"},
        RefusalCase{"wrong header sum", WithByte(kNotice, 3, 0xAA), false,
                    "bad package (check sum not match)"},
        RefusalCase{"wrong message sum", WithByte(kNotice, kNotice.size() - 1, 0x01), false,
                    "check sum failed"},
        RefusalCase{"command 0 is never dispatched", McuPackage(0x00, {0x00, 0x00}), false, "not inited"},
        RefusalCase{"tls before the channel", TlsPackage(0, 8), false, "tls not inited"},
        RefusalCase{"tls record cut short", Slice(TlsPackage(0, 20), 0, 1), true,
                    "sub-package is not supported"},
        RefusalCase{"clear head shorter than 9 bytes", TlsPackage(MCU_PACKAGE_FLAG_CLEAR_HEAD, 5), true,
                    "bad package"}));

// The package has 108 bytes and its message 101. The first 64 bytes hold 7 bytes in front of the
// message data and 57 of the data, and the call still returns TRUE. The remaining 44 bytes start
// without a header; they are not joined to the first part but refused, and the part already held
// is dropped with them.
TEST_F(McuContextTest, PackageLongerThanItsBufferIsLostWithTheNext)
{
    DebugCapture log;
    Bytes big = McuPackage(0xA8, Bytes(100, 'v'));
    EXPECT_TRUE(RealtekMcuInterf.RecvPackage(context, big.data(), 64));
    EXPECT_TRUE(log.Contains("total: 101, recved: 57"));
    EXPECT_FALSE(
        RealtekMcuInterf.RecvPackage(context, big.data() + 64, static_cast<UINT32>(big.size() - 64)));
    EXPECT_TRUE(log.Contains("sub-package is not supported"));
    EXPECT_EQ(context->curDataIn->bytesRecved, 0u);
}

TEST_F(McuContextTest, AcceptedPackagesReachTheLogic)
{
    EXPECT_TRUE(RealtekMcuInterf.RecvPackage(context, nullptr, 0)); // empty: nothing to do
    chip.intFlags = 0x200;
    // One package in a padded 64-byte buffer.
    Bytes buffer = kNotice;
    // The filler is not zero, so a receive path that read past the length given in the header
    // would pick up visible garbage.
    buffer.resize(64, 0xEE);
    ASSERT_TRUE(RealtekMcuInterf.RecvPackage(context, buffer.data(), 64));
    // Unprotected and image messages are taken without their sum.
    const Bytes unprotected = McuPackage(0xD0, {0x00, 0x00}, false);
    ASSERT_TRUE(
        RealtekMcuInterf.RecvPackage(context, unprotected.data(), static_cast<UINT32>(unprotected.size())));
    // Byte 15 is the message sum of this 16-byte package. The correct value would be 0xD1, so 0x5A
    // shows that the sum of an image message is not checked, while the header sum in byte 3 stays
    // correct.
    Bytes image = WithByte(McuPackage(0x20, {0xAA, 0, 0, 0, 0, 1, 2, 3}), 15, 0x5A);
    ASSERT_TRUE(RealtekMcuInterf.RecvPackage(context, image.data(), static_cast<UINT32>(image.size())));
    // The test waits for the three events before it reads their values, and holds the mutex while
    // reading because the callbacks write to the same record.
    ASSERT_TRUE(events.WaitSeen(EV_NOTICE | EV_TLS | EV_IMAGE));
    std::lock_guard g(events.mutex);
    EXPECT_EQ(events.notice.value, 0x4321);
    EXPECT_EQ(events.notice.intFlags, 0x200u);
    EXPECT_EQ(events.imageBoot, 1u);
    EXPECT_EQ(context->refusedPackages, 0u);
}

// ---------------------------------------------------------------------------------------------
// Dispatch by class

struct DispatchCase {
    UINT16 cmd;
    Bytes message; // checksum byte included
    // The exact set of event bits, compared for equality: an extra event fails the case just as a
    // missing one does.
    unsigned events;
    bool delivered; // the waiting command receives its data-processed notice
    Bytes data;     // what it receives
    // Null when the case expects no particular log line.
    const char* line;
};

void PrintTo(const DispatchCase& c, std::ostream* os)
{
    *os << "cmd 0x" << std::hex << c.cmd;
}

// Thirteen bytes: two 16-bit values, eight data bytes 0x10 to 0x17 and a sum of 0. A waiting
// command gets only the eight data bytes, so the four in front and the sum have to be stripped.
Bytes FdtMessage()
{
    Bytes m = {0x34, 0x12, 0xEF, 0xBE};
    for (BYTE i = 0; i < 8; ++i)
        m.push_back(0x10 + i);
    m.push_back(0);
    return m;
}

class Dispatch : public McuContextTest, public ::testing::WithParamInterface<DispatchCase> {};

// Calls the parse step directly on the test's own thread, past the framing and its sum checks,
// which is why the table can use 0 as a sum. A command is placed in the hub by hand to see whether
// the message wakes it and what is copied into its buffer.
TEST_P(Dispatch, ByClass)
{
    const DispatchCase& c = GetParam();
    chip.intFlags = 0x80;
    DebugCapture log;
    BYTE answer[64] = {};
    CmdOut* waiting =
        CmdOutCreate(CMD_OUT_MCU_CMD, c.cmd, 0, nullptr, 0, answer, sizeof(answer), 0, 1500, 1500, c.cmd);
    ASSERT_NE(waiting, nullptr);
    IoHub* hub = McuGetIoHub(context);
    hub->curCmd = waiting;

    DataIn* dataIn = DataInCreate();
    DataInInit(dataIn, c.cmd, static_cast<UINT32>(c.message.size()), c.message.data(),
               static_cast<UINT32>(c.message.size()));
    // The work item and its data are handed over to the parse step; the test neither uses nor
    // frees them after the call.
    auto* work = static_cast<McuParseWork*>(galloc0(sizeof(McuParseWork)));
    work->context = context;
    work->dataIn = dataIn;
    ParsePackageWork(work);
    // The hub must not keep a pointer to the command, which is released at the end of the test.
    hub->curCmd = nullptr;

    EXPECT_EQ(events.Seen(), c.events) << std::hex << c.cmd;
    // A wait of 0 only polls. That is enough because the parse step has already returned, so a
    // notice that is not there now was not given.
    const bool processed = WaitForSingleObject(waiting->dataProcEvent, 0) == WAIT_OBJECT_0;
    EXPECT_EQ(processed, c.delivered) << std::hex << c.cmd;
    if (c.delivered) {
        EXPECT_EQ(CmdOutGetStatus(waiting), 0u);
        EXPECT_EQ(Bytes(answer, answer + waiting->recvLength), c.data) << std::hex << c.cmd;
    }
    if (c.line != nullptr) {
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    CmdOutRelease(waiting);
}

// Which messages wake the waiting command and which only raise an event. For 0xB0 the second byte
// decides: 0x02 reports lost power, 0x00 nothing. 0x20 delivers what follows its first five bytes,
// including the last one, while 0xA8 or 0xD2 lose their last byte as the sum. 0x02 and 0x50 wake
// the command with no data, and 0xC4 delivers two bytes from a one-byte message. 0xD8 is unknown
// although 0xD0, 0xD2 and 0xD6 are handled, so the class alone does not decide.
INSTANTIATE_TEST_SUITE_P(
    Classes, Dispatch,
    ::testing::Values(DispatchCase{0xB0, {0x00, 0x00, 0xF7}, 0, false, {}, nullptr},
                      DispatchCase{0xB0, {0x00, 0x02, 0xF5}, EV_POWER_LOST, false, {}, nullptr},
                      DispatchCase{0x02, {0x00, 0x00, 0x00}, 0, true, {}, "not ack msg"},
                      DispatchCase{
                          0x20, {0xAA, 0, 0, 0, 0, 7, 8, 9}, EV_IMAGE, true, {7, 8, 9}, "image type: boot"},
                      DispatchCase{0x32,
                                   FdtMessage(),
                                   EV_FDT,
                                   true,
                                   {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17},
                                   "receive fdt:down"},
                      DispatchCase{0x50, {1, 2, 0}, 0, true, {}, nullptr},
                      DispatchCase{0x82, {0x12, 0x34, 0x00}, 0, true, {0x12, 0x34}, nullptr},
                      DispatchCase{0x92, {0x00, 0x00, 0x00}, 0, true, {0x00, 0x00}, nullptr},
                      DispatchCase{0xA8, {'V', '1', 0x00}, 0, true, {'V', '1'}, nullptr},
                      DispatchCase{0xC0, {0x21, 0x43, 0x00}, EV_NOTICE, false, {}, nullptr},
                      DispatchCase{0xC4, {0x00}, EV_NOTICE, true, {0x00, 0x00}, nullptr},
                      DispatchCase{0xD0, {0x00, 0x00, 0x00}, EV_TLS, false, {}, nullptr},
                      DispatchCase{0xD2, {5, 6, 0}, 0, true, {5, 6}, nullptr},
                      DispatchCase{0xD6, {1, 0}, 0, true, {1}, nullptr},
                      DispatchCase{0xD8, {1, 0}, 0, false, {}, "unknow cmd: 0xd8"},
                      DispatchCase{0xE4, {0, 9, 0}, 0, true, {0, 9}, nullptr},
                      DispatchCase{0xF4, {1, 0, 0, 0, 0}, 0, true, {1, 0, 0, 0}, nullptr},
                      DispatchCase{0x10, {0, 0}, 0, false, {}, "unknow cmd: 0x10"},
                      DispatchCase{0x40, {0, 0}, 0, false, {}, "unknow cmd: 0x40"},
                      DispatchCase{0x60, {0, 0}, 0, false, {}, "unknow cmd: 0x60"},
                      DispatchCase{0x70, {0, 0}, 0, false, {}, "unknow cmd: 0x70"}));

TEST_F(McuContextTest, WithoutEventsTheDispatchNamesTheMissingCallback)
{
    // Null callbacks are accepted here; the gap only shows when a message needs one, and then it
    // must end in a log line and not in a call through null.
    ASSERT_TRUE(McuSetEventCallbacks(context, nullptr, nullptr));
    chip.intFlags = 0x80;
    DebugCapture log;
    const Bytes message = FdtMessage();
    DataIn* dataIn = DataInCreate();
    DataInInit(dataIn, 0x32, static_cast<UINT32>(message.size()), message.data(),
               static_cast<UINT32>(message.size()));
    auto* work = static_cast<McuParseWork*>(galloc0(sizeof(McuParseWork)));
    work->context = context;
    work->dataIn = dataIn;
    ParsePackageWork(work);
    EXPECT_TRUE(log.Contains("EvtFdt callback func is NULL"));
    EXPECT_EQ(events.Seen(), 0u);
}

// Every class whose parser slot is empty says which slot it is and hands nothing on.
TEST_F(McuContextTest, AnEmptyParserSlotIsNamedPerClass)
{
    // A local copy takes the empty table, so the shared Realtek descriptor stays as it is for
    // other tests.
    McuDescriptor descriptor = RealtekMcuDescriptor;
    static const McuParser kEmpty = {};
    descriptor.mcuParser = &kEmpty;
    const McuDescriptor* saved = context->descriptor;
    context->descriptor = &descriptor;
    // These two slots are in the chip's parser table and not in the MCU's, so the empty MCU table
    // does not cover them and they are cleared one by one.
    chip.parser.FpParseImage = nullptr;
    chip.parser.FpParseNav = nullptr;
    struct Case {
        UINT16 cmd;
        const char* line;
    } const cases[] = {
        {0x02, "ParseMsg callback func is NULL"},        {0xB0, "ParseMsg callback func is NULL"},
        {0x20, "ParseImage callback func is NULL"},      {0x32, "ParseFdt callback func is NULL"},
        {0x50, "ParseNav callback func is NULL"},        {0x82, "ParseRegRw callback func is NULL"},
        {0x92, "ParseChipCfg callback func is NULL"},    {0xA8, "ParseOther callback func is NULL"},
        {0xC0, "ParseNotice callback func is NULL"},     {0xD0, "ParseTlsConn callback func is NULL"},
        {0xD2, "ParseTlsPov callback func is NULL"},     {0xD6, "ParseOther callback func is NULL"},
        {0xE4, "ParseProduction callback func is NULL"}, {0xF4, "ParseUpdateFW callback func is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new capture for each case. ParseMsg and ParseOther are each expected twice, and a line
        // left from the earlier case would otherwise satisfy the later one.
        DebugCapture log;
        const Bytes message = {0xAA, 0, 0, 0, 0, 1, 2, 0};
        DataIn* dataIn = DataInCreate();
        DataInInit(dataIn, c.cmd, static_cast<UINT32>(message.size()), message.data(),
                   static_cast<UINT32>(message.size()));
        auto* work = static_cast<McuParseWork*>(galloc0(sizeof(McuParseWork)));
        work->context = context;
        work->dataIn = dataIn;
        ParsePackageWork(work);
        EXPECT_TRUE(log.Contains(c.line)) << std::hex << c.cmd << ": " << log.Text();
        EXPECT_TRUE(log.Contains("_McuParsePackage")) << log.Text();
        EXPECT_EQ(events.Seen(), 0u);
    }
    // The replacement descriptor ends with this function, so the context must get its old pointer
    // back before the fixture is torn down.
    context->descriptor = saved;
}

// A context size one byte below the base structure is refused, as the base fields would not fit,
// and so is a missing parameter block.
TEST(McuContext, CreationRefusals)
{
    McuCreateParam param{nullptr, diro::test::FakeTarget(), nullptr, &RealtekMcuDescriptor};
    EXPECT_EQ(_McuCreateContext(sizeof(McuContext) - 1, &param), nullptr);
    EXPECT_EQ(_McuCreateContext(sizeof(McuContext), nullptr), nullptr);
}

TEST_F(McuContextTest, PresetKeyStartsEmptyAndIsHandedOver)
{
    // The key calls take no context argument; they find it through this global.
    DevLoaderContext.mcuContext = context;
    // The filler shows which bytes a call really wrote.
    BYTE key[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    UINT32 length = 99;
    // Asking before a key was set is not an error: the call returns 0 and replaces the 99 with a
    // length of 0.
    EXPECT_EQ(PresetPskPskGet(key, sizeof(key), &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(context->presetKey, nullptr);

    const BYTE newKey[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(PresetPskPskSet(newKey, 5), 0);
    // A buffer smaller than the key still succeeds with a shortened copy: three of the five bytes
    // arrive, the length says 3 and the fourth byte keeps its filler.
    EXPECT_EQ(PresetPskPskGet(key, 3, &length), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(Bytes(key, key + 4), (Bytes{1, 2, 3, 0xEE}));
    EXPECT_EQ(PresetPskPskSet(nullptr, 5), -0x100001);
    EXPECT_EQ(PresetPskPskGet(key, 0, &length), -0x100001);
    EXPECT_EQ(context->presetKeyLength, 5u); // a refused hand-over keeps the held key
    // Cleared so that the global does not point to this fixture's context once the test is over.
    DevLoaderContext.mcuContext = nullptr;
}

// Follows one slot from empty to filled to emptied and keeps the failures apart: -0x500408 for an
// empty slot, -0x100006 for a buffer of 3 bytes against an item of 4, -0x100001 for an unknown
// item number or an item one byte over the cache size.
TEST(ProductionCache, LockedSlots)
{
    CleanPskCache();
    BYTE out[8];
    UINT32 length = 0;
    EXPECT_EQ(ProductionReadCache(PRODUCTION_PSK_HASH, out, sizeof(out), &length), -0x500408);
    const BYTE item[4] = {9, 8, 7, 6};
    EXPECT_EQ(ProductionUpdateCache(PRODUCTION_PSK_HASH, item, 4), 0);
    EXPECT_EQ(ProductionReadCache(PRODUCTION_PSK_HASH, out, sizeof(out), &length), 0);
    EXPECT_EQ(Bytes(out, out + length), Bytes(item, item + 4));
    EXPECT_EQ(ProductionReadCache(PRODUCTION_PSK_HASH, out, 3, &length), -0x100006);
    EXPECT_EQ(ProductionReadCache(0x1234, out, sizeof(out), &length), -0x100001);
    Bytes large(PRODUCTION_CACHE_SIZE + 1);
    EXPECT_EQ(ProductionUpdateCache(PRODUCTION_PMK_HMAC, large.data(), static_cast<UINT32>(large.size())),
              -0x100001);
    CleanPskCache();
    EXPECT_EQ(ProductionReadCache(PRODUCTION_PSK_HASH, out, sizeof(out), &length), -0x500408);
}

// ---------------------------------------------------------------------------------------------
// Common commands against a loopback transport: the sent command is recorded and the scripted
// reply packages go straight into the receive path, as the bus would deliver them.

struct Sent {
    UINT16 cmd;
    Bytes payload;
};
std::vector<Sent> gSent;
std::vector<Bytes> gReplies; // delivered after every send
// The send function cannot rely on its own first argument, which it ignores, so the receiving
// context is kept here and set for each test.
McuContext* gLoopContext = nullptr;

// The replies go into the receive path before the send returns, so the sender finds them already
// delivered when it gets its result. The same replies are played again for each send, so a
// repeated command would show up as a second entry in gSent.
BOOL LoopbackSendCmd(PVOID, WDFIOTARGET, UINT16 cmd, const BYTE* payload, UINT32 length, UINT32)
{
    gSent.push_back({cmd, Bytes(payload, payload + length)});
    for (auto& reply : gReplies)
        RealtekMcuInterf.RecvPackage(gLoopContext, reply.data(), static_cast<UINT32>(reply.size()));
    return TRUE;
}

class Loopback : public McuContextTest {
protected:
    void SetUp() override
    {
        McuContextTest::SetUp();
        gSent.clear();
        gReplies.clear();
        gLoopContext = context;
        // Only the send function is replaced; the other entries remain those of the Realtek table.
        // The copy is a member of the fixture, so the address given to the hub stays valid for the
        // whole test.
        io = RealtekMcuIo;
        io.SendCmd = LoopbackSendCmd;
        IoHubSetIo(McuGetIoHub(context), &io, sizeof(io), context);
    }
    // The payload names the acknowledged command, followed by a zero byte.
    static Bytes Ack(BYTE cmd) { return McuPackage(0xB0, {cmd, 0x00}); }
    McuIo io{};
};

// Each 16-bit word comes high byte first, and the first word is the low half: 34 12 gives 0x3412,
// 00 56 gives 0x0056, together 0x00563412.
TEST_F(Loopback, ChipIdWordsAreSwapped)
{
    gReplies = {Ack(0x82), McuPackage(0x82, {0x34, 0x12, 0x00, 0x56})};
    UINT32 chipId = 0;
    ASSERT_TRUE(McuGetChipId(context, &chipId));
    EXPECT_EQ(chipId, 0x00563412u);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].cmd, 0x82);
    EXPECT_EQ(gSent[0].payload, (Bytes{0x00, 0x00, 0x00, 0x04, 0x00}));
}

// The replies of each case are also a statement of what the command waits for: with only an
// acknowledgement listed, it must succeed without a data answer, and with none, without either.
// Wide arguments are cut to their low byte: 0x1234 is sent as 0x34, and 0x101 as 0x01, which
// appears both first and third in the EC control payload.
TEST_F(Loopback, CommandPayloads)
{
    const struct {
        const char* what;
        std::function<BOOL()> run;
        UINT16 cmd;
        Bytes payload;
        std::vector<Bytes> replies;
    } cases[] = {
        {"nop", [&] { return McuSendNop(context); }, 0x00, {0, 0, 0, 0}, {Ack(0)}},
        {"ec gpio",
         [&] {
             UINT8 s;
             return McuGetEcGpioStatus(context, &s);
         },
         0x94,
         {0, 0},
         {Ack(0x94), McuPackage(0x94, {1, 0})}},
        {"reset sensor",
         [&] { return McuResetFingerPrint(context); },
         0xA2,
         {0x05, 0x14},
         {Ack(0xA2), McuPackage(0xA2, {0, 1, 0, 0})}},
        {"reset both waits for nothing", [&] { return McuResetFpAndMcu(context); }, 0xA2, {0x03, 0x32}, {}},
        {"reset mcu", [&] { return McuResetMcu(context, 0); }, 0xA2, {0x02, 0x64}, {Ack(0xA2)}},
        {"erase",
         [&] { return McuEraseApp(context, 0x1234); },
         0xA4,
         {0x00, 0x34},
         {Ack(0xA4), McuPackage(0xA4, {0, 0})}},
        {"realtek erase waits for the ack only",
         [&] { return RTSMcuEraseApp(context, 50); },
         0xA4,
         {0x00, 50},
         {Ack(0xA4)}},
        {"ec control",
         [&] { return McuSetEcCtrl(context, 0x101, 0x02); },
         0xAE,
         {0x01, 0x02, 0x01},
         {Ack(0xAE)}},
        {"realtek ec control",
         [&] { return RealtekMcuInterf.SetEcCtrl(context, 3, 4); },
         0xAE,
         {3, 4, 3},
         {Ack(0xAE), McuPackage(0xAE, {0, 0})}},
        {"driver state", [&] { return McuSetDrvState(context, 7); }, 0xC4, {7, 0}, {Ack(0xC4)}},
        {"power-on image check",
         [&] {
             UINT8 r;
             return PovImageCheck(context, &r);
         },
         0xD6,
         {0, 0},
         {Ack(0xD6), McuPackage(0xD6, {1})}},
    };
    for (const auto& c : cases) {
        gSent.clear();
        gReplies = c.replies;
        EXPECT_TRUE(c.run()) << c.what;
        ASSERT_EQ(gSent.size(), 1u) << c.what;
        EXPECT_EQ(gSent[0].cmd, c.cmd) << c.what;
        EXPECT_EQ(gSent[0].payload, c.payload) << c.what;
    }
    gReplies.clear();
    const BYTE config[1] = {1};
    EXPECT_FALSE(McuSetPovCfg(context, config, 0));
    EXPECT_FALSE(McuSetSso(context, nullptr, 1));
    // The one entry is still that of the last case in the loop.
    EXPECT_EQ(gSent.size(), 1u); // refused before anything was sent
}

// On USB the call succeeds without sending. On SPI the first payload byte is 0x02 with wake-up and
// 0x03 without, followed by the two wake settings, and the woken mark is cleared. The SPI results
// are not checked, since no reply is scripted.
TEST_F(Loopback, SleepPayloadOnSpiAndNothingOnUsb)
{
    context->header.ackTimeout = 1; // no acknowledgement comes back; only the payload matters
    McuSleepParam wake{1, 1, 1, nullptr, 0};
    McuSleepParam noWake{1, 0, 0, nullptr, 0};
    EXPECT_TRUE(McuSwitchToSleepMode(context, &wake));
    EXPECT_TRUE(gSent.empty());
    gEnviroment.usbBus = 0;
    gEnviroment.spiBus = 1;
    context->spiWoken = 1;
    McuSwitchToSleepMode(context, &wake);
    McuSwitchToSleepMode(context, &noWake);
    // The bus flags are put back before the assertions, because a failing ASSERT leaves the
    // function at once and would skip the restore.
    gEnviroment.usbBus = 1;
    gEnviroment.spiBus = 0;
    ASSERT_EQ(gSent.size(), 2u);
    EXPECT_EQ(gSent[0].cmd, 0x60);
    EXPECT_EQ(gSent[0].payload, (Bytes{0x02, 0x01, 0x01}));
    EXPECT_EQ(gSent[1].payload, (Bytes{0x03, 0x00, 0x00}));
    EXPECT_EQ(context->spiWoken, 0u);
}

TEST_F(Loopback, VersionAndCapacities)
{
    gReplies = {Ack(0xA8), McuPackage(0xA8, {'A', '_', 'B', '_', 'C', '_', '1'})};
    char text[16];
    // The answer holds seven characters and no terminator. With the buffer full of 'x' the
    // comparison can only match if the call adds the zero itself.
    std::memset(text, 'x', sizeof(text));
    ASSERT_TRUE(McuGetFirmwareVersion(context, text, sizeof(text)));
    EXPECT_STREQ(text, "A_B_C_1");
    McuCapacities caps{};
    context->tlsEstablished = 1;
    ASSERT_TRUE(RealtekMcuInterf.GetCapacites(context, &caps));
    EXPECT_EQ(caps.tlsSupported, 1u);
    EXPECT_EQ(caps.tlsEstablished, 1u);
    context->tlsEstablished = 0;
    EXPECT_FALSE(RealtekMcuInterf.GetCapacites(context, nullptr));
}

// Key-item answers that carry a status but no item, and a write answer without its status.
TEST_F(Loopback, KeyItemAnswersWithoutTheirParts)
{
    DevLoaderContext.mcuContext = context;
    // An item cached by an earlier test would answer the read, and the scripted reply would never
    // be asked for.
    CleanPskCache();
    DebugCapture log;
    const BYTE head[8] = {0x01, 0x00, 0x02, 0xBB, 0, 0, 0, 0};
    BYTE item[64];
    UINT32 length = 0;
    gReplies = {Ack(0xE4), McuPackage(0xE4, {5, 0})};
    EXPECT_EQ(PresetPskReadR(head, sizeof(head), item, sizeof(item), &length), -0x200003);
    EXPECT_TRUE(log.Contains("MCU return execution failed error num: 5."));
    gReplies = {Ack(0xE0), McuPackage(0xE0, {})};
    const BYTE items[16] = {1};
    EXPECT_EQ(PresetPskWriteR(items, sizeof(items)), -0x200004);
    EXPECT_TRUE(log.Contains("MCU answer without status"));
    // One entry for the read and one for the write: a failing status or an empty answer still
    // counts as an answer and causes no retry.
    EXPECT_EQ(gSent.size(), 2u); // an answered command is not sent again
    gReplies = {Ack(0xE0), McuPackage(0xE0, {0})};
    EXPECT_EQ(PresetPskWriteR(items, sizeof(items)), 0);
    DevLoaderContext.mcuContext = nullptr;
}

TEST(RealtekTables, StandInsFailAndEveryTableEnds)
{
    DebugCapture log;
    UINT32 flag = 0;
    EXPECT_FALSE(RealtekMcuInterf.UpdateFirmware(nullptr, &flag));
    EXPECT_FALSE(RealtekMcuInterf.UpdateApp(nullptr, &flag));
    EXPECT_FALSE(RealtekMcuInterf.ProcessPsk(nullptr));
    EXPECT_FALSE(RealtekMcuInterf.InterruptIsr(nullptr));
    EXPECT_NE(PresetPskReadR(nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_NE(PresetPskWriteR(nullptr, 0), 0);
    // The secure channel, the key step, the key items, the firmware update and the application
    // write are built: they refuse the missing context instead.
    EXPECT_EQ(log.Matching("not implemented").size(), 1u);
    EXPECT_EQ(log.Matching("invalid param").size(), 5u);
    // The tables close with a null entry, checked here for the interface and the parser table.
    EXPECT_EQ(RealtekMcuInterf.end, nullptr);
    EXPECT_EQ(RealtekMcuParser.end, nullptr);
    EXPECT_EQ(RealtekMcuDescriptor.mcuInterf, &RealtekMcuInterf);
}

} // namespace
