/*
 * Keeps the driver's settings in one static block that starts from built-in defaults and is
 * overlaid with values read from the registry. A table describes each registry value by key, name,
 * width and byte offset, so one loop loads them and another logs them. Loading fetches a value
 * into an allocated buffer, stores it into its field, marks a flag and frees the buffer. The flags
 * sit in a second static block, which receives a copy of the settings on request. Both accessors
 * hand out pointers to these shared blocks, and a reload changes what earlier callers see through
 * them.
 */
#include "driver/Common/DynamicConfig.h"

#include <cstddef>
#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/registry.h"

#define KEY_FP u"Software\\Narvex\\FP\\"
#define KEY_DD u"Software\\Narvex\\FP\\DataDump\\"
#define KEY_LO u"Software\\Narvex\\FP\\LogOutput\\"
#define KEY_SESSION u"Software\\Narvex\\FP\\SessionDetection"

// A text value takes at most this many characters; the field keeps room for the terminator.
static constexpr UINT32 kMaxTextChars = 258;

// These values stand for whatever the registry does not supply. Designated initializers must
// follow the declaration order of the struct, so a new field goes at the matching place here.
static constexpr DynamicConfig kDefaults = {
    .DumpSwitch = 0,
    .DumpPath = u"C:\\ProgramData\\Narvex",
    .LogLevel = 10,
    .LogTarget = 1,
    .LogPath = u"C:\\ProgramData\\Narvex",
    .SamplesNumPerTemplate = 12,
    .MinImageQuality = 25,
    .MinImageCoverage = 65,
    .MaxOverlayRatio = 100,
    .MaxPreoverlayRatio = 100,
    .LivenessSwitch = 1,
    .SensorBrokenCheckSwitch = 0,
    .HVDacAdjustSwitch = 0,
    .HVvalue = 6,
    .RetrySwitch = 0,
    .IdentifyRetryNumber = 0,
    .RejectDetailForQuality = 7,
    .RejectDetailForCoverage = 8,
    .securityReviewSwitch = 0,
    .DebugMe = 0,
    .ForceFirmwareUpdate = 0,
    .EnableS0Idle = 1,
    .S0IdleTimeout = 5,
    .EnableRemoteWakeup = 0,
    .DumpPreprocImage = 0,
    .PreprocImagePath = u"c:\\ProgramData\\Narvex\\PreprocImage",
    .MSOnePressTimeOut = 8,
    .S3OnePressTimeOut = 15,
    .EnableLocalTest = 0,
    .UsbErrorSwitch = 1,
    .Threshold = 0.2f,
};

static DynamicConfig gDynamicConfig = kDefaults;

// LoadDynamicConfig sets the flags here directly, while the config part is refreshed only when
// CopyDynamicConfig runs. After GetDynamicConfig(1) the flags can therefore be newer than the
// settings beside them.
static DynamicConfigWithFlags gDynamicConfigCopy;
static_assert(offsetof(DynamicConfigWithFlags, flags) == sizeof(DynamicConfig), "the flags follow the copy");

namespace {

enum class Kind { U8, U16, U32, Text };

struct ConfigValue {
    const WCHAR* key;
    const WCHAR* name;
    // Must match the width of the struct member: StoreValue clears and writes that many bytes at
    // the offset, so too wide a kind would overwrite the neighbouring fields.
    Kind kind;
    size_t offset;
    // An index into the flags array, not a bit mask.
    UINT32 flag;
    const char* logFormat; // NULL: not logged
};

#define DC_FIELD(field) offsetof(DynamicConfig, field)

// The registry values in the order of the block (and of the log lines).
constexpr ConfigValue kValues[] = {
    {KEY_DD, u"DumpSwitch", Kind::U8, DC_FIELD(DumpSwitch), DCF_DumpSwitch, "CONFIG DATA: DumpSwitch %d"},
    {KEY_DD, u"DumpPath", Kind::Text, DC_FIELD(DumpPath), DCF_DumpPath, "CONFIG DATA: DumpPath %s"},
    {KEY_LO, u"LogLevel", Kind::U8, DC_FIELD(LogLevel), DCF_LogLevel, "CONFIG DATA: LogLevel %d"},
    {KEY_LO, u"LogTarget", Kind::U16, DC_FIELD(LogTarget), DCF_LogTarget, "CONFIG DATA: LogTarget %d"},
    {KEY_LO, u"LogPath", Kind::Text, DC_FIELD(LogPath), DCF_LogPath, "CONFIG DATA: LogPath %s"},
    {KEY_FP, u"SamplesNumPerTemplate", Kind::U8, DC_FIELD(SamplesNumPerTemplate), DCF_SamplesNumPerTemplate,
     "CONFIG DATA: samples_num_per_template %d"},
    {KEY_FP, u"MinImageQuality", Kind::U8, DC_FIELD(MinImageQuality), DCF_MinImageQuality,
     "CONFIG DATA: min_image_quality %d"},
    {KEY_FP, u"MinImageCoverage", Kind::U8, DC_FIELD(MinImageCoverage), DCF_MinImageCoverage,
     "CONFIG DATA: min_image_coverage %d"},
    {KEY_FP, u"MaxOverlayRatio", Kind::U8, DC_FIELD(MaxOverlayRatio), DCF_MaxOverlayRatio,
     "CONFIG DATA: max_overlay_ratio %d"},
    {KEY_FP, u"MaxPreoverlayRatio", Kind::U8, DC_FIELD(MaxPreoverlayRatio), DCF_MaxPreoverlayRatio,
     "CONFIG DATA: max_preoverlay_ratio %d"},
    {KEY_FP, u"LivenessSwitch", Kind::U8, DC_FIELD(LivenessSwitch), DCF_LivenessSwitch,
     "CONFIG DATA: liveness_switch %d"},
    {KEY_FP, u"SensorBrokenCheckSwitch", Kind::U8, DC_FIELD(SensorBrokenCheckSwitch),
     DCF_SensorBrokenCheckSwitch, "CONFIG DATA: sensor_broken_check_switch %d"},
    {KEY_FP, u"HVDacAdjustSwitch", Kind::U8, DC_FIELD(HVDacAdjustSwitch), DCF_HVDacAdjustSwitch,
     "CONFIG DATA: hv_dac_adjust_switch %d"},
    {KEY_FP, u"HVvalue", Kind::U8, DC_FIELD(HVvalue), DCF_HVvalue, "CONFIG DATA: HV value %d"},
    {KEY_FP, u"RetrySwitch", Kind::U8, DC_FIELD(RetrySwitch), DCF_RetrySwitch, "CONFIG DATA: RetrySwitch %d"},
    {KEY_FP, u"IdentifyRetryNumber", Kind::U8, DC_FIELD(IdentifyRetryNumber), DCF_IdentifyRetryNumber,
     "CONFIG DATA: Retry value %d"},
    {KEY_FP, u"RejectDetailForQuality", Kind::U8, DC_FIELD(RejectDetailForQuality),
     DCF_RejectDetailForQuality, "CONFIG DATA: RejectDetailForQuality %d"},
    {KEY_FP, u"RejectDetailForCoverage", Kind::U8, DC_FIELD(RejectDetailForCoverage),
     DCF_RejectDetailForCoverage, "CONFIG DATA: RejectDetailForCoverage %d"},
    {KEY_FP, u"securityReviewSwitch", Kind::U8, DC_FIELD(securityReviewSwitch), DCF_securityReviewSwitch,
     "CONFIG DATA: security review switch %d"},
    {KEY_FP, u"DebugMe", Kind::U32, DC_FIELD(DebugMe), DCF_DebugMe, "CONFIG DATA: DebugMe %d"},
    {KEY_FP, u"ForceFirmwareUpdate", Kind::U32, DC_FIELD(ForceFirmwareUpdate), DCF_ForceFirmwareUpdate,
     "CONFIG DATA: ForceFirmwareUpdate %d"},
    {KEY_FP, u"EnableS0Idle", Kind::U32, DC_FIELD(EnableS0Idle), DCF_EnableS0Idle,
     "CONFIG DATA: EnableS0Idle %d"},
    {KEY_FP, u"S0IdleTimeout", Kind::U32, DC_FIELD(S0IdleTimeout), DCF_S0IdleTimeout,
     "CONFIG DATA: S0IdleTimeout %d"},
    {KEY_FP, u"EnableRemoteWakeup", Kind::U32, DC_FIELD(EnableRemoteWakeup), DCF_EnableRemoteWakeup,
     "CONFIG DATA: EnableRemoteWakeup %d"},
    {KEY_FP, u"DumpPreprocImage", Kind::U32, DC_FIELD(DumpPreprocImage), DCF_DumpPreprocImage,
     "CONFIG DATA: DumpPreprocImage %d"},
    {KEY_FP, u"PreprocImagePath", Kind::Text, DC_FIELD(PreprocImagePath), DCF_PreprocImagePath,
     "CONFIG DATA: PreprocImagePath %s"},
    {KEY_FP, u"MSOnePressTimeOut", Kind::U8, DC_FIELD(MSOnePressTimeOut), DCF_MSOnePressTimeOut,
     "CONFIG DATA: MSOnePressTimeOut %d"},
    {KEY_FP, u"S3OnePressTimeOut", Kind::U8, DC_FIELD(S3OnePressTimeOut), DCF_S3OnePressTimeOut,
     "CONFIG DATA: S3OnePressTimeOut %d"},
    {KEY_FP, u"EnableLocalTest", Kind::U8, DC_FIELD(EnableLocalTest), DCF_EnableLocalTest, nullptr},
    {KEY_FP, u"UsbErrorSwitch", Kind::U8, DC_FIELD(UsbErrorSwitch), DCF_UsbErrorSwitch,
     "CONFIG DATA: UsbErrorSwitch %d"},
};
// One row fewer than the block has fields: Threshold has no registry value and keeps its default.
// A new row needs this count raised and its index added to kLoadOrder.
static_assert(std::size(kValues) == 30);

// Load order: the block's order, except that IdentifyRetryNumber is read before RetrySwitch.
constexpr UINT32 kLoadOrder[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 15,
                                 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
// Catches a missing index, but not one listed twice in place of another.
static_assert(std::size(kLoadOrder) == std::size(kValues));

size_t FieldSize(Kind kind)
{
    switch (kind) {
    case Kind::U8:
        return 1;
    case Kind::U16:
        return 2;
    case Kind::U32:
        return 4;
    // Text leaves the switch for the return below, which gives the size of the whole character
    // array in bytes, not the length of the stored text.
    case Kind::Text:
        break;
    }
    return DYNAMIC_CONFIG_TEXT_LEN * sizeof(WCHAR);
}

// Stores raw registry data into a field; false when the data is empty (the value counts as absent).
bool StoreValue(DynamicConfig* config, const ConfigValue& v, const BYTE* data, DWORD size)
{
    if (size == 0) return false;
    auto* field = reinterpret_cast<BYTE*>(config) + v.offset;
    // The text is built in a zeroed local array and copied over the whole field, so no tail of a
    // longer earlier text survives. An odd trailing byte is dropped: 5 bytes give 2 characters.
    if (v.kind == Kind::Text) {
        WCHAR text[DYNAMIC_CONFIG_TEXT_LEN] = {};
        UINT32 units = size / sizeof(WCHAR);
        for (UINT32 i = 0; i < units && i < kMaxTextChars; ++i) {
            WCHAR c;
            // Copied bytewise because the raw registry bytes are not an array of WCHAR objects.
            std::memcpy(&c, data + i * sizeof(WCHAR), sizeof(c));
            if (c == 0) break;
            text[i] = c;
        }
        std::memcpy(field, text, sizeof(text));
        return true;
    }
    size_t width = FieldSize(v.kind);
    // Clearing first zero-extends data narrower than the field: 2 bytes stored into a U32 leave
    // its upper half 0. Wider data keeps its low bytes, so a DWORD of 300 (0x12C) in a U8 field
    // becomes 0x2C, which is 44.
    std::memset(field, 0, width);
    std::memcpy(field, data, size < width ? size : width); // little-endian: the low bytes first
    return true;
}

// Widens a numeric field to 32 bits; the zeroed value supplies the upper bytes on a little-endian
// machine. Not for Text, whose size exceeds the 4 bytes of the local variable.
UINT32 FieldNumber(const DynamicConfig* config, const ConfigValue& v)
{
    const auto* field = reinterpret_cast<const BYTE*>(config) + v.offset;
    UINT32 value = 0;
    std::memcpy(&value, field, FieldSize(v.kind));
    return value;
}

} // namespace

// Asks for the size first, then reads into a buffer of that size. On success the same pointer is
// returned and stored in *buffer, and the caller releases it with gfree. The type and size outputs
// are optional and written only on success. An empty value still succeeds, with a size of 0.
PVOID RegReadValueAlloc(HKEY key, LPCWSTR valueName, PDWORD type, PVOID* buffer, PDWORD size)
{
    if (!key || !valueName || !buffer) return nullptr;
    DWORD dataSize = 0;
    DWORD valueType = 0;
    if (RegQueryValueExW(key, valueName, nullptr, &valueType, nullptr, &dataSize) != ERROR_SUCCESS)
        return nullptr;
    // One spare wide character of zeros, so a text without terminator still ends in the buffer.
    auto* data = static_cast<BYTE*>(galloc0(static_cast<UINT64>(dataSize) + sizeof(WCHAR)));
    if (!data) return nullptr;
    // The spare character is left out of the size passed on, so the read cannot use it up. A value
    // that grew between the two queries no longer fits, and the call fails.
    DWORD readSize = dataSize;
    if (RegQueryValueExW(key, valueName, nullptr, &valueType, data, &readSize) != ERROR_SUCCESS) {
        gfree(data);
        *buffer = nullptr;
        return nullptr;
    }
    if (type) *type = valueType;
    if (size) *size = readSize;
    *buffer = data;
    return data;
}

// Opens the key, reads one value and closes the handles again; the buffer does not depend on them.
// Roots other than the two handled here give NULL.
PVOID RegReadKeyValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, PDWORD type, PVOID* buffer, PDWORD size)
{
    if (!subKey || !valueName || !buffer) return nullptr;
    HKEY userHive = nullptr;
    HKEY base = nullptr;
    if (root == HKEY_LOCAL_MACHINE) {
        base = HKEY_LOCAL_MACHINE;
    } else if (root == HKEY_CURRENT_USER) {
        // RegOpenCurrentUser follows the user the calling thread impersonates, whereas the
        // predefined HKEY_CURRENT_USER is tied to the process. It yields a real handle, which has
        // to be closed below.
        if (RegOpenCurrentUser(KEY_QUERY_VALUE, &userHive) != ERROR_SUCCESS) return nullptr;
        base = userHive;
    } else {
        return nullptr;
    }
    PVOID result = nullptr;
    HKEY key = nullptr;
    if (RegOpenKeyExW(base, subKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        result = RegReadValueAlloc(key, valueName, type, buffer, size);
        RegCloseKey(key);
    }
    if (userHive) RegCloseKey(userHive);
    return result;
}

void LoadDynamicConfig()
{
    for (UINT32 index : kLoadOrder) {
        const ConfigValue& v = kValues[index];
        PVOID buffer = nullptr;
        DWORD size = 0;
        // An absent value leaves its field as it was, be that the default or the result of an
        // earlier load.
        if (!RegReadKeyValue(HKEY_LOCAL_MACHINE, v.key, v.name, nullptr, &buffer, &size)) continue;
        if (StoreValue(&gDynamicConfig, v, static_cast<const BYTE*>(buffer), size))
            gDynamicConfigCopy.flags[v.flag] = 1;
        // Reached for empty data too, since the read allocates a buffer even when StoreValue then
        // declines it.
        gfree(buffer);
    }
}

DynamicConfig* GetDynamicConfig(UINT8 reload)
{
    if (reload) LoadDynamicConfig();
    return &gDynamicConfig;
}

DynamicConfigWithFlags* CopyDynamicConfig(UINT8 reload)
{
    if (reload) {
        // Cleared before loading, so that the flags tell which values this reload found. Without a
        // reload, the flags of earlier loads stay.
        std::memset(gDynamicConfigCopy.flags, 0, sizeof(gDynamicConfigCopy.flags));
        LoadDynamicConfig();
    }
    gDynamicConfigCopy.config = gDynamicConfig;
    return &gDynamicConfigCopy;
}

// Logs the live block, not the copy, and does not reload it first. Rows without a format are
// skipped.
void output_config_log()
{
    for (const ConfigValue& v : kValues) {
        if (!v.logFormat) continue;
        if (v.kind == Kind::Text) {
            const auto* text =
                reinterpret_cast<const WCHAR*>(reinterpret_cast<const BYTE*>(&gDynamicConfig) + v.offset);
            // The wide logger's "%s" takes a wide string; the label is ASCII.
            WCHAR format[64] = {};
            // Stops one short of the array, so the zeroed last element always terminates the
            // format. The longest text label in the table, that of PreprocImagePath, takes 32 of
            // the 64 places.
            for (size_t i = 0; v.logFormat[i] && i + 1 < std::size(format); ++i)
                format[i] = static_cast<WCHAR>(v.logFormat[i]);
            LogPrintW(gLogContext, 8, u"" __FILE__, u"output_config_log", __LINE__, 0, format, text);
        } else {
            LOG_PRINT(8, v.logFormat, FieldNumber(&gDynamicConfig, v));
        }
    }
    LOG_PRINT(8, "CONFIG DATA: Threshold %f", static_cast<double>(gDynamicConfig.Threshold));
}

// Resets both blocks, since flags left from an earlier load would otherwise still mark values as
// found. The copy receives the defaults only at the next CopyDynamicConfig.
void DynamicConfigResetForTest()
{
    gDynamicConfig = kDefaults;
    gDynamicConfigCopy = DynamicConfigWithFlags{};
}

// Reads the registry on each call and bypasses the settings block, so a change takes effect
// without a reload. A missing or empty value gives 0.
UINT32 GetSessionDetectionSwitch()
{
    PVOID buffer = nullptr;
    DWORD size = 0;
    UINT32 value = 0;
    if (!RegReadKeyValue(HKEY_LOCAL_MACHINE, KEY_SESSION, u"SessionDetection", nullptr, &buffer, &size))
        return 0;
    // At most 4 bytes are taken; shorter data is zero-extended, because value starts at 0.
    std::memcpy(&value, buffer, size < sizeof(value) ? size : sizeof(value));
    gfree(buffer);
    return value;
}
