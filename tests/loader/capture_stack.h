// The whole capture stack in this process, as the framework host runs it: the driver's entry is
// bound to the host framework, a USB device with the simulated MCU behind it is added, prepared
// and brought to D0, and the start-up thread loads the MCU, the chip and the F-series logic (the
// HV-series one when the simulator plays an HV model) and starts it. Requests go to the default
// queue as the biometric service sends them.
//
// Everything (the key check, the firmware check, the secure channel, the chip, the logic, the
// preprocessing) is the driver's own. The DIRO_ROOT of the run must hold the simulator's test key
// settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host/framework.h"
#include "platform/types.h"
#include "sim/sim_mcu.h"

struct LogicContext;
struct LogicInterf;

namespace diro::test {

class CaptureStack {
public:
    explicit CaptureStack(diro::sim::SimMcuConfig config = {});
    ~CaptureStack(); // takes the device down and unloads the driver when still up
    CaptureStack(const CaptureStack&) = delete;
    CaptureStack& operator=(const CaptureStack&) = delete;

    // Binds the driver, adds the device and enters D0; true once the logic has started (within
    // waitMs of the process clock). *why says what failed.
    bool Up(std::string* why, DWORD waitMs = 60000);
    // Removes the device and unloads the driver; the framework's faults stay readable.
    void Down();

    diro::sim::SimMcu& Sim() { return *sim_; }
    platform::host::Framework& Host() { return *framework_; }
    LogicContext* Logic() const;
    const LogicInterf* Interf() const;

    // Sends a capture request (WINBIO_CAPTURE_PARAMETERS) with the purpose.
    platform::host::PendingIo Capture(UINT8 purpose = 2);
    // Waits for the start-up thread to report the logic started again (after a resume).
    bool WaitStarted(DWORD waitMs);
    // Waits (real time, bounded) until the chip is armed in the mode (0x32 down, 0x34 up).
    bool WaitArmed(std::uint8_t mode, DWORD waitMs = 10000);
    // Waits (real time, bounded) until the logic waits for a finger to capture: finger-down armed,
    // the image base trusted and no finger awaited to leave, for 100 ms on end (so that no handler
    // is about to change it).
    bool WaitReadyForFinger(DWORD waitMs);

    // The framework's faults as one line each.
    std::vector<std::string> FaultLines() const;

private:
    std::unique_ptr<diro::sim::SimMcu> sim_;
    std::unique_ptr<platform::host::Framework> framework_;
    bool up_ = false;
    void* mainLog_ = nullptr;
};

// The capture request's parameters: purpose, the ANSI-381 format and the raw-data flag.
std::vector<BYTE> CaptureParameters(UINT8 purpose);

} // namespace diro::test
