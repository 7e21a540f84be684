// The launch-token backup file.
#include "driver/Common/Sgx/TokenBackup.h"

#include <cstring>

#include "driver/Common/Crc.h"
#include "driver/Common/File.h"
#include "driver/Common/GetSysinfo.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "platform/endian.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/text.h"

static_assert(SGX_TOKEN_FILE_SIZE == 1028);

// The caller's token buffer needs room for 1,024 bytes and is written only once the CRC has
// matched, so a failed load leaves it as it was.
UINT32 SgxLoadBackupToken(LPCWSTR path, BYTE* token)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, path, token)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return 0;
    }
    BYTE record[SGX_TOKEN_FILE_SIZE] = {};
    if (!ReadFromFileW(path, record, sizeof(record))) {
        LogPrintW(gLogContext, LOG_LEVEL_ERROR, u"" __FILE__, u"SgxLoadBackupToken", __LINE__, 0,
                  u"read wbdi token file failed(%s)!", path);
        return 0;
    }
    // The CRC sits right behind the token, at offsets 1024 to 1027, and does not cover itself:
    // bytes 78 56 34 12 there load as 0x12345678 on any host.
    const UINT32 stored = platform::LoadLe32(record + SGX_LAUNCH_TOKEN_SIZE);
    const UINT32 computed = Crc32(record, SGX_LAUNCH_TOKEN_SIZE);
    if (stored != computed) {
        // With the damaged file gone, later loads fail at the read until a new token is saved.
        DeleteFileW(path);
        LOG_PRINT(LOG_LEVEL_ERROR, "check crc  failed,f:0x%x_c:0x%x", stored, computed);
        platform::SecureZero(record, sizeof(record));
        return 0;
    }
    std::memcpy(token, record, SGX_LAUNCH_TOKEN_SIZE);
    platform::SecureZero(record, sizeof(record));
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 1;
}

UINT32 SgxSaveBackupToken(LPCWSTR path, const BYTE* token)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, path, token)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return 0;
    }
    // The trailing separator makes "Narvex" a folder to create (with the program-data folder when
    // that is missing too); an existing folder is no error.
    WCHAR folder[MAX_PATH] = {};
    // The folder is derived here and not from path, so a path outside it needs a folder that
    // exists already.
    GetUserFilePath(folder, u"Narvex\\");
    if (!CreateMultiDirectoryW(folder)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "create forder faild!,%d", GetLastError());
        return 0;
    }
    BYTE record[SGX_TOKEN_FILE_SIZE] = {};
    std::memcpy(record, token, SGX_LAUNCH_TOKEN_SIZE);
    platform::StoreLe32(record + SGX_LAUNCH_TOKEN_SIZE, Crc32(token, SGX_LAUNCH_TOKEN_SIZE));
    // The result is held back until the record is wiped, so the token copy leaves the stack on
    // success and on failure alike.
    const BOOL written = SaveToFileW2(path, record, sizeof(record));
    platform::SecureZero(record, sizeof(record));
    if (!written) {
        LOG_PRINT(LOG_LEVEL_ERROR, "write wbdi token file failed!");
        return 0;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 1;
}
