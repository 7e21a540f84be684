/*
 * Runs the device through its life in the driver framework: creation, hardware start, power
 * changes and removal. CreateDevice registers the callbacks and makes the events,
 * EvtDevicePrepareHardware picks the bus and the loader, and EvtDeviceD0Entry readies the enclave
 * and starts InitThread, which loads the stack when there is none and starts the logic. Leaving D0
 * stops the logic but keeps the stack for the next entry; EvtDeviceReleaseHardware frees it
 * through ContextCleanup. The steps share gEnviroment, the stack record and the events of the
 * device context.
 */
#include "driver/DIRO/Device.h"

#include <cstring>
#include <mutex>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/IO/ActivateDevice.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/LogicTable.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/DiroSgx.h"
#include "driver/DIRO/MessengerHandler.h"
#include "driver/DIRO/PwrSetNotify.h"
#include "driver/DIRO/Queue.h"
#include "driver/DIRO/_DeviceSpi.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/sync.h"

// The values are positional, so their order must follow the struct. Both bus flags stay 0 until
// EvtDevicePrepareHardware sets one of them, and CreateDevice clears powerManaged on a Modern
// Standby system.
Enviroment gEnviroment = {
    0, // usbBus
    0, // spiBus
    1, // mcuMode
    1, // powerManaged
    0, // powerOnImage
    1, // powerSettingNotify
    0, // powerButtonShield
    0, // brokenCheck
    0, // swipe
    0, // powerIsolation
    1, // mcuHardReset
    0, // screenState
    0, // modernStandby
    0, // outOfD0
    0, // powerCallbackRunning
    0, // usbFailurePending
    0, // IsScreenOn
};

// Shared by the whole process: set once the logic has started, and reset before sleep or
// hibernation, before the enclave is built again and when a new device is created.
HANDLE initDoneEvent = nullptr;

DeviceBus gUsbDeviceBus = {UsbDevicePrepareHardware, UsbDeviceReleaseHardware};
DeviceBus gSpiDeviceBus = {SpiDevicePrepareHardware, SpiDeviceReleaseHardware};
const DeviceBus* gDeviceBus = &gUsbDeviceBus;
const DevLoader* gDevLoader = &gNoDevLoader;
// When set, it wins over both installed loaders in EvtDevicePrepareHardware.
const DevLoader* gDevLoaderOverride = nullptr;

// The biometric-reader device interface class.
static const GUID kBiometricReaderInterface = {
    0xE2B5183A, 0x99EA, 0x4CC3, {0xAD, 0x6B, 0x80, 0xCA, 0x8D, 0x71, 0x5B, 0x80}};

// Guards the start-up thread records of every device context: starting a thread and recording
// it is one step, so a thread that ends at once still finds its record and clears it.
static std::mutex gInitThreadLock;

// Declared early because StartupEnclave registers it as a callback, while its own work needs
// _StartInitThread.
static void _AESMDetection(PVOID parameter);

// Indexed by the POWER_ACTION value, so the order must match that enumeration; index 3, for
// example, is hibernation.
static const char* const kPowerActionNames[] = {
    "PowerActionNone",        "PowerActionReserved",  "PowerActionSleep",
    "PowerActionHibernate",   "PowerActionShutdown",  "PowerActionShutdownReset",
    "PowerActionShutdownOff", "PowerActionWarmEject", "PowerActionDisplayOff",
};

// Indexed by the WDF_POWER_DEVICE_STATE value; index 1, for example, is D0.
static const char* const kDevicePowerStateNames[] = {
    "WdfPowerDeviceInvalid",
    "WdfPowerDeviceD0",
    "WdfPowerDeviceD1",
    "WdfPowerDeviceD2",
    "WdfPowerDeviceD3",
    "WdfPowerDeviceD3Final",
    "WdfPowerDevicePrepareForHibernation",
    "WdfPowerDeviceMaximum",
};

const char* PowerActionName(UINT32 action)
{
    // The argument is unsigned, so a negative value passed in turns into a large one and also ends
    // as "unknown".
    return action < sizeof(kPowerActionNames) / sizeof(kPowerActionNames[0]) ? kPowerActionNames[action]
                                                                             : "unknown";
}

const char* DevicePowerStateName(UINT32 state)
{
    return state < sizeof(kDevicePowerStateNames) / sizeof(kDevicePowerStateNames[0])
               ? kDevicePowerStateNames[state]
               : "unknown";
}

// The start and sleep reason of a transition, from the system power action.
static UINT32 _PowerActionToReason(UINT32 action)
{
    // Used both on leaving D0 and on coming back, so the logic sees the same set of reasons for
    // its stop and its restart. No system action means that the device alone went idle while the
    // system kept running.
    switch (action) {
    case PowerActionNone:
        return SLEEP_REASON_S0_IDLE;
    case PowerActionSleep:
        return SLEEP_REASON_SLEEP;
    case PowerActionHibernate:
        return SLEEP_REASON_HIBERNATE;
    case PowerActionShutdown:
    case PowerActionShutdownOff:
        return SLEEP_REASON_SHUTDOWN;
    case PowerActionShutdownReset:
        return SLEEP_REASON_RESTART;
    default:
        // Takes in the actions without a case of their own; a warm eject, for instance, is handled
        // as sleep.
        LOG_PRINT(LOG_LEVEL_WARN, "powerAction: %d, see it as system sleep", static_cast<int>(action));
        return SLEEP_REASON_SLEEP;
    }
}

static BOOL _IsUsbHardwareId(const WCHAR* id, size_t characters)
{
    static const char kPrefix[] = "usb\\";
    // Shorter ids cannot hold the four-character prefix, and the loop below would read past their
    // end.
    if (characters < 4) return FALSE;
    for (size_t i = 0; i < 4; ++i) {
        WCHAR c = id[i];
        // Folds ASCII capitals only, which is enough for the prefix. The backslash is compared
        // too, so an id that starts with USBSTOR fails at its fourth character.
        if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
        if (c != static_cast<WCHAR>(kPrefix[i])) return FALSE;
    }
    return TRUE;
}

static void _StartInitThread(DEVICE_CONTEXT* context)
{
    std::lock_guard<std::mutex> guard(gInitThreadLock);
    // A start request made while a thread is running is dropped; that thread goes on to start the
    // logic itself.
    if (context->initThread != nullptr) return;
    context->initThread = ThreadCreate(InitThread, context);
    if (context->initThread == nullptr) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

static BOOL _InitThreadRunning(DEVICE_CONTEXT* context)
{
    std::lock_guard<std::mutex> guard(gInitThreadLock);
    return context->initThread != nullptr ? TRUE : FALSE;
}

// The end of a start-up thread: its record becomes the finished one.
static void _InitThreadFinished(DEVICE_CONTEXT* context)
{
    std::lock_guard<std::mutex> guard(gInitThreadLock);
    // This runs on the thread that is ending, so it does not free its own record. It frees the one
    // left by the run before, and its own waits for the next run or for EvtDeviceReleaseHardware.
    if (context->finishedInitThread != nullptr) ThreadFree(context->finishedInitThread);
    context->finishedInitThread = context->initThread;
    context->initThread = nullptr;
}

// Called by a loader with the record that _InitThreadLoadAndStart keeps on its stack, so a loader
// must report before its Load returns and must not keep the pointer.
void DevLoaderNotify(DevLoaderStatus* status, PVOID context)
{
    auto* record = static_cast<DevLoaderNotifyRecord*>(context);
    if (!CheckPointers(2, status, record) || record->deviceContext == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    // Copied, because the loader's status may be a local variable, as it is in the placeholder
    // loader.
    record->status = *status;
    // Requests waiting in the queue go on as soon as a logic exists, and get the default answers
    // after a failed load.
    if (DEV_LOADER_STATUS_FAILED(status->status))
        ResetEvent(record->deviceContext->logicReadyEvent);
    else if (DevLoaderContext.logicContext != nullptr)
        SetEvent(record->deviceContext->logicReadyEvent);
}

// Loads the stack when none exists, then starts the logic.
static void _InitThreadLoadAndStart(DEVICE_CONTEXT* context)
{
    // A stack kept through the last D0 exit is used again, and only the start below is repeated.
    if (DevLoaderContext.logicContext == nullptr) {
        // The status begins at zero, which lets a loader that reports nothing reach the check for
        // a logic further down.
        DevLoaderNotifyRecord record = {context, {0, 0, 0}};
        gDevLoader->Load(&gDevLoaderEnv, DevLoaderNotify, &record);
        if (DEV_LOADER_STATUS_FAILED(record.status.status)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "load failed");
            return;
        }
        if (record.status.reenum != 0) {
            // The device is about to leave and come back, so the logic is not started; the event
            // lets whoever waits for a stop go on.
            SetEvent(context->stopEvent);
            LOG_PRINT(LOG_LEVEL_INFO, "device reenum...");
            return;
        }
    }
    // A load that reported nothing (or no failure) without building a logic has nothing to start.
    LogicContext* logic = DevLoaderContext.logicContext;
    if (logic == nullptr || DevLoaderContext.logicInterf == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    // The three u32 of the start-reason record, in an aligned copy of the packed context.
    UINT32 reason[3] = {context->firstStart, context->enclavePowerLost, context->resumeReason};
    // The logic gets the array itself and may change it, so all three values are copied back into
    // the context afterwards, even when the start fails.
    const BOOL started = DevLoaderContext.logicInterf->Start(logic, reason);
    context->firstStart = reason[0];
    context->enclavePowerLost = reason[1];
    context->resumeReason = reason[2];
    if (started)
        SetEvent(initDoneEvent);
    else
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

// The start-up thread: builds the stack once (later runs only start the logic again). Its record
// is stored under gInitThreadLock before it can reach the end, so the end always clears it.
DWORD InitThread(LPVOID parameter)
{
    auto* context = static_cast<DEVICE_CONTEXT*>(parameter);
    LOG_PRINT(LOG_LEVEL_INFO, "##############################InitThread start##############################");
    const DynamicConfig* config = GetDynamicConfig(0);
    // With this setting on, the start is held up for 999 rounds of 2 seconds, about 33 minutes.
    // ContextCleanup waits for this thread, so a removal in that time waits as long.
    if (config != nullptr && config->DebugMe != 0) {
        for (int i = 0; i < 999; ++i) {
            LOG_PRINT(LOG_LEVEL_ALERT, "debug me");
            Sleep(2000);
        }
    }
    if (context == nullptr)
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
    else if (gDevLoaderEnv.primaryTarget == nullptr || gDevLoaderEnv.commandTarget == nullptr)
        LOG_PRINT(LOG_LEVEL_ERROR, "device not ready");
    else
        _InitThreadLoadAndStart(context);
    // The record is released before the closing line, so a D0 entry that follows the line always
    // finds no thread recorded and starts a new one.
    if (context != nullptr) _InitThreadFinished(context);
    LOG_PRINT(LOG_LEVEL_INFO, "##############################InitThread end##############################");
    return 0;
}

// Tells the running MCU the driver's state; reached only with the power-on-image switch on.
static BOOL _McuSetDrvState(UINT8 state)
{
    // All three are needed: the table, its optional SetDrvState entry, and a context that
    // DevLoaderTakeMcu has not yet taken away.
    const McuInterf* interf = DevLoaderContext.mcuInterf;
    if (interf == nullptr || interf->SetDrvState == nullptr || DevLoaderContext.mcuContext == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return interf->SetDrvState(static_cast<McuContext*>(DevLoaderContext.mcuContext), state);
}

static void _UnregisterPwrSetNotify()
{
    // Query-remove, surprise removal and hardware release all come here, so one removal can ask
    // for the unregistration more than once. A failure is only logged.
    if (!gEnviroment.powerSettingNotify) return;
    if (PwrSetNotifyUnregister() != 0) LOG_PRINT(LOG_LEVEL_ERROR, "unregister UnRegisterPwrSetNotify faild!");
}

static void _CloseEvent(HANDLE* event)
{
    // The handle is set to NULL after closing, so a repeated close does nothing and CreateDevice
    // can tell that initDoneEvent must be made anew.
    if (*event != nullptr && *event != INVALID_HANDLE_VALUE) CloseHandle(*event);
    *event = nullptr;
}

BOOL IsSystemSupportModernStanby()
{
    SYSTEM_POWER_CAPABILITIES capabilities;
    std::memset(&capabilities, 0, sizeof(capabilities));
    const NTSTATUS status =
        CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &capabilities, sizeof(capabilities));
    // A failed query counts as no Modern Standby, which leaves the queue setting at its default.
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "CallNtPowerInformation", status);
        return FALSE;
    }
    return capabilities.AoAc ? TRUE : FALSE;
}

NTSTATUS CreateDevice(PWDFDEVICE_INIT deviceInit)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");

    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDeviceD0Entry = EvtDeviceD0Entry;
    pnpPower.EvtDeviceD0Exit = EvtDeviceD0Exit;
    pnpPower.EvtDeviceD0ExitPreInterruptsDisabled = EvtDeviceD0ExitPreInterruptsDisabled;
    pnpPower.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
    pnpPower.EvtDeviceReleaseHardware = EvtDeviceReleaseHardware;
    pnpPower.EvtDeviceSurpriseRemoval = EvtDeviceSurpriseRemoval;
    pnpPower.EvtDeviceQueryRemove = EvtDeviceQueryRemove;
    pnpPower.EvtDeviceQueryStop = EvtDeviceQueryStop;
    // The callbacks go into the init structure, so they must be set before WdfDeviceCreate uses it
    // up.
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &pnpPower);

    WDF_POWER_POLICY_EVENT_CALLBACKS powerPolicy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&powerPolicy);
    powerPolicy.EvtDeviceArmWakeFromS0 = EvtDeviceWakeArmS0;
    powerPolicy.EvtDeviceDisarmWakeFromS0 = EvtDeviceWakeDisarmS0;
    powerPolicy.EvtDeviceWakeFromS0Triggered = EvtDeviceWakeTriggeredS0;
    powerPolicy.EvtDeviceArmWakeFromSx = EvtDeviceWakeArmSx;
    powerPolicy.EvtDeviceDisarmWakeFromSx = EvtDeviceWakeDisarmSx;
    powerPolicy.EvtDeviceWakeFromSxTriggered = EvtDeviceWakeTriggeredSx;
    WdfDeviceInitSetPowerPolicyEventCallbacks(deviceInit, &powerPolicy);

    if (!gEnviroment.modernStandby) WdfDeviceInitSetPowerPolicyOwnership(deviceInit, TRUE);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    // This callback closes the events, also when creation fails further down and the framework
    // deletes the device.
    attributes.EvtCleanupCallback = EvtDeviceContextCleanup;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "WdfDeviceCreate failed, status: 0x%x", status);
        return status;
    }

    // The events live as long as the device object, so that a stop and restart of the device
    // finds them valid; the device's cleanup callback closes them.
    DEVICE_CONTEXT* context = GetDeviceContext(device);
    std::memset(context, 0, sizeof(*context));
    context->device = device;
    // The events are manual-reset and start unsignalled: once set, they let every waiter through
    // until some code resets them.
    context->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    context->logicReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The event is global and may already be open, in which case it is reset so that an earlier
    // start is not taken for this device's.
    if (initDoneEvent == nullptr)
        initDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    else
        ResetEvent(initDoneEvent);
    if (context->stopEvent == nullptr || context->logicReadyEvent == nullptr || initDoneEvent == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, error: %d", "CreateEventW", static_cast<int>(GetLastError()));
        return STATUS_INSUFFICIENT_RESOURCES; // the framework deletes the device; its cleanup closes the rest
    }
    gDevLoaderEnv.device = device;

    WDF_DEVICE_STATE deviceState;
    WDF_DEVICE_STATE_INIT(&deviceState);
    deviceState.NotDisableable = WdfFalse;
    WdfDeviceSetDeviceState(device, &deviceState);

    WDF_DEVICE_PNP_CAPABILITIES pnpCapabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCapabilities);
    // Tells the system that the device may be pulled out without being stopped first.
    pnpCapabilities.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &pnpCapabilities);

    status = WdfDeviceCreateDeviceInterface(device, &kBiometricReaderInterface, nullptr);
    if (!NT_SUCCESS(status))
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfDeviceCreateDeviceInterface", status);

    gEnviroment.modernStandby = IsSystemSupportModernStanby();
    // DeviceIdle_stop refuses while powerManaged is set, so clearing it here is what allows idle
    // holds on such a system. It is settled before the queue is set up below.
    if (gEnviroment.modernStandby) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "system supports Modern Standby");
        gEnviroment.powerManaged = 0;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "PowerManaged: %d", static_cast<int>(gEnviroment.powerManaged));

    status = DIROQueueInitialize(device);
    if (!NT_SUCCESS(status))
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "DIROQueueInitialize", status);
    else
        LOG_PRINT(LOG_LEVEL_INFO, "exit");
    // The queue's result decides whether creation succeeds; a failed interface registration has
    // only been logged.
    return status;
}

NTSTATUS EvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                  WDFCMRESLIST resourcesTranslated)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    DEVICE_CONTEXT* context = GetDeviceContext(device);
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return STATUS_INVALID_DEVICE_STATE;
    }

    const ULONG count = WdfCmResourceListGetCount(resourcesTranslated);
    LOG_PRINT(LOG_LEVEL_DEBUG, "resource count: %d", static_cast<int>(count));
    // Interrupts are counted because they help to tell the buses apart below.
    ULONG interrupts = 0;
    for (ULONG i = 0; i < count; ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptor =
            WdfCmResourceListGetDescriptor(resourcesTranslated, i);
        if (descriptor != nullptr && descriptor->Type == CmResourceTypeInterrupt) ++interrupts;
    }

    BOOL usbById = FALSE;
    WCHAR hardwareId[256];
    std::memset(hardwareId, 0, sizeof(hardwareId));
    ULONG resultLength = 0;
    NTSTATUS status = WdfDeviceQueryProperty(device, DevicePropertyHardwareID, sizeof(hardwareId), hardwareId,
                                             &resultLength);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfDeviceQueryProperty", status);
    } else {
        // The reported length is in bytes and is capped at the array's size, so the prefix test
        // never looks beyond the 256 characters.
        const size_t characters =
            (resultLength < sizeof(hardwareId) ? resultLength : sizeof(hardwareId)) / sizeof(WCHAR);
        usbById = _IsUsbHardwareId(hardwareId, characters);
    }

    // Either sign is enough for USB: the id's prefix, or no interrupt among the resources. If the
    // id could not be read, the interrupt count alone decides: none means USB, one or more means
    // SPI. USB always takes the MCU loader.
    if (usbById || interrupts == 0) {
        gEnviroment.spiBus = 0;
        gEnviroment.usbBus = 1;
        gEnviroment.mcuMode = 1;
    } else {
        // mcuMode keeps its value here, so a device on the SPI bus can still get the MCU loader;
        // the bus and the loader are chosen separately.
        gEnviroment.spiBus = 1;
        gEnviroment.usbBus = 0;
    }
    gDeviceBus = gEnviroment.usbBus ? &gUsbDeviceBus : &gSpiDeviceBus;
    const DevLoader* installed = gEnviroment.mcuMode ? gDevLoaderOps.mcuLoader : gDevLoaderOps.spiLoader;
    // The override comes first, then the installed loader, then the placeholder, so gDevLoader is
    // never NULL and is called without a test elsewhere.
    gDevLoader = gDevLoaderOverride ? gDevLoaderOverride : installed != nullptr ? installed : &gNoDevLoader;

    if (gEnviroment.powerSettingNotify && PwrSetNotifyRegister(context) != 0)
        LOG_PRINT(LOG_LEVEL_ERROR, "register PwrsetNotify faild!");

    // A device that starts again begins without the remnants of its last start: nothing is being
    // torn down, and no logic is loaded yet.
    context->queryRemoved = 0;
    ResetEvent(context->stopEvent);
    ResetEvent(context->logicReadyEvent);

    if (gEnviroment.modernStandby && DeviceIdle_malloc(&context->deviceIdle) != 0)
        LOG_PRINT(LOG_LEVEL_ERROR, "DeviceIdle_malloc faild");

    // Called after the bus, the loader and the events are settled; its status alone decides
    // whether the device starts.
    status = gDeviceBus->PrepareHardware(device, resourcesRaw, resourcesTranslated);
    if (!NT_SUCCESS(status)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return status;
}

NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated)
{
    DEVICE_CONTEXT* context = GetDeviceContext(device);
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return STATUS_UNSUCCESSFUL;
    }
    // The sources of new work are shut off before anything is freed: this notification could
    // otherwise start another start-up thread while the stack is being taken down.
    if (context->aesmNotification != nullptr) {
        UnregisterServiceChangeNotification(context->aesmNotification);
        context->aesmNotification = nullptr;
    }
    _UnregisterPwrSetNotify();
    if (gEnviroment.modernStandby && context->deviceIdle != nullptr) DeviceIdle_free(&context->deviceIdle);
    // The enclave is destroyed before ContextCleanup, which frees the SGX library.
    DestroyDiroEnclave();
    ContextCleanup(device);
    {
        // ContextCleanup has waited for the start-up thread, so the record it left can be freed
        // now.
        std::lock_guard<std::mutex> guard(gInitThreadLock);
        if (context->finishedInitThread != nullptr) {
            ThreadFree(context->finishedInitThread);
            context->finishedInitThread = nullptr;
        }
    }
    return gDeviceBus->ReleaseHardware(device, resourcesTranslated);
}

NTSTATUS EvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState)
{
    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(device);
    LOG_PRINT(LOG_LEVEL_INFO, "System power state: %s, previous device power state: %s",
              PowerActionName(action), DevicePowerStateName(previousState));
    // These flags describe the power state to code outside the callbacks; powerCallbackRunning
    // stays 1 until this function is about to return.
    gEnviroment.outOfD0 = 0;
    gEnviroment.powerCallbackRunning = 1;
    gEnviroment.usbFailurePending = 0;

    NTSTATUS status = STATUS_SUCCESS;
    DEVICE_CONTEXT* context = GetDeviceContext(device);
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        // The last D0 exit stopped this target. If it cannot be started again, no start-up thread
        // is created and the entry fails.
        status = WdfIoTargetStart(gDevLoaderEnv.primaryTarget);
        if (!NT_SUCCESS(status)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "WdfIoTargetStart Failed: %x", status);
        } else {
            context->firstStart = 0;
            context->enclavePowerLost = 0;
            context->resumeReason = START_REASON_STARTUP;
            // An existing logic means that the stack outlived the last D0 exit, so this is a
            // resume. After hibernation, for example, the logic gets SLEEP_REASON_HIBERNATE as its
            // resume reason.
            if (DevLoaderContext.logicContext != nullptr) {
                context->resumeReason = _PowerActionToReason(action);
                if (action == PowerActionNone) LOG_PRINT(LOG_LEVEL_INFO, "resume from s0 idle");
            } else {
                LOG_PRINT(LOG_LEVEL_INFO, "device start up");
                context->firstStart = 1;
                context->resumeReason = START_REASON_STARTUP;
            }
            // A missing enclave does not fail the D0 entry: the thread is started regardless, and
            // when the SGX service was merely not running, _AESMDetection tries again later.
            if (!StartupEnclave(context, &context->enclavePowerLost))
                LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            // Loading and starting run on a thread of their own, so the power transition does not
            // wait for the sensor.
            _StartInitThread(context);
        }
    }
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    gEnviroment.powerCallbackRunning = 0;
    return status;
}

NTSTATUS EvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState)
{
    (void)device;
    (void)targetState;
    // Nothing is left to do here; EvtDeviceD0ExitPreInterruptsDisabled has already stopped the
    // logic, while interrupts still worked.
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState)
{
    gEnviroment.powerCallbackRunning = 1;
    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(device);
    LOG_PRINT(LOG_LEVEL_INFO, "System power state: %s, device power state: %s", PowerActionName(action),
              DevicePowerStateName(targetState));

    DEVICE_CONTEXT* context = GetDeviceContext(device);
    if (context != nullptr) {
        context->sleepReason = _PowerActionToReason(action);
        if (action == PowerActionNone) LOG_PRINT(LOG_LEVEL_INFO, "enter s0 idle");
        // Going idle in S0 leaves the event set, because the system keeps running; only a real
        // sleep makes waiters wait for the next start.
        if (action == PowerActionSleep || action == PowerActionHibernate) ResetEvent(initDoneEvent);

        LogicContext* logic = DevLoaderContext.logicContext;
        if (logic != nullptr) {
            const LogicInterf* interf = DevLoaderContext.logicInterf;
            // A start may still be under way on the start-up thread. It gets up to 10,000 ms to
            // finish, and then the logic is stopped whatever the wait brought.
            if (interf->IsStarted(logic) == 0) {
                LOG_PRINT(LOG_LEVEL_DEBUG, "waitting for logic starting to complete...");
                interf->WaitForStartEvent(logic, 10000);
            }
            // Sent before the logic and the I/O target are stopped, as it still has to reach the
            // MCU. It happens only when a query-remove came first.
            if (gEnviroment.powerOnImage && context->queryRemoved && !_McuSetDrvState(0))
                LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            interf->Stop(logic, &context->sleepReason);
        } else {
            LOG_PRINT(LOG_LEVEL_WARN, "logic layer not ready");
        }
    } else {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
    }

    // Follows the logic's stop, which may still need the device; requests left on the target are
    // cancelled.
    WdfIoTargetStop(gDevLoaderEnv.primaryTarget, WdfIoTargetCancelSentIo);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    // Set only after the logic and the target have stopped. EvtDeviceQueryRemove and
    // _AESMDetection read it to decide whether the device must be activated first.
    gEnviroment.outOfD0 = 1;
    gEnviroment.powerCallbackRunning = 0;
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceWakeArmS0(WDFDEVICE device)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(device);
    LOG_PRINT(LOG_LEVEL_INFO, "System power state: %s", PowerActionName(action));
    // Hibernation is no idle state, so the logic is not told to enter one; the D0 exit stops it.
    if (action == PowerActionHibernate) return STATUS_SUCCESS;

    gEnviroment.powerCallbackRunning = 1;
    DEVICE_CONTEXT* context = GetDeviceContext(device);
    if (context != nullptr) context->sleepReason = SLEEP_REASON_S0_IDLE;
    LogicContext* logic = DevLoaderContext.logicContext;
    // The framework arms the wake-up while the device is still in D0, so the logic can still talk
    // to it here.
    if (logic != nullptr && context != nullptr)
        DevLoaderContext.logicInterf->EnterIdleS0(logic, &context->sleepReason);
    else
        LOG_PRINT(LOG_LEVEL_WARN, "logic layer not ready");
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    gEnviroment.powerCallbackRunning = 0;
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceWakeArmSx(WDFDEVICE device)
{
    (void)device;
    // Nothing is prepared for waking from system sleep; success lets the transition go on.
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    return STATUS_SUCCESS;
}

void EvtDeviceWakeDisarmS0(WDFDEVICE device)
{
    (void)device;
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
}

void EvtDeviceWakeDisarmSx(WDFDEVICE device)
{
    (void)device;
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
}

void EvtDeviceWakeTriggeredS0(WDFDEVICE device)
{
    (void)device;
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
}

void EvtDeviceWakeTriggeredSx(WDFDEVICE device)
{
    (void)device;
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
}

void EvtDeviceSurpriseRemoval(WDFDEVICE device)
{
    (void)device;
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // Only the display notification is dropped here; the stack is freed later, in
    // EvtDeviceReleaseHardware.
    _UnregisterPwrSetNotify();
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

NTSTATUS EvtDeviceQueryRemove(WDFDEVICE device)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    DEVICE_CONTEXT* context = GetDeviceContext(device);
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid device state");
        // Even a missing context does not hold up the removal; this callback agrees in every case.
        return STATUS_SUCCESS;
    }
    if (gEnviroment.powerOnImage && DevLoaderContext.mcuContext != nullptr) {
        // A device that has gone idle is activated first, so that another D0 exit follows, and
        // that exit finds queryRemoved set and sends the MCU its state.
        if (!gEnviroment.modernStandby && gEnviroment.outOfD0) ActivateDevice(device, TRUE);
        // Stays set until the next EvtDevicePrepareHardware.
        context->queryRemoved = 1;
    }
    _UnregisterPwrSetNotify();
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceQueryStop(WDFDEVICE device)
{
    (void)device;
    return STATUS_SUCCESS;
}

void EvtDeviceContextCleanup(WDFOBJECT object)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    DEVICE_CONTEXT* context = GetDeviceContext(object);
    if (context != nullptr) {
        _CloseEvent(&context->logicReadyEvent);
        _CloseEvent(&context->stopEvent);
        // The event is global but closed with the device; the NULL left behind makes the next
        // CreateDevice open a new one.
        _CloseEvent(&initDoneEvent);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

void ContextCleanup(WDFDEVICE device)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    DEVICE_CONTEXT* context = GetDeviceContext(device);
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // The screen state has to be read now, because Unload frees the logic that knows it. It is
    // used only at the end, to decide on the log flush.
    BOOL screenOff = FALSE;
    LogicContext* logic = DevLoaderContext.logicContext;
    if (logic != nullptr) {
        if (gDevLoaderOps.LogicIsScreenOff != nullptr && gDevLoaderOps.LogicIsScreenOff(logic)) {
            screenOff = TRUE;
            LOG_PRINT(LOG_LEVEL_DEBUG, "Screen Off");
        }
    } else {
        LOG_PRINT(LOG_LEVEL_WARN, "logicContext is NULL!");
    }

    // Set before the wait below, so that work watching the event can end and let the start-up
    // thread finish.
    SetEvent(context->stopEvent);

    // The objects must not be freed under a start-up thread that still uses them: after the
    // usual 3,000 ms the wait goes on until the thread has ended.
    int polls = 0;
    for (; polls < 300 && _InitThreadRunning(context); ++polls)
        Sleep(10);
    if (_InitThreadRunning(context)) {
        // Logged once, when the first 300 polls of 10 ms are used up; the loop after it has no
        // limit.
        LOG_PRINT(LOG_LEVEL_WARN, "initthread still alive");
        while (_InitThreadRunning(context))
            Sleep(10);
    }

    // The stack goes before the SGX library, so the library is still there while the logic, MCU
    // and chip are freed.
    gDevLoader->Unload();
    FreeSgxLibaray();
    ResetEvent(context->logicReadyEvent); // the stack is gone
    ChainDestroy();
    MessengerDestroy();
    // With the screen off, the flush is skipped.
    if (!screenOff) LogFlush();
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

// Makes sure that an enclave exists and reports through powerLost whether the old one was gone.
// TRUE means that it survived or was built again; FALSE leaves the caller to go on without one.
BOOL StartupEnclave(DEVICE_CONTEXT* context, UINT32* powerLost)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, powerLost)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    BOOL result = FALSE;
    // The flag is set only after a successful load, so a failed one is tried again at the next D0
    // entry.
    if (context->sgxLibraryLoaded == 0) {
        if (LoadSGXLibrary() != 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            LOG_PRINT(LOG_LEVEL_TRACE, "exit");
            return FALSE;
        }
        context->sgxLibraryLoaded = 1;
    }
    *powerLost = IsSgxPowerLost();
    if (*powerLost == 0) {
        result = TRUE;
    } else {
        // The remains of the lost enclave are cleared away before a new one is created, and the
        // event is reset because the logic has to start again on the new enclave.
        DestroyDiroEnclave();
        ResetEvent(initDoneEvent);
        const UINT32 status = CreateDiroEnclave();
        if (status == 0) {
            result = TRUE;
        } else if (status == SGX_ERROR_SERVICE_UNAVAILABLE) {
            // An earlier registration is dropped first, so the context holds at most one and none
            // is lost when the pointer is overwritten.
            if (context->aesmNotification != nullptr) {
                UnregisterServiceChangeNotification(context->aesmNotification);
                context->aesmNotification = nullptr;
            }
            // The service that SGX needs is not running yet. The function still returns FALSE;
            // once the service runs, _AESMDetection takes over.
            context->aesmNotification = RegisterServiceChangeNotification(
                u"AESMService", SERVICE_NOTIFY_RUNNING, _AESMDetection, context);
            if (context->aesmNotification == nullptr) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        }
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

static void _AESMDetection(PVOID parameter)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    auto* notify = static_cast<SERVICE_NOTIFYW*>(parameter);
    if (notify == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    // This is the device context that StartupEnclave passed when it registered.
    auto* context = static_cast<DEVICE_CONTEXT*>(notify->pContext);
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invaild param!");
    } else if (gEnviroment.outOfD0) {
        // Outside D0 the device is only activated; the D0 entry that follows runs StartupEnclave
        // and starts the thread itself.
        ActivateDevice(context->device, TRUE);
    } else {
        // In D0 no further entry is due, so the enclave is created here and the start-up thread
        // run again. It loads the stack if there is none, or just starts the logic.
        const UINT32 status = CreateDiroEnclave();
        if (status != 0)
            LOG_PRINT(LOG_LEVEL_ERROR, "sgx create failed!!!!!");
        else
            _StartInitThread(context);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

// A NULL buffer pointer skips that half, so a caller asks only for what it needs; with both NULL
// the result is success. On failure the values of the failed half stay untouched, so callers
// preset them.
NTSTATUS GetIoRequestParams(WDFREQUEST request, void** inputBuffer, size_t* inputLength, void** outputBuffer,
                            size_t* outputLength)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (inputBuffer != nullptr) {
        WDFMEMORY memory = nullptr;
        status = WdfRequestRetrieveInputMemory(request, &memory);
        if (!NT_SUCCESS(status)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "WdfRequestRetrieveInputMemory failed, status = 0x%x", status);
            // A failed input ends the call at once, and the output is not looked at.
            return status;
        }
        size_t length = 0;
        *inputBuffer = WdfMemoryGetBuffer(memory, &length);
        if (inputLength != nullptr) *inputLength = length;
    }
    if (outputBuffer != nullptr) {
        WDFMEMORY memory = nullptr;
        status = WdfRequestRetrieveOutputMemory(request, &memory);
        if (!NT_SUCCESS(status)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "WdfRequestRetrieveOutputMemory failed, status = 0x%x", status);
        } else {
            size_t length = 0;
            *outputBuffer = WdfMemoryGetBuffer(memory, &length);
            if (outputLength != nullptr) *outputLength = length;
        }
    }
    return status;
}

// Returns no status, so a caller can recognise a failure only by its own preset values being
// unchanged. Unlike GetIoRequestParams, it still tries the output after the input has failed.
void GetIoRequestParamsNoLog(WDFREQUEST request, void** inputBuffer, size_t* inputLength, void** outputBuffer,
                             size_t* outputLength)
{
    if (inputBuffer != nullptr) {
        WDFMEMORY memory = nullptr;
        if (NT_SUCCESS(WdfRequestRetrieveInputMemory(request, &memory))) {
            size_t length = 0;
            *inputBuffer = WdfMemoryGetBuffer(memory, &length);
            if (inputLength != nullptr) *inputLength = length;
        }
    }
    if (outputBuffer != nullptr) {
        WDFMEMORY memory = nullptr;
        if (NT_SUCCESS(WdfRequestRetrieveOutputMemory(request, &memory))) {
            size_t length = 0;
            *outputBuffer = WdfMemoryGetBuffer(memory, &length);
            if (outputLength != nullptr) *outputLength = length;
        }
    }
}
