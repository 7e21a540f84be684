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

const Property* PropertyOf(const SimChipModel& model)
{
    const FingerPrint* fp = GetFingerPrintFromChipid(model.chipId);
    return fp != nullptr ? fp->property : nullptr;
}

TEST(ChipImage, UnpackTakesFourPixelsFromSixBytes)
{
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
        ASSERT_EQ(property->width, model.width);
        ASSERT_EQ(property->height, model.height);
        const SimChip chip(model, 1);
        const auto ridges = diro::sim::SimImageSynthetic(model.width, model.height);
        const Bytes frame = chip.Frame(ridges, true, 7);
        const Pixels expected = chip.Pixels(ridges, true, 7);
        Pixels image(expected.size(), 0xBEEF);
        DebugCapture log;
        const INT32 result = ImageRestructInterface(property, image.data(), frame.data(),
                                                    static_cast<UINT32>(frame.size() - 4));
        if (property->typeIndex == IMAGE_LAYOUT_L) {
            EXPECT_EQ(result, IMAGE_RESULT_INVALID_PARAM);
            EXPECT_TRUE(log.Contains("not implemented"));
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

    Property layoutOne = *property;
    layoutOne.typeIndex = 1;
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
        EXPECT_EQ(ImageRestructInterface(c.property, c.image, c.payload, c.size), IMAGE_RESULT_INVALID_PARAM);
        EXPECT_EQ(image, untouched);
    }
    // The G routine has only its plain mode.
    Pixels columns(176 * 54);
    const SimChipModel* g = diro::sim::SimChipModelFind(0x2208);
    const Bytes gFrame = SimChip(*g, 1).Frame({}, false, 0);
    EXPECT_EQ(ImageRestructTarselG(gFrame.data(), columns.data(), PropertyOf(*g), 1, 1, 0),
              IMAGE_RESULT_INVALID_PARAM);
}

TEST(ChipImage, CropTakesEveryRowStepthRow)
{
    Pixels source(6 * 4);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<UINT16>(i);
    Pixels out(2 * 3, 0);
    ImageCrop(source.data(), 6, out.data(), 2, 3, 1, 2, 2);
    EXPECT_EQ(out, (Pixels{8, 9, 10, 20, 21, 22}));
    ImageCrop(nullptr, 6, out.data(), 2, 3, 0, 0, 1); // nothing happens
    EXPECT_EQ(out, (Pixels{8, 9, 10, 20, 21, 22}));
}

class ChipConvertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::ClockSetScale(1000);
        gEnviroment.mcuMode = 1;
    }
    void TearDown() override
    {
        if (chip != nullptr) FpFreeContext(chip);
        platform::ClockSetScale(1);
    }
    void Open(std::uint16_t chipId)
    {
        diro::sim::SimMcuConfig config;
        config.chipId = chipId;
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
        chip = nullptr;
        Open(id);
        UINT32 sampleSize = 0;
        ASSERT_TRUE(chip->fingerPrint->fpInterf->FpGetImageSampleSize(chip, &sampleSize));
        Bytes sample(sampleSize);
        UINT32 received = 0;
        ASSERT_TRUE(_FpMcuGetImage(FpGetIoHub(chip), sample.data(), sampleSize, 1500, 1500, &received));
        ASSERT_EQ(received, sampleSize);
        const Property* p = chip->fingerPrint->property;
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
    const UINT32 capacity = 108 * 88 * 2;
    Bytes damaged = frame;
    damaged.back() ^= 0x01;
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
    EXPECT_FALSE(FpParseImage(chip, frame.data(), static_cast<UINT32>(frame.size() + 1), &out));
    EXPECT_TRUE(log.Contains("bad data, false imageSampleSize: 0x37b5")) << log.Text();
    EXPECT_EQ(out.image, nullptr);
    EXPECT_FALSE(FpParseImage(chip, frame.data(), 0, &out));
    EXPECT_FALSE(FpParseImage(chip, nullptr, static_cast<UINT32>(frame.size()), &out));
}

} // namespace
