// Recognition dispatch.
#include "algorithm/match/recognize.h"

#include "algorithm/match/matcher_main.h"
#include "algorithm/match/matcher_setb.h"

// Prepares the parameters of one recognition call and hands the probe to the matcher chosen by the
// template's sensor traits; rule set B is tested first, so it wins if both are flagged, and a
// template with neither gets ALG_E_UNSUPPORTED. A null note is accepted.
uint32_t fingerFeatureRecognition(int32_t* score, FeatureUnit* probe, FingerTemplate* tpl,
                                  uint32_t securityWord, uint8_t studyMode, MatchDetail* detail,
                                  MatchNote* note, void* /*reserved*/)
{
    if (score == nullptr || probe == nullptr || tpl == nullptr || detail == nullptr) return ALG_E_NULL;
    MatchParams params;
    uint32_t rc = initMatchParams(tpl, &params, securityWord, studyMode);
    if (rc != ALG_OK) return rc;
    params.probeStatus = probe->statusValue;
    const SensorTraits& traits = templateTraits(tpl);
    if (traits.rulesSetB) {
        rc = matchTemplateSetB(score, probe, tpl, &params, detail, note);
        detail->securityWord = securityWord;
        return rc;
    }
    if (!traits.rulesSetA) return ALG_E_UNSUPPORTED;
    const uint32_t n = tpl->count < kTemplateMaxUnits ? tpl->count : kTemplateMaxUnits;
    // Units still in state 5 go back to 0 here, so the set A matcher does not start with that
    // state in the slots in use.
    for (uint32_t k = 0; k < n; ++k)
        if (tpl->units[k] != nullptr && tpl->units[k]->state == 5) tpl->units[k]->state = 0;
    detail->securityWord = securityWord;
    params.start = kIdentityAffineQ8;
    if (note != nullptr) {
        note->transform = kIdentityAffineQ8;
        note->liveresult = 0;
    }
    rc = matchTemplateSetA(score, probe, tpl, &params, detail, note);
    // The matcher resets the detail; the word of the call belongs in it afterwards.
    detail->securityWord = securityWord;
    // A positive score clears liveresult again, whatever the matcher left there.
    if (*score >= 1 && note != nullptr) note->liveresult = 0;
    return rc;
}
