/*
 * Plays the MCU's application and loader: Command answers the firmware's own commands, and Reset
 * switches to an application that the check accepted. An update goes in a fixed order: the erase
 * enters the loader, pieces fill body_, the check compares its length and CRC, and a reset starts
 * it. On SPI, ExecuteSequence passes written packages to the base class, while the callbacks set
 * in the constructor stage a package that the host's reads then consume. The command state lives
 * under stateLock_, the SPI side under spiLock_.
 */
#include "sim/sim_stm32.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/endian.h"
#include "sim/sim_crc.h"
#include "sim/sim_firmware.h"
#include "sim/sim_package.h"

namespace diro::sim {
namespace {

constexpr std::size_t kPieceHead = 8;
constexpr std::size_t kPieceMax = 1024;
constexpr std::size_t kCheckSize = 12;
constexpr std::size_t kBodyMax = 0x40000; // the application area

} // namespace

SimStm32::SimStm32(SimStm32Config config)
    : SimSpbMcu(config.appVersion, config.iapVersion, config.inIap, 0) // the reset line is active low
{
    // Called from the constructor body, when the base and the members exist, because the callbacks
    // use spiLock_, offered_ and readAt_.
    Start(
        std::move(config.mcu),
        [this](std::span<const std::uint8_t> package) {
            std::lock_guard guard(spiLock_);
            offered_.assign(package.begin(), package.end());
            readAt_ = 0;
        },
        [this] {
            std::lock_guard guard(spiLock_);
            // Bytes left unread make the package unanswered: if the handler reads only the 4-byte
            // header of a 14-byte package, readAt_ is 4 and the count goes up.
            if (readAt_ < offered_.size()) ++unanswered_;
            offered_.clear();
            readAt_ = 0;
        });
}

SimStm32::~SimStm32()
{
    // Must run while the members still exist, since the callbacks hold this object and touch them.
    Stop();
}

// ---------------------------------------------------------------------------------------------
// Commands

SimMcuAnswer SimStm32::Command(std::uint8_t cmd, std::span<const std::uint8_t> payload)
{
    switch (cmd) {
    case 0xA8:
        return VersionAnswer();
    case 0xA4:
        ++erases_;
        inIap_ = true;
        appVersion_.clear();
        return Answer({0, 0});
    case 0xA2: // an MCU reset starts what was accepted; the common handling answers it
        if (payload.size() >= 2 && payload[0] == 0x02 && payload[1] == 0x64) Reset();
        return {};
    case 0x60:
        sleeps_.emplace_back(payload.begin(), payload.end());
        return {true, true, std::nullopt};
    case 0xF0: {
        if (payload.size() < kPieceHead) return Answer({1});
        const std::uint32_t offset = platform::LoadLe32(payload.data());
        const std::uint32_t length = platform::LoadLe32(payload.data() + 4);
        // Pieces may overwrite or extend the body but leave no gap, so an offset beyond its
        // present end is refused. That last test also catches a 32-bit sum that wraps: 0xFFFFFFFF
        // + 1 gives 0, which passes the kBodyMax test.
        if (!inIap_ || length > kPieceMax || payload.size() != kPieceHead + length ||
            offset + length > kBodyMax || offset > body_.size())
            return Answer({1});
        // A piece sent again (after a lost answer) overwrites what it wrote before.
        if (body_.size() < offset + length) body_.resize(offset + length);
        // With 1,024 bytes at offset 0 and 500 at offset 1,024 the body is 1,524 long; sending the
        // first piece again keeps that length.
        std::copy(payload.begin() + kPieceHead, payload.end(), body_.begin() + offset);
        pieces_.push_back({offset, length});
        return Answer({0});
    }
    case 0xF4: {
        checks_.emplace_back(payload.begin(), payload.end());
        std::vector<std::uint8_t> accepted(4, 0);
        if (!refuseCheck_ && inIap_ && payload.size() == kCheckSize &&
            platform::LoadLe32(payload.data()) == 0 &&
            platform::LoadLe32(payload.data() + 4) == body_.size() &&
            platform::LoadLe32(payload.data() + 8) == SimCrc32(body_)) {
            // The low byte of a little-endian u32, so the answer reads as 1. Nothing starts yet:
            // the name waits in acceptedApp_ for Reset.
            accepted[0] = 1;
            const std::string name = BodyName(body_);
            // An application the MCU does not recognise still runs, under a name of its own.
            acceptedApp_ = name.empty() ? "NV7420_ST411SEC_APP_UNKNOWN" : name;
        }
        return Answer(std::move(accepted));
    }
    default:
        return {};
    }
}

void SimStm32::Reset()
{
    silentVersions_ = 0;
    // With nothing accepted, mode and version stay as they are: a reset right after an erase still
    // finds the loader running.
    if (!acceptedApp_.empty()) {
        appVersion_ = acceptedApp_;
        inIap_ = false;
    }
    // Both go whether or not the body was accepted, so the next body has to begin at offset 0
    // again.
    acceptedApp_.clear();
    body_.clear();
}

// ---------------------------------------------------------------------------------------------
// SPI and GPIO

NTSTATUS SimStm32::ExecuteSequence(std::span<platform::SpbTransfer> transfers)
{
    std::vector<std::uint8_t> package;
    {
        std::lock_guard guard(spiLock_);
        SimSpiSequence record;
        record.atMs = platform::ClockNowMs();
        if (transfers.size() == 1 && transfers[0].Read) {
            auto& buffer = transfers[0].Buffer;
            record.readLength = buffer.size();
            std::fill(buffer.begin(), buffer.end(), 0);
            const std::size_t header = readAt_;
            const std::size_t count =
                readAt_ < offered_.size() ? std::min(buffer.size(), offered_.size() - readAt_) : 0;
            std::copy_n(offered_.begin() + static_cast<std::ptrdiff_t>(readAt_), count, buffer.begin());
            // Advances by the whole transfer, not by the bytes copied. Reading 16 bytes of a
            // 14-byte package gives 14 and two zeros, and the package counts as read to its end.
            readAt_ += buffer.size();
            // Only a read from position 0 that covers all 4 header bytes is spoiled; a shorter one
            // leaves the request pending. Flipping one bit guarantees a changed byte.
            if (header == 0 && damageHeader_ && buffer.size() >= 4) {
                buffer[3] ^= 0x01;
                damageHeader_ = false;
            }
        } else if (transfers.size() == 1) {
            package.assign(transfers[0].Buffer.begin(), transfers[0].Buffer.end());
            record.written = package;
        }
        sequences_.Add(std::move(record));
    }
    // Runs after spiLock_ is released, because the package callbacks take that lock themselves.
    // For a read the package is empty.
    return Deliver(package);
}

// ---------------------------------------------------------------------------------------------
// Controls and observation

void SimStm32::DamageNextHeader()
{
    std::lock_guard guard(spiLock_);
    damageHeader_ = true;
}

std::vector<SimStm32Piece> SimStm32::Pieces() const
{
    std::lock_guard guard(stateLock_);
    return pieces_;
}

std::vector<std::vector<std::uint8_t>> SimStm32::Checks() const
{
    std::lock_guard guard(stateLock_);
    return checks_;
}

std::vector<std::vector<std::uint8_t>> SimStm32::Sleeps() const
{
    std::lock_guard guard(stateLock_);
    return sleeps_;
}

} // namespace diro::sim
