// The list of framework functions, in the order of their slots in the binding's function table.
// Each entry: X(return type, name, (parameters), (arguments), value answered when the host
// offers no function in that slot). New functions are appended; an entry never moves.
//
// This file only defines the list macro; functions.h declares the functions, binding.h numbers
// the slots, the module's stub forwards each call to its slot and the host fills the table.
#pragma once

// One row per function drives every expansion: a user passes a five-parameter macro as X, and
// functions.h, for instance, turns the WdfObjectDelete row into "void WdfObjectDelete(WDFOBJECT
// Object);", ignoring the last two columns. The parentheses around parameters and arguments keep
// their commas from splitting a row into extra macro arguments. Void rows leave the fifth column
// empty but keep its comma, so X still receives five arguments. The fallback must convert to the
// row's return type, hence a Win32 error code for the DWORD rows. Types and status names are
// resolved where the list is expanded, so their headers must come first there.
#define DIRO_WDF_NOT_IMPLEMENTED STATUS_NOT_IMPLEMENTED

// clang-format off
#define DIRO_WDF_FUNCTIONS(X) \
    /* driver */ \
    X(NTSTATUS, WdfDriverCreate, (PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath, PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver), (DriverObject, RegistryPath, DriverAttributes, DriverConfig, Driver), DIRO_WDF_NOT_IMPLEMENTED) \
    X(WDFDRIVER, WdfGetDriver, (), (), nullptr) \
    /* objects */ \
    X(void, WdfObjectDelete, (WDFOBJECT Object), (Object), ) \
    X(PVOID, WdfObjectGetTypedContextWorker, (WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo), (Handle, TypeInfo), nullptr) \
    X(void, WdfObjectReference, (WDFOBJECT Object), (Object), ) \
    X(void, WdfObjectDereference, (WDFOBJECT Object), (Object), ) \
    /* device-init record */ \
    X(void, WdfDeviceInitSetPnpPowerEventCallbacks, (PWDFDEVICE_INIT DeviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks), (DeviceInit, PnpPowerEventCallbacks), ) \
    X(void, WdfDeviceInitSetPowerPolicyEventCallbacks, (PWDFDEVICE_INIT DeviceInit, PWDF_POWER_POLICY_EVENT_CALLBACKS PowerPolicyEventCallbacks), (DeviceInit, PowerPolicyEventCallbacks), ) \
    X(void, WdfDeviceInitSetPowerPolicyOwnership, (PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner), (DeviceInit, IsPowerPolicyOwner), ) \
    /* device */ \
    X(NTSTATUS, WdfDeviceCreate, (PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device), (DeviceInit, DeviceAttributes, Device), DIRO_WDF_NOT_IMPLEMENTED) \
    X(void, WdfDeviceSetDeviceState, (WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState), (Device, DeviceState), ) \
    X(void, WdfDeviceSetPnpCapabilities, (WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities), (Device, PnpCapabilities), ) \
    X(NTSTATUS, WdfDeviceCreateDeviceInterface, (WDFDEVICE Device, const GUID* InterfaceClassGUID, PCUNICODE_STRING ReferenceString), (Device, InterfaceClassGUID, ReferenceString), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfDeviceQueryProperty, (WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength), (Device, DeviceProperty, BufferLength, PropertyBuffer, ResultLength), DIRO_WDF_NOT_IMPLEMENTED) \
    X(POWER_ACTION, WdfDeviceGetSystemPowerAction, (WDFDEVICE Device), (Device), PowerActionNone) \
    X(NTSTATUS, WdfDeviceAssignS0IdleSettings, (WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings), (Device, Settings), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfDeviceAssignSxWakeSettings, (WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings), (Device, Settings), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfDeviceStopIdle, (WDFDEVICE Device, BOOLEAN WaitForD0), (Device, WaitForD0), DIRO_WDF_NOT_IMPLEMENTED) \
    X(void, WdfDeviceResumeIdle, (WDFDEVICE Device), (Device), ) \
    X(WDFIOTARGET, WdfDeviceGetIoTarget, (WDFDEVICE Device), (Device), nullptr) \
    X(WDFQUEUE, WdfDeviceGetDefaultQueue, (WDFDEVICE Device), (Device), nullptr) \
    X(WDFDRIVER, WdfDeviceGetDriver, (WDFDEVICE Device), (Device), nullptr) \
    /* resource lists */ \
    X(ULONG, WdfCmResourceListGetCount, (WDFCMRESLIST List), (List), 0) \
    X(PCM_PARTIAL_RESOURCE_DESCRIPTOR, WdfCmResourceListGetDescriptor, (WDFCMRESLIST List, ULONG Index), (List, Index), nullptr) \
    /* queues */ \
    X(NTSTATUS, WdfIoQueueCreate, (WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue), (Device, Config, QueueAttributes, Queue), DIRO_WDF_NOT_IMPLEMENTED) \
    X(WDFDEVICE, WdfIoQueueGetDevice, (WDFQUEUE Queue), (Queue), nullptr) \
    /* requests */ \
    X(void, WdfRequestGetParameters, (WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters), (Request, Parameters), ) \
    X(NTSTATUS, WdfRequestRetrieveInputMemory, (WDFREQUEST Request, WDFMEMORY* Memory), (Request, Memory), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfRequestRetrieveOutputMemory, (WDFREQUEST Request, WDFMEMORY* Memory), (Request, Memory), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfRequestRetrieveInputBuffer, (WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer, size_t* Length), (Request, MinimumRequiredLength, Buffer, Length), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfRequestRetrieveOutputBuffer, (WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer, size_t* Length), (Request, MinimumRequiredSize, Buffer, Length), DIRO_WDF_NOT_IMPLEMENTED) \
    X(void, WdfRequestComplete, (WDFREQUEST Request, NTSTATUS Status), (Request, Status), ) \
    X(void, WdfRequestCompleteWithInformation, (WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information), (Request, Status, Information), ) \
    X(void, WdfRequestSetInformation, (WDFREQUEST Request, ULONG_PTR Information), (Request, Information), ) \
    X(ULONG_PTR, WdfRequestGetInformation, (WDFREQUEST Request), (Request), 0) \
    X(NTSTATUS, WdfRequestGetStatus, (WDFREQUEST Request), (Request), DIRO_WDF_NOT_IMPLEMENTED) \
    X(void, WdfRequestMarkCancelable, (WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel), (Request, EvtRequestCancel), ) \
    X(NTSTATUS, WdfRequestMarkCancelableEx, (WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel), (Request, EvtRequestCancel), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfRequestUnmarkCancelable, (WDFREQUEST Request), (Request), DIRO_WDF_NOT_IMPLEMENTED) \
    X(BOOLEAN, WdfRequestIsCanceled, (WDFREQUEST Request), (Request), FALSE) \
    X(void, WdfRequestStopAcknowledge, (WDFREQUEST Request, BOOLEAN Requeue), (Request, Requeue), ) \
    X(WDFQUEUE, WdfRequestGetIoQueue, (WDFREQUEST Request), (Request), nullptr) \
    X(NTSTATUS, WdfRequestCreate, (PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request), (RequestAttributes, IoTarget, Request), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfRequestAllocateTimer, (WDFREQUEST Request), (Request), DIRO_WDF_NOT_IMPLEMENTED) \
    X(BOOLEAN, WdfRequestSend, (WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options), (Request, Target, Options), FALSE) \
    /* memory */ \
    X(PVOID, WdfMemoryGetBuffer, (WDFMEMORY Memory, size_t* BufferSize), (Memory, BufferSize), nullptr) \
    X(NTSTATUS, WdfMemoryCreate, (PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, size_t BufferSize, WDFMEMORY* Memory, PVOID* Buffer), (Attributes, PoolType, PoolTag, BufferSize, Memory, Buffer), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfMemoryCreatePreallocated, (PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize, WDFMEMORY* Memory), (Attributes, Buffer, BufferSize, Memory), DIRO_WDF_NOT_IMPLEMENTED) \
    /* I/O targets */ \
    X(NTSTATUS, WdfIoTargetStart, (WDFIOTARGET IoTarget), (IoTarget), DIRO_WDF_NOT_IMPLEMENTED) \
    X(void, WdfIoTargetStop, (WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action), (IoTarget, Action), ) \
    X(NTSTATUS, WdfIoTargetCreate, (WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes, WDFIOTARGET* IoTarget), (Device, IoTargetAttributes, IoTarget), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfIoTargetOpen, (WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams), (IoTarget, OpenParams), DIRO_WDF_NOT_IMPLEMENTED) \
    X(void, WdfIoTargetClose, (WDFIOTARGET IoTarget), (IoTarget), ) \
    X(WDFDEVICE, WdfIoTargetGetDevice, (WDFIOTARGET IoTarget), (IoTarget), nullptr) \
    X(NTSTATUS, WdfIoTargetFormatRequestForIoctl, (WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode, WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset, WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset), (IoTarget, Request, IoctlCode, InputBuffer, InputBufferOffset, OutputBuffer, OutputBufferOffset), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfIoTargetFormatRequestForRead, (WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset, PLONGLONG DeviceOffset), (IoTarget, Request, OutputBuffer, OutputBufferOffset, DeviceOffset), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfIoTargetFormatRequestForWrite, (WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset, PLONGLONG DeviceOffset), (IoTarget, Request, InputBuffer, InputBufferOffset, DeviceOffset), DIRO_WDF_NOT_IMPLEMENTED) \
    /* timers */ \
    X(NTSTATUS, WdfTimerCreate, (PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer), (Config, Attributes, Timer), DIRO_WDF_NOT_IMPLEMENTED) \
    X(BOOLEAN, WdfTimerStart, (WDFTIMER Timer, LONGLONG DueTime), (Timer, DueTime), FALSE) \
    X(BOOLEAN, WdfTimerStop, (WDFTIMER Timer, BOOLEAN Wait), (Timer, Wait), FALSE) \
    X(WDFOBJECT, WdfTimerGetParentObject, (WDFTIMER Timer), (Timer), nullptr) \
    /* locks */ \
    X(NTSTATUS, WdfSpinLockCreate, (PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock), (SpinLockAttributes, SpinLock), DIRO_WDF_NOT_IMPLEMENTED) \
    X(void, WdfSpinLockAcquire, (WDFSPINLOCK SpinLock), (SpinLock), ) \
    X(void, WdfSpinLockRelease, (WDFSPINLOCK SpinLock), (SpinLock), ) \
    X(NTSTATUS, WdfWaitLockCreate, (PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock), (LockAttributes, Lock), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfWaitLockAcquire, (WDFWAITLOCK Lock, PLONGLONG Timeout), (Lock, Timeout), DIRO_WDF_NOT_IMPLEMENTED) \
    X(void, WdfWaitLockRelease, (WDFWAITLOCK Lock), (Lock), ) \
    /* interrupts */ \
    X(NTSTATUS, WdfInterruptCreate, (WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration, PWDF_OBJECT_ATTRIBUTES Attributes, WDFINTERRUPT* Interrupt), (Device, Configuration, Attributes, Interrupt), DIRO_WDF_NOT_IMPLEMENTED) \
    X(WDFDEVICE, WdfInterruptGetDevice, (WDFINTERRUPT Interrupt), (Interrupt), nullptr) \
    /* USB target devices, interfaces and pipes */ \
    X(NTSTATUS, WdfUsbTargetDeviceCreate, (WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDevice), (Device, Attributes, UsbDevice), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfUsbTargetDeviceCreateWithParameters, (WDFDEVICE Device, PWDF_USB_DEVICE_CREATE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDevice), (Device, Config, Attributes, UsbDevice), DIRO_WDF_NOT_IMPLEMENTED) \
    X(void, WdfUsbTargetDeviceGetDeviceDescriptor, (WDFUSBDEVICE UsbDevice, PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor), (UsbDevice, UsbDeviceDescriptor), ) \
    X(NTSTATUS, WdfUsbTargetDeviceSelectConfig, (WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES PipeAttributes, PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params), (UsbDevice, PipeAttributes, Params), DIRO_WDF_NOT_IMPLEMENTED) \
    X(UCHAR, WdfUsbTargetDeviceGetNumInterfaces, (WDFUSBDEVICE UsbDevice), (UsbDevice), 0) \
    X(WDFUSBINTERFACE, WdfUsbTargetDeviceGetInterface, (WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex), (UsbDevice, InterfaceIndex), nullptr) \
    X(NTSTATUS, WdfUsbTargetDeviceSendControlTransferSynchronously, (WDFUSBDEVICE UsbDevice, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions, PWDF_USB_CONTROL_SETUP_PACKET SetupPacket, PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesTransferred), (UsbDevice, Request, RequestOptions, SetupPacket, MemoryDescriptor, BytesTransferred), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfUsbTargetDeviceResetPortSynchronously, (WDFUSBDEVICE UsbDevice), (UsbDevice), DIRO_WDF_NOT_IMPLEMENTED) \
    X(UCHAR, WdfUsbInterfaceGetNumConfiguredPipes, (WDFUSBINTERFACE UsbInterface), (UsbInterface), 0) \
    X(WDFUSBPIPE, WdfUsbInterfaceGetConfiguredPipe, (WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex, PWDF_USB_PIPE_INFORMATION PipeInfo), (UsbInterface, PipeIndex, PipeInfo), nullptr) \
    X(void, WdfUsbTargetPipeGetInformation, (WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation), (Pipe, PipeInformation), ) \
    X(BOOLEAN, WdfUsbTargetPipeIsInEndpoint, (WDFUSBPIPE Pipe), (Pipe), FALSE) \
    X(BOOLEAN, WdfUsbTargetPipeIsOutEndpoint, (WDFUSBPIPE Pipe), (Pipe), FALSE) \
    X(WDF_USB_PIPE_TYPE, WdfUsbTargetPipeGetType, (WDFUSBPIPE Pipe), (Pipe), WdfUsbPipeTypeInvalid) \
    X(void, WdfUsbTargetPipeSetNoMaximumPacketSizeCheck, (WDFUSBPIPE Pipe), (Pipe), ) \
    X(WDFIOTARGET, WdfUsbTargetPipeGetIoTarget, (WDFUSBPIPE Pipe), (Pipe), nullptr) \
    X(NTSTATUS, WdfUsbTargetPipeConfigContinuousReader, (WDFUSBPIPE Pipe, PWDF_USB_CONTINUOUS_READER_CONFIG Config), (Pipe, Config), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfUsbTargetPipeWriteSynchronously, (WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions, PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesWritten), (Pipe, Request, RequestOptions, MemoryDescriptor, BytesWritten), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfUsbTargetPipeAbortSynchronously, (WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions), (Pipe, Request, RequestOptions), DIRO_WDF_NOT_IMPLEMENTED) \
    X(NTSTATUS, WdfUsbTargetPipeResetSynchronously, (WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions), (Pipe, Request, RequestOptions), DIRO_WDF_NOT_IMPLEMENTED) \
    /* the power manager's setting notifications (platform/power.h), which the host plays too */ \
    X(DWORD, PowerSettingRegisterNotification, (LPCGUID SettingGuid, DWORD Flags, HANDLE Recipient, PHPOWERNOTIFY RegistrationHandle), (SettingGuid, Flags, Recipient, RegistrationHandle), ERROR_CALL_NOT_IMPLEMENTED) \
    X(DWORD, PowerSettingUnregisterNotification, (HPOWERNOTIFY RegistrationHandle), (RegistrationHandle), ERROR_CALL_NOT_IMPLEMENTED) \
    /* requests: the rights of the handle a request came on */ \
    X(NTSTATUS, WdfRequestGetOpenerRights, (WDFREQUEST Request, PWDF_REQUEST_OPENER_RIGHTS Rights), (Request, Rights), DIRO_WDF_NOT_IMPLEMENTED)
// clang-format on
