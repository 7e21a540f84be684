// Diagnostics and the liveness classifier.
#include "algorithm/preprocess/liveness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "algorithm/preprocess/alg_crc32.h"
#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/fixed_math.h"
#include "algorithm/preprocess/image_filter.h"
#include "algorithm/preprocess/sensor_traits.h"
#include "platform/endian.h"

namespace {

// Scores a frame for liveness from integer weights read from a model file, and fills a record of
// diagnostic measures beside it. The file named by an environment setting is parsed once into a
// shared store, and callers see it through a view of raw pointers that stay null for absent
// tables. The classifier compares the frame with the calibration base to build a pixel mask,
// collects texture histograms of the normalised plane under that mask, and weighs them with one of
// two models. Absent weights do not stop it: it then answers only where the histograms are empty.
struct ModelStore {
    bool loaded = false;
    // Its pointers lead into the vectors below, so the view must be reset whenever they change,
    // and a table pointer copied from it must not be used after a reload.
    LivenessModel view{};
    std::vector<int32_t> model1[3];
    std::vector<int32_t> model2Lbp[kLivenessBands];
    std::vector<int32_t> model2Code[kLivenessBands];
    std::vector<int32_t> filters;
};
ModelStore gModel;

// The cap also keeps the length passed to algCrc32 within 32 bits.
constexpr uint32_t kModelMaxBytes = 1u << 20;

// The section's destination and its value count; null for an unknown id.
std::vector<int32_t>* sectionTarget(ModelStore& m, uint32_t id, uint32_t* count)
{
    // Section model1 + t holds the first model of sensor type t.
    if (const int32_t slot = SensorTraitsOf(id - kLivenessSectionModel1).livenessModel1Slot; slot >= 0) {
        *count = kLbpBins;
        return &m.model1[slot];
    }
    if (id >= kLivenessSectionModel2Lbp && id < kLivenessSectionModel2Lbp + kLivenessBands) {
        *count = kLbpBins;
        return &m.model2Lbp[id - kLivenessSectionModel2Lbp];
    }
    if (id >= kLivenessSectionModel2Code && id < kLivenessSectionModel2Code + kLivenessBands) {
        *count = kFilterCodeBins;
        return &m.model2Code[id - kLivenessSectionModel2Code];
    }
    if (id == kLivenessSectionFilters) {
        *count = kLivenessFilterCoeffs;
        return &m.filters;
    }
    return nullptr;
}

void clearStore(ModelStore& m)
{
    for (auto& v : m.model1)
        v.clear();
    for (auto& v : m.model2Lbp)
        v.clear();
    for (auto& v : m.model2Code)
        v.clear();
    m.filters.clear();
    m.view = LivenessModel{};
}

// Reads a little-endian layout: four magic bytes, version, section count, then for each section an
// id, a value count and the values, and last a CRC over all that precedes it. A failure can leave
// some tables filled, so the caller has to clear the store.
bool parseModel(ModelStore& m, const std::vector<uint8_t>& f)
{
    // Twelve header bytes and four of checksum are the least a file can have. One of exactly 16
    // bytes with no sections is accepted and leaves every table absent.
    if (f.size() < 16 || std::memcmp(f.data(), "LVMD", 4) != 0) return false;
    const size_t body = f.size() - 4;
    if (algCrc32(f.data(), static_cast<uint32_t>(body)) != platform::LoadLe32(f.data() + body)) return false;
    if (platform::LoadLe32(f.data() + 4) != kLivenessModelVersion) return false;
    const uint32_t sections = platform::LoadLe32(f.data() + 8);
    size_t pos = 12;
    for (uint32_t s = 0; s < sections; ++s) {
        // pos never passes body, so the unsigned difference cannot wrap.
        if (body - pos < 8) return false;
        const uint32_t id = platform::LoadLe32(f.data() + pos);
        const uint32_t count = platform::LoadLe32(f.data() + pos + 4);
        pos += 8;
        uint32_t want = 0;
        std::vector<int32_t>* dst = sectionTarget(m, id, &want);
        // A non-empty target means the section came twice. Dividing the remaining bytes by 4,
        // rather than multiplying count, avoids overflow on a huge count.
        if (dst == nullptr || !dst->empty() || count != want || (body - pos) / 4 < count) return false;
        dst->resize(count);
        for (uint32_t i = 0; i < count; ++i, pos += 4)
            (*dst)[i] = static_cast<int32_t>(platform::LoadLe32(f.data() + pos));
    }
    // Bytes left over between the last section and the checksum make the file invalid.
    return pos == body;
}

bool loadModelFile(ModelStore& m, const char* path)
{
    // Closed on every way out, also when growing the buffer throws.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> fp(std::fopen(path, "rb"), std::fclose);
    if (fp == nullptr) return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t got;
    bool tooBig = false;
    while ((got = std::fread(chunk, 1, sizeof(chunk), fp.get())) > 0) {
        // Tested before the insert, so the buffer never grows past the cap. A file of exactly
        // kModelMaxBytes is still accepted.
        if (bytes.size() + got > kModelMaxBytes) {
            tooBig = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // The error state has to be read before reset closes the stream. A read error would otherwise
    // look like an ordinary end of file.
    const bool readError = std::ferror(fp.get()) != 0;
    fp.reset();
    if (tooBig || readError || !parseModel(m, bytes)) {
        clearStore(m);
        return false;
    }
    // An empty vector may return a non-null data pointer, so absence is turned into null here; the
    // scoring code tests for null. The pointers are taken after parsing, when the vectors no
    // longer grow.
    auto ptr = [](const std::vector<int32_t>& v) { return v.empty() ? nullptr : v.data(); };
    for (uint32_t i = 0; i < 3; ++i)
        m.view.model1[i] = ptr(m.model1[i]);
    for (uint32_t b = 0; b < kLivenessBands; ++b) {
        m.view.model2Lbp[b] = ptr(m.model2Lbp[b]);
        m.view.model2Code[b] = ptr(m.model2Code[b]);
    }
    m.view.filters = ptr(m.filters);
    return true;
}

uint32_t loadFromSetting()
{
    clearStore(gModel);
    // Set before the attempt, so a missing or bad file is not read again on each call. clearStore
    // leaves this flag alone, and only a reload tries again.
    gModel.loaded = true;
    const char* path = std::getenv(kLivenessModelEnv);
    // No setting is a normal state, not an error: the store stays empty and the result is ALG_OK.
    if (path == nullptr || *path == '\0') return ALG_OK;
    try {
        if (loadModelFile(gModel, path)) return ALG_OK;
    } catch (const std::bad_alloc&) {
    }
    // Reached when the load failed or threw. After a throw some tables may be filled, and they
    // must not stay behind.
    clearStore(gModel);
    return ALG_E_FAILED;
}

} // namespace

// The address returned is that of the static view and stays the same, but a reload changes what
// the view points to.
const LivenessModel* preprocess_liveness_model()
{
    if (!gModel.loaded) loadFromSetting();
    return &gModel.view;
}

uint32_t preprocess_liveness_model_reload()
{
    return loadFromSetting();
}

void preprocess_spread_mask(const uint8_t* foreground, uint8_t* out, uint32_t rows, uint32_t cols)
{
    const size_t n = static_cast<size_t>(rows) * cols;
    AlgScratch<uint16_t> p(n, kAlgUninitialised);
    for (size_t i = 0; p && i < n; ++i)
        p[i] = static_cast<uint16_t>(foreground[i] * 255);
    // The blur works in place on the mask scaled by 255. Should it fail, the foreground is passed
    // on as it is; the scores only test for non-zero, so either scale serves them.
    if (!p || !gaussianBlurPlane16(p.get(), p.get(), cols, rows, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 8, 0, 0)) {
        std::memcpy(out, foreground, n);
        return;
    }
    // With a foreground of 0 and 1, a pixel needs 250 of 255, about 98 % of the blur weight, on
    // foreground. Pixels near the mask's edge therefore tend to drop out, despite the name.
    for (size_t i = 0; i < n; ++i)
        out[i] = p[i] >= 250 ? 255 : 0;
}

// Per column of a row: in counts the pixels inside K, mx keeps the largest N of them.
DIRO_VECTOR_CLONES
static void maskedColumnMax(const uint8_t* __restrict k, const uint16_t* __restrict n, uint32_t width,
                            uint16_t* __restrict mx, uint16_t* __restrict in)
{
    for (size_t c = 0; c < width; ++c) {
        // Becomes 0xFFFF inside K and 0 outside, so the same value selects the pixel and, through
        // its lowest bit, counts it.
        const auto inside = static_cast<uint16_t>(-static_cast<int32_t>(k[c] != 0));
        in[c] = static_cast<uint16_t>(in[c] + (inside & 1));
        mx[c] = std::max<uint16_t>(mx[c], n[c] & inside);
    }
}

// Returns the median of the window maxima, or 0 when fewer than two windows qualify.
uint32_t preprocess_window_score(const uint8_t* K, const uint16_t* N, uint32_t rows, uint32_t cols)
{
    if (rows <= 12 || cols <= 12) return 0;
    // Rounds (cols - 12) / 6 up: 64 columns give 57 / 6 = 9 windows, thus 10 blocks and a width of
    // 60. The width stays below cols for any size, so the block rows never read past a row's end.
    // A window that would end exactly at the last column is left out, as 18 columns give just one.
    const uint32_t across = (cols - 12 + 5) / 6, down = (rows - 12 + 5) / 6;
    // The 12 x 12 windows, 6 apart, are 2 x 2 blocks of 6 x 6 pixels: the pixels inside K and
    // their largest N (0 for the ones outside, which count neither way) are taken per block once.
    const uint32_t blocksAcross = across + 1, blocksDown = down + 1, width = 6 * blocksAcross;
    AlgScratch<uint16_t> maxima(static_cast<size_t>(across) * down, kAlgUninitialised),
        blockMax(static_cast<size_t>(blocksAcross) * blocksDown, kAlgUninitialised),
        blockIn(static_cast<size_t>(blocksAcross) * blocksDown, kAlgUninitialised),
        columnMax(width, kAlgUninitialised), columnIn(width, kAlgUninitialised);
    if (!maxima || !blockMax || !blockIn || !columnMax || !columnIn) return 0;
    uint16_t *cm = columnMax.get(), *ci = columnIn.get();
    for (uint32_t b = 0; b < blocksDown; ++b) {
        std::fill(cm, cm + width, uint16_t{0});
        std::fill(ci, ci + width, uint16_t{0});
        for (uint32_t r = 6 * b; r < 6 * b + 6; ++r)
            maskedColumnMax(K + static_cast<size_t>(r) * cols, N + static_cast<size_t>(r) * cols, width, cm,
                            ci);
        for (uint32_t a = 0; a < blocksAcross; ++a) {
            uint16_t mx = 0, in = 0;
            for (uint32_t c = 6 * a; c < 6 * a + 6; ++c) {
                mx = std::max(mx, cm[c]);
                in = static_cast<uint16_t>(in + ci[c]);
            }
            blockMax[b * blocksAcross + a] = mx;
            blockIn[b * blocksAcross + a] = in;
        }
    }
    uint32_t count = 0;
    for (uint32_t t = 0; t < down; ++t) {
        for (uint32_t l = 0; l < across; ++l) {
            // i is the window's upper left block and j the one below it; with their right
            // neighbours they make up the 12 x 12 pixels.
            const size_t i = static_cast<size_t>(t) * blocksAcross + l, j = i + blocksAcross;
            const uint32_t inK = blockIn[i] + blockIn[i + 1] + blockIn[j] + blockIn[j + 1];
            const uint16_t mx =
                std::max(std::max(blockMax[i], blockMax[i + 1]), std::max(blockMax[j], blockMax[j + 1]));
            // More than 108 of the 144 pixels, over three quarters, must lie inside K. Accepted
            // maxima are packed at the front for the median.
            if (inK > 108) maxima[count++] = mx;
        }
    }
    if (count < 2) return 0;
    return medianU16(maxima.get(), count);
}

// Over pixels 7 .. cols - 8 of a row inside K: the sum of |N - mean of its 11 x 11 box|, the
// means from the integral rows above (top) and below (bottom) the boxes; *count the pixels.
DIRO_VECTOR_CLONES
static uint64_t boxDeviationRow(const uint32_t* __restrict top, const uint32_t* __restrict bottom,
                                const uint16_t* __restrict N, const uint8_t* __restrict K, uint32_t cols,
                                uint32_t* count)
{
    // A row's sum of at most cols differences of 16-bit values fits 32 bits.
    uint32_t sum = 0, n = 0;
    for (size_t c = 7; c + 7 < cols; ++c) {
        // The box covers columns c - 5 to c + 5. The sums are unsigned, so even if the integral
        // image wraps, the difference is right, because a box of 121 16-bit values fits 32 bits.
        const uint32_t box = bottom[c + 6] - top[c + 6] - bottom[c - 5] + top[c - 5];
        // Rounded to nearest: a box sum of 12160 gives 100, and 12161 gives 101.
        const uint32_t mean = (box + 121 / 2) / 121;
        // Z - 8192 = N - mean, taken in 32 bits; pixels outside K count neither way.
        const uint32_t in = K[c] != 0;
        const uint32_t d =
            static_cast<uint32_t>(std::abs(static_cast<int32_t>(N[c]) - static_cast<int32_t>(mean)));
        sum += d & (0u - in);
        n += in;
    }
    *count = n;
    return sum;
}

// Row r + 1 of the integral image (W = cols + 1 entries a row) from row r and the values.
static void integralRow(const uint16_t* __restrict N, uint32_t cols, const uint32_t* __restrict above,
                        uint32_t* __restrict row)
{
    uint32_t rowSum = 0;
    row[0] = 0;
    for (size_t c = 0; c < cols; ++c) {
        rowSum += N[c];
        row[c + 1] = above[c + 1] + rowSum;
    }
}

// Averages how far the pixels inside K lie from the mean of their surroundings, leaving out a
// margin of 7 pixels. The integral image makes each mean cost four reads.
uint32_t preprocess_box_detrend_deviation(const uint8_t* K, const uint16_t* N, uint32_t rows, uint32_t cols)
{
    if (rows <= 14 || cols <= 14) return 0;
    const size_t W = cols + 1;
    AlgScratch<uint32_t> I(W * (rows + 1), kAlgUninitialised);
    if (!I) return 0;
    // The buffer starts uninitialised, and integralRow builds each row from the one above, so the
    // first row must be zeroed by hand.
    std::fill(I.get(), I.get() + W, 0u);
    for (uint32_t r = 0; r < rows; ++r)
        integralRow(N + static_cast<size_t>(r) * cols, cols, I.get() + r * W, I.get() + (r + 1) * W);
    uint64_t sum = 0, count = 0;
    for (uint32_t r = 7; r < rows - 7; ++r) {
        // The 11 x 11 boxes lie inside the frame here.
        const size_t o = static_cast<size_t>(r) * cols;
        uint32_t rowCount = 0;
        sum += boxDeviationRow(I.get() + (r - 5) * W, I.get() + (r + 6) * W, N + o, K + o, cols, &rowCount);
        count += rowCount;
    }
    return count == 0 ? 0 : static_cast<uint32_t>((sum + count / 2) / count);
}

namespace {

// The least and the largest N of the width pixels of a row inside K.
DIRO_VECTOR_CLONES
void maskedRowRange(const uint16_t* __restrict N, const uint8_t* __restrict K, uint32_t width, int32_t* lo,
                    int32_t* hi)
{
    int32_t l = *lo, h = *hi;
    for (uint32_t c = 0; c < width; ++c) {
        // Selected by bit masks: a conditional expression stays a branch.
        const int32_t v = N[c], in = K[c] != 0 ? -1 : 0;
        // A pixel outside K offers 4096 to the minimum and 0 to the maximum, the caller's start
        // values, so it changes neither.
        l = std::min(l, (v & in) | (4096 & ~in));
        h = std::max(h, v & in);
    }
    *lo = l;
    *hi = h;
}

// Over the width bins of a row inside K, each clamped to 0 .. 63: *above gains bin - 31 for the
// bins from 32 on, *below 32 - bin for the others.
DIRO_VECTOR_CLONES
void maskedBinWeights(const int32_t* __restrict bin, const uint8_t* __restrict K, uint32_t width,
                      uint64_t* above, uint64_t* below)
{
    uint32_t a = 0, b = 0;
    for (uint32_t c = 0; c < width; ++c) {
        // The weights mirror each other around the middle: bin 32 adds 1 above and bin 63 adds 32,
        // while bin 31 adds 1 below and bin 0 adds 32.
        const int32_t v = std::clamp(bin[c], 0, 63);
        const int32_t in = K[c] != 0 ? -1 : 0;
        a += static_cast<uint32_t>(std::max(v - 31, 0) & in);
        b += static_cast<uint32_t>(std::max(32 - v, 0) & in);
    }
    *above += a;
    *below += b;
}

} // namespace

// Gives the weight of the upper half of the value range as a percentage of both halves: A 30 and B
// 10 give 75. A margin of 4 pixels is ignored.
uint32_t preprocess_percent_score(const uint16_t* N, const uint8_t* K, uint32_t rows, uint32_t cols)
{
    if (rows <= 8 || cols <= 8) return 0;
    const uint32_t width = cols - 8;
    int32_t lo = 4096, hi = 0;
    for (uint32_t r = 4; r < rows - 4; ++r) {
        const size_t o = static_cast<size_t>(r) * cols + 4;
        maskedRowRange(N + o, K + o, width, &lo, &hi);
    }
    // Levels under 100 do not widen the range; such pixels get a negative or zero quotient and
    // land in bin 0.
    if (lo <= 100) lo = 100;
    // At least 1, since equal extremes, or a K with no pixels, where lo stays 4096 and hi 0, would
    // give a divisor of zero or less.
    const int32_t span = std::max(hi - lo, 1);
    // The score weighs a 64-bin histogram of the pixels inside K: A sums hist[b] (b - 31) over
    // the upper 32 bins, B hist[b] (32 - b) over the lower ones. Both are sums over the pixels
    // of their bin's weight, taken row by row without the histogram.
    AlgScratch<int32_t> num(width, kAlgUninitialised), den(width, kAlgUninitialised),
        bin(width, kAlgUninitialised);
    if (!num || !den || !bin) return 0;
    std::fill(den.get(), den.get() + width, span);
    uint64_t A = 0, B = 0;
    for (uint32_t r = 4; r < rows - 4; ++r) {
        const size_t o = static_cast<size_t>(r) * cols + 4;
        // With lo 200 and hi 840, a value of 520 gives 320 * 64 / 640 = 32. The largest value
        // gives 64, one past the last bin, which the clamp in maskedBinWeights brings back to 63.
        for (uint32_t c = 0; c < width; ++c)
            num[c] = (static_cast<int32_t>(N[o + c]) - lo) * 64;
        divTruncExactRows(num.get(), den.get(), bin.get(), width);
        maskedBinWeights(bin.get(), K + o, width, &A, &B);
    }
    // With no pixel counted, A and B are both 0 and the divisor of 1 makes the score 0.
    return static_cast<uint32_t>(A * 100 / std::max<uint64_t>(A + B, 1));
}

void preprocess_diagnostics(const CalibParam* calib, const uint16_t* frame, uint32_t sensorConfig,
                            const uint8_t* foreground, uint32_t modeWord, LivenessInfo* info)
{
    if (info == nullptr || info->enable == 0 || calib == nullptr || frame == nullptr || foreground == nullptr)
        return;
    // Both sizes are 9-bit fields, the rows in bits 14 to 22 and the columns in bits 23 to 31, so
    // neither exceeds 511.
    const uint32_t rows = (sensorConfig >> 14) & 0x1FF, cols = sensorConfig >> 23;
    const size_t n = static_cast<size_t>(rows) * cols;
    if (n == 0 || n > kAlgMaxPixels) return;
    AlgScratch<uint8_t> K(n, kAlgUninitialised);
    if (!K) return;
    // Worked out on a copy: when memory runs out on the way the record stays as it was (the
    // library's callers are C code, so nothing may be thrown out to them).
    LivenessInfo out = *info;
    try {
        preprocess_spread_mask(foreground, K.get(), rows, cols);
        const uint16_t* N = calib->normalised;
        out.windowScore = preprocess_window_score(K.get(), N, rows, cols);
        out.deviationScore = 3 * preprocess_box_detrend_deviation(K.get(), N, rows, cols);
        out.modeWord = modeWord;
        out.percentScore = preprocess_percent_score(N, K.get(), rows, cols);
        out.decision = preprocess_classifier_score(frame, calib, sensorConfig);
    } catch (const std::bad_alloc&) {
        return;
    }
    *info = out;
}

// Derives how far a pixel must differ between R and B to count in the classifier's mask. Sensors
// with a split threshold, non-floating ones and floating ones each take their own path. The result
// can be negative in the first and travels through the unsigned return, so the caller has to cast
// it back.
uint32_t preprocess_liveness_threshold(const uint16_t* R, const uint16_t* B, uint32_t rows, uint32_t cols,
                                       uint32_t isFloating, uint32_t isCoating, uint32_t type)
{
    const size_t n = static_cast<size_t>(rows) * cols;
    const SensorTraits& traits = SensorTraitsOf(type);
    if (traits.livenessSplitThreshold != 0) {
        const int32_t t0 = traits.livenessSplitThreshold;
        // Pixels are split at t0 and the threshold moves by a quarter of the distance between the
        // group means: with t0 300 and means of 500 and 100 it becomes 300 - 400 / 4 = 200.
        int64_t sh = 0, sl = 0, nh = 0, nl = 0;
        for (size_t i = 0; i < n; ++i) {
            const int32_t d = static_cast<int32_t>(B[i]) - R[i];
            if (d > t0) {
                sh += d;
                ++nh;
            } else {
                sl += d;
                ++nl;
            }
        }
        // No pixel above the split returns 0, which the classifier takes as keeping nothing for
        // these sensors.
        if (nh == 0) return 0;
        const int64_t mh = sh / nh, ml = nl ? sl / nl : 0;
        return static_cast<uint32_t>(t0 - (mh - ml) / 4);
    }
    if (!isFloating) {
        int64_t s = 0, k = 0;
        for (size_t i = 0; i < n; ++i) {
            const int32_t d = static_cast<int32_t>(R[i]) - B[i];
            if (d > 50) {
                s += d;
                ++k;
            }
        }
        // A fifth of the mean difference: a mean of 400 gives 80. Here 0 does not empty the mask,
        // as it does for split sensors: the classifier then keeps pixels whose R is not below B.
        return k == 0 ? 0 : static_cast<uint32_t>(s / k / 5);
    }
    const int32_t t0 =
        isCoating ? traits.livenessBaseThreshold.coated : traits.livenessBaseThreshold.uncoated;
    int64_t s = 0, k = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t d = static_cast<int32_t>(B[i]) - R[i];
        if (d > t0) {
            s += d;
            ++k;
        }
    }
    if (k == 0) return static_cast<uint32_t>(t0);
    const int64_t m = s / k;
    const Share& share = traits.uncoatedThresholdShare;
    int64_t thr = isCoating ? m / 5 : m * share.num / share.den;
    // Ten rows' worth of pixels or fewer is thin evidence, so the base threshold then acts as a
    // floor. In a coated case with 64 columns, a mean of 600 gives 120, raised to t0 if that is
    // larger and at most 640 pixels counted.
    if (k <= 10 * static_cast<int64_t>(cols)) thr = std::max<int64_t>(thr, t0);
    return static_cast<uint32_t>(thr);
}

namespace {

// Lies outside the 4-bit codes 0 to 15, so a single bit test tells a missing code from a real one.
constexpr uint8_t kLbpInvalid = 0x80;

// Per pixel its 4-bit code at radius q, or kLbpInvalid where the pixel or a neighbour lies
// outside the mask (and outside the part of the plane that has codes). False when the plane is
// too small for codes or out of memory.
bool lbpCodes(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols, uint32_t q, uint8_t* cv)
{
    const size_t n = static_cast<size_t>(rows) * cols;
    if (rows <= 2 * q || cols <= 2 * q) return false;
    // The loop fills only the inner part, so the border of width q must be marked invalid
    // beforehand.
    std::memset(cv, kLbpInvalid, n);
    const size_t C = cols;
    for (uint32_t r = q; r < rows - q; ++r) {
        const size_t o = r * C;
        const uint16_t *p = P + o, *e = p + q, *nn = p - q * C, *w = p - q, *s = p + q * C;
        const uint8_t *l = L + o, *le = l + q, *ln = l - q * C, *lw = l - q, *ls = l + q * C;
        uint8_t* out = cv + o;
        for (uint32_t c = q; c < cols - q; ++c) {
            // Bits 0 to 3 stand for the right, upper, left and lower neighbour being strictly
            // larger. A centre of 100 with neighbours 120, 90, 100 and 101 in that order gives 1 +
            // 8 = 9; equal values leave the bit clear.
            const uint8_t v = static_cast<uint8_t>((e[c] > p[c]) | (nn[c] > p[c]) << 1 | (w[c] > p[c]) << 2 |
                                                   (s[c] > p[c]) << 3);
            const bool ok = (l[c] != 0) & (le[c] != 0) & (ln[c] != 0) & (lw[c] != 0) & (ls[c] != 0);
            out[c] = ok ? v : kLbpInvalid;
        }
    }
    return true;
}

// Calls pair(k, a, b) for every valid pair of codes at the four displacements of d; stops at
// the first call that returns false.
template <typename Pair> void lbpPairs(const uint8_t* cv, uint32_t rows, uint32_t cols, uint32_t d, Pair pair)
{
    if (rows <= 2 * d || cols <= 2 * d) return;
    const int64_t D = d, CC = cols;
    // Right, upper right, up and upper left: half of the eight directions, because the opposite
    // half would meet the same pairs from their other end. The margin of d keeps each of them
    // inside the plane.
    const int64_t disp[4] = {D, -D * CC + D, -D * CC, -D * CC - D};
    for (uint32_t r = d; r < rows - d; ++r) {
        for (uint32_t c = d; c < cols - d; ++c) {
            const int64_t i = static_cast<int64_t>(r) * CC + c;
            const uint32_t a = cv[i];
            if (a & kLbpInvalid) continue;
            for (uint32_t k = 0; k < 4; ++k) {
                const uint32_t b = cv[i + disp[k]];
                if (!(b & kLbpInvalid) && !pair(c, k, a, b)) return;
            }
        }
    }
}

constexpr uint32_t kLbpScales[3][2] = {{1, 2}, {2, 4}, {4, 8}}; // radius, displacement

} // namespace

void preprocess_lbp_histogram(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols, uint32_t q,
                              uint32_t d, uint32_t* bins)
{
    // Cleared before the early return, so a plane too small for codes gives an empty histogram
    // instead of old contents.
    std::memset(bins, 0, 1024 * sizeof(uint32_t));
    AlgScratch<uint8_t> codes(static_cast<size_t>(rows) * cols, kAlgUninitialised);
    if (!codes || !lbpCodes(P, L, rows, cols, q, codes.get())) return;
    // Two histograms for alternate columns, so that runs of equal codes do not wait on each other.
    uint32_t twin[1024] = {};
    lbpPairs(codes.get(), rows, cols, d, [&](uint32_t c, uint32_t k, uint32_t a, uint32_t b) {
        // The 1024 bins are four directions of 16 x 16 code pairs: direction 2 with codes 9 and 3
        // counts in 2 * 256 + 9 * 16 + 3 = 659.
        ++((c & 1) ? twin : bins)[256 * k + 16 * a + b];
        return true;
    });
    for (uint32_t k = 0; k < 1024; ++k)
        bins[k] += twin[k];
}

// bins must hold 3 * 1024 counts, one block after the other in the order of kLbpScales.
void preprocess_lbp_histograms(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols,
                               uint32_t* bins)
{
    for (uint32_t s = 0; s < 3; ++s)
        preprocess_lbp_histogram(P, L, rows, cols, kLbpScales[s][0], kLbpScales[s][1], bins + 1024 * s);
}

// Answers whether the histograms would hold any count without building them: the callback returns
// false on its first pair, which ends the scan, and the scale loop stops with it.
bool preprocess_lbp_any(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols)
{
    AlgScratch<uint8_t> codes(static_cast<size_t>(rows) * cols, kAlgUninitialised);
    if (!codes) return false;
    bool any = false;
    for (uint32_t s = 0; s < 3 && !any; ++s)
        if (lbpCodes(P, L, rows, cols, kLbpScales[s][0], codes.get()))
            lbpPairs(codes.get(), rows, cols, kLbpScales[s][1], [&](uint32_t, uint32_t, uint32_t, uint32_t) {
                any = true;
                return false;
            });
    return any;
}

// Integral image of the non-zero mask pixels, (rows + 1) x (cols + 1).
static std::vector<uint32_t> maskIntegral(const uint8_t* L, uint32_t rows, uint32_t cols)
{
    const size_t W = cols + 1;
    std::vector<uint32_t> I(W * (rows + 1), 0);
    for (uint32_t r = 0; r < rows; ++r) {
        uint32_t s = 0;
        for (uint32_t c = 0; c < cols; ++c) {
            s += L[static_cast<size_t>(r) * cols + c] != 0;
            I[(r + 1) * W + c + 1] = I[r * W + c + 1] + s;
        }
    }
    return I;
}

// Averages the spread between largest and smallest value over the 11 x 11 windows that lie wholly
// inside the mask. The mean is truncated, and 0 is returned when no window qualifies.
uint32_t preprocess_local_range(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols)
{
    if (rows <= 10 || cols <= 10) return 0;
    const std::vector<uint32_t> I = maskIntegral(L, rows, cols);
    const size_t W = cols + 1;
    uint64_t sum = 0, count = 0;
    for (uint32_t r = 5; r < rows - 5; ++r) {
        for (uint32_t c = 5; c < cols - 5; ++c) {
            const uint32_t r0 = r - 5, r1 = r + 6, c0 = c - 5, c1 = c + 6;
            // The integral image gives the number of mask pixels in the window. Anything under 121
            // is rejected before the costly scan of the values.
            if (I[r1 * W + c1] - I[r0 * W + c1] - I[r1 * W + c0] + I[r0 * W + c0] != 121) continue;
            uint16_t lo = 0xFFFF, hi = 0;
            for (uint32_t y = r0; y < r1; ++y)
                for (uint32_t x = c0; x < c1; ++x) {
                    const uint16_t v = P[static_cast<size_t>(y) * cols + x];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            sum += static_cast<uint32_t>(hi - lo);
            ++count;
        }
    }
    return count == 0 ? 0 : static_cast<uint32_t>(sum / count);
}

// Source index of padded index p (5 before the first element), wrapping around n.
static uint32_t wrapIndex(uint32_t p, uint32_t n)
{
    // The remainder of a negative number is negative or zero in C++, hence the correction. For n
    // 100, index 0 maps to -5 and so to 95, index 5 to 0, and index 105 back to 0.
    const int64_t v = (static_cast<int64_t>(p) - 5) % static_cast<int64_t>(n);
    return static_cast<uint32_t>(v < 0 ? v + n : v);
}

// Each pixel whose whole 11 x 11 window is in the mask gets a code with one bit per filter, set
// when the response is positive. The codes are counted in bins. Padding gives edge pixels a full
// window as well, with the opposite edge supplying both values and mask.
bool preprocess_filter_code_histogram(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols,
                                      const int32_t* filters, uint32_t* bins)
{
    const uint32_t pr = rows + 10, pc = cols + 10;
    const size_t pn = static_cast<size_t>(pr) * pc;
    std::vector<uint16_t> pp(pn);
    std::vector<uint8_t> pl(pn);
    // Wrap-around padding of 5 on every side, for the plane and the mask alike.
    for (uint32_t y = 0; y < pr; ++y) {
        const uint32_t sy = wrapIndex(y, rows);
        for (uint32_t x = 0; x < pc; ++x) {
            const uint32_t sx = wrapIndex(x, cols);
            pp[static_cast<size_t>(y) * pc + x] = P[static_cast<size_t>(sy) * cols + sx];
            pl[static_cast<size_t>(y) * pc + x] = L[static_cast<size_t>(sy) * cols + sx] != 0;
        }
    }
    const std::vector<uint32_t> I = maskIntegral(pl.data(), pr, pc);
    const size_t W = pc + 1;
    auto windowFull = [&](uint32_t y, uint32_t x) { // (y, x) in padded coordinates
        const uint32_t r0 = y - 5, r1 = y + 6, c0 = x - 5, c1 = x + 6;
        return I[r1 * W + c1] - I[r0 * W + c1] - I[r1 * W + c0] + I[r0 * W + c0] == 121;
    };
    // Without filters the histogram is known only if no pixel would need a code. In that case it
    // is cleared and true is returned; otherwise the result is false and bins is left as it was.
    if (filters == nullptr) {
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t c = 0; c < cols; ++c)
                if (L[static_cast<size_t>(r) * cols + c] != 0 && windowFull(r + 5, c + 5)) return false;
        std::memset(bins, 0, kFilterCodeBins * sizeof(uint32_t));
        return true;
    }
    std::memset(bins, 0, kFilterCodeBins * sizeof(uint32_t));
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            if (L[static_cast<size_t>(r) * cols + c] == 0 || !windowFull(r + 5, c + 5)) continue;
            uint32_t code = 0;
            for (uint32_t j = 0; j < kLivenessFilters; ++j) {
                const int32_t* f = filters + j * kLivenessFilterTaps;
                int64_t resp = 0;
                for (uint32_t dy = 0; dy < 11; ++dy) {
                    // The window starts at (r, c) in padded coordinates, because the padding of 5
                    // has already shifted its centre to (r + 5, c + 5).
                    const uint16_t* row = pp.data() + static_cast<size_t>(r + dy) * pc + c;
                    for (uint32_t dx = 0; dx < 11; ++dx)
                        resp += static_cast<int64_t>(f[dy * 11 + dx]) * row[dx];
                }
                // Bit k holds filter 11 - k.
                if (resp > 0) code |= 1u << (11 - j);
            }
            ++bins[code];
        }
    }
    return true;
}

// Sum of weight x x over the bins; false when a non-zero x needs a weight that is not there.
template <typename X>
static bool weightedSum(const uint32_t* h, uint32_t n, const int32_t* w, X x, int64_t* s)
{
    *s = 0;
    // Bins whose transformed count is 0 are passed over before the weights are looked at, so an
    // empty histogram scores 0 and returns true even with null weights. After false the partial
    // sum must not be used.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = x(h[i]);
        if (v == 0) continue;
        if (w == nullptr) return false;
        *s += static_cast<int64_t>(w[i]) * v;
    }
    return true;
}

int32_t preprocess_liveness_model1(const uint32_t* H3, const int32_t* weights)
{
    int64_t s;
    // Grows as the fourth root of the count, scaled by 1000: 1 gives 1000 and 16 gives 2000, which
    // damps frequent codes. The product fits 32 bits up to a count of 429496; planes of at most
    // 511 x 511 pixels stay below that, with at most one count per pixel in a bin.
    auto x = [](uint32_t h) { return isqrt32(isqrt32(h * 10000u) * 10000u); };
    if (!weightedSum(H3, kLbpBins, weights, x, &s)) return kLivenessNotAssessed;
    return s > -40000000000LL ? kLivenessLive : kLivenessFake;
}

// Two scores are taken with the weights of the band that the local range falls in. Either one at 0
// or above is enough for live, but fake needs both to be known and negative. A single negative
// score with the other unknown is not assessed.
int32_t preprocess_liveness_model2(const uint32_t* H3, const uint32_t* H4, bool haveH4, uint32_t range,
                                   const LivenessModel* model)
{
    // The upper bounds are exclusive: a range of 139 is band 1 and 140 is band 2.
    const uint32_t band = range < 81 ? 0 : range < 140 ? 1 : range < 200 ? 2 : 3;
    // The scale here is 10 rather than the 1000 of the first model: a count of 1 gives 10 and 16
    // gives 20. Weights of the two models are therefore not interchangeable.
    auto x = [](uint32_t h) { return isqrt32(isqrt32(h * 10000u)); };
    int64_t s1 = 0, s2 = 0;
    const bool k1 = weightedSum(H3, kLbpBins, model->model2Lbp[band], x, &s1);
    const bool k2 = haveH4 && weightedSum(H4, kFilterCodeBins, model->model2Code[band], x, &s2);
    if ((k1 && s1 >= 0) || (k2 && s2 >= 0)) return kLivenessLive;
    if (k1 && k2) return kLivenessFake;
    return kLivenessNotAssessed;
}

// Control runs from the traits of the sensor type through the repaired copies, the threshold and
// the mask to the model. Bit 0 of the configuration selects floating, bit 2 coating, and bits 3 to
// 8 hold the type.
int32_t preprocess_classifier_score(const uint16_t* frame, const CalibParam* calib, uint32_t sensorConfig)
{
    const uint32_t rows = (sensorConfig >> 14) & 0x1FF, cols = sensorConfig >> 23;
    const uint32_t type = (sensorConfig >> 3) & 0x3F;
    const SensorTraits& traits = SensorTraitsOf(type);
    const uint32_t isFloating = sensorConfig & 1, isCoating = (sensorConfig >> 2) & 1;
    if (!traits.hasLivenessModel()) return kLivenessNoModel;
    const size_t n = static_cast<size_t>(rows) * cols;
    if (frame == nullptr || calib == nullptr || n == 0 || n > kAlgMaxPixels || rows < 3 || cols < 3)
        return kLivenessNotAssessed;

    // Every plane is copied or filled before it is read; the histograms are cleared by the
    // functions that fill them, and H4 is read only when its function filled it.
    AlgScratch<uint16_t> R(n, kAlgUninitialised), B(n, kAlgUninitialised), P(n, kAlgUninitialised);
    AlgScratch<uint8_t> L(n, kAlgUninitialised);
    AlgScratch<uint32_t> H3(kLbpBins, kAlgUninitialised), H4(kFilterCodeBins, kAlgUninitialised);
    if (!R || !B || !P || !L || !H3 || !H4) return kLivenessNotAssessed;
    // R and B are altered below, so they are copies, and neither the caller's frame nor the
    // calibration record changes.
    std::memcpy(R.get(), frame, n * 2);
    std::memcpy(B.get(), calib->b, n * 2);
    std::memcpy(P.get(), calib->normalised, n * 2);
    std::memset(L.get(), 1, n);

    if (!traits.repairsCentrePixel) {
        // The outermost rows and columns take the values of their inner neighbours in both planes,
        // so edge pixels do not sway the threshold with values of their own.
        for (uint16_t* p : {R.get(), B.get()}) {
            std::memcpy(p, p + cols, cols * 2);
            std::memcpy(p + (rows - 1) * static_cast<size_t>(cols),
                        p + (rows - 2) * static_cast<size_t>(cols), cols * 2);
            for (uint32_t r = 0; r < rows; ++r) {
                uint16_t* row = p + static_cast<size_t>(r) * cols;
                row[0] = row[1];
                row[cols - 1] = row[cols - 2];
            }
        }
    } else {
        // For 80 rows of 64 columns this is 79 * 64 / 2 - 1 = 2527, which is row 39, column 31.
        // Only R is repaired there, with the truncated mean of its four neighbours.
        const size_t i = (static_cast<size_t>(rows) - 1) * cols / 2 - 1;
        R[i] = static_cast<uint16_t>((R[i - cols] + R[i + cols] + R[i - 1] + R[i + 1]) >> 2);
    }

    const int32_t thr = static_cast<int32_t>(
        preprocess_liveness_threshold(R.get(), B.get(), rows, cols, isFloating, isCoating, type));
    const bool group = traits.livenessSplitThreshold != 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t bd = static_cast<int32_t>(B[i]) - R[i];
        bool keep;
        if (group)
            keep = thr != 0 && bd >= thr;
        else
            keep = isFloating ? bd >= thr : -bd >= thr;
        // R at the end of its range is dropped whatever the difference says: 4095 for floating
        // sensors, 0 for the others. A floating pixel with B 900, R 700 and a threshold of 120 is
        // kept, since 200 is enough.
        if (R[i] == (isFloating ? 4095 : 0)) keep = false;
        L[i] = keep ? 1 : 0;
    }
    const LivenessModel* model = preprocess_liveness_model();
    // Without the weights of a score only whether its histograms are empty can matter (an empty
    // histogram scores 0 whatever the weights; any other leaves the decision not assessed).
    if (!traits.livenessModel2 && model->model1[traits.livenessModel1Slot] == nullptr)
        return preprocess_lbp_any(P.get(), L.get(), rows, cols) ? kLivenessNotAssessed : kLivenessLive;
    // This shortcut needs every table of the second model to be absent. With even one present the
    // full path runs, since a band or histogram may still be scored.
    if (traits.livenessModel2 && model->filters == nullptr &&
        std::all_of(std::begin(model->model2Lbp), std::end(model->model2Lbp),
                    [](const int32_t* t) { return !t; }) &&
        std::all_of(std::begin(model->model2Code), std::end(model->model2Code),
                    [](const int32_t* t) { return !t; })) {
        // Matches the full path: an empty histogram scores 0 with or without weights, and 0
        // already counts as live in the second model.
        if (!preprocess_lbp_any(P.get(), L.get(), rows, cols)) return kLivenessLive;
        return preprocess_filter_code_histogram(P.get(), L.get(), rows, cols, nullptr, H4.get())
                   ? kLivenessLive
                   : kLivenessNotAssessed;
    }
    preprocess_lbp_histograms(P.get(), L.get(), rows, cols, H3.get());
    if (traits.livenessModel2) {
        // The local range does not enter the score itself; it only chooses which band of weights
        // applies.
        const uint32_t range = preprocess_local_range(P.get(), L.get(), rows, cols);
        // False when a pixel needed a code but the model has no filters. H4 is then unwritten, and
        // haveH4 keeps the second model from reading it.
        const bool haveH4 =
            preprocess_filter_code_histogram(P.get(), L.get(), rows, cols, model->filters, H4.get());
        return preprocess_liveness_model2(H3.get(), H4.get(), haveH4, range, model);
    }
    return preprocess_liveness_model1(H3.get(), model->model1[traits.livenessModel1Slot]);
}
