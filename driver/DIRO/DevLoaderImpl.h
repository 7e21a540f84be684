// The device loaders: they pick the MCU back end, the chip and the logic of a device, build the
// running stack (logic, MCU and chip objects) from them and free it.
#pragma once

#include "driver/Contract/LoaderTable.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "platform/types.h"

struct McuEvents;

extern const DevLoader gMcuDevLoader;
extern const DevLoader gSpiDevLoader;
// Hands the device the two loaders and the reading of the logic's screen state (gDevLoaderOps),
// and the factory-test unit what it needs of the layers above the frame (gTestUnitOps); the
// module's entry calls it before DriverEntry.
void DevLoaderInstall();

// The MCU back end built into this driver; tests may put a descriptor of their own in.
extern const McuDescriptor* gMcuDescriptor;
// The chip of the current load: the SPI loader's first guess before any load, cleared by the MCU
// loader when it starts and set to the descriptor it finds.
extern const FingerPrint* gFingerPrint;
// The logic lookup both loaders use: GetLogic. Tests may put a lookup of their own in.
extern const Logic* (*gDevLoaderGetLogic)(UINT32 logicType);
// The chip lookup of the MCU loader: GetFingerPrintFromChipid. A build that serves the HV series
// (and its tests) puts GetFingerPrintFromChipidHvFirst in.
extern const FingerPrint* (*gDevLoaderGetFingerPrint)(UINT32 chipId);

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

// TRUE when the logic reports the screen as off (its isScreenOff member).
BOOL LogicIsScreenOff(LogicContext* context);
