#include "algorithm/preprocess/preprocess_planes.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/preprocess/image_filter.h"

namespace {

static uint32_t config(uint32_t cols, uint32_t rows, uint32_t type, bool floating, bool coating)
{
    return (cols << 23) | (rows << 14) | (type << 3) | (coating ? 4u : 0u) | (floating ? 1u : 0u);
}

static SensorGeometry geometry(uint32_t cols, uint32_t rows, uint32_t type, bool floating = true,
                               bool coating = false)
{
    SensorGeometry g;
    preprocess_build_geometry(config(cols, rows, type, floating, coating), 0, &g);
    return g;
}

TEST(SensorGeometry, FieldsOfTheConfigWord)
{
    SensorGeometry g;
    // Bits 9-13 of the type field are not part of the type the pipeline reads.
    preprocess_build_geometry((132u << 23) | (112u << 14) | ((2u | 0x40u) << 3) | 4u | 2u | 1u, 7, &g);
    EXPECT_EQ(g.cols, 132u);
    EXPECT_EQ(g.rows, 112u);
    EXPECT_EQ(g.pixels, 14784u);
    EXPECT_EQ(g.isFloating, 1u);
    EXPECT_EQ(g.pixelCancel, 1u);
    EXPECT_EQ(g.isCoating, 1u);
    EXPECT_EQ(g.type, 2u);
    EXPECT_EQ(g.mode, 7u);
}

TEST(TouchMask, BaseThresholdByType)
{
    const struct {
        uint32_t type;
        bool coating;
        uint16_t t0;
    } cases[] = {{62, true, 300}, {63, true, 300}, {62, false, 700}, {63, false, 700}, {9, false, 120},
                 {10, true, 120}, {0, true, 50},   {6, false, 50},   {8, false, 50}};
    for (const auto& c : cases) {
        const SensorGeometry g = geometry(80, 64, c.type, true, c.coating);
        EXPECT_EQ(preprocess_touch_base_threshold(&g), c.t0) << c.type;
        // An untouched frame keeps the base threshold, an empty mask and 0 percent.
        std::vector<uint16_t> base(g.pixels, 2000), frame(g.pixels, 2010);
        auto t = std::make_unique<TouchMaskRecord>();
        preprocess_touch_mask(frame.data(), base.data(), &g, t.get());
        EXPECT_EQ(t->threshold, c.t0) << c.type;
        EXPECT_EQ(t->touchedPercent, 0) << c.type;
        EXPECT_EQ(t->rows, 64u);
        EXPECT_EQ(t->cols, 80u);
        for (uint32_t i = 0; i < g.pixels; ++i)
            ASSERT_EQ(t->mask[i], 0);
    }
}

TEST(TouchMask, TouchedAreaThresholdAndPercent)
{
    const SensorGeometry g = geometry(108, 88, 0); // 9,504 pixels, floating
    std::vector<uint16_t> base(g.pixels, 3000), frame(g.pixels, 3000);
    // A touched block of 40 x 40 pixels, 1,000 below the base; one of them saturated.
    for (uint32_t y = 10; y < 50; ++y)
        for (uint32_t x = 20; x < 60; ++x)
            frame[y * 108 + x] = 2000;
    auto t = std::make_unique<TouchMaskRecord>();
    preprocess_touch_mask(frame.data(), base.data(), &g, t.get());
    EXPECT_EQ(t->threshold, 200); // mean difference 1,000 / 5, above T0 since n > 10 x cols
    EXPECT_EQ(t->mask[10 * 108 + 20], 255);
    EXPECT_EQ(t->mask[9 * 108 + 20], 0);
    EXPECT_EQ(t->touchedPercent, 1600 * 100 / 9504);

    // Few touched pixels: the threshold never drops below T0.
    std::vector<uint16_t> few(g.pixels, 3000);
    few[500] = 2930; // difference 70
    preprocess_touch_mask(few.data(), base.data(), &g, t.get());
    EXPECT_EQ(t->threshold, 50);
    EXPECT_EQ(t->mask[500], 255);

    // The whole frame touched: 100 percent (a 16-bit product would have wrapped).
    std::vector<uint16_t> all(g.pixels, 1000);
    all[7] = 4095; // saturated: not marked; counted untouched once
    preprocess_touch_mask(all.data(), base.data(), &g, t.get());
    EXPECT_EQ(t->mask[7], 0);
    EXPECT_EQ(t->mask[8], 255);
    EXPECT_EQ(t->touchedPercent, (9504 - 1) * 100 / 9504);

    // Untouched saturated pixels count twice; the share stays at 0 instead of going negative.
    std::vector<uint16_t> sat(g.pixels, 4095);
    preprocess_touch_mask(sat.data(), base.data(), &g, t.get());
    EXPECT_EQ(t->touchedPercent, 0);
}

TEST(TouchMask, NonFloatingSensorsTouchAboveTheBase)
{
    const SensorGeometry g = geometry(20, 20, 0, false, false);
    std::vector<uint16_t> base(400, 1000), frame(400, 1000);
    // The threshold comes from the pixels below the base (here the two zero pixels: mean 1,000 / 5).
    frame[1] = 0;
    frame[2] = 0;
    frame[0] = 1300;
    frame[3] = 1150;
    auto t = std::make_unique<TouchMaskRecord>();
    preprocess_touch_mask(frame.data(), base.data(), &g, t.get());
    EXPECT_EQ(t->threshold, 200);
    EXPECT_EQ(t->mask[0], 255);
    EXPECT_EQ(t->mask[3], 0);
    EXPECT_EQ(t->mask[1], 0);
    // Zero pixels are untouched and counted twice: (400 - 401) x 100 / 400 is kept at 0.
    EXPECT_EQ(t->touchedPercent, 0);
}

TEST(MeanRemoval, RowsColumnsAndMasks)
{
    // 2 rows x 3 columns.
    const std::vector<uint16_t> p{10, 20, 33, 1, 2, 65535};
    std::vector<uint16_t> out(6);
    preprocess_remove_row_mean(p.data(), out.data(), 2, 3);
    // Row means 21 and 21846; arithmetic modulo 65,536.
    EXPECT_EQ(out, (std::vector<uint16_t>{4989, 4999, 5012, static_cast<uint16_t>(1 - 21846 + 5000),
                                          static_cast<uint16_t>(2 - 21846 + 5000),
                                          static_cast<uint16_t>(65535 - 21846 + 5000)}));
    preprocess_remove_col_mean(p.data(), out.data(), 2, 3);
    EXPECT_EQ(out, (std::vector<uint16_t>{5005, 5009, static_cast<uint16_t>(33 - 32784 + 5000), 4996, 4991,
                                          static_cast<uint16_t>(65535 - 32784 + 5000)}));

    const std::vector<uint16_t> q{100, 200, 9000, 0, 50, 60};
    const std::vector<uint8_t> m{255, 255, 0, 0, 0, 0};
    preprocess_remove_row_mean_masked(q.data(), out.data(), m.data(), 2, 3);
    EXPECT_EQ(out, (std::vector<uint16_t>{4950, 5050, 5000, 5000, 5000, 5000})); // second row: no mask pixel

    const std::vector<uint16_t> r{0, 9000, 30000};
    const std::vector<uint8_t> all{255, 255, 255};
    std::vector<uint16_t> o3(3);
    preprocess_remove_row_mean_masked(r.data(), o3.data(), all.data(), 1, 3);
    // Mean 13000: 0 - 13000 + 5000 is negative and becomes 0; 30000 - 8000 = 22000.
    EXPECT_EQ(o3, (std::vector<uint16_t>{0, 1000, 22000}));
    preprocess_remove_col_mean_masked(r.data(), o3.data(), all.data(), 1, 3);
    EXPECT_EQ(o3, (std::vector<uint16_t>{5000, 5000, 5000}));
}

TEST(SmoothPlane, PresetTenWithoutCoatingOnlyInPlaceToo)
{
    const SensorGeometry plain = geometry(16, 12, 1, true, false);
    const SensorGeometry coated = geometry(16, 12, 0, true, true);
    std::vector<uint16_t> p(192);
    for (uint32_t i = 0; i < 192; ++i)
        p[i] = static_cast<uint16_t>((i * 7919) % 4096);
    std::vector<uint16_t> out(192);
    EXPECT_EQ(preprocess_smooth_plane(p.data(), out.data(), &coated), 0u);
    EXPECT_EQ(out, p);

    AlgImage* img = createImage(16, 12, 2);
    std::copy(p.begin(), p.end(), algPixels16(img));
    gaussianBlur16(img, &img, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 10, 0, 0);
    const std::vector<uint16_t> want(algPixels16(img), algPixels16(img) + 192);
    destroyImage(&img);
    EXPECT_EQ(preprocess_smooth_plane(p.data(), out.data(), &plain), 0u);
    EXPECT_EQ(out, want);
    EXPECT_NE(out, p);
    EXPECT_EQ(preprocess_smooth_plane(p.data(), p.data(), &plain), 0u);
    EXPECT_EQ(p, want);
    EXPECT_EQ(preprocess_smooth_plane(nullptr, out.data(), &plain), ALG_E_NULL);
}

} // namespace
