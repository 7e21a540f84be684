// The shared match records and the security level word.
#include "algorithm/match/match_records.h"

// Unpacks a security word into score and count offsets, and puts the parameter and result records
// of a match into their starting state. Parameter setup decodes the word first and stops on a
// rejected one, so limits and sensor fields are filled only for a valid level. The result reset is
// independent of both.
uint32_t decodeSecurityLevel(uint32_t sensorType, uint32_t word, int32_t* scoreOffset, int32_t* countOffset,
                             uint32_t* constant)
{
    const uint32_t L = word & 0xF, H = (word >> 8) & 0xF;
    int32_t so = 0, co = 0;
    // At most one nibble may be set: 0x0002 takes table entry 1, 0x0200 gives score offset -2,
    // 0x0101 is rejected. Other bits are ignored.
    const bool valid = L <= 2 && H <= 2 && (L == 0 || H == 0);
    if (valid) {
        if (L != 0) {
            const SecurityStep& step = SensorTraitsOf(sensorType).securityLevels[L - 1];
            so = step.scoreOffset;
            co = step.countOffset;
        } else if (H != 0) {
            so = -static_cast<int32_t>(H);
        }
    }
    // A rejected word still writes zero offsets, but leaves constant untouched.
    if (scoreOffset != nullptr) *scoreOffset = so;
    if (countOffset != nullptr) *countOffset = co;
    if (!valid) return ALG_E_UNSUPPORTED;
    if (constant != nullptr) *constant = 5;
    return ALG_OK;
}

uint32_t initMatchParams(const FingerTemplate* tpl, MatchParams* p, uint32_t securityWord, uint8_t studyMode)
{
    if (tpl == nullptr || p == nullptr) return ALG_E_NULL;
    *p = MatchParams{};
    uint32_t minimum = 0;
    const uint32_t rc =
        decodeSecurityLevel(tpl->sensorType, securityWord, &p->scoreOffset, &p->countOffset, &minimum);
    if (rc != ALG_OK) return rc;
    const SensorTraits& traits = templateTraits(tpl);
    p->minimumPairs = minimum;
    p->constant218 = 218;
    p->studyFlag = studyMode != 0 ? 1 : 0;
    // Mode 2 sets studyFlag alone; other nonzero modes set both.
    p->studyFlag2 = studyMode != 0 && studyMode != 2 ? 1 : 0;
    if (traits.rulesSetB)
        p->limits = {22, 45, 40, 38, traits.secondaryPairLimit, 16};
    else
        p->limits = {23, 47, 40, 38, -1, 16};
    // Area in 1/256 units of 9504 pixels: 4752 pixels give 128. The 64-bit product cannot wrap
    // before the division.
    p->areaRatio = static_cast<uint32_t>(uint64_t{tpl->cols} * tpl->rows * 256 / 9504);
    p->allUnits = 1;
    p->singleUnit = 0;
    p->sensorType = tpl->sensorType;
    p->typeFlag = traits.alternateAcceptRules ? 1 : 0;
    p->probeStatus = 0;
    p->halfResolution = tpl->halfResolution;
    p->start = kIdentityAffineQ8;
    return ALG_OK;
}

void resetMatchDetail(MatchDetail* d)
{
    if (d == nullptr) return;
    *d = MatchDetail{};
    d->bestSlot = -1;
    d->bestTransform = kIdentityAffineQ8;
    d->transformToMain = kIdentityAffineQ8;
}
