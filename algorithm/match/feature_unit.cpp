// Feature unit building.
#include "algorithm/match/feature_unit.h"

#include <cstdlib>
#include <cstring>

#include "algorithm/match/block_mask.h"
#include "algorithm/match/keypoint_detect.h"
#include "algorithm/match/orientation_field.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/image_filter.h"
#include "algorithm/preprocess/preprocess_planes.h"

namespace {

// Turns one 8-bit image into a feature unit. getFeature checks that the sensor type is supported,
// and extractFeatureUnit runs the steps: it reads the marker hidden in the low pixel bits, fits
// the width, finds the foreground, blurs, derives bit images and masks, detects keypoints and
// stores the defect data. Keypoints are filtered before they are grouped by kind, because removal
// reorders the array. A unit passed in is refilled, so fields left from its earlier use are reset
// on the way.
constexpr int32_t kDefaultParamBlock[4] = {110078, 32, 4, 32};

// Fills the gap with the last record, so order is not kept and index i holds an untested keypoint
// afterwards; loops must look at i again. Needs *count >= 1.
void removeKeypoint(KeypointRecord* k, int32_t* count, int32_t i)
{
    const int32_t last = *count - 1;
    k[i] = k[last];
    std::memset(&k[last], 0, sizeof(KeypointRecord));
    *count = last;
}

AlgImage* copyOfImage(const AlgImage* src)
{
    AlgImage* c = createImage(src->cols, src->rows, src->type);
    if (c != nullptr) copyImage(src, &c);
    return c;
}

} // namespace

// Defaults come first, then the sensor's own values replace some of them, so the order of the
// assignments matters.
void initExtractParams(const FingerTemplate* tpl, int32_t mode, ExtractParams* p)
{
    const SensorTraits& traits = templateTraits(tpl);
    p->sensorType = static_cast<int32_t>(tpl->sensorType);
    p->keypointLimit = static_cast<int32_t>(mode == kExtractIdentify ? tpl->identifyLimit : tpl->enrolLimit);
    p->candidateCap = traits.keypointCandidates;
    p->edgeRatio = 40;
    p->secondPass = traits.secondDetectionPass ? 1 : 0;
    p->descriptorScale = kDefaultParamBlock[0];
    p->medianBits1 = kDefaultParamBlock[1];
    p->medianStride1 = kDefaultParamBlock[2];
    p->medianBits2 = kDefaultParamBlock[3];
    p->medianStride2 = 1;
    // 0 in the traits means "keep the default scale".
    if (traits.descriptorScale != 0) p->descriptorScale = traits.descriptorScale;
    if (traits.rulesSetB) {
        p->medianBits1 = 64;
        p->medianStride1 = 2;
    }
}

// Reads a marker from the lowest bit of the first row. All but the last 8 pixels must alternate 0,
// 1, 0, 1; five of the last 8 carry two bits, a map flag and two more bits. A marker without a map
// still sets *status although the result is 0.
int32_t readStatusMarker(const uint8_t* pixels, uint8_t** map, uint32_t rows, uint32_t cols, uint32_t* status)
{
    if (map != nullptr) *map = nullptr;
    if (status != nullptr) *status = 0;
    if (pixels == nullptr || cols < 8 || rows == 0) return 0;
    const uint32_t n = cols - 8;
    auto b = [pixels](uint32_t i) { return static_cast<uint32_t>(pixels[i] & 1); };
    for (uint32_t i = 0; i < n; ++i)
        if (b(i) != (i & 1)) return 0;
    // Gray code order: the pair 1, 1 gives 2. If the upper pair is 1, 0 as well, h is 1 and the
    // status becomes 2 + 4 * 1 = 6.
    static constexpr uint32_t kG[4] = {0, 1, 3, 2};
    const uint32_t g = kG[b(n) + 2 * b(n + 1)];
    const uint32_t h = b(n + 3) + 2 * b(n + 4);
    if (status != nullptr) *status = g + 4 * h;
    if (b(n + 2) == 0 || map == nullptr) return 0;
    auto* m = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(rows) * cols));
    if (m == nullptr) return 0;
    // The first row carries the marker instead of map bits, so it is filled with 1, the value that
    // markerBoxCounts does not count.
    std::memset(m, 1, cols);
    for (uint32_t i = cols; i < rows * cols; ++i)
        m[i] = pixels[i] & 1;
    *map = m;
    return 1;
}

// Brings the width to a multiple of 8, by repeating the edge columns or by cropping both sides.
// Padding 118 gives 120 with one column on each side; cropping 100 gives 96, starting at column 2.
// The result is a new image even when the width already fits, so the caller destroys it either
// way.
AlgImage* padWidthTo8(const AlgImage* image, int32_t pad)
{
    if (image == nullptr || image->data == nullptr || image->type != kAlgType8) return nullptr;
    const uint32_t cols = image->cols, rows = image->rows, r = cols % 8;
    if (r == 0) return copyOfImage(image);
    const uint32_t outCols = pad ? cols + 8 - r : cols - r;
    AlgImage* out = createImage(outCols, rows, kAlgType8);
    if (out == nullptr) return nullptr;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* s = image->data + y * cols;
        uint8_t* d = out->data + y * outCols;
        if (pad) {
            // Half the missing columns, rounded down: a width of 117 lacks 3, so one goes left and
            // two go right.
            const uint32_t m = (8 - r) / 2;
            std::memcpy(d + m, s, cols);
            for (uint32_t i = 0; i < m; ++i) {
                d[i] = s[0];
                d[m + cols + i] = s[cols - 1];
            }
            // An odd margin leaves one more column on the right.
            for (uint32_t x = 2 * m + cols; x < outCols; ++x)
                d[x] = s[cols - 1];
        } else {
            std::memcpy(d, s + r / 2, outCols);
        }
    }
    return out;
}

void dropOffMaskKeypoints(const AlgImage* f, FeatureUnit* unit)
{
    if (f == nullptr || unit == nullptr || unit->keypoints == nullptr) return;
    for (int32_t i = 0; i < unit->keypointCount;) {
        const KeypointRecord& k = unit->keypoints[i];
        // Keypoint coordinates have 8 fractional bits; adding 128 rounds to the nearest pixel, so
        // 700 (about 2.73) becomes column 3. A keypoint that rounds to a position outside the
        // image is kept.
        const uint32_t col = (k.x + 128u) >> 8, row = (k.y + 128u) >> 8;
        if (col < f->cols && row < f->rows && f->data[row * f->cols + col] == 0)
            removeKeypoint(unit->keypoints, &unit->keypointCount, i);
        else
            ++i;
    }
}

// Counts the 0 bytes in a square of side 2r + 1 around each pixel through a summed-area table, so
// the cost per pixel does not depend on r.
uint32_t markerBoxCounts(const uint8_t* map, uint16_t* out, uint32_t cols, uint32_t rows, int32_t r,
                         uint32_t* zeros)
{
    uint32_t z = 0;
    const uint32_t n = cols * rows;
    for (uint32_t i = 0; i < n; ++i)
        z += map[i] == 0;
    if (zeros != nullptr) *zeros = z;
    // Returns without writing `out`, so callers must look at *zeros before using the counts.
    if (z == 0) return ALG_OK;
    const uint32_t w = cols + 1;
    AlgScratch<uint16_t> I(static_cast<size_t>(w) * (rows + 1));
    if (!I) return ALG_E_NO_MEMORY;
    for (uint32_t y = 0; y < rows; ++y) {
        uint16_t run = 0;
        for (uint32_t x = 0; x < cols; ++x) {
            run = static_cast<uint16_t>(run + (map[y * cols + x] == 0));
            // Sums may wrap at 16 bits; the window result is still right as long as the window
            // itself holds fewer than 65536 zeros.
            I[(y + 1) * w + x + 1] = static_cast<uint16_t>(I[y * w + x + 1] + run);
        }
    }
    const int32_t C = static_cast<int32_t>(cols), R = static_cast<int32_t>(rows);
    for (int32_t y = 0; y < R; ++y) {
        // y0 is inclusive and y1 exclusive, both clipped to the image: with r = 2, row 0 covers
        // rows 0 to 2.
        const int32_t y0 = y - r > 0 ? y - r : 0, y1 = y + r + 1 < R ? y + r + 1 : R;
        for (int32_t x = 0; x < C; ++x) {
            const int32_t x0 = x - r > 0 ? x - r : 0, x1 = x + r + 1 < C ? x + r + 1 : C;
            out[y * C + x] =
                static_cast<uint16_t>(I[y1 * w + x1] - I[y0 * w + x1] - I[y1 * w + x0] + I[y0 * w + x0]);
        }
    }
    return ALG_OK;
}

void dropMarkedKeypoints(KeypointRecord* keypoints, const uint8_t* map, int32_t* count, uint32_t cols,
                         uint32_t rows, int32_t radius)
{
    if (keypoints == nullptr || map == nullptr || count == nullptr || *count < 1) return;
    if (static_cast<uint64_t>(cols) * rows > kAlgMaxPixels) return;
    // Static keeps this large buffer off the stack. It holds the previous call's counts until
    // markerBoxCounts refills it.
    static uint16_t counts[kAlgMaxPixels];
    uint32_t zeros = 0;
    // Fewer than 50 marked pixels leave the keypoints untouched; this also covers the case of no
    // zeros, where the counts were not written.
    if (markerBoxCounts(map, counts, cols, rows, radius, &zeros) != ALG_OK || zeros < 50) return;
    int32_t n = *count;
    for (int32_t i = 0; i < n;) {
        const uint32_t col = (keypoints[i].x + 128u) >> 8, row = (keypoints[i].y + 128u) >> 8;
        // A single marked pixel in the window is tolerated; two or more drop the keypoint.
        if (col < cols && row < rows && counts[row * cols + col] > 1)
            removeKeypoint(keypoints, &n, i);
        else
            ++i;
    }
    *count = n;
}

// Copies d into the slot, and d stays with the caller. At full size a matching image is reused; at
// half size the slot is replaced by every second pixel of every second row, so a width of 5 keeps
// columns 0 and 2.
uint32_t storeDefectImage(const AlgImage* d, AlgImage** slot, uint32_t half)
{
    if (d == nullptr || slot == nullptr || d->data == nullptr) return ALG_E_NULL;
    if (!half) {
        AlgImage* s = *slot;
        if (s == nullptr || s->cols != d->cols || s->rows != d->rows || s->type != d->type ||
            s->size != d->size) {
            if (s != nullptr) destroyImage(slot);
            *slot = createImage(d->cols, d->rows, d->type);
            if (*slot == nullptr) return ALG_E_NO_MEMORY;
        }
        std::memcpy((*slot)->data, d->data, d->size);
        return ALG_OK;
    }
    if (*slot != nullptr) destroyImage(slot);
    *slot = createImage(d->cols / 2, d->rows / 2, d->type);
    if (*slot == nullptr) return ALG_E_NO_MEMORY;
    AlgImage* s = *slot;
    for (uint32_t y = 0; y < s->rows; ++y)
        for (uint32_t x = 0; x < s->cols; ++x)
            s->data[y * s->cols + x] = d->data[(2 * y) * d->cols + 2 * x];
    return ALG_OK;
}

uint32_t getFeature(FeatureUnit** unit, const AlgImage* image, uint32_t quality, uint32_t coverage,
                    int32_t mode, const FingerTemplate* tpl, uint32_t /*reserved1*/,
                    const uint8_t* defectMask, const LivenessInfo* liveness, uint32_t /*reserved2*/)
{
    if (tpl == nullptr) return ALG_E_NULL;
    // extractFeatureUnit does not repeat this check, so a direct caller has to know that the
    // sensor type is supported.
    if (!templateTraits(tpl).extractsFeatures) return ALG_E_UNSUPPORTED;
    return extractFeatureUnit(unit, image, quality, coverage, mode, tpl, defectMask, liveness);
}

uint32_t extractFeatureUnit(FeatureUnit** unitOut, const AlgImage* I, uint32_t quality, uint32_t coverage,
                            int32_t mode, const FingerTemplate* tpl, const uint8_t* defectMask,
                            const LivenessInfo* liveness)
{
    if (unitOut == nullptr || I == nullptr || I->data == nullptr || tpl == nullptr) return ALG_E_NULL;
    // The product is taken in 64 bits so that large dimensions cannot wrap past the limit check.
    const uint64_t pixels = static_cast<uint64_t>(I->cols) * I->rows;
    if (I->type != kAlgType8 || I->cols < 8 || I->rows < 8 || pixels > kAlgMaxPixels || pixels > I->size)
        return ALG_E_UNSUPPORTED;
    const SensorTraits& traits = templateTraits(tpl);
    const bool setB = traits.rulesSetB;
    // Coverage is a percentage; larger values would raise the limit past the unit's array.
    const int32_t cov = coverage > 100 ? 100 : static_cast<int32_t>(coverage);

    // 1. Status marker.
    uint8_t* markerMap = nullptr;
    uint32_t status = 0;
    // Read from the caller's image, because blurring and fitting would destroy the low bits and
    // their positions.
    readStatusMarker(I->data, &markerMap, I->rows, I->cols, &status);

    // 2. Parameters.
    ExtractParams params;
    initExtractParams(tpl, mode, &params);
    // Scales with rounding: 80 percent of 150 gives (12000 + 50) / 100 = 120.
    if (setB) params.keypointLimit = (cov * params.keypointLimit + 50) / 100;

    // 3. Working image.
    AlgImage* W = traits.fitsImageWidth ? padWidthTo8(I, I->cols == 118) : copyOfImage(I);

    // 4. The unit.
    FeatureUnit* unit = *unitOut;
    bool madeUnit = false;
    if (unit == nullptr && W != nullptr) {
        // Sized for the larger of the two limits, so the same unit can be refilled in either mode.
        unit = allocFeatureUnit(tpl->enrolLimit > tpl->identifyLimit ? tpl->enrolLimit : tpl->identifyLimit);
        madeUnit = unit != nullptr;
    }
    // Set to null before the first jump, since `done` passes each of them to destroyImage whether
    // or not it was made.
    AlgImage *G = nullptr, *T1 = nullptr, *T2 = nullptr, *F = nullptr, *S = nullptr, *E = nullptr;
    uint32_t rc = ALG_E_NO_MEMORY;
    if (W == nullptr || unit == nullptr) goto done;
    unit->cols = W->cols;
    unit->rows = W->rows;
    unit->quality = quality;
    unit->coverage = coverage;

    // 5. Working images and the foreground.
    G = createImage(W->cols, W->rows, kAlgType8);
    T1 = createImage(W->cols, W->rows, kAlgType16);
    T2 = createImage(W->cols, W->rows, kAlgType16);
    F = createImage(W->cols, W->rows, kAlgType8);
    if (G == nullptr || T1 == nullptr || T2 == nullptr || F == nullptr) goto done;
    std::memset(F->data, 0, F->size);
    gradientEnergyMap(W, F, 1, 110, 1);

    // 6-7. Oriented smoothing and the blurred image.
    if (tpl->smoothing) {
        S = smoothAlongOrientation(W);
        if (S == nullptr) goto done;
    }
    image8To16(W, T2);
    gaussianBlur16(T2, &T1, makeSize(0xFFFFFFFF, 0xFFFFFFFF), setB ? 7 : 6, 0, 0);
    // The blur gets the address of T1 and may leave it null, hence the second check.
    if (T1 == nullptr) goto done;
    image16To8(T1, G);

    // 8. Bit images.
    if ((setB ? binarizeToBitsSetB(tpl->halfResolution, G, S, F, unit)
              : binarizeToBits(tpl->halfResolution, G, S, F, unit)) != ALG_OK)
        goto done;

    // 9. Block map and packed mask.
    buildBlockMap(F, unit->blockMap);
    E = expandBlockMask(unit->blockMap, tpl->halfResolution, tpl->rows, tpl->cols);
    if (E == nullptr) goto done;
    // A reused unit may hold a mask of another size. A row packs 8 pixels per byte, rounded up, so
    // 120 columns need 15 bytes.
    if (unit->packedMask != nullptr &&
        (unit->packedMask->cols != (E->cols + 7) / 8 || unit->packedMask->rows != E->rows))
        destroyImage(&unit->packedMask);
    packByteMask(E, &unit->packedMask);
    destroyImage(&E);
    if (unit->packedMask == nullptr) goto done;

    // 10-12. Keypoints.
    if (S == nullptr) {
        S = copyOfImage(G);
        if (S == nullptr) goto done;
    }
    // A nonzero floor is kept at any coverage and only the part above it scales: floor 50, limit
    // 150 and coverage 60 give 50 + 100 * 60 / 100 = 110.
    if (const int32_t base = traits.keypointFloorByCoverage; base != 0)
        params.keypointLimit = base + (params.keypointLimit - base) * cov / 100;
    // A unit handed in again may hold a shorter array than this template's limit.
    if (params.keypointLimit > static_cast<int32_t>(unit->keypointCapacity))
        params.keypointLimit = static_cast<int32_t>(unit->keypointCapacity);
    detectKeypoints(S, G, unit->keypoints, &unit->keypointCount, &params);

    // 13-14. Keypoints off the foreground or on marked pixels.
    if (traits.dropsOffMaskKeypoints) dropOffMaskKeypoints(F, unit);
    if (markerMap != nullptr)
        dropMarkedKeypoints(unit->keypoints, markerMap, &unit->keypointCount, I->cols, I->rows, 2);

    // 15-16. Caller record, status value, defect fields.
    if (liveness != nullptr) unit->liveness = *liveness;
    // Keeps the Gray-coded pair and drops the upper one, so a status of 6 is stored as 2.
    unit->statusValue = status % 4;
    unit->defectLevel = 0;
    unit->defectFlag = 0;
    // Clears what an earlier extraction left in a reused unit, so a call without a defect mask
    // ends with an empty defect image.
    if (unit->defectImage != nullptr) std::memset(unit->defectImage->data, 0, unit->defectImage->size);

    // 17. The caller's defect mask.
    if (defectMask != nullptr) {
        uint32_t level = defectMask[kDefectMaskLevelByte];
        if (traits.capsDefectLevelOnLowCoverage && level > 1 && coverage < 65) level = 1;
        unit->defectLevel = level;
        if (defectMask[kDefectMaskFlagByte] != 0) {
            unit->defectFlag = 1;
            // Borrows the image header to present the mask as an image. The view owns nothing: it
            // is only copied from and must not be destroyed.
            AlgImage view = *I;
            view.data = const_cast<uint8_t*>(defectMask);
            view.size = static_cast<uint32_t>(pixels);
            // The mask gets the same padding or cropping as the working image, so both line up
            // pixel for pixel.
            AlgImage* D = traits.fitsImageWidth ? padWidthTo8(&view, I->cols == 118) : copyOfImage(&view);
            if (D == nullptr) goto done;
            const uint32_t n = D->cols * D->rows;
            for (uint32_t i = 0; i < n; ++i)
                D->data[i] = D->data[i] != 0 ? 1 : 0;
            const uint32_t s = storeDefectImage(D, &unit->defectImage, tpl->halfResolution);
            destroyImage(&D);
            if (s != ALG_OK) goto done;
        }
    }

    // 18-20. Code rearrangement, kinds, bookkeeping.
    if (!setB)
        for (int32_t i = 0; i < unit->keypointCount; ++i)
            scrambleDescriptor(&unit->keypoints[i], mode);
    // Has to follow both filters, because removeKeypoint moves the last record forward and would
    // mix the groups.
    partitionKeypointsByKind(unit);
    unit->mainMember = 0;
    unit->firstRelation = 0;
    unit->state = 0;
    unit->ageRank = 0;
    unit->replacements = 0;
    unit->hits = 0;
    unit->reserved20 = 0;
    rc = ALG_OK;

done:
    if (markerMap != nullptr) algWipeFree(markerMap);
    destroyImage(&S);
    destroyImage(&E);
    destroyImage(&F);
    destroyImage(&G);
    destroyImage(&T1);
    destroyImage(&T2);
    destroyImage(&W);
    // Only a unit made here is freed on failure. One passed in stays with the caller, possibly
    // partly overwritten, and *unitOut changes on success alone.
    if (rc != ALG_OK && madeUnit) freeFeatureUnit(&unit);
    if (rc == ALG_OK) *unitOut = unit;
    return rc;
}
