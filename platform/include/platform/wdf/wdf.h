// The driver's view of the framework: include this one header.
//
// Usage notes for driver code:
// - Call the framework by its function names (WdfDriverCreate, WdfDeviceCreate, WdfIoQueueCreate,
//   WdfRequestCompleteWithInformation, ...) with the records initialised by their _INIT helpers
//   (WDF_DRIVER_CONFIG_INIT, WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE, WDF_PNPPOWER_EVENT_CALLBACKS_INIT,
//   WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE, ...). function_list.h lists every function with its
//   parameters; the per-topic headers hold the records and callback types.
// - Typed contexts: WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, GetDeviceContext) at file
//   scope of a header, WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT) before
//   the create call; the context is zeroed by the framework and lives until the object is
//   destroyed. GetDeviceContext(handle) answers NULL for an object without that context.
// - Every call goes through the binding that FxDriverEntryUm received. A function the host does
//   not offer (yet) logs "<name>: not implemented" to the debugger output and answers its failure
//   value: STATUS_NOT_IMPLEMENTED, NULL, FALSE, 0, or nothing for a void function.
// - The host completes nothing for the driver: every request presented to EvtIoDeviceControl must
//   be completed exactly once (from any thread). A second completion is refused and reported, as
//   are requests never completed by release-hardware and framework calls on a released device.
// - Cancellation: WdfRequestMarkCancelable runs the cancel routine at once when the request is
//   already cancelled; WdfRequestMarkCancelableEx answers STATUS_CANCELLED instead.
//   WdfRequestUnmarkCancelable answers STATUS_CANCELLED when the cancel routine owns the request.
// - EvtIoStop is called on a power-managed queue at D0 exit and on every queue at removal, with
//   WdfRequestStopActionSuspend or WdfRequestStopActionPurge, plus WdfRequestStopRequestCancelable
//   when the request is marked cancelable; answer with completion or WdfRequestStopAcknowledge.
// - Unit tests link the forwarders (library diro_wdfstub) and bind the host in-process with
//   platform::host::Framework::AttachInProcess (platform/host/framework.h).
#pragma once

#include "platform/wdf/binding.h"
#include "platform/wdf/functions.h"
