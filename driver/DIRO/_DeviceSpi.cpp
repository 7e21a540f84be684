// The SPI bus layer: reads the device's connection resources, creates the interrupt object, opens
// the SPB and GPIO controller targets through the resource hub and sets up S0 idle and wake from
// Sx. Its interrupt routine hands each interrupt to the MCU (or, in chip mode, to the chip) and
// reports a failed read to the logic.
#include "driver/DIRO/_DeviceSpi.h"

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/IO/Spi.h"
#include "driver/Common/Log.h"
#include "driver/Contract/ChipTable.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LogicTable.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/_DeviceUsb.h"

// Start value of the interrupt index. It is not a usable list position, so the interrupt count
// must be checked before the index is used.
#define SPI_RESOURCE_NONE 0xFFFFFFFFu

// What the translated resource list offers the layer.
struct SpiResources {
    ULONG interrupts;
    ULONG interruptIndex; // the last interrupt resource
    ULONG gpios;
    // The two 32-bit halves of the connection id, which SpbPeripheralOpen takes to open the
    // target. They are meaningful only while `gpios` is not 0.
    UINT32 gpioLow, gpioHigh; // the first GPIO I/O connection
    ULONG spis;
    UINT32 spiLow, spiHigh; // the first SPI connection
};

// Walks the list once. For interrupts the last entry wins, for GPIO and SPI connections the first
// one does, and the counts include the duplicates. A list of GPIO, SPI, interrupt, interrupt gives
// one GPIO, one SPI, two interrupts and interruptIndex 3.
static void _SpiScanResources(WDFCMRESLIST resources, SpiResources* found)
{
    *found = {0, SPI_RESOURCE_NONE, 0, 0, 0, 0, 0, 0};
    const ULONG count = WdfCmResourceListGetCount(resources);
    LOG_PRINT(LOG_LEVEL_DEBUG, "resource count: %d", static_cast<int>(count));
    for (ULONG i = 0; i < count; ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptor = WdfCmResourceListGetDescriptor(resources, i);
        if (descriptor == nullptr) continue;
        if (descriptor->Type == CmResourceTypeInterrupt) {
            ++found->interrupts;
            found->interruptIndex = i;
            continue;
        }
        if (descriptor->Type != CmResourceTypeConnection) continue;
        // The Connection part of the descriptor's union is valid only for connection resources, so
        // it is read after the type check.
        const UCHAR connectionClass = descriptor->u.Connection.Class;
        const UCHAR connectionType = descriptor->u.Connection.Type;
        if (connectionClass == CM_RESOURCE_CONNECTION_CLASS_GPIO &&
            connectionType == CM_RESOURCE_CONNECTION_TYPE_GPIO_IO) {
            // The count is compared before it is raised: only the first GPIO entry sees 0 and
            // stores its id, later ones just add to the count and log.
            if (found->gpios++ == 0) {
                found->gpioLow = descriptor->u.Connection.IdLowPart;
                found->gpioHigh = descriptor->u.Connection.IdHighPart;
            } else {
                LOG_PRINT(LOG_LEVEL_WARN, "duplicate gpio resource found");
            }
        } else if (connectionClass == CM_RESOURCE_CONNECTION_CLASS_SERIAL &&
                   connectionType == CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI) {
            if (found->spis++ == 0) {
                found->spiLow = descriptor->u.Connection.IdLowPart;
                found->spiHigh = descriptor->u.Connection.IdHighPart;
            } else {
                LOG_PRINT(LOG_LEVEL_WARN, "duplicate spi resource found");
            }
        }
    }
}

// S0 idle: able to wake from S0 under Modern Standby, for S0IdleTimeout seconds.
static NTSTATUS EnableS0Idle(WDFDEVICE device)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(
        &settings, gEnviroment.modernStandby != 0 ? IdleCanWakeFromS0 : IdleCannotWakeFromS0);
    const DynamicConfig* config = GetDynamicConfig(0);
    // Without a configuration the time-out is 0, which the framework takes as its own default idle
    // time-out, not as an immediate power-down.
    const UINT32 seconds = config != nullptr ? config->S0IdleTimeout : 0;
    // The setting is in seconds and the framework wants milliseconds: 10 becomes 10,000.
    settings.IdleTimeout = seconds * 1000u;
    LOG_PRINT(LOG_LEVEL_DEBUG, "s0 idle timeout: %u sec", seconds);
    const NTSTATUS status = WdfDeviceAssignS0IdleSettings(device, &settings);
    if (!NT_SUCCESS(status))
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfDeviceAssignS0IdleSettings", status);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return status;
}

// Lets the device wake the system from a sleep state (Sx). Unlike S0 idle, this does not depend on
// Modern Standby; the caller decides by the EnableRemoteWakeup setting alone.
static NTSTATUS EnableRemoteWakeup(WDFDEVICE device)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS settings;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&settings);
    // PowerDeviceMaximum names no fixed device state; it leaves the framework to use the lowest
    // state from which the bus driver says the device can wake.
    settings.DxState = PowerDeviceMaximum;
    const NTSTATUS status = WdfDeviceAssignSxWakeSettings(device, &settings);
    if (!NT_SUCCESS(status))
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfDeviceAssignSxWakeSettings", status);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return status;
}

// `index` must be a valid position in both lists: the raw and translated lists describe the same
// resources in the same order, so the index found in the translated list also picks the raw
// descriptor.
static NTSTATUS _SpiCreateInterrupt(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated, ULONG index)
{
    WDF_INTERRUPT_CONFIG config;
    WDF_INTERRUPT_CONFIG_INIT(&config, EvtInterruptIsr, nullptr);
    // Passive handling runs the routine at PASSIVE_LEVEL, where it may block. EvtInterruptIsr
    // needs this because it does its work inside the routine, with no DPC or work item configured
    // to take over, and bus transfers over SPI can wait.
    config.PassiveHandling = TRUE;
    config.AutomaticSerialization = TRUE;
    // An interrupt object created while the hardware is being prepared must be given its
    // descriptors explicitly; the framework assigns them itself only for objects created when the
    // device is added.
    config.InterruptRaw = WdfCmResourceListGetDescriptor(raw, index);
    config.InterruptTranslated = WdfCmResourceListGetDescriptor(translated, index);
    // Follows the same flag as EnableS0Idle, so the interrupt is wake-capable exactly when the
    // idle settings ask for wake from S0.
    config.CanWakeDevice = gEnviroment.modernStandby != 0;
    WDFINTERRUPT interrupt = nullptr;
    const NTSTATUS status = WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_FATAL, "WdfInterruptCreate failed, status: 0x%x", status);
        return status;
    }
    gDevLoaderEnv.interrupt = interrupt;
    return status;
}

// Prepares in two stages. The SPI connection, the interrupt object and the SPB target are
// required, and a failure there returns at once. The GPIO target, S0 idle and remote wakeup come
// after, and a failure in one does not keep the others from being tried.
NTSTATUS SpiDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                  WDFCMRESLIST resourcesTranslated)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    // Handles of an earlier start belong to objects the framework deleted with that device; the
    // USB handles stay NULL on this bus.
    gDevLoaderEnv.usbDevice = nullptr;
    gDevLoaderEnv.usbInterface = nullptr;
    gDevLoaderEnv.readPipe = nullptr;
    gDevLoaderEnv.writePipe = nullptr;
    gDevLoaderEnv.interrupt = nullptr;
    gDevLoaderEnv.primaryTarget = nullptr;
    // SpiDeviceReleaseHardware closes whatever is not NULL in this field and the next, so clearing
    // them first keeps it from closing a stale handle when this start fails before a target is
    // opened.
    gDevLoaderEnv.commandTarget = nullptr;
    gDevLoaderEnv.gpioTarget = nullptr;
    SpiResources found;
    _SpiScanResources(resourcesTranslated, &found);
    LOG_PRINT(LOG_LEVEL_DEBUG, "gpio-io count: %d, spi count: %d, interrupt count: %d",
              static_cast<int>(found.gpios), static_cast<int>(found.spis),
              static_cast<int>(found.interrupts));
    // Without an SPB target nothing can reach the sensor: the start fails here rather than later.
    if (found.spis == 0) {
        LOG_PRINT(LOG_LEVEL_FATAL, "spi resource not found");
        return STATUS_NOT_FOUND;
    }
    if (found.interrupts == 0) {
        LOG_PRINT(LOG_LEVEL_FATAL, "interrupt resource not found");
        return STATUS_NOT_FOUND;
    }
    // Missing GPIO is tolerated: gpioTarget stays NULL and the start goes on. A GPIO connection
    // that is listed but cannot be opened does count as a failure below.
    if (found.gpios == 0) LOG_PRINT(LOG_LEVEL_WARN, "gpio resource not found");

    NTSTATUS status = _SpiCreateInterrupt(device, resourcesRaw, resourcesTranslated, found.interruptIndex);
    if (!NT_SUCCESS(status)) return status;

    WDFIOTARGET spbTarget = nullptr;
    status = SpbPeripheralOpen(device, found.spiLow, found.spiHigh, SPB_PERIPHERAL_ACCESS, &spbTarget);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_FATAL, "open spi target failed, status: 0x%x", status);
        return status;
    }
    // Both fields hold the same target, not two opens of it, so it must be closed only once.
    gDevLoaderEnv.commandTarget = spbTarget;
    gDevLoaderEnv.primaryTarget = spbTarget;

    // The remaining steps all run; the first one that failed decides the result.
    NTSTATUS first = STATUS_SUCCESS;
    if (found.gpios != 0) {
        WDFIOTARGET gpioTarget = nullptr;
        status = SpbPeripheralOpen(device, found.gpioLow, found.gpioHigh, SPB_PERIPHERAL_ACCESS, &gpioTarget);
        if (NT_SUCCESS(status)) {
            gDevLoaderEnv.gpioTarget = gpioTarget;
        } else {
            LOG_PRINT(LOG_LEVEL_WARN, "open gpio target failed");
            first = status;
        }
    }
    const DynamicConfig* config = GetDynamicConfig(0);
    // A missing configuration counts as disabled, here and for remote wakeup.
    if (config != nullptr && config->EnableS0Idle != 0) {
        status = EnableS0Idle(device);
        if (!NT_SUCCESS(status)) {
            LOG_PRINT(LOG_LEVEL_WARN, "EnableS0Idle failed");
            // Keeps an earlier error. If the GPIO open failed and then S0 idle fails as well, the
            // GPIO status is still the one returned.
            if (NT_SUCCESS(first)) first = status;
        }
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "s0 idle is disabled");
    }
    if (config != nullptr && config->EnableRemoteWakeup != 0) {
        status = EnableRemoteWakeup(device);
        if (!NT_SUCCESS(status)) {
            LOG_PRINT(LOG_LEVEL_WARN, "EnableRemoteWakeup failed");
            if (NT_SUCCESS(first)) first = status;
        }
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "remote wakeup is disabled");
    }
    LOG_PRINT(LOG_LEVEL_INFO, "exit, status: 0x%x", first);
    // A failure status here can come with the SPB target already open and recorded in
    // gDevLoaderEnv; SpiDeviceReleaseHardware is what closes it.
    return first;
}

// Closes the targets that SpiDevicePrepareHardware opened. Each field is cleared after its close,
// so a second call finds NULL and does nothing; the interrupt object is left to the framework.
NTSTATUS SpiDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated)
{
    (void)device;
    (void)resourcesTranslated;
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (gDevLoaderEnv.commandTarget != nullptr) {
        WdfIoTargetClose(gDevLoaderEnv.commandTarget);
        gDevLoaderEnv.commandTarget = nullptr;
    }
    if (gDevLoaderEnv.gpioTarget != nullptr) {
        WdfIoTargetClose(gDevLoaderEnv.gpioTarget);
        gDevLoaderEnv.gpioTarget = nullptr;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return STATUS_SUCCESS;
}

// Runs for each interrupt and passes it to one handler, chosen by mcuMode. Only a handler that ran
// and returned failure is reported to the logic.
BOOLEAN EvtInterruptIsr(WDFINTERRUPT interrupt, ULONG messageId)
{
    (void)interrupt;
    (void)messageId;
    BOOL failed = FALSE;
    if (gEnviroment.mcuMode) {
        // An interrupt can arrive before the loader has filled in the module. That is logged but
        // `failed` stays FALSE, since no read was attempted.
        if (DevLoaderContext.mcuContext == nullptr || DevLoaderContext.mcuInterf == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, "mcu module not inited");
        } else if (!DevLoaderContext.mcuInterf->InterruptIsr(
                       static_cast<McuContext*>(DevLoaderContext.mcuContext))) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            failed = TRUE;
        }
    } else {
        if (DevLoaderContext.fpContext == nullptr || DevLoaderContext.fpInterf == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, "fp module not inited");
        } else if (!DevLoaderContext.fpInterf->InterruptIsr(
                       static_cast<FpContext*>(DevLoaderContext.fpContext))) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            failed = TRUE;
        }
    }
    if (failed) {
        // The logic re-arms finger detection; without a logic context there is nobody to tell.
        LogicContext* logic = DevLoaderContext.logicContext;
        const Logic* descriptor = DevLoaderContext.logic;
        // Each link is checked because the logic may not be loaded yet and its event table may
        // leave this handler out.
        if (logic != nullptr && descriptor != nullptr && descriptor->events != nullptr &&
            descriptor->events->EvtIoFailed != nullptr) {
            // The reason is passed by address and lives on this stack frame, so the pointer is
            // valid only during the call.
            UINT32 reason = 1;
            descriptor->events->EvtIoFailed(logic, &reason);
        } else {
            LOG_PRINT(LOG_LEVEL_WARN, "logic moudle not inited");
        }
    }
    // The interrupt is claimed as this device's own even when handling failed; the failure has
    // gone to the log and, where there is one, to the logic.
    return TRUE;
}

// Goes from the interrupt to its parent device and on to that device's context, so code that holds
// only the interrupt handle needs no global to find it.
DEVICE_CONTEXT* GetInterruptDeviceContext(WDFINTERRUPT interrupt)
{
    return GetDeviceContext(WdfInterruptGetDevice(interrupt));
}
