// The framework host, driven through a small driver of the tests' own that is linked into this
// test and reaches the host through the same forwarders and function table as the module does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/framework_test_driver.h"
#include "platform/debug.h"
#include "platform/handle.h"
#include "platform/sync.h"

namespace {

using platform::host::FaultKind;
using platform::host::Framework;
using platform::host::PendingIo;
using namespace fwtest;

class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before a test sets its hooks, which therefore start from a clean record.
        fwtest::ResetRecord();
        framework_ = std::make_unique<Framework>(platform::host::HostOptions{2000});
    }
    void TearDown() override { framework_.reset(); }

    // Brings the test device up to D0.
    void Start(const platform::host::DeviceDescription& description =
                   platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId))
    {
        // The order is fixed: the driver must be attached before a device is added, and the host
        // refuses D0 before prepare-hardware. Hooks that act during this walk, such as onPrepare,
        // have to be set before Start is called.
        ASSERT_EQ(framework_->AttachInProcess(fwtest::TestDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(framework_->AddDevice(description), STATUS_SUCCESS);
        ASSERT_EQ(framework_->PrepareHardware(), STATUS_SUCCESS);
        ASSERT_EQ(framework_->EnterD0(PowerActionNone), STATUS_SUCCESS);
        // Discards the bring-up events, so that later comparisons hold only what the test caused.
        fwtest::Record().Take();
    }

    std::unique_ptr<Framework> framework_;
};

TEST_F(FrameworkTest, PowerWalkCallsTheDriverInOrderWithTheChosenAction)
{
    // Runs inside PrepareHardware. The idle settings assigned here are what allows IdleS0 to
    // succeed later.
    fwtest::Record().onPrepare = [](WDFDEVICE device) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleUsbSelectiveSuspend);
        EXPECT_EQ(WdfDeviceAssignS0IdleSettings(device, &idle), STATUS_SUCCESS);
    };
    ASSERT_EQ(framework_->AttachInProcess(fwtest::TestDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(framework_->AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId)),
              STATUS_SUCCESS);
    // The refusal must not reach the driver: the expected list has no D0Entry between "add" and
    // "prepare".
    EXPECT_EQ(framework_->EnterD0(PowerActionNone), STATUS_INVALID_DEVICE_STATE)
        << "D0 before prepare-hardware";
    ASSERT_EQ(framework_->PrepareHardware(), STATUS_SUCCESS);
    ASSERT_EQ(framework_->EnterD0(PowerActionHibernate, WdfPowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(framework_->ExitD0(PowerActionSleep), STATUS_SUCCESS);
    ASSERT_EQ(framework_->EnterD0(PowerActionSleep, WdfPowerDeviceD3), STATUS_SUCCESS);
    // Idling differs from a sleep exit: wake is armed first, while the device is still in D0, and
    // disarmed only after the next D0Entry.
    ASSERT_EQ(framework_->IdleS0(PowerActionNone), STATUS_SUCCESS);
    ASSERT_EQ(framework_->EnterD0(PowerActionNone, WdfPowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(framework_->QueryRemove(), STATUS_SUCCESS);
    // Surprise removal only notifies the driver. The D0 exit follows in ReleaseDevice, now with
    // D3Final as target because the device does not come back.
    framework_->SurpriseRemove();
    ASSERT_EQ(framework_->ReleaseDevice(PowerActionShutdown), STATUS_SUCCESS);
    // Comes after the release, so the driver's cleanup is the last event, behind that of its
    // device.
    framework_->UnloadDriver();

    const std::vector<std::string> expected = {
        "add",
        "prepare",
        "D0Entry hibernate from D3",
        "D0ExitPreInterruptsDisabled sleep to D3",
        "D0Exit sleep to D3",
        "D0Entry sleep from D3",
        "armWakeS0 none",
        "D0ExitPreInterruptsDisabled none to D3",
        "D0Exit none to D3",
        "D0Entry none from D3",
        "disarmWakeS0",
        "queryRemove",
        "surpriseRemoval",
        "D0ExitPreInterruptsDisabled shutdown to D3Final",
        "D0Exit shutdown to D3Final",
        "release",
        "deviceCleanup",
        "driverCleanup",
    };
    // The whole list is compared, so an extra, missing or misplaced callback fails the test.
    EXPECT_EQ(fwtest::Record().Take(), expected);
    EXPECT_TRUE(framework_->Faults().empty());
}

TEST_F(FrameworkTest, StopIdleHoldsTheDeviceInD0AndPowersItUpFromIdle)
{
    // Without idle settings there would be no idle state to hold off, so they are assigned before
    // Start walks through prepare.
    fwtest::Record().onPrepare = [](WDFDEVICE device) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
        EXPECT_EQ(WdfDeviceAssignS0IdleSettings(device, &idle), STATUS_SUCCESS);
    };
    Start();
    const WDFDEVICE device = framework_->Device();
    // TRUE asks to wait until the device is in D0; here it is there already, and the call just
    // takes a hold on it.
    ASSERT_EQ(WdfDeviceStopIdle(device, TRUE), STATUS_SUCCESS);
    // One hold is outstanding, which makes the idle attempt fail; after the matching resume the
    // same call succeeds.
    EXPECT_EQ(framework_->IdleS0(), STATUS_DEVICE_BUSY);
    WdfDeviceResumeIdle(device);
    ASSERT_EQ(framework_->IdleS0(), STATUS_SUCCESS);
    EXPECT_FALSE(framework_->InD0());
    fwtest::Record().Take();

    // A stop-idle from a driver thread while idle brings the device back before it returns.
    NTSTATUS status = STATUS_PENDING;
    // Joining at once makes the status readable here and means the power-up has ended when the
    // checks below run.
    std::thread([&] { status = WdfDeviceStopIdle(device, TRUE); }).join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(framework_->InD0());
    EXPECT_EQ(fwtest::Record().Take(), (std::vector<std::string>{"D0Entry none from D3", "disarmWakeS0"}));
    // The first resume balances the stop made by the thread. The second has no stop left to
    // balance and must be reported.
    WdfDeviceResumeIdle(device);
    WdfDeviceResumeIdle(device);
    EXPECT_TRUE(framework_->HasFault(FaultKind::InvalidCall)) << "a resume without a stop is reported";
}

TEST_F(FrameworkTest, HardwareIdPropertyIsAMultiString)
{
    platform::host::DeviceDescription description = platform::host::SpiDeviceDescription(u"ACPI\\NVX7450");
    // A second id shows how the strings are joined: each one has its own terminator, and one more
    // ends the list.
    description.HardwareIds.push_back(u"ACPI\\NVX");
    Start(description);
    const WDFDEVICE device = framework_->Device();
    const std::u16string expected = u"ACPI\\NVX7450\0ACPI\\NVX\0\0";
    const auto bytes = static_cast<ULONG>(std::u16string_view(expected.data(), 23).size() * 2);
    // 12 characters and a terminator, 8 and a terminator, then the final one: 23 characters of two
    // bytes each.
    ASSERT_EQ(bytes, 46u);

    // The capacities surround the limit: 46 bytes fit exactly, 45 is one too few, and 0 is the
    // usual first call that only asks for the length.
    struct Case {
        ULONG capacity;
        NTSTATUS status;
    } cases[] = {{512, STATUS_SUCCESS},
                 {46, STATUS_SUCCESS},
                 {45, STATUS_BUFFER_TOO_SMALL},
                 {0, STATUS_BUFFER_TOO_SMALL}};
    for (const Case& c : cases) {
        // Renewed for each case and filled with x, so that a write into a buffer reported as too
        // small would show.
        std::vector<char16_t> buffer(256, u'x');
        ULONG length = 0;
        EXPECT_EQ(WdfDeviceQueryProperty(device, DevicePropertyHardwareID, c.capacity,
                                         c.capacity ? buffer.data() : nullptr, &length),
                  c.status)
            << c.capacity;
        // The needed length is reported on failure as well, which lets a driver allocate and ask
        // again.
        EXPECT_EQ(length, bytes) << c.capacity;
        if (c.status == STATUS_SUCCESS)
            EXPECT_EQ(0, std::memcmp(buffer.data(), u"ACPI\\NVX7450\0ACPI\\NVX\0\0", bytes)) << c.capacity;
        else
            EXPECT_EQ(buffer[0], u'x') << "nothing written into a short buffer";
    }
    ULONG length = 7;
    // A capacity of 512 without a buffer contradicts itself and is refused, unlike the null buffer
    // with capacity 0 above.
    EXPECT_EQ(WdfDeviceQueryProperty(device, DevicePropertyFriendlyName, 512, nullptr, &length),
              STATUS_INVALID_PARAMETER);
    std::vector<char16_t> buffer(256);
    // With valid arguments the answer changes: the property is known but this device has no value
    // for it.
    EXPECT_EQ(WdfDeviceQueryProperty(device, DevicePropertyFriendlyName, 512, buffer.data(), &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(FrameworkTest, ObjectsAreCleanedUpChildrenFirstAndContextsAreTyped)
{
    // The callbacks are plain functions and cannot capture, so they reach the test's list through
    // this pointer. It must be set before the first object with a callback is deleted.
    static std::vector<std::string>* order;
    std::vector<std::string> events;
    order = &events;
    Start();
    const WDFDEVICE device = framework_->Device();

    struct CleanupNames {
        static void Timer(WDFOBJECT) { order->push_back("timer cleanup"); }
        static void TimerDestroy(WDFOBJECT) { order->push_back("timer destroy"); }
        static void Lock(WDFOBJECT) { order->push_back("lock cleanup"); }
        static void Memory(WDFOBJECT) { order->push_back("memory cleanup"); }
        static void Tick(WDFTIMER) {}
    };
    WDF_TIMER_CONFIG timerConfig;
    WDF_TIMER_CONFIG_INIT(&timerConfig, CleanupNames::Tick);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, OTHER_CONTEXT);
    attributes.ParentObject = device;
    // Cleanup and destroy are separate moments: cleanup runs when the object is deleted, destroy
    // only when its last reference is gone.
    attributes.EvtCleanupCallback = CleanupNames::Timer;
    attributes.EvtDestroyCallback = CleanupNames::TimerDestroy;
    WDFTIMER timer = nullptr;
    ASSERT_EQ(WdfTimerCreate(&timerConfig, &attributes, &timer), STATUS_SUCCESS);
    EXPECT_EQ(WdfTimerGetParentObject(timer), static_cast<WDFOBJECT>(device));
    auto* other = WdfObjectGetTypedContext(timer, OTHER_CONTEXT);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Value, 0u) << "contexts start zeroed";
    // Asking with another type gives null, so a context cannot be read through the wrong
    // structure.
    EXPECT_EQ(WdfObjectGetTypedContext(timer, TEST_DEVICE_CONTEXT), nullptr) << "wrong context type";

    // Initialising again drops the context type and the timer's callbacks, which would otherwise
    // be applied to the lock.
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    attributes.EvtCleanupCallback = CleanupNames::Lock;
    WDFSPINLOCK lock = nullptr;
    ASSERT_EQ(WdfSpinLockCreate(&attributes, &lock), STATUS_SUCCESS);
    WdfSpinLockAcquire(lock);
    WdfSpinLockRelease(lock);

    // A memory object deleted by the driver goes at once, and its handle is dead afterwards.
    BYTE bytes[8] = {};
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // No parent is named here, so the device is not made the owner of this object; the test
    // deletes it explicitly.
    attributes.EvtCleanupCallback = CleanupNames::Memory;
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreatePreallocated(&attributes, bytes, sizeof(bytes), &memory), STATUS_SUCCESS);
    size_t size = 0;
    // The object wraps the given array, so the address is that of the test's own bytes and not of
    // a copy.
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), bytes);
    EXPECT_EQ(size, sizeof(bytes));
    WdfObjectDelete(memory);
    // The size alone would not tell a live handle from a dead one; the null return and the fault
    // do.
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), nullptr);
    EXPECT_TRUE(framework_->HasFault(FaultKind::DeletedObject));
    framework_->ClearFaults();

    // A reference keeps the timer from being destroyed after its deletion.
    WdfObjectReference(timer);
    // Empties the driver's record so that it holds only the events of the release.
    fwtest::Record().Take();
    ASSERT_EQ(framework_->ReleaseDevice(), STATUS_SUCCESS);
    // Memory went first through its explicit delete. The release then cleans up the lock before
    // the timer, the reverse of their creation. The destroy callback is still absent because of
    // the extra reference.
    EXPECT_EQ(events, (std::vector<std::string>{"memory cleanup", "lock cleanup", "timer cleanup"}));
    EXPECT_EQ(fwtest::Record().Take(),
              (std::vector<std::string>{"D0ExitPreInterruptsDisabled none to D3Final",
                                        "D0Exit none to D3Final", "release", "deviceCleanup"}));
    // Gives back the last reference, and only now does the destroy callback run.
    WdfObjectDereference(timer);
    EXPECT_EQ(events.back(), "timer destroy");

    // The driver's objects are gone with the device: a call on them is a call after release.
    WdfSpinLockAcquire(lock);
    // The kind differs from that of the deleted memory: there the device still existed, here it
    // has been released.
    EXPECT_TRUE(framework_->HasFault(FaultKind::CallAfterRelease));
    // A call on the released device still returns a harmless default value.
    EXPECT_EQ(WdfDeviceGetSystemPowerAction(device), PowerActionNone);
}

TEST_F(FrameworkTest, RequestsAreDeliveredAndCompletedOnce)
{
    std::vector<BYTE> reply = {1, 2, 3, 4, 5, 6};
    // Auto-reset, so each successful wait consumes one signal and the same event serves both
    // requests.
    HANDLE dispatched = CreateEventW(nullptr, FALSE, FALSE, nullptr); // the callback has returned
    fwtest::Record().onIoctl = [&](WDFREQUEST request, ULONG code) {
        WDF_REQUEST_PARAMETERS parameters;
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(request, &parameters);
        EXPECT_EQ(parameters.Parameters.DeviceIoControl.IoControlCode, code);
        WDFMEMORY input = nullptr, output = nullptr;
        size_t inLength = 0, outLength = 0;
        // A failed ASSERT here leaves only the callback. The request would then stay uncompleted
        // and the wait in the test would run out.
        ASSERT_EQ(WdfRequestRetrieveInputMemory(request, &input), STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestRetrieveOutputMemory(request, &output), STATUS_SUCCESS);
        const auto* in = static_cast<const BYTE*>(WdfMemoryGetBuffer(input, &inLength));
        auto* out = static_cast<BYTE*>(WdfMemoryGetBuffer(output, &outLength));
        EXPECT_EQ(inLength, 3u);
        EXPECT_EQ(outLength, 16u);
        // 10 + 20 + 30 = 60 proves that the input arrived; the six reply bytes follow from index
        // 1, so seven bytes are valid.
        out[0] = static_cast<BYTE>(in[0] + in[1] + in[2]);
        std::memcpy(out + 1, reply.data(), reply.size());
        // Code 1 reports those seven bytes. Any other code claims 64, more than the 16 bytes of
        // the output buffer.
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, code == 1 ? 7 : 64);
        // A deliberate second completion. It must be reported and must not replace the success
        // already delivered.
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        // Signalled last, so whoever waits for it knows that both completions were handled.
        SetEvent(dispatched);
    };
    Start();
    const BYTE input[3] = {10, 20, 30};
    PendingIo io = framework_->DeviceIoControl(1, input, 16);
    ASSERT_TRUE(io.Wait(10000));
    // The waiter wakes at the first completion; the second one follows on the dispatch thread.
    ASSERT_EQ(WaitForSingleObject(dispatched, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    EXPECT_EQ(io.Information(), 7u);
    // The output has the length of the reported information, 7 bytes, and not that of the 16-byte
    // buffer.
    EXPECT_EQ(io.Output(), (std::vector<BYTE>{60, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(framework_->HasFault(FaultKind::CompletedTwice));
    EXPECT_FALSE(framework_->HasFault(FaultKind::InformationTooLarge));

    framework_->ClearFaults();
    // The same callback with code 2, whose claimed 64 bytes must come out as 16.
    PendingIo large = framework_->DeviceIoControl(2, input, 16);
    ASSERT_TRUE(large.Wait(10000));
    ASSERT_EQ(WaitForSingleObject(dispatched, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(large.Information(), 16u) << "information beyond the buffer is cut to it";
    EXPECT_TRUE(framework_->HasFault(FaultKind::InformationTooLarge));

    // A request without an input buffer has no input memory to retrieve.
    fwtest::Record().onIoctl = [](WDFREQUEST request, ULONG) {
        WDFMEMORY memory = nullptr;
        // The argument is evaluated before the call, so the failed retrieval's status becomes the
        // request's own status and can be checked by the sender.
        WdfRequestComplete(request, WdfRequestRetrieveInputMemory(request, &memory));
    };
    PendingIo empty = framework_->DeviceIoControl(3, {}, 4);
    ASSERT_TRUE(empty.Wait(10000));
    EXPECT_EQ(empty.Status(), STATUS_BUFFER_TOO_SMALL);
    CloseHandle(dispatched);
}

// Each request carries the rights of the handle it was sent on; a record of the wrong size is
// refused and reported.
TEST_F(FrameworkTest, RequestsCarryTheRightsOfTheirHandle)
{
    fwtest::Record().onIoctl = [](WDFREQUEST request, ULONG code) {
        WDF_REQUEST_OPENER_RIGHTS rights;
        WDF_REQUEST_OPENER_RIGHTS_INIT(&rights);
        // One byte short, for this code only, to show that the size field is checked.
        if (code == 9) rights.Size = sizeof(rights) - 1;
        const NTSTATUS status = WdfRequestGetOpenerRights(request, &rights);
        // The rights travel back in the information value: access bits below, the administrator
        // flag shifted to bit 8. Read and write access, 1 | 2, from an administrator gives 0x103.
        WdfRequestCompleteWithInformation(
            request, status, NT_SUCCESS(status) ? rights.GrantedAccess | rights.Administrator << 8 : 0);
    };
    Start();
    const struct {
        ULONG code;
        platform::host::OpenerRights opener;
        NTSTATUS status;
        ULONG_PTR rights; // access, administrator in bit 8
    } cases[] = {
        {1, platform::host::kServiceOpener, STATUS_SUCCESS, FILE_READ_DATA | FILE_WRITE_DATA},
        {2, platform::host::kAdministratorOpener, STATUS_SUCCESS, FILE_READ_DATA | FILE_WRITE_DATA | 0x100},
        {3, {FILE_READ_DATA, true}, STATUS_SUCCESS, FILE_READ_DATA | 0x100},
        {9, platform::host::kAdministratorOpener, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Information is cut to the output length, so the buffer must be larger than the greatest
        // value expected, 0x103 or 259; 0x200 is 512.
        PendingIo io = framework_->DeviceIoControl(c.code, {}, 0x200, c.opener); // room for the information
        ASSERT_TRUE(io.Wait(10000));
        EXPECT_EQ(io.Status(), c.status);
        EXPECT_EQ(io.Information(), c.rights);
    }
    // Faults add up over the loop, and one check at the end finds the report of the last case.
    EXPECT_TRUE(framework_->HasFault(FaultKind::InvalidCall)) << "the short record is reported";
}

TEST_F(FrameworkTest, RequestNeverCompletedIsReportedAndCancelledAtRelease)
{
    fwtest::Record().onIoctl = [](WDFREQUEST, ULONG) {}; // kept and forgotten
    fwtest::Record().onStop = [](WDFREQUEST, ULONG) {};  // and no answer to the purge either
    // Replaces the host made in SetUp. The two hooks stay in force because they belong to the
    // record and not to the host.
    framework_ = std::make_unique<Framework>(platform::host::HostOptions{100});
    Start();
    PendingIo io = framework_->DeviceIoControl(0x440004, {}, 1580);
    // The release must find the request in the driver's hands; without this wait it could still be
    // on its way there.
    ASSERT_TRUE(fwtest::Record().WaitHeld(1));
    EXPECT_FALSE(io.Wait(0));
    // Kept for the call after the release, when the handle is no longer valid.
    WDFREQUEST request = fwtest::Record().held[0];
    ASSERT_EQ(framework_->ReleaseDevice(), STATUS_SUCCESS);
    // Two separate faults: the stop callback gave no answer, and the request was still open when
    // the device went.
    EXPECT_TRUE(framework_->HasFault(FaultKind::StopNotAnswered));
    EXPECT_TRUE(framework_->HasFault(FaultKind::NeverCompleted));
    // The host completes the request itself, so the sender is not left waiting for a driver that
    // forgot it.
    ASSERT_TRUE(io.Completed());
    EXPECT_EQ(io.Status(), STATUS_CANCELLED);

    // The driver completing it afterwards is a call after release, and is refused.
    WdfRequestComplete(request, STATUS_SUCCESS);
    EXPECT_TRUE(framework_->HasFault(FaultKind::CallAfterRelease));
    // The refused late completion must not turn the cancelled status into a success.
    EXPECT_EQ(io.Status(), STATUS_CANCELLED);
}

// Completes the request itself, so code that unmarks such a request must leave it alone when the
// answer is STATUS_CANCELLED.
void CompleteCancelled(WDFREQUEST request)
{
    fwtest::Record().Add("cancel routine");
    WdfRequestComplete(request, STATUS_CANCELLED);
}

// A cancel routine that takes the request over and leaves its completion to the test.
void TakeOverCancelled(WDFREQUEST)
{
    // Recorded so that the test can count how often the routine ran.
    fwtest::Record().Add("cancel routine");
}

TEST_F(FrameworkTest, CancelRoutinesRunOnceWhicheverComesFirst)
{
    Start();
    // markStatus tells who owns the request afterwards: after STATUS_SUCCESS the cancel routine
    // has it, after STATUS_CANCELLED the driver keeps it.
    struct Case {
        const char* name;
        bool cancelFirst;
        bool ex;
        NTSTATUS markStatus;
    } cases[] = {
        {"cancel after mark", false, false, STATUS_SUCCESS},
        {"cancel before mark", true, false, STATUS_SUCCESS},
        {"cancel before mark, Ex", true, true, STATUS_CANCELLED},
    };
    for (const Case& c : cases) {
        fwtest::ResetRecord();
        // Installed again in each round because the record has just been reset. The request is
        // kept uncompleted.
        fwtest::Record().onIoctl = [](WDFREQUEST, ULONG) {};
        PendingIo io = framework_->DeviceIoControl(7, {}, 0);
        ASSERT_TRUE(fwtest::Record().WaitHeld(1)) << c.name;
        WDFREQUEST request = fwtest::Record().held[0];
        // At this point no cancel routine is registered, so the cancel is only remembered until
        // the request is marked.
        if (c.cancelFirst) io.Cancel();
        EXPECT_FALSE(io.Completed()) << c.name << ": a request not marked cancelable stays with the driver";
        NTSTATUS mark = STATUS_SUCCESS;
        // The two calls treat an earlier cancel differently: the Ex form returns STATUS_CANCELLED
        // and does not call the routine, the plain form has no return value and lets the routine
        // run.
        if (c.ex)
            mark = WdfRequestMarkCancelableEx(request, TakeOverCancelled);
        else
            WdfRequestMarkCancelable(request, TakeOverCancelled);
        EXPECT_EQ(mark, c.markStatus) << c.name;
        if (!c.cancelFirst) io.Cancel();
        if (c.markStatus == STATUS_CANCELLED) {
            // The routine did not run, so completing the request remains the driver's duty.
            EXPECT_TRUE(WdfRequestIsCanceled(request)) << c.name;
            WdfRequestComplete(request, STATUS_CANCELLED);
        } else {
            EXPECT_EQ(WdfRequestUnmarkCancelable(request), STATUS_CANCELLED)
                << c.name << ": the cancel routine owns the request";
            EXPECT_FALSE(io.Completed()) << c.name;
            // TakeOverCancelled only took the request over; this completion stands for the one the
            // routine would otherwise make.
            WdfRequestComplete(request, STATUS_CANCELLED);
        }
        ASSERT_TRUE(io.Wait(10000)) << c.name;
        EXPECT_EQ(io.Status(), STATUS_CANCELLED) << c.name;
        const auto events = fwtest::Record().Take();
        // Once for either order with the plain call, and not at all when the Ex form reported the
        // cancel.
        EXPECT_EQ(std::count(events.begin(), events.end(), "cancel routine"), c.ex ? 0 : 1) << c.name;
    }
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(framework_->Faults().empty()) << framework_->Faults().front().Text;
}

// The usual driver pattern: the pending request is guarded by the driver's lock; the cancel
// routine completes it only while it is still pending, the other path unmarks it first.
struct PendingSlot {
    // Guards pending; whoever clears or completes the request does so while holding it.
    std::mutex lock;
    WDFREQUEST pending = nullptr;
    // Raised by both paths, so a request completed twice or not at all shows up in the total.
    std::atomic<int> completions{0};
};
// Framework callbacks receive only the request, so they find the slot through this pointer, which
// is set before any request is sent.
PendingSlot* gSlot;

void CancelPending(WDFREQUEST request)
{
    std::lock_guard lock(gSlot->lock);
    // The other path got there first and has completed the request, so touching it again would be
    // a second completion.
    if (gSlot->pending != request) return;
    gSlot->pending = nullptr;
    gSlot->completions.fetch_add(1);
    WdfRequestComplete(request, STATUS_CANCELLED);
}

TEST_F(FrameworkTest, UnmarkRacingACancelCompletesExactlyOnce)
{
    PendingSlot slot;
    gSlot = &slot;
    fwtest::Record().onIoctl = [](WDFREQUEST request, ULONG) {
        std::lock_guard lock(gSlot->lock);
        // Stored before the request is marked, because the cancel routine may run from then on and
        // compares its request with this field.
        gSlot->pending = request;
        WdfRequestMarkCancelable(request, CancelPending);
    };
    Start();
    for (int i = 0; i < 200; ++i) {
        // Empties the list, so that WaitHeld(1) waits for this round's request and is not
        // satisfied by an old one.
        fwtest::Record().held.clear();
        PendingIo io = framework_->DeviceIoControl(9, {}, 0);
        ASSERT_TRUE(fwtest::Record().WaitHeld(1));
        std::thread canceller([&] { io.Cancel(); });
        {
            // The lock lives in its own block because it must be free before the join: the cancel
            // routine may be waiting for it on the other thread.
            std::lock_guard lock(slot.lock);
            // A null slot means the cancel routine has finished. If unmarking gives
            // STATUS_CANCELLED, the routine owns the request and is waiting for the lock, so it is
            // left pending for the routine to complete.
            if (slot.pending != nullptr && WdfRequestUnmarkCancelable(slot.pending) == STATUS_SUCCESS) {
                slot.completions.fetch_add(1);
                WdfRequestComplete(slot.pending, STATUS_SUCCESS);
                slot.pending = nullptr;
            }
        }
        // The thread uses io by reference, so it must end before io goes out of scope.
        canceller.join();
        ASSERT_TRUE(io.Wait(10000));
    }
    // One completion for each of the 200 rounds, whichever side won.
    EXPECT_EQ(slot.completions.load(), 200);
    EXPECT_TRUE(framework_->Faults().empty()) << framework_->Faults().front().Text;
}

TEST_F(FrameworkTest, PowerManagedQueueStopsAtD0ExitAndHoldsNewRequests)
{
    // Written on the dispatch thread and read by the test, hence atomic.
    std::atomic<WDFREQUEST> plainRequest{nullptr};
    fwtest::Record().onIoctl = [&](WDFREQUEST request, ULONG code) {
        // The code selects the driver's behaviour: 1 is kept and can be cancelled, 2 is kept
        // without a cancel routine, 3 is completed at once.
        if (code == 1) WdfRequestMarkCancelable(request, CompleteCancelled);
        if (code == 2) plainRequest = request;
        if (code == 3) WdfRequestComplete(request, STATUS_SUCCESS);
    };
    fwtest::Record().onStop = [](WDFREQUEST request, ULONG flags) {
        if ((flags & WdfRequestStopRequestCancelable) != 0) {
            // Success gives the request back to this callback, which must complete it. After
            // STATUS_CANCELLED the cancel routine completes it, and doing so here would be a
            // second completion.
            if (WdfRequestUnmarkCancelable(request) != STATUS_CANCELLED)
                WdfRequestComplete(request, STATUS_CANCELLED);
        } else {
            // FALSE means the request is not put back into the queue: the driver keeps it over the
            // power change and completes it later.
            WdfRequestStopAcknowledge(request, FALSE);
        }
    };
    Start();
    PendingIo cancelable = framework_->DeviceIoControl(1, {}, 0);
    PendingIo plain = framework_->DeviceIoControl(2, {}, 0);
    ASSERT_TRUE(fwtest::Record().WaitHeld(2));
    ASSERT_EQ(framework_->ExitD0(PowerActionSleep), STATUS_SUCCESS);
    // Checked without a wait, since ExitD0 returns only after the stop callback has dealt with
    // both requests.
    ASSERT_TRUE(cancelable.Completed());
    EXPECT_EQ(cancelable.Status(), STATUS_CANCELLED);
    EXPECT_FALSE(plain.Completed()) << "an acknowledged request stays with the driver";
    auto events = fwtest::Record().Take();
    // The cancelable bit is combined with the suspend action in one number, so both requests get
    // the same action but different flags.
    EXPECT_NE(
        std::find(events.begin(), events.end(),
                  "ioStop " + std::to_string(WdfRequestStopActionSuspend | WdfRequestStopRequestCancelable)),
        events.end());
    EXPECT_NE(
        std::find(events.begin(), events.end(), "ioStop " + std::to_string(WdfRequestStopActionSuspend)),
        events.end());

    // Out of D0 a power-managed queue keeps new requests until the device is back.
    PendingIo later = framework_->DeviceIoControl(3, {}, 0);
    // A zero wait only polls. Together with the unchanged count of two held requests it shows that
    // the driver has not been given the new one.
    EXPECT_FALSE(later.Wait(0));
    EXPECT_EQ(fwtest::Record().held.size(), 2u);
    // Entering D0 starts the queue again, and the waiting request is delivered without being sent
    // anew.
    ASSERT_EQ(framework_->EnterD0(PowerActionSleep, WdfPowerDeviceD3), STATUS_SUCCESS);
    ASSERT_TRUE(later.Wait(10000));
    EXPECT_EQ(later.Status(), STATUS_SUCCESS);

    // The acknowledged request is still valid after the way down and up, so this completion raises
    // no fault.
    WdfRequestComplete(plainRequest.load(), STATUS_SUCCESS);
    ASSERT_TRUE(plain.Wait(10000));
    EXPECT_TRUE(framework_->Faults().empty()) << framework_->Faults().front().Text;
}

TEST_F(FrameworkTest, QueueNotPowerManagedKeepsDeliveringOutOfD0)
{
    // Has to be set before Start, during which the driver creates its queue.
    fwtest::Record().queuePowerManaged = WdfFalse;
    Start();
    ASSERT_EQ(framework_->ExitD0(PowerActionSleep), STATUS_SUCCESS);
    // The same situation in which the power-managed queue holds its request back; here it is
    // delivered and completed although the device is out of D0.
    PendingIo io = framework_->DeviceIoControl(5, {}, 0);
    ASSERT_TRUE(io.Wait(10000));
    EXPECT_EQ(io.Status(), STATUS_SUCCESS);
}

TEST_F(FrameworkTest, FunctionsTheHostDoesNotOfferAnswerNotImplemented)
{
    std::string output;
    // The previous sink is kept so that it can be put back once the messages have been collected.
    platform::DebugSink previous = platform::DebugSinkSet([&](std::string_view text) { output += text; });
    Start();
    // The host offers every function of the table; a host without the interrupt functions is its
    // table with those slots empty.
    const platform::wdf::Binding& full = platform::host::Framework::Binding();
    // A copy, so that emptying slots leaves the host's own table as it is.
    std::vector<platform::wdf::FrameworkFunctionPointer> slots(full.Functions,
                                                               full.Functions + full.FunctionCount);
    slots[platform::wdf::FrameworkWdfInterruptCreate] = nullptr;
    slots[platform::wdf::FrameworkWdfInterruptGetDevice] = nullptr;
    // Differs from the full binding only in the table pointer. That points into slots, which must
    // therefore live as long as this binding is attached.
    platform::wdf::Binding partial = full;
    partial.Functions = slots.data();
    // The same context is attached again with the other table, so the calls still reach the
    // running host.
    const PVOID context = platform::wdf::BoundContext();
    ASSERT_EQ(platform::wdf::BindingAttach(&partial, context), STATUS_SUCCESS);
    WDFINTERRUPT interrupt = nullptr;
    EXPECT_EQ(WdfInterruptCreate(framework_->Device(), nullptr, WDF_NO_OBJECT_ATTRIBUTES, &interrupt),
              STATUS_NOT_IMPLEMENTED);
    // A function that returns a handle has no status to give, so its answer is null and only the
    // debug text tells the reason.
    EXPECT_EQ(WdfInterruptGetDevice(nullptr), nullptr);
    // The full table is back before TearDown, and before slots and partial go out of scope.
    ASSERT_EQ(platform::wdf::BindingAttach(&full, context), STATUS_SUCCESS);
    // The test's sink writes to the local output string, so it must be gone before that string is.
    platform::DebugSinkSet(previous);
    EXPECT_NE(output.find("WdfInterruptCreate: not implemented\n"), std::string::npos) << output;
    EXPECT_NE(output.find("WdfInterruptGetDevice: not implemented\n"), std::string::npos) << output;
}

} // namespace
