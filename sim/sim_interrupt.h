// The GPIO lines of a simulated MCU on SPI.
//
// The interrupt line: a thread of its own takes each package the MCU has for the host and raises
// the interrupt once for it. The package is offered for reading while the handler runs, and
// withdrawn after it returns.
//
// The reset line (pin 0): a pulse to its active level and back resets the MCU.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "sim/sim_mcu.h"

namespace diro::sim {

class SimInterruptLine {
public:
    // `offer` gets each package before the handler runs and `withdraw` is called after it; both
    // on the line's thread, with none of the line's locks held.
    SimInterruptLine(SimMcu& core, std::function<void(std::span<const std::uint8_t>)> offer,
                     std::function<void()> withdraw);
    ~SimInterruptLine();
    SimInterruptLine(const SimInterruptLine&) = delete;
    SimInterruptLine& operator=(const SimInterruptLine&) = delete;

    // Replaces the handler; an empty one stops the line. Waits for a handler that runs.
    void SetHandler(std::function<void()> handler);

private:
    void Loop();

    SimMcu& core_;
    const std::function<void(std::span<const std::uint8_t>)> offer_;
    const std::function<void()> withdraw_;
    std::mutex lock_;
    std::function<void()> handler_;
    bool stop_ = false;
    std::thread thread_;
};

class SimResetLine {
public:
    // `reset` runs at the end of each pulse, under the line's lock.
    SimResetLine(ULONG activeLevel, std::function<void()> reset);

    NTSTATUS Read(ULONG* pins);
    NTSTATUS Write(ULONG pins, ULONG mask);

private:
    const ULONG active_;
    const std::function<void()> reset_;
    std::mutex lock_;
    ULONG level_;
};

} // namespace diro::sim
