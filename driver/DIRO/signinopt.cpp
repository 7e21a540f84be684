/*
 * Two yes-or-no answers are derived from registry values of the local machine. GetRequireSignIn
 * goes through _GetAcDcSettingIndex, which builds a key path from the active power scheme's GUID
 * and compares two indexes there, while GetFastStartupEnabled reads one value under a fixed key.
 * Both rely on _ReadDword and turn a failed read into TRUE, so FALSE needs a 0 that was really
 * read.
 */
#include "driver/DIRO/signinopt.h"

#include <cstring>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/crypt.h"
#include "platform/format.h"
#include "platform/power.h"
#include "platform/registry.h"

#define KEY_SESSION_POWER u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power"
#define KEY_SIGNIN_FORMAT                                                                                    \
    u"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes\\%08x-%04x-%04x-%02x%02x-%02x%02x%02x%"  \
    u"02x%02x%02x\\0e796bdb-100d-47d6-a2d5-f7d2daa51f51"

// The formatted path takes 130 characters plus the terminator, so it fits; a longer format must
// stay below this limit.
static constexpr size_t kSigninKeyChars = 256;

// A DWORD value under the local machine; FALSE when it cannot be read or holds fewer than four
// bytes (nothing is read beyond the value).
static BOOL _ReadDword(LPCWSTR key, LPCWSTR name, UINT32* value)
{
    PVOID buffer = nullptr;
    DWORD size = 0;
    if (RegReadKeyValue(HKEY_LOCAL_MACHINE, key, name, nullptr, &buffer, &size) == nullptr) return FALSE;
    const BOOL read = size >= sizeof(UINT32) ? TRUE : FALSE;
    // A longer value is cut to its first four bytes; on FALSE the caller's variable keeps its old
    // content.
    if (read) std::memcpy(value, buffer, sizeof(UINT32));
    gfree(buffer);
    return read;
}

static BOOL _GetAcDcSettingIndex(UINT32* out)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    GUID* scheme = nullptr;
    if (PowerGetActiveScheme(nullptr, &scheme) != ERROR_SUCCESS) {
        LOG_PRINT(LOG_LEVEL_ERROR, "!!!!Fail to get active power scheme");
        return FALSE;
    }
    if (scheme == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "!!!!Fail to get active power scheme2");
        return FALSE;
    }
    WCHAR key[kSigninKeyChars] = {};
    swprintf_s(key, KEY_SIGNIN_FORMAT, scheme->Data1, scheme->Data2, scheme->Data3, scheme->Data4[0],
               scheme->Data4[1], scheme->Data4[2], scheme->Data4[3], scheme->Data4[4], scheme->Data4[5],
               scheme->Data4[6], scheme->Data4[7]);
    // The power API allocates the GUID and leaves freeing it to the caller. This must follow the
    // formatting, which reads its fields.
    LocalFree(scheme);
    LogPrintW(gLogContext, LOG_LEVEL_DEBUG, u"" __FILE__, u"_GetAcDcSettingIndex", __LINE__, 0,
              u"got active power scheme: %s", key);
    UINT32 ac = 0, dc = 0;
    if (!_ReadDword(key, u"ACSettingIndex", &ac)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "ACSettingIndex fail");
        return FALSE;
    }
    if (!_ReadDword(key, u"DCSettingIndex", &dc)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "DCSettingIndex fail");
        return FALSE;
    }
    // One answer has to hold for both power sources: AC 0 with DC 1 fails here, and
    // GetRequireSignIn then returns TRUE.
    if (ac != dc) {
        LOG_PRINT(LOG_LEVEL_ERROR, "ACSetingIndex != DCSettingIndex");
        return FALSE;
    }
    if (out != nullptr) *out = ac;
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL GetRequireSignIn()
{
    UINT32 index = 0;
    if (!_GetAcDcSettingIndex(&index)) return TRUE;
    if (index == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "RequireSignin: false");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "RequireSignin: true");
    return TRUE;
}

BOOL GetFastStartupEnabled()
{
    UINT32 enabled = 0;
    if (!_ReadDword(KEY_SESSION_POWER, u"HiberbootEnabled", &enabled)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "fail");
        return TRUE;
    }
    // Any nonzero value counts as enabled, so a stored 2 also gives TRUE.
    const BOOL result = enabled != 0 ? TRUE : FALSE;
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit, FastStartupEnabled: %d", result);
    return result;
}
