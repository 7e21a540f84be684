// Feeds arbitrary bytes to the packed-template reader. The first byte chooses how: 0 the bytes
// as they are; 1 the rest as frame content with a correct length and CRC, so that the records
// themselves are reached; 2 the rest as (offset, value) patches over a sound packed template,
// re-framed, so that damage deep inside real records is reached. A template that is read must
// pack again to exactly its computed size and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/template_pack.h"
#include "algorithm/preprocess/alg_crc32.h"
#include "platform/endian.h"

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    platform::StoreLe32(b.data() + at, v);
}

void frame(std::vector<uint8_t>& b)
{
    b[0] = 0x87;
    b[5] = 0x86;
    const uint32_t L = static_cast<uint32_t>(b.size() - 10);
    put32(b, 6, L);
    put32(b, 1, L == 0 ? 0 : algCrc32(b.data() + 10, L));
}

// A sound packed template of sensor type 0 with two units, keypoints and a relation.
std::vector<uint8_t> soundTemplate()
{
    FingerTemplate* t = nullptr;
    newTemp(&t, 4, makeSensorConfig(0, 88, 108));
    for (uint32_t k = 0; k < 2; ++k) {
        FeatureUnit* u = t->units[k];
        u->cols = t->cols;
        u->rows = t->rows;
        for (AlgImage* img : {u->image1, u->image2, u->image3, u->packedMask})
            std::memset(img->data, static_cast<int>(0x5A + k), img->size);
        std::memset(u->blockMap, 0x3C, 72);
        u->keypointCount = 12;
        for (int32_t i = 0; i < 12; ++i) {
            std::memset(&u->keypoints[i], i, sizeof(KeypointRecord));
            u->keypoints[i].x = static_cast<uint16_t>(256 * (10 + i));
            u->keypoints[i].y = static_cast<uint16_t>(256 * (20 + i));
            u->keypoints[i].orientation = static_cast<int16_t>(256 * (i - 6));
        }
        u->kind0Count = 6;
        u->firstRelation = k;
        u->mainMember = 1;
    }
    t->count = 2;
    t->relationsInUse = 2;
    t->mainIndex = 0;
    t->mainValid = 1;
    t->relations[1] = {3, kIdentityAffineQ8};
    t->orderTable[0] = 0;
    t->orderTable[1] = 1;
    std::vector<uint8_t> b(getPackedTemplateSize(t));
    EncodeFingerTemplate(nullptr, b.data(), nullptr, t);
    freeTemp(&t);
    return b;
}

void check(const std::vector<uint8_t>& b)
{
    TemplateHandle* h = nullptr;
    uint32_t cap = b.size() > 11 ? b[11] % 60 : 50;
    const uint32_t rc =
        templateUnPack(b.data(), static_cast<int32_t>(b.size()), (b.size() & 1) ? &cap : nullptr, &h);
    if (rc != NV_OK) {
        if (h != nullptr) std::abort(); // a refused template is never handed out
        return;
    }
    const uint32_t size = templateGetPackedSize(h);
    std::vector<uint8_t> again(size + 64, 0xA5);
    uint8_t* end = nullptr;
    if (EncodeFingerTemplate(&end, again.data(), nullptr, h->tpl) != 0) std::abort();
    if (end != again.data() + size) std::abort(); // the writer keeps to its size
    again.resize(size);
    TemplateHandle* h2 = nullptr;
    if (templateUnPack(again.data(), static_cast<int32_t>(size), nullptr, &h2) != NV_OK) std::abort();
    templateDelete(h2);
    templateDelete(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0] % 3;
    const uint8_t* rest = data + 1;
    const size_t n = size - 1;
    std::vector<uint8_t> b;
    if (mode == 0) {
        b.assign(rest, rest + n);
        if (b.empty()) return 0;
    } else if (mode == 1) {
        b.assign(10, 0);
        b.insert(b.end(), rest, rest + n);
        frame(b);
    } else {
        static const std::vector<uint8_t> sound = soundTemplate();
        b = sound;
        size_t i = 0;
        if (n >= 2) { // the first two bytes may shorten the template
            const size_t cut = (size_t{rest[0]} | size_t{rest[1]} << 8) % (b.size() + 1);
            if (cut >= 10 && (rest[0] & 0x80) != 0) b.resize(cut);
            i = 2;
        }
        for (; i + 3 <= n; i += 3) {
            const size_t off = (size_t{rest[i]} | size_t{rest[i + 1]} << 8) % b.size();
            b[off] = rest[i + 2];
        }
        if (b.size() >= 10) frame(b);
    }
    check(b);
    return 0;
}
