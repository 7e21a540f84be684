// Helpers of the Quenby back end's tests: the simulated Quenby MCU behind the back end's pipe
// write and a reader thread that hands its transfers to RecvPackage, as the USB continuous reader
// does; an event recorder; the firmware file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/Common/File.h"
#include "driver/Common/GetSysinfo.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/Mcu/Quenby/Quenby.h"
#include "driver/DIRO/Usb.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/path.h"
#include "sim/sim_quenby.h"

namespace diro::test {

inline sim::SimQuenby* gQuenbySim = nullptr;

// The bulk-out pipe of the back end, going straight into the simulated MCU.
inline NTSTATUS QuenbySimPipeWrite(WDFIOTARGET, PVOID buffer, UINT32 length, UINT32* written, UINT32)
{
    if (written) *written = 0;
    if (gQuenbySim == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG n = 0;
    const NTSTATUS status = gQuenbySim->BulkOut(sim::SimQuenby::kBulkOutEndpoint,
                                                std::span(static_cast<const BYTE*>(buffer), length), &n);
    if (written) *written = n;
    return status;
}

inline WDFIOTARGET QuenbyTarget()
{
    static int target;
    return reinterpret_cast<WDFIOTARGET>(&target);
}

// The simulated MCU, attached to the back end's pipe, with a reader thread that delivers every
// transfer to `deliver` (the MCU operation RecvPackage of whatever context is current).
class QuenbyBus {
public:
    template <typename Deliver> explicit QuenbyBus(Deliver deliver) : sim(std::make_unique<sim::SimQuenby>())
    {
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1; // the hub does not wake the device between transfers
        gQuenbySim = sim.get();
        gQuenbyPipeWrite = QuenbySimPipeWrite;
        reader_ = std::thread([this, deliver] {
            std::vector<BYTE> buffer(32768);
            for (;;) {
                ULONG read = 0;
                if (!NT_SUCCESS(sim->BulkIn(sim::SimQuenby::kBulkInEndpoint, buffer, &read))) return;
                deliver(buffer.data(), static_cast<UINT32>(read));
            }
        });
    }
    // Stops the reader; the MCU stays until the object goes.
    void StopReader()
    {
        sim->CancelBulkIn(sim::SimQuenby::kBulkInEndpoint);
        if (reader_.joinable()) reader_.join();
    }
    ~QuenbyBus()
    {
        StopReader();
        gQuenbyPipeWrite = UsbPipeWrite;
        gQuenbySim = nullptr;
    }
    QuenbyBus(const QuenbyBus&) = delete;
    QuenbyBus& operator=(const QuenbyBus&) = delete;

    std::unique_ptr<sim::SimQuenby> sim;

private:
    std::thread reader_;
};

// The events of the logic's side, recorded from the pool threads.
struct QuenbyEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<UINT32> fdtFlags;
    std::vector<std::pair<UINT16, std::vector<BYTE>>> results; // EvtAlgorithm: command, record

    static QuenbyEvents* Of(LogicContext* c) { return reinterpret_cast<QuenbyEvents*>(c); }
    static void Fdt(LogicContext* c, FdtEvent* e)
    {
        std::lock_guard g(Of(c)->mutex);
        Of(c)->fdtFlags.push_back(e->flags);
        Of(c)->changed.notify_all();
    }
    static void Algorithm(LogicContext* c, McuAlgResult* r)
    {
        std::lock_guard g(Of(c)->mutex);
        Of(c)->results.emplace_back(r->cmd, std::vector<BYTE>(r->result, r->result + r->length));
        Of(c)->changed.notify_all();
    }
    bool WaitCount(size_t fdt, size_t results)
    {
        std::unique_lock g(mutex);
        return changed.wait_for(g, std::chrono::seconds(10),
                                [&] { return fdtFlags.size() >= fdt && this->results.size() >= results; });
    }
    PVOID context() { return this; }
};

inline const McuEvents kQuenbyEvents = {QuenbyEvents::Fdt,      nullptr, nullptr, nullptr, nullptr, nullptr,
                                        QuenbyEvents::Algorithm};

// A Quenby context over the simulated MCU, with the recorder installed.
class QuenbyOverSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = std::make_unique<QuenbyBus>([this](const BYTE* bytes, UINT32 length) {
            if (context != nullptr) QuenbyMcuInterf.RecvPackage(context, bytes, length);
        });
        McuCreateParam param{nullptr, QuenbyTarget(), nullptr, &QuenbyMcuDescriptor};
        context = QuenbyMcuDescriptor.CreateContext(&param);
        ASSERT_NE(context, nullptr);
        ASSERT_TRUE(McuSetEventCallbacks(context, &kQuenbyEvents, events.context()));
    }
    void TearDown() override
    {
        bus->StopReader();
        if (context != nullptr) QuenbyMcuDescriptor.FreeContext(context);
        context = nullptr;
        bus.reset();
        platform::ClockSetScale(1);
    }
    sim::SimQuenby& Sim() { return *bus->sim; }
    IoHub* Hub() { return McuGetIoHub(context); }

    std::unique_ptr<QuenbyBus> bus;
    QuenbyEvents events;
    McuContext* context = nullptr;
};

// The firmware file the back end reads, written whole (an empty image gives an empty file).
inline void WriteFirmwareFile(const std::vector<BYTE>& image)
{
    WCHAR path[MAX_PATH];
    GetUserFilePath(path, QUENBY_FIRMWARE_FILE);
    ASSERT_TRUE(CreateMultiDirectoryW(path));
    const auto mapped = platform::MapPath(path);
    ASSERT_TRUE(mapped.has_value());
    std::ofstream file(*mapped, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    ASSERT_TRUE(file.good());
}

inline void RemoveFirmwareFiles()
{
    WCHAR path[MAX_PATH];
    DeleteFileW(GetUserFilePath(path, QUENBY_FIRMWARE_FILE));
    DeleteFileW(GetUserFilePath(path, QUENBY_FIRMWARE_RECORD));
}

} // namespace diro::test
