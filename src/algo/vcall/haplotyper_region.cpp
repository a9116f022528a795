// Haplotyper region pipeline and region calling: fetch and clip, assemble and trim, score reads against haplotypes on the task pool, realign, and genotype and write each site.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>

#include "algo/assembler/assemblyresult.h"
#include "algo/assembler/readthreadingassembler.h"
#include "algo/assembler/trimmer.h"
#include "algo/common/log10math.h"
#include "algo/vcall/haplotyper.h"
#include "algo/vcall/haplotyper_parts.h"
#include "base/logger.h"
#include "base/runstatus.h"
#include "base/thread_coop.h"
#include "base/timer.h"
#include "readdata/fasta.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace korva::vcall {

using assembler::AssemblyError;
using assembler::AssemblyResultSet;
using assembler::CigarOperator;
using assembler::FeatureGraphAssembler;
using assembler::GenomeLoc;
using assembler::Haplotype;
using assembler::HaplotypeEvent;
using assembler::ReadThreadingAssembler;
using assembler::Trimmer;
using pairhmm::PairHMM;

namespace {

// Takes a region from fetched reads to written records in two halves. processRegion fetches and
// clips the reads, then computeRegion assembles haplotypes, trims them, scores the reads and
// realigns them; callRegion afterwards turns those results into sites, genotypes and reference
// blocks. A RegionJob carries everything between the halves. With the pipeline on, the first half
// runs as a pool task while jobs_ holds the regions in the order they came, and finishRegions
// calls them strictly from the front, so output keeps that order. The second half works on state
// shared by the whole engine, such as refBuf_, refConf_ and pending_, and so handles one region at
// a time.
Logger gRegionLogger("Haplotyper");

// NaN in the first cell of a read's row marks the whole read as left out. Only that cell is
// tested, with std::isnan because NaN compares unequal even to itself; the other cells of such a
// row carry no meaning.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Start value for maxima over log10 likelihoods, and the likelihood of an allele that no haplotype
// carries.
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// Lower-case letters and N fail as well, so a caller can drop an event that touches an ambiguous
// base. A count of zero or less passes.
bool allACGT(const char* s, int n) {
    for (int i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

// Orders the debug listing of haplotypes: the reference first, then higher score, then shorter, then bases.
bool haplotypeLess(const Haplotype* a, const Haplotype* b) {
    // Two reference haplotypes compare as equal, neither before the other, which std::sort needs
    // from its ordering.
    if (a->isRef || b->isRef) return a->isRef && !b->isRef;
    // Scores are compared as whole millionths. Scores that differ by less can tie and fall through
    // to length and bases: -1.2345671 and -1.2345678 both become -1234567. Comparing integers
    // keeps the ordering transitive, which a comparison with a tolerance would not.
    const long long sa = (long long)(a->score * 1000000.0), sb = (long long)(b->score * 1000000.0);
    if (sa != sb) return sa > sb;
    if (a == b) return false;
    if (a->length != b->length) return a->length < b->length;
    return strncmp(a->bases, b->bases, a->length) < 0;
}

// Writes one line per clip: index, read name, 1-based start, the clipped bases and their qualities
// as characters offset by 33. Where the clip overlaps its mate, the qualities are changed in a
// local string only, so the reads themselves stay as they were.
void dumpReadClips(FILE* f, const std::vector<ReadClip>& clips) {
    std::string quals;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        const Read* r = c.read;
        fprintf(f, "R%d\t%s\t%u\t", int(i), r->name ? r->name : "", c.refBegin + 1);
        const char* seq = r->getSeq();
        if (seq && c.end > c.begin) fwrite(seq + c.begin, 1, size_t(c.end - c.begin), f);
        const uint8_t* q = r->getQual();
        if (q && c.end > c.begin) {
            quals.assign(size_t(c.end - c.begin), 0);
            for (int k = c.begin; k < c.end; ++k) quals[size_t(k - c.begin)] = char(q[k] + 33);
            if (c.mate && c.mate->read && c.mateLength > 0) {
                const ReadClip& m = *c.mate;
                const char* ms = m.read->getSeq();
                const uint8_t* mq = m.read->getQual();
                for (int k = 0; k < c.mateLength; ++k) {
                    const int off = c.begin + c.mateOffset + k, moff = m.begin + m.mateOffset + k;
                    if (off < c.begin || off >= c.end || moff < 0 || moff >= m.read->length || !ms || !mq) continue;
                    // Agreeing bases show a quality of at most 20, disagreeing ones show 0. A base
                    // of quality 35 that matches its mate is printed as '5' (20 + 33 = 53), one
                    // that contradicts it as '!'.
                    const int v = seq[off] == ms[moff] ? std::min<int>(q[off], 20) : 0;
                    quals[size_t(off - c.begin)] = char(v + 33);
                }
            }
            fputc('\t', f);
            fwrite(quals.data(), 1, quals.size(), f);
        }
        fputc('\n', f);
    }
}

// Frees the haplotypes the trimmer made, whatever way the region ends.
struct HaplotypeListOwner {
    std::list<Haplotype*>& list;
    ~HaplotypeListOwner() {
        for (Haplotype* h : list) delete h;
        list.clear();
    }
};

// Regions a walker may have queued on the pool before it calls the oldest: enough for idle threads to share a
// step's work, few enough that the window of reads they hold stays short.
constexpr size_t kPendingRegions = 12;

}  // namespace

// Everything one region needs between its computation and its calling. The events and hapAlleles
// hold pointers into the bases of refHap and of the haplotypes, so the job must stay alive until
// callSites is done with them. The pool task and jobs_ share it through a shared_ptr, and
// whichever lets go last frees it.
struct Haplotyper::Engine::RegionJob {
    bool inactive = false;          // an inactive span (gVCF), called with callInactive; nothing to compute
    bool discard = false;           // a region of the previous step, called for its state only
    Interval region;                // the active region part, or the inactive span
    Interval ext;                   // the region with 100 bases either side (to the reference end read)
    int level = 0;                  // debug level
    int depth = 0;                  // minimum depth over the region
    std::vector<char> ref;          // reference bases of ext
    std::unique_ptr<Haplotype> refHap;
    std::list<Read*> reads;         // reads of ext (MAPQ filtered), kept in the walker's window until called
    std::vector<ReadClip> clips;    // their clips over ext
    AssemblyResultSet set;
    std::list<Haplotype*> haplotypes;  // trimmed haplotypes, owned
    Interval variant, padded;       // trimmed variant region and its padding
    std::map<int, std::vector<SiteEvent>> events;
    std::vector<Allele> hapAlleles;
    std::vector<const Haplotype*> hapList;
    std::vector<ReadClip> scored;   // clips over the padded region, rows of matrix
    std::vector<double> matrix;     // read x haplotype log10 likelihoods
    std::vector<ReadClip> realigned;
    // Keeps the reads made by realignment alive for as long as the clips in realigned may refer to
    // them.
    std::vector<std::unique_ptr<assembler::RealignedRead>> owned;
    std::future<void> done;         // the computation on the pool

    // Copying is ruled out because the destructor deletes the haplotypes, and two copies would
    // delete the same ones twice.
    RegionJob() = default;
    RegionJob(const RegionJob&) = delete;
    RegionJob& operator=(const RegionJob&) = delete;
    ~RegionJob() {
        for (Haplotype* h : haplotypes) delete h;
    }
};

// ---- pair-HMM chunks ----

void runPairHMMChunks(thread_coop* pool, size_t reads, size_t haplotypes, int chunkSize,
                      const std::function<void(unsigned, unsigned)>& score) {
    const size_t chunks = pairHMMChunkCount(reads, haplotypes, chunkSize, pool != nullptr);
    if (chunks <= 1) {
        score(0, unsigned(reads));
        return;
    }
    // Must be the same formula as in pairHMMChunkCount. With chunkSize 1000 and 7 haplotypes a
    // chunk takes (1000 + 6) / 7 = 143 reads, so 500 reads give the ranges 0-143, 143-286, 286-429
    // and 429-500. Haplotypes cannot be zero here, since zero cells count as one chunk and
    // returned above.
    const size_t per = (size_t(chunkSize) + haplotypes - 1) / haplotypes;
    std::vector<std::future<void>> futures;
    futures.reserve(chunks);
    for (size_t first = 0; first < reads; first += per) {
        const unsigned a = unsigned(first), b = unsigned(std::min(reads, first + per));
        // The task holds score by reference but its range by value, because a and b end with the
        // loop step. The function therefore must not return before every task has finished, which
        // the waitAll below ensures before any get can throw.
        futures.push_back(pool->submit([&score, a, b] { score(a, b); }));
    }
    pool->waitAll(futures.begin(), futures.end());
    // The pool only waits; collecting each result passes a chunk's exception on to the caller.
    for (auto& f : futures) f.get();
}

size_t pairHMMChunkCount(size_t reads, size_t haplotypes, int chunkSize, bool havePool) {
    const size_t cells = reads * haplotypes;
    // The order of the tests matters: a chunkSize below 1 is caught before the cast would turn a
    // negative value into a huge one. With no reads or no haplotypes cells is 0, so the second
    // test returns 1 and the division below never sees zero haplotypes.
    if (chunkSize < 1 || size_t(chunkSize) >= cells || !havePool) return 1;
    const size_t per = (size_t(chunkSize) + haplotypes - 1) / haplotypes;
    return (reads + per - 1) / per;
}

// ---- site alleles ----

void collectSiteEvents(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                       std::map<int, std::vector<SiteEvent>>& out) {
    // Event locations and the keys of out are positions on the contig; subtracting this start
    // gives the index into the reference haplotype's bases.
    const int refLocStart = reference.location.start;
    const int refLen = int(reference.length);
    std::list<HaplotypeEvent> evs;
    for (size_t index = 0; index < haplotypes.size(); ++index) {
        const Haplotype* h = haplotypes[index];
        evs.clear();
        h->collectEvents(reference, evs);
        // These two describe the last event kept for this haplotype and start afresh for each one,
        // so events of different haplotypes are never merged.
        int prevStart = -1;
        bool prevDeletion = false;
        for (const HaplotypeEvent& ev : evs) {
            const int rs = ev.location.start - refLocStart, rl = ev.location.end - ev.location.start;
            // Event ends are exclusive, so rl is the number of reference bases. Events that reach
            // outside the reference or the haplotype, or that are empty on either side, are
            // dropped before any pointer is formed. The sum is taken in 64 bits so that it cannot
            // wrap.
            if (rs < 0 || rl < 1 || rs + rl > refLen || ev.offset < 0 || ev.length < 1 ||
                uint64_t(ev.offset) + uint64_t(ev.length) > h->length)
                continue;
            const char* rb = reference.bases + rs;
            const char* ab = h->bases + ev.offset;
            if (!allACGT(rb, rl) || !allACGT(ab, ev.length)) continue;
            const bool indel = ev.type != HaplotypeEvent::SNP;
            if (prevDeletion && ev.type == HaplotypeEvent::INSERTION) {
                // An insertion right after a deletion is anchored on the last deleted base: it belongs to the
                // deletion's record (one replacement), or the two records would overlap on one haplotype.
                SiteEvent& last = out[prevStart].back();
                // Both conditions must hold: the insertion starts at the same haplotype base as
                // the deletion, and its anchor is the last reference base the deletion covers. A
                // deletion at 100 with refLength 4 covers 100 to 103, so it takes in an insertion
                // anchored at 103 and grows its altLength to the insertion's length.
                if (last.haplotype == int(index) && last.alt == ab && prevStart + last.refLength - 1 == ev.location.start) {
                    last.altLength = std::max(last.altLength, ev.length);
                    // Only one insertion is folded into a deletion. prevStart stays at the
                    // deletion's start, because that is where the merged event is stored.
                    prevDeletion = false;
                    continue;
                }
            }
            std::vector<SiteEvent>& at = out[ev.location.start];
            // Looking at the last entry is enough: haplotypes are handled one after another and
            // append to the end, so an earlier event of this haplotype at this start can only be
            // there. The first event's pointers are kept and only the lengths grow. A one-base
            // substitution and an insertion of three bases in total at one start become 1
            // reference base against 3.
            if (prevStart == ev.location.start && !at.empty() && at.back().haplotype == int(index)) {
                SiteEvent& last = at.back();
                last.refLength = std::max(last.refLength, rl);
                last.altLength = std::max(last.altLength, ev.length);
                last.indel = last.indel || indel;
            } else {
                at.push_back({int(index), rb, rl, ab, ev.length, indel});
            }
            prevStart = ev.location.start;
            prevDeletion = ev.type == HaplotypeEvent::DELETION;
        }
    }
}

// Brings the events to one common reference length R, so that equal alleles have equal bases and
// can be merged by comparison. R is found in a first pass because the padding of every event
// depends on it.
int buildSiteAlleles(const std::vector<SiteEvent>& events, int haplotypes, std::vector<char>& buffer,
                     std::vector<Allele>& alts, std::vector<std::vector<int>>& haplotypesOf, std::vector<int>& pads,
                     bool& allSnp) {
    int R = 0;
    allSnp = true;
    size_t need = 0;
    for (const SiteEvent& ev : events) {
        R = std::max(R, ev.refLength);
        if (ev.refLength != 1 || ev.altLength != 1) allSnp = false;
    }
    // An upper bound on what the padded copies take: none needs more than its own bases plus R.
    // The buffer is sized once, before any allele points into it, because growing it later would
    // leave those pointers dangling.
    for (const SiteEvent& ev : events) need += size_t(ev.altLength + R);
    if (buffer.size() < need) buffer.resize(need);
    char* buf = buffer.data();
    size_t used = 0;
    alts.clear();
    haplotypesOf.assign(1, std::vector<int>());
    pads.clear();
    std::vector<char> carries(size_t(std::max(haplotypes, 0)), 0);
    for (const SiteEvent& ev : events) {
        const char* bases = ev.alt;
        int len = ev.altLength, pad = 0;
        // Where one haplotype deletes CG from ACG and another has T for A, R is 3. The deletion
        // becomes "A" with pad 0, and the substitution becomes "TCG" with pad 2, so both describe
        // the same three reference bases. An event that is no indel and already spans R points
        // straight at the haplotype's bases.
        if (ev.refLength < R || ev.indel) {
            char* b = buf + used;
            // The haplotype's own base: the reference base before a plain indel, the substituted one when a
            // substitution and an indel of one haplotype start together.
            b[0] = ev.alt[0];
            if (ev.altLength > 1) memcpy(b + 1, ev.alt + 1, size_t(ev.altLength - 1));
            pad = R - ev.refLength;
            if (pad > 0) memcpy(b + ev.altLength, ev.ref + ev.refLength, size_t(pad));
            len = ev.altLength + pad;
            used += size_t(len);
            bases = b;
        }
        // The comparison runs on the padded bases, so haplotypes whose events spell the same
        // sequence share one allele. The lists stay in step: alts[k] goes with pads[k] and with
        // haplotypesOf[k + 1], as slot 0 belongs to the reference.
        size_t k = 0;
        for (; k < alts.size(); ++k)
            if (alts[k].length == len && memcmp(alts[k].bases, bases, size_t(len)) == 0) break;
        if (k == alts.size()) {
            Allele a;
            a.bases = bases;
            a.length = len;
            alts.push_back(a);
            haplotypesOf.push_back({ev.haplotype});
            pads.push_back(pad);
        } else {
            haplotypesOf[k + 1].push_back(ev.haplotype);
        }
        if (ev.haplotype >= 0 && ev.haplotype < haplotypes) carries[size_t(ev.haplotype)] = 1;
    }
    // A haplotype with no event at this start counts for the reference allele, even if it differs
    // from the reference elsewhere.
    for (int h = 0; h < haplotypes; ++h)
        if (!carries[size_t(h)]) haplotypesOf[0].push_back(h);
    return R;
}

std::vector<int> keptAlleles(const std::vector<double>& scores, int maxAlt) {
    // The first score is the reference's, so there is one alternative fewer than there are scores.
    const int n = int(scores.size()) - 1;
    std::vector<int> keep{0};
    // A limit of zero or less means no limit.
    if (maxAlt <= 0 || maxAlt >= n) {
        for (int k = 1; k <= n; ++k) keep.push_back(k);
        return keep;
    }
    std::vector<double> sorted(scores);
    std::sort(sorted.begin(), sorted.end());
    // The sorted list also holds the reference's score, so its top maxAlt + 1 places are the ones
    // that count. For scores {0, -5, -1, -3} and maxAlt 2 the sorted list is {-5, -3, -1, 0} and
    // the threshold is sorted[1] = -3, which keeps {0, 2, 3}.
    const double threshold = sorted[size_t(n - maxAlt)];
    int equalSlots = 0;
    // Counts how many of the top places equal the threshold, so that of several tied alternatives
    // only that many get in, lower index first.
    for (int i = n - maxAlt; i <= n; ++i)
        if (sorted[size_t(i)] == threshold) ++equalSlots;
    for (int k = 1; k <= n; ++k) {
        if (scores[size_t(k)] > threshold) {
            keep.push_back(k);
        } else if (scores[size_t(k)] == threshold && equalSlots > 0) {
            keep.push_back(k);
            --equalSlots;
        }
    }
    // The reference's own score can take one of the equal places, which would let in one
    // alternative too many; the cut holds the result to the reference plus maxAlt.
    keep.resize(std::min<size_t>(keep.size(), size_t(maxAlt) + 1));
    return keep;
}

// ---- region pipeline ----

bool Haplotyper::Engine::fetchRegion(const Interval& ext, std::list<Read*>& out) {
    static TimerStats* tFetchRef = getTimer("fetch_ref");
    static TimerStats* tFetchRegion = getTimer("fetch_region");
    int got;
    {
        ScopedTimer timer(tFetchRef);
        // Sized for the full request; it is cut below to what the reference delivers, which may be
        // less. A negative result is an error and throws, while zero leaves an empty window and
        // tells the caller that there is nothing to work on.
        refBuf_.resize(ext.end - ext.start);
        got = context_->reference->fetch(ext.contig, ext.start, ext.end, refBuf_.data());
        if (got < 0)
            throw InputError(hcAlgo->name() + ": cannot read reference bases of " + ext.contig + ":" +
                             std::to_string(ext.start + 1) + "-" + std::to_string(ext.end));
    }
    if (got <= 0) {
        refBuf_.clear();
        refStart_ = refEnd_ = ext.start;
        return false;
    }
    refBuf_.resize(size_t(got));
    refStart_ = ext.start;
    refEnd_ = ext.start + Locus(got);
    ScopedTimer timer(tFetchRegion);
    fetched_.clear();
    // Reads are fetched for the window that was really read, not the one asked for, so refStart_
    // and refEnd_ must be set first.
    if (context_->reads) context_->reads->fetch(refStart_, refEnd_, kFilterUsualSkip, fetched_);

    for (Read* r : fetched_)
        if (r->mapq >= min_map_qual) out.push_back(r);
    return true;
}

// Prepares one region on the calling thread and then either queues its computation or runs it and
// calls the region at once. Everything the computation needs is copied or moved into the job
// first, because the next region reuses refBuf_ and the depth data.
void Haplotyper::Engine::processRegion(const Interval& region, bool discard) {
    static TimerStats* tClip = getTimer("clip_region");
    const Locus s = region.start, e = region.end;

    Interval ext;
    ext.contig = region.contig;
    // Positions are unsigned, so the start is tested before 100 is taken off: 250 becomes 150,
    // while 60 becomes 0 and does not wrap round. The end is summed in 64 bits and held to the
    // contig's length.
    ext.start = s > 100 ? s - 100 : 0;
    const uint64_t contigLength = context_->contig ? context_->contig->length : uint64_t(e) + 100;
    ext.end = Locus(std::min<uint64_t>(contigLength, uint64_t(e) + 100));
    auto job = std::make_shared<RegionJob>();
    RegionJob& j = *job;
    j.discard = discard;
    if (!fetchRegion(ext, j.reads)) return;  // nothing of the reference could be read: no reads, no haplotypes
    ext.end = refEnd_;

    {
        ScopedTimer timer(tClip);
        buildReadClips(ext.start, ext.end, uint8_t(min_base_qual), j.reads, j.clips, trim_soft_clip != 0);
        removeMateOverlaps(j.clips);
    }
    const int level = isDebugLocation(ext);
    std::unique_lock<std::mutex> debugLock(haplotyperDebugLock(), std::defer_lock);
    if (level > 0) {
        debugLock.lock();
        fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", region.contig, s + 1, e, ext.contig, ext.start + 1, ext.end);
        if (level & 2) dumpReadClips(stderr, j.clips);
    }
    // The minimum depth is read before trimDepth is given the region's end, and assembleRegion
    // later uses it to pick an assembler.
    j.depth = minimumDepth(s, e);
    trimDepth(e);
    j.region = region;
    j.ext = ext;
    j.level = level;
    // A copy, as refBuf_ holds only the latest fetch while this region may be called much later.
    // The reference haplotype below is built on the copy.
    j.ref = refBuf_;
    j.refHap = std::make_unique<Haplotype>(j.ref.data(), j.ref.size(), true);
    Haplotype& ref = *j.refHap;
    ref.location.contigIndex = context_->reads ? 0 : -1;
    ref.location.contigName = ext.contig;
    ref.location.start = int(ext.start);
    ref.location.end = int(ext.end);
    if (!j.ref.empty()) ref.cigar.add(int(j.ref.size()), CigarOperator::M);
    if (pipeline_) {
        // Bases are decoded here, before other threads read them.
        for (Read* r : j.reads) r->getSeq();
        // The task captures the shared pointer by value, so the job outlives its removal from
        // jobs_. It also uses this, which is why the engine's destructor waits for tasks still
        // running.
        j.done = context_->pool->submit([this, job] { computeRegion(*job); });
        jobs_.push_back(std::move(job));
        finishRegions(kPendingRegions);
        return;
    }
    computeRegion(j);
    callRegion(j);
}

// The half that may run on a pool thread. It writes its results only into the job and reads the
// engine's settings, leaving output and the walker's buffers to callRegion. With no haplotypes
// left after trimming it stops early, and callRegion takes the empty list to mean that nothing
// varies.
void Haplotyper::Engine::computeRegion(RegionJob& j) {
    static TimerStats* tAssemble = getTimer("assemble_region");
    static TimerStats* tTrim = getTimer("trim_region");
    static TimerStats* tCalc = getTimer("calc_region");
    try {
        {
            ScopedTimer timer(tAssemble);
            assembleRegion(j.ext, *j.refHap, j.clips, j.set, j.depth);
        }
        {
            ScopedTimer timer(tTrim);
            trimRegion(j.region, j.set, j.variant, j.padded, j.haplotypes);
        }
        if (j.haplotypes.empty()) return;
        if (j.level > 0) fprintf(stderr, "#%s:%u-%u\n", j.variant.contig, j.variant.start + 1, j.variant.end);
        ScopedTimer timer(tCalc);
        scoreRegion(j);
    } catch (const AssemblyError& err) {
        // Thrown inside a pool task, this is stored in the job's future and comes out again in
        // finishRegions, on the thread that calls the regions.
        throw std::runtime_error(err.what());
    }
}

// Calls the span at once when nothing is waiting. Otherwise the span is queued behind the regions
// before it, because its reference blocks must not be written ahead of their records. Such a job
// has no future, so finishRegions calls it as soon as it reaches the front.
void Haplotyper::Engine::inactiveInTurn(const Interval& span) {
    if (!pipeline_ || jobs_.empty()) return callInactive(span);
    auto job = std::make_shared<RegionJob>();
    job->inactive = true;
    job->region = span;
    job->ext = span;
    job->ext.start = span.start > 100 ? span.start - 100 : 0;  // callInactive's reads start there
    jobs_.push_back(std::move(job));
}

// Second half of a region, run on the engine's own thread in queue order. An inactive span is
// passed on to callInactive, a discarded region goes through callSites without being written, and
// any other region is written.
void Haplotyper::Engine::callRegion(RegionJob& j) {
    static TimerStats* tFetchDb = getTimer("fetch_db");
    if (j.inactive) return callInactive(j.region);
    if (j.discard) {
        // Nothing is written or held back; what is left is the block state after its records.
        const bool held = firstHeld;
        firstHeld = true;
        discard_ = true;
        // The destructor puts both flags back on every way out, including an exception from
        // callSites, so the next region is not silently discarded too.
        struct Restore {
            Engine* e;
            bool held;
            ~Restore() {
                e->discard_ = false;
                e->firstHeld = held;
            }
        } restore{this, held};
        if (j.haplotypes.empty()) return;
        callSites(j);
        return;
    }
    enterOwned(j.region.start);
    // Regions fetched after this one was queued have overwritten refBuf_, so the job's copy goes
    // back together with its bounds. refConfidence and emitRefConfidence index the buffer through
    // refStart_, so all three must change together.
    if (pipeline_ && emitMode == EMIT_GVCF) {
        // The reference confidence reads the region's reference where the walker keeps it.
        refBuf_ = j.ref;
        refStart_ = j.ext.start;
        refEnd_ = j.ext.end;
    }
    if (j.haplotypes.empty()) {
        // Nothing varies: in gVCF mode the whole region becomes reference blocks.
        if (emitMode == EMIT_GVCF) {
            static TimerStats* tInactive = getTimer("calc_inactive");
            ScopedTimer timer(tInactive);
            refConf_.reset(j.region.start, j.region.end - j.region.start);
            refConfidence(j.region.start, j.region.end, j.ext.end, j.clips);
            emitRefConfidence(j.region.start, j.region.end);
        }
        return;
    }
    if (dbsnpReader) {
        ScopedTimer timer(tFetchDb);
        dbsnpRecords.clear();
        dbsnpReader->advance(j.variant.start, j.variant.end);
        dbsnpReader->query(j.variant.start, j.variant.end, dbsnpRecords);
    }
    callSites(j);  // timed as "call_region"
}

// Calls finished regions from the front and stops at the first one still being computed, unless
// more than keep are queued; then it waits for that one. With keep 12 and a running front, 13
// queued regions cause a wait and 12 do not. With keep 0 the queue is emptied completely.
void Haplotyper::Engine::finishRegions(size_t keep) {
    while (!jobs_.empty()) {
        RegionJob& j = *jobs_.front();
        if (j.done.valid() && j.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (jobs_.size() <= keep) break;
            // The pool runs other queued tasks during this wait, so the calling thread does useful
            // work as well. One future is passed as a range of length one.
            context_->pool->waitAll(&j.done, &j.done + 1);
        }
        // The job leaves the queue before it is called but stays alive through held, as callRegion
        // works on its haplotypes and clips throughout.
        std::shared_ptr<RegionJob> held = std::move(jobs_.front());
        jobs_.pop_front();
        if (held->done.valid()) held->done.get();  // the computation's exception, if any, goes on from here
        callRegion(*held);
    }
}

// Tells from which position the walker's reads must be kept if it wants to move on to p. With the
// window starting at 5000, p at 9000 and the oldest queued region reaching back to 7400, the
// answer is 7400, and reads from there on stay until that region has been called.
Locus Haplotyper::Engine::keptFrom(Locus p) {
    if (jobs_.empty()) return p;
    // A window start moved back empties the walker's window: the regions holding its reads are called first.
    const Locus windowStart = context_->reads ? context_->reads->windowStart() : 0;
    if (p < windowStart) {
        finishRegions(0);
        return p;
    }
    // Otherwise the window keeps the reads of the oldest region, which all end after the current window start.
    return std::max(windowStart, std::min(p, jobs_.front()->ext.start));
}

Haplotyper::Engine::~Engine() {
    // A run that fails while regions are being computed ends the process; otherwise none is left here.
    for (const std::shared_ptr<RegionJob>& j : jobs_)
        if (j->done.valid()) j->done.wait();
}

// Runs one or both assemblers on the region and gathers their haplotypes in out. Mode 1 chooses by
// depth: the feature assembler from resample_depth upwards, the read threading one below it. Mode
// 3 runs both, the feature assembler first, into the same set. An unknown mode runs neither.
void Haplotyper::Engine::assembleRegion(const Interval& ext, const Haplotype& ref, const std::vector<ReadClip>& clips,
                                        AssemblyResultSet& out, int depth) {
    static TimerStats* tFg = getTimer("fg_assemble");
    const int level = isDebugLocation(ext);
    if (level & 4) {
        fprintf(stderr, "extened active region %s:%u-%u\n", ext.contig, ext.start + 1, ext.end);
        fputs("refHaplotype : ", stderr);
        Haplotype::print(stderr, ref, ref);
        fputc('\n', stderr);
    }
    bool doFeature = false, doHC = false;
    switch (assemble_mode) {
        case 0: doHC = true; break;
        case 1:
            doFeature = depth >= resample_depth;
            doHC = !doFeature;
            break;
        case 2: doFeature = true; break;
        case 3: doFeature = doHC = true; break;
        default: break;
    }
    const bool logInfo = (level & 4) && gRegionLogger.level() >= 2;
    if (logInfo)
        gRegionLogger.log(2, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", ext.contig, int(ext.start),
                          int(ext.end), (unsigned long)clips.size(), doFeature ? 't' : 'f', doHC ? 't' : 'f');
    if (doFeature) {
        FeatureGraphAssembler fga(&fg, level);
        ScopedTimer timer(tFg);
        fga.assemble(ref, clips, out);
        if (logInfo)
            gRegionLogger.log(2, "after fg assembler, got %d haplotypes on %s:%d-%d", int(out.haplotypes.size()),
                              ext.contig, int(ext.start), int(ext.end));
    }
    if (doHC) {
        ReadThreadingAssembler rta;
        rta.batchAlignThreshold = 16;
        rta.debug = false;
        rta.debugFlags = level;
        rta.maxPaths = 128;
        rta.recoverDanglingEnds = true;
        rta.minDanglingLength = 4;
        rta.minBaseQuality = 10;
        rta.pruneFactor = prune_factor;
        rta.kmerSizes = &kmer_sizes;
        rta.keepKmerSizes = false;
        rta.sampleCapacity = 1;
        rta.trimToReferencePaths = true;
        rta.rawGraphOnly = false;
        rta.allowRepeatsInRef = false;
        // Owns the sequences made from the reads. The assembler gets only a plain pointer to them,
        // so they must live until assemble returns, and they are released right after it.
        std::unique_ptr<GRAPH::PendingSequenceSet> pending(
            rta.addReads(clips, ref, std::list<Haplotype*>(), (level & 4) ? stderr : nullptr));
        rta.assemble(pending.get(), ref, out);
        pending.reset();
        if (logInfo)
            gRegionLogger.log(2, "after hc assembler, got %d haplotypes on %s:%d-%d", int(out.haplotypes.size()),
                              ext.contig, int(ext.start), int(ext.end));
    }
    if (level & 4) {
        fprintf(stderr, "haplotype after assembleReads:%lu\n", (unsigned long)out.haplotypes.size());
        std::vector<const Haplotype*> sorted(out.haplotypes.begin(), out.haplotypes.end());
        std::sort(sorted.begin(), sorted.end(), haplotypeLess);
        for (size_t i = 0; i < sorted.size(); ++i) {
            fprintf(stderr, "%d : ", int(i));
            Haplotype::print(stderr, *sorted[i], ref);
            fputc('\n', stderr);
        }
    }
}

// Cuts the assembled haplotypes down to the part that varies and returns that part together with
// its padded surroundings. The trimmed haplotypes in the list belong to the caller; RegionJob
// deletes them.
void Haplotyper::Engine::trimRegion(const Interval& region, AssemblyResultSet& set, Interval& variantRegion,
                                    Interval& paddedRegion, std::list<Haplotype*>& haplotypes) {
    GenomeLoc r;
    r.contigIndex = 0;
    r.contigName = region.contig;
    r.start = int(region.start);
    r.end = int(region.end);
    GenomeLoc v, p;
    variantRegion.contig = paddedRegion.contig = region.contig;
    variantRegion.start = variantRegion.end = paddedRegion.start = paddedRegion.end = 0;
    // Without a reference haplotype there is nothing to trim against. The list stays empty and
    // both intervals stay 0-0, which the callers treat as a region without variation.
    if (!set.referenceHaplotype) return;
    FILE* dbg = (isDebugLocation(region) & 4) ? stderr : nullptr;
    Trimmer::trim(r, 100, *set.referenceHaplotype, set.haplotypes, v, p, haplotypes, emitMode == EMIT_GVCF, dbg);
    variantRegion.start = Locus(v.start);
    variantRegion.end = Locus(v.end);
    paddedRegion.start = Locus(p.start);
    paddedRegion.end = Locus(p.end);
}

// ---- region calling ----

void Haplotyper::Engine::scorePairHMM(const std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes,
                                      double* matrix, const Interval& variantRegion, int debug) {
    const size_t nR = clips.size(), nH = haplotypes.size();
    if (debug & 8)
        fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", variantRegion.contig, variantRegion.start + 1, variantRegion.end,
                (unsigned long)nR, (unsigned long)nH);
    const int dbgIndex = (debug & 8) ? -1 : 0;
    const PairHMM* hmm = pairHMM_;
    // Counted here for the debug line alone; runPairHMMChunks works out the same number itself
    // from the same arguments.
    size_t chunks = pairHMMChunkCount(nR, nH, phmm_chunk_size, context_->pool != nullptr);
    if (chunks > 1 && (debug & 8))
        fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", variantRegion.contig,
                variantRegion.start + 1, variantRegion.end, (unsigned long)nR, (unsigned long)nH,
                (unsigned long)chunks);
    runPairHMMChunks(
        context_->pool, nR, nH, phmm_chunk_size,
        [&](unsigned first, unsigned last) { hmm->computeLikelihoods(clips, haplotypes, matrix, first, last, dbgIndex); });
}

// Fills the job with all that callSites needs: the events by position, the likelihood matrix and
// the realigned reads. One index order holds throughout: haplotype h is the same in hapList,
// hapAlleles, the events and the matrix columns, and clip c is the same in scored, realigned and
// the matrix rows. Reordering one of them alone would silently mix up the results.
void Haplotyper::Engine::scoreRegion(RegionJob& j) {
    static TimerStats* tBuild = getTimer("build_variants");
    static TimerStats* tClip = getTimer("clip_region");
    static TimerStats* tPhmm = getTimer("pairhmm");
    static TimerStats* tRealign = getTimer("realign");
    const Haplotype& reference = *j.refHap;
    const Interval& variant = j.variant;
    const Interval& padded = j.padded;
    const std::list<Read*>& reads = j.reads;
    auto& events = j.events;
    auto& hapAlleles = j.hapAlleles;
    auto& hapList = j.hapList;
    auto& clips = j.scored;
    auto& matrix = j.matrix;
    auto& realigned = j.realigned;
    auto& owned = j.owned;

    // 1. Events of every haplotype, by reference start.
    hapList.assign(j.haplotypes.begin(), j.haplotypes.end());
    {
        ScopedTimer timer(tBuild);
        collectSiteEvents(reference, hapList, events);
        for (const Haplotype* h : hapList) {
            Allele a;
            a.bases = h->bases;
            a.length = int(h->length);
            a.flag = h->isRef ? 1 : 0;
            hapAlleles.push_back(a);
        }
    }

    // 2. Clips over the padded region.
    {
        ScopedTimer timer(tClip);
        // The clips are made anew because the padded region differs from ext, over which the
        // region's first clips were cut.
        buildReadClips(padded.start, padded.end, uint8_t(min_base_qual), reads, clips, trim_soft_clip != 0);
        removeMateOverlaps(clips);
    }
    const int debug = isDebugLocation(variant);
    const size_t nR = clips.size(), nH = hapAlleles.size();

    // 3. Read likelihoods against every haplotype.
    matrix.assign(nR * nH, 0.0);
    {
        ScopedTimer timer(tPhmm);
        for (size_t c = 0; c < nR; ++c) {
            const ReadClip& clip = clips[c];
            // Bases are decoded here (when not already), before other threads read them.
            clip.read->getSeq();
            if (clip.mate && clip.mate->read) clip.mate->read->getSeq();
            // Reads with fewer than 10 clipped bases, low mapping quality or a mate on another
            // contig are marked before scoring. callSites and the listing below skip every row
            // marked this way.
            if (clip.end - clip.begin < 10 || clip.read->mapq < min_map_qual || (clip.read->extFlags & kExtMateOtherContig))
                if (nH > 0) matrix[c * nH] = kNaN;
        }
        // The matrix is laid out read by read, nH values per row, so the likelihood of clip c
        // against haplotype h is matrix[c * nH + h].
        if (nH > 0 && nR > 0) scorePairHMM(clips, hapAlleles, matrix.data(), variant, debug);
    }

    // 4. Realign every scored read to its best haplotype (the first of the largest) and through it onto the
    // reference.
    realigned = clips;
    {
        ScopedTimer timer(tRealign);
        assembler::RealignSettings settings;
        settings.checkLengths = (debug & 16) != 0;
        assembler::realignToBestHaplotypes(reference, hapList, matrix.data(), settings, realigned, owned);
    }

    // 5. Listings of haplotypes and read likelihoods.
    if (debug & 16) {
        for (const Haplotype* h : hapList) {
            fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->location.start + 1,
                    (unsigned long)h->length, cigarToString(h->cigar).c_str());
            fwrite(h->bases, 1, h->length, stderr);
            fputc('\n', stderr);
        }
        for (size_t c = 0; c < nR; ++c) {
            const double* row = matrix.data() + c * nH;
            if (nH == 0 || std::isnan(row[0])) continue;
            const Read* r = realigned[c].read;
            fprintf(stderr, "%s\t%u\t%d\t%s", r->name ? r->name : "", r->start + 1, r->length, r->cigarString().c_str());
            for (size_t h = 0; h < nH; ++h) fprintf(stderr, "\t%f", row[h]);
            fputc('\n', stderr);
        }
    }

}

// Goes through the region's event positions in order and, for each, builds the alleles, derives
// read and genotype likelihoods, decides whether to write a record, and writes it. In gVCF mode
// the stretches between records are filled with reference blocks, and emitPos marks where the next
// block begins.
void Haplotyper::Engine::callSites(RegionJob& j) {
    static TimerStats* tCall = getTimer("call_region");
    const Haplotype& reference = *j.refHap;
    const Interval& variant = j.variant;
    const Interval& padded = j.padded;
    const std::list<Read*>& reads = j.reads;
    std::vector<ReadClip>& regionClips = j.clips;
    const auto& events = j.events;
    const std::vector<Allele>& hapAlleles = j.hapAlleles;
    std::vector<ReadClip>& clips = j.scored;
    const std::vector<double>& matrix = j.matrix;
    std::vector<ReadClip>& realigned = j.realigned;
    const int refLocStart = reference.location.start;
    const size_t nR = clips.size(), nH = hapAlleles.size();
    const Locus regionStart = j.region.start, regionEnd = j.region.end;

    // 6. Sites.
    ScopedTimer callTimer(tCall);
    static TimerStats* tInactive = getTimer("calc_inactive");
    const bool gvcf = emitMode == EMIT_GVCF;
    const uint64_t contigLength = context_->contig ? context_->contig->length : uint64_t(j.ext.end);
    // Clips of [a, b) for the reference confidence around the called sites.
    auto clipsOver = [&](int64_t a, uint64_t b, std::vector<ReadClip>& out) {
        buildReadClips(Locus(std::max<int64_t>(a, 0)), Locus(std::min(b, contigLength)), uint8_t(min_base_qual), reads,
                       out, trim_soft_clip != 0);
        removeMateOverlaps(out);
        return Locus(std::min(b, contigLength));
    };
    std::unique_ptr<Phaser> phaser;
    if (phasing) {
        phasingActive_ = true;
        phaser = std::make_unique<BuggyPhaser>(hapAlleles, pending_);
    }
    Locus emitPos = regionStart;
    bool refConfDone = false;
    std::vector<Allele> siteAlts;
    std::vector<std::vector<int>> siteHaps;
    std::vector<int> sitePads;
    std::vector<double> readLik, scores;
    // The map is sorted by position, so sites come in ascending order, as writing the records and
    // the blocks between them requires.
    for (auto& [p, evs] : events) {
        // Haplotypes reach into the padding around the variant region; events that start there are
        // not called.
        if (p < int(variant.start) || p >= int(variant.end)) continue;
        bool allSnp = true;
        const int R = buildSiteAlleles(evs, int(nH), alleleBuffer_, siteAlts, siteHaps, sitePads, allSnp);
        if (gvcf) {
            // Added after the merging of equal alleles and always last, since the likelihood loop
            // recognises it by k == n.
            siteAlts.push_back(nonRefAllele);  // carried by no haplotype
            siteHaps.emplace_back();
            sitePads.push_back(0);
        }
        int n = int(siteAlts.size());

        // Per-read allele likelihoods.
        int width = n + 1;
        readLik.assign(nR * size_t(width), kNaN);
        scores.assign(size_t(width), 0.0);
        for (size_t c = 0; c < nR; ++c) {
            const double* row = matrix.data() + c * nH;
            if (std::isnan(row[0])) continue;
            const ReadClip& rc = realigned[c];
            const int64_t rb = rc.refBegin, re = rc.refEnd, b = rc.begin, e = rc.end, L = rc.read->length;
            // Keeps reads within two bases of the site, counting their clipped ends as if aligned.
            // A read with refBegin 1005 and 3 bases clipped in front would start at 1002, which is
            // below 1000 + 1 + 2 for a one-base site at 1000, so it stays. Reads that fail keep
            // their NaN row and play no part in the genotypes.
            if (!(rb < p + R + 2 + b && p < re + (L - e) + 2)) continue;
            double* out = readLik.data() + c * size_t(width);
            for (int k = 0; k <= n; ++k) {
                double v = kMinusInf;
                if (gvcf && k == n) {
                    // <NON_REF>: the read's second-best value among the other alleles.
                    double first = kMinusInf;
                    for (int j = 0; j < n; ++j) {
                        if (out[j] > first) {
                            v = first;
                            first = out[j];
                        } else if (out[j] > v) {
                            v = out[j];
                        }
                    }
                    out[k] = v;
                    break;
                }
                // An allele is as likely as the best haplotype that carries it. With no such
                // haplotype the value stays minus infinity, which is not NaN, so the read still
                // counts.
                for (int h : siteHaps[size_t(k)]) v = std::max(v, row[h]);
                out[k] = v;
                if (k > 0) scores[size_t(k)] += v;
            }
        }

        // At most max_alt_alleles alternatives, by score.
        if (max_alt_alleles > 0 && max_alt_alleles < n) {
            const std::vector<int> keep = keptAlleles(scores, max_alt_alleles);
            const int nw = int(keep.size());
            std::vector<Allele> alts2;
            std::vector<std::vector<int>> haps2;
            std::vector<int> pads2;
            // Entry 0 is the reference, which has a haplotype list but no entry among the
            // alternatives or pads; this explains the shift by one.
            for (int k : keep) {
                haps2.push_back(siteHaps[size_t(k)]);
                if (k > 0) {
                    alts2.push_back(siteAlts[size_t(k - 1)]);
                    pads2.push_back(sitePads[size_t(k - 1)]);
                }
            }
            // The table is narrowed in place. This works because keep is ascending and nw is
            // smaller than width, so a value is never written past the place it is read from, and
            // no value still needed is overwritten. Going through the rows backwards would break
            // it.
            for (size_t c = 0; c < nR; ++c) {
                const double* src = readLik.data() + c * size_t(width);
                double* dst = readLik.data() + c * size_t(nw);
                for (int j = 0; j < nw; ++j) dst[j] = src[keep[size_t(j)]];
            }
            readLik.resize(nR * size_t(nw));
            siteAlts.swap(alts2);
            siteHaps.swap(haps2);
            sitePads.swap(pads2);
            n = int(siteAlts.size());
            // Everything after this point indexes readLik by width, so it must follow the new n at
            // once.
            width = n + 1;
        }

        // Genotype likelihoods per sample.
        const int P = ploidy;
        const int nGeno = genotypeCount(n + 1, P);
        for (int s = 0; s < nSamples_; ++s) {
            sampleLikelihoods_[size_t(s)].gl.assign(size_t(nGeno), 0.0);
            sampleLikelihoods_[size_t(s)].ploidy = P;
        }
        const double log10P = std::log10(double(P));
        GenotypeIndex gi;
        for (size_t c = 0; c < nR; ++c) {
            const double* L = readLik.data() + c * size_t(width);
            if (std::isnan(L[0])) continue;
            const Read* r = realigned[c].read;
            const int s = r->rg ? r->rg->sampleIndex : -1;
            // Reads without a read group, or whose sample index is out of range, add nothing to
            // any sample.
            if (s < 0 || s >= nSamples_) continue;
            double* gl = sampleLikelihoods_[size_t(s)].gl.data();
            // Genotypes run 0/0, 0/1, 1/1, 0/2 and so on. Each read adds log10 of the mean
            // likelihood of the two alleles: values -1 and -3 give log10(0.1 + 0.001) - log10(2),
            // about -1.30. For equal alleles this comes back to the allele's own value.
            if (P == 2) {
                int idx = 0;
                for (int j = 0; j <= n; ++j)
                    for (int i = 0; i <= j; ++i) gl[idx++] += jacobianLog10Sum(L[i], L[j]) - log10P;
            } else {
                // The same mean for any other ploidy, each allele weighted by its copies: with
                // ploidy 3 and counts {2, 1} the sum is 2 * 10^L[0] + 10^L[1], divided by 3. idx
                // must advance exactly once per genotype, in step with gi.
                gi.reset(n, P);
                int idx = 0;
                do {
                    double sum = 0;
                    for (int a = 0; a <= n; ++a)
                        if (gi.counts[size_t(a)] > 0) sum += gi.counts[size_t(a)] * std::pow(10.0, L[a]);
                    gl[idx++] += std::log10(sum) - log10P;
                } while (gi.next() && idx < nGeno);
            }
        }
        for (int s = 0; s < nSamples_; ++s) {
            std::vector<double>& gl = sampleLikelihoods_[size_t(s)].gl;
            double mx = kMinusInf;
            for (double v : gl) mx = std::max(mx, v);
            // If no genotype has a finite likelihood, all are set equal, so the sample favours
            // none of them.
            if (!std::isfinite(mx)) {
                std::fill(gl.begin(), gl.end(), 0.0);
                continue;
            }
            for (double& v : gl) {
                // Scales the best genotype to 0 and rounds the rest to tenths, that is, to whole
                // Phred units: a difference of -1.234 becomes round(12.34) * -0.1 = -1.2.
                // Impossible genotypes end up at -1e9, so later arithmetic stays finite.
                double d = std::round((v - mx) * -10.0) * -0.1;
                v = std::isfinite(d) ? d : -1e9;
            }
        }

        double qual = 0;
        const int result = calcAlleleCount(siteAlts, sampleLikelihoods_, qual, emitMode, allSnp, callConf, emitConf);
        // A site that is not called leaves emitPos alone, so in gVCF mode a later reference block
        // covers its position.
        if (result == 0) continue;

        if (gvcf) {
            if (!refConfDone) {
                // The region's reference confidence, once, at its first written site: before the
                // variant region, inside it and after it, each from clips of its own window.
                ScopedTimer timer(tInactive);
                refConfDone = true;
                refConf_.reset(regionStart, regionEnd - regionStart);
                std::vector<ReadClip> around;
                Locus bound = clipsOver(int64_t(regionStart) - 100, uint64_t(variant.start) + 100, around);
                refConfidence(regionStart, variant.start, bound, around);
                refConfidence(variant.start, variant.end, padded.end, clips);
                bound = clipsOver(int64_t(variant.end) - 100, uint64_t(regionEnd) + 100, around);
                refConfidence(variant.end, regionEnd, bound, around);
            }
            // Fills the gap between the last record and this site. Nothing is written when the
            // previous record's reference bases already reach p.
            if (emitPos < Locus(p)) emitRefConfidence(emitPos, Locus(p));
        }

        // Reads stay informative for the annotations only when they reach the site itself.
        for (size_t c = 0; c < nR; ++c) {
            double* L = readLik.data() + c * size_t(width);
            if (std::isnan(L[0])) continue;
            const ReadClip& rc = realigned[c];
            const int64_t rb = rc.refBegin, re = rc.refEnd, b = rc.begin, e = rc.end, Ln = rc.read->length;
            // Stricter than the test further up by the two extra bases on either side. The
            // genotype likelihoods are complete by now, so marking a row here affects only what
            // emitVariant reads from readLik.
            if (!(rb < p + R + b && p < re + (Ln - e))) L[0] = kNaN;
        }

        // Trim the reference bases every alternative carries at its end.
        auto isNonRef = [](const Allele& a) { return a.bases == nonRefAllele.bases; };
        // Starts at R - 1 so that at least one reference base is left. Trimming matters when the
        // longest deletion has been dropped by the allele limit: next to ACGT to A, the
        // substitution A to T was padded to "TCGT" with pad 3. Once the deletion is gone, m is 3
        // and the record shrinks back to A against T.
        int m = R - 1;
        for (int k = 0; k < n; ++k) {
            if (isNonRef(siteAlts[size_t(k)]) || (result > 0 && siteAlts[size_t(k)].length == 0)) continue;
            m = std::min(m, sitePads[size_t(k)]);
        }
        // Only the length is reduced; the padded bases in the buffer stay as they are.
        for (int k = 0; k < n; ++k)
            if (siteAlts[size_t(k)].length > 0 && !isNonRef(siteAlts[size_t(k)])) siteAlts[size_t(k)].length -= m;
        Allele refAllele;
        refAllele.bases = reference.bases + (p - refLocStart);
        refAllele.length = R - m;
        refAllele.flag = 1;
        // The realigned clips and the rows of readLik go together by index, so neither may be
        // filtered on its own before this call.
        emitVariant(p, refAllele, siteAlts, sampleLikelihoods_, nullptr, qual, &realigned, readLik.data());
        emitPos = Locus(p) + Locus(refAllele.length);
        if (phaser) phaser->phaseSite(siteAlts, siteHaps);
    }

    // 7. Phase groups, the records held back, and the reference blocks after the last site.
    if (phaser) {
        phaser->finish(header->samples.empty() ? "" : header->samples[0].c_str());
        phaser.reset();
    }
    if (phasingActive_) {
        phasingActive_ = false;
        // The phaser was given pending_ to work on, so the held records go out only after finish,
        // in the order they were made.
        for (VariantContext& rec : pending_) output(rec);
        pending_.clear();
    }
    if (gvcf) {
        // No site was written, so the confidence has not been computed yet. The region's first
        // clips cover it whole and no split around the variant part is needed.
        if (!refConfDone) {
            ScopedTimer timer(tInactive);
            refConf_.reset(regionStart, regionEnd - regionStart);
            refConfidence(regionStart, regionEnd, Locus(std::min<uint64_t>(uint64_t(regionEnd) + 100, contigLength)),
                          regionClips);
        }
        if (emitPos < regionEnd) emitRefConfidence(emitPos, regionEnd);
    }
}

// Computes the confidence of [from, to) against the reference in refBuf_, which must belong to the
// region being called. The empty range is a normal case: callSites asks for the parts before and
// after the variant region, and either has no length when that region touches the edge.
void Haplotyper::Engine::refConfidence(Locus from, Locus to, Locus clipBound, const std::vector<ReadClip>& clips) {
    if (from >= to) return;
    RefWindow window;
    window.bases = refBuf_.data();
    window.start = refStart_;
    window.end = refEnd_;
    refConf_.referenceConfidenceLikelihoods(from, to, clipBound, clips, window);
}

void Haplotyper::Engine::emitRefConfidence(Locus a, Locus b) {
    // Only positions with reference bases and likelihoods; callers stay inside both.
    a = std::max({a, refConf_.origin(), refStart_});
    b = std::min({b, refConf_.origin() + refConf_.length(), refEnd_});
    if (a >= b) return;
    addRefConfidence(a, b, refBuf_.data() + (a - refStart_), refConf_.depths(a), refConf_.likelihoods(a), ploidy);
}

// Writes reference blocks for a span that is not assembled. It fetches its own reference and reads
// with 100 bases on either side and so replaces refBuf_; a queued span therefore relies on the
// walker having kept the reads from that earlier start.
void Haplotyper::Engine::callInactive(const Interval& span) {
    static TimerStats* tClip = getTimer("clip_region");
    static TimerStats* tInactive = getTimer("calc_inactive");
    const Locus a = span.start, b = span.end;
    if (a >= b) return;
    enterOwned(a);
    Interval ext;
    ext.contig = span.contig;
    ext.start = a > 100 ? a - 100 : 0;
    const uint64_t contigLength = context_->contig ? context_->contig->length : uint64_t(b) + 100;
    ext.end = Locus(std::min<uint64_t>(contigLength, uint64_t(b) + 100));
    std::list<Read*> reads;
    if (!fetchRegion(ext, reads)) return;
    ext.end = refEnd_;
    std::vector<ReadClip> clips;
    {
        ScopedTimer timer(tClip);
        buildReadClips(ext.start, ext.end, uint8_t(min_base_qual), reads, clips, trim_soft_clip != 0);
        removeMateOverlaps(clips);
    }
    const int level = isDebugLocation(ext);
    std::unique_lock<std::mutex> debugLock(haplotyperDebugLock(), std::defer_lock);
    if (level > 0) {
        debugLock.lock();
        fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", span.contig, a + 1, b, ext.contig, ext.start + 1, ext.end);
        if (level & 2) dumpReadClips(stderr, clips);
    }
    ScopedTimer timer(tInactive);
    // The order is fixed: reset sets the span that the results cover, refConfidence fills it, and
    // emitRefConfidence writes only what lies inside it.
    refConf_.reset(a, b - a);
    refConfidence(a, b, ext.end, clips);
    emitRefConfidence(a, b);
}

}  // namespace korva::vcall
