// Raw-image restructuring: simulator frames of every layout back to the pixels they were made of,
// and the refusals of frames that do not fit.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "chip/chip_sim_link.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/Image.h"
#include "platform/clock.h"
#include "sim/sim_chip.h"
#include "sim/sim_image.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimChip;
using diro::sim::SimChipModel;
using diro::test::DebugCapture;
using Bytes = std::vector<BYTE>;
using Pixels = std::vector<UINT16>;

// Takes the geometry and layout from the driver's own table rather than from the simulator, so the
// tests can hold one against the other. An unknown chip id gives null, which callers have to check
// before use.
const Property* PropertyOf(const SimChipModel& model)
{
    const FingerPrint* fp = GetFingerPrintFromChipid(model.chipId);
    return fp != nullptr ? fp->property : nullptr;
}

TEST(ChipImage, UnpackTakesFourPixelsFromSixBytes)
{
    // A group's bytes are not in pixel order. Pixel 0 is the low nibble of byte 0 above byte 1
    // (0x1, 0x43), pixel 1 is byte 3 above the high nibble of byte 0 (0x87, 0x2), pixel 2 is the
    // low nibble of byte 5 above byte 2 (0xB, 0x65), and pixel 3 is byte 4 above the high nibble
    // of byte 5 (0xA9, 0xC).
    const BYTE packed[7] = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xFF};
    UINT16 out[8] = {0, 0, 0, 0, 0x5555, 0x5555, 0x5555, 0x5555};
    UnpackImage12(packed, out, sizeof(packed)); // the seventh byte is no group
    EXPECT_EQ(out[0], 0x143);
    EXPECT_EQ(out[1], 0x872);
    EXPECT_EQ(out[2], 0xB65);
    EXPECT_EQ(out[3], 0xA9C);
    EXPECT_EQ(out[4], 0x5555);
}

// Every model's frame, made from a fingerprint image, comes back as the same pixels row by row;
// the model without a layout is refused and its image left alone.
TEST(ChipImage, EveryLayoutRestoresTheSourcePixels)
{
    for (const SimChipModel& model : diro::sim::SimChipModels()) {
        SCOPED_TRACE(model.name);
        const Property* property = PropertyOf(model);
        ASSERT_NE(property, nullptr);
        // The simulator's model and the driver's property must agree on the size first, or the
        // pixel comparison below would mean nothing.
        ASSERT_EQ(property->width, model.width);
        ASSERT_EQ(property->height, model.height);
        const SimChip chip(model, 1);
        const auto ridges = diro::sim::SimImageSynthetic(model.width, model.height);
        const Bytes frame = chip.Frame(ridges, true, 7);
        // Frame and Pixels get the same arguments, so the expected pixels belong to exactly the
        // frame being unpacked.
        const Pixels expected = chip.Pixels(ridges, true, 7);
        // Pixels have 12 bits, so 0xBEEF cannot be a restored value and marks a place that was not
        // written.
        Pixels image(expected.size(), 0xBEEF);
        DebugCapture log;
        // The last 4 bytes of a frame are its checksum. The layout code takes the payload without
        // them and insists on the exact size.
        const INT32 result = ImageRestructInterface(property, image.data(), frame.data(),
                                                    static_cast<UINT32>(frame.size() - 4));
        // This layout has to be refused before the image is touched, and the loop then goes on to
        // the next model.
        if (property->typeIndex == IMAGE_LAYOUT_L) {
            EXPECT_EQ(result, IMAGE_RESULT_INVALID_PARAM);
            EXPECT_TRUE(log.Contains("no image layout: 3")) << log.Text();
            EXPECT_EQ(image, Pixels(expected.size(), 0xBEEF));
            continue;
        }
        ASSERT_EQ(result, IMAGE_RESULT_OK);
        EXPECT_EQ(ImageRestructPayloadSize(property) + 4, frame.size());
        EXPECT_EQ(image, expected);
    }
}

TEST(ChipImage, LayoutRefusalsLeaveTheImageUntouched)
{
    const SimChipModel* h = diro::sim::SimChipModelFind(0x220F);
    ASSERT_NE(h, nullptr);
    const Property* property = PropertyOf(*h);
    const Bytes frame = SimChip(*h, 1).Frame({}, false, 0);
    const UINT32 payload = static_cast<UINT32>(frame.size() - 4);
    Pixels image(80 * 64, 0xBEEF);
    const Pixels untouched = image;

    // The copy changes nothing but the type index, so the size still fits and the refusal can come
    // from the layout alone.
    Property layoutOne = *property;
    layoutOne.typeIndex = 1;
    // The rows keep raw pointers into image and frame, so neither vector may be resized while the
    // table is in use.
    const struct {
        const char* what;
        const Property* property;
        UINT16* image;
        const BYTE* payload;
        UINT32 size;
    } cases[] = {
        {"one byte short", property, image.data(), frame.data(), payload - 1},
        {"one byte long", property, image.data(), frame.data(), payload + 1},
        {"layout 1", &layoutOne, image.data(), frame.data(), payload},
        {"no property", nullptr, image.data(), frame.data(), payload},
        {"no payload", property, image.data(), nullptr, payload},
        {"no image", property, nullptr, frame.data(), payload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DebugCapture log;
        EXPECT_EQ(ImageRestructInterface(c.property, c.image, c.payload, c.size), IMAGE_RESULT_INVALID_PARAM);
        EXPECT_EQ(image, untouched);
        EXPECT_FALSE(log.Contains("no image layout")); // that line is the L model's alone
    }
}

// An interleaved G frame: 88 double units of 168 bytes, each holding two columns of 82 bytes
// back to back. Unit k's pixel of row r is k x 16 + r mod 16, so that each image column tells
// which unit it came from.
Bytes InterleavedGFrame()
{
    // The units fill the frame exactly: 88 x 168 = 176 x 84 = 14784 bytes. Two columns take 164
    // bytes of a unit, and the remaining 4 keep the 0xEE filler, which no restored pixel may
    // contain.
    Bytes frame(176 * 84, 0xEE);
    for (UINT32 k = 0; k < 176; ++k) {
        // Even k is the first column of a pair and odd k the second: k = 3 starts at 1 x 168 + 82
        // = 250.
        BYTE* unit = frame.data() + (k / 2) * 168 + (k % 2) * 82;
        // The largest value is 175 x 16 + 15 = 2815, which still fits in 12 bits.
        auto pixel = [k](UINT32 r) { return static_cast<std::uint16_t>(k * 16 + r % 16); };
        // A column has 54 pixels. The first 52 go into 13 groups of 6 bytes, 78 bytes in total,
        // and the last two are packed as a pair into the 4 bytes that remain of the 82.
        for (UINT32 r = 0; r < 52; r += 4) {
            const std::uint16_t p[4] = {pixel(r), pixel(r + 1), pixel(r + 2), pixel(r + 3)};
            diro::sim::SimPackPixels4(p, unit + r / 4 * 6);
        }
        const std::uint16_t tail[2] = {pixel(52), pixel(53)};
        diro::sim::SimPackPixels2(tail, unit + 78);
    }
    return frame;
}

TEST(ChipImage, InterleavedGFramePlacesEachUnitByItsOrder)
{
    const Property* g = PropertyOf(*diro::sim::SimChipModelFind(0x2208));
    ASSERT_NE(g, nullptr);
    const Bytes frame = InterleavedGFrame();
    // Hand-worked columns of a few units (step 1): order 0 puts the second column of each pair in
    // the right half; order 1 runs the odd units back from the far end four columns at a time;
    // order 2 does the same counted from the last unit.
    const struct {
        INT32 order;
        UINT32 unit;
        UINT32 column;
    } points[] = {
        {0, 0, 0},   {0, 1, 88},  {0, 2, 1},   {0, 175, 175}, {0, 174, 87},  {1, 0, 0},
        {1, 1, 172}, {1, 3, 173}, {1, 7, 175}, {1, 9, 168},   {1, 175, 91},  {1, 174, 87},
        {2, 0, 87},  {2, 1, 91},  {2, 3, 90},  {2, 2, 86},    {2, 175, 172},
    };
    for (INT32 order : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "order " << order);
        // The output is stored column by column, 54 pixels each, so row r of column c is at c x 54
        // + r.
        Pixels columns(176 * 54, 0xBEEF);
        ASSERT_EQ(ImageRestructTarselG(frame.data(), columns.data(), g, 1, 1, order), IMAGE_RESULT_OK);
        std::vector<int> unitOf(176, -1);
        std::vector<bool> taken(176, false);
        for (UINT32 c = 0; c < 176; ++c) {
            // Row 0 holds k x 16, so the division gives the unit back. A column left unwritten
            // would give 0xBEEF / 16 = 3054 and fail the range check.
            const UINT32 unit = columns[c * 54] / 16;
            ASSERT_LT(unit, 176u) << "column " << c;
            for (UINT32 r = 0; r < 54; ++r) // the whole column, its tail pair included
                ASSERT_EQ(columns[c * 54 + r], unit * 16 + r % 16) << "column " << c << " row " << r;
            // There are 176 columns and 176 possible units, so if none comes twice, none is
            // missing either.
            EXPECT_FALSE(taken[unit]) << "unit " << unit << " twice";
            taken[unit] = true;
            unitOf[c] = static_cast<int>(unit);
        }
        // With j = unit / 2, order 1 puts an odd unit at 172 - 4 x (j / 4) + j mod 4. Unit 9 has j
        // = 4 and lands at 168, and unit 175 has j = 87 and lands at 172 - 84 + 3 = 91. Order 2
        // uses 87 - j in place of j, so unit 1 goes to 91 and unit 175 to 172.
        for (const auto& p : points) {
            if (p.order == order) {
                EXPECT_EQ(unitOf[p.column], static_cast<int>(p.unit)) << "unit " << p.unit;
            }
        }
    }
}

TEST(ChipImage, InterleavedGOrdersThatLeaveTheImageAreRefused)
{
    const Property* g = PropertyOf(*diro::sim::SimChipModelFind(0x2208));
    const Bytes frame = InterleavedGFrame();
    const struct {
        const char* what;
        UINT32 step;
        INT32 order;
    } cases[] = {
        {"order 1 without a step", 0, 1},
        {"order 2 without a step", 0, 2},
        {"order 1 with a step that runs past the first column", 3, 1},
        {"an order that does not exist", 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pixels columns(176 * 54, 0xBEEF);
        DebugCapture log;
        EXPECT_EQ(ImageRestructTarselG(frame.data(), columns.data(), g, c.step, 1, c.order),
                  IMAGE_RESULT_INVALID_PARAM);
        EXPECT_TRUE(log.Contains("invalid param, step: ")) << log.Text();
        // The order and step are judged before the first write, so a refusal leaves no half-filled
        // image.
        EXPECT_EQ(columns, Pixels(176 * 54, 0xBEEF));
    }
    // The plain mode takes neither.
    Pixels columns(176 * 54);
    // With the fifth argument 0 the frame is not treated as interleaved, so a step of 0 and the
    // order 3 refused above do no harm.
    EXPECT_EQ(ImageRestructTarselG(frame.data(), columns.data(), g, 0, 0, 3), IMAGE_RESULT_OK);
}

TEST(ChipImage, CropTakesEveryRowStepthRow)
{
    Pixels source(6 * 4);
    // Each pixel holds its own index, row x 6 + column, so the output names the source places
    // directly.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<UINT16>(i);
    Pixels out(2 * 3, 0);
    // Two rows of three pixels are taken from row 1, column 2, with a row step of 2. The first
    // begins at 1 x 6 + 2 = 8 and the second at 3 x 6 + 2 = 20.
    ImageCrop(source.data(), 6, out.data(), 2, 3, 1, 2, 2);
    EXPECT_EQ(out, (Pixels{8, 9, 10, 20, 21, 22}));
    ImageCrop(nullptr, 6, out.data(), 2, 3, 0, 0, 1); // nothing happens
    EXPECT_EQ(out, (Pixels{8, 9, 10, 20, 21, 22}));
}

class ChipConvertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The faster clock shortens the waits of the simulated exchange, and TearDown sets it back
        // for the tests that follow.
        platform::ClockSetScale(1000);
        gEnviroment.mcuMode = 1;
    }
    void TearDown() override
    {
        // The context was created on the link's hub, so it is freed here, while the link member
        // still exists.
        if (chip != nullptr) FpFreeContext(chip);
        platform::ClockSetScale(1);
    }
    void Open(std::uint16_t chipId)
    {
        diro::sim::SimMcuConfig config;
        config.chipId = chipId;
        // Assigning a new link destroys the one before, so a context opened on the old link must
        // be freed before Open is called again.
        link = std::make_unique<diro::test::ChipSimLink>(config);
        const FingerPrint* fp = GetFingerPrintFromChipid(chipId);
        ASSERT_NE(fp, nullptr);
        FpCreateParam param = {fp, link->hub, nullptr, nullptr};
        chip = fp->CreateContext(&param);
        ASSERT_NE(chip, nullptr);
    }
    std::unique_ptr<diro::test::ChipSimLink> link;
    FpContext* chip = nullptr;
};

// The image command's sample, converted, is the bare sensor the simulator shows (F, Fn, H: the
// models whose sample size operation is built).
TEST_F(ChipConvertTest, ImageFromTheMcuConvertsToTheSensorPixels)
{
    for (std::uint16_t id : {std::uint16_t{0x2202}, std::uint16_t{0x220C}, std::uint16_t{0x220F}}) {
        SCOPED_TRACE(testing::Message() << "chip 0x" << std::hex << id);
        if (chip != nullptr) FpFreeContext(chip);
        // Clearing the pointer keeps TearDown from freeing the same context twice if the next Open
        // fails before it sets a new one.
        chip = nullptr;
        Open(id);
        UINT32 sampleSize = 0;
        ASSERT_TRUE(chip->fingerPrint->fpInterf->FpGetImageSampleSize(chip, &sampleSize));
        Bytes sample(sampleSize);
        UINT32 received = 0;
        ASSERT_TRUE(_FpMcuGetImage(FpGetIoHub(chip), sample.data(), sampleSize, 1500, 1500, &received));
        ASSERT_EQ(received, sampleSize);
        const Property* p = chip->fingerPrint->property;
        // The widening comes before the product so that the pixel count is computed in 32 bits.
        Pixels image(UINT32{p->width} * p->height);
        ASSERT_TRUE(chip->fingerPrint->fpInterf->FpConvertImageSample(chip, sample.data(), sampleSize,
                                                                      image.data(), FpGetImageSize(p)));
        EXPECT_EQ(image, SimChip(link->mcu.ChipModel(), 1).Pixels({}, false, 0));
    }
}

TEST_F(ChipConvertTest, ConversionRefusesBadSamples)
{
    Open(0x220C);
    const Bytes frame = SimChip(*diro::sim::SimChipModelFind(0x220C), 1).Frame({}, false, 0);
    Pixels image(108 * 88, 0xBEEF);
    const Pixels untouched = image;
    // The capacity is counted in bytes, two for each pixel: 108 x 88 x 2 = 19008. One byte less is
    // already too small.
    const UINT32 capacity = 108 * 88 * 2;
    Bytes damaged = frame;
    // One bit of the last byte lies in the checksum, so the size and the pixel data stay correct
    // and the checksum comparison alone can fail.
    damaged.back() ^= 0x01;
    // The first line carries the size received: 14260 - 1 = 14259 = 0x37b3. In the other two rows
    // the sample has the right length, so they get past that check.
    const struct {
        const char* what;
        Bytes sample;
        UINT32 capacity;
        const char* line;
    } cases[] = {
        {"one byte short", Bytes(frame.begin(), frame.end() - 1), capacity,
         "bad data, false imageSampleSize: 0x37b3"},
        {"bad crc", damaged, capacity, "crc check failed"},
        {"small image", frame, capacity - 1, "buffer too small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DebugCapture log;
        EXPECT_FALSE(FpConvertImageSample(chip, c.sample.data(), static_cast<UINT32>(c.sample.size()),
                                          image.data(), c.capacity));
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_EQ(image, untouched);
    }

    // The capture road refuses a sample of the wrong size before anything is allocated.
    McuImage out = {0, nullptr, 0};
    DebugCapture log;
    // The size claims one byte more than the buffer holds, 14261 = 0x37b5, so it has to be refused
    // before the sample is read to its end.
    EXPECT_FALSE(FpParseImage(chip, frame.data(), static_cast<UINT32>(frame.size() + 1), &out));
    EXPECT_TRUE(log.Contains("bad data, false imageSampleSize: 0x37b5")) << log.Text();
    EXPECT_EQ(out.image, nullptr);
    EXPECT_FALSE(FpParseImage(chip, frame.data(), 0, &out));
    EXPECT_FALSE(FpParseImage(chip, nullptr, static_cast<UINT32>(frame.size()), &out));
}

} // namespace
