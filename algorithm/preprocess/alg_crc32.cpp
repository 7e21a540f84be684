// CRC-32 forms of the algorithm library.
#include "algorithm/preprocess/alg_crc32.h"

#include <array>

// Computes the reflected CRC-32 in two ways: algCrc32 takes a whole byte per step from a table
// worked out at compile time, while preprocess_crc32 shifts bit by bit and needs no table. Started
// at 0xFFFFFFFF and inverted afterwards, the bitwise form gives algCrc32's result for the same
// bytes.
static constexpr uint32_t reflectBits(uint32_t v, int bits)
{
    uint32_t r = 0;
    for (int i = 0; i < bits; ++i) {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}

static constexpr uint32_t tableEntry(uint32_t byte)
{
    uint32_t c = reflectBits(byte, 8) << 24;
    for (int k = 0; k < 8; ++k)
        c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
    return reflectBits(c, 32);
}

static constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i)
        t[i] = tableEntry(i);
    return t;
}

static constexpr std::array<uint32_t, 256> kCrc32Table = makeTable();

void buildCrc32Table(uint32_t table[256])
{
    if (table == nullptr) return;
    for (uint32_t i = 0; i < 256; ++i)
        table[i] = tableEntry(i);
}

uint32_t algCrc32(const void* data, uint32_t len)
{
    if (data == nullptr || len == 0) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < len; ++i)
        crc = kCrc32Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

uint32_t preprocess_crc32(uint32_t init, const void* data, int32_t len)
{
    // With no inversion at the end, a result can be passed as init to carry on over the next piece
    // of data.
    if (data == nullptr || len <= 0) return init;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = init;
    for (int32_t i = 0; i < len; ++i) {
        crc ^= p[i];
        // 0 minus the low bit is all ones or 0, so the polynomial is applied or masked out without
        // a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}
