// The running stack (logic, MCU and chip objects) and the loaders that build and free it.
#pragma once

#include "driver/DIRO/Logic/LogicList.h"
#include "platform/types.h"

struct McuDescriptor;
struct McuInterf;
struct McuEvents;
struct FingerPrint;
struct FpInterf;
struct DevLoaderEnv;
struct DEVICE_CONTEXT;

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
// A status is failed when both top bits are set.
#define DEV_LOADER_STATUS_FAILED(s) ((((UINT32)(s)) & 0xC0000000u) == 0xC0000000u)

using DevLoaderNotifyCallback = void (*)(DevLoaderStatus* status, PVOID context);

struct DevLoader {
    void (*Load)(DevLoaderEnv* env, DevLoaderNotifyCallback callback, PVOID context);
    void (*Unload)();
};
extern const DevLoader gMcuDevLoader;
extern const DevLoader gSpiDevLoader;

// The context record the start-up thread hands to Load: the device context, then the thread's
// copy of the last status.
struct DevLoaderNotifyRecord {
    DEVICE_CONTEXT* deviceContext;
    DevLoaderStatus status;
};
// The start-up thread's notification callback (context: DevLoaderNotifyRecord).
void DevLoaderNotify(DevLoaderStatus* status, PVOID context);

// The MCU back end built into this driver; tests may put a descriptor of their own in.
extern const McuDescriptor* gMcuDescriptor;
// The chip of the current load: the SPI loader's first guess before any load, cleared by the MCU
// loader when it starts and set to the descriptor it finds.
extern const FingerPrint* gFingerPrint;
// The logic lookup both loaders use: GetLogic. Tests may put a lookup of their own in.
extern const Logic* (*gDevLoaderGetLogic)(UINT32 logicType);

// The event table a loader hands to the MCU (or the chip) in place of the logic's own: each slot
// the logic fills is passed through to it, counted, so that freeing the stack can wait for the
// events already on their way. Slots the logic leaves NULL stay NULL.
const McuEvents* DevLoaderEventsOpen(const McuEvents* logicEvents);

// The step both loaders share once the chip exists: looks the chip's logic up, records it in
// DevLoaderContext and creates its context. The new context, or NULL after a " -->failed" line.
LogicContext* DevLoaderCreateLogic(DevLoaderEnv* env, const FingerPrint* fingerPrint, FpContext* chip,
                                   const McuDescriptor* descriptor, McuContext* mcu);
// Stops passing events on and waits until none is running (a call from inside an event handler
// waits for the others only).
void DevLoaderEventsClose();

// Frees the stack: detaches the events, waits for running ones, then frees the logic, the MCU
// and the chip contexts and zeroes DevLoaderContext.
void _DevLoaderCleanUp();

// Hands a buffer of the USB reader to the loaded MCU's receive routine. FALSE (nothing handed on)
// while no MCU is loaded; the clean-up waits for a hand-over in progress before it frees the MCU.
BOOL DevLoaderRecvPackage(const BYTE* data, UINT32 length, BOOL* handled);

// TRUE when the logic reports the screen as off (its isScreenOff member).
BOOL LogicIsScreenOff(LogicContext* context);
