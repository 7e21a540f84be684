// The STM32 back end against the simulated STM32 MCU, on USB (a pipe write into the simulator and
// a reader thread that hands its packages to RecvPackage) or on SPI (the framework host with the
// simulator as the SPB device behind the SPB and GPIO targets, its interrupt calling
// InterruptIsr): the application update, the sleep command, the plain SPI reads, the retried
// command, the self check; and the secure channel's records against a TLS peer of the test's own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/IO/Spi.h"
#include "driver/Common/Log.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/Mcu/Stm32/Stm32.h"
#include "mcu/hollin_fixture.h"
#include "mcu/mcu_fixture.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "sim/sim_crc.h"
#include "sim/sim_package.h"
#include "sim/sim_stm32.h"
#include "sim/sim_tls.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::sim::SimStm32;
using diro::sim::SimStm32Config;
using diro::test::DebugCapture;
using Bytes = std::vector<BYTE>;

constexpr UINT32 kBody = 78652; // the built-in application's body

// Waits (bounded, real time) until the condition holds.
template <typename Condition> bool Eventually(Condition condition)
{
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class Stm32Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        savedEnviroment_ = gEnviroment;
        savedConfig_ = *GetDynamicConfig(0);
        gEnviroment.powerManaged = 1; // the hub does not wake the device between transfers
        gStm32ForcedUpdateDone = 0;
        platform::ClockSetScale(20); // the hub's time-outs and the update's pauses
    }
    void TearDown() override
    {
        Stop();
        *GetDynamicConfig(0) = savedConfig_;
        gEnviroment = savedEnviroment_;
        platform::ClockSetScale(1);
        gLogContext = savedLog_;
    }

    void StartUsb(SimStm32Config config = {})
    {
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        sim = std::make_unique<SimStm32>(std::move(config));
        diro::test::gSim = &sim->Usb();
        gMcuUsbPipeWrite = diro::test::SimPipeWrite;
        Create(diro::test::FakeTarget(), nullptr);
        reader_ = std::thread([this] {
            std::vector<BYTE> buffer(70000);
            for (;;) {
                ULONG read = 0;
                if (!NT_SUCCESS(sim->Usb().BulkIn(diro::sim::SimMcu::kBulkInEndpoint, buffer, &read))) return;
                Stm32McuInterf.RecvPackage(context, buffer.data(), read);
            }
        });
    }
    void StartSpi(SimStm32Config config = {})
    {
        gEnviroment.usbBus = 0;
        gEnviroment.spiBus = 1;
        sim = std::make_unique<SimStm32>(std::move(config));
        WDFIOTARGET spb = nullptr;
        WDFIOTARGET gpio = nullptr;
        ASSERT_NO_FATAL_FAILURE(
            diro::test::StartSpiHost(&framework_, u"ACPI\\ST411", sim.get(), &spb, &gpio));
        Create(spb, gpio);
        sim->SetInterruptHandler([this] { Stm32McuInterf.InterruptIsr(context); });
    }
    void Stop()
    {
        if (sim) {
            sim->SetInterruptHandler({});
            sim->Usb().CancelBulkIn(diro::sim::SimMcu::kBulkInEndpoint);
        }
        if (reader_.joinable()) reader_.join();
        if (context != nullptr) Stm32McuDescriptor.FreeContext(context);
        context = nullptr;
        DevLoaderContext.mcuContext = nullptr;
        framework_.reset();
        gMcuUsbPipeWrite = UsbWriteRaw;
        diro::test::gSim = nullptr;
        sim.reset();
    }
    std::vector<Bytes> Payloads(BYTE command) const
    {
        std::vector<Bytes> payloads;
        for (const auto& c : sim->Usb().ReceivedCommands())
            if (c.command == command) payloads.emplace_back(c.payload.begin(), c.payload.end());
        return payloads;
    }
    // The lengths of the SPI reads since sequence `from`.
    std::vector<size_t> ReadsSince(size_t from) const
    {
        std::vector<size_t> reads;
        const auto sequences = sim->SpiSequences();
        for (size_t i = from; i < sequences.size(); ++i)
            if (sequences[i].readLength != 0) reads.push_back(sequences[i].readLength);
        return reads;
    }

    diro::test::TempRoot root_;
    DebugCapture log;
    std::unique_ptr<SimStm32> sim;
    diro::test::FakeChip chip;
    diro::test::EventRecorder events;
    McuContext* context = nullptr;

private:
    void Create(WDFIOTARGET target, WDFIOTARGET gpio)
    {
        diro::test::CreateMcuForTest(Stm32McuDescriptor, framework_.get(), target, gpio, sim->Usb(), &chip,
                                     &events, &context);
    }

    std::unique_ptr<platform::host::Framework> framework_;
    std::thread reader_;
    LogContext* savedLog_ = nullptr;
    Enviroment savedEnviroment_{};
    DynamicConfig savedConfig_{};
};

// An outdated application is erased, the MCU restarts in its loader, the built-in body goes out
// in 77 pieces and the MCU's check of it comes with the body's length and CRC; the new application
// starts after a reset (the reset line on SPI, the reset command on USB, which has none).
TEST_F(Stm32Test, OutdatedApplicationIsReplaced)
{
    for (const bool spi : {true, false}) {
        SCOPED_TRACE(spi ? "spi" : "usb");
        SimStm32Config config;
        config.appVersion = "NV7420_ST411SEC_APP_10010";
        if (spi)
            StartSpi(config);
        else
            StartUsb(config);
        UINT32 reenum = 7;
        ASSERT_TRUE(Stm32McuInterf.UpdateFirmware(context, &reenum));
        EXPECT_EQ(reenum, 0u) << "the device does not re-enumerate";
        EXPECT_EQ(sim->Erases(), 1u);
        EXPECT_FALSE(sim->InIap());
        EXPECT_EQ(sim->Version(), "NV7420_ST411SEC_APP_10020");
        EXPECT_EQ(sim->HardResets(), spi ? 2u : 0u) << "after the erase and after the check";

        const auto pieces = sim->Pieces();
        ASSERT_EQ(pieces.size(), 77u);
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].offset, i * 1024);
            EXPECT_EQ(pieces[i].length, i + 1 < pieces.size() ? 1024u : 828u);
        }
        const std::span<const BYTE> body(gStm32Firmware.app + 26, kBody);
        Bytes check = {0x00, 0x00, 0x00, 0x00, 0x3C, 0x33, 0x01, 0x00};
        const UINT32 crc = diro::sim::SimCrc32(body);
        for (int i = 0; i < 4; ++i)
            check.push_back(static_cast<BYTE>(crc >> (8 * i)));
        const auto checks = sim->Checks();
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(Bytes(checks[0].begin(), checks[0].end()), check);
        EXPECT_TRUE(log.Contains("update APP done"));
        Stop();
    }
}

TEST_F(Stm32Test, CurrentApplicationIsLeftAloneUnlessForcedOnce)
{
    StartUsb();
    UINT32 reenum = 0;
    ASSERT_TRUE(Stm32McuInterf.UpdateFirmware(context, &reenum));
    EXPECT_TRUE(log.Contains("current firmware APP version is up to date, no need to update"));
    EXPECT_TRUE(Payloads(kMcuCmdEraseApp).empty());
    EXPECT_TRUE(Payloads(kMcuCmdWriteFw).empty());

    GetDynamicConfig(0)->ForceFirmwareUpdate = 1;
    ASSERT_TRUE(Stm32McuInterf.UpdateFirmware(context, &reenum));
    EXPECT_EQ(sim->Erases(), 1u);
    EXPECT_EQ(sim->Version(), "NV7420_ST411SEC_APP_10020");
    ASSERT_TRUE(Stm32McuInterf.UpdateFirmware(context, &reenum));
    EXPECT_EQ(sim->Erases(), 1u) << "forced once a process: the next load keeps what was written";
}

TEST_F(Stm32Test, RefusedApplicationFailsTheUpdate)
{
    SimStm32Config config;
    config.appVersion = "NV7420_ST411SEC_APP_10010";
    StartSpi(config);
    sim->RefuseFirmwareCheck(true);
    UINT32 reenum = 0;
    EXPECT_FALSE(Stm32McuInterf.UpdateFirmware(context, &reenum));
    EXPECT_TRUE(log.Contains("check firmware failed"));
    EXPECT_EQ(sim->Pieces().size(), 77u);
    EXPECT_TRUE(sim->InIap());
    EXPECT_EQ(sim->HardResets(), 1u) << "no reset after a refused check";
}

// The longer wait for the version after the restart is the update's own: the context's time-out
// is what it was, whichever way the update ends.
TEST_F(Stm32Test, DataInTimeOutIsRestoredOnEveryWayOut)
{
    struct Case {
        const char* iapVersion;
        BOOL ok;
        const char* line;
    };
    const Case cases[] = {{"NV7420_ST411SEC_IAP_10001", TRUE, "update APP done"},
                          {"loader", FALSE, "get firmware version failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iapVersion);
        SimStm32Config config;
        config.appVersion = "NV7420_ST411SEC_APP_10010";
        config.iapVersion = c.iapVersion;
        StartSpi(config);
        context->header.dataInTimeout = 1234;
        DebugCapture lines;
        UINT32 reenum = 0;
        EXPECT_EQ(Stm32McuInterf.UpdateFirmware(context, &reenum), c.ok);
        EXPECT_TRUE(lines.Contains(c.line));
        EXPECT_EQ(GetDataInTimeout(context), 1234u);
        Stop();
    }
}

TEST_F(Stm32Test, SleepCommandCarriesTheBase)
{
    StartUsb();
    chip.property.fdtBaseSize = 24;
    struct Case {
        size_t given;
        const char* name;
    };
    for (const Case& c : {Case{24, "whole base"}, Case{30, "longer than the chip's: cut"}}) {
        SCOPED_TRACE(c.name);
        Bytes base(c.given);
        for (size_t i = 0; i < base.size(); ++i)
            base[i] = static_cast<BYTE>(0xB0 + i);
        McuSleepParam param{1, 1, 1, base.data(), static_cast<UINT32>(base.size())};
        ASSERT_TRUE(Stm32McuInterf.SwitchToSleepMode(context, &param));
        Bytes expected = {0x03, 0x01};
        expected.insert(expected.end(), base.begin(), base.begin() + 24);
        const auto sleeps = sim->Sleeps();
        ASSERT_FALSE(sleeps.empty());
        EXPECT_EQ(Bytes(sleeps.back().begin(), sleeps.back().end()), expected);
    }
    McuSleepParam noBase{1, 1, 1, nullptr, 24};
    EXPECT_FALSE(Stm32McuInterf.SwitchToSleepMode(context, &noBase));
    EXPECT_EQ(sim->Sleeps().size(), 2u);
}

// The body behind a header is read with its exact length, odd ones included.
TEST_F(Stm32Test, OddBodyIsReadWithItsExactLength)
{
    StartSpi();
    const size_t from = sim->SpiSequences().size();
    UINT32 reenum = 0;
    ASSERT_TRUE(Stm32McuInterf.SelfCheck(context, &reenum));
    // The acknowledgement (6 bytes behind its header) and the version text of 25 characters
    // (command, u16 total, text, checksum: 29).
    EXPECT_EQ(ReadsSince(from), (std::vector<size_t>{4, 6, 4, 29}));
    EXPECT_EQ(sim->UnansweredInterrupts(), 0u);
}

TEST_F(Stm32Test, BadHeaderIsFollowedByOneDroppedRead)
{
    StartSpi();
    sim->DamageNextHeader();
    const size_t from = sim->SpiSequences().size();
    sim->Usb().SendNotice(0x0100);
    ASSERT_TRUE(Eventually([&] { return sim->UnansweredInterrupts() == 1; }));
    EXPECT_EQ(ReadsSince(from), (std::vector<size_t>{4, 4}));
    EXPECT_TRUE(log.Contains("bad package (check sum not match)"));
    EXPECT_EQ(events.Seen() & diro::test::EV_NOTICE, 0u);
    // The next package is read as usual.
    sim->Usb().SendNotice(0x0100);
    EXPECT_TRUE(events.WaitSeen(diro::test::EV_NOTICE));
}

TEST_F(Stm32Test, TimedOutCommandIsSentOnceMore)
{
    StartUsb();
    struct Case {
        int silent;
        BOOL ok;
    };
    for (const Case& c : {Case{1, TRUE}, Case{2, FALSE}}) {
        SCOPED_TRACE(c.silent);
        const size_t before = Payloads(kMcuCmdFirmwareVersion).size();
        sim->SilenceVersion(c.silent);
        DebugCapture lines;
        char text[MCU_VERSION_NAME_SIZE];
        EXPECT_EQ(McuGetFirmwareVersion(context, text, sizeof(text)), c.ok);
        EXPECT_EQ(Payloads(kMcuCmdFirmwareVersion).size() - before, 2u) << "sent twice, never a third time";
        EXPECT_EQ(lines.Matching("retry...").size(), 1u);
        sim->SilenceVersion(0);
    }
}

TEST_F(Stm32Test, SelfCheckAgainstTheSimulator)
{
    struct Case {
        const char* version;
        BOOL ok;
        const char* line;
    };
    const Case cases[] = {
        {"NV7420_ST411SEC_APP_10020", TRUE, "firmware version: NV7420_ST411SEC_APP_10020"},
        {"NV7420_st411sec_IAP_10001", TRUE, "firmware version: NV7420_st411sec_IAP_10001"},
        {"TARSEL_QP540SEC_APP_10042", FALSE, "platform not match, QP540SEC <=> ST411SEC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        SimStm32Config config;
        config.appVersion = c.version;
        StartUsb(config);
        DebugCapture lines;
        UINT32 reenum = 7;
        EXPECT_EQ(Stm32McuInterf.SelfCheck(context, &reenum), c.ok);
        EXPECT_EQ(reenum, 7u);
        EXPECT_TRUE(lines.Contains(c.line));
        Stop();
    }
    // An MCU that does not answer is pulsed out of it and asked again.
    StartSpi();
    sim->SilenceVersion(2);
    UINT32 reenum = 0;
    EXPECT_TRUE(Stm32McuInterf.SelfCheck(context, &reenum));
    EXPECT_TRUE(log.Contains("get firmware version failed, reset mcu..."));
    EXPECT_EQ(sim->HardResets(), 1u);
}

TEST_F(Stm32Test, NopWaitsForNothing)
{
    StartUsb();
    EXPECT_TRUE(Stm32McuInterf.SendNop(context));
    EXPECT_TRUE(Stm32McuInterf.WakeUp(context));
    EXPECT_EQ(Payloads(kMcuCmdNop), (std::vector<Bytes>{Bytes(4, 0), Bytes(4, 0)}));
    EXPECT_FALSE(Stm32McuInterf.SendNop(nullptr));
}

TEST_F(Stm32Test, NoKeyMeansNoChannel)
{
    StartUsb();
    DebugCapture lines;
    EXPECT_FALSE(Stm32McuInterf.StartTls(context));
    EXPECT_TRUE(lines.Contains("no pre-shared key provisioned, no secure channel"));
    EXPECT_TRUE(Payloads(kMcuCmdTlsConnection).empty()) << "the MCU is not asked for a channel";
    McuCapacities capacities{};
    ASSERT_TRUE(Stm32McuInterf.GetCapacites(context, &capacities));
    EXPECT_EQ(capacities.tlsSupported, 1u);
    EXPECT_EQ(capacities.tlsEstablished, 0u) << "the channel as it is";
}

// ---------------------------------------------------------------------------------------------
// The secure channel against a TLS peer of the test's own

// In place of the MCU: it acknowledges every command, starts its TLS client on the channel
// request and feeds it the host's records; while the channel is up it answers the EC status
// command (0x94) inside a record. What it sends reaches the receive path on its own thread.
class TlsPeer {
public:
    explicit TlsPeer(Bytes key) : key_(std::move(key)) {}

    // The bulk-out pipe: zero-padded 64-byte blocks, each package starting a block.
    void FromHost(const BYTE* block, UINT32 length)
    {
        std::lock_guard guard(lock_);
        pending_.insert(pending_.end(), block, block + length);
        while (pending_.size() >= 4) {
            const size_t total = 4 + platform::LoadLe16(pending_.data() + 1);
            if (pending_.size() < total) return;
            const Bytes package(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(total));
            pending_.erase(pending_.begin(),
                           pending_.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(pending_.size(), (total + 63) / 64 * 64)));
            Take(package);
        }
    }
    // Seals a plaintext as the MCU would send it.
    void SendSealed(const Bytes& plaintext)
    {
        std::lock_guard guard(lock_);
        ASSERT_TRUE(client_.Seal(plaintext));
        Flush();
    }
    bool Established()
    {
        std::lock_guard guard(lock_);
        return client_.Established();
    }
    // The next package for the host; false once stopped.
    bool Next(Bytes* package)
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return stop_ || !toHost_.empty(); });
        if (toHost_.empty()) return false;
        *package = std::move(toHost_.front());
        toHost_.pop_front();
        return true;
    }
    void Stop()
    {
        std::lock_guard guard(lock_);
        stop_ = true;
        changed_.notify_all();
    }

private:
    void Take(const Bytes& package) // under lock_
    {
        if ((package[0] >> 4) == diro::sim::kSimTypeTls) {
            client_.Receive(std::span(package).subspan(4));
            Flush();
            return;
        }
        const BYTE cmd = package[4];
        Push(diro::sim::SimPackageAck(cmd, false));
        if (cmd == kMcuCmdTlsConnection) {
            client_.Start(key_, "Nippqz_eotoquvi");
            Flush();
        } else if (cmd == kMcuCmdEcGpioStatus && client_.Established()) {
            const Bytes answer = diro::sim::SimPackageCommand(cmd, Bytes{5, 0});
            client_.Seal(std::span(answer).subspan(4)); // the command package body
            Flush();
        }
    }
    void Flush() // under lock_
    {
        for (const auto& record : client_.TakeRecords())
            Push(diro::sim::SimPackageTlsRecord(record));
    }
    void Push(Bytes package) // under lock_
    {
        toHost_.push_back(std::move(package));
        changed_.notify_all();
    }

    const Bytes key_;
    std::mutex lock_;
    std::condition_variable changed_;
    Bytes pending_;
    std::deque<Bytes> toHost_;
    diro::sim::SimTlsClient client_;
    bool stop_ = false;
};

TlsPeer* gPeer = nullptr;

BOOL PeerPipeWrite(PVOID, WDFIOTARGET, const BYTE* block, UINT32 length)
{
    if (gPeer == nullptr) return FALSE;
    gPeer->FromHost(block, length);
    return TRUE;
}

class Stm32Channel : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        saved_ = gEnviroment;
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1;
        gPeer = &peer;
        gMcuUsbPipeWrite = PeerPipeWrite;
        McuCreateParam param{nullptr, diro::test::FakeTarget(), nullptr, &Stm32McuDescriptor};
        context = Stm32McuDescriptor.CreateContext(&param);
        ASSERT_NE(context, nullptr);
        DevLoaderContext.mcuContext = context;
        ASSERT_TRUE(McuSetFp(context, &chip.fingerPrint, chip.context()));
        ASSERT_TRUE(McuSetEventCallbacks(context, &diro::test::kRecorderEvents, events.context()));
        reader_ = std::thread([this] {
            Bytes package;
            while (peer.Next(&package))
                Stm32McuInterf.RecvPackage(context, package.data(), static_cast<UINT32>(package.size()));
        });
        ASSERT_EQ(PresetPskPskSet(Key().data(), static_cast<UINT32>(Key().size())), 0);
        ASSERT_TRUE(Stm32McuInterf.StartTls(context));
        ASSERT_TRUE(peer.Established());
    }
    void TearDown() override
    {
        peer.Stop();
        if (reader_.joinable()) reader_.join();
        if (context != nullptr) Stm32McuDescriptor.FreeContext(context);
        DevLoaderContext.mcuContext = nullptr;
        gMcuUsbPipeWrite = UsbWriteRaw;
        gPeer = nullptr;
        gEnviroment = saved_;
        gLogContext = savedLog_;
    }
    static Bytes Key()
    {
        Bytes key(32);
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<BYTE>(0x21 + 5 * i);
        return key;
    }
    // Waits until the receive path refused `count` packages in all.
    bool WaitRefused(UINT32 count)
    {
        return Eventually([&] { return std::atomic_ref(context->refusedPackages).load() >= count; });
    }

    TlsPeer peer{Key()};
    DebugCapture log;
    diro::test::FakeChip chip;
    diro::test::EventRecorder events;
    McuContext* context = nullptr;

private:
    std::thread reader_;
    Enviroment saved_{};
    LogContext* savedLog_ = nullptr;
};

TEST_F(Stm32Channel, AnswersTravelInsideRecords)
{
    McuCapacities capacities{};
    ASSERT_TRUE(Stm32McuInterf.GetCapacites(context, &capacities));
    EXPECT_EQ(capacities.tlsEstablished, 1u);
    UINT8 status = 0;
    ASSERT_TRUE(McuGetEcGpioStatus(context, &status));
    EXPECT_EQ(status, 5u);
    EXPECT_TRUE(log.Contains("tls decrypted (6 bytes), cmd: 0x94, len: 3"));
}

// The message a record holds is what its bytes hold: a length beyond them, or a checksum that
// does not match, refuses the record and dispatches nothing.
TEST_F(Stm32Channel, DecryptedMessageIsChecked)
{
    struct Case {
        Bytes plaintext;
        const char* line;
    };
    const Case cases[] = {
        {{0x02, 200, 0, 1, 2, 0x10}, "tls message of 200 bytes announced, 3 decrypted"},
        {{0x02, 0, 0}, "tls message of 0 bytes announced, 0 decrypted"},
        {{0x02, 3, 0, 1, 2, 0x10}, "check sum failed"},
    };
    UINT32 refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        peer.SendSealed(c.plaintext);
        ASSERT_TRUE(WaitRefused(++refused));
        EXPECT_TRUE(log.Contains(c.line));
    }
    EXPECT_EQ(events.Seen(), 0u);
    // A sound message after them is taken: a finger-detect event.
    chip.property.fdtBaseSize = 0;
    const Bytes fdt = diro::sim::SimPackageFingerDetect(0x32, 0x0080, 0, {});
    peer.SendSealed(Bytes(fdt.begin() + 4, fdt.end()));
    EXPECT_TRUE(events.WaitSeen(diro::test::EV_FDT));
}

} // namespace
