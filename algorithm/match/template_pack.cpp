// Packed template writer, reader and size.
#include "algorithm/match/template_pack.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/block_mask.h"
#include "algorithm/match/relation_graph.h"
#include "algorithm/match/unit_coverage.h"
#include "algorithm/preprocess/alg_crc32.h"

namespace {

constexpr uint8_t kTagFrame = 0x87;
constexpr uint8_t kTagLength = 0x86;
constexpr uint8_t kTagVersion = 0x81;
constexpr uint8_t kTagUnit = 0x95;
constexpr uint8_t kTagRelation = 0x96;
constexpr uint8_t kTagGroup = 0x93;
constexpr uint8_t kTagTable = 0x94;
constexpr uint8_t kTagRingFrozen = 0xFA;
constexpr uint8_t kTagUpdateCount = 0xFB;
constexpr uint32_t kFrameBytes = 10;
constexpr uint32_t kHeaderBytes = 75;
constexpr uint32_t kRelationRecordBytes = 45;
constexpr uint32_t kGroupRecordBytes = 25;
constexpr uint32_t kTableRecordBytes = 1333;
constexpr uint32_t kOrderTableBytes = kTemplateMaxUnits * 4;
constexpr uint32_t kVersionBytes = 64;
constexpr uint32_t kTextBytes = 1024;
constexpr uint32_t kMaxSide = 511; // rows and columns fit the 9-bit fields of the sensor word
constexpr int32_t kPiQ12 = 12868;
constexpr int32_t kRelationLinearMax = 16 * 256;

// Packed units of the liveness words 0, 1, 5, 3, 4, 6 (word 2 is not stored).
constexpr uint8_t kLivenessTags[6] = {0xD6, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC};
constexpr uint32_t kLivenessWords[6] = {0, 1, 5, 3, 4, 6};

bool isSetAKeypointType(uint32_t t)
{
    return t == 0 || t == 2 || t == 3 || t == 6 || t == 7 || t == 62 || t == 63;
}

uint32_t packedKeypointBytes(uint32_t sensorType)
{
    return isSetAKeypointType(sensorType) || isSetBType(static_cast<int32_t>(sensorType)) ? 32 : 28;
}

bool setB(const FingerTemplate* t)
{
    return isSetBType(static_cast<int32_t>(t->sensorType));
}

uint32_t blockMapBytes(uint32_t rows, uint32_t cols)
{
    return ((rows + 3) / 4 * ((cols + 3) / 4) + 7) / 8;
}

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

void livenessWords(const LivenessInfo& l, uint32_t w[7])
{
    static_assert(sizeof(LivenessInfo) == 7 * sizeof(uint32_t));
    std::memcpy(w, &l, sizeof(l));
}

// Calls f(index) for every relation record the writer stores, in order.
template <typename F> void forEachPackedRelation(const FingerTemplate* t, F f)
{
    if (setB(t)) {
        uint8_t marks[kTemplateRelations] = {};
        buildPairKeepMask(t, marks);
        const uint32_t n = t->relationsInUse < kTemplateRelations ? t->relationsInUse : kTemplateRelations;
        for (uint32_t r = 0; r < n; ++r)
            if (t->relations[r].strength >= 0 && marks[r] == 1) f(r);
        return;
    }
    if (t->mainValid == 0 || t->mainIndex < 0) return;
    const uint32_t m = static_cast<uint32_t>(t->mainIndex);
    const uint32_t count = t->count < kTemplateMaxUnits ? t->count : kTemplateMaxUnits;
    if (m >= count || t->units[m] == nullptr) return;
    for (uint32_t k = 0; k < count; ++k) {
        if (k == m || t->units[k] == nullptr) continue;
        const uint32_t hi = k > m ? k : m, lo = k > m ? m : k;
        const uint64_t idx = uint64_t{t->units[hi]->firstRelation} + lo;
        if (idx < kTemplateRelations && t->relations[idx].strength >= 0) f(static_cast<uint32_t>(idx));
    }
}

// ---- writer ------------------------------------------------------------------------------------

struct Writer {
    uint8_t* p;
    void u8(uint8_t v) { *p++ = v; }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            *p++ = static_cast<uint8_t>(v >> (8 * i));
    }
    void rec(uint8_t tag, uint32_t v)
    {
        u8(tag);
        u32(v);
    }
    void blob(uint8_t tag, const void* data, uint32_t n)
    {
        u8(tag);
        u32(n);
        if (n != 0) std::memcpy(p, data, n);
        p += n;
    }
    // Opens a nested record; close() stores the length of what followed the count.
    uint8_t* open(uint8_t tag)
    {
        u8(tag);
        uint8_t* at = p;
        p += 4;
        return at;
    }
    void close(uint8_t* at)
    {
        const uint32_t n = static_cast<uint32_t>(p - at - 4);
        for (int i = 0; i < 4; ++i)
            at[i] = static_cast<uint8_t>(n >> (8 * i));
    }
};

void writeImage(Writer& w, uint8_t tag, const AlgImage* img)
{
    if (img == nullptr) return;
    uint8_t* at = w.open(tag);
    w.rec(0xC1, img->cols);
    w.rec(0xC2, img->rows);
    w.rec(0xC3, img->step);
    w.rec(0xC4, img->type);
    w.blob(0xC5, img->data, img->size);
    w.close(at);
}

void writeKeypoints(Writer& w, const FingerTemplate* t, const FeatureUnit* u, uint32_t n)
{
    const uint32_t recBytes = packedKeypointBytes(t->sensorType);
    w.u8(0xB4);
    w.u32(n * recBytes);
    for (uint32_t i = 0; i < n; ++i) {
        KeypointRecord k = u->keypoints[i];
        const int32_t o = k.orientation;
        const uint32_t a = o >= 0 ? static_cast<uint32_t>(o >> 8) : 128 + (static_cast<uint32_t>(-o) >> 8);
        const uint32_t code = uint32_t{k.x} * 65536u + uint32_t{k.y} * 16u + (a & 0xFF);
        w.u32(code);
        const uint8_t* b = kpBytes(&k);
        if (isSetAKeypointType(t->sensorType)) {
            scrambleDescriptorForPack(&k);
            std::memcpy(w.p, b + 16, 20);
            std::memcpy(w.p + 20, b + 40, 8);
            w.p += 28;
        } else if (setB(t)) {
            std::memcpy(w.p, b + 16, 24);
            w.p += 24;
            w.u32(
                static_cast<uint32_t>(static_cast<int64_t>(k.band) * 65536 + static_cast<int16_t>(k.flags)));
        } else {
            std::memcpy(w.p, b + 16, 24);
            w.p += 24;
        }
    }
}

void writeUnit(Writer& w, const FingerTemplate* t, const FeatureUnit* u)
{
    uint8_t* at = w.open(kTagUnit);
    writeImage(w, 0xB2, u->image1);
    writeImage(w, 0xCF, u->image2);
    w.blob(0xCE, u->blockMap, unitBlockMapBytes(u));
    writeImage(w, 0xCD, u->image3);
    const uint32_t n = storedKeypoints(u);
    w.rec(0xB3, n);
    writeKeypoints(w, t, u, n);
    const uint32_t words[10] = {u->mainMember, u->firstRelation, u->kind0Count,
                                u->quality,    u->coverage,      static_cast<uint32_t>(u->state),
                                u->uniqueArea, u->ageRank,       u->replacements,
                                u->hits};
    for (uint32_t i = 0; i < 10; ++i)
        w.rec(static_cast<uint8_t>(0xB5 + i), words[i]);
    uint32_t lw[7];
    livenessWords(u->liveness, lw);
    for (uint32_t i = 0; i < 6; ++i)
        w.rec(kLivenessTags[i], lw[kLivenessWords[i]]);
    if (u->defectLevel != 0) w.rec(0xC8, u->defectLevel);
    w.close(at);
}

uint32_t packedEnrolLimit(const FingerTemplate* t)
{
    int32_t limit = static_cast<int32_t>(t->enrolLimit);
    const uint32_t count = t->count < kTemplateMaxUnits ? t->count : kTemplateMaxUnits;
    for (uint32_t k = 0; k < count; ++k)
        if (t->units[k] != nullptr && t->units[k]->keypointCount > limit) limit = t->units[k]->keypointCount;
    return static_cast<uint32_t>(limit);
}

} // namespace

bool isTemplateVersionSupported(uint32_t version)
{
    if (version == 20514) return true;
    uint32_t v = version;
    while (v >= 10)
        v /= 10;
    return v == 3;
}

uint32_t getPackedUnitSize(const FingerTemplate* tpl, const FeatureUnit* u)
{
    if (tpl == nullptr || u == nullptr) return 0;
    uint32_t size = 100 + unitBlockMapBytes(u) + storedKeypoints(u) * packedKeypointBytes(tpl->sensorType);
    for (const AlgImage* img : {u->image1, u->image2, u->image3})
        if (img != nullptr) size += 30 + img->size;
    if (u->defectLevel != 0) size += 5;
    return size;
}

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

uint32_t EncodeFingerTemplate(uint8_t** end, uint8_t* buffer, uint32_t* contentLength,
                              const FingerTemplate* t)
{
    if (buffer == nullptr || t == nullptr) return ALG_E_NULL;
    Writer w{buffer};
    w.u8(kTagFrame);
    w.u32(0);
    w.u8(kTagLength);
    w.u32(0);
    const uint32_t count = t->count < kTemplateMaxUnits ? t->count : kTemplateMaxUnits;
    w.rec(kTagVersion, kPackedTemplateVersion);
    w.rec(0x98, t->sensorType);
    w.rec(0x9A, t->rows);
    w.rec(0x9B, t->cols);
    uint32_t written = 0;
    for (uint32_t k = 0; k < count; ++k)
        written += t->units[k] != nullptr;
    w.rec(0x91, written);
    w.rec(0x97, t->capacity);
    w.rec(0x92, t->relationsInUse);
    w.rec(0x9E, packedEnrolLimit(t));
    w.rec(0x9F, t->identifyLimit);
    w.rec(0x9C, t->halfResolution);
    w.rec(0x9D, t->smoothing);
    w.rec(kTagRingFrozen, t->ringFrozen);
    w.rec(kTagUpdateCount, t->updateCount);

    // The count written is the number of unit records that follow (a missing unit has none).
    for (uint32_t k = 0; k < count; ++k)
        if (t->units[k] != nullptr) writeUnit(w, t, t->units[k]);

    forEachPackedRelation(t, [&](uint32_t idx) {
        const RelationRecord& r = t->relations[idx];
        uint8_t* at = w.open(kTagRelation);
        w.rec(0xE3, idx);
        w.rec(0xE1, static_cast<uint32_t>(r.strength));
        const int32_t words[6] = {r.transform.a, r.transform.b, r.transform.tx,
                                  r.transform.c, r.transform.d, r.transform.ty};
        for (uint32_t i = 0; i < 6; ++i)
            w.rec(static_cast<uint8_t>(0xE4 + i), static_cast<uint32_t>(words[i]));
        w.close(at);
    });

    uint8_t* at = w.open(kTagGroup);
    w.rec(0xF2, static_cast<uint32_t>(t->mainIndex));
    w.rec(0xF3, static_cast<uint32_t>(t->reserved15));
    w.rec(0xF4, static_cast<uint32_t>(t->reserved16));
    w.rec(0xF5, t->mainValid);
    w.close(at);

    at = w.open(kTagTable);
    uint8_t order[kOrderTableBytes];
    for (uint32_t i = 0; i < kTemplateMaxUnits; ++i)
        for (int b = 0; b < 4; ++b)
            order[4 * i + b] = static_cast<uint8_t>(static_cast<uint32_t>(t->orderTable[i]) >> (8 * b));
    w.blob(0xA1, order, kOrderTableBytes);
    w.rec(0xA2, static_cast<uint32_t>(t->reserved19));
    w.blob(0xA3, t->version, kVersionBytes);
    w.blob(0xA4, t->text, kTextBytes);
    w.rec(0xA5, t->acceptedMatches);
    w.rec(0xA6, t->replacementCount);
    w.rec(0xA7, t->appendCount);
    w.rec(0xA8, t->reserved25);
    w.close(at);

    const uint32_t L = static_cast<uint32_t>(w.p - buffer - kFrameBytes);
    Writer head{buffer + 1};
    head.u32(L == 0 ? 0 : algCrc32(buffer + kFrameBytes, L));
    head.p = buffer + 6;
    head.u32(L);
    if (contentLength != nullptr) *contentLength = L;
    if (end != nullptr) *end = w.p;
    return ALG_OK;
}

// ---- reader ------------------------------------------------------------------------------------

namespace {

struct Reader {
    const uint8_t* p;
    uint32_t left;
    bool take(uint32_t n, const uint8_t** at)
    {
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
        *v = uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
        return true;
    }
    // The body of a blob or nested record whose tag was read: its count and bytes.
    bool body(Reader* inner)
    {
        uint32_t n;
        const uint8_t* at;
        if (!u32(&n) || !take(n, &at)) return false;
        *inner = {at, n};
        return true;
    }
};

uint32_t le32(const uint8_t* b)
{
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void clearImage(AlgImage* img)
{
    if (img != nullptr) std::memset(img->data, 0, img->size);
}

FeatureUnit* allocReadUnit(const FingerTemplate* t, uint32_t keypoints)
{
    uint32_t c = t->cols, r = t->rows;
    if (t->halfResolution) {
        c /= 2;
        r /= 2;
    }
    FeatureUnit* u = allocFeatureUnit(keypoints);
    if (u == nullptr) return nullptr;
    std::memset(u->keypoints, 0,
                static_cast<size_t>(keypoints != 0 ? keypoints : 1) * sizeof(KeypointRecord));
    u->cols = t->cols;
    u->rows = t->rows;
    u->image1 = createImage(c, r, kAlgTypeBit);
    u->image2 = createImage(c, r, kAlgTypeBit);
    const bool third = !setB(t);
    if (third) u->image3 = createImage(c, r, kAlgTypeBit);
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
    FingerTemplate* p = *t;
    for (auto& u : p->units)
        if (u != nullptr) freeFeatureUnit(&u);
    for (auto& u : p->recentProbes)
        if (u != nullptr) freeFeatureUnit(&u);
    algWipeFree(p);
    *t = nullptr;
}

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
    if (!r.body(&in) || img == nullptr) return TPL_E_FORMAT;
    uint32_t hdr[4] = {img->cols, img->rows, img->step, img->type};
    bool seenPixels = false;
    while (in.left != 0) {
        uint8_t tag;
        in.u8(&tag);
        if (tag >= 0xC1 && tag <= 0xC4) {
            uint32_t v;
            if (!in.u32(&v)) return TPL_E_FORMAT;
            if (v != hdr[tag - 0xC1]) return TPL_E_FORMAT;
        } else if (tag == 0xC5) {
            Reader px;
            if (!in.body(&px) || px.left != img->size) return TPL_E_FORMAT;
            std::memcpy(img->data, px.p, img->size);
            seenPixels = true;
        }
    }
    return seenPixels ? ALG_OK : TPL_E_FORMAT;
}

uint32_t readKeypoints(Reader& blob, const FingerTemplate* t, FeatureUnit* u, uint32_t count)
{
    const uint32_t recBytes = packedKeypointBytes(t->sensorType);
    if (count > kPackedKeypointsMax || count > u->keypointCapacity || blob.left < count * recBytes)
        return TPL_E_FORMAT;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* b = blob.p + i * recBytes;
        KeypointRecord& k = u->keypoints[i];
        std::memset(&k, 0, sizeof(k));
        const uint32_t code = le32(b);
        const uint32_t a = code & 0xFF;
        k.x = static_cast<uint16_t>((code >> 16) & 0xFFF0);
        k.y = static_cast<uint16_t>((code >> 4) & 0xFFF0);
        k.orientation = static_cast<int16_t>(a >= 128 ? -static_cast<int32_t>((a & 0x7F) * 256)
                                                      : static_cast<int32_t>(a * 256));
        uint8_t* d = kpBytes(&k);
        if (isSetAKeypointType(t->sensorType)) {
            std::memcpy(d + 16, b + 4, 20);
            std::memcpy(d + 40, b + 24, 8);
        } else if (setB(t)) {
            std::memcpy(d + 16, b + 4, 24);
            k.flags = static_cast<uint16_t>(b[28] | b[29] << 8);
            k.band = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(b[30] | b[31] << 8)));
        } else {
            std::memcpy(d + 16, b + 4, 24);
        }
    }
    return ALG_OK;
}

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
        case 0xB2:
            rc = readImage(in, u->image1);
            break;
        case 0xCF:
            rc = readImage(in, u->image2);
            break;
        case 0xCD:
            rc = readImage(in, u->image3);
            break;
        case 0xB3:
            if (!in.u32(&count)) return TPL_E_FORMAT;
            // Every record of the count must come from the blob: a count the template's limit
            // cannot hold, or a second count after the blob, is refused.
            if (haveKeypoints || count > t->enrolLimit || count > u->keypointCapacity ||
                count > kPackedKeypointsMax)
                return TPL_E_FORMAT;
            haveCount = true;
            break;
        case 0xB4:
            if (!in.body(&blob) || !haveCount || haveKeypoints) return TPL_E_FORMAT;
            rc = readKeypoints(blob, t, u, count);
            haveKeypoints = true;
            break;
        case 0xCE: {
            if (!in.body(&blob) || blob.left > kBlockMapBytes) return TPL_E_FORMAT;
            std::memset(u->blockMap, 0xFF, kBlockMapBytes);
            std::memcpy(u->blockMap, blob.p, blob.left);
            if (!rebuildPackedMask(t, u)) return TPL_E_NO_MEMORY;
            break;
        }
        case 0xB1:
            if (!in.body(&blob)) return TPL_E_FORMAT;
            break;
        default:
            if ((tag >= 0xB5 && tag <= 0xBE) || tag == 0xC8 || tag == 0xD7 || (tag >= 0xD6 && tag <= 0xDC)) {
                if (!in.u32(&v)) return TPL_E_FORMAT;
                uint32_t lw[7];
                livenessWords(u->liveness, lw);
                switch (tag) {
                case 0xB5:
                    u->mainMember = v;
                    break;
                case 0xB6:
                    u->firstRelation = v;
                    break;
                case 0xB7:
                    u->kind0Count = v;
                    break;
                case 0xB8:
                    u->quality = v;
                    break;
                case 0xB9:
                    u->coverage = v;
                    break;
                case 0xBA:
                    u->state = static_cast<int32_t>(v);
                    break;
                case 0xBB:
                    u->uniqueArea = v;
                    break;
                case 0xBC:
                    u->ageRank = v;
                    break;
                case 0xBD:
                    u->replacements = v;
                    break;
                case 0xBE:
                    u->hits = v;
                    break;
                case 0xC8:
                    u->defectLevel = v;
                    break;
                case 0xD6:
                    lw[0] = v;
                    break;
                case 0xD8:
                    lw[1] = v;
                    break;
                case 0xD9:
                    lw[5] = v;
                    break;
                case 0xDA:
                    lw[3] = v;
                    break;
                case 0xDB:
                    lw[4] = v;
                    break;
                case 0xDC:
                    lw[6] = v;
                    break;
                default:
                    break; // 0xD7 is read and dropped
                }
                std::memcpy(&u->liveness, lw, sizeof(lw));
            }
            break;
        }
        if (rc != ALG_OK) return rc;
    }
    if (haveCount && !haveKeypoints && count != 0) return TPL_E_FORMAT;
    // The pairs (slot, j < slot) index the relation table from the unit's first relation.
    if (uint64_t{u->firstRelation} + slot > kTemplateRelations) return TPL_E_FORMAT;
    u->keypointCount = static_cast<int32_t>(count);
    if (!setB(t)) {
        if (count == 0)
            u->kind0Count = 0;
        else if (u->kind0Count >= count)
            u->kind0Count = count - 1;
        for (uint32_t k = 0; k < count; ++k) {
            KeypointRecord& kp = u->keypoints[k];
            kp.flags = k < u->kind0Count ? 0 : 1;
            const int32_t y = kp.y;
            kp.band = y < 5120 ? 1 : (y >= static_cast<int32_t>(t->rows) * 256 - 5120 ? 2 : 0);
        }
    }
    return ALG_OK;
}

uint32_t readGroup(Reader& r, FingerTemplate* t)
{
    Reader in;
    if (!r.body(&in)) return TPL_E_FORMAT;
    while (in.left != 0) {
        uint8_t tag;
        in.u8(&tag);
        uint32_t v;
        Reader skip;
        if (tag >= 0xF2 && tag <= 0xF5) {
            if (!in.u32(&v)) return TPL_E_FORMAT;
            if (tag == 0xF2) t->mainIndex = static_cast<int32_t>(v);
            if (tag == 0xF3) t->reserved15 = static_cast<int32_t>(v);
            if (tag == 0xF4) t->reserved16 = static_cast<int32_t>(v);
            if (tag == 0xF5) t->mainValid = v;
        } else if (tag == 0xF1) {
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
        uint32_t v;
        Reader blob;
        if (tag == 0xA1 || tag == 0xA3 || tag == 0xA4) {
            if (!in.body(&blob)) return TPL_E_FORMAT;
            if (tag == 0xA1) {
                const uint32_t n = blob.left < kOrderTableBytes ? blob.left : kOrderTableBytes;
                for (uint32_t i = 0; i + 4 <= n; i += 4)
                    t->orderTable[i / 4] = static_cast<int32_t>(le32(blob.p + i));
            } else if (tag == 0xA3) {
                std::memcpy(t->version, blob.p, blob.left < kVersionBytes ? blob.left : kVersionBytes);
            } else {
                std::memcpy(t->text, blob.p, blob.left < kTextBytes ? blob.left : kTextBytes);
            }
        } else if (tag >= 0xA2 && tag <= 0xA8) {
            if (!in.u32(&v)) return TPL_E_FORMAT;
            if (tag == 0xA2) t->reserved19 = static_cast<int32_t>(v);
            if (tag == 0xA5) t->acceptedMatches = v;
            if (tag == 0xA6) t->replacementCount = v;
            if (tag == 0xA7) t->appendCount = v;
            if (tag == 0xA8) t->reserved25 = v;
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
    uint32_t w[8] = {};
    while (in.left != 0) {
        uint8_t tag;
        in.u8(&tag);
        if (tag == 0xE3 || tag == 0xE1 || (tag >= 0xE4 && tag <= 0xE9)) {
            uint32_t v;
            if (!in.u32(&v)) return TPL_E_FORMAT;
            w[tag == 0xE3 ? 0 : tag == 0xE1 ? 1 : tag - 0xE4 + 2] = v;
        }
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
    if (t->cols == 0 || t->rows == 0 || t->cols > kMaxSide || t->rows > kMaxSide) return false;
    if (t->cols * t->rows > kAlgMaxPixels || blockMapBytes(t->rows, t->cols) > kBlockMapBytes) return false;
    if (t->capacity > kTemplateMaxUnits || t->count > t->capacity) return false;
    if (t->enrolLimit > kPackedKeypointsMax || t->identifyLimit > kPackedKeypointsMax) return false;
    return t->relationsInUse <= kTemplateRelations;
}

// Indexes read after the units: the main unit and the order table.
bool indexesSound(const FingerTemplate* t, uint32_t count)
{
    if (t->mainValid != 0 && (t->mainIndex < 0 || static_cast<uint32_t>(t->mainIndex) >= count)) return false;
    if (t->mainIndex < -1 || t->mainIndex >= static_cast<int32_t>(kTemplateMaxUnits)) return false;
    for (int32_t e : t->orderTable)
        if (e < -1 || e >= static_cast<int32_t>(kTemplateMaxUnits)) return false;
    return true;
}

} // namespace

uint32_t getTypeLimits(const uint32_t* maxCapacity, const FingerTemplate* tpl, uint32_t* capacity,
                       uint32_t* enrolLimit, uint32_t* identifyLimit)
{
    if (tpl == nullptr) return ALG_E_FAILED;
    uint32_t cap = tpl->capacity, enrol = tpl->enrolLimit, ident = tpl->identifyLimit;
    switch (tpl->sensorType) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 62:
    case 63: {
        // The row of the type's limits; other types keep what the template holds.
        const TemplateTypeLimits lim = templateTypeLimits(tpl->sensorType);
        cap = lim.capacity;
        enrol = lim.enrolLimit;
        ident = lim.identifyLimit;
        break;
    }
    default:
        break;
    }
    if (maxCapacity != nullptr)
        cap = cap < *maxCapacity ? cap : *maxCapacity;
    else
        cap = tpl->capacity;
    if (capacity != nullptr) *capacity = cap;
    if (enrolLimit != nullptr) *enrolLimit = enrol;
    if (identifyLimit != nullptr) *identifyLimit = ident;
    return ALG_OK;
}

uint32_t allocTempUnits(FingerTemplate* t, uint32_t keypointLength, uint32_t unitCount)
{
    if (t == nullptr || unitCount > kTemplateMaxUnits) return ALG_E_NO_MEMORY;
    bool ok = true;
    for (uint32_t i = 0; i < unitCount && ok; ++i)
        ok = (t->units[i] = allocReadUnit(t, keypointLength)) != nullptr;
    for (uint32_t i = 0; i < kTemplateRingUnits; ++i)
        t->ages[i] = -1;
    if (ok && (setB(t) || t->ringFrozen == 0)) {
        for (uint32_t i = 0; i < kTemplateRingUnits && ok; ++i) {
            ok = (t->recentProbes[i] = allocReadUnit(t, keypointLength)) != nullptr;
            if (ok) t->recentProbes[i]->keypointCount = -1;
        }
    }
    if (!ok) {
        for (auto& u : t->units)
            if (u != nullptr) freeFeatureUnit(&u);
        for (auto& u : t->recentProbes)
            if (u != nullptr) freeFeatureUnit(&u);
        return ALG_E_NO_MEMORY;
    }
    return ALG_OK;
}

uint32_t fixupDecodedTemplate(const uint32_t* maxCapacity, FingerTemplate* t)
{
    uint32_t cap = 0, enrol = 0, ident = 0;
    if (getTypeLimits(maxCapacity, t, &cap, &enrol, &ident) != ALG_OK) return ALG_E_FAILED;
    if (cap > kTemplateMaxUnits) cap = kTemplateMaxUnits;
    auto relation = [t](uint32_t a, uint32_t b) -> RelationRecord* {
        const uint32_t hi = a > b ? a : b, lo = a > b ? b : a;
        const uint64_t idx = uint64_t{t->units[hi]->firstRelation} + lo;
        return idx < kTemplateRelations ? &t->relations[idx] : nullptr;
    };
    if (t->count > cap) {
        // The main unit is cut away, or is the last one kept: a main group of at most one kept
        // member is dropped; otherwise, when the main unit is gone, the lowest kept member
        // becomes the main unit and the other kept members are placed against it through the
        // old main unit (a kept main unit stays as it is).
        if (t->mainValid != 0 && t->mainIndex >= static_cast<int32_t>(cap) - 1) {
            int32_t s = -1;
            uint32_t members = 0;
            for (int32_t k = static_cast<int32_t>(cap) - 1; k >= 0; --k)
                if (t->units[k]->mainMember == 1) {
                    s = k;
                    ++members;
                }
            if (members <= 1) {
                t->mainValid = 0;
                t->mainIndex = -1;
                if (!setB(t))
                    for (uint32_t k = 0; k < cap; ++k)
                        t->units[k]->mainMember = 0;
            } else if (!setB(t) && t->mainIndex >= static_cast<int32_t>(cap)) {
                const uint32_t old = static_cast<uint32_t>(t->mainIndex);
                const RelationRecord* toS = relation(old, static_cast<uint32_t>(s));
                for (uint32_t u = static_cast<uint32_t>(s) + 1; u < cap; ++u) {
                    if (t->units[u]->mainMember != 1) continue;
                    const RelationRecord* toU = relation(old, u);
                    RelationRecord* us = relation(u, static_cast<uint32_t>(s));
                    if (toS == nullptr || toU == nullptr || us == nullptr) continue;
                    AffineQ8 inv;
                    invertAffineQ8(&toU->transform, &inv);
                    composeAffineQ8(&toS->transform, &inv, &us->transform);
                    us->strength = 0;
                }
                t->mainIndex = s;
            }
        }
        for (uint32_t k = 0; k < cap; ++k)
            t->units[k]->ageRank = k;
        t->count = cap;
        t->relationsInUse = (cap == 0 ? 0 : cap * (cap - 1) / 2) + 1;
        int32_t kept[kTemplateMaxUnits];
        uint32_t n = 0;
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
    if (!setB(t)) {
        for (uint32_t k = 0; k < t->count; ++k) {
            FeatureUnit* u = t->units[k];
            for (int32_t i = 0; i < u->keypointCount; ++i) {
                KeypointRecord& kp = u->keypoints[i];
                if (kp.orientation < 0) kp.orientation = static_cast<int16_t>(kp.orientation + kPiQ12);
                scrambleDescriptor(&kp, kExtractEnrol);
            }
        }
    }
    return ALG_OK;
}

uint32_t DecodeFingerTemplate(const uint8_t** pos, int32_t* remaining, FingerTemplate** out,
                              const uint32_t* maxCapacity)
{
    if (out != nullptr) *out = nullptr;
    if (pos == nullptr || *pos == nullptr || remaining == nullptr || out == nullptr) return TPL_E_FORMAT;
    if (*remaining < static_cast<int32_t>(kFrameBytes)) return TPL_E_FORMAT;
    const uint8_t* b = *pos;
    if (b[0] != kTagFrame || b[5] != kTagLength) return TPL_E_FORMAT;
    const uint32_t crc = le32(b + 1), L = le32(b + 6);
    if (L > static_cast<uint32_t>(*remaining) - kFrameBytes) return TPL_E_FORMAT;
    if ((L == 0 ? 0 : algCrc32(b + kFrameBytes, L)) != crc) return TPL_E_FORMAT;
    // The version and the ten fixed header records.
    if (L < 55 || b[10] != kTagVersion) return TPL_E_FORMAT;
    if (!isTemplateVersionSupported(le32(b + 11))) return TPL_E_VERSION;

    auto* t = static_cast<FingerTemplate*>(std::calloc(1, sizeof(FingerTemplate)));
    if (t == nullptr) return TPL_E_NO_MEMORY;
    t->ringFrozen = 1;
    for (auto& r : t->relations)
        r = {-1, kIdentityAffineQ8};

    Reader r{b + 15, L - 5};
    auto fail = [&t](uint32_t rc) {
        freeReadTemplate(&t);
        return rc;
    };
    for (int i = 0; i < 10; ++i) {
        uint8_t tag;
        uint32_t v;
        r.u8(&tag);
        r.u32(&v);
        switch (tag) {
        case 0x91:
            t->count = v;
            break;
        case 0x92:
            t->relationsInUse = v;
            break;
        case 0x97:
            t->capacity = v;
            break;
        case 0x98:
            t->sensorType = v;
            break;
        case 0x9A:
            t->rows = v;
            break;
        case 0x9B:
            t->cols = v;
            break;
        case 0x9C:
            t->halfResolution = v;
            break;
        case 0x9D:
            t->smoothing = v;
            break;
        case 0x9E:
            t->enrolLimit = v;
            break;
        case 0x9F:
            t->identifyLimit = v;
            break;
        default:
            return fail(TPL_E_FORMAT);
        }
    }
    uint32_t v;
    if (r.left >= 5 && r.p[0] == kTagRingFrozen) {
        r.p++, r.left--;
        r.u32(&v);
        t->ringFrozen = v;
    }
    if (r.left >= 5 && r.p[0] == kTagUpdateCount) {
        r.p++, r.left--;
        r.u32(&v);
        t->updateCount = v;
    }
    if (!headerSound(t)) return fail(TPL_E_FORMAT);
    const uint32_t storedCount = t->count;

    uint32_t cap = 0, enrol = 0;
    getTypeLimits(maxCapacity, t, &cap, &enrol, nullptr);
    const uint32_t K = enrol > t->enrolLimit ? enrol : t->enrolLimit;
    const uint32_t U = cap > t->capacity ? cap : t->capacity;
    if (K > kPackedKeypointsMax || U > kTemplateMaxUnits) return fail(TPL_E_FORMAT);
    if (allocTempUnits(t, K, U) != ALG_OK) return fail(TPL_E_NO_MEMORY);

    t->count = 0;
    while (r.left != 0) {
        uint8_t tag;
        r.u8(&tag);
        uint32_t rc = ALG_OK;
        Reader skip;
        switch (tag) {
        case kTagGroup:
            rc = readGroup(r, t);
            break;
        case kTagTable:
            rc = readTable(r, t);
            break;
        case kTagRelation:
            rc = readRelation(r, t);
            break;
        case kTagUnit:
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
    if (t->count != storedCount || !indexesSound(t, t->count)) return fail(TPL_E_FORMAT);

    fixupDecodedTemplate(maxCapacity, t);
    if (setB(t)) {
        closeRelationGraph(t, nullptr);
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

uint32_t templateGetPackedSize(TemplateHandle* handle)
{
    return handle == nullptr ? 0 : getPackedTemplateSize(handle->tpl);
}

uint32_t templatePack(TemplateHandle* handle, uint8_t* buffer)
{
    if (handle == nullptr || handle->tpl == nullptr || buffer == nullptr) return NV_BAD_PARAM;
    return EncodeFingerTemplate(nullptr, buffer, nullptr, handle->tpl) == ALG_OK ? NV_OK : NV_FAILED;
}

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
