/*
 * Checks how the configuration block is filled from the registry: defaults, raw copying of bytes,
 * text limits, reloads, and the key and order in which values are read. The block outlives a
 * single test, so the fixture resets it together with the registry. Tests pass 1 to load from the
 * registry and 0 to look at the block as it stands. The later tests run from kBlock, a table that
 * describes the fields by offset, size, key and flag; ExpectBlock uses it to compare a whole copy
 * after a load, so a value landing in the wrong field shows as well.
 */
#include "driver/Common/DynamicConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/Galloc.h"
#include "platform/debug.h"
#include "platform/registry.h"
#include "support/temp_root.h"
#include "support/debug_capture.h"

namespace {

constexpr std::u16string_view kFP = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP";
constexpr std::u16string_view kDD = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\DataDump";
constexpr std::u16string_view kLO = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\LogOutput";
// The block takes nothing from this key. OtherPlaces uses it as one more place where a stray value
// must be ignored.
constexpr std::u16string_view kSession = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\SessionDetection";

std::vector<BYTE> Utf16Bytes(std::u16string_view text, bool terminator)
{
    // The vector starts zeroed, so the terminator is simply the last two bytes the copy leaves
    // alone. For example, "1" with its terminator gives 31 00 00 00.
    std::vector<BYTE> bytes((text.size() + (terminator ? 1 : 0)) * 2, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
}

using LogCapture = diro::test::DebugCapture;

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping occurrences count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class DynamicConfigTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override
    {
        // Leaves neither loaded values nor registry state behind for tests that run later in the
        // same process.
        DynamicConfigResetForTest();
        root.reset();
        platform::RegistryForgetForTest();
    }
    // An empty registry (a new root and hive) and the built-in defaults.
    void Fresh()
    {
        root.reset();
        root.emplace();
        // Comes after the new root is in place, so that the next registry access starts from that
        // root. Tests that loop over cases call Fresh for each one and rely on nothing surviving
        // from the case before.
        platform::RegistryForgetForTest();
        DynamicConfigResetForTest();
    }
    // Optional so that Fresh can replace the root in the middle of a test.
    std::optional<diro::test::TempRoot> root;
};

TEST_F(DynamicConfigTest, DefaultsWithoutRegistry)
{
    DynamicConfigWithFlags* copy = CopyDynamicConfig(1);
    const DynamicConfig& c = copy->config;
    // Widens the byte, 16-bit and 32-bit fields to one type, so a single loop can compare them and
    // name the field that differs.
    struct Field {
        const char* name;
        UINT32 value;
        UINT32 expected;
    } fields[] = {
        {"DumpSwitch", c.DumpSwitch, 0},
        {"LogLevel", c.LogLevel, 10},
        {"LogTarget", c.LogTarget, 1},
        {"SamplesNumPerTemplate", c.SamplesNumPerTemplate, 12},
        {"MinImageQuality", c.MinImageQuality, 25},
        {"MinImageCoverage", c.MinImageCoverage, 65},
        {"MaxOverlayRatio", c.MaxOverlayRatio, 100},
        {"MaxPreoverlayRatio", c.MaxPreoverlayRatio, 100},
        {"LivenessSwitch", c.LivenessSwitch, 1},
        {"SensorBrokenCheckSwitch", c.SensorBrokenCheckSwitch, 0},
        {"HVDacAdjustSwitch", c.HVDacAdjustSwitch, 0},
        {"HVvalue", c.HVvalue, 6},
        {"RetrySwitch", c.RetrySwitch, 0},
        {"IdentifyRetryNumber", c.IdentifyRetryNumber, 0},
        {"RejectDetailForQuality", c.RejectDetailForQuality, 7},
        {"RejectDetailForCoverage", c.RejectDetailForCoverage, 8},
        {"securityReviewSwitch", c.securityReviewSwitch, 0},
        {"DebugMe", c.DebugMe, 0},
        {"ForceFirmwareUpdate", c.ForceFirmwareUpdate, 0},
        {"EnableS0Idle", c.EnableS0Idle, 1},
        {"S0IdleTimeout", c.S0IdleTimeout, 5},
        {"EnableRemoteWakeup", c.EnableRemoteWakeup, 0},
        {"DumpPreprocImage", c.DumpPreprocImage, 0},
        {"MSOnePressTimeOut", c.MSOnePressTimeOut, 8},
        {"S3OnePressTimeOut", c.S3OnePressTimeOut, 15},
        {"EnableLocalTest", c.EnableLocalTest, 0},
        {"UsbErrorSwitch", c.UsbErrorSwitch, 1},
    };
    for (const auto& f : fields)
        EXPECT_EQ(f.value, f.expected) << f.name;
    EXPECT_EQ(std::u16string(c.DumpPath), u"C:\\ProgramData\\Narvex");
    EXPECT_EQ(std::u16string(c.LogPath), u"C:\\ProgramData\\Narvex");
    EXPECT_EQ(std::u16string(c.PreprocImagePath), u"c:\\ProgramData\\Narvex\\PreprocImage");
    EXPECT_FLOAT_EQ(c.Threshold, 0.2f);
    // A flag tells whether the registry supplied the value. All stay clear here because nothing
    // was in the registry to load.
    for (UINT32 i = 0; i < DYNAMIC_CONFIG_FLAG_COUNT; ++i)
        EXPECT_EQ(copy->flags[i], 0) << "flag " << i;

    LogCapture log;
    output_config_log();
    std::string text = log.Text();
    // The block has 31 fields, 27 numbers, three texts and Threshold, and EnableLocalTest is left
    // out of the output, which makes 30 lines.
    EXPECT_EQ(Count(text, "CONFIG DATA: "), 30u);
    // The newline in the searched text pins the whole value: without it a level of 100 would match
    // too.
    EXPECT_EQ(Count(text, "CONFIG DATA: LogLevel 10\n"), 1u);
    EXPECT_EQ(Count(text, "CONFIG DATA: LogPath C:\\ProgramData\\Narvex\n"), 1u);
    EXPECT_EQ(Count(text, "CONFIG DATA: Retry value 0\n"), 1u);
    // Has no newline, so the number of decimals printed after 0.2 is left open.
    EXPECT_EQ(Count(text, "CONFIG DATA: Threshold 0.2"), 1u);
    EXPECT_EQ(Count(text, "EnableLocalTest"), 0u);
}

// Values are taken raw, whatever their registry type.
TEST_F(DynamicConfigTest, RawValues)
{
    const std::u16string longText(300, u'x');
    // One value to store and the field it must show up in. The leading bytes are copied as far as
    // the field reaches, without converting: 300 is 2C 01 00 00, so a byte field gets 0x2C, which
    // is 44. The text "1" starts with 0x31 and gives 49. The bytes 45 23 01 00 leave 0x2345 in a
    // 16-bit field.
    struct Case {
        const char* what;
        std::u16string_view key;
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
        std::function<UINT64(const DynamicConfig&)> field;
        UINT64 expected;
        UINT32 flag;
    } cases[] = {
        {"REG_DWORD 300 in a byte",
         kFP,
         u"MinImageQuality",
         REG_DWORD,
         {0x2C, 0x01, 0, 0},
         [](const DynamicConfig& c) { return c.MinImageQuality; },
         44,
         DCF_MinImageQuality},
        {"REG_SZ \"1\" in a byte", kFP, u"LivenessSwitch", REG_SZ, Utf16Bytes(u"1", true),
         [](const DynamicConfig& c) { return c.LivenessSwitch; }, 49, DCF_LivenessSwitch},
        {"REG_SZ \"5\" in a u32", kFP, u"S0IdleTimeout", REG_SZ, Utf16Bytes(u"5", true),
         [](const DynamicConfig& c) { return c.S0IdleTimeout; }, 53, DCF_S0IdleTimeout},
        {"REG_DWORD in a u16",
         kLO,
         u"LogTarget",
         REG_DWORD,
         {0x45, 0x23, 0x01, 0},
         [](const DynamicConfig& c) { return c.LogTarget; },
         0x2345,
         DCF_LogTarget},
        {"one byte in a u32",
         kFP,
         u"DebugMe",
         REG_BINARY,
         {7},
         [](const DynamicConfig& c) { return c.DebugMe; },
         7,
         DCF_DebugMe},
        {"zero set differs from absent",
         kFP,
         u"SensorBrokenCheckSwitch",
         REG_DWORD,
         {0, 0, 0, 0},
         [](const DynamicConfig& c) { return c.SensorBrokenCheckSwitch; },
         0,
         DCF_SensorBrokenCheckSwitch},
        {"DataDump key",
         kDD,
         u"DumpSwitch",
         REG_DWORD,
         {3, 0, 0, 0},
         [](const DynamicConfig& c) { return c.DumpSwitch; },
         3,
         DCF_DumpSwitch},
        {"flag 28 is UsbErrorSwitch",
         kFP,
         u"UsbErrorSwitch",
         REG_DWORD,
         {0, 0, 0, 0},
         [](const DynamicConfig& c) { return c.UsbErrorSwitch; },
         0,
         DCF_UsbErrorSwitch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        ASSERT_TRUE(platform::RegistrySetForTest(c.key, c.name, c.type, c.data));
        DynamicConfigWithFlags* copy = CopyDynamicConfig(1);
        EXPECT_EQ(c.field(copy->config), c.expected);
        // Exactly one flag may be set, so a load that marks a neighbouring field fails even when
        // the value itself is right.
        for (UINT32 i = 0; i < DYNAMIC_CONFIG_FLAG_COUNT; ++i)
            EXPECT_EQ(copy->flags[i], i == c.flag ? 1 : 0) << "flag " << i;
        // The block itself must agree with the copy that was handed out.
        EXPECT_EQ(c.field(*GetDynamicConfig(0)), c.expected);
    }
}

TEST_F(DynamicConfigTest, TextValuesStayInsideTheirField)
{
    // The field takes at most 258 characters and must end in a terminator whether or not the data
    // had one. With an odd byte count the last byte is dropped: 41 00 42 gives "A", not half a
    // second character.
    struct Case {
        const char* what;
        std::vector<BYTE> data;
        std::u16string expected;
    } cases[] = {
        {"plain", Utf16Bytes(u"D:\\Logs", true), u"D:\\Logs"},
        {"no terminator", Utf16Bytes(u"D:\\X", false), u"D:\\X"},
        {"odd byte count", {'A', 0, 'B'}, u"A"},
        {"longer than 258", Utf16Bytes(std::u16string(300, u'x'), true), std::u16string(258, u'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        ASSERT_TRUE(platform::RegistrySetForTest(kLO, u"LogPath", REG_SZ, c.data));
        const DynamicConfig* config = GetDynamicConfig(1);
        EXPECT_EQ(std::u16string(config->LogPath), c.expected);
    }
    Fresh();
    // The value exists but has no bytes. It must neither blank the default path nor set the flag.
    ASSERT_TRUE(platform::RegistrySetForTest(kLO, u"LogPath", REG_SZ, {}));
    EXPECT_EQ(std::u16string(GetDynamicConfig(1)->LogPath), u"C:\\ProgramData\\Narvex")
        << "empty data is absent";
    EXPECT_EQ(CopyDynamicConfig(0)->flags[DCF_LogPath], 0);
}

TEST_F(DynamicConfigTest, ReloadKeepsValuesThatWereDeleted)
{
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFP, u"MinImageQuality", 30));
    EXPECT_EQ(CopyDynamicConfig(1)->config.MinImageQuality, 30);

    // The registry functions take the hive as a handle and the path without it, unlike the test
    // helpers, which take one full path.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Narvex\\FP", 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(key, u"MinImageQuality"), ERROR_SUCCESS);
    RegCloseKey(key);

    // This load finds no value and leaves the field alone, so the 30 from the first load survives.
    EXPECT_EQ(GetDynamicConfig(1)->MinImageQuality, 30) << "the block is not reset before a load";
    EXPECT_EQ(CopyDynamicConfig(0)->flags[DCF_MinImageQuality], 1)
        << "flags clear only with CopyDynamicConfig(1)";
    // Clears the flags and then loads. The result is a field that holds 30 with its flag at 0, so
    // a clear flag does not prove that a field has its default.
    DynamicConfigWithFlags* copy = CopyDynamicConfig(1);
    EXPECT_EQ(copy->config.MinImageQuality, 30);
    EXPECT_EQ(copy->flags[DCF_MinImageQuality], 0);
}

TEST_F(DynamicConfigTest, SessionDetectionSwitch)
{
    EXPECT_EQ(GetSessionDetectionSwitch(), 0u);
    ASSERT_TRUE(platform::RegistrySetDwordForTest(
        u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\SessionDetection", u"SessionDetection", 1));
    EXPECT_EQ(GetSessionDetectionSwitch(), 1u);
}

TEST_F(DynamicConfigTest, RegReadKeyValueRoots)
{
    // The same path and name hold different numbers in the two hives, so a read from the wrong
    // root would show as 5.
    ASSERT_TRUE(
        platform::RegistrySetDwordForTest(u"HKEY_CURRENT_USER\\Software\\Narvex", u"Value", 0x01020304));
    ASSERT_TRUE(platform::RegistrySetDwordForTest(u"HKEY_LOCAL_MACHINE\\Software\\Narvex", u"Value", 5));
    PVOID buffer = nullptr;
    DWORD type = 0, size = 0;
    // On success the function allocates the buffer and the caller frees it with gfree. The type
    // and size pointers may be null, as the calls further down show.
    ASSERT_NE(RegReadKeyValue(HKEY_CURRENT_USER, u"Software\\Narvex", u"Value", &type, &buffer, &size),
              nullptr);
    UINT32 value = 0;
    std::memcpy(&value, buffer, 4);
    EXPECT_EQ(value, 0x01020304u);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    gfree(buffer);

    // Cleared so that the last check can tell that none of the three failing calls stored a
    // pointer.
    buffer = nullptr;
    EXPECT_EQ(RegReadKeyValue(HKEY_USERS, u"Software\\Narvex", u"Value", nullptr, &buffer, nullptr), nullptr);
    EXPECT_EQ(RegReadKeyValue(HKEY_LOCAL_MACHINE, u"Software\\Narvex", u"Missing", nullptr, &buffer, nullptr),
              nullptr);
    EXPECT_EQ(RegReadKeyValue(HKEY_LOCAL_MACHINE, nullptr, u"Value", nullptr, &buffer, nullptr), nullptr);
    EXPECT_EQ(buffer, nullptr);
}

// ---- Where each value is read from, and in which order -------------------------------------------

enum class Width { U8, U16, U32, Text, Float };

// One field of the block: the registry value of the same name, the key it is read from (empty:
// never read) and the index of its set-in-registry flag.
struct BlockField {
    const char16_t* name;
    std::u16string_view key;
    Width width;
    // Not the row number in general: EnableLocalTest has flag 29 and stands before UsbErrorSwitch,
    // which has 28.
    UINT32 flag;
    // Offset and size let FieldOf read any field as bytes without naming the member.
    size_t offset;
    size_t size;
};

// Not a valid index. Code that uses a row's flag has to compare with this value first.
constexpr UINT32 kNoFlag = ~0u;

// Builds the registry name from the member's own name, so the two cannot drift apart; the empty
// u"" turns the stringized name into a UTF-16 literal. A member name that does not exist fails to
// compile in offsetof.
#define BLOCK_FIELD(field, key, width, flag)                                                                 \
    {                                                                                                        \
        u"" #field, key, Width::width, flag, offsetof(DynamicConfig, field), sizeof(DynamicConfig::field)    \
    }

// Every field in the block's order, with its key and flag.
const BlockField kBlock[] = {
    BLOCK_FIELD(DumpSwitch, kDD, U8, 0),
    BLOCK_FIELD(DumpPath, kDD, Text, 1),
    BLOCK_FIELD(LogLevel, kLO, U8, 2),
    BLOCK_FIELD(LogTarget, kLO, U16, 3),
    BLOCK_FIELD(LogPath, kLO, Text, 4),
    BLOCK_FIELD(SamplesNumPerTemplate, kFP, U8, 5),
    BLOCK_FIELD(MinImageQuality, kFP, U8, 6),
    BLOCK_FIELD(MinImageCoverage, kFP, U8, 7),
    BLOCK_FIELD(MaxOverlayRatio, kFP, U8, 8),
    BLOCK_FIELD(MaxPreoverlayRatio, kFP, U8, 9),
    BLOCK_FIELD(LivenessSwitch, kFP, U8, 10),
    BLOCK_FIELD(SensorBrokenCheckSwitch, kFP, U8, 11),
    BLOCK_FIELD(HVDacAdjustSwitch, kFP, U8, 12),
    BLOCK_FIELD(HVvalue, kFP, U8, 13),
    BLOCK_FIELD(RetrySwitch, kFP, U8, 14),
    BLOCK_FIELD(IdentifyRetryNumber, kFP, U8, 15),
    BLOCK_FIELD(RejectDetailForQuality, kFP, U8, 16),
    BLOCK_FIELD(RejectDetailForCoverage, kFP, U8, 17),
    BLOCK_FIELD(securityReviewSwitch, kFP, U8, 18),
    BLOCK_FIELD(DebugMe, kFP, U32, 19),
    BLOCK_FIELD(ForceFirmwareUpdate, kFP, U32, 20),
    BLOCK_FIELD(EnableS0Idle, kFP, U32, 21),
    BLOCK_FIELD(S0IdleTimeout, kFP, U32, 22),
    BLOCK_FIELD(EnableRemoteWakeup, kFP, U32, 23),
    BLOCK_FIELD(DumpPreprocImage, kFP, U32, 24),
    BLOCK_FIELD(PreprocImagePath, kFP, Text, 25),
    BLOCK_FIELD(MSOnePressTimeOut, kFP, U8, 26),
    BLOCK_FIELD(S3OnePressTimeOut, kFP, U8, 27),
    BLOCK_FIELD(EnableLocalTest, kFP, U8, 29),
    BLOCK_FIELD(UsbErrorSwitch, kFP, U8, 28),
    BLOCK_FIELD(Threshold, {}, Float, kNoFlag),
};

std::string NameOf(const BlockField& f)
{
    // Narrows each character by itself, which is enough because the names are C++ identifiers in
    // plain ASCII.
    return std::string(f.name, f.name + std::char_traits<char16_t>::length(f.name));
}

size_t WidthBytes(Width width)
{
    // States the expected size independently of sizeof, so the table test notices a member whose
    // type no longer matches its Width. Text leaves the switch and gets the full length of a text
    // field.
    switch (width) {
    case Width::U8:
        return 1;
    case Width::U16:
        return 2;
    case Width::U32:
    case Width::Float:
        return 4;
    case Width::Text:
        break;
    }
    return DYNAMIC_CONFIG_TEXT_LEN * sizeof(WCHAR);
}

// Registry data for a field, different for each seed: a path for a text field, else four bytes.
std::vector<BYTE> FieldData(const BlockField& f, BYTE seed)
{
    // The last letter depends on the seed: 0xA0 is 160 and 160 % 26 is 4, giving E, while 0x40 is
    // 64 and gives M.
    if (f.width == Width::Text)
        return Utf16Bytes(u"D:\\" + std::u16string(f.name) + u"\\" + static_cast<char16_t>(u'A' + seed % 26),
                          true);
    // Adds the row number, so neighbouring fields get different bytes: MinImageQuality is row 6
    // and with seed 0xA0 gets A6 A7 A8 A9. The subtraction needs f to be an element of kBlock
    // itself; a copy of a row would make it meaningless.
    const BYTE b = static_cast<BYTE>(seed + (&f - kBlock));
    return {b, static_cast<BYTE>(b + 1), static_cast<BYTE>(b + 2), static_cast<BYTE>(b + 3)};
}

void WriteField(std::u16string_view key, const BlockField& f, BYTE seed)
{
    // A failed assertion here leaves this function but not the calling test, which goes on with
    // the value unwritten.
    ASSERT_TRUE(platform::RegistrySetForTest(key, f.name, f.width == Width::Text ? REG_SZ : REG_DWORD,
                                             FieldData(f, seed)));
}

// The field as its data leaves it: the data's leading bytes, or for a text the text.
std::vector<BYTE> Expected(const BlockField& f, BYTE seed)
{
    std::vector<BYTE> data = FieldData(f, seed);
    // Keeps as many leading bytes as the field holds: one for U8, two for U16.
    if (f.width != Width::Text) data.resize(f.size);
    return data;
}

std::vector<BYTE> FieldOf(const DynamicConfig& c, const BlockField& f)
{
    const auto* at = reinterpret_cast<const BYTE*>(&c) + f.offset;
    if (f.width != Width::Text) return {at, at + f.size};
    // Reads up to the terminator and drops what lies behind it, then adds a terminator again so
    // that the result has the same form as Expected.
    const std::u16string text(reinterpret_cast<const WCHAR*>(at));
    return Utf16Bytes(text, true);
}

// Every place the configuration reads from, other than the field's own key: the other keys of
// the block, the SessionDetection key, and the field's key under the current user's hive.
std::vector<std::u16string> OtherPlaces(const BlockField& f)
{
    std::vector<std::u16string> places;
    for (std::u16string_view key : {kFP, kDD, kLO, kSession})
        if (key != f.key) places.emplace_back(key);
    // A field without a key of its own has no counterpart under the current user. Threshold
    // therefore gets the four machine keys, while every other field gets three of those and the
    // user's key.
    if (!f.key.empty()) {
        std::u16string user(f.key);
        user.replace(0, std::u16string_view(u"HKEY_LOCAL_MACHINE").size(), u"HKEY_CURRENT_USER");
        places.push_back(user);
    }
    return places;
}

// The row number adds at most 30 to a seed, so first bytes run from 0xA0 to 0xBE for the own key
// and from 0x40 to 0x5E elsewhere, and the two never meet.
constexpr BYTE kOwnSeed = 0xA0, kOtherSeed = 0x40;

// Every field of the copy: those `loaded` picks hold Expected(f, kOwnSeed) with their flag set,
// the others their defaults with their flag clear; flags without a value stay clear.
void ExpectBlock(const DynamicConfigWithFlags& copy, const DynamicConfig& defaults,
                 const std::function<bool(const BlockField&)>& loaded)
{
    // Uses expectations rather than assertions, so one run lists all the fields that went wrong.
    for (const BlockField& f : kBlock) {
        const bool set = loaded(f);
        EXPECT_EQ(FieldOf(copy.config, f), set ? Expected(f, kOwnSeed) : FieldOf(defaults, f)) << NameOf(f);
        if (f.flag != kNoFlag) {
            EXPECT_EQ(copy.flags[f.flag], set ? 1 : 0) << NameOf(f);
        }
    }
    // Flags 0 to 29 each belong to a row of the table, so the remainder starts at 30.
    for (UINT32 i = 30; i < DYNAMIC_CONFIG_FLAG_COUNT; ++i)
        EXPECT_EQ(copy.flags[i], 0) << "flag " << i;
}

// Each field is read only from its own key: alone there it is taken, at any other place the
// configuration reads it is not, and present at all of them its own key wins.
TEST_F(DynamicConfigTest, EachValueIsReadFromItsOwnKeyOnly)
{
    // The table is kept by hand. This catches a lost or doubled row, which the loops over kBlock
    // would pass over silently.
    ASSERT_EQ(std::size(kBlock), 31u);
    // A copy of the block, not a pointer, taken before anything is written: the loads below change
    // the block itself.
    const DynamicConfig defaults = *GetDynamicConfig(0);
    for (const BlockField& f : kBlock) {
        SCOPED_TRACE(NameOf(f));
        EXPECT_EQ(f.size, WidthBytes(f.width));
        // If the stray bytes happened to equal the default, a read from the wrong key would go
        // unnoticed.
        ASSERT_NE(Expected(f, kOtherSeed), FieldOf(defaults, f)) << "the stray value must show";
        // Tells rows apart by address, so rows must be passed by reference from kBlock all the way
        // through ExpectBlock.
        auto only = [&f](const BlockField& g) { return &g == &f; };
        auto none = [](const BlockField&) { return false; };

        // First part: the value lies in one wrong place at a time, and the whole block must keep
        // its defaults.
        for (const std::u16string& place : OtherPlaces(f)) {
            SCOPED_TRACE(std::string(place.begin(), place.end()));
            Fresh();
            WriteField(place, f, kOtherSeed);
            ExpectBlock(*CopyDynamicConfig(1), defaults, none);
        }
        // Threshold stops here, since there is no key from which it may be loaded.
        if (f.key.empty()) continue;

        Fresh();
        WriteField(f.key, f, kOwnSeed);
        ExpectBlock(*CopyDynamicConfig(1), defaults, only);

        // Last part: stray values in all the other places at once, with the own key written after
        // them. The two seeds show which one was taken.
        Fresh();
        for (const std::u16string& place : OtherPlaces(f))
            WriteField(place, f, kOtherSeed);
        WriteField(f.key, f, kOwnSeed);
        ExpectBlock(*CopyDynamicConfig(1), defaults, only);
    }
}

// The values are read one after another in the block's order, except that IdentifyRetryNumber
// comes before RetrySwitch: with every value present, failing the k-th buffer allocation of a
// load leaves exactly the k-th value in that order unread.
TEST_F(DynamicConfigTest, ValuesLoadInTheBlocksOrder)
{
    // Holds pointers into kBlock rather than copies, because both FieldData and the predicate
    // below depend on the row's address.
    std::vector<const BlockField*> order;
    for (const BlockField& f : kBlock)
        if (!f.key.empty()) order.push_back(&f);
    auto at = [&order](std::u16string_view name) {
        return std::find_if(order.begin(), order.end(),
                            [name](const BlockField* f) { return f->name == name; });
    };
    // In the table RetrySwitch is at position 14 and IdentifyRetryNumber at 15. After the swap, k
    // = 14 leaves IdentifyRetryNumber unread.
    std::iter_swap(at(u"RetrySwitch"), at(u"IdentifyRetryNumber"));
    ASSERT_EQ(order.size(), 30u);

    const DynamicConfig defaults = *GetDynamicConfig(0);
    for (const BlockField* f : order)
        WriteField(f->key, *f, kOwnSeed);
    for (UINT32 k = 0; k < order.size(); ++k) {
        const BlockField* unread = order[k];
        SCOPED_TRACE(NameOf(*unread));
        // Resets the block alone; the registry values written above stay and serve every round.
        DynamicConfigResetForTest();
        // Lets k allocations pass and fails one, so k = 0 hits DumpSwitch. This needs each value
        // that is present to cost exactly one allocation, in loading order.
        GallocInjectFailures(k, 1);
        const DynamicConfigWithFlags& copy = *CopyDynamicConfig(1);
        // Turned off before the checks, so that the failure can only hit the load itself.
        GallocInjectFailures(0, 0);
        // Everything with a key must be loaded except the one value that lost its buffer: a failed
        // read must not stop the ones after it.
        ExpectBlock(copy, defaults, [unread](const BlockField& g) { return !g.key.empty() && &g != unread; });
    }
}

} // namespace
