// The framework functions, declared from the slot list. Each call goes to the host's framework
// through the bound function table; a function the host does not offer logs "<name>: not
// implemented" to the debugger output and answers the failure value of its list entry
// (STATUS_NOT_IMPLEMENTED, NULL, FALSE, 0, or nothing).
#pragma once

#include "platform/power.h"
#include "platform/wdf/device.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/function_list.h"
#include "platform/wdf/interrupt.h"
#include "platform/wdf/iotarget.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/object.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"
#include "platform/wdf/resources.h"
#include "platform/wdf/timer.h"
#include "platform/wdf/usb.h"

#define DIRO_WDF_DECLARE(ret, name, params, args, fail) ret name params;
DIRO_WDF_FUNCTIONS(DIRO_WDF_DECLARE)
#undef DIRO_WDF_DECLARE
