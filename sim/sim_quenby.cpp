/*
 * Builds and parses CRC-checked command frames and plays the USB device that answers them. BulkOut
 * feeds the host's bytes to link_, and each message that comes out goes to Handle, which logs it
 * and queues a scripted answer, a firmware answer or a plain acknowledgement on link_. BulkIn
 * blocks on changed_ until link_ has a transfer due, the device is removed or the read is
 * cancelled. lock_ guards all the state that changes, and the private helpers rely on their caller
 * holding it.
 */
#include "sim/sim_quenby.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/endian.h"

namespace diro::sim {
namespace {

constexpr platform::UsbEndpointInfo kEndpoints[] = {
    {SimQuenby::kBulkOutEndpoint, 2, 64},
    {SimQuenby::kBulkInEndpoint, 2, 64},
};

constexpr std::uint8_t High(std::uint16_t cmd)
{
    return static_cast<std::uint8_t>(cmd >> 8);
}

constexpr std::uint8_t Low(std::uint16_t cmd)
{
    return static_cast<std::uint8_t>(cmd & 0xFF);
}

} // namespace

std::vector<std::uint8_t> SimQuenbyFrame(std::uint16_t cmd, std::uint8_t index,
                                         std::span<const std::uint8_t> payload)
{
    // The vector starts out zeroed, which is what puts 0 in byte 3, as no line writes it. A 3-byte
    // payload gives 15 bytes: the length field says 7 (payload plus CRC) and the CRC covers the
    // first 11.
    std::vector<std::uint8_t> frame(payload.size() + kSimQuenbyOverhead);
    frame[0] = High(cmd);
    frame[1] = Low(cmd);
    frame[2] = index;
    platform::StoreLe32(frame.data() + 4, static_cast<std::uint32_t>(payload.size() + 4));
    std::copy(payload.begin(), payload.end(), frame.begin() + kSimQuenbyHeader);
    const std::size_t covered = kSimQuenbyHeader + payload.size();
    platform::StoreLe32(frame.data() + covered, SimLinkCrc32(std::span(frame).first(covered)));
    return frame;
}

bool SimQuenbyParse(std::span<const std::uint8_t> frame, SimQuenbyMessage* message, std::uint8_t* index)
{
    if (frame.size() < kSimQuenbyOverhead) return false;
    const std::uint32_t field = platform::LoadLe32(frame.data() + 4);
    // Testing for less than 4 first keeps field - 4 from wrapping to a huge unsigned value. A
    // 15-byte frame must say 7, as 7 - 4 and 15 - 12 are both 3.
    if (field < 4 || field - 4 != frame.size() - kSimQuenbyOverhead) return false;
    const std::size_t covered = frame.size() - 4;
    if (SimLinkCrc32(frame.first(covered)) != platform::LoadLe32(frame.data() + covered)) return false;
    // The outputs are written only after the size and CRC checks, so a refused frame leaves the
    // caller's message and index as they were.
    message->cmd = static_cast<std::uint16_t>(frame[0] << 8 | frame[1]);
    message->payload.assign(frame.begin() + kSimQuenbyHeader, frame.begin() + covered);
    *index = frame[2];
    return true;
}

SimQuenby::SimQuenby(SimQuenbyConfig config) : config_(config) {}

SimQuenby::~SimQuenby() = default;

platform::UsbDeviceIdentity SimQuenby::Identity() const
{
    return {config_.vendorId, config_.productId, config_.bcdDevice};
}

std::span<const platform::UsbEndpointInfo> SimQuenby::Endpoints() const
{
    return kEndpoints;
}

NTSTATUS SimQuenby::BulkOut(UCHAR endpoint, std::span<const BYTE> data, ULONG* written)
{
    if (written) *written = 0;
    if (endpoint != kBulkOutEndpoint) return STATUS_INVALID_PARAMETER;
    std::lock_guard guard(lock_);
    if (removed_) return STATUS_DEVICE_REMOVED;
    std::vector<std::vector<std::uint8_t>> messages;
    link_.Receive(data, platform::ClockNowMs(), &messages);
    for (const auto& message : messages)
        Handle(message);
    // The whole transfer counts as written even when Handle refuses a message in it; the refusal
    // shows only in refused_.
    if (written) *written = static_cast<ULONG>(data.size());
    // Handle queues answers without waking anyone, so a BulkIn already waiting needs this to
    // notice them.
    changed_.notify_all();
    return STATUS_SUCCESS;
}

NTSTATUS SimQuenby::BulkIn(UCHAR endpoint, std::span<BYTE> buffer, ULONG* read)
{
    if (read) *read = 0;
    if (endpoint != kBulkInEndpoint) return STATUS_INVALID_PARAMETER;
    std::unique_lock guard(lock_);
    // Each round checks the state afresh, because a wait can end by a notification, a timeout or
    // spuriously. Removal is tested first and so wins over cancellation.
    for (;;) {
        if (removed_) return STATUS_DEVICE_REMOVED;
        if (readCancelled_) return STATUS_CANCELLED;
        const ULONGLONG now = platform::ClockNowMs();
        std::vector<std::uint8_t> transfer;
        ULONGLONG wake = 0;
        if (link_.NextTransfer(now, &transfer, &wake)) {
            if (buffer.size() < transfer.size()) return STATUS_BUFFER_TOO_SMALL;
            std::copy(transfer.begin(), transfer.end(), buffer.begin());
            if (read) *read = static_cast<ULONG>(transfer.size());
            return STATUS_SUCCESS;
        }
        // A wake of 0 sets no time limit, so the wait relies on a notification. Otherwise sleep
        // until the wake time, or for 1 when it is already reached, which also avoids an unsigned
        // underflow in wake - now.
        if (wake == 0)
            changed_.wait(guard);
        else
            changed_.wait_for(guard, platform::ClockRealDuration(wake > now ? wake - now : 1));
    }
}

void SimQuenby::CancelBulkIn(UCHAR endpoint)
{
    if (endpoint != kBulkInEndpoint) return;
    std::lock_guard guard(lock_);
    // The flag stays set, so reads started later are cancelled too until RestartBulkIn clears it.
    readCancelled_ = true;
    changed_.notify_all();
}

void SimQuenby::RestartBulkIn(UCHAR endpoint)
{
    if (endpoint != kBulkInEndpoint) return;
    std::lock_guard guard(lock_);
    readCancelled_ = false;
}

NTSTATUS SimQuenby::ControlTransfer(const platform::UsbSetupPacket&, std::span<BYTE>, ULONG* transferred)
{
    if (transferred) *transferred = 0;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS SimQuenby::ResetPort()
{
    // Reports success without touching any state: queued answers, scripts and a half-built image
    // survive.
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Commands

void SimQuenby::Queue(std::uint16_t cmd, std::vector<std::uint8_t> payload)
{
    link_.Send(SimQuenbyFrame(cmd, 0, payload), platform::ClockNowMs());
}

void SimQuenby::Acknowledge(std::uint16_t cmd)
{
    Queue(kSimQuenbyAck, {ackResult_, High(cmd), Low(cmd)});
}

void SimQuenby::Handle(const std::vector<std::uint8_t>& bytes)
{
    SimQuenbyMessage message;
    std::uint8_t index = 0;
    if (!SimQuenbyParse(bytes, &message, &index)) {
        ++refused_;
        return;
    }
    received_.push_back(message);
    auto scripted = scripts_.find(message.cmd);
    if (scripted == scripts_.end() || scripted->second.empty()) {
        // The high byte alone picks the firmware path, so an unlisted 0x80xx command goes there
        // too and gets just its acknowledgement.
        if (High(message.cmd) == High(kSimQuenbyFwStart))
            HandleFirmware(message, index);
        else
            Acknowledge(message.cmd);
        return;
    }
    // One script serves one command. It bypasses HandleFirmware, so a scripted start does not
    // clear image_ and scripted data is not added to it.
    SimQuenbyScript script = std::move(scripted->second.front());
    scripted->second.pop_front();
    if (script.ack) Acknowledge(message.cmd);
    for (auto& answer : script.messages)
        Queue(answer.cmd, std::move(answer.payload));
}

void SimQuenby::HandleFirmware(const SimQuenbyMessage& message, std::uint8_t index)
{
    Acknowledge(message.cmd);
    switch (message.cmd) {
    case kSimQuenbyFwStart:
        image_.clear();
        nextIndex_ = 0x80;
        imageComplete_ = false;
        imageBroken_ = false;
        Queue(kSimQuenbyFwStart, {ackResult_, High(kSimQuenbyFwStart), Low(kSimQuenbyFwStart)});
        break;
    case kSimQuenbyFwData:
        // Frames come in order, 0x80, 0x81, ... and 0 for the last; nothing follows the last.
        if (imageComplete_ || (index != 0 && index != nextIndex_)) imageBroken_ = true;
        // This 8-bit counter runs from 0x80 to 0xFF and then wraps to 0, so after 128 continued
        // frames a further nonzero index marks the image broken.
        if (index != 0) ++nextIndex_;
        image_.insert(image_.end(), message.payload.begin(), message.payload.end());
        if (index == 0) {
            imageComplete_ = true;
            // A break in the order is reported only here, as result 1; the acknowledgement of each
            // frame still carries ackResult_.
            const std::uint8_t result = imageBroken_ ? 1 : ackResult_;
            Queue(kSimQuenbyFwData, {result, High(kSimQuenbyFwData), Low(kSimQuenbyFwData)});
        }
        break;
    case kSimQuenbyFwEnd:
        if (imageComplete_ && !imageBroken_) {
            lastImage_ = image_;
            ++updates_;
        }
        // Without this a repeated end command would count the same image again.
        imageComplete_ = false;
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Controls and observation

void SimQuenby::SendMessage(std::uint16_t cmd, std::vector<std::uint8_t> payload)
{
    std::lock_guard guard(lock_);
    Queue(cmd, std::move(payload));
    changed_.notify_all();
}

void SimQuenby::ScriptAnswer(std::uint16_t cmd, SimQuenbyScript script)
{
    std::lock_guard guard(lock_);
    // Scripts for one command queue up: two of them answer its next two arrivals, and the third
    // gets the default handling.
    scripts_[cmd].push_back(std::move(script));
}

void SimQuenby::SetAckResult(std::uint8_t result)
{
    std::lock_guard guard(lock_);
    ackResult_ = result;
}

void SimQuenby::InjectFaults(const SimLinkFaults& faults)
{
    std::lock_guard guard(lock_);
    link_.Faults().Add(faults);
}

void SimQuenby::SetRemoved(bool removed)
{
    std::lock_guard guard(lock_);
    removed_ = removed;
    changed_.notify_all();
}

std::vector<SimQuenbyMessage> SimQuenby::ReceivedCommands() const
{
    std::lock_guard guard(lock_);
    return received_;
}

std::size_t SimQuenby::CommandCount(std::uint16_t cmd) const
{
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(),
                                                  [cmd](const SimQuenbyMessage& m) { return m.cmd == cmd; }));
}

std::size_t SimQuenby::FirmwareUpdates() const
{
    std::lock_guard guard(lock_);
    return updates_;
}

std::vector<std::uint8_t> SimQuenby::FirmwareImage() const
{
    std::lock_guard guard(lock_);
    return lastImage_;
}

std::size_t SimQuenby::RefusedFrames() const
{
    std::lock_guard guard(lock_);
    return refused_;
}

SimLinkCounters SimQuenby::LinkCounters() const
{
    std::lock_guard guard(lock_);
    return link_.Counters();
}

bool SimQuenby::LinkIdle() const
{
    std::lock_guard guard(lock_);
    return link_.Idle();
}

} // namespace diro::sim
