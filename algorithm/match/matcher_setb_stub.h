// The matcher of sensor types 9 and 10 is provided by a later file of the library. Until then
// its stand-in (matcher_setb_stub.cpp) matches nothing and reports failure.
#pragma once

#include <cstdint>

#include "algorithm/match/recognize.h"

// Stand-in: not implemented; returns ALG_E_FAILED with the score and the template untouched.
uint32_t matchTemplateSetB(int32_t* score, FeatureUnit* probe, FingerTemplate* tpl, const MatchParams* params,
                           MatchDetail* detail, MatchNote* note);
