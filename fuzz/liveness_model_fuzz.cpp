// Feeds arbitrary bytes to the liveness model reader as the model file, and scores frames with
// every model it takes. Byte 0, bit 0: append the CRC of the rest, so that the sections
// themselves are reached; the rest is the file. A touched frame is scored as each sensor type with
// a model would score it; every decision is one of the classifier's four.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algorithm/preprocess/alg_crc32.h"
#include "algorithm/preprocess/liveness.h"
#include "fuzz/fuzz_scratch.h"
#include "platform/endian.h"

namespace {

constexpr uint32_t kRows = 40, kCols = 48, kPixels = kRows * kCols;

// A floating sensor's calibration block and a frame whose touched middle has a ridge texture, as
// the classifier sees them after the preprocessing.
struct Scene {
    std::unique_ptr<CalibParam> calib = std::make_unique<CalibParam>();
    std::vector<uint16_t> frame = std::vector<uint16_t>(kPixels, 3000);
    Scene()
    {
        std::fill(calib->b, calib->b + kPixels, static_cast<uint16_t>(3000));
        for (uint32_t r = 0; r < kRows; ++r)
            for (uint32_t c = 0; c < kCols; ++c) {
                const uint32_t i = r * kCols + c;
                const bool ridge = (r + c) / 3 % 2 == 0;
                calib->normalised[i] = static_cast<uint16_t>((ridge ? 9000 : 7000) + (i * 37) % 301);
                if (r >= 4 && r < kRows - 4 && c >= 4 && c < kCols - 4)
                    frame[i] = static_cast<uint16_t>((ridge ? 1500 : 2200) + (i * 13) % 97);
            }
    }
};

constexpr uint32_t sensorWord(uint32_t flags, uint32_t type)
{
    return flags | type << 3 | kRows << 14 | kCols << 23;
}

// The types with a first model (0, 2, 5: floating and coated) and the type with the second (63:
// floating).
constexpr uint32_t kSensorWords[] = {sensorWord(5, 0), sensorWord(5, 2), sensorWord(5, 5), sensorWord(1, 63)};

struct World {
    std::string file;
    Scene scene;
};

const World& world()
{
    static const World* w = [] {
        auto* v = new World;
        const std::string dir = fuzzScratchFolder("diro-liveness-fuzz");
        v->file = dir + "/model.bin";
        ::setenv(kLivenessModelEnv, v->file.c_str(), 1);
        return v;
    }();
    return *w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const World& w = world();
    std::vector<uint8_t> file(data + 1, data + size);
    if ((data[0] & 1) != 0) {
        uint8_t crc[4];
        platform::StoreLe32(crc, algCrc32(file.data(), static_cast<uint32_t>(file.size())));
        file.insert(file.end(), crc, crc + 4);
    }
    {
        std::ofstream out(w.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!out) std::abort();
    }
    if (preprocess_liveness_model_reload() != 0) return 0;
    for (const uint32_t word : kSensorWords) {
        const int32_t d = preprocess_classifier_score(w.scene.frame.data(), w.scene.calib.get(), word);
        if (d != kLivenessLive && d != kLivenessFake && d != kLivenessNoModel && d != kLivenessNotAssessed)
            std::abort();
    }
    return 0;
}
