// The device-idle hold under Modern Standby: while a capture request waits with the display on,
// the device is kept in D0 with the framework's stop-idle, and released again by a resume.
#pragma once

#include "driver/DIRO/SysDepend.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct DeviceIdleRecord;
using DeviceIdle = SysDependHandle<DeviceIdleRecord>*;

// Each returns 0, SYSDEPEND_INVALID_PARAM (a NULL pointer, handle, record or device) or
// SYSDEPEND_NO_MEMORY; stop and resume return 1 when they refuse or the framework fails.
UINT32 DeviceIdle_malloc(DeviceIdle* handle);
UINT32 DeviceIdle_init(DeviceIdle handle, WDFDEVICE device);
// Stops idle, waiting for D0, unless this handle holds it already ("repeated call"), it has no
// device (the SPI bus) or the queue is power-managed.
UINT32 DeviceIdle_stop(DeviceIdle handle);
// Resumes idle when this handle holds it; otherwise does nothing, so stops and resumes balance.
UINT32 DeviceIdle_resume(DeviceIdle handle);
UINT32 DeviceIdle_free(DeviceIdle* handle);
