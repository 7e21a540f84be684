// The driver-wide switches and flags: read by every layer, written by the device and the logic.
#pragma once

#include "platform/types.h"

// The driver-wide switches and flags, one u32 each. Those without a writer are fixed in this build.
struct Enviroment {
    UINT32 usbBus;
    UINT32 spiBus;
    UINT32 mcuMode;
    UINT32 powerManaged; // the I/O queue is power-managed (0 under Modern Standby)
    UINT32 powerOnImage;
    UINT32 powerSettingNotify;
    UINT32 powerButtonShield;
    UINT32 brokenCheck;
    UINT32 swipe;
    UINT32 powerIsolation;
    UINT32 mcuHardReset;
    UINT32 screenState;
    UINT32 modernStandby;
    UINT32 outOfD0;
    UINT32 powerCallbackRunning;
    UINT32 usbFailurePending;
    UINT32 IsScreenOn;
};
static_assert(sizeof(Enviroment) == 17 * 4);
extern Enviroment gEnviroment;
