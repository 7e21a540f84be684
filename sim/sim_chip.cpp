/*
 * Models a fingerprint sensor in memory: its registers, its OTP image, its finger-detect words and
 * its frames. A table row describes each model, and its size, layout and unit length steer the
 * calculations. A frame is made in two stages: Pixels computes 12-bit values from a grey image,
 * noise and drift, then PackFrame puts them into the model's byte order and appends a CRC. Of the
 * methods here, only the register writes and Reset change a chip once it is built.
 */
#include "sim/sim_chip.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/endian.h"
#include "sim/sim_crc.h"
#include "sim/sim_sensor_f.h"
#include "sim/sim_sensor_hv.h"

namespace diro::sim {
namespace {

using L = SimFrameLayout;
using O = SimOtpLayout;

// Interrupt words: the F model reports a plain touch (2) for both directions and the host tells
// them apart by the armed command; the others report 2 for down and 512 for up.
constexpr SimChipModel kModels[] = {
    {"NV7420", 0x2202, 108, 88, 24, 32, L::RowMajor, 0, 2, 2, O::Family32},
    {"NV7450", 0x220C, 108, 88, 24, 32, L::RowMajor, 0, 2, 512, O::Family32OffsetVote},
    {"NV7440 K2", 0x220F, 80, 64, 12, 64, L::ColumnMajor, 0, 2, 512, O::H64},
    {"NV7410", 0x2208, 176, 54, 20, 32, L::ColumnUnitsPairTail, 84, 2, 512, O::Family32},
    {"NV7460", 0x2205, 132, 112, 24, 32, L::RowMajor, 0, 2, 512, O::Family32},
    {"NV7470 K3", 0x2504, 80, 64, 12, 64, L::ColumnUnits, 132, 2, 512, O::Hs64},
    {"NV7430", 0x220E, 120, 64, 20, 32, L::ColumnUnits, 96, 2, 512, O::J32},
    // Chip ids that select a driver without a sensor behind the chip commands: nothing reads
    // their OTP, bases or frames, which only keep the sensor model whole.
    {"NXFP****", 0xFFFF, 108, 88, 0, 64, L::RowMajor, 0, 2, 512, O::H64},
    {"Unknown", 0x0000, 0, 0, 0, 32, L::RowMajor, 0, 2, 512, O::Family32},
};
// Leaves out the last two rows, which have no sensor, so a new sensor model must be added above
// them.
constexpr std::size_t kSensorModels = std::size(kModels) - 2;

// Without drift a pixel lies between 0x200 (0x700 less the full 0x500) and 0x707 (bare, with the
// most noise), well inside 12 bits.
constexpr std::uint16_t kFrameLevel = 0x700; // a bare sensor
constexpr std::uint16_t kRidgeDepth = 0x500; // how far a ridge pulls a pixel down
constexpr std::uint16_t kFdtLevel = 0x0150;  // finger-detect words of a bare sensor
constexpr std::uint16_t kFdtTouch = 0x0060;  // what a finger adds to them

// A hash rather than a random source: the same position and sequence number give the same value
// from 0 to 7, so frames can be reproduced. The products wrap on purpose.
std::uint8_t Noise(std::uint32_t x, std::uint32_t y, std::uint32_t seq)
{
    std::uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ seq * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<std::uint8_t>(h & 7);
}

} // namespace

// Searches this table only, including the two rows without a sensor. The pointer refers to static
// data, and null means an unknown id.
const SimChipModel* SimChipModelFind(std::uint16_t chipId)
{
    for (const auto& m : kModels)
        if (m.chipId == chipId) return &m;
    return nullptr;
}

// Names must match exactly. This table is searched before the SimHvChipModels list, so it wins if
// a name is in both.
const SimChipModel* SimChipModelFindByName(std::string_view name)
{
    for (const auto& m : kModels)
        if (name == m.name) return &m;
    for (const auto& m : SimHvChipModels())
        if (name == m.name) return &m;
    return nullptr;
}

std::span<const SimChipModel> SimChipModels()
{
    return std::span(kModels).first(kSensorModels);
}

std::span<const SimChipModel> SimAllChipModels()
{
    return kModels;
}

// Column units have a fixed length per column: 176 * 84 + 4 = 14788 bytes for NV7410. The other
// layouts pack two pixels into three bytes without gaps: 108 * 88 * 3 / 2 + 4 = 14260 for NV7420.
// The 4 is the CRC.
std::size_t SimFrameSampleSize(const SimChipModel& m)
{
    if (m.layout == L::ColumnUnits || m.layout == L::ColumnUnitsPairTail)
        return std::size_t{m.width} * m.unitBytes + 4;
    return std::size_t{m.width} * m.height * 3 / 2 + 4;
}

// Packs four 12-bit values into six bytes: 0x123, 0x456, 0x789, 0xABC become 61 23 89 45 AB C7.
// Bits above the twelfth are dropped.
void SimPackPixels4(const std::uint16_t p[4], std::uint8_t out[6])
{
    out[0] = static_cast<std::uint8_t>((p[0] >> 8 & 0x0F) | (p[1] & 0x0F) << 4);
    out[1] = static_cast<std::uint8_t>(p[0]);
    out[2] = static_cast<std::uint8_t>(p[2]);
    out[3] = static_cast<std::uint8_t>(p[1] >> 4);
    out[4] = static_cast<std::uint8_t>(p[3] >> 4);
    out[5] = static_cast<std::uint8_t>((p[2] >> 8 & 0x0F) | (p[3] & 0x0F) << 4);
}

// Uses the byte places of the first two pixels of a group of four, with the third byte zero:
// 0x123, 0x456 become 61 23 00 45.
void SimPackPixels2(const std::uint16_t p[2], std::uint8_t out[4])
{
    out[0] = static_cast<std::uint8_t>((p[0] >> 8 & 0x0F) | (p[1] & 0x0F) << 4);
    out[1] = static_cast<std::uint8_t>(p[0]);
    out[2] = 0;
    out[3] = static_cast<std::uint8_t>(p[1] >> 4);
}

// The register array has one byte more than the 16-bit address range, so a two-byte read at 0xFFFF
// stays inside it.
SimChip::SimChip(const SimChipModel& model, std::uint8_t revision)
    : model_(model), revision_(revision), registers_(0x10001, 0)
{
    MakeOtp();
    Reset();
}

void SimChip::Reset()
{
    std::fill(registers_.begin(), registers_.end(), 0);
    // Register 0 read as a little-endian u32 gives the chip id above a revision byte.
    const std::uint32_t id = std::uint32_t{model_.chipId} << 8 | revision_;
    // Chip id 0x2202 with revision 1 is stored as 01 02 22 00. The OTP image is not touched by a
    // reset.
    platform::StoreLe32(registers_.data() + kSimRegChipId, id);
}

std::vector<std::uint8_t> SimChip::ReadRegisters(std::uint16_t reg, std::size_t count) const
{
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Words are counted from reg, even when reg is odd, and addresses wrap past 0xFFFF. Four
        // bytes from register 0 holding 01 02 22 00 come out as 02 01 00 22.
        const std::size_t word = (reg + (i & ~std::size_t{1})) & 0xFFFF;
        out[i] = registers_[word + ((i & 1) ? 0 : 1)]; // high byte first
    }
    return out;
}

void SimChip::WriteRegisters(std::uint16_t reg, std::span<const std::uint8_t> data)
{
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::size_t at = (reg + i) & 0xFFFF;
        // Tested per byte after wrapping, so a longer write skips only the identity: six bytes
        // written at 0 store just the last two, at 4 and 5.
        if (at < kSimRegChipId + 4) continue; // read-only identity
        registers_[at] = data[i];
    }
}

std::uint16_t SimChip::Register(std::uint16_t reg) const
{
    return platform::LoadLe16(registers_.data() + reg);
}

void SimChip::MakeOtp()
{
    otp_ = SimOtpRecipe(model_, SimOtpKind::Valid);
}

std::vector<std::uint8_t> SimChip::FdtBase(bool finger) const
{
    std::vector<std::uint8_t> out(model_.fdtBaseSize);
    for (std::size_t k = 0; k < out.size() / 2; ++k) {
        // For 12 words the bare values run from 0x150 to 0x171 in steps of 3, and with a finger
        // from 0x1B0 to 0x1D1.
        const auto w = static_cast<std::uint16_t>(kFdtLevel + k * 3 + (finger ? kFdtTouch : 0));
        platform::StoreLe16(out.data() + 2 * k, w);
    }
    return out;
}

std::uint16_t SimChip::TouchMask(bool finger) const
{
    // One bit for each finger-detect word, up to the 16 the mask can hold: a base of 24 bytes
    // gives 12 areas and 0x0FFF, and a base of 0 gives 0.
    const unsigned areas = std::min<unsigned>(model_.fdtBaseSize / 2, 16);
    return finger ? static_cast<std::uint16_t>((1u << areas) - 1) : 0;
}

std::vector<std::uint16_t> SimChip::Pixels(const SimGreyImage& image, bool finger, std::uint32_t sequence,
                                           std::int32_t drift) const
{
    const std::size_t w = model_.width, h = model_.height;
    // An image of any other size is ignored, and the frame then looks like a bare sensor even with
    // a finger.
    const bool useImage = finger && image.width == model_.width && image.height == model_.height;
    std::vector<std::uint16_t> out(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::int32_t v = kFrameLevel +
                             Noise(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), sequence) +
                             drift;
            // Dark pixels are pulled down most: grey 0 by the full 0x500, grey 255 by nothing,
            // grey 128 by 127 * 1280 / 255 = 637.
            if (useImage)
                v -= static_cast<std::int32_t>((255u - image.pixels[y * w + x]) * kRidgeDepth / 255u);
            // Drift can push a value either way out of the 12 bits that the packing keeps; without
            // the clamp it would wrap.
            out[y * w + x] = static_cast<std::uint16_t>(std::clamp<std::int32_t>(v, 0, 0x0FFF));
        }
    return out;
}

std::vector<std::uint8_t> SimChip::Frame(const SimGreyImage& image, bool finger, std::uint32_t sequence,
                                         std::int32_t drift) const
{
    return PackFrame(Pixels(image, finger, sequence, drift));
}

std::vector<std::uint8_t> SimChip::PackFrame(std::span<const std::uint16_t> pixels) const
{
    const std::size_t w = model_.width, h = model_.height;
    // Too few pixels give an empty result instead of a partial frame; surplus pixels are ignored.
    if (pixels.size() < w * h) return {};
    auto pixel = [&](std::size_t x, std::size_t y) -> std::uint16_t { return pixels[y * w + x]; };

    std::vector<std::uint8_t> out(SimFrameSampleSize(model_), 0);
    std::uint8_t* at = out.data();
    auto packStream = [&](auto&& next, std::size_t count) {
        for (std::size_t i = 0; i + 4 <= count; i += 4) {
            // The braces matter: they guarantee that the four calls of next run left to right,
            // which keeps the pixels in order.
            std::uint16_t p[4] = {next(), next(), next(), next()};
            SimPackPixels4(p, at);
            at += 6;
        }
    };
    switch (model_.layout) {
    case L::RowMajor:
    case L::ColumnMajor: {
        std::size_t k = 0;
        const bool rows = model_.layout == L::RowMajor;
        packStream(
            [&] {
                // For a column-major model of 80 by 64, k = 65 is x = 1, y = 1.
                const std::size_t x = rows ? k % w : k / h, y = rows ? k / w : k % h;
                ++k;
                return pixel(x, y);
            },
            w * h);
        break;
    }
    case L::ColumnUnits:
    case L::ColumnUnitsPairTail:
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* unit = at;
            std::size_t y = 0;
            // A height of 54 sends 52 pixels through the groups of four, 78 bytes, and leaves two
            // for the four-byte tail below.
            const std::size_t grouped = model_.layout == L::ColumnUnits ? h : h - h % 4;
            packStream([&] { return pixel(x, y++); }, grouped);
            if (y + 2 == h) {
                std::uint16_t p[2] = {pixel(x, y), pixel(x, y + 1)};
                SimPackPixels2(p, at);
            }
            // The next column starts at a fixed distance whatever was packed: 64 pixels fill 96
            // bytes of a 132-byte unit, and the other 36 stay zero.
            at = unit + model_.unitBytes;
        }
        break;
    }
    // The CRC covers all bytes before its own four, including the zero padding of the units, so it
    // must come after the packing.
    const std::size_t n = out.size() - 4;
    SimFrameCrcStore(SimCrc32(std::span(out).first(n)), out.data() + n);
    return out;
}

} // namespace diro::sim
