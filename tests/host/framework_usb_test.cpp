// The framework host's USB target against a scripted USB device: enumeration, transfers, port
// reset and the continuous reader, called from the tests' own driver through the forwarders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/framework_test_driver.h"
#include "support/fake_usb_device.h"

namespace {

using diro::test::FakeUsbDevice;
using platform::host::FaultKind;
using platform::host::Framework;

// What the reader's callbacks saw.
struct ReaderLog {
    // Taken by the callbacks on the reader's thread and by the test on its own.
    std::mutex m;
    // Notified for failures only. Tests wait for transfers through the fake device's WaitForReads
    // instead.
    std::condition_variable cv;
    std::vector<std::vector<BYTE>> transfers;
    std::vector<std::thread::id> threads;
    std::vector<NTSTATUS> failures;
    // The answer ReadersFailed gives: TRUE lets the reader carry on, FALSE ends it.
    BOOLEAN restart = TRUE;
    PVOID context = nullptr;
};
ReaderLog gReader;

// Copies the bytes out, since the memory object belongs to the framework and may not be used after
// the callback returns unless a reference is taken. A transfer of zero bytes is stored as an empty
// vector, so it still counts as one.
void ReadComplete(WDFUSBPIPE, WDFMEMORY buffer, size_t bytes, WDFCONTEXT context)
{
    size_t capacity = 0;
    auto* data = static_cast<BYTE*>(WdfMemoryGetBuffer(buffer, &capacity));
    std::lock_guard lock(gReader.m);
    gReader.transfers.emplace_back(data, data + bytes);
    gReader.threads.push_back(std::this_thread::get_id());
    gReader.context = context;
}

// Stores the status before answering, so a waiter woken by the notification finds the failure
// already in the list.
BOOLEAN ReadersFailed(WDFUSBPIPE, NTSTATUS status, USBD_STATUS)
{
    std::lock_guard lock(gReader.m);
    gReader.failures.push_back(status);
    gReader.cv.notify_all();
    return gReader.restart;
}

// Gives each test a prepared device with a USB target and its first interface. The reader
// callbacks are plain functions without access to the fixture, which is why their log is a global
// that SetUp has to clear.
class FrameworkUsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before the driver is attached, because its callbacks record from EvtDeviceAdd
        // onwards.
        fwtest::ResetRecord();
        {
            std::lock_guard lock(gReader.m);
            gReader.transfers.clear();
            gReader.threads.clear();
            gReader.failures.clear();
            // The reader test leaves this FALSE, which would end the reader at its first failure
            // in a later test of the same process.
            gReader.restart = TRUE;
        }
        // Each step builds on the one before: the driver has to be attached to receive the device,
        // and the device has to exist before it can be prepared and given a USB target.
        ASSERT_EQ(framework_.AttachInProcess(fwtest::TestDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(
            framework_.AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId, &usb_)),
            STATUS_SUCCESS);
        ASSERT_EQ(framework_.PrepareHardware(), STATUS_SUCCESS);
        ASSERT_EQ(WdfUsbTargetDeviceCreate(framework_.Device(), WDF_NO_OBJECT_ATTRIBUTES, &device_),
                  STATUS_SUCCESS);
        interface_ = WdfUsbTargetDeviceGetInterface(device_, 0);
        ASSERT_NE(interface_, nullptr);
    }
    void TearDown() override
    {
        // Google Test runs this even when an ASSERT in SetUp failed. The device goes first, while
        // its driver is still attached.
        framework_.ReleaseDevice();
        framework_.UnloadDriver();
    }

    // The configured pipe with that endpoint address.
    WDFUSBPIPE Pipe(UCHAR address)
    {
        // Looks pipes up by endpoint address, so the tests don't depend on the order in which the
        // framework lists them. An address without a pipe gives nullptr.
        for (UCHAR i = 0; i < WdfUsbInterfaceGetNumConfiguredPipes(interface_); ++i) {
            WDF_USB_PIPE_INFORMATION info;
            WDF_USB_PIPE_INFORMATION_INIT(&info);
            WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(interface_, i, &info);
            if (info.EndpointAddress == address) return pipe;
        }
        return nullptr;
    }

    // Passes the address of usb_ as the callback context, which the reader test later compares
    // with what ReadComplete received. The length is the most one transfer can deliver.
    NTSTATUS ConfigReader(WDFUSBPIPE pipe, size_t length)
    {
        WDF_USB_CONTINUOUS_READER_CONFIG config;
        WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, ReadComplete, &usb_, length);
        config.EvtUsbTargetPipeReadersFailed = ReadersFailed;
        return WdfUsbTargetPipeConfigContinuousReader(pipe, &config);
    }

    // Returns a copy made under the lock, so the caller can examine it while the reader goes on
    // appending.
    std::vector<std::vector<BYTE>> Transfers()
    {
        std::lock_guard lock(gReader.m);
        return gReader.transfers;
    }

    // Vendor and product id, then address, transfer type and packet size of each endpoint. The
    // types are the USB numbers 1 isochronous, 2 bulk and 3 interrupt; bit 7 of the address marks
    // an IN endpoint, so 0x81 is IN endpoint 1. Declared before framework_, which holds a pointer
    // to it, so that it is destroyed after it.
    FakeUsbDevice usb_{0x0BDA, 0x5812, {{0x01, 2, 64}, {0x81, 2, 512}, {0x82, 3, 16}, {0x03, 1, 256}}};
    Framework framework_;
    WDFUSBDEVICE device_ = nullptr;
    WDFUSBINTERFACE interface_ = nullptr;
};

TEST_F(FrameworkUsbTest, DescriptorAndPipesDescribeTheDevice)
{
    USB_DEVICE_DESCRIPTOR descriptor;
    WdfUsbTargetDeviceGetDeviceDescriptor(device_, &descriptor);
    // 18 bytes is the fixed size of a USB device descriptor.
    EXPECT_EQ(descriptor.bLength, 18);
    EXPECT_EQ(descriptor.idVendor, 0x0BDA);
    EXPECT_EQ(descriptor.idProduct, 0x5812);
    EXPECT_EQ(WdfUsbTargetDeviceGetNumInterfaces(device_), 1);
    ASSERT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(interface_), 4);

    struct Expect {
        UCHAR address;
        WDF_USB_PIPE_TYPE type;
        bool in;
        ULONG maxPacket;
    };
    const Expect expected[] = {
        {0x01, WdfUsbPipeTypeBulk, false, 64},
        {0x81, WdfUsbPipeTypeBulk, true, 512},
        {0x82, WdfUsbPipeTypeInterrupt, true, 16},
        {0x03, WdfUsbPipeTypeIsochronous, false, 256},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.address);
        WDFUSBPIPE pipe = Pipe(e.address);
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(WdfUsbTargetPipeGetType(pipe), e.type);
        EXPECT_EQ(WdfUsbTargetPipeIsInEndpoint(pipe), e.in ? TRUE : FALSE);
        EXPECT_EQ(WdfUsbTargetPipeIsOutEndpoint(pipe), e.in ? FALSE : TRUE);
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WdfUsbTargetPipeGetInformation(pipe, &info);
        EXPECT_EQ(info.MaximumPacketSize, e.maxPacket);
        // A pipe is its own I/O target.
        EXPECT_EQ(reinterpret_cast<void*>(WdfUsbTargetPipeGetIoTarget(pipe)), reinterpret_cast<void*>(pipe));
    }

    WDF_USB_INTERFACE_SETTING_PAIR pair{interface_, 0};
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    // The parameters keep a pointer to pair, so changing SettingIndex below changes what the
    // second call asks for without another init.
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 1, &pair);
    EXPECT_EQ(WdfUsbTargetDeviceSelectConfig(device_, WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_SUCCESS);
    pair.SettingIndex = 1; // the device has one setting
    EXPECT_EQ(WdfUsbTargetDeviceSelectConfig(device_, WDF_NO_OBJECT_ATTRIBUTES, &params),
              STATUS_INVALID_PARAMETER);
    // The refused setting index must come back as a status only, not be recorded as a fault.
    EXPECT_TRUE(framework_.Faults().empty());
}

TEST_F(FrameworkUsbTest, ADeviceWithoutUsbBackendHasNoUsbTarget)
{
    // SetUp added a device with a backend, so it is exchanged for one without; the driver stays
    // attached.
    framework_.ReleaseDevice();
    ASSERT_EQ(framework_.AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId)),
              STATUS_SUCCESS);
    WDFUSBDEVICE device = nullptr;
    EXPECT_EQ(WdfUsbTargetDeviceCreate(framework_.Device(), WDF_NO_OBJECT_ATTRIBUTES, &device),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(device, nullptr);
}

TEST_F(FrameworkUsbTest, TransfersReachTheDevice)
{
    BYTE bytes[100];
    for (int i = 0; i < 100; ++i)
        bytes[i] = static_cast<BYTE>(i);
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, bytes, sizeof(bytes));
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
    // Relative timeouts are negative counts of 100 ns units, so 500 ms becomes -5,000,000.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(500));
    ULONG written = 0;
    // The device takes 60 of the 100 bytes offered. A short write is still a success, and written
    // carries the real count.
    usb_.ScriptWrite(STATUS_SUCCESS, 60u);
    EXPECT_EQ(WdfUsbTargetPipeWriteSynchronously(Pipe(0x01), nullptr, &options, &memory, &written),
              STATUS_SUCCESS);
    EXPECT_EQ(written, 60u);
    usb_.ScriptWrite(STATUS_IO_TIMEOUT, {});
    EXPECT_EQ(WdfUsbTargetPipeWriteSynchronously(Pipe(0x01), nullptr, &options, &memory, &written),
              STATUS_IO_TIMEOUT);
    // written held 60 from the previous call, so 0 shows that a failed write sets the count as
    // well.
    EXPECT_EQ(written, 0u);
    // The write that timed out leaves no entry; the single one holds the first 60 bytes of the
    // buffer.
    ASSERT_EQ(usb_.Writes().size(), 1u);
    EXPECT_EQ(usb_.Writes()[0].bytes, std::vector<BYTE>(bytes, bytes + 60));

    // A stopped pipe takes no write; a write on an IN pipe is refused and reported.
    usb_.ScriptWrite(STATUS_SUCCESS, {});
    // A success was scripted just above, so the error status that follows shows the write was
    // refused because of the stop and not by the device's script.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(Pipe(0x01)), WdfIoTargetCancelSentIo);
    EXPECT_EQ(WdfUsbTargetPipeWriteSynchronously(Pipe(0x01), nullptr, nullptr, &memory, &written),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(WdfUsbTargetPipeWriteSynchronously(Pipe(0x81), nullptr, nullptr, &memory, &written),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(framework_.HasFault(FaultKind::InvalidCall));
    // Drops the expected fault, so that the check at the end of the test covers only the calls
    // from here on.
    framework_.ClearFaults();

    // A vendor control transfer with a data stage in, and a port reset.
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestDeviceToHost, BmRequestToDevice, 0x05, 0x1234,
                                             0x0002);
    BYTE reply[4] = {};
    WDF_MEMORY_DESCRIPTOR replyMemory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&replyMemory, reply, sizeof(reply));
    ULONG transferred = 0;
    // The setup packet was given no length. The 4 checked below in sent.Length comes from the size
    // of the reply buffer.
    EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(device_, nullptr, &options, &setup,
                                                                 &replyMemory, &transferred),
              STATUS_SUCCESS);
    EXPECT_EQ(transferred, 4u);
    EXPECT_EQ(reply[0], 0xA0);
    EXPECT_EQ(reply[3], 0xA3);
    ASSERT_EQ(usb_.Controls().size(), 1u);
    const platform::UsbSetupPacket sent = usb_.Controls()[0];
    // 0xC0 is 0x80 for device to host plus 0x40 for a vendor request, with 0 for the device as
    // recipient.
    EXPECT_EQ(sent.RequestType, 0xC0);
    EXPECT_EQ(sent.Request, 0x05);
    EXPECT_EQ(sent.Value, 0x1234);
    EXPECT_EQ(sent.Index, 0x0002);
    EXPECT_EQ(sent.Length, 4);

    usb_.ScriptReset(STATUS_DEVICE_REMOVED);
    // The scripted failure must reach the caller unchanged, and the attempt still counts as a
    // reset.
    EXPECT_EQ(WdfUsbTargetDeviceResetPortSynchronously(device_), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(usb_.Resets(), 1);

    // Aborting a bulk-in pipe cancels its reads; resetting it lets it read again.
    EXPECT_EQ(WdfUsbTargetPipeAbortSynchronously(Pipe(0x81), nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(Pipe(0x81), nullptr, nullptr), STATUS_SUCCESS);
    // Compares the whole list, so it also proves the order and that the writes and the control
    // transfer above added no event.
    EXPECT_EQ(usb_.Events(), (std::vector<std::string>{"reset-port", "cancel-in", "restart-in"}));

    // A second target device made with parameters sees the same device.
    WDF_USB_DEVICE_CREATE_CONFIG config;
    WDF_USB_DEVICE_CREATE_CONFIG_INIT(&config, USBD_CLIENT_CONTRACT_VERSION_602);
    WDFUSBDEVICE again = nullptr;
    ASSERT_EQ(WdfUsbTargetDeviceCreateWithParameters(framework_.Device(), &config, WDF_NO_OBJECT_ATTRIBUTES,
                                                     &again),
              STATUS_SUCCESS);
    USB_DEVICE_DESCRIPTOR descriptor;
    WdfUsbTargetDeviceGetDeviceDescriptor(again, &descriptor);
    EXPECT_EQ(descriptor.idProduct, 0x5812);
    EXPECT_TRUE(framework_.Faults().empty());
}

// Takes one reader through its life: configure, start, deliver, recover from a failure, stop,
// start again and end on a failure. The read counts run on through the whole test, so a step added
// in the middle shifts the numbers after it.
TEST_F(FrameworkUsbTest, ReaderDeliversEachTransferOnItsThreadUntilStopped)
{
    WDFUSBPIPE in = Pipe(0x81);
    EXPECT_EQ(ConfigReader(Pipe(0x01), 64), STATUS_INVALID_DEVICE_REQUEST); // not an IN pipe
    ASSERT_EQ(ConfigReader(in, 256), STATUS_SUCCESS);
    EXPECT_EQ(ConfigReader(in, 256), STATUS_INVALID_DEVICE_STATE); // once only
    EXPECT_EQ(usb_.ReadsStarted(), 0);                             // nothing reads before the start

    ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(in)), STATUS_SUCCESS);
    usb_.Feed({1, 2, 3});
    usb_.Feed({});
    // 300 bytes are offered to a reader set up for 256, so the third transfer holds 256 bytes.
    usb_.Feed(std::vector<BYTE>(300, 7)); // cut to the transfer length
    // Three reads are served by the feeds and the fourth finds nothing. The reader starts a read
    // only after delivering the one before, so once the fourth has started, three transfers are in
    // the log.
    ASSERT_TRUE(usb_.WaitForReads(4));
    auto transfers = Transfers();
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_EQ(transfers[0], (std::vector<BYTE>{1, 2, 3}));
    EXPECT_TRUE(transfers[1].empty());
    EXPECT_EQ(transfers[2], std::vector<BYTE>(256, 7));
    {
        std::lock_guard lock(gReader.m);
        EXPECT_NE(gReader.threads[0], std::this_thread::get_id());
        EXPECT_EQ(gReader.context, &usb_);
    }

    // A failure asks the driver; TRUE resets the pipe and reads on.
    usb_.FailRead(STATUS_DEVICE_REMOVED);
    usb_.Feed({9});
    // Read 4 fails, read 5 brings the 9 and read 6 waits. Seeing the sixth start means that the
    // transfer of the fifth has been logged.
    ASSERT_TRUE(usb_.WaitForReads(6));
    transfers = Transfers();
    ASSERT_EQ(transfers.size(), 4u);
    EXPECT_EQ(transfers[3], std::vector<BYTE>{9});

    // The stop returns after the reader has ended: nothing is delivered afterwards.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in), WdfIoTargetCancelSentIo);
    // The sixth read was still pending; the stop must have cancelled it.
    EXPECT_EQ(usb_.Waiting(), 0);
    // With no read pending these bytes stay in the device. They become the fifth transfer once the
    // reader is started again.
    usb_.Feed({10});
    EXPECT_EQ(Transfers().size(), 4u);

    // Started again, it picks up where the device is; FALSE after a failure ends it.
    {
        // Changed while the reader is stopped, so the next failure is certain to get FALSE.
        std::lock_guard lock(gReader.m);
        gReader.restart = FALSE;
    }
    ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(in)), STATUS_SUCCESS);
    // Six reads had started before the stop, so a seventh proves that the reader is running again.
    ASSERT_TRUE(usb_.WaitForReads(7));
    usb_.FailRead(STATUS_DEVICE_REMOVED);
    {
        std::unique_lock lock(gReader.m);
        // The first failure is still in the list, so the second entry is the one caused here. The
        // predicate also covers a failure that arrives before the wait begins.
        ASSERT_TRUE(
            gReader.cv.wait_for(lock, std::chrono::seconds(10), [] { return gReader.failures.size() == 2; }));
        EXPECT_EQ(gReader.failures, (std::vector<NTSTATUS>{STATUS_DEVICE_REMOVED, STATUS_DEVICE_REMOVED}));
    }
    // The fifth is the 10 that was fed while the reader was stopped.
    EXPECT_EQ(Transfers().size(), 5u);
    // The reader ended: no reset of the pipe, no further read.
    EXPECT_EQ(usb_.Waiting(), 0);
    EXPECT_TRUE(framework_.Faults().empty());
}

} // namespace
