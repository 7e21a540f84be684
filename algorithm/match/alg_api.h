// The exported enrolment, identification and template functions of the matching library, their
// records, and the library-wide record of the last identification.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/match_records.h"
#include "algorithm/preprocess/image_quality.h"
#include "algorithm/preprocess/liveness.h"
#include "algorithm/preprocess/preprocess_api.h"
#include "algorithm/preprocess/preprocess_planes.h"
#include "platform/export.h"

constexpr uint32_t NV_OK = 0;
constexpr uint32_t NV_FAILED = 128;
constexpr uint32_t NV_BAD_PARAM = 129;
constexpr uint32_t NV_NO_MEMORY = 130;
constexpr uint32_t NV_ALGO_FAILED = 131;

constexpr int16_t kEnrolImagesNeeded = 8;

// An 8-byte heap cell holding one template.
struct TemplateHandle {
    FingerTemplate* tpl;
};
static_assert(sizeof(TemplateHandle) == 8);

struct EnrolSession {
    TemplateHandle** handleCell;
    int16_t needed;
    int16_t accepted;
    uint32_t progress;
    uint32_t overlap;
    uint32_t covered;
    uint8_t reserved[8];
};
static_assert(sizeof(EnrolSession) == 32);
static_assert(offsetof(EnrolSession, needed) == 8 && offsetof(EnrolSession, accepted) == 10);
static_assert(offsetof(EnrolSession, progress) == 12 && offsetof(EnrolSession, overlap) == 16);
static_assert(offsetof(EnrolSession, covered) == 20 && offsetof(EnrolSession, reserved) == 24);

// The last identification, for the template study.
struct AlgLastIdentify {
    FeatureUnit* probe;      // extracted by the last identifyImage
    FingerTemplate* matched; // the template it matched (the caller's), or null
    MatchDetail detail;      // filled by its recognition
};
AlgLastIdentify* algLastIdentify();
// Forgets a template that is about to be freed, so that nothing refers to it afterwards.
void algForgetTemplate(const FingerTemplate* tpl);

extern "C" {
DIRO_EXPORT EnrolSession* enrolStart(void);
DIRO_EXPORT EnrolSession* enrolStartEx(uint32_t* capacity);
DIRO_EXPORT uint32_t enrolAddImage(EnrolSession* session, const AlgImageData* image, const DefectMask* mask,
                                   const LivenessInfo* liveness, QualityResult* quality);
DIRO_EXPORT uint32_t enrolDeleteImage(EnrolSession* session);
DIRO_EXPORT uint32_t enrolGetTemplate(EnrolSession* session, TemplateHandle** handle);
DIRO_EXPORT uint32_t enrolFinish(EnrolSession* session);
DIRO_EXPORT uint32_t identifyImage(const AlgImageData* image, const DefectMask* mask,
                                   TemplateHandle** candidates, uint32_t count, int32_t* index,
                                   int32_t* score, QualityResult* quality, uint32_t securityLevel,
                                   uint8_t studyMode, const LivenessInfo* liveness);
DIRO_EXPORT uint32_t identifytemplate(TemplateHandle* a, TemplateHandle* b, void* ignored, int32_t* index);
DIRO_EXPORT uint32_t identifyUpdate(void);
DIRO_EXPORT void templateDelete(TemplateHandle* handle);
DIRO_EXPORT uint32_t templateStudy(uint32_t* nUpdate);
DIRO_EXPORT uint32_t templateGetPackedSize(TemplateHandle* handle);
DIRO_EXPORT uint32_t templatePack(TemplateHandle* handle, uint8_t* buffer);
DIRO_EXPORT uint32_t templateUnPack(const uint8_t* data, int32_t length, uint32_t* maxCapacity,
                                    TemplateHandle** handle);
DIRO_EXPORT void getQuality(AlgImageData* image, QualityResult* quality);
DIRO_EXPORT uint32_t getAlgorithmVersion(char* buffer);
}
