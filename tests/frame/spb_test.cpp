// SPB and GPIO access against a small VirtualSpbDevice behind the framework host: the targets
// opened through the resource hub, sequences, plain writes, GPIO pins, dumps and failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/IO/Spi.h"
#include "driver/Common/Log.h"
#include "platform/host/framework.h"
#include "platform/virtual_bus.h"
#include "support/debug_capture.h"
#include "support/mini_driver.h"

namespace {

using diro::test::DebugCapture;
using platform::host::Framework;

// Records each sequence (a write keeps its bytes, a read its length) and fills reads with
// 0x80, 0x81, ... in order.
class FakeSpb : public platform::VirtualSpbDevice {
public:
    // One transfer as the device met it. For a read, the bytes are copied after the fill, so they
    // hold the device's answer rather than what the buffer held before.
    struct Step {
        bool read;
        std::vector<BYTE> bytes;
        size_t length;
    };
    std::vector<std::vector<Step>> sequences;
    // What ExecuteSequence, GpioRead and GpioWrite return. A test sets a failure here before the
    // calls it wants to fail; a failing sequence or pin write is still recorded, so the records
    // tell what reached the device, not what succeeded.
    NTSTATUS status = STATUS_SUCCESS;
    ULONG pins = 0x5A;
    std::vector<std::pair<ULONG, ULONG>> pinWrites;

    NTSTATUS ExecuteSequence(std::span<platform::SpbTransfer> transfers) override
    {
        std::vector<Step> steps;
        // One counter serves the whole sequence and writes do not advance it: after a two-byte
        // write, the first byte read is still 0x80. Being a BYTE, it would wrap to 0 after 128
        // bytes read.
        BYTE next = 0x80;
        for (auto& transfer : transfers) {
            // With a failure status the read buffer is left as it came, so no made-up answer can
            // pass for data.
            if (transfer.Read && NT_SUCCESS(status))
                for (auto& byte : transfer.Buffer)
                    byte = next++;
            // Copies are kept because the buffers belong to the caller and may be gone when the
            // test looks at them.
            steps.push_back({transfer.Read, std::vector<BYTE>(transfer.Buffer.begin(), transfer.Buffer.end()),
                             transfer.Buffer.size()});
        }
        sequences.push_back(std::move(steps));
        return status;
    }
    NTSTATUS GpioRead(ULONG* value) override
    {
        *value = pins;
        return status;
    }
    NTSTATUS GpioWrite(ULONG value, ULONG mask) override
    {
        pinWrites.emplace_back(value, mask);
        return status;
    }
    // Drops the handler: no test on this fixture raises an interrupt.
    void SetInterruptHandler(std::function<void()>) override {}
};

constexpr UINT32 kGpioId = 1; // the ids of SpiDeviceDescription
constexpr UINT32 kSpiId = 2;
// A further SPI connection whose id has both halves, so that their order in the path matters.
constexpr UINT32 kWideIdLow = 0x89ABCDEF;
constexpr UINT32 kWideIdHigh = 0x01234567;

// Runs the mini driver over the fake device. SetUp only creates the framework; a test calls Start
// itself, since one of them needs a device description with no controller behind it.
class SpbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        level_ = gLogContext->level;
        gLogContext->level = LOG_LEVEL_MAX; // dumps pass
        framework_ = std::make_unique<Framework>();
    }
    void TearDown() override
    {
        // The framework must go first, as it was given a plain pointer to spb_. Members are
        // destroyed in reverse order of declaration, so left to that, spb_ would die before the
        // framework that uses it.
        framework_.reset();
        gLogContext->level = level_;
    }

    // Takes the device through attach, add, prepare and D0 entry in that order, after which
    // targets can be opened. A failed ASSERT here leaves only this function, so the test body
    // would go on with a device that is not ready.
    void Start(platform::VirtualSpbDevice* spb)
    {
        auto description = platform::host::SpiDeviceDescription(u"ACPI\\NVX7450", spb);
        // The last descriptor must be an SPI connection: its class and type are kept and only the
        // two halves of the id are replaced.
        CM_PARTIAL_RESOURCE_DESCRIPTOR wide = description.TranslatedResources.back();
        wide.u.Connection.IdLowPart = kWideIdLow;
        wide.u.Connection.IdHighPart = kWideIdHigh;
        // Raw and translated resources are parallel lists, so the extra entry goes to the same
        // place in both.
        description.RawResources.push_back(wide);
        description.TranslatedResources.push_back(wide);
        ASSERT_EQ(framework_->AttachInProcess(diro::test::MiniDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(framework_->AddDevice(description), STATUS_SUCCESS);
        ASSERT_EQ(framework_->PrepareHardware(), STATUS_SUCCESS);
        ASSERT_EQ(framework_->EnterD0(PowerActionNone), STATUS_SUCCESS);
    }

    // Opens a target that is expected to exist. The checks are not fatal: after a failed open the
    // test goes on with whatever handle came back, possibly NULL.
    WDFIOTARGET OpenOk(UINT32 low, UINT32 high = 0)
    {
        WDFIOTARGET target = nullptr;
        EXPECT_EQ(SpbPeripheralOpen(framework_->Device(), low, high, SPB_PERIPHERAL_ACCESS, &target),
                  STATUS_SUCCESS);
        EXPECT_NE(target, nullptr);
        return target;
    }

    std::unique_ptr<Framework> framework_;
    FakeSpb spb_;
    DebugCapture log_;

private:
    UINT32 level_ = 0;
};

// Builds the expected data from plain integers, keeping the low byte of each.
std::vector<BYTE> Bytes(std::initializer_list<int> values)
{
    std::vector<BYTE> bytes;
    for (int v : values)
        bytes.push_back(static_cast<BYTE>(v));
    return bytes;
}

TEST_F(SpbTest, OpenFindsTheControllerByTheResourceHubPathOfTheConnectionId)
{
    Start(&spb_);
    // The write that follows proves more than the status does: a handle that led nowhere would
    // leave no sequence in the fake.
    WDFIOTARGET wide = OpenOk(kWideIdLow, kWideIdHigh);
    BYTE byte = 0x33;
    EXPECT_EQ(SpbPeripheralWrite(wide, &byte, 1, 0), STATUS_SUCCESS)
        << "the opened target reaches the device";
    ASSERT_EQ(spb_.sequences.size(), 1u);
    EXPECT_TRUE(log_.Contains("exit"));

    const struct {
        // The halves swapped, a known low half with a wrong high half, and an id nobody has. The
        // first two would open if the path mixed up the halves or dropped the high one.
        UINT32 low, high;
    } missing[] = {{kWideIdHigh, kWideIdLow}, {kSpiId, 1}, {7, 0}};
    for (const auto& c : missing) {
        log_.Clear();
        WDFIOTARGET target = nullptr;
        EXPECT_EQ(SpbPeripheralOpen(framework_->Device(), c.low, c.high, SPB_PERIPHERAL_ACCESS, &target),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(target, nullptr);
        EXPECT_TRUE(log_.Contains("WdfIoTargetOpen failed, status: 0xc0000034")) << c.low << " " << c.high;
    }
    // The streamed text is evaluated only when the check fails, so the empty list is not indexed
    // on success.
    EXPECT_TRUE(framework_->Faults().empty()) << framework_->Faults()[0].Text;
}

TEST_F(SpbTest, OpenWithoutAControllerDeviceFailsWithTheFrameworksStatus)
{
    // The connection resources are still described, but no device stands behind them, so the open
    // fails in the framework and not for want of a name.
    Start(nullptr);
    WDFIOTARGET target = nullptr;
    EXPECT_EQ(SpbPeripheralOpen(framework_->Device(), kSpiId, 0, SPB_PERIPHERAL_ACCESS, &target),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(target, nullptr);
    EXPECT_TRUE(log_.Contains("WdfIoTargetOpen failed, status: 0xc00000bb"));
    // A NULL device is refused with a line of its own, which tells a bad argument from a failed
    // open.
    EXPECT_EQ(SpbPeripheralOpen(nullptr, kSpiId, 0, SPB_PERIPHERAL_ACCESS, &target),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log_.Contains("invalid param"));
}

TEST_F(SpbTest, WriteReadRunsTheWriteThenTheReadInOneSequenceAndDumpsBoth)
{
    Start(&spb_);
    WDFIOTARGET spi = OpenOk(kSpiId);
    BYTE command[2] = {0x10, 0x20};
    BYTE reply[3] = {};
    // Both parts must arrive as two entries of one sequence; two separate requests would give two
    // sequences and let the chip select go in between.
    EXPECT_EQ(SpbPeripheralWriteRead(spi, command, 2, reply, 3, 0), STATUS_SUCCESS);
    ASSERT_EQ(spb_.sequences.size(), 1u) << "one transaction, the chip select held";
    ASSERT_EQ(spb_.sequences[0].size(), 2u);
    EXPECT_FALSE(spb_.sequences[0][0].read);
    EXPECT_EQ(spb_.sequences[0][0].bytes, Bytes({0x10, 0x20}));
    EXPECT_TRUE(spb_.sequences[0][1].read);
    EXPECT_EQ(std::vector<BYTE>(reply, reply + 3), Bytes({0x80, 0x81, 0x82}));
    EXPECT_TRUE(log_.Contains("pack-out[0x2]:\r\n"));
    EXPECT_TRUE(log_.Contains("pack-in[0x3]:\r\n"));

    // A read length of 0 still sends two entries, the second empty, and dumps nothing after it.
    log_.Clear();
    EXPECT_EQ(SpbPeripheralWriteRead(spi, command, 2, reply, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(spb_.sequences.size(), 2u);
    ASSERT_EQ(spb_.sequences[1].size(), 2u);
    EXPECT_TRUE(spb_.sequences[1][1].read);
    EXPECT_EQ(spb_.sequences[1][1].length, 0u);
    EXPECT_TRUE(log_.Contains("pack-out[0x2]"));
    EXPECT_FALSE(log_.Contains("pack-in"));
    EXPECT_TRUE(framework_->Faults().empty());
}

TEST_F(SpbTest, ReadDumpsAtMostSixtyFourBytes)
{
    Start(&spb_);
    WDFIOTARGET spi = OpenOk(kSpiId);
    // 100 bytes is 0x64, above the dump's limit of 64, which is 0x40. The limit must cut the dump
    // only, never the transfer.
    std::vector<BYTE> buffer(100);
    EXPECT_EQ(SpbPeripheralRead2(spi, buffer.data(), 100, 0), STATUS_SUCCESS);
    ASSERT_EQ(spb_.sequences.size(), 1u);
    ASSERT_EQ(spb_.sequences[0].size(), 1u);
    EXPECT_TRUE(spb_.sequences[0][0].read);
    EXPECT_EQ(spb_.sequences[0][0].length, 100u);
    // The last byte is 0x80 + 99 = 0xE3, which shows that the read was filled to its end.
    EXPECT_EQ(buffer[99], static_cast<BYTE>(0x80 + 99));
    EXPECT_EQ(log_.Matching("pack-in[0x40]:\r\n").size(), 1u);
    EXPECT_FALSE(log_.Contains("pack-in[0x64]"));
}

TEST_F(SpbTest, PlainWritesAndTheirRefusals)
{
    Start(&spb_);
    WDFIOTARGET spi = OpenOk(kSpiId);
    BYTE data[3] = {1, 2, 3};
    // Two accepted writes and three refusals. A refused write must be stopped before the device,
    // so its case expects no sequence at all.
    const struct {
        const char* what;
        WDFIOTARGET target;
        PVOID buffer;
        UINT32 length;
        UINT32 timeoutMs;
        NTSTATUS expected;
        const char* line;
    } cases[] = {
        {"write", spi, data, 3, 0, STATUS_SUCCESS, "pack-out[0x3]"},
        {"write with a time-out", spi, data, 3, 250, STATUS_SUCCESS, "pack-out[0x3]"},
        {"NULL target", nullptr, data, 3, 0, STATUS_INVALID_PARAMETER, "!!!!invalid param"},
        {"zero length", spi, data, 0, 0, STATUS_INVALID_PARAMETER, "!!!!invalid param"},
        {"NULL buffer", spi, nullptr, 3, 0, STATUS_INVALID_PARAMETER, "!!!!invalid param"},
    };
    for (const auto& c : cases) {
        log_.Clear();
        // Emptied for each case, so that the count of 1 or 0 belongs to this call alone.
        spb_.sequences.clear();
        EXPECT_EQ(SpbPeripheralWrite(c.target, c.buffer, c.length, c.timeoutMs), c.expected) << c.what;
        EXPECT_TRUE(log_.Contains(c.line)) << c.what;
        if (NT_SUCCESS(c.expected)) {
            ASSERT_EQ(spb_.sequences.size(), 1u) << c.what;
            ASSERT_EQ(spb_.sequences[0].size(), 1u) << c.what;
            EXPECT_FALSE(spb_.sequences[0][0].read);
            EXPECT_EQ(spb_.sequences[0][0].bytes, Bytes({1, 2, 3}));
        } else {
            EXPECT_TRUE(spb_.sequences.empty()) << c.what;
        }
    }
    EXPECT_TRUE(framework_->Faults().empty());
}

TEST_F(SpbTest, GpioWriteSetsTheLineAndReadTakesThePins)
{
    Start(&spb_);
    WDFIOTARGET gpio = OpenOk(kGpioId);
    BYTE level = 1;
    EXPECT_EQ(GPIOWrite(gpio, &level, 1, 0), STATUS_SUCCESS);
    ASSERT_EQ(spb_.pinWrites.size(), 1u);
    // One byte was passed, so the mask spans its eight bits: value 1, mask 0xFF.
    EXPECT_EQ(spb_.pinWrites[0], (std::pair<ULONG, ULONG>{1, 0xFF}));

    BYTE pins = 0;
    // TRUE selects the read direction of the routine; the fake's pins value comes back in the
    // single byte.
    EXPECT_EQ(_GPIORW(gpio, TRUE, &pins, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(pins, 0x5A);
    EXPECT_EQ(GPIOWrite(gpio, &level, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GPIOWrite(nullptr, &level, 1, 0), STATUS_INVALID_PARAMETER);
    // Still the one write from above: neither the zero length nor the NULL target got as far as
    // the device. GPIO access does not show up as a sequence either.
    EXPECT_EQ(spb_.pinWrites.size(), 1u);
    EXPECT_TRUE(spb_.sequences.empty());
    EXPECT_TRUE(framework_->Faults().empty());
}

TEST_F(SpbTest, AFailingDeviceIsReportedWithItsStatus)
{
    Start(&spb_);
    WDFIOTARGET spi = OpenOk(kSpiId);
    WDFIOTARGET gpio = OpenOk(kGpioId);
    // Set once both targets are open, so the failures below come from the transfers and not from
    // the opens.
    spb_.status = STATUS_IO_TIMEOUT;
    BYTE data[4] = {};
    const struct {
        const char* what;
        std::function<NTSTATUS()> call;
        bool calledFailed; // " -->failed" follows the send's line
    } cases[] = {
        {"write", [&] { return SpbPeripheralWrite(spi, data, 4, 0); }, false},
        {"read", [&] { return SpbPeripheralRead2(spi, data, 4, 0); }, true},
        {"write-read", [&] { return SpbPeripheralWriteRead(spi, data, 2, data + 2, 2, 0); }, true},
        {"GPIO write", [&] { return GPIOWrite(gpio, data, 1, 0); }, false},
    };
    for (const auto& c : cases) {
        log_.Clear();
        EXPECT_EQ(c.call(), STATUS_IO_TIMEOUT) << c.what;
        EXPECT_TRUE(log_.Contains("WdfRequestSend failed, status: 0xc00000b5")) << c.what;
        // Compared for equality, so the case also fails if the extra line shows up where it should
        // not: a plain write and a GPIO write log the send's line alone.
        EXPECT_EQ(log_.Contains(" -->failed"), c.calledFailed) << c.what;
        // A failed read must not dump its buffer, which holds no answer from the device.
        EXPECT_FALSE(log_.Contains("pack-in")) << c.what;
    }
    EXPECT_TRUE(framework_->Faults().empty());
}

TEST_F(SpbTest, AFailingTargetIsReportedWithTheFailedCall)
{
    Start(&spb_);
    WDFIOTARGET stopped = OpenOk(kSpiId);
    // The handle stays valid after a stop, so a request can still be created for it and the
    // failure comes at the send.
    WdfIoTargetStop(stopped, WdfIoTargetCancelSentIo);
    // A second open of the same connection gives a target of its own; deleting it does not touch
    // the stopped one. With this handle the failure comes earlier, when the request is created.
    WDFIOTARGET deleted = OpenOk(kSpiId);
    WdfObjectDelete(deleted);
    BYTE data[2] = {1, 2};
    const struct {
        const char* what;
        WDFIOTARGET target;
        NTSTATUS expected;
        const char* line;
    } cases[] = {
        {"stopped target", stopped, STATUS_INVALID_DEVICE_STATE, "WdfRequestSend failed, status: 0xc0000184"},
        {"deleted target", deleted, STATUS_INVALID_HANDLE, "WdfRequestCreate failed, status: 0xc0000008"},
    };
    for (const auto& c : cases) {
        log_.Clear();
        EXPECT_EQ(SpbPeripheralWrite(c.target, data, 2, 0), c.expected) << c.what;
        EXPECT_TRUE(log_.Contains(c.line)) << c.what;
        // Outgoing and incoming byte are the two halves of one array. The log is not cleared
        // between the two calls, so the check below looks at the lines of both.
        EXPECT_EQ(SpbPeripheralWriteRead(c.target, data, 1, data + 1, 1, 0), c.expected) << c.what;
        EXPECT_TRUE(log_.Contains(" -->failed")) << c.what;
    }
    // Neither target let anything through to the device.
    EXPECT_TRUE(spb_.sequences.empty());
    // Using a deleted target is the caller's fault, and the framework reports it.
    EXPECT_TRUE(framework_->HasFault(platform::host::FaultKind::DeletedObject));
}

} // namespace
