// Reading the security library's key material from the registry.
#include "seclibs/sourceall/sourcecode/secsettings.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/registry.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

// Setting problems are the library's most severe lines (level 0).
#define SEC_SETTINGS_LOG(...) SEC_LOG(0, __VA_ARGS__)

namespace {

// Reads settings of one exact form from a single registry key and turns each failure into the same
// error code. Every public reader calls SecSettingQuery, which opens the key, checks the value's
// type and fills a temporary buffer that wipes itself. The reader then checks size and content,
// and copies to the caller only when all of it holds, so a failed read leaves the output as it
// was. SecSettingReject supplies the shared log line and code for a value of the wrong form.
constexpr INT32 kSettingError = -0x100004;
// Larger than any value this library reads; a bigger value is malformed anyway.
constexpr DWORD kMaxValueBytes = 256;

// Reads a value of the given type into a wiped-on-exit buffer. ERROR_SUCCESS or the registry's code.
struct SettingBuffer {
    std::array<BYTE, kMaxValueBytes> bytes{};
    DWORD size = 0;
    // Runs on every return path, so no key bytes stay behind on the stack after a read.
    ~SettingBuffer() { platform::SecureZero(bytes.data(), bytes.size()); }
};

INT32 SecSettingQuery(LPCWSTR name, DWORD expectedType, const char* expected, SettingBuffer& value)
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, SEC_SETTINGS_KEY, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        SEC_SETTINGS_LOG(
            "setting \"%ls\" is not set: the key \"HKEY_LOCAL_MACHINE\\%ls\" is missing (error: %d)", name,
            SEC_SETTINGS_KEY, static_cast<int>(status));
        return kSettingError;
    }
    DWORD type = REG_NONE;
    // The size goes in as the capacity and comes back as the value's length. A value above 256
    // bytes makes the query fail with ERROR_MORE_DATA, which is reported below as malformed rather
    // than as not set.
    value.size = static_cast<DWORD>(value.bytes.size());
    status = RegQueryValueExW(key, name, nullptr, &type, value.bytes.data(), &value.size);
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) {
        SEC_SETTINGS_LOG("setting \"%ls\" under \"HKEY_LOCAL_MACHINE\\%ls\" is not set", name,
                         SEC_SETTINGS_KEY);
        return kSettingError;
    }
    if (status != ERROR_SUCCESS || type != expectedType) return SecSettingReject(name, expected);
    return 0;
}

} // namespace

INT32 SecSettingReject(LPCWSTR name, const char* expected)
{
    SEC_SETTINGS_LOG("setting \"%ls\" under \"HKEY_LOCAL_MACHINE\\%ls\" is malformed: expected %s", name,
                     SEC_SETTINGS_KEY, expected);
    return kSettingError;
}

INT32 SecSettingReadBinary(LPCWSTR name, BYTE* output, UINT32 size)
{
    char expected[64];
    std::snprintf(expected, sizeof(expected), "REG_BINARY of %u bytes", size);
    // Checked before the query because the log lines there print the name.
    if (name == nullptr || output == nullptr) return kSettingError;
    SettingBuffer value;
    INT32 ret = SecSettingQuery(name, REG_BINARY, expected, value);
    if (ret != 0) return ret;
    if (value.size != size) return SecSettingReject(name, expected);
    std::memcpy(output, value.bytes.data(), size);
    return 0;
}

INT32 SecSettingReadText(LPCWSTR name, char* output, UINT32 chars)
{
    char expected[64];
    std::snprintf(expected, sizeof(expected), "REG_SZ of %u printable ASCII characters", chars);
    if (name == nullptr || output == nullptr) return kSettingError;
    SettingBuffer value;
    INT32 ret = SecSettingQuery(name, REG_SZ, expected, value);
    if (ret != 0) return ret;
    // UTF-16 code units; a terminator may follow the text.
    DWORD units = value.size / 2;
    // With chars = 21 the value may be 42 bytes, or 44 with a terminator. The registry does not
    // guarantee that a stored string is terminated, so both forms are accepted.
    if (value.size % 2 != 0 || units < chars || units > chars + 1) return SecSettingReject(name, expected);
    auto unit = [&](DWORD i) { return platform::LoadLe16(value.bytes.data() + 2 * i); };
    if (units == chars + 1 && unit(chars) != 0) return SecSettingReject(name, expected);
    // The whole text is checked before the first character is written. An embedded zero is below
    // 0x20 and so is refused; what passes is ASCII, and the narrowing below loses nothing.
    for (DWORD i = 0; i < chars; ++i) {
        if (unit(i) < 0x20 || unit(i) > 0x7E) return SecSettingReject(name, expected);
    }
    for (DWORD i = 0; i < chars; ++i)
        output[i] = static_cast<char>(unit(i));
    return 0;
}

INT32 SecSettingReadDword(LPCWSTR name, DWORD* output)
{
    if (name == nullptr || output == nullptr) return kSettingError;
    SettingBuffer value;
    INT32 ret = SecSettingQuery(name, REG_DWORD, "REG_DWORD", value);
    if (ret != 0) return ret;
    // The registry does not tie a value's type to its size, so a REG_DWORD may be stored with
    // another length.
    if (value.size != 4) return SecSettingReject(name, "REG_DWORD");
    *output = platform::LoadLe32(value.bytes.data());
    return 0;
}
