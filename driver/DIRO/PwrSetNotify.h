// The console-display-state notification.
#pragma once

#include "platform/types.h"

struct DEVICE_CONTEXT;

// Win32 error codes: 0 on success.
DWORD PwrSetNotifyRegister(DEVICE_CONTEXT* context);
DWORD PwrSetNotifyUnregister();
