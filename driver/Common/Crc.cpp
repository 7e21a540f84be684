// CRC-32 (most significant bit first, no reflection) and CRC-8 of the driver's data.
#include "driver/Common/Crc.h"

#include <array>
#include <atomic>

namespace {

constexpr UINT32 kCrc32Polynomial = 0x04C11DB7u;

UINT32 Crc32Table[256];
std::atomic<UINT8> Crc32TableBuilt{0};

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
    if (Crc32TableBuilt.load(std::memory_order_acquire)) return;
    for (UINT32 i = 0; i < 256; ++i) {
        UINT32 reg = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? ((reg << 1) ^ kCrc32Polynomial) : (reg << 1);
        // Concurrent builders store identical values; relaxed atomic stores keep that well-defined.
        std::atomic_ref<UINT32>(Crc32Table[i]).store(reg, std::memory_order_relaxed);
    }
    Crc32TableBuilt.store(1, std::memory_order_release);
}

UINT32 Crc32(const void* data, INT32 length)
{
    UINT32 crc = 0xFFFFFFFFu;
    if (data == nullptr || length <= 0) return crc;
    Crc32InitTable();
    const auto* p = static_cast<const BYTE*>(data);
    for (INT32 i = 0; i < length; ++i) {
        UINT32 entry =
            std::atomic_ref<UINT32>(Crc32Table[((crc >> 24) ^ p[i]) & 0xFFu]).load(std::memory_order_relaxed);
        crc = entry ^ (crc << 8);
    }
    return crc;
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
