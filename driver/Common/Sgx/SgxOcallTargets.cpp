/*
 * Supplies the process-wide table of MCU functions with defaults that log and report failure, so a
 * call through an unfilled slot gets an error instead of jumping to a null pointer.
 */
#include "driver/Common/Sgx/SgxOcallTargets.h"

#include "driver/Common/Log.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

namespace {

UINT32 NoRecvTlsPackage(BYTE*, UINT32)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return 0;
}

UINT32 NoSendTlsPackage(const BYTE*, UINT32)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return 0;
}

INT32 NoPresetPskRead(const BYTE*, UINT32, BYTE*, UINT32, UINT32*)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return SEC_ERR_MCU_READ;
}

INT32 NoPresetPskWrite(const BYTE*, UINT32)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return SEC_ERR_MCU_WRITE;
}

INT32 NoPresetPskPskGet(BYTE*, UINT32, UINT32*)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return SEC_ERR_MCU_READ;
}

} // namespace

// Filled by position, so the order must follow the struct. The third NoPresetPskWrite stands in
// for presetPskPskSet, which has the same signature.
SgxOcallTargets gSgxOcallTargets = {
    NoRecvTlsPackage, NoSendTlsPackage, NoPresetPskRead, NoPresetPskWrite,
    NoPresetPskRead,  NoPresetPskWrite, NoPresetPskWrite, NoPresetPskPskGet,
};
