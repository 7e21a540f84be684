// An F-family sensor chip straight on the SPI bus, without the companion MCU: the SPB device behind
// the SPB and GPIO targets of a device whose resources are an interrupt, a GPIO line and an SPI
// connection.
//
// On the bus: F0 with a 16-bit address (high byte first) selects a register; F0, address, 00 01 and
// a 16-bit value writes it; F1 followed by a read returns the selected register's bytes, each word
// high byte first, or the raw frame at 0xAAAA. Single bytes are commands: C0 idle, C1 finger-detect
// mode (down or up as register 0x80 bit 1 says), A1 manual base measurement, C2 image mode, C8
// sleep. In image mode, 0x0110 written to register 0x54 takes one frame and reports it. The chip
// reports through register 0x126 (cleared bit by bit by a write of 0x124) and its interrupt line,
// which stays raised until the handler ran. The OTP is read through registers 0x102, 0x104 and
// 0x106, a byte at a time (the H model's 64-byte OTP a word at a time). GPIO pin 0 is the reset
// line: the chip restarts when it falls. Every member is safe to call from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/virtual_bus.h"
#include "sim/sim_chip.h"
#include "sim/sim_image.h"
#include "sim/sim_sensor_f.h"
#include "sim/sim_spi_log.h"

namespace diro::sim {

inline constexpr std::uint16_t kSimSpiRegIrqStatus = 0x0126;
inline constexpr std::uint16_t kSimSpiRegIrqClear = 0x0124;
inline constexpr std::uint16_t kSimSpiRegImage = 0xAAAA;
inline constexpr std::uint16_t kSimSpiIrqImage = 8; // a frame is ready

struct SimSpiSensorConfig {
    std::uint16_t chipId = 0x220C; // the models with a direct-SPI driver: F, Fn, G and H
    std::uint8_t chipRevision = 0x01;
};

class SimSpiSensor : public platform::VirtualSpbDevice {
public:
    explicit SimSpiSensor(SimSpiSensorConfig config = {});
    ~SimSpiSensor() override;
    SimSpiSensor(const SimSpiSensor&) = delete;
    SimSpiSensor& operator=(const SimSpiSensor&) = delete;

    // False when the configuration names no known chip model; the default model plays then.
    bool ConfigOk() const { return configOk_; }
    const SimChipModel& ChipModel() const { return chip_.model(); }
    SimSensorF& Sensor() { return sensor_; } // the OTP the chip serves

    // platform::VirtualSpbDevice
    NTSTATUS ExecuteSequence(std::span<platform::SpbTransfer> transfers) override;
    NTSTATUS GpioRead(ULONG* pins) override;
    NTSTATUS GpioWrite(ULONG pins, ULONG mask) override;
    void SetInterruptHandler(std::function<void()> handler) override;

    // Scenario controls. A finger lands or leaves; an armed finger-detect mode that matches
    // reports it once.
    void FingerDown();
    void FingerUp();
    // Reports an interrupt status now, whatever is armed.
    void RaiseInterrupt(std::uint16_t status);
    // While set, frames are taken but never reported.
    void SilenceFrames(bool silent);
    // A write frame to this register fails on the bus (STATUS_IO_DEVICE_ERROR) and changes nothing.
    void RefuseWritesTo(std::uint16_t reg);

    // Observation.
    std::vector<SimSpiSequence> SpiSequences() const;
    std::uint16_t ChipRegister(std::uint16_t reg) const;
    // 1 finger-down, 2 finger-up detection armed; 0 none.
    int ArmedFingerDetect() const;
    std::size_t Resets() const;
    std::size_t Frames() const;
    std::size_t InterruptsHandled() const;

private:
    void WriteWord(std::uint16_t reg, std::uint16_t value);                          // under lock_
    void Command(std::uint8_t command);                                              // under lock_
    void FireFingerDetect();                                                         // under lock_
    void Raise(std::uint16_t status);                                                // under lock_
    std::vector<std::uint8_t> Read(std::uint16_t address, std::size_t length) const; // under lock_
    void InterruptLoop();

    bool configOk_;
    SimChip chip_;
    SimSensorF sensor_{chip_.model()};
    SimGreyImage image_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint16_t address_ = 0;
    std::vector<std::uint8_t> frame_;
    bool finger_ = false;
    int armed_ = 0;
    bool imageMode_ = false;
    bool silentFrames_ = false;
    std::optional<std::uint16_t> refusedRegister_;
    std::uint32_t frameSequence_ = 0;
    std::uint16_t otpBank_ = 0;
    ULONG pins_ = 0;
    std::size_t resets_ = 0;
    std::size_t frames_ = 0;
    std::size_t handled_ = 0;
    SimSpiLog sequences_;

    std::size_t pending_ = 0; // interrupts raised and not yet handled
    bool inHandler_ = false;
    std::function<void()> handler_;
    bool stop_ = false;
    std::thread interrupts_;
};

} // namespace diro::sim
