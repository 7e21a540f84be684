#include "driver/DIRO/DevLoaderImpl.h"

#include "driver/Common/Log.h"

DevLoaderContextRecord DevLoaderContext = {};

// The logic context is not built yet; until it is, the screen counts as on.
BOOL LogicIsScreenOff(LogicContext* context)
{
    (void)context;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return FALSE;
}
