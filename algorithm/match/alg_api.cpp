// Enrolment and identification exports.
#include "algorithm/match/alg_api.h"

#include <cstdlib>
#include <cstring>

#include "algorithm/match/enrol_register.h"
#include "algorithm/match/feature_unit.h"
#include "algorithm/match/recognize.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/preprocess_state.h"

namespace {

// The probe held here belongs to this record and outlives identifyImage: it stays until a later
// identifyImage passes its checks and replaces it, or templateStudy frees it. The matched pointer
// only borrows a caller's template, so enrolFinish and templateDelete call algForgetTemplate
// before they free one. The record has no lock, so identifications must run one at a time.
AlgLastIdentify gLast = {};

// The pixel count of a matching image whose record is sound for the template: 8 bits, one
// channel, a frame, pixels, positive sizes within the library's frame limit that give the
// template's unit size, a length that covers the pixels and percent bytes; else 0.
uint32_t matchingImagePixels(const AlgImageData* img, const FingerTemplate* tpl)
{
    if (img == nullptr || tpl == nullptr || img->data == nullptr) return 0;
    if (img->bits != 8 || img->channels != 1 || img->frame_count == 0) return 0;
    if (img->cols <= 0 || img->rows <= 0) return 0;
    const uint32_t cols = static_cast<uint32_t>(img->cols), rows = static_cast<uint32_t>(img->rows);
    const uint32_t pixels = cols * rows;
    // The length test is what lets copyPixels read that many bytes from data without a check of
    // its own.
    if (pixels > kAlgMaxPixels || img->length < pixels) return 0;
    if (img->quality > 100 || img->coverage > 100) return 0;
    // The width is compared in unit columns, as templateUnitCols derives them from the image's
    // width; the height must match unconverted.
    if (templateUnitCols(tpl->sensorType, cols) != tpl->cols || rows != tpl->rows) return 0;
    return pixels;
}

// Gives the extraction an image of its own, which the caller must destroy. Sizes and length are
// not tested again, so matchingImagePixels has to come first.
AlgImage* copyPixels(const AlgImageData* img, uint32_t pixels)
{
    AlgImage* copy =
        createImage(static_cast<uint32_t>(img->cols), static_cast<uint32_t>(img->rows), kAlgType8);
    if (copy != nullptr) std::memcpy(copy->data, img->data, pixels);
    return copy;
}

// Follows session, cell and handle and gives null when a link is missing, so the exports need one
// test. The handle's template may itself be null.
FingerTemplate* sessionTemplate(const EnrolSession* s)
{
    if (s == nullptr || s->handleCell == nullptr || *s->handleCell == nullptr) return nullptr;
    return (*s->handleCell)->tpl;
}

// Integer percent of the needed images, held within 0 to 100: 3 accepted of 8 gives 300 / 8 = 37.
// A session that needs none counts as complete, which also avoids a division by zero.
void updateProgress(EnrolSession* s)
{
    const int32_t p = s->needed > 0 ? s->accepted * 100 / s->needed : 100;
    s->progress = static_cast<uint32_t>(p > 100 ? 100 : (p < 0 ? 0 : p));
}

void freeProbe()
{
    if (gLast.probe != nullptr) freeFeatureUnit(&gLast.probe);
}

const uint8_t* maskBytes(const DefectMask* mask)
{
    return mask != nullptr ? mask->bytes : nullptr;
}

// Candidates are matched with one probe extracted for the first: each must be of its type and
// size (else NV_BAD_PARAM), and recognition must be able to take it, so that a refusal comes
// before any template was touched. The refusals of an unknown sensor type and an invalid word
// keep the codes the later steps give them: the extraction's failure, and recognition's.
uint32_t candidatesStatus(TemplateHandle* const* c, uint32_t n, uint32_t securityWord)
{
    // Reads the first candidate unchecked, because identifyImage has already refused an empty list
    // and a null first entry.
    const FingerTemplate* first = c[0]->tpl;
    for (uint32_t i = 0; i < n; ++i) {
        if (c[i] == nullptr || c[i]->tpl == nullptr) return NV_BAD_PARAM;
        const FingerTemplate* t = c[i]->tpl;
        if (t->sensorType != first->sensorType || t->cols != first->cols || t->rows != first->rows)
            return NV_BAD_PARAM;
    }
    if (!templateTraits(first).matchable()) return ALG_E_FAILED;
    // The null outputs ask only whether the word can be decoded for this sensor type; the decoded
    // levels are not used here.
    if (decodeSecurityLevel(first->sensorType, securityWord, nullptr, nullptr, nullptr) != ALG_OK)
        return NV_ALGO_FAILED;
    return NV_OK;
}

} // namespace

AlgLastIdentify* algLastIdentify()
{
    return &gLast;
}

// Compares addresses only, so forgetting any template other than the last match changes nothing.
void algForgetTemplate(const FingerTemplate* tpl)
{
    if (tpl != nullptr && gLast.matched == tpl) gLast.matched = nullptr;
}

extern "C" {

// Asks for the largest template. The capacity that enrolStartEx writes back lands in the local, so
// the caller does not see it.
EnrolSession* enrolStart(void)
{
    uint32_t capacity = kTemplateMaxUnits;
    return enrolStartEx(&capacity);
}

// Builds the chain of session, cell, handle and template. On success *capacity receives what the
// template really got; on failure everything is freed again and *capacity is unchanged.
// enrolFinish is the matching release.
EnrolSession* enrolStartEx(uint32_t* capacity)
{
    if (!preprocess_params()->initialised || capacity == nullptr) return nullptr;
    auto* s = static_cast<EnrolSession*>(std::calloc(1, sizeof(EnrolSession)));
    auto** cell = static_cast<TemplateHandle**>(std::calloc(1, sizeof(TemplateHandle*)));
    auto* handle = static_cast<TemplateHandle*>(std::calloc(1, sizeof(TemplateHandle)));
    // free accepts null, so this one branch covers each combination of failed allocations.
    if (s == nullptr || cell == nullptr || handle == nullptr) {
        std::free(s);
        std::free(cell);
        std::free(handle);
        return nullptr;
    }
    s->needed = kEnrolImagesNeeded;
    s->handleCell = cell;
    // Signed: a negative request passes on as a large one and gets the type's capacity.
    int32_t requested = static_cast<int32_t>(*capacity);
    if (requested > static_cast<int32_t>(kTemplateMaxUnits)) requested = kTemplateMaxUnits;
    FingerTemplate* tpl = nullptr;
    if (newTemp(&tpl, static_cast<uint32_t>(requested), preprocess_sensor_config()) != ALG_OK ||
        tpl == nullptr) {
        std::free(s);
        std::free(cell);
        std::free(handle);
        return nullptr;
    }
    handle->tpl = tpl;
    *capacity = tpl->capacity;
    *cell = handle;
    return s;
}

// Checks the image against the template, extracts a unit from a private copy and registers it.
// Only a successful registration counts as accepted and updates overlap and covered.
uint32_t enrolAddImage(EnrolSession* session, const AlgImageData* image, const DefectMask* mask,
                       const LivenessInfo* liveness, QualityResult* quality)
{
    const AlgScratchScope scratch;
    FingerTemplate* tpl = sessionTemplate(session);
    if (tpl == nullptr || image == nullptr || quality == nullptr) return NV_BAD_PARAM;
    const uint32_t pixels = matchingImagePixels(image, tpl);
    if (pixels == 0) return NV_BAD_PARAM;
    AlgImage* copy = copyPixels(image, pixels);
    if (copy == nullptr) return NV_NO_MEMORY;
    // The two figures are passed on from the image record, not measured here, and are set before
    // the extraction, so they are valid even when it fails.
    quality->coverage = image->coverage;
    quality->quality = image->quality;
    uint32_t rc = NV_OK;
    // Once enough images are accepted, a further one is still checked and its quality reported,
    // but nothing is extracted or registered and the result is NV_OK.
    if (session->accepted < session->needed) {
        FeatureUnit* unit = nullptr;
        if (getFeature(&unit, copy, image->quality, image->coverage, kExtractEnrol, tpl, 0, maskBytes(mask),
                       liveness, 0) != ALG_OK) {
            // A failed extraction may still have handed out a unit, so it is released here too.
            if (unit != nullptr) freeFeatureUnit(&unit);
            destroyImage(&copy);
            return ALG_E_FAILED;
        }
        uint32_t word = 0;
        if (fingerFeatureRegister(&word, unit, tpl) != ALG_OK) {
            rc = NV_ALGO_FAILED;
        } else {
            ++session->accepted;
            // The top and the bottom byte are turned into their complement to 100: a word of
            // 0x1E000028 gives overlap 100 - 30 = 70 and covered 100 - 40 = 60.
            session->overlap = 100 - (word >> 24);
            session->covered = 100 - (word & 0xFF);
        }
        // The unit belongs to this call and is freed whether or not the registration succeeded.
        freeFeatureUnit(&unit);
    }
    destroyImage(&copy);
    if (rc == NV_OK) updateProgress(session);
    return rc;
}

// Takes back the newest unit and one accepted image, so progress falls, for example from 37 to 25
// percent when 3 of 8 become 2. The count does not go below 0, and overlap and covered keep their
// last values.
uint32_t enrolDeleteImage(EnrolSession* session)
{
    FingerTemplate* tpl = sessionTemplate(session);
    if (tpl == nullptr) return NV_BAD_PARAM;
    removeLastUnit(tpl);
    if (session->accepted < 1) return NV_OK;
    --session->accepted;
    updateProgress(session);
    return NV_OK;
}

// Only lends the handle: the session still owns it, and enrolFinish frees both the handle and its
// template.
uint32_t enrolGetTemplate(EnrolSession* session, TemplateHandle** handle)
{
    if (session == nullptr || session->handleCell == nullptr || handle == nullptr) return NV_BAD_PARAM;
    *handle = *session->handleCell;
    return NV_OK;
}

// Frees from the template outwards, because each level is reached through the one around it. A
// missing cell, handle or template is skipped.
uint32_t enrolFinish(EnrolSession* session)
{
    if (session == nullptr) return NV_BAD_PARAM;
    if (session->handleCell != nullptr) {
        TemplateHandle* handle = *session->handleCell;
        if (handle != nullptr) {
            algForgetTemplate(handle->tpl);
            if (handle->tpl != nullptr) freeTemp(&handle->tpl);
            std::free(handle);
        }
        std::free(session->handleCell);
    }
    std::free(session);
    return NV_OK;
}

// Extracts one probe and tries the candidates in order, stopping at the first score above 0, so an
// earlier candidate wins over a later one that might score higher. No match is still NV_OK, with
// *index at -1 and *score holding the last candidate's score.
uint32_t identifyImage(const AlgImageData* image, const DefectMask* mask, TemplateHandle** candidates,
                       uint32_t count, int32_t* index, int32_t* score, QualityResult* quality,
                       uint32_t securityLevel, uint8_t studyMode, const LivenessInfo* liveness)
{
    const AlgScratchScope scratch;
    // Cleared before the argument checks, so that even a refused call leaves no earlier match in
    // the record.
    gLast.matched = nullptr;
    if (image == nullptr || candidates == nullptr || index == nullptr || score == nullptr ||
        quality == nullptr)
        return NV_BAD_PARAM;
    *score = 0;
    *index = -1;
    if (count == 0 || candidates[0] == nullptr || candidates[0]->tpl == nullptr) return NV_BAD_PARAM;
    FingerTemplate* first = candidates[0]->tpl;
    const uint32_t pixels = matchingImagePixels(image, first);
    if (pixels == 0) return NV_BAD_PARAM;
    if (const uint32_t rc = candidatesStatus(candidates, count, securityLevel); rc != NV_OK) return rc;
    AlgImage* copy = copyPixels(image, pixels);
    if (copy == nullptr) return NV_NO_MEMORY;
    quality->coverage = image->coverage;
    quality->quality = image->quality;

    // A fresh probe for every identification: the kept one may have been made for templates of
    // another size and keypoint limit.
    freeProbe();
    // The first candidate stands for all of them here, which holds because candidatesStatus has
    // compared their types and sizes.
    if (getFeature(&gLast.probe, copy, image->quality, image->coverage, kExtractIdentify, first, 0,
                   maskBytes(mask), liveness, 0) != ALG_OK) {
        freeProbe();
        destroyImage(&copy);
        return ALG_E_FAILED;
    }
    destroyImage(&copy);
    // Recognition refuses a probe without keypoints before touching a template; refuse it
    // here so that no candidate is touched either.
    if (gLast.probe->keypointCount <= 0) return NV_ALGO_FAILED;

    int32_t last = 0;
    for (uint32_t i = 0; i < count; ++i) {
        FingerTemplate* tpl = candidates[i]->tpl;
        MatchNote note = {};
        note.liveresult = -1;
        int32_t s = 0;
        // A failure ends the whole scan, not just this candidate; *score and *index then still
        // hold 0 and -1, and the probe stays in the record.
        if (fingerFeatureRecognition(&s, gLast.probe, tpl, securityLevel, studyMode, &gLast.detail, &note,
                                     nullptr) != ALG_OK)
            return NV_ALGO_FAILED;
        last = s;
        if (s > 0) {
            *score = s;
            gLast.matched = tpl;
            *index = static_cast<int32_t>(i);
            return NV_OK;
        }
    }
    *score = last;
    *index = -1;
    return NV_OK;
}

// Matches the units of b one by one against a, at security word 0 and without study. *index is the
// position of the first matching unit in b, not in a, or -1 when none matches.
uint32_t identifytemplate(TemplateHandle* a, TemplateHandle* b, void* /*ignored*/, int32_t* index)
{
    const AlgScratchScope scratch;
    if (a == nullptr || b == nullptr || index == nullptr || a->tpl == nullptr || b->tpl == nullptr)
        return NV_BAD_PARAM;
    FingerTemplate* A = a->tpl;
    const FingerTemplate* B = b->tpl;
    // B's units are probes for A: they must be of A's type and size.
    if (A->sensorType != B->sensorType || A->cols != B->cols || A->rows != B->rows) return NV_BAD_PARAM;
    *index = -1;
    const uint32_t n = B->count < kTemplateMaxUnits ? B->count : kTemplateMaxUnits;
    MatchDetail detail;
    for (uint32_t k = 0; k < n; ++k) {
        FeatureUnit* unit = B->units[k];
        if (unit == nullptr || unit->keypointCount <= 0) continue;
        int32_t s = 0;
        // Unlike in identifyImage, a failed recognition only skips this unit. The local detail
        // keeps the record of the last identification as it was.
        if (fingerFeatureRecognition(&s, unit, A, 0, 0, &detail, nullptr, nullptr) != ALG_OK) continue;
        if (s > 0) {
            *index = static_cast<int32_t>(k);
            break;
        }
    }
    return NV_OK;
}

uint32_t identifyUpdate(void)
{
    return NV_OK;
}

// Frees the handle as well as its template. A handle lent by enrolGetTemplate must not come here
// while its session is open, since enrolFinish would free it again.
void templateDelete(TemplateHandle* handle)
{
    if (handle == nullptr || handle->tpl == nullptr) return;
    algForgetTemplate(handle->tpl);
    freeTemp(&handle->tpl);
    std::free(handle);
}

} // extern "C"
