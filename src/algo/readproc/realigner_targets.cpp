// Realignment targets: per-locus marks from known sites and read alignments, and the events made from them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/readproc/realigner.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace korva::readproc {

namespace {

// Reads that mark nothing: unmapped, secondary, QC-failed, duplicates, MAPQ 0 or 255, and pairs
// whose mate lies on another contig.
constexpr int kTargetReadMask = kFilterUsualSkip | kFilterMateOtherContig | kFilterMapqUnavailable | kFilterMapqZero;  // 0xD0704

// Cuts at each comma and keeps empty fields, so "A,,T" gives "A", "" and "T". Empty text gives one
// empty string, which means out holds at least one entry on return.
void splitAlleles(const char* text, std::vector<std::string>& out) {
    out.clear();
    const char* p = text;
    for (;;) {
        const char* c = strchr(p, ',');
        if (!c) {
            // The text after the last comma, or the whole text when there is none, has no
            // terminating comma and is added here.
            out.emplace_back(p);
            return;
        }
        out.emplace_back(p, size_t(c - p));
        p = c + 1;
    }
}

}  // namespace

// Compares allele lengths, not bases. With a reference length of 1, "C,G" is VK_SNP, "CT" is
// VK_INDEL and "C,CT" is VK_MIXED; with length 3, a 3-base alternative is VK_MNP and a 1-base one
// VK_INDEL. At a fixed reference length, VK_MIXED therefore means an indel next to a same-length
// change.
VariantKind classifyVariant(int refLength, const std::vector<std::string>& alts) {
    if (alts.empty()) return VK_NONE;
    VariantKind kind = VK_NONE;
    for (size_t i = 0; i < alts.size(); ++i) {
        const int n = int(alts[i].size());
        VariantKind k = refLength == 1 ? (n == 1 ? VK_SNP : VK_INDEL) : (n == refLength ? VK_MNP : VK_INDEL);
        if (i == 0)
            kind = k;
        else if (k != kind)
            return VK_MIXED;
    }
    return kind;
}

// Builds the event of a single locus. Only an indel kind fills eventStart and eventStop; a pure
// point event leaves them unset, which mergeEvent and the trace recognise as -1, and records its
// position in points instead.
RealignEvent makeEvent(const char* contig, int32_t locusStart, int32_t locusStop, int32_t farestPos, int32_t kind,
                       bool known) {
    RealignEvent ev;
    ev.contig = contig;
    ev.locusStart = locusStart;
    ev.locusStop = locusStop;
    ev.farestPos = farestPos;
    ev.kind = kind;
    ev.known = known;
    if (kind & kEventIndel) {
        ev.eventStart = locusStart;
        ev.eventStop = locusStop;
    }
    if (kind & kEventPoint) ev.points.push_back(locusStart);
    return ev;
}

// Folds ev into the pending event before it. createTargets sweeps loci upwards, so ev does not
// start before last within a sweep; the code below relies on that order when it keeps the old
// start and takes the new stop.
void mergeEvent(RealignEvent& last, const RealignEvent& ev) {
    last.known = last.known || ev.known;
    if (ev.kind & kEventIndel) {
        // The first start is kept while the stop moves on: an indel at 100 followed by an
        // insertion at 104, whose stop is 105, gives the span 100 to 105.
        if (last.eventStart == -1) last.eventStart = ev.eventStart;
        last.eventStop = ev.eventStop;
        last.farestPos = ev.farestPos;
    }
    if (ev.kind & kEventPoint) {
        const int32_t a = ev.points.empty() ? ev.locusStart : ev.points.front();
        // Point events at most 9 bases apart join into a span from the earlier to the later one.
        if (!last.points.empty() && a - last.points.back() <= 9) {
            // With last point 100 and a = 105 the distance is 5, so an event without a span gets
            // 100 to 105, and an existing span is widened to include both. This must run before a
            // is appended, because points.back() still has to be the earlier point.
            const int32_t p = last.points.back();
            last.farestPos = ev.farestPos;
            last.eventStop = std::max(last.eventStop, a);
            last.eventStart = last.eventStart == -1 ? p : std::min(last.eventStart, p);
        }
        last.points.push_back(a);
    }
}

// Works in three passes over [from, to): known sites mark loci, reads mark loci and extend
// farestPos, then a sweep turns marks into events appended to pending_ or merged into its last
// entry. pending_ is not cleared here, so an event can continue from one window into the next.
// With an interval list, windows must come in ascending order, since intervalIndex_ only moves
// forward.
void Realigner::Engine::createTargets(uint32_t from, uint32_t to) {
    if (to <= from) return;
    const bool byIntervals = realigner_->hasIntervalList_;
    if (byIntervals) {
        // With an interval list in use, a contig without intervals yields no events.
        if (!contigIntervals_) return;
        const std::vector<Interval>& iv = *contigIntervals_;
        while (intervalIndex_ < iv.size() && iv[intervalIndex_].end <= from) ++intervalIndex_;
        if (intervalIndex_ >= iv.size() || iv[intervalIndex_].start >= to) return;
    }
    const char* contig = context_->step.contig;
    marks_.assign(to - from, LocusMark());
    marksFrom_ = from;
    // Gives null for a position outside the window, so callers can test and mark in one step;
    // marks_ is indexed relative to from.
    auto mark = [&](int64_t pos) -> LocusMark* {
        return pos >= int64_t(from) && pos < int64_t(to) ? &marks_[size_t(pos - from)] : nullptr;
    };
    const bool traceLocus = debugMask & kRealignTraceLocus;

    // Known sites, reader by reader, in file order.
    std::vector<VCFCache::Record*> records;
    std::vector<std::string> alleles;
    for (const auto& v : known_) {
        records.clear();
        v->query(from, to, records);
        for (const VCFCache::Record* rec : records) {
            const int32_t pos = rec->start;
            const int r = int(strlen(rec->ref()));
            const char* alt = rec->alt();
            if (r == 1 && strlen(alt) == 1) {
                if (LocusMark* m = mark(pos)) {
                    // A simple SNP sets just the flag. How far the event reaches comes from the
                    // reads covering the locus, unless an indel mark from an earlier record is
                    // already there.
                    m->flags |= kMarkPoint;
                    if (traceLocus && inStep(pos)) fprintf(stderr, "locus:%d set point event by event %s\n", pos + 1, rec->id());
                    if (m->flags & kMarkIndel) {
                        m->farestPos = pos + 1;
                        if (traceLocus && inStep(pos))
                            fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", pos + 1, rec->id(), m->farestPos);
                    }
                }
                continue;
            }
            // Multi-allelic sites come here even when all alleles are single bases: "C,G" has
            // length 3 and misses the shortcut above.
            splitAlleles(alt, alleles);
            const VariantKind k = classifyVariant(r, alleles);
            if (k == VK_INDEL && r == 1 && alleles.size() == 1) {
                if (LocusMark* m = mark(pos)) {
                    // An insertion has one reference base, so one locus is marked and the reach is
                    // just past it.
                    m->flags |= kMarkIndel | kMarkInsertion | kMarkKnown;
                    m->farestPos = pos + 1;
                    if (traceLocus && inStep(pos))
                        fprintf(stderr, "locus:%d set insert by event %s farestPos=%d\n", pos + 1, rec->id(), m->farestPos);
                }
                continue;
            }
            // Other variants mark each reference base they cover. For pos 100 and r = 3, an indel
            // marks loci 100, 101 and 102, all with farestPos 103. Bases before the window are
            // skipped, so a variant that starts earlier still marks its part inside.
            for (int j = 0; j < r; ++j) {
                const int64_t w = int64_t(pos) + j;
                if (w < int64_t(from)) continue;
                if (w >= int64_t(to)) break;
                LocusMark& m = marks_[size_t(w - from)];
                const bool trace = traceLocus && inStep(w);
                if (k == VK_SNP || k == VK_MIXED) {
                    m.flags |= kMarkPoint;
                    if (trace) fprintf(stderr, "locus:%d set point event by event %s\n", int(w + 1), rec->id());
                    if (k == VK_SNP && (m.flags & kMarkIndel)) {
                        m.farestPos = int32_t(w + 1);
                        if (trace) fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(w + 1), rec->id(), m.farestPos);
                    }
                }
                if (k == VK_INDEL || k == VK_MIXED) {
                    m.flags |= kMarkIndel | kMarkKnown;
                    m.farestPos = pos + r;
                    if (trace) fprintf(stderr, "locus:%d set indel by event %s farestPos=%d\n", int(w + 1), rec->id(), m.farestPos);
                }
                // An MNP sets no flag of its own; it just resets the reach of loci already marked
                // as indels.
                if ((k == VK_NONE || k == VK_MNP) && (m.flags & kMarkIndel)) {
                    m.farestPos = pos + r;
                    if (trace) fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(w + 1), rec->id(), m.farestPos);
                }
            }
        }
    }

    // The reads' own deletions, insertions and coverage.
    reads_.clear();
    // Reads come after the known sites because those assign farestPos outright, while the reads
    // below only raise it. In the other order a known site would cut back the reach of the reads.
    if (context_->reads) context_->reads->fetch(from, to, kTargetReadMask, reads_);
    for (const Read* rd : reads_) {
        const int32_t rend = int32_t(rd->end);
        int64_t lower = std::max<int64_t>(from, rd->start);
        int64_t upper = std::min<int64_t>(to, rd->end);
        // Short fragments: bases past the mate's 5' end are adapter, not genome.
        const int32_t t = rd->tlen;
        if (t != 0 && t <= 100 && rd->pairedBothMapped() && rd->matesOnOppositeStrands()) {
            if (rd->isReverse()) {

                // For a reverse read the mate's start is the left limit, so loci before it get no
                // mark from this read.
                if (int64_t(rd->end) > int64_t(rd->mateStart) + 1) lower = std::max<int64_t>(lower, rd->mateStart);
            } else if (int64_t(rd->start) <= int64_t(rd->mateStart) + t) {
                // For a forward read the limit counts from its own start: start 1000 and tlen 80
                // give an upper of at most 1081.
                upper = std::min<int64_t>(upper, int64_t(rd->start) + std::abs(t) + 1);
            }
        }
        int64_t refPos = rd->start;
        for (int k = 0; k < rd->ncigar; ++k) {
            // BAM packs a CIGAR operation in one word, the low 4 bits holding the code and the
            // rest the length: 800 is 50M, as 800 >> 4 is 50 and the code is 0.
            const uint32_t op = rd->cigar[k] & 0xf, len = rd->cigar[k] >> 4;
            const bool isMatch = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
            const bool isDel = op == BAM_CDEL;
            const int64_t bs = refPos;
            // The position advances before the skip below, so an N operation moves later blocks
            // along without marking its own loci.
            if (bamCigarConsumesRef(op)) refPos += len;
            if (!isMatch && !isDel) continue;  // insertions have no reference extent of their own
            const int64_t be = refPos;
            if (be <= lower) continue;
            // Blocks ascend along the reference, so nothing after this one can fall below upper.
            if (bs >= upper) break;
            const int64_t s = std::max(bs, lower), e = std::min(be, upper);
            if (s >= e) continue;
            const int64_t ms = std::max<int64_t>(s, from);
            for (int64_t w = ms; w < e && w < int64_t(to); ++w) {
                LocusMark& m = marks_[size_t(w - from)];
                const bool trace = traceLocus && inStep(w);
                if (isDel) {
                    // Each deleted base becomes an indel locus reaching to the read's end, so
                    // events under the same read can merge.
                    m.flags |= kMarkIndel;
                    m.farestPos = std::max(m.farestPos, rend);
                    if (trace) fprintf(stderr, "locus:%d set del by read %s farestPos=%d\n", int(w + 1), rd->name, m.farestPos);
                } else if (rend > m.farestPos) {
                    // Plain coverage sets no flag but records how far reads over this locus
                    // extend, which gives a point mark here its reach.
                    m.farestPos = rend;
                    if (trace)
                        fprintf(stderr, "locus:%d update farestPos by read %s farestPos=%d\n", int(w + 1), rd->name, m.farestPos);
                }
            }
            // An insertion right after the block marks the block's last locus.
            if (be <= upper && k + 1 < rd->ncigar && (rd->cigar[k + 1] & 0xf) == BAM_CINS && e <= int64_t(to)) {
                // Here e equals be, since the block ends within upper. A read at 100 with 10M2I
                // has the block [100, 110), so locus 109 is marked.
                LocusMark& m = marks_[size_t(e - 1 - from)];
                m.flags |= kMarkIndel | kMarkInsertion;
                m.farestPos = std::max(m.farestPos, rend);
                if (traceLocus && inStep(e - 1))
                    fprintf(stderr, "locus:%d set insertion by read %s farestPos=%d\n", int(e), rd->name, m.farestPos);
            }
        }
    }

    // Events.
    const std::vector<Interval>* iv = byIntervals ? contigIntervals_ : nullptr;
    for (uint32_t i = from; i < to; ++i) {
        if (iv) {
            while (intervalIndex_ < iv->size() && (*iv)[intervalIndex_].end <= i) ++intervalIndex_;
            if (intervalIndex_ >= iv->size()) break;
            // Loci between intervals are passed over, so their marks make no event.
            if (i < (*iv)[intervalIndex_].start) continue;
        }
        const LocusMark& m = marks_[i - from];
        // A locus needs both a flag and a known reach; coverage alone, or a point without any
        // reach, makes no event.
        if (!(m.flags & (kMarkIndel | kMarkPoint)) || m.farestPos == -1) continue;
        const bool indel = m.flags & kMarkIndel, point = m.flags & kMarkPoint, ins = m.flags & kMarkInsertion;
        const int32_t kind = (indel ? kEventIndel : 0) | (point ? kEventPoint : 0);
        // An insertion lies between locus i and the next base, so its stop is i + 1; other events
        // start and stop at i.
        RealignEvent ev = makeEvent(contig, int32_t(i), int32_t(ins ? i + 1 : i), m.farestPos, kind, m.flags & kMarkKnown);
        if ((debugMask & kRealignTraceEvent) && inStep(i)) {
            fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", contig ? contig : "",
                    int(i + 1), ev.locusStop + 1, indel ? 't' : 'f', point ? 't' : 'f', ins ? 't' : 'f', ev.farestPos);
            fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n", ev.eventStart == -1 ? -1 : ev.eventStart + 1,
                    ev.eventStop == -1 ? -1 : ev.eventStop + 1, ev.farestPos);
        }
        // farestPos is exclusive: with a pending reach of 150, a locus at 149 merges and one at
        // 150 starts a new event.
        if (!pending_.empty() && pending_.back().farestPos > 0 &&
            uint32_t(pending_.back().farestPos) > uint32_t(ev.locusStart))
            mergeEvent(pending_.back(), ev);
        else
            pending_.push_back(std::move(ev));
    }
}

}  // namespace korva::readproc
