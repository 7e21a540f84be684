/*
 * Plays a sensor chip on an SPI bus with its reset and interrupt lines. Bus sequences select
 * registers, write them or send commands; register writes and commands change the chip state, take
 * frames and arm finger detection. Events set bits in the status register and count up pending_,
 * which a separate thread works off by calling the host's handler. One lock guards all of this
 * state and is released while the handler runs, so the handler can use the bus itself.
 */
#include "sim/sim_spi_sensor.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/endian.h"

namespace diro::sim {
namespace {

constexpr std::uint8_t kCmdAddress = 0xF0;
constexpr std::uint8_t kCmdRead = 0xF1;
constexpr std::uint8_t kCmdIdle = 0xC0;
constexpr std::uint8_t kCmdFdt = 0xC1;
constexpr std::uint8_t kCmdManual = 0xA1;
constexpr std::uint8_t kCmdImage = 0xC2;
constexpr std::uint8_t kCmdSleep = 0xC8;

constexpr std::uint16_t kRegTouch = 0x00C8;
constexpr std::uint16_t kRegFdtBase = 0x00A2;
constexpr std::uint16_t kRegFdtMode = 0x0080; // bit 1: finger-up detection
constexpr std::uint16_t kRegFrameTrigger = 0x0054;
constexpr std::uint16_t kFrameTriggerOne = 0x0110;
constexpr std::uint16_t kRegOtpControl = 0x0102;
constexpr std::uint16_t kRegOtpAddress = 0x0104;
constexpr std::uint16_t kRegOtpData = 0x0106;
constexpr std::uint16_t kOtpLatchBank = 0x0021;
constexpr std::uint16_t kOtpLatchIndex = 0x0022;

constexpr ULONG kResetPin = 0x1;

// An unknown id falls back to the default configuration's chip, whose id must therefore name a
// known model: that lookup is dereferenced unchecked.
const SimChipModel& ModelOf(std::uint16_t chipId, bool* ok)
{
    const SimChipModel* model = SimChipModelFind(chipId);
    *ok = model != nullptr;
    return model != nullptr ? *model : *SimChipModelFind(SimSpiSensorConfig{}.chipId);
}

} // namespace

SimSpiSensor::SimSpiSensor(SimSpiSensorConfig config)
    : chip_(ModelOf(config.chipId, &configOk_), config.chipRevision),
      image_(SimImageSynthetic(chip_.model().width, chip_.model().height))
{
    // The thread starts in the body, when the members it waits on are all constructed.
    interrupts_ = std::thread([this] { InterruptLoop(); });
}

SimSpiSensor::~SimSpiSensor()
{
    {
        std::lock_guard guard(lock_);
        // Set under the lock, so the loop cannot miss it between testing its condition and going
        // to sleep. Interrupts still pending are dropped.
        stop_ = true;
    }
    changed_.notify_all();
    interrupts_.join();
}

// --- the bus ------------------------------------------------------------------------------------

NTSTATUS SimSpiSensor::ExecuteSequence(std::span<platform::SpbTransfer> transfers)
{
    std::lock_guard guard(lock_);
    SimSpiSequence record;
    record.atMs = GetTickCount64();
    // Lasts for one sequence, so F1 must come in the same sequence as its read; without it the
    // read returns zeros. The selected address, by contrast, carries over to later sequences.
    bool readSelected = false;
    for (platform::SpbTransfer& transfer : transfers) {
        const std::span<BYTE> bytes = transfer.Buffer;
        if (transfer.Read) {
            // With several reads in one sequence the lengths add up, while the address logged is
            // that of the last one.
            record.readLength += bytes.size();
            record.readAddress = address_;
            const std::vector<std::uint8_t> data =
                readSelected ? Read(address_, bytes.size()) : std::vector<std::uint8_t>(bytes.size(), 0);
            std::copy(data.begin(), data.end(), bytes.begin());
            continue;
        }
        record.written.insert(record.written.end(), bytes.begin(), bytes.end());
        if (bytes.size() == 1 && bytes[0] == kCmdRead) {
            readSelected = true;
        } else if (bytes.size() == 1) {
            Command(bytes[0]);
        } else if (bytes.size() >= 3 && bytes[0] == kCmdAddress) {
            address_ = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
            // For example, F0 00 54 00 01 01 10 writes 0x0110 to register 0x0054. Other lengths
            // from three bytes up just select the address.
            if (bytes.size() == 7 && bytes[3] == 0x00 && bytes[4] == 0x01) {
                if (refusedRegister_ == address_) {
                    // The refused sequence is still logged, its address stays selected, and its
                    // remaining transfers do not run.
                    sequences_.Add(std::move(record));
                    return STATUS_IO_DEVICE_ERROR;
                }
                WriteWord(address_, static_cast<std::uint16_t>(bytes[5] << 8 | bytes[6]));
            }
        }
    }
    sequences_.Add(std::move(record));
    return STATUS_SUCCESS;
}

std::vector<std::uint8_t> SimSpiSensor::Read(std::uint16_t address, std::size_t length) const
{
    if (address != kSimSpiRegImage) return chip_.ReadRegisters(address, length);
    std::vector<std::uint8_t> data(length, 0);
    // A read longer than the frame is padded with zeros, and before the first frame it is all
    // zeros.
    std::copy_n(frame_.begin(), std::min(length, frame_.size()), data.begin());
    return data;
}

void SimSpiSensor::WriteWord(std::uint16_t reg, std::uint16_t value)
{
    std::uint8_t bytes[2];
    // The register store is given words low byte first, although the bus carries them high byte
    // first.
    platform::StoreLe16(bytes, value);
    chip_.WriteRegisters(reg, bytes);
    const SimChipModel& model = chip_.model();
    if (reg == kSimSpiRegIrqClear) {
        // Each set bit of the value clears the same status bit: status 0x000A with 0x0008 written
        // leaves 0x0002.
        const std::uint16_t left = static_cast<std::uint16_t>(chip_.Register(kSimSpiRegIrqStatus) & ~value);
        platform::StoreLe16(bytes, left);
        chip_.WriteRegisters(kSimSpiRegIrqStatus, bytes);
    } else if (reg == kRegOtpControl) {
        const std::vector<std::uint8_t> otp = sensor_.Otp(chip_);
        // Starts from the present data word, so a control value that selects nothing leaves it
        // unchanged.
        std::uint16_t word = chip_.Register(kRegOtpData);
        if (model.otp == SimOtpLayout::H64) {
            // Bit 0 reads the word of the byte pair that bits 7 and up address.
            const std::size_t even = static_cast<std::size_t>(value >> 7) & ~std::size_t{1};
            // For 0x0101, the shift gives 2, so the word holds bytes 2 and 3, the lower one in the
            // low byte.
            if ((value & 1) != 0 && even + 1 < otp.size())
                word = static_cast<std::uint16_t>(otp[even] | otp[even + 1] << 8);
        } else if (value == kOtpLatchBank) {
            // The bank must be latched before the index, since both pass through the same address
            // register. With bank 1 latched and 0x0200 then in that register, the index step reads
            // byte 1 * 4 + 2 = 6; past the end it reads 0.
            otpBank_ = chip_.Register(kRegOtpAddress);
        } else if (value == kOtpLatchIndex) {
            const std::size_t at = std::size_t{otpBank_} * 4 + (chip_.Register(kRegOtpAddress) >> 8);
            word = at < otp.size() ? otp[at] : 0;
        }
        platform::StoreLe16(bytes, word);
        chip_.WriteRegisters(kRegOtpData, bytes);
    } else if (reg == kRegFrameTrigger && value == kFrameTriggerOne && imageMode_) {
        // Outside image mode the trigger is stored but takes no frame. A silenced frame still
        // replaces the last one and counts; just its interrupt is left out.
        frame_ = chip_.Frame(image_, finger_, frameSequence_++);
        ++frames_;
        if (!silentFrames_) Raise(kSimSpiIrqImage);
    }
}

void SimSpiSensor::Command(std::uint8_t command)
{
    switch (command) {
    case kCmdIdle:
    case kCmdSleep:
        armed_ = 0;
        imageMode_ = false;
        break;
    case kCmdFdt:
        imageMode_ = false;
        // The direction is sampled here, so a later change of the mode register has no effect
        // until the next C1.
        armed_ = (chip_.Register(kRegFdtMode) & 0x2) != 0 ? 2 : 1;
        // A finger already in the matching state is reported at once, without waiting for a
        // change.
        FireFingerDetect();
        break;
    case kCmdManual: {
        const std::vector<std::uint8_t> base = chip_.FdtBase(finger_);
        // The measured base is left in the registers for the host to read; no interrupt announces
        // it.
        chip_.WriteRegisters(kRegFdtBase, base);
        armed_ = 0;
        break;
    }
    case kCmdImage:
        armed_ = 0;
        imageMode_ = true;
        break;
    default:
        break;
    }
}

void SimSpiSensor::FireFingerDetect()
{
    const bool down = armed_ == 1 && finger_;
    const bool up = armed_ == 2 && !finger_;
    if (!down && !up) return;
    const SimChipModel& model = chip_.model();
    std::uint8_t bytes[2];
    platform::StoreLe16(bytes, chip_.TouchMask(finger_));
    chip_.WriteRegisters(kRegTouch, bytes);
    chip_.WriteRegisters(kRegFdtBase, chip_.FdtBase(finger_));
    // Detection is one-shot: the host must send C1 again before another finger event is reported.
    armed_ = 0;
    Raise(down ? model.downInterrupt : model.upInterrupt);
}

void SimSpiSensor::Raise(std::uint16_t status)
{
    std::uint8_t bytes[2];
    // Bits accumulate until the host clears them, but pending_ counts every raise, so the handler
    // runs once for each even when their bits merge.
    platform::StoreLe16(bytes, static_cast<std::uint16_t>(chip_.Register(kSimSpiRegIrqStatus) | status));
    chip_.WriteRegisters(kSimSpiRegIrqStatus, bytes);
    ++pending_;
    changed_.notify_all();
}

NTSTATUS SimSpiSensor::GpioRead(ULONG* pins)
{
    std::lock_guard guard(lock_);
    *pins = pins_;
    return STATUS_SUCCESS;
}

NTSTATUS SimSpiSensor::GpioWrite(ULONG pins, ULONG mask)
{
    std::lock_guard guard(lock_);
    // Pins outside the mask keep their level.
    const ULONG next = (pins_ & ~mask) | (pins & mask);
    // The chip restarts when its reset line falls.
    if ((pins_ & kResetPin) != 0 && (next & kResetPin) == 0) {
        // pins_ starts at 0, so first raising the line is no restart. A restart drops the frame
        // and pending interrupts, but the finger, the selected address, the frame sequence and the
        // test controls stay as they were.
        chip_.Reset();
        armed_ = 0;
        imageMode_ = false;
        frame_.clear();
        pending_ = 0;
        ++resets_;
    }
    pins_ = next;
    return STATUS_SUCCESS;
}

// --- the interrupt line -------------------------------------------------------------------------

void SimSpiSensor::SetInterruptHandler(std::function<void()> handler)
{
    // The wait below releases this lock, so a running handler can finish its bus calls. The caller
    // must not hold a lock that the handler needs.
    std::unique_lock guard(lock_);
    // A handler being replaced is not running once this returns (unless it replaces itself).
    if (std::this_thread::get_id() != interrupts_.get_id())
        changed_.wait(guard, [this] { return !inHandler_; });
    handler_ = std::move(handler);
    // Interrupts raised while no handler was set are still pending, and this wakes the loop to
    // deliver them.
    changed_.notify_all();
}

void SimSpiSensor::InterruptLoop()
{
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return stop_ || (pending_ != 0 && handler_); });
        if (stop_) return;
        // Taken off before the call, so an interrupt raised while the handler runs gets a call of
        // its own.
        --pending_;
        // Calling a copy keeps the function alive if the handler replaces itself.
        std::function<void()> handler = handler_;
        inHandler_ = true;
        // The handler's bus and GPIO calls take this same non-recursive lock, so holding it here
        // would deadlock.
        guard.unlock();
        handler();
        guard.lock();
        inHandler_ = false;
        ++handled_;
        changed_.notify_all();
    }
}

// --- controls and observation -------------------------------------------------------------------

void SimSpiSensor::FingerDown()
{
    std::lock_guard guard(lock_);
    finger_ = true;
    FireFingerDetect();
}

void SimSpiSensor::FingerUp()
{
    std::lock_guard guard(lock_);
    finger_ = false;
    FireFingerDetect();
}

void SimSpiSensor::RaiseInterrupt(std::uint16_t status)
{
    std::lock_guard guard(lock_);
    // Armed finger detection stays armed, and the touch and base registers are not updated.
    Raise(status);
}

void SimSpiSensor::SilenceFrames(bool silent)
{
    std::lock_guard guard(lock_);
    silentFrames_ = silent;
}

void SimSpiSensor::RefuseWritesTo(std::uint16_t reg)
{
    std::lock_guard guard(lock_);
    refusedRegister_ = reg;
}

std::vector<SimSpiSequence> SimSpiSensor::SpiSequences() const
{
    std::lock_guard guard(lock_);
    return sequences_.All();
}

std::uint16_t SimSpiSensor::ChipRegister(std::uint16_t reg) const
{
    std::lock_guard guard(lock_);
    return chip_.Register(reg);
}

int SimSpiSensor::ArmedFingerDetect() const
{
    std::lock_guard guard(lock_);
    return armed_;
}

std::size_t SimSpiSensor::Resets() const
{
    std::lock_guard guard(lock_);
    return resets_;
}

std::size_t SimSpiSensor::Frames() const
{
    std::lock_guard guard(lock_);
    return frames_;
}

std::size_t SimSpiSensor::InterruptsHandled() const
{
    std::lock_guard guard(lock_);
    // Counted after the handler returns, so a call still running is not included.
    return handled_;
}

} // namespace diro::sim
