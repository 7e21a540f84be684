// Operations of the matching library that other files of it provide later. Until then each has
// a stand-in (relation_graph_stub.cpp) that does nothing and reports the failure of its
// interface; the stand-in goes away when the real operation lands.
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"

// Derives the missing relations of the template's units along the relation graph; row (one
// {value, transform} per slot, may be null) holds the relations of an extra node. 1 when a
// relation between two units was derived, else 0.
// Stand-in: not implemented, derives nothing and returns 0.
int32_t closeRelationGraph(FingerTemplate* tpl, RelationRecord* row);
