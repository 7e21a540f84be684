// The framework device: its context, the driver-wide switches and flags, and the Plug and Play
// and power callbacks.
#pragma once

#include "driver/Common/SvcChangeNotification.h"
#include "driver/Common/ThreadGroup.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/DIRO/DevPwrIdle.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

// Why the device starts (resumeReason).
enum StartReason : UINT32 {
    START_REASON_STARTUP = 0,
    START_REASON_RESUME_S0_IDLE = 1,
    START_REASON_SLEEP = 2,
    START_REASON_HIBERNATE = 3,
    START_REASON_SHUTDOWN = 4,
    START_REASON_RESTART = 5,
};

// Why the device stops (sleepReason); 0 while none is known.
enum SleepReason : UINT32 {
    SLEEP_REASON_NONE = 0,
    SLEEP_REASON_S0_IDLE = 1,
    SLEEP_REASON_SLEEP = 2,
    SLEEP_REASON_HIBERNATE = 3,
    SLEEP_REASON_SHUTDOWN = 4,
    SLEEP_REASON_RESTART = 5,
};

#pragma pack(push, 1)
struct DEVICE_CONTEXT {
    WDFDEVICE device;
    HANDLE stopEvent;           // manual reset; ends the queue's wait for the logic
    Thread* initThread;         // the running start-up thread, NULL when none runs
    Thread* finishedInitThread; // the start-up thread that ended last
    // The start-reason record the logic's Start receives: these three u32 in this order.
    UINT32 firstStart;       // 1 when the last D0 entry found no logic
    UINT32 enclavePowerLost; // the enclave probe's answer at the last D0 entry
    UINT32 resumeReason;     // StartReason of the last D0 entry
    UINT32 sleepReason;      // SleepReason of the last power-down
    SvcChangeNotification* aesmNotification;
    HANDLE logicReadyEvent; // manual reset; set while a loaded logic is in place
    DeviceIdle deviceIdle;  // only under Modern Standby
    UINT32 sgxLibraryLoaded;
    UINT32 queryRemoved;
    HANDLE usbErrorThread;
    UINT8 usbErrorActive;
    HANDLE readFailedEvent;
    HANDLE pipeRestartEvent;
};
#pragma pack(pop)
static_assert(sizeof(DEVICE_CONTEXT) == 105);
static_assert(offsetof(DEVICE_CONTEXT, firstStart) == 32);
static_assert(offsetof(DEVICE_CONTEXT, sleepReason) == 44);
static_assert(offsetof(DEVICE_CONTEXT, aesmNotification) == 48);
static_assert(offsetof(DEVICE_CONTEXT, sgxLibraryLoaded) == 72);
static_assert(offsetof(DEVICE_CONTEXT, usbErrorActive) == 88);
static_assert(offsetof(DEVICE_CONTEXT, pipeRestartEvent) == 97);

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, GetDeviceContext)

// Manual reset; set when the logic's Start succeeded, reset for sleep and hibernation.
extern HANDLE initDoneEvent;

// The bus layer chosen at prepare-hardware.
struct DeviceBus {
    PFN_WDF_DEVICE_PREPARE_HARDWARE PrepareHardware; // (device, raw resources, translated resources)
    PFN_WDF_DEVICE_RELEASE_HARDWARE ReleaseHardware; // (device, translated resources)
};
// The two instances are not const so that tests can put a bus of their own in.
extern DeviceBus gUsbDeviceBus;
extern DeviceBus gSpiDeviceBus;
extern const DeviceBus* gDeviceBus;
extern const DevLoader* gDevLoader;
// Tests: when set, prepare-hardware takes this loader instead of the MCU or SPI loader.
extern const DevLoader* gDevLoaderOverride;

// The context record the start-up thread hands to Load: the device context, then the thread's
// copy of the last status.
struct DevLoaderNotifyRecord {
    DEVICE_CONTEXT* deviceContext;
    DevLoaderStatus status;
};
// The start-up thread's notification callback (context: DevLoaderNotifyRecord).
void DevLoaderNotify(DevLoaderStatus* status, PVOID context);

NTSTATUS CreateDevice(PWDFDEVICE_INIT deviceInit);
EVT_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
EVT_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
EVT_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
EVT_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
EVT_WDF_DEVICE_ARM_WAKE_FROM_S0 EvtDeviceWakeArmS0;
EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0 EvtDeviceWakeDisarmS0;
EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED EvtDeviceWakeTriggeredS0;
EVT_WDF_DEVICE_ARM_WAKE_FROM_SX EvtDeviceWakeArmSx;
EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX EvtDeviceWakeDisarmSx;
EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED EvtDeviceWakeTriggeredSx;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDeviceContextCleanup;

void ContextCleanup(WDFDEVICE device);
BOOL StartupEnclave(DEVICE_CONTEXT* context, UINT32* powerLost);
BOOL IsSystemSupportModernStanby();
const char* PowerActionName(UINT32 action);
const char* DevicePowerStateName(UINT32 state);

// The start-up thread (its argument is the DEVICE_CONTEXT) and its progress callback.
DWORD InitThread(LPVOID context);

// Fetches the buffers the caller asks for (a NULL buffer pointer: not wanted); the status of the
// last retrieval, success when nothing was wanted.
NTSTATUS GetIoRequestParams(WDFREQUEST request, void** inputBuffer, size_t* inputLength, void** outputBuffer,
                            size_t* outputLength);
// The same without log lines, going on to the output after a failed input; a pointer whose
// retrieval failed is left as it was.
void GetIoRequestParamsNoLog(WDFREQUEST request, void** inputBuffer, size_t* inputLength, void** outputBuffer,
                             size_t* outputLength);
