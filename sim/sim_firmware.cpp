/*
 * Keeps two byte arrays that behave as flash, the application area and the loader's flash, and
 * chooses from their state which program the MCU runs. An update goes through WriteChunk from
 * offset 0 on, then Check, then Boot, because an accepted image starts only when Restart picks it.
 * A new loader arrives through Control, whose finish request also ends in Restart, the one place
 * that changes run_ after construction. The private members expect lock_ to be held already, so
 * the observer and the key source run under it and must not call back into the object.
 */
#include "sim/sim_firmware.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "mbedtls/md.h"
#include "mbedtls/sha256.h"
#include "platform/debug.h"
#include "platform/endian.h"
#include "sim/sim_crc.h"

namespace diro::sim {
namespace {

constexpr std::uint8_t kRequestErase = 0x33;
constexpr std::uint8_t kRequestWrite = 0x2F;
constexpr std::uint8_t kRequestRead = 0x2E;
constexpr std::uint8_t kRequestFinish = 0x22;
constexpr std::size_t kFlagNameMax = 60; // the host reads the flag block into 64 bytes

void FirmwareLog(const char* text)
{
    char line[200];
    std::snprintf(line, sizeof line, "[sim] %s\n", text);
    OutputDebugStringA(line);
}

// The mode of a version text: its third "_"-separated field.
std::string ModeOf(const std::string& version)
{
    // A missing separator is passed on as npos, and the mode counts only when a third "_" closes
    // it: "A_B_iap_1" gives "IAP", "A_B_iap" gives an empty text.
    const std::size_t a = version.find('_');
    const std::size_t b = a == std::string::npos ? a : version.find('_', a + 1);
    const std::size_t c = b == std::string::npos ? b : version.find('_', b + 1);
    if (c == std::string::npos) return {};
    std::string mode = version.substr(b + 1, c - b - 1);
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char ch) { return std::toupper(ch); });
    return mode;
}

// NOR flash: a write only clears bits.
void ProgramNor(std::vector<std::uint8_t>& area, std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    // The AND lets an erased 0xFF byte take any value but keeps bits already cleared: 0x0F written
    // over 0xF0 leaves 0x00. The range is the caller's to check.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        area[address + i] &= bytes[i];
}

// Writes no terminator, so the bytes behind the name stay as they were, 0xFF in a fresh area.
void StoreName(std::vector<std::uint8_t>& area, std::uint32_t address, const std::string& name)
{
    std::vector<std::uint8_t> bytes(name.begin(), name.end());
    ProgramNor(area, address, bytes);
}

} // namespace

std::string BodyName(std::span<const std::uint8_t> body)
{
    std::string name;
    // A zero byte or the end of the 64-byte head ends the name. A space, control or non-ASCII byte
    // before that voids all of it, so an erased body, starting with 0xFF, has no name.
    for (std::size_t i = 0; i < std::min(body.size(), SimFirmware::kNameHead); ++i) {
        if (body[i] == 0) break;
        if (body[i] < 0x21 || body[i] > 0x7E) return {};
        name.push_back(static_cast<char>(body[i]));
    }
    return name;
}

const char* SimMcuRunName(SimMcuRun run)
{
    switch (run) {
    case SimMcuRun::App:
        return "application";
    case SimMcuRun::Loader:
        return "loader";
    case SimMcuRun::Download:
        return "download device";
    }
    return "?";
}

std::array<std::uint8_t, 32> SimHmacSha256(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> data)
{
    std::array<std::uint8_t, 32> mac{};
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(), data.data(),
                    data.size(), mac.data());
    return mac;
}

std::vector<std::uint8_t> SimFirmwareCheckKey(std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t, 64> message)
{
    // A longer key would run past the premaster, which has 32 bytes left from index 36.
    if (key.empty() || key.size() > 32) return {};
    std::uint8_t premaster[68] = {};
    // Both length fields stay 32 for a shorter key, which is padded with zeros: a 16-byte key
    // fills bytes 36 to 51 and leaves 52 to 67 zero.
    premaster[1] = 32;
    premaster[35] = 32;
    std::copy(key.begin(), key.end(), premaster + 36);
    std::uint8_t pmk[32];
    mbedtls_sha256(premaster, sizeof premaster, pmk, 0);
    const auto check = SimHmacSha256(pmk, message);
    return {check.begin(), check.end()};
}

SimFirmware::SimFirmware(std::string version, std::string loaderName)
    : app_(kAppSize, 0xFF), flash_(kFlashSize, 0xFF)
{
    const std::string mode = ModeOf(version);
    const bool inLoader = mode == "IAP" || mode == "TESTIAP";
    loaderText_ = inLoader ? version : loaderName;
    StoreName(flash_, 0, loaderText_);
    const std::uint8_t tag[2] = {0x55, 0xAA};
    ProgramNor(flash_, kTagAddress, tag);
    std::vector<std::uint8_t> flag(loaderName.begin(), loaderName.end());
    // The CRC covers the name alone and follows it low byte first, the form FlagName searches for.
    const std::uint32_t crc = SimCrc32(flag);
    for (int i = 0; i < 4; ++i)
        flag.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    ProgramNor(flash_, kFlagAddress, flag);
    if (!inLoader) {
        appName_ = version;
        StoreName(app_, 0, version);
        appAccepted_ = true;
    }
    // Set directly and not through Restart, so TakeRestart does not report a restart for a newly
    // built MCU.
    run_ = inLoader ? SimMcuRun::Loader : SimMcuRun::App;
}

void SimFirmware::SetCheckKey(std::function<std::vector<std::uint8_t>()> source)
{
    std::lock_guard guard(lock_);
    checkKey_ = std::move(source);
}

void SimFirmware::SetObserver(std::function<void(const SimFirmwareProgress&)> observer)
{
    std::lock_guard guard(lock_);
    observer_ = std::move(observer);
}

SimMcuRun SimFirmware::Run() const
{
    std::lock_guard guard(lock_);
    return run_;
}

std::string SimFirmware::VersionText() const
{
    std::lock_guard guard(lock_);
    // The download device also answers with the loader's text, which keeps its last value while no
    // loader runs.
    return run_ == SimMcuRun::App ? appName_ : loaderText_;
}

void SimFirmware::Notify(SimFirmwareProgress::Kind kind, std::uint32_t done, std::uint32_t total, bool ok)
{
    if (observer_) observer_({kind, done, total, ok, run_});
}

std::uint8_t SimFirmware::WriteChunk(std::span<const std::uint8_t> record)
{
    std::lock_guard guard(lock_);
    // A record too short for its header reads as length 0, which the test below refuses without
    // touching missing bytes.
    const std::uint32_t offset = record.size() >= 8 ? platform::LoadLe32(record.data()) : 0;
    const std::uint32_t length = record.size() >= 8 ? platform::LoadLe32(record.data() + 4) : 0;
    // Comparing the length with the room left avoids a 32-bit wrap of offset + length. Offset
    // 0xDF00 with length 0xF0 ends exactly at 0xDFF0 and is the last fit.
    if (run_ != SimMcuRun::Loader || record.size() < 8 || length == 0 || length > kChunkMax ||
        record.size() != 8 + std::size_t{length} || offset > kAppWritable || length > kAppWritable - offset) {
        ++chunksRefused_;
        FirmwareLog(run_ != SimMcuRun::Loader ? "firmware chunk refused: the loader does not run"
                                              : "firmware chunk refused: bad offset or length");
        return 0;
    }
    // A new image starts at offset 0: the loader erases the area first.
    if (offset == 0) {
        std::fill(app_.begin(), app_.end(), 0xFF);
        // Until Check accepts the new image, a restart with a valid loader returns to the loader,
        // so an interrupted update can begin again.
        appAccepted_ = false;
        chunks_ = 0;
    }
    // Bytes sent twice to one offset are ANDed together, so a changed chunk needs the image sent
    // again from offset 0.
    ProgramNor(app_, offset, record.subspan(8));
    ++chunks_;
    Notify(SimFirmwareProgress::Kind::Chunk, chunks_, kAppChunks, true);
    return 1;
}

std::uint32_t SimFirmware::Check(std::span<const std::uint8_t> record)
{
    std::lock_guard guard(lock_);
    bool ok = false;
    const char* why = "the loader does not run";
    if (run_ == SimMcuRun::Loader) {
        why = "bad record";
        const std::uint32_t length =
            record.size() == kCheckRecordSize ? platform::LoadLe32(record.data() + 4) : 0;
        // The record holds the offset at byte 0, the length at 4, the CRC at 8 and the 32-byte
        // HMAC from 12 to its end at 44.
        if (record.size() == kCheckRecordSize && platform::LoadLe32(record.data()) == 0 && length != 0 &&
            length <= kAppWritable) {
            const std::span<const std::uint8_t> body(app_.data(), length);
            // The key is asked for at each check and not kept, so a key that changes between
            // updates takes effect.
            const std::vector<std::uint8_t> key = checkKey_ ? checkKey_() : std::vector<std::uint8_t>{};
            // Both checks run over the bytes as flash holds them, so a chunk that was left out or
            // merged with old data shows up here.
            if (SimCrc32(body) != platform::LoadLe32(record.data() + 8)) {
                why = "CRC-32 does not match the bytes written";
            } else if (key.size() != 32) {
                why = "no firmware-check key";
            } else {
                const auto mac = SimHmacSha256(key, body);
                ok = std::equal(mac.begin(), mac.end(), record.begin() + 12);
                why = ok ? nullptr : "HMAC does not match the bytes written";
            }
        }
    }
    if (ok) {
        // run_ stays Loader here; the application starts at the next restart.
        appAccepted_ = true;
        appName_ = BodyName(app_);
        FirmwareLog("firmware check: application accepted");
    } else {
        char line[120];
        std::snprintf(line, sizeof line, "firmware check refused: %s", why);
        FirmwareLog(line);
    }
    Notify(SimFirmwareProgress::Kind::Check, chunks_, kAppChunks, ok);
    return ok ? 1 : 0;
}

std::vector<std::uint8_t> SimFirmware::ReadFlagBlock(std::size_t count) const
{
    std::lock_guard guard(lock_);
    // The limit of 64 is the longest name, 60 bytes, plus its CRC. The block is returned as
    // stored, without checking that it is valid.
    if (count == 0 || count > kFlagNameMax + 4) return {};
    return {flash_.begin() + kFlagAddress,
            flash_.begin() + kFlagAddress + static_cast<std::ptrdiff_t>(count)};
}

void SimFirmware::EraseLoader()
{
    std::lock_guard guard(lock_);
    // This range includes the tag at 0x0FFE, so Restart enters the download device. The
    // application area is a separate array and keeps its acceptance, so that application runs
    // again once a loader is back.
    std::fill(flash_.begin(), flash_.begin() + kLoaderSize, 0xFF);
    std::fill(flash_.begin() + kFlagAddress, flash_.begin() + kFlagAddress + kBlockSize, 0xFF);
    Restart();
}

void SimFirmware::EraseApp()
{
    std::lock_guard guard(lock_);
    std::fill(app_.begin(), app_.end(), 0xFF);
    appAccepted_ = false;
    Restart();
}

void SimFirmware::Boot()
{
    std::lock_guard guard(lock_);
    Restart();
}

std::string SimFirmware::FlagName() const
{
    const auto* flag = flash_.data() + kFlagAddress;
    // The name's length is not stored, so each prefix is tried until the four bytes behind it
    // equal its CRC. A 5-byte name matches at n = 5, with the CRC in bytes 5 to 8. An erased block
    // fails at its first byte.
    for (std::size_t n = 1; n <= kFlagNameMax; ++n) {
        if (flag[n - 1] < 0x21 || flag[n - 1] > 0x7E) return {};
        if (SimCrc32(std::span(flag, n)) == platform::LoadLe32(flag + n))
            return std::string(reinterpret_cast<const char*>(flag), n);
    }
    return {};
}

bool SimFirmware::LoaderValid() const
{
    // Both marks are required, so a download that wrote only the loader or only the flag block
    // restarts as the download device.
    return flash_[kTagAddress] == 0x55 && flash_[kTagAddress + 1] == 0xAA && !FlagName().empty();
}

// The boot ROM starts the loader, which starts an accepted application; without a loader the ROM
// plays the download device.
void SimFirmware::Restart()
{
    if (!LoaderValid()) {
        run_ = SimMcuRun::Download;
    } else if (appAccepted_) {
        run_ = SimMcuRun::App;
    } else {
        run_ = SimMcuRun::Loader;
        const std::string name = BodyName(std::span(flash_.data(), kLoaderSize));
        // A name that runs straight into erased flash reads as empty in BodyName. The flag block's
        // name then stands in, and LoaderValid has just shown that it exists.
        loaderText_ = name.empty() ? FlagName() : name;
    }
    restarted_ = true;
    // Sent last, since Notify passes on run_ as it stands and the observer should see the new
    // program.
    Notify(SimFirmwareProgress::Kind::Restart, 0, 0, true);
}

bool SimFirmware::TakeRestart()
{
    std::lock_guard guard(lock_);
    // Reading clears the mark, so several restarts between two calls are reported once.
    return std::exchange(restarted_, false);
}

NTSTATUS SimFirmware::Control(const platform::UsbSetupPacket& setup, std::span<BYTE> data, ULONG* transferred)
{
    std::lock_guard guard(lock_);
    if (run_ != SimMcuRun::Download) return STATUS_NOT_SUPPORTED;
    // Recorded before any validation, so the list also shows refused requests, but none that came
    // while another program ran.
    requests_.push_back({setup.RequestType, setup.Request, setup.Value, setup.Index, setup.Length});
    // Value 0x0100 with index 0x7000 gives 0x17000, the flag block.
    const std::uint32_t address = static_cast<std::uint32_t>(setup.Value >> 8) << 16 | setup.Index;
    // The first test keeps the subtraction from wrapping below zero.
    const bool inRange = address <= kFlashSize && data.size() <= kFlashSize - address;
    if (setup.RequestType == 0x40 && setup.Request == kRequestErase) {
        if (address % kBlockSize != 0 || address >= kFlashSize || !data.empty())
            return STATUS_INVALID_PARAMETER;
        std::fill(flash_.begin() + address, flash_.begin() + address + kBlockSize, 0xFF);
        return STATUS_SUCCESS;
    }
    if (setup.RequestType == 0x40 && setup.Request == kRequestWrite) {
        if (!inRange || (setup.Value & 0xFF) != 0) return STATUS_INVALID_PARAMETER;
        ProgramNor(flash_, address, data);
        *transferred = static_cast<ULONG>(data.size());
        // Only full blocks inside the loader count as progress, 0x7000 / 0x1000 = 7 of them; the
        // flag block at 0x17000 is written without a notice.
        if (address < kLoaderSize && data.size() == kBlockSize)
            Notify(SimFirmwareProgress::Kind::DownloadBlock, ++blocksWritten_, kLoaderSize / kBlockSize,
                   true);
        return STATUS_SUCCESS;
    }
    if (setup.RequestType == 0xC0 && setup.Request == kRequestRead) {
        if (!inRange || (setup.Value & 0xFF) != 0) return STATUS_INVALID_PARAMETER;
        std::copy_n(flash_.begin() + address, data.size(), data.begin());
        if (damageReads_ > 0 && address == 0 && !data.empty()) {
            --damageReads_;
            // Only the reply is changed and the flash stays intact, so reads are correct again
            // once the count runs out.
            data[0] ^= 0x01;
        }
        *transferred = static_cast<ULONG>(data.size());
        return STATUS_SUCCESS;
    }
    if (setup.RequestType == 0x40 && setup.Request == kRequestFinish) {
        if (setup.Value != 0 || setup.Index != 0 || !data.empty()) return STATUS_INVALID_PARAMETER;
        // Cleared so that the next download counts its blocks from 1.
        blocksWritten_ = 0;
        Restart();
        return STATUS_SUCCESS;
    }
    // A known request code with the wrong request type ends here too.
    return STATUS_INVALID_DEVICE_REQUEST;
}

void SimFirmware::DamageReadBack(int count)
{
    std::lock_guard guard(lock_);
    damageReads_ = count;
}

// Returns a copy taken under the lock, so later writes do not alter what the caller holds.
std::vector<std::uint8_t> SimFirmware::AppArea() const
{
    std::lock_guard guard(lock_);
    return app_;
}

std::vector<std::uint8_t> SimFirmware::Flash() const
{
    std::lock_guard guard(lock_);
    return flash_;
}

bool SimFirmware::AppAccepted() const
{
    std::lock_guard guard(lock_);
    return appAccepted_;
}

std::uint32_t SimFirmware::ChunksWritten() const
{
    std::lock_guard guard(lock_);
    return chunks_;
}

// Counts over the object's whole life; unlike chunks_, a new image does not reset it.
std::uint32_t SimFirmware::ChunksRefused() const
{
    std::lock_guard guard(lock_);
    return chunksRefused_;
}

std::vector<SimControlRequest> SimFirmware::ControlRequests() const
{
    std::lock_guard guard(lock_);
    return requests_;
}

} // namespace diro::sim
