/*
 * The fingerprint algorithm library of libdiro.so: enrolment, identification, templates and the
 * library queries. Plain C declarations, usable from C, C++ and foreign-function callers (for
 * example Python's ctypes: every record below has a fixed x86-64 layout and every function uses
 * the platform's C calling convention).
 *
 * The library keeps process-wide state and has no locks: callers serialise all calls into it.
 * Before enrolment the preprocessing parameters must be set with ppp_param_init(preset).
 *
 * Status codes: 0 success; 128 failed; 129 bad argument; 130 out of memory; 131 registration or
 * recognition failed; 0x80000001 feature extraction failed; 0xFFFF0002, 0xFFFF0006, 0xFFFF0007
 * from the packed-template reader (out of memory, format, version).
 */
#ifndef DIRO_ALGORITHM_H
#define DIRO_ALGORITHM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIRO_NV_OK 0u
#define DIRO_NV_FAILED 128u
#define DIRO_NV_BAD_PARAM 129u
#define DIRO_NV_NO_MEMORY 130u
#define DIRO_NV_ALGO_FAILED 131u
#define DIRO_ALG_E_FAILED 0x80000001u
#define DIRO_TPL_E_NO_MEMORY 0xFFFF0002u
#define DIRO_TPL_E_FORMAT 0xFFFF0006u
#define DIRO_TPL_E_VERSION 0xFFFF0007u

#define DIRO_ALGORITHM_VERSION_BYTES 20

/* The 48-byte image record. An image for matching has bits 8, channels 1, a non-zero
 * frame_count, cols x rows pixels (at most 19,600, the sensor's size), length at least
 * cols x rows, and quality and coverage (0-100) as the preprocessing or getQuality gave them. */
typedef struct AlgImageData {
    uint8_t* data;
    int16_t cols;
    int16_t rows;
    uint16_t word; /* carried; not read */
    uint8_t bits;
    uint8_t channels;
    uint8_t byte; /* carried; not read */
    uint8_t reserved17[3];
    uint32_t length;
    uint16_t frame_count;
    uint16_t reserved26;
    uint32_t sensor_type;
    uint8_t reserved32[8];
    uint8_t quality;
    uint8_t coverage;
    uint8_t reserved42[6];
} AlgImageData;

typedef struct QualityResult {
    uint32_t coverage; /* percent */
    uint32_t quality;  /* 1-100 */
} QualityResult;

/* The 28-byte per-frame record of the preprocessing, or NULL. */
typedef struct LivenessInfo {
    uint32_t deviationScore;
    uint32_t windowScore;
    uint32_t unused;
    uint32_t percentScore;
    uint32_t modeWord;
    uint32_t enable;
    int32_t decision;
} LivenessInfo;

/* The preprocessing's 19,608-byte defect-mask buffer, or NULL. */
typedef struct DefectMask {
    uint8_t bytes[19608];
} DefectMask;

/* A template: an opaque 8-byte cell made by the library. */
typedef struct TemplateHandle TemplateHandle;

/* The enrolment session; the caller reads its progress fields. */
typedef struct EnrolSession {
    TemplateHandle** handleCell;
    int16_t needed;    /* 8 */
    int16_t accepted;  /* images accepted so far */
    uint32_t progress; /* percent, 100 when complete */
    uint32_t overlap;  /* percent of the last image overlapping the one before */
    uint32_t covered;  /* percent of the last image the template already covered */
    uint8_t reserved[8];
} EnrolSession;

/* Bits 0-3 raise the acceptance thresholds (0-2), bits 8-11 lower them (0-2); at most one of
 * the two may be non-zero. */
typedef uint32_t SecurityLevel;

/* The record layouts are fixed. */
#if defined(__cplusplus)
#define DIRO_LAYOUT(cond, what) static_assert(cond, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define DIRO_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
#ifdef DIRO_LAYOUT
DIRO_LAYOUT(sizeof(AlgImageData) == 48 && offsetof(AlgImageData, length) == 20 &&
                offsetof(AlgImageData, frame_count) == 24 && offsetof(AlgImageData, quality) == 40,
            "AlgImageData layout");
DIRO_LAYOUT(sizeof(QualityResult) == 8 && offsetof(QualityResult, quality) == 4, "QualityResult layout");
DIRO_LAYOUT(sizeof(LivenessInfo) == 28 && offsetof(LivenessInfo, decision) == 24, "LivenessInfo layout");
DIRO_LAYOUT(sizeof(EnrolSession) == 32 && offsetof(EnrolSession, accepted) == 10 &&
                offsetof(EnrolSession, progress) == 12 && offsetof(EnrolSession, covered) == 20,
            "EnrolSession layout");
#undef DIRO_LAYOUT
#endif

EnrolSession* enrolStart(void);
EnrolSession* enrolStartEx(uint32_t* capacity);
uint32_t enrolAddImage(EnrolSession* session, const AlgImageData* image, const DefectMask* mask,
                       const LivenessInfo* liveness, QualityResult* quality);
uint32_t enrolDeleteImage(EnrolSession* session);
/* The session keeps owning the template: pack it before enrolFinish. */
uint32_t enrolGetTemplate(EnrolSession* session, TemplateHandle** handle);
uint32_t enrolFinish(EnrolSession* session);

/* index receives the first candidate whose score is above 0, or -1; score the match score
 * (above 0) or the last non-match score (0 or negative). */
uint32_t identifyImage(const AlgImageData* image, const DefectMask* mask, TemplateHandle** candidates,
                       uint32_t count, int32_t* index, int32_t* score, QualityResult* quality,
                       SecurityLevel securityLevel, uint8_t studyMode, const LivenessInfo* liveness);
uint32_t identifytemplate(TemplateHandle* a, TemplateHandle* b, void* ignored, int32_t* index);
uint32_t identifyUpdate(void);

/* Lets the template matched by the last identifyImage learn from its image; always ends that
 * identification. nUpdate: 0 nothing changed, 1 appended, 2-4 replaced a unit, 5 a kept earlier
 * image was studied as well. */
uint32_t templateStudy(uint32_t* nUpdate);
/* Bytes of the packed form; 0 for a null handle or template. */
uint32_t templateGetPackedSize(TemplateHandle* handle);
/* Writes exactly templateGetPackedSize(handle) bytes; buffer must hold that many. */
uint32_t templatePack(TemplateHandle* handle, uint8_t* buffer);
/* Reads a packed template into a new handle (free it with templateDelete); maxCapacity, when not
 * null, limits the units kept. A damaged or inconsistent template is refused with
 * DIRO_TPL_E_FORMAT, an unknown format version with DIRO_TPL_E_VERSION; *handle is then left alone. */
uint32_t templateUnPack(const uint8_t* data, int32_t length, uint32_t* maxCapacity, TemplateHandle** handle);
void templateDelete(TemplateHandle* handle);

void getQuality(AlgImageData* image, QualityResult* quality);
/* buffer of at least DIRO_ALGORITHM_VERSION_BYTES bytes. */
uint32_t getAlgorithmVersion(char* buffer);
/* raw and base are 16-bit frames of the sensor; map receives one byte a pixel. */
uint32_t nx_sensorCheck(const AlgImageData* raw, const AlgImageData* base, uint32_t* count, uint8_t* map);
/* The overlap of two frames is not measured in this build: always 100 (which its callers take as a
 * failure), and *rate is not written. */
uint32_t GetTptOverlapRate(const void* first, const void* second, const void* base, uint32_t sensorConfig,
                           uint32_t size, uint32_t* rate);

/* The preprocessing parameters of a sensor preset (0-11). */
uint32_t ppp_param_init(int32_t index);

#ifdef __cplusplus
}
#endif

#endif /* DIRO_ALGORITHM_H */
