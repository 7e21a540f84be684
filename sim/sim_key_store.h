// The simulated MCU's pre-shared-key items, as its flash keeps them.
//
// The host writes a key as two items in one buffer (command 0xE0): the key sealed to the host
// (0xBB010002, kept as it comes: the MCU cannot open it) and the key as an encrypted record of the
// buffer encryption (0xBB010003, 96 bytes for a 32-byte key). The store opens the record with the
// firmware's base key, checks its MAC, and keeps, beside the sealed item, the SHA-256 of the key
// (0xBB020001) and the HMAC-SHA-256 under the key's PMK of the firmware's validation message
// (0xBB020007). An item (type, u32 length, body) is read back whole (command 0xE4).
//
// Items are little-endian. The answers carry a status byte first (0 success). The store lives
// apart from the MCU object, so its items survive a power cycle of the simulated device; every
// member is safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "sim/sim_test_settings.h"

namespace diro::sim {

class SimKeyStore {
public:
    static constexpr std::uint32_t kPskSgx = 0xBB010002;
    static constexpr std::uint32_t kPskWb = 0xBB010003;
    static constexpr std::uint32_t kPskHash = 0xBB020001;
    static constexpr std::uint32_t kPmkHmac = 0xBB020007;
    static constexpr std::size_t kKeySize = 32;

    // Status bytes of the answers.
    static constexpr std::uint8_t kOk = 0;
    static constexpr std::uint8_t kNoItem = 1;   // read of an item the store does not hold
    static constexpr std::uint8_t kBadItems = 2; // a write that is not the two items, or a bad head
    static constexpr std::uint8_t kBadKey = 3;   // the key record does not open or holds no 32 bytes
    static constexpr std::uint8_t kRefused = 4;  // writes refused by the scenario

    explicit SimKeyStore(const SimFirmwareSecrets& secrets = SimTestFirmwareSecrets());

    // Command 0xE0. Returns the status; on success the new key replaces every item.
    std::uint8_t Write(std::span<const std::uint8_t> items);
    // Command 0xE4 with a read head (type, length 0): status 0 and the item, or a status alone.
    std::vector<std::uint8_t> Read(std::span<const std::uint8_t> head) const;

    // Scenario controls.
    void RefuseWrites(bool refuse);
    // Changes the last body byte of a held item (nothing when the store does not hold it).
    void DamageItem(std::uint32_t type);
    void Clear();

    // Observation.
    bool HasKey() const;
    std::vector<std::uint8_t> Key() const;                    // the key the MCU holds; empty when none
    std::vector<std::uint8_t> Item(std::uint32_t type) const; // with its head; empty when none
    std::size_t WritesAccepted() const;
    std::size_t WritesRefused() const;

private:
    const SimFirmwareSecrets secrets_;
    mutable std::mutex lock_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> items_; // type -> body
    std::vector<std::uint8_t> key_;
    bool refuse_ = false;
    std::size_t accepted_ = 0;
    std::size_t refused_ = 0;
};

} // namespace diro::sim
