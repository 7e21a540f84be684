// The console-display-state notification: keeps gEnviroment.IsScreenOn current and passes every
// display change to the logic's EvtScreenOnOff.
#pragma once

#include "platform/types.h"

struct DEVICE_CONTEXT;

// Registers for the console display state (replacing a registration that exists). A Win32 error
// code: 0 on success.
DWORD PwrSetNotifyRegister(DEVICE_CONTEXT* context);
// Unregisters; 0 when nothing was registered. Once it returns, the callback runs no more.
DWORD PwrSetNotifyUnregister();
// The registered callback: context is the device context, setting a POWERBROADCAST_SETTING.
// Always 0.
ULONG PowerNotifyCallback(PVOID context, ULONG type, PVOID setting);
