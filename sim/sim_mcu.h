// The simulated companion MCU on USB, with its sensor chip. It takes the host's command packages
// from the bulk-out pipe (64-byte zero-padded pieces), acknowledges each one, answers the ones
// that have an answer, and hands its packages to the bulk-in pipe one whole package per read.
// Asked to open the secure channel (0xD0), it becomes the channel's TLS client; once the channel
// is up, its answers and images travel inside records.
// Tests (and the host tool) drive scenarios through the controls below. Every member is safe to
// call from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/virtual_bus.h"
#include "sim/sim_chip.h"
#include "sim/sim_firmware.h"
#include "sim/sim_image.h"
#include "sim/sim_key_store.h"
#include "sim/sim_package.h"
#include "sim/sim_sensor_f.h"
#include "sim/sim_sensor_hv.h"
#include "sim/sim_tls.h"

namespace diro::sim {

// What the command hook of another MCU family answers: `taken` false leaves the command to the
// common handling; a taken command is acknowledged unless `ack` is false, then answered with
// `reply` when there is one.
struct SimMcuAnswer {
    bool taken = false;
    bool ack = true;
    std::optional<std::vector<std::uint8_t>> reply;
};
// Sees every command first, under the MCU's lock: it must not call back into the MCU.
using SimMcuCommandHook =
    std::function<SimMcuAnswer(std::uint8_t cmd, std::span<const std::uint8_t> payload)>;

struct SimMcuConfig {
    USHORT vendorId = 0x0BDA;
    USHORT productId = 0x5812; // the application's id (0x5811 is the loader's download mode)
    USHORT bcdDevice = 0x0100;
    std::uint16_t chipId = 0x220C; // the F-series model the stack serves by default
    bool hvSeries = false;         // play the HV model of the chip id (0x220C FnHv, 0x220F HuHv)
    std::uint8_t chipRevision = 0x01;
    std::string firmwareVersion = "TARSEL_RTSEC_APP_10042"; // chip_platform_mode_number
    std::string iapVersion = "TARSEL_RTSEC_IAP_10027";      // the loader's flag block name
    std::uint32_t resetIrqStatus = 0x0100;                  // the sensor's interrupt status after its reset
    std::uint8_t ecGpioStatus = 0;
    std::uint8_t povImageReady = 0; // answer of the power-on-image check
    std::string imagePath;          // 8-bit grey TIFF or BMP; empty: synthetic ridges
    // The secure channel: a pre-shared key for the test (empty: the key provisioned into the key
    // items; with none there either the MCU answers no channel request) and the identity its TLS
    // client presents.
    std::vector<std::uint8_t> tlsKey;
    std::string tlsIdentity = "Nippqz_eotoquvi";
    // The MCU's key items; they outlive the device when the same store is handed to the next one
    // (a power cycle). Empty: a fresh store of its own.
    std::shared_ptr<SimKeyStore> keyStore;
    // The MCU's flash and loader; they outlive the device when the same object is handed to the
    // next one (a power cycle). Empty: one of its own, made from the two version texts above.
    std::shared_ptr<SimFirmware> firmware;
    // The firmware-check key (SimFirmware::SetCheckKey); empty: the one the key it holds gives
    // (none while it holds no key, and then every firmware check is refused).
    std::function<std::vector<std::uint8_t>()> firmwareCheckKey;
    // A restart of the MCU (an erase, the reset into a new application, the end of a download)
    // makes the device go away once its pending packages are read, until Reattach. Off: the MCU
    // restarts in place, on the same device.
    bool detachOnRestart = false;
    // The commands of another MCU family on the same package format (empty: none).
    SimMcuCommandHook commandHook;
};

// How a start-up of the driver went, as the MCU saw it (SimMcu::WaitStartup).
enum class SimStartup {
    Restarted,   // the MCU restarted and went away: the host brings the device up again
    SensorReset, // the host went on to reset the sensor, which follows the firmware step
    TimedOut,    // the host went quiet before either
};

struct SimCounters {
    std::uint64_t bulkOutTransfers = 0;
    std::uint64_t packagesReceived = 0; // well-formed packages of either type
    std::uint64_t tlsRecordsIgnored = 0;
    std::uint64_t unknownCommands = 0;
    std::uint64_t badCommands = 0; // known commands with a payload that makes no sense
    std::uint64_t refusedShort = 0;
    std::uint64_t refusedType = 0;
    std::uint64_t refusedHeaderSum = 0;
    std::uint64_t refusedLength = 0;
    std::uint64_t refusedChecksum = 0;
    std::uint64_t acksSent = 0;
    std::uint64_t acksDropped = 0;
    std::uint64_t repliesSent = 0;
    std::uint64_t unsolicitedSent = 0;
    std::uint64_t framesSent = 0;
    // The secure channel: records taken by the TLS client (those while no channel runs are
    // ignored), records sent (handshake records and sealed messages), channels established.
    std::uint64_t tlsRecordsReceived = 0;
    std::uint64_t tlsRecordsSent = 0;
    std::uint64_t tlsHandshakes = 0;

    std::uint64_t Refused() const
    {
        return refusedShort + refusedType + refusedHeaderSum + refusedLength + refusedChecksum;
    }
};

// One command as the MCU received it.
struct SimReceivedCommand {
    std::uint8_t command;
    std::vector<std::uint8_t> payload;
};

class SimMcu : public platform::VirtualUsbDevice {
public:
    static constexpr UCHAR kBulkOutEndpoint = 0x01;
    static constexpr UCHAR kBulkInEndpoint = 0x81;
    static constexpr std::size_t kCommandLogSize = 1024; // most recent commands kept

    explicit SimMcu(SimMcuConfig config = {});
    ~SimMcu() override;
    SimMcu(const SimMcu&) = delete;
    SimMcu& operator=(const SimMcu&) = delete;

    // False when the configuration names no known chip model or an unreadable image file; the
    // device then still works, with the default model or the synthetic image, and `error` says why.
    bool ConfigOk(std::string* error = nullptr) const;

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
    // A finger lands on or leaves the sensor. When the host has armed the matching finger-detect
    // mode (or arms it later), the chip reports the event once; frames show the finger while down.
    void FingerDown();
    void FingerUp();
    // Sends a finger-detect message now, whatever is armed (cmd 0x32 down, 0x34 up, 0x36 manual).
    void SendFingerDetect(std::uint8_t cmd, std::uint16_t interrupt, std::uint16_t touch);
    void SendNotice(std::uint16_t value);
    void SendTlsReconnect();
    void DropNextAck();
    // Holds the next answer or unsolicited message back by `ms` of the process clock; packages
    // queued after it wait behind it.
    void DelayNextReply(ULONGLONG ms);
    // Spoils the checksum byte of the next answer or unsolicited message that has one.
    void DamageNextChecksum();
    // Spoils the CRC of the next raw frame.
    void DamageNextFrameCrc();
    // Spoils the encrypted part of the next message sent inside the secure channel.
    void DamageNextRecord();
    // While set, the MCU acknowledges a channel request (0xD0) but its TLS client neither starts
    // nor answers records.
    void SetTlsSilent(bool silent);
    // Sends a message (the bytes after its u16 total, taken as they are) as an answer would go:
    // inside the secure channel when it is established.
    void SendMessage(std::uint8_t cmd, std::span<const std::uint8_t> message);
    // While set, acknowledgements carry the power-lost flag. A chip-configuration download or an
    // MCU reset clears it.
    void SetPowerLost(bool lost);
    // While set, every transfer fails with STATUS_DEVICE_REMOVED and waiting reads end so.
    void SetRemoved(bool removed);
    // Frames from an image file (cut or scaled to the frame size), or synthetic ridges again.
    bool LoadImage(const std::string& path, std::string* error);
    void UseSyntheticImage();
    // Frames from an image already in memory (cut or scaled to the frame size as a file's).
    void UseImage(const SimGreyImage& image);
    // A drift of the sensor's reading: every later frame reads `drift` higher (lower when
    // negative), with or without a finger. 0 ends it.
    void SetFrameDrift(std::int32_t drift);

    // Observation.
    SimCounters Counters() const;
    std::vector<SimReceivedCommand> ReceivedCommands() const;
    std::size_t CommandCount(std::uint8_t command) const;
    std::size_t QueuedPackages() const;
    bool FingerIsDown() const;
    std::uint8_t ArmedFingerDetect() const; // 0x32, 0x34 or 0 when nothing is armed
    bool PowerLost() const;
    std::uint16_t ChipRegister(std::uint16_t reg) const;
    std::vector<std::uint8_t> ChipConfig() const; // last configuration downloaded (0x90)
    std::vector<std::uint8_t> ChipOtp() const;
    const SimChipModel& ChipModel() const { return chip_.model(); }
    SimSensorF& Sensor() { return sensor_; } // OTP, request forms and configuration check
    // The HV sensor's OTP, request forms and frames; NULL for the F family.
    SimSensorHv* HvSensor() { return hv_.get(); }
    std::uint8_t DriverState() const;
    std::uint8_t SleepCode() const; // last sleep command byte (0x92), 0 when awake
    bool AppEraseRequested() const;
    bool TlsEstablished() const;
    SimKeyStore& KeyStore() const { return *keys_; }

    // Firmware: the flash and loader, a progress observer (called on the sim's threads with its
    // locks held: it must not call the sim), and the device's coming and going.
    SimFirmware& Firmware() const { return *firmware_; }
    void SetFirmwareObserver(std::function<void(const SimFirmwareProgress&)> observer);
    // The MCU loses its power after the next `chunks` firmware chunks: the device is gone and its
    // volatile state lost. A new device on the same SimFirmware is the power coming back.
    void LosePowerAfterChunks(std::uint32_t chunks);
    // The device is back after it went away (detachOnRestart), with what it now runs.
    void Reattach();
    std::uint64_t Enumerations() const; // 1, and 1 more each time the device went away
    // Waits (process clock) for the outcome of the start-up since construction or Reattach; it
    // times out once the host has sent the MCU nothing for `idleMs`.
    SimStartup WaitStartup(ULONGLONG idleMs);

private:
    struct Outgoing {
        std::vector<std::uint8_t> bytes;
        ULONGLONG readyAtMs;
    };
    enum class Kind { Ack, Reply, Unsolicited, Frame, Record };

    // The commands the HV sensor takes in its own way (sim_sensor_hv.cpp): true when it took the
    // command. Under lock_.
    bool HandleHv(std::uint8_t cmd, std::span<const std::uint8_t> payload);

    void TakePackages();                                                  // under lock_
    void Refuse(SimDecode why);                                           // under lock_
    void Handle(std::uint8_t cmd, std::span<const std::uint8_t> payload); // under lock_
    void HandleReset(std::span<const std::uint8_t> payload);              // under lock_
    void Queue(std::vector<std::uint8_t> bytes, Kind kind);               // under lock_
    void Reply(std::uint8_t cmd, std::span<const std::uint8_t> payload);  // under lock_
    void QueueFrame(std::uint8_t head0);                                  // under lock_
    void FireFingerDetect();                                              // under lock_
    void ResetMcuState();                                                 // under lock_
    void StartTls();                                                      // under lock_
    void QueueTlsRecords();                                               // under lock_
    bool Seal(std::vector<std::uint8_t>* package);                        // under lock_
    void AfterFirmwareStep();                                             // under lock_
    void Detach();                                                        // under lock_

    const SimMcuConfig config_;
    const std::shared_ptr<SimKeyStore> keys_;
    const std::shared_ptr<SimFirmware> firmware_;
    std::string configError_;
    SimChip chip_;
    SimSensorF sensor_{chip_.model()};
    // HV models only.
    std::unique_ptr<SimSensorHv> hv_;
    SimGreyImage image_; // fitted to the frame size

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> pending_; // bulk-out bytes of the package being received
    std::deque<Outgoing> out_;
    std::deque<SimReceivedCommand> log_;
    SimCounters counters_;

    bool removed_ = false;
    bool readCancelled_ = false;
    bool powerLost_ = false;
    bool dropNextAck_ = false;
    bool damageNextChecksum_ = false;
    bool damageNextFrameCrc_ = false;
    bool damageNextRecord_ = false;
    bool tlsSilent_ = false;
    SimTlsClient tls_;
    ULONGLONG nextDelayMs_ = 0;

    bool fingerDown_ = false;
    std::uint8_t armed_ = 0;
    std::uint32_t frameSequence_ = 0;
    std::int32_t frameDrift_ = 0;
    std::vector<std::uint8_t> chipConfig_;
    std::vector<std::uint8_t> povConfig_;
    std::uint8_t drvState_ = 0;
    std::uint8_t sleepCode_ = 0;
    std::uint8_t chipMode_ = 0; // last mode command (0x40 FF, 0x60 sleep, 0x70 idle)
    bool appEraseRequested_ = false;
    bool detachPending_ = false;
    std::uint64_t enumerations_ = 1;
    std::uint64_t sensorResets_ = 0;
    std::uint64_t startEnumerations_ = 1;
    std::uint64_t startSensorResets_ = 0;
    ULONGLONG lastHeardMs_ = 0;     // the last transfer from the host
    std::uint32_t powerChunks_ = 0; // chunks left before the power goes; 0: no loss planned
    bool powerLossPlanned_ = false;
};

} // namespace diro::sim
