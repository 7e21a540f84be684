// Stand-ins for the line encoder of the security library until that library provides it: no
// encoder can be created, so an encrypting context holds none.
#include "driver/Common/Log.h"

#define LOG_NOT_IMPLEMENTED()                                                                                \
    LogPrint(gLogContext, LOG_LEVEL_ERROR, __FILE__, __func__, __LINE__, 0, "not implemented")

LogCryptContext* LogCryptCreate()
{
    LOG_NOT_IMPLEMENTED();
    return nullptr;
}

INT32 LogCryptEncryptLine(LogCryptContext* encoder, const void* data, UINT64 length, void* output,
                          UINT64* outputLength)
{
    (void)encoder;
    (void)data;
    (void)length;
    (void)output;
    LOG_NOT_IMPLEMENTED();
    if (outputLength != nullptr) *outputLength = 0;
    return -0x100001;
}

void LogCryptDestroy(LogCryptContext** encoder)
{
    LOG_NOT_IMPLEMENTED();
    if (encoder != nullptr) *encoder = nullptr;
}
