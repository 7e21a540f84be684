// The logic's preprocessing set-up, bases and chip checks: which OTP and bases the sensor check
// takes from the base file, when the file is written or deleted, the preprocessing set-up with and
// without stored calibration data, the chip configuration download, the overlap measure and the
// image dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "algorithm/preprocess/preprocess_api.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "driver/Common/DynamicConfig.h"
#include "driver/Common/File.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/FpData.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "platform/endian.h"
#include "platform/path.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<BYTE>;
using diro::test::DebugCapture;

constexpr UINT8 kWidth = 108, kHeight = 88;
constexpr UINT32 kImageBytes = kWidth * kHeight * 2;
constexpr UINT32 kNavBytes = 108 * 14 * 2;
constexpr UINT32 kFdtBytes = 24;
constexpr UINT32 kOtpBytes = 32;
constexpr UINT32 kCalidataBytes = 140464;
constexpr const WCHAR* kBasePath = u"C:\\ProgramData\\Narvex\\narvex.dat";

// An F-series chip of preset 0.
const Property kProperty = {0,   1,  LOGIC_TYPE_F_SERIES, "test chip", 0x2202, kWidth, kHeight,
                            108, 14, kFdtBytes,           kOtpBytes,   0};

// What the fake chip answers and what it was asked.
struct FakeChip {
    Bytes otp = Bytes(kOtpBytes);
    BOOL getOtp = TRUE;
    BOOL checkOtp = TRUE;
    Bytes checkedOtp;
    BOOL getConfig = TRUE;
    BOOL download = TRUE;
    int downloads = 0;
    // Starts as a value the logic is not expected to send, so CONFIG_TYPE_NORMAL in the record
    // proves that a download set it.
    ConfigType downloadType = CONFIG_TYPE_FDT_DOWN;
    Bytes configOtp;
} gChip;

BOOL FakeGetOtp(FpContext*, BYTE* buffer, UINT32 size)
{
    if (!gChip.getOtp || size != kOtpBytes) return FALSE;
    std::memcpy(buffer, gChip.otp.data(), size);
    return TRUE;
}

BOOL FakeCheckOtp(FpContext*, BYTE* otp, UINT32 size)
{
    // Copies the bytes before giving the verdict, so a test can see which OTP was judged even when
    // it is refused; it may come from the chip or from the base file.
    gChip.checkedOtp.assign(otp, otp + size);
    return gChip.checkOtp;
}

BOOL FakeGetChipConfig(FpContext*, const BYTE* otp, UINT32 otpSize, ChipConfig** config, UINT32* size)
{
    // The OTP is recorded even when no configuration is given. On success the caller gets a zeroed
    // block from galloc0 and owns it, as the fake keeps no pointer; on failure *config and *size
    // stay untouched.
    gChip.configOtp.assign(otp, otp + otpSize);
    if (!gChip.getConfig) return FALSE;
    *config = static_cast<ChipConfig*>(galloc0(sizeof(ChipConfig)));
    *size = sizeof(ChipConfig);
    return TRUE;
}

BOOL FakeDownloadChipConfig(FpContext*, const ChipConfig*, UINT32 size, ConfigType type)
{
    EXPECT_EQ(size, sizeof(ChipConfig));
    ++gChip.downloads;
    gChip.downloadType = type;
    return gChip.download;
}

FpInterf MakeFpInterf()
{
    FpInterf interf = DefaultFpInterf;
    interf.FpGetOtp = FakeGetOtp;
    interf.FpCheckOtp = FakeCheckOtp;
    interf.FpGetChipConfig = FakeGetChipConfig;
    interf.FpDownloadChipConfig = FakeDownloadChipConfig;
    return interf;
}
const FpInterf kFpInterf = MakeFpInterf();

std::string HostPath(const WCHAR* path)
{
    return platform::MapPath(path).value_or("");
}

Bytes ReadHostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes Filled(UINT32 size, BYTE first)
{
    // Steps by 3 modulo 256: from 0x40 come 0x40, 0x43, 0x46. Neighbouring bytes differ, so a
    // shifted or partly copied record does not compare equal.
    Bytes b(size);
    for (UINT32 i = 0; i < size; ++i)
        b[i] = static_cast<BYTE>(first + i * 3);
    return b;
}

// An untouched frame of the sensor, as an image base.
Bytes FlatImage()
{
    // The pixels run over 3000 to 3006 in a fixed order, since 37 leaves 2 modulo 7: offsets 0, 2,
    // 4, 6, 1, 3, 5. The frame is the same on every call, which lets a test build it again for
    // comparison instead of keeping a copy.
    Bytes image(kImageBytes);
    for (UINT32 i = 0; i < kImageBytes / 2; ++i)
        platform::StoreLe16(image.data() + 2 * i, static_cast<UINT16>(3000 + (i * 37) % 7));
    return image;
}

// The records of a base file, the sensor's own unless a test changes them.
struct FileRecords {
    Bytes otp = Filled(kOtpBytes, 0x40);
    Bytes fdt = Filled(kFdtBytes, 0x11);
    Bytes nav = Filled(kNavBytes, 0x22);
    Bytes image = FlatImage();
    // All zero and thus without a version: enough for the sensor check, but the preprocessing
    // refuses it and takes its defaults.
    Bytes cali = Bytes(kCalidataBytes, 0);
    bool withCali = true;

    void Save() const
    {
        // The position in the initialiser is the record's kind, so the order must match the
        // BASE_DATA_ indices used when reading. Without calibration data the pointer is null while
        // the size stays. The ASSERT_TRUE below leaves only Save, so a calling test carries on
        // after a failed save.
        BaseData data = {
            {{const_cast<BYTE*>(otp.data()), static_cast<UINT32>(otp.size())},
             {const_cast<BYTE*>(fdt.data()), static_cast<UINT32>(fdt.size())},
             {const_cast<BYTE*>(nav.data()), static_cast<UINT32>(nav.size())},
             {const_cast<BYTE*>(image.data()), static_cast<UINT32>(image.size())},
             {withCali ? const_cast<BYTE*>(cali.data()) : nullptr, static_cast<UINT32>(cali.size())}}};
        ASSERT_TRUE(SaveBaseToFile(&data));
    }
};

// Holds a plain F-series context over the fake chip, with a temporary root for the base file.
// gEnviroment, gChip, gBaseFileAddRecord and the dynamic configuration are shared between tests,
// and SetUp or TearDown puts them back. gEnclaveId is not among them, so a test that sets it has
// to restore it itself.
class LogicPreprocessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedEnviroment_ = gEnviroment;
        // The display is on by default, because with it off the sensor check passes over the base
        // file and the preprocessing does not write it.
        gEnviroment.IsScreenOn = 1;
        gChip = FakeChip{};
        gChip.otp = Filled(kOtpBytes, 0x40);
        ASSERT_TRUE(CreateMultiDirectoryW(kBasePath));
        fingerPrint_ = DefaultFingerPrint;
        fingerPrint_.property = &kProperty;
        fingerPrint_.fpInterf = &kFpInterf;
        LogicCreateParam param = {nullptr, nullptr, &gFSeriesLogic, nullptr, nullptr, &fingerPrint_, nullptr};
        context_ = _LogicCreateContext(sizeof(LogicContext), &param);
        ASSERT_NE(context_, nullptr);
    }
    void TearDown() override
    {
        if (context_ != nullptr) LogicFreeContext(context_);
        gBaseFileAddRecord = NlvFsAdd;
        DynamicConfigResetForTest();
        gEnviroment = savedEnviroment_;
    }

    Bytes Buffer(const BYTE* data, UINT32 size) const { return Bytes(data, data + size); }
    bool FileExists() const { return std::filesystem::exists(file_); }

    diro::test::TempRoot root_;
    // Members are built in declaration order, so root_ exists before HostPath maps the path here;
    // moving file_ above root_ would break that.
    const std::string file_ = HostPath(kBasePath);
    Enviroment savedEnviroment_{};
    FingerPrint fingerPrint_{};
    LogicContext* context_ = nullptr;
};

TEST_F(LogicPreprocessTest, SensorCheckTakesTheFileOnlyWhenItBelongsToTheSensor)
{
    const Bytes chipOtp = Filled(kOtpBytes, 0x40);
    Bytes sameSensor = chipOtp; // the first 16 bytes identify the sensor, the rest may differ
    // Byte 20 lies outside the identifying 16, so this OTP still matches but can be told from the
    // chip's, which shows which one was taken. Byte 15, changed below, is the last identifying
    // byte, and one changed bit there is enough for a mismatch.
    sameSensor[20] ^= 0xFF;
    Bytes otherSensor = chipOtp;
    otherSensor[15] ^= 0x01;
    // Each rejected row breaks one thing. The 64-byte OTP still starts with the right 16 bytes, so
    // its size is what fails; the bases miss their size by one word each. A refused file is
    // deleted, but with the display off a matching file is neither used nor deleted.
    const struct {
        const char* what;
        std::function<void(FileRecords&)> file; // NULL: no file
        UINT32 screenOn;
        const char* line;
        bool fromFile, fileKept;
    } cases[] = {
        {"no file", nullptr, 1, "no available base file", false, false},
        {"the sensor's file", [&](FileRecords& f) { f.otp = sameSensor; }, 1, "use base from file", true,
         true},
        {"another sensor's file", [&](FileRecords& f) { f.otp = otherSensor; }, 1, "sensor not match", false,
         false},
        {"OTP of another size", [&](FileRecords& f) { f.otp.resize(64); }, 1, "sensor not match", false,
         false},
        {"short image base", [](FileRecords& f) { f.image.resize(kImageBytes - 2); }, 1,
         "size of ImageBase not match", false, false},
        {"short finger-detect base", [](FileRecords& f) { f.fdt.resize(kFdtBytes - 2); }, 1,
         "size of FdtBase not match", false, false},
        {"long navigation base", [](FileRecords& f) { f.nav.resize(kNavBytes + 2); }, 1,
         "size of NavBase not match", false, false},
        {"no calibration data", [](FileRecords& f) { f.withCali = false; }, 1, "no available base file",
         false, false},
        {"display off", [&](FileRecords& f) { f.otp = sameSensor; }, 0, "Screen is off, using otp from chip",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(DeleteBaseFile());
        FileRecords file;
        file.otp = chipOtp;
        Bytes before;
        if (c.file) {
            c.file(file);
            file.Save();
            before = ReadHostFile(file_);
        }
        gEnviroment.IsScreenOn = c.screenOn;
        std::memset(context_->fdtDownBase, 0, kFdtBytes);
        std::memset(context_->fdtUpBase, 0, kFdtBytes);
        std::memset(context_->navBase, 0, kNavBytes);
        std::memset(context_->imageBase, 0, kImageBytes);
        context_->isOtpValid = 0;
        DebugCapture log;

        ASSERT_TRUE(LogicCheckSensor(context_));
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_EQ(context_->isOtpValid, 1u);
        const Bytes otp = c.fromFile ? sameSensor : chipOtp;
        EXPECT_EQ(Buffer(context_->otp, kOtpBytes), otp);
        EXPECT_EQ(gChip.checkedOtp, otp) << "the OTP in use is the one checked";
        // The file has one finger-detect record, and it fills both the down and the up base.
        EXPECT_EQ(Buffer(context_->fdtDownBase, kFdtBytes), c.fromFile ? file.fdt : Bytes(kFdtBytes, 0));
        EXPECT_EQ(Buffer(context_->fdtUpBase, kFdtBytes), c.fromFile ? file.fdt : Bytes(kFdtBytes, 0));
        EXPECT_EQ(Buffer(context_->navBase, kNavBytes), c.fromFile ? file.nav : Bytes(kNavBytes, 0));
        EXPECT_EQ(Buffer(context_->imageBase, kImageBytes), c.fromFile ? file.image : Bytes(kImageBytes, 0));
        EXPECT_EQ(FileExists(), c.fileKept);
        if (c.fileKept) {
            EXPECT_EQ(ReadHostFile(file_), before) << "the file is not touched";
        }
    }
}

TEST_F(LogicPreprocessTest, SensorCheckFailures)
{
    gChip.getOtp = FALSE;
    EXPECT_FALSE(LogicCheckSensor(context_));
    gChip.getOtp = TRUE;
    gChip.checkOtp = FALSE;
    DebugCapture log;
    EXPECT_FALSE(LogicCheckSensor(context_));
    EXPECT_TRUE(log.Contains("check otp failed"));
    EXPECT_EQ(context_->isOtpValid, 0u);
    EXPECT_FALSE(LogicCheckSensor(nullptr));
}

TEST_F(LogicPreprocessTest, BaseFileIsWrittenOnlyWithAValidOtpAndKeptWhenASaveFails)
{
    DebugCapture log;
    EXPECT_FALSE(_LogicSaveBaseToFile(context_));
    EXPECT_TRUE(log.Contains("otp is not valid"));
    EXPECT_FALSE(FileExists());

    ASSERT_TRUE(LogicCheckSensor(context_));
    // The two finger-detect bases get different fillings, since the file must hold fdtBase0 (0x33)
    // and not the down base in force (0x44).
    std::memset(context_->fdtBase0, 0x33, kFdtBytes);
    std::memset(context_->fdtDownBase, 0x44, kFdtBytes);
    std::memset(context_->navBase, 0x55, kNavBytes);
    std::memcpy(context_->imageBase, FlatImage().data(), kImageBytes);
    ASSERT_TRUE(LogicSaveCalidata(context_));
    EXPECT_EQ(context_->calidataLen, kCalidataBytes);
    ASSERT_TRUE(_LogicSaveBaseToFile(context_));

    BaseData read = {};
    ASSERT_TRUE(ReadBaseFromFile(&read));
    EXPECT_EQ(Buffer(read.item[BASE_DATA_OTP].buffer, read.item[BASE_DATA_OTP].size), gChip.otp);
    EXPECT_EQ(Buffer(read.item[BASE_DATA_FDT_BASE].buffer, read.item[BASE_DATA_FDT_BASE].size),
              Bytes(kFdtBytes, 0x33))
        << "the file keeps the first finger-detect base";
    EXPECT_EQ(Buffer(read.item[BASE_DATA_NAV_BASE].buffer, read.item[BASE_DATA_NAV_BASE].size),
              Bytes(kNavBytes, 0x55));
    EXPECT_EQ(Buffer(read.item[BASE_DATA_IMAGE_BASE].buffer, read.item[BASE_DATA_IMAGE_BASE].size),
              FlatImage());
    EXPECT_EQ(Buffer(read.item[BASE_DATA_CALI_DATA].buffer, read.item[BASE_DATA_CALI_DATA].size),
              Buffer(context_->calidata, kCalidataBytes));
    FreeBaseData(&read);

    // A save that fails half-way leaves the previous file.
    const Bytes previous = ReadHostFile(file_);
    gBaseFileAddRecord = [](NlvFsHandle*, LPCWSTR, const void*, UINT32) -> BOOL { return FALSE; };
    // The navigation base is changed so that a new file would differ from the old one; equal bytes
    // afterwards then mean that the failed save did not replace it.
    std::memset(context_->navBase, 0x66, kNavBytes);
    EXPECT_FALSE(_LogicSaveBaseToFile(context_));
    gBaseFileAddRecord = NlvFsAdd;
    EXPECT_EQ(ReadHostFile(file_), previous);
}

TEST_F(LogicPreprocessTest, PreprocessingFromTheImageBaseAlone)
{
    // A file of another sensor: a set-up without loading neither reads nor deletes it.
    FileRecords other;
    other.otp[0] ^= 0xFF;
    other.Save();
    const Bytes file = ReadHostFile(file_);
    // Set by hand in place of a sensor check, which would have deleted the other sensor's file.
    context_->isOtpValid = 1;
    std::memcpy(context_->otp, gChip.otp.data(), kOtpBytes);
    std::memcpy(context_->imageBase, FlatImage().data(), kImageBytes);
    gEnviroment.IsScreenOn = 0;
    DebugCapture log;

    AlgPreprocessInit(context_, FALSE);
    EXPECT_FALSE(log.Contains("use default calidata"));
    EXPECT_FALSE(log.Contains("no available base file"));
    EXPECT_EQ(*preprocess_calibrated_flag(), 1u) << "initialised from the image base";
    EXPECT_TRUE(log.Contains("Save Kr to file"));
    ASSERT_EQ(context_->calidataLen, kCalidataBytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(context_->calidata) + calidata::kVersion),
              "Preprocess_v_1.01.01");
    EXPECT_EQ(ReadHostFile(file_), file) << "with the display off the file is not written";

    // With the display on the calibration data and the bases are saved.
    gEnviroment.IsScreenOn = 1;
    AlgPreprocessInit(context_, FALSE);
    BaseData read = {};
    ASSERT_TRUE(ReadBaseFromFile(&read));
    EXPECT_EQ(Buffer(read.item[BASE_DATA_CALI_DATA].buffer, kCalidataBytes),
              Buffer(context_->calidata, kCalidataBytes));
    // The file held an OTP with byte 0 inverted until now, so finding the chip's own OTP proves
    // that it was rewritten.
    EXPECT_EQ(Buffer(read.item[BASE_DATA_OTP].buffer, kOtpBytes), gChip.otp);
    FreeBaseData(&read);
}

TEST_F(LogicPreprocessTest, PreprocessingLoadsStoredCalibrationDataOrDefaults)
{
    context_->isOtpValid = 1;
    std::memcpy(context_->otp, gChip.otp.data(), kOtpBytes);
    std::memcpy(context_->imageBase, FlatImage().data(), kImageBytes);

    // Stored data the library refuses (no version): the defaults are taken.
    FileRecords file;
    file.Save();
    DebugCapture refused;
    AlgPreprocessInit(context_, TRUE);
    EXPECT_TRUE(refused.Contains("use default calidata"));
    EXPECT_EQ(*preprocess_calibrated_flag(), 1u);

    // Stored data of the library itself are loaded, their frame count held to its bound.
    ASSERT_EQ(context_->calidataLen, kCalidataBytes);
    // The block made by the first call serves as valid stored data; only the frame count is
    // replaced, by the largest 32-bit value. The data are still taken, and the count is cut to 400
    // instead of the block being refused.
    file.cali = Buffer(context_->calidata, kCalidataBytes);
    platform::StoreLe32(file.cali.data() + calidata::kFramenum, 0xFFFFFFFF);
    file.Save();
    DebugCapture loaded;
    AlgPreprocessInit(context_, TRUE);
    EXPECT_FALSE(loaded.Contains("use default calidata")) << loaded.Text();
    EXPECT_TRUE(loaded.Contains("framenum 4294967295 of the calibration data bounded to 400"));

    // A base the preprocessing refuses: no calibration data are saved and the file stays.
    const Bytes before = ReadHostFile(file_);
    // The preset is library state that outlasts this call: with it at 10 the image base no longer
    // has the expected size, so AlgPreprocessInit gets 0x81 and stops before the step that saves.
    ASSERT_EQ(ppp_param_init(10), 0u); // a preset of another size than the image base
    DebugCapture failed;
    AlgPreprocessInit(context_, FALSE);
    EXPECT_TRUE(failed.Contains("preprocess failed, ret: 0x81"));
    EXPECT_FALSE(failed.Contains("Save Kr to file"));
    EXPECT_EQ(ReadHostFile(file_), before);
    AlgPreprocessInit(nullptr, TRUE);
}

TEST_F(LogicPreprocessTest, CalibrationDataThroughTheEnclaveCall)
{
    // This call succeeds and fills calidata, so the null pointer and zero length at the end show
    // that a failure drops the old block rather than leaving it in use.
    ASSERT_TRUE(LogicSaveCalidata(context_));
    // A nonzero id sends the call by way of the enclave, which fails here. It goes back to 0
    // straight after the call, because the fixture does not restore it and later tests need the
    // direct way.
    gEnclaveId = 3;
    DebugCapture log;
    EXPECT_FALSE(LogicSaveCalidata(context_));
    gEnclaveId = 0;
    EXPECT_TRUE(log.Contains("PreprocessGetCalidataLen failed, sgx status: 0x2002"));
    EXPECT_EQ(context_->calidata, nullptr);
    EXPECT_EQ(context_->calidataLen, 0u);
}

TEST_F(LogicPreprocessTest, ChipConfigurationIsBuiltFromTheOtpAndDownloaded)
{
    DebugCapture log;
    EXPECT_FALSE(LogicDownloadChipConfig(context_));
    EXPECT_TRUE(log.Contains("otp is not valid"));
    EXPECT_EQ(gChip.downloads, 0);

    ASSERT_TRUE(LogicCheckSensor(context_));
    EXPECT_TRUE(LogicDownloadChipConfig(context_));
    EXPECT_EQ(gChip.configOtp, gChip.otp);
    EXPECT_EQ(gChip.downloads, 1);
    EXPECT_EQ(gChip.downloadType, CONFIG_TYPE_NORMAL);

    // The two failures build on each other: the refused download is the second attempt counted,
    // and without a configuration there is no third.
    gChip.download = FALSE;
    EXPECT_FALSE(LogicDownloadChipConfig(context_));
    gChip.getConfig = FALSE;
    EXPECT_FALSE(LogicDownloadChipConfig(context_));
    EXPECT_EQ(gChip.downloads, 2) << "nothing to download without a configuration";
}

TEST_F(LogicPreprocessTest, OverlapRateIsAlwaysOneHundredInThisBuild)
{
    const Bytes frame(kImageBytes, 0);
    DebugCapture log;
    // The same frame is passed twice, so the value alone could pass for a real full overlap; the
    // logged failure is what shows that nothing was measured.
    EXPECT_EQ(CalcOverlapRate(context_, frame.data(), frame.data()), 100u);
    EXPECT_TRUE(log.Contains("GetTptOverlapRate failed, error: 0x64"));
}

// The 8-bit pixels of a bitmap of the given size (rows padded to four bytes, first row first).
Bytes BitmapPixels(const std::string& path, UINT32 rows, UINT32 cols)
{
    const Bytes file = ReadHostFile(path);
    // Three columns take 4 bytes in the file, 108 take 108. The pixels start at 1078, after 14
    // bytes of file header, 40 of information header and a palette of 256 * 4.
    const UINT32 stride = (cols + 3) / 4 * 4;
    EXPECT_EQ(file.size(), 1078 + stride * rows);
    Bytes pixels;
    // The EXPECT above does not end the function, so the size is looked at again before any
    // iterator into the file is formed.
    for (UINT32 r = 0; r < rows && file.size() >= 1078 + stride * rows; ++r)
        pixels.insert(pixels.end(), file.begin() + 1078 + r * stride,
                      file.begin() + 1078 + r * stride + cols);
    return pixels;
}

TEST_F(LogicPreprocessTest, ImagesAreDumpedStretchedOverTheirNonZeroRange)
{
    const WCHAR* path = u"C:\\ProgramData\\Narvex\\dump.bmp";
    const std::string host = HostPath(path);
    // Zero stays black and is left out of the range. In the first row the range is 100 to 300, so
    // 200 becomes 100 * 255 / 200 = 127 with the fraction cut, while 100 and 300 give 0 and 255. A
    // range of one value has no width and gives 0.
    const struct {
        std::vector<UINT16> image;
        Bytes pixels;
    } cases[] = {
        {{0, 100, 200, 300, 100, 300}, {0, 0, 127, 255, 0, 255}},
        {{500, 500, 0, 500, 500, 500}, {0, 0, 0, 0, 0, 0}}, // one value: all black
        {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SaveImageToFile(c.image.data(), 12, path, 2, 3));
        EXPECT_EQ(BitmapPixels(host, 2, 3), c.pixels);
    }
    DebugCapture log;
    EXPECT_FALSE(SaveImageToFile(cases[0].image.data(), 11, path, 2, 3));
    EXPECT_TRUE(log.Contains("bad imagesize: 11"));
    EXPECT_FALSE(SaveImageToFile(nullptr, 12, path, 2, 3));
}

TEST_F(LogicPreprocessTest, ImageDumpsFollowTheSetting)
{
    const std::filesystem::path folder = HostPath(u"C:\\ProgramData\\Narvex\\PreprocImage");
    std::filesystem::create_directories(folder);
    const Bytes image = FlatImage();
    // Returns TRUE though nothing is written: a setting that is off is no failure. The folder is
    // made beforehand because is_empty would fail on a missing one.
    EXPECT_TRUE(_LogicSaveImageToFile(context_, u"void_image", image.data(), kImageBytes));
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing without DumpPreprocImage";

    GetDynamicConfig(0)->DumpPreprocImage = 1;
    EXPECT_TRUE(_LogicSaveImageToFile(context_, u"void_image", image.data(), kImageBytes));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("void_image_", 0), 0u) << names[0];
    EXPECT_EQ(names[0].substr(names[0].size() - 4), ".bmp");
    EXPECT_EQ(BitmapPixels((folder / names[0]).string(), kHeight, kWidth).size(), kImageBytes / 2);
    EXPECT_FALSE(_LogicSaveImageToFile(context_, nullptr, image.data(), kImageBytes));
}

} // namespace
