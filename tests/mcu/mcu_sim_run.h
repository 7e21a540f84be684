// A Realtek MCU context on a simulated MCU over the bulk pipes, for tests that run the MCU layer or
// a chip behind it end to end: bulk-out writes go into the simulator, and a reader thread hands
// every package the simulator sends to the receive path, in a buffer that holds the largest one.
#pragma once

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/McuMessage.h"
#include "mcu/mcu_fixture.h"
#include "sim/sim_mcu.h"

namespace diro::test {

class SimMcuRun {
public:
    explicit SimMcuRun(sim::SimMcuConfig config = {})
    {
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1; // the hub does not wake the device between transfers
        sim = std::make_unique<sim::SimMcu>(std::move(config));
        gSim = sim.get();
        gMcuUsbPipeWrite = SimPipeWrite;
        McuCreateParam param{nullptr, FakeTarget(), nullptr, &RealtekMcuDescriptor};
        context = RealtekMcuDescriptor.CreateContext(&param);
        saved_ = DevLoaderContext;
        DevLoaderContext.mcuContext = context;
        if (context != nullptr) reader_ = std::thread([this] { Read(); });
    }
    ~SimMcuRun()
    {
        sim->CancelBulkIn(sim::SimMcu::kBulkInEndpoint);
        if (reader_.joinable()) reader_.join();
        if (context != nullptr) RealtekMcuDescriptor.FreeContext(context);
        DevLoaderContext = saved_;
        gMcuUsbPipeWrite = UsbWriteRaw;
        gSim = nullptr;
    }
    SimMcuRun(const SimMcuRun&) = delete;
    SimMcuRun& operator=(const SimMcuRun&) = delete;

    // Reads `count` bytes of chip registers from register 0 through the hub.
    bool ReadRegisters(UINT32 count, std::vector<BYTE>* bytes) const
    {
        const BYTE payload[5] = {0x00, 0x00, 0x00, static_cast<BYTE>(count), static_cast<BYTE>(count >> 8)};
        bytes->assign(count, 0);
        UINT32 length = count;
        const BOOL ok =
            IoHubMcuSendCmd(GetIoHub(context), kMcuCmdReadReg, payload, sizeof(payload), bytes->data(),
                            &length, GetAckTimeout(context), GetDataInTimeout(context));
        bytes->resize(length);
        return ok;
    }

    std::unique_ptr<sim::SimMcu> sim;
    McuContext* context = nullptr;

private:
    void Read()
    {
        std::vector<BYTE> buffer(0x10004);
        for (;;) {
            ULONG read = 0;
            if (!NT_SUCCESS(sim->BulkIn(sim::SimMcu::kBulkInEndpoint, buffer, &read))) return;
            RealtekMcuInterf.RecvPackage(context, buffer.data(), read);
        }
    }

    std::thread reader_;
    DevLoaderContextRecord saved_{};
};

} // namespace diro::test
