// The USB bus layer: opens the device's USB target, finds its bulk pipes, configures the
// continuous reader that hands every bulk-in transfer to the MCU layer, sets up S0 idle and USB
// error recovery. An MCU enumerating in its download mode gets the IAP download instead.
#include "driver/DIRO/_DeviceUsb.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/DevPwrIdle.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Usb.h"
#include "driver/DIRO/UsbError.h"

// Start-up runs through UsbDevicePrepareHardware, which creates the USB target, reads its
// descriptor and either hands over to the IAP download or goes on to the pipes. SelectInterfaces
// must come before UsbConfigContinuousReader, because the reader attaches to the readPipe it
// stores. The steps share their handles through this one global block instead of passing them as
// arguments. Afterwards the framework drives the flow: EvtReadComplete forwards completed
// transfers to DevLoaderRecvPackage, while EvtReadersFailed turns failed reads into error
// recovery. That recovery is set up at the end of preparation and torn down in
// UsbDeviceReleaseHardware.
DevLoaderEnv gDevLoaderEnv = {};

#define USB_IAP_VENDOR_ID 0x0BDAu
#define USB_IAP_PRODUCT_ID 0x5811u

// The IAP download lies in the MCU layer, which installs it; without it a device in download
// mode fails to start.
static NTSTATUS _UpdateIap(WDFUSBDEVICE usbDevice)
{
    // The hook must be installed before the device starts; its status becomes the result of the
    // whole start-up.
    if (gDevLoaderOps.UpdateIap != nullptr) return gDevLoaderOps.UpdateIap(usbDevice);
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return STATUS_INVALID_DEVICE_STATE;
}

// A handle's low 32 bits, for the "0x%x" lines that name pipes.
static unsigned _HandleBits(const void* handle)
{
    // On a 64-bit build the upper half is dropped, so the result serves for log lines and cannot
    // be turned back into a handle.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

// The S0-idle settings of the USB bus: selective suspend with a system-managed time-out under
// Modern Standby, otherwise idle without wake; the time-out is S0IdleTimeout seconds.
static NTSTATUS _UsbEnableS0Idle(WDFDEVICE device, const DynamicConfig* config)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings;
    if (gEnviroment.modernStandby == 1) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&settings, IdleUsbSelectiveSuspend);
        // With this type the time-out below is only a hint, and the system decides when the device
        // goes idle.
        settings.IdleTimeoutType = SystemManagedIdleTimeoutWithHint;
    } else {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&settings, IdleCannotWakeFromS0);
    }
    const UINT32 seconds = config->S0IdleTimeout;
    // The framework takes milliseconds, so a setting of 10 becomes 10000. The product is 32 bits
    // wide and stays exact up to 4294967 seconds.
    settings.IdleTimeout = seconds * 1000u;
    LOG_PRINT(LOG_LEVEL_DEBUG, "s0 idle timeout: %u sec", seconds);
    const NTSTATUS status = WdfDeviceAssignS0IdleSettings(device, &settings);
    if (!NT_SUCCESS(status))
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfDeviceAssignS0IdleSettings", status);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return status;
}

NTSTATUS UsbDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                  WDFCMRESLIST resourcesTranslated)
{
    (void)resourcesRaw;
    (void)resourcesTranslated;
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    DEVICE_CONTEXT* context = GetDeviceContext(device);
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Handles of an earlier start belong to USB objects the framework deleted with that device.
    gDevLoaderEnv.usbDevice = nullptr;
    // The clearing comes before the first framework call that can fail, so a start that ends at
    // target creation leaves null handles, not stale ones.
    gDevLoaderEnv.usbInterface = nullptr;
    gDevLoaderEnv.readPipe = nullptr;
    gDevLoaderEnv.writePipe = nullptr;
    gDevLoaderEnv.primaryTarget = nullptr;
    gDevLoaderEnv.commandTarget = nullptr;

    WDFUSBDEVICE usbDevice = nullptr;
    NTSTATUS status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &usbDevice);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfUsbTargetDeviceCreate", status);
        return status;
    }
    gDevLoaderEnv.usbDevice = usbDevice;

    USB_DEVICE_DESCRIPTOR descriptor;
    std::memset(&descriptor, 0, sizeof(descriptor));
    WdfUsbTargetDeviceGetDeviceDescriptor(usbDevice, &descriptor);
    LOG_PRINT(LOG_LEVEL_DEBUG, "USB Descriptor idVendor: 0x%x idProduct:0x%x", descriptor.idVendor,
              descriptor.idProduct);

    // Both ids must match. This branch ends start-up with the update's own status: no pipes are
    // looked up here, no reader is configured and no idle settings are assigned.
    if (descriptor.idVendor == USB_IAP_VENDOR_ID && descriptor.idProduct == USB_IAP_PRODUCT_ID) {
        status = _UpdateIap(usbDevice);
        LogFlush();
        LOG_PRINT(LOG_LEVEL_INFO, "exit");
        return status;
    }

    status = SelectInterfaces(device);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return status;
    }
    status = UsbConfigContinuousReader(context);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return status;
    }

    const DynamicConfig* config = GetDynamicConfig(0);
    if (config != nullptr && config->EnableS0Idle != 0) {
        // Idling is optional: when the settings are refused, the device still starts and merely
        // logs a warning.
        if (!NT_SUCCESS(_UsbEnableS0Idle(device, config))) LOG_PRINT(LOG_LEVEL_WARN, "EnableS0Idle failed");
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "s0 idle is disabled");
    }
    if (config == nullptr || config->EnableRemoteWakeup == 0)
        LOG_PRINT(LOG_LEVEL_DEBUG, "remote wakeup is disabled");

    // Reached only once both pipes exist and the reader is configured; the earlier failures return
    // before recovery is set up.
    USBErrorInit(context);
    if (gEnviroment.modernStandby != 0) DeviceIdle_init(context->deviceIdle, device);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return STATUS_SUCCESS;
}

NTSTATUS UsbDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated)
{
    (void)resourcesTranslated;
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    // Only error recovery is undone here. The handles in gDevLoaderEnv keep their values until the
    // next UsbDevicePrepareHardware clears them.
    USBErrorRelease(GetDeviceContext(device));
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return STATUS_SUCCESS;
}

NTSTATUS SelectInterfaces(WDFDEVICE device)
{
    (void)device;
    const WDFUSBDEVICE usbDevice = gDevLoaderEnv.usbDevice;
    const UCHAR count = WdfUsbTargetDeviceGetNumInterfaces(usbDevice);
    LOG_PRINT(LOG_LEVEL_DEBUG, "usb interface count: %d", static_cast<int>(count));

    WDF_USB_INTERFACE_SETTING_PAIR* pairs = nullptr;
    // With no interfaces nothing is allocated and the loop below does not run, so the function
    // ends in the missing-pipe branch.
    if (count != 0) {
        pairs = static_cast<WDF_USB_INTERFACE_SETTING_PAIR*>(galloc0(sizeof(*pairs) * count));
        if (pairs == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, "insufficent resources");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    WDFUSBPIPE readPipe = nullptr;
    WDFUSBPIPE writePipe = nullptr;
    for (UCHAR i = 0; i < count; ++i) {
        const WDFUSBINTERFACE usbInterface = WdfUsbTargetDeviceGetInterface(usbDevice, i);
        pairs[i].UsbInterface = usbInterface;
        // Each interface is selected with its alternate setting 0.
        pairs[i].SettingIndex = 0;
        const UCHAR pipes = WdfUsbInterfaceGetNumConfiguredPipes(usbInterface);
        LOG_PRINT(LOG_LEVEL_DEBUG, "usb pipe count: %d", static_cast<int>(pipes));
        for (UCHAR j = 0; j < pipes; ++j) {
            WDF_USB_PIPE_INFORMATION info;
            WDF_USB_PIPE_INFORMATION_INIT(&info);
            const WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(usbInterface, j, &info);
            if (pipe == nullptr) continue;
            // Done before the type test, so it covers the non-bulk pipes too. Without it the
            // framework rejects reads whose length is not a multiple of the pipe's maximum packet
            // size.
            WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
            if (info.PipeType != WdfUsbPipeTypeBulk) continue;
            if (WdfUsbTargetPipeIsInEndpoint(pipe)) {
                // The last match wins: if interfaces 0 and 1 both have a bulk-in pipe, the one of
                // interface 1 is kept. usbInterface likewise follows whichever bulk pipe, in or
                // out, was seen last.
                readPipe = pipe;
                gDevLoaderEnv.readPipe = pipe;
                gDevLoaderEnv.usbInterface = usbInterface;
                LOG_PRINT(LOG_LEVEL_INFO, "readPipe, maxPackSize: %d",
                          static_cast<int>(info.MaximumPacketSize));
            } else if (WdfUsbTargetPipeIsOutEndpoint(pipe)) {
                writePipe = pipe;
                gDevLoaderEnv.writePipe = pipe;
                gDevLoaderEnv.usbInterface = usbInterface;
                LOG_PRINT(LOG_LEVEL_INFO, "writePipe, maxPackSize: %d",
                          static_cast<int>(info.MaximumPacketSize));
            }
        }
    }

    NTSTATUS status;
    // Both directions are required. The log shows 0x0 for the pipe that is missing.
    if (readPipe == nullptr || writePipe == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "readPipe or writePipe not found, readPipe:0x%x, writePipe: 0x%x",
                  _HandleBits(readPipe), _HandleBits(writePipe));
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        // Reads go to the target of the bulk-in pipe and commands to that of the bulk-out pipe, so
        // the two can be started and stopped separately.
        gDevLoaderEnv.primaryTarget = WdfUsbTargetPipeGetIoTarget(readPipe);
        gDevLoaderEnv.commandTarget = WdfUsbTargetPipeGetIoTarget(writePipe);
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, count, pairs);
        status = WdfUsbTargetDeviceSelectConfig(usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
        if (!NT_SUCCESS(status))
            LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfUsbTargetDeviceSelectConfig", status);
    }
    // The pairs are needed only during the select call, so success, a failed selection and a
    // missing pipe all meet here to free them.
    gfree(pairs);
    return status;
}

NTSTATUS UsbConfigContinuousReader(DEVICE_CONTEXT* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, EvtReadComplete, context, USB_READER_TRANSFER_LENGTH);
    // With no header or trailer, the buffer that EvtReadComplete gets starts with the first
    // received byte and needs no offset.
    config.HeaderLength = 0;
    config.TrailerLength = 0;
    // With a single outstanding read, transfers reach EvtReadComplete one after another, in the
    // order they arrived.
    config.NumPendingReads = 1;
    config.EvtUsbTargetPipeReadersFailed = EvtReadersFailed;
    const NTSTATUS status = WdfUsbTargetPipeConfigContinuousReader(gDevLoaderEnv.readPipe, &config);
    if (!NT_SUCCESS(status))
        LOG_PRINT(LOG_LEVEL_ERROR, "WdfUsbTargetPipeConfigContinuousReader Failed:%x", status);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return status;
}

void EvtReadComplete(WDFUSBPIPE pipe, WDFMEMORY buffer, size_t numBytesTransferred, WDFCONTEXT context)
{
    (void)pipe;
    (void)context;
    // An empty transfer carries nothing to parse, so it is logged and dropped; the reader itself
    // goes on.
    if (numBytesTransferred == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "NumBytesTransferred: %d", 0);
        return;
    }
    size_t capacity = 0;
    // The memory belongs to the framework's reader and is lent for this callback, so it is not
    // freed here.
    const BYTE* data = static_cast<const BYTE*>(WdfMemoryGetBuffer(buffer, &capacity));
    if (data == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    // Never more than the buffer holds.
    const size_t bytes = numBytesTransferred < capacity ? numBytesTransferred : capacity;
    const UINT32 length = static_cast<UINT32>(bytes);
    LOG_PRINT(LOG_LEVEL_DUMP, "buf size: %d", static_cast<int>(length));
    USB_DUMP("pack-in", data, length);
    // This only logs: 130 bytes leave a remainder of 2 and give a warning, 128 do not, and both
    // are passed on.
    if (length % 64 != 0) LOG_PRINT(LOG_LEVEL_WARN, "bytes recved: %d", static_cast<int>(length));

    BOOL handled = FALSE;
    // Two outcomes are kept apart: a FALSE return means the package was not taken at all, while
    // handled is looked at only after TRUE. It starts as FALSE, so a receiver that leaves it alone
    // counts as not having handled the data.
    if (!DevLoaderRecvPackage(static_cast<const BYTE*>(data), length, &handled)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "device not ready");
        return;
    }
    if (!handled) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

BOOLEAN EvtReadersFailed(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbdStatus)
{
    (void)pipe;
    LOG_PRINT(LOG_LEVEL_ERROR, "pipe read failed, status: 0x%x, usbd status: 0x%x", status, usbdStatus);
    // The flag is set before recovery starts, so recovery code already finds it. The release order
    // lets a thread that reads 1 with acquire also see the writes made before it.
    std::atomic_ref(gEnviroment.usbFailurePending).store(1u, std::memory_order_release);
    // FALSE leaves the reader stopped, so reading then resumes only when something else restarts
    // the pipe's target.
    return USBErrorEvtReadFailedProcess() ? TRUE : FALSE;
}
