// Read cleaning of one realignment event: the cleaning window, consensuses from known indels and from reads, the search, and the placement of reads on the best consensus.
#include "algo/readproc/realigner_clean.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/readproc/realigner.h"
#include "algo/readproc/realigner_debug.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "readdata/fasta.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace korva::readproc {

namespace {

// Cleans the reads of one event by testing whether a single insertion or deletion explains their
// mismatches better than the plain reference. cleanEventReads cuts out a reference window, builds
// candidate consensuses from known sites and from gapped reads, and has the search pick the one
// with the lowest score. The reads it names are then placed on that consensus, the mismatch
// columns are compared before and after, and only then do accepted reads enter the realigned map.
// AlignedRead carries the tentative CIGAR and start between these steps, so giving up before that
// last step changes no read. Positions inside the window count from W, and L is the window length.
inline bool isClipOp(uint32_t op) { return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD; }

// Counts CIGAR elements rather than bases: 30M2D70M gives 2. Callers take 2 as the sign of one gap
// and more than 1 as an alignment that is already gapped.
int countMatchOps(const Read& r) {
    int n = 0;
    for (int k = 0; k < r.ncigar; ++k)
        if (isMatchOp(opOf(r.cigar[k]))) ++n;
    return n;
}

// Read bases a CIGAR uses up. Soft clips consume query and count; deletions and hard clips do not,
// so 5S30M2D65M gives 100.
int64_t queryLength(const std::vector<uint32_t>& cigar) {
    int64_t n = 0;
    for (uint32_t w : cigar)
        if (bamCigarConsumesQuery(opOf(w))) n += lenOf(w);
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AlignedRead

namespace {

// The read's CIGAR may sit at any byte address, so it is read word by word through CigarWord.
bool sameCigar(const std::vector<uint32_t>& a, const CigarWord* b, int count) {
    // The sizes must agree first, because the loop below indexes b by the size of a.
    if (int(a.size()) != count) return false;
    for (int i = 0; i < count; ++i)
        if (a[size_t(i)] != uint32_t(b[i])) return false;
    return true;
}

}  // namespace

// Fills newCigar with the part between the clips, so 5S30M2D65M3S becomes 30M2D65M. The copy stops
// at the first clip or pad after the core has begun.
void AlignedRead::coreCigar() {
    newCigar.clear();
    int k = 0;
    while (k < read->ncigar && isClipOp(opOf(read->cigar[k]))) ++k;
    for (; k < read->ncigar && !isClipOp(opOf(read->cigar[k])); ++k) newCigar.push_back(uint32_t(read->cigar[k]));
}

// Puts a core CIGAR back between the read's own leading and trailing clips, which the placement
// code never sees. With 5S95M and a core of 40M2D55M the result is 5S40M2D55M. The query length
// thus covers the clipped bases again, as finalize requires.
void AlignedRead::setNewCigar(const std::vector<uint32_t>& core) {
    if ((leadClip == 0 && trailClip == 0) || read->ncigar == 0) {
        newCigar = core;
        return;
    }
    std::vector<uint32_t> out;
    int k = 0;
    for (; k < read->ncigar && isClipOp(opOf(read->cigar[k])); ++k) out.push_back(uint32_t(read->cigar[k]));
    while (k < read->ncigar && !isClipOp(opOf(read->cigar[k]))) ++k;
    out.insert(out.end(), core.begin(), core.end());
    for (; k < read->ncigar && isClipOp(opOf(read->cigar[k])); ++k) out.push_back(uint32_t(read->cigar[k]));
    newCigar = std::move(out);
}

// Last check before a placement is accepted. An empty newCigar means the read stays as it was, and
// an unchanged CIGAR is refused before the new start is even looked at. A newStart of -1 stands
// for the read's own start; otherwise the move may be at most bound bases in either direction.
bool AlignedRead::finalize(int bound) {
    bamRecordFree(record);
    record = nullptr;
    if (newCigar.empty()) return false;
    if (sameCigar(newCigar, read->cigar, read->ncigar)) return false;
    // A placement must account for every base of the read.
    if (queryLength(newCigar) != read->length) return false;
    if (newStart == -1) {
        newStart = int32_t(read->start);
        return true;
    }
    return std::llabs(int64_t(newStart) - int64_t(read->start)) <= bound;
}

// ---------------------------------------------------------------------------------------------
// Consensuses and placements

void createConsensus(const char* text, int64_t L, int64_t W, int64_t pos, int64_t r, const char* A, Consensus& out) {
    // Replaces r reference bases at pos by A. With p = 10, r = 1, a 3-base A and L = 100 the
    // sequence has 102 bases and the CIGAR is 11M2I89M; with r = 3 and a 1-base A it has 98 bases
    // and 11M2D87M. The bases shared by both alleles fall into the first match. The caller must
    // ensure that p is not negative and p + r stays within L, since nothing here checks it.
    const int64_t a = int64_t(strlen(A));
    const int64_t p = pos - W;
    if (a == r) throw std::runtime_error("altLen == refLen in createConsensus");
    out.start = 0;
    out.score = 0;
    out.sequence.assign(text, size_t(p));
    out.sequence.append(A);
    out.sequence.append(text + p + r, size_t(L - p - r));
    out.cigar.clear();
    if (a > r) {
        out.cigar = {makeOp(uint32_t(p + r), BAM_CMATCH), makeOp(uint32_t(a - r), BAM_CINS),
                     makeOp(uint32_t(L - r - p), BAM_CMATCH)};
    } else {
        out.cigar = {makeOp(uint32_t(p + a), BAM_CMATCH), makeOp(uint32_t(r - a), BAM_CDEL),
                     makeOp(uint32_t(L - r - p), BAM_CMATCH)};
    }
}

// Builds the window sequence carrying the read's one indel. Matched stretches are copied from the
// reference, not from the read, so the read's other mismatches stay out and reads sharing an indel
// give the same sequence. Unlike createConsensus, the CIGAR begins at out.start rather than at the
// window's first base.
bool createConsensusFromRead(const char* text, int64_t L, int64_t W, const AlignedRead& ar, Consensus& out) {
    const int64_t s = ar.newStart != -1 ? ar.newStart : int64_t(ar.read->start);
    if (s < 0 || s < W) return false;
    out.sequence.assign(text, size_t(std::min(s - W, L)));
    out.start = int32_t(s - W);
    out.score = 0;
    out.cigar.clear();
    // rd starts after the clipped bases because newCigar holds only the core here, while the base
    // array still contains the clips.
    int64_t ref = s - W, rd = ar.leadClip;
    int indels = 0;
    const char* bases = ar.read->getSeq();
    for (uint32_t w : ar.newCigar) {
        const uint32_t op = opOf(w), len = lenOf(w);
        if (isMatchOp(op) || op == BAM_CREF_SKIP) {
            if (op != BAM_CREF_SKIP) rd += len;
            if (ref + len > L) return false;
            out.sequence.append(text + ref, len);
            ref += len;
            out.cigar.push_back(makeOp(len, BAM_CMATCH));
        } else if (op == BAM_CINS) {
            if (rd + len > ar.read->length) return false;
            // An inserted base other than A, C, G or T rejects the read as a source, since
            // inserted bases are the only ones taken from it.
            for (uint32_t i = 0; i < len; ++i)
                if (baseIndexTable[uint8_t(bases[rd + i])] >= 4) return false;
            out.sequence.append(bases + rd, len);
            rd += len;
            out.cigar.push_back(w);
            ++indels;
        } else if (op == BAM_CDEL) {
            ref += len;
            out.cigar.push_back(w);
            ++indels;
        }
    }
    // Exactly one indel is accepted, as updateReadToConsensus can place reads around one only. The
    // range test also catches a closing deletion that runs past the window, before L - ref could
    // turn negative.
    if (indels != 1 || ref > L) return false;
    out.sequence.append(text + ref, size_t(L - ref));
    return true;
}

// Translates an offset in the consensus sequence into a CIGAR and start on the reference. pos is
// where the indel begins in the sequence, d its length, and l the end of the read's n unclipped
// bases. Returning true with an empty newCigar means the read does not touch the indel and
// finalize will refuse it; false means the consensus itself has an unusable shape.
bool updateReadToConsensus(const Consensus& c, int64_t W, AlignedRead& ar, int64_t offset) {
    const int64_t n = int64_t(ar.read->length) - ar.leadClip - ar.trailClip;
    if (c.cigar.size() < 2) return false;
    int64_t pos, d;
    uint32_t indelOp;
    if (opOf(c.cigar[0]) == BAM_CINS && opOf(c.cigar[1]) == BAM_CMATCH) {
        pos = c.start;
        d = lenOf(c.cigar[0]);
        indelOp = BAM_CINS;
    } else if (opOf(c.cigar[0]) == BAM_CMATCH && (opOf(c.cigar[1]) == BAM_CINS || opOf(c.cigar[1]) == BAM_CDEL)) {
        pos = int64_t(c.start) + lenOf(c.cigar[0]);
        d = lenOf(c.cigar[1]);
        indelOp = opOf(c.cigar[1]);
    } else {
        return false;
    }
    const int64_t l = offset + n, m2 = pos + d;
    std::vector<uint32_t> core;
    if (offset >= pos) {
        // A deletion takes no room in the consensus sequence, so a read starting at or after pos
        // lies wholly behind it.
        if (indelOp == BAM_CDEL) {
            ar.newCigar.clear();
            return true;
        }
        if (l < m2) {
            core.push_back(makeOp(uint32_t(n), BAM_CINS));
        } else if (offset >= m2) {
            ar.newCigar.clear();
            return true;
        } else {
            // The read starts inside the insertion, so it is anchored at the reference base that
            // follows. With pos = 50, d = 10, offset = 55 and n = 100 it becomes 5I95M starting at
            // W + 50.
            ar.newStart = int32_t(W + pos);
            core.push_back(makeOp(uint32_t(m2 - offset), BAM_CINS));
        }
    } else {
        ar.newStart = int32_t(W + offset);
        if (pos >= l) {
            ar.newCigar.clear();
            return true;
        }
        // The read starts before the indel and crosses it. With pos = 50, a 2-base deletion,
        // offset = 20 and n = 100 this gives 30M2D, and the remainder below adds 70M. An insertion
        // reaching past the read's end is cut to the l - pos bases the read really has.
        core.push_back(makeOp(uint32_t(pos - offset), BAM_CMATCH));
        if (indelOp == BAM_CINS && m2 > l)
            core.push_back(makeOp(uint32_t(l - pos), BAM_CINS));
        else
            core.push_back(makeOp(uint32_t(d), indelOp));
    }
    // Only matches and insertions use read bases, so a deletion must not reduce what is left for
    // the final match.
    int64_t placed = 0;
    for (uint32_t w : core)
        if (opOf(w) == BAM_CMATCH || opOf(w) == BAM_CINS) placed += lenOf(w);
    if (n - placed > 0) core.push_back(makeOp(uint32_t(n - placed), BAM_CMATCH));
    ar.setNewCigar(core);
    return true;
}

// Compares, per window column, the summed quality of mismatching bases before and after the
// placement. Expects updateReadToConsensus to have run on the chosen reads; a read without a
// newCigar is walked with its original CIGAR.
bool checkMismatchReduction(const std::vector<AlignedRead*>& reads, const char* text, int64_t L, int64_t W,
                            FILE* trace) {
    std::vector<int64_t> inMis(size_t(L), 0), inQual(size_t(L), 0), outMis(size_t(L), 0), outQual(size_t(L), 0);
    for (const AlignedRead* ar : reads) {
        const Read& r = *ar->read;
        // Reads that were gapped from the start are left out, because the "before" side lays every
        // read ungapped from its start.
        if (countMatchOps(r) > 1) continue;
        const char* bases = r.getSeq();
        const uint8_t* quals = r.getQual();
        const int64_t n = int64_t(r.length) - ar->leadClip - ar->trailClip;
        const int64_t p = int64_t(r.start) - W;
        for (int64_t k = 0; k < n && p + k < L; ++k) {
            if (p + k < 0) continue;
            const int64_t q = ar->leadClip + k;
            inQual[size_t(p + k)] += quals[q];
            if (bases[q] != text[p + k]) inMis[size_t(p + k)] += quals[q];
        }
        int64_t pos = (ar->newStart != -1 ? int64_t(ar->newStart) : int64_t(r.start)) - W;
        int64_t rd = ar->leadClip;
        // Clip elements restored by setNewCigar fall through without effect: rd already begins
        // behind the leading clip.
        auto walk = [&](uint32_t w) {
            const uint32_t op = opOf(w), len = lenOf(w);
            if (isMatchOp(op)) {
                for (uint32_t i = 0; i < len; ++i, ++pos, ++rd) {
                    if (pos < 0 || pos >= L || rd >= r.length) continue;
                    outQual[size_t(pos)] += quals[rd];
                    if (bases[rd] != text[pos]) outMis[size_t(pos)] += quals[rd];
                }
            } else if (op == BAM_CINS) {
                rd += len;
            } else if (op == BAM_CDEL) {
                pos += len;
            }
        };
        if (!ar->newCigar.empty())
            for (uint32_t w : ar->newCigar) walk(w);
        else
            for (int k = 0; k < r.ncigar; ++k) walk(r.cigar[k]);
    }
    // A column is bad when mismatches exceed 15% of its quality. One that was bad stays so unless
    // its mismatch share falls to a quarter or less: from 60 of 200, 10 of 200 clears it (8000
    // against 12000), while 20 of 200 does not (16000). Columns with unchanged mismatch sums count
    // on neither side.
    int nOrg = 0, nClean = 0;
    for (size_t i = 0; i < size_t(L); ++i) {
        if (outMis[i] == inMis[i]) continue;
        // Integer forms of mismatch > 0.15 x quality and the 0.25 ratio test.
        if (100 * inMis[i] > 15 * inQual[i]) {
            ++nOrg;
            if (4 * outMis[i] * inQual[i] > inMis[i] * outQual[i]) ++nClean;
        } else if (100 * outMis[i] > 15 * outQual[i]) {
            ++nClean;
        }
    }
    // When no changed column was bad before, the test passes whatever nClean is.
    const bool pass = nClean < nOrg || nOrg == 0;
    if (trace) fprintf(trace, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", nOrg, nClean, pass ? 't' : 'f');
    return pass;
}

// ---------------------------------------------------------------------------------------------
// cleanReads

bool Realigner::Engine::tooDeepToClean(const RealignEvent& ev) const {
    // Decided on the reads alone, the same way in both steps that see the event: the reads that
    // start in the 3000 bases before the event, counted no further back than the margin the
    // neighbouring step shares around the nearer step border.
    const int64_t p = ev.eventStart;
    const int64_t s = context_->step.start, e = context_->step.end;
    const int64_t border = std::llabs(p - s) <= std::llabs(e - p) ? s : e;
    // For a step starting at 100000, an event at 101000 counts from 98000, but one at 99000 counts
    // from 96500, where the shared margin ends, instead of 96000.
    const int64_t lo = std::max<int64_t>({p - 3000, border - int64_t(kRealignMargin), 0});
    // The binary searches need handledStarts_ in ascending order. Starts equal to lo or to p are
    // both counted.
    auto first = std::lower_bound(handledStarts_.begin(), handledStarts_.end(), uint32_t(lo));
    auto last = std::upper_bound(handledStarts_.begin(), handledStarts_.end(), uint32_t(p));
    return last - first > realigner_->flushSize_;
}

void Realigner::Engine::cleanReads(const RealignEvent& ev, const std::vector<const BAMRead*>& toClean,
                                   RealignedMap& realigned) {
    static TimerStats* checkTimer = getTimer("cleanReads_check");
    {
        ScopedTimer t(checkTimer);
        // The empty test has to come before toClean.front() is used below.
        if (toClean.empty()) return;
        if (tooDeepToClean(ev)) return;
        // A full flush wrote everything up to lastFlushAllPos: reads moved left there would
        // leave out of order.
        if (fixer_.lastFlushAllPos != -1 &&
            uint32_t(toClean.front()->start) <= uint32_t(fixer_.lastFlushAllPos) + 3000u)
            return;
    }
    const uint32_t length = context_->contig ? context_->contig->length : 0;
    CleanSetup setup{context_->step.contig, length, context_->reference, &known_, realigner_->chunkSize_, context_->pool};
    cleanEventReads(setup, ev, toClean, realigned);
}

void cleanEventReads(const CleanSetup& setup, const RealignEvent& ev, const std::vector<const BAMRead*>& toClean,
                     RealignedMap& realigned) {
    static TimerStats* rangeTimer = getTimer("cleanReads_getRange");
    static TimerStats* coverTimer = getTimer("cleanReads_getCoveredByRead");
    static TimerStats* refTimer = getTimer("cleanReads_fetchRef");
    static TimerStats* knownTimer = getTimer("cleanReads_generateAltConByKnown");
    static TimerStats* readTimer = getTimer("cleanReads_generateAltConByRead");
    static TimerStats* coopTimer = getTimer("cleanReads_findBestConCoop");
    static TimerStats* serialTimer = getTimer("cleanReads_findBestCon");
    static TimerStats* realignTimer = getTimer("cleanReads_realignReads");
    const bool tr = debugMask & kRealignTraceClean;
    if (toClean.empty()) return;
    if (tr) {
        fprintf(stderr, "clean reads for %s:%d", ev.contig ? ev.contig : "", ev.eventStart + 1);
        if (ev.eventStop > ev.eventStart) fprintf(stderr, "-%d", ev.eventStop + 1);
        fputc('\n', stderr);
        for (const BAMRead* r : toClean) {
            printReadSam(stderr, &r->record(), false);
            fputc('\n', stderr);
        }
        fputs("-----\n", stderr);
    }

    // The cleaning window [W, E) around every read and its clips.
    std::vector<int> lead(toClean.size()), trail(toClean.size());
    // lo is lowered by the first read only, which relies on toClean being ordered by start, while
    // hi looks at every read. A leading clip longer than the read's start clamps lo to 0.
    int64_t lo = ev.eventStop, hi = ev.eventStart;
    {
        ScopedTimer t(rangeTimer);
        for (size_t i = 0; i < toClean.size(); ++i) {
            const BAMRead* r = toClean[i];
            r->countClippedQuals(lead[i], trail[i], 0);
            if (i == 0) lo = std::min<int64_t>(lo, lead[i] > int64_t(r->start) ? 0 : int64_t(r->start) - lead[i]);
            hi = std::max<int64_t>(hi, int64_t(r->end) + trail[i]);
        }
    }
    // Thirty more bases on each side: lo = 995 and hi = 1200 give W = 965, E = 1230 and L = 265.
    const int64_t W = lo < 30 ? 0 : lo - 30, E = hi + 30, L = E - W;
    if (L <= 0) return;
    std::vector<uint8_t> covered(size_t(L), 0);
    {
        ScopedTimer t(coverTimer);
        for (const BAMRead* r : toClean)
            for (int64_t x = std::max<int64_t>(r->start, W); x < std::min<int64_t>(r->end, E); ++x)
                covered[size_t(x - W)] = 1;
    }
    // E may lie past the contig's end. Only existing bases are fetched, and the rest stays zero,
    // which matches no read base.
    std::string text(size_t(L), '\0');
    {
        ScopedTimer t(refTimer);
        const int64_t fetchEnd = std::min<int64_t>(E, setup.contigLength);
        if (fetchEnd > W && setup.reference->fetch(setup.contig, Locus(W), Locus(fetchEnd), &text[0]) < 0)
            throw InputError(std::string("Realigner: cannot read the reference at ") + setup.contig);
    }
    if (tr) fprintf(stderr, "leftMostIndex=%d ref=%s\n", int(W + 1), text.c_str());

    std::vector<Consensus> consensuses;
    std::unordered_set<std::string> seen;
    // Keeps the first consensus of each sequence. Known sites are added before reads, so a known
    // indel wins over the same one found in a read.
    auto addConsensus = [&](Consensus&& c) {
        if (seen.insert(c.sequence).second) {
            consensuses.push_back(std::move(c));
            return true;
        }
        return false;
    };
    {
        ScopedTimer t(knownTimer);
        std::vector<VCFCache::Record*> records, kept;
        for (const auto& v : *setup.known) {
            records.clear();
            kept.clear();
            v->query(uint32_t(lo), uint32_t(hi), records);
            // A record is kept once per read it overlaps, so it can appear repeatedly;
            // addConsensus drops the repeats.
            for (const BAMRead* r : toClean)
                for (VCFCache::Record* rec : records)
                    if (int64_t(rec->end) >= int64_t(r->start) && int64_t(rec->start) < int64_t(r->end)) kept.push_back(rec);
            for (const VCFCache::Record* rec : kept) {
                const int64_t pos = rec->start, end = rec->end;
                const char* ref = rec->ref();
                const char* alt = rec->alt();
                const int64_t r = int64_t(strlen(ref)), a = int64_t(strlen(alt));
                // What passes is a single-alternate indel with one allele a single base long and
                // the same first base in both. It must also fit inside the window, which
                // createConsensus takes for granted, and touch a base covered by a read to be
                // cleaned.
                if (!(end >= lo && pos < hi)) continue;
                if (r == 1 && a == 1) continue;
                if (strchr(alt, ',')) continue;
                if (!((r == 1 && a > 1) || (a == 1 && r > 1))) continue;
                if (ref[0] != alt[0]) continue;
                if (!(pos >= W && pos + r < E)) continue;
                bool cov = false;
                for (int64_t x = pos - W; x < std::min(end - W, L) && !cov; ++x) cov = x >= 0 && covered[size_t(x)];
                if (!cov) continue;
                Consensus c;
                createConsensus(text.data(), L, W, pos, r, alt, c);
                addConsensus(std::move(c));
            }
        }
        if (tr) {
            fputs("altConsenses from knownIndels:\n", stderr);
            printConsensusList(stderr, consensuses);
        }
    }

    std::vector<AlignedRead*> alts;
    std::vector<const BAMRead*> refReads;
    // Frees the AlignedReads on every way out, exceptions included. Entries handed over to
    // realigned are set to null first, and deleting null does nothing.
    struct Owner {
        std::vector<AlignedRead*>& v;
        ~Owner() {
            for (AlignedRead* a : v) delete a;
        }
    } owner{alts};
    int64_t total = 0;
    {
        ScopedTimer t(readTimer);
        for (size_t i = 0; i < toClean.size(); ++i) {
            const BAMRead* r = toClean[i];
            if (r->ncigar == 0) {
                refReads.push_back(r);
                continue;
            }
            // Offset 0 scores the read ungapped where it starts now, and the INT32_MAX bound keeps
            // the sum from being cut short. Reads scoring 0 already fit the reference and are not
            // offered to the search.
            const int q = Realigner::scoreRead(*r, text.data(), L, W, lead[i], trail[i], 0, INT32_MAX);
            if (q <= 0) {
                refReads.push_back(r);
                continue;
            }
            auto* ar = new AlignedRead(r, lead[i], trail[i]);
            alts.push_back(ar);
            const bool twoBlocks = countMatchOps(*r) == 2;
            if (twoBlocks) {
                // coreCigar must run first, since it supplies the CIGAR that is left-aligned. Left
                // alignment gives equal indels in a repeat one common position.
                ar->coreCigar();
                std::vector<uint32_t> left;
                leftAlignIndel(ar->newCigar, text.data(), L, r->getSeq(), int64_t(r->start) - W, lead[i], left);
                if (!left.empty() && opOf(left[0]) == BAM_CDEL) left.erase(left.begin());
                ar->newCigar = std::move(left);
            }
            // Duplicates do not add to the total that the best consensus has to beat, yet they
            // stay in alts and can still be realigned.
            if (!r->isDuplicate()) total += q;

            ar->mismatchScore = q;
            ar->alignedScore = alignedMismatchScore(*r, text.data(), L, W);
            if (twoBlocks) {
                Consensus c;
                if (createConsensusFromRead(text.data(), L, W, *ar, c)) {
                    if (tr) {
                        fputs("generate consensus by read:\n", stderr);
                        printAlignedRead(stderr, *ar);
                        printConsensus(stderr, c);
                        fputc('\n', stderr);
                    }
                    addConsensus(std::move(c));
                }
            }
        }
        if (tr) {
            fprintf(stderr, "From reads totalRawMismatchSum=%d\n", int(std::min<int64_t>(total, INT32_MAX)));
            fputs("altConsenses:\n", stderr);
            printConsensusList(stderr, consensuses);
            fputs("refReads:\n", stderr);
            for (const BAMRead* r : refReads) {
                printReadSam(stderr, &r->record(), false);
                fputc('\n', stderr);
            }
            fputs("altReads:\n", stderr);
            for (const AlignedRead* a : alts) printAlignedRead(stderr, *a);
        }
    }

    // Parallel lists filled by the search: an index into alts and that read's offset in the best
    // consensus.
    std::vector<int> indices, offsets;
    Consensus* best;
    const int chunk = setup.chunkSize;
    // The pool is used only for enough work. With a chunk of 10000, 300 reads against 40
    // consensuses make 12000 pairs and go to the pool; against 20 they make 6000 and run serially.
    if (chunk > 0 && setup.pool && consensuses.size() >= 2 &&
        int64_t(chunk) < int64_t(alts.size()) * int64_t(consensuses.size())) {
        ScopedTimer t(coopTimer);
        best = findBestConsensusCoop(setup.pool, W, alts, consensuses, indices, offsets, chunk);
    } else {
        ScopedTimer t(serialTimer);
        best = findBestConsensus(W, alts, consensuses, indices, offsets);
    }
    const double improvement = best ? double(total - best->score) * 0.1 : -1.0;
    if (tr) {
        if (best) {
            fputs("bestConsensus:", stderr);
            printConsensus(stderr, *best);
            fputs("\nreadIdx", stderr);
            for (size_t i = 0; i < indices.size(); ++i) fprintf(stderr, ":%d-%d", indices[i], offsets[i]);
            fputc('\n', stderr);
        }
        fprintf(stderr, "realign improve:%ld*0.001\n", long(std::llround(improvement * 1000)));
    }
    // Scores are integer quality sums: an improvement of 5.0 is a difference of 50.
    if (!best || total - best->score < 50) return;

    ScopedTimer t(realignTimer);
    std::vector<uint32_t> left;
    // Must precede the placement below, which reads the indel's position from the first two CIGAR
    // elements. best->start is passed for both text and sequence because the two are identical up
    // to there.
    leftAlignIndel(best->cigar, text.data(), L, best->sequence.data(), best->start, best->start, left);
    best->cigar = std::move(left);
    if (tr) {
        fputs("left aligned bestConsensus:", stderr);
        printConsensus(stderr, *best);
        fputs("\nupdated reads:\n", stderr);
    }
    for (size_t i = 0; i < indices.size(); ++i) {
        // A consensus of a shape no read can be placed on realigns nothing.
        if (!updateReadToConsensus(*best, W, *alts[size_t(indices[i])], offsets[i])) return;
    }
    // Runs once all chosen reads are placed, as the columns are judged on their joint effect.
    if (!checkMismatchReduction(alts, text.data(), L, W, tr ? stderr : nullptr)) return;
    for (int idx : indices) {
        AlignedRead*& ar = alts[size_t(idx)];
        if (!ar->finalize(200)) continue;
        const int mq = ar->read->mapq;
        // 255 means "not available" in SAM and is kept. Other values gain 10 but stop at 254, so
        // none turns into 255: 60 becomes 70, 250 becomes 254.
        ar->realignedMappingQual = mq == 255 ? 255 : std::min(mq + 10, 254);
        if (tr) printAlignedRead(stderr, *ar);
        // Ownership passes to the map here; clearing the slot in alts keeps Owner from deleting
        // the entry.
        realigned[ar->read] = ar;
        ar = nullptr;
    }
}

}  // namespace korva::readproc
