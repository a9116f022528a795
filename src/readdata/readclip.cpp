// Clipping reads to windows (quality, adapter and pileup clips), clip order, and mate pairing by read name.
#include "readdata/readclip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "readdata/cigarwalk.h"

namespace korva::inline readdata {

namespace {

using cigarwalk::Cursor;
using cigarwalk::lenOf;
using cigarwalk::offsetAtRef;
using cigarwalk::opOf;
using cigarwalk::refAtOffset;

// Soft-clip geometry of a read: unclipped start and end, and the leading bases that lie before position 0.
struct ClipBounds {
    int64_t us, ue, overhang;
};

// Hard clips are skipped, since they have no bases in the read. For 5S20M3S at 100 to 120 this
// gives us = 95, ue = 123 and overhang 0; with the same clip at start 2, us stops at 0 and
// overhang is 3.
ClipBounds clipBounds(const Read& r) {
    ClipBounds b{r.start, r.end, 0};
    for (int i = 0; i < r.ncigar; ++i) {
        uint32_t op = opOf(r.cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        int64_t n = lenOf(r.cigar[i]);
        if (b.us < n) {
            b.overhang = std::max(b.overhang, n - b.us);
            b.us = 0;
        } else {
            b.us -= n;
        }
    }
    for (int i = r.ncigar - 1; i >= 0; --i) {
        uint32_t op = opOf(r.cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        b.ue += lenOf(r.cigar[i]);
    }
    return b;
}

// Paired, both mapped, opposite strands, with a template length.
bool isFRPair(const Read& r) {
    return r.tlen != 0 && r.pairedBothMapped() && r.matesOnOppositeStrands();
}

// The read lies inside its fragment (bases beyond it are adapter).
bool fragmentTest(const Read& r) {
    // The cast turns a mate position of -1 into 4294967295, so a reverse read without a mate
    // position fails its test below. A forward read at 100 with its mate at 250 and tlen 200
    // passes, as 100 <= 450.
    if (!r.isReverse()) return int64_t(r.start) <= int64_t(uint32_t(r.mateStart)) + r.tlen;
    return int64_t(uint32_t(r.mateStart)) + 1 < int64_t(r.end);
}

// Name map of the pairing: hash h * 131 + c over the name's characters.
struct NameHash {
    size_t operator()(const char* s) const {
        size_t h = 0;
        // The signed cast gives the same hash whether plain char is signed or not, and overflow
        // simply wraps. For "ab" the result is 97 * 131 + 98 = 12805.
        for (; *s; ++s) h = h * 131 + static_cast<size_t>(static_cast<signed char>(*s));
        return h;
    }
};
struct NameEq {
    // Mates are separate reads with their own name pointers, so the keys are compared by their
    // characters.
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }
};
template <class V>
using NameMap = std::unordered_map<const char*, V, NameHash, NameEq>;

template <class V>
NameMap<V> makeNameMap() {
    // The keys are pointers to the reads' own names, so the reads must outlive the map.
    NameMap<V> m(10);
    m.max_load_factor(1.0f);
    return m;
}

// The deletion-edge rule of a clip end: an end inside a deletion, or right after one, moves to its start.
void adjustEndAtDeletion(const Read& r, const Cursor& c, bool stoppedOnOp, int64_t& hi) {
    // For 10M5D10M at 100 the deletion covers 110 to 115. An end of 112 leaves the cursor on the
    // deletion with ref 110, so the end becomes 110; an end of 115 lies right behind it and
    // becomes 115 - 5 = 110 in the second branch.
    if (stoppedOnOp && c.i < r.ncigar && opOf(r.cigar[c.i]) == BAM_CDEL && c.ref < hi) {
        hi = c.ref;
    } else if (hi == c.ref && c.i > 0 && c.i <= r.ncigar && opOf(r.cigar[c.i - 1]) == BAM_CDEL) {
        hi = c.ref - lenOf(r.cigar[c.i - 1]);
    }
}

// A fresh clip of read r: read offsets [rs, re), reference [lo, hi), anchors [as, ae).
ReadClip makeClip(const Read* r, int64_t rs, int64_t re, int64_t lo, int64_t hi, int64_t as, int64_t ae) {
    ReadClip c{};
    c.read = const_cast<Read*>(r);
    c.begin = static_cast<int32_t>(rs);
    c.end = static_cast<int32_t>(re);
    c.refBegin = static_cast<Locus>(lo);
    c.refEnd = static_cast<Locus>(hi);
    c.anchorStart = static_cast<Locus>(as);
    c.anchorEnd = static_cast<Locus>(ae);
    return c;
}

}  // namespace

// ---- clips of one read ----

bool Read::clip(Locus beg, Locus wend, uint8_t minQual, ReadClip& out, bool alignedOnly) const {
    const int64_t L = length;
    if (L == 0) return false;
    const uint8_t* q = getQual();
    // qs and qe bound the usable bases as read offsets. Low-quality bases are cut from the two
    // ends only, and a base exactly at minQual is kept.
    int64_t qs = 0;
    while (qs < L && q[qs] < minQual) ++qs;
    int64_t qe = L;
    while (qe > 0 && q[qe - 1] < minQual) --qe;
    if (qe <= qs) return false;

    ClipBounds cb = clipBounds(*this);
    int64_t us = cb.us, ue = cb.ue;
    qs = std::max(qs, cb.overhang);
    const int64_t t = int64_t(start) - us;
    int64_t S = start, E = end;
    if (qe < t) {  // every usable base lies in the leading soft clip
        // The whole read is shifted so that its last usable base ends at the alignment start. For
        // 10S20M at 100 with qe = 6, d is 4, us goes from 90 to 94, and offset 6 falls on 100.
        int64_t d = t - qe;
        us += d;
        ue += d;
        S += d;
        E += d;
    }

    int64_t lo = S, hi = E;
    if (isFRPair(*this)) {
        bool frag = fragmentTest(*this);
        // Soft-clipped ends are used only for a pair whose read passes the fragment test. Any
        // other read, and every read under alignedOnly, starts out with its aligned range.
        if (!alignedOnly && frag) {
            lo = us;
            hi = ue;
        }
        if (frag) {
            int64_t span = std::llabs(int64_t(tlen));
            if (!isReverse()) {
                if (lo + 1 + span < hi) hi = lo + 1 + span;  // bases beyond the fragment are adapter
            } else if (lo < mateStart) {
                lo = mateStart;
            }
        }
    }
    lo = std::max<int64_t>(lo, beg);
    hi = std::min<int64_t>(hi, wend);
    if (lo >= hi) return false;

    // read begin of lo; an insertion right at lo belongs to the clip, a deletion holding lo moves it past
    Cursor c{0, S, 0};
    int64_t rs;
    // lo may lie in the leading clip, the alignment or the trailing clip. Clips map base for base:
    // with us = 95, lo = 98 gives offset 3, and in the trailing clip the offset is counted back
    // from the read's end. Only the alignment needs a CIGAR walk.
    if (lo <= S) {
        rs = lo - us;
    } else if (lo < E) {
        bool stopped;
        rs = offsetAtRef(*this, c, lo - S, true, &stopped);
        // For 10M5D10M at 100, a lo of 112 moves to 115, the first reference base after the
        // deletion that has a read base.
        if (stopped && opOf(cigar[c.i]) == BAM_CDEL) lo = c.ref + lenOf(cigar[c.i]);
    } else {
        rs = L - (ue - lo);
    }

    // leading low-quality bases
    if (rs < qs) {
        rs = qs;
        // lo has to follow rs to the first usable base, so it is worked out again by the region
        // that qs falls in.
        if (qs <= S - us) lo = us + qs;
        else if (qs < L - (ue - E)) lo = refAtOffset(*this, c, qs - c.off, false);
        else lo = ue - (L - qs);
        if (lo >= hi) return false;
    }

    // read end of hi
    int64_t re;
    if (hi <= S) {
        re = hi - us;
    } else if (hi < E) {
        bool stopped;
        // The walk goes on from where the one for lo stopped, so the distance is taken from the
        // cursor's reference position and not from S.
        re = offsetAtRef(*this, c, hi - c.ref, false, &stopped);
        adjustEndAtDeletion(*this, c, stopped, hi);
    } else {
        re = L - (ue - hi);
    }

    // trailing low-quality bases
    if (re > qe) {
        re = qe;
        if (qe <= S - us) {
            hi = us + qe;
        } else if (qe < L - (ue - E)) {
            // The distance to refAtOffset is counted from the cursor. If the walk for hi has
            // carried it past qe, that distance would be negative, so the walk starts over at the
            // alignment start.
            if (qe < c.off) c = Cursor{0, S, 0};
            hi = refAtOffset(*this, c, qe - c.off, true);
        } else {
            hi = ue - (L - qe);
        }
    }

    rs = std::max<int64_t>(rs, 0);
    re = std::min<int64_t>(re, L);
    // A window that lies wholly inside a deletion ends up here: lo was moved behind the deletion
    // and hi to its start, and no read bases lie between them.
    if (rs >= re) return false;
    // The anchors are the bounds of the whole alignment, not of the clip. markMateOverlap uses
    // them to tell aligned positions from soft-clipped ones.
    out = makeClip(this, rs, re, lo, hi, S, E);
    return true;
}

// Clips by reference position alone, without looking at base qualities or the fragment. It shares
// the deletion rules of clip, but its anchors are the clipped bounds themselves.
bool Read::getAlignedRange(Locus beg, Locus wend, ReadClip& out) const {
    if (length == 0) return false;
    int64_t lo = std::max(beg, start), hi = std::min(wend, end);
    if (lo >= hi) return false;
    Cursor c{0, start, 0};
    int64_t rs = 0;
    bool onOp = ncigar > 0;  // a read starting inside the window keeps its leading soft clip
    if (int64_t(start) < lo) rs = offsetAtRef(*this, c, lo - start, true, &onOp);
    if (onOp && opOf(cigar[c.i]) == BAM_CDEL) {
        lo = c.ref + lenOf(cigar[c.i]);
        // The window may end inside the deletion that lo was just moved across, and then no base
        // is left.
        if (lo >= hi) return false;
    }
    bool stopped;
    int64_t re = offsetAtRef(*this, c, hi - c.ref, false, &stopped);
    adjustEndAtDeletion(*this, c, stopped, hi);

    re = std::min<int64_t>(re, length);
    rs = std::min(rs, re);
    out = makeClip(this, rs, re, lo, hi, lo, hi);
    return true;
}

bool Read::clipRange(Locus beg, Locus wend, Locus eventPos, int eventSpan, uint8_t maxTrimQual,
                     ReadClip& out) const {
    ClipBounds cb = clipBounds(*this);
    // From here on o is the read offset that belongs to us, and L the one that belongs to ue,
    // while g and B bound the aligned part between them. Every cut below has to move an offset
    // together with its position. For 5S20M3S at 100 they start as o = 0, us = 95, g = 100, B =
    // 120, ue = 123, L = 28.
    int64_t us = cb.us, o = cb.overhang, ue = cb.ue, L = length;
    const int64_t S = start, E = end;
    int64_t g = S, B = E;
    bool skipFragmentEnd = false;
    if (isFRPair(*this)) {
        const int64_t span = std::llabs(int64_t(tlen));
        if (!isReverse()) {
            if (S <= int64_t(uint32_t(mateStart)) + tlen) B = std::min(E, S + 1 + span);
        } else if (int64_t(uint32_t(mateStart)) + 1 < E) {
            g = std::max<int64_t>(mateStart, S);
            // When the mate starts inside this reverse read, the leading soft clip goes together
            // with the aligned bases before the mate's start.
            if (g > S) {
                o += g - us;
                us = g;
            }
            skipFragmentEnd = true;
        }
    }
    if (!skipFragmentEnd && B < E) {
        // With the example above and a template length of 12, B is 113, so L becomes 28 - 10 = 18
        // and ue 113. If the fragment reaches the alignment end, B equals E and the trailing soft
        // clip stays.
        L -= ue - B;
        ue = B;
    }

    // window end
    if (us + 1 < int64_t(wend) && int64_t(wend) < us + (L - o)) {
        // r is the offset of the window end counted base for base from us, as if the read had no
        // indels. In the aligned part the CIGAR walk below then finds the reference position that
        // belongs to r.
        int64_t r = o + (int64_t(wend) - us);
        if (r <= o + g - int64_t(beg)) {
            L = r;
            ue = B = wend;
        } else if (r <= L - (ue - B)) {
            Cursor c{0, S, 0};
            int64_t x = refAtOffset(*this, c, r, true);
            L = r;
            ue = B = x;
        } else {
            ue -= L - r;
            L = r;
        }
    }

    // window begin
    if (us + 1 < int64_t(beg) && int64_t(beg) < ue) {
        if (int64_t(beg) < g) {
            o += beg - us;
            us = beg;
        } else if (int64_t(beg) >= B) {
            // The window starts at or behind the last aligned base that was kept, so only
            // soft-clipped bases could remain, and the read is refused.
            return false;
        } else {
            Cursor c{0, S, 0};
            // Inside the alignment the offset comes from a CIGAR walk, and both us and g move to
            // the window begin because nothing of the leading clip is left.
            o = offsetAtRef(*this, c, int64_t(beg) - S, false);
            us = beg;
            g = beg;
        }
    }

    // bases above the quality threshold
    L = std::min<int64_t>(L, length);
    if (o >= L) return false;
    const uint8_t* q = getQual();
    // Here a base exactly at the threshold is trimmed too, unlike in clip, where a base at minQual
    // stays.
    int64_t rb = o;
    while (rb < L && q[rb] <= maxTrimQual) ++rb;
    if (rb >= L) return false;
    int64_t re = L;
    while (re > rb && q[re - 1] <= maxTrimQual) --re;
    if (re <= rb) return false;

    // reference begin x0 of rb and end x1 of re, with the anchored bounds G1 and E1
    Cursor c{0, S, 0};
    int64_t x0, G1;
    // In the leading clip the two bounds differ: with the 5S20M3S read and rb = 2, x0 is 97 and G1
    // is 100. From the alignment onward they are the same position.
    if (rb < o + (g - us)) {
        x0 = us + (rb - o);
        G1 = g;
    } else if (rb < L - (ue - B)) {
        x0 = G1 = refAtOffset(*this, c, rb, false);
    } else {
        x0 = G1 = ue - (L - rb);
    }
    int64_t x1, E1;
    // The right side holds the read offset of G1, so this branch takes ranges that end before any
    // aligned base. For the 5S20M3S read with re = 27, the last branch gives x1 = 122 and E1 =
    // 120.
    if (re <= G1 + (rb - x0)) {
        x1 = E1 = x0 + (re - rb);
    } else if (re <= L - (ue - B)) {
        x1 = E1 = refAtOffset(*this, c, re - c.off, true);
    } else {
        x1 = ue - (L - re);
        E1 = B;
    }
    // No aligned base is left in the range. With both bounds at x1, the move to the anchored
    // bounds below empties the range, so such a read survives only next to the event.
    if (E1 <= G1) G1 = E1 = x1;

    // next to the event the soft-clipped ends stay; elsewhere the range moves to the anchored bounds
    const uint32_t ev = eventPos, span = static_cast<uint32_t>(eventSpan);
    const uint32_t g1 = static_cast<uint32_t>(G1), e1 = static_cast<uint32_t>(E1);
    // With the event at 100 and a span of 5, an aligned begin from 95 to 101 or an aligned end
    // from 101 to 106 counts as near. One near end is enough to keep the soft clips on both sides.
    const bool nearBegin = ev - span <= g1 && g1 <= ev + 1;
    const bool nearEnd = ev < e1 && e1 <= ev + 1 + span;
    int64_t boundBegin, boundEnd;
    if (!nearBegin && !nearEnd) {
        // Offsets move by the same amount as their positions: in the 5S20M3S example rb goes from
        // 2 to 5 and re from 27 to 25, which leaves the 20 aligned bases.
        rb += G1 - x0;
        re += E1 - x1;
        boundBegin = G1;
        boundEnd = E1;
    } else {
        boundBegin = x0;
        boundEnd = x1;
    }
    rb = std::max<int64_t>(rb, 0);
    re = std::min<int64_t>(re, length);
    if (rb >= re) return false;

    const int64_t absSpan = std::llabs(int64_t(eventSpan));
    // The reference range is widened by the event span on both sides, so bounds of 97 and 122 with
    // a span of 5 give 92 to 127. The begin must not fall below 0, as it is stored as a Locus.
    int64_t refBegin = std::max<int64_t>(boundBegin - absSpan, 0);
    int64_t refEnd = boundEnd + absSpan;
    // An insertion at the very edge of the alignment has bases but no reference positions, so the
    // range grows by its length on that side.
    if (x0 == S && ncigar > 0 && opOf(cigar[0]) == BAM_CINS) refBegin = std::max<int64_t>(refBegin - lenOf(cigar[0]), 0);
    if (x1 == E && ncigar > 0 && opOf(cigar[ncigar - 1]) == BAM_CINS) refEnd += lenOf(cigar[ncigar - 1]);
    out = ReadClip{};
    out.read = const_cast<Read*>(this);
    out.begin = static_cast<int32_t>(rb);
    out.end = static_cast<int32_t>(re);
    out.refBegin = static_cast<Locus>(refBegin);
    out.refEnd = static_cast<Locus>(std::min<int64_t>(refEnd, 0xFFFFFFFFll));
    return true;
}

// ---- clip order and pairing ----

bool ReadClip::operator<(const ReadClip& o) const {
    if (refBegin != o.refBegin) return refBegin < o.refBegin;

    // Clips with the same begin are common and std::sort is not stable, so ties need a second key
    // taken from the reads.
    return read->compare(*o.read) < 0;
}

bool ReadClip::markMateOverlap(ReadClip& a, ReadClip& b) {
    if (b.refBegin >= a.refEnd || a.refBegin >= b.refEnd) return false;
    // With equal begins a is the first clip. x is then where the overlap starts, and f becomes its
    // offset within the first clip's usable bases.
    ReadClip& first = b.refBegin < a.refBegin ? b : a;
    ReadClip& second = &first == &a ? b : a;
    const int64_t x = second.refBegin;
    const int64_t firstLen = first.end - first.begin;
    int64_t f;
    if (x == first.refBegin) {
        f = 0;
    } else if (first.anchorStart >= x) {
        f = x - first.refBegin;
    } else if (x < first.anchorEnd) {
        // The walk begins at the first CIGAR operation, so anchorStart must be the start of the
        // alignment, as clip stores it.
        Cursor c{0, first.anchorStart, 0};
        const int64_t off = offsetAtRef(*first.read, c, x - first.anchorStart, false);
        f = off - first.begin;
    } else {
        // In the trailing soft clip the offset is counted back from the clip's end: with 40 usable
        // bases, refEnd 130 and x = 125, f is 40 - 5 = 35.
        f = firstLen - (int64_t(first.refEnd) - x);
    }
    // the overlap always stays inside both usable ranges
    f = std::clamp<int64_t>(f, 0, firstLen);
    // Both mates get the same overlap length, limited by the shorter remainder. With f = 35 of 40
    // and a second clip of 50 bases it is 5.
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(second.end - second.begin, firstLen - f));
    // The clips point at each other, so neither may be moved afterwards; sorting or growing the
    // vector that holds them would break the links.
    first.mate = &second;
    first.mateOffset = static_cast<int32_t>(f);
    first.mateLength = static_cast<int32_t>(n);
    second.mate = &first;
    second.mateOffset = 0;
    second.mateLength = static_cast<int32_t>(n);
    return true;
}

void buildReadClips(Locus beg, Locus end, uint8_t minQual, const std::list<Read*>& reads, std::vector<ReadClip>& out,
                    bool alignedOnly) {
    out.clear();
    out.reserve(reads.size());
    ReadClip c;
    for (Read* r : reads)
        if (r->clip(beg, end, minQual, c, alignedOnly)) out.push_back(c);
    std::sort(out.begin(), out.end());
}

void buildReadClipsWithMates(Locus beg, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out,
                             std::vector<int>& mateIndex) {
    out.clear();
    mateIndex.clear();
    out.reserve(reads.size());
    ReadClip c;
    for (Read* r : reads)
        if (r->getAlignedRange(beg, end, c)) out.push_back(c);
    // The indexes stored below refer to sorted positions, so the sort has to come first.
    std::sort(out.begin(), out.end());
    mateIndex.assign(out.size(), -1);
    auto names = makeNameMap<int>();
    for (size_t i = 0; i < out.size(); ++i) {
        // emplace leaves an existing entry alone and returns it, which is how the second clip of a
        // name finds the first. If clips 2 and 5 share a name, mateIndex[2] becomes 5 and
        // mateIndex[5] becomes 2; clips without a partner keep -1.
        auto [it, added] = names.emplace(out[i].read->name, static_cast<int>(i));
        if (!added) {
            mateIndex[i] = it->second;
            mateIndex[it->second] = static_cast<int>(i);
        }
    }
}

void markMateOverlaps(std::vector<ReadClip>& clips) {
    auto names = makeNameMap<size_t>();
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read& r = *clips[i].read;
        // A mate that starts at or behind this clip's end cannot overlap it, so the clip is not
        // entered in the map. The unsigned cast keeps positions above the signed range from
        // turning negative.
        if (r.mateStart == -1 || int64_t(uint32_t(r.mateStart)) >= int64_t(clips[i].refEnd)) continue;
        auto it = names.find(r.name);
        if (it == names.end()) {
            names.emplace(r.name, i);
        } else {
            size_t j = it->second;
            // The name is removed once its pair is complete, so a further clip with the same name
            // starts a new search.
            names.erase(it);
            ReadClip::markMateOverlap(clips[j], clips[i]);
        }
    }
}

namespace {

// Moves pairs of eligible same-name reads to out; keepPending decides whether a newly met read
// replaces the pending one instead of pairing with it.
template <class Eligible, class Replaces>
void extractPairs(std::list<Read*>& reads, std::list<Read*>& out, Eligible eligible, Replaces replaces) {
    // The map holds list iterators, which stay valid while other nodes are spliced away.
    auto pending = makeNameMap<std::list<Read*>::iterator>();
    for (auto it = reads.begin(); it != reads.end();) {
        // The loop iterator steps on before cur may be spliced; afterwards cur belongs to out, and
        // stepping from it would continue in the wrong list.
        auto cur = it++;
        Read* r = *cur;
        if (!eligible(*r)) continue;
        auto p = pending.find(r->name);
        if (p == pending.end()) {
            pending.emplace(r->name, cur);
            continue;
        }
        if (replaces(*r, **p->second)) {
            // the map key must name the read it stands for
            pending.erase(p);
            pending.emplace(r->name, cur);
            continue;
        }
        auto mateIt = p->second;
        pending.erase(p);
        // splice moves the nodes without copying. Each pair ends up side by side in out, the
        // earlier read first, and unpaired reads stay in reads in their old order.
        out.splice(out.end(), reads, mateIt);
        out.splice(out.end(), reads, cur);
    }
}

}  // namespace

// Both mates have to pass the test for a pair to move. A read over 100 to 200 qualifies with its
// mate at 199 but not at 200.
void extractOverlappingMates(std::list<Read*>& reads, std::list<Read*>& out) {
    extractPairs(
        reads, out,
        [](const Read& r) { return r.mateStart != -1 && int64_t(uint32_t(r.mateStart)) < int64_t(r.end); },
        [](const Read&, const Read&) { return false; });
}

// A read that starts at or behind the end of the pending one takes its place, and the older read
// stays in reads. With reads in start order, only overlapping mates are therefore paired.
void extractPairedMates(std::list<Read*>& reads, std::list<Read*>& out) {
    extractPairs(
        reads, out, [](const Read& r) { return r.isPaired(); },
        [](const Read& r, const Read& pendingRead) { return r.start >= pendingRead.end; });
}

// Pairs mates whether or not they overlap. If one mate has a filter bit from mask, it is passed
// over and the other stays in reads unless another eligible read has the same name.
void extractMatePairs(std::list<Read*>& reads, std::list<Read*>& out, int mask) {
    const uint32_t m = static_cast<uint32_t>(mask);
    extractPairs(
        reads, out, [m](const Read& r) { return r.isPaired() && (r.filterWord() & m) == 0; },

        [](const Read&, const Read&) { return false; });
}

}  // namespace korva::inline readdata
