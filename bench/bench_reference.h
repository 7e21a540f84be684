// References measured beside a benchmark's own figure in the same run, so that the figure can be
// read on any machine: nanoseconds a call of a reference operation takes, and a plain pass over a
// frame.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace diro::bench {

// Nanoseconds one call of f takes, the best of five rounds of at least 20 ms each.
template <typename F> double nsPerCall(F&& f)
{
    using Clock = std::chrono::steady_clock;
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const Clock::time_point start = Clock::now();
        long calls = 0;
        while (Clock::now() - start < std::chrono::milliseconds(20)) {
            f();
            ++calls;
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
        if (round == 0 || ns < best) best = ns;
    }
    return best;
}

// One pass over a frame of 16-bit pixels: each read, turned and written once, with a checksum.
// The benchmarks of whole stages report their time in such passes.
class FramePass {
public:
    explicit FramePass(size_t pixels) : in_(pixels), out_(pixels)
    {
        for (size_t i = 0; i < pixels; ++i)
            in_[i] = static_cast<uint16_t>(i * 2654435761u >> 20);
    }
    void operator()()
    {
        uint32_t sum = 0;
        for (size_t i = 0; i < in_.size(); ++i) {
            out_[i] = static_cast<uint16_t>(4095 - in_[i]);
            sum += out_[i];
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(out_.data());
    }

private:
    std::vector<uint16_t> in_, out_;
};

// The counters of a stage that handles `pixels` pixels a call: nanoseconds a pixel, and the call's
// time in plain passes over a frame of that many pixels, measured now.
inline void reportPerPixel(benchmark::State& state, double nsPerIteration, size_t pixels)
{
    FramePass pass(pixels);
    const double passNs = nsPerCall(pass);
    state.counters["ns_per_pixel"] = nsPerIteration / static_cast<double>(pixels);
    state.counters["frame_pass_us"] = passNs / 1000;
    state.counters["frame_passes"] = passNs > 0 ? nsPerIteration / passNs : 0;
}

// Nanoseconds an iteration of the loop that just ended took (wall clock).
class LoopTimer {
public:
    LoopTimer() : start_(std::chrono::steady_clock::now()) {}
    double nsPerIteration(const benchmark::State& state) const
    {
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
        return state.iterations() == 0 ? 0 : ns / static_cast<double>(state.iterations());
    }

private:
    std::chrono::steady_clock::time_point start_;
};

} // namespace diro::bench
