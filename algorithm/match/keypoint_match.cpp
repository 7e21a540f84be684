// Keypoint correspondence search.
#include "algorithm/match/keypoint_match.h"

#include <bit>
#include <cstring>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_image.h"
#include "platform/endian.h"

namespace {

// The code bytes 16-55 of a keypoint record as five little-endian 64-bit words: 0 and 1 the
// 128-bit code, 2 the median code and its variant (set B: the 64-bit median code), 3 the central
// Hadamard code and median code, 4 their half-turned variants.
struct Codes {
    uint64_t w[5];
};

Codes codesOf(const KeypointRecord* r)
{
    Codes c;
    for (int k = 0; k < 5; ++k)
        c.w[k] = platform::LoadLe64(kpBytes(r) + 16 + 8 * k);
    return c;
}

// The codes of a unit's keypoints, contiguous; the searches take units of at most
// kKeypointMapSide keypoints.
class UnitCodes {
public:
    explicit UnitCodes(const FeatureUnit* u)
    {
        const int32_t n = u->keypointCount > 0 && u->keypoints != nullptr ? u->keypointCount : 0;
        for (int32_t i = 0; i < n && i < static_cast<int32_t>(kKeypointMapSide); ++i) {
            const Codes& c = codes_[i] = codesOf(&u->keypoints[i]);
            paired_[i] = {c.w[0], c.w[1], (c.w[2] & 0xFFFFFFFFu) | c.w[3] << 32, c.w[2] >> 32 | c.w[4] << 32};
            first_[i] = c.w[0];
        }
    }
    // The first code words alone, contiguous for a pass over a row.
    const uint64_t* first() const { return first_; }
    const Codes& operator[](int32_t i) const { return codes_[static_cast<size_t>(i)]; }
    // Set A's words: the 128-bit code, then the median and central words side by side in one
    // word (record bytes 32 and 40), and their variants (bytes 36 and 48) in another.
    struct Paired {
        uint64_t code0, code1, direct, turned;
    };
    const Paired& paired(int32_t i) const { return paired_[static_cast<size_t>(i)]; }

private:
    Codes codes_[kKeypointMapSide];
    Paired paired_[kKeypointMapSide];
    uint64_t first_[kKeypointMapSide];
};

inline int32_t bits(uint64_t v)
{
    return std::popcount(v);
}

// The 128-bit code distance in its two halves.
inline int32_t firstHalf(const Codes& s, const Codes& p)
{
    return bits(s.w[0] ^ p.w[0]);
}
inline int32_t secondHalf(const Codes& s, const Codes& p)
{
    return bits(s.w[1] ^ p.w[1]);
}

// Stored central code against the probe's central code and its half-turned variant.
inline int32_t centralDistance(const Codes& s, const Codes& p)
{
    const int32_t d1 = bits(s.w[3] ^ p.w[3]), d2 = bits(s.w[3] ^ p.w[4]);
    return d1 < d2 ? d1 : d2;
}

struct Range {
    int32_t begin;
    int32_t end;
};

// Kind-0 and other keypoints of a unit; false when the unit is beyond the maps' size.
bool kindRanges(const FeatureUnit* u, Range* kind0, Range* kind1)
{
    const int32_t n = u->keypointCount > 0 && u->keypoints != nullptr ? u->keypointCount : 0;
    if (n > static_cast<int32_t>(kKeypointMapSide)) return false;
    int32_t k0 = static_cast<int32_t>(u->kind0Count);
    if (k0 > n || k0 < 0) k0 = n;
    *kind0 = {0, k0};
    *kind1 = {k0, n};
    return true;
}

int32_t countOf(const FeatureUnit* u)
{
    return u->keypointCount > 0 && u->keypoints != nullptr ? u->keypointCount : 0;
}

void clearPairs(KeypointPair* list, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        list[i] = {-1, -1};
}

inline size_t mapIndex(int32_t i, int32_t j)
{
    return static_cast<size_t>(i) * kKeypointMapSide + static_cast<size_t>(j);
}

inline void offerTo(BestTwoRow& row, int32_t d, int32_t k)
{
    if (d < row.best) {
        row.second = row.best;
        row.secondIndex = row.bestIndex;
        row.best = d;
        row.bestIndex = k;
    } else if (d < row.second) {
        row.second = d;
        row.secondIndex = k;
    }
}

// The probe keypoints of range rp whose 128-bit code is close to the stored one: the first half
// within t0, the whole (or, with turned, the whole of the direct or the half-turned code) within
// t1; ascending, in index, their count returned. The pass holds no branch on the codes: every
// index is written, and only a close one advances the count.
template <bool turned>
inline int32_t closeCodes(const UnitCodes::Paired& s, const UnitCodes& pc, Range rp, int32_t t0, int32_t t1,
                          int32_t* index)
{
    int32_t n = 0;
    for (int32_t j = rp.begin; j < rp.end; ++j) {
        const UnitCodes::Paired& p = pc.paired(j);
        const int32_t dA = bits(s.code0 ^ p.code0), dB = bits(s.code1 ^ p.code1);
        int32_t nearest = dA + dB;
        if constexpr (turned) {
            const int32_t t = dA + 64 - dB;
            nearest = t < nearest ? t : nearest;
        }
        index[n] = j;
        n += static_cast<int32_t>(~static_cast<uint32_t>((t0 - dA) | (t1 - nearest)) >> 31);
    }
    return n;
}

// Set A distances: the direct and the half-turned code, each completed by the median and
// central words when the 128-bit code is close enough.
DIRO_POPCOUNT_CLONES
void codeDistanceMatrix(const UnitCodes& sc, const UnitCodes& pc, Range rs, Range rp,
                        const CorrespondenceLimits* l, BestTwoRow* table, uint8_t* map1, uint8_t* map2)
{
    if (rp.end <= rp.begin) return;
    const int32_t t1 = l->t1;
    const size_t width = static_cast<size_t>(rp.end - rp.begin);
    int32_t index[kKeypointMapSide];
    for (int32_t i = rs.begin; i < rs.end; ++i) {
        // Every entry of the row's block is written, so the readers need no cleared map.
        if (map1 != nullptr) std::memset(map1 + mapIndex(i, rp.begin), 0xFF, width);
        if (map2 != nullptr) std::memset(map2 + mapIndex(i, rp.begin), 0, width);
        // Copies: the map bytes may alias anything, so nothing is re-read after each store.
        const UnitCodes::Paired s = sc.paired(i);
        const int32_t n = closeCodes<true>(s, pc, rp, l->t0, t1, index);
        BestTwoRow row = table[i];
        for (int32_t k = 0; k < n; ++k) {
            const int32_t j = index[k];
            const UnitCodes::Paired& p = pc.paired(j);
            const int32_t dA = bits(s.code0 ^ p.code0), dB = bits(s.code1 ^ p.code1);
            const int32_t m1 = bits(s.direct ^ p.direct), m2 = bits(s.direct ^ p.turned);
            const int32_t direct = dA + dB, turned = dA + 64 - dB;
            // Masks rather than conditions, which the compiler would turn back into branches.
            const uint32_t directClose = 0u - (direct <= t1), turnedClose = 0u - (turned <= t1);
            const int32_t td = direct + static_cast<int32_t>((m1 & directClose) | (192 & ~directClose));
            const int32_t tt = turned + static_cast<int32_t>((m2 & turnedClose) | (192 & ~turnedClose));
            const bool isDirect = td < tt;
            const int32_t d = isDirect ? td : tt;
            if (map1 != nullptr) map1[mapIndex(i, j)] = static_cast<uint8_t>(d > 254 ? 254 : d);
            if (map2 != nullptr) map2[mapIndex(i, j)] = isDirect ? 1 : 0;
            offerTo(row, d, j);
        }
        table[i] = row;
    }
}

// Set B: the 128-bit code and the 64-bit median code. Four pairs in five fail the limit of the
// first code half, so a branch-free pass lists those that pass it, and only they are completed.
DIRO_POPCOUNT_CLONES
void codeDistancesSetB(const FeatureUnit* S, const FeatureUnit* P, const UnitCodes& sc, const UnitCodes& pc,
                       Range rs, Range rp, const CorrespondenceLimits* l, BestTwoRow* primary,
                       BestTwoRow* secondary, BestTwoRow* probeTable)
{
    const int32_t t0 = l->t0, t1 = l->t1;
    const uint64_t* first = pc.first();
    int32_t index[kKeypointMapSide];
    for (int32_t i = rs.begin; i < rs.end; ++i) {
        const UnitCodes::Paired& s = sc.paired(i);
        int32_t n = 0;
        for (int32_t j = rp.begin; j < rp.end; ++j) {
            index[n] = j;
            n += static_cast<int32_t>(~static_cast<uint32_t>(t0 - bits(s.code0 ^ first[j])) >> 31);
        }
        const uint64_t median = sc[i].w[2];
        const uint32_t sIndex = S->keypoints[i].flags >> 2;
        for (int32_t k = 0; k < n; ++k) {
            const int32_t j = index[k];
            const UnitCodes::Paired& p = pc.paired(j);
            const int32_t code = bits(s.code0 ^ p.code0) + bits(s.code1 ^ p.code1);
            if (code > t1) continue;
            const int32_t d = code + bits(median ^ pc[j].w[2]);
            offerTo(primary[i], d, j);
            offerTo(probeTable[j], d, i);
            if (l->secondaryLimit >= 1 && static_cast<int32_t>(sIndex) < l->secondaryLimit &&
                (P->keypoints[j].flags >> 2) < l->secondaryLimit)
                offerTo(secondary[i], d, j);
        }
    }
}

// Whole codes of every pair of the enrolment search: the 128-bit code and the median words.
DIRO_POPCOUNT_CLONES
void enrolDistances(const UnitCodes& sc, const UnitCodes& pc, int32_t ns, int32_t np, BestTwoRow* table)
{
    for (int32_t i = 0; i < ns; ++i)
        for (int32_t j = 0; j < np; ++j) {
            const Codes &s = sc[i], &p = pc[j];
            bestTwoOffer(&table[i], firstHalf(s, p) + secondHalf(s, p) + bits(s.w[2] ^ p.w[2]), j);
        }
}

// Keypoint position mapped by a transform, in pixels with the two-step rounding of the
// guided searches, and in Q8 without the second step.
struct Mapped {
    int64_t q8x, q8y;
    int64_t px, py;
};

Mapped mapGuided(const AffineQ8* t, const KeypointRecord* k)
{
    const int64_t vx = int64_t{t->a} * k->x + int64_t{t->b} * k->y + int64_t{256} * t->tx;
    const int64_t vy = int64_t{t->c} * k->x + int64_t{t->d} * k->y + int64_t{256} * t->ty;
    return {vx >> 8, vy >> 8, (((vx + 128) >> 8) + 128) >> 8, (((vy + 128) >> 8) + 128) >> 8};
}

enum class GuidedPass { Matrix, Code, Central };

// Candidates of the guided searches: stored keypoints whose inverse-mapped place lies well inside
// the frame, probe keypoints that land within 21 pixels of them.
DIRO_POPCOUNT_CLONES
void guidedDistances(const FeatureUnit* S, const FeatureUnit* P, Range rs, Range rp, const AffineQ8* T,
                     const AffineQ8* inv, const CorrespondenceLimits* l, GuidedPass pass, const uint8_t* map1,
                     BestTwoRow* table)
{
    const int64_t cols = S->cols, rows = S->rows;
    // Where the probe keypoints land, and whether well inside the frame, does not depend on the
    // stored one: only those that do are listed, in ascending order.
    Mapped mapped[kKeypointMapSide];
    int32_t inside[kKeypointMapSide];
    int32_t nInside = 0;
    for (int32_t j = rp.begin; j < rp.end; ++j) {
        const Mapped mp = mapGuided(T, &P->keypoints[j]);
        if (mp.px < 6 || mp.px > cols - 5 || mp.py < 6 || mp.py > rows - 5) continue;
        mapped[nInside] = mp;
        inside[nInside++] = j;
    }
    for (int32_t i = rs.begin; i < rs.end; ++i) {
        const KeypointRecord* s = &S->keypoints[i];
        const Mapped ms = mapGuided(inv, s);
        if (ms.px < 6 || ms.px >= cols - 5 || ms.py < 6 || ms.py >= rows - 5) continue;
        for (int32_t k = 0; k < nInside; ++k) {
            const int32_t j = inside[k];
            const KeypointRecord* p = &P->keypoints[j];
            const Mapped& mp = mapped[k];
            const int64_t dx = mp.q8x - s->x, dy = mp.q8y - s->y;
            if (dx > 5376 || dx < -5376 || dy > 5376 || dy < -5376) continue;
            int32_t d;
            if (pass == GuidedPass::Matrix) {
                if (map1 == nullptr) continue;
                d = map1[mapIndex(i, j)];
                if (d == 255) continue;
            } else if (pass == GuidedPass::Code) {
                const Codes cs = codesOf(s), cp = codesOf(p);
                const int32_t dA = firstHalf(cs, cp);
                if (dA > l->t0) continue;
                const int32_t dB = secondHalf(cs, cp);
                if (dA + dB > l->t1) continue;
                d = dA + dB + bits(cs.w[2] ^ cp.w[2]);
            } else {
                d = centralDistance(codesOf(s), codesOf(p));
                if (d > l->centralLimit) continue;
            }
            bestTwoOffer(&table[i], d, j);
        }
    }
}

// Indices of a kind range whose band field is the given band.
int32_t bandList(const FeatureUnit* u, Range r, uint32_t band, int32_t* out)
{
    int32_t n = 0;
    for (int32_t i = r.begin; i < r.end; ++i)
        if (u->keypoints[i].band == band) out[n++] = i;
    return n;
}

DIRO_POPCOUNT_CLONES
void bandCentralDistances(const FeatureUnit* S, const FeatureUnit* P, const int32_t* si, int32_t ns,
                          const int32_t* pj, int32_t np, const CorrespondenceLimits* l, const uint8_t* map1,
                          const uint8_t* map2, BestTwoRow* table)
{
    for (int32_t a = 0; a < ns; ++a) {
        const int32_t i = si[a];
        for (int32_t b = 0; b < np; ++b) {
            const int32_t j = pj[b];
            if (map1[mapIndex(i, j)] >= 255) continue;
            // The probe's central words (record bytes 40) or their variants (48).
            const Codes cs = codesOf(&S->keypoints[i]), cp = codesOf(&P->keypoints[j]);
            const int32_t d = bits(cs.w[3] ^ cp.w[map2[mapIndex(i, j)] == 1 ? 3 : 4]);
            if (d <= l->centralLimit) bestTwoOffer(&table[i], d, j);
        }
    }
}

} // namespace

void bestTwoReset(BestTwoRow* table, uint32_t n)
{
    if (table == nullptr) return;
    for (uint32_t i = 0; i < n; ++i)
        table[i] = {kBestTwoStart, kBestTwoStart, -1, -1};
}

void bestTwoOffer(BestTwoRow* row, int32_t d, int32_t k)
{
    if (row != nullptr) offerTo(*row, d, k);
}

void buildPairList(const KeypointRecord* K, const BestTwoRow* table, uint32_t n, uint32_t L,
                   const CorrespondenceLimits* limits, KeypointPair* out)
{
    if (out == nullptr) return;
    if (L > kPairListMax) L = kPairListMax;
    // The candidate's place is kept in the entry: the de-duplication compares it with every entry.
    struct Entry {
        int32_t row, cand, best, second;
        int64_t x, y;
    };
    Entry list[kPairListMax];
    uint32_t size = 0;
    if (K != nullptr && table != nullptr && limits != nullptr) {
        for (uint32_t r = 0; r < n; ++r) {
            const BestTwoRow& t = table[r];
            const int32_t k = t.bestIndex;
            if (k < 0) continue;
            if (int64_t{t.best} * limits->ratioNum >= int64_t{t.second} * limits->ratioDen) continue;
            const Entry cur = {static_cast<int32_t>(r), k, t.best, t.second, K[k].x, K[k].y};
            bool replaced = false, dropped = false;
            for (uint32_t e = 0; e < size;) {
                const int64_t dx = cur.x - list[e].x, dy = cur.y - list[e].y;
                const bool close = dx * dx + dy * dy < 65536;
                if (!close) {
                    ++e;
                    continue;
                }
                if (list[e].best > cur.best) {
                    if (!replaced) {
                        list[e] = cur;
                        replaced = true;
                        ++e;
                    } else {
                        for (uint32_t m = e; m + 1 < size; ++m)
                            list[m] = list[m + 1];
                        --size;
                    }
                } else if (!replaced) {
                    dropped = true;
                    break;
                } else {
                    ++e;
                }
            }
            if (dropped || replaced) continue;
            if (size < L) {
                list[size++] = cur;
                continue;
            }
            int32_t worst = -1;
            for (uint32_t e = 0; e < size; ++e)
                if (list[e].best > 0 && (worst < 0 || list[e].best > list[worst].best))
                    worst = static_cast<int32_t>(e);
            if (worst >= 0 && cur.best < list[worst].best) list[worst] = cur;
        }
    }
    for (uint32_t e = 0; e < L; ++e)
        out[e] = e < size ? KeypointPair{list[e].row, list[e].cand} : KeypointPair{-1, -1};
}

uint32_t correspondenceSearch(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* probeSide,
                              KeypointPair* primary, const CorrespondenceLimits* limits, uint32_t sensorType,
                              uint8_t* map1, uint8_t* map2)
{
    if (S == nullptr || P == nullptr || primary == nullptr || limits == nullptr) return ALG_E_NULL;
    const bool setB = SensorTraitsOf(sensorType).rulesSetB;
    Range s0, s1, p0, p1;
    const bool fits = kindRanges(S, &s0, &s1) && kindRanges(P, &p0, &p1);
    if (!setB) {
        if (!fits) {
            clearPairs(primary, kPairListMax);
            return ALG_E_UNSUPPORTED;
        }
        const UnitCodes sc(S), pc(P);
        BestTwoRow table[kKeypointMapSide];
        bestTwoReset(table, kKeypointMapSide);
        codeDistanceMatrix(sc, pc, s0, p0, limits, table, map1, map2);
        codeDistanceMatrix(sc, pc, s1, p1, limits, table, map1, map2);
        buildPairList(P->keypoints, table, static_cast<uint32_t>(countOf(S)), kPairListMax, limits, primary);
        return ALG_OK;
    }
    // The list length follows the smaller coverage; coverage is a caller's byte, so the length is
    // kept within the list.
    const uint32_t cov = S->coverage < P->coverage ? S->coverage : P->coverage;
    uint32_t L = static_cast<uint32_t>(static_cast<uint64_t>(cov) * 31 / 100);
    if (L < 5) L = 5;
    if (L > kPairListMax) L = kPairListMax;
    if (!fits) {
        clearPairs(primary, 2 * L);
        if (probeSide != nullptr) clearPairs(probeSide, kPairListMax);
        return ALG_E_UNSUPPORTED;
    }
    BestTwoRow prim[kKeypointMapSide], sec[kKeypointMapSide], ptab[kKeypointMapSide];
    bestTwoReset(prim, kKeypointMapSide);
    bestTwoReset(sec, kKeypointMapSide);
    bestTwoReset(ptab, kKeypointMapSide);
    const UnitCodes sc(S), pc(P);
    codeDistancesSetB(S, P, sc, pc, s0, p0, limits, prim, sec, ptab);
    codeDistancesSetB(S, P, sc, pc, s1, p1, limits, prim, sec, ptab);
    const uint32_t ns = static_cast<uint32_t>(countOf(S));
    buildPairList(P->keypoints, prim, ns, L, limits, primary);
    buildPairList(P->keypoints, sec, ns, L, limits, primary + L);
    if (probeSide != nullptr) {
        KeypointPair swapped[kPairListMax];
        buildPairList(S->keypoints, ptab, static_cast<uint32_t>(countOf(P)), kPairListMax, limits, swapped);
        for (uint32_t e = 0; e < kPairListMax; ++e)
            probeSide[e] = {swapped[e].probe, swapped[e].stored};
    }
    return ALG_OK;
}

static uint32_t guidedCommon(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list,
                             const AffineQ8* T, const CorrespondenceLimits* limits, GuidedPass pass,
                             const uint8_t* map1)
{
    if (S == nullptr || P == nullptr || list == nullptr || T == nullptr || limits == nullptr)
        return ALG_E_NULL;
    Range s0, s1, p0, p1;
    if (!kindRanges(S, &s0, &s1) || !kindRanges(P, &p0, &p1)) {
        clearPairs(list, kPairListMax);
        return ALG_E_UNSUPPORTED;
    }
    AffineQ8 inv;
    invertAffineQ8(T, &inv);
    BestTwoRow table[kKeypointMapSide];
    bestTwoReset(table, kKeypointMapSide);
    guidedDistances(S, P, s0, p0, T, &inv, limits, pass, map1, table);
    guidedDistances(S, P, s1, p1, T, &inv, limits, pass, map1, table);
    buildPairList(P->keypoints, table, static_cast<uint32_t>(countOf(S)), kPairListMax, limits, list);
    return ALG_OK;
}

uint32_t guidedSearch(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list, const AffineQ8* T,
                      const CorrespondenceLimits* limits, uint32_t sensorType, const uint8_t* map1)
{
    const bool setB = SensorTraitsOf(sensorType).rulesSetB;
    if (!setB && map1 == nullptr) return ALG_E_NULL;
    return guidedCommon(S, P, list, T, limits, setB ? GuidedPass::Code : GuidedPass::Matrix, map1);
}

uint32_t guidedSearchCentral(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list,
                             const AffineQ8* T, const CorrespondenceLimits* limits)
{
    return guidedCommon(S, P, list, T, limits, GuidedPass::Central, nullptr);
}

uint32_t bandCorrespondenceSearch(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list1,
                                  KeypointPair* list2, const CorrespondenceLimits* limits,
                                  uint32_t /*reserved*/, const uint8_t* map1, const uint8_t* map2)
{
    if (S == nullptr || P == nullptr || list1 == nullptr || list2 == nullptr || limits == nullptr ||
        map1 == nullptr || map2 == nullptr)
        return ALG_E_NULL;
    Range sr[2], pr[2];
    if (!kindRanges(S, &sr[0], &sr[1]) || !kindRanges(P, &pr[0], &pr[1])) {
        clearPairs(list1, kPairListMax);
        clearPairs(list2, kPairListMax);
        return ALG_E_UNSUPPORTED;
    }
    BestTwoRow t1[kKeypointMapSide], t2[kKeypointMapSide];
    bestTwoReset(t1, kKeypointMapSide);
    bestTwoReset(t2, kKeypointMapSide);
    int32_t s1[kKeypointMapSide], s2[kKeypointMapSide], q1[kKeypointMapSide], q2[kKeypointMapSide];
    for (int kind = 0; kind < 2; ++kind) {
        const int32_t ns1 = bandList(S, sr[kind], 1, s1), ns2 = bandList(S, sr[kind], 2, s2);
        const int32_t np1 = bandList(P, pr[kind], 1, q1), np2 = bandList(P, pr[kind], 2, q2);
        bandCentralDistances(S, P, s1, ns1, q2, np2, limits, map1, map2, t1);
        bandCentralDistances(S, P, s2, ns2, q1, np1, limits, map1, map2, t2);
    }
    const uint32_t ns = static_cast<uint32_t>(countOf(S));
    buildPairList(P->keypoints, t1, ns, kPairListMax, limits, list1);
    buildPairList(P->keypoints, t2, ns, kPairListMax, limits, list2);
    return ALG_OK;
}

uint32_t probeSidePairs(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list,
                        const CorrespondenceLimits* limits, const uint8_t* map1)
{
    if (S == nullptr || P == nullptr || list == nullptr || limits == nullptr || map1 == nullptr)
        return ALG_E_NULL;
    Range sr[2], pr[2];
    if (!kindRanges(S, &sr[0], &sr[1]) || !kindRanges(P, &pr[0], &pr[1])) {
        clearPairs(list, kPairListMax);
        return ALG_E_UNSUPPORTED;
    }
    BestTwoRow table[kKeypointMapSide];
    bestTwoReset(table, kKeypointMapSide);
    for (int kind = 0; kind < 2; ++kind)
        for (int32_t i = sr[kind].begin; i < sr[kind].end; ++i)
            for (int32_t j = pr[kind].begin; j < pr[kind].end; ++j)
                bestTwoOffer(&table[j], map1[mapIndex(i, j)], i);
    KeypointPair swapped[kPairListMax];
    buildPairList(S->keypoints, table, static_cast<uint32_t>(countOf(P)), kPairListMax, limits, swapped);
    for (uint32_t e = 0; e < kPairListMax; ++e)
        list[e] = {swapped[e].probe, swapped[e].stored};
    return ALG_OK;
}

uint32_t enrolCorrespondence(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list)
{
    if (list == nullptr) return ALG_E_NULL;
    clearPairs(list, kPairListMax);
    if (S == nullptr || P == nullptr) return ALG_E_NULL;
    Range a, b;
    if (!kindRanges(S, &a, &b) || !kindRanges(P, &a, &b)) return ALG_E_UNSUPPORTED;
    const int32_t ns = countOf(S), np = countOf(P);
    BestTwoRow table[kKeypointMapSide];
    bestTwoReset(table, kKeypointMapSide);
    const UnitCodes sc(S), pc(P);
    enrolDistances(sc, pc, ns, np, table);
    static constexpr CorrespondenceLimits kEnrolLimits = {0, 0, 40, 38, 0, 0};
    buildPairList(P->keypoints, table, static_cast<uint32_t>(ns), kPairListMax, &kEnrolLimits, list);
    return ALG_OK;
}

uint32_t recheckTransform(const FeatureUnit* S, const FeatureUnit* P, const AffineQ8* T, int32_t n,
                          RecheckCounts* counts, const uint8_t* taken, uint32_t sensorType)
{
    if (counts == nullptr) return ALG_E_NULL;
    std::memset(counts, 0, sizeof(*counts));
    if (S == nullptr || P == nullptr || T == nullptr) return ALG_E_NULL;
    Range sr[2], pr[2];
    if (!kindRanges(S, &sr[0], &sr[1]) || !kindRanges(P, &pr[0], &pr[1])) return ALG_E_UNSUPPORTED;
    const bool setB = SensorTraitsOf(sensorType).rulesSetB;
    auto roundQ8 = [](int64_t v) { return v > 0 ? (v + 128) >> 8 : -((128 - v) >> 8); };
    const int64_t xHi = (int64_t{S->cols} - 7) * 256, yHi = (int64_t{S->rows} - 7) * 256;
    for (int kind = 0; kind < 2; ++kind) {
        for (int32_t k = pr[kind].begin; k < pr[kind].end; ++k) {
            const KeypointRecord* p = &P->keypoints[k];
            const int64_t x = roundQ8(int64_t{T->a} * p->x + int64_t{T->b} * p->y + int64_t{256} * T->tx);
            const int64_t y = roundQ8(int64_t{T->c} * p->x + int64_t{T->d} * p->y + int64_t{256} * T->ty);
            if (x < 1536 || x >= xHi || y < 1536 || y >= yHi) continue;
            ++counts->inside;
            int32_t nearest = -1;
            int64_t nearestSq = 0;
            for (int32_t i = sr[kind].begin; i < sr[kind].end; ++i) {
                const int64_t dx = S->keypoints[i].x - x, dy = S->keypoints[i].y - y;
                if (dx > 512 || dx < -512 || dy > 512 || dy < -512) continue;
                const int64_t sq = dx * dx + dy * dy;
                if (nearest < 0 || sq < nearestSq) {
                    nearest = i;
                    nearestSq = sq;
                }
            }
            if (nearest < 0 || nearestSq >= 262144) continue;
            ++counts->refound;
            const KeypointRecord* s = &S->keypoints[nearest];
            if (!setB) {
                counts->meanDistance += centralDistance(codesOf(s), codesOf(p));
                continue;
            }
            // The word at record bytes 28-31: the top of the 128-bit code's second half.
            const int32_t d = bits((codesOf(s).w[1] ^ codesOf(p).w[1]) >> 32);
            counts->meanDistance += d;
            // Rule set B never fills the band word, so it reads as "not negative" here: an
            // untaken stored keypoint with a nearly equal code is a weak close pair.
            const bool bandOk =
                static_cast<int32_t>(kpWord(s, 12)) >= 0 || static_cast<int32_t>(kpWord(p, 12)) >= 0;
            if (d < 6 && (taken == nullptr || taken[nearest] == 0) && bandOk) ++counts->weakClosePairs;
        }
    }
    if (counts->refound >= 1) counts->meanDistance /= counts->refound;
    if (counts->inside >= 1) {
        counts->refoundPercent = counts->refound * 100 / counts->inside;
        counts->matchedPercent = static_cast<int32_t>(int64_t{n} * 100 / counts->inside);
    }
    return ALG_OK;
}
