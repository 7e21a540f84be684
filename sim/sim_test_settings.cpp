/*
 * Builds one set of key settings in two forms: registry values for the driver and byte arrays for
 * the simulated firmware. Both take the two messages from the same constants, so they cannot drift
 * apart, while the base key is a separate constant that has to match the White* values.
 * SimWriteTestSettings first looks for every value and writes the set only when it finds none, so
 * keys already present are never mixed with test ones.
 */
#include "sim/sim_test_settings.h"

#include <string_view>

#include "platform/endian.h"
#include "platform/registry.h"

namespace diro::sim {
namespace {

// Turns each pair of digits into one byte, so "2f0d" gives 0x2F, 0x0D. A last unpaired digit is
// ignored, and std::stoi throws on a pair that does not start with a hex digit.
std::vector<std::uint8_t> Hex(std::string_view text)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Stores each UTF-16 unit low byte first and ends with a two-byte zero: u"A" becomes 41 00 00 00.
SimSetting Text(std::u16string name, std::u16string_view text)
{
    std::vector<std::uint8_t> data;
    for (char16_t c : text) {
        data.push_back(static_cast<std::uint8_t>(c & 0xFF));
        data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return {std::move(name), REG_SZ, std::move(data)};
}

SimSetting Binary(std::u16string name, std::string_view hex)
{
    return {std::move(name), REG_BINARY, Hex(hex)};
}

SimSetting Dword(std::u16string name, DWORD value)
{
    std::vector<std::uint8_t> data(4);
    platform::StoreLe32(data.data(), value);
    return {std::move(name), REG_DWORD, std::move(data)};
}

constexpr char kPmkHmacMessage[] = "9078e987789227bf6f88aaa9de5ef5c75ea6cd622f155935c2b149e2e1ea0b46"
                                   "922ac3b1b4d500319754cd1544e739633958c766a2bda783584f9642930b9e9e";
constexpr char kFirmwareKeyMessage[] = "095394b4e5fcb461026635d3ac551eeb7368a37e21ef67e2f11a2c0d77c5e31f"
                                       "cf0b72afdb6946dc22d42523f7c79c49fd32366cff93ff30077c538d66979924";
// What the buffer encryption assembles from the material below (worked out independently).
constexpr char kWhiteBaseKey[] = "98f1ef35a4798cba7f1e178d9aaf369c";

// Always gives N bytes: shorter input leaves zeros at the end, longer input is cut.
template <std::size_t N> std::array<std::uint8_t, N> Array(std::string_view hex)
{
    std::array<std::uint8_t, N> out{};
    const std::vector<std::uint8_t> bytes = Hex(hex);
    for (std::size_t i = 0; i < N && i < bytes.size(); ++i)
        out[i] = bytes[i];
    return out;
}

} // namespace

const std::vector<SimSetting>& SimTestSettings()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<SimSetting> settings = {
        Text(u"WhiteSalt", u"065ZTKHUM"),
        Text(u"WhiteKeySeed", u"AeMxZ}"),
        Binary(u"WhiteKeyRotations", "040604000204010603010604050403020204050701060502"),
        Text(u"WhiteKeyMacKey", u"670619"),
        Dword(u"WhiteKeyFiller", 249),
        Binary(u"WhiteKeyAes", "2f0d1ec6298eda0ffab83b08194a5bd9070f9337318d1edd04fbe7db46be9a5b"),
        Binary(u"PmkHmacMessage", kPmkHmacMessage),
        Binary(u"FirmwareKeyMessage", kFirmwareKeyMessage),
    };
    return settings;
}

const SimFirmwareSecrets& SimTestFirmwareSecrets()
{
    static const SimFirmwareSecrets secrets = {Array<16>(kWhiteBaseKey), Array<64>(kPmkHmacMessage),
                                               Array<64>(kFirmwareKeyMessage)};
    return secrets;
}

SimSettingsWrite SimWriteTestSettings(std::vector<std::u16string>* missing)
{
    std::vector<std::u16string> absent;
    HKEY key = nullptr;
    // sizeof counts the terminating zero, which here stands in for the backslash: 18 letters + 1 =
    // 19, so the rest starts at "Software".
    const std::u16string_view subKey =
        std::u16string_view(kSimSecretsKey).substr(sizeof("HKEY_LOCAL_MACHINE"));
    const std::u16string subKeyText(subKey);
    const bool keyExists =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKeyText.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    // Asks only whether each value exists, without fetching its data. When the key itself cannot
    // be opened, all of them count as absent and the set is written.
    for (const SimSetting& setting : SimTestSettings()) {
        DWORD size = 0;
        if (!keyExists ||
            RegQueryValueExW(key, setting.name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
            absent.push_back(setting.name);
    }
    if (keyExists) RegCloseKey(key);
    if (absent.empty()) return SimSettingsWrite::AlreadySet;
    // With 3 of the 8 names absent, filling the gaps would combine foreign keys with test keys, so
    // nothing is written.
    if (absent.size() != SimTestSettings().size()) {
        if (missing != nullptr) missing->insert(missing->end(), absent.begin(), absent.end());
        return SimSettingsWrite::PartlySet;
    }
    for (const SimSetting& setting : SimTestSettings()) {
        // Values written before a refusal stay in place, so a later call can find the set partly
        // there.
        if (!platform::RegistrySetForTest(kSimSecretsKey, setting.name, setting.type, setting.data))
            return SimSettingsWrite::Failed;
    }
    return SimSettingsWrite::Written;
}

} // namespace diro::sim
