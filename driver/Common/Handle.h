// The one timed wait of the driver: a wait for a handle that an exit event can break.
#pragma once

#include "platform/types.h"

// TRUE only when the handle is signalled before the exit event and the time-out (ms, INFINITE for
// none); when both are signalled the handle wins. FALSE for the exit event, the time-out or a
// failed wait.
BOOL GlobalWait(HANDLE exitEvent, HANDLE handle, DWORD timeoutMs);
