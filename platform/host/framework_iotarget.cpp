// The framework host's I/O targets: the device's own target and the ones the driver creates,
// started, stopped and closed (the targets opened on connection resources are in
// framework_spb.cpp, USB pipes in framework_usb.cpp).
#include "platform/host/framework_impl.h"

namespace platform::host {

namespace {

NTSTATUS FxWdfIoTargetStart(WDFIOTARGET IoTarget)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    FxIoTarget* target;
    {
        std::lock_guard lock(fw->mu);
        target = Find<FxIoTarget>(fw, IoTarget, ObjectKind::IoTarget, "WdfIoTargetStart");
        if (target == nullptr) return STATUS_INVALID_HANDLE;
        if (!target->opened || target->state == FxIoTarget::State::Closed) return STATUS_INVALID_DEVICE_STATE;
        target->state = FxIoTarget::State::Started;
    }
    UsbTargetStarted(fw, target); // a USB pipe's continuous reader starts reading
    return STATUS_SUCCESS;
}

void FxWdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action)
{
    FX_FRAMEWORK()
    FxIoTarget* target;
    {
        std::lock_guard lock(fw->mu);
        target = Find<FxIoTarget>(fw, IoTarget, ObjectKind::IoTarget, "WdfIoTargetStop");
        if (target == nullptr) return;
        if (Action < WdfIoTargetCancelSentIo || Action > WdfIoTargetLeaveSentIoPending)
            AddFault(fw, FaultKind::InvalidCall, "WdfIoTargetStop: undefined action");
        if (target->state == FxIoTarget::State::Started) target->state = FxIoTarget::State::Stopped;
    }
    // Only USB pipes send I/O of the framework's own (the continuous reader's reads): their
    // pending reads are cancelled and the reader ends before the stop returns.
    UsbTargetStopped(fw, target);
}

NTSTATUS FxWdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes,
                             WDFIOTARGET* IoTarget)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfIoTargetCreate");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (IoTarget == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    FxIoTarget* target =
        CreateObject<FxIoTarget>(fw, IoTargetAttributes, device, "WdfIoTargetCreate", &status);
    if (target == nullptr) return status;
    target->device = device;
    *IoTarget = reinterpret_cast<WDFIOTARGET>(target);
    return STATUS_SUCCESS;
}

void FxWdfIoTargetClose(WDFIOTARGET IoTarget)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    if (FxIoTarget* target = Find<FxIoTarget>(fw, IoTarget, ObjectKind::IoTarget, "WdfIoTargetClose"))
        target->state = FxIoTarget::State::Closed;
}

WDFDEVICE FxWdfIoTargetGetDevice(WDFIOTARGET IoTarget)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxIoTarget* target = Find<FxIoTarget>(fw, IoTarget, ObjectKind::IoTarget, "WdfIoTargetGetDevice");
    return target != nullptr ? reinterpret_cast<WDFDEVICE>(target->device) : nullptr;
}

} // namespace

void IoTargetFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(WdfIoTargetStart);
    FX_SLOT(WdfIoTargetStop);
    FX_SLOT(WdfIoTargetCreate);
    FX_SLOT(WdfIoTargetClose);
    FX_SLOT(WdfIoTargetGetDevice);
}

} // namespace platform::host
