// Packed template writer, reader and size.
#include "algorithm/match/template_pack.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/block_mask.h"
#include "algorithm/match/relation_graph.h"
#include "algorithm/match/unit_coverage.h"
#include "algorithm/preprocess/alg_crc32.h"
#include "platform/endian.h"

namespace {

// The tags of the packed form: the writer and the reader take every tag from this one table.
// A run of word records lists its tags in the order the writer stores them.
struct PackedTags {
    // The CRC and content length records open the packed form as a fixed ten-byte frame, so the
    // decoder checks these two tags at byte offsets 0 and 5 instead of searching for them.
    uint8_t frame = 0x87;
    uint8_t length = 0x86;
    uint8_t version = 0x81;
    // Sensor type, rows, cols, unit count, capacity, relations in use, enrol limit, identify
    // limit, half resolution, smoothing.
    uint8_t header[10] = {0x98, 0x9A, 0x9B, 0x91, 0x97, 0x92, 0x9E, 0x9F, 0x9C, 0x9D};
    uint8_t ringFrozen = 0xFA;
    uint8_t updateCount = 0xFB;
    uint8_t unit = 0x95;
    uint8_t relation = 0x96;
    uint8_t group = 0x93;
    uint8_t table = 0x94;
    // Image records: cols, rows, step, type, then the pixels.
    uint8_t imageHeader[4] = {0xC1, 0xC2, 0xC3, 0xC4};
    uint8_t imagePixels = 0xC5;
    // Unit records.
    uint8_t image1 = 0xB2;
    uint8_t image2 = 0xCF;
    uint8_t image3 = 0xCD;
    uint8_t blockMap = 0xCE;
    uint8_t keypointCount = 0xB3;
    uint8_t keypoints = 0xB4;
    // Main member, first relation, kind-0 count, quality, coverage, state, unique area, age rank,
    // replacements, hits; the liveness words 0, 1, 5, 3, 4, 6 (word 2 is not stored).
    uint8_t unitWords[16] = {0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC,
                             0xBD, 0xBE, 0xD6, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC};
    // Written only when the level is not zero, so getPackedUnitSize adds its five bytes under the
    // same condition.
    uint8_t defectLevel = 0xC8;
    uint8_t droppedWord = 0xD7; // read and dropped
    uint8_t skippedBlob = 0xB1;
    // Relation records: index, strength, transform a, b, tx, c, d, ty.
    uint8_t relationWords[8] = {0xE3, 0xE1, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9};
    // Group record: main index, reserved words 15 and 16, main valid.
    uint8_t groupWords[4] = {0xF2, 0xF3, 0xF4, 0xF5};
    uint8_t groupSkippedBlob = 0xF1;
    // Table record: the order table, reserved word 19, version and text, then the accepted-match,
    // replacement and append counters and reserved word 25.
    uint8_t orderTable = 0xA1;
    uint8_t reserved19 = 0xA2;
    uint8_t versionText = 0xA3;
    uint8_t text = 0xA4;
    uint8_t tableWords[4] = {0xA5, 0xA6, 0xA7, 0xA8};
};
// The table has to stay constexpr because the reader uses its members as case labels. Tags need to
// be unique only among the records read at the same nesting level.
constexpr PackedTags kTag{};

// CRC tag and word, then length tag and word: 1 + 4 + 1 + 4 bytes. The stored length and the CRC
// both leave these ten bytes out.
constexpr uint32_t kFrameBytes = 10;
// The frame (10), the version record (5), ten header records (50), and the ring-frozen and
// update-count records (5 each) make 75.
constexpr uint32_t kHeaderBytes = 75;
// Five bytes for the tag and length of the nested record, plus eight word records of five bytes
// each.
constexpr uint32_t kRelationRecordBytes = 45;
constexpr uint32_t kGroupRecordBytes = 25;
// Five bytes open the record. The order table takes 5 + 200, the reserved word 5, the version 5 +
// 64, the text 5 + 1024 and the four closing words 20, which makes 1333. This constant must change
// together with the table part of EncodeFingerTemplate.
constexpr uint32_t kTableRecordBytes = 1333;
constexpr uint32_t kOrderTableBytes = kTemplateMaxUnits * 4;
constexpr uint32_t kVersionBytes = 64;
constexpr uint32_t kTextBytes = 1024;
constexpr uint32_t kMaxSide = 511; // rows and columns fit the 9-bit fields of the sensor word
// Pi with twelve fraction bits, 3.14159 * 4096 rounded. It is added to negative orientations after
// reading.
constexpr int32_t kPiQ12 = 12868;
// Linear transform words carry eight fraction bits, so 4096 is a scale of 16.
constexpr int32_t kRelationLinearMax = 16 * 256;
constexpr uint32_t kUnitPercentMax = 100;
constexpr uint32_t kDefectLevelMax = 255;

// The size must equal what writeKeypoints emits for one record. That is 4 + 20 + 8 bytes under
// rule set A, 4 + 24 + 4 under rule set B, and 4 + 24 otherwise. The reader steps through the blob
// with the same value.
uint32_t packedKeypointBytes(uint32_t sensorType)
{
    return SensorTraitsOf(sensorType).matchable() ? 32 : 28;
}

// The map has one bit for each 4 x 4 block, with partial blocks and partial bytes rounded up. For
// 10 rows and 10 columns that is 3 * 3 = 9 bits, so 2 bytes.
uint32_t blockMapBytes(uint32_t rows, uint32_t cols)
{
    return ((rows + 3) / 4 * ((cols + 3) / 4) + 7) / 8;
}

// The count used for both sizing and writing, so the two cannot disagree. A negative count, which
// marks an empty ring probe, gives 0, and a count above the allocated records is cut to the
// capacity.
uint32_t storedKeypoints(const FeatureUnit* u)
{
    if (u->keypoints == nullptr || u->keypointCount <= 0) return 0;
    const uint32_t n = static_cast<uint32_t>(u->keypointCount);
    return n < u->keypointCapacity ? n : u->keypointCapacity;
}

uint32_t unitBlockMapBytes(const FeatureUnit* u)
{
    const uint32_t n = blockMapBytes(u->rows, u->cols);
    return n < kBlockMapBytes ? n : kBlockMapBytes;
}

// Position of tag in a run of tags, or -1.
template <size_t N> int32_t tagIndex(const uint8_t (&run)[N], uint8_t tag)
{
    // The position found here is also the index into the matching array of field pointers, which
    // is how one lookup turns a tag into the field to fill.
    for (size_t i = 0; i < N; ++i)
        if (run[i] == tag) return static_cast<int32_t>(i);
    return -1;
}

// A field as the 32-bit word stored for it (signed fields keep their bit pattern).
template <typename T> auto* asWord(T* field)
{
    // Word records are always four bytes, so a field of another size stops the build here instead
    // of being read or written past its end.
    static_assert(sizeof(T) == sizeof(uint32_t));
    if constexpr (std::is_const_v<T>)
        return reinterpret_cast<const uint32_t*>(field);
    else
        return reinterpret_cast<uint32_t*>(field);
}

// The fields of each run of word records, in the order of its tags.
template <typename Tpl> auto headerFields(Tpl* t)
{
    // The template parameter lets the writer pass a const template and get read-only pointers,
    // while the reader gets pointers it can store through. Position i must stay matched with
    // kTag.header[i]; a field moved in one list alone would be stored under another field's tag.
    return std::array{asWord(&t->sensorType), asWord(&t->rows),          asWord(&t->cols),
                      asWord(&t->count),      asWord(&t->capacity),      asWord(&t->relationsInUse),
                      asWord(&t->enrolLimit), asWord(&t->identifyLimit), asWord(&t->halfResolution),
                      asWord(&t->smoothing)};
}
template <typename Unit> auto unitWordFields(Unit* u)
{
    // The liveness words are listed in tag order, which differs from their word order: 0, 1, 5, 3,
    // 4, 6.
    auto& l = u->liveness;
    return std::array{asWord(&u->mainMember), asWord(&u->firstRelation), asWord(&u->kind0Count),
                      asWord(&u->quality),    asWord(&u->coverage),      asWord(&u->state),
                      asWord(&u->uniqueArea), asWord(&u->ageRank),       asWord(&u->replacements),
                      asWord(&u->hits),       asWord(&l.deviationScore), asWord(&l.windowScore),
                      asWord(&l.enable),      asWord(&l.percentScore),   asWord(&l.modeWord),
                      asWord(&l.decision)};
}
template <typename Tpl> auto groupFields(Tpl* t)
{
    return std::array{asWord(&t->mainIndex), asWord(&t->reserved15), asWord(&t->reserved16),
                      asWord(&t->mainValid)};
}
template <typename Tpl> auto tableFields(Tpl* t)
{
    return std::array{asWord(&t->acceptedMatches), asWord(&t->replacementCount), asWord(&t->appendCount),
                      asWord(&t->reserved25)};
}
// Writer and reader share this list. The reader compares the stored values with those of the image
// it has already allocated, so the order must follow kTag.imageHeader.
std::array<uint32_t, 4> imageHeader(const AlgImage* img)
{
    return {img->cols, img->rows, img->step, img->type};
}

// Calls f(index) for every relation record the writer stores, in order.
template <typename F> void forEachPackedRelation(const FingerTemplate* t, F f)
{
    // Under rule set B only the records marked by buildPairKeepMask are stored. A negative
    // strength means that the pair has no relation, so it is left out even when marked.
    if (templateTraits(t).rulesSetB) {
        uint8_t marks[kTemplateRelations] = {};
        buildPairKeepMask(t, marks);
        const uint32_t n = t->relationsInUse < kTemplateRelations ? t->relationsInUse : kTemplateRelations;
        for (uint32_t r = 0; r < n; ++r)
            if (t->relations[r].strength >= 0 && marks[r] == 1) f(r);
        return;
    }
    // Under the other rules only the relations between the main unit and each other unit are
    // stored. Without a valid main unit no relation is written at all.
    if (t->mainValid == 0 || t->mainIndex < 0) return;
    const uint32_t m = static_cast<uint32_t>(t->mainIndex);
    const uint32_t count = t->count < kTemplateMaxUnits ? t->count : kTemplateMaxUnits;
    if (m >= count || t->units[m] == nullptr) return;
    for (uint32_t k = 0; k < count; ++k) {
        if (k == m || t->units[k] == nullptr) continue;
        // A pair is stored once, under its higher slot: that unit's firstRelation plus the lower
        // slot. With main unit 2, slot 0 is found at units[2]->firstRelation + 0 and slot 5 at
        // units[5]->firstRelation + 2.
        const uint32_t hi = k > m ? k : m, lo = k > m ? m : k;
        // The sum is made in 64 bits so that a large firstRelation cannot wrap round to a small
        // index and pass the range test.
        const uint64_t idx = uint64_t{t->units[hi]->firstRelation} + lo;
        if (idx < kTemplateRelations && t->relations[idx].strength >= 0) f(static_cast<uint32_t>(idx));
    }
}

// ---- writer ------------------------------------------------------------------------------------

struct Writer {
    // The next byte to write. The writer keeps no end pointer, so the caller's buffer must hold at
    // least getPackedTemplateSize bytes.
    uint8_t* p;
    void u8(uint8_t v) { *p++ = v; }
    void u32(uint32_t v)
    {
        platform::StoreLe32(p, v);
        p += 4;
    }
    void rec(uint8_t tag, uint32_t v)
    {
        u8(tag);
        u32(v);
    }
    // A run of word records, tag i with *fields[i].
    template <size_t N, typename F> void recs(const uint8_t (&tags)[N], const F& fields)
    {
        // Tags and fields are paired by position, so a list that grows alone stops the build.
        static_assert(N == std::tuple_size_v<F>);
        for (size_t i = 0; i < N; ++i)
            rec(tags[i], *fields[i]);
    }
    void blob(uint8_t tag, const void* data, uint32_t n)
    {
        u8(tag);
        u32(n);
        // memcpy must not be given a null pointer even for zero bytes, so an empty blob writes its
        // tag and count only.
        if (n != 0) std::memcpy(p, data, n);
        p += n;
    }
    // Opens a nested record; close() stores the length of what followed the count.
    uint8_t* open(uint8_t tag)
    {
        // The length is not known yet, so four bytes are left free and their address is returned.
        // Records can nest because each caller keeps its own address until it calls close.
        u8(tag);
        uint8_t* at = p;
        p += 4;
        return at;
    }
    // The tag and the count itself are not part of the length. A relation record with eight word
    // records therefore stores 40, although it takes 45 bytes.
    void close(uint8_t* at) { platform::StoreLe32(at, static_cast<uint32_t>(p - at - 4)); }
};

void writeImage(Writer& w, uint8_t tag, const AlgImage* img)
{
    // A missing image leaves no record behind. The reader then keeps the blank image it allocated,
    // and getPackedUnitSize skips the image in the same way.
    if (img == nullptr) return;
    uint8_t* at = w.open(tag);
    const std::array<uint32_t, 4> header = imageHeader(img);
    static_assert(header.size() == std::size(kTag.imageHeader));
    for (size_t i = 0; i < header.size(); ++i)
        w.rec(kTag.imageHeader[i], header[i]);
    w.blob(kTag.imagePixels, img->data, img->size);
    w.close(at);
}

// Writes one blob of n fixed-size records, each a packed position word followed by descriptor
// bytes. The caller must have stored n as the keypoint count just before, because the reader
// refuses the blob until it knows the count.
void writeKeypoints(Writer& w, const FingerTemplate* t, const FeatureUnit* u, uint32_t n)
{
    const uint32_t recBytes = packedKeypointBytes(t->sensorType);
    w.u8(kTag.keypoints);
    w.u32(n * recBytes);
    for (uint32_t i = 0; i < n; ++i) {
        // A copy, because scrambleDescriptorForPack changes the record it is given and the
        // template must stay as it was.
        KeypointRecord k = u->keypoints[i];
        const int32_t o = k.orientation;
        // Sign and magnitude in one byte: bit 7 is the sign and the low bits are the orientation
        // divided by 256. An orientation of -1000 gives 128 + 3 = 131 and is read back as -768, so
        // the low eight bits are lost.
        const uint32_t a = o >= 0 ? static_cast<uint32_t>(o >> 8) : 128 + (static_cast<uint32_t>(-o) >> 8);
        // The position fields overlap by four bits, which is harmless for coordinates that are
        // multiples of 16. With x = 0x1230, y = 0x4560 and a = 0x83 the word is 0x12345683, and
        // the reader's masks bring back exactly those three values.
        const uint32_t code = uint32_t{k.x} * 65536u + uint32_t{k.y} * 16u + (a & 0xFF);
        w.u32(code);
        const uint8_t* b = kpBytes(&k);
        if (templateTraits(t).rulesSetA) {
            scrambleDescriptorForPack(&k);
            // Rule set A keeps bytes 16 to 35 and 40 to 47 of the record. Bytes 36 to 39 are not
            // stored and are read back as zero.
            std::memcpy(w.p, b + 16, 20);
            std::memcpy(w.p + 20, b + 40, 8);
            w.p += 28;
        } else if (templateTraits(t).rulesSetB) {
            std::memcpy(w.p, b + 16, 24);
            w.p += 24;
            // The band goes into the upper half of the word and the flags into the lower half, so
            // band 2 with flags 1 is stored as 0x00020001. The other rule sets store neither, and
            // the reader derives both again.
            w.u32(
                static_cast<uint32_t>(static_cast<int64_t>(k.band) * 65536 + static_cast<int16_t>(k.flags)));
        } else {
            std::memcpy(w.p, b + 16, 24);
            w.p += 24;
        }
    }
}

// Stores one unit as a nested record. The order matters in one place: the keypoint count must come
// before the keypoint blob. A record added here also has to be added to getPackedUnitSize, since
// buffers are sized from it.
void writeUnit(Writer& w, const FingerTemplate* t, const FeatureUnit* u)
{
    uint8_t* at = w.open(kTag.unit);
    writeImage(w, kTag.image1, u->image1);
    writeImage(w, kTag.image2, u->image2);
    w.blob(kTag.blockMap, u->blockMap, unitBlockMapBytes(u));
    writeImage(w, kTag.image3, u->image3);
    const uint32_t n = storedKeypoints(u);
    w.rec(kTag.keypointCount, n);
    writeKeypoints(w, t, u, n);
    w.recs(kTag.unitWords, unitWordFields(u));
    if (u->defectLevel != 0) w.rec(kTag.defectLevel, u->defectLevel);
    w.close(at);
}

// The reader refuses a unit that has more keypoints than the header's enrol limit. The limit is
// therefore raised to the largest count found: with a limit of 100 and units of 80 and 120
// keypoints, 120 is written.
uint32_t packedEnrolLimit(const FingerTemplate* t)
{
    int32_t limit = static_cast<int32_t>(t->enrolLimit);
    const uint32_t count = t->count < kTemplateMaxUnits ? t->count : kTemplateMaxUnits;
    for (uint32_t k = 0; k < count; ++k)
        if (t->units[k] != nullptr && t->units[k]->keypointCount > limit) limit = t->units[k]->keypointCount;
    return static_cast<uint32_t>(limit);
}

} // namespace

// Accepts 20514 and every number whose first decimal digit is 3. The loop strips digits from the
// right, so 30012 ends at 3 and passes, while 20515 ends at 2 and is refused.
bool isTemplateVersionSupported(uint32_t version)
{
    if (version == 20514) return true;
    uint32_t v = version;
    while (v >= 10)
        v /= 10;
    return v == 3;
}

// Must return exactly what writeUnit emits. A missing unit counts 0 bytes, which lets
// getPackedTemplateSize pass each slot without a test.
uint32_t getPackedUnitSize(const FingerTemplate* tpl, const FeatureUnit* u)
{
    if (tpl == nullptr || u == nullptr) return 0;
    // The fixed 100 bytes are the record's own tag and length (5), the heads of the block map and
    // keypoint blobs (10), the keypoint count (5) and sixteen word records (80).
    uint32_t size = 100 + unitBlockMapBytes(u) + storedKeypoints(u) * packedKeypointBytes(tpl->sensorType);
    // For each image: 5 bytes to open the record, 20 for the four header words and 5 for the head
    // of the pixel blob.
    for (const AlgImage* img : {u->image1, u->image2, u->image3})
        if (img != nullptr) size += 30 + img->size;
    if (u->defectLevel != 0) size += 5;
    return size;
}

// The size of the whole packed form, frame included. Relations are counted through
// forEachPackedRelation, the same walk the writer uses, so both pick the same records.
uint32_t getPackedTemplateSize(const FingerTemplate* tpl)
{
    if (tpl == nullptr) return 0;
    uint32_t size = kHeaderBytes + kGroupRecordBytes + kTableRecordBytes;
    const uint32_t count = tpl->count < kTemplateMaxUnits ? tpl->count : kTemplateMaxUnits;
    for (uint32_t k = 0; k < count; ++k)
        size += getPackedUnitSize(tpl, tpl->units[k]);
    forEachPackedRelation(tpl, [&size](uint32_t) { size += kRelationRecordBytes; });
    return size;
}

// Writes the frame with empty CRC and length, then the header, units, relations, group and table,
// and at the end fills in the frame. contentLength receives the length without the ten frame
// bytes, end the address after the last byte; both may be null. The buffer must hold
// getPackedTemplateSize bytes.
uint32_t EncodeFingerTemplate(uint8_t** end, uint8_t* buffer, uint32_t* contentLength,
                              const FingerTemplate* t)
{
    if (buffer == nullptr || t == nullptr) return ALG_E_NULL;
    Writer w{buffer};
    w.u8(kTag.frame);
    w.u32(0);
    w.u8(kTag.length);
    w.u32(0);
    const uint32_t count = t->count < kTemplateMaxUnits ? t->count : kTemplateMaxUnits;
    w.rec(kTag.version, kPackedTemplateVersion);
    uint32_t written = 0;
    for (uint32_t k = 0; k < count; ++k)
        written += t->units[k] != nullptr;
    // The header words; the enrol limit written holds every stored unit's keypoints.
    const auto header = headerFields(t);
    static_assert(header.size() == std::size(kTag.header));
    for (size_t i = 0; i < header.size(); ++i) {
        uint32_t v = *header[i];
        // Fields are recognised by address, so these two replacements still hit the right words if
        // the header order changes.
        if (header[i] == &t->count)
            v = written;
        else if (header[i] == &t->enrolLimit)
            v = packedEnrolLimit(t);
        w.rec(kTag.header[i], v);
    }
    w.rec(kTag.ringFrozen, t->ringFrozen);
    w.rec(kTag.updateCount, t->updateCount);

    // The count written is the number of unit records that follow (a missing unit has none).
    for (uint32_t k = 0; k < count; ++k)
        if (t->units[k] != nullptr) writeUnit(w, t, t->units[k]);

    forEachPackedRelation(t, [&](uint32_t idx) {
        const RelationRecord& r = t->relations[idx];
        uint8_t* at = w.open(kTag.relation);
        const AffineQ8& x = r.transform;
        // The record carries its own index, so the reader can put it back in the same place of the
        // relation table even though only some of the pairs are stored. The words at positions 4
        // and 7 are the translations.
        const uint32_t words[8] = {idx,           *asWord(&r.strength), *asWord(&x.a),
                                   *asWord(&x.b), *asWord(&x.tx),       *asWord(&x.c),
                                   *asWord(&x.d), *asWord(&x.ty)};
        for (uint32_t i = 0; i < 8; ++i)
            w.rec(kTag.relationWords[i], words[i]);
        w.close(at);
    });

    uint8_t* at = w.open(kTag.group);
    w.recs(kTag.groupWords, groupFields(t));
    w.close(at);

    at = w.open(kTag.table);
    uint8_t order[kOrderTableBytes];
    // Entries are stored byte by byte as little-endian words, which keeps the format the same on
    // every host; the unused entry -1 keeps its bit pattern.
    for (uint32_t i = 0; i < kTemplateMaxUnits; ++i)
        platform::StoreLe32(order + 4 * i, *asWord(&t->orderTable[i]));
    w.blob(kTag.orderTable, order, kOrderTableBytes);
    w.rec(kTag.reserved19, *asWord(&t->reserved19));
    w.blob(kTag.versionText, t->version, kVersionBytes);
    w.blob(kTag.text, t->text, kTextBytes);
    w.recs(kTag.tableWords, tableFields(t));
    w.close(at);

    const uint32_t L = static_cast<uint32_t>(w.p - buffer - kFrameBytes);
    // The CRC covers everything after the frame, so it can only be computed once all the nested
    // lengths have been filled in.
    platform::StoreLe32(buffer + 1, L == 0 ? 0 : algCrc32(buffer + kFrameBytes, L));
    platform::StoreLe32(buffer + 6, L);
    if (contentLength != nullptr) *contentLength = L;
    if (end != nullptr) *end = w.p;
    return ALG_OK;
}

// ---- reader ------------------------------------------------------------------------------------

namespace {

// A cursor over bytes it does not own. Each nested record gets its own Reader limited to that
// record's bytes, so a wrong length inside a record cannot make its reader run into the records
// that follow.
struct Reader {
    const uint8_t* p;
    uint32_t left;
    bool take(uint32_t n, const uint8_t** at)
    {
        // The test comes before the pointer moves, so a failed take changes nothing.
        if (n > left) return false;
        *at = p;
        p += n;
        left -= n;
        return true;
    }
    bool u8(uint8_t* v)
    {
        const uint8_t* at;
        if (!take(1, &at)) return false;
        *v = *at;
        return true;
    }
    bool u32(uint32_t* v)
    {
        const uint8_t* at;
        if (!take(4, &at)) return false;
        *v = platform::LoadLe32(at);
        return true;
    }
    // The body of a blob or nested record whose tag was read: its count and bytes.
    bool body(Reader* inner)
    {
        uint32_t n;
        const uint8_t* at;
        // When the count is larger than what is left, its own four bytes have already been
        // consumed. Callers give up on failure and do not read on from here.
        if (!u32(&n) || !take(n, &at)) return false;
        *inner = {at, n};
        return true;
    }
};

void clearImage(AlgImage* img)
{
    if (img != nullptr) std::memset(img->data, 0, img->size);
}

// Allocates one unit sized from the template header, so cols, rows, sensor type and resolution
// must have been read before. Returns null when any allocation fails, after freeing what was
// already made.
FeatureUnit* allocReadUnit(const FingerTemplate* t, uint32_t keypoints)
{
    uint32_t c = t->cols, r = t->rows;
    // Only the images shrink at half resolution; the unit's own cols and rows keep the full size.
    if (t->halfResolution) {
        c /= 2;
        r /= 2;
    }
    FeatureUnit* u = allocFeatureUnit(keypoints);
    if (u == nullptr) return nullptr;
    // At least one record is cleared, so allocFeatureUnit must provide room for one even when
    // asked for none.
    std::memset(u->keypoints, 0,
                static_cast<size_t>(keypoints != 0 ? keypoints : 1) * sizeof(KeypointRecord));
    u->cols = t->cols;
    u->rows = t->rows;
    u->image1 = createImage(c, r, kAlgTypeBit);
    u->image2 = createImage(c, r, kAlgTypeBit);
    // Under rule set B a unit has no third image, and readImage refuses an image record that has
    // no image to go to.
    const bool third = !templateTraits(t).rulesSetB;
    if (third) u->image3 = createImage(c, r, kAlgTypeBit);
    // One bit per pixel, rounded up to whole bytes: 45 columns need 6 bytes per row.
    u->packedMask = createImage((c + 7) / 8, r, kAlgType8);
    if (u->image1 == nullptr || u->image2 == nullptr || (third && u->image3 == nullptr) ||
        u->packedMask == nullptr) {
        freeFeatureUnit(&u);
        return nullptr;
    }
    // Images that the packed form leaves out are read back blank, never with stale heap bytes.
    clearImage(u->image1);
    clearImage(u->image2);
    clearImage(u->image3);
    clearImage(u->packedMask);
    return u;
}

// Frees every unit and the template record.
void freeReadTemplate(FingerTemplate** t)
{
    // Also used on half-built templates: slots that were not filled are null and are skipped. The
    // caller's pointer is cleared so that it does not keep the freed address.
    FingerTemplate* p = *t;
    for (auto& u : p->units)
        if (u != nullptr) freeFeatureUnit(&u);
    for (auto& u : p->recentProbes)
        if (u != nullptr) freeFeatureUnit(&u);
    algWipeFree(p);
    *t = nullptr;
}

// The packed mask is not stored but derived from the block map: expanded to one byte per pixel,
// then packed into bits. It must run again whenever the block map changes.
bool rebuildPackedMask(const FingerTemplate* t, FeatureUnit* u)
{
    AlgImage* bytes = expandBlockMask(u->blockMap, t->halfResolution, t->rows, t->cols);
    if (bytes == nullptr) return false;
    packByteMask(bytes, &u->packedMask);
    destroyImage(&bytes);
    return u->packedMask != nullptr;
}

uint32_t readImage(Reader& r, AlgImage* img)
{
    Reader in;
    // The image was allocated from the header's dimensions, and the record has to fit it. A record
    // for an image this unit does not have is refused.
    if (!r.body(&in) || img == nullptr) return TPL_E_FORMAT;
    const std::array<uint32_t, 4> header = imageHeader(img);
    bool seenPixels = false;
    while (in.left != 0) {
        uint8_t tag;
        in.u8(&tag);
        if (const int32_t i = tagIndex(kTag.imageHeader, tag); i >= 0) {
            uint32_t v;
            if (!in.u32(&v)) return TPL_E_FORMAT;
            // The stored dimensions only confirm the allocated ones; they never resize the image.
            if (v != header[i]) return TPL_E_FORMAT;
        } else if (tag == kTag.imagePixels) {
            Reader px;
            // The pixel count must match exactly, so the copy can neither overrun the image nor
            // leave part of it unfilled.
            if (!in.body(&px) || px.left != img->size) return TPL_E_FORMAT;
            std::memcpy(img->data, px.p, img->size);
            seenPixels = true;
        }
    }
    return seenPixels ? ALG_OK : TPL_E_FORMAT;
}

// Undoes writeKeypoints record by record. The blob may be longer than count records, and the
// surplus is ignored; a shorter one is refused before anything is copied.
uint32_t readKeypoints(Reader& blob, const FingerTemplate* t, FeatureUnit* u, uint32_t count)
{
    const uint32_t recBytes = packedKeypointBytes(t->sensorType);
    if (count > kPackedKeypointsMax || count > u->keypointCapacity || blob.left < count * recBytes)
        return TPL_E_FORMAT;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* b = blob.p + i * recBytes;
        KeypointRecord& k = u->keypoints[i];
        std::memset(&k, 0, sizeof(k));
        const uint32_t code = platform::LoadLe32(b);
        const uint32_t a = code & 0xFF;
        // The masks drop the low four bits of both coordinates, where the neighbouring field
        // overlaps them.
        k.x = static_cast<uint16_t>((code >> 16) & 0xFFF0);
        k.y = static_cast<uint16_t>((code >> 4) & 0xFFF0);
        k.orientation = static_cast<int16_t>(a >= 128 ? -static_cast<int32_t>((a & 0x7F) * 256)
                                                      : static_cast<int32_t>(a * 256));
        uint8_t* d = kpBytes(&k);
        if (templateTraits(t).rulesSetA) {
            std::memcpy(d + 16, b + 4, 20);
            std::memcpy(d + 40, b + 24, 8);
        } else if (templateTraits(t).rulesSetB) {
            std::memcpy(d + 16, b + 4, 24);
            // The two halves are put together from single bytes, and the band is sign-extended
            // from its 16 bits.
            k.flags = static_cast<uint16_t>(b[28] | b[29] << 8);
            k.band = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(b[30] | b[31] << 8)));
        } else {
            std::memcpy(d + 16, b + 4, 24);
        }
    }
    return ALG_OK;
}

// The words the matcher computes with hold what an enrolment gives them: quality and coverage
// are percents (images above 100 are refused), the defect level is a byte of the defect mask.
// Anything larger is damage, and would overflow the rules' signed sums.
bool unitWordsSound(const FeatureUnit* u)
{
    // The fields are unsigned, so a stored negative word shows up as a very large value and fails
    // the same upper test.
    return u->quality <= kUnitPercentMax && u->coverage <= kUnitPercentMax &&
           u->defectLevel <= kDefectLevelMax;
}

// Fills an already allocated unit from one nested record. Tags are handled as they come, and the
// checks that need several of them wait until the record is used up. The unit stays owned by the
// template on failure, and the caller frees it with the rest.
uint32_t decodeFeatureUnit(Reader& r, const FingerTemplate* t, FeatureUnit* u, uint32_t slot)
{
    Reader in;
    if (!r.body(&in)) return TPL_E_FORMAT;
    u->cols = t->cols;
    u->rows = t->rows;
    bool haveCount = false, haveKeypoints = false;
    uint32_t count = 0;
    while (in.left != 0) {
        uint8_t tag;
        in.u8(&tag);
        uint32_t v = 0;
        Reader blob;
        uint32_t rc = ALG_OK;
        switch (tag) {
        case kTag.image1:
            rc = readImage(in, u->image1);
            break;
        case kTag.image2:
            rc = readImage(in, u->image2);
            break;
        case kTag.image3:
            rc = readImage(in, u->image3);
            break;
        case kTag.keypointCount:
            if (!in.u32(&count)) return TPL_E_FORMAT;
            // Every record of the count must come from the blob: a count the template's limit
            // cannot hold, or a second count after the blob, is refused.
            if (haveKeypoints || count > t->enrolLimit || count > u->keypointCapacity ||
                count > kPackedKeypointsMax)
                return TPL_E_FORMAT;
            haveCount = true;
            break;
        case kTag.keypoints:
            if (!in.body(&blob) || !haveCount || haveKeypoints) return TPL_E_FORMAT;
            rc = readKeypoints(blob, t, u, count);
            haveKeypoints = true;
            break;
        case kTag.blockMap: {
            // Bytes of the map beyond the stored length stay 0xFF, so blocks that a shorter map
            // does not mention have their bits set.
            if (!in.body(&blob) || blob.left > kBlockMapBytes) return TPL_E_FORMAT;
            std::memset(u->blockMap, 0xFF, kBlockMapBytes);
            std::memcpy(u->blockMap, blob.p, blob.left);
            if (!rebuildPackedMask(t, u)) return TPL_E_NO_MEMORY;
            break;
        }
        case kTag.skippedBlob:
            if (!in.body(&blob)) return TPL_E_FORMAT;
            break;
        default:
            // An unknown tag uses up only its own byte, and reading goes on with the next one. A
            // new record kind therefore has to be added here as well, or its payload would be
            // taken for tags.
            if (const int32_t i = tagIndex(kTag.unitWords, tag); i >= 0) {
                if (!in.u32(unitWordFields(u)[i])) return TPL_E_FORMAT;
            } else if (tag == kTag.defectLevel) {
                if (!in.u32(&u->defectLevel)) return TPL_E_FORMAT;
            } else if (tag == kTag.droppedWord) {
                if (!in.u32(&v)) return TPL_E_FORMAT;
            }
            break;
        }
        if (rc != ALG_OK) return rc;
    }
    // A unit without any count record has no keypoints. A count of zero needs no blob, but a
    // larger one does.
    if (haveCount && !haveKeypoints && count != 0) return TPL_E_FORMAT;
    // The pairs (slot, j < slot) index the relation table from the unit's first relation.
    if (uint64_t{u->firstRelation} + slot > kTemplateRelations) return TPL_E_FORMAT;
    if (!unitWordsSound(u)) return TPL_E_FORMAT;
    u->keypointCount = static_cast<int32_t>(count);
    if (!templateTraits(t).rulesSetB) {
        // At least one keypoint stays of kind 1: a count of 5 with a stored kind-0 count of 9
        // gives 4. The clamp must come before the loop below, which splits the keypoints at this
        // value.
        if (count == 0)
            u->kind0Count = 0;
        else if (u->kind0Count >= count)
            u->kind0Count = count - 1;
        for (uint32_t k = 0; k < count; ++k) {
            KeypointRecord& kp = u->keypoints[k];
            kp.flags = k < u->kind0Count ? 0 : 1;
            const int32_t y = kp.y;
            // Coordinates have eight fraction bits, so 5120 is 20 rows. In a unit of 100 rows the
            // band is 1 for y below 20 rows, 2 from row 80 on, and 0 in between.
            kp.band = y < 5120 ? 1 : (y >= static_cast<int32_t>(t->rows) * 256 - 5120 ? 2 : 0);
        }
    }
    return ALG_OK;
}

// Stores the group words as they come. They are checked later by indexesSound, because the final
// number of units is not known at this point.
uint32_t readGroup(Reader& r, FingerTemplate* t)
{
    Reader in;
    if (!r.body(&in)) return TPL_E_FORMAT;
    while (in.left != 0) {
        uint8_t tag;
        in.u8(&tag);
        Reader skip;
        if (const int32_t i = tagIndex(kTag.groupWords, tag); i >= 0) {
            if (!in.u32(groupFields(t)[i])) return TPL_E_FORMAT;
        } else if (tag == kTag.groupSkippedBlob) {
            if (!in.body(&skip)) return TPL_E_FORMAT;
        }
    }
    return ALG_OK;
}

uint32_t readTable(Reader& r, FingerTemplate* t)
{
    Reader in;
    if (!r.body(&in)) return TPL_E_FORMAT;
    while (in.left != 0) {
        uint8_t tag;
        in.u8(&tag);
        Reader blob;
        if (tag == kTag.orderTable || tag == kTag.versionText || tag == kTag.text) {
            if (!in.body(&blob)) return TPL_E_FORMAT;
            if (tag == kTag.orderTable) {
                // A longer table is cut to the slots there are, and a shorter one fills only the
                // leading entries. The loop ignores an incomplete word at the end.
                const uint32_t n = blob.left < kOrderTableBytes ? blob.left : kOrderTableBytes;
                for (uint32_t i = 0; i + 4 <= n; i += 4)
                    t->orderTable[i / 4] = static_cast<int32_t>(platform::LoadLe32(blob.p + i));
            } else if (tag == kTag.versionText) {
                std::memcpy(t->version, blob.p, blob.left < kVersionBytes ? blob.left : kVersionBytes);
            } else {
                std::memcpy(t->text, blob.p, blob.left < kTextBytes ? blob.left : kTextBytes);
            }
        } else if (tag == kTag.reserved19) {
            if (!in.u32(asWord(&t->reserved19))) return TPL_E_FORMAT;
        } else if (const int32_t i = tagIndex(kTag.tableWords, tag); i >= 0) {
            if (!in.u32(tableFields(t)[i])) return TPL_E_FORMAT;
        }
    }
    // The text fields are read as strings: keep them terminated.
    t->version[kVersionBytes - 1] = 0;
    t->text[kTextBytes - 1] = 0;
    return ALG_OK;
}

uint32_t readRelation(Reader& r, FingerTemplate* t)
{
    Reader in;
    if (!r.body(&in)) return TPL_E_FORMAT;
    // Words the record does not carry stay zero. Everything is collected first, so a refused
    // record never changes the relation table.
    uint32_t w[8] = {};
    while (in.left != 0) {
        uint8_t tag;
        in.u8(&tag);
        if (const int32_t i = tagIndex(kTag.relationWords, tag); i >= 0)
            if (!in.u32(&w[i])) return TPL_E_FORMAT;
    }
    if (w[0] >= kTemplateRelations) return TPL_E_FORMAT;
    // The placement of one print window in another is rigid: a linear word beyond a scale of 16
    // is damage, and would overflow the transform arithmetic that inverts it.
    for (uint32_t i : {2u, 3u, 5u, 6u}) {
        const int32_t v = static_cast<int32_t>(w[i]);
        if (v > kRelationLinearMax || v < -kRelationLinearMax) return TPL_E_FORMAT;
    }
    RelationRecord& rec = t->relations[w[0]];
    rec.strength = static_cast<int32_t>(w[1]);
    rec.transform = {static_cast<int32_t>(w[2]), static_cast<int32_t>(w[3]), static_cast<int32_t>(w[4]),
                     static_cast<int32_t>(w[5]), static_cast<int32_t>(w[6]), static_cast<int32_t>(w[7])};
    return ALG_OK;
}

// The header words a template may carry: each is checked against the fixed arrays and limits of
// the record it fills.
bool headerSound(const FingerTemplate* t)
{
    // The order of these tests matters: with both sides limited to 511 first, the product below is
    // at most 261121 and cannot overflow.
    if (t->cols == 0 || t->rows == 0 || t->cols > kMaxSide || t->rows > kMaxSide) return false;
    if (t->cols * t->rows > kAlgMaxPixels || blockMapBytes(t->rows, t->cols) > kBlockMapBytes) return false;
    // The chain count <= capacity <= kTemplateMaxUnits is what lets later loops index the unit
    // slots without further tests.
    if (t->capacity > kTemplateMaxUnits || t->count > t->capacity) return false;
    if (t->enrolLimit > kPackedKeypointsMax || t->identifyLimit > kPackedKeypointsMax) return false;
    return t->relationsInUse <= kTemplateRelations;
}

// Indexes read after the units: the main unit and the order table.
bool indexesSound(const FingerTemplate* t, uint32_t count)
{
    // fixupDecodedTemplate uses the main index as a slot number, so a valid main unit must be one
    // of the units actually read. Without a valid main unit, -1 is allowed.
    if (t->mainValid != 0 && (t->mainIndex < 0 || static_cast<uint32_t>(t->mainIndex) >= count)) return false;
    if (t->mainIndex < -1 || t->mainIndex >= static_cast<int32_t>(kTemplateMaxUnits)) return false;
    for (int32_t e : t->orderTable)
        if (e < -1 || e >= static_cast<int32_t>(kTemplateMaxUnits)) return false;
    return true;
}

} // namespace

// Works out the limits a read template gets, without changing it. Each output may be null.
uint32_t getTypeLimits(const uint32_t* maxCapacity, const FingerTemplate* tpl, uint32_t* capacity,
                       uint32_t* enrolLimit, uint32_t* identifyLimit)
{
    if (tpl == nullptr) return ALG_E_FAILED;
    uint32_t cap = tpl->capacity, enrol = tpl->enrolLimit, ident = tpl->identifyLimit;
    // The type's limits; types the reader has no limits for keep what the template holds.
    if (const SensorTraits& traits = templateTraits(tpl); traits.limitsOnRead) {
        cap = traits.limits.capacity;
        enrol = traits.limits.enrolLimit;
        ident = traits.limits.identifyLimit;
    }
    // A caller's maximum can only lower the capacity: a type limit of 30 with a maximum of 20
    // gives 20. Without a maximum the template keeps its own capacity, even when the type has a
    // limit.
    if (maxCapacity != nullptr)
        cap = cap < *maxCapacity ? cap : *maxCapacity;
    else
        cap = tpl->capacity;
    if (capacity != nullptr) *capacity = cap;
    if (enrolLimit != nullptr) *enrolLimit = enrol;
    if (identifyLimit != nullptr) *identifyLimit = ident;
    return ALG_OK;
}

// Allocates the unit slots and, when needed, the ring of recent probes. The header and the
// ring-frozen word must already be in the template, and its slots must be null.
uint32_t allocTempUnits(FingerTemplate* t, uint32_t keypointLength, uint32_t unitCount)
{
    if (t == nullptr || unitCount > kTemplateMaxUnits) return ALG_E_NO_MEMORY;
    bool ok = true;
    for (uint32_t i = 0; i < unitCount && ok; ++i)
        ok = (t->units[i] = allocReadUnit(t, keypointLength)) != nullptr;
    for (uint32_t i = 0; i < kTemplateRingUnits; ++i)
        t->ages[i] = -1;
    if (ok && (templateTraits(t).rulesSetB || t->ringFrozen == 0)) {
        for (uint32_t i = 0; i < kTemplateRingUnits && ok; ++i) {
            ok = (t->recentProbes[i] = allocReadUnit(t, keypointLength)) != nullptr;
            // A count of -1 marks the ring slot as allocated but empty, which is different from a
            // probe with no keypoints.
            if (ok) t->recentProbes[i]->keypointCount = -1;
        }
    }
    if (!ok) {
        // DecodeFingerTemplate runs freeReadTemplate after a failure here, so each released slot
        // must be null by then, or it would be freed twice.
        for (auto& u : t->units)
            if (u != nullptr) freeFeatureUnit(&u);
        for (auto& u : t->recentProbes)
            if (u != nullptr) freeFeatureUnit(&u);
        return ALG_E_NO_MEMORY;
    }
    return ALG_OK;
}

// Brings a decoded template to the limits in force: cuts surplus units, repairs the main group and
// order table, releases slots above the capacity, and prepares keypoints for matching. Needs every
// unit up to count allocated and the indexes already checked.
uint32_t fixupDecodedTemplate(const uint32_t* maxCapacity, FingerTemplate* t)
{
    uint32_t cap = 0, enrol = 0, ident = 0;
    if (getTypeLimits(maxCapacity, t, &cap, &enrol, &ident) != ALG_OK) return ALG_E_FAILED;
    if (cap > kTemplateMaxUnits) cap = kTemplateMaxUnits;
    if (t->count > cap) {
        // The main unit is cut away, or is the last one kept: a main group of at most one kept
        // member is dropped; otherwise, when the main unit is gone, the lowest kept member
        // becomes the main unit and the other kept members are placed against it through the
        // old main unit (a kept main unit stays as it is).
        if (t->mainValid != 0 && t->mainIndex >= static_cast<int32_t>(cap) - 1) {
            int32_t s = -1;
            uint32_t members = 0;
            // Counting down leaves s at the lowest kept member, which becomes the new main unit if
            // the old one is cut.
            for (int32_t k = static_cast<int32_t>(cap) - 1; k >= 0; --k)
                if (t->units[k]->mainMember == 1) {
                    s = k;
                    ++members;
                }
            if (members <= 1) {
                t->mainValid = 0;
                t->mainIndex = -1;
                if (!templateTraits(t).rulesSetB)
                    for (uint32_t k = 0; k < cap; ++k)
                        t->units[k]->mainMember = 0;
            } else if (!templateTraits(t).rulesSetB && t->mainIndex >= static_cast<int32_t>(cap)) {
                // The old main unit lies above the capacity but is still allocated here, because
                // surplus slots are released only further down.
                const uint32_t old = static_cast<uint32_t>(t->mainIndex);
                const RelationRecord* toS = pairRelation(t, old, static_cast<uint32_t>(s));
                for (uint32_t u = static_cast<uint32_t>(s) + 1; u < cap; ++u) {
                    if (t->units[u]->mainMember != 1) continue;
                    const RelationRecord* toU = pairRelation(t, old, u);
                    RelationRecord* us = pairRelation(t, u, static_cast<uint32_t>(s));
                    if (toS == nullptr || toU == nullptr || us == nullptr) continue;
                    AffineQ8 inv;
                    invertAffineQ8(&toU->transform, &inv);
                    // The stored relations all lead through the old main unit, so the direct one
                    // between u and s has to be combined from two of them. Units below s need
                    // nothing, since s is the lowest member.
                    composeAffineQ8(&toS->transform, &inv, &us->transform);
                    // Zero marks the record as present; records without a relation hold -1.
                    us->strength = 0;
                }
                t->mainIndex = s;
            }
        }
        for (uint32_t k = 0; k < cap; ++k)
            t->units[k]->ageRank = k;
        t->count = cap;
        // One more than the number of pairs: four units have six pairs and give 7.
        t->relationsInUse = (cap == 0 ? 0 : cap * (cap - 1) / 2) + 1;
        int32_t kept[kTemplateMaxUnits];
        uint32_t n = 0;
        // Entries of cut units are dropped and the rest close up in their old order. With three
        // units kept, 4, 1, 3, 0, 2 becomes 1, 0, 2, followed by -1 in the remaining places.
        for (int32_t e : t->orderTable)
            if (e >= 0 && static_cast<uint32_t>(e) < t->count) kept[n++] = e;
        for (uint32_t i = 0; i < kTemplateMaxUnits; ++i)
            t->orderTable[i] = i < n ? kept[i] : -1;
    }
    // Slots above the capacity (read ones that were cut, and spare ones) are released.
    for (uint32_t k = cap; k < kTemplateMaxUnits; ++k)
        if (t->units[k] != nullptr) freeFeatureUnit(&t->units[k]);
    t->capacity = cap;
    t->enrolLimit = enrol;
    t->identifyLimit = ident;
    if (!templateTraits(t).rulesSetB) {
        for (uint32_t k = 0; k < t->count; ++k) {
            FeatureUnit* u = t->units[k];
            for (int32_t i = 0; i < u->keypointCount; ++i) {
                KeypointRecord& kp = u->keypoints[i];
                // Negative orientations move up by half a turn: -768 becomes 12100. The code
                // stored by the writer is the signed form, so this has to run once after each
                // read.
                if (kp.orientation < 0) kp.orientation = static_cast<int16_t>(kp.orientation + kPiQ12);
                scrambleDescriptor(&kp, kExtractEnrol);
            }
        }
    }
    return ALG_OK;
}

// Checks the frame, reads the header, allocates units, reads the nested records, then fixes up the
// result. On success *pos and *remaining move past the template and the caller owns *out. On
// failure *out is null, the position is unchanged and everything allocated is freed.
uint32_t DecodeFingerTemplate(const uint8_t** pos, int32_t* remaining, FingerTemplate** out,
                              const uint32_t* maxCapacity)
{
    if (out != nullptr) *out = nullptr;
    if (pos == nullptr || *pos == nullptr || remaining == nullptr || out == nullptr) return TPL_E_FORMAT;
    if (*remaining < static_cast<int32_t>(kFrameBytes)) return TPL_E_FORMAT;
    const uint8_t* b = *pos;
    if (b[0] != kTag.frame || b[5] != kTag.length) return TPL_E_FORMAT;
    const uint32_t crc = platform::LoadLe32(b + 1), L = platform::LoadLe32(b + 6);
    // remaining is at least ten here, so the subtraction cannot wrap.
    if (L > static_cast<uint32_t>(*remaining) - kFrameBytes) return TPL_E_FORMAT;
    if ((L == 0 ? 0 : algCrc32(b + kFrameBytes, L)) != crc) return TPL_E_FORMAT;
    // The version and the ten fixed header records.
    if (L < 55 || b[10] != kTag.version) return TPL_E_FORMAT;
    if (!isTemplateVersionSupported(platform::LoadLe32(b + 11))) return TPL_E_VERSION;

    auto* t = static_cast<FingerTemplate*>(std::calloc(1, sizeof(FingerTemplate)));
    if (t == nullptr) return TPL_E_NO_MEMORY;
    // The default for data without a ring-frozen record: no probe ring is allocated unless rule
    // set B asks for one.
    t->ringFrozen = 1;
    // Only some of the pairs are stored, so each record starts as absent, with strength -1, and
    // readRelation fills in those that are found.
    for (auto& r : t->relations)
        r = {-1, kIdentityAffineQ8};

    // Starts after the frame and the five-byte version record.
    Reader r{b + 15, L - 5};
    auto fail = [&t](uint32_t rc) {
        freeReadTemplate(&t);
        return rc;
    };
    // At least 55 bytes: the ten records (50 bytes) are all there.
    for (int i = 0; i < 10; ++i) {
        uint8_t tag = 0;
        uint32_t v = 0;
        r.u8(&tag);
        r.u32(&v);
        // The header records may come in any order, but each of the ten must carry a header tag.
        const int32_t k = tagIndex(kTag.header, tag);
        if (k < 0) return fail(TPL_E_FORMAT);
        *headerFields(t)[k] = v;
    }
    uint32_t v;
    // Both optional records are looked for here, before the main loop, and only in this order,
    // because allocTempUnits needs the ring-frozen word to decide about the probe ring.
    if (r.left >= 5 && r.p[0] == kTag.ringFrozen) {
        r.p++, r.left--;
        r.u32(&v);
        t->ringFrozen = v;
    }
    if (r.left >= 5 && r.p[0] == kTag.updateCount) {
        r.p++, r.left--;
        r.u32(&v);
        t->updateCount = v;
    }
    if (!headerSound(t)) return fail(TPL_E_FORMAT);
    const uint32_t storedCount = t->count;

    uint32_t cap = 0, enrol = 0;
    getTypeLimits(maxCapacity, t, &cap, &enrol, nullptr);
    // Units are allocated for the larger of the stored and the allowed limits. With a stored
    // capacity of 30 and a maximum of 20, all 30 units are read first, so that the main group can
    // still be re-anchored when the fixup cuts them to 20.
    const uint32_t K = enrol > t->enrolLimit ? enrol : t->enrolLimit;
    const uint32_t U = cap > t->capacity ? cap : t->capacity;
    if (K > kPackedKeypointsMax || U > kTemplateMaxUnits) return fail(TPL_E_FORMAT);
    if (allocTempUnits(t, K, U) != ALG_OK) return fail(TPL_E_NO_MEMORY);

    // From here on the count is the next free slot. The header's value was kept in storedCount and
    // must be reached again at the end.
    t->count = 0;
    while (r.left != 0) {
        uint8_t tag;
        r.u8(&tag);
        uint32_t rc = ALG_OK;
        Reader skip;
        switch (tag) {
        case kTag.group:
            rc = readGroup(r, t);
            break;
        case kTag.table:
            rc = readTable(r, t);
            break;
        case kTag.relation:
            rc = readRelation(r, t);
            break;
        case kTag.unit:
            if (t->count < t->capacity) {
                rc = decodeFeatureUnit(r, t, t->units[t->count], t->count);
                ++t->count;
            } else if (!r.body(&skip)) {
                rc = TPL_E_FORMAT;
            }
            break;
        default:
            break;
        }
        if (rc != ALG_OK) return fail(rc);
    }
    // Must come before the fixup, which follows these indexes into the unit slots without checking
    // them again.
    if (t->count != storedCount || !indexesSound(t, t->count)) return fail(TPL_E_FORMAT);

    fixupDecodedTemplate(maxCapacity, t);
    if (templateTraits(t).rulesSetB) {
        closeRelationGraph(t, nullptr);
        // Covers every kept unit, including one whose record had no block map and so got no mask
        // while it was decoded.
        for (uint32_t k = 0; k < t->count; ++k)
            if (!rebuildPackedMask(t, t->units[k])) return fail(TPL_E_NO_MEMORY);
    }
    updateStitching(t);
    *pos = b + kFrameBytes + L;
    *remaining -= static_cast<int32_t>(kFrameBytes + L);
    *out = t;
    return ALG_OK;
}

extern "C" {

// Gives 0 for a null handle and for a handle without a template. Callers size the buffer for
// templatePack from this value.
uint32_t templateGetPackedSize(TemplateHandle* handle)
{
    return handle == nullptr ? 0 : getPackedTemplateSize(handle->tpl);
}

// The buffer must hold templateGetPackedSize bytes for the same, unchanged template; its length is
// not passed in.
uint32_t templatePack(TemplateHandle* handle, uint8_t* buffer)
{
    if (handle == nullptr || handle->tpl == nullptr || buffer == nullptr) return NV_BAD_PARAM;
    return EncodeFingerTemplate(nullptr, buffer, nullptr, handle->tpl) == ALG_OK ? NV_OK : NV_FAILED;
}

// Decodes one template and wraps it in a new handle that the caller owns. A decoder error is
// returned as it is, and *handle is written only on success. A negative length reaches the decoder
// and is refused there as too short.
uint32_t templateUnPack(const uint8_t* data, int32_t length, uint32_t* maxCapacity, TemplateHandle** handle)
{
    if (data == nullptr || handle == nullptr || length == 0) return NV_BAD_PARAM;
    auto* cell = static_cast<TemplateHandle*>(std::calloc(1, sizeof(TemplateHandle)));
    if (cell == nullptr) return NV_NO_MEMORY;
    const uint8_t* pos = data;
    int32_t remaining = length;
    FingerTemplate* tpl = nullptr;
    const uint32_t rc = DecodeFingerTemplate(&pos, &remaining, &tpl, maxCapacity);
    if (rc != ALG_OK) {
        std::free(cell);
        return rc;
    }
    cell->tpl = tpl;
    *handle = cell;
    return NV_OK;
}

} // extern "C"
