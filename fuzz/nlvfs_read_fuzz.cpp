// Feeds arbitrary bytes to the record file reader as a whole file: the file is opened, records
// are looked up by the names a reader asks for (fixed ones and the name the first header holds),
// read into buffers of their exact size and of one byte less, and a record is appended and
// looked up again. A record handed out has the length its lookup gave; a buffer too small for it
// is refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/NlvFs.h"
#include "fuzz/fuzz_scratch.h"
#include "platform/path.h"

namespace {

constexpr char16_t kFile[] = u"c:\\ProgramData\\Narvex\\fuzz.nlv";

// Every run works in one private root, on a memory file system where there is one.
const std::string& recordFile()
{
    static const std::string file = [] {
        const std::string root = fuzzScratchFolder("diro-nlvfs-fuzz");
        ::setenv("DIRO_ROOT", root.c_str(), 1);
        const std::optional<std::string> mapped = platform::MapPath(kFile);
        if (!mapped) std::abort();
        std::filesystem::create_directories(std::filesystem::path(*mapped).parent_path());
        return *mapped;
    }();
    return file;
}

void lookUp(NlvFsHandle* h, const char16_t* name)
{
    UINT32 length = 0;
    if (!NlvFsGetSize(h, name, &length)) return;
    std::vector<BYTE> buffer(length + 1);
    UINT32 got = 0xFFFFFFFFu;
    if (NlvFsRead(h, name, buffer.data(), length, &got) && got != length) std::abort();
    if (length > 0 && NlvFsRead(h, name, buffer.data(), length - 1, &got)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& file = recordFile();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    NlvFsHandle* h = NlvFsOpen(kFile, NLVFS_OPEN_EXISTING);
    if (h == nullptr) return 0;
    // The name of the first record, as a reader that listed the file would ask for it.
    char16_t first[NLVFS_NAME_LEN] = {};
    if (size >= 4 + sizeof(first)) std::memcpy(first, data + 4, sizeof(first) - sizeof(char16_t));
    for (const char16_t* name : {u"calib", u"CALIB", u"", static_cast<const char16_t*>(first)})
        lookUp(h, name);
    const BYTE added[] = {1, 2, 3, 4, 5};
    if (NlvFsAdd(h, u"added-by-the-fuzzer", added, sizeof(added))) lookUp(h, u"added-by-the-fuzzer");
    NlvFsClose(h);
    return 0;
}
