// Feeds arbitrary bytes to the calibration blob loader and the defect-history loader, and runs a
// frame through the preprocessing with what was loaded. The input describes a blob rather than
// holding all its 140 KB:
//   byte 0     the sensor preset (mod 12)
//   byte 1     bit 0: run a frame with a defect mask afterwards; bit 1: fix the history's own
//              CRC; bit 2: keep the plane CRCs as they come out (usually wrong) instead of fixing them
//   bytes 2-5  the stored history length
//   bytes 6-7  n, then n bytes of history (at most the history's room)
//   the rest   patches of 4 bytes: u16 entry of the flat-level and base planes (one after the
//              other), u16 value
// The planes start as a flat level of 8192 over an untouched base frame. A blob that is loaded
// must save back as it was loaded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "algorithm/preprocess/alg_crc32.h"
#include "algorithm/preprocess/base_calibration.h"
#include "algorithm/preprocess/defect_mask.h"
#include "algorithm/preprocess/liveness.h"
#include "algorithm/preprocess/preprocess_api.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "platform/endian.h"

namespace {

using namespace calidata;

uint16_t baseLevel(uint32_t i)
{
    return static_cast<uint16_t>(3000 + (i * 37) % 7);
}

// The base with a finger: slanted ridges inside an ellipse.
std::vector<uint16_t> ridgeFrame(uint32_t rows, uint32_t cols)
{
    std::vector<uint16_t> f(size_t{rows} * cols);
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c) {
            const uint32_t i = r * cols + c;
            f[i] = baseLevel(i);
            const int64_t dy = int64_t{r} - rows / 2, dx = int64_t{c} - cols / 2;
            const int64_t ry = rows / 2 - 4, rx = cols / 2 - 4;
            if (dy * dy * rx * rx + dx * dx * ry * ry > rx * rx * ry * ry) continue;
            const bool ridge = (c + r / 2) / 4 % 2 == 0;
            f[i] = static_cast<uint16_t>(f[i] - (ridge ? 1600 : 500));
        }
    return f;
}

void runFrame(uint32_t rows, uint32_t cols)
{
    std::vector<uint16_t> f = ridgeFrame(rows, cols);
    AlgImageData in{};
    in.data = reinterpret_cast<uint8_t*>(f.data());
    in.cols = static_cast<int16_t>(cols);
    in.rows = static_cast<int16_t>(rows);
    in.bits = 16;
    in.channels = 1;
    in.length = static_cast<uint32_t>(f.size() * 2);
    in.frame_count = 1;
    std::vector<uint8_t> px(f.size());
    AlgImageData out{};
    out.data = px.data();
    out.cols = in.cols;
    out.rows = in.rows;
    out.bits = 8;
    out.channels = 1;
    out.length = static_cast<uint32_t>(px.size());
    out.frame_count = 1;
    auto mask = std::make_unique<DefectMask>();
    LivenessInfo live{0, 0, 0, 0, 0, 1, 0};
    QualityResult q{};
    preprocessor(&in, nullptr, mask.get(), &live, &out, &q, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8) return 0;
    const int32_t preset = data[0] % kPplibPresetCount;
    const uint8_t flags = data[1];
    ppp_param_init(preset);
    preprocessor_exit();
    preprocess_gain_state_clear();
    std::memset(preprocess_defect_ring(), 0, sizeof(DefectRing));
    const PplibParams* p = preprocess_params();
    const uint32_t pixels = p->sensorRow * p->sensorCol;

    std::vector<uint8_t> blob(kSize, 0);
    for (uint32_t i = 0; i < pixels; ++i) {
        platform::StoreLe16(blob.data() + kKr + 2 * i, 8192);
        platform::StoreLe16(blob.data() + kB + 2 * i, baseLevel(i));
    }
    std::memcpy(blob.data() + kVersion, kPreprocessVersion, std::strlen(kPreprocessVersion));
    platform::StoreLe32(blob.data() + kHistoryLength, platform::LoadLe32(data + 2));
    size_t at = 8;
    const size_t n = std::min<size_t>({platform::LoadLe16(data + 6), size - at, kCalibHistoryBytes});
    std::memcpy(blob.data() + kHistory, data + at, n);
    at += n;
    for (; at + 4 <= size; at += 4) {
        const uint32_t entry = platform::LoadLe16(data + at) % (2 * pixels);
        const uint32_t plane = entry < pixels ? kKr : kB;
        platform::StoreLe16(blob.data() + plane + 2 * (entry % pixels), platform::LoadLe16(data + at + 2));
    }
    if ((flags & 2) != 0) {
        // The history's CRC over the L bytes that its header names, where they fit.
        uint8_t* h = blob.data() + kHistory;
        const uint32_t l = platform::LoadLe32(h + kDefectHistoryOffsetLength);
        if (l <= kCalibHistoryBytes - kDefectHistoryOffsetBody)
            platform::StoreLe32(h + kDefectHistoryOffsetCrc, algCrc32(h + kDefectHistoryOffsetBody, l));
    }
    if ((flags & 4) == 0) {
        const int32_t planeBytes = static_cast<int32_t>(pixels * 2);
        platform::StoreLe32(blob.data() + kCrcKr,
                            preprocess_crc32(0xFFFFFFFF, blob.data() + kKr, planeBytes));
        platform::StoreLe32(blob.data() + kCrcB, preprocess_crc32(0xFFFFFFFF, blob.data() + kB, planeBytes));
    }

    if (preprocess_load_calidata(blob.data(), static_cast<uint32_t>(blob.size())) != kPplibOk) return 0;
    // What was loaded saves back unchanged: the planes the sensor uses, the carried blocks, the frame
    // count, the history and its length.
    std::vector<uint8_t> saved(kSize, 0xEE);
    uint32_t length = kSize;
    if (preprocess_save_calidata(saved.data(), &length) != kPplibOk || length != kSize) std::abort();
    const auto same = [&](uint32_t from, uint32_t bytes) {
        return std::memcmp(saved.data() + from, blob.data() + from, bytes) == 0;
    };
    if (!same(kKr, 2 * pixels) || !same(kB, 2 * pixels) || !same(kCrcKr, 8) ||
        !same(kCarried1, kFramenum + 4 - kCarried1) || !same(kHistory, kHistoryLength + 4 - kHistory))
        std::abort();

    // The saved history that the frame's defect step reads, as the driver's start would leave it.
    if ((flags & 1) != 0) {
        preprocess_set_mode(1);
        runFrame(p->sensorRow, p->sensorCol);
    }
    return 0;
}
