#include "platform/endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// The value sits one byte into the buffer, so the helpers are seen on an odd address, with guard
// bytes on both sides that a store must leave alone.
TEST(Endian, LoadsAndStoresLeastSignificantByteFirst)
{
    const std::array<std::uint8_t, 10> wire = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8, 0xEE};
    EXPECT_EQ(platform::LoadLe16(wire.data() + 1), 0x0201u);
    EXPECT_EQ(platform::LoadLe32(wire.data() + 1), 0x04030201u);
    EXPECT_EQ(platform::LoadLe64(wire.data() + 1), 0xF807060504030201ull);

    struct Case {
        int bytes;
        std::uint64_t value;
    };
    for (const Case c : {Case{2, 0x0201u}, Case{4, 0x04030201u}, Case{8, 0xF807060504030201ull}}) {
        std::array<std::uint8_t, 10> out;
        out.fill(0xEE);
        if (c.bytes == 2) platform::StoreLe16(out.data() + 1, static_cast<std::uint16_t>(c.value));
        if (c.bytes == 4) platform::StoreLe32(out.data() + 1, static_cast<std::uint32_t>(c.value));
        if (c.bytes == 8) platform::StoreLe64(out.data() + 1, c.value);
        for (int i = 0; i < 10; ++i) {
            const bool inside = i >= 1 && i <= c.bytes;
            EXPECT_EQ(out[i], inside ? wire[i] : 0xEE) << c.bytes << "-byte store, byte " << i;
        }
    }
}

// The top bit of every byte survives: no byte is sign-extended into its neighbours.
TEST(Endian, HighBitsStayInTheirBytes)
{
    const std::array<std::uint8_t, 8> ones = {0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80};
    EXPECT_EQ(platform::LoadLe16(ones.data()), 0x80FFu);
    EXPECT_EQ(platform::LoadLe32(ones.data()), 0x80FF80FFu);
    EXPECT_EQ(platform::LoadLe64(ones.data()), 0x80FF80FF80FF80FFull);
    static_assert(platform::LoadLe32(std::array<std::uint8_t, 4>{0x78, 0x56, 0x34, 0x12}.data()) ==
                  0x12345678u);
}

} // namespace
