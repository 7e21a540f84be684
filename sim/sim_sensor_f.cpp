/*
 * Builds factory OTP contents for the F-family models and checks the host's image, finger-detect,
 * manual-base and configuration requests. SimOtpRecipe picks a builder by the model's OTP layout;
 * a builder fills in a fixed pattern, sets the special fields and then computes the check bytes,
 * and damaged recipes flip a bit after that. The Take methods of SimSensorF test a request's form
 * before they lock and store its words, so a refused request leaves the last accepted values in
 * place. DownloadConfig keeps nothing and writes straight to the chip.
 */
#include "sim/sim_sensor_f.h"

#include <initializer_list>
#include <utility>

#include "platform/endian.h"
#include "sim/sim_crc.h"

namespace diro::sim {
namespace {

using O = SimOtpLayout;
using Bytes = std::vector<std::uint8_t>;
using Ranges = std::initializer_list<std::pair<int, int>>;

constexpr std::size_t kConfigSize = 256;
constexpr std::uint16_t kConfigSumBase = 0xA5A5;
constexpr std::size_t kConfigEntriesEnd = 254; // the checksum word follows the entries
constexpr int kConfigSectionCommon = 1;
constexpr int kConfigSectionFdt = 3;
constexpr std::size_t kDacHeader = 8;

// The ranges include both ends, and the CRC runs over the picked bytes as if they were adjacent:
// {{0, 19}, {29, 29}, {31, 31}} gives 22 bytes.
std::uint8_t Crc8Over(const Bytes& otp, Ranges ranges)
{
    Bytes buf;
    for (auto [first, last] : ranges)
        for (int i = first; i <= last; ++i)
            buf.push_back(otp[static_cast<std::size_t>(i)]);
    return SimCrc8(buf);
}

// The check values the 32-byte layouts ask of byte 30, as the sensor's factory writes them.
struct Family32Checks {
    std::uint8_t sum, old, longCrc, shortCrc;
};

// None of the four values depends on byte 30, so Family32 can compute them before it stores the
// check byte there. The sum keeps only its low 8 bits.
Family32Checks ChecksOf(const Bytes& seen)
{
    unsigned sum = 0;
    for (int i = 0; i < 20; ++i)
        sum += seen[static_cast<std::size_t>(i)];
    return {static_cast<std::uint8_t>(sum + seen[29] + seen[31]),
            Crc8Over(seen, {{0, 19}, {29, 29}, {31, 31}}), Crc8Over(seen, {{0, 19}, {26, 29}, {31, 31}}),
            Crc8Over(seen, {{0, 19}, {28, 29}, {31, 31}})};
}

bool IsBlank(const Bytes& seen)
{
    for (int i = 8; i <= 17; ++i)
        if (seen[static_cast<std::size_t>(i)] != 0) return false;
    return seen[30] == 0;
}

// Whether the host's 32-byte chain passes `seen` (the OTP as the check reads it).
bool Family32Passes(const Bytes& seen)
{
    const Family32Checks c = ChecksOf(seen);
    const std::uint8_t b = seen[30];
    if (IsBlank(seen) || b == c.sum || b == c.old) return true;
    // Byte 28 picks which of the two CRCs counts, so a long CRC under the 0xC0 marker does not
    // pass by this rule.
    return b == (seen[28] == 0xC0 ? c.shortCrc : c.longCrc);
}

Bytes Family32(const SimChipModel& model, SimOtpKind kind)
{
    Bytes otp(model.otpSize, 0);
    for (std::size_t i = 0; i < otp.size(); ++i)
        otp[i] = static_cast<std::uint8_t>(0x5A + i * 29);
    otp[22] = 0x12; // tcode 32, diff 66
    // The complement of byte 22: 0x12 ^ 0xFF = 0xED.
    otp[23] = 0xED;
    otp[26] = 0x34; // the 24-bit value for image preprocessing
    otp[27] = 0x12;
    otp[28] = 0x00; // long CRC layout
    if (kind == SimOtpKind::ShortCrc || kind == SimOtpKind::ShortMarkerLongCrc) otp[28] = 0xC0;
    if (kind == SimOtpKind::Blank)
        for (int i = 8; i <= 17; ++i)
            otp[static_cast<std::size_t>(i)] = 0;
    const bool offsetVote = model.otp == O::Family32OffsetVote;
    if (offsetVote) otp[17] = 0x26; // finger-detect offset 2

    // Byte 31 is turned until the recipe's rule is the only one that holds (none for the failing
    // recipe), so that the host's answer shows which rule it applied.
    Bytes seen = otp;
    // The checks see byte 17 as 0 while otp keeps 0x26, so the blank recipe still reads as zero
    // over bytes 8 to 17.
    if (offsetVote) seen[17] = 0;
    for (int tweak = 0; tweak < 256; ++tweak) {
        seen[31] = static_cast<std::uint8_t>(0xA1 + tweak);
        const Family32Checks c = ChecksOf(seen);
        std::uint8_t check = 0;
        bool alone = false;
        switch (kind) {
        case SimOtpKind::Blank:
            // Byte 30 stays 0 in this recipe, so no other rule's value may come out as 0. shortCrc
            // needs no test, as byte 28 is 0x00 and the short rule is not consulted.
            alone = c.sum != 0 && c.old != 0 && c.longCrc != 0;
            break;
        case SimOtpKind::Sum:
            check = c.sum;
            alone = check != c.old && check != c.longCrc;
            break;
        case SimOtpKind::OldCrc:
            check = c.old;
            alone = check != c.sum && check != c.longCrc;
            break;
        case SimOtpKind::ShortCrc:
            check = c.shortCrc;
            alone = check != c.sum && check != c.old;
            break;
        case SimOtpKind::ShortMarkerLongCrc:
            check = c.longCrc;
            // With the 0xC0 marker the short CRC is the rule in force, so it must differ as well
            // or the recipe would pass.
            alone = check != c.sum && check != c.old && check != c.shortCrc;
            break;
        default: // Valid, LongCrc, Damaged
            check = c.longCrc;
            alone = check != c.sum && check != c.old;
            break;
        }
        if (alone) {
            otp[31] = seen[31];
            otp[30] = check;
            break;
        }
    }
    if (kind == SimOtpKind::Damaged) {
        // A factory byte that every layout covers, spoiled so that no rule holds by chance.
        for (std::uint8_t bit = 1; bit != 0; bit = static_cast<std::uint8_t>(bit << 1)) {
            // A flipped bit changes the CRC that byte 30 holds, but the new sum or old CRC might
            // equal byte 30 by chance. The bits of byte 5 are tried in turn until Family32Passes
            // refuses the result. The copy with byte 17 zeroed serves the test only; the returned
            // bytes keep the offset.
            Bytes spoiled = otp;
            spoiled[5] ^= bit;
            Bytes check = spoiled;
            if (offsetVote) check[17] = 0;
            if (!Family32Passes(check)) return spoiled;
        }
    }
    return otp;
}

Bytes Valid64(const SimChipModel& model)
{
    Bytes otp(model.otpSize, 0);
    for (std::size_t i = 0; i < otp.size(); ++i)
        otp[i] = static_cast<std::uint8_t>(0x5A + i * 29);
    otp[42] = 0x12; // tcode/diff code, complement, copy
    otp[43] = 0xED;
    otp[45] = 0x12;
    otp[27] = 0x26; // finger-detect offset 2
    for (int i = 0; i < 4; ++i) {
        otp[static_cast<std::size_t>(50 + i)] = static_cast<std::uint8_t>(0x40 + i);
        otp[static_cast<std::size_t>(46 + i)] = static_cast<std::uint8_t>(0x40 + i);
    }
    // Bytes 62 and 22 come first because the block checks below cover them. Their ranges hold the
    // same four values, 0x40 to 0x43, so the two CRCs are equal.
    otp[62] = Crc8Over(otp, {{50, 53}});
    otp[22] = Crc8Over(otp, {{46, 49}});
    // The three blocks share out all bytes but 60, 61 and 63 without overlap, so a flipped check
    // byte spoils its own block alone. The layouts differ in bytes 20, 21, 54 and 55, which byte
    // 61 covers in the first branch and byte 63 in the second.
    if (model.otp == O::H64) {
        otp[63] = Crc8Over(otp, {{22, 27}, {29, 35}, {40, 49}});
        otp[61] = Crc8Over(otp, {{11, 21}, {28, 28}, {50, 59}, {62, 62}});
        otp[60] = Crc8Over(otp, {{0, 10}, {36, 39}});
    } else {
        otp[60] = Crc8Over(otp, {{0, 10}, {36, 39}});
        otp[61] = Crc8Over(otp, {{11, 19}, {28, 28}, {50, 53}, {56, 59}, {62, 62}});
        otp[63] = Crc8Over(otp, {{20, 27}, {29, 35}, {40, 49}, {54, 55}});
    }
    return otp;
}

Bytes ValidJ(const SimChipModel& model)
{
    Bytes otp(model.otpSize, 0);
    for (std::size_t i = 0; i < otp.size(); ++i)
        otp[i] = static_cast<std::uint8_t>(0x5A + i * 29);
    otp[22] = 0x12;
    otp[23] = 0xED;
    otp[31] = 0x48; // DAC, its copy and complement
    otp[26] = 0x48;
    otp[27] = 0xB7;
    // Byte 17 is left out, and so are the DAC's copy and complement in bytes 26 and 27.
    otp[30] = Crc8Over(otp, {{0, 16}, {18, 19}, {29, 29}, {31, 31}});
    return otp;
}

// Layout B leaves bytes 8..11 out: byte 8 is turned until layout A no longer holds by chance.
Bytes JLayoutB(const SimChipModel& model)
{
    Bytes otp = ValidJ(model);
    for (int tweak = 0; tweak < 256; ++tweak) {
        // Byte 8 is outside layout B, so byte 30 comes out the same each turn and only layout A's
        // CRC moves.
        otp[8] = static_cast<std::uint8_t>(tweak);
        otp[30] = Crc8Over(otp, {{0, 7}, {12, 16}, {18, 19}, {29, 29}, {31, 31}});
        if (otp[30] != Crc8Over(otp, {{0, 16}, {18, 19}, {29, 29}, {31, 31}})) break;
    }
    return otp;
}

} // namespace

std::vector<std::uint8_t> SimOtpRecipe(const SimChipModel& model, SimOtpKind kind)
{
    switch (model.otp) {
    case O::Family32:
    case O::Family32OffsetVote:
        if (kind == SimOtpKind::DamagedMt || kind == SimOtpKind::DamagedFt || kind == SimOtpKind::DamagedCp ||
            kind == SimOtpKind::LayoutB)
            return {};
        return Family32(model, kind);
    case O::J32: {
        if (kind == SimOtpKind::LayoutB) return JLayoutB(model);
        if (kind != SimOtpKind::Valid && kind != SimOtpKind::Damaged) return {};
        Bytes otp = ValidJ(model);
        if (kind == SimOtpKind::Damaged) otp[5] ^= 0x01; // one bit off: a CRC-8 always sees it
        return otp;
    }
    case O::H64:
    case O::Hs64: {
        Bytes otp = Valid64(model);
        switch (kind) {
        case SimOtpKind::Valid:
            return otp;
        case SimOtpKind::Damaged:
            // Byte 5 lies in the block that byte 60 checks, so the other two blocks still hold.
            otp[5] ^= 0x01;
            return otp;
        case SimOtpKind::DamagedMt:
            otp[63] ^= 0x01;
            return otp;
        case SimOtpKind::DamagedFt:
            otp[61] ^= 0x01;
            return otp;
        case SimOtpKind::DamagedCp:
            otp[60] ^= 0x01;
            return otp;
        default:
            return {};
        }
    }
    }
    return {};
}

bool SimModelHasDacHeader(const SimChipModel& model)
{
    return model.otp == O::H64 || model.otp == O::Hs64 || model.otp == O::J32;
}

// Only a reference to the model is kept, so the model must outlive the sensor.
SimSensorF::SimSensorF(const SimChipModel& model) : model_(model) {}

void SimSensorF::SetOtp(std::vector<std::uint8_t> otp)
{
    std::lock_guard guard(lock_);
    otp_ = std::move(otp);
}

std::vector<std::uint8_t> SimSensorF::Otp(const SimChip& chip) const
{
    std::lock_guard guard(lock_);
    return otp_.empty() ? chip.Otp() : otp_;
}

bool SimSensorF::TakeImageRequest(const SimChip& chip, std::span<const std::uint8_t> payload)
{
    const bool plain = payload.size() == 2;
    const bool header = SimModelHasDacHeader(model_) && payload.size() == 2 + kDacHeader;
    if ((!plain && !header) || payload[0] != 0x01 || payload[1] != 0x00) return false;
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint16_t dac = chip.Register(kSimRegDac[i]);
        // A register value of 0x0B48 means DAC 0 is 0xB4. A request's header carries the plain
        // value and is not shifted.
        if (SimModelHasDacHeader(model_) && i == 0) dac = static_cast<std::uint16_t>(dac >> 4);
        imageDacs_[i] = header ? platform::LoadLe16(payload.data() + 2 + 2 * i) : dac;
    }
    imageDacsFromHeader_ = header;
    return true;
}

bool SimSensorF::TakeFdtRequest(std::uint8_t cmd, std::span<const std::uint8_t> payload)
{
    const std::uint8_t code = cmd == 0x32 ? 0x0C : 0x0E;
    const bool dacHeader = SimModelHasDacHeader(model_);
    const std::size_t head = 2 + (dacHeader ? kDacHeader : 0);
    if (payload.size() < head || payload[0] != code || payload[1] > 1) return false;
    if (payload[1] == 0 && payload.size() != head) return false; // a base without its flag
    if (!dacHeader) return true;
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < 4; ++i)
        fdtDacs_[i] = platform::LoadLe16(payload.data() + 2 + 2 * i);
    return true;
}

std::array<std::uint16_t, 4> SimSensorF::FdtDacs() const
{
    std::lock_guard guard(lock_);
    return fdtDacs_;
}

std::array<std::uint16_t, 4> SimSensorF::ImageDacs() const
{
    std::lock_guard guard(lock_);
    return imageDacs_;
}

bool SimSensorF::ImageDacsFromHeader() const
{
    std::lock_guard guard(lock_);
    return imageDacsFromHeader_;
}

bool SimSensorF::TakeManualBase(std::span<const std::uint8_t> payload)
{
    const std::size_t head = 2 + (SimModelHasDacHeader(model_) ? kDacHeader : 0);
    if (payload.size() < 2 || payload[0] != 0x0D || payload[1] > 1) return false;
    const std::size_t base = payload[1] ? model_.fdtBaseSize : 0;
    if (payload.size() != head + base) return false;
    std::lock_guard guard(lock_);
    // With flag 0 the range is empty, which clears what an earlier request left. The DAC words in
    // front of the base are not stored.
    manualArm_.assign(payload.begin() + static_cast<std::ptrdiff_t>(head), payload.end());
    return true;
}

std::vector<std::uint8_t> SimSensorF::ManualBaseArm() const
{
    std::lock_guard guard(lock_);
    return manualArm_;
}

bool SimSensorF::DownloadConfig(SimChip& chip, std::span<const std::uint8_t> payload)
{
    if (payload.size() != kConfigSize) return false;
    std::uint16_t sum = kConfigSumBase;
    for (std::size_t i = 0; i < kConfigSize; i += 2)
        sum = static_cast<std::uint16_t>(sum + platform::LoadLe16(payload.data() + i));
    // The sum wraps at 16 bits. If the first 127 words add up to 0x1000, the last must be 0x4A5B,
    // since 0xA5A5 + 0x1000 + 0x4A5B = 0x10000.
    if (sum != 0) return false;
    for (int section : {kConfigSectionCommon, kConfigSectionFdt}) {
        // Section n has its start in byte 2n - 1 and its length in byte 2n: bytes 1 and 2 for the
        // common section, 5 and 6 for finger-detect.
        const std::size_t start = payload[static_cast<std::size_t>(2 * section - 1)];
        // The section's end counts in 8 bits, as the blob's header does.
        const std::size_t end =
            static_cast<std::uint8_t>(start + payload[static_cast<std::size_t>(2 * section)]);
        // An end that wraps below the start, such as 0xF0 + 0x20 giving 0x10, makes the loop skip
        // the section. The second bound keeps the checksum word from being taken as part of an
        // entry.
        for (std::size_t at = start; at + 4 <= end && at + 4 <= kConfigEntriesEnd; at += 4) {
            const std::uint16_t reg = platform::LoadLe16(payload.data() + at);
            // An entry is a register number and a 2-byte value, and register 0 writes nothing.
            // Where both sections name a register, the finger-detect value is written last.
            if (reg != 0) chip.WriteRegisters(reg, payload.subspan(at + 2, 2));
        }
    }
    return true;
}

} // namespace diro::sim
