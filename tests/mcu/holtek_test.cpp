// The Holtek back end: its 64-byte reports on the way out and in, the checks of the receive path,
// and the self check, against the simulated Holtek MCU on USB (its reports reassembled by the
// simulator, and its answers split into reports by it) or against reports of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/Mcu/Holtek/Holtek.h"
#include "mcu/mcu_fixture.h"
#include "platform/endian.h"
#include "sim/sim_holtek.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::sim::SimHoltek;
using diro::sim::SimHoltekConfig;
using diro::sim::SimHoltekReport;
using diro::sim::SimHoltekSplit;
using diro::test::DebugCapture;
using Bytes = std::vector<BYTE>;

SimHoltek* gHoltek = nullptr;
std::mutex gWrittenLock;
std::vector<Bytes> gWritten; // every block the back end wrote
int gFailWrites = -1;        // the write of this index (counted from 0) fails; -1: none

BOOL HoltekPipeWrite(PVOID, WDFIOTARGET, const BYTE* block, UINT32 length)
{
    {
        std::lock_guard guard(gWrittenLock);
        gWritten.emplace_back(block, block + length);
        if (static_cast<int>(gWritten.size()) - 1 == gFailWrites) return FALSE;
    }
    ULONG written = 0;
    return gHoltek != nullptr && NT_SUCCESS(gHoltek->BulkOut(diro::sim::SimMcu::kBulkOutEndpoint,
                                                             std::span(block, length), &written));
}

Bytes Pattern(size_t length, BYTE seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<BYTE>(seed + 3 * i);
    return bytes;
}

Bytes Report(const SimHoltekReport& report)
{
    return Bytes(report.begin(), report.end());
}

class HoltekTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        saved_ = gEnviroment;
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1;
        Start({});
    }
    void TearDown() override
    {
        Stop();
        gEnviroment = saved_;
        gLogContext = savedLog_;
    }

    void Start(SimHoltekConfig config)
    {
        sim = std::make_unique<SimHoltek>(std::move(config));
        gHoltek = sim.get();
        {
            std::lock_guard guard(gWrittenLock);
            gWritten.clear();
            gFailWrites = -1;
        }
        gMcuUsbPipeWrite = HoltekPipeWrite;
        McuCreateParam param{nullptr, diro::test::FakeTarget(), nullptr, &HoltekMcuDescriptor};
        context = HoltekMcuDescriptor.CreateContext(&param);
        ASSERT_NE(context, nullptr);
        chip.property.fdtBaseSize = sim->Core().ChipModel().fdtBaseSize;
        chip.intFlags = FDT_FLAG_INTERRUPT;
        ASSERT_TRUE(McuSetFp(context, &chip.fingerPrint, chip.context()));
        ASSERT_TRUE(McuSetEventCallbacks(context, &diro::test::kRecorderEvents, events.context()));
        reader_ = std::thread([this] {
            std::vector<BYTE> buffer(512);
            for (;;) {
                ULONG read = 0;
                if (!NT_SUCCESS(sim->BulkIn(diro::sim::SimMcu::kBulkInEndpoint, buffer, &read))) return;
                HoltekMcuInterf.RecvPackage(context, buffer.data(), read);
            }
        });
    }
    void Stop()
    {
        if (sim) sim->CancelBulkIn(diro::sim::SimMcu::kBulkInEndpoint);
        if (reader_.joinable()) reader_.join();
        if (context != nullptr) HoltekMcuDescriptor.FreeContext(context);
        context = nullptr;
        gMcuUsbPipeWrite = UsbWriteRaw;
        gHoltek = nullptr;
        sim.reset();
    }
    void Restart(SimHoltekConfig config)
    {
        Stop();
        Start(std::move(config));
    }
    std::vector<Bytes> Written()
    {
        std::lock_guard guard(gWrittenLock);
        return gWritten;
    }
    void ClearWritten()
    {
        std::lock_guard guard(gWrittenLock);
        gWritten.clear();
    }
    // Reports handed to the receive path as the USB reader would; the results in order.
    std::vector<BOOL> Receive(const std::vector<Bytes>& reports)
    {
        std::vector<BOOL> results;
        for (const Bytes& report : reports)
            results.push_back(
                HoltekMcuInterf.RecvPackage(context, report.data(), static_cast<UINT32>(report.size())));
        return results;
    }

    diro::test::TempRoot root_;
    DebugCapture log;
    std::unique_ptr<SimHoltek> sim;
    diro::test::FakeChip chip;
    diro::test::EventRecorder events;
    McuContext* context = nullptr;

private:
    std::thread reader_;
    Enviroment saved_{};
    LogContext* savedLog_ = nullptr;
};

// A payload of up to 60 bytes fits the first report with its checksum; a longer one goes on in
// continuation reports of 63 bytes, the last holding the rest and the checksum byte.
TEST_F(HoltekTest, PayloadsAreSplitIntoReports)
{
    struct Case {
        UINT32 length;
        size_t reports;
        size_t checksumAt; // byte of the last report that holds the checksum
    };
    const Case cases[] = {{60, 1, 63}, {61, 2, 1}, {100, 2, 40}, {124, 3, 1}};
    const BYTE cmd = 0xC8; // screen-off mode: the MCU takes the payload and answers nothing else
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ClearWritten();
        const Bytes payload = Pattern(c.length, static_cast<BYTE>(c.length));
        ASSERT_TRUE(HoltekMcuIo.SendCmd(context, diro::test::FakeTarget(), cmd, payload.data(), c.length, 1));
        const std::vector<Bytes> reports = Written();
        ASSERT_EQ(reports.size(), c.reports);

        const UINT32 n = c.length + 1;
        const BYTE sum = static_cast<BYTE>(
            0xAA - (cmd + (n & 0xFF) + (n >> 8) + std::accumulate(payload.begin(), payload.end(), 0u)));
        Bytes carried; // the message bytes of every report, in order
        for (size_t i = 0; i < reports.size(); ++i) {
            ASSERT_EQ(reports[i].size(), 64u);
            EXPECT_EQ(reports[i][0], i == 0 ? cmd : cmd | 1);
            carried.insert(carried.end(), reports[i].begin() + (i == 0 ? 3 : 1), reports[i].end());
        }
        EXPECT_EQ(platform::LoadLe16(reports[0].data() + 1), n);
        EXPECT_EQ(reports.back()[c.checksumAt], sum);
        Bytes expected = payload;
        expected.push_back(sum);
        expected.resize(carried.size(), 0); // zero-filled behind the checksum
        EXPECT_EQ(carried, expected);

        // The MCU put the same command together.
        const auto received = sim->Core().ReceivedCommands();
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().command, cmd);
        EXPECT_EQ(Bytes(received.back().payload.begin(), received.back().payload.end()), payload);
    }
    EXPECT_EQ(sim->Counters().refusedChecksum, 0u);
    EXPECT_EQ(sim->Counters().refusedContinuation, 0u);
}

TEST_F(HoltekTest, VersionCommandIsOneReportAndItsAnswerIsRead)
{
    char text[MCU_VERSION_NAME_SIZE];
    ASSERT_TRUE(McuGetFirmwareVersion(context, text, sizeof(text)));
    EXPECT_STREQ(text, "NV7480_HT_APP_100035");
    const std::vector<Bytes> reports = Written();
    ASSERT_EQ(reports.size(), 1u);
    Bytes expected(64, 0);
    const BYTE head[] = {0xA8, 0x03, 0x00, 0x00, 0x00, 0xFF};
    std::copy(std::begin(head), std::end(head), expected.begin());
    EXPECT_EQ(reports[0], expected);
}

// Registers written in three reports and read back in three: both directions of the splitting.
TEST_F(HoltekTest, LongMessagesTravelBothWays)
{
    const Bytes data = Pattern(150, 0x11);
    Bytes write = {0x00, 0x00, 0x01};
    write.insert(write.end(), data.begin(), data.end());
    ASSERT_TRUE(IoHubMcuSendCmd(GetIoHub(context), kMcuCmdWriteReg, write.data(),
                                static_cast<UINT32>(write.size()), nullptr, nullptr, GetAckTimeout(context),
                                0));
    EXPECT_EQ(Written().size(), 3u);

    const BYTE read[] = {0x00, 0x00, 0x01, 150, 0};
    Bytes answer(150, 0);
    UINT32 length = static_cast<UINT32>(answer.size());
    ASSERT_TRUE(IoHubMcuSendCmd(GetIoHub(context), kMcuCmdReadReg, read, sizeof(read), answer.data(), &length,
                                GetAckTimeout(context), GetDataInTimeout(context)));
    ASSERT_EQ(length, 150u);
    for (size_t i = 0; i + 1 < answer.size(); i += 2)
        std::swap(answer[i], answer[i + 1]); // the chip's words come high byte first
    EXPECT_EQ(answer, data);
}

// What the receive path takes and what it refuses, report by report.
TEST_F(HoltekTest, ReceivedMessagesAreChecked)
{
    auto damaged = [](std::vector<SimHoltekReport> reports, size_t report, size_t at) {
        reports[report][at] ^= 0x01;
        return reports;
    };
    auto bytes = [](const std::vector<SimHoltekReport>& reports) {
        std::vector<Bytes> out;
        for (const auto& r : reports)
            out.push_back(Report(r));
        return out;
    };
    const Bytes image = Pattern(70, 0x40); // class 2: an image head and samples
    struct Case {
        const char* name;
        std::vector<Bytes> reports;
        std::vector<BOOL> results;
        const char* line; // logged by the refusal, or NULL
    };
    const Case cases[] = {
        {"checksummed", bytes(SimHoltekSplit(0x02, Pattern(10, 1))), {TRUE}, nullptr},
        {"no checksum", bytes(SimHoltekSplit(0x02, Pattern(10, 1), false)), {TRUE}, nullptr},
        {"bad checksum",
         bytes(damaged(SimHoltekSplit(0x02, Pattern(10, 1)), 0, 13)),
         {FALSE},
         "check sum failed"},
        {"image checksummed", bytes(SimHoltekSplit(0x20, image)), {TRUE, TRUE}, nullptr},
        {"image bad checksum",
         bytes(damaged(SimHoltekSplit(0x20, image), 1, 10)),
         {TRUE, FALSE},
         "check sum failed"},
        {"one byte", {Bytes{0x02}}, {FALSE}, "bad package, bufferSize(1) < 2"},
        {"short first report", {Bytes{0x02, 0x01, 0x00}}, {FALSE}, "bad package, bufferSize(3) < 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebugCapture lines;
        EXPECT_EQ(Receive(c.reports), c.results);
        EXPECT_EQ(context->curDataIn == nullptr || context->curDataIn->cmd == 0, true)
            << "nothing half received";
        if (c.line != nullptr) {
            EXPECT_TRUE(lines.Contains(c.line));
        }
    }
    // The image messages were dispatched like every other.
    EXPECT_TRUE(events.WaitSeen(diro::test::EV_IMAGE));
}

// A continuation report joins only the message its command names.
TEST_F(HoltekTest, StrayContinuationIsRefused)
{
    const std::vector<SimHoltekReport> message = SimHoltekSplit(0x22, Pattern(100, 7)); // two reports
    Bytes stray = Report(message[1]);
    stray[0] = 0x25; // a continuation of 0x24

    DebugCapture lines;
    // Of another message: refused, and the message it broke into is gone.
    EXPECT_EQ(Receive({Report(message[0]), stray, Report(message[1])}),
              (std::vector<BOOL>{TRUE, FALSE, FALSE}));
    EXPECT_TRUE(lines.Contains("sub package of cmd 0x24 does not continue cmd 0x22"));
    // Of no message at all.
    EXPECT_EQ(Receive({Report(message[1])}), std::vector<BOOL>{FALSE});
    // The same message whole is taken.
    EXPECT_EQ(Receive({Report(message[0]), Report(message[1])}), (std::vector<BOOL>{TRUE, TRUE}));
    EXPECT_EQ(context->curDataIn, nullptr) << "handed to the pool";
}

TEST_F(HoltekTest, FailedReportEndsTheCommand)
{
    struct Case {
        int failing;
        size_t written;
        const char* line;
    };
    const Case cases[] = {{0, 1, " -->failed"},
                          {1, 2, "bytes to send: 124, bytes send: 61"},
                          {2, 3, "bytes to send: 124, bytes send: 124"}};
    const Bytes payload = Pattern(124, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        {
            std::lock_guard guard(gWrittenLock);
            gWritten.clear();
            gFailWrites = c.failing;
        }
        DebugCapture lines;
        EXPECT_FALSE(HoltekMcuIo.SendCmd(context, diro::test::FakeTarget(), 0xC8, payload.data(), 124, 1));
        EXPECT_EQ(Written().size(), c.written) << "no report after the failed one";
        EXPECT_TRUE(lines.Contains(c.line));
    }
    gFailWrites = -1;
}

TEST_F(HoltekTest, SelfCheckAgainstTheSimulator)
{
    struct Case {
        const char* version;
        BOOL ok;
        const char* line;
    };
    const Case cases[] = {
        {"NV7480_HT_APP_100035", TRUE, "firmware version: NV7480_HT_APP_100035"},
        {"NV7480_ht_APP_100036", TRUE, "firmware version: NV7480_ht_APP_100036"},
        {"TARSEL_RTSEC_APP_10042", FALSE, "platform not match, RTSEC <=> HT"},
        {"HT", FALSE, "bad format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        SimHoltekConfig config;
        config.version = c.version;
        Restart(config);
        DebugCapture lines;
        UINT32 reenum = 7;
        EXPECT_EQ(HoltekMcuInterf.SelfCheck(context, &reenum), c.ok);
        EXPECT_EQ(reenum, 7u);
        EXPECT_TRUE(lines.Contains(c.line));
    }
    // The chip behind it answers through the reports too.
    UINT32 chipId = 0;
    ASSERT_TRUE(HoltekMcuInterf.GetChipId(context, &chipId));
    EXPECT_EQ(chipId >> 8, sim->Core().ChipModel().chipId);
}

TEST_F(HoltekTest, NoChannelAndNoUpdate)
{
    McuCapacities capacities{1, 1};
    ASSERT_TRUE(HoltekMcuInterf.GetCapacites(context, &capacities));
    EXPECT_EQ(capacities.tlsSupported, 0u);
    EXPECT_EQ(capacities.tlsEstablished, 0u);
    UINT32 reenum = 7;
    EXPECT_TRUE(HoltekMcuInterf.UpdateFirmware(context, &reenum));
    EXPECT_EQ(reenum, 7u);
    EXPECT_TRUE(HoltekMcuInterf.ProcessPsk(context));
    EXPECT_FALSE(HoltekMcuInterf.StartTls(context));
    EXPECT_TRUE(Written().empty()) << "none of them talks to the MCU";
    EXPECT_FALSE(HoltekMcuIo.SendCmd(nullptr, diro::test::FakeTarget(), 0, Pattern(2, 0).data(), 2, 1));
    EXPECT_FALSE(HoltekMcuInterf.GetCapacites(context, nullptr));
}

} // namespace
