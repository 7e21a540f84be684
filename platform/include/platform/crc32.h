// CRC-32 with the polynomial 0x04C11DB7 processed most significant bit first, no reflection:
// the table and the byte loop that the driver's checksums, the MCU's and the security library's
// key assembly share. Header-only; the table is built at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

// Entry i: the register after shifting i << 24 eight times.
constexpr std::array<std::uint32_t, 256> Crc32MsbTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? ((reg << 1) ^ 0x04C11DB7u) : (reg << 1);
        table[i] = reg;
    }
    return table;
}();
static_assert(Crc32MsbTable[1] == 0x04C11DB7u && Crc32MsbTable[128] == 0x690CE0EEu);

// Runs `length` bytes through the register `crc` (0xFFFFFFFF to start, no final XOR).
constexpr std::uint32_t Crc32MsbUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        crc = Crc32MsbTable[((crc >> 24) ^ data[i]) & 0xFFu] ^ (crc << 8);
    return crc;
}

} // namespace platform
