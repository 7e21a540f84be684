// Cost of the preprocessing building blocks on a full 19,600-pixel plane (140 x 140).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "algorithm/preprocess/alg_image.h"
#include "algorithm/preprocess/image_filter.h"
#include "algorithm/preprocess/sort_extrema.h"

namespace {

constexpr uint32_t kCols = 140, kRows = 140;

// A ridge-like 8-bit plane with noise, and its 16-bit form.
struct Planes {
    AlgImage* p8;
    AlgImage* p16;
    Planes() : p8(createImage(kCols, kRows, 1)), p16(createImage(kCols, kRows, 2))
    {
        std::mt19937 rng(1);
        for (uint32_t y = 0; y < kRows; ++y)
            for (uint32_t x = 0; x < kCols; ++x)
                p8->data[y * kCols + x] = static_cast<uint8_t>(((x + y / 3) / 4 % 2 ? 200 : 40) + rng() % 16);
        image8To16(p8, p16);
    }
    ~Planes()
    {
        destroyImage(&p8);
        destroyImage(&p16);
    }
};

void BM_GaussianBlurPreset(benchmark::State& state)
{
    Planes planes;
    AlgImage* dst = createImage(kCols, kRows, 2);
    for (auto _ : state) {
        gaussianBlur16(planes.p16, &dst, makeSize(0xFFFFFFFF, 0xFFFFFFFF),
                       static_cast<int32_t>(state.range(0)), 0, 0);
        benchmark::DoNotOptimize(dst->data);
    }
    destroyImage(&dst);
    state.SetItemsProcessed(state.iterations() * kCols * kRows);
}
BENCHMARK(BM_GaussianBlurPreset)->Arg(6)->Arg(7)->Arg(10)->Arg(5)->Arg(8);

void BM_GaussianBlurComputed5x5(benchmark::State& state)
{
    Planes planes;
    AlgImage* dst = createImage(kCols, kRows, 2);
    for (auto _ : state) {
        gaussianBlur16(planes.p16, &dst, makeSize(5, 5), -1, 3276800 / 40, 3276800 / 40);
        benchmark::DoNotOptimize(dst->data);
    }
    destroyImage(&dst);
    state.SetItemsProcessed(state.iterations() * kCols * kRows);
}
BENCHMARK(BM_GaussianBlurComputed5x5);

void BM_BoxFilter15x15(benchmark::State& state)
{
    Planes planes;
    AlgImage* dst = createImage(kCols, kRows, 2);
    for (auto _ : state) {
        boxFilter16(planes.p16, &dst, 7, 7);
        benchmark::DoNotOptimize(dst->data);
    }
    destroyImage(&dst);
    state.SetItemsProcessed(state.iterations() * kCols * kRows);
}
BENCHMARK(BM_BoxFilter15x15);

void BM_SobelPair(benchmark::State& state)
{
    Planes planes;
    AlgImage* dx = createImage(kCols, kRows, 2);
    AlgImage* dy = createImage(kCols, kRows, 2);
    for (auto _ : state) {
        sobelX8(planes.p8, dx);
        sobelY8(planes.p8, dy);
        benchmark::DoNotOptimize(dx->data);
        benchmark::DoNotOptimize(dy->data);
    }
    destroyImage(&dx);
    destroyImage(&dy);
    state.SetItemsProcessed(state.iterations() * kCols * kRows);
}
BENCHMARK(BM_SobelPair);

void BM_RunningExtrema(benchmark::State& state)
{
    Planes planes;
    std::vector<uint16_t> mn(kCols * kRows), mx(kCols * kRows);
    for (auto _ : state) {
        minMaxFilterRows(algPixels16(planes.p16), kRows, kCols, mn.data(), mx.data());
        minMaxFilterCols(algPixels16(planes.p16), kRows, kCols, mn.data(), mx.data());
        benchmark::DoNotOptimize(mn.data());
        benchmark::DoNotOptimize(mx.data());
    }
    state.SetItemsProcessed(state.iterations() * kCols * kRows);
}
BENCHMARK(BM_RunningExtrema);

void BM_GradientEnergyMask(benchmark::State& state)
{
    Planes planes;
    AlgImage* mask = createImage(kCols, kRows, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(gradientEnergyMap(planes.p8, mask, 1, 100, 255));
        benchmark::DoNotOptimize(mask->data);
    }
    destroyImage(&mask);
    state.SetItemsProcessed(state.iterations() * kCols * kRows);
}
BENCHMARK(BM_GradientEnergyMask);

} // namespace
