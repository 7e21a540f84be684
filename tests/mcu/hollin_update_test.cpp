// The Hollin firmware update: the version comparison and the version tests as tables, the blob
// and its pieces, the MCU's check of the application, and the whole procedure by the MCU's mode
// on USB and on SPI, against the simulated Hollin MCU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/Common/DynamicConfig.h"
#include "driver/DIRO/Mcu/Hollin/UpdateFirmware.h"
#include "mcu/hollin_fixture.h"
#include "sec/sec_test_util.h"
#include "sim/sim_crc.h"
#include "sim/sim_firmware.h"

namespace {

using diro::sim::SimHollinConfig;
using diro::test::HollinTest;
using Bytes = std::vector<BYTE>;

// A body that names itself in its first 64 bytes (as the simulator takes bodies), then a pattern.
Bytes Body(const std::string& name, size_t size)
{
    // The size must be at least the length of the name and the name at most 64 characters. Bytes
    // between the name and offset 64 stay zero and so end it. The pattern keeps its low eight
    // bits: 64 * 7 + 3 = 451 gives 0xC3.
    Bytes body(size, 0);
    std::copy(name.begin(), name.end(), body.begin());
    for (size_t i = 64; i < size; ++i)
        body[i] = static_cast<BYTE>(i * 7 + 3);
    return body;
}

// An image in the FirmwareImage layout: n, the name, the body, the CRC-32 of all before it.
Bytes Image(const std::string& name, size_t bodySize)
{
    // One length byte limits the name to 255 characters. A 25-character name and a body of 1000
    // make an image of 1 + 25 + 1000 + 4 = 1030 bytes.
    Bytes image{static_cast<BYTE>(name.size())};
    image.insert(image.end(), name.begin(), name.end());
    const Bytes body = Body(name, bodySize);
    image.insert(image.end(), body.begin(), body.end());
    // Taken before its own four bytes are appended, low byte first.
    const UINT32 crc = diro::sim::SimCrc32(image);
    for (int i = 0; i < 4; ++i)
        image.push_back(static_cast<BYTE>(crc >> (8 * i)));
    return image;
}

// Direction 0 asks that a is not below b, direction 1 that a is not above b, and equal numbers
// pass both ways. Of current the bus digit counts, its first character.
struct CompareCase {
    const char* current;
    const char* a;
    const char* b;
    UINT32 direction;
    BOOL result;
};

void PrintTo(const CompareCase& c, std::ostream* os)
{
    *os << c.current << " " << c.a << " " << c.b << " " << c.direction;
}

class VersionCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(VersionCompare, FollowsTheTable)
{
    const CompareCase& c = GetParam();
    diro::test::DebugCapture log;
    EXPECT_EQ(CheckNewAppVersionOk(c.current, c.a, c.b, c.direction), c.result);
    EXPECT_TRUE(log.Contains(std::string("ret = ") + (c.result ? "1" : "0")));
}

// Length outranks the digits: 1004 is below 10007 although its fourth digit is the larger. In the
// last row the second characters, 0 against 9, would refuse the pair; skipping them leaves the
// decision to the fourth, 4 against 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionCompare,
    ::testing::Values(
        // The callers' use: the application 10042 is not below the IAP 10007.
        CompareCase{"10007", "10042", "10007", 0, TRUE}, CompareCase{"10007", "10007", "10042", 1, TRUE},
        // ... and an application below its IAP.
        CompareCase{"10007", "10005", "10007", 0, FALSE}, CompareCase{"10007", "10007", "10005", 1, FALSE},
        // Another bus digit.
        CompareCase{"20003", "10042", "10007", 0, FALSE},
        // Lengths decide first.
        CompareCase{"1", "100420", "10007", 0, TRUE}, CompareCase{"1", "100420", "10007", 1, FALSE},
        CompareCase{"1", "1004", "10007", 0, FALSE}, CompareCase{"1", "1004", "10007", 1, TRUE},
        // Equal but for case.
        CompareCase{"1", "1004a", "1004A", 0, TRUE}, CompareCase{"1", "1004a", "1004A", 1, TRUE},
        // The second character is not compared.
        CompareCase{"1", "10042", "19007", 0, TRUE}));

// Each missing text is reported under its own name, and before the bus digits are compared, so no
// bus message may appear.
TEST(VersionCompareArguments, MissingNumbersAreRefused)
{
    diro::test::DebugCapture log;
    EXPECT_FALSE(CheckNewAppVersionOk(nullptr, "1", "1", 0));
    EXPECT_FALSE(CheckNewAppVersionOk("1", nullptr, "1", 0));
    EXPECT_FALSE(CheckNewAppVersionOk("1", "1", nullptr, 0));
    EXPECT_TRUE(log.Contains("read_version is NULL"));
    EXPECT_TRUE(log.Contains("file_version is NULL"));
    EXPECT_TRUE(log.Contains("other_file_version is NULL"));
    EXPECT_FALSE(log.Contains("USB/SPI not match"));
}

// A fake chip lookup: the simulated MCU's chip is a model named gModelName.
const char* gModelName = "TARSEL";
// The lookup returns a pointer to these objects, so they have to outlive the call.
Property gModelProperty{};
FingerPrint gModel{};
const FingerPrint* LookupModel(UINT32)
{
    // Copied afresh on each call, so a test can change gModelName between two updates. A name too
    // long for the field is cut and still terminated.
    std::snprintf(gModelProperty.name, sizeof(gModelProperty.name), "%s", gModelName);
    gModel.property = &gModelProperty;
    return &gModel;
}

// Gives each test a valid application image in the driver's global image table. The table and the
// chip lookup are put back afterwards, or a later test would follow a pointer into a destroyed
// fixture.
class HollinUpdate : public HollinTest {
protected:
    void SetUp() override
    {
        HollinTest::SetUp();
        // Has to come before UseApp, which overwrites the application pointer. Tests that need the
        // built-in image also restore it from this copy.
        saved_ = gHollinFirmware;
        platform::ClockSetScale(20); // the pauses after the erase and after each write on SPI
        UseApp("TARSEL_QP540SEC_APP_10050", 1000, 0);
    }
    void TearDown() override
    {
        HollinTest::TearDown();
        gHollinFirmware = saved_;
        gHollinChipLookup = nullptr;
    }
    void UseApp(const std::string& name, size_t bodySize, UINT32 spi)
    {
        // app_ points into this vector, so the vector must not change its storage while the entry
        // is in use. A new call replaces both together.
        appImage_ = Image(name, bodySize);
        // The last value is the bus the image is meant for: 0 for USB, 1 for SPI.
        app_ = {appImage_.data(), static_cast<UINT32>(appImage_.size()), spi};
        gHollinFirmware.app = &app_;
    }
    static McuFirmwareVersion Version(const char* text)
    {
        McuFirmwareVersion v{};
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and needs a
        // void function.
        EXPECT_TRUE(ExtractFirmwareVersion(text, &v)) << text;
        return v;
    }
    // The key step of the loader, which runs before the update.
    void Provision() { ASSERT_TRUE(HollinMcuInterf.ProcessPsk(context)); }
    // A key store that holds a key of this machine, provisioned through an MCU in its IAP.
    std::shared_ptr<diro::sim::SimKeyStore> KeyedStore()
    {
        // The store is shared by pointer, so the key that Provision puts there outlives this MCU.
        // A second MCU built on the same store has the key from its start, even when it runs its
        // application.
        auto store = std::make_shared<diro::sim::SimKeyStore>();
        SimHollinConfig config;
        config.inIap = true;
        config.mcu.keyStore = store;
        StartUsb(config);
        Provision();
        Stop();
        return store;
    }
    // A 0xF0 payload begins with offset, length and area, each 32 bits and low byte first, and its
    // data starts at byte 12. The area tells loader pieces from application pieces.
    std::vector<Bytes> Pieces(UINT32 area)
    {
        std::vector<Bytes> pieces;
        for (const Bytes& p : Payloads(0xF0))
            if (platform::LoadLe32(p.data() + 8) == area) pieces.push_back(p);
        return pieces;
    }

    Bytes appImage_;
    HollinAppFirmware app_{};
    HollinFirmwareImages saved_{};
};

struct CodeCase {
    const char* current;
    UINT32 code;
};

TEST_F(HollinUpdate, VersionTestsGiveTheirCodes)
{
    // Measured against the image from SetUp, number 10050. A null context is enough, as the chip
    // is looked up only when the prefixes differ.
    const CodeCase inApp[] = {
        {"TARSEL_QP540SEC_APP_10050", HOLLIN_UPDATE_NONE},
        {"tarsel_qp540sec_app_20050", HOLLIN_UPDATE_NONE}, // only the bus digit differs
        {"TARSEL_QP540SEC_APP_10049", HOLLIN_UPDATE_APP},
        {"TARSEL_QP540SEC_APP_20049", HOLLIN_UPDATE_NONE}, // "USB/SPI not match"
        {"TARSEL_QP540_APP_10050", HOLLIN_UPDATE_MISMATCH},
    };
    for (const CodeCase& c : inApp) {
        const McuFirmwareVersion v = Version(c.current);
        EXPECT_EQ(UpdateInApp(nullptr, &v), c.code) << c.current;
    }
    // The USB loader on offer is 10007. An equal loader lets the application be written, an older
    // one is replaced first. UpdateInIap gets no context, so no model name can stand in for a
    // foreign chip prefix.
    const CodeCase inIap[] = {
        {"TARSEL_QP540SEC_IAP_10007", HOLLIN_WRITE_APP},
        {"TARSEL_QP540SEC_IAP_10006", HOLLIN_WRITE_IAP},
        {"TARSEL_QP540SEC_IAP_20003", HOLLIN_UPDATE_MISMATCH},
        {"TARSEL_QP540_IAP_10007", HOLLIN_UPDATE_MISMATCH},
        {"BRENLOE_QP540SEC_IAP_10007", HOLLIN_UPDATE_MISMATCH},
    };
    for (const CodeCase& c : inIap) {
        const McuFirmwareVersion v = Version(c.current);
        EXPECT_EQ(UpdateInIap(&v), c.code) << c.current;
    }
    // A test loader is expected under the platform QP540 without SEC, and its number is not
    // compared: 1 leads straight to a loader write.
    const CodeCase inTestIap[] = {
        {"TARSEL_QP540_TESTIAP_1", HOLLIN_WRITE_IAP},
        {"TARSEL_qp540_TESTIAP_1", HOLLIN_WRITE_IAP},
        {"TARSEL_QP540SEC_TESTIAP_1", HOLLIN_UPDATE_MISMATCH},
        {"BRENLOE_QP540_TESTIAP_1", HOLLIN_UPDATE_MISMATCH},
    };
    for (const CodeCase& c : inTestIap) {
        const McuFirmwareVersion v = Version(c.current);
        EXPECT_EQ(UpdateInTestiap(&v), c.code) << c.current;
    }
    // On SPI the loader compared is the SPI one.
    gEnviroment.spiBus = 1;
    // 20003 was refused above and is current here, while 10007 is now the one refused: the bus in
    // use picks the loader image.
    const McuFirmwareVersion spi = Version("TARSEL_QP540SEC_IAP_20003");
    EXPECT_EQ(UpdateInIap(&spi), HOLLIN_WRITE_APP);
    const McuFirmwareVersion spiOld = Version("TARSEL_QP540SEC_IAP_20002");
    EXPECT_EQ(UpdateInIap(&spiOld), HOLLIN_WRITE_IAP);
    const McuFirmwareVersion usb = Version("TARSEL_QP540SEC_IAP_10007");
    EXPECT_EQ(UpdateInIap(&usb), HOLLIN_UPDATE_MISMATCH);
}

TEST_F(HollinUpdate, ApplicationOfAnotherPlatformOrBelowTheIapIsNeverWritten)
{
    // Both MCU texts would be offered a fitting image, so the codes below come from the image
    // alone: another platform, a number below the loader's (10005 under 10007), and a name that
    // cannot be split, which has its own code.
    const McuFirmwareVersion iap = Version("TARSEL_QP540SEC_IAP_10007");
    const McuFirmwareVersion app = Version("TARSEL_QP540SEC_APP_10049");
    gHollinFirmware = saved_; // as built: the application image of the other platform
    EXPECT_EQ(UpdateInIap(&iap), HOLLIN_UPDATE_MISMATCH);
    EXPECT_EQ(UpdateInApp(nullptr, &app), HOLLIN_UPDATE_MISMATCH);
    EXPECT_TRUE(log.Contains("platform is wrong"));
    EXPECT_TRUE(log.Contains("application image of another platform or chip: TARSEL_RTSEC_APP_10042"));
    UseApp("TARSEL_QP540SEC_APP_10005", 1000, 0);
    EXPECT_EQ(UpdateInIap(&iap), HOLLIN_UPDATE_MISMATCH);
    UseApp("BAD_NAME", 1000, 0);
    EXPECT_EQ(UpdateInIap(&iap), HOLLIN_UPDATE_BAD_NAME);
    EXPECT_EQ(UpdateInApp(nullptr, &app), HOLLIN_UPDATE_BAD_NAME);
}

TEST_F(HollinUpdate, ModelNameStandsInForAnotherChipPrefix)
{
    // The model name is asked from the sensor, so this path needs a running MCU, unlike the
    // version tests above. The update goes on when that name matches the image's prefix TARSEL.
    StartUsb();
    const McuFirmwareVersion other = Version("BRENLOE_QP540SEC_APP_10049");
    EXPECT_EQ(UpdateInApp(context, &other), HOLLIN_UPDATE_MISMATCH) << "no chip lookup";
    EXPECT_TRUE(log.Contains("finger print module not found"));
    gHollinChipLookup = LookupModel;
    gModelName = "TARSEL";
    EXPECT_EQ(UpdateInApp(context, &other), HOLLIN_UPDATE_APP);
    gModelName = "NV7450";
    EXPECT_EQ(UpdateInApp(context, &other), HOLLIN_UPDATE_MISMATCH);
    EXPECT_TRUE(log.Contains("chipName: NV7450 --- prefix: TARSEL"));
    // The name comes after a reset of the sensor and a chip-id read.
    EXPECT_EQ(Payloads(0xA2).size(), 3u);
    // Three calls gave three resets and three reads, so the name is not kept between calls, and
    // the sensor is asked even where no lookup is set.
    EXPECT_EQ(Payloads(0x82).size(), 3u);

    char name[HOLLIN_CHIP_NAME_SIZE];
    // Exactly 47 characters, so the whole name must come back; with its terminator it takes 48
    // bytes.
    gModelName = "A_MODEL_NAME_OF_FORTY_SEVEN_CHARACTERS_AND_MORE";
    ASSERT_TRUE(GetChipName(context, name));
    EXPECT_EQ(std::string(name), std::string(gModelName).substr(0, 47));
}

TEST_F(HollinUpdate, ApplicationGoesOutAsABlobInPiecesAndIsCheckedByItsHmac)
{
    // The preset key 00..1F and the MCU's check key from it; the HMAC below was worked out with
    // an independent tool over the same blob.
    Bytes key(32);
    for (BYTE i = 0; i < 32; ++i)
        key[i] = i;
    SimHollinConfig config;
    config.inIap = true;
    // The lambda holds its own copy of the key and can be called at any time during the update.
    config.firmwareCheckKey = [key] {
        return diro::sim::SimFirmwareCheckKey(key, diro::sim::SimTestFirmwareSecrets().firmwareKeyMessage);
    };
    StartUsb(config);
    ASSERT_EQ(PresetPskPskSet(key.data(), static_cast<UINT32>(key.size())), 0);
    ASSERT_TRUE(WriteApp(context));

    const std::vector<Bytes> pieces = Pieces(HOLLIN_AREA_APP);
    // The blob is a 12-byte head and the 1000-byte body; the image's length byte, name and CRC are
    // not sent. 1012 = 3 * 256 + 244, so the last piece is short.
    ASSERT_EQ(pieces.size(), 4u) << "1,012 blob bytes";
    const UINT32 lengths[] = {256, 256, 256, 244};
    Bytes blob;
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(platform::LoadLe32(pieces[i].data()), 256 * i);
        EXPECT_EQ(platform::LoadLe32(pieces[i].data() + 4), lengths[i]);
        ASSERT_EQ(pieces[i].size(), 12u + lengths[i]);
        // Leaves out the 12 bytes of offset, length and area, so the pieces join up to the blob
        // itself.
        blob.insert(blob.end(), pieces[i].begin() + 12, pieces[i].end());
    }
    const Bytes body = Body("TARSEL_QP540SEC_APP_10050", 1000);
    // Bytes 4 to 7 are the body size, low byte first: E8 03 is 1000.
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12),
              (Bytes{0x4A, 0x05, 0x20, 0x5D, 0xE8, 0x03, 0x00, 0x00, 0xBE, 0x9A, 0xBE, 0x9A}));
    EXPECT_EQ(Bytes(blob.begin() + 12, blob.end()), body);

    // One check covers the whole blob. Its value depends on the key and on each blob byte, so a
    // change to Body, to the image name or to the size needs a new text here.
    ASSERT_EQ(Payloads(0xF4).size(), 1u);
    EXPECT_EQ(sectest::Hex(Payloads(0xF4)[0]),
              "55736d9b0ca4def8cc3551389c44c591957dd03fa4116ed68d7bd51816910b41");
    EXPECT_TRUE(log.Contains("update app suc, reset mcu..."));
    // The reset comes last, after the check has passed, and takes the MCU from its loader into the
    // new application.
    EXPECT_EQ(Commands().back(), 0xA2);
    EXPECT_EQ(Payloads(0xA2).back(), (Bytes{0x02, 0x64}));
    EXPECT_EQ(sim->Version(), "TARSEL_QP540SEC_APP_10050");
    EXPECT_FALSE(sim->InIap());
}

TEST_F(HollinUpdate, ApplicationNotCheckedIsNotTakenForWritten)
{
    struct Case {
        const char* what;
        bool key;      // the preset key is there
        bool refuse;   // the MCU refuses the check
        bool damaged;  // the image's CRC is wrong
        size_t pieces; // 0xF0 sent
        size_t checks; // 0xF4 sent
        const char* line;
    } const cases[] = {
        {"no check key", false, false, false, 4, 0, "the application was written but not checked: not taken"},
        {"check refused", true, true, false, 4, 1, "check firmware failed"},
        {"damaged image", true, false, true, 0, 0, "check app crc failed, do not update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimHollinConfig config;
        config.inIap = true;
        // A new store for each case, so that a key is there only where Provision runs.
        config.mcu.keyStore = std::make_shared<diro::sim::SimKeyStore>();
        StartUsb(config);
        if (c.key) Provision();
        sim->RefuseFirmwareCheck(c.refuse);
        // Builds the image anew, which also undoes damage done by an earlier case.
        UseApp("TARSEL_QP540SEC_APP_10050", 1000, 0);
        // The body starts at byte 26, behind the length byte and the 25 name characters, so this
        // flips a bit at body offset 74 and the stored CRC no longer fits. app_ points to the same
        // bytes and sees the change.
        if (c.damaged) appImage_[100] ^= 0x01;
        log.Clear();
        // The CRC is tested before the first piece, so a damaged image sends nothing. Without a
        // key all four pieces go out but no HMAC can be sent. Either way the MCU must be left in
        // its loader.
        EXPECT_FALSE(WriteApp(context));
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_EQ(Payloads(0xF0).size(), c.pieces);
        EXPECT_EQ(Payloads(0xF4).size(), c.checks);
        EXPECT_TRUE(Payloads(0xA2).empty()) << "no reset";
        EXPECT_TRUE(sim->InIap());
        Stop();
    }
}

// One update from the MCU's starting state to its end state. app and iap are the version texts of
// its two programs, and inIap picks the one it starts in.
struct ProcedureCase {
    const char* what;
    const char* app;
    const char* iap;
    bool inIap;
    BOOL result;
    // 1 in the rows where something was written, as the MCU then drops off the USB bus and comes
    // back; 0 where nothing was.
    UINT32 reenum;
    size_t erases;
    size_t appPieces;
    size_t iapPieces;
    const char* version; // what the MCU runs at the end
    const char* line;
};

void PrintTo(const ProcedureCase& c, std::ostream* os)
{
    *os << c.what;
}

class HollinUpdateOnUsb : public HollinUpdate, public ::testing::WithParamInterface<ProcedureCase> {};

TEST_P(HollinUpdateOnUsb, ByTheModeTheMcuRuns)
{
    const ProcedureCase& c = GetParam();
    SimHollinConfig config;
    config.appVersion = c.app;
    config.iapVersion = c.iap;
    config.inIap = c.inIap;
    // KeyedStore starts and stops an MCU of its own, so it has to run before StartUsb.
    config.mcu.keyStore = KeyedStore();
    StartUsb(config);
    Provision();
    // Drops the lines of the start and of the key step, so that the expected line must come from
    // the update.
    log.Clear();
    // No row expects 7, so the output has to be written on failure as well.
    UINT32 reenum = 7;
    // On USB an outdated application is erased and replaced in one call, with 4 pieces. A loader
    // write ends the call instead: the new loader is running and the application is left for a
    // later update.
    EXPECT_EQ(HollinMcuInterf.UpdateFirmware(context, &reenum), c.result);
    EXPECT_EQ(reenum, c.reenum);
    EXPECT_EQ(sim->Erases(), c.erases);
    EXPECT_EQ(Pieces(HOLLIN_AREA_APP).size(), c.appPieces);
    EXPECT_EQ(Pieces(HOLLIN_AREA_IAP).size(), c.iapPieces);
    EXPECT_EQ(sim->Version(), c.version);
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_TRUE(log.Contains("cur firmware version: "));
}

// The USB loader is 22,161 bytes: a blob of 12 + 22,131 bytes, 87 pieces.
INSTANTIATE_TEST_SUITE_P(
    Cases, HollinUpdateOnUsb,
    ::testing::Values(
        ProcedureCase{"current application", "TARSEL_QP540SEC_APP_10050", "TARSEL_QP540SEC_IAP_10007", false,
                      TRUE, 0, 0, 0, 0, "TARSEL_QP540SEC_APP_10050", "do not upgrade"},
        ProcedureCase{"outdated application", "TARSEL_QP540SEC_APP_10049", "TARSEL_QP540SEC_IAP_10007", false,
                      TRUE, 1, 1, 4, 0, "TARSEL_QP540SEC_APP_10050",
                      "firmware version not equal, update firmware app!!!"},
        ProcedureCase{"current loader", "", "TARSEL_QP540SEC_IAP_10007", true, TRUE, 1, 0, 4, 0,
                      "TARSEL_QP540SEC_APP_10050", "IAP is equal, write APP"},
        ProcedureCase{"outdated loader", "", "TARSEL_QP540SEC_IAP_10006", true, TRUE, 1, 0, 0, 87,
                      "TARSEL_QP540SEC_IAP_10007", "update iap suc"},
        ProcedureCase{"test loader", "", "TARSEL_QP540_TESTIAP_10001", true, TRUE, 1, 0, 0, 87,
                      "TARSEL_QP540SEC_IAP_10007", "it is TESTIAP now, update IAP"},
        ProcedureCase{"test application", "TARSEL_QP540SEC_TESTAPP_10050", "TARSEL_QP540SEC_IAP_10007", false,
                      TRUE, 1, 1, 4, 0, "TARSEL_QP540SEC_APP_10050", "erase APP done"},
        ProcedureCase{"loader of the other bus", "", "TARSEL_QP540SEC_IAP_20003", true, FALSE, 0, 0, 0, 0,
                      "TARSEL_QP540SEC_IAP_20003", " -->failed"},
        ProcedureCase{"unknown mode", "TARSEL_QP540SEC_BOOT_10050", "TARSEL_QP540SEC_IAP_10007", false, FALSE,
                      0, 0, 0, 0, "TARSEL_QP540SEC_BOOT_10050", "false version"}));

TEST_F(HollinUpdate, AsBuiltTheApplicationIsOfAnotherPlatform)
{
    gHollinFirmware = saved_;
    SimHollinConfig config;
    config.mcu.keyStore = KeyedStore();
    StartUsb(config);
    Provision();
    UINT32 reenum = 0;
    EXPECT_FALSE(HollinMcuInterf.UpdateFirmware(context, &reenum));
    EXPECT_TRUE(log.Contains("platform is wrong"));
    // The image is judged before the erase, which would leave the MCU without an application and
    // with nothing fitting to write.
    EXPECT_EQ(sim->Erases(), 0u);
    EXPECT_TRUE(Payloads(0xF0).empty());
}

TEST_F(HollinUpdate, BusOfTheApplicationMustBeTheBusInUse)
{
    SimHollinConfig config;
    config.mcu.keyStore = KeyedStore();
    // The image from SetUp is marked for USB, while this MCU is on SPI. The mark alone decides,
    // before the update reads a version.
    StartSpi(config);
    Provision();
    UINT32 reenum = 0;
    EXPECT_FALSE(HollinMcuInterf.UpdateFirmware(context, &reenum));
    EXPECT_TRUE(log.Contains("due to device interface not match, firmware not available"));
    EXPECT_TRUE(Payloads(0xA8).size() == 1) << "only the key step's version read";
}

TEST_F(HollinUpdate, OnSpiTheProcedureGoesOnUntilNothingIsLeft)
{
    UseApp("TARSEL_QP540SEC_APP_20050", 1000, 1);
    SimHollinConfig config;
    config.appVersion = "TARSEL_QP540SEC_APP_20049";
    config.iapVersion = "TARSEL_QP540SEC_IAP_20002";
    config.mcu.keyStore = KeyedStore();
    StartSpi(config);
    Provision();
    UINT32 reenum = 7;
    // Four passes in one call: application 20049 is old and is erased, loader 20002 is old and is
    // replaced by 20003, the current loader takes application 20050, and the last pass finds it
    // current.
    ASSERT_TRUE(HollinMcuInterf.UpdateFirmware(context, &reenum));
    EXPECT_EQ(reenum, 0u) << "an SPI MCU does not re-enumerate";
    // Erase, a new loader (16,401 bytes: 64 pieces), the application, then nothing to do.
    EXPECT_EQ(sim->Erases(), 1u);
    // 12 head bytes and 16,371 body bytes are 16,383: 63 full pieces and one of 255.
    EXPECT_EQ(Pieces(HOLLIN_AREA_IAP).size(), 64u);
    EXPECT_EQ(Pieces(HOLLIN_AREA_APP).size(), 4u);
    EXPECT_EQ(sim->Version(), "TARSEL_QP540SEC_APP_20050");
    EXPECT_EQ(sim->Usb().DriverState(), 1);
    EXPECT_TRUE(log.Contains("do not upgrade"));
    EXPECT_EQ(context->refusedPackages, 0u);
}

TEST_F(HollinUpdate, RestartsAreBounded)
{
    UseApp("TARSEL_QP540SEC_APP_20050", 1000, 1);
    SimHollinConfig config;
    config.appVersion = "TARSEL_QP540SEC_APP_20049";
    config.iapVersion = "TARSEL_QP540SEC_IAP_20003";
    config.mcu.keyStore = KeyedStore();
    StartSpi(config);
    Provision();
    sim->IgnoreErase(true); // it answers the erase and keeps its old application
    UINT32 reenum = 0;
    // Each pass finds 20049 again and erases it again, so without a limit the call would not
    // return. Six passes make six erases and then a failure.
    EXPECT_FALSE(HollinMcuInterf.UpdateFirmware(context, &reenum));
    EXPECT_TRUE(log.Contains("firmware update not settled after 6 passes"));
    EXPECT_EQ(sim->Erases(), 6u);
}

TEST_F(HollinUpdate, ForcedUpdateErasesACurrentApplicationOncePerProcess)
{
    SimHollinConfig config;
    config.appVersion = "TARSEL_QP540SEC_APP_10050";
    config.mcu.keyStore = KeyedStore();
    StartUsb(config);
    Provision();
    // 10050 is already the number on offer and would be left alone; the setting has it erased and
    // written again.
    GetDynamicConfig(0)->ForceFirmwareUpdate = 1;
    UINT32 reenum = 0;
    const BOOL first = HollinMcuInterf.UpdateFirmware(context, &reenum);
    // Put back before the first ASSERT, which would leave the test at once and let the setting act
    // on later tests.
    GetDynamicConfig(0)->ForceFirmwareUpdate = 0;
    ASSERT_TRUE(first);
    EXPECT_TRUE(log.Contains("forceFirmwareUpdate set to TRUE"));
    EXPECT_EQ(sim->Erases(), 1u);
    EXPECT_EQ(reenum, 1u);
    EXPECT_EQ(Pieces(HOLLIN_AREA_APP).size(), 4u);

    // The next start finds the application it wrote: not forced again.
    GetDynamicConfig(0)->ForceFirmwareUpdate = 1;
    // The setting is on again, yet the erase count stays at one and no re-enumeration is
    // announced. Otherwise each start would force another update and another re-enumeration.
    const BOOL second = HollinMcuInterf.UpdateFirmware(context, &reenum);
    GetDynamicConfig(0)->ForceFirmwareUpdate = 0;
    EXPECT_TRUE(second);
    EXPECT_EQ(sim->Erases(), 1u);
    EXPECT_EQ(reenum, 0u);
}

} // namespace
