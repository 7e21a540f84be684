// The relation graph of a template: reading and writing the relation of two nodes (units, or an
// extra node held in a row), closing the graph by composing transforms along paths, grouping
// units by strong relations, and the geometry that measures how much of a unit others cover.
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/overlap_score.h"

// Read (0) or write (1) the relation of nodes a and b. Nodes below n are units; node n is the
// extra node whose relations row holds (one entry a slot, the transform mapping the extra node
// into the unit). A read gives the transform mapping b's points into a's; a write takes one in
// the same direction. 1, or -1 when a = b, either is negative, or the record lies out of range.
int32_t accessRelation(FeatureUnit* const* units, RelationRecord* relations, RelationRecord* row, int32_t n,
                       int32_t a, int32_t b, int32_t mode, AffineQ8* transform, int32_t* strength);

// Derives the missing relations of the template's units (and of the extra node in row, may be
// null) along the graph, with strength 2. 1 when a relation between two units was derived.
int32_t closeRelationGraph(FingerTemplate* tpl, RelationRecord* row);

// Groups the units by relations of strength above 2; group[i] is the first slot of i's group,
// parent[i] the unit it was reached from (-1 for roots and unused slots). Both hold 50 entries.
void groupUnits(const FingerTemplate* tpl, int32_t* group, int32_t* parent);
// Makes the largest group of at least two units the main group. 1 when one was set.
int32_t regroupSubTemplates(FingerTemplate* tpl);
// One mark per relation in use: 1 keeps the record in the packed form (a unit and its parent).
void buildPairKeepMask(const FingerTemplate* tpl, uint8_t* marks);

// Quadrilaterals are five points (x, y), the fifth repeating the first; edges are the four
// differences of consecutive points.
bool pointInQuad(const int32_t* quad, const int32_t* edges, const int32_t* point);
// Maps the four corners through t into quad; true when the mapped rectangle reaches into the
// cols x rows frame.
bool mappedRectInside(const int32_t* corners, const AffineQ8* t, int32_t cols, int32_t rows, int32_t* quad);
// Percent of the unit's samples that are outside its finger area or inside one of the listed
// quadrilaterals (quads and edges indexed by slot, 10 and 8 values each). The list is reordered.
uint32_t coveredSamplePercent(const FeatureUnit* unit, uint32_t half, int32_t cols, int32_t rows,
                              const int32_t (*quads)[10], const int32_t (*edges)[8], int32_t* list,
                              int32_t n);

struct MatchDetail;

// The study of a sensor type 9 or 10 template after an accepted recognition: appends the probe
// while there is room, else (when replace allowed) replaces the unit it covers best. Slot
// written, or -1; *kind gets the kind of update (1 appended, 3 or 4 replaced, 0 none).
int32_t studyTemplateSetB(FingerTemplate* tpl, const FeatureUnit* probe, const MatchDetail* detail,
                          uint32_t* kind, uint32_t replaceAllowed);
// Fills row with the relations of probe to the units: mode 1 when probe is the last stored
// unit (its own records are filled), mode 2 when it is not stored.
void relateProbeToUnits(FingerTemplate* tpl, const FeatureUnit* probe, const ScoringParams& params,
                        RelationRecord* row, int32_t mode);
// Cover percents, qualities and inside counts of the probe (index 0) and each unit (1 + u).
void coverageWithProbe(FingerTemplate* tpl, const FeatureUnit* probe, const RelationRecord* row,
                       uint32_t* cover, uint32_t* qualities, uint32_t* inside);
