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
#include <string>
#include <vector>

#include "sim/sim_mcu.h"
#include "sim/sim_spb_mcu.h"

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

class SimStm32 : public SimSpbMcu {
public:
    explicit SimStm32(SimStm32Config config = {});
    ~SimStm32() override;

    // platform::VirtualSpbDevice
    NTSTATUS ExecuteSequence(std::span<platform::SpbTransfer> transfers) override;

    // Scenario controls (and those of SimSpbMcu).
    // Spoils the check byte of the next package header the host reads.
    void DamageNextHeader();

    // Observation (and that of SimSpbMcu: a read's length in SpiSequences() is the transfer's, its
    // address 0; UnansweredInterrupts() counts packages whose body the handler did not read whole).
    std::vector<SimStm32Piece> Pieces() const;             // every piece taken, in order
    std::vector<std::vector<std::uint8_t>> Checks() const; // payloads of every 0xF4
    std::vector<std::vector<std::uint8_t>> Sleeps() const; // payloads of every 0x60

private:
    SimMcuAnswer Command(std::uint8_t cmd,
                         std::span<const std::uint8_t> payload) override; // under stateLock_
    void Reset() override;                                                // under stateLock_

    std::vector<std::uint8_t> body_; // written since the last reset
    std::vector<SimStm32Piece> pieces_;
    std::vector<std::vector<std::uint8_t>> checks_;
    std::vector<std::vector<std::uint8_t>> sleeps_;
    std::string acceptedApp_; // to start at the next reset

    // The SPI side, under spiLock_.
    std::vector<std::uint8_t> offered_; // the package the interrupt offers
    std::size_t readAt_ = 0;            // bytes of it read so far
    bool damageHeader_ = false;
};

} // namespace diro::sim
