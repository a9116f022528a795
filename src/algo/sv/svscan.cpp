// Breakpoint evidence scan of one window: clipped tumour read ends grouped into sites, a consensus per site and side, normal-read veto, tumour support, evidence lines.
#include <algorithm>
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/tnsv.h"
#include "readdata/read.h"

namespace korva::sv {

namespace {

enum : int32_t { kLeft = 0, kRight = 1 };
enum : int32_t { kOpen = 0, kMerged = 1, kExcluded = 2 };

// One clipped read end, or one consensus of a site's side. Texts point into the reads' bases.
struct ClipEvidence {
    uint32_t position = 0;  // breakpoint: read start for a left clip, read end for a right clip
    const char* clip = nullptr;
    uint32_t clipLen = 0;
    const char* anchor = nullptr;
    uint32_t anchorLen = 0;
    int32_t side = kLeft;
    int32_t support = 1;
    int32_t mapqSum = 0;
    uint32_t partial = 0;    // longest stretch of the clip other reads reproduce
    uint32_t confirmed = 0;  // clip length at which the consensus got its confirming read
    int32_t state = kOpen;
};

struct ClipSite {
    std::vector<ClipEvidence> sides[2];
    // Spans of the two sides: [start, end) of left and right, empty as (INT32_MAX, 0).
    int64_t spanStart[2] = {INT32_MAX, INT32_MAX};
    int64_t spanEnd[2] = {0, 0};
};

// One aligned block of a read: reference [refBegin, refEnd) at read offset readBegin.
struct MatchBlock {
    uint32_t refBegin, refEnd, readBegin;
};

struct EvidenceLine {
    uint32_t position;
    char side;
    std::string anchor, clip;
    uint32_t support, mapqSum;
};

// Narrows the block window of a pair whose reads read through the fragment into the adapter:
// clips beyond the mate's end are adapter, not evidence.
void narrowForAdapter(const Read& r, CigarBlockIter& it) {
    if (r.tlen == 0 || !r.pairedBothMapped() || !r.matesOnOppositeStrands()) return;
    bool reverse = r.isReverse();

    if (reverse) {
        if (int64_t(r.mateStart) + 1 < int64_t(r.end))
            it.winBegin = std::max<int64_t>(it.winBegin, r.mateStart);
    } else if (int64_t(r.start) <= int64_t(r.mateStart) + r.tlen) {
        int64_t e = int64_t(r.start) + std::abs(int64_t(r.tlen)) + 1;
        if (e < int64_t(it.winEnd)) it.winEnd = uint32_t(e);
    }
}

uint32_t cigarLength(const Read& r, uint32_t index) { return r.cigar[index] >> 4; }

// Clip records of one tumour read; the number of read ends met (used or not) is returned.
int readEnds(const Read& r, Locus fetchBegin, Locus fetchEnd, std::vector<ClipEvidence>& out) {
    const char* seq = r.getSeq();
    const uint32_t len = uint32_t(std::max(r.length, 0));
    CigarBlockIter it;
    r.initBlockIter(it, r.start, r.end, kCigarClassIns | kCigarClassSoftClip);
    narrowForAdapter(r, it);
    int ends = 0;
    while (r.nextBlock(it)) {
        uint32_t L = it.readEnd - it.readBegin;
        const bool hasPrev = it.prevCls != 0, hasNext = it.nextCls != 0;
        if (hasPrev && hasNext) {
            if (it.cls == kCigarClassSoftClip) fprintf(stderr, "Read %s has soft clips in the middle!", r.name);
            continue;
        }
        ClipEvidence e;
        if (!hasPrev) {
            ++ends;
            if (r.start < fetchBegin || r.start >= fetchEnd) continue;
            if (it.nextCls == kCigarClassIns && it.next < uint32_t(r.ncigar)) L += cigarLength(r, it.next);
            L = std::min(L, len);
            // clip: the first L bases after their last N; anchor: the rest up to its first N
            uint32_t cs = 0;
            for (uint32_t i = 0; i < L; ++i)
                if (seq[i] == 'N') cs = i + 1;
            uint32_t ae = L;
            while (ae < len && seq[ae] != 'N') ++ae;
            e.position = r.start;
            e.clip = seq + cs;
            e.clipLen = L - cs;
            e.anchor = seq + L;
            e.anchorLen = ae - L;
            e.side = kLeft;
        } else {
            ++ends;
            // A read ending at the fetch end is not fetched by the next window: it is used here.
            if (r.end <= fetchBegin || r.end > fetchEnd) continue;
            if (it.prevCls == kCigarClassIns && it.next >= 2) L += cigarLength(r, it.next - 2);
            L = std::min(L, len);
            uint32_t b = len - L;
            uint32_t ce = b;
            while (ce < len && seq[ce] != 'N') ++ce;
            uint32_t as = 0;
            for (uint32_t i = 0; i < b; ++i)
                if (seq[i] == 'N') as = i + 1;
            e.position = r.end;
            e.clip = seq + b;
            e.clipLen = ce - b;
            e.anchor = seq + as;
            e.anchorLen = b - as;
            e.side = kRight;
        }
        if (e.clipLen == 0 || e.anchorLen == 0 || !(float(e.clipLen) < 1.5f * float(e.anchorLen))) continue;
        e.support = 1;
        e.mapqSum = r.mapq;
        out.push_back(e);
    }
    return ends;
}

// Phase 2 for one side of a site: moves the records to the common breakpoint and picks the
// consensus. Returns false when the side was skipped (no records, or no common breakpoint).
bool buildConsensus(ClipSite& site, int side, const TNsv::Params& p, std::vector<ClipEvidence>& calls,
                    bool& hasEntry) {
    std::vector<ClipEvidence>& recs = site.sides[side];
    int64_t spanStart = INT32_MAX, spanEnd = 0, A = side == kLeft ? 0 : INT64_MAX;
    for (const ClipEvidence& e : recs) {
        int64_t pos = e.position;
        if (side == kLeft) {
            spanStart = std::min(spanStart, std::max<int64_t>(0, pos - e.clipLen));
            spanEnd = std::max(spanEnd, pos + e.anchorLen);
            A = std::max(A, pos);
        } else {
            spanStart = std::min(spanStart, std::max<int64_t>(0, pos - e.anchorLen));
            spanEnd = std::max(spanEnd, pos + e.clipLen);
            A = std::min(A, pos);
        }
    }
    site.spanStart[side] = spanStart;
    site.spanEnd[side] = spanEnd;
    if (recs.empty()) return false;
    if (side == kLeft ? spanStart >= A : A >= spanEnd) return false;
    for (ClipEvidence& e : recs) {
        int64_t d = side == kLeft ? A - int64_t(e.position) : int64_t(e.position) - A;
        e.state = kOpen;
        if (d <= 0) continue;
        if (int64_t(e.anchorLen) < d) {
            e.state = kExcluded;
            continue;
        }
        uint32_t u = uint32_t(d);
        if (side == kLeft) {
            e.clipLen += u;
            e.anchor += u;
            e.anchorLen -= u;
        } else {
            e.clip -= u;
            e.clipLen += u;
            e.anchorLen -= u;
        }
    }
    if (int64_t(recs.size()) <= p.initMinReadSupport) return true;
    std::stable_sort(recs.begin(), recs.end(),
                     [](const ClipEvidence& a, const ClipEvidence& b) { return a.clipLen > b.clipLen; });
    if (int64_t(recs[0].clipLen) < p.minMutLen) return true;
    hasEntry = true;
    const ClipEvidence* best = nullptr;
    ClipEvidence consensus;
    for (size_t i = 0; i < recs.size(); ++i) {
        ClipEvidence& s = recs[i];
        if (int64_t(s.clipLen) < p.minMutLen) break;
        if (s.state != kOpen) continue;
        int32_t support = s.support, mapq = s.mapqSum, agreeing = 1;
        uint32_t confirmed = 0;
        const char* anchor = s.anchor;
        uint32_t anchorLen = s.anchorLen;
        for (size_t j = i + 1; j < recs.size(); ++j) {
            ClipEvidence& c = recs[j];
            if (c.state == kExcluded) continue;
            const char* sclip = side == kLeft ? s.clip + (s.clipLen - c.clipLen) : s.clip;
            if (c.clipLen > s.clipLen || memcmp(c.clip, sclip, c.clipLen) != 0) continue;
            uint32_t n = std::min(s.anchorLen, c.anchorLen);
            bool same = side == kLeft ? memcmp(s.anchor, c.anchor, n) == 0
                                      : memcmp(s.anchor + s.anchorLen - n, c.anchor + c.anchorLen - n, n) == 0;
            if (!same) continue;
            ++support;
            mapq += c.mapqSum;
            c.state = kMerged;
            if (++agreeing == p.initMinReadSupport + 1) confirmed = c.clipLen;
            if (c.anchorLen > s.anchorLen) {
                anchor = c.anchor;
                anchorLen = c.anchorLen;
            }
        }
        if (support > p.initMinReadSupport && (!best || support > consensus.support)) {
            consensus = s;
            consensus.anchor = anchor;
            consensus.anchorLen = anchorLen;
            consensus.support = support;
            consensus.mapqSum = mapq;
            consensus.partial = 0;
            consensus.confirmed = confirmed;
            consensus.state = kOpen;
            best = &s;
        }
    }
    if (best) calls.push_back(consensus);
    return true;
}

// The aligned blocks of a read over its span (with the adapter narrowing of the clip walk).
void matchBlocks(const Read& r, std::vector<MatchBlock>& out) {
    out.clear();
    CigarBlockIter it;
    r.initBlockIter(it, r.start, r.end, kCigarClassMatch | kCigarClassIns | kCigarClassDel | kCigarClassSoftClip);
    narrowForAdapter(r, it);
    while (r.nextBlock(it)) {
        switch (it.cls) {
            case kCigarClassMatch: out.push_back({it.refBegin, it.refEnd, it.readBegin}); break;
            case kCigarClassIns: case kCigarClassDel: case kCigarClassSoftClip: break;
            default: fprintf(stderr, "Unrecognized cigar operator: %d\n", int(it.cls)); break;
        }
    }
}

// Read offset of reference position pos; -1 when no aligned block holds it.
int64_t readOffset(const std::vector<MatchBlock>& blocks, int64_t pos) {
    for (const MatchBlock& b : blocks)
        if (b.refBegin <= pos && pos < b.refEnd) return pos - b.refBegin + b.readBegin;
    return -1;
}

// Phase 3 for one consensus and one other read. Returns true when the consensus is vetoed.
bool compareOther(const Read& r, const char* seq, bool tumor, const std::vector<MatchBlock>& blocks, int64_t E,
                  ClipEvidence& c, const TNsv::Params& p) {
    const int64_t len = r.length;
    const uint32_t m = uint32_t(std::min<int64_t>(c.clipLen, std::max(p.minMutLen, 0)));
    int64_t matched = -1;  // matched length of a normal read, -1 while there is none
    if (!tumor) {
        if (m == 0) return false;
        const char* core = c.side == kLeft ? c.clip + (c.clipLen - m) : c.clip;
        if (len > 0 && memmem(seq, size_t(len), core, m)) matched = m;
    }
    if (matched < 0) {
        const int64_t pos = c.position;
        int64_t n = 0, k = 0;
        if (c.side == kLeft) {
            if (!(int64_t(r.start) <= pos && pos < E)) return false;
            int64_t o = readOffset(blocks, pos);
            if (o <= 0) return false;
            if (tumor) {
                int64_t w = std::min<int64_t>(len - o, c.anchorLen);
                if (w > 0 && memcmp(seq + o, c.anchor, size_t(w)) != 0) return false;
            }
            n = std::min<int64_t>(o, c.clipLen);
            while (k < n && seq[o - 1 - k] == c.clip[c.clipLen - 1 - k]) ++k;
        } else {
            if (!(int64_t(r.start) < pos && pos <= E)) return false;
            int64_t o = readOffset(blocks, pos - 1);
            if (o < 0) return false;
            ++o;
            if (o <= 0 || o >= len) return false;
            if (tumor) {
                int64_t w = std::min<int64_t>(o, c.anchorLen);
                if (w > 0 && memcmp(seq + o - w, c.anchor + c.anchorLen - w, size_t(w)) != 0) return false;
            }
            n = std::min<int64_t>(len - o, c.clipLen);
            if (n == 0) return false;
            while (k < n && seq[o + k] == c.clip[k]) ++k;
        }
        if (k == 0) return false;
        if (tumor) {
            if (k == n) {
                ++c.support;
                c.mapqSum += r.mapq;
            } else {
                c.partial = std::max(c.partial, uint32_t(k));
            }
            return false;
        }
        matched = k;
    }
    // veto test of a normal read
    if (matched >= p.minMutLen || matched >= int64_t(c.confirmed)) return true;
    if (!blocks.empty()) {
        if (c.side == kLeft) {
            const MatchBlock& b = blocks.front();
            if (b.refBegin == c.position && int64_t(b.readBegin) > p.minMutLen) return true;
        } else {
            const MatchBlock& b = blocks.back();
            if (b.refEnd == c.position && len - int64_t(b.readBegin) > p.minMutLen) return true;
        }
    }
    c.partial = std::max(c.partial, uint32_t(matched));
    return false;
}

}  // namespace

bool TNsv::Engine::scanReads(const char* contig, Locus fetchBegin, Locus fetchEnd, const std::vector<Read*>& reads,
                             const Params& p, int32_t tumorIndex, FILE* out) {
    std::map<uint32_t, ClipSite> sites;
    std::vector<const Read*> others;
    std::vector<ClipEvidence> recs;
    const int64_t gap = p.maxLocusGap;

    // Phase 1: clipped ends of tumour reads, grouped into sites.
    for (const Read* r : reads) {
        if (!r->rg || r->rg->sampleIndex != tumorIndex) {
            others.push_back(r);
            continue;
        }
        recs.clear();
        int ends = readEnds(*r, fetchBegin, fetchEnd, recs);
        if (ends >= 2 || recs.size() != 1) {
            others.push_back(r);
            continue;
        }
        const ClipEvidence& e = recs[0];
        const int64_t pos = e.position;
        uint32_t key = e.position;
        if (pos >= gap) {
            auto it = sites.lower_bound(uint32_t(std::max<int64_t>(0, pos - gap)));
            if (it != sites.end() && int64_t(it->first) <= pos + gap) key = it->first;
        }
        sites[key].sides[e.side].push_back(e);
    }

    // Phase 2: one consensus per site and side.
    std::map<uint32_t, std::vector<ClipEvidence>> calls;
    bool anyBuilt = false;
    for (auto& [pos, site] : sites) {
        std::vector<ClipEvidence> list;
        bool hasEntry = false;
        for (int side : {kLeft, kRight})
            if (buildConsensus(site, side, p, list, hasEntry)) anyBuilt = true;
        if (hasEntry) calls[pos] = std::move(list);
    }

    // Phase 3: normal reads veto a consensus, tumour reads crossing the breakpoint support it.
    if (anyBuilt && !calls.empty()) {
        std::vector<MatchBlock> blocks;
        for (const Read* r : others) {
            const bool tumor = r->rg && r->rg->sampleIndex == tumorIndex;
            bool built = false;
            const char* seq = nullptr;
            for (auto& [pos, list] : calls) {
                const ClipSite& site = sites[pos];
                const int64_t E = built ? int64_t(r->end) : int64_t(r->end) + 1;
                const int64_t ls = site.spanStart[kLeft], le = site.spanEnd[kLeft];
                const int64_t rs = site.spanStart[kRight], re = site.spanEnd[kRight];
                const bool touches = (ls < le && ls < E && int64_t(r->start) <= le) ||
                                     (rs < re && rs <= E && int64_t(r->start) < re);
                if (!touches) continue;
                if (!built) {
                    built = true;
                    matchBlocks(*r, blocks);
                    seq = r->getSeq();
                }
                if (blocks.empty() || !seq) continue;
                for (auto it = list.begin(); it != list.end();) {
                    if (compareOther(*r, seq, tumor, blocks, int64_t(r->end), *it, p)) it = list.erase(it);
                    else ++it;
                }
            }
        }
    }

    // Phase 4: evidence lines of the sites with enough support.
    std::vector<EvidenceLine> lines;
    for (auto& [pos, list] : calls) {
        if (list.empty()) continue;
        int64_t total = 0;
        for (const ClipEvidence& c : list) total += c.support;
        if (total <= p.minReadSupport) continue;
        for (const ClipEvidence& c : list) {
            const int64_t k = c.partial;
            if (k >= p.minMutLen || int64_t(c.clipLen) < p.minMutLen + k) continue;
            EvidenceLine line;
            line.side = c.side == kLeft ? 'L' : 'R';
            line.support = uint32_t(c.support);
            line.mapqSum = uint32_t(c.mapqSum);
            const uint32_t uk = uint32_t(k);
            if (c.side == kLeft) {
                line.position = c.position - uk;
                line.anchor.assign(c.clip + c.clipLen - uk, uk);
                line.anchor.append(c.anchor, c.anchorLen);
                line.clip.assign(c.clip, c.clipLen - uk);
            } else {
                line.position = c.position + uk;
                line.anchor.assign(c.anchor, c.anchorLen);
                line.anchor.append(c.clip, uk);
                line.clip.assign(c.clip + uk, c.clipLen - uk);
            }
            lines.push_back(std::move(line));
        }
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const EvidenceLine& a, const EvidenceLine& b) { return a.position < b.position; });
    if (!out) return false;
    for (const EvidenceLine& l : lines)
        fprintf(out, "%s\t%u\t%u\t%u\t%c\t%s\t%s\t%u\n", contig, l.position + 1, l.position + 2, l.support, l.side,
                l.anchor.c_str(), l.clip.c_str(), l.mapqSum);
    return !lines.empty();
}

}  // namespace korva::sv
