// Preprocessing state, presets and calibration data.
#include "algorithm/preprocess/preprocess_state.h"

#include <algorithm>
#include <cstring>

#include "algorithm/preprocess/alg_crc32.h"
#include "algorithm/preprocess/defect_mask.h"
#include "platform/endian.h"

// index, ISFLOATING, PIXEL_CANCEL, IS_COATING, THRESHOLD_SELECT_BMP, SENSOR_ROW, SENSOR_COL, type;
// the index is the chip's type index.
static constexpr uint32_t kPplibParamPreset[kPplibPresetCount][8] = {
    {0, 1, 0, 4, 800, 88, 108, 0},  {1, 1, 0, 4, 800, 64, 176, 6},  {2, 1, 0, 4, 800, 54, 176, 7},
    {3, 1, 0, 4, 400, 112, 132, 2}, {4, 1, 0, 0, 600, 60, 128, 1},  {5, 1, 0, 0, 600, 88, 108, 8},
    {6, 1, 0, 0, 600, 64, 176, 4},  {7, 1, 0, 0, 600, 68, 118, 63}, {8, 1, 0, 0, 300, 96, 96, 62},
    {9, 1, 0, 0, 800, 88, 108, 0},  {10, 1, 0, 4, 800, 64, 80, 10}, {11, 1, 0, 4, 800, 88, 108, 0},
};

// Static storage starts at zero, so until ppp_param_init takes a preset the sensor has 0 rows and
// 0 columns, and the code below that works on usedEntries() pixels touches none.
static PplibParams gParams;
static CalibParam gCalibParam;
static uint32_t gCalibrated;
// Carried unchanged from a loaded blob to the next saved one; nothing here reads them.
static uint8_t gCarried1[calidata::kCarried1Bytes];
static uint8_t gCarried2[calidata::kCarried2Bytes];

const PplibParams* preprocess_params()
{
    return &gParams;
}

CalibParam* preprocess_calib_param()
{
    return &gCalibParam;
}

uint32_t* preprocess_calibrated_flag()
{
    return &gCalibrated;
}

const char* preprocess_get_version()
{
    return kPreprocessVersion;
}

uint32_t preprocess_sensor_config()
{
    // Bit 0 is floating, bit 1 pixel cancel, bit 2 coating (the stored 4 becomes a single bit),
    // bits 3-13 the type, bits 14-22 the rows and bits 23-31 the columns. Preset 0 gives 1 + 4 +
    // (88 << 14) + (108 << 23) = 907411461. sensorCheckCore unpacks the same positions, so both
    // must change together.
    return (gParams.isFloating != 0 ? 1u : 0u) | (gParams.pixelCancel != 0 ? 2u : 0u) |
           (gParams.isCoating != 0 ? 4u : 0u) | ((gParams.sensorType & 0x7FF) << 3) |
           ((gParams.sensorRow & 0x1FF) << 14) | (gParams.sensorCol << 23);
}

static uint32_t usedEntries()
{
    // The largest preset, 112 x 132, needs 14784 entries of the 19600 in a plane. A new preset
    // must stay within that, because the loops over the planes rely on it without a check of their
    // own.
    return gParams.sensorRow * gParams.sensorCol;
}

static void getPlane(uint16_t* plane, const uint8_t* p, uint32_t n)
{
    // Assembling each value from two bytes keeps the blob little-endian on any host and puts no
    // alignment demand on the caller's buffer.
    for (uint32_t i = 0; i < n; ++i)
        plane[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

static void putPlane(uint8_t* p, const uint16_t* plane, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        p[2 * i] = static_cast<uint8_t>(plane[i]);
        p[2 * i + 1] = static_cast<uint8_t>(plane[i] >> 8);
    }
}

extern "C" {

uint32_t ppp_param_init(int32_t index)
{
    // A refused index leaves the previous preset in force. An accepted one changes usedEntries()
    // but not gCalibParam, so take the preset first and then initialise or load the calibration.
    if (index < 0 || index >= static_cast<int32_t>(kPplibPresetCount)) return kPplibBadParam;
    const uint32_t* row = kPplibParamPreset[index];
    gParams.isFloating = row[1];
    gParams.pixelCancel = row[2];
    gParams.isCoating = row[3];
    gParams.thresholdSelectBmp = row[4];
    gParams.sensorRow = row[5];
    gParams.sensorCol = row[6];
    gParams.sensorType = row[7];
    gParams.initialised = 1;
    return kPplibOk;
}

uint32_t preprocessor_exit(void)
{
    // Only the flag and the calibration block are reset; the preset in gParams and the carried
    // bytes survive.
    gCalibrated = 0;
    std::memset(&gCalibParam, 0, sizeof(gCalibParam));
    return kPplibOk;
}

uint32_t preprocessor_get_CalibParam(void** param, uint32_t* size)
{
    // The caller receives a pointer to the live static block, not a copy: later calls change what
    // it sees, and it must not be freed.
    if (param == nullptr || size == nullptr) return kPplibNotReady;
    *param = &gCalibParam;
    *size = sizeof(CalibParam);
    return kPplibOk;
}

uint32_t preprocess_set_mode(uint32_t value)
{
    gCalibrated = value;
    return kPplibOk;
}

uint32_t preprocess_get_calidata_len(void)
{
    return calidata::kSize;
}

uint32_t preprocess_init_calidata(void)
{
    // Only the current sensor's entries are reset. The rendering planes, modeWord and gCalibrated
    // keep their values.
    const uint32_t n = usedEntries();
    std::fill(gCalibParam.kr, gCalibParam.kr + n, static_cast<uint16_t>(8192));
    std::fill(gCalibParam.b, gCalibParam.b + n, static_cast<uint16_t>(0));
    gCalibParam.framenum = 0;
    std::memset(gCalibParam.defectHistory, 0, sizeof(gCalibParam.defectHistory));
    gCalibParam.defectHistoryLength = 0;
    return kPplibOk;
}

uint32_t preprocess_load_calidata(const void* blob, uint32_t length)
{
    // A longer buffer is accepted and its tail ignored.
    if (blob == nullptr || length < calidata::kSize) return kPplibBadParam;
    const auto* p = static_cast<const uint8_t*>(blob);
    // The version text has 20 characters, so 20 of the field's 32 bytes are compared; the minimum
    // keeps a longer text from running past the field.
    const size_t versionLength = std::min<size_t>(std::strlen(kPreprocessVersion), calidata::kVersionBytes);
    if (std::memcmp(p + calidata::kVersion, kPreprocessVersion, versionLength) != 0) return kPplibNotReady;

    // The blob does not record its sensor size; the count comes from the current preset, which
    // must be the one the blob was saved under.
    const uint32_t n = usedEntries();
    const int32_t planeBytes = static_cast<int32_t>(n * 2);
    // Each CRC covers just the used part of its plane: for 88 x 108 that is 19008 of 39200 bytes.
    if (preprocess_crc32(0xFFFFFFFF, p + calidata::kKr, planeBytes) !=
            platform::LoadLe32(p + calidata::kCrcKr) ||
        preprocess_crc32(0xFFFFFFFF, p + calidata::kB, planeBytes) != platform::LoadLe32(p + calidata::kCrcB))
        return kPplibNotReady;
    // The planes' CRCs do not cover the defect history: its length and the fields the ring is
    // indexed with are checked before anything is taken over.
    const uint32_t historyLength = platform::LoadLe32(p + calidata::kHistoryLength);
    if (checkDefectHistoryBounds(p + calidata::kHistory, historyLength, preprocess_sensor_config()) != 0)
        return kPplibNotReady;

    // Nothing can fail from here on, so a refused blob leaves the old calibration whole.
    // gCalibrated is not changed by a load.
    getPlane(gCalibParam.kr, p + calidata::kKr, n);
    getPlane(gCalibParam.b, p + calidata::kB, n);
    std::memcpy(gCarried1, p + calidata::kCarried1, sizeof(gCarried1));
    std::memcpy(gCarried2, p + calidata::kCarried2, sizeof(gCarried2));
    gCalibParam.framenum = platform::LoadLe32(p + calidata::kFramenum);
    std::memcpy(gCalibParam.defectHistory, p + calidata::kHistory, kCalibHistoryBytes);
    gCalibParam.defectHistoryLength = historyLength;
    return kPplibOk;
}

uint32_t preprocess_save_calidata(void* blob, uint32_t* length)
{
    // *length is the buffer's capacity on entry and the bytes written on success; a refused call
    // leaves it alone.
    if (blob == nullptr || length == nullptr || *length < calidata::kSize) return kPplibBadParam;
    auto* p = static_cast<uint8_t*>(blob);
    const uint32_t n = usedEntries();
    // Plane bytes past the n used entries keep what the caller's buffer held, and the CRCs leave
    // them out too.
    putPlane(p + calidata::kKr, gCalibParam.kr, n);
    putPlane(p + calidata::kB, gCalibParam.b, n);
    platform::StoreLe32(p + calidata::kFramenum, gCalibParam.framenum);
    // Clearing first pads the 20-character version with zeros up to the 32 bytes of its field.
    std::memset(p + calidata::kVersion, 0, calidata::kVersionBytes);
    std::memcpy(p + calidata::kVersion, kPreprocessVersion,
                std::min<size_t>(std::strlen(kPreprocessVersion), calidata::kVersionBytes));
    std::memcpy(p + calidata::kCarried1, gCarried1, sizeof(gCarried1));
    std::memcpy(p + calidata::kCarried2, gCarried2, sizeof(gCarried2));
    std::memcpy(p + calidata::kHistory, gCalibParam.defectHistory, kCalibHistoryBytes);
    platform::StoreLe32(p + calidata::kHistoryLength, gCalibParam.defectHistoryLength);
    const int32_t planeBytes = static_cast<int32_t>(n * 2);
    // The CRCs are taken over the serialised bytes, so both planes must already be in the blob.
    // Seed and length have to match those in preprocess_load_calidata, or its own blobs would be
    // refused.
    platform::StoreLe32(p + calidata::kCrcKr, preprocess_crc32(0xFFFFFFFF, p + calidata::kKr, planeBytes));
    platform::StoreLe32(p + calidata::kCrcB, preprocess_crc32(0xFFFFFFFF, p + calidata::kB, planeBytes));
    *length = calidata::kSize;
    return kPplibOk;
}

} // extern "C"
