// The simulated Holtek MCU on USB (platform "HT"): the simulated MCU of sim_mcu.h (commands,
// sensor chip) behind this MCU's 64-byte reports instead of packages.
//
//   first report         command (bit 0 clear), u16 n (little-endian), up to 61 message bytes
//   continuation report  command | 1, up to 63 further message bytes
// A message is n bytes: the payload, then its checksum byte (the package checksum over the
// command, both bytes of n and the payload) or 0x88 for none. Reports are zero-filled to 64 bytes.
//
// Every bulk-out transfer is one report. A message from the host whose checksum is wrong, or a
// continuation that does not continue the message in reception, is refused (and counted); a
// whole message goes on to the simulated MCU as a command. Whatever the simulated MCU answers goes
// back one report per bulk-in read, every message with its checksum byte (image messages too);
// records of a secure channel have no place here and are dropped. Every member is safe to call
// from any thread; one thread reads the bulk-in pipe.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/virtual_bus.h"
#include "sim/sim_mcu.h"

namespace diro::sim {

inline constexpr std::size_t kSimHoltekReport = 64;
using SimHoltekReport = std::array<std::uint8_t, kSimHoltekReport>;

struct SimHoltekConfig {
    std::string version = "NV7480_HT_APP_100035"; // what the version command answers
    SimMcuConfig mcu;                             // the chip behind it; its version text is ours
};

struct SimHoltekCounters {
    std::uint64_t refusedChecksum = 0;
    std::uint64_t refusedContinuation = 0; // a continuation of no message, or of another one
    std::uint64_t recordsDropped = 0;
};

// The reports of one message: a payload and the checksum byte (or 0x88) behind it.
std::vector<SimHoltekReport> SimHoltekSplit(std::uint8_t cmd, std::span<const std::uint8_t> payload,
                                            bool checksum = true);

class SimHoltek : public platform::VirtualUsbDevice {
public:
    explicit SimHoltek(SimHoltekConfig config = {});
    SimHoltek(const SimHoltek&) = delete;
    SimHoltek& operator=(const SimHoltek&) = delete;

    // The MCU behind the reports (commands received, chip, finger).
    SimMcu& Core() { return *core_; }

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

    // Observation.
    std::vector<SimHoltekReport> HostReports() const; // every report the host wrote, in order
    SimHoltekCounters Counters() const;

private:
    void Take(std::span<const std::uint8_t> report); // under lock_

    std::unique_ptr<SimMcu> core_;
    mutable std::mutex lock_;
    std::vector<SimHoltekReport> hostReports_;
    std::vector<std::uint8_t> message_; // the message in reception
    std::uint8_t messageCmd_ = 0;
    std::size_t messageTotal_ = 0; // 0: none in reception
    SimHoltekCounters counters_;
    std::deque<SimHoltekReport> toHost_; // reports of a message partly read
};

} // namespace diro::sim
