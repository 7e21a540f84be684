// Relation graph closure, unit grouping and coverage geometry of a template.
#include "algorithm/match/relation_graph.h"

#include <cstring>

#include "algorithm/match/block_mask.h"
#include "algorithm/match/keypoint_match.h"
#include "algorithm/match/match_records.h"
#include "algorithm/match/transform_estimate.h"
#include "algorithm/match/transform_refine.h"
#include "algorithm/match/unit_coverage.h"

namespace {

// Keeps the transforms between a template's units connected, picks its main group and learns a
// probe as a new or replacing unit. A probe is described by a row whose entry k maps the probe
// into unit k; in graph walks it is the node after the last unit, hence one node more than units.
// studyTemplateSetB drives the flow: it fills the row from the match detail, relates the probe to
// further units, closes the graph, weighs coverage when a unit must make way, and regroups if
// needed. Strength -1 means unrelated, 2 a composed relation; direct estimates carry their support
// count, at least 5.
constexpr int32_t kNodes = static_cast<int32_t>(kTemplateMaxUnits) + 1;

AffineQ8 identityQ8()
{
    AffineQ8 t{};
    t.a = 256;
    t.d = 256;
    return t;
}

int32_t pairStrength(const FingerTemplate* t, int32_t a, int32_t b)
{
    const RelationRecord* r = pairRelation(t, a, b);
    return r != nullptr ? r->strength : -1;
}

int32_t unitCount(const FingerTemplate* t)
{
    const uint32_t n = t->count < kTemplateMaxUnits ? t->count : kTemplateMaxUnits;
    return static_cast<int32_t>(n);
}

// Zero counts as positive here; pointInQuad deals with zero products before it asks for a sign.
int32_t sign(int64_t v)
{
    return v >= 0 ? 1 : -1;
}

bool within(const int32_t* p, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    return p[0] >= x0 && p[0] <= x1 && p[1] >= y0 && p[1] <= y1;
}

} // namespace

// Reads (mode 0) or writes (any other mode) the relation of nodes a and b, always seen as the
// transform that maps b into a. Index n is the probe, whose relations live in row instead of the
// template's records. Returns -1 for equal or out-of-range indexes or an absent record.
int32_t accessRelation(FeatureUnit* const* units, RelationRecord* relations, RelationRecord* row, int32_t n,
                       int32_t a, int32_t b, int32_t mode, AffineQ8* transform, int32_t* strength)
{
    if (a == b || a < 0 || b < 0 || a > n || b > n || transform == nullptr || strength == nullptr) return -1;
    // A read may return 1 and still find nothing: with the probe as one node and no row, strength
    // stays -1 and the transform all zero. Callers must test the strength before they use the
    // transform.
    if (mode == 0) {
        *strength = -1;
        *transform = AffineQ8{};
        if (a != n && b != n) {
            // Records map the larger index into the smaller. Reading a=5, b=2 asks for 2 into 5,
            // so record (5,2) is inverted; a=2, b=5 takes it as it is.
            const int32_t hi = a > b ? a : b, lo = a > b ? b : a;
            const RelationRecord* r = relationRecord(units, relations, hi, lo);
            if (r == nullptr) return -1;
            *transform = a > b ? affineInverse(r->transform) : r->transform;
            *strength = r->strength;
        } else if (row != nullptr) {
            if (a == n) {
                *transform = affineInverse(row[b].transform);
                *strength = row[b].strength;
            } else {
                *transform = row[a].transform;
                *strength = row[a].strength;
            }
        }
        return 1;
    }
    if (b == n || a == n) {
        if (row == nullptr) return -1;
        if (b == n)
            row[a] = {*strength, *transform};
        else
            row[b] = {*strength, affineInverse(*transform)};
        return 1;
    }
    // The transform maps b into a; the record of (larger, smaller) maps the larger into the
    // smaller, so it is stored inverted when a is the larger.
    const int32_t hi = a > b ? a : b, lo = a > b ? b : a;
    RelationRecord* r = relationRecord(units, relations, hi, lo);
    if (r == nullptr) return -1;
    *r = {*strength, a > b ? affineInverse(*transform) : *transform};
    return 1;
}

// Walks the graph depth first from each unit s and gives s a composed relation to units it reaches
// through others. With a row the probe takes part as node n and can link units that have no
// relation of their own; with null its edges read as -1 and drop out. Returns 1 if a relation
// between two units was written.
int32_t closeRelationGraph(FingerTemplate* tpl, RelationRecord* row)
{
    if (tpl == nullptr) return 0;
    const int32_t n = unitCount(tpl);
    if (n < 1) return 0;
    FeatureUnit* const* units = tpl->units;
    RelationRecord* rel = tpl->relations;
    // m sits on the stack, so its size is capped at compile time; raising kTemplateMaxUnits far
    // enough stops the build here.
    static_assert(kNodes * kNodes * sizeof(int32_t) < 16384);
    int32_t m[kNodes][kNodes] = {};
    int32_t result = 0;
    for (int32_t s = 0; s < n; ++s) {
        // A node is marked when it is pushed, so it enters the stack at most once per start and
        // kNodes slots are enough.
        bool visited[kNodes] = {};
        visited[s] = true;
        int32_t stack[kNodes];
        int32_t top = 0;
        stack[top++] = s;
        while (top > 0) {
            const int32_t a = stack[--top];
            // Read afresh at each pop, because the relation from s to a may have been composed
            // earlier in this same walk.
            AffineQ8 tsa = identityQ8();
            int32_t ssa = -1;
            if (a != s) {
                accessRelation(units, rel, row, n, s, a, 0, &tsa, &ssa);
                m[s][a] = m[a][s] = ssa;
            }
            for (int32_t x = n; x >= 0; --x) {
                if (visited[x] || x == a) continue;
                AffineQ8 tax{};
                int32_t sax = -1;
                if (accessRelation(units, rel, row, n, a, x, 0, &tax, &sax) != 1 || sax < 1) continue;
                visited[x] = true;
                m[a][x] = m[x][a] = sax;
                if (top < kNodes) stack[top++] = x;
                if (a == s) continue;
                // A path is as strong as its weaker link. With s-a at 12 and a-x at 7, p is 7; the
                // relation s-x is stored with strength 2, and the 7 is kept only in m.
                const int32_t p = ssa < sax ? ssa : sax;
                AffineQ8 tsx{};
                int32_t ssx = -1;
                accessRelation(units, rel, row, n, s, x, 0, &tsx, &ssx);
                // Relations above 2 are never overwritten. One of strength 2 gives way only to a
                // path with a larger p than m holds: after a path of 7, one of 9 replaces it and
                // one of 6 does not.
                if (ssx >= 2 && !(ssx == 2 && m[s][x] < p)) continue;
                AffineQ8 derived{};
                // tax takes x into a and tsa takes a into s, so the composition takes x into s,
                // the direction accessRelation expects for (s, x).
                composeAffineQ8(&tsa, &tax, &derived);
                int32_t two = 2;
                if (accessRelation(units, rel, row, n, s, x, 1, &derived, &two) != 1) continue;
                m[s][x] = m[x][s] = p;
                // Relations to the probe (x equal to n) land in the row and neither count as a
                // change of the template nor spread main membership.
                if (x < n) {
                    result = 1;
                    if (units[x]->mainMember != 0 || units[s]->mainMember != 0)
                        units[x]->mainMember = units[s]->mainMember = 1;
                }
            }
        }
    }
    return result;
}

// Splits the units into groups named by their leader, which is the lowest index in the group
// because starts are tried in rising order. parent records the unit through which a member was
// reached and stays -1 for leaders, so the parent links form a forest.
void groupUnits(const FingerTemplate* tpl, int32_t* group, int32_t* parent)
{
    for (uint32_t i = 0; i < kTemplateMaxUnits; ++i)
        group[i] = parent[i] = -1;
    if (tpl == nullptr) return;
    const int32_t n = unitCount(tpl);
    for (int32_t s = 0; s < n; ++s) {
        if (group[s] != -1) continue;
        group[s] = s;
        int32_t stack[kTemplateMaxUnits];
        int32_t top = 0;
        stack[top++] = s;
        while (top > 0) {
            const int32_t a = stack[--top];
            for (int32_t i = n - 1; i >= 0; --i) {
                // Only strengths above 2 carry the walk on, which keeps composed relations from
                // chaining units together.
                if (i == a || group[i] != -1 || pairStrength(tpl, a, i) <= 2) continue;
                group[i] = s;
                parent[i] = a;
                stack[top++] = i; // each slot is pushed once, so the stack never overflows
            }
        }
        // Units still free that have any relation to the leader, even a composed one, join
        // directly under it. They are not expanded further, so their own neighbours do not follow
        // them in.
        for (int32_t t = 0; t < n; ++t) {
            if (t == s || group[t] != -1 || pairStrength(tpl, s, t) < 0) continue;
            group[t] = s;
            parent[t] = s;
        }
    }
}

// Rebuilds the main group from scratch: old membership is cleared first, then the largest group is
// marked. If no group has two units it returns 0 and leaves mainValid 0 and mainIndex -1.
int32_t regroupSubTemplates(FingerTemplate* tpl)
{
    if (tpl == nullptr) return 0;
    const int32_t n = unitCount(tpl);
    tpl->mainValid = 0;
    tpl->mainIndex = -1;
    for (int32_t i = 0; i < n; ++i)
        if (tpl->units[i] != nullptr) tpl->units[i]->mainMember = 0;
    int32_t group[kTemplateMaxUnits], parent[kTemplateMaxUnits];
    groupUnits(tpl, group, parent);
    int32_t size[kTemplateMaxUnits] = {};
    for (int32_t i = 0; i < n; ++i)
        if (group[i] >= 0) ++size[group[i]];
    // The strict comparison lets the lower leader win a tie: groups of 3 led by 0 and by 4 give 0.
    int32_t best = -1;
    for (int32_t g = 0; g < n; ++g)
        if (best < 0 || size[g] > size[best]) best = g;
    if (best < 0 || size[best] < 2) return 0;
    tpl->mainValid = 1;
    tpl->mainIndex = best;
    for (int32_t i = 0; i < n; ++i)
        if (group[i] == best && tpl->units[i] != nullptr) tpl->units[i]->mainMember = 1;
    return 1;
}

// Marks with 1 the relation records to keep and with 0 those of pairs not joined by a parent link
// in the grouping. A group of 4 units thus keeps 3 of its 6 pairs. marks needs room for
// relationsInUse entries, capped at kTemplateRelations.
void buildPairKeepMask(const FingerTemplate* tpl, uint8_t* marks)
{
    if (tpl == nullptr || marks == nullptr) return;
    const uint32_t used = tpl->relationsInUse < kTemplateRelations ? tpl->relationsInUse : kTemplateRelations;
    std::memset(marks, 1, used);
    int32_t group[kTemplateMaxUnits], parent[kTemplateMaxUnits];
    groupUnits(tpl, group, parent);
    const int32_t n = unitCount(tpl);
    for (int32_t j = 1; j < n; ++j) {
        if (tpl->units[j] == nullptr) continue;
        for (int32_t i = 0; i < j; ++i) {
            if (parent[i] == j || parent[j] == i) continue;
            // Unit j owns j consecutive records from firstRelation on, one for each smaller index
            // i.
            const uint64_t idx = uint64_t{tpl->units[j]->firstRelation} + static_cast<uint64_t>(i);
            if (idx < used) marks[idx] = 0;
        }
    }
}

// Tests whether the point lies between both pairs of opposite sides. This holds for
// parallelograms, which is what an affine map makes of a rectangle. For a square from 0 to 10,
// point (5,5) gives -50 against sides 0 and 2, so it lies between them; (5,12) gives -120 and 20
// and lies outside.
bool pointInQuad(const int32_t* quad, const int32_t* edges, const int32_t* point)
{
    auto cross = [&](int32_t k) {
        return int64_t{point[0] - quad[2 * k]} * edges[2 * k + 1] -
               int64_t{point[1] - quad[2 * k + 1]} * edges[2 * k];
    };
    // A point on a side's line (cross product 0) agrees with either sign, so points on an edge
    // count as inside whichever way the quadrilateral winds.
    auto sameSide = [](int64_t u, int64_t v) { return u == 0 || v == 0 || sign(u) == sign(v); };
    return sameSide(cross(2), cross(0)) && sameSide(cross(3), cross(1));
}

// Tells whether the frame rectangle, mapped by t, overlaps the unmapped frame enough to count.
// quad needs ten values and is filled even when the answer is false.
bool mappedRectInside(const int32_t* corners, const AffineQ8* t, int32_t cols, int32_t rows, int32_t* quad)
{
    bool cornerIn = false, cornerNear = false;
    for (int32_t k = 0; k < 4; ++k) {
        affineMapPointQ8(&corners[2 * k], &quad[2 * k], t);
        // A corner must land at least 6 pixels inside to decide alone, so a rectangle that merely
        // grazes the border goes on to the later tests.
        if (within(&quad[2 * k], 6, 6, cols - 6, rows - 6)) cornerIn = true;
        if (within(&quad[2 * k], -4, -4, cols + 4, rows + 4)) cornerNear = true;
    }
    // The first corner is repeated at the end so that edgesOf can form the fourth side like the
    // others.
    quad[8] = quad[0];
    quad[9] = quad[1];
    if (cornerIn) return true;
    const int32_t centre[2] = {cols / 2, rows / 2};
    int32_t c[2];
    affineMapPointQ8(centre, c, t);
    if (within(c, 0, 0, cols - 1, rows - 1)) return true;
    // With no corner and no centre within 4 pixels of the frame, the sampling is skipped.
    // Otherwise points on the two middle lines, 16 pixels apart, are tried, and one inside the
    // frame is enough.
    if (!cornerNear && !within(c, -4, -4, cols + 4, rows + 4)) return false;
    for (int32_t x = 0; x < cols; x += 16) {
        const int32_t p[2] = {x, rows / 2};
        int32_t q[2];
        affineMapPointQ8(p, q, t);
        if (within(q, 0, 0, cols - 1, rows - 1)) return true;
    }
    for (int32_t y = 0; y < rows; y += 16) {
        const int32_t p[2] = {cols / 2, y};
        int32_t q[2];
        affineMapPointQ8(p, q, t);
        if (within(q, 0, 0, cols - 1, rows - 1)) return true;
    }
    return false;
}

// Samples each third pixel in both directions and returns the share, in percent, that lies in a
// listed quadrilateral or outside the unit's own mask. A 7 by 7 frame has samples at 1 and 4, four
// in all; three covered give 75. The order of list is changed on the way.
uint32_t coveredSamplePercent(const FeatureUnit* unit, uint32_t half, int32_t cols, int32_t rows,
                              const int32_t (*quads)[10], const int32_t (*edges)[8], int32_t* list, int32_t n)
{
    if (rows < 2) return 100;
    if (unit == nullptr || cols < 1) return 100;
    AlgImage* e =
        expandBlockMask(unit->blockMap, half, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
    if (e == nullptr) return 0; // without memory nothing counts as covered
    uint32_t covered = 0, samples = 0;
    for (int32_t y = 1; y < rows; y += 3) {
        for (int32_t x = 1; x < cols; x += 3) {
            ++samples;
            const uint32_t ex = half ? static_cast<uint32_t>(x) / 2 : static_cast<uint32_t>(x);
            const uint32_t ey = half ? static_cast<uint32_t>(y) / 2 : static_cast<uint32_t>(y);
            // Pixels beyond the mask or masked out have nothing to lose, so they count as covered.
            // At half resolution the mask is read at halved coordinates.
            if (ex >= e->cols || ey >= e->rows || e->data[ey * e->cols + ex] == 0) {
                ++covered;
                continue;
            }
            const int32_t p[2] = {x, y};
            for (int32_t k = 0; k < n; ++k) {
                const int32_t q = list[k];
                if (q < 0 || q >= kNodes) continue;
                if (!pointInQuad(quads[q], edges[q], p)) continue;
                ++covered;
                // The hit moves to the front, since the next sample is close by and likely to fall
                // into the same quadrilateral.
                list[k] = list[0];
                list[0] = q;
                break;
            }
        }
    }
    destroyImage(&e);
    return samples == 0 ? 100 : covered * 100 / samples;
}

namespace {

void edgesOf(const int32_t* quad, int32_t* edges)
{
    for (int32_t k = 0; k < 4; ++k) {
        edges[2 * k] = quad[2 * k + 2] - quad[2 * k];
        edges[2 * k + 1] = quad[2 * k + 3] - quad[2 * k + 1];
    }
}

// The relation of units a and i as a read gives it: strength, and the transform mapping i into a.
void readUnits(const FingerTemplate* t, int32_t a, int32_t i, AffineQ8* T, int32_t* s)
{
    const int32_t hi = a > i ? a : i, lo = a > i ? i : a;
    *s = -1;
    *T = kIdentityAffineQ8;
    const RelationRecord* record = relationRecord(t->units, t->relations, hi, lo);
    if (record == nullptr) return;
    const RelationRecord& r = *record;
    *s = r.strength;
    *T = a > i ? affineInverse(r.transform) : r.transform;
}

// Adds the probe as the last unit. The caller must have checked that the slot exists and that
// count more records fit. Main membership and hits come from the best matching unit, or are 0
// without one.
void appendProbeSetB(FingerTemplate* t, const FeatureUnit* p, const MatchDetail* d, RelationRecord* row,
                     uint32_t* kind)
{
    const int32_t n = static_cast<int32_t>(t->count);
    const int32_t b = d->bestSlot;
    FeatureUnit* u = t->units[n];
    copyProbeToCacheUnit(t, p, u);
    const FeatureUnit* best = b >= 0 && b < n ? t->units[b] : nullptr;
    u->ageRank = static_cast<uint32_t>(n);
    u->firstRelation = t->relationsInUse;
    u->state = 1;
    u->replacements = 0;
    u->mainMember = best != nullptr ? best->mainMember : 0;
    u->hits = best != nullptr ? best->hits : 0;
    u->reserved20 = best != nullptr ? best->reserved20 : 0;
    // The new unit takes one record per older unit: as fourth unit it takes three, from the old
    // relationsInUse on.
    t->relationsInUse += static_cast<uint32_t>(n);
    t->count = static_cast<uint32_t>(n + 1);
    // These records must read as unrelated before relateProbeToUnits runs, because its mode 1
    // starts from their content. count is already raised for the same reason: that mode takes the
    // last unit as the new one.
    for (int32_t j = 0; j < n; ++j)
        t->relations[u->firstRelation + j] = {-1, kIdentityAffineQ8};
    ++t->appendCount;
    t->orderTable[n] = n;
    relateProbeToUnits(t, u, ScoringParams{static_cast<int32_t>(t->halfResolution), 0, 0}, row, 1);
    closeRelationGraph(t, nullptr);
    *kind = 1;
}

// Chooses a unit to give up for the probe and returns its slot, or -1 if the probe is not worth
// it. The row is completed and the graph closed first, as the coverage figures depend on both.
int32_t replaceUnitSetB(FingerTemplate* t, const FeatureUnit* p, const MatchDetail* d, RelationRecord* row,
                        uint32_t* kind)
{
    *kind = 0;
    const int32_t n = unitCount(t);
    const int32_t b = d->bestSlot;
    relateProbeToUnits(t, p, ScoringParams{static_cast<int32_t>(t->halfResolution), 0, 0}, row, 2);
    closeRelationGraph(t, row);
    uint32_t cover[kNodes] = {}, qualities[kNodes] = {}, inside[kNodes] = {};
    coverageWithProbe(t, p, row, cover, qualities, inside);
    // First choice is the unit most covered by the others, if it is covered more than the probe.
    // With cover 60 for the probe and 70, 85, 85 for the units, unit 1 goes.
    int32_t r = -1;
    for (int32_t u = 0; u < n; ++u)
        if (cover[1 + u] > cover[0] && (r < 0 || cover[1 + u] > cover[1 + r])) r = u;
    if (r >= 0) {
        *kind = 4;
    } else if (b >= 0 && b < n) {
        // Otherwise the best match may be swapped for a probe of comparable quality. A stored
        // quality of 50 asks for more than 45, one of 70 for more than 56; a probe cover of 80
        // needs more than 72 on the stored side.
        const uint32_t q = p->quality, qb = t->units[b]->quality, cb = cover[1 + b];
        const bool easy = cb > 95 && q > 50;
        const bool ok =
            easy || (p->coverage >= 81 && cover[0] * 9 < cb * 10 && q * 100 > qb * (qb < 60 ? 90 : 80));
        if (ok) {
            *kind = 3;
            r = b;
        }
    }
    // With the ring frozen, whichever image loses its place is cached: the probe if nothing is
    // replaced, else the old unit, which must be saved before the copy overwrites it.
    if (t->ringFrozen != 0) {
        if (r < 0) {
            cacheRecentProbe(p, t, t->recentProbes, t->ages, static_cast<int32_t>(kTemplateRingUnits));
            return -1;
        }
        cacheRecentProbe(t->units[r], t, t->recentProbes, t->ages, static_cast<int32_t>(kTemplateRingUnits));
    }
    if (r < 0) return -1;
    FeatureUnit* u = t->units[r];
    ++u->replacements;
    if (b >= 0 && b < n) {
        u->mainMember = t->units[b]->mainMember;
        u->hits = t->units[b]->hits;
    }
    // Saved across the copy because they belong to the slot, not to the image; firstRelation above
    // all must still point to the slot's records.
    const uint32_t o = u->ageRank;
    const uint32_t first = u->firstRelation, replacements = u->replacements, member = u->mainMember,
                   hits = u->hits;
    copyProbeToCacheUnit(t, p, u);
    u->firstRelation = first;
    u->replacements = replacements;
    u->mainMember = member;
    u->hits = hits;
    u->state = 2;
    const uint32_t cap = t->capacity < kTemplateMaxUnits ? t->capacity : kTemplateMaxUnits;
    // Closes the gap in the ranks and makes the new unit the youngest. With four slots, replacing
    // rank 1 turns 2 into 1 and 3 into 2, and the new unit gets 3.
    for (uint32_t k = 0; k < cap; ++k)
        if (t->units[k] != nullptr && t->units[k]->ageRank > o) --t->units[k]->ageRank;
    u->ageRank = cap - 1;
    // The slot's old relations describe the replaced image, so all are overwritten, including with
    // -1. row[k] maps the probe into k, which fits the record when k is the smaller index and is
    // inverted otherwise.
    for (int32_t k = 0; k < n; ++k) {
        if (k == r) continue;
        RelationRecord* rec = pairRelation(t, k, r);
        if (rec == nullptr) continue;
        *rec = k < r ? row[k] : RelationRecord{row[k].strength, affineInverse(row[k].transform)};
    }
    ++t->replacementCount;
    return r;
}

} // namespace

// Completes the row in two stages: units reachable through known relations get a composed
// transform, and the rest are matched by keypoints. In mode 1 the probe is already the last unit
// and the results go to its records; otherwise they go to the given row.
void relateProbeToUnits(FingerTemplate* t, const FeatureUnit* p, const ScoringParams& params,
                        RelationRecord* row, int32_t mode)
{
    const int32_t count = unitCount(t);
    int32_t n = count;
    RelationRecord* given = row;
    RelationRecord own[kTemplateMaxUnits];
    if (mode == 1) {
        n = count - 1;
        if (n < 0) return;
        // The new unit's records serve as its row; the given row seeds them.
        for (int32_t j = 0; j < n; ++j) {
            RelationRecord* rec = relationRecord(t->units, t->relations, n, j);
            if (rec != nullptr && row[j].strength >= 1) *rec = row[j];
            own[j] = rec != nullptr ? *rec : RelationRecord{-1, kIdentityAffineQ8};
        }
        row = own;
    }
    bool visited[kNodes] = {};
    int32_t stack[kNodes];
    int32_t top = 0;
    stack[top++] = n;
    visited[n] = true;
    while (top > 0) {
        const int32_t a = stack[--top];
        AffineQ8 xa = kIdentityAffineQ8;
        if (a != n) xa = affineInverse(row[a].transform);
        for (int32_t i = n - 1; i >= 0; --i) {
            if (visited[i]) continue;
            AffineQ8 tai{};
            int32_t s = -1;
            if (a == n) {
                tai = affineInverse(row[i].transform);
                s = row[i].strength;
            } else {
                readUnits(t, a, i, &tai, &s);
            }
            // Only strengths from 1 to 31 are followed.
            if (s < 1 || s > 31) continue;
            visited[i] = true;
            stack[top++] = i;
            if (a != n && row[i].strength < 2) {
                AffineQ8 c{};
                // xa takes a into the probe and tai takes i into a, so c takes i into the probe.
                // The row wants the opposite direction, hence the inverse.
                composeAffineQ8(&xa, &tai, &c);
                row[i] = {2, affineInverse(c)};
            }
        }
    }
    // Strength -2 in the given row bars a unit from keypoint matching. It is read from given
    // because the mode 1 copy takes over only strengths of 1 or more.
    for (int32_t k = 0; k < n; ++k)
        if (given[k].strength == -2) visited[k] = true;
    for (int32_t k = 0; k < n; ++k) {
        if (visited[k]) continue;
        const FeatureUnit* uk = t->units[k];
        KeypointPair pairs[kPairListMax];
        enrolCorrespondence(uk, p, pairs);
        int32_t pp[2 * kPairListMax], qq[2 * kPairListMax];
        uint32_t m = 0;
        for (const KeypointPair& e : pairs) {
            if (e.stored < 0 || e.probe < 0 || e.probe >= p->keypointCount || e.stored >= uk->keypointCount)
                continue;
            // Probe points are the source and unit points the target, so T maps the probe into the
            // unit as the row requires.
            pp[2 * m] = p->keypoints[e.probe].x;
            pp[2 * m + 1] = p->keypoints[e.probe].y;
            qq[2 * m] = uk->keypoints[e.stored].x;
            qq[2 * m + 1] = uk->keypoints[e.stored].y;
            ++m;
        }
        row[k] = {-1, kIdentityAffineQ8};
        if (m < 5) continue;
        AffineQ8 T{};
        uint8_t flags[kEstimateMaxPairs] = {};
        int32_t support = 0;
        estimateTransformEnrol(pp, qq, m, &T, flags, &support);
        int32_t c = 0;
        for (uint32_t i = 0; i < m; ++i)
            c += flags[i] != 0;
        int32_t s = 0, g = 0;
        if (c >= 5) s = unitOverlapScore(p, uk, &T, &params, nullptr, nullptr, &g, nullptr, 0, nullptr);
        // The fewer supporting pairs, the more the overlap must confirm. With 8 pairs, a score of
        // 215 and an agreement of 211 pass through the 210 limit and give strength 8; an agreement
        // of 205 would fail.
        const bool related = c >= 15 || (c >= 10 && (s > 210 || g >= 205)) ||
                             (c >= 7 && (s > 220 || g >= 210)) || (c >= 5 && (s > 228 || g >= 215));
        if (related) row[k] = {c, T};
    }
    if (mode == 1)
        for (int32_t j = 0; j < n; ++j) {
            RelationRecord* rec = relationRecord(t->units, t->relations, n, j);
            if (rec != nullptr) *rec = own[j];
        }
}

// Computes how much of the probe (index 0) and of each unit u (index 1 + u) is covered by the
// others. Without a row the entries at 0 stay untouched. inside is only incremented, so the caller
// must zero it.
void coverageWithProbe(FingerTemplate* t, const FeatureUnit* p, const RelationRecord* row, uint32_t* cover,
                       uint32_t* qualities, uint32_t* inside)
{
    const int32_t n = unitCount(t);
    const int32_t cols = static_cast<int32_t>(t->cols), rows = static_cast<int32_t>(t->rows);
    const int32_t corners[8] = {0, 0, cols, 0, cols, rows, 0, rows};
    int32_t quads[kNodes][10] = {}, edges[kNodes][8] = {};
    int32_t list[kNodes];
    if (row != nullptr) {
        qualities[0] = p->quality;
        int32_t len = 0;
        for (int32_t k = 0; k < n; ++k) {
            if (row[k].strength < 0) continue;
            const AffineQ8 inv = affineInverse(row[k].transform);
            if (!mappedRectInside(corners, &inv, cols, rows, quads[k])) continue;
            edgesOf(quads[k], edges[k]);
            ++inside[0];
            list[len++] = k;
        }
        cover[0] = coveredSamplePercent(p, t->halfResolution, cols, rows, quads, edges, list, len);
    }
    for (int32_t u = 0; u < n; ++u) {
        qualities[1 + u] = t->units[u]->quality;
        int32_t len = 0;
        for (int32_t x = 0; x < n; ++x) {
            AffineQ8 T{};
            // A unit cannot cover itself, so its own slot in quads and list stands for the probe
            // mapped into it.
            if (x == u) {
                if (row == nullptr || row[u].strength < 0) continue;
                T = row[u].transform;
            } else {
                int32_t s = -1;
                readUnits(t, u, x, &T, &s); // maps x into u
                if (s < 0) continue;
            }
            if (!mappedRectInside(corners, &T, cols, rows, quads[x])) continue;
            edgesOf(quads[x], edges[x]);
            ++inside[1 + u];
            list[len++] = x;
        }
        cover[1 + u] =
            coveredSamplePercent(t->units[u], t->halfResolution, cols, rows, quads, edges, list, len);
    }
}

// Learns a probe into the template and returns the slot used, or -1. kind reports 0 for no change,
// 1 for an append, 3 for replacing the best match and 4 for replacing the most covered unit.
int32_t studyTemplateSetB(FingerTemplate* t, const FeatureUnit* p, const MatchDetail* d, uint32_t* kind,
                          uint32_t replaceAllowed)
{
    if (kind != nullptr) *kind = 0;
    if (t == nullptr || p == nullptr || d == nullptr || kind == nullptr) return -1;
    const uint32_t cap = t->capacity < kTemplateMaxUnits ? t->capacity : kTemplateMaxUnits;
    RelationRecord row[kTemplateMaxUnits];
    for (uint32_t k = 0; k < kTemplateMaxUnits; ++k)
        row[k] = k < cap ? RelationRecord{d->entries[k].value, d->entries[k].transform}
                         : RelationRecord{-1, kIdentityAffineQ8};
    int32_t r = -1;
    if (t->count < cap) {
        if (t->units[t->count] == nullptr || uint64_t{t->relationsInUse} + t->count > kTemplateRelations)
            return -1;
        r = static_cast<int32_t>(t->count);
        // Free slots are filled before any replacement is considered, and neither replaceAllowed
        // nor the quality limit of 16 applies to an append.
        appendProbeSetB(t, p, d, row, kind);
    } else if (replaceAllowed != 0 && p->quality >= 16) {
        r = replaceUnitSetB(t, p, d, row, kind);
    }
    // A valid main group is kept unless its leader was just replaced, since the group was built
    // around that unit's relations.
    if (t->mainValid == 0 || (t->mainValid == 1 && r == t->mainIndex)) regroupSubTemplates(t);
    return r;
}
