// The simulated Hollin MCU (platform "QP540SEC"), on USB or on SPI with its GPIO lines.
//
// It is the simulated MCU of sim_mcu.h (package format, sensor chip, secure channel) with the
// commands of its own family answered by a command hook:
//   0xA8  the version text of what runs: the application, or the loader (IAP) after an erase
//   0xA4  erases the application: the MCU runs its loader from then on
//   0xE4  reads a piece of a key item: {u32 length asked, u32 offset, item head}; answered with
//         status, the item head carrying the piece's length, the piece
//   0xE0  writes key items in pieces: {u32 whole length T, u32 piece length, u32 offset, piece};
//         the whole buffer is the 8-byte write guard, two zero bytes and the items, taken by the
//         key store (sim_key_store.h) once the last piece is in
//   0xF0  writes firmware in pieces: {u32 offset, u32 piece length, u32 area (0 IAP, 2 APP),
//         piece}; the blob is u32 Crc32 of bytes 4-11, u32 body length, u32 Crc32 of the body,
//         the body
//   0xF4  checks the application blob: its 32-byte HMAC-SHA-256 under the firmware-check key of
//         the provisioned key (HMAC-SHA-256 under the key's PMK of the firmware message);
//         answered u32 1 (accepted) or 0
// A reset of the MCU (0xA2 02 64, or a pulse of the reset line) starts what was written: an
// accepted application, or a new loader. A written body is taken as the simulator's placeholder
// body (tools/fwimage), whose first 64 bytes name it: the MCU then reports that name.
//
// On USB, Usb() is the device. On SPI this object is the SPB device: addressed writes
// (F0, u16 address, u16 even length, data) at 0x3D00 carry packages; a single E5 wakes the MCU,
// which after the sleep command (0x60) ignores packages until it is woken; F0 with an address
// alone selects what the next F1 read returns, and so does every addressed write (its address). Each package
// for the host raises the interrupt once (the handler runs on a thread of the simulator's); the handler reads
// its header at 0x3B00 and its body at 0x3B04, or at 0x4062 for a record behind its clear head. A package
// whose body is not read by the handler is dropped. The CPU version is the big-endian u16 at 0x00A8. GPIO pin
// 0 is the reset line (active high). Every member is safe to call from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_key_store.h"
#include "sim/sim_mcu.h"
#include "sim/sim_spb_mcu.h"

namespace diro::sim {

// The write guard this MCU's firmware is built with (a test value, drawn at random once).
inline constexpr std::array<std::uint8_t, 8> kSimHollinTestWriteGuard = {0x5d, 0x19, 0xc2, 0x7a,
                                                                         0x0e, 0xb3, 0x64, 0xf8};
inline constexpr char16_t kSimHollinWriteGuardName[] = u"HollinWriteGuard";
// Writes the test write guard under the key settings (kSimSecretsKey); false when the registry
// refuses.
bool SimHollinWriteTestGuard();

inline constexpr std::uint16_t kSimHollinPackageAddress = 0x3D00;
inline constexpr std::uint16_t kSimHollinHeaderAddress = 0x3B00;
inline constexpr std::uint16_t kSimHollinBodyAddress = 0x3B04;
inline constexpr std::uint16_t kSimHollinClearBodyAddress = 0x4062;
inline constexpr std::uint16_t kSimHollinCpuVersionAddress = 0x00A8;

struct SimHollinConfig {
    std::string appVersion = "TARSEL_QP540SEC_APP_10042"; // empty: no application
    std::string iapVersion = "TARSEL_QP540SEC_IAP_10007";
    bool inIap = false; // runs its loader (so does an MCU without an application)
    std::uint16_t cpuVersion = 0x0540;
    std::array<std::uint8_t, 8> writeGuard = kSimHollinTestWriteGuard;
    // The firmware-check key (empty: the one the key the MCU holds gives).
    std::function<std::vector<std::uint8_t>()> firmwareCheckKey;
    // The chip, the key store and the secure channel of the common MCU; its version texts and
    // command hook are this object's.
    SimMcuConfig mcu;
};

// Key-item statuses beyond the store's.
inline constexpr std::uint8_t kSimHollinBadGuard = 5;
inline constexpr std::uint8_t kSimHollinBadPiece = 6;

enum class SimHollinHeaderFault { None, Sum, Type };

class SimHollin : public SimSpbMcu {
public:
    explicit SimHollin(SimHollinConfig config = {});
    ~SimHollin() override;

    // The MCU on USB is Usb() (with the secure channel too).
    SimKeyStore& KeyStore() { return *keys_; }

    // platform::VirtualSpbDevice
    NTSTATUS ExecuteSequence(std::span<platform::SpbTransfer> transfers) override;

    // Scenario controls (and those of SimSpbMcu).
    // Spoils the next package header the host reads.
    void DamageNextHeader(SimHollinHeaderFault fault);
    // While set, the erase (0xA4) is answered but the MCU keeps its application.
    void IgnoreErase(bool ignore);
    // Holds an item of the test's own in front of the key store's items, until a key is written.
    void PutItem(std::uint32_t type, std::vector<std::uint8_t> body);
    // The next key-item read is answered with these bytes (status byte first) instead.
    void ScriptItemAnswer(std::vector<std::uint8_t> answer);
    // Each address select returns only after this long (real time): a wider gap between a read's
    // select and the read itself, in which a write of the host would move the MCU's address.
    void DelayAfterSelect(std::chrono::microseconds delay);

    // Observation (and that of SimSpbMcu).
    std::size_t WakeBytes() const;
    std::size_t PackagesWhileAsleep() const;
    std::size_t WrongWindowReads() const;
    std::size_t FirmwareChecks() const;
    // The whole buffer of the last complete key-item write (guard, two zero bytes, items).
    std::vector<std::uint8_t> LastItemWrite() const;
    // The firmware blob written to an area since the last reset (empty when none).
    std::vector<std::uint8_t> FirmwareBlob(std::uint32_t area) const;
    bool Asleep() const;

private:
    SimMcuAnswer Command(std::uint8_t cmd,
                         std::span<const std::uint8_t> payload) override;      // under stateLock_
    SimMcuAnswer ReadItem(std::span<const std::uint8_t> payload);              // under stateLock_
    SimMcuAnswer WriteItems(std::span<const std::uint8_t> payload);            // under stateLock_
    SimMcuAnswer WriteFirmware(std::span<const std::uint8_t> payload);         // under stateLock_
    SimMcuAnswer CheckFirmware(std::span<const std::uint8_t> payload);         // under stateLock_
    void Reset() override;                                                     // under stateLock_
    std::string Recognise(const std::vector<std::uint8_t>& blob) const;        // under stateLock_
    std::vector<std::uint8_t> Read(std::uint16_t address, std::size_t length); // under spiLock_

    const SimHollinConfig config_;
    const std::shared_ptr<SimKeyStore> keys_;

    // Under stateLock_.
    bool asleep_ = false;
    bool ignoreErase_ = false;
    std::size_t checks_ = 0;
    std::vector<std::uint8_t> itemWrite_; // key-item pieces received so far
    std::uint32_t itemWriteTotal_ = 0;
    std::vector<std::uint8_t> lastItemWrite_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> items_; // the test's own items
    std::deque<std::vector<std::uint8_t>> itemAnswers_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> blobs_; // area -> blob written
    std::string acceptedApp_;                                  // to start at the next reset
    std::vector<std::uint8_t> acceptedBlob_;

    // The SPI side, under spiLock_.
    std::uint16_t readAddress_ = 0;
    std::chrono::microseconds selectDelay_{0};
    std::vector<std::uint8_t> offered_; // the package the interrupt offers
    bool bodyRead_ = false;
    SimHollinHeaderFault headerFault_ = SimHollinHeaderFault::None;
    std::size_t wakeBytes_ = 0;
    std::size_t whileAsleep_ = 0;
    std::size_t wrongWindow_ = 0;
};

} // namespace diro::sim
