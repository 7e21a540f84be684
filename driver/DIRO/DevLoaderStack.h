// The device's side of the running stack: the stack record, the gate through which the USB reader
// hands packages to the loaded MCU, and the loaders the module installs.
#pragma once

#include <shared_mutex>

#include "driver/Contract/LoaderTable.h"
#include "platform/types.h"

// Hands a buffer of the USB reader to the loaded MCU's receive routine. FALSE (nothing handed on)
// while no MCU is loaded; DevLoaderTakeMcu waits for a hand-over in progress.
BOOL DevLoaderRecvPackage(const BYTE* data, UINT32 length, BOOL* handled);
// Takes the MCU context out of the stack record once no hand-over is in progress, so that the
// reader thread never enters an MCU context that is being freed. The context, or NULL.
PVOID DevLoaderTakeMcu();

// The gate of the logic in the stack record: the display notification holds it shared while it
// reads the logic and calls it; the loaders hold it alone while they put a logic context in or
// free it, so that none is freed under the notification.
std::shared_mutex& DevLoaderLogicGate();

// The loader of a module that installed none: its Load says so and reports a failed load.
extern const DevLoader gNoDevLoader;
