// What the simulated MCUs on SPI have in common: the simulated MCU of sim_mcu.h behind them with
// their command hook, the version texts and loader state, the interrupt and reset lines, and the
// log of SPI sequences. Each MCU answers its own commands and reads its own SPI framing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/virtual_bus.h"
#include "sim/sim_interrupt.h"
#include "sim/sim_mcu.h"
#include "sim/sim_spi_log.h"

namespace diro::sim {

class SimSpbMcu : public platform::VirtualSpbDevice {
public:
    SimSpbMcu(const SimSpbMcu&) = delete;
    SimSpbMcu& operator=(const SimSpbMcu&) = delete;

    // The MCU on USB (and its common parts: commands received, chip, counters).
    SimMcu& Usb() { return *core_; }

    // platform::VirtualSpbDevice
    NTSTATUS GpioRead(ULONG* pins) override;
    NTSTATUS GpioWrite(ULONG pins, ULONG mask) override;
    void SetInterruptHandler(std::function<void()> handler) override;

    // Scenario controls.
    // The next `count` version commands are acknowledged but not answered (a stuck MCU); a reset
    // of the MCU ends it.
    void SilenceVersion(int count);
    // While set, the application check (0xF4) answers 0.
    void RefuseFirmwareCheck(bool refuse);

    // Observation.
    std::string Version() const; // the text 0xA8 answers now
    bool InIap() const;
    std::size_t Erases() const;
    std::size_t HardResets() const;
    std::vector<SimSpiSequence> SpiSequences() const;
    std::size_t UnansweredInterrupts() const;

protected:
    // `resetActive` is the level of the reset line that holds the MCU in reset.
    SimSpbMcu(std::string appVersion, std::string iapVersion, bool inIap, ULONG resetActive);
    ~SimSpbMcu() override = default;

    // Starts the common MCU with this object's command hook, and the interrupt line with the
    // MCU's own offer and withdraw (both called under no lock).
    void Start(SimMcuConfig mcu, std::function<void(std::span<const std::uint8_t>)> offer,
               std::function<void()> withdraw);
    // Stops the interrupt line and the common MCU; the derived destructor calls it first.
    void Stop();

    virtual SimMcuAnswer Command(std::uint8_t cmd,
                                 std::span<const std::uint8_t> payload) = 0; // under stateLock_
    virtual void Reset() = 0;                                                // under stateLock_

    static SimMcuAnswer Answer(std::vector<std::uint8_t> reply) { return {true, true, std::move(reply)}; }
    // The answer to 0xA8: the version text of what runs, or none while versions are silenced.
    SimMcuAnswer VersionAnswer(); // under stateLock_
    // Hands a package the host wrote to the common MCU; called with no lock held, since the core
    // takes the lock of its own, then the hook's state lock.
    NTSTATUS Deliver(const std::vector<std::uint8_t>& package);

    // The MCU's own state; taken by the command hook inside the core's lock, so never held while
    // calling into the core.
    mutable std::mutex stateLock_;
    std::string appVersion_;
    std::string iapVersion_;
    bool inIap_ = false;
    int silentVersions_ = 0;
    bool refuseCheck_ = false;
    std::size_t erases_ = 0;
    std::size_t hardResets_ = 0;

    // The SPI side.
    mutable std::mutex spiLock_;
    SimSpiLog sequences_;
    std::size_t unanswered_ = 0;

private:
    void PulseEnded(); // a pulse of the reset line ended

    std::unique_ptr<SimMcu> core_;
    std::unique_ptr<SimInterruptLine> line_;
    SimResetLine resetLine_;
};

} // namespace diro::sim
