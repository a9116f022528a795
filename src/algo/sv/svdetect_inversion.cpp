// SV inversions: pairs of opposite breakpoints whose clips read into each other reverse-complemented.
#include <algorithm>

#include "algo/sv/svdetect_internal.h"

namespace korva::sv {

namespace {

// Largest distance, in position units, between two neighbouring records that may still form one
// breakpoint; a gap of exactly 100 passes.
constexpr uint32_t kMaxPairGap = 100;

// A breakpoint maps well when any of its present records does.
bool breakpointMapsWell(const SvEvidence* l, const SvEvidence* r) {
    return (l && meanMapq(l) >= 5.0) || (r && meanMapq(r) >= 5.0);
}

}  // namespace

// Tells whether v[i] and v[i + 1] can stand for the two sides of one breakpoint. Only neighbours
// in the vector are tried, and activity is read afresh because a detection switches records off
// during a pass.
bool isAdjacentPair(const std::vector<SvEvidence>& v, size_t i, const GroupTable& groups) {
    if (i + 1 >= v.size()) return false;
    const SvEvidence& a = v[i];
    const SvEvidence& b = v[i + 1];
    if (!isActive(a, groups) || !isActive(b, groups)) return false;
    // The unsigned difference also rejects records in descending order: positions 500 then 480
    // wrap to 4294967276, far above the limit.
    if (uint32_t(b.position) - uint32_t(a.position) > kMaxPairGap) return false;
    return a.side != b.side;
}

namespace {

// The two junction sequences and the offset of the break in each.
struct JoinResult {
    std::string s1, s2;
    int32_t o1 = 0, o2 = 0;
};

// Joins two breakpoints when the records of at least one may be incomplete. A1 and B1 are the
// right- and left-clipped sides of the leading breakpoint, A2 and B2 those of the other. With
// forward false the leading one is the second on the contig, and the branches swap the pieces so
// that s1 and s2 come out in the same layout either way.
bool joinAcross(const JunctionSeq& A1, const JunctionSeq& B1, const JunctionSeq& A2, const JunctionSeq& B2,
                bool forward, JoinResult& r) {
    const int32_t la1 = int32_t(A1.seq.size()), lb1 = int32_t(B1.seq.size());
    // A break after o bases of a sequence of length l lies after l - o bases of its reverse complement.
    int32_t j1, j2;
    // With one side absent there is nothing to compare. The value then only has to pass the sign
    // test, since j1 is read below only when both sequences are present.
    if (A1.seq.empty() || A2.seq.empty()) j1 = la1 - A1.offset;
    else j1 = findJoin(reverseComplement(A1.seq), A2.seq, la1 - A1.offset);
    if (j1 < 0) return false;
    if (B1.seq.empty() || B2.seq.empty()) j2 = lb1 - B1.offset;
    else j2 = findJoin(reverseComplement(B1.seq), B2.seq, lb1 - B1.offset);
    if (j2 < 0) return false;
    if (A1.seq.empty()) {
        if (forward) {
            r.s1 = reverseComplement(A2.seq);
            r.o1 = int32_t(A2.seq.size()) - A2.offset;
        } else {
            r.s1 = A2.seq;
            r.o1 = A2.offset;
        }
    } else if (A2.seq.empty()) {
        if (forward) {
            r.s1 = A1.seq;
            r.o1 = A1.offset;
        } else {
            r.s1 = reverseComplement(A1.seq);
            r.o1 = la1 - A1.offset;
        }
    } else if (forward) {
        // With A1 = "AACCGG" broken at 4, A2 = "TCCGGT" and j1 = 3, this gives "AACC" + "GGA",
        // with the break at 4.
        r.s1 = prefix(A1.seq, A1.offset) + reverseComplement(prefix(A2.seq, j1));
        r.o1 = A1.offset;
    } else {
        r.s1 = prefix(A2.seq, j1) + reverseComplement(prefix(A1.seq, A1.offset));
        r.o1 = j1;
    }
    if (B1.seq.empty()) {
        if (forward) {
            r.s2 = B2.seq;
            r.o2 = B2.offset;
        } else {
            r.s2 = reverseComplement(B2.seq);
            r.o2 = int32_t(B2.seq.size()) - B2.offset;
        }
    } else if (B2.seq.empty()) {
        if (forward) {
            r.s2 = reverseComplement(B1.seq);
            r.o2 = lb1 - B1.offset;
        } else {
            r.s2 = B1.seq;
            r.o2 = B1.offset;
        }
    } else if (forward) {
        r.s2 = reverseComplement(suffix(B1.seq, B1.offset)) + suffix(B2.seq, j2);
        r.o2 = lb1 - B1.offset;
    } else {
        r.s2 = reverseComplement(suffix(B2.seq, j2)) + suffix(B1.seq, B1.offset);
        r.o2 = int32_t(B2.seq.size()) - j2;
    }
    return true;
}

JunctionSeq joinedOrEmpty(const SvEvidence* e) { return e ? joinedSequence(*e) : JunctionSeq{}; }

// rc(x) equals y over the shorter of the two lengths.
bool rcPrefixEquals(const std::string& x, const std::string& y) {
    std::string r = reverseComplement(x);
    // When either sequence is empty, zero bases are compared and the result is true.
    size_t n = std::min(r.size(), y.size());
    return r.compare(0, n, y, 0, n) == 0;
}

}  // namespace

// Tests the breakpoint at i against the one at k and, on a match, consumes their records. A
// breakpoint that is not single also takes the next record, so the caller must have checked it
// with isAdjacentPair: that guarantees the index exists and the two sides differ.
bool detectInversion(SvContext& ctx, const std::string& contig, std::vector<SvEvidence>& v, size_t i, size_t k,
                     bool firstSingle, bool secondSingle) {
    SvEvidence *L1 = nullptr, *R1 = nullptr, *L2 = nullptr, *R2 = nullptr;
    auto roles = [&](size_t at, bool single, SvEvidence*& L, SvEvidence*& R) {
        (v[at].side == 'L' ? L : R) = &v[at];
        if (!single) (v[at].side == 'L' ? R : L) = &v[at + 1];
    };
    roles(i, firstSingle, L1, R1);
    roles(k, secondSingle, L2, R2);
    // A tight pair has its right-clipped record 0 to 10 bases at or after the left-clipped one.
    // Single breakpoints are never tight.
    auto tight = [](bool single, const SvEvidence* L, const SvEvidence* R) {
        if (single || !L || !R) return false;
        int64_t gap = int64_t(R->position) - L->position;
        return gap >= 0 && gap <= 10;
    };
    const bool tight1 = tight(firstSingle, L1, R1), tight2 = tight(secondSingle, L2, R2);
    std::string S1, S2;
    int32_t o1 = 0, o2 = 0;
    if (tight1 && tight2) {
        const int64_t g1 = int64_t(R1->position) - L1->position, g2 = int64_t(R2->position) - L2->position;
        if (!rcPrefixEquals(L1->clip, suffix(L2->anchor, g2))) return false;
        // The shift makes the reversed clip end where R2's anchor stops once its last g2 bases are
        // cut: with 20 anchor bases, g2 = 3 and 8 clip bases it covers bases 9 to 16.
        if (overlapDiffers(R2->anchor, reverseComplement(R1->clip),
                           (int64_t(R2->anchor.size()) - g2) - int64_t(R1->clip.size())))
            return false;
        if (!rcPrefixEquals(L2->clip, suffix(L1->anchor, g1))) return false;
        if (overlapDiffers(R1->anchor, reverseComplement(R2->clip),
                           (int64_t(R1->anchor.size()) - g1) - int64_t(R2->clip.size())))
            return false;
        // The gap bases are left out of both junctions. With R1's anchor "ACGTAC", g1 = 2, R2's
        // anchor "TTGCA" and g2 = 1, S1 is "ACGT" + "GCAA" and o1 is 4.
        const int64_t n1 = std::max<int64_t>(0, int64_t(R1->anchor.size()) - g1);
        const int64_t n2 = std::max<int64_t>(0, int64_t(R2->anchor.size()) - g2);
        S1 = prefix(R1->anchor, n1) + reverseComplement(prefix(R2->anchor, n2));
        o1 = int32_t(n1);
        S2 = reverseComplement(suffix(L1->anchor, g1)) + suffix(L2->anchor, g2);
        o2 = int32_t(std::max<int64_t>(0, int64_t(L1->anchor.size()) - g1));
    } else {
        // Two complete pairs need at least one tight one; a single record may still join a loose
        // pair.
        if (!firstSingle && !secondSingle && !tight1 && !tight2) return false;
        JoinResult r;
        bool ok = tight1 ? joinAcross(joinedOrEmpty(R1), joinedOrEmpty(L1), joinedOrEmpty(R2), joinedOrEmpty(L2), true, r)
                         : joinAcross(joinedOrEmpty(R2), joinedOrEmpty(L2), joinedOrEmpty(R1), joinedOrEmpty(L1), false, r);
        if (!ok) return false;
        S1 = std::move(r.s1);
        S2 = std::move(r.s2);
        o1 = r.o1;
        o2 = r.o2;
    }
    ctx.junctions.push_back({S1, o1});
    ctx.junctions.push_back({S2, o2});
    const int32_t p1 = L1 ? L1->position : R1->position;
    const int32_t p2 = (L2 ? L2->end : R2->end) - 1;
    const bool well1 = breakpointMapsWell(L1, R1), well2 = breakpointMapsWell(L2, R2);
    // Deactivating a grouped record switches off its whole group, so later pairings skip the other
    // members too.
    for (SvEvidence* e : {L1, R1, L2, R2})
        if (e) deactivate(*e, ctx.groups);
    // Support ignores the active flags, so it can be summed after deactivation, and a group shared
    // by several of the four records counts once.
    const int32_t support = groupSupport(ctx.groups, ctx.table, L1, R1, L2, R2);
    std::vector<float> d1, d2;
    if (ctx.depths) {
        d1 = ctx.depths->depthsAround(contig, uint32_t(p1));
        d2 = ctx.depths->depthsAround(contig, uint32_t(p2));
    }
    const float r1 = depthRatio(d1), r2 = depthRatio(d2);
    char refBase = 'N';
    // Without L1, the base comes from L2's clip, which reads into the first breakpoint
    // reverse-complemented: a clip ending in 'A' gives 'T'.
    if (L1 && !L1->anchor.empty()) refBase = L1->anchor[0];
    else if (L2 && !L2->clip.empty()) refBase = complementBase(L2->clip.back());
    if (well1 && well2) {
        if (ctx.out) writeDirectInversion(*ctx.out, contig, p1, p2, refBase);
        return true;
    }
    SvCandidate c;
    c.contig = contig;
    c.support = uint32_t(support);
    c.pos1 = uint32_t(p1);
    c.pos2 = uint32_t(p2);
    c.depthsA = d1;
    c.depthsB = d2;
    c.refBase = refBase;
    // Swapping the halves back undoes the inversion: headSeq runs across the first breakpoint and
    // tailSeq across the second. For S1 = "ACGTGCAA" and o1 = 4, tailSeq starts with "TTGC", the
    // kept part of R2's anchor.
    const std::string headSeq = prefix(S1, o1) + reverseComplement(prefix(S2, o2));
    const std::string tailSeq = reverseComplement(suffix(S1, o1)) + suffix(S2, o2);
    // The first breakpoint maps poorly here, so its sequence becomes seqA.
    if (well2) {
        c.seqA = headSeq;
        c.offsetA = o1;
        c.orientation = -1;
        c.depthRatioA = r1;
        ctx.candidates.IS.push_back(std::move(c));
    } else if (!well1) {
        c.seqA = headSeq;
        c.seqB = tailSeq;
        c.offsetA = o1;
        c.offsetB = int32_t(S1.size()) - o1;
        c.orientation = 0;
        c.depthRatioA = r1;
        c.depthRatioB = r2;
        ctx.candidates.ID.push_back(std::move(c));
    } else {
        c.seqA = tailSeq;
        c.offsetA = int32_t(S1.size()) - o1;
        c.orientation = 1;
        c.depthRatioA = r2;
        // The positions trade places so that pos1 stays the breakpoint that seqA spans.
        c.pos1 = uint32_t(p2);
        c.pos2 = uint32_t(p1);
        ctx.candidates.IS.push_back(std::move(c));
    }
    return true;
}

// Pairs of complete breakpoints go first, so that the passes with a single record see only what is
// left active. The inner loops start past the records of i, so no record is used twice, and stop
// at the first match because i is then inactive.
void inversionPasses(SvContext& ctx, const std::string& contig) {
    std::vector<SvEvidence>& v = ctx.table[contig];
    const size_t n = v.size();
    const GroupTable& g = ctx.groups;
    if (n > 3) {
        for (size_t i = 0; i + 4 <= n; ++i) {
            if (!isAdjacentPair(v, i, g)) continue;
            for (size_t k = i + 2; k + 2 <= n; ++k)
                if (isAdjacentPair(v, k, g) && detectInversion(ctx, contig, v, i, k, false, false)) break;
        }
    }
    if (n > 2) {
        for (size_t i = 0; i + 3 <= n; ++i) {
            if (!isActive(v[i], g)) continue;
            for (size_t k = i + 1; k + 2 <= n; ++k)
                if (isAdjacentPair(v, k, g) && detectInversion(ctx, contig, v, i, k, true, false)) break;
        }
        for (size_t i = 0; i + 3 <= n; ++i) {
            if (!isAdjacentPair(v, i, g)) continue;
            for (size_t k = i + 2; k + 1 <= n; ++k)
                if (isActive(v[k], g) && detectInversion(ctx, contig, v, i, k, false, true)) break;
        }
    }
}

}  // namespace korva::sv
