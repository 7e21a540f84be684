// The sensor chip behind the simulated MCU: its identity, registers, factory OTP bytes,
// finger-detect bases and raw frames, for the chip models the MCU path serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sim/sim_image.h"

namespace diro::sim {

// How a model streams its pixels (12-bit, four in each 6-byte group) into a raw frame.
enum class SimFrameLayout {
    RowMajor,            // rows one after the other
    ColumnMajor,         // columns one after the other, packed without gaps
    ColumnUnits,         // one column per fixed-size unit, the unit's tail unused
    ColumnUnitsPairTail, // as ColumnUnits, the column's last two pixels in a 4-byte tail group
};

enum class SimOtpLayout { Family32, Family32OffsetVote, J32, H64, Hs64 };

struct SimChipModel {
    const char* name;
    std::uint16_t chipId; // as the host's chip lookup sees it (register 0 read as u32, >> 8)
    std::uint16_t width;
    std::uint16_t height;
    std::uint16_t fdtBaseSize; // bytes of a finger-detect base
    std::uint16_t otpSize;
    SimFrameLayout layout;
    std::uint16_t unitBytes;     // ColumnUnits*: bytes per column unit
    std::uint16_t downInterrupt; // interrupt word of a finger-down event
    std::uint16_t upInterrupt;   // interrupt word of a finger-up event
    SimOtpLayout otp;
};

// The model of a chip id, or NULL for an id no model has.
const SimChipModel* SimChipModelFind(std::uint16_t chipId);
// The model of a name as the host's chip descriptors carry it ("NV7440 K2"), the HV models
// ("NV7480", SimHvChipModels) included, or NULL.
const SimChipModel* SimChipModelFindByName(std::string_view name);
// The models of the F family, for tests that walk them.
std::span<const SimChipModel> SimChipModels();
// Every chip the MCU can report: the sensor models, then the two ids that select a driver with no
// sensor behind the chip commands, the MCU-only virtual chip ("NXFP****", 0xFFFF) and the
// secure-world one ("Unknown", 0).
std::span<const SimChipModel> SimAllChipModels();

// Bytes of a model's raw frame, its 4-byte CRC included.
std::size_t SimFrameSampleSize(const SimChipModel& model);

// Packs four 12-bit pixels into the sensor's 6-byte group, and two into its 4-byte tail group.
void SimPackPixels4(const std::uint16_t p[4], std::uint8_t out[6]);
void SimPackPixels2(const std::uint16_t p[2], std::uint8_t out[4]);

// Register 0 and 2 hold the chip id words; the chip id register is read-only.
inline constexpr std::uint16_t kSimRegChipId = 0x0000;

class SimChip {
public:
    SimChip(const SimChipModel& model, std::uint8_t revision);

    const SimChipModel& model() const { return model_; }

    // Power-on register values.
    void Reset();
    // `count` bytes from register `reg` on, each 16-bit word high byte first (the wire order).
    std::vector<std::uint8_t> ReadRegisters(std::uint16_t reg, std::size_t count) const;
    // Writes the bytes from register `reg` on as they come: the register space is byte-addressed
    // with its words low byte first (the host's memory order), so a write followed by a read of
    // the same registers gives the host its own bytes back after its word swap. The chip id
    // registers ignore writes.
    void WriteRegisters(std::uint16_t reg, std::span<const std::uint8_t> data);
    std::uint16_t Register(std::uint16_t reg) const;

    // The factory OTP bytes, passing the model's check.
    const std::vector<std::uint8_t>& Otp() const { return otp_; }

    // The raw finger-detect base the chip reports (u16 words, low byte first), and the touch mask
    // of its areas (bit k = area k), with or without a finger.
    std::vector<std::uint8_t> FdtBase(bool finger) const;
    std::uint16_t TouchMask(bool finger) const;

    // A raw frame (sample) with its CRC. `image` must be width x height (SimImageFit); it is only
    // read while a finger is down. `sequence` varies the noise from frame to frame; `drift` moves
    // the whole reading (a temperature drift of the sensor), held inside 12 bits.
    std::vector<std::uint8_t> Frame(const SimGreyImage& image, bool finger, std::uint32_t sequence,
                                    std::int32_t drift = 0) const;
    // The 12-bit pixels that Frame packs for the same arguments, row by row (width x height).
    std::vector<std::uint16_t> Pixels(const SimGreyImage& image, bool finger, std::uint32_t sequence,
                                      std::int32_t drift = 0) const;
    // A raw frame of the given pixels (row by row, width x height, 12 bits each) in the model's
    // layout with its CRC; empty when fewer pixels are given.
    std::vector<std::uint8_t> PackFrame(std::span<const std::uint16_t> pixels) const;

private:
    void MakeOtp();

    const SimChipModel& model_;
    std::uint8_t revision_;
    std::vector<std::uint8_t> registers_; // 64 KiB + 1, so a word at 0xFFFF can be read
    std::vector<std::uint8_t> otp_;
};

} // namespace diro::sim
