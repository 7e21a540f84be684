// CRC-32 (most significant bit first, no reflection) and CRC-8 of the driver's data.
#include "driver/Common/Crc.h"

#include <array>
#include <cstddef>

#include "platform/crc32.h"

namespace {

// Polynomial 0x07, most significant bit first.
constexpr std::array<UINT8, 256> MakeCrc8Table()
{
    std::array<UINT8, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80u) ? ((reg << 1) ^ 0x07u) : (reg << 1);
        table[i] = static_cast<UINT8>(reg);
    }
    return table;
}

constexpr std::array<UINT8, 256> kCrc8Table = MakeCrc8Table();
static_assert(kCrc8Table[1] == 0x07 && kCrc8Table[0x80] == 0x89 && kCrc8Table[0xFF] == 0xF3);

} // namespace

void Crc32InitTable()
{
    // The table is built at compile time (platform/crc32.h); nothing is left to do at run time.
}

UINT32 Crc32(const void* data, INT32 length)
{
    if (data == nullptr || length <= 0) return 0xFFFFFFFFu;
    return platform::Crc32MsbUpdate(0xFFFFFFFFu, static_cast<const BYTE*>(data),
                                    static_cast<std::size_t>(length));
}

BOOL Crc32CheckFrame(const void* frame, UINT16 total)
{
    if (frame == nullptr || total < 4) return FALSE;
    const auto* p = static_cast<const BYTE*>(frame);
    const UINT32 n = total - 4u;
    const UINT32 stored = (static_cast<UINT32>(p[n]) << 8) | p[n + 1] |
                          (static_cast<UINT32>(p[n + 2]) << 24) | (static_cast<UINT32>(p[n + 3]) << 16);
    return Crc32(p, static_cast<INT32>(n)) == stored ? TRUE : FALSE;
}

UINT8 Crc8(const void* data, UINT8 length)
{
    UINT8 crc = 0;
    if (data != nullptr) {
        const auto* p = static_cast<const BYTE*>(data);
        for (UINT8 i = 0; i < length; ++i)
            crc = kCrc8Table[crc ^ p[i]];
    }
    return static_cast<UINT8>(~crc);
}
