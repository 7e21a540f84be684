/*
 * Checks the module-wide preprocessing state: choosing a sensor preset, the small accessors, and
 * saving and loading the calibration blob. The fixture selects preset 0, fills the calibration
 * planes and a defect history, saves them to a blob and keeps a byte copy of the state. Its tests
 * then load that blob, intact or altered, and compare the state or a second save with the
 * originals. A preset has to be chosen before saving or loading, because it fixes how many pixels
 * of each plane are used.
 */
#include "algorithm/preprocess/preprocess_state.h"

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/preprocess/alg_crc32.h"
#include "algorithm/preprocess/defect_mask.h"

namespace {

TEST(PreprocessPresets, EveryTypeIndexAndTheRefusals)
{
    // The configuration word and the separate fields must agree. For index 7, 0x3B1101F9 holds 118
    // columns from bit 23, 68 rows from bit 14, type 63 from bit 3 and flag 1 in the low bits.
    const struct {
        int32_t index;
        uint32_t config, threshold, rows, cols, type;
    } cases[] = {
        {0, 0x36160005, 800, 88, 108, 0},  {1, 0x58100035, 800, 64, 176, 6},
        {2, 0x580D803D, 800, 54, 176, 7},  {3, 0x421C0015, 400, 112, 132, 2},
        {4, 0x400F0009, 600, 60, 128, 1},  {5, 0x36160041, 600, 88, 108, 8},
        {6, 0x58100021, 600, 64, 176, 4},  {7, 0x3B1101F9, 600, 68, 118, 63},
        {8, 0x301801F1, 300, 96, 96, 62},  {9, 0x36160001, 800, 88, 108, 0},
        {10, 0x28100055, 800, 64, 80, 10}, {11, 0x36160005, 800, 88, 108, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ppp_param_init(c.index), kPplibOk) << c.index;
        EXPECT_EQ(preprocess_sensor_config(), c.config) << c.index;
        const PplibParams* p = preprocess_params();
        EXPECT_EQ(p->thresholdSelectBmp, c.threshold) << c.index;
        EXPECT_EQ(p->sensorRow, c.rows) << c.index;
        EXPECT_EQ(p->sensorCol, c.cols) << c.index;
        EXPECT_EQ(p->sensorType, c.type) << c.index;
        EXPECT_EQ(p->initialised, 1u);
    }
    // Indexes outside the table change nothing.
    ASSERT_EQ(ppp_param_init(7), kPplibOk);
    for (const int32_t bad : {12, 13, 14, -1, 1000}) {
        EXPECT_EQ(ppp_param_init(bad), kPplibBadParam) << bad;
        EXPECT_EQ(preprocess_sensor_config(), 0x3B1101F9u) << bad;
    }
}

TEST(PreprocessState, SmallExports)
{
    EXPECT_EQ(preprocess_get_calidata_len(), 140464u);
    EXPECT_STREQ(preprocess_get_version(), "Preprocess_v_1.01.01");
    void* p = nullptr;
    uint32_t size = 0;
    // Both output pointers are required, and a null one gives the not-ready code rather than the
    // bad-parameter code.
    EXPECT_EQ(preprocessor_get_CalibParam(nullptr, &size), kPplibNotReady);
    EXPECT_EQ(preprocessor_get_CalibParam(&p, nullptr), kPplibNotReady);
    EXPECT_EQ(preprocessor_get_CalibParam(&p, &size), kPplibOk);
    // The caller receives the live record and not a copy, so writes through this pointer change
    // the module's state.
    EXPECT_EQ(p, preprocess_calib_param());
    EXPECT_EQ(size, 197772u);

    // Mode 1 raises the calibrated flag. The flag and a plane value are both set here so that the
    // exit call can be seen to clear them.
    EXPECT_EQ(preprocess_set_mode(1), kPplibOk);
    EXPECT_EQ(*preprocess_calibrated_flag(), 1u);
    preprocess_calib_param()->kr[5] = 77;
    EXPECT_EQ(preprocessor_exit(), kPplibOk);
    EXPECT_EQ(*preprocess_calibrated_flag(), 0u);
    EXPECT_EQ(preprocess_calib_param()->kr[5], 0);
}

// Holds a known calibration state together with its saved blob. The state is global to the module,
// so each test starts from a new setup and the teardown resets it for whatever runs next.
class CaliData : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ppp_param_init(0), kPplibOk); // 88 x 108, coated
        ASSERT_EQ(preprocess_init_calidata(), kPplibOk);
        CalibParam* c = preprocess_calib_param();
        // The two planes repeat after 397 and 1013 pixels and cover different value ranges, so a
        // swapped or shifted plane would not compare equal.
        for (uint32_t i = 0; i < kPixels; ++i) {
            c->kr[i] = static_cast<uint16_t>(8000 + i % 397);
            c->b[i] = static_cast<uint16_t>(3000 + i % 1013);
        }
        c->framenum = 123;
        // A ring with one mask, serialised as the pipeline stores it.
        auto ring = std::make_unique<DefectRing>();
        std::memset(ring.get(), 0, sizeof(*ring));
        ring->count = 1;
        ring->next = 1;
        // Uses all three mask values. Multiples of 11 win over multiples of 13, so pixel 11 is
        // 255, pixel 13 is 128 and pixel 143 is 255.
        for (uint32_t i = 0; i < kPixels; ++i)
            ring->slots[0][i] = i % 11 == 0 ? 255 : i % 13 == 0 ? 128 : 0;
        uint32_t l = 0;
        ASSERT_EQ(saveDefectHistory(ring.get(), preprocess_sensor_config(), c->defectHistory,
                                    kCalibHistoryBytes, &l),
                  ALG_OK);
        // The returned length covers the payload alone. The stored length adds the 9 bytes in
        // front of it: one marker byte, a 4-byte CRC and a 4-byte payload length.
        c->defectHistoryLength = l + 9;
        // Zero-filled on purpose: saving skips the plane bytes beyond the sensor's pixels, so
        // those bytes keep whatever the buffer held.
        blob_.assign(calidata::kSize, 0);
        uint32_t length = calidata::kSize;
        ASSERT_EQ(preprocess_save_calidata(blob_.data(), &length), kPplibOk);
        ASSERT_EQ(length, calidata::kSize);
        // Taken after saving, so it is the exact state the blob has to reproduce.
        saved_ = snapshot();
    }
    void TearDown() override
    {
        preprocessor_exit();
        preprocess_init_calidata();
    }
    // Compares the record as raw bytes, so that a change in any field shows up without listing the
    // fields.
    static std::vector<uint8_t> snapshot()
    {
        const auto* p = reinterpret_cast<const uint8_t*>(preprocess_calib_param());
        return std::vector<uint8_t>(p, p + sizeof(CalibParam));
    }
    static constexpr uint32_t kPixels = 88 * 108;
    std::vector<uint8_t> blob_;
    std::vector<uint8_t> saved_;
};

TEST_F(CaliData, LayoutOfTheSavedBlob)
{
    uint32_t v;
    std::memcpy(&v, blob_.data() + calidata::kFramenum, 4);
    EXPECT_EQ(v, 123u);
    // Planes are stored low byte first: 8000 is 0x1F40, so 0x40 comes before 0x1F.
    EXPECT_EQ(blob_[calidata::kKr], (8000 & 0xFF));
    EXPECT_EQ(blob_[calidata::kKr + 1], (8000 >> 8));
    EXPECT_EQ(blob_[calidata::kB + 2], ((3001) & 0xFF));
    std::memcpy(&v, blob_.data() + calidata::kCrcKr, 4);
    // The CRC covers the 19,008 bytes of the sensor's own pixels, not the whole area reserved for
    // the plane.
    EXPECT_EQ(v, preprocess_crc32(0xFFFFFFFF, blob_.data() + calidata::kKr, kPixels * 2));
    std::memcpy(&v, blob_.data() + calidata::kCrcB, 4);
    EXPECT_EQ(v, preprocess_crc32(0xFFFFFFFF, blob_.data() + calidata::kB, kPixels * 2));
    // The version text has 20 characters and is filled with zeros up to 32 bytes.
    EXPECT_EQ(
        std::memcmp(blob_.data() + calidata::kVersion, "Preprocess_v_1.01.01\0\0\0\0\0\0\0\0\0\0\0", 32), 0);
    std::memcpy(&v, blob_.data() + calidata::kHistoryLength, 4);
    // The mask of 9,504 pixels takes 2,376 bytes, four pixels to a byte, after a 4-byte ring
    // header.
    EXPECT_EQ(v, 9u + 4 + 2376);
    EXPECT_EQ(blob_[calidata::kHistory], kDefectHistoryMarker);
    // The history keeps its own standard CRC, unlike the planes.
    std::memcpy(&v, blob_.data() + calidata::kHistory + 1, 4);
    EXPECT_EQ(v, algCrc32(blob_.data() + calidata::kHistory + 9, 4 + 2376));
}

TEST_F(CaliData, LoadsBackIdentical)
{
    preprocessor_exit();
    preprocess_init_calidata();
    // Makes sure the reset really changed the state; otherwise the comparison after loading would
    // prove nothing.
    ASSERT_NE(snapshot(), saved_);
    ASSERT_EQ(preprocess_load_calidata(blob_.data(), calidata::kSize), kPplibOk);
    EXPECT_EQ(snapshot(), saved_);
    // Saving again gives the same blob, carried areas included.
    std::vector<uint8_t> again(calidata::kSize, 0);
    uint32_t length = calidata::kSize;
    ASSERT_EQ(preprocess_save_calidata(again.data(), &length), kPplibOk);
    EXPECT_EQ(again, blob_);
    // The stored history loads into a ring.
    auto ring = std::make_unique<DefectRing>();
    // The preset must match the one used for saving, because the configuration word is needed to
    // unpack the masks.
    EXPECT_EQ(
        loadDefectHistory(preprocess_calib_param()->defectHistory, preprocess_sensor_config(), ring.get()),
        0);
    EXPECT_EQ(ring->count, 1);
    EXPECT_EQ(ring->slots[0][11], 255);
    EXPECT_EQ(ring->slots[0][13], 128);
    // A load does not set the calibrated flag.
    EXPECT_EQ(*preprocess_calibrated_flag(), 0u);
}

TEST_F(CaliData, CarriedAreasPassThrough)
{
    // Fills both carried areas, which lie next to each other, with a changing pattern. No CRC is
    // refreshed, so the load must accept these bytes as they are and the next save must write them
    // back.
    for (uint32_t i = 0; i < calidata::kCarried1Bytes + calidata::kCarried2Bytes; ++i)
        blob_[calidata::kCarried1 + i] = static_cast<uint8_t>(i * 31 + 7);
    ASSERT_EQ(preprocess_load_calidata(blob_.data(), calidata::kSize), kPplibOk);
    std::vector<uint8_t> out(calidata::kSize, 0);
    uint32_t length = calidata::kSize;
    ASSERT_EQ(preprocess_save_calidata(out.data(), &length), kPplibOk);
    EXPECT_EQ(out, blob_);
}

TEST_F(CaliData, SaveChecksItsBuffer)
{
    std::vector<uint8_t> out(calidata::kSize, 0x5A);
    uint32_t length = calidata::kSize - 1;
    EXPECT_EQ(preprocess_save_calidata(out.data(), &length), kPplibBadParam);
    // A refused save changes neither the length nor one byte of the buffer.
    EXPECT_EQ(length, calidata::kSize - 1);
    EXPECT_EQ(out, std::vector<uint8_t>(calidata::kSize, 0x5A));
    EXPECT_EQ(preprocess_save_calidata(out.data(), nullptr), kPplibBadParam);
    length = calidata::kSize;
    EXPECT_EQ(preprocess_save_calidata(nullptr, &length), kPplibBadParam);
    // Plane bytes beyond the sensor's pixels stay as the caller had them.
    length = calidata::kSize + 100;
    EXPECT_EQ(preprocess_save_calidata(out.data(), &length), kPplibOk);
    // A larger buffer is accepted, and the length is lowered to the number of bytes the blob
    // really takes.
    EXPECT_EQ(length, calidata::kSize);
    EXPECT_EQ(out[calidata::kKr + 2 * kPixels], 0x5A);
    EXPECT_EQ(out[calidata::kB - 1], 0x5A);
}

TEST_F(CaliData, AcceptedVariations)
{
    // Only the version text's own length is compared; plane bytes beyond the sensor are not read.
    std::vector<uint8_t> b = blob_;
    // Offset 20 is the first byte after the version text and offset 31 the last of its field.
    b[calidata::kVersion + 20] = 'x';
    b[calidata::kVersion + 31] = 'y';
    // The first byte past the plane's pixels lies outside its CRC, so flipping it must go
    // unnoticed.
    b[calidata::kKr + 2 * kPixels] ^= 0xFF;
    EXPECT_EQ(preprocess_load_calidata(b.data(), calidata::kSize + 10), kPplibOk);
    // An empty history is no history.
    b = blob_;
    std::memset(b.data() + calidata::kHistory, 0, kCalibHistoryBytes + 4);
    EXPECT_EQ(preprocess_load_calidata(b.data(), calidata::kSize), kPplibOk);
}

TEST_F(CaliData, DamagedBlobsAreRefusedAndChangeNothing)
{
    // Rewrites the embedded history's CRC so that only the changed field is wrong.
    auto fixHistoryCrc = [](std::vector<uint8_t>& b) {
        uint8_t* h = b.data() + calidata::kHistory;
        uint32_t l;
        std::memcpy(&l, h + 5, 4);
        // The length is capped so that the CRC never reads past the history area, even if the
        // length field is damaged.
        const uint32_t crc = algCrc32(h + 9, std::min<uint32_t>(l, kCalibHistoryBytes - 9));
        std::memcpy(h + 1, &crc, 4);
    };
    auto putU32 = [](std::vector<uint8_t>& b, uint32_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    // Two result codes are expected: a buffer that is too short is a bad parameter, while damaged
    // contents count as not ready. Plane and CRC cases flip bits without refreshing the checksum.
    // The ring cases refresh it, so that the range checks and not the CRC have to catch them.
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        uint32_t length;
        uint32_t result;
    } cases[] = {
        {"short buffer", [](std::vector<uint8_t>&) {}, calidata::kSize - 1, kPplibBadParam},
        {"version text", [](std::vector<uint8_t>& b) { b[calidata::kVersion + 12] = '2'; }, calidata::kSize,
         kPplibNotReady},
        {"no version", [](std::vector<uint8_t>& b) { b[calidata::kVersion] = 0; }, calidata::kSize,
         kPplibNotReady},
        {"kr byte", [](std::vector<uint8_t>& b) { b[calidata::kKr + 1000] ^= 1; }, calidata::kSize,
         kPplibNotReady},
        {"last b byte", [](std::vector<uint8_t>& b) { b[calidata::kB + 2 * kPixels - 1] ^= 0x80; },
         calidata::kSize, kPplibNotReady},
        {"kr CRC", [](std::vector<uint8_t>& b) { b[calidata::kCrcKr + 3] ^= 1; }, calidata::kSize,
         kPplibNotReady},
        {"b CRC", [](std::vector<uint8_t>& b) { b[calidata::kCrcB] ^= 1; }, calidata::kSize, kPplibNotReady},
        {"history ring slot out of range",
         [&](std::vector<uint8_t>& b) {
             b[calidata::kHistory + 12] = 9;
             fixHistoryCrc(b);
         },
         calidata::kSize, kPplibNotReady},
        {"history count above 5",
         [&](std::vector<uint8_t>& b) {
             b[calidata::kHistory + 11] = 6;
             fixHistoryCrc(b);
         },
         calidata::kSize, kPplibNotReady},
        {"history masks beyond its length",
         [&](std::vector<uint8_t>& b) {
             // Two masks would need 4 + 2 * 2,376 = 4,756 bytes, but the payload length still says
             // 2,380.
             b[calidata::kHistory + 11] = 2;
             fixHistoryCrc(b);
         },
         calidata::kSize, kPplibNotReady},
        {"history length beyond its area",
         [&](std::vector<uint8_t>& b) { putU32(b, calidata::kHistory + 5, kCalibHistoryBytes); },
         calidata::kSize, kPplibNotReady},
        {"stored history length beyond its area",
         [&](std::vector<uint8_t>& b) { putU32(b, calidata::kHistoryLength, kCalibHistoryBytes + 1); },
         calidata::kSize, kPplibNotReady},
    };
    // A state different from the blob, which a refused load must keep.
    preprocessor_exit();
    preprocess_init_calidata();
    // One snapshot serves all cases, since no refused load may alter the state for the next one.
    const std::vector<uint8_t> before = snapshot();
    for (const auto& c : cases) {
        // Each case damages its own copy, so faults do not add up and the original stays usable
        // for the final load.
        std::vector<uint8_t> b = blob_;
        c.damage(b);
        EXPECT_EQ(preprocess_load_calidata(b.data(), c.length), c.result) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }
    EXPECT_EQ(preprocess_load_calidata(nullptr, calidata::kSize), kPplibBadParam);
    EXPECT_EQ(snapshot(), before);
    // The undamaged blob still loads.
    EXPECT_EQ(preprocess_load_calidata(blob_.data(), calidata::kSize), kPplibOk);
    // Shows that the damage caused the refusals and that they did not block a later load.
    EXPECT_EQ(snapshot(), saved_);
}

} // namespace
