// Operations of the matching library that other files of it provide later. Until then each has
// a stand-in (match_stubs.cpp) that does nothing and reports the failure of its interface; the
// stand-in goes away when the real operation lands.
#pragma once

#include <cstdint>

struct FingerTemplate;

// Unique areas and overlap counts of the main group's units: 0, or ALG_E_NULL for null.
// Stand-in: not implemented, returns ALG_E_FAILED.
uint32_t updateStitching(FingerTemplate* tpl);
