// The simulated Quenby MCU on USB: an MCU that runs the matcher itself and talks in frames with a
// 16-bit command over the framed link (sim_link.h), one link frame per bulk transfer.
//
//   frame  u8 command high byte, u8 command low byte, u8 index (0 ends a message, 0x80 + k is
//          frame k of one that continues), u8 0, u32 payload length + 4, payload, u32 CRC-32 of
//          everything before it (the link's CRC); little-endian but the command
//
// Every command the host sends is acknowledged with the message 0x9000 {result, command high,
// command low}. The firmware commands 0x8000 (start), 0x8001 (data frames, index 0x80 + k and 0
// for the last) and 0x8002 (end) build an image; the start and the last data frame are answered
// with 0x8000 / 0x8001 {result, 0x80, low byte} as well. Tests script other answers and send
// finger-detect events (0xB000 {0 up, 1 down}) or matcher results (0xA0xx to 0xA4xx) when they
// like. Every member is safe to call from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/virtual_bus.h"
#include "sim/sim_link.h"

namespace diro::sim {

inline constexpr std::size_t kSimQuenbyHeader = 8;
inline constexpr std::size_t kSimQuenbyOverhead = 12;
inline constexpr std::uint16_t kSimQuenbyAck = 0x9000;
inline constexpr std::uint16_t kSimQuenbyFwStart = 0x8000;
inline constexpr std::uint16_t kSimQuenbyFwData = 0x8001;
inline constexpr std::uint16_t kSimQuenbyFwEnd = 0x8002;
inline constexpr std::uint16_t kSimQuenbyFdt = 0xB000;

struct SimQuenbyMessage {
    std::uint16_t cmd = 0;
    std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> SimQuenbyFrame(std::uint16_t cmd, std::uint8_t index,
                                         std::span<const std::uint8_t> payload);
// Reads one whole frame: false when its size or CRC is wrong.
bool SimQuenbyParse(std::span<const std::uint8_t> frame, SimQuenbyMessage* message, std::uint8_t* index);

struct SimQuenbyConfig {
    USHORT vendorId = 0x2F0A;
    USHORT productId = 0x0301;
    USHORT bcdDevice = 0x0100;
};

// What follows one command: its acknowledgement (unless `ack` is false), then the messages.
struct SimQuenbyScript {
    bool ack = true;
    std::vector<SimQuenbyMessage> messages;
};

class SimQuenby : public platform::VirtualUsbDevice {
public:
    static constexpr UCHAR kBulkOutEndpoint = 0x01;
    static constexpr UCHAR kBulkInEndpoint = 0x81;

    explicit SimQuenby(SimQuenbyConfig config = {});
    ~SimQuenby() override;
    SimQuenby(const SimQuenby&) = delete;
    SimQuenby& operator=(const SimQuenby&) = delete;

    // platform::VirtualUsbDevice
    platform::UsbDeviceIdentity Identity() const override;
    std::span<const platform::UsbEndpointInfo> Endpoints() const override;
    NTSTATUS BulkOut(UCHAR endpoint, std::span<const BYTE> data, ULONG* written) override;
    NTSTATUS BulkIn(UCHAR endpoint, std::span<BYTE> buffer, ULONG* read) override;
    void CancelBulkIn(UCHAR endpoint) override;
    void RestartBulkIn(UCHAR endpoint) override;
    NTSTATUS ControlTransfer(const platform::UsbSetupPacket& setup, std::span<BYTE> data,
                             ULONG* transferred) override;
    NTSTATUS ResetPort() override;

    // Scenario controls.
    // Sends a message of one frame to the host now.
    void SendMessage(std::uint16_t cmd, std::vector<std::uint8_t> payload);
    // Replaces what follows the next command `cmd` (once), a firmware command's handling included.
    void ScriptAnswer(std::uint16_t cmd, SimQuenbyScript script);
    // The result byte of acknowledgements and firmware answers from now on (0: success).
    void SetAckResult(std::uint8_t result);
    // Adds link misbehaviour to come.
    void InjectFaults(const SimLinkFaults& faults);
    // While set, every transfer fails with STATUS_DEVICE_REMOVED and waiting reads end so.
    void SetRemoved(bool removed);

    // Observation.
    std::vector<SimQuenbyMessage> ReceivedCommands() const;
    std::size_t CommandCount(std::uint16_t cmd) const;
    std::size_t FirmwareUpdates() const;             // complete images ended with 0x8002
    std::vector<std::uint8_t> FirmwareImage() const; // the last of them
    std::size_t RefusedFrames() const;               // messages with a bad size or CRC
    SimLinkCounters LinkCounters() const;
    bool LinkIdle() const;

private:
    void Handle(const std::vector<std::uint8_t>& bytes);                      // under lock_
    void HandleFirmware(const SimQuenbyMessage& message, std::uint8_t index); // under lock_
    void Queue(std::uint16_t cmd, std::vector<std::uint8_t> payload);         // under lock_
    void Acknowledge(std::uint16_t cmd);                                      // under lock_

    const SimQuenbyConfig config_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    SimLinkPeer link_;
    bool removed_ = false;
    bool readCancelled_ = false;
    std::uint8_t ackResult_ = 0;
    std::map<std::uint16_t, std::deque<SimQuenbyScript>> scripts_;
    std::vector<SimQuenbyMessage> received_;
    std::size_t refused_ = 0;
    // Firmware.
    std::vector<std::uint8_t> image_;
    std::uint8_t nextIndex_ = 0x80;
    bool imageComplete_ = false;
    bool imageBroken_ = false;
    std::vector<std::uint8_t> lastImage_;
    std::size_t updates_ = 0;
};

} // namespace diro::sim
