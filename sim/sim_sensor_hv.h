// The HV-series sensors as the MCU drives them: the FnHv (NV7480) and HuHv (NV7490) models, which
// carry the chip ids of the Fn and H models. What differs from the F family: the factory OTP (32
// or 64 bytes with one CRC-8), the image command with its mode byte, row-select byte and DAC words,
// the finger-detect and manual-base commands with their HV codes (and, on HuHv, the four low DACs
// as a header), and frames whose level follows the high DAC: a higher DAC gives darker frames, by
// the chip's signal change per DAC unit, so that the host's DAC adjustment converges. Every member
// is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sim/sim_chip.h"
#include "sim/sim_image.h"

namespace diro::sim {

// The HV model of a chip id (0x220C FnHv, 0x220F HuHv), or NULL.
const SimChipModel* SimHvChipModelFind(std::uint16_t chipId);
// Both HV models.
std::span<const SimChipModel> SimHvChipModels();
bool SimIsHuHv(const SimChipModel& model);

// The factory OTP of an HV model: tcode 100, OTP high DAC 0x0A0 and low DAC 0x0C0 (HuHv: DACs 1 to
// 3 0x0A2..0x0A6 and 0x0C2..0x0C6, the HV OTP flag set, finger-detect tcode 0x40 and offset 2),
// with its CRC-8; `damaged` spoils one covered byte.
std::vector<std::uint8_t> SimHvOtp(const SimChipModel& model, bool damaged = false);

inline constexpr std::uint16_t kSimHvOtpDacH = 0x0A0;
inline constexpr std::uint16_t kSimHvOtpDacL = 0x0C0;
inline constexpr std::uint16_t kSimHvLevelAtOtpDac = 3200; // frame level at the OTP high DAC

// One HV image request as the sensor took it.
struct SimHvImageRequest {
    std::uint8_t mode = 0;   // 0x01 or 0x81, bit 6 maybe set
    std::uint8_t select = 0; // the row-select byte
    std::vector<std::uint16_t> dacs;
};

class SimSensorHv {
public:
    explicit SimSensorHv(const SimChipModel& model);
    SimSensorHv(const SimSensorHv&) = delete;
    SimSensorHv& operator=(const SimSensorHv&) = delete;

    const SimChipModel& model() const { return model_; }

    // The OTP bytes the sensor answers with: a test's (SetOtp) or else the model's own.
    void SetOtp(std::vector<std::uint8_t> otp);
    std::vector<std::uint8_t> Otp() const;

    // An image request: mode byte (0x01 or 0x81, bit 6 free), the model's row-select values (FnHv 6
    // or 16, HuHv 3 or 1), then its DAC words (FnHv 1, HuHv 4) little-endian. False otherwise.
    bool TakeImageRequest(std::span<const std::uint8_t> payload);
    SimHvImageRequest LastImageRequest() const;

    // A finger-detect request (cmd 0x32 down, 0x34 up). FnHv: the F-family codes 0C / 0E, a base
    // flag and with flag 1 the whole base. HuHv: 8C / 8E, the flag, four low DAC words, the base
    // with flag 1. False otherwise.
    bool TakeFdtRequest(std::uint8_t cmd, std::span<const std::uint8_t> payload);
    // A manual-base request: 8D or 0D, 01, on HuHv four low DAC words, then nothing or the whole
    // base. False otherwise.
    bool TakeManualBase(std::span<const std::uint8_t> payload);
    std::array<std::uint16_t, 4> LastHeaderDacs() const; // of the last HuHv finger-detect or manual base

    // Pixels that keep one level whatever the DAC (a broken sensor); 0 for none.
    void SetBrokenPixels(std::size_t count);

    // The high DAC the last image was taken at: FnHv's one word, HuHv's smallest.
    std::uint16_t ImageDac() const;
    // The level of a frame at a high DAC (before noise and ridges).
    std::uint16_t LevelAt(std::uint16_t dac) const;
    // A frame at the DAC of the last image request (the OTP DAC before any), row by row.
    std::vector<std::uint16_t> Pixels(const SimGreyImage& image, bool finger, std::uint32_t sequence) const;
    std::vector<std::uint8_t> Frame(const SimChip& chip, const SimGreyImage& image, bool finger,
                                    std::uint32_t sequence) const;

private:
    std::size_t DacCount() const;

    const SimChipModel& model_;
    mutable std::mutex lock_;
    std::vector<std::uint8_t> otp_;
    SimHvImageRequest image_;
    std::array<std::uint16_t, 4> headerDacs_{};
    std::size_t broken_ = 0;
};

} // namespace diro::sim
