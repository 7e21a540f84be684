// Cost of preprocessor on a full frame of the main sensor type (preset 0: 88 x 108, coated),
// with the defect mask and the diagnostics record, against a base frame taken once; reported as
// well per pixel and in plain passes over the frame measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "algorithm/preprocess/base_calibration.h"
#include "algorithm/preprocess/preprocess_api.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "bench/bench_reference.h"

namespace {

constexpr uint32_t kRows = 88, kCols = 108, kPixels = kRows * kCols;

void BM_Preprocessor(benchmark::State& state)
{
    ppp_param_init(0);
    preprocessor_exit();
    preprocess_init_calidata();
    preprocess_gain_state_clear();
    std::vector<uint16_t> base(kPixels), frame(kPixels);
    for (uint32_t i = 0; i < kPixels; ++i)
        base[i] = static_cast<uint16_t>(3000 + (i * 37) % 7);
    frame = base;
    for (uint32_t r = 0; r < kRows; ++r)
        for (uint32_t c = 0; c < kCols; ++c) {
            const int32_t dy = static_cast<int32_t>(r) - 44, dx = static_cast<int32_t>(c) - 54;
            if (dy * dy * 54 * 54 + dx * dx * 40 * 40 > 40 * 40 * 54 * 54) continue;
            frame[r * kCols + c] =
                static_cast<uint16_t>(base[r * kCols + c] - ((c + r / 2) / 4 % 2 ? 500 : 1600));
        }
    PplibFrameRecord rec{};
    rec.data = base.data();
    rec.rows = kRows;
    rec.cols = kCols;
    if (preprocessor_init(&rec) != 0) {
        state.SkipWithError("base frame refused");
        return;
    }
    AlgImageData in{};
    in.data = reinterpret_cast<uint8_t*>(frame.data());
    in.cols = kCols;
    in.rows = kRows;
    in.bits = 16;
    in.channels = 1;
    in.length = kPixels * 2;
    in.frame_count = 1;
    std::vector<uint8_t> px(kPixels);
    AlgImageData out = in;
    out.data = px.data();
    out.bits = 8;
    out.length = kPixels;
    auto mask = std::make_unique<DefectMask>();
    QualityResult q{};
    const uint32_t enrol = 0;
    const diro::bench::LoopTimer timer;
    for (auto _ : state) {
        LivenessInfo live{};
        live.enable = 1;
        benchmark::DoNotOptimize(preprocessor(&in, &enrol, mask.get(), &live, &out, &q, 0));
        benchmark::DoNotOptimize(px.data());
    }
    diro::bench::reportPerPixel(state, timer.nsPerIteration(state), kPixels);
    preprocessor_exit();
}
BENCHMARK(BM_Preprocessor)->Unit(benchmark::kMillisecond);

} // namespace
