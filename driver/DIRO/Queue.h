// The device's one I/O queue: every device-control request of the biometric service enters here.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

NTSTATUS DIROQueueInitialize(WDFDEVICE device);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL DIROEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP DIROEvtIoStop;
