// TNhaplotyper region processing: reads and reference of an active region, assembly, trimming, pair-HMM scoring in chunks, realignment and the region's variant events.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "algo/assembler/readthreadingassembler.h"
#include "algo/assembler/trimmer.h"
#include "algo/onco/tnhaplotyper.h"
#include "base/logger.h"
#include "base/runstatus.h"
#include "base/thread_coop.h"
#include "base/timer.h"
#include "readdata/cigarwalk.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace korva::onco {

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

Logger logger("Onco2Algo");

// Positions are copied as they are, so the half-open, 0-based range of the interval is kept. The
// contig index is fixed at 0, and the contig is told by its name alone.
GenomeLoc toLoc(const Interval& iv) {
    GenomeLoc g;
    g.contigIndex = 0;
    g.start = int(iv.start);
    g.end = int(iv.end);
    g.contigName = iv.contig;
    return g;
}

// The contig name comes from the caller and not from the location, so the result does not depend
// on what g.contigName holds.
Interval toInterval(const GenomeLoc& g, const char* contig) {
    Interval iv;
    iv.contig = contig;
    iv.start = Locus(g.start);
    iv.end = Locus(g.end);
    return iv;
}

// Lower-case letters and N count as unclean. In build_variants one such base in either allele is
// enough to leave an event out.
bool isACGT(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

}  // namespace

// ---- Region processing ----

void TNhaplotyper::Engine::fetchRegion(const Interval& padded, std::list<Read*>& reads) {
    static TimerStats* fetchRefTimer = getTimer("fetch_ref");
    static TimerStats* fetchRegionTimer = getTimer("fetch_region");
    int n;
    {
        ScopedTimer t(fetchRefTimer);
        // The buffer has one element more than the interval has bases. It is cut down below to the
        // number of bases that fetch reports.
        regionRef_.resize(padded.end - padded.start + 1);
        n = context_->reference->fetch(padded.contig, padded.start, padded.end, regionRef_.data());
    }
    // A negative count ends the region with an exception. A count of zero is no error: it leaves
    // regionRef_ and reads empty, and processRegion then returns without calls.
    if (n < 0)
        throw InputError(algo_->name() + ": cannot read reference bases of " + padded.contig + ":" +
                         std::to_string(padded.start + 1) + "-" + std::to_string(padded.end));
    regionRef_.resize(n > 0 ? size_t(n) : 0);
    if (n < 1 || !context_->reads) return;
    ScopedTimer t(fetchRegionTimer);
    lociReads_.clear();
    // Reads are fetched over the bases really obtained, not up to padded.end, so a short reference
    // also shortens the read range.
    context_->reads->fetch(padded.start, padded.start + Locus(n), kFilterUsualSkip, lociReads_);

    reads.assign(lociReads_.begin(), lociReads_.end());
}

// Fills out with haplotypes from one or both assemblers, chosen by assemble_mode and the depth
// that processRegion measured. When both run, they add to the same set, the read-threading one
// first.
void TNhaplotyper::Engine::assemble(const Interval& padded, const Haplotype& ref, const std::vector<ReadClip>& clips,
                                    AssemblyResultSet& out, int depth) {
    static TimerStats* fgTimer = getTimer("fg_assemble");
    const int level = TNhaplotyper::debugRegions().isDebugLocation(padded);
    bool doHC = false, doFG = false;
    // Modes 1 and 4 split on depth, and a depth equal to the limit goes to the feature graph: with
    // resample_depth 500, depth 499 takes the read-threading assembler and 500 the feature graph.
    // A mode outside 0 to 4 runs neither.
    switch (assemble_mode) {
        case 0: doHC = true; break;
        case 1:
        case 4:
            doHC = depth < resample_depth;
            doFG = depth >= resample_depth;
            break;
        case 2: doFG = true; break;
        case 3: doHC = doFG = true; break;
        default: break;
    }
    if (level & 4) {
        fprintf(stderr, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        fputs("refHaplotype : ", stderr);
        Haplotype::print(stderr, ref, ref);
        fputc('\n', stderr);
        logger.log(LOG_INFO, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig,
                   int(padded.start), int(padded.end), (unsigned long)clips.size(), doFG ? 't' : 'f',
                   doHC ? 't' : 'f');
    }
    if (doHC) {
        // The assembler is given a pointer to this list, so the list is a member that outlives rta
        // and not a temporary.
        kmerSizes_.assign(kmer_sizes.begin(), kmer_sizes.end());
        ReadThreadingAssembler rta;
        rta.kmerSizes = &kmerSizes_;
        rta.pruneFactor = prune_factor;
        rta.minDanglingLength = 0;
        rta.debug = (level & 4) != 0;
        rta.debugFlags = level;
        // The pending sequences are owned here and are freed at the end of this block, after
        // assemble has used them.
        std::unique_ptr<GRAPH::PendingSequenceSet> input(rta.addReads(clips, ref, {}, (level & 4) ? stderr : nullptr));
        rta.assemble(input.get(), ref, out);
        if (level & 4)
            logger.log(LOG_INFO, "after hc assembler, got %d haplotypes on %s:%d-%d", int(out.haplotypes.size()),
                       padded.contig, int(padded.start), int(padded.end));
        // Mode 4 falls back to the feature graph when the first assembler ended with one haplotype
        // or none, even though the depth was below resample_depth.
        if (assemble_mode == 4 && out.haplotypes.size() <= 1) doFG = true;
    }
    if (doFG) {
        ScopedTimer t(fgTimer);
        FeatureGraphAssembler fga(&fg, level);
        fga.assemble(ref, clips, out);
        if (level & 4)
            logger.log(LOG_INFO, "after fg assembler, got %d haplotypes on %s:%d-%d", int(out.haplotypes.size()),
                       padded.contig, int(padded.start), int(padded.end));
    }
    if (level & 4) {
        // A copy of the pointers is sorted, so switching the trace on does not change the order in
        // which later steps see the haplotypes.
        std::vector<const Haplotype*> sorted(out.haplotypes.begin(), out.haplotypes.end());
        std::stable_sort(sorted.begin(), sorted.end(), [](const Haplotype* a, const Haplotype* b) {
            if (a->isRef != b->isRef) return a->isRef;
            // Scores are compared in whole millionths, so that tiny differences do not decide the
            // order: 0.12345671 and 0.12345678 both become 123456 and fall through to length and
            // bases.
            const int sa = int(a->score * 1e6), sb = int(b->score * 1e6);
            if (sa != sb) return sa > sb;
            if (a->length != b->length) return a->length < b->length;
            // Reached with equal lengths, so a's length bounds both strings.
            return strncmp(a->bases, b->bases, a->length) < 0;
        });
        fprintf(stderr, "haplotype after assembleReads:%lu\n", (unsigned long)sorted.size());
        int i = 0;
        for (const Haplotype* h : sorted) {
            fprintf(stderr, "%d : ", i++);
            Haplotype::print(stderr, *h, ref);
            fputc('\n', stderr);
        }
    }
}

// Cuts the assembled haplotypes down to the part around the variation. It returns the variant
// range, the same range with padding, and a list of haplotypes that the caller has to delete.
void TNhaplotyper::Engine::trimRegion(const Interval& region, const Haplotype& ref, AssemblyResultSet& set,
                                      Interval& trimmed, Interval& trimmedPadded, std::list<Haplotype*>& haplotypes) {
    const int level = TNhaplotyper::debugRegions().isDebugLocation(region);
    GenomeLoc variant, padded;
    // The 100 matches the padding that processRegion puts on each side of the region, so the two
    // values have to be changed together.
    Trimmer::trim(toLoc(region), 100, ref, set.haplotypes, variant, padded, haplotypes, false,
                  (level & 32) ? stderr : nullptr, TNhaplotyper::kSnpPadding);
    trimmed = toInterval(variant, region.contig);
    trimmedPadded = toInterval(padded, region.contig);
}

// Takes one active region from reads to calls: fetch with padding, clip, assemble, trim, then
// calcRegion. It stops early without calls when there is no reference or when trimming leaves no
// haplotype.
void TNhaplotyper::Engine::processRegion(const Interval& region) {
    static TimerStats* clipTimer = getTimer("clip_region");
    static TimerStats* assembleTimer = getTimer("assemble_region");
    static TimerStats* trimTimer = getTimer("trim_region");
    static TimerStats* calcTimer = getTimer("calc_region");
    const Step& step = context_->step;
    const Locus s = region.start, e = region.end;
    // Without a contig record the length is set to e + 100, so the clamp on padded.end below has
    // no effect.
    const Locus contigLength = context_->contig ? Locus(context_->contig->length) : e + 100;
    Interval padded;
    padded.contig = step.contig;
    // The test comes before the subtraction so that the start stops at 0. A region from 40 to 300
    // on a long contig is padded to 0 to 400.
    padded.start = s < 100 ? 0 : s - 100;
    padded.end = std::min<Locus>(e + 100, contigLength);
    ++regionsPopped_;

    std::list<Read*> reads;
    fetchRegion(padded, reads);
    std::vector<ReadClip> clips;
    if (!regionRef_.empty()) {
        ScopedTimer t(clipTimer);
        buildReadClips(padded.start, padded.start + Locus(regionRef_.size()), uint8_t(min_base_qual), reads, clips,
                       false);
        // Low mapping quality removes a read's clip from the assembly input here, not the read
        // from the list. calcRegion clips the list again, so such reads can still be scored.
        clips.erase(std::remove_if(clips.begin(), clips.end(),
                                   [&](const ReadClip& c) { return c.read->mapq < min_mapq_filter; }),
                    clips.end());
    }
    // The level is a set of bits: 2 lists the fetched reads, 4 traces assembly, 8 and 16 scoring,
    // and 32 trimming and the window's clips.
    const int level = TNhaplotyper::debugRegions().isDebugLocation(padded);
    // Held while a debug region is processed, so that the traces of regions do not interleave.
    std::unique_lock<std::mutex> lock(TNhaplotyper::debugRegions().lock(), std::defer_lock);
    if (level > 0) {
        // Regions without a debug level do not take the lock. Once taken, it is held until this
        // method returns, so the output of calcRegion is covered too.
        lock.lock();
        fprintf(stderr, "@%s:%u-%u ", step.contig, s + 1, e);
        fprintf(stderr, "%s:%u-%u\n", step.contig, padded.start + 1, padded.end);
        if (level & 2) {
            fputs("org reads\n", stderr);
            dumpReads(stderr, reads, normalIndex_);
            dumpReadClips(stderr, clips, normalIndex_, false);
        }
    }
    // The depth is read before coverage_ moves on to e, and both happen before the return for an
    // empty reference, so that a region without bases still advances the coverage.
    const int depth = int(coverage_.minMeanDepth(s, e));
    coverage_.advance(e);
    if (regionRef_.empty()) return;
    // The end is pulled back to the bases obtained, so that the location, the cigar and the bases
    // of ref agree in length. If 400 bases were asked for and 350 came, the end is the start plus
    // 350.
    padded.end = padded.start + Locus(regionRef_.size());

    Haplotype ref(regionRef_.data(), regionRef_.size(), true);
    ref.location = toLoc(padded);
    ref.cigar.add(int(regionRef_.size()), CigarOperator::M);
    AssemblyResultSet set;
    {
        ScopedTimer t(assembleTimer);
        try {
            assemble(padded, ref, clips, set, depth);
        } catch (const AssemblyError& err) {
            // The assembler's error type does not leave the engine: callers see a runtime_error
            // with the same text.
            throw std::runtime_error(err.what());
        }
    }
    Interval trimmed, trimmedPadded;
    std::list<Haplotype*> haplotypes;
    {
        ScopedTimer t(trimTimer);
        trimRegion(region, ref, set, trimmed, trimmedPadded, haplotypes);
    }
    // Deletes the trimmed haplotypes on each way out below, the early return and an exception from
    // calcRegion included. It holds a reference, so the list has to be declared before it.
    struct Owner {
        std::list<Haplotype*>& list;
        ~Owner() {
            for (Haplotype* h : list) delete h;
        }
    } owner{haplotypes};
    if (haplotypes.empty()) return;
    if (level > 0) fprintf(stderr, "#%s:%u-%u\n", trimmed.contig, trimmed.start + 1, trimmed.end);
    ScopedTimer t(calcTimer);
    // These are copies of the pointers without ownership. They stay valid during calcRegion
    // because owner is destroyed later.
    std::list<const Haplotype*> constHaps(haplotypes.begin(), haplotypes.end());
    calcRegion(trimmed, trimmedPadded, ref, constHaps, reads);
}

bool TNhaplotyper::Engine::failChunkForTest = false;

// Turns a limit on read-allele pairs into reads per chunk, rounded up so that a positive limit
// gives at least one read. With a limit of 1000 and 3 alleles it is (1000 + 2) / 3 = 334 reads, or
// 1002 pairs.
size_t TNhaplotyper::Engine::chunkReads(int chunkSize, size_t alleles) {
    return alleles ? (size_t(chunkSize) + alleles - 1) / alleles : 0;
}

// Scores each read against each allele into one matrix: read i has its row at i * nHaps. A NaN in
// the first cell of a row marks a read that filterReads left out, and later steps test that cell.
void TNhaplotyper::Engine::pairhmm(const Interval& region, const Interval&, const std::vector<Allele>& alleles,
                                   const std::vector<ReadClip>& clips, int level, std::vector<int>& clipstatus,
                                   std::vector<double>& likelihoods) {
    const size_t nReads = clips.size(), nHaps = alleles.size();
    clipstatus.assign(nReads, 0);
    likelihoods.assign(nReads * nHaps, 0.0);
    filterReads(alleles, clips, clipstatus, likelihoods);
    if (level & 16) {
        fputs("reads after filtering:\n", stderr);
        for (size_t i = 0; i < nReads; ++i)
            if (nHaps && !std::isnan(likelihoods[i * nHaps]))
                dumpReadClip(stderr, int(i), *clips[i].read, clips[i].refBegin, clips[i].begin,
                             clips[i].end, reinterpret_cast<const char*>(clips[i].read->getQual()), normalIndex_);
    }
    int debug = 0;
    if (level & 8) {
        fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", region.contig, region.start, region.end, (unsigned long)nReads,
                (unsigned long)nHaps);
        debug = -1;
    }
    // Both outputs already have their final size here, so callers can index them even when there
    // is nothing to score.
    if (nReads == 0 || nHaps == 0) return;
    const int64_t chunk = phmm_chunk_size;
    thread_coop* pool = context_->pool;
    // Work is split when the pairs exceed the limit and a pool exists; a limit below 1 turns
    // splitting off. With a limit of 1000 and 3 alleles, 300 reads are scored in one go, while 400
    // reads become chunks of 334 and 66.
    if (chunk >= 1 && uint64_t(chunk) < nReads * nHaps && pool) {
        // Bases are decoded on first use: decode them here, not concurrently in the tasks.
        for (const ReadClip& c : clips) {
            c.read->getSeq();
            c.read->getInsQual();
            c.read->getDelQual();
        }
        const size_t k = chunkReads(phmm_chunk_size, nHaps);
        std::vector<std::future<void>> futures;
        for (size_t first = 0; first < nReads; first += k) {
            const unsigned a = unsigned(first), b = unsigned(std::min(first + k, nReads));
            double* out = likelihoods.data();
            const PairHMM* hmm = pairhmm_;
            // The task refers to clips, alleles and the matrix of this call, so none of them may
            // be resized or go away before the tasks have ended. The read ranges of the tasks do
            // not overlap.
            futures.push_back(pool->submit([hmm, &clips, &alleles, out, a, b, debug] {
                if (failChunkForTest) throw std::runtime_error("pair-HMM chunk failed");
                hmm->computeLikelihoods(clips, alleles, out, a, b, debug);
            }));
        }
        if (level & 8)
            fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", region.contig, region.start,
                    region.end, (unsigned long)nReads, (unsigned long)nHaps, (unsigned long)futures.size());
        // All tasks are waited for before the first get. Otherwise an exception from one chunk
        // would unwind the caller's vectors while other chunks still used them.
        pool->waitAll(futures.begin(), futures.end());
        for (auto& f : futures) f.get();  // an exception of a chunk ends the run with its text
    } else {
        pairhmm_->computeLikelihoods(clips, alleles, likelihoods.data(), 0, unsigned(nReads), debug);
    }
}

void TNhaplotyper::Engine::realign(const Haplotype& ref, const std::list<const Haplotype*>& haplotypes,
                                   const std::vector<Allele>& alleles, const std::vector<double>& likelihoods,
                                   int level, std::vector<const Haplotype*>& out, std::vector<ReadClip>& clips,
                                   std::vector<std::unique_ptr<assembler::RealignedRead>>& owned) {
    // The order must match the allele columns, since the likelihoods are looked up by that index.
    // build_variants keeps this by adding one allele per haplotype in list order.
    out.insert(out.end(), haplotypes.begin(), haplotypes.end());
    // On a mismatch the clips stay as they were, but out is already filled for the trace in
    // calcRegion.
    if (alleles.empty() || out.size() != alleles.size()) return;
    // A haplotype is best only when it beats the best so far by more than 1e-6.
    assembler::RealignSettings settings;
    settings.tieTolerance = 1e-6;
    settings.checkLengths = (level & 16) != 0;
    assembler::realignToBestHaplotypes(ref, out, likelihoods.data(), settings, clips, owned);
}

// Collects the events of the haplotypes by reference start position, each tagged with the index k
// of its haplotype, and makes one full-length allele per haplotype for scoring.
void TNhaplotyper::Engine::build_variants(const Haplotype& ref, const std::list<const Haplotype*>& haplotypes,
                                          VariantMap& variants, std::vector<Allele>& alleles) {
    std::list<HaplotypeEvent> events;
    for (const Haplotype* h : haplotypes) {
        const int k = int(alleles.size());
        events.clear();
        h->collectEvents(ref, events);
        int lastStart = -1;
        for (const HaplotypeEvent& ev : events) {
            const int64_t refOffset = int64_t(ev.location.start) - ref.location.start;
            const int refLength = ev.location.end - ev.location.start;
            // An event that does not lie wholly inside the reference window is skipped, because
            // its reference bases could not be read from ref.
            if (refOffset < 0 || uint64_t(refOffset + refLength) > ref.length) continue;
            const char* refBases = ref.bases + refOffset;
            const char* altBases = h->bases + ev.offset;
            bool clean = true;
            for (int j = 0; j < refLength && clean; ++j) clean = isACGT(refBases[j]);
            for (int j = 0; j < ev.length && clean; ++j) clean = isACGT(altBases[j]);
            if (!clean) continue;
            auto& entries = variants[unsigned(ev.location.start)];
            // A second event of the same haplotype at the same start widens the first instead of
            // adding an entry. A SNP of lengths 1 and 1 followed by an insertion of 1 and 4 gives
            // lengths 1 and 4.
            if (lastStart == ev.location.start && !entries.empty() && entries.back().first == k) {
                Variant& v = entries.back().second;
                v.ref.length = std::max(v.ref.length, refLength);
                v.alt.length = std::max(v.alt.length, ev.length);
                continue;
            }
            Variant v;
            v.ref = Allele{refBases, refLength, 0, 0};
            v.alt = Allele{altBases, ev.length, ev.type == HaplotypeEvent::SNP ? 0 : kIndelMark, 0};
            entries.emplace_back(k, v);
            lastStart = ev.location.start;
        }
        // Added even for a haplotype without usable events, so that k stays equal to the column in
        // the likelihood matrix.
        alleles.push_back(Allele{h->bases, int(h->length), h->isRef ? 1 : 0, 0});
    }
}

// Scores and calls the trimmed region. Variants and alleles come first because scoring needs the
// alleles; realignment needs the scores, the model filter looks at the realigned clips, and
// call_region uses all of these results.
void TNhaplotyper::Engine::calcRegion(const Interval& region, const Interval& window, const Haplotype& ref,
                                      const std::list<const Haplotype*>& haplotypes, std::list<Read*>& reads) {
    static TimerStats* buildTimer = getTimer("build_variants");
    static TimerStats* clipTimer = getTimer("clip_region");
    static TimerStats* pairhmmTimer = getTimer("pairhmm");
    static TimerStats* realignTimer = getTimer("realign");
    static TimerStats* callTimer = getTimer("call_region");
    // The known-site readers are moved to the window before call_region queries them.
    if (dbsnpReader) dbsnpReader->advance(window.start, window.end);
    for (auto& c : cosmic_) c->advance(window.start, window.end);
    for (auto& c : pon_) c->advance(window.start, window.end);
    VariantMap variants;
    std::vector<Allele> alleles;
    {
        ScopedTimer t(buildTimer);
        build_variants(ref, haplotypes, variants, alleles);
    }
    std::vector<ReadClip> clips;
    std::vector<int> mate;
    {
        ScopedTimer t(clipTimer);
        // The clips are made anew over the trimmed window, from the full read list and not from
        // the clips used for assembly.
        buildReadClipsWithMates(window.start, window.end, reads, clips, mate);
    }
    const int level = TNhaplotyper::debugRegions().isDebugLocation(region);
    if (level & 32) dumpReadClips(stderr, clips, normalIndex_, false);
    std::vector<int> clipstatus;
    std::vector<double> likelihoods;
    {
        ScopedTimer t(pairhmmTimer);
        pairhmm(region, window, alleles, clips, level, clipstatus, likelihoods);
    }
    // Realignment works on a copy. Its order has to stay that of clips, because index i also
    // selects the read's status and its row of likelihoods.
    std::vector<ReadClip> realigned(clips);
    std::vector<std::unique_ptr<assembler::RealignedRead>> owned;  // the reads realign puts in place, freed last
    std::vector<const Haplotype*> byAllele;
    {
        ScopedTimer t(realignTimer);
        realign(ref, haplotypes, alleles, likelihoods, level, byAllele, realigned, owned);
    }
    const size_t nHaps = alleles.size();
    for (size_t i = 0; i < realigned.size() && nHaps; ++i) {
        const double* row = likelihoods.data() + i * nHaps;
        // A read gets the bit if it was scored and some haplotype explains it well enough. A read
        // with a NaN in its first cell is not judged and stays without the bit.
        if (!std::isnan(row[0]) && !isPoorlyModeled(realigned[i], row, int(nHaps)))
            clipstatus[i] |= CLIP_PASS_MODEL_FILTER;
    }
    if (level & 16) {
        for (const Haplotype* h : byAllele)
            fprintf(stderr, "%s\t%d\t%lu\t%s\t%.*s\n", h->isRef ? "REF" : "HAP", h->location.start + 1,
                    (unsigned long)h->length, h->cigar.toString().c_str(), int(h->length), h->bases);
        listScoredReads(realigned, clipstatus, likelihoods, nHaps);
    }
    ScopedTimer t(callTimer);
    call_region(region, ref, reads, realigned, alleles, level, mate, likelihoods, variants, clipstatus);
}

// Lists the reads that passed the model filter, tumour reads in the first pass and the others in
// the second. A read without a read group counts as not tumour.
void TNhaplotyper::Engine::listScoredReads(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                           const std::vector<double>& likelihoods, size_t nHaps) {
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < clips.size(); ++i) {
            if (!(clipstatus[i] & CLIP_PASS_MODEL_FILTER)) continue;
            const Read& r = *clips[i].read;
            const bool tumour = r.rg && r.rg->sampleIndex == tumorIndex_;
            if (tumour != (pass == 0)) continue;
            printReadLine(clips[i], tumour);
            for (size_t h = 0; h < nHaps; ++h) fprintf(stderr, "\t%f", likelihoods[i * nHaps + h]);
            fputc('\n', stderr);
        }
}

}  // namespace korva::onco
