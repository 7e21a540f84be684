// The logic descriptors: one constant Logic per sensor series, with its operation table and its
// event table, and the lookup by the chip's logic type.
#pragma once

#include "driver/Contract/LogicTable.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

extern const Logic gFSeriesLogic;
extern const Logic gHvSeriesLogic;
extern const Logic gQuenbyLogic;
extern const Logic gQseeLogic;

// The descriptor for a logic type; NULL (with a log line) for an unknown one.
const Logic* GetLogic(UINT32 series);
