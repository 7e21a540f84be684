// The host's time from the simulated sensor's finger-down message to the completed capture
// request, through the whole stack in this process (framework host, MCU layer, chip, F-series
// logic, preprocessing, answer), and the same time without the preprocessing. Beside it, in the
// same run, the reference: the preprocessing alone on the frame the capture took.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "loader/capture_stack.h"
#include "platform/registry.h"
#include "sim/sim_test_settings.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kWaitMs = 20000;
constexpr size_t kPayload = 156;
constexpr size_t kRawAt = kPayload + 40;

// A root of its own with the simulator's key settings, removed at the end.
class BenchRoot {
public:
    BenchRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "diro-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        ::setenv("DIRO_ROOT", path_.c_str(), 1);
        platform::RegistryForgetForTest();
        ok_ = diro::sim::SimWriteTestSettings() == diro::sim::SimSettingsWrite::Written;
    }
    ~BenchRoot()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

// Waits until the logic waits for a finger: finger-down armed, the image base trusted.
bool ReadyForFinger(diro::test::CaptureStack& stack)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < deadline) {
        LogicContext* logic = stack.Logic();
        if (logic != nullptr && stack.Sim().ArmedFingerDetect() == 0x32 && logic->isImageBaseValid != 0 &&
            logic->waitingFdtUp == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// The preprocessing of one raw frame as the logic runs it.
double PreprocessSeconds(const std::vector<BYTE>& raw, LogicContext* logic)
{
    AlgImageHeader header = {};
    header.cols = 108;
    header.rows = 88;
    header.bits = 16;
    header.channels = 1;
    header.length = static_cast<UINT32>(raw.size());
    header.frame_count = 1;
    std::vector<BYTE> mask(kPreprocessMaskBytes), out(raw.size() / 2);
    LivenessInfo liveness = logic->livenessInfo;
    QualityResult quality = {};
    const UINT32 enrol = 0;
    const auto start = Clock::now();
    PreProcessorUnify(&header, sizeof(header), raw.data(), static_cast<UINT32>(raw.size()), &enrol,
                      mask.data(), kPreprocessMaskBytes, &liveness, sizeof(liveness), out.data(),
                      static_cast<UINT32>(out.size()), &quality, static_cast<UINT8>(liveness.enable), 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Sample {
    double total = 0;      // finger-down message to completed request
    double preprocess = 0; // the preprocessing of the same frame
    std::vector<BYTE> raw; // the frame the capture took
};

// One capture timed from the finger-down message on; the finger is lifted and the logic ready
// again before it returns.
bool TimedCapture(diro::test::CaptureStack& stack, Sample* sample)
{
    const platform::host::PendingIo io = stack.Capture(2);
    if (!ReadyForFinger(stack)) return false;
    const auto start = Clock::now();
    stack.Sim().FingerDown();
    if (!io.Wait(kWaitMs)) return false;
    sample->total = std::chrono::duration<double>(Clock::now() - start).count();
    const std::vector<BYTE> answer = io.Output();
    if (answer.size() < kRawAt + 108 * 88 * 2) return false;
    if (!stack.WaitArmed(0x34)) return false;
    stack.Sim().FingerUp();
    if (!stack.WaitArmed(0x32)) return false;
    sample->raw.assign(answer.begin() + kRawAt, answer.begin() + kRawAt + 108 * 88 * 2);
    sample->preprocess = PreprocessSeconds(sample->raw, stack.Logic());
    return true;
}

// Both benchmarks share one running stack: bringing it up costs a key check and a handshake.
struct Shared {
    BenchRoot root;
    diro::test::CaptureStack stack;
    bool up = false;
    Shared()
    {
        std::string why;
        up = root.ok() && stack.Up(&why);
        if (!up) std::fprintf(stderr, "capture stack not up: %s\n", why.c_str());
    }
};

Shared& Stack()
{
    static Shared shared;
    return shared;
}

void BM_FingerDownToAnswer(benchmark::State& state)
{
    Shared& shared = Stack();
    if (!shared.up) {
        state.SkipWithError("the capture stack did not come up");
        return;
    }
    double withoutPreprocess = 0;
    int64_t captures = 0;
    for (auto _ : state) {
        Sample sample;
        if (!TimedCapture(shared.stack, &sample)) {
            state.SkipWithError("a capture was not answered");
            return;
        }
        state.SetIterationTime(sample.total);
        withoutPreprocess += sample.total - sample.preprocess;
        ++captures;
    }
    state.counters["without_preprocessing_ms"] = 1e3 * withoutPreprocess / static_cast<double>(captures);
}
BENCHMARK(BM_FingerDownToAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The reference: the preprocessing alone, on a frame a capture took.
void BM_PreprocessReference(benchmark::State& state)
{
    Shared& shared = Stack();
    Sample sample;
    if (!shared.up || !TimedCapture(shared.stack, &sample)) {
        state.SkipWithError("the capture stack did not come up");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(PreprocessSeconds(sample.raw, shared.stack.Logic()));
}
BENCHMARK(BM_PreprocessReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
