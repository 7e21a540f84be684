/*
 * Simulates the HV sensors: it builds their OTP, checks the host's requests and computes the
 * pixels of a frame. SimMcu::HandleHv passes image, finger-detect, manual-base and OTP commands to
 * SimSensorHv and queues the answers. An accepted image request leaves its DAC words in image_,
 * and the next frame takes its signal level from them by way of ImageDac and LevelAt. The two
 * models differ in OTP layout, DAC count and request codes, and SimIsHuHv tells them apart.
 */
#include "sim/sim_sensor_hv.h"

#include <algorithm>
#include <utility>

#include "platform/endian.h"
#include "sim/sim_crc.h"
#include "sim/sim_mcu.h"
#include "sim/sim_package.h"

namespace diro::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The OTP layout fields of SimChipModel serve only the F family's recipes; the HV OTP is this
// file's own.
constexpr SimChipModel kHvModels[] = {
    {"NV7480", 0x220C, 108, 88, 24, 32, SimFrameLayout::RowMajor, 0, 2, 512, SimOtpLayout::Family32},
    {"NV7490", 0x220F, 80, 64, 16, 64, SimFrameLayout::ColumnMajor, 0, 2, 512, SimOtpLayout::H64},
};

constexpr std::uint16_t kTcode = 100;
// LevelAt multiplies this by kTcode, which gives 28.3 levels per DAC unit here and 32.6 for the
// other model.
constexpr double kFnHvPerTcode = 0.283; // signal change per DAC unit and tcode unit
constexpr double kHuHvPerTcode = 0.326;
constexpr std::uint16_t kBrokenLevel = 2000; // a broken pixel answers no DAC
constexpr std::uint16_t kRidgeDepth = 0x500;
constexpr std::size_t kDacHeader = 8;

std::uint8_t CheckOf(const Bytes& otp, std::size_t checkByte)
{
    Bytes covered;
    for (std::size_t i = 0; i < otp.size(); ++i)
        if (i != checkByte) covered.push_back(otp[i]);
    return SimCrc8(covered);
}

} // namespace

// The pointer leads into a static table, so it stays valid and the caller does not own it. An
// unknown chip ID gives nullptr.
const SimChipModel* SimHvChipModelFind(std::uint16_t chipId)
{
    for (const auto& m : kHvModels)
        if (m.chipId == chipId) return &m;
    return nullptr;
}

std::span<const SimChipModel> SimHvChipModels()
{
    return kHvModels;
}

bool SimIsHuHv(const SimChipModel& model)
{
    return model.otpSize == 64;
}

std::vector<std::uint8_t> SimHvOtp(const SimChipModel& model, bool damaged)
{
    Bytes otp(model.otpSize, 0);
    for (std::size_t i = 0; i < otp.size(); ++i)
        otp[i] = static_cast<std::uint8_t>(0x5A + i * 29);
    std::size_t checkByte = 25;
    if (!SimIsHuHv(model)) {
        otp[17] = 0x0A; // diff code 5: diff 10; both DACs below 256
        otp[22] = static_cast<std::uint8_t>(kSimHvOtpDacH);
        otp[31] = static_cast<std::uint8_t>(kSimHvOtpDacL);
        // This layout stores tcode - 1, so 99 stands for 100; the other one stores half of it, 50.
        otp[23] = kTcode - 1;
    } else {
        checkByte = 30;
        otp[17] = 0;    // the first DAC source is unused: the second holds DAC 0
        otp[23] = 0x8A; // HV OTP flag, diff code 5: diff 2
        otp[26] = static_cast<std::uint8_t>(kSimHvOtpDacH);
        otp[33] = static_cast<std::uint8_t>(kSimHvOtpDacL);
        otp[27] = kTcode / 2;
        otp[32] = 0x40;
        otp[40] = 0x80; // finger-detect offset 2, DACs 1 to 3 below 256
        for (std::size_t i = 0; i < 3; ++i) {
            // DACs 1 to 3 lie 2, 4 and 6 above DAC 0, so DAC 0 is the smallest and the one
            // ImageDac picks if the host sends all four unchanged.
            otp[41 + i] = static_cast<std::uint8_t>(kSimHvOtpDacL + 2 * (i + 1));
            otp[44 + i] = static_cast<std::uint8_t>(kSimHvOtpDacH + 2 * (i + 1));
        }
    }
    // The check covers all other bytes, so every field must be in place by now. The damage comes
    // after it, so that the check no longer fits.
    otp[checkByte] = CheckOf(otp, checkByte);
    if (damaged) otp[5] ^= 0x01;
    return otp;
}

SimSensorHv::SimSensorHv(const SimChipModel& model) : model_(model) {}

std::size_t SimSensorHv::DacCount() const
{
    return SimIsHuHv(model_) ? 4 : 1;
}

void SimSensorHv::SetOtp(std::vector<std::uint8_t> otp)
{
    std::lock_guard guard(lock_);
    otp_ = std::move(otp);
}

std::vector<std::uint8_t> SimSensorHv::Otp() const
{
    std::lock_guard guard(lock_);
    return otp_.empty() ? SimHvOtp(model_) : otp_;
}

bool SimSensorHv::TakeImageRequest(std::span<const std::uint8_t> payload)
{
    const bool hu = SimIsHuHv(model_);
    if (payload.size() != 2 + 2 * DacCount()) return false;
    // Bit 6 is ignored by the test but kept in request.mode: 0x41 passes as 0x01 and 0xC1 as 0x81.
    const std::uint8_t mode = payload[0] & ~0x40u;
    const std::uint8_t select = payload[1];
    if (mode != 0x01 && mode != 0x81) return false;
    if (select != (hu ? 3 : 6) && select != (hu ? 1 : 16)) return false;
    SimHvImageRequest request;
    request.mode = payload[0];
    request.select = select;
    for (std::size_t i = 0; i < DacCount(); ++i)
        request.dacs.push_back(platform::LoadLe16(payload.data() + 2 + 2 * i));
    std::lock_guard guard(lock_);
    image_ = std::move(request);
    return true;
}

SimHvImageRequest SimSensorHv::LastImageRequest() const
{
    std::lock_guard guard(lock_);
    return image_;
}

bool SimSensorHv::TakeFdtRequest(std::uint8_t cmd, std::span<const std::uint8_t> payload)
{
    const bool hu = SimIsHuHv(model_);
    const bool down = cmd == 0x32;
    if ((!down && cmd != 0x34) || payload.size() < 2 || payload[1] > 1) return false;
    const std::uint8_t code = hu ? (down ? 0x8C : 0x8E) : (down ? 0x0C : 0x0E);
    const std::size_t head = 2 + (hu ? kDacHeader : 0);
    // The size must match exactly: a head of 2 or 10 bytes, plus the model's base when the flag is
    // 1.
    if (payload[0] != code || payload.size() != head + (payload[1] ? model_.fdtBaseSize : 0)) return false;
    if (hu) {
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < 4; ++i)
            headerDacs_[i] = platform::LoadLe16(payload.data() + 2 + 2 * i);
    }
    return true;
}

bool SimSensorHv::TakeManualBase(std::span<const std::uint8_t> payload)
{
    const bool hu = SimIsHuHv(model_);
    const std::size_t head = 2 + (hu ? kDacHeader : 0);
    if (payload.size() < 2 || (payload[0] != 0x8D && payload[0] != 0x0D) || payload[1] != 1) return false;
    // The base may be left out, even though the flag has to be 1.
    if (payload.size() != head && payload.size() != head + model_.fdtBaseSize) return false;
    if (hu) {
        std::lock_guard guard(lock_);
        // Finger-detect and manual-base requests share headerDacs_, so LastHeaderDacs returns the
        // words of whichever came later.
        for (std::size_t i = 0; i < 4; ++i)
            headerDacs_[i] = platform::LoadLe16(payload.data() + 2 + 2 * i);
    }
    return true;
}

std::array<std::uint16_t, 4> SimSensorHv::LastHeaderDacs() const
{
    std::lock_guard guard(lock_);
    return headerDacs_;
}

void SimSensorHv::SetBrokenPixels(std::size_t count)
{
    std::lock_guard guard(lock_);
    broken_ = count;
}

std::uint16_t SimSensorHv::ImageDac() const
{
    std::lock_guard guard(lock_);
    // Until an image request has been taken, the level is that of the OTP's own DAC.
    if (image_.dacs.empty()) return kSimHvOtpDacH;
    return *std::min_element(image_.dacs.begin(), image_.dacs.end());
}

std::uint16_t SimSensorHv::LevelAt(std::uint16_t dac) const
{
    const double perDac = (SimIsHuHv(model_) ? kHuHvPerTcode : kFnHvPerTcode) * kTcode;
    // A DAC 10 units above kSimHvOtpDacH lowers the level by 283 or 326, depending on the model.
    // Working in double lets a DAC below it raise the level instead of wrapping.
    const double level = kSimHvLevelAtOtpDac - perDac * (static_cast<double>(dac) - kSimHvOtpDacH);
    return static_cast<std::uint16_t>(std::clamp(level, 0.0, 4095.0));
}

std::vector<std::uint16_t> SimSensorHv::Pixels(const SimGreyImage& image, bool finger,
                                               std::uint32_t sequence) const
{
    const std::size_t w = model_.width, h = model_.height;
    // ImageDac takes lock_ itself and the mutex is not recursive, so this call must stay outside
    // the locked block below.
    const std::uint16_t level = LevelAt(ImageDac());
    std::size_t broken = 0;
    {
        std::lock_guard guard(lock_);
        // Capped at the number of pixels inside the border, so that the writes at the end stay
        // within the frame.
        broken = std::min(broken_, (w - 2) * (h - 2));
    }
    const bool useImage = finger && image.width == model_.width && image.height == model_.height;
    std::vector<std::uint16_t> out(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // The added pattern runs from 0 to 7 and shifts with sequence, so successive frames
            // are not identical.
            int v = level + static_cast<int>((x * 3 + y * 5 + sequence) & 7);
            // White (255) leaves the level alone, black (0) takes off the full 0x500 = 1280, and
            // 128 takes off 127 * 1280 / 255 = 637.
            if (useImage) v -= (255 - image.pixels[y * w + x]) * kRidgeDepth / 255;
            out[y * w + x] = static_cast<std::uint16_t>(std::clamp(v, 0, 4095));
        }
    // The broken pixels lie inside a one-pixel border, row by row.
    for (std::size_t i = 0; i < broken; ++i)
        out[(1 + i / (w - 2)) * w + 1 + i % (w - 2)] = kBrokenLevel;
    return out;
}

std::vector<std::uint8_t> SimSensorHv::Frame(const SimChip& chip, const SimGreyImage& image, bool finger,
                                             std::uint32_t sequence) const
{
    return chip.PackFrame(Pixels(image, finger, sequence));
}

// The commands in which the HV sensor differs from the F family; the others go the common way.
bool SimMcu::HandleHv(std::uint8_t cmd, std::span<const std::uint8_t> payload)
{
    // True means the command was dealt with here, refused ones included: those only raise
    // badCommands and get no answer. hv_ must be set before this is called.
    switch (cmd) {
    case 0x20: // image: mode, row select, DAC words
        if (!hv_->TakeImageRequest(payload)) {
            ++counters_.badCommands;
            return true;
        }
        // Frame uses the DACs that TakeImageRequest has just stored, so the request must be taken
        // first. A refused request does not advance frameSequence_.
        Queue(SimPackageImage(0, hv_->Frame(chip_, image_, fingerDown_, frameSequence_++)), Kind::Frame);
        return true;
    case 0x32: // finger-detect down / up
    case 0x34:
        if (!hv_->TakeFdtRequest(cmd, payload)) {
            ++counters_.badCommands;
            return true;
        }
        armed_ = cmd;
        FireFingerDetect();
        return true;
    case 0x36: // manual base
        if (!hv_->TakeManualBase(payload)) {
            ++counters_.badCommands;
            return true;
        }
        // The answer carries the chip's base for the present finger state, not the base the host
        // sent.
        Queue(SimPackageFingerDetect(0x36, 0, 0, chip_.FdtBase(fingerDown_)), Kind::Reply);
        return true;
    case 0xA6: // OTP
        Reply(cmd, hv_->Otp());
        return true;
    default:
        return false;
    }
}

} // namespace diro::sim
