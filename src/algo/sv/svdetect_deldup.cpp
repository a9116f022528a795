// SV deletions and duplications: a right-clipped breakpoint paired with a left-clipped one whose sequences join.
#include <algorithm>

#include "algo/sv/svdetect_internal.h"

namespace korva::sv {

bool detectDelDup(SvContext& ctx, const std::string& contig, SvEvidence& x, SvEvidence& y) {
    if (!isActive(x, ctx.groups) || !isActive(y, ctx.groups) || x.side != 'R' || y.side != 'L') return false;
    const std::string P = x.anchor + x.clip;
    const int64_t c = int64_t(x.anchor.size());
    const std::string W = y.clip + prefix(y.anchor, c);
    // W's first base sits under P's base c - |y.clip| + t: y's break lies t bases from x's break (t = 0 puts
    // them on top of each other). Worked example: x.anchor = "AAAACCCC" (c = 8), x.clip = "GGTT", y.clip =
    // "CCCC", y.anchor = "GGTTAAAA": P = "AAAACCCCGGTT", W = "CCCCGGTTAAAA", and at t = 0 the overlap
    // P[4..12) = "CCCCGGTT" equals W[0..8): the shift is 0.
    int32_t shift = 1;
    for (int32_t t = 0; t >= -10; --t) {
        if (!overlapDiffers(P, W, c - int64_t(y.clip.size()) + t)) {
            shift = t;
            break;
        }
    }
    if (shift > 0) return false;
    deactivate(x, ctx.groups);
    deactivate(y, ctx.groups);
    ctx.junctions.push_back({x.anchor + prefix(y.anchor, c), int32_t(c)});
    const char refBase = y.anchor.empty() ? 'N' : y.anchor[0];
    const int32_t support = groupSupport(ctx.groups, ctx.table, &x);
    const bool wellX = mapsWell(x), wellY = mapsWell(y);
    if (wellX && wellY) {
        if (ctx.out) writeDelDupRecord(*ctx.out, contig, x.position, y.position, shift, refBase);
        return true;
    }
    SvCandidate cand;
    cand.contig = contig;
    cand.support = uint32_t(support);
    cand.refBase = refBase;
    cand.offsetA = shift;
    if (wellX) {
        cand.seqA = y.anchor;
        cand.orientation = 1;
        cand.pos1 = uint32_t(x.position);
        cand.pos2 = uint32_t(y.position);
        ctx.candidates.DS.push_back(std::move(cand));
    } else if (wellY) {
        cand.seqA = x.anchor;
        cand.orientation = -1;
        cand.pos1 = uint32_t(y.position);
        cand.pos2 = uint32_t(x.position);
        ctx.candidates.DS.push_back(std::move(cand));
    } else {
        cand.seqA = x.anchor;
        cand.seqB = y.anchor;
        cand.orientation = 1;
        cand.pos1 = uint32_t(x.position);
        cand.pos2 = uint32_t(y.position);
        ctx.candidates.DD.push_back(std::move(cand));
    }
    return true;
}

void delDupForwardPass(SvContext& ctx, const std::string& contig) {
    std::vector<SvEvidence>& v = ctx.table[contig];
    const size_t n = v.size();
    if (n < 2) return;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (!isActive(v[i], ctx.groups)) continue;
        for (size_t k = i + 1; k < n; ++k)
            if (detectDelDup(ctx, contig, v[i], v[k])) break;
    }
}

void delDupBackwardPass(SvContext& ctx, const std::string& contig) {
    std::vector<SvEvidence>& v = ctx.table[contig];
    const size_t n = v.size();
    if (n < 2) return;
    for (size_t j = 1; j < n; ++j) {
        if (!isActive(v[j], ctx.groups)) continue;
        for (size_t m = j; m-- > 0;)
            if (detectDelDup(ctx, contig, v[j], v[m])) break;
    }
}

}  // namespace korva::sv
