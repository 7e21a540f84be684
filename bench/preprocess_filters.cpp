// Cost of the preprocessing building blocks on a full 19,600-pixel plane (140 x 140), each beside
// the equivalent OpenCV operation measured in the same run (counters opencv_us and vs_opencv, our
// time over OpenCV's) when the benchmarks were built with OpenCV; without it each says so in its
// label. The OpenCV operations do the same work on the same plane (kernel sizes, borders, pixel
// types) on one thread, without the library's fixed-point rounding.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "algorithm/preprocess/alg_image.h"
#include "algorithm/preprocess/image_filter.h"
#include "algorithm/preprocess/sort_extrema.h"
#include "bench/bench_reference.h"

#ifdef DIRO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr uint32_t kCols = 140, kRows = 140;

// A ridge-like 8-bit plane with noise, its 16-bit form, and a mask of it.
struct Planes {
    AlgImage* p8;
    AlgImage* p16;
    std::vector<uint8_t> mask;
    Planes() : p8(createImage(kCols, kRows, 1)), p16(createImage(kCols, kRows, 2)), mask(kCols * kRows)
    {
        std::mt19937 rng(1);
        for (uint32_t y = 0; y < kRows; ++y)
            for (uint32_t x = 0; x < kCols; ++x)
                p8->data[y * kCols + x] = static_cast<uint8_t>(((x + y / 3) / 4 % 2 ? 200 : 40) + rng() % 16);
        image8To16(p8, p16);
        for (size_t i = 0; i < mask.size(); ++i)
            mask[i] = p8->data[i] > 120 || (i / kCols + i % kCols) % 23 == 0 ? 255 : 0;
    }
    ~Planes()
    {
        destroyImage(&p8);
        destroyImage(&p16);
    }
    Planes(const Planes&) = delete;
    Planes& operator=(const Planes&) = delete;
};

using Reference = std::function<void()>;

// The OpenCV operations, each made for the planes (an empty function without OpenCV).
#ifdef DIRO_BENCH_OPENCV
#define DIRO_OPENCV_REFERENCE(make) make
// The library runs on one thread; so do the references.
const int kOpenCvThreads = [] {
    cv::setNumThreads(1);
    return 1;
}();

cv::Mat mat8(const Planes& p)
{
    return cv::Mat(kRows, kCols, CV_8U, p.p8->data).clone();
}
cv::Mat mat16(const Planes& p)
{
    return cv::Mat(kRows, kCols, CV_16U, p.p16->data).clone();
}
// The kernel of a preset as OpenCV's floating-point kernel.
cv::Mat kernelOf(int32_t id)
{
    const PresetKernel* k = presetKernel(id);
    cv::Mat m(k->length, 1, CV_32F);
    for (int32_t i = 0; i < k->length; ++i)
        m.at<float>(i) = static_cast<float>(k->taps[i]) / 65536.0f;
    return m;
}

Reference separable(const Planes& p, int32_t id)
{
    return [src = mat16(p), k = kernelOf(id), out = cv::Mat()]() mutable {
        cv::sepFilter2D(src, out, CV_16U, k, k, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    };
}
Reference gaussian5x5(const Planes& p)
{
    return [src = mat16(p), out = cv::Mat()]() mutable {
        cv::GaussianBlur(src, out, cv::Size(5, 5), 1.25, 1.25, cv::BORDER_REFLECT_101);
    };
}
Reference box15(const Planes& p)
{
    return [src = mat16(p), out = cv::Mat()]() mutable {
        cv::boxFilter(src, out, -1, cv::Size(15, 15), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    };
}
Reference sobelPair(const Planes& p)
{
    return [src = mat8(p), x = cv::Mat(), y = cv::Mat()]() mutable {
        cv::Sobel(src, x, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
        cv::Sobel(src, y, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    };
}
// Erosion and dilation with 11 x 1 and 1 x 11 rectangles.
Reference extrema(const Planes& p)
{
    return [src = mat16(p), row = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(11, 1)),
            col = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(1, 11)), out = cv::Mat()]() mutable {
        cv::erode(src, out, row);
        cv::dilate(src, out, row);
        cv::erode(src, out, col);
        cv::dilate(src, out, col);
    };
}
Reference crossErosion7(const Planes& p)
{
    return [src = cv::Mat(kRows, kCols, CV_8U, const_cast<uint8_t*>(p.mask.data())).clone(),
            cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(5, 5)),
            out = cv::Mat()]() mutable { cv::erode(src, out, cross, cv::Point(-1, -1), 7); };
}
// Smoothing, both Sobel derivatives, their energy, its 15 x 15 mean and the threshold.
Reference energyMask(const Planes& p)
{
    return [src = mat16(p), k = kernelOf(7), s16 = cv::Mat(), s8 = cv::Mat(), gx = cv::Mat(), gy = cv::Mat(),
            e = cv::Mat(), m = cv::Mat(), t = cv::Mat()]() mutable {
        cv::sepFilter2D(src, s16, CV_16U, k, k, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
        s16.convertTo(s8, CV_8U, 1.0 / 256);
        cv::Sobel(s8, gx, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
        cv::Sobel(s8, gy, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
        cv::addWeighted(cv::abs(gx), 0.5, cv::abs(gy), 0.5, 0, e, CV_16U);
        cv::boxFilter(e, m, -1, cv::Size(15, 15), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
        cv::compare(m, 100, t, cv::CMP_GT);
    };
}
#else
#define DIRO_OPENCV_REFERENCE(make) Reference()
#endif

// Runs our operation in the benchmark loop, then the reference, and puts our time over the
// reference's into vs_opencv.
template <typename Ours> void measure(benchmark::State& state, Ours&& ours, const Reference& reference)
{
    const diro::bench::LoopTimer timer;
    for (auto _ : state)
        ours();
    const double oursNs = timer.nsPerIteration(state);
    state.SetItemsProcessed(state.iterations() * kCols * kRows);
    if (!reference) {
        state.SetLabel("no OpenCV reference: OpenCV was not found when the benchmarks were built");
        return;
    }
    const double ref = diro::bench::nsPerCall(reference);
    state.counters["opencv_us"] = ref / 1000;
    state.counters["vs_opencv"] = ref > 0 ? oursNs / ref : 0;
}

// A blur of the 16-bit plane into a 16-bit image.
void blur(benchmark::State& state, const Planes& planes, uint64_t ksize, int32_t kernelId, uint32_t sigma,
          const Reference& reference)
{
    AlgImage* dst = createImage(kCols, kRows, 2);
    measure(
        state,
        [&] {
            gaussianBlur16(planes.p16, &dst, ksize, kernelId, sigma, sigma);
            benchmark::DoNotOptimize(dst->data);
        },
        reference);
    destroyImage(&dst);
}

// Argument: the preset kernel (its length 3 to 15).
void BM_GaussianBlurPreset(benchmark::State& state)
{
    const Planes planes;
    const int32_t id = static_cast<int32_t>(state.range(0));
    blur(state, planes, makeSize(0xFFFFFFFF, 0xFFFFFFFF), id, 0,
         DIRO_OPENCV_REFERENCE(separable(planes, id)));
}
BENCHMARK(BM_GaussianBlurPreset)->Arg(6)->Arg(7)->Arg(10)->Arg(5)->Arg(8);

void BM_GaussianBlurComputed5x5(benchmark::State& state)
{
    const Planes planes;
    blur(state, planes, makeSize(5, 5), -1, 3276800 / 40, DIRO_OPENCV_REFERENCE(gaussian5x5(planes)));
}
BENCHMARK(BM_GaussianBlurComputed5x5);

void BM_BoxFilter15x15(benchmark::State& state)
{
    const Planes planes;
    AlgImage* dst = createImage(kCols, kRows, 2);
    measure(
        state,
        [&] {
            boxFilter16(planes.p16, &dst, 7, 7);
            benchmark::DoNotOptimize(dst->data);
        },
        DIRO_OPENCV_REFERENCE(box15(planes)));
    destroyImage(&dst);
}
BENCHMARK(BM_BoxFilter15x15);

void BM_SobelPair(benchmark::State& state)
{
    const Planes planes;
    AlgImage* dx = createImage(kCols, kRows, 2);
    AlgImage* dy = createImage(kCols, kRows, 2);
    measure(
        state,
        [&] {
            sobelX8(planes.p8, dx);
            sobelY8(planes.p8, dy);
            benchmark::DoNotOptimize(dx->data);
            benchmark::DoNotOptimize(dy->data);
        },
        DIRO_OPENCV_REFERENCE(sobelPair(planes)));
    destroyImage(&dx);
    destroyImage(&dy);
}
BENCHMARK(BM_SobelPair);

// The 11-wide minimum and maximum along rows and along columns.
void BM_RunningExtrema(benchmark::State& state)
{
    const Planes planes;
    std::vector<uint16_t> mn(kCols * kRows), mx(kCols * kRows);
    measure(
        state,
        [&] {
            minMaxFilterRows(algPixels16(planes.p16), kRows, kCols, mn.data(), mx.data());
            minMaxFilterCols(algPixels16(planes.p16), kRows, kCols, mn.data(), mx.data());
            benchmark::DoNotOptimize(mn.data());
            benchmark::DoNotOptimize(mx.data());
        },
        DIRO_OPENCV_REFERENCE(extrema(planes)));
}
BENCHMARK(BM_RunningExtrema);

// Seven erosions with the plus of radius 2.
void BM_CrossErosion7(benchmark::State& state)
{
    const Planes planes;
    std::vector<uint8_t> out(kCols * kRows);
    measure(
        state,
        [&] {
            erodeCrossTimes(planes.mask.data(), out.data(), kRows, kCols, 7);
            benchmark::DoNotOptimize(out.data());
        },
        DIRO_OPENCV_REFERENCE(crossErosion7(planes)));
}
BENCHMARK(BM_CrossErosion7);

void BM_GradientEnergyMask(benchmark::State& state)
{
    const Planes planes;
    AlgImage* mask = createImage(kCols, kRows, 1);
    measure(
        state,
        [&] {
            benchmark::DoNotOptimize(gradientEnergyMap(planes.p8, mask, 1, 100, 255));
            benchmark::DoNotOptimize(mask->data);
        },
        DIRO_OPENCV_REFERENCE(energyMask(planes)));
    destroyImage(&mask);
}
BENCHMARK(BM_GradientEnergyMask);

} // namespace
