// Feeds arbitrary bytes to the hive reader as the registry file, and checks what a write makes of
// them: the file is read (every line it cannot interpret is kept), a value is set, which writes the
// hive back, and the file so written must read back to the same hive: setting the same value again
// writes exactly the same bytes, and the values the driver reads come back unchanged. A write that
// is refused leaves the file as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace {

// Every run works in one private root, on a memory file system where there is one.
const std::string& hiveFile()
{
    static const std::string file = [] {
        const std::string root = fuzzScratchFolder("diro-hive-fuzz");
        ::setenv("DIRO_ROOT", root.c_str(), 1);
        return root + "/registry.reg";
    }();
    return file;
}

std::string readAll(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The values the driver reads at start-up, as (type, bytes), or nothing when missing.
struct Read {
    std::optional<std::vector<BYTE>> level, path, blob;
    bool operator==(const Read&) const = default;
};

std::optional<std::vector<BYTE>> query(HKEY key, LPCWSTR name)
{
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    std::vector<BYTE> data(size + 4);
    DWORD got = static_cast<DWORD>(data.size());
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &got) != ERROR_SUCCESS || got != size)
        std::abort(); // the size asked for first is what the value holds
    data.resize(got);
    data.push_back(static_cast<BYTE>(type));
    return data;
}

Read readValues()
{
    Read r;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Narvex\\FP\\LogOutput", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        r.level = query(key, u"LogLevel");
        r.path = query(key, u"LogPath");
        r.blob = query(key, nullptr);
        RegCloseKey(key);
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& file = hiveFile();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    platform::RegistryForgetForTest();
    const Read before = readValues();
    // A small regular file is always read; a write is refused only when the file holds what the
    // written file could not, and then the file stays as it was.
    if (!platform::RegistrySetDwordForTest(u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\Fuzz", u"Runs", 1)) {
        if (readAll(file) != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
        return 0;
    }
    const std::string written = readAll(file);
    if (readValues() != before) std::abort();

    platform::RegistryForgetForTest();
    if (readValues() != before) std::abort();
    if (!platform::RegistrySetDwordForTest(u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\Fuzz", u"Runs", 1))
        std::abort();
    if (readAll(file) != written) std::abort();
    return 0;
}
