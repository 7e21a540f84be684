// Enrolment registration: stores a new feature unit in the next slot of a template, relates it to
// the units stored before and grows the template's main group; and takes the last unit back out.
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"

// Result word for a first unit and for one related to nothing: 100 % not covered by the previous
// unit, 100 % new area.
constexpr uint32_t kRegisterWordFresh = 0x64000064;

// When two units count as related: agreeing pairs c, image agreement a (0-255) and overlap share
// o (1/256 of the image).
constexpr bool enrolRelationHolds(int32_t c, int32_t a, int32_t o)
{
    return (c >= 7 && a >= 209 && o >= 65) || c >= 11 || (a >= 216 && c >= 6);
}

// 0; ALG_E_TEMPLATE_FULL when the template is full; ALG_E_NO_KEYPOINTS for a unit without
// keypoints; ALG_E_NULL for missing arguments (*word is 0 on every error). The template stores a
// copy of the unit. Bits 24-31 of *word: percent of the image the previous unit does not cover;
// bits 8-23: the chosen placements; bits 0-7: percent of new area the unit adds to the main group.
uint32_t fingerFeatureRegister(uint32_t* word, const FeatureUnit* unit, FingerTemplate* tpl);
// Drops the last stored unit and its relations (and the main group when it was the main unit),
// then redoes the coverage bookkeeping. 0, ALG_E_UNSUPPORTED for an empty template, ALG_E_NULL.
uint32_t removeLastUnit(FingerTemplate* tpl);
