// The messenger registry and the handler chain are not built yet; nothing creates them, so there
// is nothing to destroy.
#include "driver/DIRO/MessengerHandler.h"

#include "driver/Common/Log.h"

void MessengerDestroy()
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
}

void ChainDestroy()
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
}
