// Feature extraction of one 108 x 88 image and identifyImage against five enrolled templates of
// both rule sets (presets 0 and 10), on synthetic ridge images (no data files needed); each also
// per pixel of the image and in plain passes over a frame of its size measured in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/feature_unit.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "bench/bench_reference.h"

namespace {

constexpr int32_t kCols = 108, kRows = 88;

struct Size {
    int32_t cols, rows;
};
// The sensor size of the preset.
Size presetSize(int32_t preset)
{
    return preset == 10 ? Size{80, 64} : Size{kCols, kRows};
}

// Ridges of period 9 pixels along a slowly turning field; seed changes the pattern, (ox, oy)
// the window's place on it.
std::vector<uint8_t> ridgeWindow(int32_t seed, double ox, double oy, Size size = {kCols, kRows})
{
    std::vector<uint8_t> px(static_cast<size_t>(size.cols) * size.rows);
    for (int32_t y = 0; y < size.rows; ++y)
        for (int32_t x = 0; x < size.cols; ++x) {
            const double X = x + ox, Y = y + oy;
            const double theta = 0.6 * std::sin(X / 60.0 + seed) + 0.5 * std::cos(Y / 45.0 - seed * 0.7);
            const double phase = (X * std::cos(theta) + Y * std::sin(theta)) * 2 * M_PI / 9.0 +
                                 0.8 * std::sin(X / 23.0 * (1 + 0.1 * seed)) * std::cos(Y / 31.0);
            px[y * size.cols + x] = std::sin(phase) > 0 ? 230 : 25;
        }
    return px;
}

AlgImageData record(std::vector<uint8_t>& px, Size size = {kCols, kRows})
{
    AlgImageData d = {};
    d.data = px.data();
    d.cols = static_cast<int16_t>(size.cols);
    d.rows = static_cast<int16_t>(size.rows);
    d.bits = 8;
    d.channels = 1;
    d.frame_count = 1;
    d.length = static_cast<uint32_t>(px.size());
    d.quality = 60;
    d.coverage = 100;
    return d;
}

struct Enrolled {
    std::vector<EnrolSession*> sessions;
    std::vector<TemplateHandle*> handles;
    explicit Enrolled(int32_t preset)
    {
        ppp_param_init(preset);
        const Size size = presetSize(preset);
        for (int32_t seed = 0; seed < 5; ++seed) {
            uint32_t cap = 50;
            EnrolSession* s = enrolStartEx(&cap);
            for (int32_t k = 0; k < 8; ++k) {
                std::vector<uint8_t> w = ridgeWindow(seed, 20.0 * (k % 4), 25.0 * (k / 4), size);
                AlgImageData d = record(w, size);
                QualityResult q;
                enrolAddImage(s, &d, nullptr, nullptr, &q);
            }
            TemplateHandle* h = nullptr;
            enrolGetTemplate(s, &h);
            sessions.push_back(s);
            handles.push_back(h);
        }
    }
    ~Enrolled()
    {
        for (EnrolSession* s : sessions)
            enrolFinish(s);
    }
};

void BM_FeatureExtraction(benchmark::State& state)
{
    ppp_param_init(0);
    FingerTemplate* tpl = nullptr;
    newTemp(&tpl, 50, preprocess_sensor_config());
    std::vector<uint8_t> w = ridgeWindow(7, 30, 20);
    AlgImage* img = createImage(kCols, kRows, kAlgType8);
    std::memcpy(img->data, w.data(), w.size());
    const diro::bench::LoopTimer timer;
    for (auto _ : state) {
        FeatureUnit* unit = nullptr;
        benchmark::DoNotOptimize(
            getFeature(&unit, img, 60, 100, kExtractIdentify, tpl, 0, nullptr, nullptr, 0));
        if (unit != nullptr) freeFeatureUnit(&unit);
    }
    diro::bench::reportPerPixel(state, timer.nsPerIteration(state), size_t{kCols} * kRows);
    destroyImage(&img);
    freeTemp(&tpl);
}
BENCHMARK(BM_FeatureExtraction)->Unit(benchmark::kMillisecond);

// Argument: the preset (0 for rule set A, 10 for rule set B).
void BM_IdentifyAgainstFive(benchmark::State& state)
{
    const int32_t preset = static_cast<int32_t>(state.range(0));
    Enrolled e(preset);
    // A window of none of the five patterns: every template is tried.
    std::vector<uint8_t> w = ridgeWindow(11, 30, 20, presetSize(preset));
    AlgImageData d = record(w, presetSize(preset));
    const diro::bench::LoopTimer timer;
    for (auto _ : state) {
        int32_t index = 0, score = 0;
        QualityResult q;
        benchmark::DoNotOptimize(
            identifyImage(&d, nullptr, e.handles.data(), 5, &index, &score, &q, 0, 0, nullptr));
    }
    const Size size = presetSize(preset);
    diro::bench::reportPerPixel(state, timer.nsPerIteration(state),
                                size_t{static_cast<uint32_t>(size.cols)} * size.rows);
    uint32_t n = 0;
    templateStudy(&n);
}
BENCHMARK(BM_IdentifyAgainstFive)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace
