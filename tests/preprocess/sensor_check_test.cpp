/*
 * Plants pixels that hardly differ from the base frame and checks that the sensor check counts
 * them as dead. The core function is tested first with explicit configuration words, then the
 * exported function, which takes its sensor size from the chosen preset. The map goes both ways: a
 * 1 on entry excuses a pixel, and on return 1 marks a pixel that is not counted and 0 a dead one.
 */
#include "algorithm/preprocess/sensor_check.h"

#include <vector>

#include <gtest/gtest.h>

#include "algorithm/preprocess/preprocess_state.h"

namespace {

// Shifts bind tighter than the bitwise or, so each field is moved into place first: flags from bit
// 0, type from 3, rows from 14, columns from 23.
constexpr uint32_t config(uint32_t flags, uint32_t type, uint32_t rows, uint32_t cols)
{
    return flags | type << 3 | rows << 14 | cols << 23;
}

TEST(SensorCheck, GeneralRuleCountsPlantedDeadPixels)
{
    const uint32_t rows = 20, cols = 30, n = rows * cols;
    const struct {
        uint32_t type, margin;
    } types[] = {{0, 1}, {2, 1}, {1, 2}, {8, 2}};
    for (const auto& t : types) {
        // A normal pixel answers 3000 - 2000 = 1000, which puts the limit for a dead one at 50.
        std::vector<uint16_t> base(n, 3000), raw(n, 2000);
        // Three dead interior pixels, one dead pixel inside the border (never counted).
        for (const uint32_t i : {5 * cols + 5, 10 * cols + 17, 14 * cols + 3})
            raw[i] = 2960; // answers 40 < 1000 / 20
        // This corner answers 0 but lies in the border, so it must come back as 1 in the map.
        raw[0] = 3000;
        std::vector<uint8_t> map(n, 0);
        map[10 * cols + 17] = 1; // the caller excuses one of them
        uint32_t count = 0;
        ASSERT_EQ(sensorCheckCore(raw.data(), base.data(), map.data(), &count, config(1, t.type, rows, cols)),
                  0u);
        // Three planted pixels less the excused one. Columns 3, 5 and 17 are inside a border of
        // one or two pixels, so the count is the same for all four types.
        EXPECT_EQ(count, 2u) << t.type;
        EXPECT_EQ(map[5 * cols + 5], 0);
        EXPECT_EQ(map[10 * cols + 17], 1);
        EXPECT_EQ(map[0], 1);
    }
}

TEST(SensorCheck, NoAnswerAtAllMakesTheInteriorDead)
{
    const uint32_t rows = 12, cols = 16, n = rows * cols;
    for (const auto& [type, margin] : {std::pair{0u, 1u}, std::pair{4u, 2u}}) {
        // One frame serves as both raw and base, so every answer is 0. A limit taken from the mean
        // would be 0 as well, and the pixels must still count as dead.
        std::vector<uint16_t> frame(n, 1234);
        std::vector<uint8_t> map(n, 0);
        uint32_t count = 0;
        ASSERT_EQ(
            sensorCheckCore(frame.data(), frame.data(), map.data(), &count, config(1, type, rows, cols)), 0u);
        // For 12 x 16 pixels a border of 1 leaves 10 * 14 = 140 dead pixels, and a border of 2
        // leaves 8 * 12 = 96.
        EXPECT_EQ(count, (rows - 2 * margin) * (cols - 2 * margin)) << type;
    }
}

TEST(SensorCheck, EnclosureRuleOfTypes62And63)
{
    const uint32_t rows = 12, cols = 24, n = rows * cols;
    std::vector<uint16_t> base(n, 1000), raw(n, 0);
    // Floating: the answer is base - raw = 1000 everywhere except at the planted pixels.
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c)
            raw[r * cols + c] = 0;
    const uint32_t enclosed = 6 * cols + 10, edgeRow = 0 * cols + 1, corner = 0;
    for (const uint32_t i : {enclosed, edgeRow, corner})
        raw[i] = 990;
    for (const uint32_t flags : {1u | 4u, 1u}) { // coated, not coated
        // The map starts at zero in both rounds, so nothing is excused and coating makes no
        // difference to the result.
        std::vector<uint8_t> map(n, 0);
        uint32_t count = 0;
        ASSERT_EQ(sensorCheckCore(raw.data(), base.data(), map.data(), &count, config(flags, 63, rows, cols)),
                  0u);
        // (0, 1): one answering pixel to its left along the row, none above: not enclosed.
        // (0, 0): nothing on two sides. (6, 10): enclosed both ways.
        EXPECT_EQ(count, 1u) << flags;
        EXPECT_EQ(map[enclosed], 0);
        EXPECT_EQ(map[edgeRow], 1);
        EXPECT_EQ(map[corner], 1);
    }
    // Coated: the caller's map values stay as excuses.
    std::vector<uint8_t> map(n, 0);
    map[enclosed] = 1;
    // Starts at 7 to show that the count is overwritten, not added to.
    uint32_t count = 7;
    ASSERT_EQ(sensorCheckCore(raw.data(), base.data(), map.data(), &count, config(5, 63, rows, cols)), 0u);
    EXPECT_EQ(count, 0u);
}

TEST(SensorCheck, NullPointersWriteNothing)
{
    uint16_t f[4] = {};
    uint8_t map[4] = {9, 9, 9, 9};
    // The 77 and the nines in the map would reveal a write made before the pointers are checked.
    uint32_t count = 77;
    EXPECT_EQ(sensorCheckCore(nullptr, f, map, &count, config(1, 0, 2, 2)), ALG_E_NULL);
    EXPECT_EQ(sensorCheckCore(f, nullptr, map, &count, config(1, 0, 2, 2)), ALG_E_NULL);
    EXPECT_EQ(sensorCheckCore(f, f, nullptr, &count, config(1, 0, 2, 2)), ALG_E_NULL);
    EXPECT_EQ(sensorCheckCore(f, f, map, nullptr, config(1, 0, 2, 2)), ALG_E_NULL);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(map[0], 9);
}

TEST(SensorCheck, ExportCountsAndRefusesBadRecords)
{
    // The export has no size argument, so the preset must be chosen first; the records below have
    // to match its 88 x 108 pixels.
    ASSERT_EQ(ppp_param_init(0), 0u); // 88 x 108
    const uint32_t n = 88 * 108;
    std::vector<uint16_t> base(n, 3000), raw(n, 2000);
    // Two touching pixels answer 10 against a limit of 50, and both must be counted.
    raw[40 * 108 + 50] = 2990;
    raw[41 * 108 + 50] = 2990;
    std::vector<uint8_t> map(n, 0);
    // The record points into the vector and owns nothing, so the vector has to outlive it. Its
    // length is in bytes, two per pixel.
    auto record = [](std::vector<uint16_t>& px) {
        AlgImageData d{};
        d.data = reinterpret_cast<uint8_t*>(px.data());
        d.cols = 108;
        d.rows = 88;
        d.bits = 16;
        d.channels = 1;
        d.length = static_cast<uint32_t>(px.size() * 2);
        d.frame_count = 1;
        return d;
    };
    AlgImageData r = record(raw), b = record(base);
    uint32_t count = 0;
    ASSERT_EQ(nx_sensorCheck(&r, &b, &count, map.data()), 0u);
    EXPECT_EQ(count, 2u);

    struct Case {
        const char* what;
        void (*spoil)(AlgImageData& raw, AlgImageData& base);
    };
    // Each entry breaks one requirement. The 8-bit case changes both records so that they still
    // agree, which leaves the depth itself as the reason for refusal; the next case covers the
    // mismatch.
    const Case cases[] = {
        {"8-bit raw", [](AlgImageData& x, AlgImageData& y) { x.bits = y.bits = 8; }},
        {"base bits differ", [](AlgImageData&, AlgImageData& y) { y.bits = 8; }},
        {"two channels", [](AlgImageData& x, AlgImageData&) { x.channels = 2; }},
        {"no frames", [](AlgImageData&, AlgImageData& y) { y.frame_count = 0; }},
        {"no pixels", [](AlgImageData& x, AlgImageData&) { x.data = nullptr; }},
        {"short raw", [](AlgImageData& x, AlgImageData&) { x.length -= 2; }},
        {"short base", [](AlgImageData&, AlgImageData& y) { y.length = 100; }},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so r and b stay valid and the calls after the loop can fail
        // only because of the null argument.
        AlgImageData x = record(raw), y = record(base);
        c.spoil(x, y);
        count = 12345;
        EXPECT_EQ(nx_sensorCheck(&x, &y, &count, map.data()), kPplibBadParam) << c.what;
        EXPECT_EQ(count, 12345u) << c.what;
    }
    EXPECT_EQ(nx_sensorCheck(nullptr, &b, &count, map.data()), kPplibBadParam);
    EXPECT_EQ(nx_sensorCheck(&r, nullptr, &count, map.data()), kPplibBadParam);
    EXPECT_EQ(nx_sensorCheck(&r, &b, nullptr, map.data()), kPplibBadParam);
}

} // namespace
