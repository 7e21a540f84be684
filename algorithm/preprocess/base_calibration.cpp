// Base-frame calibration and the gain update.
#include "algorithm/preprocess/base_calibration.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/fixed_math.h"
#include "algorithm/preprocess/image_filter.h"
#include "algorithm/preprocess/sensor_traits.h"

// Subtracts each frame from a stored base frame and divides the difference by a gain per pixel
// that it learns from earlier frames. preprocess_calibrate_base stores the base;
// preprocess_compute_gain then prepares the gain state, updates the gain planes and writes the
// normalised frame. A frame is learnt from only when it covers most of the plane and is not one
// more repeat of a still one. It goes into the fine gains P8 and P48 and into the record kr, from
// which the coarse gain P16 is derived. This state lasts between calls, so results depend on the
// frames before.
static GainState gGain;

// With initFlag back at 0, the next preprocess_reset_gain_state sets the thresholds and unit gains
// again. Until then the thresholds are those of its coated case and the gain planes are all 0.
void preprocess_gain_state_clear()
{
    std::memset(&gGain, 0, sizeof(gGain));
    gGain.level = 2000;
    gGain.tolerance = 1600;
    gGain.minFrames = 30;
}

namespace {
// Its constructor runs during static initialisation, so the state has its default thresholds
// without an explicit call.
struct GainStateInit {
    GainStateInit() { preprocess_gain_state_clear(); }
} gGainInit;
} // namespace

GainState* preprocess_gain_state()
{
    return &gGain;
}

// (d x 8192 + q / 2) / q, or d x 8192 when q is 0 (32-bit, as the gains are Q13), for d below
// 2^16 and q below 2^20. The dividend then stays below 2^31, so both operands are signed 32-bit
// values, which vector units convert; a q of 0 divides by 1 instead, without a branch.
static inline uint32_t divByGain(uint32_t d, uint32_t q)
{
    // For d 300 and q 4096, a gain of one half, this is (2457600 + 2048) / 4096, which truncates
    // to 600.
    const auto n = static_cast<int32_t>(d * kGainUnit + q / 2), divisor = static_cast<int32_t>(q + (q == 0));
    // As divTruncExact, in 32 bits throughout.
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<double>(n) / static_cast<double>(divisor)));
}

// Returns 1 when the base is stored and 0 when it is refused. A refusal leaves calib->b as it was,
// because the row check comes before the first write, but baseMean may already hold the new mean.
uint32_t preprocess_calibrate_base(const uint16_t* frame, CalibParam* calib, uint32_t isFloating,
                                   uint32_t pixelCancel, uint32_t* baseMean, uint32_t rows, uint32_t cols,
                                   uint32_t type)
{
    if (frame == nullptr || calib == nullptr || rows == 0 || cols == 0) return 0;
    const uint32_t pixels = rows * cols;
    if (pixels > kAlgMaxPixels) return 0;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < pixels; ++i)
        sum += frame[i];
    const uint32_t mean = static_cast<uint32_t>((sum + pixels / 2) / pixels);
    if (baseMean != nullptr) *baseMean = mean;

    if (SensorTraitsOf(type).rejectsNoisyBaseRows) {
        // Each row is measured against its own mean, so a change of level from row to row does not
        // count as noise. A row alternating between 900 and 1100 has a sigma of 100 and is noisy;
        // four such rows are accepted, a fifth refuses the base.
        uint32_t noisy = 0;
        for (uint32_t r = 0; r < rows; ++r) {
            const uint16_t* p = frame + static_cast<size_t>(r) * cols;
            uint64_t rs = 0;
            for (uint32_t c = 0; c < cols; ++c)
                rs += p[c];
            const int64_t rowMean = static_cast<int64_t>((rs + cols / 2) / cols);
            uint64_t sq = 0;
            for (uint32_t c = 0; c < cols; ++c) {
                const int64_t d = static_cast<int64_t>(p[c]) - rowMean;
                sq += static_cast<uint64_t>(d * d);
            }
            const uint64_t var = (sq + cols / 2) / cols;
            const uint32_t sigma = isqrt32(var > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(var));
            noisy += sigma > 50;
        }
        if (noisy >= 5) return 0;
    }

    for (uint32_t i = 0; i < pixels; ++i) {
        uint16_t v = frame[i];
        if (pixelCancel) {
            // Wraps modulo 2^16: 1990 with a mean of 2000 is stored as 65526, that is -10, or as
            // 4085 with the floating offset. preprocess_update_gain_planes subtracts modulo 2^16
            // as well.
            v = static_cast<uint16_t>(v - mean);
            if (isFloating) v = static_cast<uint16_t>(v + 4095);
        }
        calib->b[i] = v;
    }
    return 1;
}

// Brings the gain state in line with the record in calib before a frame is processed. A framenum
// of 0 starts learning afresh, and up to minFrames the coarse gain is held at one. Beyond that P16
// is kept, except when the state is new but the record is not: then it is rebuilt from kr.
void preprocess_reset_gain_state(GainState* gain, CalibParam* calib, uint32_t isCoating, uint32_t pixels)
{
    auto fillGains = [&] {
        std::fill(gain->P16, gain->P16 + pixels, static_cast<uint16_t>(kGainUnit));
        std::fill(gain->P8, gain->P8 + pixels, static_cast<uint16_t>(kGainUnit));
        std::fill(gain->P48, gain->P48 + pixels, static_cast<uint16_t>(kGainUnit));
    };
    if (gain->initFlag == 0) {
        gain->level = isCoating ? 2000 : 8000;
        gain->tolerance = isCoating ? 1600 : 6400;
        gain->minFrames = isCoating ? 30 : 10;
        fillGains();
    }
    if (calib->framenum == 0) {
        fillGains();
        std::fill(calib->kr, calib->kr + pixels, static_cast<uint16_t>(0));
        gain->frameCounter = 0;
        gain->initFlag = 0;
    }
    if (calib->framenum > gain->minFrames) {
        if (gain->initFlag != 0) return;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < pixels; ++i)
            sum += calib->kr[i];
        const uint32_t meanKr = pixels ? static_cast<uint32_t>((sum + pixels / 2) / pixels) : 0;
        // A frame count without any record behind it would divide by 0 below, so the count goes
        // back to 0 instead.
        if (meanKr == 0) {
            calib->framenum = 0;
        } else {
            // The gain is the pixel's record relative to the mean: kr 2200 with a mean of 2000
            // gives 9011, about 1.1 in units of 8192.
            for (uint32_t i = 0; i < pixels; ++i)
                gain->P16[i] = static_cast<uint16_t>((calib->kr[i] * kGainUnit + meanKr / 2) / meanKr);
        }
        ++gain->initFlag;
    } else if (calib->framenum >= 1) {
        std::fill(gain->P16, gain->P16 + pixels, static_cast<uint16_t>(kGainUnit));
    }
    if (gain->initFlag == 0) gain->initFlag = 1;
}

bool preprocess_full_cover_test(const uint16_t* D, const SensorGeometry* g)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < g->pixels; ++i) {
        const int32_t d = static_cast<int16_t>(D[i]);
        bool signal;
        if (!g->pixelCancel)
            signal = std::abs(d) > (g->rows == 60 ? 4200 : 100);
        else
            signal = g->isFloating ? d < 4085 : d > 10;
        count += signal;
    }
    // The share needed is 205/256, about 80 percent: of 10000 pixels at least 8008 must carry
    // signal.
    return count > ((g->pixels * 205) >> 8);
}

static uint16_t median3(uint16_t a, uint16_t b, uint16_t c)
{
    // For 5, 9 and 7 this is max(5, min(9, 7)) = 7.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Takes the median of the three row medians, which can differ from the median of all nine: rows 1
// 2 9, 3 4 8 and 5 6 7 give 4, not 5. Border pixels are copied unchanged. src and dst must be
// separate planes, since later pixels still read the unfiltered rows.
void preprocess_median3x3(const uint16_t* src, uint16_t* dst, uint32_t rows, uint32_t cols)
{
    const size_t n = static_cast<size_t>(rows) * cols;
    std::memcpy(dst, src, n * sizeof(uint16_t));
    if (rows < 3 || cols < 3) return;
    for (uint32_t r = 1; r + 1 < rows; ++r) {
        for (uint32_t c = 1; c + 1 < cols; ++c) {
            uint16_t m[3];
            for (uint32_t k = 0; k < 3; ++k) {
                const uint16_t* p = src + static_cast<size_t>(r - 1 + k) * cols + c;
                m[k] = median3(p[-1], p[0], p[1]);
            }
            dst[static_cast<size_t>(r) * cols + c] = median3(m[0], m[1], m[2]);
        }
    }
}

void preprocess_fix_gain_outliers(const uint16_t* D, uint16_t* Q, const SensorGeometry* g)
{
    const uint32_t n = g->pixels;
    AlgScratch<uint16_t> Z(n, kAlgUninitialised), Y(n, kAlgUninitialised);
    if (!Z || !Y) return;
    for (uint32_t i = 0; i < n; ++i)
        Z[i] = static_cast<uint16_t>(divByGain(D[i], Q[i]));
    preprocess_median3x3(Z.get(), Y.get(), g->rows, g->cols);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t z = Z[i], y = Y[i];
        // Rescales the gain so that the pixel normalises to its neighbourhood's median: with Q
        // 8192, z 3000 and y 2000 it becomes 12288, and 3000 over that gain is 2000. A y of 0
        // would divide by 0, and a z of 0 would make the gain 0.
        if (z != 0 && y != 0 && std::abs(static_cast<int32_t>(z) - static_cast<int32_t>(y)) > 600)
            Q[i] = static_cast<uint16_t>((Q[i] * z + y / 2) / y);
    }
}

// True means the frame may be learnt from. Every second pixel of every second row is compared with
// the reference H. A mean difference of 15 or more makes the frame the new reference; below that,
// the first ten frames still pass and later ones do not, so a resting object does not dominate the
// averages. H stays unchanged meanwhile, so slow drift adds up against it.
bool preprocess_still_frame_test(const uint16_t* D, GainState* gain, const SensorGeometry* g)
{
    const uint32_t hr = g->rows / 2, hc = g->cols / 2;
    const uint32_t n = std::min(hr * hc, kGainHalfPlane);
    if (gain->frameCounter != 0 && n != 0) {
        uint64_t sum = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t r = k / hc, c = k % hc;
            const int32_t v = D[static_cast<size_t>(2 * r) * g->cols + 2 * c];
            sum += static_cast<uint32_t>(std::abs(v - gain->H[k]));
        }
        if (sum / n < 15) {
            ++gain->stillCounter;
            return gain->stillCounter < 11;
        }
    }
    for (uint32_t k = 0; k < n; ++k)
        gain->H[k] = D[static_cast<size_t>(2 * (k / hc)) * g->cols + 2 * (k % hc)];
    gain->stillCounter = 0;
    return true;
}

// Compares each normalised pixel with its blurred surroundings and averages the ratio into A over
// the frames counted in counter. With P16 given, the coarse gain is divided out first and A learns
// only what remains; without it, A learns the whole local deviation. W, when wanted, receives the
// pixels scaled to the mean gain->level. An early return leaves A, W and the counter unchanged.
void preprocess_fold_fine_gain(const uint16_t* D, const uint16_t* Q, uint32_t* counter, const uint16_t* P16,
                               uint16_t* A, uint32_t* W, const GainState* gain, const SensorGeometry* g)
{
    const uint32_t n = g->pixels;
    AlgScratch<uint32_t> w(n, kAlgUninitialised);
    AlgScratch<uint16_t> t16(n, kAlgUninitialised), y16(n, kAlgUninitialised);
    if (!w || !t16 || !y16 || n == 0) return;
    uint16_t* T = t16.get();
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        w[i] = divByGain(D[i], Q[i]);
        sum += w[i];
        if (P16 == nullptr) {
            T[i] = static_cast<uint16_t>(w[i]);
        } else {
            const uint32_t qp = static_cast<uint32_t>(Q[i]) * P16[i];
            T[i] = static_cast<uint16_t>(qp >= 4096 ? divByGain(D[i], (qp + 4096) >> 13) : D[i] * kGainUnit);
        }
    }
    uint32_t meanW = static_cast<uint32_t>((sum + n / 2) / n);
    // Avoids a division by 0; with the level in its place, scale comes out as exactly one.
    if (meanW == 0) meanW = gain->level;
    // Out of memory leaves the blur a copy of its source in this call's terms.
    if (!gaussianBlurPlane16(T, y16.get(), g->cols, g->rows, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 9, 0, 0))
        return;
    const uint16_t* Y = y16.get();

    // Brings every frame to the same mean, so that frames of different strength can be averaged in
    // kr. With level 2000 and a mean of 1000 the scale is 16384, and a pixel of 500 becomes 1000.
    const uint32_t scale = (gain->level * kGainUnit + meanW / 2) / meanW;
    // k is the weight of the old average: with k 3, A 8192 and a ratio of 8300 the result is (2 +
    // 24576 + 8300) / 4 = 8219. As the counter is capped, new frames never lose their influence
    // entirely.
    const uint32_t k = *counter;
    for (uint32_t i = 0; i < n; ++i) {
        if (W != nullptr) W[i] = (w[i] * scale + 4096) >> 13;
        const uint32_t y = Y[i];
        const uint16_t ratio = static_cast<uint16_t>(
            y == 0 ? kGainUnit : divTruncExact(static_cast<uint32_t>(T[i]) * kGainUnit + y / 2, y));
        // Pixels 4 percent or more away from their surroundings do not change the average.
        if (std::abs(static_cast<int32_t>(ratio) - static_cast<int32_t>(kGainUnit)) < 328)
            A[i] = static_cast<uint16_t>(((k + 1) / 2 + A[i] * k + ratio) / (k + 1));
    }
    *counter = std::min(k + 1, kGainMaxFineFrames);
}

void preprocess_update_kr(CalibParam* calib, const uint32_t* W, GainState* gain, const SensorGeometry* g)
{
    const uint32_t n = g->pixels;
    const uint32_t f = calib->framenum;
    for (uint32_t i = 0; i < n; ++i) {
        // Pixels far from the level leave their record alone: with level 2000 and tolerance 1600,
        // values from 401 to 3599 are averaged in. A pixel that was never in range keeps kr 0,
        // which normaliseByGain takes as having no gain.
        const int64_t dist = static_cast<int64_t>(W[i]) - gain->level;
        if ((dist < 0 ? -dist : dist) < gain->tolerance)
            calib->kr[i] = static_cast<uint16_t>(((f + 1) / 2 + calib->kr[i] * f + W[i]) / (f + 1));
    }
    calib->framenum = std::min(f + 1, kGainMaxFramenum);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += calib->kr[i];
    const uint32_t meanKr = n ? static_cast<uint32_t>((sum + n / 2) / n) : 0;
    if (calib->framenum <= gain->minFrames || meanKr == 0) return;
    for (uint32_t i = 0; i < n; ++i)
        gain->P16[i] = static_cast<uint16_t>((calib->kr[i] * kGainUnit + meanKr / 2) / meanKr);
    if (calib->framenum > 200) return;
    // Smoothing weakens as more frames are averaged: sigma is 65536 at 50 frames and 16384 at 200,
    // after which P16 is no longer blurred.
    const uint32_t sigma = 3276800u / calib->framenum;
    gaussianBlurPlane16(gain->P16, gain->P16, g->cols, g->rows, makeSize(5, 5), -1, sigma, sigma);
}

// Replaces the frame in D by its difference from the base and fills the two planes with complete
// gains. Q combines the coarse gain P16 with P8; Q2 uses P48 without P16, because P48 was learnt
// from data that P16 had not corrected.
void preprocess_update_gain_planes(uint16_t* D, CalibParam* calib, GainState* gain, const GainPlanes* planes,
                                   const SensorGeometry* g)
{
    const uint32_t n = g->pixels;
    uint16_t* Q = planes->Q;
    uint16_t* Q2 = planes->Q2;
    for (uint32_t i = 0; i < n; ++i) {
        // A base of 3000 and a frame of 2400 give 600, while a frame of 3100 gives -100 and is set
        // to 0.
        const int16_t d = static_cast<int16_t>(static_cast<uint16_t>(gain->E[i] - D[i]));
        D[i] = static_cast<uint16_t>(d < 0 ? 0 : d);
        Q[i] = static_cast<uint16_t>(kGainUnit);
    }

    // The zero fill matters when a fold returns early: a W of 0 is as far from the level as the
    // level itself, beyond both tolerances that preprocess_reset_gain_state sets, so kr keeps its
    // values.
    AlgScratch<uint32_t> W(n);
    bool haveW = false;
    if (g->mode != 2 && preprocess_full_cover_test(D, g)) {
        // Runs before the folds because they divide by Q; an outlier left in would also spread
        // through their blur.
        preprocess_fix_gain_outliers(D, Q, g);
        if (preprocess_still_frame_test(D, gain, g) && W) {
            // The second fold uses the same weight as the first; only the first advances the
            // frame counter.
            uint32_t c = gain->frameCounter;
            preprocess_fold_fine_gain(D, Q, &gain->frameCounter, gain->P16, gain->P8, W.get(), gain, g);
            preprocess_fold_fine_gain(D, Q, &c, nullptr, gain->P48, nullptr, gain, g);
            haveW = true;
        }
    }

    const bool fine = gain->frameCounter >= 5 || calib->framenum <= gain->minFrames;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t q = Q[i];
        if (fine) {
            Q2[i] = static_cast<uint16_t>((q * gain->P48[i] + 4096) >> 13);
            Q[i] = static_cast<uint16_t>(((((gain->P16[i] * q + 4096) >> 13) * gain->P8[i]) + 4096) >> 13);
        } else {
            Q2[i] = static_cast<uint16_t>(q);
            Q[i] = static_cast<uint16_t>((gain->P16[i] * q + 4096) >> 13);
        }
    }
    // Comes last, so a P16 derived from this frame takes effect with the next one.
    if (haveW) preprocess_update_kr(calib, W.get(), gain, g);
}

// out := D over its gain Q where the pixel has a gain record (kr not 0), else D itself; every
// pixel computed and selected by arithmetic, in vector units.
DIRO_VECTOR_CLONES
static void normaliseByGain(const uint16_t* __restrict D, const uint16_t* __restrict Q,
                            const uint16_t* __restrict kr, uint32_t n, uint16_t* __restrict out)
{
    for (size_t i = 0; i < n; ++i) {
        const uint32_t d = D[i];
        // All ones for a pixel without a record, which selects d, and 0 otherwise, which selects
        // the quotient.
        const uint32_t keep = 0u - (kr[i] == 0);
        out[i] = static_cast<uint16_t>((divByGain(d, Q[i]) & ~keep) | (d & keep));
    }
}

// Success returns 1, not ALG_OK; failures return an ALG_E_ code. calib->normalised receives the
// frame under the combined coarse and fine gain, and X, which may be null, the frame under the P48
// gain.
uint32_t preprocess_compute_gain(const uint16_t* frame, CalibParam* calib, uint32_t /*baseMean*/,
                                 GainState* gain, uint16_t* X, const SensorGeometry* g,
                                 const TouchMaskRecord* /*touch*/)
{
    if (frame == nullptr || calib == nullptr || gain == nullptr || g == nullptr) return ALG_E_NULL;
    const uint32_t n = std::min(g->pixels, kAlgMaxPixels);
    AlgScratch<uint16_t> Q(n, kAlgUninitialised), Q2(n, kAlgUninitialised), Fc(n, kAlgUninitialised);
    if (!Q || !Q2 || !Fc) return ALG_E_NO_MEMORY;
    std::memcpy(gain->E, calib->b, static_cast<size_t>(n) * 2);
    // A working copy, because preprocess_update_gain_planes overwrites it with the difference from
    // the base.
    std::memcpy(Fc.get(), frame, static_cast<size_t>(n) * 2);

    SensorGeometry geo = *g;
    geo.pixels = n;
    // Has to come before the update, which reads the planes and thresholds prepared here.
    preprocess_reset_gain_state(gain, calib, g->isCoating, n);
    const GainPlanes planes{Q.get(), Q2.get()};
    preprocess_update_gain_planes(Fc.get(), calib, gain, &planes, &geo);

    normaliseByGain(Fc.get(), Q.get(), calib->kr, n, calib->normalised);
    if (X != nullptr) normaliseByGain(Fc.get(), Q2.get(), calib->kr, n, X);
    return 1;
}
