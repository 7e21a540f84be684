// The F-family model drivers, one table row per model against the simulated sensor of that model:
// the finger-detect set-up record, the OTP check, the chip configuration built from the sensor's
// OTP and downloaded to it, the interrupt mapping, the image and finger-detect commands, and the
// navigation base's image request.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "chip/chip_fser_fixture.h"
#include "driver/Common/Crc.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/IoHub.h"
#include "platform/endian.h"
#include "sim/sim_chip.h"
#include "sim/sim_sensor_f.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimOtpKind;
using diro::test::Bytes;
using diro::test::DebugCapture;
using Dacs = std::array<UINT16, 4>;

constexpr std::uint16_t kF = 0x2202, kFn = 0x220C, kG = 0x2208, kL = 0x2205, kH = 0x220F, kHS = 0x2504,
                        kJ = 0x220E;
constexpr std::uint16_t kModels[] = {kF, kFn, kG, kL, kH, kHS, kJ};

// Two DAC sets a test tells apart in the commands.
constexpr Dacs kDefaultDacs = {0x0101, 0x0202, 0x0303, 0x0404};
constexpr Dacs kCurrentDacs = {0x0A05, 0x0B06, 0x0C07, 0x0D08};

struct BlobFree {
    void operator()(ChipConfig* blob) const { gfree(blob); }
};
using Blob = std::unique_ptr<ChipConfig, BlobFree>;

UINT16 BlobValue(const Blob& blob, UINT32 section, UINT16 reg)
{
    UINT8 start = 0, end = 0;
    UINT16 value = 0xDEAD;
    if (!ChipConfigGetSection(blob->bytes, section, &start, &end) ||
        !ChipConfigFindValue(blob->bytes, start, end, reg, &value))
        return 0xDEAD; // not in the section
    return value;
}

bool ChecksumHolds(const BYTE* blob)
{
    UINT16 sum = 0xA5A5;
    for (UINT32 i = 0; i < CHIP_CONFIG_SIZE; i += 2)
        sum = static_cast<UINT16>(sum + platform::LoadLe16(blob + i));
    return sum == 0;
}

class ModelTest : public diro::test::FSerChipTest {
protected:
    Bytes SensorOtp()
    {
        Bytes otp(fp->property->otpSize, 0xEE);
        EXPECT_TRUE(Ops().FpGetOtp(chip, otp.data(), static_cast<UINT32>(otp.size())));
        return otp;
    }
    Blob ChipConfigOf(const Bytes& otp)
    {
        ChipConfig* blob = nullptr;
        UINT32 size = 0;
        EXPECT_TRUE(Ops().FpGetChipConfig(chip, otp.data(), static_cast<UINT32>(otp.size()), &blob, &size));
        EXPECT_EQ(size, CHIP_CONFIG_SIZE);
        return Blob(blob);
    }
    void SetDacs()
    {
        std::copy(kDefaultDacs.begin(), kDefaultDacs.end(), chip->defaultDac);
        std::copy(kCurrentDacs.begin(), kCurrentDacs.end(), chip->currentDac);
    }
    // The DAC words a model's commands carry after their 2-byte head, or none.
    Bytes DacHeader() const
    {
        const Dacs* dacs = fp->property->typeIndex == 10                                    ? &kDefaultDacs
                           : fp->property->typeIndex == 12 || fp->property->typeIndex == 13 ? &kCurrentDacs
                                                                                            : nullptr;
        Bytes header;
        if (dacs != nullptr)
            for (UINT16 d : *dacs) {
                header.push_back(static_cast<BYTE>(d));
                header.push_back(static_cast<BYTE>(d >> 8));
            }
        return header;
    }
};

TEST_F(ModelTest, FdtInitParamOfEveryModel)
{
    const struct {
        std::uint16_t chipId;
        Bytes record; // after the area count of the blob's register 0xCA
    } cases[] = {
        {kF, {0x07, 0x00, 0x00, 0x01, 0x58, 0x00, 0x6C, 0x00, 0x80, 0x00, 0x0C, 0x04, 0x0E, 0x00}},
        {kFn, {0x07, 0x00, 0x00, 0x01, 0x58, 0x00, 0x6C, 0x00, 0x80, 0x00, 0x09, 0x03, 0x18, 0x00}},
        {kG, {0x06, 0x00, 0x00, 0x01, 0x36, 0x00, 0xB0, 0x00, 0x80, 0x00, 0x38, 0x04, 0x10, 0x00}},
        {kL, {0x07, 0x00, 0x00, 0x01, 0x70, 0x00, 0x84, 0x00, 0x80, 0x00, 0x0A, 0x04, 0x18, 0x00}},
        // H stores one area and HS five; their blobs say 4. J's blob says 0, which keeps its 7.
        {kH, {0x04, 0x00, 0x80, 0x00, 0x40, 0x00, 0x50, 0x00, 0x80, 0x00, 0x08, 0x04, 0x0C, 0x00}},
        {kHS, {0x04, 0x00, 0x00, 0x01, 0x40, 0x00, 0x50, 0x00, 0x80, 0x00, 0x08, 0x03, 0x10, 0x00}},
        {kJ, {0x07, 0x00, 0x00, 0x01, 0x40, 0x00, 0x78, 0x00, 0x80, 0x00, 0x08, 0x03, 0x10, 0x00}},
    };
    for (const auto& c : cases) {
        Open(c.chipId);
        SCOPED_TRACE(fp->property->name);
        Bytes out(16, 0xEE);
        ASSERT_TRUE(Ops().FpGetFdtInitParam(chip, reinterpret_cast<FdtInitParam*>(out.data())));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 14), c.record);
        EXPECT_EQ(out[14], 0xEE); // 14 bytes, no more
        // Rows and columns are those of the model's image.
        EXPECT_EQ(platform::LoadLe16(out.data() + 4), fp->property->height);
        EXPECT_EQ(platform::LoadLe16(out.data() + 6), fp->property->width);
        EXPECT_TRUE(Since().empty());
        DebugCapture log;
        EXPECT_FALSE(Ops().FpGetFdtInitParam(chip, nullptr));
        EXPECT_TRUE(log.Contains(" -->failed"));
    }
}

TEST_F(ModelTest, OtpCheckOfEveryModel)
{
    const struct {
        std::uint16_t chipId;
        SimOtpKind kind;
        int size; // -1: the model's
        bool passes;
        const char* line; // NULL: the check passes without a line
    } cases[] = {
        {kF, SimOtpKind::Valid, -1, true, "check otp OK"},
        {kF, SimOtpKind::Damaged, -1, false, "check otp failed"},
        {kFn, SimOtpKind::Valid, -1, true, "check otp OK"},
        {kG, SimOtpKind::Damaged, -1, false, "check otp failed"},
        {kL, SimOtpKind::Valid, -1, true, "check otp OK"},
        {kH, SimOtpKind::Valid, -1, true, "get dac value pass"},
        {kH, SimOtpKind::DamagedFt, -1, false, "ft crc check is failed!"},
        {kHS, SimOtpKind::Valid, -1, true, nullptr},
        {kHS, SimOtpKind::DamagedCp, -1, false, "cp crc check failed"},
        {kHS, SimOtpKind::DamagedFt, -1, false, "ft crc check failed"},
        {kHS, SimOtpKind::DamagedMt, -1, false, "mt crc check failed"},
        {kHS, SimOtpKind::Valid, 63, false, "otp size(63) != 64"},
        {kJ, SimOtpKind::Valid, -1, true, nullptr},
        {kJ, SimOtpKind::LayoutB, -1, true, nullptr},
        {kJ, SimOtpKind::Damaged, -1, false, "crc check failed"},
        // The check reads 32 bytes: a shorter buffer is refused before any is read.
        {kJ, SimOtpKind::Valid, 31, false, "invalid param, otp size: 31"},
    };
    for (const auto& c : cases) {
        Open(c.chipId);
        SCOPED_TRACE(testing::Message()
                     << fp->property->name << " recipe " << static_cast<int>(c.kind) << " size " << c.size);
        const Bytes recipe = diro::sim::SimOtpRecipe(link->mcu.ChipModel(), c.kind);
        ASSERT_EQ(recipe.size(), fp->property->otpSize);
        link->mcu.Sensor().SetOtp(recipe);
        Bytes otp = SensorOtp();
        ASSERT_EQ(otp, recipe);
        const UINT32 size = c.size < 0 ? static_cast<UINT32>(otp.size()) : static_cast<UINT32>(c.size);
        DebugCapture log;
        EXPECT_EQ(Ops().FpCheckOtp(chip, otp.data(), size) != FALSE, c.passes);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        } else {
            EXPECT_FALSE(log.Contains("failed")) << log.Text();
        }
        // Only the H check takes the DACs from the OTP.
        const bool dacs = c.chipId == kH && c.passes;
        EXPECT_EQ(Dacs(std::to_array(chip->defaultDac)), dacs ? (Dacs{0x40, 0x41, 0x42, 0x43}) : Dacs{});
        EXPECT_EQ(Dacs(std::to_array(chip->currentDac)), Dacs(std::to_array(chip->defaultDac)));
    }
    Open(kJ);
    Bytes otp = SensorOtp();
    DebugCapture log;
    EXPECT_FALSE(Ops().FpCheckOtp(chip, nullptr, 32));
    EXPECT_FALSE(Ops().FpCheckOtp(nullptr, otp.data(), 32));
    EXPECT_EQ(log.Matching(" -->failed").size(), 2u);
}

// The configuration each model builds from its sensor's OTP (tcode code 0x12: tcode 32, diff 66;
// offset vote 2 where the model has one) and downloads to the sensor.
TEST_F(ModelTest, ChipConfigurationFromTheSensorOtp)
{
    const struct {
        std::uint16_t chipId;
        BYTE code;          // byte 0 of the model's blob
        UINT16 imageTcode;  // register 0x5C of the image section as stored
        UINT16 offsetValue; // register 0x56 of the finger-detect section once patched (0xDEAD: none)
        UINT16 fdtOffset;   // the context's
        UINT16 defaultTcode;
        Dacs dacs; // what the configuration takes into both DAC sets
    } cases[] = {
        {kF, 0x00, 0x0080, 0xDEAD, 0, 128, {}},
        {kFn, 0x60, 0x0080, 0x200A, 2, 128, {}}, // offset 2, raised by 8
        {kG, 0x30, 0x0080, 0x240C, 0, 128, {}},
        {kL, 0x18, 0x0080, 0x2C08, 0, 128, {}},
        {kH, 0x58, 0x0100, 0x2006, 2, 128, {}}, // raised by 4
        {kHS, 0x90, 0x0100, 0x200A, 2, 128, {0x40, 0x41, 0x42, 0x43}},
        {kJ, 0x80, 0x0100, 0x1808, 0, 256, {0x48, 0x48, 0x48, 0x48}},
    };
    for (const auto& c : cases) {
        Open(c.chipId);
        SCOPED_TRACE(fp->property->name);
        const Bytes otp = SensorOtp();
        const Blob blob = ChipConfigOf(otp);
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(blob->bytes[0], c.code);
        EXPECT_TRUE(ChecksumHolds(blob->bytes));
        EXPECT_EQ(platform::LoadLe16(blob->bytes + 254), ChipConfigChecksum(blob->bytes, 127));
        EXPECT_EQ(chip->tcode, 32);
        EXPECT_EQ(chip->diff, 66);
        EXPECT_EQ(chip->fdtOffset, c.fdtOffset);
        EXPECT_EQ(BlobValue(blob, CHIP_CONFIG_SECTION_IMAGE, 0x005C), 32);
        EXPECT_EQ(BlobValue(blob, CHIP_CONFIG_SECTION_FDT, 0x0082), (66 << 8) | 0x80);
        EXPECT_EQ(BlobValue(blob, CHIP_CONFIG_SECTION_FDT, 0x0056), c.offsetValue);
        EXPECT_EQ(Dacs(std::to_array(chip->defaultDac)), c.dacs);
        EXPECT_EQ(Dacs(std::to_array(chip->currentDac)), c.dacs);
        EXPECT_EQ(Since().size(), 1u); // the OTP read only

        // The sensor takes it: its registers hold the finger-detect section's values.
        ASSERT_TRUE(Ops().FpDownloadChipConfig(chip, blob.get(), CHIP_CONFIG_SIZE, CONFIG_TYPE_NORMAL));
        EXPECT_EQ(link->mcu.ChipConfig(), Bytes(blob->bytes, blob->bytes + CHIP_CONFIG_SIZE));
        EXPECT_EQ(link->mcu.ChipRegister(0x0082), (66 << 8) | 0x80);
        EXPECT_EQ(link->mcu.Counters().badCommands, 0u);

        // An OTP without a tcode code: the model's defaults in the context, the blob as stored.
        Bytes blank = otp;
        for (std::size_t at : {22, 23, 42, 43, 45})
            if (at < blank.size()) blank[at] = 0;
        std::fill(chip->defaultDac, chip->defaultDac + 4, 0);
        DebugCapture log;
        const Blob stored = ChipConfigOf(blank);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(chip->tcode, c.defaultTcode);
        EXPECT_EQ(chip->diff, 21);
        EXPECT_TRUE(log.Contains("use default tcode and diff, 0x" +
                                 std::string(c.defaultTcode == 128 ? "80" : "100") + ", 0x15"))
            << log.Text();
        EXPECT_EQ(BlobValue(stored, CHIP_CONFIG_SECTION_IMAGE, 0x005C), c.imageTcode);
        EXPECT_EQ(BlobValue(stored, CHIP_CONFIG_SECTION_FDT, 0x0082), 0x1580);
        EXPECT_TRUE(ChecksumHolds(stored->bytes));
    }

    DebugCapture log;
    const Bytes otp = SensorOtp();
    ChipConfig* blob = nullptr;
    UINT32 size = 0;
    EXPECT_FALSE(Ops().FpGetChipConfig(chip, otp.data(), 0, &blob, &size));
    EXPECT_TRUE(log.Contains("invalid param"));
    EXPECT_FALSE(Ops().FpGetChipConfig(chip, otp.data(), 32, nullptr, &size));
    EXPECT_TRUE(log.Contains("out buffer is NULL"));
    EXPECT_EQ(blob, nullptr);
}

TEST_F(ModelTest, InterruptStatusMapping)
{
    const UINT32 statuses[] = {0, 1, 2, 3, 4, 8, 16, 32, 64, 128, 130, 256, 512, 1024, 0x8000};
    const std::vector<UINT32> fMapping = {0, 1,  0x80, 0x200, 2,     4,     0x100, 0,
                                          0, 64, 64,   0x200, 0x200, 0x200, 0x200};
    const std::vector<UINT32> standard = {0, 1, 8, 0x200, 2, 4, 0x100, 0, 0, 64, 64, 32, 16, 0x200, 0x200};
    std::vector<UINT32> with1024 = standard;
    with1024[13] = 0x400;
    const struct {
        std::uint16_t chipId;
        const std::vector<UINT32>& flags;
    } cases[] = {
        {kF, fMapping}, {kFn, standard}, {kG, standard}, {kL, standard},
        {kH, with1024}, {kHS, standard}, {kJ, with1024},
    };
    for (const auto& c : cases) {
        Open(c.chipId);
        SCOPED_TRACE(fp->property->name);
        std::vector<UINT32> flags;
        for (UINT32 status : statuses) {
            UINT32 f = 0xFFFFFFFF; // cleared first
            EXPECT_TRUE(fp->parser->FpParseInt(chip, status, &f));
            flags.push_back(f);
        }
        EXPECT_EQ(flags, c.flags);
        // The finger-down event the sensor reports is a touch on F, a finger-down elsewhere.
        UINT32 f = 0;
        ASSERT_TRUE(fp->parser->FpParseInt(chip, link->mcu.ChipModel().downInterrupt, &f));
        EXPECT_EQ(f, c.chipId == kF ? 0x80u : 0x08u);
        DebugCapture log;
        EXPECT_FALSE(fp->parser->FpParseInt(chip, 2, nullptr));
        EXPECT_FALSE(fp->parser->FpParseInt(nullptr, 2, &f));
        EXPECT_EQ(log.Matching("invalid param").size(), 2u);
    }
}

// One image through each model's own command, its sample of the model's size and layout, and
// what the conversion makes of it.
TEST_F(ModelTest, ImageRequestOfEveryModel)
{
    const struct {
        std::uint16_t chipId;
        UINT32 sampleSize;
        bool factoryHeader;      // the factory-test image carries the DACs too
        const char* convertLine; // "" when the sample converts to the sensor's pixels
    } cases[] = {
        {kF, 14260, false, ""},
        {kFn, 14260, false, ""},
        {kG, 14788, false, "not implemented"}, // only the capture road converts G frames
        {kL, 22180, false, "no image layout: 3"},
        {kH, 7684, true, ""},
        {kHS, 10564, true, ""},
        {kJ, 11524, false, ""},
    };
    for (const auto& c : cases) {
        Open(c.chipId);
        SCOPED_TRACE(fp->property->name);
        SetDacs();
        UINT32 sampleSize = 0;
        ASSERT_TRUE(Ops().FpGetImageSampleSize(chip, &sampleSize));
        EXPECT_EQ(sampleSize, c.sampleSize);
        EXPECT_EQ(sampleSize, diro::sim::SimFrameSampleSize(link->mcu.ChipModel()));
        const UINT32 imageBytes = FpGetImageSize(fp->property);
        // The harness hands the command the raw sample, which on HS is larger than the image the
        // MCU layer would hand on.
        const UINT32 capacity = std::max(imageBytes, sampleSize);
        Bytes header = {0x01, 0x00};
        const Bytes dacs = DacHeader();
        header.insert(header.end(), dacs.begin(), dacs.end());

        for (bool factory : {false, true}) {
            SCOPED_TRACE(factory ? "factory image" : "image");
            Mark();
            Bytes buffer(capacity, 0xEE);
            ASSERT_TRUE(factory ? Ops().FpGetImageForMP(chip, 3, nullptr, buffer.data(), capacity)
                                : Ops().FpGetImage(chip, nullptr, buffer.data(), capacity));
            ASSERT_EQ(Since().size(), 1u);
            EXPECT_EQ(Since()[0].command, FP_MCU_CMD_IMAGE);
            EXPECT_EQ(Since()[0].payload, factory && !c.factoryHeader ? Bytes({0x01, 0x00}) : header);
            EXPECT_TRUE(Crc32CheckFrame(buffer.data(), static_cast<UINT16>(sampleSize)));

            std::vector<UINT16> image(imageBytes / 2, 0xBEEF);
            DebugCapture log;
            const BOOL converted =
                Ops().FpConvertImageSample(chip, buffer.data(), sampleSize, image.data(), imageBytes);
            if (*c.convertLine == '\0') {
                EXPECT_TRUE(converted) << log.Text();
                EXPECT_EQ(image,
                          diro::sim::SimChip(link->mcu.ChipModel(), 1).Pixels({}, false, factory ? 1 : 0));
            } else {
                EXPECT_FALSE(converted);
                EXPECT_TRUE(log.Contains(c.convertLine)) << log.Text();
                EXPECT_EQ(image, std::vector<UINT16>(imageBytes / 2, 0xBEEF));
            }
        }
        DebugCapture log;
        Mark();
        Bytes small(imageBytes - 1);
        EXPECT_FALSE(Ops().FpGetImage(chip, nullptr, small.data(), imageBytes - 1));
        EXPECT_TRUE(log.Contains("buffer too small"));
        EXPECT_TRUE(Since().empty());
        EXPECT_EQ(link->mcu.Counters().badCommands, 0u);
    }
}

// Finger-down with a base, finger-up without one, and a manual base, in each model's form.
TEST_F(ModelTest, FingerDetectCommandsOfEveryModel)
{
    for (std::uint16_t chipId : kModels) {
        Open(chipId);
        SCOPED_TRACE(fp->property->name);
        SetDacs();
        const UINT32 size = fp->property->fdtBaseSize;
        Bytes base(size);
        for (UINT32 i = 0; i < size; ++i)
            base[i] = static_cast<BYTE>(0x30 + i);
        const Bytes dacs = DacHeader();
        auto form = [&](BYTE code, bool withBase, const Bytes& words) {
            Bytes p = {code, static_cast<BYTE>(withBase ? 1 : 0)};
            p.insert(p.end(), dacs.begin(), dacs.end());
            p.insert(p.end(), words.begin(), words.end());
            return p;
        };
        Bytes manualWords = base; // each word's low byte becomes 0x80
        for (UINT32 i = 0; i < size; i += 2)
            manualWords[i] = 0x80;

        ASSERT_TRUE(Ops().FpSwitchToFdtDown(chip, base.data(), size));
        EXPECT_EQ(link->mcu.ArmedFingerDetect(), 0x32);
        ASSERT_TRUE(Ops().FpSwitchToFdtUp(chip, nullptr, 0));
        // No finger is down, so the sensor reports finger-up at once.
        ASSERT_FALSE(link->unsolicited.empty());
        EXPECT_EQ(link->unsolicited.back().command, 0x34);
        Bytes raw(size, 0xEE);
        ASSERT_TRUE(Ops().FpGetFdtManualBase(chip, base.data(), size, raw.data(), size, nullptr, 0));
        EXPECT_EQ(raw, diro::sim::SimChip(link->mcu.ChipModel(), 1).FdtBase(false));

        const auto sent = Since();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].command, 0x32);
        EXPECT_EQ(sent[0].payload, form(0x0C, true, base));
        EXPECT_EQ(sent[1].command, 0x34);
        EXPECT_EQ(sent[1].payload, form(0x0E, false, Bytes())); // 10 bytes on the models with DACs
        EXPECT_EQ(sent[2].command, 0x36);
        EXPECT_EQ(sent[2].payload, form(0x0D, true, manualWords));
        if (!dacs.empty()) {
            const Dacs expected = fp->property->typeIndex == 10 ? kDefaultDacs : kCurrentDacs;
            EXPECT_EQ(Dacs(link->mcu.Sensor().FdtDacs()), expected);
        }
        EXPECT_EQ(link->mcu.Counters().badCommands, 0u);
        DebugCapture log;
        EXPECT_FALSE(Ops().FpSwitchToFdtDown(nullptr, base.data(), size));
        EXPECT_TRUE(log.Contains("invalid param"));
    }
}

// A sensor of a model with DACs in its commands refuses a finger-detect command without them.
TEST_F(ModelTest, SensorTakesOnlyTheFingerDetectFormOfItsModel)
{
    const Bytes dacs = {1, 0, 2, 0, 3, 0, 4, 0};
    Bytes withDacs = {0x0C, 0x00};
    withDacs.insert(withDacs.end(), dacs.begin(), dacs.end());
    Bytes upCodeWithDacs = withDacs;
    upCodeWithDacs[0] = 0x0E;
    const struct {
        std::uint16_t chipId;
        Bytes payload;
        bool taken;
    } cases[] = {
        {kHS, {0x0C, 0x00}, false},   {kHS, withDacs, true},
        {kHS, upCodeWithDacs, false}, // the finger-up code on the finger-down command
        {kJ, withDacs, true},         {kFn, {0x0C, 0x00}, true},
        {kFn, {0x0E, 0x00}, false},
    };
    for (const auto& c : cases) {
        Open(c.chipId);
        SCOPED_TRACE(testing::Message() << fp->property->name << " payload of " << c.payload.size());
        ASSERT_TRUE(IoHubMcuSendCmd(link->hub, 0x32, c.payload.data(), static_cast<UINT32>(c.payload.size()),
                                    nullptr, nullptr, 1500, 0));
        EXPECT_EQ(link->mcu.ArmedFingerDetect(), c.taken ? 0x32 : 0);
        EXPECT_EQ(link->mcu.Counters().badCommands, c.taken ? 0u : 1u);
    }
}

// The navigation base reads its image through the model's own image command. With an enclave that
// cannot be entered the cut fails and leaves the caller's buffer as it was.
TEST_F(ModelTest, NavigationBaseTakesTheModelsOwnImage)
{
    for (std::uint16_t chipId : kModels) {
        Open(chipId);
        SCOPED_TRACE(fp->property->name);
        SetDacs();
        const UINT32 navBytes = UINT32{fp->property->navWidth} * fp->property->navHeight * 2;
        Bytes out(navBytes, 0xEE);
        // The harness hands on the raw sample, which the MCU layer would hand on as the image.
        link->truncateNextReply = static_cast<int>(FpGetImageSize(fp->property));
        gEnclaveId = 7;
        DebugCapture log;
        const BOOL ok = Ops().FpGetNavBase(chip, out.data(), navBytes);
        gEnclaveId = 0;
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.Contains("NavBaseFromImageUnify failed, sgx status: 0x2002")) << log.Text();
        ASSERT_EQ(Since().size(), 1u);
        Bytes header = {0x01, 0x00};
        const Bytes dacs = DacHeader();
        header.insert(header.end(), dacs.begin(), dacs.end());
        EXPECT_EQ(Since()[0].payload, header);
        EXPECT_EQ(out, Bytes(navBytes, 0xEE));

        Mark();
        log.Clear();
        EXPECT_FALSE(Ops().FpGetNavBase(chip, out.data(), navBytes - 1));
        EXPECT_TRUE(log.Contains("buffer too small: " + std::to_string(navBytes - 1)));
        EXPECT_TRUE(Since().empty());
    }
}

// The simulator plays each chip of the F-series logic behind the MCU, by the name it carries.
TEST(ModelList, SimulatorPlaysEveryFSeriesDescriptor)
{
    std::size_t fSeries = 0;
    for (const FingerPrint* const* row = gFingerPrintList; *row != nullptr; ++row) {
        const Property* p = (*row)->property;
        if (p->logicType != 1) continue; // the F-series logic's chips
        SCOPED_TRACE(p->name);
        ++fSeries;
        const diro::sim::SimChipModel* model = diro::sim::SimChipModelFindByName(p->name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->chipId, p->chipId);
        EXPECT_EQ(model->width, p->width);
        EXPECT_EQ(model->height, p->height);
        EXPECT_EQ(model->fdtBaseSize, p->fdtBaseSize);
        EXPECT_EQ(model->otpSize, p->otpSize);
        EXPECT_EQ(diro::sim::SimChipModelFind(model->chipId), model);
    }
    EXPECT_EQ(fSeries, diro::sim::SimChipModels().size());
    EXPECT_EQ(diro::sim::SimChipModelFindByName("NV7440"), nullptr); // the whole name or nothing
    EXPECT_EQ(diro::sim::SimChipModelFindByName("nv7420"), nullptr);
}

} // namespace
