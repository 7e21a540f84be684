// The packed template: exact sizes and layout, the round trip through the reader, the capacity
// limit and the refusal of damaged or inconsistent templates.
#include "algorithm/match/template_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "algorithm/match/alg_api.h"
#include "algorithm/preprocess/alg_crc32.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "platform/endian.h"
#include "print_units.h"
#include "support/tiff_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns one template and frees it at the end of the scope. Copying is disabled because two holders
// would free the same template twice. Tests pass the address of the member as an output argument,
// which is only right while it is still null: a template already held would be overwritten and
// leaked.
struct Tpl {
    FingerTemplate* t = nullptr;
    Tpl() = default;
    explicit Tpl(FingerTemplate* p) : t(p) {}
    Tpl(const Tpl&) = delete;
    Tpl& operator=(const Tpl&) = delete;
    ~Tpl() { freeTemp(&t); }
};

// Re-frames edited content: L and the CRC follow the bytes.
void reframe(Bytes& b)
{
    // The frame is a tag byte, the CRC at 1, a second tag at 5, the content length at 6 and the
    // content from 10 on. The CRC covers the content only, so the two stores may come in either
    // order. The buffer must hold at least 10 bytes, otherwise the subtraction wraps around.
    platform::StoreLe32(b.data() + 6, static_cast<uint32_t>(b.size() - 10));
    platform::StoreLe32(b.data() + 1, algCrc32(b.data() + 10, static_cast<uint32_t>(b.size() - 10)));
}

// A sensor type 0 template (104 x 88 units, half resolution) whose first n slots hold units with
// three images, a block map and the given number of keypoints; non-negative orientations on the
// packed 256 grid so that the keypoints read back unchanged.
FingerTemplate* makeTemplate(uint32_t n, uint32_t keypoints, uint32_t capacity = 50)
{
    // The units come from newTemp and are only filled in here, so n must not exceed the number of
    // units that newTemp made for this capacity.
    FingerTemplate* t = nullptr;
    newTemp(&t, capacity, makeSensorConfig(0, 88, 108));
    for (uint32_t k = 0; k < n; ++k) {
        FeatureUnit* u = t->units[k];
        u->cols = t->cols;
        u->rows = t->rows;
        // The pattern changes with the unit index, and the second image is one higher than the
        // others, so a reader that mixed up units, or took another image for the second one, would
        // fail the byte comparison of the round trip.
        for (AlgImage* img : {u->image1, u->image2, u->image3})
            for (uint32_t i = 0; i < img->size; ++i)
                img->data[i] = static_cast<uint8_t>(i * 7 + k + (img == u->image2 ? 1 : 0));
        // Only the first 72 bytes carry data because that is all a unit of this size packs.
        for (uint32_t i = 0; i < kBlockMapBytes; ++i)
            u->blockMap[i] = static_cast<uint8_t>(i < 72 ? (i * 13 + k) : 0);
        u->keypointCount = static_cast<int32_t>(keypoints);
        for (uint32_t i = 0; i < keypoints; ++i) {
            KeypointRecord& r = u->keypoints[i];
            // Clears the fields that are not set below as well, since the round trip compares
            // whole records with memcmp.
            std::memset(&r, 0, sizeof(r));
            // The first half gets flag 0 and the rest flag 1, in step with kind0Count below. The
            // reader rebuilds the flags from that count, so any other order would not read back.
            r.flags = i < keypoints / 2 ? 0 : 1;
            // Fractions are multiples of 16 because the packed form drops the lowest four bits of
            // each coordinate. Any finer value would come back changed.
            r.x = static_cast<uint16_t>((i * 3 % 100) * 256 + 16 * (i % 16));
            r.y = static_cast<uint16_t>((i * 5 % 85) * 256 + 16 * (k % 16));
            // The largest value is 49 * 256 = 12544, which stays below the half turn of 12868.
            r.orientation = static_cast<int16_t>((i % 50) * 256);
            // The band marks the outer 20 rows: 1 for y below 5120, which is 20 * 256, and 2 from
            // 68 * 256 = 17408 on. It has to be set just as the reader reports it for this type,
            // or the record comparison fails.
            r.band = r.y < 5120 ? 1 : (r.y >= 88 * 256 - 5120 ? 2 : 0);
            // Bytes 20 to 23 of the code stay zero. A packed record has 32 bytes, of which 4 hold
            // position and orientation, so 28 are left for the code: these 20 and the 8 from byte
            // 24 on.
            for (uint32_t b = 0; b < 20; ++b)
                r.code.b[b] = static_cast<uint8_t>(i * 31 + b * 17 + k);
            for (uint32_t b = 24; b < 32; ++b)
                r.code.b[b] = static_cast<uint8_t>(i * 11 + b);
        }
        u->kind0Count = keypoints / 2;
        // Unit k has one relation record for each lower unit, stored one after the other: unit 1
        // starts at 1, unit 2 at 2 and unit 3 at 4. The record for the pair (hi, lo) is at
        // firstRelation of hi plus lo.
        u->firstRelation = k == 0 ? 0 : 1 + k * (k - 1) / 2;
        u->quality = 50 + k;
        u->coverage = 90;
        u->state = 0;
        u->ageRank = k;
        u->hits = 3 * k;
        u->mainMember = k < 3 ? 1 : 0;
        u->liveness = {11, 12, 0, 14, 15, 16, -17};
        u->defectLevel = 0;
    }
    t->count = n;
    // One more than the number of pairs, because record 0 belongs to no pair: 3 units use 4
    // records.
    t->relationsInUse = n == 0 ? 0 : 1 + n * (n - 1) / 2;
    // The order runs backwards, from n - 1 down to 0, so that it differs from the slot order and a
    // mix-up of the two would show. Places beyond the units hold -1.
    for (uint32_t k = 0; k < kTemplateMaxUnits; ++k)
        t->orderTable[k] = k < n ? static_cast<int32_t>(n - 1 - k) : -1;
    t->acceptedMatches = 7;
    t->replacementCount = 8;
    t->appendCount = 9;
    t->updateCount = 4;
    std::strcpy(t->text, "note");
    return t;
}

// Packs into a buffer of the announced size plus a guard tail, and checks that the writer's end
// pointer, its length output and the size function agree. The length leaves out the 10 bytes of
// the frame.
Bytes pack(const FingerTemplate* t)
{
    const uint32_t size = getPackedTemplateSize(t);
    Bytes b(size + 16, 0xEE); // the tail shows any write past the size
    uint8_t* end = nullptr;
    uint32_t L = 0;
    EXPECT_EQ(EncodeFingerTemplate(&end, b.data(), &L, t), ALG_OK);
    EXPECT_EQ(end, b.data() + size);
    EXPECT_EQ(L, size - 10);
    for (size_t i = size; i < b.size(); ++i)
        EXPECT_EQ(b[i], 0xEE) << "written past the packed size at " << i;
    b.resize(size);
    return b;
}

// Reads a whole buffer. After a success the reader must have moved the position to the end and
// counted the remaining length down to 0. A null maxCapacity means that the capacity stored in the
// template holds.
uint32_t unpack(const Bytes& b, FingerTemplate** out, const uint32_t* maxCapacity = nullptr)
{
    const uint8_t* pos = b.data();
    int32_t left = static_cast<int32_t>(b.size());
    const uint32_t rc = DecodeFingerTemplate(&pos, &left, out, maxCapacity);
    if (rc == ALG_OK) {
        EXPECT_EQ(pos, b.data() + b.size());
        EXPECT_EQ(left, 0);
    }
    return rc;
}

// Offsets in the one-unit template of makeTemplate(1, 150).
constexpr size_t kUnitAt = 75;
// The count at 1106 is followed by the tag of the keypoint block at 1110 and its length at 1111,
// which puts the first record at 1115. These offsets hold only for one unit of this size with 150
// keypoints.
constexpr size_t kKeypointCountAt = 1106; // value of the 0xB3 record
constexpr size_t kFirstCodeAt = 1115;
// Two records of 5 bytes, a tag and a 32-bit value, lie between the keypoints and this one. The
// second holds the first relation, so its value is 5 bytes before this offset.
constexpr size_t kKind0CountAt = kFirstCodeAt + 150 * 32 + 2 * 5 + 1; // value of 0xB7

} // namespace

TEST(PackedTemplate, WorkedSizesAndLayout)
{
    // Without units 75 + 25 + 1333 = 1433 bytes remain: 10 of frame and 13 header records of 5
    // bytes, the main group block, and the closing block, whose length field of 1328 leaves out
    // its own 5 bytes of tag and length.
    Tpl empty(makeTemplate(0, 0));
    EXPECT_EQ(getPackedTemplateSize(empty.t), 1433u);
    const Bytes e = pack(empty.t);
    EXPECT_EQ(e[0], 0x87);
    EXPECT_EQ(e[5], 0x86);
    EXPECT_EQ(platform::LoadLe32(e.data() + 6), 1423u);
    EXPECT_EQ(platform::LoadLe32(e.data() + 1), algCrc32(e.data() + 10, 1423));
    EXPECT_EQ(e[10], 0x81);
    EXPECT_EQ(platform::LoadLe32(e.data() + 11), 3002101u);
    // The version record comes first at 10, so header record i has its tag at 15 + 5 * i and its
    // value one byte later.
    const uint8_t tags[] = {0x98, 0x9A, 0x9B, 0x91, 0x97, 0x92, 0x9E, 0x9F, 0x9C, 0x9D, 0xFA, 0xFB};
    for (size_t i = 0; i < sizeof(tags); ++i)
        EXPECT_EQ(e[15 + 5 * i], tags[i]) << i;
    EXPECT_EQ(e[75], 0x93);
    EXPECT_EQ(e[100], 0x94);
    EXPECT_EQ(platform::LoadLe32(e.data() + 101), 1328u);

    // The unit takes 100 bytes of fixed records, three images of 316, a block map of 72 and 150
    // keypoints of 32, in all 5920. Its length field again leaves out the 5 bytes of tag and
    // length.
    Tpl one(makeTemplate(1, 150));
    EXPECT_EQ(getPackedTemplateSize(one.t), 7353u);
    const Bytes b = pack(one.t);
    EXPECT_EQ(b[kUnitAt], 0x95);
    EXPECT_EQ(platform::LoadLe32(b.data() + kUnitAt + 1), 5920u - 5);
    EXPECT_EQ(b[kKeypointCountAt - 1], 0xB3);
    EXPECT_EQ(platform::LoadLe32(b.data() + kKeypointCountAt), 150u);
    EXPECT_EQ(b[kKind0CountAt - 1], 0xB7);

    // The record is written only for a level other than 0, so the packed size depends on the
    // unit's content and not just on its dimensions and keypoints.
    one.t->units[0]->defectLevel = 3; // the optional record adds 5 bytes
    EXPECT_EQ(pack(one.t).size(), 7358u);
    EXPECT_EQ(getPackedTemplateSize(nullptr), 0u);
}

// Position and orientation share one 32-bit word: the upper 12 bits of x, then the upper 12 bits
// of y, then 8 bits of orientation. Here x 6784 is 0x1A80 and gives 0x1A8, y 10240 is 0x2800 and
// gives 0x280, and the last byte is 0x85.
TEST(PackedTemplate, KeypointCodeAndItsReading)
{
    Tpl one(makeTemplate(1, 150));
    KeypointRecord& k = one.t->units[0]->keypoints[0];
    k.x = 6784;
    k.y = 10240;
    // Five steps of 256 below zero, packed as 133, which is 128 + 5.
    k.orientation = -1280;
    const Bytes b = pack(one.t);
    EXPECT_EQ(platform::LoadLe32(b.data() + kFirstCodeAt), 6784u * 65536 + 10240 * 16 + 133);
    EXPECT_EQ(platform::LoadLe32(b.data() + kFirstCodeAt), 0x1A828085u);
    Tpl back;
    ASSERT_EQ(unpack(b, &back.t), ALG_OK);
    const KeypointRecord& r = back.t->units[0]->keypoints[0];
    EXPECT_EQ(r.x, 6784);
    EXPECT_EQ(r.y, 10240);
    // For this sensor type the reader turns a negative orientation by half a turn, so it comes
    // back as 11588 and not as it was packed.
    EXPECT_EQ(r.orientation, -1280 + 12868);
    EXPECT_EQ(r.flags, 0);
    // With 150 keypoints the first 75 read back with flag 0, so the last one must have flag 1.
    EXPECT_EQ(back.t->units[0]->keypoints[149].flags, 1);
}

// With unit 1 as the main unit, only its pairs with the other members are written: R(1, 0) and
// R(2, 1), the second in spite of its strength of 0. R(2, 0) is left out and reads back as
// unrelated, with strength -1.
TEST(PackedTemplate, RoundTripKeepsTheTemplate)
{
    Tpl src(makeTemplate(3, 120));
    src.t->mainValid = 1;
    src.t->mainIndex = 1;
    src.t->relations[1] = {4, {256, 0, 512, 0, 256, -768}}; // R(1, 0)
    src.t->relations[3] = {0, {256, 0, -100, 0, 256, 300}}; // R(2, 1)
    src.t->relations[2] = {5, {256, 0, 1, 0, 256, 1}};      // R(2, 0): not a pair with the main unit
    src.t->units[2]->defectLevel = 2;
    const Bytes b1 = pack(src.t);
    // Each unit takes 4960 bytes. The single 5 is the defect record of unit 2 and each stored
    // relation takes 45, so the sum is 75 + 14880 + 5 + 90 + 25 + 1333 = 16408.
    EXPECT_EQ(b1.size(), 75 + 3 * (100 + 3 * 316 + 72 + 120 * 32) + 5 + 2 * 45 + 25 + 1333u);

    Tpl back;
    ASSERT_EQ(unpack(b1, &back.t), ALG_OK);
    const FingerTemplate* t = back.t;
    EXPECT_EQ(t->count, 3u);
    // The helper asked for 50, yet the template reads back with 40, the limit for this sensor
    // configuration.
    EXPECT_EQ(t->capacity, 40u);
    EXPECT_EQ(t->cols, 104u);
    EXPECT_EQ(t->rows, 88u);
    EXPECT_EQ(t->mainIndex, 1);
    EXPECT_EQ(t->mainValid, 1u);
    EXPECT_EQ(t->relations[1].strength, 4);
    EXPECT_EQ(t->relations[1].transform.ty, -768);
    EXPECT_EQ(t->relations[3].transform.tx, -100);
    EXPECT_EQ(t->relations[2].strength, -1); // only the pairs with the main unit are stored
    EXPECT_EQ(t->ringFrozen, 0u);
    EXPECT_EQ(t->updateCount, 4u);
    EXPECT_EQ(t->appendCount, 9u);
    EXPECT_STREQ(t->text, "note");
    EXPECT_STREQ(t->version, kTemplateVersion);
    for (uint32_t k = 0; k < 3; ++k) {
        const FeatureUnit* u = t->units[k];
        const FeatureUnit* s = src.t->units[k];
        EXPECT_EQ(std::memcmp(u->image2->data, s->image2->data, s->image2->size), 0);
        EXPECT_EQ(std::memcmp(u->blockMap, s->blockMap, 72), 0);
        EXPECT_EQ(u->keypointCount, 120);
        EXPECT_EQ(u->kind0Count, 60u);
        EXPECT_EQ(std::memcmp(u->keypoints, s->keypoints, 120 * sizeof(KeypointRecord)), 0) << k;
        EXPECT_EQ(u->liveness.decision, -17);
        EXPECT_EQ(u->liveness.percentScore, 14u);
        EXPECT_EQ(u->defectLevel, k == 2 ? 2u : 0u);
        EXPECT_EQ(t->orderTable[k], static_cast<int32_t>(2 - k));
        // This mask is not part of the packed form that the helper fills in; the reader has to
        // leave one on every unit.
        EXPECT_NE(u->packedMask, nullptr);
    }
    // The reader recomputes the coverage bookkeeping; from then on the form is stable.
    const Bytes b2 = pack(back.t);
    EXPECT_EQ(b2.size(), b1.size());
    Tpl again;
    ASSERT_EQ(unpack(b2, &again.t), ALG_OK);
    EXPECT_EQ(pack(again.t), b2);
}

// Header records are recognised by their tags and not by their place. The last two are optional,
// and without them the template counts as frozen: the update count falls back to 0 although the
// source had 4, and no recent probes are set.
TEST(PackedTemplate, HeaderOrderAndMissingRingRecords)
{
    Tpl src(makeTemplate(1, 40));
    const Bytes b = pack(src.t);

    // Reversing the records moves whole 5-byte groups, so each value stays with its tag. The
    // version record and the two ring records keep their places.
    Bytes shuffled = b; // the ten records behind the version in reverse order
    for (size_t i = 0; i < 10; ++i)
        std::memcpy(&shuffled[15 + 5 * i], &b[15 + 5 * (9 - i)], 5);
    reframe(shuffled);
    Tpl s;
    ASSERT_EQ(unpack(shuffled, &s.t), ALG_OK);
    EXPECT_EQ(s.t->count, 1u);
    EXPECT_EQ(s.t->cols, 104u);
    EXPECT_EQ(s.t->ringFrozen, 0u);

    // The two ring records take bytes 65 to 74: 10 of frame, 5 of version and ten records of 5
    // come before them.
    Bytes noRing(b.begin(), b.begin() + 65); // without the 0xFA and 0xFB records
    noRing.insert(noRing.end(), b.begin() + 75, b.end());
    reframe(noRing);
    Tpl n;
    ASSERT_EQ(unpack(noRing, &n.t), ALG_OK);
    EXPECT_EQ(n.t->ringFrozen, 1u);
    EXPECT_EQ(n.t->updateCount, 0u);
    for (const FeatureUnit* p : n.t->recentProbes)
        EXPECT_EQ(p, nullptr);
}

// The units beyond the limit are dropped and everything that refers to them is rebuilt: the order
// table keeps its sequence without the dropped slots, so 39 down to 0 becomes 19 down to 0, and 20
// units use 1 + 20 * 19 / 2 = 191 relation records.
TEST(PackedTemplate, CapacityLimitCutsTheTemplate)
{
    Tpl src(makeTemplate(40, 10));
    src.t->capacity = 40;
    // Main unit 30 is cut away; the kept members 1 and 2 are re-placed against member 0.
    src.t->mainValid = 1;
    src.t->mainIndex = 30;
    for (uint32_t k = 0; k < 40; ++k)
        src.t->units[k]->mainMember = k < 3 || k == 30 ? 1 : 0;
    // Read before packing, because the two relations below hang on unit 30, which the cut removes.
    // They are the only link between members 0 and 2.
    const uint32_t f30 = src.t->units[30]->firstRelation;
    src.t->relations[f30 + 0] = {0, {256, 0, 768, 0, 256, 0}}; // R(30, 0)
    src.t->relations[f30 + 2] = {0, {256, 0, 256, 0, 256, 0}}; // R(30, 2)
    const Bytes b = pack(src.t);

    const uint32_t twenty = 20;
    Tpl cut;
    ASSERT_EQ(unpack(b, &cut.t, &twenty), ALG_OK);
    EXPECT_EQ(cut.t->count, 20u);
    EXPECT_EQ(cut.t->capacity, 20u);
    EXPECT_EQ(cut.t->relationsInUse, 191u);
    for (uint32_t k = 0; k < 20; ++k) {
        EXPECT_EQ(cut.t->orderTable[k], static_cast<int32_t>(19 - k));
        EXPECT_EQ(cut.t->units[k]->ageRank, k);
    }
    for (uint32_t k = 20; k < kTemplateMaxUnits; ++k) {
        EXPECT_EQ(cut.t->orderTable[k], -1);
        EXPECT_EQ(cut.t->units[k], nullptr);
    }
    EXPECT_EQ(cut.t->mainIndex, 0);
    EXPECT_EQ(cut.t->mainValid, 1u);
    // The new relation goes through the lost main unit. Unit 30 lies at 3 pixels in unit 0 and at
    // 1 pixel in unit 2, so unit 2 lies at 3 - 1 = 2 pixels in unit 0, which is 512 in fixed
    // point.
    const RelationRecord& r20 = cut.t->relations[cut.t->units[2]->firstRelation + 0]; // R(2, 0)
    EXPECT_EQ(r20.strength, 0);
    EXPECT_EQ(r20.transform.tx, 512);

    // Without a limit the stored capacity holds.
    Tpl whole;
    ASSERT_EQ(unpack(b, &whole.t), ALG_OK);
    EXPECT_EQ(whole.t->count, 40u);
}

// The reader holds at most 50 units. A template of 50 is read whole; one more unit record with
// the count raised to 51 (and the capacity with it, or not) is refused before anything is made:
// the format code, no template, and the caller's position and length as they were.
TEST(PackedTemplate, UnitCountLimit)
{
    FingerTemplate* raw = nullptr;
    // A capacity of 60 is requested, but newTemp cuts it to the maximum of 50, so the unit loop
    // below stays within the units array.
    ASSERT_EQ(newTemp(&raw, 60, makeSensorConfig(63, 68, 118)), ALG_OK);
    Tpl src(raw);
    ASSERT_EQ(src.t->capacity, kTemplateMaxUnits);
    for (uint32_t k = 0; k < kTemplateMaxUnits; ++k) {
        FeatureUnit* u = src.t->units[k];
        u->cols = src.t->cols;
        u->rows = src.t->rows;
        u->firstRelation = k == 0 ? 0 : 1 + k * (k - 1) / 2;
        u->ageRank = k;
        // The quality doubles as a mark: it equals the slot number, so the check after reading
        // also proves the order of the units.
        u->quality = k;
        src.t->orderTable[k] = static_cast<int32_t>(k);
    }
    src.t->count = kTemplateMaxUnits;
    src.t->relationsInUse = kTemplateRelations;
    const Bytes atLimit = pack(src.t);

    Tpl whole;
    ASSERT_EQ(unpack(atLimit, &whole.t), ALG_OK);
    EXPECT_EQ(whole.t->count, kTemplateMaxUnits);
    EXPECT_EQ(whole.t->capacity, kTemplateMaxUnits);
    for (uint32_t k = 0; k < kTemplateMaxUnits; ++k) {
        ASSERT_NE(whole.t->units[k], nullptr) << k;
        EXPECT_EQ(whole.t->units[k]->quality, k);
    }

    // The unit records follow the header; a copy of the last one is the 51st.
    size_t last = kUnitAt, end = kUnitAt;
    // Steps from unit to unit by the stored length plus the 5 bytes of tag and length that it
    // leaves out. At the end, last marks the start of the 50th unit and end the byte behind it.
    for (uint32_t k = 0; k < kTemplateMaxUnits; ++k) {
        ASSERT_EQ(atLimit[end], 0x95) << k;
        last = end;
        end += 5 + platform::LoadLe32(atLimit.data() + end + 1);
    }
    Bytes over = atLimit;
    over.insert(over.begin() + static_cast<std::ptrdiff_t>(end),
                atLimit.begin() + static_cast<std::ptrdiff_t>(last),
                atLimit.begin() + static_cast<std::ptrdiff_t>(end));
    // Counting from the first header tag at 15, the fourth record holds the unit count and the
    // fifth the capacity, which gives the value offsets 31 and 36.
    platform::StoreLe32(over.data() + 31, kTemplateMaxUnits + 1); // unit count
    // With capacity 51 the count fits the stored capacity and only the fixed maximum can refuse
    // it; with 50 the count is above the capacity too.
    for (const uint32_t capacity : {kTemplateMaxUnits + 1, kTemplateMaxUnits}) {
        SCOPED_TRACE(capacity);
        Bytes b = over;
        platform::StoreLe32(b.data() + 36, capacity);
        reframe(b);
        // A limit of 50 must not rescue the template by cutting off the extra unit: the count is
        // refused before any cut.
        for (const uint32_t* limit : {static_cast<const uint32_t*>(nullptr), &capacity}) {
            const uint8_t* pos = b.data();
            int32_t left = static_cast<int32_t>(b.size());
            // A pointer that is neither null nor usable, so that a reader that left the output
            // alone would be noticed. It must never be followed or freed, hence the condition
            // before freeTemp below.
            FingerTemplate* out = reinterpret_cast<FingerTemplate*>(uintptr_t{1});
            EXPECT_EQ(DecodeFingerTemplate(&pos, &left, &out, limit), TPL_E_FORMAT);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(pos, b.data());
            EXPECT_EQ(left, static_cast<int32_t>(b.size()));
            if (out != nullptr && out != reinterpret_cast<FingerTemplate*>(uintptr_t{1})) freeTemp(&out);
        }
    }
}

// A main unit in the last kept slot: a group left with it alone is dropped, a larger one stays.
TEST(PackedTemplate, MainUnitInTheLastKeptSlot)
{
    // Slot 19 is the last one kept by a limit of 20, and slot 25 is cut. Members 19 and 25 leave
    // the main unit alone, so the group is dropped; members 5, 19 and 25 leave two, and the main
    // unit stays at 19.
    struct Case {
        uint32_t type;
        std::vector<uint32_t> members;
        uint32_t mainValid;
        int32_t mainIndex;
    } const cases[] = {
        {0, {19, 25}, 0, -1},
        {0, {5, 19, 25}, 1, 19},
        {10, {19, 25}, 0, -1},
        {10, {5, 19}, 1, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type * 100 + c.members.size());
        Tpl t;
        ASSERT_EQ(
            newTemp(&t.t, 40, c.type == 10 ? makeSensorConfig(10, 64, 80) : makeSensorConfig(0, 88, 108)),
            ALG_OK);
        t.t->count = 40;
        for (uint32_t k = 0; k < 40; ++k) {
            t.t->units[k]->firstRelation = k == 0 ? 0 : 1 + k * (k - 1) / 2;
            t.t->orderTable[k] = static_cast<int32_t>(k);
        }
        t.t->relationsInUse = 1 + 40 * 39 / 2;
        t.t->mainValid = 1;
        t.t->mainIndex = 19;
        for (uint32_t m : c.members)
            t.t->units[m]->mainMember = 1;
        const uint32_t twenty = 20;
        // The cut is run directly on a template in memory, without packing it first, so the group
        // can be set up slot by slot.
        ASSERT_EQ(fixupDecodedTemplate(&twenty, t.t), ALG_OK);
        EXPECT_EQ(t.t->count, 20u);
        EXPECT_EQ(t.t->mainValid, c.mainValid);
        EXPECT_EQ(t.t->mainIndex, c.mainIndex);
        // Other types lose their member flags with the group; types 9 and 10 keep them.
        EXPECT_EQ(t.t->units[19]->mainMember, c.mainValid == 1 || c.type == 10 ? 1u : 0u);
    }
}

// Each case damages a fresh copy of one good template and expects an error code and a null output.
// A version the reader does not know has its own code; other damage gives the format code.
TEST(PackedTemplate, DamagedTemplatesAreRefused)
{
    Tpl src(makeTemplate(1, 150));
    src.t->mainValid = 1;
    src.t->mainIndex = 0;
    const Bytes good = pack(src.t);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        uint32_t want;
    };
    // Overwrites one 32-bit value and then repairs length and CRC, so that the checksum passes and
    // the check of that value itself is reached. Cases that damage the frame, or the content
    // behind the CRC, leave out this repair on purpose.
    auto at = [](size_t off, uint32_t v) {
        return [off, v](Bytes& b) { platform::StoreLe32(b.data() + off, v), reframe(b); };
    };
    // The limits follow from the table sizes: 50 units use at most 1 + 50 * 49 / 2 = 1226 relation
    // records, so 1227 is refused. The offsets beyond the unit start at 75 + 5920, where the
    // 25-byte main group block begins, and the closing block comes after it.
    const Case cases[] = {
        {"first byte", [](Bytes& b) { b[0] = 0x88; }, TPL_E_FORMAT},
        {"length tag", [](Bytes& b) { b[5] = 0x85; }, TPL_E_FORMAT},
        {"content byte", [](Bytes& b) { b[2000] ^= 0x10; }, TPL_E_FORMAT},
        {"stored CRC", [](Bytes& b) { b[1] ^= 1; }, TPL_E_FORMAT},
        {"truncated", [](Bytes& b) { b.pop_back(); }, TPL_E_FORMAT},
        {"frame only", [](Bytes& b) { b.resize(9); }, TPL_E_FORMAT},
        {"no header", [](Bytes& b) { b.resize(40), reframe(b); }, TPL_E_FORMAT},
        {"version 4000000", at(11, 4000000), TPL_E_VERSION},
        {"version 2", at(11, 2), TPL_E_VERSION},
        {"unknown header tag", [](Bytes& b) { b[20] = 0x99, reframe(b); }, TPL_E_FORMAT},
        {"zero columns", at(26, 0), TPL_E_FORMAT},
        {"frame larger than a plane", at(21, 500), TPL_E_FORMAT},
        {"count above capacity", at(31, 41), TPL_E_FORMAT},
        {"count without units", at(31, 2), TPL_E_FORMAT},
        {"capacity above 50", at(36, 51), TPL_E_FORMAT},
        {"relations in use above the table", at(41, 1227), TPL_E_FORMAT},
        {"enrol limit above 180", at(46, 181), TPL_E_FORMAT},
        {"identify limit above 180", at(51, 0xFFFFFFFF), TPL_E_FORMAT},
        {"keypoints beyond the blob", at(kKeypointCountAt, 151), TPL_E_FORMAT},
        {"unit length past the content", at(kUnitAt + 1, 100000), TPL_E_FORMAT},
        {"first relation past the table", at(kKind0CountAt - 5, 1227), TPL_E_FORMAT},
        {"image of another size", at(kUnitAt + 5 + 5 + 1, 53), TPL_E_FORMAT},
        {"main index past the units", at(75 + 5920 + 5 + 1, 1), TPL_E_FORMAT},
        {"order entry past the table", at(75 + 5920 + 25 + 5 + 5 + 4 * 3, 50), TPL_E_FORMAT},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        c.damage(b);
        // Starts from an unusable non-null value, so the null check below proves that the reader
        // cleared the output on failure.
        FingerTemplate* out = reinterpret_cast<FingerTemplate*>(uintptr_t{1});
        EXPECT_EQ(unpack(b, &out), c.want) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        if (out != nullptr) freeTemp(&out);
    }

    // A relation record (behind two units of 1,440 bytes) naming a place outside the table or
    // holding a transform no placement has.
    Tpl two(makeTemplate(2, 10));
    two.t->mainValid = 1;
    two.t->mainIndex = 0;
    two.t->relations[1] = {0, kIdentityAffineQ8};
    const Bytes withRelation = pack(two.t);
    // A unit with 10 keypoints takes 100 + 3 * 316 + 72 + 10 * 32 = 1440 bytes, and the first
    // relation record follows the two units.
    constexpr size_t kRelationAt = 75 + 2 * 1440;
    ASSERT_EQ(withRelation[kRelationAt], 0x96);
    // After its own tag and length the relation holds eight 5-byte records, so the values lie at
    // 6, 11, 16 and so on: the index first and the transform from 16. In fixed point with 256 as
    // one, 1 << 20 is a scale of 4096 and -5000 is about -19.5.
    const Case relationCases[] = {
        {"relation index past the table", at(kRelationAt + 6, 1226), TPL_E_FORMAT},
        {"relation scale beyond 16", at(kRelationAt + 16, 1 << 20), TPL_E_FORMAT},
        {"relation turned by a negative scale", at(kRelationAt + 31, static_cast<uint32_t>(-5000)),
         TPL_E_FORMAT},
    };
    for (const Case& c : relationCases) {
        Bytes b = withRelation;
        c.damage(b);
        FingerTemplate* out = nullptr;
        EXPECT_EQ(unpack(b, &out), c.want) << c.what;
        if (out != nullptr) freeTemp(&out);
    }
    // The undamaged bytes must still be read, which shows that the refusals above come from the
    // changed values and not from the relation record as such.
    Tpl sound;
    ASSERT_EQ(unpack(withRelation, &sound.t), ALG_OK);
    EXPECT_EQ(sound.t->relations[1].strength, 0);

    Bytes legacy = good; // the older format version is still read
    platform::StoreLe32(legacy.data() + 11, 20514);
    reframe(legacy);
    Tpl l;
    EXPECT_EQ(unpack(legacy, &l.t), ALG_OK);

    Bytes noKeypoints = good; // a unit without keypoints keeps a kind-0 count of 0
    // Both edited values lie before the removed bytes, so their offsets stay right. The length
    // field of the keypoint block goes with the records and is put back as 0, and the unit length
    // shrinks by 150 * 32. The kind-0 record still says 75, yet the reader must report 0.
    platform::StoreLe32(noKeypoints.data() + kKeypointCountAt, 0);
    noKeypoints.erase(noKeypoints.begin() + kFirstCodeAt - 4, noKeypoints.begin() + kFirstCodeAt + 150 * 32);
    noKeypoints.insert(noKeypoints.begin() + kFirstCodeAt - 4, {0, 0, 0, 0});
    platform::StoreLe32(noKeypoints.data() + kUnitAt + 1,
                        platform::LoadLe32(noKeypoints.data() + kUnitAt + 1) - 150 * 32);
    reframe(noKeypoints);
    Tpl z;
    ASSERT_EQ(unpack(noKeypoints, &z.t), ALG_OK);
    EXPECT_EQ(z.t->units[0]->keypointCount, 0);
    EXPECT_EQ(z.t->units[0]->kind0Count, 0u);
}

// The exported functions answer a missing handle, template or buffer with NV_BAD_PARAM, or with a
// size of 0, and pass the reader's own format code on when the bytes are wrong.
TEST(PackedTemplate, ExportsCheckTheirArguments)
{
    Tpl one(makeTemplate(1, 20));
    // The handle only borrows the template, which the holder above still frees. A handle made by
    // templateUnPack is different: the caller has to release it with templateDelete.
    TemplateHandle h = {one.t};
    const uint32_t size = templateGetPackedSize(&h);
    EXPECT_EQ(size, getPackedTemplateSize(one.t));
    Bytes b(size);
    EXPECT_EQ(templatePack(&h, b.data()), NV_OK);
    EXPECT_EQ(templatePack(&h, nullptr), NV_BAD_PARAM);
    TemplateHandle none = {nullptr};
    EXPECT_EQ(templatePack(&none, b.data()), NV_BAD_PARAM);
    EXPECT_EQ(templateGetPackedSize(nullptr), 0u);
    EXPECT_EQ(templateGetPackedSize(&none), 0u);

    TemplateHandle* out = nullptr;
    // A length of 0 counts as a bad argument, while a negative length is reported as a format
    // error.
    EXPECT_EQ(templateUnPack(b.data(), 0, nullptr, &out), NV_BAD_PARAM);
    EXPECT_EQ(templateUnPack(nullptr, 10, nullptr, &out), NV_BAD_PARAM);
    EXPECT_EQ(templateUnPack(b.data(), -5, nullptr, &out), TPL_E_FORMAT);
    Bytes bad = b;
    // Changes a content byte without repairing the CRC, so the checksum no longer fits.
    bad[100] ^= 1;
    EXPECT_EQ(templateUnPack(bad.data(), static_cast<int32_t>(bad.size()), nullptr, &out), TPL_E_FORMAT);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(templateUnPack(b.data(), static_cast<int32_t>(b.size()), nullptr, &out), NV_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->tpl->count, 1u);
    templateDelete(out);
}

// The keypoint records of the other rule sets: 32 bytes with the index flags and the band for
// sensor type 10 (read back as they were), 28 bytes for a type without a matcher.
TEST(PackedTemplate, KeypointRecordsOfTheOtherTypes)
{
    // An image packs one bit per pixel of the frame, rows * cols / 8, and the block map one byte
    // per 128 pixels: 64 * 80 gives 640 and 40, and 64 * 64 gives 512 and 32. The last field says
    // whether the type has a third image.
    struct Case {
        uint32_t type, rows, cols, pixelBytes, mapBytes, recordBytes;
        bool third;
    };
    const Case cases[] = {{10, 64, 80, 640, 40, 32, false}, {11, 64, 64, 512, 32, 28, true}};
    for (const Case& c : cases) {
        FingerTemplate* raw = nullptr;
        ASSERT_EQ(newTemp(&raw, 10, makeSensorConfig(c.type, c.rows, c.cols)), ALG_OK);
        Tpl src(raw);
        FeatureUnit* u = src.t->units[0];
        u->cols = src.t->cols;
        u->rows = src.t->rows;
        for (AlgImage* img : {u->image1, u->image2, u->image3})
            if (img != nullptr) std::memset(img->data, 0x6B, img->size);
        std::memset(u->blockMap, 0, kBlockMapBytes);
        u->keypointCount = 20;
        for (uint32_t i = 0; i < 20; ++i) {
            KeypointRecord& r = u->keypoints[i];
            std::memset(&r, 0, sizeof(r));
            r.x = static_cast<uint16_t>(256 * (5 + i));
            r.y = static_cast<uint16_t>(256 * (40 - i));
            // Runs from -10 to 9 steps of 256, so half of the keypoints are negative and the
            // folding of the reader is tested on both sides of zero.
            r.orientation = static_cast<int16_t>(256 * (static_cast<int32_t>(i) - 10));
            for (uint32_t b = 0; b < 24; ++b)
                r.code.b[b] = static_cast<uint8_t>(i * 3 + b);
            if (c.type == 10) {
                // Type 10 stores flags and band in the 4 bytes by which its record is longer. The
                // values differ from keypoint to keypoint, for example 21 for i = 5, so that none
                // can be mistaken for the 0 or 1 that the other types rebuild.
                r.flags = static_cast<uint16_t>(i << 2 | (i & 1));
                r.band = i % 3;
            }
        }
        u->kind0Count = c.type == 10 ? 0 : 10;
        // Unit 1 has no keypoints, so the template also covers a unit whose keypoint block is
        // empty.
        src.t->count = 2;
        src.t->units[1]->cols = src.t->cols;
        src.t->units[1]->rows = src.t->rows;
        src.t->units[1]->firstRelation = 0;
        src.t->relationsInUse = 1;
        // Unit 1 starts at record 0 here, so this is R(1, 0). Type 10 writes it although no main
        // group is set, while the strength of -1 for type 11 means unrelated and takes no space,
        // which is why only type 10 adds 45 bytes below.
        src.t->relations[0] = {c.type == 10 ? 3 : -1, {256, 0, 40, 0, 256, 80}};
        const uint32_t unit0 =
            100 + (c.third ? 3 : 2) * (30 + c.pixelBytes) + c.mapBytes + 20 * c.recordBytes;
        // The same sum without the 20 keypoint records: 1480 bytes for type 10, against 2120 for
        // unit 0.
        const uint32_t unit1 = 100 + (c.third ? 3 : 2) * (30 + c.pixelBytes) + c.mapBytes;
        const Bytes b = pack(src.t);
        EXPECT_EQ(b.size(), 75 + unit0 + unit1 + (c.type == 10 ? 45u : 0u) + 25 + 1333) << c.type;

        Tpl back;
        ASSERT_EQ(unpack(b, &back.t), ALG_OK) << c.type;
        const FeatureUnit* r = back.t->units[0];
        ASSERT_EQ(r->keypointCount, 20);
        for (uint32_t i = 0; i < 20; ++i) {
            const KeypointRecord& k = r->keypoints[i];
            const KeypointRecord& s = u->keypoints[i];
            EXPECT_EQ(k.x, s.x);
            EXPECT_EQ(k.y, s.y);
            // Outside rule set B the reader folds negative orientations by a half turn and
            // rearranges the code as for matching.
            KeypointRecord want = s;
            // The expected record is built from the source in the reader's order, folding first
            // and rearranging after. For i = 0 the orientation -2560 becomes 10308.
            if (c.type != 10) {
                if (want.orientation < 0) want.orientation = static_cast<int16_t>(want.orientation + 12868);
                scrambleDescriptor(&want, kExtractEnrol);
            }
            EXPECT_EQ(k.orientation, want.orientation) << c.type;
            EXPECT_EQ(std::memcmp(&k.code, &want.code, 24), 0) << c.type;
            if (c.type == 10) {
                EXPECT_EQ(k.flags, s.flags);
                EXPECT_EQ(k.band, s.band);
            } else {
                // The source flags are all 0 for this type, so the 1 from keypoint 10 on can only
                // come from the kind-0 count of 10.
                EXPECT_EQ(k.flags, i < 10 ? 0 : 1);
            }
        }
        EXPECT_EQ(r->image3 != nullptr, c.third);
        if (c.type == 10) {
            EXPECT_EQ(back.t->relations[0].strength, 3);
            EXPECT_EQ(back.t->relations[0].transform.ty, 80);
        }
    }
}
