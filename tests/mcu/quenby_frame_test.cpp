// Quenby frames: the frame sequences of MakeFrame, the single frame of APPPackpackage and the
// header reader, checked against the simulator's own frame reader.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/Common/Galloc.h"
#include "driver/DIRO/Mcu/Quenby/Quenby.h"
#include "mcu/link_fixture.h"
#include "platform/endian.h"
#include "sim/sim_quenby.h"

namespace {

using diro::test::Bytes;
using diro::test::Pattern;

// One payload size with the frames it must be cut into. The two lists run in parallel: the test
// reads indexes[k] for each entry of sizes without a check, so they need equal lengths.
struct Sequence {
    UINT32 payload;
    std::vector<UINT32> sizes;
    std::vector<UINT8> indexes;
};

// GoogleTest finds this overload by argument type and prints the payload size in failure messages
// instead of raw bytes.
void PrintTo(const Sequence& c, std::ostream* os)
{
    *os << c.payload;
}

class QuenbyMakeFrame : public ::testing::TestWithParam<Sequence> {};

// Walks the buffer frame by frame, using the expected sizes as strides, and joins the payload
// pieces to prove that the split loses and reorders nothing.
TEST_P(QuenbyMakeFrame, Sizes)
{
    const Sequence& c = GetParam();
    const Bytes payload = Pattern(c.payload, 4);
    BYTE* frames = static_cast<BYTE*>(galloc0(3)); // a previous buffer is released
    UINT32 length = 0;
    ASSERT_TRUE(MakeFrame(&frames, &length, 0x8001, payload.data(), c.payload));
    Bytes joined;
    UINT32 offset = 0;
    for (size_t k = 0; k < c.sizes.size(); ++k) {
        SCOPED_TRACE(k);
        // Must stop the test here, since the span below would otherwise reach past the buffer.
        ASSERT_LE(offset + c.sizes[k], length);
        const std::span<const BYTE> frame(frames + offset, c.sizes[k]);
        diro::sim::SimQuenbyMessage message;
        UINT8 index = 0xFF;
        ASSERT_TRUE(diro::sim::SimQuenbyParse(frame, &message, &index)) << "size and CRC";
        EXPECT_EQ(message.cmd, 0x8001);
        EXPECT_EQ(index, c.indexes[k]);
        EXPECT_EQ(frame[3], 0);
        // The field counts the payload and the 4-byte CRC but not the 8-byte header: a 13-byte
        // frame with one payload byte holds 5.
        EXPECT_EQ(platform::LoadLe32(frame.data() + 4), c.sizes[k] - 8);
        joined.insert(joined.end(), message.payload.begin(), message.payload.end());
        offset += c.sizes[k];
    }
    EXPECT_EQ(offset, length);
    EXPECT_EQ(joined, payload);
    gfree(frames);
}

// A frame takes up to 3072 payload bytes and adds 12. So 7000 splits into 3072, 3072 and 856, the
// last giving 868. Continuing frames carry 0x80 plus their position, the last one 0.
INSTANTIATE_TEST_SUITE_P(Payloads, QuenbyMakeFrame,
                         ::testing::Values(Sequence{0, {12}, {0}}, Sequence{3072, {3084}, {0}},
                                           Sequence{3073, {3084, 13}, {0x80, 0}},
                                           Sequence{7000, {3084, 3084, 868}, {0x80, 0x81, 0}}),
                         [](const auto& info) { return std::to_string(info.param.payload); });

TEST(QuenbyFrame, StartFrameBytes)
{
    // Must start as null or a galloc0 buffer, because MakeFrame releases what it finds here.
    BYTE* frame = nullptr;
    UINT32 length = 0;
    ASSERT_TRUE(MakeFrame(&frame, &length, QUENBY_CMD_FW_START, nullptr, 0));
    // The command goes high byte first, the length little-endian. With no payload the length is 4,
    // the CRC alone.
    EXPECT_EQ(Bytes(frame, frame + length),
              (Bytes{0x80, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xE4, 0xCD, 0x7B, 0xB9}));
    gfree(frame);
}

TEST(QuenbyFrame, LimitsAndRefusals)
{
    BYTE* frames = nullptr;
    UINT32 length = 0;
    // 128 continuing frames and the last one; one frame more would need the index 0x100.
    Bytes big(QUENBY_FRAME_MAX_COUNT * QUENBY_FRAME_PAYLOAD);
    ASSERT_TRUE(MakeFrame(&frames, &length, 0x8001, big.data(), static_cast<UINT32>(big.size())));
    // Index byte of the last continuing frame, number 127 counted from 0: 0x80 + 127 = 0xFF.
    EXPECT_EQ(frames[(QUENBY_FRAME_MAX_COUNT - 2) * (QUENBY_FRAME_PAYLOAD + 12) + 2], 0xFF);
    big.push_back(0);
    EXPECT_FALSE(MakeFrame(&frames, &length, 0x8001, big.data(), static_cast<UINT32>(big.size())));
    // The refused call also clears the pointer, so nothing is left to free.
    EXPECT_EQ(frames, nullptr);
    EXPECT_FALSE(MakeFrame(nullptr, &length, 0x8001, nullptr, 0));
    EXPECT_FALSE(MakeFrame(&frames, &length, 0x8001, nullptr, 5));
    EXPECT_FALSE(APPPackpackage(nullptr, &length, 0x1234, nullptr, 0));
}

TEST(QuenbyFrame, SingleFrameAndHeader)
{
    const Bytes payload = Pattern(254, 1);
    BYTE* frame = nullptr;
    UINT32 length = 0;
    ASSERT_TRUE(APPPackpackage(&frame, &length, 0x1234, payload.data(), 254));
    ASSERT_EQ(length, 266u);
    diro::sim::SimQuenbyMessage message;
    UINT8 index = 0xFF;
    ASSERT_TRUE(diro::sim::SimQuenbyParse(std::span<const BYTE>(frame, length), &message, &index));
    EXPECT_EQ(message.cmd, 0x1234);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(message.payload, payload);

    // The length field 0x102 is a 254-byte payload.
    EXPECT_EQ(platform::LoadLe32(frame + 4), 0x102u);
    QuenbyFrameHeader header{};
    ASSERT_TRUE(ParseFrameHeader(frame, &header));
    EXPECT_EQ(header.cmdHigh, 0x12);
    EXPECT_EQ(header.cmdLow, 0x34);
    EXPECT_EQ(header.index, 0);
    EXPECT_EQ(header.payloadLength, 254u);
    // Patches the frame in place, one below the smallest valid value.
    platform::StoreLe32(frame + 4, 3);
    EXPECT_FALSE(ParseFrameHeader(frame, &header)) << "a length field below 4 names no payload";
    gfree(frame);

    // Left uninitialised, so the call itself must write all eight bytes, the zero at offset 3
    // included.
    BYTE empty[QUENBY_FRAME_HEADER];
    MakeFrameHeader(empty, 0, 0xA0B1, 0x85);
    EXPECT_EQ(Bytes(empty, empty + 8), (Bytes{0xA0, 0xB1, 0x85, 0x00, 0x04, 0x00, 0x00, 0x00}));
}

} // namespace
