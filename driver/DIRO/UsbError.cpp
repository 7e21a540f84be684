// USB error recovery: the worker that resets the port and restarts the pipes after failed reads,
// its flags and events, and the write gate.
#include "driver/DIRO/UsbError.h"

#include <atomic>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Log.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"

#define USB_ERROR_RESTART_WAIT_MS 1000u
#define USB_ERROR_STOP_WAIT_MS 2000u
#define USB_ERROR_RESET_DELAY_MS 15u

DEVICE_CONTEXT* gUsbErrorDeviceContext = nullptr;

// The flags are plain fields that other threads write; the events carry the hand-over.
static UINT8 _Active(const DEVICE_CONTEXT* context)
{
    return std::atomic_ref(const_cast<UINT8&>(context->usbErrorActive)).load(std::memory_order_acquire);
}

static void _SetActive(DEVICE_CONTEXT* context, UINT8 value)
{
    std::atomic_ref(context->usbErrorActive).store(value, std::memory_order_release);
}

static HANDLE _WorkerHandle(DEVICE_CONTEXT* context)
{
    return std::atomic_ref(context->usbErrorThread).load(std::memory_order_acquire);
}

static BOOL _SwitchOn()
{
    const DynamicConfig* config = GetDynamicConfig(0);
    return config != nullptr && config->UsbErrorSwitch != 0;
}

BOOL USBErrorInit(DEVICE_CONTEXT* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (!_SwitchOn()) {
        std::atomic_ref(gUsbErrorDeviceContext).store(nullptr, std::memory_order_release);
        LOG_PRINT(LOG_LEVEL_WARN, "Not support usb error process.");
        return TRUE;
    }
    context->usbErrorThread = INVALID_HANDLE_VALUE;
    context->readFailedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    context->pipeRestartEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    _SetActive(context, 1);
    std::atomic_ref(gUsbErrorDeviceContext).store(context, std::memory_order_release);
    return TRUE;
}

BOOL USBErrorRelease(DEVICE_CONTEXT* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (std::atomic_ref(gUsbErrorDeviceContext).load(std::memory_order_acquire) == nullptr) return TRUE;
    StopESDWorkRunMonitoring(context);
    HANDLE readFailed = context->readFailedEvent;
    HANDLE restart = context->pipeRestartEvent;
    context->readFailedEvent = nullptr;
    context->pipeRestartEvent = nullptr;
    // A worker that did not end within its time is left to end by itself: it reads the cleared
    // fields, so it signals neither event again, and both are closed now rather than left open.
    if (readFailed != nullptr) CloseHandle(readFailed);
    if (restart != nullptr) CloseHandle(restart);
    std::atomic_ref(gUsbErrorDeviceContext).store(nullptr, std::memory_order_release);
    return TRUE;
}

BOOL USBErrorEvtReadFailedProcess()
{
    DEVICE_CONTEXT* context = std::atomic_ref(gUsbErrorDeviceContext).load(std::memory_order_acquire);
    if (context == nullptr || !_SwitchOn() || _Active(context) != 1) return TRUE;
    if (_WorkerHandle(context) == INVALID_HANDLE_VALUE) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "Start USB error work run thread.");
        if (!StartESDWorkRunMonitoring(context)) return TRUE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "Set USB read failed handle");
    // A restart signalled earlier that no writer took must not let a writer through this failure
    // before its own restart.
    if (context->pipeRestartEvent != nullptr) ResetEvent(context->pipeRestartEvent);
    if (context->readFailedEvent != nullptr) SetEvent(context->readFailedEvent);
    return TRUE;
}

BOOL USBErrorSendData()
{
    DEVICE_CONTEXT* context = std::atomic_ref(gUsbErrorDeviceContext).load(std::memory_order_acquire);
    if (context == nullptr) return TRUE;
    if (!_SwitchOn()) return TRUE;
    if (_Active(context) == 0) return TRUE;
    if (std::atomic_ref(gEnviroment.usbFailurePending).load(std::memory_order_acquire) == 0) return TRUE;

    LOG_PRINT(LOG_LEVEL_DEBUG, "USB error, wait pipe restart.");
    HANDLE restart = context->pipeRestartEvent;
    if (restart != nullptr && WaitForSingleObject(restart, USB_ERROR_RESTART_WAIT_MS) == WAIT_OBJECT_0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "Wait pipe restart success.");
        return TRUE;
    }
    // Each restart releases one waiting writer; another writer that waited for the same restart
    // finds the failure cleared and goes on too.
    if (std::atomic_ref(gEnviroment.usbFailurePending).load(std::memory_order_acquire) == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "Wait pipe restart success.");
        return TRUE;
    }
    LOG_PRINT(LOG_LEVEL_ERROR, "Wait pipe restart timeout.");
    return FALSE;
}

BOOL USBErrorResetFlag()
{
    DEVICE_CONTEXT* context = std::atomic_ref(gUsbErrorDeviceContext).load(std::memory_order_acquire);
    if (context != nullptr) _SetActive(context, 0);
    return TRUE;
}

// The worker: one port reset and pipe restart for each signalled read failure.
static DWORD WINAPI deviceESDReport(LPVOID parameter)
{
    DEVICE_CONTEXT* context = static_cast<DEVICE_CONTEXT*>(parameter);
    while (_Active(context) == 1) {
        HANDLE readFailed = context->readFailedEvent;
        if (readFailed == nullptr || WaitForSingleObject(readFailed, INFINITE) != WAIT_OBJECT_0) break;
        LOG_PRINT(LOG_LEVEL_DEBUG, "handle usb error again");
        if (_Active(context) == 0) break;
        Sleep(USB_ERROR_RESET_DELAY_MS);
        if (ResetUsbPort(context->device)) {
            std::atomic_ref(gEnviroment.usbFailurePending).store(0u, std::memory_order_release);
            if (context->pipeRestartEvent != nullptr) SetEvent(context->pipeRestartEvent);
        }
    }
    return 0;
}

BOOL StartESDWorkRunMonitoring(DEVICE_CONTEXT* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // The layer starts threads running; the worker reads its handle never, so storing the handle
    // after the start is the same as creating it suspended and resuming it.
    HANDLE thread = CreateThread(nullptr, 0, deviceESDReport, context, 0, nullptr);
    if (thread == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, error: %d", "CreateThread", static_cast<int>(GetLastError()));
        return FALSE;
    }
    std::atomic_ref(context->usbErrorThread).store(thread, std::memory_order_release);
    return TRUE;
}

BOOL StopESDWorkRunMonitoring(DEVICE_CONTEXT* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    HANDLE thread = _WorkerHandle(context);
    if (thread == INVALID_HANDLE_VALUE || thread == nullptr) return TRUE;
    _SetActive(context, 0);
    if (context->readFailedEvent != nullptr) SetEvent(context->readFailedEvent);
    const DWORD waited = WaitForSingleObject(thread, USB_ERROR_STOP_WAIT_MS);
    CloseHandle(thread);
    std::atomic_ref(context->usbErrorThread).store(INVALID_HANDLE_VALUE, std::memory_order_release);
    if (waited != WAIT_OBJECT_0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "USB error worker did not end within %u ms", USB_ERROR_STOP_WAIT_MS);
        return FALSE;
    }
    return TRUE;
}

static WDFIOTARGET _PipeTarget(WDFUSBPIPE pipe)
{
    return pipe != nullptr ? WdfUsbTargetPipeGetIoTarget(pipe) : nullptr;
}

BOOL ResetUsbPort(WDFDEVICE device)
{
    (void)device;
    const WDFIOTARGET in = _PipeTarget(gDevLoaderEnv.readPipe);
    const WDFIOTARGET out = _PipeTarget(gDevLoaderEnv.writePipe);
    if (in != nullptr) WdfIoTargetStop(in, WdfIoTargetCancelSentIo);
    if (out != nullptr) WdfIoTargetStop(out, WdfIoTargetCancelSentIo);

    const NTSTATUS status = WdfUsbTargetDeviceResetPortSynchronously(gDevLoaderEnv.usbDevice);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "****Reset Port Failed status:0x%x****", status);
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "Reset Port ok");

    if (in != nullptr) {
        if (!NT_SUCCESS(WdfIoTargetStart(in))) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "Start UsbReadPipe failed");
            WdfIoTargetStop(in, WdfIoTargetCancelSentIo);
            return FALSE;
        }
        LOG_PRINT(LOG_LEVEL_DEBUG, "Start UsbReadPipe ok");
    }
    if (out != nullptr) {
        if (!NT_SUCCESS(WdfIoTargetStart(out))) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "Start UsbWritePipe failed");
            WdfIoTargetStop(out, WdfIoTargetCancelSentIo);
            return FALSE;
        }
        LOG_PRINT(LOG_LEVEL_DEBUG, "Start UsbWritePipe ok");
    }
    return TRUE;
}
