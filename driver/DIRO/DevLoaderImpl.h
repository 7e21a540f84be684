// The running stack (logic, MCU and chip objects) and the loaders that build and free it.
#pragma once

#include "driver/DIRO/Logic/LogicList.h"
#include "platform/types.h"

struct McuDescriptor;
struct McuInterf;
struct FingerPrint;
struct FpInterf;
struct DevLoaderEnv;

// The one record of the running stack; zeroed while nothing is loaded. A logic exists when
// logicContext is not NULL.
struct DevLoaderContextRecord {
    const Logic* logic;
    const LogicInterf* logicInterf;
    LogicContext* logicContext;
    const McuDescriptor* mcuDescriptor;
    const McuInterf* mcuInterf;
    PVOID mcuContext;
    const FingerPrint* fingerPrint;
    const FpInterf* fpInterf;
    PVOID fpContext;
};
extern DevLoaderContextRecord DevLoaderContext;

// The progress a loader reports to its notification callback.
struct DevLoaderStatus {
    UINT32 reenum; // 1: the MCU firmware changed and the device will re-enumerate
    UINT32 done;   // 1 in the last notification of a load
    UINT32 status; // 0, or 0xE0000001 when the load failed
};

#define DEV_LOADER_LOAD_FAILED 0xE0000001u

using DevLoaderNotifyCallback = void (*)(DevLoaderStatus* status, PVOID context);

struct DevLoader {
    void (*Load)(DevLoaderEnv* env, DevLoaderNotifyCallback callback, PVOID context);
    void (*Unload)();
};
extern const DevLoader gMcuDevLoader;
extern const DevLoader gSpiDevLoader;

// TRUE when the logic reports the screen as off (its isScreenOff member).
BOOL LogicIsScreenOff(LogicContext* context);
