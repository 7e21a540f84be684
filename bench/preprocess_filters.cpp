// Cost of the preprocessing building blocks on a full 19,600-pixel plane (140 x 140), each beside
// the equivalent OpenCV operation measured in the same run (counters opencv_us and vs_opencv, our
// time over OpenCV's) when the benchmarks were built with OpenCV; without it each says so in its
// label. The OpenCV operations do the same work on the same plane (kernel sizes, borders, pixel
// types) without the library's fixed-point rounding.
#include <benchmark/benchmark.h>

#include <cstring>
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
    Planes(const Planes&) = delete;
    Planes& operator=(const Planes&) = delete;
};

// Runs our operation in the benchmark loop, then the reference, and puts our time over the
// reference's into vs_opencv.
template <typename Ours, typename Reference>
void measure(benchmark::State& state, Ours&& ours, Reference&& reference)
{
    const diro::bench::LoopTimer timer;
    for (auto _ : state)
        ours();
    const double oursNs = timer.nsPerIteration(state);
    state.SetItemsProcessed(state.iterations() * kCols * kRows);
#ifdef DIRO_BENCH_OPENCV
    const double ref = diro::bench::nsPerCall(reference);
    state.counters["opencv_us"] = ref / 1000;
    state.counters["vs_opencv"] = ref > 0 ? oursNs / ref : 0;
#else
    (void)oursNs;
    (void)reference;
    state.SetLabel("no OpenCV reference: OpenCV was not found when the benchmarks were built");
#endif
}

#ifdef DIRO_BENCH_OPENCV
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
#endif

// Argument: the preset kernel (its length 3 to 15).
void BM_GaussianBlurPreset(benchmark::State& state)
{
    Planes planes;
    AlgImage* dst = createImage(kCols, kRows, 2);
    const int32_t id = static_cast<int32_t>(state.range(0));
#ifdef DIRO_BENCH_OPENCV
    const cv::Mat src = mat16(planes), k = kernelOf(id);
    cv::Mat out;
    auto reference = [&] {
        cv::sepFilter2D(src, out, CV_16U, k, k, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    };
#else
    auto reference = [] {};
#endif
    measure(
        state,
        [&] {
            gaussianBlur16(planes.p16, &dst, makeSize(0xFFFFFFFF, 0xFFFFFFFF), id, 0, 0);
            benchmark::DoNotOptimize(dst->data);
        },
        reference);
    destroyImage(&dst);
}
BENCHMARK(BM_GaussianBlurPreset)->Arg(6)->Arg(7)->Arg(10)->Arg(5)->Arg(8);

void BM_GaussianBlurComputed5x5(benchmark::State& state)
{
    Planes planes;
    AlgImage* dst = createImage(kCols, kRows, 2);
#ifdef DIRO_BENCH_OPENCV
    const cv::Mat src = mat16(planes);
    cv::Mat out;
    auto reference = [&] { cv::GaussianBlur(src, out, cv::Size(5, 5), 1.25, 1.25, cv::BORDER_REFLECT_101); };
#else
    auto reference = [] {};
#endif
    measure(
        state,
        [&] {
            gaussianBlur16(planes.p16, &dst, makeSize(5, 5), -1, 3276800 / 40, 3276800 / 40);
            benchmark::DoNotOptimize(dst->data);
        },
        reference);
    destroyImage(&dst);
}
BENCHMARK(BM_GaussianBlurComputed5x5);

void BM_BoxFilter15x15(benchmark::State& state)
{
    Planes planes;
    AlgImage* dst = createImage(kCols, kRows, 2);
#ifdef DIRO_BENCH_OPENCV
    const cv::Mat src = mat16(planes);
    cv::Mat out;
    auto reference = [&] {
        cv::boxFilter(src, out, -1, cv::Size(15, 15), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    };
#else
    auto reference = [] {};
#endif
    measure(
        state,
        [&] {
            boxFilter16(planes.p16, &dst, 7, 7);
            benchmark::DoNotOptimize(dst->data);
        },
        reference);
    destroyImage(&dst);
}
BENCHMARK(BM_BoxFilter15x15);

void BM_SobelPair(benchmark::State& state)
{
    Planes planes;
    AlgImage* dx = createImage(kCols, kRows, 2);
    AlgImage* dy = createImage(kCols, kRows, 2);
#ifdef DIRO_BENCH_OPENCV
    const cv::Mat src = mat8(planes);
    cv::Mat ox, oy;
    auto reference = [&] {
        cv::Sobel(src, ox, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
        cv::Sobel(src, oy, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    };
#else
    auto reference = [] {};
#endif
    measure(
        state,
        [&] {
            sobelX8(planes.p8, dx);
            sobelY8(planes.p8, dy);
            benchmark::DoNotOptimize(dx->data);
            benchmark::DoNotOptimize(dy->data);
        },
        reference);
    destroyImage(&dx);
    destroyImage(&dy);
}
BENCHMARK(BM_SobelPair);

// The 11-wide minimum and maximum along rows and along columns (OpenCV: erosion and dilation with
// 11 x 1 and 1 x 11 rectangles).
void BM_RunningExtrema(benchmark::State& state)
{
    Planes planes;
    std::vector<uint16_t> mn(kCols * kRows), mx(kCols * kRows);
#ifdef DIRO_BENCH_OPENCV
    const cv::Mat src = mat16(planes);
    const cv::Mat row = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(11, 1));
    const cv::Mat col = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(1, 11));
    cv::Mat a, b, c, d;
    auto reference = [&] {
        cv::erode(src, a, row);
        cv::dilate(src, b, row);
        cv::erode(src, c, col);
        cv::dilate(src, d, col);
    };
#else
    auto reference = [] {};
#endif
    measure(
        state,
        [&] {
            minMaxFilterRows(algPixels16(planes.p16), kRows, kCols, mn.data(), mx.data());
            minMaxFilterCols(algPixels16(planes.p16), kRows, kCols, mn.data(), mx.data());
            benchmark::DoNotOptimize(mn.data());
            benchmark::DoNotOptimize(mx.data());
        },
        reference);
}
BENCHMARK(BM_RunningExtrema);

// Seven erosions with the plus of radius 2 (OpenCV: a 5 x 5 cross, seven iterations).
void BM_CrossErosion7(benchmark::State& state)
{
    Planes planes;
    std::vector<uint8_t> mask(kCols * kRows), out(kCols * kRows);
    for (size_t i = 0; i < mask.size(); ++i)
        mask[i] = planes.p8->data[i] > 120 || (i / kCols + i % kCols) % 23 == 0 ? 255 : 0;
#ifdef DIRO_BENCH_OPENCV
    const cv::Mat src(kRows, kCols, CV_8U, mask.data());
    const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(5, 5));
    cv::Mat ref;
    auto reference = [&] { cv::erode(src, ref, cross, cv::Point(-1, -1), 7); };
#else
    auto reference = [] {};
#endif
    measure(
        state,
        [&] {
            erodeCrossTimes(mask.data(), out.data(), kRows, kCols, 7);
            benchmark::DoNotOptimize(out.data());
        },
        reference);
}
BENCHMARK(BM_CrossErosion7);

// Smoothing, both Sobel derivatives, their energy, its 15 x 15 mean and the threshold.
void BM_GradientEnergyMask(benchmark::State& state)
{
    Planes planes;
    AlgImage* mask = createImage(kCols, kRows, 1);
#ifdef DIRO_BENCH_OPENCV
    const cv::Mat src = mat16(planes);
    const cv::Mat k = kernelOf(7);
    cv::Mat s16, s8, gx, gy, e, m, t;
    auto reference = [&] {
        cv::sepFilter2D(src, s16, CV_16U, k, k, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
        s16.convertTo(s8, CV_8U, 1.0 / 256);
        cv::Sobel(s8, gx, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
        cv::Sobel(s8, gy, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
        cv::addWeighted(cv::abs(gx), 0.5, cv::abs(gy), 0.5, 0, e, CV_16U);
        cv::boxFilter(e, m, -1, cv::Size(15, 15), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
        cv::compare(m, 100, t, cv::CMP_GT);
    };
#else
    auto reference = [] {};
#endif
    measure(
        state,
        [&] {
            benchmark::DoNotOptimize(gradientEnergyMap(planes.p8, mask, 1, 100, 255));
            benchmark::DoNotOptimize(mask->data);
        },
        reference);
    destroyImage(&mask);
}
BENCHMARK(BM_GradientEnergyMask);

} // namespace
