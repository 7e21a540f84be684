/*
 * Plays the USB device in memory: BulkOut collects the host's bytes in pending_, TakePackages cuts
 * them into packages, Handle carries out the commands, and the answers wait in out_ until BulkIn
 * hands them back one per read. Answers go through Queue, which applies the faults a test has
 * ordered, seals replies and frames once the TLS channel is up, and wakes sleeping readers. The
 * transfer entry points and the test controls share one mutex, lock_; helpers such as Handle,
 * Queue and Detach expect it to be held already. When the firmware restarts, AfterFirmwareStep can
 * take the device off the bus after its queued answers have been read, and Reattach brings it
 * back.
 */
#include "sim/sim_mcu.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/endian.h"
#include "sim/sim_crc.h"

namespace diro::sim {
namespace {

// Used twice: the constructor reports a longer text as a configuration error, and command 0xA8
// cuts the text to this length, so 128 characters go out whole and a 129th is dropped.
constexpr std::size_t kVersionMax = 128;       // the host reads the version text into 128 bytes
// A count of exactly 4096 is still answered; 4097 is acknowledged, counted as a bad command and
// gets no reply.
constexpr std::size_t kRegisterReadMax = 4096; // longer register reads are refused

constexpr USHORT kDownloadProductId = 0x5811;

constexpr platform::UsbEndpointInfo kEndpoints[] = {
    {SimMcu::kBulkOutEndpoint, 2, 64},
    {SimMcu::kBulkInEndpoint, 2, 64},
};

// Text beyond 255 characters is cut off. The second buffer holds the longest case: 6 for the
// prefix, 255 of text, a newline and the terminator make 263 of its 280 bytes, so the newline is
// not lost.
void SimLog(const char* format, ...)
{
    char text[256];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char line[280];
    std::snprintf(line, sizeof line, "[sim] %s\n", text);
    OutputDebugStringA(line);
}

// Null when the id is not in the table that hvSeries selects; the constructor relies on that to
// decide whether an HV sensor can be made.
const SimChipModel* FindModel(const SimMcuConfig& config)
{
    return config.hvSeries ? SimHvChipModelFind(config.chipId) : SimChipModelFind(config.chipId);
}

const SimChipModel& ModelOrDefault(const SimMcuConfig& config)
{
    if (const SimChipModel* m = FindModel(config)) return *m;
    // Dereferenced without a test, so the default chip id of SimMcuConfig has to stay in the table
    // that SimChipModelFind searches.
    return *SimChipModelFind(SimMcuConfig{}.chipId);
}

// The caller checks the range first: at + 2 must not pass the end of b. Command 0x82, for example,
// makes sure of 5 payload bytes before it reads the count at offset 3.
std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at)
{
    return platform::LoadLe16(b.data() + at);
}

} // namespace

// The argument is moved into config_ first, so everything after it reads config_ and not the
// emptied parameter. A key store or firmware passed in is shared, not copied, which lets its
// contents outlive this object as flash outlives a power cycle.
SimMcu::SimMcu(SimMcuConfig config)
    : config_(std::move(config)),
      keys_(config_.keyStore ? config_.keyStore : std::make_shared<SimKeyStore>()),
      firmware_(config_.firmware
                    ? config_.firmware
                    : std::make_shared<SimFirmware>(config_.firmwareVersion, config_.iapVersion)),
      chip_(ModelOrDefault(config_), config_.chipRevision)
{
    // Without a check key of the test's own, the MCU checks firmware under the key it holds.
    if (config_.firmwareCheckKey) {
        firmware_->SetCheckKey(config_.firmwareCheckKey);
    } else {
        // The lambda holds its own reference to the key store and asks for the key at each check,
        // so a key written later with command 0xE0 counts for the next firmware check.
        firmware_->SetCheckKey([keys = keys_] {
            return SimFirmwareCheckKey(keys->Key(), SimTestFirmwareSecrets().firmwareKeyMessage);
        });
    }
    // Power-up: the MCU runs what its flash holds.
    firmware_->Boot();
    // Uses up the restart that booting may have noted. Left in place, the first command's
    // AfterFirmwareStep would take power-up for a restart and could detach the device.
    firmware_->TakeRestart();
    if (!SimChipModelFind(config_.chipId)) configError_ = "unknown chip id, using the default model";
    if (config_.firmwareVersion.size() > kVersionMax)
        configError_ = "firmware version text longer than 128 bytes";
    std::string error;
    // A failed load is not fatal: the synthetic image takes its place, and the loader's error text
    // is kept for ConfigOk.
    if (config_.imagePath.empty() || !LoadImage(config_.imagePath, &error)) UseSyntheticImage();
    if (!error.empty()) configError_ = error;
    if (config_.hvSeries && FindModel(config_) != nullptr) hv_ = std::make_unique<SimSensorHv>(chip_.model());
    if (config_.hvSeries && hv_ == nullptr)
        configError_ = "no HV model of the chip id, using the default model";
}

SimMcu::~SimMcu() = default;

// The text is the last problem the constructor met, since each one overwrites the one before. The
// device works with its substitutes even when this returns false.
bool SimMcu::ConfigOk(std::string* error) const
{
    if (error) *error = configError_;
    return configError_.empty();
}

platform::UsbDeviceIdentity SimMcu::Identity() const
{
    // Without a loader the boot ROM's download device enumerates in the loader's download mode.
    const bool download = firmware_->Run() == SimMcuRun::Download;
    return {config_.vendorId, download ? kDownloadProductId : config_.productId, config_.bcdDevice};
}

std::span<const platform::UsbEndpointInfo> SimMcu::Endpoints() const
{
    if (firmware_->Run() == SimMcuRun::Download) return {}; // vendor requests only
    return kEndpoints;
}

// Commands run on the caller's thread, so their answers are already queued when this returns. The
// whole transfer is reported as written even if a package in it was refused; refusals show only in
// the counters.
NTSTATUS SimMcu::BulkOut(UCHAR endpoint, std::span<const BYTE> data, ULONG* written)
{
    if (written) *written = 0;
    if (endpoint != kBulkOutEndpoint) return STATUS_INVALID_PARAMETER;
    std::lock_guard guard(lock_);
    if (removed_) return STATUS_DEVICE_REMOVED;
    if (firmware_->Run() == SimMcuRun::Download) return STATUS_INVALID_PARAMETER; // no bulk pipes
    ++counters_.bulkOutTransfers;
    // Also restarts the idle time that WaitStartup measures.
    lastHeardMs_ = platform::ClockNowMs();
    pending_.insert(pending_.end(), data.begin(), data.end());
    TakePackages();
    if (written) *written = static_cast<ULONG>(data.size());
    return STATUS_SUCCESS;
}

// Blocks until a package is due, the read is cancelled or the device goes away. Each wait ends in
// a fresh pass through the loop, so removal and cancellation are looked at again before any data
// is handed out, and a spurious wake-up does no harm.
NTSTATUS SimMcu::BulkIn(UCHAR endpoint, std::span<BYTE> buffer, ULONG* read)
{
    if (read) *read = 0;
    if (endpoint != kBulkInEndpoint) return STATUS_INVALID_PARAMETER;
    std::unique_lock guard(lock_);
    for (;;) {
        if (removed_) return STATUS_DEVICE_REMOVED;
        if (readCancelled_) return STATUS_CANCELLED;
        if (out_.empty()) {
            changed_.wait(guard);
            continue;
        }
        const ULONGLONG now = platform::ClockNowMs();
        const Outgoing& next = out_.front();
        // Only the front of the queue is looked at, so a delayed package also holds back those
        // queued behind it and their order is kept. The wait can end early on a notification,
        // after which the remaining time is worked out anew.
        if (next.readyAtMs > now) {
            changed_.wait_for(guard, platform::ClockRealDuration(next.readyAtMs - now));
            continue;
        }
        // A buffer too small for the package leaves it queued for a larger read.
        if (buffer.size() < next.bytes.size()) return STATUS_BUFFER_TOO_SMALL;
        std::copy(next.bytes.begin(), next.bytes.end(), buffer.begin());
        if (read) *read = static_cast<ULONG>(next.bytes.size());
        out_.pop_front();
        // The last answer before a restart is delivered with success; the next read then finds the
        // device removed.
        if (detachPending_ && out_.empty()) Detach();
        return STATUS_SUCCESS;
    }
}

void SimMcu::CancelBulkIn(UCHAR endpoint)
{
    if (endpoint != kBulkInEndpoint) return;
    std::lock_guard guard(lock_);
    // Stays set, so later reads are cancelled too until RestartBulkIn or Reattach clears it.
    readCancelled_ = true;
    changed_.notify_all();
}

void SimMcu::RestartBulkIn(UCHAR endpoint)
{
    if (endpoint != kBulkInEndpoint) return;
    std::lock_guard guard(lock_);
    readCancelled_ = false;
}

NTSTATUS SimMcu::ControlTransfer(const platform::UsbSetupPacket& setup, std::span<BYTE> data,
                                 ULONG* transferred)
{
    ULONG count = 0;
    std::lock_guard guard(lock_);
    if (transferred) *transferred = 0;
    if (removed_) return STATUS_DEVICE_REMOVED;
    lastHeardMs_ = platform::ClockNowMs();
    // Only the download device answers vendor requests.
    const NTSTATUS status = firmware_->Control(setup, data, &count);
    if (status == STATUS_NOT_SUPPORTED)
        SimLog("control request 0x%02x/0x%02x: the %s answers none", setup.RequestType, setup.Request,
               SimMcuRunName(firmware_->Run()));
    if (transferred) *transferred = count;
    AfterFirmwareStep();
    return status;
}

// Drops half-received packages and unread answers only. The secure channel, the armed finger
// detection and the other MCU state survive a port reset.
NTSTATUS SimMcu::ResetPort()
{
    std::lock_guard guard(lock_);
    if (removed_) return STATUS_DEVICE_REMOVED;
    pending_.clear();
    out_.clear();
    return STATUS_SUCCESS;
}

// Takes every complete package out of pending_ and leaves an unfinished one for the next BulkOut.
// A package of 150 bytes sent in 64-byte pieces waits at 64 and at 128; at 192 it is decoded, 150
// bytes are taken and the 42 zeros of padding are skipped with it.
void SimMcu::TakePackages()
{
    while (!pending_.empty()) {
        SimHeader header{};
        const SimDecode h = SimHeaderParse(pending_, &header);
        if (h == SimDecode::Incomplete) return;
        if (h != SimDecode::Ok) {
            // Nothing in this transfer can be trusted to start a package.
            Refuse(h);
            pending_.clear();
            return;
        }
        const std::size_t size = kSimHeaderSize + header.length;
        SimPackageView view{};
        // Stands when a command's header announces less than the smallest package: it is refused
        // as short at once, without waiting for bytes that could not make it valid.
        SimDecode d = SimDecode::Short;
        if (header.type != kSimTypeCommand || size >= kSimMinPackage) {
            if (pending_.size() < size) return; // more pieces to come
            d = SimPackageDecode(pending_, SimDirection::ToDevice, &view);
        }
        if (d != SimDecode::Ok) {
            // The header was good, so its length can still be used: only this package is skipped
            // and those behind it are read as usual.
            Refuse(d);
        } else {
            ++counters_.packagesReceived;
            if (header.type == kSimTypeTls && (tlsSilent_ || !tls_.Active())) {
                ++counters_.tlsRecordsIgnored;
                SimLog("tls record of %u bytes ignored: no secure channel", header.length);
            } else if (header.type == kSimTypeTls) {
                ++counters_.tlsRecordsReceived;
                // Comparing the state before and after the record counts a handshake once, at the
                // moment the channel comes up, and not again for each later record.
                const bool wasUp = tls_.Established();
                if (!tls_.Receive(view.message))
                    SimLog("secure channel closed by the host's record (-0x%x)", -tls_.LastError());
                QueueTlsRecords();
                if (!wasUp && tls_.Established()) {
                    ++counters_.tlsHandshakes;
                    SimLog("secure channel established");
                }
            } else {
                // The log keeps the latest kCommandLogSize commands. The message is copied because
                // the view does not outlast the package in pending_.
                if (log_.size() == kCommandLogSize) log_.pop_front();
                log_.push_back({view.command, {view.message.begin(), view.message.end()}});
                Handle(view.command, view.message);
                AfterFirmwareStep();
            }
        }
        // Drop the package and the zero padding of its last piece (a header never starts with 0).
        const std::size_t taken = std::min(size, pending_.size());
        auto end = pending_.begin() + static_cast<std::ptrdiff_t>(taken);
        end = std::find_if(end, pending_.end(), [](std::uint8_t b) { return b != 0; });
        pending_.erase(pending_.begin(), end);
    }
}

void SimMcu::Refuse(SimDecode why)
{
    switch (why) {
    case SimDecode::Short:
        ++counters_.refusedShort;
        break;
    case SimDecode::BadType:
        ++counters_.refusedType;
        break;
    case SimDecode::BadHeaderSum:
        ++counters_.refusedHeaderSum;
        break;
    case SimDecode::BadLength:
        ++counters_.refusedLength;
        break;
    case SimDecode::BadChecksum:
        ++counters_.refusedChecksum;
        break;
    default:
        return;
    }
    SimLog("package refused: %s", SimDecodeName(why));
}

void SimMcu::Handle(std::uint8_t cmd, std::span<const std::uint8_t> payload)
{
    // The hook sees each command first, with lock_ held. If it takes one, only the acknowledgement
    // and reply it asks for are sent, and the MCU's state stays as it was.
    if (config_.commandHook) {
        const SimMcuAnswer answer = config_.commandHook(cmd, payload);
        if (answer.taken) {
            if (answer.ack) Queue(SimPackageAck(cmd, powerLost_), Kind::Ack);
            if (answer.reply) Reply(cmd, *answer.reply);
            return;
        }
    }
    // Handled before the common acknowledgement because one kind of reset must send nothing at
    // all.
    if (cmd == 0xA2) {
        HandleReset(payload);
        return;
    }
    // Queued before the command is carried out, so the host reads the acknowledgement ahead of any
    // reply. It also carries the power-lost state from before the command: the one that answers a
    // good 0x90 is still built with the old value.
    Queue(SimPackageAck(cmd, powerLost_), Kind::Ack);
    // An HV chip gets the first look at the command; when HandleHv returns false, the shared
    // handling below applies.
    if (hv_ != nullptr && HandleHv(cmd, payload)) return;
    switch (cmd) {
    case 0x00: // no-operation, wakes the MCU
        sleepCode_ = 0;
        break;
    case 0x20: // image
        if (!sensor_.TakeImageRequest(chip_, payload)) {
            ++counters_.badCommands;
            break;
        }
        QueueFrame(0);
        break;
    case 0x32: // finger-detect down / up: mode code, base flag, [DACs], threshold words
    case 0x34:
        if (!sensor_.TakeFdtRequest(cmd, payload)) {
            ++counters_.badCommands;
            break;
        }
        // Set before the call because FireFingerDetect looks at it: a finger already down when
        // 0x32 arrives is reported at once. A refused request leaves the earlier arming in place.
        armed_ = cmd;
        FireFingerDetect();
        break;
    case 0x36: { // manual base
        if (!sensor_.TakeManualBase(payload)) {
            ++counters_.badCommands;
            break;
        }
        Queue(SimPackageFingerDetect(0x36, 0, 0, chip_.FdtBase(fingerDown_)), Kind::Reply);
        break;
    }
    case 0x40: // FF, sleep and idle modes leave finger detection
    case 0x60:
    case 0x70:
        chipMode_ = cmd;
        armed_ = 0;
        break;
    case 0x80: // register write: 00, register, data
        if (payload.size() < 3) {
            ++counters_.badCommands;
            break;
        }
        chip_.WriteRegisters(U16(payload, 1), payload.subspan(3));
        break;
    case 0x82: { // register read: 00, register, count
        // A payload too short to hold a count gives 0, which is refused below. For example 00 20
        // 02 04 00 reads 4 bytes from register 0x0220, as both fields are little-endian.
        const std::size_t count = payload.size() >= 5 ? U16(payload, 3) : 0;
        if (payload.size() < 5 || count == 0 || count > kRegisterReadMax) {
            ++counters_.badCommands;
            break;
        }
        const auto bytes = chip_.ReadRegisters(U16(payload, 1), count);
        Reply(cmd, bytes);
        break;
    }
    case 0x90: { // chip configuration: 256 bytes whose 128 words and 0xA5A5 add up to 0
        const bool ok = sensor_.DownloadConfig(chip_, payload);
        if (ok) {
            chipConfig_.assign(payload.begin(), payload.end());
            powerLost_ = false;
        } else {
            ++counters_.badCommands;
        }
        const std::uint8_t answer[2] = {static_cast<std::uint8_t>(ok ? 1 : 0), 0};
        Reply(cmd, answer);
        break;
    }
    case 0x92: { // sleep
        sleepCode_ = payload.empty() ? 0 : payload[0];
        const std::uint8_t answer[2] = {0, 0};
        Reply(cmd, answer);
        break;
    }
    case 0x94: { // EC GPIO status
        const std::uint8_t answer[2] = {config_.ecGpioStatus, 0};
        Reply(cmd, answer);
        break;
    }
    case 0xA4: { // erase the application: the MCU restarts in its loader
        appEraseRequested_ = true;
        const std::uint8_t answer[2] = {0, 0};
        // Queued before the erase, so the answer is already waiting when AfterFirmwareStep sees
        // the restart and puts off the detach until it has been read.
        Reply(cmd, answer);
        firmware_->EraseApp();
        break;
    }
    case 0xA6: // OTP
        Reply(cmd, sensor_.Otp(chip_));
        break;
    case 0xA8: { // firmware version text, no terminator
        const std::string v = firmware_->VersionText();
        const auto* text = reinterpret_cast<const std::uint8_t*>(v.data());
        Reply(cmd, std::span(text, std::min(v.size(), kVersionMax)));
        break;
    }
    case 0xAC: // power-on-image configuration
        povConfig_.assign(payload.begin(), payload.end());
        break;
    case 0xAE: { // EC control
        const std::uint8_t answer[1] = {0};
        Reply(cmd, answer);
        break;
    }
    case 0xC4: // driver state
        drvState_ = payload.empty() ? 0 : payload[0];
        break;
    case 0xC8: // screen-off mode
        break;
    case 0xD0: // open the secure channel: the MCU is its TLS client
        StartTls();
        break;
    case 0xD2: // power-on image, answered as a boot image
        QueueFrame(kSimImageBoot);
        break;
    case 0xD6: { // power-on-image check
        const std::uint8_t answer[1] = {config_.povImageReady};
        Reply(cmd, answer);
        break;
    }
    case 0xE0: { // write the key items
        const std::uint8_t answer[1] = {keys_->Write(payload)};
        Reply(cmd, answer);
        break;
    }
    case 0xE4: // read a key item
        Reply(cmd, keys_->Read(payload));
        break;
    case 0xF0: { // firmware chunk: 1 written, 0 refused
        const std::uint8_t answer[1] = {firmware_->WriteChunk(payload)};
        Reply(cmd, answer);
        // Only accepted chunks count, and only while a loss is planned: with 3 planned, the third
        // chunk written cuts the power and its answer is thrown away with the rest of the queue.
        if (answer[0] != 0 && powerLossPlanned_ && --powerChunks_ == 0) {
            powerLossPlanned_ = false;
            SimLog("power lost after a firmware chunk");
            // Set directly and not through Detach, so enumerations_ stays the same and WaitStartup
            // does not take the power loss for a restart.
            removed_ = true;
            pending_.clear();
            out_.clear();
            ResetMcuState();
            changed_.notify_all();
        }
        break;
    }
    case 0xF4: { // firmware check: u32, nonzero when accepted
        std::uint8_t answer[4];
        platform::StoreLe32(answer, firmware_->Check(payload));
        Reply(cmd, answer);
        break;
    }
    case 0xF6: { // loader flag block: the loader's name and the CRC-32 of the name, little-endian
        const auto block = firmware_->ReadFlagBlock(payload.empty() ? 0 : payload[0]);
        if (block.empty()) {
            ++counters_.badCommands;
            break;
        }
        Reply(cmd, block);
        break;
    }
    case 0xF8: // erase the loader: the MCU restarts as the download device
        firmware_->EraseLoader();
        break;
    default:
        ++counters_.unknownCommands;
        SimLog("unknown command 0x%02x", cmd);
        break;
    }
}

void SimMcu::HandleReset(std::span<const std::uint8_t> payload)
{
    // The two bytes are read high byte first, unlike the register fields: 05 14 gives 0x0514. A
    // shorter payload gives -1, which matches no kind and ends as a bad command after the
    // acknowledgement.
    const int kind = payload.size() >= 2 ? (payload[0] << 8 | payload[1]) : -1;
    if (kind == 0x0332) { // sensor and MCU: gone at once, nothing is answered
        chip_.Reset();
        ResetMcuState();
        return;
    }
    Queue(SimPackageAck(0xA2, powerLost_), Kind::Ack);
    if (kind == 0x0514) { // sensor: answers its interrupt status
        ++sensorResets_;
        // Wakes WaitStartup, which sees the changed sensorResets_.
        changed_.notify_all();
        chip_.Reset();
        armed_ = 0;
        chipMode_ = 0;
        const std::uint32_t s = config_.resetIrqStatus;
        std::uint8_t answer[4];
        platform::StoreLe32(answer, s);
        Reply(0xA2, answer);
    } else if (kind == 0x0264) { // MCU: it runs what its flash holds
        ResetMcuState();
        // The restart is picked up by the AfterFirmwareStep call that follows Handle in
        // TakePackages, which may then detach the device.
        firmware_->Boot();
    } else {
        ++counters_.badCommands;
    }
}

void SimMcu::StartTls()
{
    if (tlsSilent_) {
        SimLog("secure channel request: not answered");
        return;
    }
    // A key set for the test wins; otherwise the channel runs on the key provisioned into the
    // key items.
    const std::vector<std::uint8_t> key = config_.tlsKey.empty() ? keys_->Key() : config_.tlsKey;
    if (key.empty()) {
        SimLog("secure channel request: no key");
        return;
    }
    if (!tls_.Start(key, config_.tlsIdentity))
        SimLog("secure channel start failed (-0x%x)", -tls_.LastError());
    QueueTlsRecords();
}

void SimMcu::QueueTlsRecords()
{
    // TakeRecords hands over what the TLS side has produced, so this has to follow each step that
    // can produce records: the start of the channel and each record received.
    for (const auto& record : tls_.TakeRecords())
        Queue(SimPackageTlsRecord(record), Kind::Record);
}

// A command package's message: its first five bytes in the clear head, the rest as one record.
// A message too short to leave a plaintext or too long for one record stays a command package.
bool SimMcu::Seal(std::vector<std::uint8_t>* package)
{
    if (!tls_.Established() || package->size() < kSimCommandHead) return false;
    const std::uint8_t cmd = (*package)[4];
    // Points into *package, which therefore must stay unchanged until the sealed package has been
    // built from it. On every false return *package is as it was, and Queue sends it in that form.
    const std::span<const std::uint8_t> message(package->data() + kSimCommandHead,
                                                package->size() - kSimCommandHead);
    if (message.size() <= kSimTlsClearBytes || message.size() - kSimTlsClearBytes > kSimTlsMaxPlaintext)
        return false;
    if (!tls_.Seal(message.subspan(kSimTlsClearBytes))) {
        SimLog("message 0x%02x not sealed (-0x%x)", cmd, -tls_.LastError());
        return false;
    }
    auto records = tls_.TakeRecords();
    if (records.size() != 1) return false;
    std::vector<std::uint8_t>& record = records.front();
    // Reached only once a record exists, so the order to damage one waits through replies that go
    // out unsealed.
    if (damageNextRecord_) {
        damageNextRecord_ = false;
        record.back() ^= 0x01; // the record no longer decrypts
    }
    *package = SimPackageSecureMessage(cmd, message.first(kSimTlsClearBytes), record);
    return true;
}

// Clears what the MCU holds in RAM. The key items, the firmware, the downloaded chip configuration
// and the command log are left alone, and so are the two transfer queues.
void SimMcu::ResetMcuState()
{
    tls_.Reset(); // a reset MCU has no channel
    powerLost_ = false;
    armed_ = 0;
    sleepCode_ = 0;
    drvState_ = 0;
    chipMode_ = 0;
}

void SimMcu::AfterFirmwareStep()
{
    // Asking also clears the restart, so each one is acted on once. Without detachOnRestart the
    // device stays on the bus and simply answers as whatever now runs.
    if (!firmware_->TakeRestart()) return;
    SimLog("MCU restarted: runs its %s", SimMcuRunName(firmware_->Run()));
    if (!config_.detachOnRestart) return;
    // The answers already queued still get out, then the device goes away.
    detachPending_ = true;
    if (out_.empty()) Detach();
}

void SimMcu::Detach()
{
    detachPending_ = false;
    removed_ = true;
    ++enumerations_;
    changed_.notify_all();
}

// The current counts become the baseline for WaitStartup, so a restart or sensor reset that
// happens before that call is still noticed. MCU state such as the secure channel is not reset
// here.
void SimMcu::Reattach()
{
    std::lock_guard guard(lock_);
    removed_ = false;
    readCancelled_ = false;
    detachPending_ = false;
    pending_.clear();
    out_.clear();
    startEnumerations_ = enumerations_;
    startSensorResets_ = sensorResets_;
    lastHeardMs_ = platform::ClockNowMs();
}

std::uint64_t SimMcu::Enumerations() const
{
    std::lock_guard guard(lock_);
    return enumerations_;
}

SimStartup SimMcu::WaitStartup(ULONGLONG idleMs)
{
    std::unique_lock guard(lock_);
    const ULONGLONG start = platform::ClockNowMs();
    for (;;) {
        if (enumerations_ != startEnumerations_) return SimStartup::Restarted;
        if (sensorResets_ != startSensorResets_) return SimStartup::SensorReset;
        const ULONGLONG now = platform::ClockNowMs();
        // Each host transfer moves the deadline. With a start at 1000, an idle time of 500 and a
        // transfer at 1300, the wait that ends at 1500 finds a new end of 1800 and sleeps another
        // 300.
        const ULONGLONG end = std::max(start, lastHeardMs_) + idleMs;
        if (now >= end) return SimStartup::TimedOut;
        changed_.wait_for(guard, platform::ClockRealDuration(end - now));
    }
}

void SimMcu::SetFirmwareObserver(std::function<void(const SimFirmwareProgress&)> observer)
{
    firmware_->SetObserver(std::move(observer));
}

void SimMcu::LosePowerAfterChunks(std::uint32_t chunks)
{
    std::lock_guard guard(lock_);
    powerChunks_ = chunks;
    // A count of 0 cancels a planned loss.
    powerLossPlanned_ = chunks != 0;
}

void SimMcu::Queue(std::vector<std::uint8_t> bytes, Kind kind)
{
    // An empty package uses up no ordered fault and touches no counter.
    if (bytes.empty()) return;
    Outgoing o{std::move(bytes), 0};
    if (kind == Kind::Record) {
        ++counters_.tlsRecordsSent;
    } else if (kind == Kind::Ack) {
        if (dropNextAck_) {
            dropNextAck_ = false;
            ++counters_.acksDropped;
            return;
        }
        ++counters_.acksSent;
    } else {
        // Damage is done before sealing, so on a secure channel the spoiled byte travels inside a
        // record that itself still decrypts.
        if (kind == Kind::Frame) {
            if (damageNextFrameCrc_) {
                damageNextFrameCrc_ = false;
                o.bytes.back() ^= 0x01;
            }
            ++counters_.framesSent;
        } else {
            if (damageNextChecksum_) {
                damageNextChecksum_ = false;
                // The byte changes in both cases. If inverting it would give kSimNoChecksum, only
                // the lowest bit is flipped, and that result differs from kSimNoChecksum in the
                // other seven bits.
                std::uint8_t& sum = o.bytes.back();
                // Never turn it into the unchecked form.
                sum = (sum ^ 0xFF) == kSimNoChecksum ? (sum ^ 0x01) : (sum ^ 0xFF);
            }
            ++(kind == Kind::Reply ? counters_.repliesSent : counters_.unsolicitedSent);
        }
        // Unsolicited packages are never sealed. A sealed reply counts both as a reply and as a
        // TLS record.
        if ((kind == Kind::Reply || kind == Kind::Frame) && Seal(&o.bytes)) ++counters_.tlsRecordsSent;
    }
    // Acknowledgements neither wait nor use up the delay, so it falls on the reply behind them.
    if (kind != Kind::Ack) {
        if (nextDelayMs_) {
            o.readyAtMs = platform::ClockNowMs() + nextDelayMs_;
            nextDelayMs_ = 0;
        }
    }
    out_.push_back(std::move(o));
    changed_.notify_all();
}

void SimMcu::Reply(std::uint8_t cmd, std::span<const std::uint8_t> payload)
{
    Queue(SimPackageCommand(cmd, payload), Kind::Reply);
}

void SimMcu::QueueFrame(std::uint8_t head0)
{
    const auto frame = chip_.Frame(image_, fingerDown_, frameSequence_++, frameDrift_);
    Queue(SimPackageImage(head0, frame), Kind::Frame);
}

// Called both when detection is armed and when the finger moves, so the order of the two does not
// matter. Each arming gives one report: armed_ is cleared, and the host has to arm again for the
// next.
void SimMcu::FireFingerDetect()
{
    const SimChipModel& m = chip_.model();
    if (armed_ == 0x32 && fingerDown_) {
        // An HV chip reports the reading that crossed its threshold, the touch's leading edge (the
        // bare base here): only a manual base taken after it shows the whole finger.
        Queue(SimPackageFingerDetect(0x32, m.downInterrupt, chip_.TouchMask(true),
                                     chip_.FdtBase(hv_ == nullptr)),
              Kind::Unsolicited);
        armed_ = 0;
    } else if (armed_ == 0x34 && !fingerDown_) {
        Queue(SimPackageFingerDetect(0x34, m.upInterrupt, 0, chip_.FdtBase(false)), Kind::Unsolicited);
        armed_ = 0;
    }
}

void SimMcu::FingerDown()
{
    std::lock_guard guard(lock_);
    fingerDown_ = true;
    FireFingerDetect();
}

void SimMcu::FingerUp()
{
    std::lock_guard guard(lock_);
    fingerDown_ = false;
    FireFingerDetect();
}

// Sends the report whether or not detection is armed, and leaves armed_ as it is.
void SimMcu::SendFingerDetect(std::uint8_t cmd, std::uint16_t interrupt, std::uint16_t touch)
{
    std::lock_guard guard(lock_);
    Queue(SimPackageFingerDetect(cmd, interrupt, touch, chip_.FdtBase(fingerDown_)), Kind::Unsolicited);
}

void SimMcu::SendNotice(std::uint16_t value)
{
    std::lock_guard guard(lock_);
    Queue(SimPackageNotice(value), Kind::Unsolicited);
}

void SimMcu::SendTlsReconnect()
{
    std::lock_guard guard(lock_);
    Queue(SimPackageTlsReconnect(), Kind::Unsolicited);
}

// This and the damage orders below are single flags: two calls before the next matching package
// still affect only one.
void SimMcu::DropNextAck()
{
    std::lock_guard guard(lock_);
    dropNextAck_ = true;
}

// A second call replaces a delay not yet used, and 0 cancels it.
void SimMcu::DelayNextReply(ULONGLONG ms)
{
    std::lock_guard guard(lock_);
    nextDelayMs_ = ms;
}

void SimMcu::DamageNextChecksum()
{
    std::lock_guard guard(lock_);
    damageNextChecksum_ = true;
}

void SimMcu::DamageNextFrameCrc()
{
    std::lock_guard guard(lock_);
    damageNextFrameCrc_ = true;
}

void SimMcu::DamageNextRecord()
{
    std::lock_guard guard(lock_);
    damageNextRecord_ = true;
}

void SimMcu::SetTlsSilent(bool silent)
{
    std::lock_guard guard(lock_);
    tlsSilent_ = silent;
}

// Goes out as a reply, so it is sealed when the channel is up and takes any delay or checksum
// damage ordered before it.
void SimMcu::SendMessage(std::uint8_t cmd, std::span<const std::uint8_t> message)
{
    std::lock_guard guard(lock_);
    Queue(SimPackageRaw(cmd, message), Kind::Reply);
}

void SimMcu::SetPowerLost(bool lost)
{
    std::lock_guard guard(lock_);
    powerLost_ = lost;
}

// Unlike Reattach, this keeps the queues, so unread answers are still there when the device
// returns, and it does not count as an enumeration.
void SimMcu::SetRemoved(bool removed)
{
    std::lock_guard guard(lock_);
    removed_ = removed;
    changed_.notify_all();
}

bool SimMcu::LoadImage(const std::string& path, std::string* error)
{
    SimGreyImage file;
    if (!SimImageLoad(path, &file, error)) return false;
    // UseImage takes lock_ itself, so it must not be held here.
    UseImage(file);
    return true;
}

void SimMcu::UseImage(const SimGreyImage& image)
{
    const SimChipModel& m = chip_.model();
    // The image is fitted to the sensor before locking; only the swap happens under the lock,
    // which keeps transfers from waiting on the scaling.
    SimGreyImage fitted = SimImageFit(image, m.width, m.height);
    std::lock_guard guard(lock_);
    image_ = std::move(fitted);
}

void SimMcu::SetFrameDrift(std::int32_t drift)
{
    std::lock_guard guard(lock_);
    frameDrift_ = drift;
}

void SimMcu::UseSyntheticImage()
{
    const SimChipModel& m = chip_.model();
    SimGreyImage img = SimImageSynthetic(m.width, m.height);
    std::lock_guard guard(lock_);
    image_ = std::move(img);
}

SimCounters SimMcu::Counters() const
{
    std::lock_guard guard(lock_);
    return counters_;
}

std::vector<SimReceivedCommand> SimMcu::ReceivedCommands() const
{
    std::lock_guard guard(lock_);
    return {log_.begin(), log_.end()};
}

// Counts within the bounded log, so commands already pushed out of it are missing from the result.
std::size_t SimMcu::CommandCount(std::uint8_t command) const
{
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count_if(
        log_.begin(), log_.end(), [&](const SimReceivedCommand& c) { return c.command == command; }));
}

std::size_t SimMcu::QueuedPackages() const
{
    std::lock_guard guard(lock_);
    return out_.size();
}

bool SimMcu::FingerIsDown() const
{
    std::lock_guard guard(lock_);
    return fingerDown_;
}

std::uint8_t SimMcu::ArmedFingerDetect() const
{
    std::lock_guard guard(lock_);
    return armed_;
}

bool SimMcu::PowerLost() const
{
    std::lock_guard guard(lock_);
    return powerLost_;
}

std::uint16_t SimMcu::ChipRegister(std::uint16_t reg) const
{
    std::lock_guard guard(lock_);
    return chip_.Register(reg);
}

std::vector<std::uint8_t> SimMcu::ChipConfig() const
{
    std::lock_guard guard(lock_);
    return chipConfig_;
}

std::vector<std::uint8_t> SimMcu::ChipOtp() const
{
    std::lock_guard guard(lock_);
    return hv_ != nullptr ? hv_->Otp() : sensor_.Otp(chip_);
}

std::uint8_t SimMcu::DriverState() const
{
    std::lock_guard guard(lock_);
    return drvState_;
}

std::uint8_t SimMcu::SleepCode() const
{
    std::lock_guard guard(lock_);
    return sleepCode_;
}

// Stays true through MCU resets, as ResetMcuState does not clear it.
bool SimMcu::AppEraseRequested() const
{
    std::lock_guard guard(lock_);
    return appEraseRequested_;
}

bool SimMcu::TlsEstablished() const
{
    std::lock_guard guard(lock_);
    return tls_.Established();
}

} // namespace diro::sim
