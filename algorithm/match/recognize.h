// Recognition of one probe unit against a finger template: the dispatch to the matcher of the
// template's rule set.
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/match_records.h"

// 0; ALG_E_UNSUPPORTED for an invalid word or sensor type; ALG_E_NO_KEYPOINTS (score 0) for a
// probe without keypoints; ALG_E_NULL for missing arguments. A positive score is a match.
uint32_t fingerFeatureRecognition(int32_t* score, FeatureUnit* probe, FingerTemplate* tpl,
                                  uint32_t securityWord, uint8_t studyMode, MatchDetail* detail,
                                  MatchNote* note, void* reserved);
