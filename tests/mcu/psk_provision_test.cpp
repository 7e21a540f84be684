// Key provisioning in process: the PMK, the firmware-check key, sealing to the machine, the item
// reads and the platform tags. The MCU behind the out-call targets is the simulator's key store,
// reached directly (no bus), so every item the twins send or read can be looked at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/PskUnify.h"
#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "platform/endian.h"
#include "platform/registry.h"
#include "sec/sec_test_util.h"
#include "seclibs/sourceall/sourcecode/seccipher.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "sim/sim_key_store.h"
#include "sim/sim_test_settings.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::sim::SimKeyStore;
using Bytes = std::vector<BYTE>;

using sectest::Unhex;

// Key provisioning runs in one process, with the out-call targets replaced by functions that lead
// to a simulated key store. A provisioning write makes a key, seals it and sends it as items,
// which the targets log and pass to the store. The validity checks read the items back and, if
// they agree, hand the key on through PskSet, so a test can compare it with the key the store
// holds. The targets are plain functions and find the running test's FakeMcu through gMcu, which
// is set only between SetUp and TearDown.
Bytes CountingKey()
{
    Bytes key(32);
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<BYTE>(i);
    return key;
}

// The MCU the targets reach, and what went through them.
struct FakeMcu {
    SimKeyStore store;
    // One log for each write target, so a test can tell which of the two a platform tag chose.
    std::vector<Bytes> writesG, writesR;
    Bytes handedKey;
    int reads = 0;
    Bytes replyOverride; // when set, every read answers these bytes
};
FakeMcu* gMcu = nullptr;

INT32 Read(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 size, UINT32* length)
{
    ++gMcu->reads;
    Bytes answer = gMcu->replyOverride;
    // No override set: the key store answers.
    if (answer.empty()) {
        answer = gMcu->store.Read(Bytes(head, head + headLength));
        // The store's answer starts with a status byte. Zero means success and is removed, so the
        // caller gets the item alone, as it does with an override.
        if (answer[0] != 0) return SEC_ERR_MCU_READ;
        answer.erase(answer.begin());
    }
    // Checked before the copy, which would otherwise run past the caller's buffer.
    if (answer.size() > size) return -0x900002;
    std::copy(answer.begin(), answer.end(), output);
    *length = static_cast<UINT32>(answer.size());
    return 0;
}

INT32 Write(std::vector<Bytes>& log, const BYTE* items, UINT32 length)
{
    // Logged before the store judges it, so a write the store refuses is still on record.
    log.emplace_back(items, items + length);
    return gMcu->store.Write(log.back()) == 0 ? 0 : SEC_ERR_MCU_WRITE;
}

INT32 WriteG(const BYTE* items, UINT32 length)
{
    return Write(gMcu->writesG, items, length);
}

INT32 WriteR(const BYTE* items, UINT32 length)
{
    return Write(gMcu->writesR, items, length);
}

INT32 PskSet(const BYTE* key, UINT32 length)
{
    gMcu->handedKey.assign(key, key + length);
    return 0;
}

class PskProvisionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        platform::RegistryForgetForTest();
        // Written anew for each test, after the registry is forgotten, because a test may delete a
        // setting, as MissingMessageSettingIsNamed does.
        ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
        // The whole table is copied before five of its entries are replaced, and TearDown puts it
        // back in one step.
        saved_ = gSgxOcallTargets;
        // Both reads share one function; the writes have one each because the tests tell them
        // apart.
        gSgxOcallTargets.presetPskReadG = Read;
        gSgxOcallTargets.presetPskReadR = Read;
        gSgxOcallTargets.presetPskWriteG = WriteG;
        gSgxOcallTargets.presetPskWriteR = WriteR;
        gSgxOcallTargets.presetPskPskSet = PskSet;
        gMcu = &mcu_;
    }
    void TearDown() override
    {
        // The targets go back before gMcu is cleared, since the replacements use gMcu without
        // checking it for null.
        gSgxOcallTargets = saved_;
        gMcu = nullptr;
        platform::RegistryForgetForTest();
        gLogContext = savedLog_;
    }

    // The size a sealed 32-byte key has on this machine.
    static UINT32 SealedLength()
    {
        BYTE zeros[32] = {};
        BYTE blob[1024];
        UINT32 length = sizeof(blob);
        // The length goes in as the capacity of the blob and comes back as the size used. The
        // key's value does not matter here, only its 32 bytes.
        EXPECT_EQ(NvSealData(zeros, sizeof(zeros), blob, &length), 0);
        return length;
    }

    // Provisions through the Realtek write; the key the MCU then holds.
    Bytes Provision()
    {
        EXPECT_EQ(PresetPskWriteKey("RTSEC", 32, SealedLength()), 0);
        return mcu_.store.Key();
    }

    // Stands for the machine: a key sealed under this root does not open once another TempRoot is
    // in place, which the validity test relies on.
    diro::test::TempRoot root_;
    diro::test::DebugCapture capture_;
    FakeMcu mcu_;
    SgxOcallTargets saved_{};
    LogContext* savedLog_ = nullptr;
};

TEST_F(PskProvisionTest, PmkAndFirmwareCheckKeyOfAKnownKey)
{
    // Worked out independently (Python's hashlib and hmac).
    BYTE pmk[32] = {};
    ASSERT_EQ(CalculatePmk(CountingKey().data(), 32, pmk), 0);
    EXPECT_EQ(Bytes(pmk, pmk + 32),
              Unhex("231b98cebeff0d24035cb56776076e0fe83738d23e38df503810a87db7e7ae22"));
    BYTE check[32] = {};
    ASSERT_EQ(GetPmkHmac(CountingKey().data(), 32, check), 0);
    EXPECT_EQ(Bytes(check, check + 32),
              Unhex("5b33f74cb325bc2af8e99e93a7e5357e5688b99eb88399f12cd62edffe1f0694"));

    // Lengths of 0 and 33 are refused while 32 works, so 32 bytes is the upper limit.
    EXPECT_EQ(GetPmkHmac(CountingKey().data(), 0, check), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(GetPmkHmac(CountingKey().data(), 33, check), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(CalculatePmk(CountingKey().data(), 33, pmk), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(CalculatePmk(nullptr, 32, pmk), SEC_ERR_INVALID_PARAM);
}

TEST_F(PskProvisionTest, MissingMessageSettingIsNamed)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Narvex\\FP\\Secrets", 0, KEY_ALL_ACCESS, &key),
              0);
    // SetUp wrote this value, so deleting it leaves the other settings in place and the failure
    // can only come from this one.
    ASSERT_EQ(RegDeleteValueW(key, PSK_SETTING_FIRMWARE_KEY_MESSAGE), 0);
    RegCloseKey(key);
    BYTE check[32] = {};
    EXPECT_EQ(GetPmkHmac(CountingKey().data(), 32, check), SEC_ERR_DATA_FORMAT);
    EXPECT_TRUE(capture_.Contains("setting \"FirmwareKeyMessage\""));
}

// The firmware's base key is what the driver's buffer encryption assembles from the test set.
TEST_F(PskProvisionTest, SimulatorBaseKeyMatchesTheSettings)
{
    char salt[SEC_WHITE_SALT_LEN];
    SecWhiteMaterial material{};
    // The call fills both the salt and the material; only the material goes into the key compared
    // below.
    ASSERT_EQ(SecWhiteLoadSettings(salt, &material), 0);
    BYTE key[SEC_WHITE_KEY_LEN];
    SecWhiteKeyBuild(&material, key);
    const auto& firmware = diro::sim::SimTestFirmwareSecrets();
    EXPECT_EQ(Bytes(key, key + 16), Bytes(firmware.whiteBaseKey.begin(), firmware.whiteBaseKey.end()));
}

TEST_F(PskProvisionTest, SealingRoundTripAndItsRefusals)
{
    const Bytes key = CountingKey();
    BYTE blob[1024];
    UINT32 length = sizeof(blob);
    ASSERT_EQ(NvSealData(key.data(), 32, blob, &length), 0);
    EXPECT_EQ(length, SealedLength());
    BYTE opened[32] = {};
    UINT32 openedLength = sizeof(opened);
    ASSERT_EQ(NvUnsealData(blob, length, opened, &openedLength), 0);
    EXPECT_EQ(Bytes(opened, opened + openedLength), key);

    // A capacity below the blob: -1 and the size needed.
    UINT32 small = length - 1;
    // The capacity is one byte short. The call fails but still writes the size needed into the
    // variable, so a caller can retry with a larger buffer.
    EXPECT_EQ(NvSealData(key.data(), 32, blob, &small), SEC_ERR_PROTECT);
    EXPECT_EQ(small, length);
    // Too little room for the key.
    openedLength = 31;
    // Same rule the other way: 31 goes in as the room, 32 comes back as the size needed.
    EXPECT_EQ(NvUnsealData(blob, length, opened, &openedLength), SEC_ERR_PROTECT);
    EXPECT_EQ(openedLength, 32u);
    // A damaged blob.
    blob[length / 2] ^= 0x01;
    // The length is both input and output, so the capacity is set again before the next call.
    openedLength = sizeof(opened);
    EXPECT_EQ(NvUnsealData(blob, length, opened, &openedLength), SEC_ERR_PROTECT);
    // 13 is the Windows code ERROR_INVALID_DATA.
    EXPECT_TRUE(capture_.Contains("CryptUnprotectData failed, error: 13"));
    EXPECT_EQ(NvSealData(nullptr, 32, blob, &length), SEC_ERR_PROTECT);
    EXPECT_EQ(NvUnsealData(blob, length, nullptr, &openedLength), SEC_ERR_PROTECT);
}

TEST_F(PskProvisionTest, PlatformTagPicksTheWrite)
{
    struct Case {
        const char* tag;
        char write; // 'G', 'R' or 0 for none
    } const cases[] = {
        {"QP540SEC", 'G'}, {"QP540", 'G'}, {"QP5", 'G'},     {"", 'G'},     {"qp540sec", 'G'}, {"RTSEC", 'R'},
        {"RT", 'R'},       {"rtsec", 'R'}, {"QP540SECX", 0}, {"RTSECX", 0}, {"QP6", 0},        {"X", 0},
    };
    // A tag is accepted when it is a beginning of a known name, ignoring case: "QP5" begins
    // "QP540SEC", while "QP6" departs at its third character and "QP540SECX" is too long. The
    // empty tag begins both names and goes to the G write, so the order in which the names are
    // tried matters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        mcu_.writesG.clear();
        mcu_.writesR.clear();
        // A sealed length of 0 does not stop the write.
        const INT32 ret = PresetPskWriteKey(c.tag, 32, 0);
        EXPECT_EQ(ret, c.write != 0 ? 0 : SEC_ERR_INVALID_PARAM);
        EXPECT_EQ(mcu_.writesG.size(), c.write == 'G' ? 1u : 0u);
        EXPECT_EQ(mcu_.writesR.size(), c.write == 'R' ? 1u : 0u);
    }
    EXPECT_TRUE(capture_.Contains("unknown platform: QP540SECX"));
    EXPECT_EQ(PresetPskWriteKey(nullptr, 32, 0), SEC_ERR_INVALID_PARAM);
}

TEST_F(PskProvisionTest, WriteHoldsTheSealedKeyThenItsRecord)
{
    const UINT32 sealed = SealedLength();
    const Bytes key = Provision();
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(mcu_.writesR.size(), 1u);
    const Bytes& items = mcu_.writesR[0];
    // Two items, each a head of type and length (four bytes each, low byte first) and then a body.
    // If the sealed key took 200 bytes, the second head would start at 208, its length at 212 and
    // its 96-byte body at 216, for 312 bytes in all.
    ASSERT_EQ(items.size(), 8 + sealed + 8 + 96);
    EXPECT_EQ(platform::LoadLe32(items.data()), PRODUCTION_PSK_SGX);
    EXPECT_EQ(platform::LoadLe32(items.data() + 4), sealed);
    EXPECT_EQ(platform::LoadLe32(items.data() + 8 + sealed), PRODUCTION_PSK_WB);
    EXPECT_EQ(platform::LoadLe32(items.data() + 12 + sealed), 96u);
    // The sealed item opens to the key the MCU found in the record.
    BYTE opened[32] = {};
    UINT32 openedLength = sizeof(opened);
    ASSERT_EQ(NvUnsealData(items.data() + 8, sealed, opened, &openedLength), 0);
    EXPECT_EQ(Bytes(opened, opened + openedLength), key);
    // Two writes, two keys.
    EXPECT_NE(Provision(), key);
}

TEST_F(PskProvisionTest, ValidKeyIsHandedOnAndAChangedItemIsNot)
{
    const UINT32 sealed = SealedLength();
    // Written once through the Realtek path; both validity checks then read the same stored items.
    const Bytes key = Provision();
    struct Case {
        const char* name;
        bool realtek;
        UINT32 damaged; // item type changed in the MCU, 0 for none
        INT32 result;
    } const cases[] = {
        {"realtek", true, 0, 0},
        {"maker platform", false, 0, 0},
        {"realtek, changed hmac", true, PRODUCTION_PMK_HMAC, SEC_ERR_PROVISION},
        {"maker platform, changed hash", false, PRODUCTION_PSK_HASH, SEC_ERR_PROVISION},
        {"realtek, changed sealed key", true, PRODUCTION_PSK_SGX, SEC_ERR_PROTECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Damaging the same item twice restores it, so the second call below leaves the store
        // intact for the next case.
        if (c.damaged != 0) mcu_.store.DamageItem(c.damaged);
        // Cleared for each case, so an empty value afterwards shows that a refused key was not
        // handed on.
        mcu_.handedKey.clear();
        // The Realtek check depends on the HMAC item and the other on the hash item. A damaged
        // sealed key gives a different code, because it fails at unsealing.
        EXPECT_EQ(c.realtek ? PresetPskIsValidR(sealed) : PresetPskIsVaildG(sealed), c.result);
        EXPECT_EQ(mcu_.handedKey, c.result == 0 ? key : Bytes{});
        if (c.damaged != 0) mcu_.store.DamageItem(c.damaged); // back as it was
    }
    // Another machine cannot open the sealed key.
    diro::test::TempRoot otherMachine;
    EXPECT_EQ(PresetPskIsValidR(sealed), SEC_ERR_PROTECT);
}

TEST_F(PskProvisionTest, ItemReadIsRefusedWhenTheAnswerIsAnotherItem)
{
    Provision();
    // The length in the head and the real body size are set apart, so they can disagree: length 16
    // with 32 bytes of body, or length 32 with 31.
    auto itemOf = [](UINT32 type, UINT32 length, size_t bodyBytes) {
        Bytes item(8 + bodyBytes, 0x33);
        platform::StoreLe32(item.data(), type);
        platform::StoreLe32(item.data() + 4, length);
        return item;
    };
    struct Case {
        const char* name;
        Bytes answer;
        INT32 result;
    } const cases[] = {
        {"the asked item", itemOf(PRODUCTION_PSK_HASH, 32, 32), 0},
        {"another type", itemOf(PRODUCTION_PMK_HMAC, 32, 32), SEC_ERR_MCU_DATA_FORMAT},
        {"another length", itemOf(PRODUCTION_PSK_HASH, 16, 32), SEC_ERR_MCU_DATA_FORMAT},
        {"a short body", itemOf(PRODUCTION_PSK_HASH, 32, 31), SEC_ERR_MCU_DATA_FORMAT},
        {"a head only", itemOf(PRODUCTION_PSK_HASH, 32, 0), SEC_ERR_MCU_DATA_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From here the reads get this answer and the key store is not asked.
        mcu_.replyOverride = c.answer;
        BYTE body[32] = {};
        // Accepted only if type and length are those asked for and all 32 bytes of body follow, 40
        // bytes with the head.
        EXPECT_EQ(PresetPskReadSpecDataR(PRODUCTION_PSK_HASH, body, sizeof(body), 0), c.result);
        if (c.result == 0) {
            EXPECT_EQ(Bytes(body, body + 32), Bytes(32, 0x33));
        }
    }
    BYTE body[4];
    // The override still holds the last malformed answer, so the parameter error shows that the
    // arguments are judged before any answer is.
    EXPECT_EQ(PresetPskReadSpecDataG(PRODUCTION_PSK_HASH, nullptr, 4), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(PresetPskReadSpecDataG(PRODUCTION_PSK_HASH, body, 0), SEC_ERR_INVALID_PARAM);
}

TEST_F(PskProvisionTest, RandomKeysFromTheProvider)
{
    Bytes first(32, 0), second(32, 0);
    ASSERT_EQ(GeneratePsk(first.data(), 32), 0);
    ASSERT_EQ(GeneratePsk(second.data(), 32), 0);
    // Two random 32-byte keys are equal with a chance of 1 in 2 to the power 256, so equal keys
    // would mean the buffers were not filled with fresh random bytes.
    EXPECT_NE(first, second);
    // A null buffer gives the provisioning error and a log line, not the invalid-parameter code
    // the other calls use.
    EXPECT_EQ(GeneratePsk(nullptr, 32), SEC_ERR_PROVISION);
    EXPECT_TRUE(capture_.Contains("Error during CryptGenRandom."));
}

} // namespace
