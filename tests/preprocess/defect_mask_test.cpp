/*
 * Checks the defect-mask pipeline on synthetic 88 x 108 planes. detectDefectMask grades one frame
 * and marks its pixels as strong (255) or weak (128); mergeDefectMask then records that mask in a
 * five-slot ring and answers 0, 1 or a provisional -1 from what the ring holds. The ring's result
 * feeds the next detection, so frames must pass through the two calls in order. The history tests
 * pack the ring into a blob, load it back, and expect damaged blobs to be refused with an emptied
 * ring.
 */
#include "algorithm/preprocess/defect_mask.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/preprocess/alg_crc32.h"

namespace {

constexpr int32_t kRows = 88, kCols = 108, kPixels = kRows * kCols;
constexpr uint32_t kConfig = (108u << 23) | (88u << 14) | 5u; // preset 0: 88 x 108, type 0, coated

std::unique_ptr<DefectRing> emptyRing()
{
    auto ring = std::make_unique<DefectRing>();
    // Zero count, next slot and result stand for a ring without history; the slots are cleared
    // too, so a test sets only what it needs.
    std::memset(ring.get(), 0, sizeof(*ring));
    return ring;
}

// A mask with a solid rectangle of the given value.
std::vector<uint8_t> rectMask(int32_t x0, int32_t y0, int32_t w, int32_t h, uint8_t value)
{
    // Nothing is clipped, so x0 + w must stay within 108 and y0 + h within 88.
    std::vector<uint8_t> m(kPixels, 0);
    for (int32_t y = y0; y < y0 + h; ++y)
        for (int32_t x = x0; x < x0 + w; ++x)
            m[y * kCols + x] = value;
    return m;
}

int32_t nonZero(const std::vector<uint8_t>& m)
{
    int32_t c = 0;
    for (const uint8_t v : m)
        c += v != 0;
    return c;
}

TEST(DefectDetect, CleanTouchHasNoDefects)
{
    auto touch = std::make_unique<TouchMaskRecord>();
    std::memset(touch.get(), 0, sizeof(*touch));
    touch->rows = kRows;
    touch->cols = kCols;
    touch->touchedPercent = 100;
    std::memset(touch->mask, 255, kPixels);
    std::vector<uint16_t> d(kPixels);
    // The term runs through 0 to 12, giving a slight ripple between 1000 and 1012 that must not
    // count as a defect.
    for (int32_t i = 0; i < kPixels; ++i)
        d[i] = static_cast<uint16_t>(1000 + (i * 7) % 13);
    std::vector<uint8_t> out(kPixels, 0);
    EXPECT_EQ(detectDefectMask(d.data(), touch.get(), 0, out.data(), 0), 0);
    EXPECT_EQ(nonZero(out), 0);

    // Nothing touched inside the margin: level 0 as well.
    std::memset(touch->mask, 0, kPixels);
    touch->touchedPercent = 0;
    EXPECT_EQ(detectDefectMask(d.data(), touch.get(), 0, out.data(), 0), 0);
    EXPECT_EQ(nonZero(out), 0);
}

TEST(DefectDetect, StrongBlockGradesByItsSize)
{
    auto touch = std::make_unique<TouchMaskRecord>();
    std::memset(touch.get(), 0, sizeof(*touch));
    touch->rows = kRows;
    touch->cols = kCols;
    touch->touchedPercent = 100;
    std::memset(touch->mask, 255, kPixels);
    // In pixels the blocks are 50, 400, 600 and 1200. The smallest is as strong as the others but
    // gets level 0, and then no pixel of it may be marked.
    const struct {
        int32_t w, h, level;
    } cases[] = {{10, 5, 0}, {20, 20, 1}, {30, 20, 2}, {40, 30, 3}};
    for (const auto& c : cases) {
        // A flat drop of about 1000 with a block of pixels that drop three times as far.
        std::vector<uint16_t> d(kPixels);
        for (int32_t i = 0; i < kPixels; ++i)
            d[i] = static_cast<uint16_t>(1000 + (i * 7) % 13);
        const std::vector<uint8_t> block = rectMask(30, 30, c.w, c.h, 255);
        for (int32_t i = 0; i < kPixels; ++i)
            if (block[i] != 0) d[i] = 3000;
        std::vector<uint8_t> out(kPixels, 0);
        EXPECT_EQ(detectDefectMask(d.data(), touch.get(), 0, out.data(), 0), c.level) << c.w << "x" << c.h;
        // The strong pixels are exactly the block; a block this large also pulls the mean drop
        // up so far that the weak rule takes in the rest of the touch (level 3).
        for (int32_t i = 0; i < kPixels; ++i) {
            const uint8_t strong = c.level > 0 ? block[i] : 0;
            if (c.level == 3 && strong == 0)
                ASSERT_TRUE(out[i] == 0 || out[i] == kDefectWeak) << i;
            else
                ASSERT_EQ(out[i], strong) << c.w << "x" << c.h << " " << i;
        }
    }
}

TEST(DefectMerge, DetectedDefectOverAShortHistory)
{
    auto touch = std::make_unique<TouchMaskRecord>();
    std::memset(touch.get(), 0, sizeof(*touch));
    touch->rows = kRows;
    touch->cols = kCols;
    touch->touchedPercent = 100;
    std::memset(touch->mask, 255, kPixels);
    std::vector<uint16_t> clean(kPixels), defect(kPixels);
    for (int32_t i = 0; i < kPixels; ++i)
        clean[i] = defect[i] = static_cast<uint16_t>(1000 + (i * 7) % 13);
    const std::vector<uint8_t> block = rectMask(30, 30, 30, 20, 255);
    for (int32_t i = 0; i < kPixels; ++i)
        if (block[i] != 0) defect[i] = 3000;

    // One ring serves all six frames, so each expected result depends on the frames before it.
    auto ring = emptyRing();
    // Until four masks are held the answer is provisional (-1); then the agreement is final.
    const struct {
        const std::vector<uint16_t>* d;
        int32_t level, result;
    } frames[] = {{&defect, 2, -1}, {&defect, 2, -1}, {&defect, 2, -1},
                  {&defect, 2, 1},  {&defect, 2, 1},  {&clean, 0, 0}};
    int n = 0;
    for (const auto& f : frames) {
        std::vector<uint8_t> found(kPixels, 0), out(kPixels, 0);
        // The previous verdict goes back into the detection, which is why the ring's result is
        // read before the merge replaces it.
        const int32_t level = detectDefectMask(f.d->data(), touch.get(), ring->result, found.data(), 0);
        EXPECT_EQ(level, f.level) << n;
        EXPECT_EQ(mergeDefectMask(found.data(), out.data(), ring.get(), kCols, kRows, 100, level, 0),
                  f.result)
            << n;
        // A provisional -1 already delivers the mask. The closing clean frame gives an empty one
        // at once, although the ring still holds defect masks from earlier frames.
        EXPECT_EQ(out, f.result != 0 ? block : std::vector<uint8_t>(kPixels, 0)) << n;
        ++n;
    }
    // Six merges went into five slots: the count stops at 5 and the next slot is 6 % 5 = 1, so the
    // clean mask has replaced the one in slot 0.
    EXPECT_EQ(ring->count, 5);
    EXPECT_EQ(ring->next, 1);

    // The ring survives a save and a load.
    std::vector<uint8_t> blob(kDefectHistoryMaxBytes);
    uint32_t length = 0;
    ASSERT_EQ(saveDefectHistory(ring.get(), kConfig, blob.data(), kDefectHistoryMaxBytes, &length), ALG_OK);
    auto back = emptyRing();
    ASSERT_EQ(loadDefectHistory(blob.data(), kConfig, back.get()), 0);
    // The length spans the three one-byte fields and five full slots, so a difference in the masks
    // or in the bookkeeping fails here.
    EXPECT_EQ(std::memcmp(back.get(), ring.get(), 3 + 5 * kDefectRingSlotBytes), 0);
}

struct MergeCase {
    const char* name;
    int32_t held;    // masks already in the ring, each holding the defect
    int32_t percent; // touched percent of the frame
    int32_t level;
    int32_t mode;
    int32_t pixels; // size of the frame's defect (one value)
    uint8_t value;
    int32_t result;
    bool survives; // out holds the defect
    int32_t heldAfter;
};

TEST(DefectMerge, HistoryAgreementAndLimits)
{
    // The limits are strict: 81 percent touched is recorded and 80 is not, 401 pixels survive and
    // 400 do not. Level 3 lowers the limit to 200 for the weak value alone, so 201 strong pixels
    // are still dropped. A dropped defect answers 0, yet its mask enters the ring all the same.
    const MergeCase cases[] = {
        {"first frame", 0, 81, 1, 0, 500, 255, -1, true, 1},
        {"fifth frame agrees", 4, 90, 2, 0, 500, 255, 1, true, 5},
        {"four held, fourth frame", 3, 90, 2, 0, 500, 255, 1, true, 4},
        {"three held: not yet final", 2, 90, 2, 0, 500, 255, -1, true, 3},
        {"touched 80 % adds nothing", 0, 80, 1, 0, 500, 255, -1, true, 0},
        {"mode 2 adds nothing", 0, 95, 1, 2, 500, 255, -1, true, 0},
        {"400 pixels are dropped", 0, 90, 1, 0, 400, 255, 0, false, 1},
        {"401 pixels survive", 0, 90, 1, 0, 401, 255, -1, true, 1},
        {"level 3 weak: 201 survive", 0, 90, 3, 0, 201, 128, -1, true, 1},
        {"level 3 weak: 200 dropped", 0, 90, 3, 0, 200, 128, 0, false, 1},
        {"level 3 strong: 201 dropped", 0, 90, 3, 0, 201, 255, 0, false, 1},
        {"level 0 only records", 0, 90, 0, 0, 500, 255, 0, false, 1},
    };
    for (const auto& c : cases) {
        auto ring = emptyRing();
        // Defects of exactly `pixels` pixels: full rows of 100 plus a remainder.
        std::vector<uint8_t> mask = rectMask(0, 20, 100, c.pixels / 100, c.value);
        // For 401 pixels this adds one pixel in row 24, directly below the four full rows, so the
        // defect stays a single connected block.
        for (int32_t i = 0; i < c.pixels % 100; ++i)
            mask[(20 + c.pixels / 100) * kCols + i] = c.value;
        for (int32_t k = 0; k < c.held; ++k)
            std::memcpy(ring->slots[k], mask.data(), kPixels);
        // Count and next slot must match the masks copied above: with four held, the new mask goes
        // to slot 4 and makes the fifth vote.
        ring->count = static_cast<uint8_t>(c.held);
        ring->next = static_cast<uint8_t>(c.held % 5);
        // The fill differs from every mask value, so pixels the merge failed to write, including
        // those it should clear, would show.
        std::vector<uint8_t> out(kPixels, 0xEE);
        EXPECT_EQ(
            mergeDefectMask(mask.data(), out.data(), ring.get(), kCols, kRows, c.percent, c.level, c.mode),
            c.result)
            << c.name;
        // The provisional -1 is kept in one byte as 0xFF, the same value the saved history
        // carries.
        EXPECT_EQ(ring->result, static_cast<uint8_t>(c.result == -1 ? 0xFF : c.result)) << c.name;
        EXPECT_EQ(out, c.survives ? mask : std::vector<uint8_t>(kPixels, 0)) << c.name;
        EXPECT_EQ(ring->count, c.heldAfter) << c.name;
        // A recorded mask is stored as it was passed in, even where the output was cleared because
        // the defect was too small or the level was 0.
        if (c.heldAfter > c.held) {
            EXPECT_EQ(std::memcmp(ring->slots[c.held], mask.data(), kPixels), 0) << c.name;
            EXPECT_EQ(ring->next, (c.held + 1) % 5) << c.name;
        }
    }
}

TEST(DefectMerge, MajorityOfTheHeldMasksDecides)
{
    auto ring = emptyRing();
    const std::vector<uint8_t> a = rectMask(10, 10, 30, 20, 255); // 600 pixels
    const std::vector<uint8_t> b = rectMask(60, 40, 30, 20, 255);
    // Slots: a, a, b, b, b. The new mask holds both; only b has 3 of 5 (at least 5 / 2 + 1).
    for (int k = 0; k < 5; ++k)
        std::memcpy(ring->slots[k], (k < 2 ? a : b).data(), kPixels);
    // The next slot is still 0, so the new mask replaces one of the two a masks. As it holds a
    // itself, a stays at two votes, one short of the three needed.
    ring->count = 5;
    std::vector<uint8_t> both(kPixels);
    for (int32_t i = 0; i < kPixels; ++i)
        both[i] = a[i] | b[i];
    std::vector<uint8_t> out(kPixels);
    EXPECT_EQ(mergeDefectMask(both.data(), out.data(), ring.get(), kCols, kRows, 90, 2, 0), 1);
    EXPECT_EQ(out, b);
    // The ring was full: the oldest slot (0) is replaced and the count stays 5.
    EXPECT_EQ(ring->count, 5);
    EXPECT_EQ(ring->next, 1);
    EXPECT_EQ(std::memcmp(ring->slots[0], both.data(), kPixels), 0);
}

TEST(DefectMerge, TheValueWithFewerComponentsStays)
{
    // 255 in two blocks, 128 in one block: the weak defect stays; on a tie the strong one goes.
    for (const bool tie : {false, true}) {
        auto ring = emptyRing();
        std::vector<uint8_t> mask = rectMask(5, 5, 20, 10, 255);
        const std::vector<uint8_t> second = rectMask(60, 5, 20, 10, 255);
        const std::vector<uint8_t> weak = rectMask(5, 50, 40, 20, 128);
        for (int32_t i = 0; i < kPixels; ++i) {
            if (!tie) mask[i] |= second[i];
            if (weak[i] != 0) mask[i] = weak[i];
        }
        // The weak block has 800 pixels, well above the size limit, so the outcome rests on the
        // component counts: two against one, then one against one. The -1 follows from a ring that
        // holds just this mask.
        std::vector<uint8_t> out(kPixels);
        EXPECT_EQ(mergeDefectMask(mask.data(), out.data(), ring.get(), kCols, kRows, 90, 1, 0), -1);
        EXPECT_EQ(out, weak) << tie;
    }
}

TEST(DefectHistory, SaveSizeAndPacking)
{
    auto ring = emptyRing();
    ring->count = 1;
    ring->next = 1;
    ring->result = 0xFF;
    ring->slots[0][0] = 255;
    ring->slots[0][1] = 128;
    ring->slots[0][3] = 17; // any other non-zero value packs as a strong defect
    ring->slots[0][4] = 128;
    ring->slots[0][kPixels - 1] = 255;
    std::vector<uint8_t> blob(kDefectHistoryMaxBytes, 0xCC);
    // At two bits per pixel, 9504 pixels take 2376 bytes. The reported length adds the four bytes
    // at offsets 9 to 12, giving 2380, but leaves out the nine before them: marker, CRC and the
    // length itself.
    uint32_t length = 0;
    // 13 + 2376 bytes: one byte short is refused and nothing is written.
    EXPECT_EQ(saveDefectHistory(ring.get(), kConfig, blob.data(), 2388, &length), ALG_E_UNSUPPORTED);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(blob[0], 0xCC);
    EXPECT_EQ(saveDefectHistory(ring.get(), kConfig, blob.data(), 2389, &length), ALG_OK);
    EXPECT_EQ(length, 2380u);
    // Offsets 5 to 8 hold 2380 as 0x094C, low byte first, and 10 to 12 hold result, count and next
    // slot. Pixels fill a byte from the top, strong as 10 and weak as 01: 255, 128, 0, 17 become
    // 10 01 00 10, or 0x92. The CRC bytes are zero here only as fillers, so the comparison starts
    // at 5.
    const uint8_t head[] = {0x87, 0, 0, 0, 0, 0x4C, 0x09, 0, 0, 0, 0xFF, 1, 1, 0x92, 0x40};
    EXPECT_EQ(std::memcmp(blob.data() + 5, head + 5, sizeof(head) - 5), 0);
    EXPECT_EQ(blob[0], 0x87);
    EXPECT_EQ(blob[13 + 2375], 0x02); // the last pixel sits in bits 1-0
    EXPECT_EQ(blob[2389], 0xCC);      // nothing beyond the capacity
    uint32_t crc;
    std::memcpy(&crc, blob.data() + 1, 4);
    // The CRC covers exactly the reported length from offset 9, so neither the marker nor the
    // length field is protected by it.
    EXPECT_EQ(crc, algCrc32(blob.data() + 9, 2380));
}

TEST(DefectHistory, RoundTripOfAFullRing)
{
    auto ring = emptyRing();
    ring->count = 5;
    ring->next = 3;
    ring->result = 1;
    // Only 0, 128 and 255 are used, because other values do not survive packing. The pattern
    // shifts with k so that swapped slots would be noticed; for k = 4 the factor is 7, which makes
    // that slot solid 255.
    for (int k = 0; k < 5; ++k)
        for (int32_t i = 0; i < kPixels; ++i)
            ring->slots[k][i] = static_cast<uint8_t>((i * (k + 3)) % 7 == 0 ? 255
                                                     : (i + k) % 5 == 0     ? 128
                                                                            : 0);
    std::vector<uint8_t> blob(kDefectHistoryMaxBytes);
    uint32_t length = 0;
    ASSERT_EQ(saveDefectHistory(ring.get(), kConfig, blob.data(), kDefectHistoryMaxBytes, &length), ALG_OK);
    EXPECT_EQ(length, 4u + 5 * 2376);
    auto back = emptyRing();
    ASSERT_EQ(loadDefectHistory(blob.data(), kConfig, back.get()), 0);
    EXPECT_EQ(back->count, 5);
    EXPECT_EQ(back->next, 3);
    EXPECT_EQ(back->result, 1);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(std::memcmp(back->slots[k], ring->slots[k], kPixels), 0) << k;
}

TEST(DefectHistory, DamagedHistoriesAreRefusedWithAnEmptyRing)
{
    auto ring = emptyRing();
    ring->count = 2;
    ring->next = 2;
    std::memset(ring->slots[0], 255, kPixels);
    std::memset(ring->slots[1], 128, kPixels);
    std::vector<uint8_t> good(kDefectHistoryMaxBytes);
    uint32_t length = 0;
    ASSERT_EQ(saveDefectHistory(ring.get(), kConfig, good.data(), kDefectHistoryMaxBytes, &length), ALG_OK);

    auto putU32 = [](std::vector<uint8_t>& b, uint32_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    auto recrc = [&](std::vector<uint8_t>& b) {
        uint32_t l;
        std::memcpy(&l, b.data() + 5, 4);
        // The length may itself be damaged, so the span is capped at what the buffer holds behind
        // offset 9.
        putU32(b, 1, algCrc32(b.data() + 9, std::min<uint32_t>(l, kDefectHistoryMaxBytes - 9)));
    };
    // Cases with a matching CRC prove that the field itself is checked, since the checksum no
    // longer gives the damage away. Two masks were saved, so L is 4 + 2 x 2376 = 4756; a count of
    // 3 would need 7132. Slot 5 is the first index past the ring's end.
    const struct {
        const char* name;
        void (*damage)(std::vector<uint8_t>&);
        bool fixCrc; // the damage comes with a CRC that matches it
    } cases[] = {
        {"marker", [](std::vector<uint8_t>& b) { b[0] = 0x86; }, false},
        {"one bit after offset 9", [](std::vector<uint8_t>& b) { b[500] ^= 0x10; }, false},
        {"stored CRC", [](std::vector<uint8_t>& b) { b[2] ^= 1; }, false},
        {"next slot 5", [](std::vector<uint8_t>& b) { b[12] = 5; }, true},
        {"next slot 255", [](std::vector<uint8_t>& b) { b[12] = 255; }, true},
        {"count 6", [](std::vector<uint8_t>& b) { b[11] = 6; }, true},
        {"count 3 beyond L", [](std::vector<uint8_t>& b) { b[11] = 3; }, true},
        {"L beyond the blob", [](std::vector<uint8_t>& b) { b[5] = 0xF8, b[6] = 0x9F; }, true},
        {"L huge", [](std::vector<uint8_t>& b) { b[8] = 0x80; }, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> blob = good;
        c.damage(blob);
        if (c.fixCrc) recrc(blob);
        auto out = emptyRing();
        // Stale content goes in first, so the checks below show that a refusal empties the ring
        // instead of leaving it alone.
        out->count = 4;
        out->slots[3][0] = 9;
        EXPECT_EQ(loadDefectHistory(blob.data(), kConfig, out.get()), kDefectHistoryRefused) << c.name;
        EXPECT_EQ(out->count, 0) << c.name;
        EXPECT_EQ(out->slots[3][0], 0) << c.name;
    }
    // A sensor larger than a slot cannot be held.
    const uint32_t big = (140u << 23) | (112u << 14) | 5u;
    auto out = emptyRing();
    // 140 x 112 is 15,680 pixels. The blob is undamaged here, so the refusal comes from the
    // configuration alone.
    EXPECT_EQ(loadDefectHistory(good.data(), big, out.get()), kDefectHistoryRefused);
    // The size passed is the whole blob, 4756 + 9 = 4765 bytes, because the reported length leaves
    // out the first nine.
    EXPECT_EQ(checkDefectHistoryBounds(good.data(), length + 9, kConfig), 0);
}

} // namespace
