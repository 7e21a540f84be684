// An SPI device whose sensor sits straight on the bus, brought up in this process: the driver's
// code linked into the program is bound to the host framework in chip mode (the SPI device
// loader and the direct-SPI chip drivers; the driver module itself always works through the
// companion MCU), a device with an interrupt, a GPIO line and an SPI connection is offered with
// the simulated sensor behind it, prepared and brought to D0, and the start-up thread reads the
// chip id from the chip, picks its direct-SPI descriptor and starts the F-series logic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/host/framework.h"
#include "platform/types.h"
#include "sim/sim_spi_sensor.h"

namespace host {

class SpiStack {
public:
    // With logToDebugger the driver's lines go to the debugger output instead of its main log.
    explicit SpiStack(diro::sim::SimSpiSensorConfig config = {}, bool logToDebugger = false);
    ~SpiStack(); // takes the device down and unbinds the driver when still up
    SpiStack(const SpiStack&) = delete;
    SpiStack& operator=(const SpiStack&) = delete;

    // Binds the driver, adds the device, prepares it and enters D0; true once the logic started
    // (within waitMs of the process clock). *why says what failed.
    bool Up(std::string* why, DWORD waitMs);
    // Leaves D0, removes the device and unbinds the driver; the framework's faults stay readable.
    void Down();

    diro::sim::SimSpiSensor& Sim() { return *sim_; }
    platform::host::Framework& Host() { return *framework_; }
    // The chip id the driver read from register 0 over SPI (0 when it read none).
    UINT32 ChipIdRead() const;
    // The model name of the chip descriptor the loader took ("" while none).
    const char* ChipName() const;

private:
    std::unique_ptr<diro::sim::SimSpiSensor> sim_;
    std::unique_ptr<platform::host::Framework> framework_;
    bool up_ = false;
    bool logToDebugger_;
    void* mainLog_ = nullptr; // the driver's main log while its lines go to the debugger
    UINT32 savedMcuMode_ = 1;
};

// The model names of the chips the driver drives straight over SPI, in its lookup order; and
// whether a chip id (as the chip lookup sees it) is one of them.
std::string SpiChipNames();
bool SpiChipKnown(std::uint16_t chipId);

// The hardware id of the SPI device.
inline constexpr char16_t kSpiHardwareId[] = u"ACPI\\NVX0001";

} // namespace host
