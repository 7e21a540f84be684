// The preprocessing library's process-wide state: the sensor parameters chosen from the preset
// table, the calibration block, the calibrated flag, and the saved calibration blob with the
// exports that initialise, load and save it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/alg_image.h"
// diro_preprocess does not link the platform layer; its export macro is header-only.
#include "platform/export.h"

// Export results.
constexpr uint32_t kPplibOk = 0;
constexpr uint32_t kPplibNotReady = 128; // not initialised or calibrated, version or CRC mismatch
constexpr uint32_t kPplibBadParam = 129;
constexpr uint32_t kPplibNoMemory = 0x80000004;
constexpr uint32_t kPplibWarning = 30001;

constexpr char kPreprocessVersion[] = "Preprocess_v_1.01.01";

// The sensor parameters (set only by ppp_param_init).
struct PplibParams {
    uint32_t isFloating;         // NARVEX_ISFLOATING
    uint32_t pixelCancel;        // NARVEX_PIXEL_CANCEL
    uint32_t isCoating;          // NARVEX_IS_COATING: 0 or 4
    uint32_t thresholdSelectBmp; // NARVEX_THRESHOLD_SELECT_BMP
    uint32_t sensorRow;          // SENSOR_ROW
    uint32_t sensorCol;          // SENSOR_COL
    uint32_t sensorType;
    uint32_t initialised; // 1 once a preset was taken
};

constexpr uint32_t kPplibPresetCount = 12;

constexpr uint32_t kCalibPlaneEntries = kAlgMaxPixels;
constexpr uint32_t kCalibHistoryBytes = 40960;

// The in-memory calibration block; only the first SENSOR_ROW x SENSOR_COL entries of each plane
// are used, row by row.
struct CalibParam {
    uint32_t framenum;                         // frames folded into kr (at most 400)
    uint16_t kr[kCalibPlaneEntries];           // per-pixel flat level, 8192 = unit
    uint16_t b[kCalibPlaneEntries];            // base frame
    uint16_t normalised[kCalibPlaneEntries];   // touch signal divided by the gain
    uint8_t direct[kCalibPlaneEntries];        // direct 8-bit rendering
    uint8_t detrended[kCalibPlaneEntries];     // detrended 8-bit rendering
    uint32_t modeWord;                         // mode at frame start, then the rendering taken
    uint8_t defectHistory[kCalibHistoryBytes]; // the serialised defect ring
    uint32_t defectHistoryLength;              // bytes used in it (0 = none)
};
static_assert(sizeof(CalibParam) == 197772);
static_assert(offsetof(CalibParam, kr) == 4 && offsetof(CalibParam, b) == 39204);
static_assert(offsetof(CalibParam, normalised) == 78404 && offsetof(CalibParam, direct) == 117604);
static_assert(offsetof(CalibParam, detrended) == 137204 && offsetof(CalibParam, modeWord) == 156804);
static_assert(offsetof(CalibParam, defectHistory) == 156808 &&
              offsetof(CalibParam, defectHistoryLength) == 197768);

// Layout of the saved calibration blob (little-endian).
namespace calidata {
constexpr uint32_t kCrcKr = 0;
constexpr uint32_t kCrcB = 4;
constexpr uint32_t kKr = 8;
constexpr uint32_t kB = 39208;
constexpr uint32_t kCarried1 = 78408;
constexpr uint32_t kCarried1Bytes = 2048;
constexpr uint32_t kCarried2 = 80456;
constexpr uint32_t kCarried2Bytes = 19008;
constexpr uint32_t kFramenum = 99464;
constexpr uint32_t kHistory = 99468;
constexpr uint32_t kHistoryLength = 140428;
constexpr uint32_t kVersion = 140432;
constexpr uint32_t kVersionBytes = 32;
constexpr uint32_t kSize = 140464;
static_assert(kB == kKr + 2 * kCalibPlaneEntries && kCarried1 == kB + 2 * kCalibPlaneEntries);
static_assert(kCarried2 == kCarried1 + kCarried1Bytes && kFramenum == kCarried2 + kCarried2Bytes);
static_assert(kHistoryLength == kHistory + kCalibHistoryBytes && kSize == kVersion + kVersionBytes);
} // namespace calidata

// The library's state, for the pipeline and the other exports.
const PplibParams* preprocess_params();
CalibParam* preprocess_calib_param();
uint32_t* preprocess_calibrated_flag();
// The packed SensorConfig word of the current parameters.
uint32_t preprocess_sensor_config();
const char* preprocess_get_version();

extern "C" {
DIRO_EXPORT uint32_t ppp_param_init(int32_t index);
DIRO_EXPORT uint32_t preprocessor_exit(void);
DIRO_EXPORT uint32_t preprocessor_get_CalibParam(void** param, uint32_t* size);
DIRO_EXPORT uint32_t preprocess_set_mode(uint32_t value);
DIRO_EXPORT uint32_t preprocess_get_calidata_len(void);
DIRO_EXPORT uint32_t preprocess_init_calidata(void);
DIRO_EXPORT uint32_t preprocess_load_calidata(const void* blob, uint32_t length);
DIRO_EXPORT uint32_t preprocess_save_calidata(void* blob, uint32_t* length);
}
