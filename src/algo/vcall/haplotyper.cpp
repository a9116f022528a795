// Haplotyper: option parsing, the per-base likelihood table, the debug regions, and the engine's activity measurement, depth tracking and cutting of active regions.
#include "algo/vcall/haplotyper.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/assemblyoptions.h"
#include "algo/common/debugregions.h"
#include "algo/common/log10math.h"
#include "base/logger.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "readdata/fasta.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace korva::vcall {

using assembler::AssemblyRowsOf;
using assembler::Cigar;
using assembler::addAssemblyOptions;
using assembler::kmerSizesRefusal;
using assembler::warnAssembly;
using pairhmm::PairHMM;

namespace {

Logger gLogger("Haplotyper");

// The debug regions of every Haplotyper in the process, rebuilt from `dbgloc` by each construction.
DebugRegions& debugRegions() {
    // A function-local static is built on first use, so code that runs during static
    // initialisation can reach it without depending on the order of other globals.
    static DebugRegions d;
    return d;
}

}  // namespace

// ---- debug regions ----

std::mutex& haplotyperDebugLock() { return debugRegions().lock(); }

void setDebugLocations(const char* text) { debugRegions().parse(text); }

int isDebugLocation(const Interval& iv) { return debugRegions().isDebugLocation(iv); }

bool anyDebugLocation() { return !debugRegions().empty(); }

// ---- BaseLikelihoodTable ----

void BaseLikelihoodTable::build(int ploidy) {
    // Fills rows_, which is indexed 0-255 by base quality, 256 for one fixed error rate, and
    // 257-512 by quality again for the activity pileup. That last group needs at least a diploid
    // model, so it shares the first rows when the ploidy is 2 or more and gets its own three-entry
    // rows when it is 1.
    ploidy_ = ploidy;
    const int P = ploidy;
    const size_t first = size_t(P + 1) * 257;
    // The whole block is sized before any row is filled, because rows_ keeps raw pointers into it
    // and a later reallocation would leave them dangling. The extra 768 doubles are 256 diploid
    // rows of 3 for ploidy 1.
    block_.assign(first + (P == 1 ? 768 : 0), 0.0);
    const double log10Three = std::log10(3.0);
    // Entry g is log10(((P - g) * one + g * err) / P): the chance of seeing the base when g of the
    // P copies do not carry it. With P = 2 and quality 30, one = 0.999 and err = 0.00033, so entry
    // 1 is log10(0.4997), about -0.301.
    auto fill = [](double* row, int P, double log10One, double log10Err) {
        row[0] = log10One;
        row[P] = log10Err;
        for (int g = 1; g < P; ++g)
            row[g] = jacobianLog10Sum(std::log10(double(P - g)) + log10One, log10Err + std::log10(double(g))) -
                     std::log10(double(P));
    };
    for (int q = 0; q < 256; ++q) {
        // The error is split evenly over the three other bases, hence log10(e) - log10(3) below.
        // Quality 0 gives e = 1, which makes the all-match entry minus infinity.
        double e = std::pow(10.0, -q / 10.0);
        double* row = block_.data() + size_t(q) * (P + 1);
        fill(row, P, std::log10(1.0 - e), std::log10(e) - log10Three);
        rows_[q] = row;
    }
    double* r256 = block_.data() + size_t(256) * (P + 1);
    // This row uses an error of 10^-4.5 as it stands, without the division by three applied to the
    // quality rows.
    fill(r256, P, std::log10(1.0 - std::pow(10.0, -4.5)), -4.5);
    rows_[256] = r256;
    for (int q = 0; q < 256; ++q) {
        if (P >= 2) {
            rows_[257 + q] = rows_[q];
            continue;
        }
        double e = std::pow(10.0, -q / 10.0);
        double* row = block_.data() + first + size_t(q) * 3;
        fill(row, 2, std::log10(1.0 - e), std::log10(e) - log10Three);
        rows_[257 + q] = row;
    }
}

std::string cigarToString(const Cigar& cigar) {
    return cigar.toString();
}

// ---- Haplotyper ----

bool Haplotyper::parseKmerSizes(const char* text, std::vector<int>& sizes) {
    // A leading '+' appends to the sizes already in the list; without it the list is replaced.
    // With 10,25 in the list, "+35" gives 10,25,35 and "35" gives just 35. Empty text returns true
    // and may leave the list empty, which the caller has to test for. On false the list may be
    // partly changed.
    if (*text == '+')
        ++text;
    else
        sizes.clear();
    const char* p = text;
    while (*p) {
        char* endp = nullptr;
        // Base 0 lets strtol accept hexadecimal and octal too, so "0x19" is 25 and "010" is 8. A
        // number must be followed by a comma or the end of the text; one trailing comma is
        // accepted because the loop then meets the terminator.
        long v = strtol(p, &endp, 0);
        if (endp == p || (*endp != ',' && *endp != 0) || v < INT_MIN || v > INT_MAX) return false;
        sizes.push_back(int(v));
        if (*endp == 0) break;
        p = endp + 1;
    }
    return true;
}

// Reads "key=value,key=value" into params. A repeated key keeps its last value, empty text
// succeeds and changes nothing, and a failure partway leaves the earlier items in the map. "a=1,"
// is accepted, while "a=", "=1" and "a=1x" are refused.
bool Haplotyper::parsePhmmParams(const std::string& text, std::map<std::string, double>& params) {
    size_t from = 0;
    while (from < text.size()) {
        size_t comma = text.find(',', from);
        std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 >= item.size()) return false;
        const char* value = item.c_str() + eq + 1;
        char* endp = nullptr;
        double v = strtod(value, &endp);
        if (endp == value || *endp != 0) return false;
        params[item.substr(0, eq)] = v;
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return true;
}

// Finds the largest number of alternate alleles whose genotype count, C(ploidy + n, n), stays
// within 1,000,000. For ploidy 2, n = 1412 gives 998,991 and n = 1413 gives 1,000,405, so the
// answer is 1412. For ploidy 64, n = 4 gives 814,385 and n = 5 over 11 million, so it is 4.
int Haplotyper::autoMaxAltAlleles(int ploidy) {
    for (int n = 2;; ++n) {
        // C(ploidy + n, k) is the same for k = n and k = ploidy, so taking the smaller keeps the
        // products short. The division happens once, after both products are complete, and is
        // therefore exact.
        const int k = std::min(ploidy, n);
        uint64_t num = 1, den = 1;
        for (int i = 0; i < k; ++i) {
            num *= uint64_t(ploidy + n - i);
            den *= uint64_t(i + 1);
        }
        if (int32_t(num / den) > 1000000) return n - 1;
    }
}

// Declares the options, parses them, then settles the values that depend on each other. Help mode
// and merge mode return early, before the pair HMM and the likelihood table exist, so engines can
// only be created after the full path has run.
Haplotyper::Haplotyper(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    addCommandLineHeader(argc, argv);
    // Annotation requests are held back here because the default set they modify depends on the
    // emit mode, which is known only after parsing.
    std::vector<std::string> pending;
    bool mergeMode = false;
    AlgoOptions options(name_);
    addCallerOptions(options, {"annotation", "dbsnp", "call_conf", "emit_conf", "emit_mode"}, pending, true);
    options.custom("gq_bands", "GQ band thresholds (default: 1-60,60-99/10,99)", [this](const char* v) {
        std::string fault;
        if (!parseGQBands(gqBands, v, &fault))
            throw std::invalid_argument(name_ + ": invalid GQ bands " + v + "\n" + fault);
        return true;
    });
    options
        .custom("kmer_sizes", nullptr,
                [this](const char* v) {
                    // At least one size; one the assembler cannot build yields nothing (warned).
                    std::vector<int> sizes = param_.kmer_sizes;
                    if (!parseKmerSizes(v, sizes) || sizes.empty())
                        throw std::invalid_argument(kmerSizesRefusal(name_, *v == '+' ? v + 1 : v));
                    param_.kmer_sizes = sizes;
                    return true;
                })
        .integral();
    options.flag("merge", nullptr, mergeMode);
    // 0: worked out from the ploidy.
    options.integer("max_alt_alleles", nullptr, param_.max_alt_alleles)
        .range(0, INT_MAX)
        .message(": invalid max_alt_alleles ");
    options.integer("min_map_qual", nullptr, param_.min_map_qual).range(0, 255).message(": invalid min_map_qual ");
    options.text("phmm_param", nullptr, param_.phmm_param);
    AssemblyRowsOf assembly;
    assembly.phasingHelp = "Disable/enable phasing (diploid only): 0 or 1\n(default: 1 in gvcf mode, 0 otherwise)";
    // 0 off, -1 automatic, any other number on.
    assembly.phasing = [this](const char* v) {
        long long n = 0;
        // The number must fit 32 bits before it is narrowed to int below.
        if (!parseWholeInteger(v, INT32_MIN, INT32_MAX, n)) return false;
        param_.phasing = int(n);
        return true;
    };
    assembly.phasingNumber = true;
    addAssemblyOptions(options,
                       {param_.min_base_qual, param_.pcr_indel_model, param_.phmm_chunk_size, param_.prune_factor,
                        param_.assemble_mode, param_.resample_depth, param_.resample_read_len, param_.fg},
                       assembly);
    // Genotype lists grow combinatorially with the ploidy; a value beyond what fits is refused too.
    options.integer("ploidy", "Sample ploidy (default: 2)", param_.ploidy).range(1, 64).message(": invalid ploidy ");
    options.flag("trim_soft_clip", "Trim off soft-clipped bases", param_.trim_soft_clip);
    options.moveBefore("ploidy", "prune_factor");
    if (helpMode()) {
        options.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] output.vcf[.gz]");
        return;
    }
    // parse returns the index of the first argument that is not an option. That argument is the
    // output path; in merge mode the ones after it are the partial files.
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (!mergeMode && optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    outputPath = argv[optind];
    if (mergeMode) {
        if (!ctx || ctx->runMode != RUN_NON_TRAVERSAL)
            throw std::invalid_argument(name_ + ": --merge must not have input reference or bam files");
        if (optind + 1 >= argc) throw std::invalid_argument(name_ + ": no partial files for merge");
        mergePartialFiles(argc - optind - 1, argv + optind + 1);
        return;
    }
    if (!ctx || !ctx->reference)
        throw std::invalid_argument(name_ + (ctx && ctx->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!ctx->reads) throw std::invalid_argument(name_ + ": missing bam input");
    if (emitMode == EMIT_GVCF) {
        // gVCF mode overrides any confidence thresholds given on the command line. The zeros also
        // reach activity(), where they become the thresholds for calling a position active.
        callConf = emitConf = 0;
        annotationNames = defaultAnnotations(kAnnotateHaplotyperGvcf);
    } else {
        // Outside gVCF mode phasing is switched off whatever was asked for, so the ploidy test
        // below can refuse a positive value only in gVCF mode.
        param_.phasing = 0;
        annotationNames = defaultAnnotations(kAnnotateHaplotyper);
    }
    // Must follow the choice of defaults above, since assigning them replaces annotationNames.
    applyAnnotationList(pending);
    if (param_.ploidy != 2) {
        if (param_.phasing > 0) throw std::invalid_argument(name_ + ": phasing is only support for diploid samples");
        // The automatic setting (-1) becomes 0 here instead of being refused, so other ploidies
        // run without phasing unless it was requested outright.
        param_.phasing = 0;
    }
    pairHMM_ = std::make_unique<PairHMM>(param_.pcr_indel_model);
    if (!param_.phmm_param.empty()) {
        std::map<std::string, double> params;
        if (!parsePhmmParams(param_.phmm_param, params))
            throw std::invalid_argument(name_ + ": invalid phmm_param format " + param_.phmm_param);
        if (!pairHMM_->parseParams(params))
            throw std::invalid_argument(name_ + ": invalid phmm_param settings " + param_.phmm_param);
    }
    warnAssembly(param_.assemble_mode, 3, emitMode == EMIT_GVCF, param_.kmer_sizes);
    // Resolved after parsing because it needs the final ploidy, whichever order the two options
    // were given in.
    if (param_.max_alt_alleles == 0) param_.max_alt_alleles = autoMaxAltAlleles(param_.ploidy);
    // Engines keep a pointer to this table and to the rows in it, so it must be complete before
    // the first engine is made and must not be rebuilt while one is alive.
    table_.build(param_.ploidy);
    debugRegions().loadFromEnvironment("dbgloc");
}

void Haplotyper::addHeaderLines(VCFHeader& h) {
    // The automatic setting is not 0 either, so the two keys are defined whenever phasing may take
    // place.
    if (param_.phasing != 0 && param_.ploidy == 2) {
        h.addFormat("PGT", "1", "String",
                    "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                    "relation to one another\"");
        h.addFormat("PID", "1", "String",
                    "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                    "samples) connects records within a phasing group\"");
    }
}

Haplotyper::~Haplotyper() = default;

std::unique_ptr<Algo::Engine> Haplotyper::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

// ---- Haplotyper::Engine: activity ----

namespace {

// The rows of the reference-confidence pileup: the sample ploidy's rows by quality and the cap row.
std::array<const double*, 257> refConfidenceRows(const BaseLikelihoodTable& table) {
    std::array<const double*, 257> rows;
    for (int i = 0; i < 257; ++i) rows[size_t(i)] = table.row(i);
    return rows;
}

}  // namespace

// Each engine copies the settings through its Param base but shares the algorithm's pair HMM and
// likelihood table, so the algorithm must outlive its engines.
Haplotyper::Engine::Engine(DriverContext* ctx, Haplotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      Haplotyper::Param(algo->param()),
      hcAlgo(algo),
      profile_(50, 17.0, 1e-5),
      pairHMM_(algo->pairHMM()),
      table_(&algo->likelihoodTable()),
      refConf_(algo->param().ploidy, refConfidenceRows(algo->likelihoodTable()).data(), algo->param().min_map_qual,
               int(algo->header.samples.size())) {
    // Number of genotypes in the activity model. Ploidy 1 is measured as diploid with 3 genotypes,
    // which must agree with the row length of table entries 257 and up.
    G_ = std::max(ploidy, 2) + 1;
    nSamples_ = int(header->samples.size());
    sampleLikelihoods_.resize(nSamples_);
    for (int s = 0; s < nSamples_; ++s) {
        sampleLikelihoods_[s].id = s;
        sampleLikelihoods_[s].ploidy = std::max(ploidy, 2);
    }
}


// Resets all per-step state and works out the stretch of reference, wider than the step, over
// which activity has to be measured. Regions and inactive units found outside the step are still
// cut there, so that neighbouring steps agree on the boundaries.
void Haplotyper::Engine::beginShard() {
    VariantCallAlgo::Engine::beginShard();
    const Step& step = context_->step;
    const Locus pieceStart = step.piece ? step.piece->start : step.start;
    profile_.reset(pieceStart);
    profile_.setCellLength(kCellLength);
    // Activity is tracked far enough either side for every value the step's units read to be
    // final: a value reaches `reach` positions from where it was added.
    const Locus reach = Locus(profile_.reach());
    uint32_t cell = 0;
    if (profile_.chainCell(step.start, pieceStart, &cell)) {
        // The last whole cell before the step gives the chain (worked example: a step from 7,001
        // reads from 5,850 and finds its chain in the cell 6,000-7,000).
        synced_ = false;
        syncCell_ = cell;
        neededStart_ = cell - reach;
    } else {
        // Near the piece's start the chain starts where one whole pass starts it.
        synced_ = true;
        neededStart_ = pieceStart > reach ? pieceStart - reach : 0;
    }
    // lastEnd_ is the position up to which regions and inactive units have already been dealt
    // with.
    lastEnd_ = synced_ ? pieceStart : syncCell_;
    // Past the step: the regions that start in it (at most 300 long) and, in gVCF mode, the
    // inactive unit that starts in it, to the next cell end; with their reads 100 further.
    const Locus beyond = emitMode == EMIT_GVCF ? kCellLength : 300;
    const uint64_t contigLength = context_->contig ? context_->contig->length : step.end;
    // The sum is formed in 64 bits so that it cannot wrap near the top of the coordinate range,
    // then limited to the contig. With a reach of 150 outside gVCF mode, a step ending at 10,000
    // needs 300 + 150 + 100 more, up to 10,550.
    neededEnd_ = Locus(std::min<uint64_t>(contigLength, uint64_t(step.end) + beyond + reach + 100));
    start = neededStart_;
    end = std::max(neededEnd_, step.end);
    depthWindow_ = resample_read_len;
    // Depth storage starts half a smoothing window before the first tracked position, computed
    // signed so that it can stop at 0.
    const int64_t base = int64_t(neededStart_) - resample_read_len / 2;
    depthBase_ = base > 0 ? Locus(base) : 0;
    depth_.clear();
    pipeline_ = context_->pool && !anyDebugLocation();
    ownedStarted_ = false;
    discard_ = false;
}

// Activity trails the walker by 100 positions, and the calls to trackActivity join without gaps.
// For a step from 7,001 with neededStart_ 5,850, a first call of 7,001-7,500 tracks 5,850-6,901
// and then 6,901-7,400. The call that ends the step also tracks the remainder up to neededEnd_.
void Haplotyper::Engine::process(Locus a, Locus b) {
    if (!shardWriter) return;
    const Step& step = context_->step;
    const Locus a2 = a > 100 ? a - 100 : 0, b2 = b > 100 ? b - 100 : 0;
    if (a == step.start && neededStart_ < a2) trackActivity(neededStart_, a2);
    if (a2 < b2) trackActivity(a2, b2);
    if (b == step.end && b2 < neededEnd_) trackActivity(b2, neededEnd_);
    popRegions();
}

std::unique_ptr<Algo::Result> Haplotyper::Engine::takeResult() {
    const Step& step = context_->step;
    if (shardWriter) {
        // Finalizing comes before the last popRegions so that regions still waiting for later
        // activity can be cut. The result is taken only after finishRegions and enterOwned have
        // run.
        profile_.finalize(step.piece ? step.piece->end : step.end);
        popRegions();
    }
    finishRegions(0);
    enterOwned(step.end);  // a step that owns no unit hands on no block of a discarded region
    return VariantCallAlgo::Engine::takeResult();
}

// Prepares zeroed buffers for n positions. They only grow, and the spacing between samples is
// capacity_, not n: with capacity 1,000 and 3 genotypes, sample 2 starts at 6,000 even for a short
// stretch. The readers must use the same stride.
void Haplotyper::Engine::sizeScratch(size_t n) {
    if (n > capacity_) {
        capacity_ = n;
        likelihoods_.assign(size_t(std::max(nSamples_, 1)) * n * size_t(G_), 0.0);
        depthCount_.assign(n, 0);
        softCount_.assign(n, 0);
        softMean_.assign(n, 0.0);
        probability_.assign(n, 0.0);
        extent_.assign(n, 0);
        return;
    }
    for (int s = 0; s < nSamples_; ++s)
        std::fill_n(likelihoods_.begin() + ptrdiff_t(size_t(s) * capacity_ * size_t(G_)), n * size_t(G_), 0.0);
    std::fill_n(depthCount_.begin(), n, 0);
    std::fill_n(softCount_.begin(), n, 0);
    std::fill_n(softMean_.begin(), n, 0.0);
    std::fill_n(probability_.begin(), n, 0.0);
    std::fill_n(extent_.begin(), n, 0);
}

// Tells whether p lies in the current piece or an earlier one on the same contig. Pieces are
// reached by stepping back from step.piece, so they must be contiguous in memory and sorted. With
// pieces 100-200 and 300-400 and the second current, 150 counts and 250 does not. Without a piece
// nothing counts.
bool Haplotyper::Engine::positionCounts(Locus p) const {
    const Step& step = context_->step;
    if (step.pieceIndex < 0 || !step.piece || strcmp(step.piece->contig, step.contig) != 0) return false;
    const Interval* piece = step.piece;
    for (int32_t k = 0; k <= step.pieceIndex; ++k) {
        const Interval* q = piece - k;
        if (strcmp(q->contig, step.piece->contig) != 0) break;
        if (k > 0 && q->end <= p) break;
        if (p >= q->start && p < q->end) return true;
    }
    return false;
}

// Measures one stretch: reference, reads, pileup, activity, then the profile and the depth store.
// Stretches must arrive in ascending order, because both stores at the end are extended from left
// to right.
void Haplotyper::Engine::trackActivity(Locus startPos, Locus endPos) {
    static TimerStats* tFetchRef = getTimer("fetch_ref");
    static TimerStats* tFetch = getTimer("fetch");
    static TimerStats* tCalc = getTimer("calc");
    static TimerStats* tActive = getTimer("active");
    static TimerStats* tTracker = getTimer("tracker");
    if (endPos <= startPos) return;
    const size_t n0 = endPos - startPos;
    sizeScratch(n0);
    int got;
    {
        ScopedTimer timer(tFetchRef);
        refBuf_.resize(n0);
        const char* contig = context_->step.contig;
        got = context_->reference->fetch(contig, startPos, endPos, refBuf_.data());
        // A negative count is a read failure; the message turns the half-open, zero-based range
        // into one-based inclusive coordinates.
        if (got < 0)
            throw InputError(hcAlgo->name() + ": cannot read reference bases of " + contig + ":" +
                             std::to_string(startPos + 1) + "-" + std::to_string(endPos));
    }
    if (got < 1) {
        refBuf_.clear();
        refStart_ = refEnd_ = startPos;
        return;
    }
    // Fewer bases than requested may come back, and everything below is limited to those obtained.
    const Locus n = Locus(got);
    refStart_ = startPos;
    refEnd_ = startPos + n;
    {
        ScopedTimer timer(tFetch);
        fetched_.clear();
        if (context_->reads) context_->reads->fetch(startPos, startPos + n, kFilterUsualSkip, fetched_);

    }
    if (!fetched_.empty()) {
        ScopedTimer timer(tCalc);
        activityPileup(fetched_, startPos, startPos + n);
    }
    // Positions outside the run's pieces carry no depth and no evidence.
    for (Locus p = startPos; p < startPos + n; ++p)
        if (!positionCounts(p)) depthCount_[p - startPos] = 0;
    // Without reads the probabilities stay at the zeros set by sizeScratch, and the profile still
    // receives them, so its positions continue without a hole. Positions outside the pieces have
    // lost their non-reference mark above, so activity() passes over them.
    if (!fetched_.empty()) {
        ScopedTimer timer(tActive);
        activity(startPos, startPos + n);
    }
    ScopedTimer timer(tTracker);
    profile_.add(startPos, startPos + n, probability_.data(), extent_.data());
    // Removes the non-reference mark kept in the sign bit, leaving the plain depth.
    for (Locus i = 0; i < n; ++i) depthCount_[i] &= INT_MAX;
    storeDepth(startPos, startPos + n, depthCount_.data());
}

// Adds every read's evidence to the per-sample genotype sums and counts depth over all samples
// together. A position with any non-reference evidence is marked in the sign bit of its depth,
// which lets activity() skip the others cheaply.
void Haplotyper::Engine::activityPileup(const std::vector<Read*>& reads, Locus startPos, Locus endPos) {
    const int G = G_;
    const size_t stride = capacity_ * size_t(G);
    for (Read* read : reads) {
        if (read->mapq < min_map_qual) continue;
        const int sample = read->rg ? read->rg->sampleIndex : -1;
        // A read without a usable sample still adds to the depth and can mark a position, but
        // contributes no likelihoods.
        double* rows = sample >= 0 && sample < nSamples_ ? likelihoods_.data() + size_t(sample) * stride : nullptr;
        CigarBlockIter it;
        read->initBlockIter(it, startPos, endPos, kCigarClassMatch | kCigarClassDel);
        int64_t spanStart = std::max<int64_t>(read->start, it.winBegin);
        int64_t spanEnd = std::min<int64_t>(it.winEnd, read->end);
        // Short fragments: the part of a read beyond its mate's start is adapter.
        const int32_t tlen = read->tlen;
        if (tlen != 0 && tlen <= 100 && read->pairedBothMapped() && read->matesOnOppositeStrands()) {
            if (read->isReverse()) {
                if (int64_t(read->mateStart) + 1 < int64_t(read->end))
                    spanStart = std::max<int64_t>(spanStart, read->mateStart);
            } else if (int64_t(read->start) <= int64_t(read->mateStart) + tlen) {
                // For a forward read starting at 1,000 with a template length of 80, nothing from
                // 1,081 on is used.
                spanEnd = std::min<int64_t>(spanEnd, int64_t(read->start) + std::abs(int64_t(tlen)) + 1);
            }
        }
        if (spanStart >= spanEnd) continue;
        // The narrowed span goes back into the iterator before the first nextBlock call.
        it.winBegin = uint32_t(spanStart);
        it.winEnd = uint32_t(spanEnd);
        // Depth counts the whole remaining span, including deleted positions and bases whose
        // quality is too low to count as evidence.
        for (int64_t p = spanStart; p < spanEnd; ++p) ++depthCount_[p - startPos];
        int lead = 0, trail = 0;
        read->countClippedQuals(lead, trail, 29);
        const double clipWeight = lead + trail;
        const char* seq = read->getSeq();
        const uint8_t* qual = read->getQual();
        auto observe = [&](Locus p, int q, bool nonRef) {
            const size_t o = p - startPos;
            // Setting the sign bit leaves the lower bits intact, so later increments still count
            // correctly and masking with INT_MAX recovers the depth.
            if (nonRef) depthCount_[o] |= INT_MIN;
            if (!rows) return;
            const double* row = table_->row(257 + q);
            double* acc = rows + o * size_t(G);
            if (nonRef)
                for (int g = 0; g < G; ++g) acc[g] += row[G - 1 - g];
            else
                for (int g = 0; g < G; ++g) acc[g] += row[g];
        };
        const uint32_t edgeClasses = kCigarClassIns | kCigarClassDel | kCigarClassSoftClip;
        while (read->nextBlock(it)) {
            if (it.cls == kCigarClassDel) {
                // Deleted bases have no quality of their own and are taken as 30, so they must
                // pass the same strict test against min_base_qual as real bases do.
                if (min_base_qual > 29) continue;
                for (Locus p = it.refBegin; p < it.refEnd; ++p) observe(p, 30, true);
                continue;
            }
            if (!seq || !qual) continue;
            const Locus blockEnd = it.refEnd;
            for (Locus p = it.refBegin; p < blockEnd; ++p) {
                const uint32_t off = it.readBegin + (p - it.refBegin);
                if (off >= uint32_t(read->length)) break;
                const int q = qual[off];
                if (q <= min_base_qual) continue;
                const bool firstBase = p == it.refBegin, lastBase = p + 1 == blockEnd;
                const char rb = refBuf_[p - refStart_];
                // Masking with 0xDF folds lower-case letters to upper case, so soft-masked
                // reference bases still match.
                bool nonRef = (seq[off] & 0xDF) != (rb & 0xDF);
                // A base touching an insertion, deletion or soft clip counts as non-reference even
                // when it matches. This is how events without a mismatching base become visible as
                // activity.
                if (firstBase && (it.prevCls & edgeClasses)) nonRef = true;
                if (lastBase && (it.nextCls & edgeClasses)) nonRef = true;
                if (nonRef && ((firstBase && it.prevCls == kCigarClassSoftClip) ||
                               (lastBase && it.nextCls == kCigarClassSoftClip))) {
                    const size_t o = p - startPos;
                    ++softCount_[o];
                    // Running mean of the clip weight, without keeping a sum: weights 40 and 20
                    // give 40 and then 40 + (20 - 40) / 2 = 30.
                    softMean_[o] += (clipWeight - softMean_[o]) / softCount_[o];
                }
                observe(p, q, nonRef);
            }
        }
    }
}

// Turns the summed likelihoods into the probability that each position is active, plus an extent
// for positions beside soft clips. Positions without the non-reference mark keep 0 for both.
void Haplotyper::Engine::activity(Locus startPos, Locus endPos) {
    const int G = G_;
    const size_t stride = capacity_ * size_t(G);
    const double callT = std::min(4.0, callConf), emitT = std::min(4.0, emitConf);
    for (Locus p = startPos; p < endPos; ++p) {
        const size_t o = p - startPos;
        probability_[o] = 0;
        extent_[o] = 0;
        if (!(depthCount_[o] & INT_MIN)) continue;
        depthCount_[o] &= INT_MAX;
        bool any = false;
        for (int s = 0; s < nSamples_; ++s) {
            GenotypeLikelihoods& gl = sampleLikelihoods_[s];
            gl.gl.clear();
            const double* row = likelihoods_.data() + size_t(s) * stride + o * size_t(G);
            // Observations add log probabilities, so a sum of exactly zero is taken as no evidence
            // and the sample is left out of the calculation.
            if (row[0] == 0.0) continue;
            double mx = row[0];
            for (int g = 1; g < G; ++g) mx = std::max(mx, row[g]);
            // Values are scaled to the best genotype and rounded to whole phred units: a
            // difference of -3.476 becomes 35 phred, stored as -3.5.
            for (int g = 0; g < G; ++g) gl.gl.push_back(std::round((row[g] - mx) * -10.0) * -0.1);
            gl.ploidy = G - 1;
            any = true;
        }
        if (!any) continue;
        // All non-reference evidence is pooled into one symbolic alternate allele; the list is set
        // afresh for each position.
        activityAlleles_.assign(1, nonRefAllele);
        double q = 0;
        int passing = calcAlleleCount(activityAlleles_, sampleLikelihoods_, q, EMIT_VARIANT, true, callT, emitT);
        if (passing > 0) {
            // q is phred-scaled, so 30 gives a probability of 0.999. The mean clip weight is
            // truncated to an extent only above 6: 24.7 gives 24, and 6 gives 0.
            probability_[o] = 1.0 - std::pow(10.0, -q / 10.0);
            extent_[o] = softMean_[o] > 6 ? int(softMean_[o]) : 0;
        }
    }
}

// ---- depth tracker ----

void Haplotyper::Engine::storeDepth(Locus s, Locus e, const int* counts) {
    // Positions before depthBase_ are dropped. The resize makes e the new end of the store, so a
    // call with a smaller e than the last would cut off depths already held.
    if (e < depthBase_) return;
    const size_t want = e - depthBase_;
    depth_.resize(want, 0);
    for (Locus p = std::max(s, depthBase_); p < e; ++p) depth_[p - depthBase_] = counts[p - s];
}

// Returns the smallest windowed mean depth over the range, rounded up, by sliding a window of L
// positions centred on each one. With L = 150, a lowest sum of 4,501 gives 31. It returns 0 when
// no more than one window of depth is held or the range lies outside what can be centred.
int Haplotyper::Engine::minimumDepth(Locus a, Locus e) const {
    const int64_t L = depthWindow_;
    if (L <= 0) return 0;
    const int64_t B = depthBase_, N = int64_t(depth_.size());
    if (N <= L) return 0;
    int64_t ee = e;
    // Keeps the last window inside the stored depths; the loop below includes ee itself.
    ee = std::min(ee, B + L / 2 + N - L);
    const int64_t i = std::max<int64_t>(a, B + L / 2);
    if (i >= ee) return 0;
    int64_t sum = 0;
    for (int64_t k = 0; k < L; ++k) sum += depth_[size_t(i - L / 2 - B + k)];
    int64_t best = sum;
    for (int64_t c = i + 1; c <= ee; ++c) {
        // Moving the centre by one adds the position entering on the right and removes the one
        // leaving on the left.
        sum += depth_[size_t(c - L / 2 - B + L - 1)] - depth_[size_t(c - 1 - L / 2 - B)];
        best = std::min(best, sum);
    }
    return int((best + L - 1) / L);
}

// Forgets depths no longer needed for windows centred at p or later, keeping half a window before
// p. With a window of 100, p = 5,000 moves the base to 4,950. The base never moves back.
void Haplotyper::Engine::trimDepth(Locus p) {
    const Locus half = Locus(std::max(0, depthWindow_ / 2));
    if (p < half) return;
    const Locus nb = p - half;
    if (nb <= depthBase_) return;
    const size_t drop = nb - depthBase_;
    if (drop >= depth_.size())
        depth_.clear();
    else
        depth_.erase(depth_.begin(), depth_.begin() + ptrdiff_t(drop));
    depthBase_ = nb;
}

// ---- regions ----

void Haplotyper::Engine::splitAgainstPieces(const Interval& iv, std::vector<Interval>& out, Locus partLength) const {
    const Step& step = context_->step;
    if (step.pieceIndex < 0 || !step.piece || strcmp(step.piece->contig, iv.contig) != 0) return;
    if (iv.start >= step.piece->end) return;
    int32_t k = 0;
    // Steps back to the earliest piece that still reaches past the interval's start; the loop
    // after it then walks forward again.
    while (k < step.pieceIndex) {
        const Interval* q = step.piece - (k + 1);
        if (strcmp(q->contig, step.piece->contig) != 0 || q->end <= iv.start) break;
        ++k;
    }
    for (; k >= 0; --k) {
        const Interval* q = step.piece - k;
        Locus s = std::max(iv.start, q->start), e = std::min(iv.end, q->end);
        for (Locus x = s; x < e; x += partLength) {
            Interval part;
            part.contig = iv.contig;
            part.start = x;
            part.end = std::min<Locus>(e, x + partLength);
            out.push_back(part);
            if (part.end == e) break;
        }
    }
}

// Takes every region the profile can already cut, passes its parts on, and then emits the inactive
// stretch that is certain to be complete. It finally moves the window's start forward so that
// reads no longer needed can go.
void Haplotyper::Engine::popRegions() {
    static TimerStats* tRegion = getTimer("region");
    ScopedTimer timer(tRegion);
    const Step& step = context_->step;
    if (!synced_) {
        // Until the whole synchronizing cell is measured no region may be cut, as it could differ
        // from the one a neighbouring step finds.
        if (profile_.ready() < syncCell_ + kCellLength) {
            start = keptFrom(syncCell_ > 100 ? syncCell_ - 100 : 0);
            return;
        }
        synchronize();
    }
    uint32_t s = 0, e = 0;
    std::vector<Interval> parts;
    while (profile_.popRegion(&s, &e, 50, 300)) {
        Interval region;
        region.contig = step.contig;
        region.start = s;
        region.end = e;
        parts.clear();
        splitAgainstPieces(region, parts);
        for (const Interval& part : parts) takeRegion(part);
    }
    // The failed pop leaves f: a region starts there (below ready), or nothing is active up to
    // ready (then only the units that end at a cell end up to it are whole), or 0.
    const Locus f = e;
    if (emitMode == EMIT_GVCF && f > 0) {
        const Locus pieceEnd = step.piece ? step.piece->end : step.end;
        Locus upTo;
        // With no more activity to come, the inactive stretch runs to the piece's end at most.
        // Otherwise it stops at the next region's start or is rounded down to a cell end, for
        // example from 7,450 to 7,000 with cells of 1,000.
        if (profile_.ready() == UINT32_MAX)
            upTo = std::min(f, pieceEnd);
        else if (f < profile_.ready())
            upTo = f;
        else
            upTo = f / kCellLength * kCellLength;
        if (upTo > lastEnd_) inactiveBetween(lastEnd_, upTo);
    }
    // The reads of regions still being computed, and of the inactive unit not yet whole, stay in
    // the walker's window.
    const Locus need = emitMode == EMIT_GVCF ? std::min(f, lastEnd_) : f;
    start = keptFrom(need > 100 ? need - 100 : 0);
}

void Haplotyper::Engine::synchronize() {
    lastEnd_ = profile_.restartAtCell(syncCell_);
    synced_ = true;
}

// A region belongs to the step in which it starts. In gVCF mode the inactive stretch before it is
// handled first, which keeps the records in coordinate order.
void Haplotyper::Engine::takeRegion(const Interval& part) {
    const Step& step = context_->step;
    if (emitMode == EMIT_GVCF) inactiveBetween(lastEnd_, part.start);
    lastEnd_ = std::max(lastEnd_, part.start);
    if (part.start >= step.end) return;  // the next step's
    if (part.start >= step.start) {
        // With a step from 7,001, an earlier region ending at 6,950 is recomputed below because
        // 6,950 + 100 passes the start, while one ending at 6,900 is skipped.
        processRegion(part);
    } else if (emitMode == EMIT_GVCF && uint64_t(part.end) + 100 > step.start) {
        // A record of the previous step's region may end past the step's start (a deletion
        // reaches at most 100 beyond its region): the blocks here resume after it.
        processRegion(part, true);
    }
    lastEnd_ = std::max(lastEnd_, part.end);
}

// Cuts an inactive stretch at cell boundaries, so the units are the same however the run is
// divided into steps. A unit belongs to the step in which it starts and may run past that step's
// end.
void Haplotyper::Engine::inactiveBetween(Locus a, Locus b) {
    const Step& step = context_->step;
    std::vector<Interval> parts;
    for (Locus u = a; u < b && u < step.end;) {
        // Next cell boundary after u, or b if that comes first: with cells of 1,000, both 7,000
        // and 7,300 lead to 8,000.
        const Locus v = Locus(std::min<uint64_t>(b, (uint64_t(u) / kCellLength + 1) * kCellLength));
        if (u >= step.start) {
            Interval unit;
            unit.contig = step.contig;
            unit.start = u;
            unit.end = v;
            parts.clear();
            splitAgainstPieces(unit, parts);
            for (const Interval& part : parts) inactiveInTurn(part);
        }
        u = v;
    }
    // Advances even over units that were not this step's, so that they are not looked at again.
    lastEnd_ = std::max(lastEnd_, b);
}

// Moves the current reference block to the start of the part this step owns. It acts once per step
// and only affects gVCF mode.
void Haplotyper::Engine::enterOwned(Locus cs) {
    if (ownedStarted_) return;
    ownedStarted_ = true;
    if (emitMode != EMIT_GVCF) return;
    Locus at = cs;
    // An empty block (or a variant's mark, start past end) starts where the last record ended.
    if (currentBlock.empty()) at = std::max(at, Locus(currentBlock.start));
    currentBlock.reset();
    currentBlock.start = currentBlock.end = at;
}

// Drops records while a region is being discarded, and passes them straight on when phasing is not
// active. While it is active, a variant and everything after it wait in pending_, since phasing
// can still concern them and the output order must hold.
void Haplotyper::Engine::output(VariantContext& rec) {
    if (discard_) return;
    if (!phasingActive_) return VariantCallAlgo::Engine::output(rec);
    // A reference block is recognised by its first alternate allele being the one-byte code for
    // the non-reference allele.
    const bool block = !rec.alt.empty() && rec.alt[0].length == 1 && rec.alt[0].bases[0] == char(kNonRefAlleleCode);
    // Blocks before the region's first variant go straight out; later ones keep their place.
    if (block && pending_.empty()) return VariantCallAlgo::Engine::output(rec);
    pending_.push_back(rec);  // the copy owns its allele bytes
}

namespace {

TemplateAlgoBuilder<Haplotyper> haplotyperBuilder("Haplotyper", "Haplotyper");

}  // namespace

}  // namespace korva::vcall
