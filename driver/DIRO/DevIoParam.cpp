// The context header.
#include "driver/DIRO/DevIoParam.h"

#include <cstring>

#include "driver/Common/Log.h"

DevIoParam* DynCast(PVOID context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return nullptr;
    }
    UINT32 magic;
    // Copied out because the pointer is not yet known to be a DevIoParam; at least four readable
    // bytes must stand there.
    std::memcpy(&magic, context, sizeof(magic));
    if (magic != DEV_IO_PARAM_MAGIC) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad ptr");
        return nullptr;
    }
    return static_cast<DevIoParam*>(context);
}

// NULL also comes back when the header is good but holds no hub, so a caller must test the result
// either way.
IoHub* GetIoHub(PVOID context)
{
    DevIoParam* param = DynCast(context);
    if (param == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return nullptr;
    }
    return param->ioHub;
}

UINT32 GetAckTimeout(PVOID context)
{
    DevIoParam* param = DynCast(context);
    if (param == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        // A header may itself hold 0, so only the log line tells a refused context from a zero
        // time-out.
        return 0;
    }
    return param->ackTimeout;
}

UINT32 GetDataInTimeout(PVOID context)
{
    DevIoParam* param = DynCast(context);
    if (param == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return 0;
    }
    return param->dataInTimeout;
}
