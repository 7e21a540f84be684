// The simulated STM32 MCU (platform "ST411SEC"), on USB or on SPI with its GPIO lines.
//
// It is the simulated MCU of sim_mcu.h (package format, sensor chip) with the commands of its own
// firmware answered by a command hook:
//   0xA8  the version text of what runs: the application, or the loader (IAP) after an erase
//   0xA4  erases the application: the MCU runs its loader from then on
//   0xF0  writes a piece of the application: {u32 offset, u32 piece length (at most 1,024),
//         piece}; answered with a status byte (0 taken)
//   0xF4  checks the application written: {u32 0, u32 body length, u32 Crc32 of the body};
//         answered u32 1 when the loader runs and the body written has that length and CRC, else 0
//   0x60  the sleep command {0x03, 0x01, finger-detect base}: recorded
// A reset of the MCU (0xA2 02 64, or a pulse of the active-low reset line) starts an application
// the check accepted. A written body is taken as the simulator's placeholder body
// (tools/fwimage), whose first 64 bytes name it: the MCU then reports that name.
//
// On USB, Usb() is the device. On SPI this object is the SPB device: a single write transfer is
// one package for the MCU; each package for the host raises the interrupt once (the handler runs
// on a thread of the simulator's), and the handler's plain reads take the package's bytes in order
// (its 4-byte header, then its body). A package not read to its end is dropped. GPIO pin 0 is the
// reset line. Every member is safe to call from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/virtual_bus.h"
#include "sim/sim_hollin.h"
#include "sim/sim_interrupt.h"
#include "sim/sim_mcu.h"

namespace diro::sim {

struct SimStm32Config {
    std::string appVersion = "NV7420_ST411SEC_APP_10020"; // empty: no application
    std::string iapVersion = "NV7420_ST411SEC_IAP_10001";
    bool inIap = false; // runs its loader (so does an MCU without an application)
    SimMcuConfig mcu;   // the chip behind it; its version texts and command hook are this object's
};

// One application piece as the MCU took it.
struct SimStm32Piece {
    std::uint32_t offset;
    std::uint32_t length;
};

class SimStm32 : public platform::VirtualSpbDevice {
public:
    explicit SimStm32(SimStm32Config config = {});
    ~SimStm32() override;
    SimStm32(const SimStm32&) = delete;
    SimStm32& operator=(const SimStm32&) = delete;

    // The MCU on USB (and its common parts: commands received, chip, counters).
    SimMcu& Usb() { return *core_; }

    // platform::VirtualSpbDevice
    NTSTATUS ExecuteSequence(std::span<platform::SpbTransfer> transfers) override;
    NTSTATUS GpioRead(ULONG* pins) override;
    NTSTATUS GpioWrite(ULONG pins, ULONG mask) override;
    void SetInterruptHandler(std::function<void()> handler) override;

    // Scenario controls.
    // The next `count` version commands are acknowledged but not answered; a reset ends it.
    void SilenceVersion(int count);
    // While set, the application check (0xF4) answers 0.
    void RefuseFirmwareCheck(bool refuse);
    // Spoils the check byte of the next package header the host reads.
    void DamageNextHeader();

    // Observation.
    std::string Version() const; // the text 0xA8 answers now
    bool InIap() const;
    std::size_t Erases() const;
    std::size_t HardResets() const;
    std::vector<SimStm32Piece> Pieces() const;             // every piece taken, in order
    std::vector<std::vector<std::uint8_t>> Checks() const; // payloads of every 0xF4
    std::vector<std::vector<std::uint8_t>> Sleeps() const; // payloads of every 0x60
    // Every SPI sequence the host ran: a read's length is the transfer's (its address is 0).
    std::vector<SimSpiSequence> SpiSequences() const;
    std::size_t UnansweredInterrupts() const; // packages whose body the handler did not read whole

private:
    SimMcuAnswer Command(std::uint8_t cmd, std::span<const std::uint8_t> payload); // under stateLock_
    void Reset();                                                                  // under stateLock_
    void PulseEnded(); // a pulse of the reset line ended

    const SimStm32Config config_;

    mutable std::mutex stateLock_;
    std::string appVersion_;
    std::string iapVersion_;
    bool inIap_ = false;
    int silentVersions_ = 0;
    bool refuseCheck_ = false;
    std::size_t erases_ = 0;
    std::size_t hardResets_ = 0;
    std::vector<std::uint8_t> body_; // written since the last reset
    std::vector<SimStm32Piece> pieces_;
    std::vector<std::vector<std::uint8_t>> checks_;
    std::vector<std::vector<std::uint8_t>> sleeps_;
    std::string acceptedApp_; // to start at the next reset

    std::unique_ptr<SimMcu> core_;

    // The SPI side.
    mutable std::mutex spiLock_;
    std::vector<std::uint8_t> offered_; // the package the interrupt offers
    std::size_t readAt_ = 0;            // bytes of it read so far
    bool damageHeader_ = false;
    std::deque<SimSpiSequence> sequences_;
    std::size_t unanswered_ = 0;
    std::unique_ptr<SimInterruptLine> line_;
    SimResetLine resetLine_{0, [this] { PulseEnded(); }}; // the active-low reset line
};

} // namespace diro::sim
