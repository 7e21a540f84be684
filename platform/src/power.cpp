/*
 * Answers two power queries: a capability record that is constant except for one atomic flag, and
 * the active power scheme. For the scheme, PowerGetActiveScheme has ActiveSchemeText read the
 * registry value and ParseGuid turn it into a GUID, then hands the caller a heap copy. The scheme
 * is read afresh on each call, so nothing is cached between calls.
 */
#include "platform/power.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/registry.h"

namespace {

std::atomic<bool> gModernStandby{false};

constexpr char16_t kPowerSchemesKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";

int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", with or without braces.
std::optional<GUID> ParseGuid(std::u16string_view text)
{
    if (text.size() == 38 && text.front() == u'{' && text.back() == u'}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    BYTE bytes[16] = {};
    size_t at = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != u'-') return std::nullopt;
            continue;
        }
        const int high = HexDigit(text[i]);
        // A dash or the end of the text in the low place gives -1, so a digit pair cannot straddle
        // a group. The 32 digits left after four dashes fill exactly 16 bytes.
        const int low = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        bytes[at++] = static_cast<BYTE>(high * 16 + low);
        ++i;
    }
    GUID guid{};
    // The first three groups are numbers written high digit first, so "01020304" gives 0x01020304
    // whatever the host's byte order. The last two groups are plain bytes and are copied in order.
    guid.Data1 = (ULONG{bytes[0]} << 24) | (ULONG{bytes[1]} << 16) | (ULONG{bytes[2]} << 8) | bytes[3];
    guid.Data2 = static_cast<USHORT>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<USHORT>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return guid;
}

// The scheme's text value, without its terminator; nullopt when it cannot be read.
std::optional<std::u16string> ActiveSchemeText(DWORD* error)
{
    HKEY key = nullptr;
    *error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPowerSchemesKey, 0, KEY_QUERY_VALUE, &key);
    if (*error != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, size = 0;
    *error = RegQueryValueExW(key, u"ActivePowerScheme", nullptr, &type, nullptr, &size);
    std::u16string text;
    if (*error == ERROR_SUCCESS && type != REG_SZ) *error = ERROR_INVALID_DATA;
    if (*error == ERROR_SUCCESS) {
        // Rounds up so that an odd byte count still fits: 5 bytes get 3 units. The later resize
        // rounds down to 2 and drops the odd byte.
        text.resize((size + 1) / sizeof(char16_t));
        *error = RegQueryValueExW(key, u"ActivePowerScheme", nullptr, &type,
                                  reinterpret_cast<BYTE*>(text.data()), &size);
        text.resize(size / sizeof(char16_t));
    }
    // Both outcomes of the queries reach this line, so the key is closed before an error returns.
    RegCloseKey(key);
    if (*error != ERROR_SUCCESS) return std::nullopt;
    // ParseGuid needs an exact length, and a stored value may end in a terminator: 36 characters
    // then take 74 bytes, or 37 units.
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

} // namespace

NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL informationLevel, PVOID inputBuffer,
                                ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength)
{
    (void)inputBuffer;
    (void)inputBufferLength;
    if (informationLevel != SystemPowerCapabilities) return STATUS_INVALID_PARAMETER;
    if (outputBuffer == nullptr || outputBufferLength < sizeof(SYSTEM_POWER_CAPABILITIES))
        return STATUS_BUFFER_TOO_SMALL;
    // Zeroed first, so each capability not set below reads as absent.
    SYSTEM_POWER_CAPABILITIES capabilities{};
    capabilities.PowerButtonPresent = TRUE;
    capabilities.SystemS3 = TRUE;
    capabilities.SystemS4 = TRUE;
    capabilities.SystemS5 = TRUE;
    capabilities.AoAc = gModernStandby.load() ? TRUE : FALSE;
    std::memcpy(outputBuffer, &capabilities, sizeof(capabilities));
    return STATUS_SUCCESS;
}

DWORD PowerGetActiveScheme(HKEY userRootPowerKey, GUID** activePolicyGuid)
{
    (void)userRootPowerKey;
    if (activePolicyGuid == nullptr) return ERROR_INVALID_PARAMETER;
    *activePolicyGuid = nullptr;
    DWORD error = ERROR_SUCCESS;
    const std::optional<std::u16string> text = ActiveSchemeText(&error);
    // The value can grow between the size query and the read, which gives ERROR_MORE_DATA. The
    // caller passes no buffer it could enlarge, so that code is replaced.
    if (!text) return error == ERROR_MORE_DATA ? ERROR_INVALID_DATA : error;
    const std::optional<GUID> guid = ParseGuid(*text);
    if (!guid) return ERROR_INVALID_DATA;
    // The caller owns this block, which comes from malloc. On each failure past the null check the
    // caller's pointer stays null.
    auto* copy = static_cast<GUID*>(std::malloc(sizeof(GUID)));
    if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *copy = *guid;
    *activePolicyGuid = copy;
    return ERROR_SUCCESS;
}

namespace platform {

void PowerSetModernStandby(bool enabled)
{
    gModernStandby.store(enabled);
}

} // namespace platform
