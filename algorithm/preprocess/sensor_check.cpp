// Sensor bad-pixel check.
#include "algorithm/preprocess/sensor_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/defect_stats.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "algorithm/preprocess/sensor_traits.h"
#include "algorithm/preprocess/sort_extrema.h"

// Finds dead pixels by comparing a raw frame with a base frame and marking those that do not
// respond. nx_sensorCheck validates the two records and passes the current config word to
// sensorCheckCore, which picks one of two paths from the sensor's traits. One thresholds the
// absolute difference; the other thresholds a signed response and then also requires the pixel to
// be enclosed. The map is shared working state: except on the signed path of an uncoated sensor,
// which clears it first, its incoming values are read, and a nonzero entry keeps that pixel from
// being counted as dead.
void responseMapAbs(const uint16_t* raw, const uint16_t* base, uint8_t* R, uint32_t rows, uint32_t cols,
                    uint32_t margin)
{
    const size_t n = static_cast<size_t>(rows) * cols;
    // Starting at 1 makes border pixels count as responding, so they can never be reported dead.
    std::memset(R, 1, n);
    // Without an interior there is nothing to measure, and rows - margin could wrap around as an
    // unsigned value.
    if (rows <= 2 * margin || cols <= 2 * margin) return;
    auto absDiff = [&](size_t i) {
        return std::abs(static_cast<int32_t>(static_cast<int16_t>(base[i])) - static_cast<int16_t>(raw[i]));
    };
    uint64_t S = 0, k = 0;
    for (uint32_t r = margin; r < rows - margin; ++r)
        for (uint32_t c = margin; c < cols - margin; ++c) {
            const int32_t a = absDiff(static_cast<size_t>(r) * cols + c);
            if (a > 50) {
                S += static_cast<uint32_t>(a);
                ++k;
            }
        }
    // The threshold is a twentieth of the mean difference among pixels above 50, but at least 5.
    // With 1000 such pixels averaging 400, 400000 / 20000 gives 20; an average of 60 gives 3,
    // which is raised to 5.
    int64_t thr = k > 0 ? static_cast<int64_t>(S / (20 * k)) : 5;
    if (thr <= 5) thr = 5;
    for (uint32_t r = margin; r < rows - margin; ++r)
        for (uint32_t c = margin; c < cols - margin; ++c) {
            const size_t i = static_cast<size_t>(r) * cols + c;
            R[i] = absDiff(i) >= thr ? 1 : 0;
        }
}

void responseMapSigned(const uint16_t* raw, const uint16_t* base, uint8_t* R, uint8_t* map, uint32_t rows,
                       uint32_t cols, uint32_t isFloating, uint32_t isCoating)
{
    const size_t n = static_cast<size_t>(rows) * cols;
    AlgScratch<uint32_t> ceiling(rows), sorted(cols);
    if (!isCoating) {
        std::memset(map, 0, n);
        for (uint32_t r = 0; r < rows && ceiling && sorted; ++r) {
            for (uint32_t c = 0; c < cols; ++c)
                sorted[c] = base[static_cast<size_t>(r) * cols + c];
            quickSortU32(sorted.get(), cols);
            uint64_t top = 0;
            // A row of fewer than 20 columns takes all of them.
            for (uint32_t c = cols > 20 ? cols - 20 : 0; c < cols; ++c)
                top += sorted[c];
            // This is 95 percent of the mean of the row's 20 highest base values, and at least
            // 2500: twenty values of 4000 sum to 80000 and give 3800. Pixels whose base lies above
            // it are set in the map and so never count as dead.
            ceiling[r] = std::max<uint32_t>(static_cast<uint32_t>(top * 19 / 400), 2500);
        }
    }
    auto answer = [&](size_t i) {
        // The sign is chosen so that the expected response is positive: a drop on a floating
        // sensor, a rise otherwise. The 16-bit difference is read as signed, so 100 - 300 becomes
        // -200 and counts as no response.
        const uint16_t d =
            isFloating ? static_cast<uint16_t>(base[i] - raw[i]) : static_cast<uint16_t>(raw[i] - base[i]);
        return static_cast<int32_t>(static_cast<int16_t>(d));
    };
    const int32_t floor = isCoating ? 300 : 700;
    int64_t S = 0, k = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t d = answer(i);
        if (d > floor) {
            S += d;
            ++k;
        }
    }
    // The threshold is 20 percent of the mean strong response on a coated sensor and 46 percent on
    // an uncoated one.
    int64_t thr;
    if (isCoating)
        thr = k > 0 ? S / (5 * k) : 300;
    else
        thr = k > 0 ? 23 * S / (50 * k) : 700;
    // With few strong pixels the mean is weak evidence, so the threshold may not fall below the
    // floor. On 96 columns, up to 960 pixels averaging 1500 give 690, raised to 700; with more
    // pixels 690 stands.
    if (k <= 10 * static_cast<int64_t>(cols)) thr = std::max<int64_t>(thr, floor);
    for (size_t i = 0; i < n; ++i) {
        if (!isCoating && ceiling) map[i] = base[i] > ceiling[i / cols] ? 1 : 0;
        R[i] = answer(i) >= thr ? 1 : 0;
    }
}

uint32_t enclosureTest(const uint8_t* R, uint8_t* map, uint32_t* count, uint32_t rows, uint32_t cols)
{
    // The buffers hold kAlgMaxPixels entries whatever the frame size, so rows x cols must not
    // exceed that; sensorCheckCore checks it beforehand.
    AlgScratch<uint8_t> left(kAlgMaxPixels), right(kAlgMaxPixels), top(kAlgMaxPixels), bottom(kAlgMaxPixels);
    if (!left || !right || !top || !bottom) return ALG_E_NO_MEMORY;
    directionalCounts(left.get(), right.get(), top.get(), bottom.get(), R, static_cast<int32_t>(rows),
                      static_cast<int32_t>(cols));
    uint32_t dead = 0;
    const size_t n = static_cast<size_t>(rows) * cols;
    for (size_t i = 0; i < n; ++i) {
        // Both sides of one axis must reach 3: left 5 with right 2 fails unless top and bottom
        // both reach 3.
        const bool enclosed = (left[i] >= 3 && right[i] >= 3) || (top[i] >= 3 && bottom[i] >= 3);
        if (map[i] == 0 && R[i] == 0 && enclosed) {
            ++dead;
        } else {
            map[i] = 1;
        }
    }
    *count = dead;
    return ALG_OK;
}

uint32_t sensorCheckCore(const uint16_t* raw, const uint16_t* base, uint8_t* map, uint32_t* count,
                         uint32_t sensorConfig)
{
    if (raw == nullptr || base == nullptr || map == nullptr || count == nullptr) return ALG_E_NULL;
    const uint32_t rows = (sensorConfig >> 14) & 0x1FF, cols = sensorConfig >> 23;
    // Masking the type to six bits keeps the lookup inside the 64-record table.
    const SensorTraits& traits = SensorTraitsOf((sensorConfig >> 3) & 0x3F);
    const size_t n = static_cast<size_t>(rows) * cols;
    // The 9-bit fields can describe up to 511 x 511 pixels, far more than the scratch buffers
    // hold.
    if (n > kAlgMaxPixels) return ALG_E_UNSUPPORTED;
    AlgScratch<uint8_t> R(n);
    if (!R) return ALG_E_NO_MEMORY;
    if (traits.enclosureDeadPixelTest) {
        responseMapSigned(raw, base, R.get(), map, rows, cols, sensorConfig & 1, (sensorConfig >> 2) & 1);
        return enclosureTest(R.get(), map, count, rows, cols);
    }
    responseMapAbs(raw, base, R.get(), rows, cols, traits.deadPixelMargin);
    uint32_t dead = 0;
    for (size_t i = 0; i < n; ++i) {
        // The caller's map is an input here, so it must be zero wherever a pixel is to be tested.
        map[i] = (map[i] != 0 || R[i] != 0) ? 1 : 0;
        dead += map[i] == 0;
    }
    *count = dead;
    return ALG_OK;
}

extern "C" {

uint32_t nx_sensorCheck(const AlgImageData* raw, const AlgImageData* base, uint32_t* count, uint8_t* map)
{
    const AlgScratchScope scratch;
    if (raw == nullptr || base == nullptr || count == nullptr) return kPplibBadParam;
    if (raw->bits != 16 || raw->channels != 1 || raw->frame_count == 0) return kPplibBadParam;
    if (base->bits != raw->bits || base->channels != 1 || base->frame_count == 0) return kPplibBadParam;
    if (raw->data == nullptr || base->data == nullptr) return kPplibBadParam;
    const uint32_t config = preprocess_sensor_config();
    // A null map is not refused here but by sensorCheckCore, with ALG_E_NULL.
    const uint64_t pixels = static_cast<uint64_t>((config >> 14) & 0x1FF) * (config >> 23);
    // The check reads rows x cols pixels of the current sensor from both frames and writes as
    // many map bytes: the records must hold them.
    if (static_cast<uint64_t>(raw->length) < pixels * 2 || static_cast<uint64_t>(base->length) < pixels * 2)
        return kPplibBadParam;
    return sensorCheckCore(reinterpret_cast<const uint16_t*>(raw->data),
                           reinterpret_cast<const uint16_t*>(base->data), map, count, config);
}

} // extern "C"
