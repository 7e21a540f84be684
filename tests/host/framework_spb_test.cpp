// The host's SPB and GPIO side: targets opened by the resource-hub path of a connection resource,
// and driver-created requests sent synchronously to a small VirtualSpbDevice that records what
// it is asked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/framework_test_driver.h"
#include "platform/virtual_bus.h"

namespace {

using platform::host::FaultKind;
using platform::host::Framework;

// Records each sequence (a write keeps its bytes, a read its length) and fills reads from
// readData in order.
class FakeSpb : public platform::VirtualSpbDevice {
public:
    // For a read, bytes is copied after the buffer is filled, so it shows what the caller received
    // and not what the buffer held before.
    struct Step {
        bool read;
        std::vector<BYTE> bytes; // written bytes; for a read, what it was given
        size_t length;
    };
    // One outer element per ExecuteSequence call, so its size counts bus transactions while the
    // inner size counts the transfers within one.
    std::vector<std::vector<Step>> sequences;
    std::vector<BYTE> readData;
    // Handed back by all three operations. A failing status does not stop the recording: the
    // sequence or pin write is still stored, and reads are still filled.
    NTSTATUS status = STATUS_SUCCESS;
    ULONG pins = 0;
    std::vector<std::pair<ULONG, ULONG>> pinWrites; // value, mask
    int gpioReads = 0;

    NTSTATUS ExecuteSequence(std::span<platform::SpbTransfer> transfers) override
    {
        std::vector<Step> steps;
        // Runs on across all reads of one call and starts again at zero for the next. With
        // readData {A1, A2, A3}, two reads of two bytes give A1 A2 and then A3 EE, the EE marking
        // exhausted data.
        size_t next = 0;
        for (auto& transfer : transfers) {
            if (transfer.Read) {
                for (auto& byte : transfer.Buffer)
                    byte = next < readData.size() ? readData[next++] : 0xEE;
                steps.push_back({true, std::vector<BYTE>(transfer.Buffer.begin(), transfer.Buffer.end()),
                                 transfer.Buffer.size()});
            } else {
                steps.push_back({false, std::vector<BYTE>(transfer.Buffer.begin(), transfer.Buffer.end()),
                                 transfer.Buffer.size()});
            }
        }
        sequences.push_back(std::move(steps));
        return status;
    }
    NTSTATUS GpioRead(ULONG* value) override
    {
        ++gpioReads;
        *value = pins;
        return status;
    }
    NTSTATUS GpioWrite(ULONG value, ULONG mask) override
    {
        pinWrites.emplace_back(value, mask);
        // Only the masked pins change: pins 0x0102 with value 1 and mask 0xFF become 0x0100 | 0x01
        // = 0x0101. A failing write leaves pins alone, though it is already in pinWrites.
        if (NT_SUCCESS(status)) pins = (pins & ~mask) | (value & mask);
        return status;
    }
    // The handler is dropped, so this device raises no interrupts.
    void SetInterruptHandler(std::function<void()>) override {}
};

constexpr ULONG kGpioId = 1; // SpiDeviceDescription's connection ids
constexpr ULONG kSpiId = 2;

// The low part comes first in the arguments but last in the path, as the rightmost eight digits.
std::u16string HubPath(ULONG low, ULONG high = 0)
{
    WCHAR buffer[68];
    // Length starts at zero and is set by the path builder; MaximumLength is 136 bytes, more than
    // the 66 that the path's 33 characters take.
    UNICODE_STRING path = {0, sizeof(buffer), buffer};
    EXPECT_EQ(RESOURCE_HUB_CREATE_PATH_FROM_ID(&path, low, high), STATUS_SUCCESS);
    // Length counts bytes, while the string constructor wants characters.
    return std::u16string(buffer, path.Length / sizeof(WCHAR));
}

class FrameworkSpbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The driver's record is shared by the whole test program, so what an earlier test left
        // there must go before a new host runs.
        fwtest::ResetRecord();
        framework_ = std::make_unique<Framework>(platform::host::HostOptions{2000});
    }
    void TearDown() override { framework_.reset(); }

    // Takes the device to D0 in the order the host requires. A null spb gives a device whose
    // connections have no backend. A failed ASSERT leaves only this helper, so the calling test
    // still runs on.
    void Start(platform::VirtualSpbDevice* spb)
    {
        ASSERT_EQ(framework_->AttachInProcess(fwtest::TestDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(framework_->AddDevice(platform::host::SpiDeviceDescription(u"ACPI\\NVX7450", spb)),
                  STATUS_SUCCESS);
        ASSERT_EQ(framework_->PrepareHardware(), STATUS_SUCCESS);
        ASSERT_EQ(framework_->EnterD0(PowerActionNone), STATUS_SUCCESS);
        // Drops the events of the bring-up, so a test sees only what it causes itself.
        fwtest::Record().Take();
    }

    // A new target opened by the name; *status tells how the open went (the target is deleted
    // when it failed).
    WDFIOTARGET Open(const std::u16string& name, NTSTATUS* status)
    {
        WDFIOTARGET target = nullptr;
        *status = WdfIoTargetCreate(framework_->Device(), WDF_NO_OBJECT_ATTRIBUTES, &target);
        // Without a target there is nothing to delete, so this exit comes before the open and its
        // cleanup.
        if (!NT_SUCCESS(*status)) return nullptr;
        // UNICODE_STRING points to writable characters, so the const name is copied; the copy
        // lives until the open has returned. Both lengths are in bytes and leave out the
        // terminator.
        std::u16string copy = name;
        UNICODE_STRING path = {static_cast<USHORT>(copy.size() * sizeof(WCHAR)),
                               static_cast<USHORT>(copy.size() * sizeof(WCHAR)), copy.data()};
        WDF_IO_TARGET_OPEN_PARAMS params;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &path, 0x12019F);
        *status = WdfIoTargetOpen(target, &params);
        if (NT_SUCCESS(*status)) return target;
        // A target that failed to open is of no use to the caller, who gets either an opened
        // target or null.
        WdfObjectDelete(target);
        return nullptr;
    }

    // Checks with EXPECT because an ASSERT cannot be used in a function that returns a value;
    // after a failure the caller goes on with a null target.
    WDFIOTARGET OpenOk(ULONG id)
    {
        NTSTATUS status;
        WDFIOTARGET target = Open(HubPath(id), &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return target;
    }

    // One synchronous IOCTL over the buffers (NULL: none); the request's status.
    NTSTATUS Ioctl(WDFIOTARGET target, ULONG code, void* input, size_t inputLength, void* output,
                   size_t outputLength, ULONG sendFlags = WDF_REQUEST_SEND_OPTION_SYNCHRONOUS)
    {
        // The request is created for the target it will be sent to, and one request serves one
        // call of this helper.
        WDFREQUEST request = nullptr;
        NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request);
        if (!NT_SUCCESS(status)) return status;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // The memory objects become children of the request, so the single delete at the end
        // removes them too. The caller's buffers are only wrapped and stay the caller's.
        attributes.ParentObject = request;
        WDFMEMORY in = nullptr;
        WDFMEMORY out = nullptr;
        // A null buffer leaves the handle null, which the format call takes as no memory in that
        // direction.
        if (input != nullptr) {
            EXPECT_EQ(WdfMemoryCreatePreallocated(&attributes, input, inputLength, &in), STATUS_SUCCESS);
        }
        if (output != nullptr) {
            EXPECT_EQ(WdfMemoryCreatePreallocated(&attributes, output, outputLength, &out), STATUS_SUCCESS);
        }
        // The null offsets select the whole of each memory object.
        status = WdfIoTargetFormatRequestForIoctl(target, request, code, in, nullptr, out, nullptr);
        // A request that could not be formatted is not sent; the format status becomes the result.
        if (NT_SUCCESS(status)) {
            WDF_REQUEST_SEND_OPTIONS options;
            WDF_REQUEST_SEND_OPTIONS_INIT(&options, sendFlags);
            const BOOLEAN sent = WdfRequestSend(request, target, &options);
            status = WdfRequestGetStatus(request);
            // Ties the two answers of a send together: it returns TRUE exactly when the final
            // status is a success. A refused send, such as one with sendFlags 0, must also satisfy
            // this with FALSE and a failing status.
            EXPECT_EQ(sent != FALSE, NT_SUCCESS(status)) << "a synchronous send reports its completion";
        }
        // Comes after the status was read, since the handle is dead from here on.
        WdfObjectDelete(request);
        return status;
    }

    std::unique_ptr<Framework> framework_;
};

TEST(ResourceHubPath, IsThePrefixAndTheIdAsSixteenHexDigits)
{
    // Distinct digits in both halves show that the high part leads and that the letters are lower
    // case.
    EXPECT_EQ(HubPath(0x89ABCDEF, 0x01234567), u"\\\\.\\RESOURCE_HUB\\0123456789abcdef");
    EXPECT_EQ(HubPath(2), u"\\\\.\\RESOURCE_HUB\\0000000000000002");

    // The prefix has 17 characters and the id 16, together 33 or 66 bytes; this buffer has 64, one
    // character short.
    WCHAR small[32];
    UNICODE_STRING tooSmall = {0, sizeof(small), small};
    EXPECT_EQ(RESOURCE_HUB_CREATE_PATH_FROM_ID(&tooSmall, 2, 0), STATUS_BUFFER_TOO_SMALL);
    // The claimed 136 bytes would be enough, so the missing buffer alone causes the refusal, with
    // a status different from the one for a short buffer.
    UNICODE_STRING noBuffer = {0, 136, nullptr};
    EXPECT_EQ(RESOURCE_HUB_CREATE_PATH_FROM_ID(&noBuffer, 2, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(FrameworkSpbTest, OpensOnlyTheResourceHubPathsOfTheDevicesConnections)
{
    FakeSpb spb;
    Start(&spb);
    // The two ids of the device open; the rest differ from a good path in one respect, such as the
    // id, the digit count or the prefix, or are empty.
    const struct {
        std::u16string name;
        NTSTATUS expected;
    } cases[] = {
        {HubPath(kSpiId), STATUS_SUCCESS},
        {u"\\\\.\\resource_hub\\0000000000000001", STATUS_SUCCESS}, // names are case-insensitive
        {HubPath(kSpiId, 1), STATUS_OBJECT_NAME_NOT_FOUND},         // the high part counts
        {HubPath(3), STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\\\.\\RESOURCE_HUB\\000000000000002", STATUS_OBJECT_NAME_NOT_FOUND},   // 15 digits
        {u"\\\\.\\RESOURCE_HUB\\00000000000000002", STATUS_OBJECT_NAME_NOT_FOUND}, // 17 digits
        {u"\\\\.\\RESOURCE_HUB\\000000000000000g", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device\\RESOURCE_HUB\\0000000000000002", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        NTSTATUS status;
        Open(c.name, &status);
        // The names are plain ASCII, so narrowing each character for the message loses nothing.
        EXPECT_EQ(status, c.expected) << std::string(c.name.begin(), c.name.end());
    }
    // A name that cannot be opened is an ordinary failure for the driver to handle, not a misuse
    // of the framework.
    EXPECT_TRUE(framework_->Faults().empty());
}

TEST_F(FrameworkSpbTest, WithoutAnSpbBackendOpenIsNotSupported)
{
    // The path names an existing connection, so the refusal comes from the absent backend and not
    // from the lookup.
    Start(nullptr);
    NTSTATUS status;
    EXPECT_EQ(Open(HubPath(kSpiId), &status), nullptr);
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
}

TEST_F(FrameworkSpbTest, ASequenceRunsItsTransfersInOrderAsOneTransaction)
{
    FakeSpb spb;
    spb.readData = {0xA1, 0xA2, 0xA3};
    Start(&spb);
    WDFIOTARGET target = OpenOk(kSpiId);

    BYTE command[2] = {0x10, 0x20};
    BYTE reply[3] = {};
    // SPB_TRANSFER_LIST declares room for one entry. The member placed after it continues the
    // array in memory, so the host finds two entries in a row.
    struct {
        SPB_TRANSFER_LIST list;
        SPB_TRANSFER_LIST_ENTRY second;
    } sequence;
    SPB_TRANSFER_LIST_INIT(&sequence.list, 2);
    sequence.list.Transfers[0] =
        SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionToDevice, 0, command, 2);
    // Set through the named member, because Transfers[1] would index past the declared array.
    sequence.second = SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionFromDevice, 0, reply, 3);
    // The list itself is the input. No output memory is passed, as the read data reaches reply
    // through the pointer in the second entry.
    EXPECT_EQ(Ioctl(target, IOCTL_SPB_EXECUTE_SEQUENCE, &sequence, sizeof(sequence), nullptr, 0),
              STATUS_SUCCESS);

    // One recorded sequence with two steps proves that the write and the read were not split into
    // separate transactions.
    ASSERT_EQ(spb.sequences.size(), 1u);
    ASSERT_EQ(spb.sequences[0].size(), 2u);
    EXPECT_FALSE(spb.sequences[0][0].read);
    EXPECT_EQ(spb.sequences[0][0].bytes, (std::vector<BYTE>{0x10, 0x20}));
    EXPECT_TRUE(spb.sequences[0][1].read);
    EXPECT_EQ(spb.sequences[0][1].length, 3u);
    EXPECT_EQ(std::vector<BYTE>(reply, reply + 3), (std::vector<BYTE>{0xA1, 0xA2, 0xA3}));

    // The same list is sent again. The device's own error must come back unchanged, and it is no
    // fault of the driver.
    spb.status = STATUS_IO_TIMEOUT;
    EXPECT_EQ(Ioctl(target, IOCTL_SPB_EXECUTE_SEQUENCE, &sequence, sizeof(sequence), nullptr, 0),
              STATUS_IO_TIMEOUT);
    EXPECT_TRUE(framework_->Faults().empty());
}

TEST_F(FrameworkSpbTest, MalformedTransferListsAreRefusedBeforeTheDevice)
{
    FakeSpb spb;
    Start(&spb);
    WDFIOTARGET target = OpenOk(kSpiId);
    BYTE data[4] = {};
    // The valid list each case starts from, so a refusal can be traced to one change.
    SPB_TRANSFER_LIST good;
    SPB_TRANSFER_LIST_INIT(&good, 1);
    good.Transfers[0] =
        SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionToDevice, 0, data, sizeof(data));

    // Captureless lambdas convert to the plain function pointer. The length is separate because
    // one case cuts the buffer and leaves the list intact. The huge count matters because
    // 0xFFFFFFFF times the entry size does not fit in 32 bits, so a wrapped product could pass a
    // size check.
    const struct {
        const char* what;
        void (*spoil)(SPB_TRANSFER_LIST&);
        size_t length;
    } cases[] = {
        {"wrong size field", [](SPB_TRANSFER_LIST& l) { l.Size = 16; }, sizeof(SPB_TRANSFER_LIST)},
        {"no transfers", [](SPB_TRANSFER_LIST& l) { l.TransferCount = 0; }, sizeof(SPB_TRANSFER_LIST)},
        {"more transfers than the buffer holds", [](SPB_TRANSFER_LIST& l) { l.TransferCount = 2; },
         sizeof(SPB_TRANSFER_LIST)},
        {"huge count", [](SPB_TRANSFER_LIST& l) { l.TransferCount = 0xFFFFFFFFu; },
         sizeof(SPB_TRANSFER_LIST)},
        {"buffer shorter than one entry", [](SPB_TRANSFER_LIST&) {}, sizeof(SPB_TRANSFER_LIST) - 1},
        {"no direction", [](SPB_TRANSFER_LIST& l) { l.Transfers[0].Direction = SpbTransferDirectionNone; },
         sizeof(SPB_TRANSFER_LIST)},
        {"unknown buffer format",
         [](SPB_TRANSFER_LIST& l) { l.Transfers[0].Buffer.Format = SpbTransferBufferFormatInvalid; },
         sizeof(SPB_TRANSFER_LIST)},
        {"length without a buffer",
         [](SPB_TRANSFER_LIST& l) { l.Transfers[0].Buffer.Simple.Buffer = nullptr; },
         sizeof(SPB_TRANSFER_LIST)},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps one spoiled field from leaking into the next.
        SPB_TRANSFER_LIST list = good;
        c.spoil(list);
        EXPECT_EQ(Ioctl(target, IOCTL_SPB_EXECUTE_SEQUENCE, &list, c.length, nullptr, 0),
                  STATUS_INVALID_PARAMETER)
            << c.what;
    }
    // FakeSpb records every call, so an empty list means that no malformed request got as far as
    // the device.
    EXPECT_TRUE(spb.sequences.empty());
    // The control: the unspoiled list passes, so the refusals above were not caused by something
    // common to all cases.
    EXPECT_EQ(Ioctl(target, IOCTL_SPB_EXECUTE_SEQUENCE, &good, sizeof(good), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(spb.sequences.size(), 1u);
}

TEST_F(FrameworkSpbTest, GpioPinsAreReadAndWrittenAsTheBufferBits)
{
    FakeSpb spb;
    spb.pins = 0x0102;
    Start(&spb);
    WDFIOTARGET gpio = OpenOk(kGpioId);

    BYTE level = 1;
    // The same byte serves as input and output of the write request.
    EXPECT_EQ(Ioctl(gpio, IOCTL_GPIO_WRITE_PINS, &level, 1, &level, 1), STATUS_SUCCESS);
    ASSERT_EQ(spb.pinWrites.size(), 1u);
    // One byte of input covers eight pins, hence the mask 0xFF; pin 8, set at the start, is
    // outside it and stays set.
    EXPECT_EQ(spb.pinWrites[0], (std::pair<ULONG, ULONG>{1, 0xFF}));

    BYTE read[6];
    // A filler other than zero, so that zeros found later must have been written by the host.
    std::memset(read, 0xCC, sizeof(read));
    EXPECT_EQ(Ioctl(gpio, IOCTL_GPIO_READ_PINS, nullptr, 0, read, sizeof(read)), STATUS_SUCCESS);
    // Pins went from 0x0102 to 0x0101, which is 01 01 00 00 with the low byte first. The value has
    // only four bytes, and the last two of the buffer are cleared.
    EXPECT_EQ(std::vector<BYTE>(read, read + 6), (std::vector<BYTE>{0x01, 0x01, 0, 0, 0, 0}));

    spb.status = STATUS_DEVICE_REMOVED;
    EXPECT_EQ(Ioctl(gpio, IOCTL_GPIO_WRITE_PINS, &level, 1, &level, 1), STATUS_DEVICE_REMOVED);
    // The fake still answers STATUS_DEVICE_REMOVED, so a different status shows that the request
    // was turned down before reaching it.
    EXPECT_EQ(Ioctl(gpio, IOCTL_SPB_EXECUTE_SEQUENCE, &level, 1, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST)
        << "a GPIO controller knows only its pin requests";
    EXPECT_TRUE(spb.sequences.empty());
}

TEST_F(FrameworkSpbTest, MisusedRequestsFailAndAreReported)
{
    FakeSpb spb;
    Start(&spb);
    WDFIOTARGET target = OpenOk(kSpiId);
    BYTE data[2] = {1, 2};

    EXPECT_EQ(Ioctl(target, IOCTL_GPIO_READ_PINS, nullptr, 0, data, 2), STATUS_INVALID_DEVICE_REQUEST)
        << "an SPB controller does not take pin requests";
    EXPECT_TRUE(framework_->Faults().empty());

    // The last argument replaces the synchronous flag with 0. The two bytes are no valid list
    // either, but the send mode decides the status.
    EXPECT_EQ(Ioctl(target, IOCTL_SPB_EXECUTE_SEQUENCE, data, 2, nullptr, 0, 0), STATUS_NOT_SUPPORTED)
        << "an asynchronous send";
    EXPECT_TRUE(framework_->HasFault(FaultKind::InvalidCall));
    // Cleared so that later checks see only the faults of later steps.
    framework_->ClearFaults();

    // A request sent without formatting, and one sent to another target than it was formatted for.
    WDFREQUEST request = nullptr;
    // Built by hand because Ioctl always formats before it sends, for the same target.
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request), STATUS_SUCCESS);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    EXPECT_FALSE(WdfRequestSend(request, target, &options));
    EXPECT_EQ(WdfRequestGetStatus(request), STATUS_INVALID_DEVICE_REQUEST);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreatePreallocated(&attributes, data, sizeof(data), &memory), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetFormatRequestForWrite(target, request, memory, nullptr, nullptr), STATUS_SUCCESS);
    WDFIOTARGET gpio = OpenOk(kGpioId);
    // The request was formatted for the SPI target, so the GPIO target must refuse it, and nothing
    // may reach the device.
    EXPECT_FALSE(WdfRequestSend(request, gpio, &options));
    EXPECT_TRUE(spb.sequences.empty());
    // The refused send did not use up the formatting: the same request now goes to its own target,
    // as a sequence of one write.
    EXPECT_TRUE(WdfRequestSend(request, target, &options)) << "a plain write";
    ASSERT_EQ(spb.sequences.size(), 1u);
    EXPECT_EQ(spb.sequences[0][0].bytes, (std::vector<BYTE>{1, 2}));
    framework_->ClearFaults();

    // The driver deletes its own request, and the memory under it goes with it.
    WdfObjectDelete(request);
    EXPECT_TRUE(framework_->Faults().empty());
    // The memory was parented to the request, so its handle died with it and merely using it is
    // reported.
    WdfMemoryGetBuffer(memory, nullptr);
    EXPECT_TRUE(framework_->HasFault(FaultKind::DeletedObject));
}

} // namespace
