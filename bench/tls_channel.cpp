// Throughput of the secure channel for image-sized messages: the simulated MCU seals a message
// into a record behind its clear head, the MCU layer's receive path decrypts it through the
// in-process endpoint and dispatches it on its pool to the chip's image parser. The same run
// copies the same bytes with memcpy, and reports the channel's time per message as a multiple of
// that copy (counter "per_memcpy").
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Contract/ChipTable.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/Io.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "sim/sim_mcu.h"

namespace {

using diro::sim::SimMcu;

diro::sim::SimMcu* gBenchSim = nullptr;

BOOL BenchPipeWrite(PVOID, WDFIOTARGET, const BYTE* buffer, UINT32 length)
{
    ULONG written = 0;
    return NT_SUCCESS(gBenchSim->BulkOut(SimMcu::kBulkOutEndpoint, std::span<const BYTE>(buffer, length),
                                         &written)) &&
                   written == length
               ? TRUE
               : FALSE;
}

// Images that reached the chip's parser.
std::mutex gImageLock;
std::condition_variable gImageArrived;
unsigned long gImages = 0;

BOOL CountImage(FpContext*, const BYTE* sample, UINT32 size, McuImage* image)
{
    image->image = static_cast<BYTE*>(galloc(size + 1));
    if (image->image != nullptr) std::memcpy(image->image, sample, size);
    image->size = size;
    std::lock_guard guard(gImageLock);
    ++gImages;
    gImageArrived.notify_all();
    return TRUE;
}

// A Realtek context on the simulated MCU with the channel established, and the reader thread that
// hands the MCU's packages to the receive path.
class Channel {
public:
    bool Open()
    {
        gEnviroment.usbBus = 1;
        gEnviroment.powerManaged = 1;
        const std::vector<BYTE> key(32, 0x2D);
        diro::sim::SimMcuConfig config;
        config.tlsKey = key;
        sim_ = std::make_unique<SimMcu>(config);
        gBenchSim = sim_.get();
        gMcuUsbPipeWrite = BenchPipeWrite;
        static int target;
        McuCreateParam param{nullptr, reinterpret_cast<WDFIOTARGET>(&target), nullptr, &RealtekMcuDescriptor};
        context_ = RealtekMcuDescriptor.CreateContext(&param);
        if (context_ == nullptr) return false;
        DevLoaderContext.mcuContext = context_;
        parser_.FpParseImage = CountImage;
        fingerPrint_.property = &property_;
        fingerPrint_.fpInterf = &interf_;
        fingerPrint_.parser = &parser_;
        McuSetFp(context_, &fingerPrint_, nullptr);
        reader_ = std::thread([this] {
            std::vector<BYTE> buffer(0x10004);
            ULONG read = 0;
            while (NT_SUCCESS(sim_->BulkIn(SimMcu::kBulkInEndpoint, buffer, &read)))
                RealtekMcuInterf.RecvPackage(context_, buffer.data(), read);
        });
        return PresetPskPskSet(key.data(), static_cast<UINT32>(key.size())) == 0 && McuStartTls(context_);
    }
    ~Channel()
    {
        if (sim_) sim_->CancelBulkIn(SimMcu::kBulkInEndpoint);
        if (reader_.joinable()) reader_.join();
        if (context_ != nullptr) RealtekMcuDescriptor.FreeContext(context_);
        DevLoaderContext.mcuContext = nullptr;
        gMcuUsbPipeWrite = UsbWriteRaw;
    }
    // Sends one image message through the channel and waits until its parser got it.
    bool Carry(std::span<const BYTE> message)
    {
        std::unique_lock guard(gImageLock);
        const unsigned long before = gImages;
        guard.unlock();
        sim_->SendMessage(kMcuCmdImage, message);
        guard.lock();
        return gImageArrived.wait_for(guard, std::chrono::seconds(5), [&] { return gImages > before; });
    }

private:
    std::unique_ptr<SimMcu> sim_;
    McuContext* context_ = nullptr;
    Property property_{};
    FpInterf interf_{};
    Parser parser_{};
    FingerPrint fingerPrint_{};
    std::thread reader_;
};

// Nanoseconds to copy `bytes` bytes once, averaged over at least 50 ms of copies.
double MemcpyNs(std::span<const BYTE> bytes)
{
    using Clock = std::chrono::steady_clock;
    std::vector<BYTE> target(bytes.size());
    const Clock::time_point start = Clock::now();
    long copies = 0;
    while (Clock::now() - start < std::chrono::milliseconds(50)) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        ++copies;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(copies);
}

// The argument: the frame bytes of the image (the simulated NV7450 and NV7460 frames, and the
// largest plaintext of a record).
void BM_ChannelImageRecord(benchmark::State& state)
{
    const UINT32 level = gLogContext->level;
    gLogContext->level = LOG_LEVEL_ERROR; // the channel's cost, not the formatting of trace lines
    std::vector<BYTE> message(5 + static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<BYTE>(i * 31 + (i >> 7));
    message[0] = 0;
    {
        Channel channel;
        if (!channel.Open()) {
            state.SkipWithError("the channel did not open");
        } else {
            const double copyNs = MemcpyNs(message);
            using Clock = std::chrono::steady_clock;
            const Clock::time_point start = Clock::now();
            for (auto _ : state) {
                if (!channel.Carry(message)) {
                    state.SkipWithError("a message did not arrive");
                    break;
                }
            }
            const double channelNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                                     static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
            state.counters["memcpy_ns"] = copyNs;
            state.counters["per_memcpy"] = copyNs > 0 ? channelNs / copyNs : 0;
        }
    }
    gLogContext->level = level;
}
BENCHMARK(BM_ChannelImageRecord)
    ->Arg(14260)
    ->Arg(22180)
    ->Arg(32768)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
