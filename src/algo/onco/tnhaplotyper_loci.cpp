// TNhaplotyper active-locus detection: a fixed-quality pileup test of tumour and normal reads per position, feeding the activity profile and the depth window.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "algo/onco/tnhaplotyper.h"
#include "algo/onco/tnsnv_models.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace korva::onco {

using vcall::clipToAdaptor;

namespace {

// Every observation that passes the quality threshold is scored as a quality-30 base.
const std::array<double, 7>& kQ30 = onco::qualErrorTable[30];

// Held for a whole span's locus listing, so listings of different threads do not mix. The per-read
// traces do not take it.
std::mutex traceMutex;

// OBS_NONE still adds to the depth in the first and third passes, but to no allele count or
// likelihood.
enum ObsKind { OBS_REF = 0, OBS_NONREF = 1, OBS_NONE = 2 };

// A matched block's edge base next to one of these classes counts as non-reference even when it
// equals the reference.
constexpr uint32_t kEdgeClasses = kCigarClassIns | kCigarClassDel | kCigarClassSoftClip;

// Walks the matched and deleted positions of a read inside [start, end), narrowed to the part of
// the fragment that is not adapter. With candidates (ascending, ended by a value >= end) only
// those positions are visited. f(p, kind, base, quality): kind says whether the position is a
// reference or non-reference observation, or none (a base at or below the quality threshold, or a
// deletion when deletions do not count); every visited position is covered.
template <class F>
inline void walkRead(const Read* r, Locus start, Locus end, const char* ref, int minBaseQual, const unsigned* cand,
                     const unsigned* candEnd, F&& f) {
    CigarBlockIter it;
    r->initBlockIter(it, start, end, kCigarClassMatch | kCigarClassDel);
    uint32_t lo = it.winBegin, hi = it.winEnd;
    clipToAdaptor(r, lo, hi);
    if (lo >= hi) return;
    // The narrowed window goes back into the iterator before the first nextBlock, so the block
    // walk follows the adapter limit too.
    it.winBegin = lo;
    it.winEnd = hi;
    if (cand) {
        // Skips candidates before the read. The closing value, which is >= end, lets the loops
        // below read *cand without comparing it with candEnd.
        cand = std::lower_bound(cand, candEnd, unsigned(lo));
        if (cand == candEnd || *cand >= hi) return;
    }
    const char* seq = r->getSeq();
    const uint8_t* qual = r->getQual();
    // A deleted position has no base quality and is treated as quality 30, so it passes the same
    // strict test as a base: 30 > minBaseQual.
    const bool delCounts = minBaseQual <= 29;
    while (r->nextBlock(it)) {
        const Locus b = it.refBegin, e = it.refEnd;
        if (e <= b) continue;
        Locus p = b;
        if (cand) {
            while (*cand < b) ++cand;
            // No candidate lies in this block. If the next one is past the read's window the walk
            // is over; otherwise a later block may hold it.
            if (*cand >= e) {
                if (*cand >= hi) return;
                continue;
            }
        }
        if (it.cls == kCigarClassDel) {
            const ObsKind kind = delCounts ? OBS_NONREF : OBS_NONE;
            if (cand) {
                for (; *cand < e; ++cand) f(Locus(*cand), kind, 'D', 30);
            } else {
                for (; p < e; ++p) f(p, kind, 'D', 30);
            }
            continue;
        }
        // In a read aligned as 50M2D50M, the 50th and 51st bases are marked non-reference for
        // touching the deletion, besides the two deleted positions themselves.
        const bool firstMark = it.prevCls & kEdgeClasses;
        const bool lastMark = it.nextCls & kEdgeClasses;
        auto visit = [&](Locus x) {
            // Blocks map reference to read one to one: a block starting at reference 1000 and read
            // offset 10 puts 1004 at offset 14. An offset outside the read, or a read without
            // bases, gives no observation at all, not even depth.
            const uint32_t off = it.readBegin + (x - b);
            if (!seq || off >= uint32_t(r->length)) return;
            const char base = seq[off];
            const int q = qual ? qual[off] : 0;
            ObsKind kind = OBS_NONE;
            if (q > minBaseQual) {
                const bool nonref = base != ref[x - start] || (x == b && firstMark) || (x + 1 == e && lastMark);
                kind = nonref ? OBS_NONREF : OBS_REF;
            }
            f(x, kind, base, q);
        };
        if (cand) {
            for (; *cand < e; ++cand) visit(Locus(*cand));
        } else {
            for (; p < e; ++p) visit(p);
        }
    }
}

// The first k entries of status hold `prefix[k]` zeros.
void prefixCounts(const std::vector<int>& status, std::vector<int>& prefix) {
    // One entry more than status, so the zeros in [a, b) are prefix[b] - prefix[a]. Status 0, 1, 0
    // gives 0, 1, 1, 2.
    prefix.resize(status.size() + 1);
    prefix[0] = 0;
    for (size_t k = 0; k < status.size(); ++k) prefix[k + 1] = prefix[k] + (status[k] == 0);
}

// True when the read covers no position of the prefix-counted set inside [start, end).
inline bool nothingUnder(const Read* r, Locus start, Locus end, const std::vector<int>& prefix) {
    // The read is clipped to the span first, because prefix has entries only for offsets 0 to end
    // - start. Equal counts at both ends mean that no surviving position lies between them, and
    // the costlier block walk can be skipped.
    const Locus a = std::max(r->start, start), b = std::min(end, r->end);
    if (b <= a) return true;
    return prefix[a - start] == prefix[b - start];
}

}  // namespace

// First pass: visits every position of the span and counts depth, reference and non-reference
// observations of the tumour reads. The fractions taken from these counts decide which positions
// the later passes look at.
void TNhaplotyper::Engine::lociCalcSingleRead1(Locus start, Locus end, int level) {
    const char* ref = refBuffer_.data();
    const char* contig = context_->step.contig;
    for (const Read* r : lociReads_) {
        if (!r->rg || r->rg->sampleIndex != tumorIndex_ || r->mapq < min_mapq_locus) continue;
        walkRead(r, start, end, ref, min_base_qual, nullptr, nullptr, [&](Locus p, ObsKind kind, char base, int q) {
            LocusEvidence& ev = evidence_[p - start];
            ++ev.depth;
            if (kind == OBS_NONE) return;
            if (kind == OBS_REF)
                ++ev.refCount;
            else
                ++ev.altCount;
            // Bit 0 of flags marks coverage by non-tumour reads, so the position's debug bits sit
            // one higher and are shifted down before the test.
            if ((level & 128) && ((ev.flags >> 1) & 128))
                fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d %c\n", r->name, int(r->mapq), base, q,
                        kind == OBS_REF ? 'R' : 'N');
        });
    }
    (void)contig;
}

// Gives each position either a non-zero status or a place in listA_. The order of the tests
// matters: positions without usable observations leave before the division.
void TNhaplotyper::Engine::selectByAlleleFraction(Locus start, Locus end) {
    const size_t n = end - start;
    for (size_t k = 0; k < n; ++k) {
        LocusEvidence& ev = evidence_[k];
        if (onco::baseIndex[uint8_t(refBuffer_[k])] == 4) {
            status_[k] = LOCUS_BAD_REF;
            continue;
        }
        // The fraction uses scored observations only, not depth, which also counts bases that
        // failed the quality test. 3 non-reference and 27 reference observations give 0.1.
        const int total = ev.refCount + ev.altCount;
        if (total == 0) {
            status_[k] = LOCUS_NO_TUMOR;
            continue;
        }
        ev.tumorF = double(ev.altCount) / double(total);
        if (ev.tumorF < min_tumor_allele_frac) {
            status_[k] = LOCUS_LOW_FRACTION;
            continue;
        }
        listA_.push_back(unsigned(start + k));
    }
    // The span's end closes the list as the stop value walkRead needs. Loops over the list
    // therefore run while i + 1 < size.
    listA_.push_back(unsigned(end));
    prefixCounts(status_, prefixA_);
}

// Second pass: sums log10 likelihoods of the tumour observations at listA_ positions, once for an
// allele at fraction tumorF and once for reference only. It needs the fractions of the first pass
// to be complete.
void TNhaplotyper::Engine::lociCalcSingleRead2(Locus start, Locus end, int level) {
    const char* ref = refBuffer_.data();
    // The two per-observation terms of each candidate's fraction.
    std::vector<double>& refTerm = termScratch_[0];
    std::vector<double>& altTerm = termScratch_[1];
    refTerm.resize(end - start);
    altTerm.resize(end - start);
    // With a single quality for all observations, two logarithms per candidate replace one per
    // base. Only candidate slots are filled; the others may hold values of an earlier span, and
    // the walk does not visit them.
    for (size_t i = 0; i + 1 < listA_.size(); ++i) {
        const size_t k = listA_[i] - start;
        const double f = evidence_[k].tumorF;
        refTerm[k] = std::log10(f * kQ30[5] + (1 - f) * kQ30[3]);
        altTerm[k] = std::log10(f * kQ30[3] + (1 - f) * kQ30[4]);
    }
    const unsigned* cand = listA_.data();
    const unsigned* candEnd = cand + listA_.size();
    for (const Read* r : lociReads_) {
        // The same read filter as in the first pass, so the likelihoods rest on the reads that
        // gave the fraction.
        if (!r->rg || r->rg->sampleIndex != tumorIndex_ || r->mapq < min_mapq_locus) continue;
        if (nothingUnder(r, start, end, prefixA_)) continue;
        walkRead(r, start, end, ref, min_base_qual, cand, candEnd, [&](Locus p, ObsKind kind, char base, int q) {
            if (kind == OBS_NONE) return;
            const size_t k = p - start;
            LocusEvidence& ev = evidence_[k];
            if (kind == OBS_REF) {
                ev.tumorAltLL += refTerm[k];
                ev.tumorRefLL += kQ30[0];
            } else {
                ev.tumorAltLL += altTerm[k];
                ev.tumorRefLL += kQ30[2];
            }
            if ((level & 128) && ((ev.flags >> 1) & 128))
                fprintf(stderr, "lociCalcSingleRead2 %s %d %c %d %c\n", r->name, int(r->mapq), base, q,
                        kind == OBS_REF ? 'R' : 'N');
        });
    }
}

// The LOD is a difference of log10 sums: -12 against -20 gives 8. It must exceed the threshold, as
// an equal value is rejected. Survivors go to listB_ in the order of listA_, which keeps it
// ascending.
void TNhaplotyper::Engine::selectByTumorLod() {
    const Locus start = refStart_;
    for (size_t i = 0; i + 1 < listA_.size(); ++i) {
        const size_t k = listA_[i] - start;
        if (status_[k] != 0) continue;
        LocusEvidence& ev = evidence_[k];
        ev.tumorLOD = ev.tumorAltLL - ev.tumorRefLL;
        if (ev.tumorLOD > min_init_tumor_lod)
            listB_.push_back(listA_[i]);
        else
            status_[k] = LOCUS_LOW_LOD;
    }
    // The stop value is carried over from listA_. The prefix counts come after the loop because
    // they must reflect the positions it has just rejected.
    listB_.push_back(listA_.back());
    prefixCounts(status_, prefixB_);
}

void TNhaplotyper::Engine::lociCalcSingleRead3(Locus start, Locus end, int level) {
    const char* ref = refBuffer_.data();
    const unsigned* cand = listB_.data();
    const unsigned* candEnd = cand + listB_.size();
    for (const Read* r : lociReads_) {
        // Every read outside the tumour sample is taken, also one without a read group, and
        // min_mapq_locus is not applied here.
        if (r->rg && r->rg->sampleIndex == tumorIndex_) continue;
        if (nothingUnder(r, start, end, prefixB_)) continue;
        walkRead(r, start, end, ref, min_base_qual, cand, candEnd, [&](Locus p, ObsKind kind, char base, int q) {
            LocusEvidence& ev = evidence_[p - start];
            // Set before the kind is looked at, so a base of low quality also marks the position
            // as covered. checkNormalEvidence and the listing read this bit.
            ev.flags |= 1;
            // This adds to the tumour depth of the first pass, and only at listB_ positions;
            // elsewhere depth stays tumour only.
            ++ev.depth;
            if (kind == OBS_NONE) return;
            if (kind == OBS_REF) {
                ev.normalRefLL += kQ30[0];
                ev.normalHetLL += kQ30[1];
            } else {
                ev.normalRefLL += kQ30[2];
                ev.normalHetLL += kQ30[6];
                ++ev.nonRefInNormal;
            }
            if ((level & 128) && ((ev.flags >> 1) & 128))
                fprintf(stderr, "lociCalcSingleRead3 %s %d %c %d %c\n", r->name, int(r->mapq), base, q,
                        kind == OBS_REF ? 'R' : 'N');
        });
    }
}

void TNhaplotyper::Engine::checkNormalEvidence() {
    const Locus start = refStart_;
    for (size_t i = 0; i + 1 < listB_.size(); ++i) {
        const size_t k = listB_[i] - start;
        if (status_[k] != 0) continue;
        LocusEvidence& ev = evidence_[k];
        ev.normalLOD = ev.normalRefLL - ev.normalHetLL;
        // Any one of three grounds keeps the position: the evidence favours reference by more than
        // 1.0 with at most 3 non-reference observations, no normal name is set, or no such read
        // covers it. A LOD of 2.5 passes with 3 such observations and not with 4.
        const bool keep = (ev.normalLOD > 1.0 && ev.nonRefInNormal <= 3) || !hasNormalName_ || !(ev.flags & 1);
        if (!keep) status_[k] = LOCUS_NORMAL;
    }
}

// Runs the passes over [start, end) and hands the result to profile_ and coverage_. Per-position
// arrays are indexed by position - start and rebuilt for each span, so nothing in them carries
// over to the next call.
void TNhaplotyper::Engine::findActiveLoci(Locus start, Locus end) {
    static TimerStats* fetchRefTimer = getTimer("fetch_ref");
    static TimerStats* fetchTimer = getTimer("fetch");
    static TimerStats* calcTimer = getTimer("calc");
    static TimerStats* trackerTimer = getTimer("tracker");
    if (end <= start || !context_->reference) return;
    const char* contig = context_->step.contig;
    int n;
    {
        ScopedTimer t(fetchRefTimer);
        refBuffer_.resize(end - start);
        n = context_->reference->fetch(contig, start, end, refBuffer_.data());
    }
    if (n < 0)
        throw InputError(algo_->name() + ": cannot read reference bases of " + contig + ":" + std::to_string(start + 1) +
                         "-" + std::to_string(end));
    if (n < 1) return;
    // fetch may return fewer bases than asked for; from here on the span ends where the reference
    // bases do.
    const Locus stop = start + Locus(n);
    refStart_ = start;
    refEnd_ = stop;
    lociReads_.clear();
    if (context_->reads) {
        ScopedTimer t(fetchTimer);
        context_->reads->fetch(start, stop, kFilterUsualSkip, lociReads_);

    }
    evidence_.assign(size_t(n), LocusEvidence{});
    status_.assign(size_t(n), 0);
    listA_.clear();
    listB_.clear();
    prefixA_.assign(size_t(n) + 1, 0);
    prefixB_.assign(size_t(n) + 1, 0);
    DebugRegions& debug = TNhaplotyper::debugRegions();
    const int level = debug.empty() ? 0 : debug.isDebugLocation(contig, start, stop);
    if (level & (64 | 128))
        for (Locus p = start; p < stop; ++p)
            evidence_[p - start].flags |= uint32_t(debug.isDebugLocation(contig, p, p + 1) & 0xffff) << 1;
    probabilities_.assign(size_t(n), 0.0);
    extents_.assign(size_t(n), 0);
    depths_.assign(size_t(n), 0);
    // A span without reads is still reported, with zeros, so that the profile and the depth window
    // see it as examined.
    if (lociReads_.empty()) {
        ScopedTimer t(trackerTimer);
        profile_.add(start, stop, probabilities_.data(), extents_.data());
        coverage_.add(start, stop, depths_.data());
        return;
    }
    {
        ScopedTimer t(calcTimer);
        lociCalcSingleRead1(start, stop, level);
        selectByAlleleFraction(start, stop);
        lociCalcSingleRead2(start, stop, level);
        selectByTumorLod();
        // When the normal check is switched off, the positions in listB_ keep status 0 and depth
        // stays that of the tumour reads.
        if (!ignoreNormalLodLoc()) {
            lociCalcSingleRead3(start, stop, level);
            checkNormalEvidence();
        }
    }

    // Only positions of the step's piece region, or of earlier pieces of the contig that this span
    // still reaches, can become active.
    mask_.assign(size_t(n), 0);
    stepPieces(start, pieceScratch_);
    for (const Interval& p : pieceScratch_) {
        const Locus a = std::max(p.start, start), b = std::min(p.end, stop);
        for (Locus x = a; x < b; ++x) mask_[x - start] = 1;
    }
    // Activity is all or nothing: 1.0 for a masked-in position that no test rejected, else 0.0.
    // Depth is passed on for every position, also outside the pieces, since window means need the
    // neighbours.
    for (size_t k = 0; k < size_t(n); ++k) {
        probabilities_[k] = mask_[k] && status_[k] == 0 ? 1.0 : 0.0;
        depths_[k] = evidence_[k].depth;
    }

    if (level & 64) {
        // One write per line: lines of other threads and the progress line never split one.
        char line[256];
        // snprintf returns the length the full text would have had, so the write is limited to
        // what line holds: a result of 300 writes 255 characters. A negative result writes
        // nothing.
        auto emit = [&](int length) {
            if (length > 0) fwrite(line, 1, std::min<size_t>(size_t(length), sizeof line - 1), stderr);
        };
        std::lock_guard<std::mutex> lock(traceMutex);
        for (size_t k = 0; k < size_t(n); ++k) {
            const LocusEvidence& ev = evidence_[k];
            const int st = status_[k];
            if (!mask_[k] || !((ev.flags >> 1) & 64) || !(st == 0 || st == 4 || st == 16)) continue;
            const unsigned pos = unsigned(start + k + 1);
            emit(snprintf(line, sizeof line, "At locus %s:%u tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n", contig, pos,
                          ev.tumorF, ev.tumorAltLL, ev.tumorRefLL, ev.tumorLOD));
            if (st != 4)
                emit(snprintf(line, sizeof line, "At locus %s:%u nonRefInNormal=%d normalLOD=%.6f - %.6f=%.6f\n",
                              contig, pos, ev.nonRefInNormal, ev.normalRefLL, ev.normalHetLL, ev.normalLOD));
            if (st == 0)
                emit(snprintf(line, sizeof line, "Locus %s:%u is active %s.\n", contig, pos,
                              (ev.flags & 1) ? "after check normal" : "without normal"));
        }
    }

    ScopedTimer t(trackerTimer);
    profile_.add(start, stop, probabilities_.data(), extents_.data());
    coverage_.add(start, stop, depths_.data());
}

}  // namespace korva::onco
