// Feeds arbitrary bytes to the packed-template reader, and identifies against every template it
// reads. The first byte b chooses how, for which sensor preset and with which identification
// flags: b % 3 is the mode, (b / 3) % 5 the preset, b / 15 the security level and study mode. Mode 0 takes
// the bytes as they are; 1 the rest as frame content with a correct length and CRC, so that the records
// themselves are reached; 2 the rest as (offset, value) patches over a template enrolled in the preset,
// re-framed, so that damage deep inside real records is reached, and identification against it runs through
// the matcher's rules. A template that is read must pack again to exactly its computed size and read back;
// identification (and the study of a template it matched) must leave a template that packs and reads back.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/template_pack.h"
#include "algorithm/preprocess/alg_crc32.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "platform/endian.h"
#include "sim/sim_image.h"

namespace {

struct Preset {
    int32_t index;
    uint32_t cols, rows;
};

// The main matcher's presets and one of the second rule set.
constexpr Preset kPresets[] = {{0, 108, 88}, {1, 176, 64}, {3, 132, 112}, {8, 96, 96}, {10, 80, 64}};
constexpr size_t kPresetCount = std::size(kPresets);

// What each preset identifies with: the probe and the sound template enrolled from the same
// synthetic print, so that the probe matches it.
struct Fixture {
    std::vector<uint8_t> probe;
    AlgImageData record{};
    std::vector<uint8_t> sound;
};

void frame(std::vector<uint8_t>& b)
{
    b[0] = 0x87;
    b[5] = 0x86;
    const uint32_t L = static_cast<uint32_t>(b.size() - 10);
    platform::StoreLe32(b.data() + 6, L);
    platform::StoreLe32(b.data() + 1, L == 0 ? 0 : algCrc32(b.data() + 10, L));
}

// The window (cols x rows) at (x0, y0) of the print, its quartiles stretched over 0-255 as the
// preprocessing hands images over.
std::vector<uint8_t> window(const diro::sim::SimGreyImage& g, int x0, int y0, const Preset& p)
{
    std::vector<uint8_t> w(size_t{p.cols} * p.rows);
    for (uint32_t y = 0; y < p.rows; ++y)
        for (uint32_t x = 0; x < p.cols; ++x)
            w[size_t{y} * p.cols + x] = g.pixels[size_t(y0 + static_cast<int>(y)) * g.width + x0 + x];
    std::vector<uint8_t> s(w);
    std::sort(s.begin(), s.end());
    const int lo = s[s.size() / 4], hi = s[s.size() * 3 / 4];
    if (hi > lo)
        for (auto& v : w)
            v = static_cast<uint8_t>(std::clamp((v - lo) * 255 / (hi - lo), 0, 255));
    return w;
}

AlgImageData imageRecord(std::vector<uint8_t>& px, const Preset& p)
{
    AlgImageData d = {};
    d.data = px.data();
    d.cols = static_cast<int16_t>(p.cols);
    d.rows = static_cast<int16_t>(p.rows);
    d.bits = 8;
    d.channels = 1;
    d.frame_count = 1;
    d.length = static_cast<uint32_t>(px.size());
    QualityResult q = {};
    getQuality(&d, &q);
    return d;
}

Fixture makeFixture(const Preset& p)
{
    static const diro::sim::SimGreyImage print = diro::sim::SimImageSynthetic(320, 320);
    Fixture f;
    ppp_param_init(p.index);
    uint32_t capacity = 50;
    EnrolSession* s = enrolStartEx(&capacity);
    // Eight windows 20 to 30 pixels apart around the print's centre.
    constexpr int kOffsets[8][2] = {{-12, 0},   {10, 0}, {-12, 20}, {10, 22},
                                    {-30, -10}, {32, 8}, {-8, -22}, {-28, 18}};
    const int cx = 160 - static_cast<int>(p.cols) / 2, cy = 160 - static_cast<int>(p.rows) / 2;
    for (const auto& o : kOffsets) {
        std::vector<uint8_t> w = window(print, cx + o[0], cy + o[1], p);
        AlgImageData d = imageRecord(w, p);
        QualityResult q = {};
        enrolAddImage(s, &d, nullptr, nullptr, &q);
    }
    TemplateHandle* h = nullptr;
    if (enrolGetTemplate(s, &h) == NV_OK && h != nullptr) {
        f.sound.resize(templateGetPackedSize(h));
        if (templatePack(h, f.sound.data()) != NV_OK) f.sound.clear();
    }
    enrolFinish(s);
    if (f.sound.size() < 10) std::abort(); // the fixture itself must hold
    f.probe = window(print, cx - 20, cy - 15, p);
    f.record = imageRecord(f.probe, p);
    return f;
}

const Fixture& fixture(size_t preset)
{
    static std::array<Fixture, kPresetCount> fixtures;
    static std::array<bool, kPresetCount> made{};
    if (!made[preset]) {
        fixtures[preset] = makeFixture(kPresets[preset]);
        made[preset] = true;
    }
    return fixtures[preset];
}

// The template packs to exactly its computed size and reads back.
void checkRepack(TemplateHandle* h)
{
    const uint32_t size = templateGetPackedSize(h);
    std::vector<uint8_t> again(size + 64, 0xA5);
    uint8_t* end = nullptr;
    if (EncodeFingerTemplate(&end, again.data(), nullptr, h->tpl) != 0) std::abort();
    if (end != again.data() + size) std::abort(); // the writer keeps to its size
    again.resize(size);
    TemplateHandle* h2 = nullptr;
    if (templateUnPack(again.data(), static_cast<int32_t>(size), nullptr, &h2) != NV_OK) std::abort();
    templateDelete(h2);
}

void check(const std::vector<uint8_t>& b, size_t preset, uint8_t flags)
{
    TemplateHandle* h = nullptr;
    uint32_t cap = b.size() > 11 ? b[11] % 60 : 50;
    const uint32_t rc =
        templateUnPack(b.data(), static_cast<int32_t>(b.size()), (b.size() & 1) ? &cap : nullptr, &h);
    if (rc != NV_OK) {
        if (h != nullptr) std::abort(); // a refused template is never handed out
        return;
    }
    checkRepack(h);

    const Fixture& f = fixture(preset);
    ppp_param_init(kPresets[preset].index);
    AlgImageData probe = f.record;
    int32_t index = -2, score = 0;
    QualityResult q = {};
    const uint32_t securityLevel = flags & 3, studyMode = (flags >> 2) & 1;
    if (identifyImage(&probe, nullptr, &h, 1, &index, &score, &q, securityLevel,
                      static_cast<uint8_t>(studyMode), nullptr) == NV_OK &&
        index == 0) {
        uint32_t updated = 0;
        templateStudy(&updated);
    }
    checkRepack(h);
    templateDelete(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0] % 3;
    const size_t preset = (data[0] / 3) % kPresetCount;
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
        b = fixture(preset).sound;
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
    check(b, preset, static_cast<uint8_t>(data[0] / 15));
    return 0;
}
