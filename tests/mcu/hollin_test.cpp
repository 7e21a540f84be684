// The Hollin back end: its packages on USB and in the SPI frame, the wake byte, the interrupt
// routine's reads and refusals, the receive path, the reset line, the self check and the
// secure channel, against the simulated Hollin MCU.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/IoStub.h"
#include "mcu/hollin_fixture.h"
#include "platform/sync.h"

namespace {

using diro::sim::SimHollinConfig;
using diro::sim::SimHollinHeaderFault;
using diro::sim::SimSpiSequence;
using diro::test::HollinTest;
using diro::test::McuPackage;
using Bytes = std::vector<BYTE>;

// It is a global, so blocks stay in it from one test to the next; tests that count blocks clear it
// first.
std::vector<Bytes> gWrites; // the USB blocks a capturing pipe received

// The block is copied at once, because the caller's buffer need not outlive the call. TRUE lets
// SendCmd carry on as after a real write.
BOOL CaptureWrite(PVOID, WDFIOTARGET, const BYTE* buffer, UINT32 length)
{
    gWrites.emplace_back(buffer, buffer + length);
    return TRUE;
}

// One package, spelled out byte by byte. It is a 4-byte header (type, body length low byte first,
// sum of those three bytes) and a message (command, length low byte first, payload, checksum). The
// message length counts the payload and the checksum byte, but not the command or itself.
struct PackageCase {
    const char* what;
    UINT16 cmd;
    Bytes payload;
    // Nonzero asks for a last byte that brings the message's byte sum to 0xAA; zero puts the fixed
    // byte 0x88 there. For the sensor reset A2 + 03 + 00 + 05 + 14 = BE, and AA - BE leaves EC.
    UINT32 checksum;
    Bytes package;
    // High byte first, unlike the lengths inside the package, and it counts the pad byte: 10
    // package bytes give 00 0A, 11 give 00 0C.
    Bytes spiLengthField;
};

// GoogleTest finds this overload by its argument type and prints the case's label; without it a
// failure would show the struct as raw bytes.
void PrintTo(const PackageCase& c, std::ostream* os)
{
    *os << c.what;
}

// The second case has an odd package length and so is the one that needs a pad byte on SPI. The
// third still has a real sum in its header, A0 + 06 = A6, since the checksum argument concerns the
// message alone.
const PackageCase kPackageCases[] = {
    {"sensor reset",
     0xA2,
     {0x05, 0x14},
     1,
     {0xA0, 0x06, 0x00, 0xA6, 0xA2, 0x03, 0x00, 0x05, 0x14, 0xEC},
     {0x00, 0x0A}},
    {"three-byte payload",
     0xA8,
     {0x00, 0x00, 0x00},
     1,
     {0xA0, 0x07, 0x00, 0xA7, 0xA8, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFE},
     {0x00, 0x0C}},
    {"unprotected",
     0xA8,
     {0x00, 0x00},
     0,
     {0xA0, 0x06, 0x00, 0xA6, 0xA8, 0x03, 0x00, 0x00, 0x00, 0x88},
     {0x00, 0x0A}},
};

class HollinPackage : public HollinTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(HollinPackage, OnUsbInZeroPadded64ByteBlocks)
{
    const PackageCase& c = GetParam();
    StartUsb();
    gWrites.clear();
    // Installed after StartUsb, so that packages sent during the start do not land in gWrites.
    gMcuUsbPipeWrite = CaptureWrite;
    ASSERT_TRUE(HollinMcuIo.SendCmd(context, diro::test::FakeTarget(), c.cmd, c.payload.data(),
                                    static_cast<UINT32>(c.payload.size()), c.checksum));
    ASSERT_EQ(gWrites.size(), 1u);
    ASSERT_EQ(gWrites[0].size(), 64u);
    EXPECT_EQ(Bytes(gWrites[0].begin(), gWrites[0].begin() + c.package.size()), c.package);
    EXPECT_EQ(Bytes(gWrites[0].begin() + c.package.size(), gWrites[0].end()),
              Bytes(64 - c.package.size(), 0));
}

TEST_P(HollinPackage, OnSpiInsideAnAddressedWriteAt3D00)
{
    const PackageCase& c = GetParam();
    // With false nothing has reached the bus before the command, so the frame under test is
    // sequence 0.
    StartSpi({}, false);
    context->spiWoken = 1; // no wake byte in front
    ASSERT_TRUE(HollinMcuIo.SendCmd(context, spbTarget, c.cmd, c.payload.data(),
                                    static_cast<UINT32>(c.payload.size()), c.checksum));
    const auto sequences = sim->SpiSequences();
    ASSERT_EQ(sequences.size(), 1u);
    Bytes frame = {0xF0, 0x3D, 0x00};
    frame.insert(frame.end(), c.spiLengthField.begin(), c.spiLengthField.end());
    frame.insert(frame.end(), c.package.begin(), c.package.end());
    // The pad byte lies outside the package, whose header keeps the true size: the 11-byte case
    // still says 07.
    if (c.package.size() % 2) frame.push_back(0x00);
    EXPECT_EQ(sequences[0].written, frame);
    EXPECT_EQ(sequences[0].readLength, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HollinPackage, ::testing::ValuesIn(kPackageCases));

// The record is the package body as it stands, with no command, message length or checksum around
// it. The header type is B0, the length 7 is the record's, and B0 + 07 = B7. Header and record
// make 11 bytes, hence the outer length 0C and the closing pad byte.
TEST_F(HollinTest, TlsRecordPackageHasTheRecordLengthInItsHeader)
{
    StartSpi({}, false);
    const Bytes record = {0x16, 0x03, 0x03, 0x00, 0x02, 0xAB, 0xCD};
    ASSERT_TRUE(HollinMcuIo.WriteTls(context, spbTarget, record.data(), static_cast<UINT32>(record.size())));
    const auto sequences = sim->SpiSequences();
    ASSERT_EQ(sequences.size(), 1u) << "records are not preceded by a wake byte";
    Bytes frame = {0xF0, 0x3D, 0x00, 0x00, 0x0C, 0xB0, 0x07, 0x00, 0xB7};
    frame.insert(frame.end(), record.begin(), record.end());
    frame.push_back(0x00);
    EXPECT_EQ(sequences[0].written, frame);
}

TEST_F(HollinTest, OversizedPayloadIsRefusedNotCut)
{
    StartUsb();
    gWrites.clear();
    gMcuUsbPipeWrite = CaptureWrite;
    // The header holds the body length in 16 bits, and the body is the payload plus command, two
    // length bytes and checksum. 0xFFFC + 4 = 0x10000 does not fit, while 0xFFFB + 4 = 0xFFFF just
    // does. A cut length would announce an empty body, so the send has to fail before a block goes
    // out.
    const Bytes payload(0xFFFC, 0x11);
    EXPECT_FALSE(HollinMcuIo.SendCmd(context, diro::test::FakeTarget(), 0x90, payload.data(),
                                     static_cast<UINT32>(payload.size()), 1));
    EXPECT_TRUE(gWrites.empty());
    EXPECT_TRUE(HollinMcuIo.SendCmd(context, diro::test::FakeTarget(), 0x90, payload.data(), 0xFFFB, 1));
}

// Index of the first sequence at or after `from` that reads from `address`; -1 when none.
int FindRead(const std::vector<SimSpiSequence>& sequences, UINT16 address, size_t from = 0)
{
    // Entries with a read length of zero are writes or address selects and are passed over. A
    // caller goes on to the next match by passing the last index plus one.
    for (size_t i = from; i < sequences.size(); ++i)
        if (sequences[i].readLength != 0 && sequences[i].readAddress == address) return static_cast<int>(i);
    return -1;
}

TEST_F(HollinTest, FirstCommandAfterSleepWritesTheWakeByteAndWaits)
{
    StartSpi();
    ASSERT_TRUE(HollinMcuInterf.WakeUp(context));
    EXPECT_EQ(sim->WakeBytes(), 1u);
    UINT32 chipId = 0;
    ASSERT_TRUE(HollinMcuInterf.GetChipId(context, &chipId));
    EXPECT_EQ(sim->WakeBytes(), 1u) << "woken once since the last sleep command";
    // The chip id sits above the lowest byte of the returned value.
    EXPECT_EQ(chipId >> 8, sim->Usb().ChipModel().chipId);

    McuSleepParam sleep{1, 0, 0, nullptr, 0};
    ASSERT_TRUE(HollinMcuInterf.SwitchToSleepMode(context, &sleep));
    ASSERT_TRUE(sim->Asleep());
    // Counted while the MCU sleeps, so this is the index of the next command's first transfer, the
    // wake byte, and the package follows at the next index.
    const size_t before = sim->SpiSequences().size();
    ASSERT_TRUE(HollinMcuInterf.GetChipId(context, &chipId));
    EXPECT_EQ(sim->WakeBytes(), 2u);
    EXPECT_EQ(sim->PackagesWhileAsleep(), 0u);
    const auto sequences = sim->SpiSequences();
    ASSERT_GT(sequences.size(), before + 1);
    EXPECT_EQ(sequences[before].written, Bytes{0xE5});
    EXPECT_EQ(Bytes(sequences[before + 1].written.begin(), sequences[before + 1].written.begin() + 3),
              (Bytes{0xF0, 0x3D, 0x00}));
    EXPECT_GE(sequences[before + 1].atMs - sequences[before].atMs, 50u);

    ASSERT_TRUE(HollinMcuInterf.GetChipId(context, &chipId));
    EXPECT_EQ(sim->WakeBytes(), 2u);
}

// On USB waking is an ordinary command, 0x00, and not the byte 0xE5. A failure to send it is
// logged but not returned.
TEST_F(HollinTest, WakeUpOnUsbIsANopThatNeverFails)
{
    StartUsb();
    ASSERT_TRUE(HollinMcuInterf.WakeUp(context));
    EXPECT_EQ(Commands(), Bytes{0x00});
    diro::test::gHollinFailPackage = [](BYTE, BYTE cmd) { return cmd == 0x00; };
    EXPECT_TRUE(HollinMcuInterf.WakeUp(context));
    EXPECT_TRUE(log.Contains(" -->failed"));
    EXPECT_EQ(sim->WakeBytes(), 0u);
}

// An answer is taken in two reads: four header bytes at 3B00, which give the body length, then the
// body at 3B04 right behind them. Each read is a select and an F1 transfer, so with the header
// read at index i the body's select is i + 1 and its read i + 2.
TEST_F(HollinTest, InterruptReadsHeaderThenBodyWithItsPadByte)
{
    StartSpi();
    char version[MCU_VERSION_NAME_SIZE];
    ASSERT_TRUE(HollinMcuInterf.GetFirmwareVersion(context, version, sizeof(version)));
    EXPECT_STREQ(version, "TARSEL_QP540SEC_APP_10042");
    // The answer's message: 25 text bytes and the checksum; its header length 29 is odd.
    const auto sequences = sim->SpiSequences();
    bool found = false;
    // Other answers may be in the list too, so the pattern is checked for each header read, and
    // the version's answer is known by its body size.
    for (int at = FindRead(sequences, 0x3B00); at >= 0; at = FindRead(sequences, 0x3B00, at + 1)) {
        ASSERT_EQ(sequences[at].readLength, 4u);
        // The header read is the select (F0 3B 00) and the F1 read; the body follows the same way.
        ASSERT_GE(at, 1);
        EXPECT_EQ(sequences[at - 1].written, (Bytes{0xF0, 0x3B, 0x00}));
        EXPECT_EQ(sequences[at].written, Bytes{0xF1});
        ASSERT_LT(static_cast<size_t>(at) + 2, sequences.size());
        EXPECT_EQ(sequences[at + 1].written, (Bytes{0xF0, 0x3B, 0x04}));
        EXPECT_EQ(sequences[at + 2].readAddress, 0x3B04);
        if (sequences[at + 2].readLength == 30) found = true;
    }
    EXPECT_TRUE(found) << "an odd body of 29 bytes is read as 30";
    EXPECT_EQ(sim->WrongWindowReads(), 0u);
    EXPECT_EQ(sim->UnansweredInterrupts(), 0u);
    EXPECT_EQ(context->refusedPackages, 0u);
    // The routine lowers its flag once the answer it read is handed on, maybe after it was taken.
    for (int i = 0; i < 10000 && std::atomic_ref<UINT32>(context->interruptBusy).load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(std::atomic_ref<UINT32>(context->interruptBusy).load(), 0u);
}

// A body length from a damaged header must not steer a read, so the routine stops after the four
// header bytes. The MCU then counts its interrupt as unanswered, and that count is what the test
// waits for.
TEST_F(HollinTest, BadHeaderIsRefusedAndNothingIsReadAfterIt)
{
    struct Case {
        SimHollinHeaderFault fault;
        const char* line;
    } const cases[] = {
        {SimHollinHeaderFault::Sum, "bad package (check sum not match)"},
        {SimHollinHeaderFault::Type, "!!!!bad package"},
    };
    StartSpi();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.Clear();
        // Taken before the notice is sent, since the routine may refuse the package before the
        // wait below begins.
        const size_t unanswered = sim->UnansweredInterrupts();
        sim->DamageNextHeader(c.fault);
        sim->Usb().SendNotice(0x0100);
        for (int i = 0; i < 10000 && sim->UnansweredInterrupts() == unanswered; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sim->UnansweredInterrupts(), unanswered + 1);
        EXPECT_TRUE(log.Contains(c.line));
        const auto sequences = sim->SpiSequences();
        ASSERT_FALSE(sequences.empty());
        EXPECT_EQ(sequences.back().readAddress, 0x3B00) << "the header was the last read";
    }
    // Checked before the good notice is sent, because that one sets the same bit.
    EXPECT_FALSE(events.Seen() & diro::test::EV_NOTICE);
    // The next package goes through.
    sim->Usb().SendNotice(0x0100);
    ASSERT_TRUE(events.WaitSeen(diro::test::EV_NOTICE));
    EXPECT_EQ(events.notice.value, 0x0100);
}

TEST_F(HollinTest, ModuleExitRefusesTheInterruptAndCommands)
{
    StartSpi({}, false);
    SetEvent(context->exitEvent);
    EXPECT_FALSE(HollinMcuInterf.InterruptIsr(context));
    const BYTE payload[2] = {0, 0};
    EXPECT_FALSE(HollinMcuIo.SendCmd(context, spbTarget, 0xA8, payload, 2, 1));
    // One line from the interrupt routine and one from the sender. The null call comes after this
    // count and so has no part in it.
    EXPECT_EQ(log.Matching("module exit").size(), 2u);
    EXPECT_TRUE(sim->SpiSequences().empty());
    EXPECT_FALSE(HollinMcuInterf.InterruptIsr(nullptr));
}

TEST_F(HollinTest, SenderWaitsWhileTheInterruptRoutineReads)
{
    StartSpi({}, false);
    context->spiWoken = 1;
    // The test plays the interrupt routine by raising its busy flag by hand. The flag is a plain
    // UINT32 in the context, so atomic_ref is needed to share it with the sender's thread.
    std::atomic_ref<UINT32>(context->interruptBusy).store(1);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        const BYTE payload[2] = {0, 0};
        sent = HollinMcuIo.SendCmd(context, spbTarget, 0xA8, payload, 2, 1);
    });
    // The line shows that the sender has reached its wait. Without it an empty sequence list could
    // just mean that the thread had not started yet.
    ASSERT_TRUE(log.WaitFor("wait interrupt process..."));
    EXPECT_TRUE(sim->SpiSequences().empty()) << "no write while the package is read";
    std::atomic_ref<UINT32>(context->interruptBusy).store(0);
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(sim->SpiSequences().size(), 1u);
    EXPECT_EQ(log.Matching("wait interrupt process...").size(), 1u) << "logged once";
}

TEST_F(HollinTest, EventsAndCommandsShareTheSpiBusWithoutLoss)
{
    StartSpi();
    // A wide gap inside each read of the interrupt routine, where a write would move the address.
    sim->DelayAfterSelect(std::chrono::microseconds(500));
    constexpr int kEvents = 60;
    // Events come from a second thread while this one sends 60 commands, so reads and writes
    // compete for the bus. If the sender did not hold back, WrongWindowReads would count the reads
    // that its writes had moved.
    std::thread mcu([&] {
        for (int i = 0; i < kEvents; ++i)
            sim->Usb().SendFingerDetect(0x32, 0x0100, 0x0001);
    });
    for (int i = 0; i < kEvents; ++i) {
        UINT32 chipId = 0;
        ASSERT_TRUE(HollinMcuInterf.GetChipId(context, &chipId));
        ASSERT_EQ(chipId >> 8, sim->Usb().ChipModel().chipId);
    }
    mcu.join();
    // The join only shows that the events were sent; the last ones may still be on their way to
    // the callback. Exactly 60 then means none lost and none doubled.
    ASSERT_TRUE(events.WaitFdt(kEvents));
    EXPECT_EQ(events.fdtCount, kEvents);
    EXPECT_EQ(context->refusedPackages, 0u);
    EXPECT_EQ(sim->Usb().Counters().Refused(), 0u);
    EXPECT_EQ(sim->UnansweredInterrupts(), 0u);
    EXPECT_EQ(sim->WrongWindowReads(), 0u);
}

TEST_F(HollinTest, ReceivePathRefusalsAndAcceptances)
{
    StartUsb();
    struct Case {
        const char* what;
        Bytes bytes;
        BOOL result;
        bool refused;
    };
    // Three copies of one good notice are each broken in a single respect, so that each refusal
    // points to one test. Byte 3 is the header's check byte.
    Bytes badSum = McuPackage(0xC0, {0x00, 0x01});
    badSum[3] ^= 0x01;
    Bytes badType = McuPackage(0xC0, {0x00, 0x01});
    badType[0] = 0x30;
    // Worked out again for the new type; otherwise the sum would be wrong as well and could be the
    // reason for the refusal.
    badType[3] = static_cast<BYTE>(badType[0] + badType[1] + badType[2]);
    Bytes badChecksum = McuPackage(0xC0, {0x00, 0x01});
    badChecksum.back() ^= 0x01;
    // A 4-byte header and eight zero bytes: a well-formed TLS package that arrives while no
    // channel has been started.
    Bytes tls(12, 0);
    MakePackageHeader(tls.data(), 8, MCU_PACKAGE_TYPE_TLS);
    const Case cases[] = {
        {"short", {0xA0, 0x01, 0x00, 0xA1, 0xC0, 0x00, 0x00}, FALSE, true},
        {"header check byte", badSum, FALSE, true},
        {"type nibble", badType, FALSE, true},
        {"message checksum", badChecksum, FALSE, true},
        {"record without a channel", tls, FALSE, true},
        {"unprotected", McuPackage(0xC0, {0x00, 0x01}, false), TRUE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter runs on across the cases, so each case is measured against its value just
        // before the call.
        const UINT32 refused = context->refusedPackages;
        EXPECT_EQ(HollinMcuInterf.RecvPackage(context, c.bytes.data(), static_cast<UINT32>(c.bytes.size())),
                  c.result);
        EXPECT_EQ(context->refusedPackages, refused + (c.refused ? 1u : 0u));
        EXPECT_TRUE(context->curDataIn == nullptr || context->curDataIn->bytesRecved == 0)
            << "no broken message stays behind";
    }
    // The header of badSum is wrong, so success here shows that a length of zero is settled before
    // the bytes are judged.
    EXPECT_TRUE(HollinMcuInterf.RecvPackage(context, badSum.data(), 0)) << "an empty package changes nothing";
    EXPECT_FALSE(HollinMcuInterf.RecvPackage(context, nullptr, 8));
    // The unprotected package is the one accepted case, so the notice is its own: 00 01, low byte
    // first, is 0x0100.
    ASSERT_TRUE(events.WaitSeen(diro::test::EV_NOTICE));
    EXPECT_EQ(events.notice.value, 0x0100);
}

TEST_F(HollinTest, PackageDuringAHalfMessageStartsANewOne)
{
    StartUsb();
    // A finger-detect message announcing more bytes than its package holds.
    Bytes half = McuPackage(0xC0, {0x00, 0x01, 0x02, 0x03});
    // Byte 5 is the low byte of the message length. It now claims 32 bytes where the package has 4
    // payload bytes and a checksum, so the message stays open. The header's check byte covers
    // bytes 0 to 2 and still fits.
    half[5] = 0x20;
    ASSERT_TRUE(HollinMcuInterf.RecvPackage(context, half.data(), static_cast<UINT32>(half.size())));
    ASSERT_NE(context->curDataIn, nullptr);
    EXPECT_NE(context->curDataIn->bytesRecved, 0u);
    const Bytes notice = McuPackage(0xC0, {0x34, 0x12});
    // The new package is not taken as the rest of the open message. The half message is dropped
    // and this one is read from its start, so 34 12 gives 0x1234.
    ASSERT_TRUE(HollinMcuInterf.RecvPackage(context, notice.data(), static_cast<UINT32>(notice.size())));
    EXPECT_TRUE(log.Contains("sub-package is not supported, clear"));
    ASSERT_TRUE(events.WaitSeen(diro::test::EV_NOTICE));
    EXPECT_EQ(events.notice.value, 0x1234);
}

TEST_F(HollinTest, HardResetPulsesTheResetLine)
{
    StartSpi({}, false);
    ASSERT_TRUE(HollinMcuInterf.ResetMcu(context, 1));
    EXPECT_EQ(sim->HardResets(), 1u);
    // Preset to a nonzero value, so that the zero must come from the read.
    ULONG pins = 0xFF;
    ASSERT_TRUE(NT_SUCCESS(sim->GpioRead(&pins)));
    EXPECT_EQ(pins, 0u) << "the line ends at its inactive level";
    EXPECT_TRUE(sim->SpiSequences().empty()) << "no command";

    // Without a GPIO target there is no line to drive, so a hard reset has to report failure.
    context->gpioTarget = nullptr;
    EXPECT_FALSE(HollinMcuInterf.ResetMcu(context, 1));
    EXPECT_TRUE(log.Contains("gpio target not set"));
    EXPECT_FALSE(HollinMcuInterf.ResetMcu(nullptr, 1));
}

// A zero second argument selects the reset by command, where the hard reset sends nothing on the
// bus.
TEST_F(HollinTest, SoftResetIsTheCommonResetCommand)
{
    StartUsb();
    ASSERT_TRUE(HollinMcuInterf.ResetMcu(context, 0));
    ASSERT_EQ(Payloads(0xA2).size(), 1u);
    EXPECT_EQ(Payloads(0xA2)[0], (Bytes{0x02, 0x64}));
}

struct SelfCheckCase {
    const char* version;
    BOOL result;
};

// The platform field decides: QP540 and QP540SEC pass whatever their letter case, for an
// application, a loader or a test loader. QP54 shows that the beginning of the name is not enough,
// and the last text lacks its type and number.
TEST_F(HollinTest, SelfCheckAcceptsOnlyThisPlatform)
{
    const SelfCheckCase cases[] = {
        {"TARSEL_QP540SEC_APP_10042", TRUE}, {"tarsel_qp540_iap_10007", TRUE},
        {"TARSEL_Qp540Sec_TESTIAP_1", TRUE}, {"TARSEL_RTSEC_APP_10042", FALSE},
        {"TARSEL_QP54_APP_10042", FALSE},    {"TARSEL_QP540SEC", FALSE},
    };
    for (const SelfCheckCase& c : cases) {
        SCOPED_TRACE(c.version);
        SimHollinConfig config;
        config.appVersion = c.version;
        StartUsb(config);
        UINT32 reenum = 7;
        EXPECT_EQ(HollinMcuInterf.SelfCheck(context, &reenum), c.result);
        EXPECT_EQ(reenum, 7u) << "not written";
        EXPECT_EQ(sim->Erases(), 0u);
        Stop();
    }
    EXPECT_TRUE(log.Contains("platform not match"));
}

TEST_F(HollinTest, SelfCheckPulsesTheResetLineWhenTheVersionDoesNotCome)
{
    platform::ClockSetScale(20); // the data-in waits of the unanswered reads
    gEnviroment.mcuMode = 1;
    StartSpi();
    // One silent version read leads to a reset pulse and a second read, hence one hard reset and
    // two 0xA8 commands.
    sim->SilenceVersion(1);
    UINT32 reenum = 0;
    ASSERT_TRUE(HollinMcuInterf.SelfCheck(context, &reenum));
    EXPECT_EQ(sim->HardResets(), 1u);
    EXPECT_EQ(sim->Usb().CommandCount(0xA8), 2u);
    EXPECT_TRUE(log.Contains("firmware version: TARSEL_QP540SEC_APP_10042"));
    EXPECT_TRUE(log.Contains("cpu version:  540"));
    EXPECT_GE(FindRead(sim->SpiSequences(), 0x00A8), 0);

    sim->SilenceVersion(3); // the pulse ends the silence: make it outlast two reads
    context->gpioTarget = nullptr;
    EXPECT_FALSE(HollinMcuInterf.SelfCheck(context, &reenum));
}

TEST_F(HollinTest, VersionTextFillingTheBufferIsTerminated)
{
    SimHollinConfig config;
    // The prefix has 20 characters, so 108 sevens make a text of 128. Only 127 characters fit
    // beside the terminator, which leaves 107 sevens; the last check would find a 128th character.
    config.appVersion = "TARSEL_QP540SEC_APP_" + std::string(128 - 20, '7');
    StartUsb(config);
    UINT32 reenum = 0;
    // Read as a string of 127 characters; its number field is too long for a version.
    EXPECT_FALSE(HollinMcuInterf.SelfCheck(context, &reenum));
    EXPECT_TRUE(log.Contains("bad format"));
    const std::string line = "firmware version: TARSEL_QP540SEC_APP_" + std::string(127 - 20, '7');
    EXPECT_TRUE(log.Contains(line));
    EXPECT_FALSE(log.Contains(line + "7"));
}

TEST_F(HollinTest, CpuVersionIsBigEndianAt00A8)
{
    SimHollinConfig config;
    config.cpuVersion = 0x12AB;
    // The value is read straight from its address, with no command and no answer package: one
    // select and one two-byte read. 12 comes before AB on the bus.
    StartSpi(config, false);
    UINT16 version = 0;
    ASSERT_TRUE(McuGetCpuVersion(context, &version));
    EXPECT_EQ(version, 0x12AB);
    const auto sequences = sim->SpiSequences();
    ASSERT_EQ(sequences.size(), 2u);
    EXPECT_EQ(sequences[0].written, (Bytes{0xF0, 0x00, 0xA8}));
    EXPECT_EQ(sequences[1].written, Bytes{0xF1});
    EXPECT_EQ(sequences[1].readLength, 2u);
    EXPECT_FALSE(McuGetCpuVersion(context, nullptr));
}

TEST_F(HollinTest, SecureChannelOverSpiReadsRecordsBehindTheClearHeadAt4062)
{
    const Bytes key(32, 0x5A);
    SimHollinConfig config;
    config.mcu.tlsKey = key;
    StartSpi(config);
    // Both ends need the same key before StartTls: the MCU has it from its config, the driver from
    // this call.
    ASSERT_EQ(PresetPskPskSet(key.data(), static_cast<UINT32>(key.size())), 0);
    ASSERT_TRUE(HollinMcuInterf.StartTls(context));
    McuCapacities capacities{};
    ASSERT_TRUE(HollinMcuInterf.GetCapacites(context, &capacities));
    EXPECT_EQ(capacities.tlsSupported, 1u);
    EXPECT_EQ(capacities.tlsEstablished, 1u);

    // Searching from here leaves out the handshake's traffic, so a read at 4062 must belong to the
    // version answer.
    const size_t before = sim->SpiSequences().size();
    char version[MCU_VERSION_NAME_SIZE];
    ASSERT_TRUE(HollinMcuInterf.GetFirmwareVersion(context, version, sizeof(version)));
    EXPECT_STREQ(version, "TARSEL_QP540SEC_APP_10042");
    EXPECT_GE(FindRead(sim->SpiSequences(), 0x4062, before), 0) << "the answer came as a record";
    EXPECT_EQ(sim->WrongWindowReads(), 0u);
    EXPECT_EQ(context->refusedPackages, 0u);
    EXPECT_TRUE(HollinMcuInterf.StopTls(context));
    EXPECT_FALSE(HollinMcuInterf.StartTls(nullptr));
}

TEST_F(HollinTest, RecordWithoutItsClearHeadIsRefusedOnceTheChannelIsUp)
{
    const Bytes key(32, 0x21);
    SimHollinConfig config;
    config.mcu.tlsKey = key;
    // Every record behind a clear head loses it: a TLS package of the record alone.
    transform = [](std::vector<BYTE>* package) {
        // The upper half of the first byte is the package type, and a flag in the lower half tells
        // that a clear head follows. Packages that lack either one pass unchanged.
        if ((*package)[0] >> 4 != MCU_PACKAGE_TYPE_TLS || ((*package)[0] & MCU_PACKAGE_FLAG_CLEAR_HEAD) == 0)
            return;
        // Skips the old header and the clear head. The new header is needed because the old length
        // and check byte would not fit the shorter body, and the package would be refused for that
        // instead.
        std::vector<BYTE> bare(package->begin() + 4 + MCU_PACKAGE_CLEAR_HEAD_SIZE, package->end());
        std::vector<BYTE> out(4);
        MakePackageHeader(out.data(), static_cast<UINT32>(bare.size()), MCU_PACKAGE_TYPE_TLS);
        out.insert(out.end(), bare.begin(), bare.end());
        *package = out;
    };
    StartUsb(config);
    ASSERT_EQ(PresetPskPskSet(key.data(), static_cast<UINT32>(key.size())), 0);
    // Succeeds with the transform already in place, so the rule about the clear head must not get
    // in the way of the handshake.
    ASSERT_TRUE(HollinMcuInterf.StartTls(context));
    platform::ClockSetScale(20); // the answer never comes: its data-in wait
    char version[MCU_VERSION_NAME_SIZE];
    EXPECT_FALSE(HollinMcuInterf.GetFirmwareVersion(context, version, sizeof(version)));
    EXPECT_TRUE(log.Contains("tls record without clear head"));
    EXPECT_GE(context->refusedPackages, 1u);
    EXPECT_FALSE(log.Contains("unknow cmd")) << "nothing was dispatched in its place";
}

// Slots filled with shared functions or stubs are pinned by address. An entry put in the wrong
// place of a table would show up here or in a null end slot.
TEST_F(HollinTest, CommonSlotsOfTheTables)
{
    EXPECT_EQ(HollinMcuIo.WriteRaw, McuWriteRaw);
    EXPECT_EQ(HollinMcuIo.ReadRaw, IoReadRawStub);
    EXPECT_EQ(HollinMcuParser.ParseAlgResult, ParseAlgResultStub);
    EXPECT_EQ(HollinMcuParser.end, nullptr);
    EXPECT_EQ(HollinMcuInterf.EraseApp, McuEraseApp);
    EXPECT_EQ(HollinMcuInterf.SetSso, McuSetSso);
    EXPECT_EQ(HollinMcuInterf.UpdateIap, McuUpdateIapStub);
    EXPECT_EQ(HollinMcuInterf.UpdateApp, McuUpdateAppStub);
    EXPECT_EQ(HollinMcuInterf.GetTlsStatus, McuGetTlsStatusStub);
    EXPECT_EQ(HollinMcuInterf.PovImageCheck, McuPovImageCheckStub);
    EXPECT_EQ(HollinMcuInterf.StopTls, McuStopTls);
    EXPECT_EQ(HollinMcuInterf.end, nullptr);
    EXPECT_EQ(HollinMcuDescriptor.mcuInterf, &HollinMcuInterf);
}

} // namespace
