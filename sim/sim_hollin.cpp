/*
 * Answers this MCU family's commands and plays its SPI register side on top of SimSpbMcu. A host
 * write enters through ExecuteSequence, which picks out a package and passes it to Deliver;
 * Command answers the commands under stateLock_. In the other direction, the hooks given to Start
 * put a package in offered_ and later clear it, and Read serves it in between. Key items and
 * firmware build up piece by piece in itemWrite_ and blobs_. Firmware takes effect at Reset, and
 * an application must first pass CheckFirmware. Where both locks are needed, spiLock_ is taken
 * before stateLock_.
 */
#include "sim/sim_hollin.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/registry.h"
#include "sim/sim_crc.h"
#include "sim/sim_firmware.h"
#include "sim/sim_test_settings.h"

namespace diro::sim {
namespace {

constexpr std::uint8_t kSpiWrite = 0xF0;
constexpr std::uint8_t kSpiRead = 0xF1;
constexpr std::uint8_t kSpiWake = 0xE5;
// The write byte, a two-byte address and a two-byte length, both big-endian.
constexpr std::size_t kSpiFrameHead = 5;
constexpr std::size_t kItemHead = 8;
constexpr std::size_t kPiece = 256;
// The eight guard bytes and the two zero bytes in front of the items.
constexpr std::size_t kGuardPrefix = 10;
constexpr std::size_t kBlobHead = 12;
constexpr std::uint32_t kAreaIap = 0;
constexpr std::uint32_t kAreaApp = 2;

// The body of a well-formed blob (its two CRCs and its length right); empty otherwise.
std::span<const std::uint8_t> BlobBody(const std::vector<std::uint8_t>& blob)
{
    // The two CRCs and the length lie in the first 12 bytes, so this test has to come before any
    // load.
    if (blob.size() < kBlobHead) return {};
    const std::uint32_t length = platform::LoadLe32(blob.data() + 4);
    // The length must match exactly, so a blob still missing pieces fails here: a 100-byte body
    // needs a blob of 112 bytes.
    if (blob.size() != kBlobHead + length) return {};
    const std::span<const std::uint8_t> all(blob);
    // This CRC covers the length and the body's CRC, bytes 4 to 11.
    if (SimCrc32(all.subspan(4, 8)) != platform::LoadLe32(blob.data())) return {};
    const auto body = all.subspan(kBlobHead);
    if (SimCrc32(body) != platform::LoadLe32(blob.data() + 8)) return {};
    // The span points into the caller's blob and is valid only while that is unchanged. A
    // well-formed blob of length 0 also gives an empty span, so callers treat it like a malformed
    // one.
    return body;
}

std::vector<std::uint8_t> Status(std::uint8_t status)
{
    return {status};
}

} // namespace

// Stores the same eight bytes a default SimHollinConfig expects, so item writes that begin with
// them pass the guard test in WriteItems. An MCU configured with another writeGuard answers them
// with kSimHollinBadGuard.
bool SimHollinWriteTestGuard()
{
    return platform::RegistrySetForTest(
        kSimSecretsKey, kSimHollinWriteGuardName, REG_BINARY,
        std::vector<std::uint8_t>(kSimHollinTestWriteGuard.begin(), kSimHollinTestWriteGuard.end()));
}

// The base copies its values out of config before config_ takes the rest by move, and keys_ is
// built from config_, so config_ must stay declared ahead of keys_.
SimHollin::SimHollin(SimHollinConfig config)
    : SimSpbMcu(config.appVersion, config.iapVersion, config.inIap, 1), // the reset line is active high
      config_(std::move(config)),
      keys_(config_.mcu.keyStore ? config_.mcu.keyStore : std::make_shared<SimKeyStore>())
{
    // The common MCU gets the same store as keys_, also when the config named none and one was
    // made here. Otherwise ReadItem and WriteItems would work on another key than the secure
    // channel.
    SimMcuConfig mcu = config_.mcu;
    mcu.keyStore = keys_;
    Start(
        std::move(mcu),
        [this](std::span<const std::uint8_t> package) {
            // The hooks run without spiLock_ held and take it themselves, so nothing may call them
            // while holding it.
            std::lock_guard guard(spiLock_);
            offered_.assign(package.begin(), package.end());
            bodyRead_ = false;
        },
        [this] {
            std::lock_guard guard(spiLock_);
            // Reading the header alone is not enough: without a body read in the right window the
            // package counts as unanswered.
            if (!bodyRead_) ++unanswered_;
            offered_.clear();
        });
}

SimHollin::~SimHollin()
{
    // The hooks use this object's members, so the simulator is stopped before those are destroyed.
    Stop();
}

// ---------------------------------------------------------------------------------------------
// Commands

SimMcuAnswer SimHollin::Command(std::uint8_t cmd, std::span<const std::uint8_t> payload)
{
    switch (cmd) {
    case 0xA8:
        return VersionAnswer();
    case 0xA4:
        ++erases_;
        // The erase is counted and answered in either case. The blobs written so far stay until
        // the next reset.
        if (!ignoreErase_) {
            inIap_ = true;
            appVersion_.clear();
        }
        return Answer({0, 0});
    case 0xA2: // an MCU reset starts what was written; the common handling answers it
        // Other 0xA2 payloads change nothing here. The empty answer leaves the reply to the common
        // handling, as it does for commands this switch does not know.
        if (payload.size() >= 2 && payload[0] == 0x02 && payload[1] == 0x64) Reset();
        return {};
    case 0x60: // the sleep command on SPI: packages are ignored until the wake byte
        asleep_ = true;
        return {};
    case 0xE4:
        return ReadItem(payload);
    case 0xE0:
        return WriteItems(payload);
    case 0xF0:
        return WriteFirmware(payload);
    case 0xF4:
        return CheckFirmware(payload);
    default:
        return {};
    }
}

SimMcuAnswer SimHollin::ReadItem(std::span<const std::uint8_t> payload)
{
    // Scripted answers go out first, in the order they were queued and whatever the request holds,
    // even one too short to be valid.
    if (!itemAnswers_.empty()) {
        std::vector<std::uint8_t> scripted = std::move(itemAnswers_.front());
        itemAnswers_.pop_front();
        return Answer(std::move(scripted));
    }
    // The request is two u32 values and an item head, 16 bytes in all; the item type is the head's
    // first u32.
    if (payload.size() < 8 + kItemHead) return Answer(Status(SimKeyStore::kBadItems));
    const std::uint32_t asked = platform::LoadLe32(payload.data());
    const std::uint32_t offset = platform::LoadLe32(payload.data() + 4);
    const std::uint32_t type = platform::LoadLe32(payload.data() + 8);
    std::vector<std::uint8_t> item = keys_->Item(type); // head and body; empty when none
    // A test's own item hides the store's item of the same type. Its head is only zero filler to
    // give both sources one layout, since the answer's head is built anew below.
    if (const auto own = items_.find(type); own != items_.end()) {
        item.assign(kItemHead, 0);
        item.insert(item.end(), own->second.begin(), own->second.end());
    }
    if (item.empty()) return Answer(Status(SimKeyStore::kNoItem));
    const std::size_t body = item.size() - kItemHead;
    // An offset equal to the body length is allowed and gives an empty piece. With a 300-byte body
    // and 256 bytes asked, offset 0 gives 256 bytes, offset 256 gives 44, offset 300 gives none
    // and offset 301 is refused.
    if (offset > body) return Answer(Status(kSimHollinBadPiece));
    const std::size_t length = std::min<std::size_t>(asked, body - offset);
    // The vector starts zeroed, so the status byte in front of the head stays 0.
    std::vector<std::uint8_t> answer(1 + kItemHead + length);
    platform::StoreLe32(answer.data() + 1, type);
    platform::StoreLe32(answer.data() + 5, static_cast<std::uint32_t>(length));
    std::memcpy(answer.data() + 1 + kItemHead, item.data() + kItemHead + offset, length);
    return Answer(std::move(answer));
}

SimMcuAnswer SimHollin::WriteItems(std::span<const std::uint8_t> payload)
{
    if (payload.size() < 12) return Answer(Status(kSimHollinBadPiece));
    const std::uint32_t total = platform::LoadLe32(payload.data());
    const std::uint32_t length = platform::LoadLe32(payload.data() + 4);
    const std::uint32_t offset = platform::LoadLe32(payload.data() + 8);
    // Offset 0 starts a new write and drops whatever an unfinished one had gathered.
    if (offset == 0) {
        itemWrite_.clear();
        itemWriteTotal_ = total;
    }
    // Pieces come in order, each of at most 256 bytes, all of one write.
    if (length > kPiece || payload.size() != 12 + length || total != itemWriteTotal_ ||
        offset != itemWrite_.size() || offset + length > total) {
        // One bad piece ends the whole write: with the buffer empty again, a piece at a later
        // offset no longer fits and the host has to restart at offset 0.
        itemWrite_.clear();
        return Answer(Status(kSimHollinBadPiece));
    }
    itemWrite_.insert(itemWrite_.end(), payload.begin() + 12, payload.end());
    // A piece that does not complete the buffer is acknowledged at once. For a total of 300, the
    // piece of 256 at offset 0 ends here and the 44 bytes at offset 256 go on to the guard test.
    if (itemWrite_.size() < total) return Answer(Status(SimKeyStore::kOk));
    // Kept before the guard is tested, so tests can also look at a write that is refused.
    lastItemWrite_ = itemWrite_;
    std::uint8_t status = SimKeyStore::kOk;
    // The length test must come first: it keeps the guard comparison and bytes 8 and 9 inside the
    // buffer.
    if (total < kGuardPrefix ||
        !std::equal(config_.writeGuard.begin(), config_.writeGuard.end(), itemWrite_.begin()) ||
        itemWrite_[8] != 0 || itemWrite_[9] != 0)
        status = kSimHollinBadGuard;
    else
        status = keys_->Write(std::span(itemWrite_).subspan(kGuardPrefix));
    // A new key replaces every item.
    if (status == SimKeyStore::kOk) items_.clear();
    // clear() alone would leave the key bytes in the vector's storage.
    platform::SecureZero(itemWrite_.data(), itemWrite_.size());
    itemWrite_.clear();
    return Answer(Status(status));
}

SimMcuAnswer SimHollin::WriteFirmware(std::span<const std::uint8_t> payload)
{
    // In these answers status 1 means refused and 0 taken.
    if (payload.size() < 12) return Answer(Status(1));
    const std::uint32_t offset = platform::LoadLe32(payload.data());
    const std::uint32_t length = platform::LoadLe32(payload.data() + 4);
    const std::uint32_t area = platform::LoadLe32(payload.data() + 8);
    std::vector<std::uint8_t>& blob = blobs_[area];
    // Offset 0 restarts the blob of this area; the other area keeps its own.
    if (offset == 0) blob.clear();
    // Pieces must follow one another without a gap, at 0, 256, 512 and so on for full ones. Unlike
    // in WriteItems, a refused piece leaves the bytes gathered so far, so the host can go on from
    // the same offset.
    if (length > kPiece || payload.size() != 12 + length || offset != blob.size() ||
        (area != kAreaIap && area != kAreaApp))
        return Answer(Status(1));
    blob.insert(blob.end(), payload.begin() + 12, payload.end());
    // No piece is marked as the last; whether the blob is complete shows only when BlobBody
    // compares its length.
    return Answer(Status(0));
}

// Compares the HMAC of the whole application blob, head included, with the 32 bytes sent. Refused
// checks are counted too and answered with four zero bytes.
SimMcuAnswer SimHollin::CheckFirmware(std::span<const std::uint8_t> payload)
{
    ++checks_;
    std::vector<std::uint8_t> accepted(4, 0);
    const std::vector<std::uint8_t>& blob = blobs_[kAreaApp];
    std::vector<std::uint8_t> checkKey =
        config_.firmwareCheckKey
            ? config_.firmwareCheckKey()
            : SimFirmwareCheckKey(keys_->Key(), SimTestFirmwareSecrets().firmwareKeyMessage);
    if (!refuseCheck_ && payload.size() == 32 && checkKey.size() == 32 && !BlobBody(blob).empty()) {
        const auto mac = SimHmacSha256(checkKey, blob);
        if (std::equal(mac.begin(), mac.end(), payload.begin())) {
            // Setting the first byte makes the answer a little-endian u32 of 1.
            accepted[0] = 1;
            // A copy is kept, so pieces written after the check do not alter what the next reset
            // starts.
            acceptedBlob_ = blob;
            acceptedApp_ = Recognise(blob);
        }
    }
    platform::SecureZero(checkKey.data(), checkKey.size());
    return Answer(std::move(accepted));
}

std::string SimHollin::Recognise(const std::vector<std::uint8_t>& blob) const
{
    // A malformed blob reaches BodyName as an empty body.
    return BodyName(BlobBody(blob));
}

void SimHollin::Reset()
{
    silentVersions_ = 0;
    asleep_ = false;
    // A loader is taken straight from its written blob, without a 0xF4 check. When no name comes
    // out, the present loader version stays.
    const std::string iap = Recognise(blobs_[kAreaIap]);
    if (!iap.empty()) iapVersion_ = iap;
    // Without an accepted application the running state stays as it is, so an erased MCU comes
    // back in its loader.
    if (!acceptedBlob_.empty()) {
        // An application the MCU does not recognise still runs, under a name of its own.
        appVersion_ = acceptedApp_.empty() ? "TARSEL_QP540SEC_APP_UNKNOWN" : acceptedApp_;
        inIap_ = false;
    }
    acceptedBlob_.clear();
    acceptedApp_.clear();
    // Cleared last, because the loader's blob is still read above.
    blobs_.clear();
}

// ---------------------------------------------------------------------------------------------
// SPI and GPIO

std::vector<std::uint8_t> SimHollin::Read(std::uint16_t address, std::size_t length)
{
    // The host gets exactly the length it asked for; whatever is not filled below reads as zero.
    std::vector<std::uint8_t> out(length, 0);
    if (address == kSimHollinCpuVersionAddress) {
        // High byte first: 0x0540 is read as 05 40. This works without a package on offer.
        if (length >= 2) {
            out[0] = static_cast<std::uint8_t>(config_.cpuVersion >> 8);
            out[1] = static_cast<std::uint8_t>(config_.cpuVersion & 0xFF);
        }
        return out;
    }
    if (offered_.size() < 4) return out;
    if (address == kSimHollinHeaderAddress) {
        std::copy_n(offered_.begin(), std::min<std::size_t>(4, length), out.begin());
        if (headerFault_ == SimHollinHeaderFault::Sum && length >= 4) out[3] ^= 0x01;
        if (headerFault_ == SimHollinHeaderFault::Type) {
            // The high half of the first byte becomes 3 and the sum is made to match, so 0xA0
            // turns into 0x30 and only the type is wrong.
            out[0] = static_cast<std::uint8_t>(0x30 | (out[0] & 0x0F));
            out[3] = static_cast<std::uint8_t>(out[0] + out[1] + out[2]);
        }
        // One header read uses the fault up. offered_ itself was not touched, so reading again
        // gives the undamaged header.
        headerFault_ = SimHollinHeaderFault::None;
        return out;
    }
    // Bit 1 of the header's first byte decides which of the two windows holds the body.
    const std::uint16_t window = (offered_[0] & 0x02) ? kSimHollinClearBodyAddress : kSimHollinBodyAddress;
    if (address != window) {
        // The host sees zeros, and since bodyRead_ stays false the package is still unread.
        ++wrongWindow_;
        return out;
    }
    const std::size_t body = offered_.size() - 4;
    std::copy_n(offered_.begin() + 4, std::min(body, length), out.begin());
    bodyRead_ = true;
    return out;
}

NTSTATUS SimHollin::ExecuteSequence(std::span<platform::SpbTransfer> transfers)
{
    // Filled under the locks and delivered after they are released.
    std::vector<std::uint8_t> package;
    std::chrono::microseconds delay{0};
    {
        std::lock_guard guard(spiLock_);
        SimSpiSequence record;
        record.atMs = platform::ClockNowMs();
        // Joins all written buffers, so a frame is recognised however the host splits it within
        // the sequence.
        for (const auto& t : transfers)
            if (!t.Read) record.written.insert(record.written.end(), t.Buffer.begin(), t.Buffer.end());
        const auto& w = record.written;
        // The read returns what readAddress_ points at, set by the last select or addressed write.
        if (transfers.size() == 2 && !transfers[0].Read && transfers[1].Read && w.size() == 1 &&
            w[0] == kSpiRead) {
            record.readLength = transfers[1].Buffer.size();
            record.readAddress = readAddress_;
            const auto bytes = Read(readAddress_, transfers[1].Buffer.size());
            std::copy(bytes.begin(), bytes.end(), transfers[1].Buffer.begin());
        } else if (transfers.size() == 1 && !transfers[0].Read) {
            if (w.size() == 1 && w[0] == kSpiWake) {
                ++wakeBytes_;
                std::lock_guard state(stateLock_);
                asleep_ = false;
            } else if (w.size() == 3 && w[0] == kSpiWrite) {
                // F0 3B 00 selects 0x3B00, the header.
                readAddress_ = static_cast<std::uint16_t>(w[1] << 8 | w[2]);
                delay = selectDelay_;
            } else if (w.size() >= kSpiFrameHead && w[0] == kSpiWrite &&
                       static_cast<std::size_t>(w[3] << 8 | w[4]) == w.size() - kSpiFrameHead &&
                       (w.size() - kSpiFrameHead) % 2 == 0) {
                // F0 3D 00 00 08 and eight data bytes make 13 bytes, and 13 - 5 matches the
                // length. The address moves even when the package is ignored, so a write between a
                // select and its read changes what is read.
                readAddress_ = static_cast<std::uint16_t>(w[1] << 8 | w[2]);
                std::lock_guard state(stateLock_);
                if (readAddress_ == kSimHollinPackageAddress && asleep_)
                    ++whileAsleep_;
                else if (readAddress_ == kSimHollinPackageAddress)
                    package.assign(w.begin() + kSpiFrameHead, w.end());
            }
        }
        // Sequences that match no known form have no effect but are recorded too.
        sequences_.Add(std::move(record));
    }
    // Sleeping without spiLock_ lets another thread's write move the address in this gap.
    if (delay.count() != 0) std::this_thread::sleep_for(delay);
    return Deliver(package);
}

// ---------------------------------------------------------------------------------------------
// Controls and observation

void SimHollin::DamageNextHeader(SimHollinHeaderFault fault)
{
    // Replaces a fault not yet used; None withdraws it.
    std::lock_guard guard(spiLock_);
    headerFault_ = fault;
}

void SimHollin::PutItem(std::uint32_t type, std::vector<std::uint8_t> body)
{
    std::lock_guard guard(stateLock_);
    items_[type] = std::move(body);
}

void SimHollin::ScriptItemAnswer(std::vector<std::uint8_t> answer)
{
    std::lock_guard guard(stateLock_);
    itemAnswers_.push_back(std::move(answer));
}

std::vector<std::uint8_t> SimHollin::LastItemWrite() const
{
    std::lock_guard guard(stateLock_);
    return lastItemWrite_;
}

void SimHollin::DelayAfterSelect(std::chrono::microseconds delay)
{
    std::lock_guard guard(spiLock_);
    selectDelay_ = delay;
}

void SimHollin::IgnoreErase(bool ignore)
{
    std::lock_guard guard(stateLock_);
    ignoreErase_ = ignore;
}

std::size_t SimHollin::FirmwareChecks() const
{
    std::lock_guard guard(stateLock_);
    return checks_;
}

std::vector<std::uint8_t> SimHollin::FirmwareBlob(std::uint32_t area) const
{
    std::lock_guard guard(stateLock_);
    // find() keeps this const and adds no empty entry for an area never written.
    const auto found = blobs_.find(area);
    return found == blobs_.end() ? std::vector<std::uint8_t>{} : found->second;
}

bool SimHollin::Asleep() const
{
    std::lock_guard guard(stateLock_);
    return asleep_;
}

std::size_t SimHollin::WakeBytes() const
{
    // Counted in ExecuteSequence under spiLock_, unlike asleep_ itself, which belongs to
    // stateLock_.
    std::lock_guard guard(spiLock_);
    return wakeBytes_;
}

std::size_t SimHollin::PackagesWhileAsleep() const
{
    std::lock_guard guard(spiLock_);
    return whileAsleep_;
}

std::size_t SimHollin::WrongWindowReads() const
{
    std::lock_guard guard(spiLock_);
    return wrongWindow_;
}

} // namespace diro::sim
