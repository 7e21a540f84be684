// The F-family sensor as the MCU drives it, beyond the chip's identity, registers and frames
// (sim_chip.h): the factory OTP bytes it serves (valid or damaged, in every layout the host
// accepts or refuses), the form of its image and manual-base requests (with the DAC header of the
// models that have one), and the configuration download with its check. Every member is safe to
// call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sim/sim_chip.h"

namespace diro::sim {

// Factory OTP recipes.
enum class SimOtpKind {
    Valid, // the model's own factory OTP: what the chip serves unless told otherwise
    // 32-byte F-family layouts, each passing by its own rule only:
    Blank,              // bytes 8..17 and 30 zero
    Sum,                // byte 30 the 8-bit sum of bytes 0..19, 29 and 31
    OldCrc,             // byte 30 the CRC-8 of bytes 0..19, 29, 31
    LongCrc,            // byte 30 the CRC-8 of bytes 0..19, 26..29, 31 (byte 28 not 0xC0); = Valid
    ShortCrc,           // byte 28 0xC0, byte 30 the CRC-8 of bytes 0..19, 28, 29, 31
    ShortMarkerLongCrc, // byte 28 0xC0 with the long layout's CRC-8: no rule holds
    // The J model's second CRC layout: byte 30 the CRC-8 of bytes 0..7, 12..16, 18, 19, 29, 31 only.
    LayoutB,
    // Any model:
    Damaged, // the valid OTP with factory byte 5 spoiled: no rule holds
    // 64-byte layouts: the valid OTP with the check byte of one block spoiled.
    DamagedMt, // byte 63
    DamagedFt, // byte 61
    DamagedCp, // byte 60
};

// The OTP of a recipe for a model, or an empty vector when the recipe does not apply to it. The
// Fn model's recipes hold its finger-detect offset byte (17) and are checked with it read as 0.
std::vector<std::uint8_t> SimOtpRecipe(const SimChipModel& model, SimOtpKind kind);

// True for the models whose image, finger-detect and manual-base commands carry four DAC words.
bool SimModelHasDacHeader(const SimChipModel& model);

inline constexpr std::uint16_t kSimRegDac[4] = {0x0220, 0x0236, 0x0238, 0x023A};

class SimSensorF {
public:
    explicit SimSensorF(const SimChipModel& model);
    SimSensorF(const SimSensorF&) = delete;
    SimSensorF& operator=(const SimSensorF&) = delete;

    // The OTP bytes the sensor answers with: a test's (SetOtp) or else the chip's own. An empty
    // vector restores the chip's own.
    void SetOtp(std::vector<std::uint8_t> otp);
    std::vector<std::uint8_t> Otp(const SimChip& chip) const;

    // An image request: 01 00, or on a model with a DAC header 01 00 and four DAC words
    // (little-endian). False for any other form. A frame is taken at the request's DACs, or at
    // the chip's DAC registers when the request carries none (on a model with a DAC header,
    // register 0x220 holds DAC 0 as (DAC 0 << 4) | 8).
    bool TakeImageRequest(const SimChip& chip, std::span<const std::uint8_t> payload);
    std::array<std::uint16_t, 4> ImageDacs() const; // of the last frame
    bool ImageDacsFromHeader() const;

    // A finger-detect request (0x32 down, 0x34 up): 0C or 0E, flag, [four DAC words on a model with
    // a DAC header], then with flag 1 the base. False for any other form.
    bool TakeFdtRequest(std::uint8_t cmd, std::span<const std::uint8_t> payload);
    std::array<std::uint16_t, 4> FdtDacs() const; // of the last one, on a model with a DAC header

    // A manual-base request: 0D, flag, [four DAC words on a model with a DAC header], then with
    // flag 1 the model's whole base of threshold words. False for any other form.
    bool TakeManualBase(std::span<const std::uint8_t> payload);
    std::vector<std::uint8_t> ManualBaseArm() const; // threshold words of the last one, if any

    // A configuration download: 256 bytes whose 128 words and 0xA5A5 add up to 0. A taken one
    // sets the chip's registers from its common and finger-detect sections, the mode the chip
    // is armed in after a download.
    bool DownloadConfig(SimChip& chip, std::span<const std::uint8_t> payload);

private:
    const SimChipModel& model_;
    mutable std::mutex lock_;
    std::vector<std::uint8_t> otp_;
    std::array<std::uint16_t, 4> imageDacs_{};
    bool imageDacsFromHeader_ = false;
    std::array<std::uint16_t, 4> fdtDacs_{};
    std::vector<std::uint8_t> manualArm_;
};

} // namespace diro::sim
