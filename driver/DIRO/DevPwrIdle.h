// The device-idle hold under Modern Standby.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

#define SYSDEPEND_INVALID_PARAM 0xFFEFFFFFu
#define SYSDEPEND_NO_MEMORY 0xFFEFFFFBu

struct DeviceIdleRecord;
using DeviceIdle = DeviceIdleRecord*;

UINT32 DeviceIdle_malloc(DeviceIdle* handle);
UINT32 DeviceIdle_init(DeviceIdle handle, WDFDEVICE device);
UINT32 DeviceIdle_stop(DeviceIdle handle);
UINT32 DeviceIdle_resume(DeviceIdle handle);
UINT32 DeviceIdle_free(DeviceIdle* handle);
