// The secure channel between the MCU layer (the driver's TLS server, in-process twins) and the
// simulated MCU (its TLS client): start, the handshake's bounds, messages carried in records,
// restarts, stop, and the receive path's refusals. The MCU layer's bulk-out writes go to the
// simulator; a reader thread hands each package the simulator sends to RecvPackage with a buffer
// that holds the largest package (a record of 32,768 plaintext bytes).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "driver/Common/Crc.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/Device.h"
#include "mcu/mcu_fixture.h"
#include "platform/endian.h"
#include "platform/sync.h"
#include "sim/sim_mcu.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimMcu;
using diro::sim::SimMcuConfig;
using diro::test::DebugCapture;
using diro::test::EventRecorder;
using diro::test::FakeChip;
using diro::test::gSim;
using diro::test::kRecorderEvents;
using diro::test::SimPipeWrite;

std::vector<BYTE> Key(size_t length, BYTE seed = 0x40)
{
    std::vector<BYTE> key(length);
    for (size_t i = 0; i < length; ++i)
        key[i] = static_cast<BYTE>(seed + 7 * i);
    return key;
}

// The images the chip parser was given, in order.
struct ImageLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<BYTE>> images;

    bool WaitCount(size_t count)
    {
        std::unique_lock g(mutex);
        return changed.wait_for(g, std::chrono::seconds(10), [&] { return images.size() >= count; });
    }
};
ImageLog* gImages = nullptr;

BOOL LoggingParseImage(FpContext* chip, const BYTE* sample, UINT32 size, McuImage* image)
{
    if (gImages != nullptr) {
        std::lock_guard g(gImages->mutex);
        gImages->images.emplace_back(sample, sample + size);
        gImages->changed.notify_all();
    }
    return FakeChip::ParseImage(chip, sample, size, image);
}

class ChannelOverSim : public ::testing::Test {
protected:
    // The simulator holds simKey; the host's preset key is hostKey (none when empty).
    void Start(const std::vector<BYTE>& simKey, const std::vector<BYTE>& hostKey)
    {
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1;
        SimMcuConfig config;
        config.tlsKey = simKey;
        sim = std::make_unique<SimMcu>(config);
        gSim = sim.get();
        gMcuUsbPipeWrite = SimPipeWrite;
        McuCreateParam param{nullptr, diro::test::FakeTarget(), nullptr, &RealtekMcuDescriptor};
        context = RealtekMcuDescriptor.CreateContext(&param);
        ASSERT_NE(context, nullptr);
        saved_ = DevLoaderContext;
        DevLoaderContext.mcuContext = context;
        if (!hostKey.empty()) {
            ASSERT_EQ(PresetPskPskSet(hostKey.data(), static_cast<UINT32>(hostKey.size())), 0);
        }
        chip.parser.FpParseImage = LoggingParseImage;
        gImages = &images;
        ASSERT_TRUE(McuSetFp(context, &chip.fingerPrint, chip.context()));
        ASSERT_TRUE(McuSetEventCallbacks(context, &kRecorderEvents, events.context()));
        reader = std::thread([this] { ReadLoop(); });
    }
    void StartEstablished(size_t keyLength = 32)
    {
        Start(Key(keyLength), Key(keyLength));
        ASSERT_TRUE(McuStartTls(context));
        ASSERT_TRUE(sim->TlsEstablished());
    }
    void ReadLoop()
    {
        std::vector<BYTE> buffer(0x10004);
        for (;;) {
            ULONG read = 0;
            if (!NT_SUCCESS(sim->BulkIn(SimMcu::kBulkInEndpoint, buffer, &read))) return;
            std::vector<BYTE> package(buffer.begin(), buffer.begin() + read);
            {
                std::lock_guard g(hookLock);
                if (rewrite && (package[0] >> 4) == MCU_PACKAGE_TYPE_TLS) {
                    rewrite(package);
                    rewrite = nullptr;
                }
            }
            RealtekMcuInterf.RecvPackage(context, package.data(), static_cast<UINT32>(package.size()));
        }
    }
    void TearDown() override
    {
        if (sim) sim->CancelBulkIn(SimMcu::kBulkInEndpoint);
        if (reader.joinable()) reader.join();
        if (context != nullptr) RealtekMcuDescriptor.FreeContext(context);
        DevLoaderContext = saved_;
        gMcuUsbPipeWrite = UsbWriteRaw;
        gSim = nullptr;
        gImages = nullptr;
    }

    // Reads `count` bytes of chip registers from register 0 through the hub.
    bool ReadRegisters(UINT32 count, std::vector<BYTE>* bytes)
    {
        const BYTE payload[5] = {0x00, 0x00, 0x00, static_cast<BYTE>(count), static_cast<BYTE>(count >> 8)};
        bytes->assign(count, 0);
        UINT32 length = count;
        const BOOL ok =
            IoHubMcuSendCmd(GetIoHub(context), kMcuCmdReadReg, payload, sizeof(payload), bytes->data(),
                            &length, GetAckTimeout(context), GetDataInTimeout(context));
        bytes->resize(length);
        return ok;
    }
    // The next TLS package the simulator sends goes through `edit` first.
    void RewriteNextTlsPackage(std::function<void(std::vector<BYTE>&)> edit)
    {
        std::lock_guard g(hookLock);
        rewrite = std::move(edit);
    }

    std::unique_ptr<SimMcu> sim;
    FakeChip chip;
    EventRecorder events;
    ImageLog images;
    McuContext* context = nullptr;
    std::thread reader;
    std::mutex hookLock;
    std::function<void(std::vector<BYTE>&)> rewrite;

private:
    DevLoaderContextRecord saved_{};
};

TEST_F(ChannelOverSim, AnswersAndImagesTravelInsideTheChannel)
{
    Start(Key(32), Key(32));
    std::vector<BYTE> plain;
    ASSERT_TRUE(ReadRegisters(16, &plain));
    EXPECT_EQ(sim->Counters().tlsRecordsSent, 0u);

    DebugCapture log;
    ASSERT_TRUE(McuStartTls(context));
    EXPECT_TRUE(log.Contains("tls handshake success"));
    EXPECT_EQ(context->tlsEstablished, 1u);
    EXPECT_TRUE(sim->TlsEstablished());
    const auto handshake = sim->Counters();
    EXPECT_EQ(handshake.tlsHandshakes, 1u);

    std::vector<BYTE> sealed;
    ASSERT_TRUE(ReadRegisters(16, &sealed));
    EXPECT_EQ(sealed, plain);

    BYTE frame[0x8000] = {};
    UINT32 length = sizeof(frame);
    const BYTE request[2] = {1, 0}; // one image, no DAC header
    ASSERT_TRUE(IoHubMcuSendCmd(GetIoHub(context), kMcuCmdImage, request, sizeof(request), frame, &length,
                                GetAckTimeout(context), GetDataInTimeout(context)));
    EXPECT_EQ(length, diro::sim::SimFrameSampleSize(sim->ChipModel()));
    EXPECT_TRUE(Crc32CheckFrame(frame, static_cast<UINT16>(length)));

    // Both answers came as records; nothing was refused on either side.
    EXPECT_EQ(sim->Counters().tlsRecordsSent, handshake.tlsRecordsSent + 2);
    EXPECT_EQ(context->refusedPackages, 0u);
    EXPECT_EQ(sim->Counters().Refused(), 0u);
    EXPECT_TRUE(log.Contains("tls decrypted ("));
}

// The largest key the endpoint takes and the largest plaintext a record carries.
TEST_F(ChannelOverSim, LargestKeyAndLargestRecord)
{
    StartEstablished(48);
    std::vector<BYTE> message(5 + 32768);
    for (size_t i = 5; i < message.size(); ++i)
        message[i] = static_cast<BYTE>(i * 13 + (i >> 8));
    sim->SendMessage(kMcuCmdImage, message);
    ASSERT_TRUE(images.WaitCount(1));
    std::lock_guard g(images.mutex);
    EXPECT_EQ(images.images[0], std::vector<BYTE>(message.begin() + 5, message.end()));
    EXPECT_EQ(context->refusedPackages, 0u);
}

struct KeyCase {
    const char* name;
    std::vector<BYTE> simKey, hostKey;
    BOOL started;
    const char* line;
    size_t channelRequests; // 0xD0 commands the MCU received
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChannelKeys : public ChannelOverSim, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ChannelKeys, DecideTheHandshake)
{
    const KeyCase& c = GetParam();
    Start(c.simKey, c.hostKey);
    DebugCapture log;
    EXPECT_EQ(McuStartTls(context), c.started);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_EQ(sim->CommandCount(kMcuCmdTlsConnection), c.channelRequests);
    EXPECT_EQ(context->tlsEstablished, c.started ? 1u : 0u);
    EXPECT_EQ(sim->TlsEstablished(), c.started == TRUE);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ChannelKeys,
    ::testing::Values(KeyCase{"Same16", Key(16), Key(16), TRUE, "tls handshake success", 1},
                      KeyCase{"Same48", Key(48), Key(48), TRUE, "tls handshake success", 1},
                      KeyCase{"Different", Key(32, 1), Key(32, 2), FALSE, "tls handshake failed, err: 0x", 1},
                      // The MCU's key longer than the host's: not the same key.
                      KeyCase{"Longer", Key(48), Key(32), FALSE, "tls handshake failed, err: 0x", 1},
                      // Without a key the MCU is never asked to open the channel.
                      KeyCase{
                          "NoHostKey", Key(32), {}, FALSE, "tlslib_server_init failed. ret = 0xffff8f00", 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChannelOverSim, TenHandshakeStepsWhenTheMcuStopsAnswering)
{
    Start(Key(32), Key(32));
    sim->SetTlsSilent(true);
    DebugCapture log;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(McuStartTls(context));
    // Each step waits its 50 ms for records that never come.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(450));
    EXPECT_EQ(log.Matching("tls handshake in progress...").size(), 10u);
    EXPECT_TRUE(log.Contains("tls handshake failed, err: 0xff9ffff4"));
    EXPECT_FALSE(log.Contains("tls handshake success"));
    EXPECT_EQ(sim->CommandCount(kMcuCmdTlsConnection), 1u);
    // The channel stays set up, not established: the logic may start it again.
    EXPECT_EQ(context->tlsInited, 1u);
    EXPECT_EQ(context->tlsEstablished, 0u);

    sim->SetTlsSilent(false);
    EXPECT_TRUE(McuStartTls(context));
}

TEST_F(ChannelOverSim, DamagedRecordRestartsTheChannelOnThePool)
{
    StartEstablished();
    DebugCapture log;
    sim->DamageNextRecord();
    std::vector<BYTE> bytes;
    EXPECT_FALSE(ReadRegisters(16, &bytes)); // its answer never decrypts
    EXPECT_TRUE(log.Contains("nv_tls_read failed, error: 0x"));
    // The alert the endpoint writes about the record is not sent from the receive path.
    EXPECT_TRUE(log.Contains("not sent while a record is read"));
    ASSERT_TRUE(log.WaitFor("tls handshake success")) << log.Text();
    for (int i = 0; i < 1000 && !McuTlsFlag(&context->tlsEstablished); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim->CommandCount(kMcuCmdTlsConnection), 2u);
    EXPECT_EQ(sim->Counters().tlsHandshakes, 2u);

    const auto sent = sim->Counters().tlsRecordsSent;
    ASSERT_TRUE(ReadRegisters(16, &bytes));
    EXPECT_EQ(sim->Counters().tlsRecordsSent, sent + 1);
}

TEST_F(ChannelOverSim, StartWhileEstablishedOpensAFreshChannel)
{
    StartEstablished();
    DebugCapture log;
    ASSERT_TRUE(McuStartTls(context));
    EXPECT_EQ(sim->Counters().tlsHandshakes, 2u);
    EXPECT_EQ(FifoUsed(context->tlsRing), 0u);
    std::vector<BYTE> bytes;
    EXPECT_TRUE(ReadRegisters(16, &bytes));
    EXPECT_FALSE(log.Contains("nv_tls_read failed"));
}

// A message record stripped of its clear head decrypts but has no command: it is dropped, and the
// channel goes on.
TEST_F(ChannelOverSim, RecordWithoutClearHeadIsRefused)
{
    StartEstablished();
    RewriteNextTlsPackage([](std::vector<BYTE>& package) {
        const UINT32 length = platform::LoadLe16(package.data() + 1) - MCU_PACKAGE_CLEAR_HEAD_SIZE;
        std::vector<BYTE> bare(MCU_PACKAGE_HEADER_SIZE);
        MakePackageHeader(bare.data(), length, MCU_PACKAGE_TYPE_TLS);
        bare.insert(bare.end(), package.begin() + 13, package.begin() + 13 + length);
        package = bare;
    });
    DebugCapture log;
    std::vector<BYTE> message(5 + 100, 0x5A);
    sim->SendMessage(kMcuCmdImage, message);
    sim->SendMessage(kMcuCmdImage, message);
    // The reader takes the packages in order: the first was done with when the second arrived.
    ASSERT_TRUE(images.WaitCount(1));
    EXPECT_TRUE(log.Contains("tls record without clear head, 100 bytes dropped"));
    EXPECT_EQ(context->refusedPackages, 1u);
    std::lock_guard g(images.mutex);
    EXPECT_EQ(images.images.size(), 1u);
    EXPECT_FALSE(log.Contains("nv_tls_read failed"));
}

TEST_F(ChannelOverSim, StopWaitsForAHandshakeInProgress)
{
    Start(Key(32), Key(32));
    sim->SetTlsSilent(true);
    const HANDLE savedInitDone = initDoneEvent;
    initDoneEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    DebugCapture log;
    std::thread starter([&] { EXPECT_FALSE(McuStartTls(context)); });
    while (sim->CommandCount(kMcuCmdTlsConnection) == 0)
        std::this_thread::yield();
    EXPECT_TRUE(McuStopTls(context));
    // The start wrote its last line before it let the hub go.
    EXPECT_EQ(log.Matching("tls handshake in progress...").size(), 10u);
    EXPECT_TRUE(log.Contains("tls handshake failed, err: 0xff9ffff4"));
    starter.join();
    EXPECT_EQ(context->tlsInited, 0u);
    EXPECT_EQ(context->tlsEstablished, 0u);
    EXPECT_EQ(context->tlsRing, nullptr);
    EXPECT_EQ(context->tlsRingMemory, nullptr);
    EXPECT_EQ(context->tlsEvent, nullptr);
    EXPECT_EQ(WaitForSingleObject(initDoneEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(initDoneEvent);
    initDoneEvent = savedInitDone;
}

// The receive path on a channel that is set up and handshaking, fed packages directly.
class TlsReceive : public diro::test::McuContextTest {
protected:
    void SetUp() override
    {
        McuContextTest::SetUp();
        context->tlsEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context->tlsRingMemory = static_cast<BYTE*>(galloc0(MCU_TLS_RING_SIZE));
        context->tlsRing = FifoCreate(context->tlsRingMemory, MCU_TLS_RING_SIZE);
        context->tlsInited = 1;
    }
    void TearDown() override
    {
        gEnclaveId = 0;
        McuContextTest::TearDown();
    }
    // A TLS package: flags, a clear head (when flags has bit 1) and the record, padded to 8 bytes.
    static std::vector<BYTE> Package(BYTE flags, UINT32 headerLength, BYTE fill)
    {
        std::vector<BYTE> p(MCU_PACKAGE_HEADER_SIZE + headerLength, fill);
        MakePackageHeader(p.data(), headerLength, MCU_PACKAGE_TYPE_TLS);
        p[0] |= flags;
        p[3] = static_cast<BYTE>(p[0] + p[1] + p[2]);
        if (p.size() < MCU_PACKAGE_MIN_SIZE) p.resize(MCU_PACKAGE_MIN_SIZE, 0);
        return p;
    }
};

struct ReceiveCase {
    const char* name;
    BYTE flags;
    UINT32 headerLength;
    BOOL accepted;
    UINT32 ringBytes;
    const char* line;
};

void PrintTo(const ReceiveCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsReceiveCases : public TlsReceive, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(TlsReceiveCases, DuringTheHandshake)
{
    const ReceiveCase& c = GetParam();
    const std::vector<BYTE> package = Package(c.flags, c.headerLength, 0x16);
    DebugCapture log;
    EXPECT_EQ(RealtekMcuInterf.RecvPackage(context, package.data(), static_cast<UINT32>(package.size())),
              c.accepted);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_EQ(FifoUsed(context->tlsRing), c.ringBytes);
    EXPECT_EQ(WaitForSingleObject(context->tlsEvent, 0) == WAIT_OBJECT_0, c.accepted == TRUE);
    EXPECT_EQ(context->refusedPackages, c.accepted ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, TlsReceiveCases,
    ::testing::Values(
        ReceiveCase{"HandshakeRecord", 0, 40, TRUE, 40, "tls handshake package"},
        ReceiveCase{"EmptyRecord", 0, 0, FALSE, 0, "empty tls record"},
        ReceiveCase{"ClearHeadTooShort", MCU_PACKAGE_FLAG_CLEAR_HEAD, 8, FALSE, 0, "bad package"},
        ReceiveCase{"ClearHeadOnly", MCU_PACKAGE_FLAG_CLEAR_HEAD, 9, FALSE, 0, "empty tls record"},
        ReceiveCase{"ClearHeadRecord", MCU_PACKAGE_FLAG_CLEAR_HEAD, 40, FALSE, 0,
                    "tls record with clear head during the handshake, dropped"}),
    [](const auto& info) { return info.param.name; });

// With an enclave id the endpoint is the enclave's; a failed enclave call is a failed operation,
// and a state that cannot be read counts as a handshake.
TEST_F(TlsReceive, EnclaveCallsThatFail)
{
    gEnclaveId = 77;
    DebugCapture log;
    const std::vector<BYTE> package = Package(0, 20, 0x16);
    EXPECT_TRUE(RealtekMcuInterf.RecvPackage(context, package.data(), static_cast<UINT32>(package.size())));
    EXPECT_TRUE(log.Contains("NvTlsGetStateUnify failed, sgx status: 0x2002"));
    EXPECT_TRUE(log.Contains("tls handshake package"));

    context->tlsInited = 0;
    EXPECT_FALSE(McuStartTls(context));
    EXPECT_TRUE(log.Contains("NvTlsInitUnify failed, sgx status: 0x2002"));
    EXPECT_TRUE(log.Contains("tlslib_server_init failed. ret = 0xe0000001"));
    EXPECT_EQ(context->tlsInited, 0u);
}

TEST(TlsChannelArguments, NoContext)
{
    DebugCapture log;
    EXPECT_FALSE(RealtekMcuInterf.StartTls(nullptr));
    EXPECT_FALSE(RealtekMcuInterf.StopTls(nullptr));
    EXPECT_EQ(log.Matching(" -->failed").size(), 2u);
}

} // namespace
