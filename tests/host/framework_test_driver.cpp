/*
 * Implements a driver whose callbacks each append a line of text to a shared Recorder, so that a
 * test can compare the sequence of callbacks with the one it expects. TestDriverEntry registers
 * EvtDeviceAdd, which sets the power callbacks, creates the device with its context and then adds
 * the default queue. Requests go to hooks in the Recorder, or are completed or acknowledged here
 * when no hook is set. The callbacks reach the Recorder through one global pointer, so ResetRecord
 * must come before a test sets its hooks and while no callback is running.
 */
#include "host/framework_test_driver.h"

#include <chrono>

namespace fwtest {

namespace {

Recorder* gRecord = new Recorder;

// The enumeration has an invalid value at 0, so WdfPowerDeviceD0 is 1 and s - 1 gives the digit: 1
// becomes "D0", 3 becomes "D2".
std::string Dx(WDF_POWER_DEVICE_STATE s)
{
    return s == WdfPowerDeviceD3Final ? "D3Final"
           : s == WdfPowerDeviceD3    ? "D3"
                                      : "D" + std::to_string(s - 1);
}

// Reads the power action during the callback itself, so the event shows what the framework
// reported at that moment, such as "D0Exit sleep to D3".
std::string WithAction(const char* name, WDFDEVICE device)
{
    return std::string(name) + " " + ActionName(WdfDeviceGetSystemPowerAction(device));
}

NTSTATUS EvtPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST)
{
    Record().Add("prepare");
    // Add has released the mutex by now, so the hook may record events of its own; they follow
    // "prepare".
    if (Record().onPrepare) Record().onPrepare(device);
    return STATUS_SUCCESS;
}
NTSTATUS EvtRelease(WDFDEVICE, WDFCMRESLIST)
{
    Record().Add("release");
    return STATUS_SUCCESS;
}
NTSTATUS EvtD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous)
{
    Record().Add(WithAction("D0Entry", device) + " from " + Dx(previous));
    return STATUS_SUCCESS;
}
NTSTATUS EvtD0ExitPre(WDFDEVICE device, WDF_POWER_DEVICE_STATE target)
{
    Record().Add(WithAction("D0ExitPreInterruptsDisabled", device) + " to " + Dx(target));
    return STATUS_SUCCESS;
}
NTSTATUS EvtD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target)
{
    Record().Add(WithAction("D0Exit", device) + " to " + Dx(target));
    return STATUS_SUCCESS;
}
NTSTATUS EvtQueryRemove(WDFDEVICE)
{
    Record().Add("queryRemove");
    return STATUS_SUCCESS;
}
void EvtSurpriseRemoval(WDFDEVICE)
{
    Record().Add("surpriseRemoval");
}
NTSTATUS EvtArmS0(WDFDEVICE device)
{
    Record().Add(WithAction("armWakeS0", device));
    return STATUS_SUCCESS;
}
void EvtDisarmS0(WDFDEVICE)
{
    Record().Add("disarmWakeS0");
}
void EvtDeviceCleanup(WDFOBJECT device)
{
    // EvtDeviceAdd wrote 0x44 after creating the device. Finding it here shows that the context is
    // still attached and unchanged while cleanup runs.
    TEST_DEVICE_CONTEXT* context = GetTestDeviceContext(device);
    Record().Add(context != nullptr && context->Magic == 0x44 ? "deviceCleanup"
                                                              : "deviceCleanup without context");
}
void EvtDriverCleanup(WDFOBJECT)
{
    Record().Add("driverCleanup");
}

void EvtIoDeviceControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code)
{
    Record().Add("ioctl " + std::to_string(code));
    // A hook takes over the request: it must complete it or leave it for the test to finish
    // through held.
    if (Record().onIoctl)
        Record().onIoctl(request, code);
    else
        WdfRequestComplete(request, STATUS_SUCCESS);
    // Notified under the lock: once a waiter sees the request this thread is done with the
    // record, which the test may replace next.
    Recorder& record = Record();
    std::lock_guard lock(record.m);
    // Requests completed above are added too, so WaitHeld counts requests presented; an entry here
    // need not be open any more.
    record.held.push_back(request);
    record.cv.notify_all();
}

void EvtIoStop(WDFQUEUE, WDFREQUEST request, ULONG flags)
{
    Record().Add("ioStop " + std::to_string(flags));
    // When no hook is set, the FALSE below keeps the request with the driver instead of returning
    // it to the queue.
    if (Record().onStop)
        Record().onStop(request, flags);
    else
        WdfRequestStopAcknowledge(request, FALSE);
}

NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    Record().Add("add");
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = EvtPrepare;
    pnp.EvtDeviceReleaseHardware = EvtRelease;
    pnp.EvtDeviceD0Entry = EvtD0Entry;
    pnp.EvtDeviceD0ExitPreInterruptsDisabled = EvtD0ExitPre;
    pnp.EvtDeviceD0Exit = EvtD0Exit;
    pnp.EvtDeviceQueryRemove = EvtQueryRemove;
    pnp.EvtDeviceSurpriseRemoval = EvtSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = EvtArmS0;
    policy.EvtDeviceDisarmWakeFromS0 = EvtDisarmS0;
    WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);
    // The wake callbacks set above belong to the power policy owner, so the device has to claim
    // that role.
    WdfDeviceInitSetPowerPolicyOwnership(init, TRUE);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = EvtDeviceCleanup;
    WDFDEVICE device = nullptr;
    // A successful create uses up init, so every WdfDeviceInit call has to come before this line.
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    GetTestDeviceContext(device)->Magic = 0x44;

    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    // Read once, while the device is being added: a test must set it after ResetRecord and before
    // it adds the device.
    queue.PowerManaged = Record().queuePowerManaged;
    queue.EvtIoDeviceControl = EvtIoDeviceControl;
    queue.EvtIoStop = EvtIoStop;
    return WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
}

} // namespace

void Recorder::Add(std::string event)
{
    std::lock_guard lock(m);
    events.push_back(std::move(event));
}

bool Recorder::WaitHeld(size_t count)
{
    std::unique_lock lock(m);
    // Returns at once if enough requests have already arrived, and false if fewer than count came
    // within ten seconds.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.size() >= count; });
}

// Swapping empties the log, so each call returns just the events recorded since the previous one.
std::vector<std::string> Recorder::Take()
{
    std::lock_guard lock(m);
    std::vector<std::string> taken;
    taken.swap(events);
    return taken;
}

Recorder& Record()
{
    return *gRecord;
}

// Also drops the hooks, the held list and the queue setting. A reference obtained from Record()
// earlier dangles after this.
void ResetRecord()
{
    delete gRecord;
    gRecord = new Recorder;
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = EvtDriverCleanup;
    return WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
}

// Values without a case of their own, such as PowerActionReserved, come out as "other".
const char* ActionName(POWER_ACTION action)
{
    switch (action) {
    case PowerActionNone:
        return "none";
    case PowerActionSleep:
        return "sleep";
    case PowerActionHibernate:
        return "hibernate";
    case PowerActionShutdown:
        return "shutdown";
    case PowerActionShutdownReset:
        return "reset";
    case PowerActionShutdownOff:
        return "off";
    case PowerActionWarmEject:
        return "eject";
    default:
        return "other";
    }
}

} // namespace fwtest
