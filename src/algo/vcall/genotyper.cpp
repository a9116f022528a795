// Genotyper: option parsing, the SNP likelihood table, window accumulation of reads and mate pairs, and the per-position SNP call.
#include "algo/vcall/genotyper.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "algo/common/log10math.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "readdata/fasta.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/readclip.h"
#include "readdata/vcfcache.h"

namespace korva::vcall {

using pairhmm::PairHMM;

namespace {


// The byte count is rounded up to a multiple of 16 because aligned_alloc wants a size that is a
// multiple of the alignment: n = 3 gives 24 bytes, rounded to 32. A zero n still asks for 16
// bytes, so a null result means failure. The memory is uninitialised and must be released with
// free, not delete.
double* alignedDoubles(size_t n) {
    size_t bytes = (n * sizeof(double) + 15) / 16 * 16;
    void* p = aligned_alloc(16, bytes ? bytes : 16);
    if (!p) throw std::bad_alloc();
    return static_cast<double*>(p);
}

}  // namespace

// ---- SnpLikelihoodTable ----

SnpLikelihoodTable::~SnpLikelihoodTable() {
    free(storage_);
    free(pairStorage_);
}

// Callers index this table with the letter cast to uint8_t, because a plain char may be negative.
// They treat a code above 3 as a letter that is not one of the four bases.
const uint8_t* SnpLikelihoodTable::baseCodes() { return kUpperBaseCodes.data(); }

// Turns four per-base likelihoods into one log10 value per genotype: the mean of l weighted by how
// many copies of each base the genotype holds. With ploidy 2 and counts {1, 1, 0, 0} this is
// log10((l[0] + l[1]) / 2). Padding cells between genotypes_ and stride_ are left untouched and
// stay zero from the allocation.
void SnpLikelihoodTable::fill(double* v, const double* l) const {
    for (int g = 0; g < genotypes_; ++g) {
        double s = 0;
        for (int j = 0; j < 4; ++j) s += counts_[g][j] * l[j];
        v[g] = std::log10(s) - log10Ploidy_;
    }
}

// Builds the genotype list, the error model and the single-observation table up front, but only
// reserves the pair table, which fillPair completes on demand. The old storage is freed here, so
// no thread may be reading the table during a call.
void SnpLikelihoodTable::init(const Param& param) {
    static TimerStats* timer = getTimer("init_lookup");
    ScopedTimer scoped(timer);
    ploidy_ = param.ploidy;
    minBaseQual_ = param.minBaseQual;
    counts_.clear();
    // Three alternates plus the first allele make four bases. The order in which this enumeration
    // visits genotypes fixes the column number g used by the tables, by the window sums and by
    // calcSnp.
    GenotypeIndex gi(3, ploidy_);
    do {
        counts_.push_back({gi.counts[0], gi.counts[1], gi.counts[2], gi.counts[3]});
    } while (gi.next());
    genotypes_ = int(counts_.size());
    // Rounded up to an even number, so every vector starts on a 16-byte boundary and can be added
    // in pairs of doubles. Ploidy 4 has 35 genotypes and a stride of 36; ploidy 2 has 10 and needs
    // no padding.
    stride_ = (genotypes_ + 1) / 2 * 2;
    // 1024 is 256 qualities times 4 bases. 1048576 is the same product squared, one entry per
    // combination of two observations, and exists for ploidy 2 only.
    const size_t nSingle = 1024, nPair = ploidy_ == 2 ? 1048576 : 0;
    free(storage_);
    storage_ = alignedDoubles(nSingle * size_t(stride_));
    memset(storage_, 0, nSingle * size_t(stride_) * sizeof(double));
    single_.assign(nSingle, nullptr);
    free(pairStorage_);
    pairStorage_ = nullptr;
    pairState_.reset();

    // Weight of reading true base k when the genotype's allele is j. For ploidy 2 the diagonal is
    // about 0.9999 and each other cell about 0.0000333, so a row sums to about 1. For other
    // ploidies it is the identity, and l[j] is simply the observation's own likelihood.
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k)
            m_[j][k] = ploidy_ == 2 ? (j == k ? std::pow(10.0, -4.3431619807505604e-05) : std::pow(10.0, -4.477121254719663))
                                    : (j == k ? 1.0 : 0.0);
    obs_.resize(256);
    const double log10Three = cachedLog10(3);
    // Probability of seeing base b when the true base is k, at quality q: 1 - e on a match, e / 3
    // otherwise. Quality 20 gives e = 0.01, hence 0.99 and about 0.0033.
    for (int q = 0; q < 256; ++q) {
        double e = std::pow(10.0, -q / 10.0);
        for (int b = 0; b < 4; ++b)
            for (int k = 0; k < 4; ++k)
                obs_[q][b][k] = k == b ? 1.0 - e : std::pow(10.0, -q / 10.0 - log10Three);
    }
    // Must be set before the first fill below, which subtracts it from every genotype.
    log10Ploidy_ = cachedLog10(ploidy_);
    double* v = storage_;
    double l[4];
    // The vectors are laid out by quality, then base, and v moves one stride per pair, so entry q
    // * 4 + b of single_ points at its own slice of storage_.
    for (int q = 0; q < 256; ++q)
        for (int b = 0; b < 4; ++b, v += stride_) {
            for (int j = 0; j < 4; ++j) {
                l[j] = 0;
                for (int k = 0; k < 4; ++k) l[j] += m_[j][k] * obs_[q][b][k];
            }
            fill(v, l);
            single_[q * 4 + b] = v;
        }
    // Without the pair table, pair lookups are not possible for other ploidies; process sends mate
    // pairs to addMatePairs only when ploidy is 2.
    if (ploidy_ != 2) return;
    // Pages of the pair table are zero-filled by the system only when first touched.
    pairStorage_ = static_cast<double*>(calloc(nPair * size_t(stride_), sizeof(double)));
    if (!pairStorage_) throw std::bad_alloc();
    // The trailing parentheses zero every state. fillPair recognises an unfilled entry by
    // comparing with kEmpty, so that constant has to be zero.
    pairState_.reset(new std::atomic<uint8_t>[nPair]());
}

// Computes one entry of the pair table the first time it is wanted. Engines on several threads may
// ask for the same entry at once: the exchange lets exactly one of them compute it, and the others
// return only once the values can be read.
void SnpLikelihoodTable::fillPair(size_t i) const {
    std::atomic<uint8_t>& state = pairState_[i];
    uint8_t expected = kEmpty;
    // The exchange fails both when the entry is being filled and when it is already full. The
    // acquire load in the wait pairs with the release store at the end, so a thread that sees
    // kFilled also sees the finished vector.
    if (!state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
        // Another thread fills it: a few microseconds.
        while (state.load(std::memory_order_acquire) != kFilled) std::this_thread::yield();
        return;
    }
    // The index packs the first quality, the second quality, the first base and the second base
    // from high bits to low. For example, 123201 = 30 * 4096 + 20 * 16 + 0 * 4 + 1 unpacks to
    // qualities 30 and 20 and base codes 0 and 1.
    const int qa = int(i >> 12), qb = int(i >> 4) & 255, ba = int(i >> 2) & 3, bb = int(i) & 3;
    // Quality 0 means that mate gives no evidence.
    double l[4];
    // Both mates are conditioned on the same true base k before summing over k, so they count as
    // two readings of one fragment and not as two independent draws from the genotype. If both
    // qualities are 0, each l[j] is a row sum of m_, about 1, and the vector adds next to nothing.
    for (int j = 0; j < 4; ++j) {
        l[j] = 0;
        for (int k = 0; k < 4; ++k)
            l[j] += m_[j][k] * (qa > 0 ? obs_[qa][ba][k] : 1.0) * (qb > 0 ? obs_[qb][bb][k] : 1.0);
    }
    fill(pairStorage_ + i * size_t(stride_), l);
    // This must stay the last step: storing the state before the values would let a waiting thread
    // read a half-written vector.
    state.store(kFilled, std::memory_order_release);
}

// ---- Genotyper ----

Genotyper::Genotyper(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    addCommandLineHeader(argc, argv);
    // Filled while the options are parsed and applied later by applyAnnotationList, after the
    // arguments have been checked. It has to outlive the parse call.
    std::vector<std::string> pending;
    AlgoOptions options(name_);
    addCallerOptions(options, {"annotation", "dbsnp"}, pending, false);
    // A name in any letter case, or its number (1 to 3).
    options
        .custom("var_type", "Variant type to call: snp, indel or both (default: snp)",
                [this](const char* v) {
                    long long n = 0;
                    // process tests varType bit by bit with INDEL and SNP, so the numeric form
                    // covers the non-empty combinations of two bits, 1 to 3.
                    if (!strcasecmp(v, "SNP")) param_.varType = SNP;
                    else if (!strcasecmp(v, "INDEL")) param_.varType = INDEL;
                    else if (!strcasecmp(v, "BOTH")) param_.varType = BOTH;
                    else if (parseWholeInteger(v, 1, 3, n)) param_.varType = int(n);
                    else return false;
                    return true;
                })
        .message(": invalid variant type", false)
        .words({"SNP", "INDEL", "BOTH"})
        .startsAt([this] { return param_.varType == SNP ? "snp" : param_.varType == INDEL ? "indel" : "both"; });
    addCallerOptions(options, {"call_conf", "emit_conf", "emit_mode"}, pending, false);
    // The threshold does more than screen base qualities. Base qualities are capped by mapping
    // quality before the comparison, and the indel code compares a read's mapping quality with it
    // directly.
    options.integer("min_base_qual", "Minimum base quality to consider (default: 17)", param_.minBaseQual)
        .range(0, 255)
        .message(": invalid min_base_qual ");
    // Genotype counts grow as C(P + 3, 3) per position; a ploidy beyond what fits is refused too.
    options.integer("ploidy", "Sample ploidy (default: 2)", param_.ploidy).range(1, 64).message(": invalid ploidy ");
    // Help ends the constructor here, before the pair HMM and the SNP table exist, so an object
    // built this way cannot run engines.
    if (helpMode()) {
        options.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] output.vcf[.gz]");
        return;
    }
    // After parsing, optind is the index of the first argument that is not an option. Exactly one
    // must remain, the output path.
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    outputPath = argv[optind];
    // Tells apart a missing reference from a missing reference and input together, so a user who
    // forgot both learns it in one run.
    if (!ctx || !ctx->reference)
        throw std::invalid_argument(name_ + (ctx && ctx->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!ctx->reads) throw std::invalid_argument(name_ + ": missing bam input");
    if (param_.varType <= 0 || param_.varType > 3) throw std::invalid_argument(name_ + ": invalid variant type");
    applyAnnotationList(pending);
    // param_ holds plain pointers to objects this class owns. Each engine copies param_ when it is
    // built, so the pointers must be set before createEngine is called, and the Genotyper must
    // outlive its engines.
    pairHMM_.reset(new PairHMM(45, 10));
    param_.pairHMM = pairHMM_.get();
    SnpLikelihoodTable::Param tp;
    tp.ploidy = param_.ploidy;
    tp.minBaseQual = param_.minBaseQual;
    snpTable_.init(tp);
    param_.snpTable = &snpTable_;
}

Genotyper::~Genotyper() = default;

std::unique_ptr<Algo::Engine> Genotyper::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

// ---- Genotyper::Engine ----

Genotyper::Engine::Engine(DriverContext* ctx, Genotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo), Genotyper::Param(algo->param()), gtAlgo(algo) {
    readFilter = kFilterMateOtherContig | kFilterMapqUnavailable;
    // The sample count is fixed for the engine's lifetime and sizes the per-sample arrays and the
    // window sums. Id and ploidy are written once here; the calling code afterwards rewrites only
    // the likelihood vector gl.
    nSamples_ = int(header->samples.size());
    sampleLikelihoods.resize(nSamples_);
    for (int s = 0; s < nSamples_; ++s) {
        sampleLikelihoods[s].id = s;
        sampleLikelihoods[s].ploidy = ploidy;
    }
    bestSums.assign(nSamples_, 0);
    genotypeIndex.index = -1;
    genotypeIndex.ploidy = 0;
    // Four counts, one per base code, so calcSnp can set an entry directly by base code when
    // ploidy is above 2.
    genotypeIndex.counts.assign(4, 0);
}

// The pileup counts live in the same block as the sums, so this one free releases both.
Genotyper::Engine::~Engine() { free(likelihoodSums); }

void Genotyper::Engine::beginShard() { VariantCallAlgo::Engine::beginShard(); }

// Provides zeroed sums and counts for a window of n positions. One block holds the sums by sample,
// position and genotype, followed by one PileupCount per position. The block only grows, so a
// shorter window reuses it.
void Genotyper::Engine::prepareWindow(int n) {
    const size_t stride = size_t(snpTable->stride());
    if (n > windowCapacity) {
        free(likelihoodSums);
        likelihoodSums = nullptr;
        windowCapacity = n;
        const size_t doubles = size_t(nSamples_) * size_t(n) * stride;
        // Total size in bytes for both parts; it is rounded up to whole doubles for the
        // allocation. Two samples, 1000 positions and stride 10 take 20000 doubles before the
        // counts begin.
        const size_t bytes = doubles * sizeof(double) + size_t(n) * sizeof(PileupCount);
        likelihoodSums = alignedDoubles((bytes + sizeof(double) - 1) / sizeof(double));
        pileupCounts = reinterpret_cast<PileupCount*>(likelihoodSums + doubles);
    }
    // Samples are spaced by windowCapacity, not by n, so the clearing goes sample by sample and
    // touches only the first n positions of each. addVector and this loop must use the same
    // spacing.
    for (int s = 0; s < nSamples_; ++s)
        memset(likelihoodSums + size_t(s) * size_t(windowCapacity) * stride, 0, size_t(n) * stride * sizeof(double));
    memset(static_cast<void*>(pileupCounts), 0, size_t(n) * sizeof(PileupCount));
}

// Adds one observation's log10 vector to a sample's running sums, which multiplies the likelihoods
// of the observations. With capacity 1000 and stride 10, sample 1 at offset 5 starts at (1000 + 5)
// * 10 = 10050.
inline void Genotyper::Engine::addVector(int sample, Locus offset, const double* v) {
    const int stride = snpTable->stride();
    double* acc = likelihoodSums + (size_t(sample) * windowCapacity + offset) * size_t(stride);
    // Stride 10 is the ploidy 2 case. The fixed loop bound gives the same result as the general
    // loop below.
    if (stride == 10) {
        for (int g = 0; g < 10; g += 2) {  // five pair additions
            acc[g] += v[g];
            acc[g + 1] += v[g + 1];
        }
        return;
    }
    // Runs over the stride, padding included; the padding of the table vectors is zero, so those
    // cells do not change.
    for (int g = 0; g < stride; ++g) acc[g] += v[g];
}

namespace {

// A read without a read group gets -1, which callers reject with their range check.
inline int sampleOf(const Read* r) { return r->rg ? r->rg->sampleIndex : -1; }

}  // namespace

void Genotyper::Engine::addBlockBases(const Read* read, int sample, uint32_t refBegin, uint32_t refEndPos,
                                      uint32_t readBegin, Locus start) {
    const char* seq = read->getSeq();
    const uint8_t* qual = read->getQual();
    const uint8_t* codes = SnpLikelihoodTable::baseCodes();
    for (uint32_t x = refBegin; x < refEndPos; ++x) {
        char r = refAt(x);
        // Positions where the reference is N add neither evidence nor depth, so process finds
        // nothing there to call.
        if (r == 'N' || r == 'n') continue;
        uint32_t off = readBegin + (x - refBegin);
        // Guards against a block that runs beyond the stored sequence; offsets only increase, so
        // the rest of the block can be dropped.
        if (off >= uint32_t(read->length)) break;
        int b = codes[uint8_t(seq[off])];
        // A base is trusted no more than the read's placement: base quality 35 in a read of
        // mapping quality 20 counts as 20.
        int q = std::min<int>(qual[off], read->mapq);
        if (b < 4 && q >= minBaseQual) addVector(sample, x - start, snpTable->single(q, b));
        // Depth counts each aligned base, including those too poor or ambiguous to add evidence.
        // process weighs it against deletions, so it has to reflect coverage and not usable bases.
        ++pileupCounts[x - start].depth;
    }
}

// Adds each read as an independent observation. Aligned blocks feed the sums and the depth, while
// deleted positions only raise the deletion count. Reads whose sample is unknown are skipped.
void Genotyper::Engine::addReads(std::list<Read*>& reads, Locus start, Locus end) {
    for (Read* read : reads) {
        int sample = sampleOf(read);
        if (sample < 0 || sample >= nSamples_) continue;
        CigarBlockIter it;
        read->initBlockIter(it, start, end, kCigarClassMatch | kCigarClassDel);
        // Narrows the iterator's window in place, so it must run after initBlockIter and before
        // the first nextBlock. A read left with no span is skipped.
        clipToAdaptor(read, it.winBegin, it.winEnd);
        if (it.winBegin >= it.winEnd) continue;
        while (read->nextBlock(it)) {
            if (it.cls == kCigarClassDel) {
                for (uint32_t x = it.refBegin; x < it.refEnd; ++x) {
                    char r = refAt(x);
                    if (r != 'N' && r != 'n') ++pileupCounts[x - start].deletions;
                }
            } else {
                addBlockBases(read, sample, it.refBegin, it.refEnd, it.readBegin, start);
            }
        }
    }
}

namespace {

// One read's view of the window: per position, nothing (0), an aligned base (1) or a deletion (2).
struct Obs {
    uint8_t kind = 0;
    // 4 means no usable base, since the valid codes are 0 to 3.
    uint8_t code = 4;
    uint8_t qual = 0;
};

// Lays one read out position by position, so that two mates can be compared at the same index. out
// is reset on each call, which lets the caller reuse its buffers from pair to pair; a read with
// nothing left after clipping leaves every entry empty.
void walkRead(const Read* read, Locus start, Locus end, std::vector<Obs>& out) {
    out.assign(end - start, Obs());
    CigarBlockIter it;
    read->initBlockIter(it, start, end, kCigarClassMatch | kCigarClassDel);
    clipToAdaptor(read, it.winBegin, it.winEnd);
    if (it.winBegin >= it.winEnd) return;
    const char* seq = read->getSeq();
    const uint8_t* qual = read->getQual();
    const uint8_t* codes = SnpLikelihoodTable::baseCodes();
    while (read->nextBlock(it)) {
        for (uint32_t x = it.refBegin; x < it.refEnd && x < end; ++x) {
            Obs& o = out[x - start];
            if (it.cls == kCigarClassDel) {
                // A deletion sets only the kind; code and quality keep their defaults, and
                // addMatePairs reads them only for aligned bases.
                o.kind = 2;
                continue;
            }
            uint32_t off = it.readBegin + (x - it.refBegin);
            if (off >= uint32_t(read->length)) break;
            o.kind = 1;
            o.code = codes[uint8_t(seq[off])];
            o.qual = uint8_t(std::min<int>(qual[off], read->mapq));
        }
    }
}

}  // namespace

// The list is flat: each two consecutive entries are one pair. Where both mates have a usable base
// they add one joint vector from the pair table, so a fragment read twice is not counted as two
// independent observations. Elsewhere each mate adds its own.
void Genotyper::Engine::addMatePairs(std::list<Read*>& pairs, Locus start, Locus end) {
    std::vector<Obs> a, b;
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* first = *it++;
        if (it == pairs.end()) {  // an unpaired tail would be a single read
            std::list<Read*> one{first};
            addReads(one, start, end);
            break;
        }
        Read* second = *it++;
        // The first mate's sample is used for both.
        const int sample = sampleOf(first);
        if (sample < 0 || sample >= nSamples_) continue;
        // Only the span the two reads cover is walked.
        Locus lo = std::max(start, std::min(first->start, second->start));
        // Taking the maximum with lo keeps hi from falling below lo when the pair ends before the
        // window. In a window 1000 to 2000, mates at 950 to 1050 and 1020 to 1120 give lo = 1000
        // and hi = 1120.
        Locus hi = std::min(end, std::max(std::max(first->end, second->end), lo));
        if (lo >= hi) continue;
        walkRead(first, lo, hi, a);
        walkRead(second, lo, hi, b);
        for (Locus x = lo; x < hi; ++x) {
            char r = refAt(x);
            if (r == 'N' || r == 'n') continue;
            const Obs& oa = a[x - lo];
            const Obs& ob = b[x - lo];
            PileupCount& pc = pileupCounts[x - start];
            if (oa.kind == 2) ++pc.deletions;
            if (ob.kind == 2) ++pc.deletions;
            const bool ha = oa.kind == 1, hb = ob.kind == 1;
            if (ha && hb) {
                // A mate showing something other than the four bases has no entry in the pair
                // table, so the other mate is added alone, provided its quality reaches the
                // threshold.
                if (ob.code > 3) {
                    if (oa.code < 4 && oa.qual >= minBaseQual) addVector(sample, x - start, snpTable->single(oa.qual, oa.code));
                } else if (oa.code > 3) {
                    if (ob.qual >= minBaseQual) addVector(sample, x - start, snpTable->single(ob.qual, ob.code));
                } else {
                    // A base below the threshold is passed as quality 0 instead of dropping the
                    // pair. With a threshold of 17, qualities 30 and 12 become 30 and 0, and the
                    // second base has no influence.
                    int qa = oa.qual >= minBaseQual ? oa.qual : 0;
                    int qb = ob.qual >= minBaseQual ? ob.qual : 0;
                    addVector(sample, x - start, snpTable->pair(qa, qb, oa.code, ob.code));
                }
                // Both bases count towards depth even though their evidence was merged into one
                // vector.
                pc.depth += 2;
            } else if (ha || hb) {
                const Obs& o = ha ? oa : ob;
                if (o.code < 4 && o.qual >= minBaseQual) addVector(sample, x - start, snpTable->single(o.qual, o.code));
                ++pc.depth;
            }
        }
    }
}

// Works in two passes over the samples. The first finds each sample's best genotype over all four
// bases and takes the non-reference bases in it as alternate alleles. The second reads the
// likelihoods of genotypes built from those alleles only, and calcAlleleCount then decides whether
// a record is written.
void Genotyper::Engine::calcSnp(Locus p, Locus start, Locus, std::list<Read*>& reads) {
    const uint8_t* codes = SnpLikelihoodTable::baseCodes();
    const int r = codes[uint8_t(refAt(p))];
    if (r > 3) return;  // IUPAC reference letters are outside the four-base model
    const Locus o = p - start;
    const int G = snpTable->genotypes();
    const auto& gcounts = snpTable->genotypeCounts();
    alleles.clear();
    bool anyData = false;
    for (int s = 0; s < nSamples_; ++s) {
        sampleLikelihoods[s].gl.clear();
        const double* acc = sumsAt(s, o);
        bool allZero = true;
        for (int g = 0; g < G; ++g)
            if (acc[g] != 0.0) allZero = false;
        // Sums that are all exactly zero mean no observation was added. The sample's empty gl
        // marks it as having no data in the second pass.
        if (allZero) continue;
        int best;
        double bestv;
        if (ploidy == 2) {
            // The search starts from the homozygous reference genotype, and only a strictly
            // greater sum replaces it, so ties go to the reference. For reference code 2 the
            // column is 2 * 3 / 2 + 2 = 5.
            best = r * (r + 1) / 2 + r;
            bestv = acc[best];
        } else if (ploidy == 1) {
            best = r;
            bestv = acc[best];
        } else {
            // For higher ploidies there is no starting preference: the first genotype with the
            // highest sum wins, and best stays -1 if no sum is above minus infinity.
            best = -1;
            bestv = -INFINITY;
        }
        for (int g = 0; g < G; ++g)
            if (acc[g] > bestv) {
                best = g;
                bestv = acc[g];
            }
        if (best < 0) continue;
        anyData = true;
        // Kept for the second pass. This genotype uses only the reference and bases that are now
        // among the alleles, so it is listed again there and scores 0.
        bestSums[s] = bestv;
        sampleLikelihoods[s].gl.push_back(0);  // marks a sample with data until step 4 fills it
        // Alleles are appended in the order samples bring them up, without repeats. The reference
        // base is excluded, so there are at most three.
        for (int b = 0; b < 4; ++b) {
            if (b == r || gcounts[best][b] == 0) continue;
            bool present = false;
            for (const Allele& a : alleles)
                if (a.bases[0] == kBaseLetters[b]) present = true;
            if (!present) {
                Allele a;
                a.bases = kBaseLetters + b;
                a.length = 1;
                alleles.push_back(a);
            }
        }
    }
    Allele refAllele;
    refAllele.bases = &refWindow[p - refStart];
    refAllele.length = 1;
    if (alleles.empty()) {
        // With no alternate found there is nothing to report in variant-only mode. Otherwise a
        // site with data goes on with a placeholder allele, and a site without data is written
        // only under EMIT_ALL, with empty likelihoods and no quality.
        if (emitMode == EMIT_VARIANT) return;
        if (!anyData) {
            if (emitMode == EMIT_ALL) {
                for (auto& g : sampleLikelihoods) g.gl.clear();
                emitVariant(int(p), refAllele, alleles, sampleLikelihoods, &reads, NAN, nullptr, nullptr);
            }
            return;
        }
        Allele a;
        a.bases = kBaseLetters + (r == 0 ? 1 : 0);  // placeholder: "C" for an "A" reference, else "A"
        a.length = 1;
        alleles.push_back(a);
    }
    const int nAlts = int(alleles.size());
    int alleleCode[5];
    // Translates allele numbers at this site to base codes: 0 is the reference and k + 1 is
    // alternate k.
    alleleCode[0] = r;
    for (int k = 0; k < nAlts; ++k) alleleCode[k + 1] = codes[uint8_t(alleles[k].bases[0])];
    GenotypeIndex gi;
    for (int s = 0; s < nSamples_; ++s) {
        GenotypeLikelihoods& gl = sampleLikelihoods[s];
        if (gl.gl.empty()) continue;
        gl.gl.clear();
        const double* acc = sumsAt(s, o);
        const double best = bestSums[s];
        // Enumerates genotypes over this site's alleles, and that order becomes the order of gl.
        // It differs from the table's column order, so each genotype has to be mapped to its
        // column below.
        gi.reset(nAlts, ploidy);
        do {
            int pos4;
            if (ploidy == 2 || ploidy == 1) {
                // Two slots are enough because this branch handles ploidy 1 and 2 only.
                int bases[2] = {0, 0}, n = 0;
                for (int a = 0; a <= nAlts; ++a)
                    for (int c = 0; c < gi.counts[a]; ++c) bases[n++] = alleleCode[a];
                if (ploidy == 1) {
                    pos4 = bases[0];
                } else {
                    // The column formula needs the smaller code first. Reference code 2 with
                    // alternate code 0 gives j = 0, k = 2 and column 2 * 3 / 2 + 0 = 3.
                    int j = std::min(bases[0], bases[1]), k = std::max(bases[0], bases[1]);
                    pos4 = k * (k + 1) / 2 + j;
                }
            } else {
                // The shared index still holds the previous genotype's counts, so it is cleared
                // before this one's are added by base code; recalc then gives the table column.
                for (int b = 0; b < 4; ++b) genotypeIndex.set(b, 0);
                genotypeIndex.ploidy = ploidy;
                for (int a = 0; a <= nAlts; ++a)
                    genotypeIndex.set(alleleCode[a], genotypeIndex.counts[alleleCode[a]] + gi.counts[a]);
                pos4 = genotypeIndex.recalc();
            }
            // Stores log10 likelihoods relative to the best, in steps of 0.1. A best sum of -12.34
            // against -15.00 differs by 2.66, which is rounded to 27 tenths and stored as -2.7.
            gl.gl.push_back(-0.1 * std::round(10.0 * (best - acc[pos4])));
        } while (gi.next());
    }
    double qual = NAN;
    int n = calcAlleleCount(alleles, sampleLikelihoods, qual, emitMode, true, callConf, emitConf);
    if (n != 0) emitVariant(int(p), refAllele, alleles, sampleLikelihoods, &reads, qual, nullptr, nullptr);
}

// ---- indel candidates and likelihoods ----

namespace {

// A default Allele, used for the side of a candidate that has no bases, may have a null pointer;
// it becomes an empty view.
inline std::string_view viewOf(const Allele& a) { return std::string_view(a.bases ? a.bases : "", size_t(a.length)); }

// Lower-case letters fail too, and an empty allele passes, so a pure insertion or deletion is
// judged by its one filled side.
bool onlyACGT(const Allele& a) {
    for (int i = 0; i < a.length; ++i) {
        const char c = a.bases[i];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    }
    return true;
}

}  // namespace

// Compares the letters and not the pointers, so the same event seen in different reads is one
// candidate. Pure insertions have an empty deleted part and therefore sort before deletions, which
// the prefix search in collectPileup relies on.
bool Genotyper::Engine::IndelCandidateLess::operator()(const IndelCandidateAllele& a,
                                                       const IndelCandidateAllele& b) const {
    const int c = viewOf(a.deleted).compare(viewOf(b.deleted));
    if (c != 0) return c < 0;
    return viewOf(a.inserted) < viewOf(b.inserted);
}

// Finds indel candidates for the window, keyed by anchor, the position just before the event. Each
// sample is walked twice: first for depth and event counts, then to gather alleles at anchors with
// enough events. The candidates point into refWindow and read sequences, so they hold for this
// window only.
void Genotyper::Engine::collectPileup(std::list<Read*>& reads, Locus start, Locus end) {
    indelCandidates.clear();
    if (end <= start) return;
    const size_t n = end - start;
    windowIns_.assign(n, 0);
    windowDel_.assign(n, 0);
    const int mask = int(kCigarClassIns | kCigarClassDel);
    auto walk = [&](const Read* read, CigarBlockIter& it) {
        // The walk runs to the read's end and not the window's, so an event anchored at the last
        // position is seen whole.
        read->initBlockIter(it, start, read->end, mask);
        clipToAdaptor(read, it.winBegin, it.winEnd);
        return it.winBegin < it.winEnd;
    };
    for (int s = 0; s < nSamples_; ++s) {
        // One extra slot takes the -1 of reads that reach the window's end.
        sampleDepth_.assign(n + 1, 0);  // first as differences: +1 where a read's walk starts, -1 past its end
        sampleEvents_.assign(n, 0);
        auto mine = [&](const Read* r) { return sampleOf(r) == s && r->mapq >= minBaseQual; };
        // Pass 1: the sample's depth and its events per anchor; the reads with an event, in list order,
        // are the only ones pass 2 has work for.
        eventReads_.clear();
        for (Read* read : reads) {
            if (!mine(read)) continue;
            CigarBlockIter it;
            if (!walk(read, it)) continue;
            const uint32_t wb = it.winBegin, we = it.winEnd;
            const uint32_t de = std::min<uint32_t>(we, end);
            if (wb < de) {
                // For a window starting at 100, a read walked from 103 to 110 adds 1 at index 3
                // and takes 1 off at index 10. The running sum below then counts it at indexes 3
                // to 9.
                ++sampleDepth_[wb - start];
                --sampleDepth_[de - start];
            }
            bool any = false;
            while (read->nextBlock(it)) {
                const uint32_t x = it.refBegin;
                // An event starting at or before the window's start has its anchor outside the
                // window. One at the walk's first position has no walked base before it to serve
                // as anchor.
                if (x <= start || x == wb) continue;
                // An event at exactly end is still accepted, because its anchor is end - 1.
                if (x > end) break;
                ++sampleEvents_[x - 1 - start];
                any = true;
            }
            if (any) eventReads_.push_back(read);
        }
        for (size_t i = 1; i < n; ++i) sampleDepth_[i] += sampleDepth_[i - 1];
        // Pass 2: the alleles at anchors where at least a quarter of the sample's reads show an event.
        for (Read* read : eventReads_) {
            CigarBlockIter it;
            if (!walk(read, it)) continue;
            const uint32_t wb = it.winBegin, we = it.winEnd;
            while (read->nextBlock(it)) {
                const uint32_t x = it.refBegin;
                // These skips must match those of the first pass, or the alleles would not
                // correspond to the counts they are tested against.
                if (x <= start || x == wb) continue;
                if (x > end) break;
                const Locus a = x - 1;
                const bool isDel = it.cls == kCigarClassDel;
                // Counted over all samples and before the quarter test, because the final clean-up
                // looks at events in the whole window.
                ++(isDel ? windowDel_ : windowIns_)[a - start];
                // At depth 20 the bar is 5 events: 5 pass, 4 do not.
                if (0.25 * sampleDepth_[a - start] > sampleEvents_[a - start]) continue;
                IndelCandidateAllele cand;
                if (isDel) {
                    // A deletion running past the fetched reference has no haplotype: not a candidate.
                    if (it.refEnd > refEnd) continue;
                    cand.deleted.bases = &refWindow[x - refStart];
                    cand.deleted.length = int(it.refEnd - it.refBegin);
                } else {
                    // An insertion directly after a deletion is not taken as a candidate, though
                    // it has been counted as an event above.
                    if (it.prevCls == kCigarClassDel) continue;
                    cand.inserted.bases = read->getSeq() + it.readBegin;
                    cand.inserted.length = int(it.readEnd - it.readBegin);
                }
                IndelCandidateSet& set = indelCandidates[a];
                // A deletion, or an insertion that ends before the walk does, is seen complete and
                // is matched exactly. The count can be raised inside the set because the ordering
                // ignores it.
                if (isDel || x != we) {
                    cand.count = 1;
                    auto [pos, added] = set.insert(cand);
                    if (!added) ++pos->count;
                    continue;
                }
                // An insertion at the walk's end may be cut short: it supports the longer insertions
                // it begins, and replaces a shorter one that it extends.
                const std::string_view ins = viewOf(cand.inserted);
                bool extended = false, replaced = false;
                for (auto e = set.begin(); e != set.end(); ++e) {
                    if (e->deleted.length != 0) break;  // insertions come first
                    const std::string_view other = viewOf(e->inserted);
                    // A cut-off insertion can support several candidates: AC adds one to both ACG
                    // and ACT.
                    if (other.size() >= ins.size() && other.substr(0, ins.size()) == ins) {
                        ++e->count;
                        extended = true;
                    } else if (other.size() < ins.size() && ins.substr(0, other.size()) == other) {
                        // The longer insertion inherits the support of the shorter one. If A had a
                        // count of 3 and ACG arrives, A is removed and ACG enters with 4.
                        cand.count = e->count + (extended ? 0 : 1);
                        set.erase(e);
                        set.insert(cand);
                        replaced = true;
                        // Erasing invalidated e, so the loop has to stop here.
                        break;
                    }
                }
                if (!extended && !replaced) {
                    cand.count = 1;
                    set.insert(cand);
                }
            }
        }
    }
    // Clean-up: enough events in the window at the anchor, away from the fetched reference's ends,
    // alleles with more than four reads over A, C, G and T only.
    for (auto it = indelCandidates.begin(); it != indelCandidates.end();) {
        const Locus a = it->first;
        // Five events of one kind are needed; insertions and deletions are not added together. The
        // margin of 80 positions is measured from position 0 at the left and from the end of the
        // fetched reference at the right.
        const bool keep = (windowIns_[a - start] > 4 || windowDel_[a - start] > 4) && a > 79 && a + 80 < refEnd;
        if (keep)
            for (auto e = it->second.begin(); e != it->second.end();) {
                if (e->count <= 4 || !onlyACGT(e->deleted) || !onlyACGT(e->inserted))
                    e = it->second.erase(e);
                else
                    ++e;
            }
        if (!keep || it->second.empty())
            it = indelCandidates.erase(it);
        else
            ++it;
    }
}

// Calls the indels anchored at p. Each candidate becomes a full haplotype of the fetched
// reference, reads over the anchor are scored against the reference and every haplotype, and the
// scores are combined into genotype likelihoods. Surviving haplotypes are cut down to short
// alleles starting at the anchor just before output.
void Genotyper::Engine::calcIndel(Locus p, Locus start, Locus, std::list<Read*>& reads) {
    static TimerStats* tPairHMM = getTimer("pairhmm");
    auto found = indelCandidates.find(p);
    if (found == indelCandidates.end() || found->second.empty()) return;
    const IndelCandidateSet& cands = found->second;
    // The largest length change (the first in set order on ties) widens the read clips.
    int b = 0;
    for (const IndelCandidateAllele& c : cands) {
        const int net = c.inserted.length - c.deleted.length;
        if (std::abs(net) > std::abs(b)) b = net;
    }
    // One haplotype per candidate: the reference through the anchor, the inserted bases, the
    // reference after the deleted ones.
    const int64_t W = int64_t(refEnd) - refStart;
    const int64_t anchorEnd = int64_t(p) - refStart + 1;
    // The total is worked out first so that the buffer is sized once. The alleles will point into
    // it, and a later resize could move it from under them.
    size_t total = 0;
    for (const IndelCandidateAllele& c : cands) total += size_t(W + c.inserted.length - c.deleted.length);
    haplotypeBases.resize(total);
    std::vector<Hap>& haps = haps_;
    haps.clear();
    size_t at = 0;
    for (const IndelCandidateAllele& c : cands) {
        char* h = haplotypeBases.data() + at;
        memcpy(h, refWindow.data(), size_t(anchorEnd));
        if (c.inserted.length) memcpy(h + anchorEnd, c.inserted.bases, size_t(c.inserted.length));
        // With 600 fetched bases, an anchor at offset 300 and a deletion of 3, anchorEnd is 301,
        // the tail is 600 - 301 - 3 = 296 and the haplotype has 597 bases.
        const int64_t tail = W - anchorEnd - c.deleted.length;
        memcpy(h + anchorEnd + c.inserted.length, refWindow.data() + anchorEnd + c.deleted.length, size_t(tail));
        const int len = int(W + c.inserted.length - c.deleted.length);
        haps.push_back({at, len, c.inserted.length - c.deleted.length});
        at += size_t(len);
    }
    const char* hb0 = haplotypeBases.data();
    // Only the descriptors are sorted; the bases stay in place, reached through each offset. The
    // net length change travels with its haplotype, since the sorted order no longer follows the
    // candidate set.
    std::sort(haps.begin(), haps.end(), [&](const Hap& x, const Hap& y) {
        return std::string_view(hb0 + x.offset, size_t(x.length)) < std::string_view(hb0 + y.offset, size_t(y.length));
    });
    const int nAlts = int(haps.size());
    const int nH = nAlts + 1;
    alleles.assign(size_t(nAlts), Allele());
    alleleNet_.assign(size_t(nAlts), 0);
    for (int k = 0; k < nAlts; ++k) {
        alleles[k].bases = hb0 + haps[k].offset;
        alleles[k].length = haps[k].length;
        alleleNet_[k] = haps[k].net;
    }

    // Scoring is confined to 200 bases on each side of the anchor, cut to what was fetched.
    // process fetches that same margin around the window.
    const Locus hb = std::max<Locus>(refStart, p < 200 ? 0 : p - 200);
    const Locus he = std::min<Locus>(p + 201, refEnd);
    readLikelihoods.clear();
    readClips_.clear();
    scored_.clear();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Read* read : reads) {
        if (!(read->start <= p && p < read->end) || read->mapq < minBaseQual) continue;
        CigarBlockIter it;
        read->initBlockIter(it, start, read->end, int(kCigarClassIns | kCigarClassDel));
        clipToAdaptor(read, it.winBegin, it.winEnd);
        // Checked again after clipping, since a read may lose the part that covered the anchor.
        if (!(it.winBegin <= p && p < it.winEnd)) continue;
        const size_t rowAt = readLikelihoods.size();
        // Each read that reaches this point gets a row, even one that turns out not to be
        // scorable, so row r stays matched to readClips_[r]. A NaN in the first column marks a row
        // that the genotype loop must skip.
        readLikelihoods.resize(rowAt + size_t(nH), 0.0);
        ReadClip clip{};
        clip.read = read;
        clip.begin = 0;
        clip.end = read->length;
        clip.refBegin = it.winBegin;
        clip.refEnd = it.winEnd;
        readClips_.push_back(clip);
        // Two clips are kept apart: the one above records the read's whole usable span for
        // emitVariant, this one the part that is aligned.
        ReadClip work{};
        if (hb + 4 >= he - 3 || !read->clipRange(hb + 4, he - 3, p, b, 20, work)) {
            readLikelihoods[rowAt] = nan;
            continue;
        }
        // The haplotypes' stretch this read can align to.
        const int64_t S = std::max<int64_t>(work.refBegin < 3 ? 0 : int64_t(work.refBegin) - 3, hb);
        int64_t E = std::min<int64_t>(int64_t(work.refEnd) + 3, he);
        const int64_t n = int64_t(work.end) - work.begin;
        // An insertion can make the clipped read longer than the reference it spans. With S =
        // 1000, n = 100 and E = 1050 the stretch is extended to 1100, so the read's inserted bases
        // have room.
        if (S + n + 2 > E) E = S + n;
        // A deletion haplotype is shorter than the reference by up to the absolute value of b.
        // Holding E back by that much keeps the stretch inside every haplotype, since the same
        // offset and length are used for all.
        E = std::min<int64_t>(E, int64_t(he) - 1 - std::abs(b));
        const int64_t L = E - S - 1;
        if (L < 1 || n < 1) {  // a long event leaves this read no haplotype stretch
            readLikelihoods[rowAt] = nan;
            continue;
        }
        scored_.push_back({work, rowAt, size_t(S - refStart), int(L)});
    }

    // Each read against its stretch of every haplotype, one read per call. The calls run back to back,
    // so the "pairhmm" timer reads the clock once around them all (a clock read per read costs a
    // system call each) and counts one call per read.
    if (!scored_.empty()) {
        std::vector<ReadClip>& one = oneClip_;
        one.resize(1);
        std::vector<Allele>& windows = windows_;
        // Column order of the likelihood rows: the reference first, then allele k at k + 1. The
        // genotype loops below depend on it.
        windows.assign(static_cast<size_t>(nH), Allele());
        windows[0].flag = 1;
        UsageSnapshot before, after;
        getUsage(before);
        for (const ScoredRead& sr : scored_) {
            one[0] = sr.clip;
            windows[0].bases = refWindow.data() + sr.offset;
            windows[0].length = sr.length;
            for (int k = 0; k < nAlts; ++k) {
                windows[k + 1].bases = alleles[k].bases + sr.offset;
                windows[k + 1].length = sr.length;
            }
            // The result goes straight to the read's own row, so the rows of skipped reads in
            // between keep their NaN.
            pairHMM->computeLikelihoods(one, windows, readLikelihoods.data() + sr.row, 0, 1, 0);
        }
        getUsage(after);
        tPairHMM->user.fetch_add(after.user - before.user, std::memory_order_relaxed);
        tPairHMM->system.fetch_add(after.system - before.system, std::memory_order_relaxed);
        tPairHMM->real.fetch_add(after.real - before.real, std::memory_order_relaxed);
        tPairHMM->calls.fetch_add(scored_.size(), std::memory_order_relaxed);
    }

    // Genotype likelihoods per sample over [reference, alleles...].
    const double log10Ploidy = cachedLog10(ploidy);
    GenotypeIndex gi;
    for (int s = 0; s < nSamples_; ++s) {
        // Left empty for a sample without a scored read; it is sized only when the first one turns
        // up.
        std::vector<double>& gl = sampleLikelihoods[s].gl;
        gl.clear();
        bool any = false;
        for (size_t r = 0; r < readClips_.size(); ++r) {
            const double* row = readLikelihoods.data() + r * size_t(nH);
            if (std::isnan(row[0]) || sampleOf(readClips_[r].read) != s) continue;
            if (!any) {
                gl.assign(size_t(genotypeCount(nH, ploidy)), 0.0);
                any = true;
            }
            if (ploidy == 2) {
                // Visits genotypes with k outside and j inside, so g runs through k * (k + 1) / 2
                // + j. Each read adds the log10 mean of its two allele likelihoods; when j equals
                // k that mean is about the allele's own value.
                for (int k = 0, g = 0; k < nH; ++k)
                    for (int j = 0; j <= k; ++j, ++g) gl[g] += jacobianLog10Sum(row[j], row[k]) - log10Ploidy;
            } else if (ploidy == 1) {
                for (int l = 0; l < nH; ++l) gl[l] += row[l];
            } else {
                gi.reset(nAlts, ploidy);
                int g = 0;
                do {
                    // General form: a read's likelihood is the mean over the genotype's copies, so
                    // an allele held c times enters with weight c. Alleles with no copy are left
                    // out.
                    double sum = -INFINITY;
                    for (int l = 0; l < nH; ++l)
                        if (gi.counts[l] > 0) sum = jacobianLog10Sum(sum, row[l] + cachedLog10(gi.counts[l]));
                    gl[g++] += sum - log10Ploidy;
                } while (gi.next());
            }
        }
        if (!any) continue;
        // Same scale as in calcSnp: the best genotype becomes 0 and the others are negative, in
        // steps of 0.1.
        const double best = *std::max_element(gl.begin(), gl.end());
        for (double& v : gl) v = -0.1 * std::round(10.0 * (best - v));
    }

    double qual = NAN;
    const int passing = calcAlleleCount(alleles, sampleLikelihoods, qual, emitMode, false, callConf, emitConf);
    if (passing == 0) return;
    // Left-anchored alleles: REF spans the anchor and the longest deletion kept.
    int c = 0;
    for (int k = 0; k < nAlts; ++k)
        if (passing < 0 || alleles[k].length != 0) c = std::min(c, alleleNet_[k]);
    for (int k = 0; k < nAlts; ++k) {
        if (alleles[k].length == 0) continue;
        // Haplotypes equal the reference up to the anchor, so one offset fits all. With a deletion
        // of 3 and an insertion of 2, c is -3: REF has 4 bases, the deletion allele 1 and the
        // insertion allele 2 + 3 + 1 = 6.
        alleles[k].bases += p - refStart;
        alleles[k].length = alleleNet_[k] - c + 1;
    }
    Allele ref;
    ref.bases = refWindow.data() + (p - refStart);
    ref.length = 1 - c;
    emitVariant(int(p), ref, alleles, sampleLikelihoods, &reads, qual, &readClips_, readLikelihoods.data());
}

// Runs one window in a fixed order: reference, known variants, reads, indel candidates, SNP sums,
// then the calls position by position. The calls depend on the window state the earlier steps
// leave in the engine, so the steps cannot be reordered freely.
void Genotyper::Engine::process(Locus start, Locus end) {
    static TimerStats* tFetchRef = getTimer("fetch_ref");
    static TimerStats* tFetchDb = getTimer("fetch_db");
    static TimerStats* tFetch = getTimer("fetch");
    static TimerStats* tOverlaps = getTimer("find_overlaps");
    static TimerStats* tSnp = getTimer("calc_snp");
    static TimerStats* tIndel = getTimer("calc_indel");
    static TimerStats* tVariant = getTimer("variant");
    // Set before any return, so the engine moves past the window even when there is nothing to do.
    // The parameter hides the member, hence the explicit this.
    this->start = end;
    if (end <= start || !shardWriter) return;
    prepareWindow(int(end - start));
    Locus effEnd;
    {
        ScopedTimer timer(tFetchRef);
        // Indel haplotypes reach 200 bases beyond the window on both sides.
        Locus fetchEnd = end;
        refStart = start;
        if (varType & INDEL) {
            refStart = start < 200 ? 0 : start - 200;
            fetchEnd = end + 200;
        }
        const char* contig = context_->step.contig;
        // Indel margins overlap the previous window's fetch: its bases this window needs are kept and
        // only the rest is read, from where the reader stopped (no seek back per window).
        const Locus prevStart = fetchedStart_, prevEnd = refEnd;
        // Reuse requires the same contig object, a previous fetch that covers the new start, and
        // something still left to read after it.
        const bool follows = context_->contig && context_->contig == fetchedContig_ && prevStart <= refStart &&
                             refStart < prevEnd && prevEnd < fetchEnd;
        size_t kept = 0;
        if (follows) {
            // After a window 1000 to 2000, bases 800 to 2200 are held. The next window, 2000 to
            // 3000, needs 1800 to 3200: 400 bases are kept and reading resumes at 2200. The two
            // ranges may overlap, hence memmove.
            kept = size_t(prevEnd - refStart);
            memmove(refWindow.data(), refWindow.data() + (refStart - prevStart), kept);
        }
        // Cleared until the fetch has succeeded. After an error or an empty result, the next
        // window then reads everything afresh instead of reusing a half-updated buffer.
        fetchedContig_ = nullptr;
        refWindow.resize(fetchEnd - refStart);
        const Locus from = refStart + Locus(kept);
        int got = context_->reference->fetch(contig, from, fetchEnd, refWindow.data() + kept);
        if (got < 0)
            throw InputError(gtAlgo->name() + ": cannot read reference bases of " + contig + ":" +
                             std::to_string(start + 1) + "-" + std::to_string(end));
        got += int(kept);
        if (got == 0) return;
        // A fetch cut short at the contig's end shrinks the window: refEnd marks the last base
        // held, and effEnd keeps the later steps from going beyond it.
        refWindow.resize(size_t(got));
        refEnd = refStart + Locus(got);
        fetchedStart_ = refStart;
        fetchedContig_ = context_->contig;
        effEnd = std::min(end, refEnd);
    }
    if (dbsnpReader) {
        ScopedTimer timer(tFetchDb);
        dbsnpRecords.clear();
        dbsnpReader->advance(start, effEnd);
        dbsnpReader->query(start, effEnd, dbsnpRecords);
    }
    std::list<Read*> reads;
    {
        ScopedTimer timer(tFetch);
        fetched_.clear();
        if (context_->reads) context_->reads->fetch(start, effEnd, readFilter | kFilterUsualSkip, fetched_);

        reads.assign(fetched_.begin(), fetched_.end());
    }
    // Without reads there can be no evidence, but EMIT_ALL still writes a record for positions
    // without data.
    if (reads.empty() && emitMode != EMIT_ALL) return;
    if (varType & INDEL) {
        ScopedTimer timer(tIndel);
        collectPileup(reads, start, effEnd);
    }
    if (varType & SNP) {
        if (ploidy == 2) {
            // The split works on a copy, because the full read list is needed again for the calls.
            std::list<Read*> singles(reads), pairs;
            {
                ScopedTimer timer(tOverlaps);
                extractOverlappingMates(singles, pairs);
            }
            ScopedTimer timer(tSnp);
            addReads(singles, start, effEnd);
            addMatePairs(pairs, start, effEnd);
        } else {
            ScopedTimer timer(tSnp);
            addReads(reads, start, effEnd);
        }
    }
    ScopedTimer timer(tVariant);
    for (Locus p = start; p < effEnd; ++p) {
        if (varType & SNP) {
            char rb = refAt(p);
            const PileupCount& pc = pileupCounts[p - start];
            const double d = pc.depth, e = pc.deletions;
            // Unless every site is wanted, a position needs some depth and at most 5% deletions
            // among the reads over it. Depth 96 with 4 deletions passes; 90 with 10 does not,
            // since 0.05 * 100 is less than 10.
            if (rb != 'N' && rb != 'n' && (emitMode == EMIT_ALL || (pc.depth > 0 && 0.05 * (d + e) >= e)))
                calcSnp(p, start, effEnd, reads);
        }
        // Uses count and not the subscript operator, which would insert an empty entry for every
        // position. At a shared position the SNP call comes before the indel call.
        if ((varType & INDEL) && indelCandidates.count(p)) calcIndel(p, start, effEnd, reads);
    }
}

namespace {

// Built during static initialisation, before any command line is parsed; nothing else in this code
// refers to it by name.
TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper", "Genotyper");

}  // namespace

}  // namespace korva::vcall
