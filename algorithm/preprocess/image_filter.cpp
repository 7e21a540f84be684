// The filter engine and the filters built on it. Both passes of a blur truncate (>> 16) in
// unsigned 32-bit arithmetic, with reflect-101 borders on both axes.
#include "algorithm/preprocess/image_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_scratch.h"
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
// Row kernels of equal taps up to this length are summed in vector units, longer ones slide.
static constexpr uint32_t kEqualTapSumsUpTo = 31;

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

// out[x] := (sum over taps j of k[j] x in[x + j]) >> 16 for n values, the sum in unsigned 32-bit
// arithmetic. Taps of 16 bits multiply as 16 x 16 -> 32 bits, which vector units do directly.
template <typename Tap>
DIRO_VECTOR_CLONES static void weightedSums(const uint16_t* const* in, const Tap* k, uint32_t taps,
                                            uint32_t n, uint32_t* acc, uint16_t* out)
{
    std::fill(acc, acc + n, 0u);
    for (uint32_t j = 0; j < taps; ++j) {
        const Tap kj = k[j];
        const uint16_t* p = in[j];
        for (uint32_t x = 0; x < n; ++x)
            acc[x] += static_cast<uint32_t>(kj) * static_cast<uint32_t>(p[x]);
    }
    for (uint32_t x = 0; x < n; ++x)
        out[x] = static_cast<uint16_t>(acc[x] >> 16);
}

// The same for a fixed number of 16-bit taps, the sums kept in registers: sample j of output x
// is base[offset[j] + x].
template <uint32_t Taps>
DIRO_VECTOR_CLONES static void weightedSumsOf(const uint16_t* __restrict base, const size_t* offset,
                                              const uint16_t* k, uint32_t n, uint16_t* __restrict out)
{
    size_t o[Taps];
    uint32_t kk[Taps];
    for (uint32_t j = 0; j < Taps; ++j) {
        o[j] = offset[j];
        kk[j] = k[j];
    }
    for (uint32_t x = 0; x < n; ++x) {
        uint32_t acc = 0;
        for (uint32_t j = 0; j < Taps; ++j)
            acc += kk[j] * static_cast<uint32_t>(base[o[j] + x]);
        out[x] = static_cast<uint16_t>(acc >> 16);
    }
}

// Sums of 16-bit taps: the fixed-size forms for the lengths of the presets, else the general one.
static void tapSums(const uint16_t* base, const size_t* offset, const uint16_t* const* in, const uint16_t* k,
                    uint32_t taps, uint32_t n, uint32_t* acc, uint16_t* out)
{
    switch (taps) {
    case 3:
        return weightedSumsOf<3>(base, offset, k, n, out);
    case 5:
        return weightedSumsOf<5>(base, offset, k, n, out);
    case 7:
        return weightedSumsOf<7>(base, offset, k, n, out);
    case 9:
        return weightedSumsOf<9>(base, offset, k, n, out);
    case 11:
        return weightedSumsOf<11>(base, offset, k, n, out);
    case 13:
        return weightedSumsOf<13>(base, offset, k, n, out);
    case 15:
        return weightedSumsOf<15>(base, offset, k, n, out);
    default:
        return weightedSums(in, k, taps, n, acc, out);
    }
}

// The same sums for a kernel of `taps` equal taps k: the plain sums of the samples, multiplied
// by k once (the product of k and the sum is the sum of the products modulo 2^32).
DIRO_VECTOR_CLONES static void equalTapSums(const uint16_t* __restrict in, uint32_t taps, uint32_t n,
                                            uint32_t k, uint32_t* __restrict acc, uint16_t* __restrict out)
{
    std::fill(acc, acc + n, 0u);
    for (uint32_t j = 0; j < taps; ++j) {
        const uint16_t* p = in + j;
        for (uint32_t x = 0; x < n; ++x)
            acc[x] += p[x];
    }
    for (uint32_t x = 0; x < n; ++x)
        out[x] = static_cast<uint16_t>((k * acc[x]) >> 16);
}

// The same for long kernels of equal taps: one window sum slides along the row.
static void slidingSums(const uint16_t* in, uint32_t taps, uint32_t n, uint32_t k, uint16_t* out)
{
    uint32_t sum = 0;
    for (uint32_t j = 0; j < taps; ++j)
        sum += in[j];
    for (uint32_t x = 0;; ++x) {
        out[x] = static_cast<uint16_t>((k * sum) >> 16);
        if (x + 1 == n) break;
        sum += in[x + taps] - static_cast<uint32_t>(in[x]);
    }
}

// Runs src through the engine into dst (same size; may be the same pixels). Every source row is
// filtered along the row, with reflect-101 columns, into a plane of lines (a line value is a
// 32-bit sum >> 16, so 16 bits hold it); then every output row sums its kh reflected lines. The
// whole line plane is made before anything is written, so dst may be src. False when out of
// memory.
static bool filterPlane(const FilterEngine& e, const uint16_t* in, uint16_t* out, uint32_t cols,
                        uint32_t rows)
{
    const size_t padded = static_cast<size_t>(cols) + e.kw - 1;
    AlgScratch<uint16_t> row(padded, kAlgUninitialised),
        lines(static_cast<size_t>(cols) * rows, kAlgUninitialised);
    AlgScratch<uint32_t> acc(cols, kAlgUninitialised);
    AlgScratch<const uint16_t*> taps(e.kw > e.kh ? e.kw : e.kh, kAlgUninitialised);
    AlgScratch<uint16_t> tapsX(e.kw, kAlgUninitialised), tapsY(e.kh, kAlgUninitialised);
    if (!row || !lines || !acc || !taps || !tapsX || !tapsY) return false;
    auto narrow = [](const int32_t* k, uint32_t n, uint16_t* k16) {
        for (uint32_t j = 0; j < n; ++j) {
            if (static_cast<uint32_t>(k[j]) > 0xFFFF) return false;
            k16[j] = static_cast<uint16_t>(k[j]);
        }
        return true;
    };
    const bool x16 = narrow(e.kx, e.kw, tapsX.get()), y16 = narrow(e.ky, e.kh, tapsY.get());
    // A row kernel of equal taps (a box) sums its samples and multiplies once: in vector units
    // up to kEqualTapSumsUpTo taps, beyond that with a window sliding along the row. Short ones
    // are as cheap as vector sums of products.
    const bool uniformX =
        x16 && e.kw >= 9 && std::all_of(e.kx, e.kx + e.kw, [&](int32_t k) { return k == e.kx[0]; });
    // Each sample of a sum is base[offset[j] + x]: the padded row for the row pass, the line
    // plane for the column pass.
    AlgScratch<size_t> offset(e.kw > e.kh ? e.kw : e.kh, kAlgUninitialised);
    if (!offset) return false;
    auto sums = [&](const uint16_t* base, const int32_t* k, const uint16_t* k16, bool use16, uint32_t n,
                    uint16_t* dst) {
        for (uint32_t j = 0; j < n; ++j)
            taps[j] = base + offset[j];
        if (use16)
            tapSums(base, offset.get(), taps.get(), k16, n, cols, acc.get(), dst);
        else
            weightedSums(taps.get(), reinterpret_cast<const uint32_t*>(k), n, cols, acc.get(), dst);
    };
    const uint32_t ax = e.ax;
    // The middle of a padded row is the row itself; only the margins are reflected.
    AlgScratch<uint32_t> margin(padded - cols, kAlgUninitialised);
    if (!margin) return false;
    for (uint32_t j = 0; j < ax; ++j) {
        margin[j] = static_cast<uint32_t>(reflect101(static_cast<int64_t>(j) - ax, cols));
        margin[ax + j] = static_cast<uint32_t>(reflect101(static_cast<int64_t>(cols) + j, cols));
    }
    for (uint32_t j = 0; j < e.kw; ++j)
        offset[j] = j;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint16_t* s = in + static_cast<size_t>(y) * cols;
        for (uint32_t j = 0; j < ax; ++j) {
            row[j] = s[margin[j]];
            row[ax + cols + j] = s[margin[ax + j]];
        }
        std::memcpy(row.get() + ax, s, static_cast<size_t>(cols) * sizeof(uint16_t));
        uint16_t* line = lines.get() + static_cast<size_t>(y) * cols;
        if (uniformX && e.kw <= kEqualTapSumsUpTo)
            equalTapSums(row.get(), e.kw, cols, tapsX[0], acc.get(), line);
        else if (uniformX)
            slidingSums(row.get(), e.kw, cols, tapsX[0], line);
        else
            sums(row.get(), e.kx, tapsX.get(), x16, e.kw, lines.get() + static_cast<size_t>(y) * cols);
    }
    auto line = [&](uint32_t k) { // line k of the reflected sequence, k = 0 .. rows + kh - 2
        return lines.get() + static_cast<size_t>(reflect101(static_cast<int64_t>(k) - e.ay, rows)) * cols;
    };
    if (y16 && std::all_of(e.ky, e.ky + e.kh, [&](int32_t k) { return k == e.ky[0]; })) {
        // Equal column taps: the column sums slide down the reflected lines.
        uint32_t* col = acc.get();
        std::fill(col, col + cols, 0u);
        for (uint32_t i = 0; i < e.kh; ++i) {
            const uint16_t* l = line(i);
            for (uint32_t x = 0; x < cols; ++x)
                col[x] += l[x];
        }
        const uint32_t k = tapsY[0];
        for (uint32_t y = 0;; ++y) {
            uint16_t* o = out + static_cast<size_t>(y) * cols;
            for (uint32_t x = 0; x < cols; ++x)
                o[x] = static_cast<uint16_t>((k * col[x]) >> 16);
            if (y + 1 == rows) break;
            const uint16_t *enter = line(y + e.kh), *leave = line(y);
            for (uint32_t x = 0; x < cols; ++x)
                col[x] += enter[x] - static_cast<uint32_t>(leave[x]);
        }
        return true;
    }
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t i = 0; i < e.kh; ++i)
            offset[i] = static_cast<size_t>(line(y + i) - lines.get());
        sums(lines.get(), e.ky, tapsY.get(), y16, e.kh, out + static_cast<size_t>(y) * cols);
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

bool gaussianBlurPlane16(const uint16_t* in, uint16_t* out, uint32_t cols, uint32_t rows, uint64_t ksize,
                         int32_t kernelId, uint32_t sigmaX, uint32_t sigmaY)
{
    const size_t bytes = static_cast<size_t>(cols) * rows * sizeof(uint16_t);
    auto copy = [&] {
        if (in != out) std::memmove(out, in, bytes);
        return true;
    };
    const int32_t kw = static_cast<int32_t>(static_cast<uint32_t>(ksize));
    const int32_t kh = static_cast<int32_t>(static_cast<uint32_t>(ksize >> 32));
    if ((kernelId < 0 && (kw < 1 || kh < 1)) || (kw == 1 && kh == 1)) return copy();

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
        if (cols == 1) w = 1;
        if (rows == 1) h = 1;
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
    // Unknown presets and even kernel lengths make the blur a copy.
    if (kx == nullptr || !(lx & 1) || !(ly & 1)) return copy();
    const FilterEngine e = createSeparableFilter(kFilterFormat16U, kFilterFormat16U, kx, lx, ky, ly);
    return filterPlane(e, in, out, cols, rows);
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
    // Out of memory leaves *dst as it is.
    gaussianBlurPlane16(algPixels16(src), algPixels16(*dst), src->cols, src->rows, ksize, kernelId, sigmaX,
                        sigmaY);
}

// Reflect-101 indices of a line of n for the offsets -r .. n - 1 + r.
static void reflectedIndices(int64_t n, int64_t r, uint32_t* idx)
{
    for (int64_t k = 0; k < n + 2 * r; ++k)
        idx[k] = static_cast<uint32_t>(reflect101(k - r, n));
}

// out[x] := the sum of p[x] .. p[x + Width - 1] for n values, wrapping at 32 bits.
template <uint32_t Width>
static inline void windowSumsOf(const uint32_t* __restrict p, uint32_t n, uint32_t* __restrict out)
{
    for (size_t x = 0; x < n; ++x) {
        uint32_t sum = 0;
        for (size_t k = 0; k < Width; ++k)
            sum += p[x + k];
        out[x] = sum;
    }
}

// Box sums over (2 rx + 1) x (2 ry + 1) of the values as signed 16-bit numbers, reflect-101 on
// both axes, in unsigned 32-bit arithmetic: the sums along each row slide over the row, and the
// sums of those slide down the columns. out receives (sum x factor) >> 16. False when out of memory.
DIRO_VECTOR_CLONES
static bool boxPlane(const uint16_t* in, uint32_t cols, uint32_t rows, int64_t rx, int64_t ry,
                     uint32_t factor, uint16_t* out)
{
    AlgScratch<uint32_t> across(static_cast<size_t>(cols) * rows, kAlgUninitialised),
        column(cols, kAlgUninitialised), xi(cols + 2 * rx, kAlgUninitialised),
        yi(rows + 2 * ry, kAlgUninitialised), padded(cols + 2 * rx, kAlgUninitialised);
    if (!across || !column || !xi || !yi || !padded) return false;
    reflectedIndices(cols, rx, xi.get());
    reflectedIndices(rows, ry, yi.get());
    auto value = [](uint16_t v) {
        return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
    };
    const int64_t bw = 2 * rx + 1, bh = 2 * ry + 1;
    // Each row is reflected into a padded line first. The window sums of the common 15-pixel
    // box are vector sums of 15 shifted lines kept in registers; other widths slide one sum
    // along the line.
    uint32_t* p = padded.get();
    for (uint32_t y = 0; y < rows; ++y) {
        const uint16_t* s = in + static_cast<size_t>(y) * cols;
        uint32_t* a = across.get() + static_cast<size_t>(y) * cols;
        for (int64_t k = 0; k < rx; ++k) {
            p[k] = value(s[xi[k]]);
            p[rx + cols + k] = value(s[xi[rx + cols + k]]);
        }
        for (uint32_t x = 0; x < cols; ++x)
            p[rx + x] = value(s[x]);
        if (bw == 15) {
            windowSumsOf<15>(p, cols, a);
            continue;
        }
        uint32_t sum = 0;
        for (int64_t k = 0; k < bw; ++k)
            sum += p[k];
        a[0] = sum;
        for (uint32_t x = 1; x < cols; ++x) {
            sum += p[x + bw - 1] - p[x - 1];
            a[x] = sum;
        }
    }
    uint32_t* col = column.get();
    std::fill(col, col + cols, 0u);
    auto addRow = [&](uint32_t r, bool add) {
        const uint32_t* a = across.get() + static_cast<size_t>(r) * cols;
        for (uint32_t x = 0; x < cols; ++x)
            col[x] = add ? col[x] + a[x] : col[x] - a[x];
    };
    for (int64_t k = 0; k < bh; ++k)
        addRow(yi[k], true);
    for (uint32_t y = 0; y < rows; ++y) {
        if (y > 0) {
            addRow(yi[y + bh - 1], true);
            addRow(yi[y - 1], false);
        }
        uint16_t* o = out + static_cast<size_t>(y) * cols;
        for (uint32_t x = 0; x < cols; ++x)
            o[x] = static_cast<uint16_t>((col[x] * factor) >> 16);
    }
    return true;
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
    const uint32_t factor = 65536u / static_cast<uint32_t>((2 * rx + 1) * (2 * ry + 1));
    boxPlane(algPixels16(src), src->cols, src->rows, rx, ry, factor, algPixels16(*dst));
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
        // Columns 0 and cols - 1 read reflected neighbours; the others their own.
        for (const int64_t x : {int64_t{0}, cols - 1})
            o[x] = static_cast<uint16_t>(2 * v(x) + v(x - 1) + v(x + 1));
        for (int64_t x = 1; x + 1 < cols; ++x) {
            const int32_t vl = dn[x - 1] - up[x - 1], vc = dn[x] - up[x], vr = dn[x + 1] - up[x + 1];
            o[x] = static_cast<uint16_t>(2 * vc + vl + vr);
        }
    }
}

// One row of |gy| / 2 + |gx| / 2 over the Sobel gradients of an 8-bit plane of at least 3 x 3
// pixels, exactly as sobelX8 and sobelY8 give them (their 16-bit values hold the gradients
// unwrapped): up and dn are the rows above and below (reflected at the plane's edges), and on
// those edge rows gy is 0. The first and last columns have gx 0 and take gy over reflected
// columns.
DIRO_VECTOR_CLONES
static void sobelMagnitudeRow(const uint8_t* __restrict up, const uint8_t* __restrict mid,
                              const uint8_t* __restrict dn, uint32_t cols, bool edgeRow,
                              uint16_t* __restrict t)
{
    const int32_t keepY = edgeRow ? 0 : -1;
    for (size_t x = 1; x + 1 < cols; ++x) {
        const int32_t gx = 2 * (mid[x + 1] - mid[x - 1]) + (up[x + 1] - up[x - 1]) + (dn[x + 1] - dn[x - 1]);
        const int32_t gy = (2 * (dn[x] - up[x]) + (dn[x - 1] - up[x - 1]) + (dn[x + 1] - up[x + 1])) & keepY;
        t[x] = static_cast<uint16_t>(std::abs(gy) / 2 + std::abs(gx) / 2);
    }
    for (const size_t x : {size_t{0}, size_t{cols} - 1}) {
        const size_t l = x == 0 ? 1 : x - 1, r = x + 1 == cols ? cols - 2 : x + 1;
        const int32_t gy = (2 * (dn[x] - up[x]) + (dn[l] - up[l]) + (dn[r] - up[r])) & keepY;
        t[x] = static_cast<uint16_t>(std::abs(gy) / 2);
    }
}

// t := |gy| / 2 + |gx| / 2 of the 8-bit plane s through sobelX8 and sobelY8, for planes of
// fewer than 3 rows or columns; false when out of memory.
static bool sobelMagnitudeSmall(const uint8_t* s, uint32_t cols, uint32_t rows, uint16_t* t)
{
    const size_t n = static_cast<size_t>(cols) * rows;
    AlgScratch<uint16_t> dx(n, kAlgUninitialised), dy(n, kAlgUninitialised);
    if (!dx || !dy) return false;
    const uint32_t size8 = static_cast<uint32_t>(n), size16 = static_cast<uint32_t>(2 * n);
    const AlgImage smooth{cols, rows, cols, size8, kAlgType8, const_cast<uint8_t*>(s)};
    AlgImage gx{cols, rows, 2 * cols, size16, kAlgType16, reinterpret_cast<uint8_t*>(dx.get())};
    AlgImage gy{cols, rows, 2 * cols, size16, kAlgType16, reinterpret_cast<uint8_t*>(dy.get())};
    sobelX8(&smooth, &gx);
    sobelY8(&smooth, &gy);
    for (size_t i = 0; i < n; ++i) {
        const int32_t ax = std::abs(static_cast<int32_t>(static_cast<int16_t>(dx[i])));
        const int32_t ay = std::abs(static_cast<int32_t>(static_cast<int16_t>(dy[i])));
        t[i] = static_cast<uint16_t>(ay / 2 + ax / 2);
    }
    return true;
}

bool gradientEnergyPlane(const AlgImage* src, uint16_t* energy)
{
    const uint32_t cols = src->cols, rows = src->rows;
    const size_t n = static_cast<size_t>(cols) * rows;
    AlgScratch<uint16_t> t16(n, kAlgUninitialised);
    AlgScratch<uint8_t> s8(n, kAlgUninitialised);
    if (!t16 || !s8) return false;
    for (size_t i = 0; i < n; ++i)
        t16[i] = static_cast<uint16_t>(src->data[i] << 8);
    const PresetKernel* k = presetKernel(7);
    const FilterEngine e =
        createSeparableFilter(kFilterFormat16U, kFilterFormat16U, k->taps, static_cast<uint32_t>(k->length),
                              k->taps, static_cast<uint32_t>(k->length));
    if (!filterPlane(e, t16.get(), t16.get(), cols, rows)) return false;
    for (size_t i = 0; i < n; ++i)
        s8[i] = static_cast<uint8_t>(t16[i] >> 8);
    if (rows >= 3 && cols >= 3) {
        // The gradients and their magnitude in one pass over the rows.
        const uint8_t* p = s8.get();
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t* mid = p + static_cast<size_t>(y) * cols;
            const uint8_t* up = y == 0 ? mid + cols : mid - cols;
            const uint8_t* dn = y + 1 == rows ? mid - cols : mid + cols;
            sobelMagnitudeRow(up, mid, dn, cols, y == 0 || y + 1 == rows,
                              t16.get() + static_cast<size_t>(y) * cols);
        }
    } else if (!sobelMagnitudeSmall(s8.get(), cols, rows, t16.get())) {
        return false;
    }
    return boxPlane(t16.get(), cols, rows, 7, 7, 65536u / 225u, energy);
}

// The energies of n pixels above the threshold, counted, and marked value (else 0) in mark
// when it is not null.
DIRO_VECTOR_CLONES
static uint32_t energyAbove(const uint16_t* __restrict energy, uint32_t n, uint16_t threshold, uint8_t value,
                            uint8_t* __restrict mark)
{
    uint32_t count = 0;
    if (mark != nullptr) {
        for (uint32_t i = 0; i < n; ++i) {
            const bool hit = energy[i] > threshold;
            count += hit;
            mark[i] = static_cast<uint8_t>(value & -static_cast<uint8_t>(hit));
        }
    } else {
        for (uint32_t i = 0; i < n; ++i)
            count += energy[i] > threshold;
    }
    return count;
}

uint32_t gradientEnergyThreshold(const uint16_t* energy, uint64_t pixels, AlgImage* mask, int32_t write,
                                 uint16_t threshold, uint8_t value)
{
    const bool mark = write != 0 && mask != nullptr && mask->data != nullptr && mask->size >= pixels;
    uint64_t count = 0;
    // In pieces whose counts fit 32 bits.
    constexpr uint64_t kPiece = uint64_t{1} << 30;
    for (uint64_t at = 0; at < pixels; at += kPiece) {
        const auto len = static_cast<uint32_t>(std::min(kPiece, pixels - at));
        count += energyAbove(energy + at, len, threshold, value, mark ? mask->data + at : nullptr);
    }
    // 64-bit: the fraction stays right for planes of 32,768 pixels and more.
    return static_cast<uint32_t>((count << 16) / pixels);
}

uint32_t gradientEnergyMap(const AlgImage* src, AlgImage* mask, int32_t write, uint16_t threshold,
                           uint8_t value)
{
    if (!hasPixels(src) || src->type != kAlgType8) return 0;
    const uint64_t pixels = static_cast<uint64_t>(src->cols) * src->rows;
    if (pixels == 0 || pixels > src->size) return 0;
    AlgScratch<uint16_t> energy(pixels, kAlgUninitialised);
    if (!energy || !gradientEnergyPlane(src, energy.get())) return 0;
    return gradientEnergyThreshold(energy.get(), pixels, mask, write, threshold, value);
}
