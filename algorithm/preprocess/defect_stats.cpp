// Defect statistics, thresholds, finger area and labelling.
#include "algorithm/preprocess/defect_stats.h"

#include <algorithm>
#include <cstring>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/fixed_math.h"
#include "algorithm/preprocess/sensor_traits.h"
#include "algorithm/preprocess/sort_extrema.h"

int32_t defectMarginForType(int32_t sensorType)
{
    return SensorTraitsOf(static_cast<uint32_t>(sensorType)).defectMargin;
}

int32_t defectContrastLimitForType(int32_t sensorType)
{
    return SensorTraitsOf(static_cast<uint32_t>(sensorType)).defectContrastLimit;
}

// A peak is the running maximum of the scanned bins: it starts at value 0 and index -1 and is
// replaced only by a strictly greater bin, so the first of equal highest bins in scan order
// wins and an all-zero range has no peak.
struct Peak {
    int64_t value = 0;
    int32_t index = -1;
};

template <typename V> static Peak peakUp(const V* bins, int32_t from, int32_t to)
{
    Peak p;
    for (int32_t i = from; i <= to; ++i)
        if (bins[i] > p.value) p = {bins[i], i};
    return p;
}

template <typename V> static Peak peakDown(const V* bins, int32_t from, int32_t to)
{
    Peak p;
    for (int32_t i = from; i >= to; --i)
        if (bins[i] > p.value) p = {bins[i], i};
    return p;
}

int32_t otsuThreshold(const int32_t* hist, int32_t n, int32_t total, int32_t* flag, uint32_t* variance,
                      int32_t reject)
{
    constexpr int32_t kMaxBins = 522;
    if (hist == nullptr || flag == nullptr || variance == nullptr || n < 1) return n - 1;
    n = std::min(n, kMaxBins);
    int64_t p[kMaxBins];
    int64_t s = 0, m = 0;
    for (int32_t i = 0; i < n; ++i) {
        p[i] = static_cast<int64_t>(hist[i]) * 65536 / (static_cast<int64_t>(total) + 1);
        s += p[i];
        m += i * p[i];
    }

    int32_t best_t = n - 1;
    int64_t best = -1;
    int64_t w0 = 0, m0 = 0;
    for (int32_t t = 0; t <= n - 2; ++t) {
        w0 += p[t];
        m0 += t * p[t];
        if (w0 == 0 || w0 == s) continue;
        const int64_t mu0 = m0 * 65536 / w0;
        const int64_t mu1 = (m - m0) * 65536 / (s - w0);
        const int64_t sigma = (((mu0 - mu1) * (mu0 - mu1)) >> 16) * ((w0 * (s - w0)) >> 16);
        if (sigma > best) {
            best = sigma;
            best_t = t;
        }
    }

    int64_t u = 0;
    for (int32_t i = best_t; i < n; ++i)
        u += p[i];
    if (3 * u > s) *flag = 1;
    if (3 * u > 2 * s && reject != 0) best_t = n - 1;

    if (best_t < n - 1) {
        const int64_t v = p[best_t];
        const Peak left = peakDown(p, best_t, 5);
        const Peak right = peakUp(p, best_t, n - 6);
        const bool a =
            (2 * v < left.value && 5 * u > s) || (left.index < 80 && 3 * v < 2 * left.value && 2 * u > s);
        bool rightFound = false;
        if (right.value > left.value && right.index > 180 && 2 * right.value > 3 * v && left.value > v) {
            *flag = 1;
            rightFound = true;
        }
        if (!a && !rightFound && reject != 0) best_t = n - 1;
    }
    *variance = static_cast<uint32_t>(best >> 32);
    return best_t;
}

uint32_t otsuDiffThreshold(const uint16_t* plane, const uint8_t* mask, int32_t rows, int32_t cols,
                           int32_t border, uint32_t* threshold, int32_t* flag, uint32_t* variance,
                           int32_t reject)
{
    if (plane == nullptr || mask == nullptr || threshold == nullptr || flag == nullptr || variance == nullptr)
        return ALG_E_NULL;
    auto forWindow = [&](auto&& fn) {
        for (int32_t y = border; y <= rows - border - 1; ++y)
            for (int32_t x = border; x <= cols - border - 1; ++x) {
                const int32_t i = y * cols + x;
                if (mask[i] != 0) fn(static_cast<int32_t>(plane[i]));
            }
    };

    int32_t hi = 0, lo = 32767;
    forWindow([&](int32_t v) {
        hi = std::max(hi, v);
        lo = std::min(lo, v);
    });
    const int32_t range = static_cast<int16_t>(hi - lo);
    if (range <= 0) {
        *threshold = static_cast<uint32_t>(hi + 1);
        return ALG_E_UNSUPPORTED;
    }

    // Every v - lo is at most range, below 2^15, so the products below stay below 2^23.
    const DivideBy byRange(static_cast<uint32_t>(range));
    int64_t hist[256] = {};
    int64_t count = 0;
    forWindow([&](int32_t v) {
        ++hist[byRange(static_cast<uint32_t>(v - lo) * 255)];
        ++count;
    });
    // The 1 % tails are cut at the first bin (from either end) whose running count exceeds 1 %;
    // the cut value is the bin's lower edge, rounded to the nearest plane value.
    int32_t lo2 = lo, hi2 = hi;
    int64_t run = 0;
    for (int32_t b = 0; b < 256; ++b) {
        run += hist[b];
        if (run * 100 > count) {
            lo2 = lo + (range * b + 128) / 255;
            break;
        }
    }
    run = 0;
    for (int32_t b = 255; b >= 0; --b) {
        run += hist[b];
        if (run * 100 > count) {
            hi2 = lo + (range * b + 128) / 255;
            break;
        }
    }
    const int32_t range2 = static_cast<int16_t>(hi2 - lo2);
    if (range2 <= 0) {
        *threshold = static_cast<uint32_t>(hi2 + 1);
        return ALG_E_UNSUPPORTED;
    }

    const DivideBy byRange2(static_cast<uint32_t>(range2));
    int32_t hist2[256] = {};
    forWindow([&](int32_t v) {
        hist2[std::min(byRange2(static_cast<uint32_t>(std::max(v - lo2, 0)) * 255), 255u)] += 10;
    });
    int32_t smooth[256];
    int32_t total = 0;
    for (int32_t k = 0; k < 256; ++k) {
        int32_t sum = 0;
        for (int32_t j = k - 4; j <= k + 4; ++j)
            sum += hist2[std::clamp(j, 0, 255)];
        smooth[k] = sum / 9;
        total += smooth[k];
    }
    const int32_t t = otsuThreshold(smooth, 256, total, flag, variance, reject);
    *threshold = static_cast<uint32_t>(lo2 + (range2 * t + 128) / 255);
    return ALG_OK;
}

namespace {

// Over a row span inside the area: the contrast crossMax - crossMin (at least 0) written, and
// the sums of crossMax, crossMin, the contrast and diff added to sums; the count of pixels.
// Pixels outside the area are selected away by arithmetic (their contrast stays 0). A row's
// sums of 16-bit values fit 32 bits.
DIRO_VECTOR_CLONES
uint32_t areaRowSums(const uint16_t* __restrict diff, const uint16_t* __restrict crossMax,
                     const uint16_t* __restrict crossMin, const uint8_t* __restrict area, uint32_t n,
                     uint16_t* __restrict contrast, uint64_t* sums)
{
    uint32_t sMax = 0, sMin = 0, sContrast = 0, sDiff = 0, count = 0;
    for (size_t x = 0; x < n; ++x) {
        const uint32_t in = 0u - (area[x] != 0);
        const int32_t c = std::max(static_cast<int32_t>(crossMax[x]) - crossMin[x], 0);
        contrast[x] = static_cast<uint16_t>(static_cast<uint32_t>(c) & in);
        sMax += crossMax[x] & in;
        sMin += crossMin[x] & in;
        sContrast += static_cast<uint32_t>(c) & in;
        sDiff += diff[x] & in;
        count += in & 1;
    }
    sums[0] += sMax;
    sums[1] += sMin;
    sums[2] += sContrast;
    sums[3] += sDiff;
    return count;
}

} // namespace

int32_t defectStatistics(DefectStats* st, const uint16_t* diff, const uint16_t* crossMax,
                         const uint16_t* crossMin, const uint8_t* area, uint16_t* contrast,
                         int32_t sensorType)
{
    if (st == nullptr || diff == nullptr || crossMax == nullptr || crossMin == nullptr || area == nullptr ||
        contrast == nullptr)
        return 1;
    const int32_t rows = st->rows, cols = st->cols, margin = st->margin;
    if (rows <= 0 || cols <= 0 || static_cast<int64_t>(rows) * cols > kAlgMaxPixels) return 1;
    std::memset(contrast, 0, static_cast<size_t>(rows) * cols * sizeof(uint16_t));
    if (margin >= rows - margin) return 1;

    uint64_t sums[4] = {}; // of crossMax, crossMin, contrast and diff
    int32_t count = 0;
    for (int32_t y = margin; y <= rows - margin - 1 && margin <= cols - margin - 1; ++y) {
        const int32_t i = y * cols + margin;
        count +=
            static_cast<int32_t>(areaRowSums(diff + i, crossMax + i, crossMin + i, area + i,
                                             static_cast<uint32_t>(cols - 2 * margin), contrast + i, sums));
    }
    const auto sumMax = static_cast<int64_t>(sums[0]), sumMin = static_cast<int64_t>(sums[1]),
               sumContrast = static_cast<int64_t>(sums[2]), sumDiff = static_cast<int64_t>(sums[3]);
    if (count == 0) return 1;
    st->count = count;
    st->meanDiff = static_cast<int32_t>(sumDiff / count);
    st->meanCrossMin = static_cast<int32_t>(sumMin / count);
    st->meanCrossMax = static_cast<int32_t>(sumMax / count);
    st->meanContrast = static_cast<int32_t>(sumContrast / count);

    uint32_t threshold = 20000, variance = 0;
    int32_t flag = 0;
    otsuDiffThreshold(crossMax, area, rows, cols, margin, &threshold, &flag, &variance, 1);
    st->maxThreshold = static_cast<int32_t>(threshold);
    st->maxFlag = flag;
    st->maxVariance = static_cast<int32_t>(variance);

    // The minimum run shares the flag and the variance with the maximum run: the flag becomes the
    // union of both, and the variance stays the maximum run's when this run stops early.
    threshold = 20000;
    otsuDiffThreshold(crossMin, area, rows, cols, margin, &threshold, &flag, &variance, 0);
    st->minThreshold = static_cast<int32_t>(threshold);
    st->minVariance = static_cast<int32_t>(variance);
    st->anyFlag = flag;

    contrastHistogramTest(contrast, rows, cols, margin, area, st, sensorType);
    return 0;
}

void contrastHistogramTest(const uint16_t* contrast, int32_t rows, int32_t cols, int32_t margin,
                           const uint8_t* area, DefectStats* st, int32_t sensorType)
{
    if (contrast == nullptr || area == nullptr || st == nullptr) return;
    constexpr int32_t kBins = 500;
    // Every pixel counts in the bins of its clamped contrast and of both neighbours: the counts
    // of the values first, then each bin the sum of its own and its neighbours' counts.
    int32_t g[kBins + 1] = {};
    int32_t total = 0;
    for (int32_t y = margin; y <= rows - margin - 1; ++y)
        for (int32_t x = margin; x <= cols - margin - 1; ++x) {
            const int32_t i = y * cols + x;
            if (area[i] == 0) continue;
            ++g[std::clamp(static_cast<int32_t>(contrast[i]), 1, 498)];
            total += 3;
        }
    int32_t h[kBins];
    h[0] = g[0] + g[1];
    for (int32_t b = 1; b < kBins; ++b)
        h[b] = g[b - 1] + g[b] + g[b + 1];

    int32_t flag = 0;
    uint32_t varU = 0;
    const int32_t t = otsuThreshold(h, kBins, total, &flag, &varU, 0);
    const int32_t var = static_cast<int32_t>(varU);
    const Peak left = peakUp(h, 0, t - 1);
    int64_t below = 0;
    for (int32_t i = 0; i < t; ++i)
        below += h[i];
    const int64_t ht = h[t];

    st->contrastThreshold = t;
    st->contrastVariance = var;
    st->bimodal = 0;
    auto clearAll = [st] { st->contrastThreshold = st->contrastVariance = st->bimodal = 0; };

    if (var >= 4001 && t < 180 && flag != 0) {
        const Peak right = peakUp(h, t + 1, 495);
        if (right.index - left.index > 60 && right.value > ht && left.value > ht &&
            3 * right.value > 2 * left.value)
            st->bimodal = left.value + right.value > 3 * ht ? 1 : 0;
    }
    if (left.value < 100 && left.index >= 101 && left.value < 2 * ht &&
        10 * (static_cast<int64_t>(h[497]) + h[498] + h[499]) > total)
        clearAll();
    if (!((t < 301 || var >= 10000) && flag != 0)) clearAll();
    if (4 * below > total && t >= 151 && left.value > 6 * ht) st->bimodal = 0;
    // The variance of this test is the local one (the stored field may have been cleared above).
    if (st->contrastThreshold < 201 || var >= 15000 || 4 * below <= total) return;
    if (SensorTraitsOf(static_cast<uint32_t>(sensorType)).defectClearsOnlyBimodal)
        st->bimodal = 0;
    else
        clearAll();
}

void directionalCounts(uint8_t* left, uint8_t* right, uint8_t* top, uint8_t* bottom, const uint8_t* src,
                       int32_t rows, int32_t cols)
{
    if (left == nullptr || right == nullptr || top == nullptr || bottom == nullptr || src == nullptr) return;
    for (int32_t y = 0; y < rows; ++y) {
        const int32_t row = y * cols;
        uint8_t sum = 0;
        for (int32_t x = 0; x < cols; ++x) {
            left[row + x] = sum;
            sum = static_cast<uint8_t>(sum + src[row + x]);
        }
        sum = 0;
        for (int32_t x = cols - 1; x >= 0; --x) {
            right[row + x] = sum;
            sum = static_cast<uint8_t>(sum + src[row + x]);
        }
    }
    // Along the columns row by row: each row of sums is the one before it plus that row's source.
    if (rows <= 0 || cols <= 0) return;
    const size_t w = static_cast<size_t>(cols), last = static_cast<size_t>(rows - 1) * w;
    std::memset(top, 0, w);
    std::memset(bottom + last, 0, w);
    for (size_t o = w; o <= last; o += w)
        for (size_t x = 0; x < w; ++x)
            top[o + x] = static_cast<uint8_t>(top[o - w + x] + src[o - w + x]);
    for (size_t o = last; o >= w; o -= w)
        for (size_t x = 0; x < w; ++x)
            bottom[o - w + x] = static_cast<uint8_t>(bottom[o + x] + src[o + x]);
}

static bool touchGeometry(const TouchMaskRecord* t, int32_t* rows, int32_t* cols)
{
    if (t == nullptr || t->rows == 0 || t->cols == 0 ||
        static_cast<uint64_t>(t->rows) * t->cols > kAlgMaxPixels)
        return false;
    *rows = static_cast<int32_t>(t->rows);
    *cols = static_cast<int32_t>(t->cols);
    return true;
}

namespace {

// Lines hold at most 256 pixels, so positions and counts fit 16 bits; -1 marks a line without
// six touched pixels (it then has none from either end, and the empty range (-1, -1)).
using Pos = int16_t;
constexpr Pos kNone = -1;

// One row of the walk down (or up) the columns: the set pixels counted per column, and the row
// y noted where a column's count reaches six first.
DIRO_VECTOR_CLONES
void countSixthsRow(const uint8_t* __restrict row, uint32_t cols, Pos y, Pos* __restrict count,
                    Pos* __restrict sixth)
{
    for (size_t x = 0; x < cols; ++x) {
        count[x] = static_cast<Pos>(count[x] + (row[x] >= 128));
        sixth[x] = sixth[x] == kNone && count[x] == 6 ? y : sixth[x];
    }
}

// Row y becomes 255 where it is set or lies strictly between the sixth set pixels of its row
// (columns f and t) or of its column (rows colFrom and colTo), else 0.
DIRO_VECTOR_CLONES
void fillRowBetween(uint8_t* __restrict row, uint32_t cols, Pos y, Pos f, Pos t,
                    const Pos* __restrict colFrom, const Pos* __restrict colTo)
{
    for (size_t x = 0; x < cols; ++x) {
        const Pos xx = static_cast<Pos>(x);
        const bool fill = (row[x] >= 128) | ((xx > f) & (xx < t)) | ((y > colFrom[x]) & (y < colTo[x]));
        row[x] = fill ? 255 : 0;
    }
}

} // namespace

// A pixel has more than five set pixels on its left (right) exactly when it lies right (left) of
// the row's sixth set pixel from the left (right); the same holds along the columns. So one pass
// over the mask finds those sixth pixels and a second fills between them, without the counts.
// The counts wrap at 8 bits, which no line of up to 256 pixels can reach.
static bool fillBetweenSixths(int32_t rows, int32_t cols, uint8_t* out)
{
    AlgScratch<Pos> colFrom(static_cast<size_t>(cols), kAlgUninitialised),
        colTo(static_cast<size_t>(cols), kAlgUninitialised),
        count(static_cast<size_t>(cols), kAlgUninitialised);
    if (!colFrom || !colTo || !count) return false;
    for (const bool down : {true, false}) {
        Pos* sixth = down ? colFrom.get() : colTo.get();
        std::fill(count.get(), count.get() + cols, Pos{0});
        std::fill(sixth, sixth + cols, kNone);
        for (int32_t k = 0; k < rows; ++k) {
            const Pos y = static_cast<Pos>(down ? k : rows - 1 - k);
            countSixthsRow(out + static_cast<size_t>(y) * cols, static_cast<uint32_t>(cols), y, count.get(),
                           sixth);
        }
    }
    for (int32_t y = 0; y < rows; ++y) {
        uint8_t* row = out + static_cast<size_t>(y) * cols;
        int32_t from = kNone, to = kNone;
        for (int32_t x = 0, k = 0; x < cols; ++x)
            if (row[x] >= 128 && ++k == 6) {
                from = x;
                break;
            }
        for (int32_t x = cols - 1, k = 0; x >= 0; --x)
            if (row[x] >= 128 && ++k == 6) {
                to = x;
                break;
            }
        fillRowBetween(row, static_cast<uint32_t>(cols), static_cast<Pos>(y), static_cast<Pos>(from),
                       static_cast<Pos>(to), colFrom.get(), colTo.get());
    }
    return true;
}

void fillMaskHoles(const TouchMaskRecord* touch, uint8_t* left, uint8_t* right, uint8_t* top, uint8_t* bottom,
                   uint8_t* out)
{
    int32_t rows, cols;
    if (!touchGeometry(touch, &rows, &cols) || out == nullptr) return;
    const int32_t n = rows * cols;
    std::memcpy(out, touch->mask, static_cast<size_t>(n));
    for (int pass = 0; pass < 2; ++pass) {
        if (rows <= 256 && cols <= 256 && fillBetweenSixths(rows, cols, out)) continue;
        for (int32_t i = 0; i < n; ++i)
            out[i] = static_cast<uint8_t>(out[i] >> 7);
        directionalCounts(left, right, top, bottom, out, rows, cols);
        for (int32_t i = 0; i < n; ++i) {
            const bool fill = out[i] != 0 || (left[i] > 5 && right[i] > 5) || (top[i] > 5 && bottom[i] > 5);
            out[i] = fill ? 255 : 0;
        }
    }
}

void fingerAreaMask(uint8_t* out, const TouchMaskRecord* touch, uint8_t* left, uint8_t* right, uint8_t* top,
                    uint8_t* bottom)
{
    int32_t rows, cols;
    if (!touchGeometry(touch, &rows, &cols) || out == nullptr) return;
    const size_t n = static_cast<size_t>(rows) * cols;
    if (touch->touchedPercent == 100) {
        std::memcpy(out, touch->mask, n);
        return;
    }
    AlgScratch<uint8_t> work(n, kAlgUninitialised);
    if (!work) {
        std::memset(out, 0, n);
        return;
    }
    fillMaskHoles(touch, left, right, top, bottom, work.get());
    erodeCrossTimes(work.get(), out, static_cast<uint32_t>(rows), cols, 7);
}

int32_t growDefectRegion(const int16_t* diff, int16_t threshold, uint8_t* mask, int32_t cols, int32_t rows,
                         int32_t mode)
{
    if (diff == nullptr || mask == nullptr || rows <= 0 || cols <= 0) return 0;
    const int32_t n = rows * cols;
    AlgScratch<int32_t> stack(static_cast<size_t>(n), kAlgUninitialised);
    if (!stack) return 0;
    int32_t top = 0;
    for (int32_t i = 0; i < n; ++i)
        if (mask[i] != 0) {
            mask[i] = 255;
            stack[top++] = i;
        }
    auto admits = [&](int32_t i) { return mode == 1 ? diff[i] >= threshold : diff[i] < threshold; };
    while (top > 0) {
        const int32_t i = stack[--top];
        const int32_t y = i / cols, x = i % cols;
        if (x < 10 || x >= cols - 10 || y < 10 || y >= rows - 10) continue;
        for (const int32_t j : {i - cols, i - 1, i + 1, i + cols}) {
            if (mask[j] != 0 || !admits(j)) continue;
            // Every pixel enters once (its mask is then 255), so the stack never overflows.
            mask[j] = 255;
            stack[top++] = j;
        }
    }
    return 0;
}

int32_t preprocess_label_components(const uint8_t* mask, int32_t rows, int32_t cols, uint32_t* labels,
                                    int32_t connectivity)
{
    if (mask == nullptr || labels == nullptr || (connectivity != 4 && connectivity != 8)) return -1;
    if (rows <= 0 || cols <= 0) return 0;
    const int32_t n = rows * cols;
    for (int32_t i = 0; i < n; ++i)
        labels[i] = kLabelUnvisited;

    // The fill queue is a ring of 2450 (column, row) entries: a neighbour met while 2450 entries
    // wait keeps its label but is not queued, so its own neighbours are reached only through
    // others.
    constexpr int32_t kQueue = 2450;
    static constexpr int32_t kDx[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
    static constexpr int32_t kDy[8] = {0, -1, 0, 1, -1, -1, 1, 1};
    int32_t qx[kQueue], qy[kQueue];
    uint32_t next = 1;
    int32_t last = 0;
    for (int32_t i = 0; i < n && next <= static_cast<uint32_t>(kLabelMaxComponents); ++i) {
        if (labels[i] != kLabelUnvisited) continue;
        if (mask[i] == 0) {
            labels[i] = 0;
            continue;
        }
        const uint32_t label = next;
        labels[i] = label;
        int32_t head = 0, size = 0;
        qx[0] = i % cols;
        qy[0] = i / cols;
        size = 1;
        while (size > 0) {
            const int32_t x = qx[head], y = qy[head];
            head = (head + 1) % kQueue;
            --size;
            for (int32_t k = 0; k < connectivity; ++k) {
                const int32_t nx = x + kDx[k], ny = y + kDy[k];
                if (nx < 0 || nx >= cols || ny < 0 || ny >= rows) continue;
                const int32_t j = ny * cols + nx;
                if (labels[j] != kLabelUnvisited) continue;
                if (mask[j] == 0) {
                    labels[j] = 0;
                    continue;
                }
                labels[j] = label;
                if (size < kQueue) {
                    const int32_t tail = (head + size) % kQueue;
                    qx[tail] = nx;
                    qy[tail] = ny;
                    ++size;
                }
            }
        }
        last = static_cast<int32_t>(label);
        ++next;
    }
    return last;
}

int32_t countComponents(const uint8_t* mask, int32_t rows, int32_t cols, uint8_t value)
{
    if (mask == nullptr || rows <= 0 || cols <= 0) return 0;
    const size_t n = static_cast<size_t>(rows) * cols;
    AlgScratch<uint8_t> work(n, kAlgUninitialised);
    AlgScratch<uint32_t> labels(n, kAlgUninitialised);
    if (!work || !labels) return 0;
    for (size_t i = 0; i < n; ++i)
        work[i] = mask[i] == value ? 1 : 0;
    return preprocess_label_components(work.get(), rows, cols, labels.get(), 8);
}
