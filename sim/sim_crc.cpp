/*
 * Works both checksums out bit by bit without tables, shifting each byte in at the top of the
 * register and folding in the polynomial whenever a one bit leaves it.
 */
#include "sim/sim_crc.h"

namespace diro::sim {

std::uint8_t SimCrc8(std::span<const std::uint8_t> data)
{
    std::uint8_t crc = 0;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07)
                               : static_cast<std::uint8_t>(crc << 1);
    }
    return static_cast<std::uint8_t>(~crc);
}

std::uint32_t SimCrc32(std::span<const std::uint8_t> data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        crc ^= static_cast<std::uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

void SimFrameCrcStore(std::uint32_t crc, std::uint8_t out[4])
{
    // The 16-bit halves are swapped and each keeps its high byte first: 0x0376E6E7 is stored as E6
    // E7 03 76.
    out[0] = static_cast<std::uint8_t>(crc >> 8);
    out[1] = static_cast<std::uint8_t>(crc);
    out[2] = static_cast<std::uint8_t>(crc >> 24);
    out[3] = static_cast<std::uint8_t>(crc >> 16);
}

} // namespace diro::sim
