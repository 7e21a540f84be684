// The test set of key settings: the values the simulated MCU's firmware is built with. The driver
// reads its own copies from the registry key HKEY_LOCAL_MACHINE\Software\Narvex\FP\Secrets, and
// has no defaults; the tests, and `make run` on a root that has none, put this set there so that
// the driver and the simulated MCU agree. The values were drawn at random once; they are test
// values, not the keys of any device.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace diro::sim {

inline constexpr char16_t kSimSecretsKey[] = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\Secrets";

// One registry value: its name, type and data as the registry holds them (REG_SZ as UTF-16 with
// its terminator, REG_DWORD as 4 bytes little-endian).
struct SimSetting {
    std::u16string name;
    DWORD type;
    std::vector<std::uint8_t> data;
};

// The buffer-encryption material and the two 64-byte validation messages.
const std::vector<SimSetting>& SimTestSettings();

// What the firmware keeps of the set: the 16-byte base key of the buffer encryption (assembled
// from the material, as the firmware was built) and the two messages.
struct SimFirmwareSecrets {
    std::array<std::uint8_t, 16> whiteBaseKey;
    std::array<std::uint8_t, 64> pmkHmacMessage;
    std::array<std::uint8_t, 64> firmwareKeyMessage;
};
const SimFirmwareSecrets& SimTestFirmwareSecrets();

enum class SimSettingsWrite {
    Written,    // none was set: the whole set was written
    AlreadySet, // every value of the set is there (whatever it holds): nothing written
    PartlySet,  // some are there, some are not: nothing written
    Failed,     // the registry refused the write
};

// Writes the set into the registry when none of its values exists; never replaces a value. The
// names that are not set are added to *missing (when given) for PartlySet.
SimSettingsWrite SimWriteTestSettings(std::vector<std::u16string>* missing = nullptr);

} // namespace diro::sim
