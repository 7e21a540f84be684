// The filter engine and the filters built on it. Both passes of a blur truncate (>> 16) in
// unsigned 32-bit arithmetic, with reflect-101 borders on both axes.
#include "algorithm/preprocess/image_filter.h"

#include <cstdlib>
#include <cstring>

#include "algorithm/preprocess/fixed_math.h"

static const PresetKernel kPresetKernels0[11] = {
    {9, {84, 957, 5433, 15399, 21790, 15399, 5433, 957, 84}},
    {7, {139, 2672, 15742, 28430, 15742, 2672, 139}},
    {9, {58, 791, 5088, 15549, 22564, 15549, 5088, 791, 58}},
    {11, {51, 420, 2169, 7008, 14165, 17910, 14165, 7008, 2169, 420, 51}},
    {13, {70, 353, 1337, 3761, 7873, 12265, 14218, 12265, 7873, 3761, 1337, 353, 70}},
    {15, {118, 396, 1102, 2547, 4886, 7783, 10289, 11294, 10289, 7783, 4886, 2547, 1102, 396, 118}},
    {3, {21845, 21845, 21845}},
    {5, {3571, 16004, 26386, 16004, 3571}},
    {15, {4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369, 4369}},
    {5, {7869, 15328, 19142, 15328, 7869}},
    {3, {6980, 51576, 6980}},
};
static const PresetKernel kPresetKernels100[6] = {
    {9, {54, 757, 5011, 15578, 22736, 15578, 5011, 757, 54}},
    {7, {90, 2260, 15585, 29666, 15585, 2260, 90}},
    {9, {36, 612, 4651, 15697, 23544, 15697, 4651, 612, 36}},
    {11, {31, 314, 1876, 6727, 14476, 18688, 14476, 6727, 1876, 314, 31}},
    {13, {45, 266, 1130, 3486, 7794, 12630, 14834, 12630, 7794, 3486, 1130, 266, 45}},
    {15, {82, 306, 934, 2327, 4731, 7853, 10645, 11780, 10645, 7853, 4731, 2327, 934, 306, 82}},
};
static const PresetKernel kPresetKernels200[9] = {
    {9, {84, 957, 5433, 15398, 21790, 15398, 5433, 957, 84}},
    {5, {204, 11222, 42683, 11222, 204}},
    {7, {2, 548, 13185, 38067, 13185, 548, 2}},
    {7, {17, 1171, 14621, 33919, 14621, 1171, 17}},
    {7, {74, 2089, 15496, 30219, 15496, 2089, 74}},
    {7, {228, 3230, 15847, 26926, 15847, 3230, 228}},
    {9, {29, 543, 4456, 15747, 23985, 15747, 4456, 543, 29}},
    {9, {102, 1058, 5619, 15304, 21371, 15304, 5619, 1058, 102}},
    {11, {25, 274, 1752, 6594, 14605, 19037, 14605, 6594, 1752, 274, 25}},
};

// Computed kernels longer than this are not used (the blur becomes a copy).
static constexpr uint32_t kMaxComputedTaps = 255;

const PresetKernel* presetKernel(int32_t id)
{
    if (id >= 0 && id <= 10) return &kPresetKernels0[id];
    if (id >= 100 && id <= 105) return &kPresetKernels100[id - 100];
    if (id >= 200 && id <= 208) return &kPresetKernels200[id - 200];
    return nullptr;
}

// Reflect-101 index for any offset (repeated reflection keeps tiny images in range; for offsets
// within one image width it is the plain mirror that skips the edge pixel).
static inline int64_t reflect101(int64_t i, int64_t n)
{
    if (n <= 1) return 0;
    const int64_t p = 2 * (n - 1);
    i %= p;
    if (i < 0) i += p;
    return i >= n ? p - i : i;
}

// Element size of an engine format code: channels << ((0xFA50 >> (2 x depth)) & 3).
static inline uint32_t formatElemSize(uint32_t code)
{
    const uint32_t channels = ((code >> 3) & 0x1FF) + 1;
    const uint32_t depth = code & 7;
    return channels << ((0xFA50u >> (2 * depth)) & 3);
}

// A heap buffer whose contents (image data) are wiped when it is released.
template <typename T> class WipedBuffer {
public:
    explicit WipedBuffer(size_t n) : p_(n ? static_cast<T*>(std::calloc(n, sizeof(T))) : nullptr) {}
    ~WipedBuffer() { algWipeFree(p_); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    T* get() const { return p_; }
    T& operator[](size_t i) const { return p_[i]; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_;
};

// One separable filter run: row and column kernels with their anchors.
struct FilterEngine {
    uint32_t srcFormat;
    uint32_t dstFormat;
    uint32_t bufFormat;
    const int32_t* kx;
    uint32_t kw;
    const int32_t* ky;
    uint32_t kh;
    uint32_t ax;
    uint32_t ay;
};

static constexpr uint32_t kFilterFormat32S = 0x42FF0004;

static FilterEngine createSeparableFilter(uint32_t srcFormat, uint32_t dstFormat, const int32_t* kx,
                                          uint32_t kw, const int32_t* ky, uint32_t kh)
{
    FilterEngine e{};
    e.srcFormat = srcFormat;
    e.dstFormat = dstFormat;
    e.bufFormat = kFilterFormat32S;
    e.kx = kx;
    e.kw = kw;
    e.ky = ky;
    e.kh = kh;
    e.ax = (kw - 1) / 2;
    e.ay = (kh - 1) / 2;
    return e;
}

// Runs src through the engine into dst (same size; may be the same image). Keeps a ring of kh
// row-filtered lines, slot = source row mod kh: every output row needs kh consecutive source
// rows (after reflection), so the ring always holds them. False when out of memory.
static bool filterEngineApply(const FilterEngine& e, const AlgImage* src, AlgImage* dst)
{
    const uint32_t cols = src->cols, rows = src->rows;
    if (formatElemSize(e.srcFormat) != 2 || formatElemSize(e.dstFormat) != 2 ||
        formatElemSize(e.bufFormat) != 4)
        return false;
    const size_t padded = static_cast<size_t>(cols) + e.kw - 1;
    WipedBuffer<uint32_t> colIndex(padded);
    WipedBuffer<uint16_t> rowBuf(padded);
    WipedBuffer<uint32_t> ring(static_cast<size_t>(e.kh) * cols);
    WipedBuffer<uint32_t> acc(cols);
    WipedBuffer<const uint32_t*> lines(e.kh);
    if (!colIndex || !rowBuf || !ring || !acc || !lines) return false;
    for (size_t j = 0; j < padded; ++j)
        colIndex[j] = static_cast<uint32_t>(reflect101(static_cast<int64_t>(j) - e.ax, cols));

    const uint16_t* in = algPixels16(src);
    uint16_t* out = algPixels16(dst);
    uint32_t filtered = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint32_t need = (y + e.ay < rows) ? y + e.ay : rows - 1;
        while (filtered <= need) {
            const uint16_t* srow = in + static_cast<size_t>(filtered) * cols;
            for (size_t j = 0; j < padded; ++j)
                rowBuf[j] = srow[colIndex[j]];
            uint32_t* line = ring.get() + static_cast<size_t>(filtered % e.kh) * cols;
            std::memset(line, 0, cols * sizeof(uint32_t));
            for (uint32_t j = 0; j < e.kw; ++j) {
                const uint32_t k = static_cast<uint32_t>(e.kx[j]);
                const uint16_t* sp = rowBuf.get() + j;
                for (uint32_t x = 0; x < cols; ++x)
                    line[x] += k * sp[x];
            }
            for (uint32_t x = 0; x < cols; ++x)
                line[x] >>= 16;
            ++filtered;
        }
        for (uint32_t i = 0; i < e.kh; ++i) {
            const int64_t r = reflect101(static_cast<int64_t>(y) - e.ay + i, rows);
            lines[i] = ring.get() + static_cast<size_t>(r % e.kh) * cols;
        }
        uint16_t* orow = out + static_cast<size_t>(y) * cols;
        std::memset(acc.get(), 0, cols * sizeof(uint32_t));
        for (uint32_t i = 0; i < e.kh; ++i) {
            const uint32_t k = static_cast<uint32_t>(e.ky[i]);
            const uint32_t* lp = lines[i];
            for (uint32_t x = 0; x < cols; ++x)
                acc[x] += k * lp[x];
        }
        for (uint32_t x = 0; x < cols; ++x)
            orow[x] = static_cast<uint16_t>(acc[x] >> 16);
    }
    return true;
}

void getGaussianKernel(uint32_t n, uint32_t sigma, int32_t* taps)
{
    if (taps == nullptr || n == 0) return;
    uint64_t c;
    if (sigma == 0) {
        c = kFxExpLimit;
    } else {
        const uint64_t s2 = static_cast<uint64_t>(sigma) * sigma;
        c = s2 > (uint64_t{1} << 47) ? 0 : (uint64_t{1} << 48) / (2 * s2);
    }
    const int64_t half = (static_cast<int64_t>(n) - 1) / 2;
    uint64_t sum = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const int64_t i = static_cast<int64_t>(k) - half;
        const uint64_t ii = static_cast<uint64_t>(i * i);
        // i^2 c beyond the exponent's range gives 0 (e^-x underflows), rather than letting the
        // 32-bit argument wrap back into range.
        const bool far = c != 0 && ii > (uint64_t{1} << 62) / c;
        const uint64_t prod = far ? kFxExpLimit : ii * c;
        const uint32_t tap = prod >= kFxExpLimit ? 0 : fxExpNeg(static_cast<int32_t>(prod));
        taps[k] = static_cast<int32_t>(tap);
        sum += tap;
    }
    if (sum != 0) {
        for (uint32_t k = 0; k < n; ++k)
            taps[k] = static_cast<int32_t>(((static_cast<uint64_t>(taps[k]) << 16) + (sum >> 1)) / sum);
    }
}

static bool hasPixels(const AlgImage* img)
{
    return img != nullptr && img->data != nullptr && img->size != 0;
}

void gaussianBlur16(AlgImage* src, AlgImage** dst, uint64_t ksize, int32_t kernelId, uint32_t sigmaX,
                    uint32_t sigmaY)
{
    if (!hasPixels(src) || dst == nullptr || !hasPixels(*dst) || src->type != kAlgType16 ||
        (*dst)->type != kAlgType16)
        return;
    if ((*dst)->rows != src->rows || (*dst)->cols != src->cols) {
        copyImage(src, dst);
        if (*dst == nullptr) return;
    }
    AlgImage* d = *dst;
    const int32_t kw = static_cast<int32_t>(static_cast<uint32_t>(ksize));
    const int32_t kh = static_cast<int32_t>(static_cast<uint32_t>(ksize >> 32));
    if ((kernelId < 0 && (kw < 1 || kh < 1)) || (kw == 1 && kh == 1)) {
        copyImage(src, dst);
        return;
    }

    src->type = kFilterFormat16U;
    d->type = kFilterFormat16U;

    // createGaussianFilter: the row and column kernels.
    const int32_t* kx = nullptr;
    const int32_t* ky = nullptr;
    uint32_t lx = 0, ly = 0;
    int32_t computedX[kMaxComputedTaps], computedY[kMaxComputedTaps];
    if (kernelId >= 0) {
        const PresetKernel* p = presetKernel(kernelId);
        if (p != nullptr) {
            kx = ky = p->taps;
            lx = ly = static_cast<uint32_t>(p->length);
        }
    } else {
        uint32_t w = static_cast<uint32_t>(kw), h = static_cast<uint32_t>(kh);
        if (src->cols == 1) w = 1;
        if (src->rows == 1) h = 1;
        if (w <= kMaxComputedTaps && h <= kMaxComputedTaps) {
            getGaussianKernel(w, sigmaX, computedX);
            kx = computedX;
            lx = w;
            const int64_t ds = static_cast<int64_t>(sigmaX) - sigmaY;
            if (w != h || ds >= 655 || ds <= -655) {
                getGaussianKernel(h, sigmaY, computedY);
                ky = computedY;
            } else {
                ky = computedX;
            }
            ly = h;
        }
    }

    bool done = false;
    if (kx != nullptr && (lx & 1) && (ly & 1)) {
        const FilterEngine e = createSeparableFilter(src->type, d->type, kx, lx, ky, ly);
        done = filterEngineApply(e, src, d);
    }
    src->type = kAlgType16;
    d->type = kAlgType16;
    // Unknown presets and even kernel lengths make the blur a copy.
    if (!done && (kx == nullptr || !(lx & 1) || !(ly & 1))) copyImage(src, dst);
}

void boxFilter16(const AlgImage* src, AlgImage** dst, int32_t rx, int32_t ry)
{
    if (!hasPixels(src) || dst == nullptr || !hasPixels(*dst) || src->type != kAlgType16 ||
        (*dst)->type != kAlgType16)
        return;
    if ((*dst)->size != src->size || (*dst)->cols != src->cols || (*dst)->rows != src->rows || rx < 1 ||
        ry < 1) {
        copyImage(src, dst);
        if (*dst == nullptr || rx < 1 || ry < 1) return;
    }
    rx = rx > 15 ? 15 : rx;
    ry = ry > 15 ? 15 : ry;
    const int64_t cols = src->cols, rows = src->rows;
    const int64_t W = cols + 2 * rx + 1, H = rows + 2 * ry + 1;
    WipedBuffer<uint32_t> I(static_cast<size_t>(W * H)); // zero-filled
    if (!I) return;
    const uint16_t* in = algPixels16(src);
    for (int64_t y = 1; y < H; ++y) {
        const int64_t sy = reflect101(y - 1 - ry, rows);
        uint32_t rowSum = 0;
        for (int64_t x = 1; x < W; ++x) {
            const int64_t sx = reflect101(x - 1 - rx, cols);
            rowSum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(in[sy * cols + sx])));
            I[y * W + x] = I[(y - 1) * W + x] + rowSum;
        }
    }
    const uint32_t factor = 65536u / static_cast<uint32_t>((2 * rx + 1) * (2 * ry + 1));
    uint16_t* out = algPixels16(*dst);
    const int64_t bw = 2 * rx + 1, bh = 2 * ry + 1;
    for (int64_t y = 0; y < rows; ++y) {
        for (int64_t x = 0; x < cols; ++x) {
            const uint32_t box =
                I[(y + bh) * W + x + bw] - I[y * W + x + bw] - I[(y + bh) * W + x] + I[y * W + x];
            out[y * cols + x] = static_cast<uint16_t>((box * factor) >> 16);
        }
    }
}

static bool sobelArgsOk(const AlgImage* src, const AlgImage* dst)
{
    if (!hasPixels(src) || !hasPixels(dst) || src->type != kAlgType8 || dst->type != kAlgType16) return false;
    return dst->cols == src->cols && dst->rows == src->rows;
}

void sobelX8(const AlgImage* src, AlgImage* dst)
{
    if (!sobelArgsOk(src, dst)) return;
    const int64_t cols = src->cols, rows = src->rows;
    const uint8_t* p = src->data;
    uint16_t* out = algPixels16(dst);
    for (int64_t y = 0; y < rows; ++y) {
        const uint8_t* up = p + reflect101(y - 1, rows) * cols;
        const uint8_t* mid = p + y * cols;
        const uint8_t* dn = p + reflect101(y + 1, rows) * cols;
        uint16_t* o = out + y * cols;
        o[0] = 0;
        o[cols - 1] = 0;
        for (int64_t x = 1; x + 1 < cols; ++x) {
            const uint16_t h0 = static_cast<uint16_t>(mid[x + 1] - mid[x - 1]);
            const uint16_t hu = static_cast<uint16_t>(up[x + 1] - up[x - 1]);
            const uint16_t hd = static_cast<uint16_t>(dn[x + 1] - dn[x - 1]);
            o[x] = static_cast<uint16_t>(2 * h0 + hu + hd);
        }
    }
}

void sobelY8(const AlgImage* src, AlgImage* dst)
{
    if (!sobelArgsOk(src, dst)) return;
    const int64_t cols = src->cols, rows = src->rows;
    const uint8_t* p = src->data;
    uint16_t* out = algPixels16(dst);
    for (int64_t x = 0; x < cols; ++x) {
        out[x] = 0;
        out[(rows - 1) * cols + x] = 0;
    }
    for (int64_t y = 1; y + 1 < rows; ++y) {
        const uint8_t* up = p + (y - 1) * cols;
        const uint8_t* dn = p + (y + 1) * cols;
        auto v = [&](int64_t x) {
            const int64_t c = reflect101(x, cols);
            return static_cast<uint16_t>(dn[c] - up[c]);
        };
        uint16_t* o = out + y * cols;
        uint16_t vl = v(-1), vc = v(0);
        for (int64_t x = 0; x < cols; ++x) {
            const uint16_t vr = v(x + 1);
            o[x] = static_cast<uint16_t>(2 * vc + vl + vr);
            vl = vc;
            vc = vr;
        }
    }
}

uint32_t gradientEnergyMap(const AlgImage* src, AlgImage* mask, int32_t write, uint16_t threshold,
                           uint8_t value)
{
    if (!hasPixels(src) || src->type != kAlgType8) return 0;
    const uint32_t cols = src->cols, rows = src->rows;
    const uint64_t pixels = static_cast<uint64_t>(cols) * rows;
    if (pixels == 0 || pixels > src->size) return 0;

    AlgImage* t16 = createImage(cols, rows, kAlgType16);
    AlgImage* s8 = createImage(cols, rows, kAlgType8);
    AlgImage* dx = createImage(cols, rows, kAlgType16);
    AlgImage* dy = createImage(cols, rows, kAlgType16);
    uint32_t result = 0;
    if (t16 != nullptr && s8 != nullptr && dx != nullptr && dy != nullptr) {
        image8To16(src, t16);
        gaussianBlur16(t16, &t16, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 7, 0, 0);
        image16To8(t16, s8);
        sobelX8(s8, dx);
        sobelY8(s8, dy);

        // Energy into t16, then its 15 x 15 mean in place.
        uint16_t* e = algPixels16(t16);
        const uint16_t* gx = algPixels16(dx);
        const uint16_t* gy = algPixels16(dy);
        for (uint64_t i = 0; i < pixels; ++i) {
            const int32_t ax = std::abs(static_cast<int32_t>(static_cast<int16_t>(gx[i])));
            const int32_t ay = std::abs(static_cast<int32_t>(static_cast<int16_t>(gy[i])));
            e[i] = static_cast<uint16_t>(ay / 2 + ax / 2);
        }
        boxFilter16(t16, &t16, 7, 7);

        const bool mark = write != 0 && mask != nullptr && mask->data != nullptr && mask->size >= pixels;
        const uint16_t* m = algPixels16(t16);
        uint64_t count = 0;
        for (uint64_t i = 0; i < pixels; ++i) {
            const bool hit = m[i] > threshold;
            count += hit;
            if (mark) mask->data[i] = hit ? value : 0;
        }
        // 64-bit: the fraction stays right for planes of 32,768 pixels and more.
        result = static_cast<uint32_t>((count << 16) / pixels);
    }
    destroyImage(&t16);
    destroyImage(&s8);
    destroyImage(&dx);
    destroyImage(&dy);
    return result;
}
