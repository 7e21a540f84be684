// Stand-in for the matcher of sensor types 9 and 10 (see matcher_setb_stub.h).
#include "algorithm/match/matcher_setb_stub.h"

// Not implemented: the library has no logger, so the failure status is the whole report.
uint32_t matchTemplateSetB(int32_t* /*score*/, FeatureUnit* /*probe*/, FingerTemplate* /*tpl*/,
                           const MatchParams* /*params*/, MatchDetail* /*detail*/, MatchNote* /*note*/)
{
    return ALG_E_FAILED;
}
