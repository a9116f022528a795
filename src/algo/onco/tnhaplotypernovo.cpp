// TNhaplotyperNovo: construction paths, header lines, read classes, per-allele calls with the two classes' values, and the region-level selection.
#include "algo/onco/tnhaplotypernovo.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/common/log10math.h"
#include "base/options.h"
#include "readdata/read.h"

namespace korva::onco {

using assembler::Haplotype;
using pairhmm::PairHMM;

namespace {

TemplateAlgoBuilder<TNhaplotyperNovo> tnhaplotyperNovoBuilder("TNhaplotyperNovo", "__INTERNAL__");

// Probability products are rounded half away from zero.
int64_t roundCount(double v) { return int64_t(std::llround(v)); }

}  // namespace

// One-sided test of whether the tumour has more alternative reads than the normal. The rows are
// (tAlt, tDepth) and (nAlt, nDepth), and the sum covers tables with tAlt or more in the tumour's
// alternative cell. For tDepth 2, nDepth 4, tAlt 2 and nAlt 0 there is one table: 6 * 1 / 28,
// about 0.21.
double fisherPValue(int tDepth, int nDepth, int64_t tAlt, int64_t nAlt) {
    // Hypergeometric: N = all, K = the tumour row, n = the alternative column.
    const int64_t N = tAlt + tDepth + nAlt + nDepth, K = tAlt + tDepth, n = tAlt + nAlt;
    // The totals must fit the int arguments of log10Choose. Otherwise the result is NaN, which
    // selectCalls treats as a failed test.
    if (N < 0 || K < 0 || n < 0 || N > INT32_MAX) return NAN;
    const double denominator = log10Choose(int(N), int(n));
    double sum = 0;
    // The alternative cell of the tumour can grow until its row has no other reads left or the
    // normal has no alternative reads left, whichever comes first. With nAlt 0 the sum has a
    // single term.
    const int64_t last = tAlt + std::min<int64_t>(tDepth, nAlt);
    for (int64_t x = tAlt; x <= last; ++x) {
        const double term = log10Choose(int(K), int(x)) + log10Choose(int(N - K), int(n - x)) - denominator;
        if (std::isnan(term)) continue;  // outside the support: probability 0
        // Each term is held between 0 and 1, so rounding in the logarithms cannot push a single
        // probability past 1.
        sum += std::clamp(std::pow(10.0, term), 0.0, 1.0);
    }
    return sum;
}

// This way of construction selects mode 3, while the constructors that take options start from
// mode 0.
TNhaplotyperNovo::TNhaplotyperNovo(DriverContext* context, int argc, char** argv) : TNhaplotyper(context, argc, argv) {
    callMode = 3;
    setUp();
}

// Copies the map into a multimap and delegates, so both option forms are handled by one
// constructor.
TNhaplotyperNovo::TNhaplotyperNovo(DriverContext* context, const char* name,
                                   const std::map<std::string, const char*>& options, int argc, char** args)
    : TNhaplotyperNovo(context, name, std::multimap<std::string, const char*>(options.begin(), options.end()), argc,
                       args) {}

TNhaplotyperNovo::TNhaplotyperNovo(DriverContext* context, const char* name,
                                   const std::multimap<std::string, const char*>& options, int argc, char** args)
    : TNhaplotyper(context, name, options, argc, args, false) {
    callMode = 0;
    setUp();
    // call_mode is this caller's own row; the others went to the TNhaplotyper part. Any value but
    // 0 selects calls, above 1 with p-values too, and 3 alone runs the filter cascade.
    AlgoOptions own(name_);
    const AlgoOptions::Row& mode = own.integer("call_mode", nullptr, callMode);
    // Rows with another key are passed over here, and a null value is handed on as empty text.
    for (const auto& [key, value] : options)
        if (key == "call_mode") own.apply(mode, value ? value : "");
}

void TNhaplotyperNovo::setUp() {
    // significanceFactor scales the threshold in calcAltRefCnt, and the two floors are lower
    // bounds for the allele fraction in calcTNInfo. A tumour floor of 0.0 leaves the measured
    // fraction as it is.
    significanceFactor = 0.5;
    tumorFracFloor = 0.0;
    normalFracFloor = 0.2;
    // Reads no haplotype explains stay scored: the engine's own model filter judges them.
    if (PairHMM* hmm = mutablePairHMM()) hmm->parseParams({{"filterPoorModeledRead", 0.0}});
}

// The engine gets its own copy of these settings, so a later change in the algo does not reach an
// engine that already exists.
std::unique_ptr<Algo::Engine> TNhaplotyperNovo::createEngine(DriverContext* walkerContext, int) {
    auto engine = std::make_unique<Engine>(walkerContext, this);
    engine->significanceFactor = significanceFactor;
    engine->tumorFracFloor = tumorFracFloor;
    engine->normalFracFloor = normalFracFloor;
    engine->call_mode = callMode;
    return engine;
}

// Adds the fields of this caller after those of the base class. Each name has to match one that
// call_region or selectCalls writes into the records.
void TNhaplotyperNovo::addHeaderLines(VCFHeader& h) {
    TNhaplotyper::addHeaderLines(h);
    static const char* const kFormats[][3] = {
        {"AFDP", "Integer", "\"Read depth to calculate AF\""},
        {"DPHC", "Integer", "\"Read depth of high confidence alt and ref\""},
        {"ALTHC", "Integer", "\"Depth of high confidence alt\""},
        {"AFLOWMQ", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\""},
        {"AFDPLOWMQ", "Integer", "\"Read depth to calculate AF with low mapq reads\""},
        {"DPHCLOWMQ", "Integer", "\"Read depth of high confidence alt and ref with low mapq reads\""},
        {"ALTHCLOWMQ", "Integer", "\"Depth of high confidence alt with low mapq reads\""},
    };
    // The order matters: the first four rows are declared in each mode, and the last four, the
    // p-values, when callMode is above 1. That is also when selectCalls can write them.
    static const char* const kInfos[][3] = {
        {"NLODF", "Float", "\"Normal LOD score at tumor frac\""},
        {"NLODLOWMQ", "Float", "\"Normal LOD score with low mapq reads\""},
        {"NLODFLOWMQ", "Float", "\"Normal LOD score at tumor frac with low mapq reads\""},
        {"TLODLOWMQ", "Float", "\"Tumor LOD score with low mapq reads\""},
        {"PV", "Float", "\"Fisher's exact test p-value\""},
        {"PV2", "Float", "\"Fisher's exact test p-value for high-confidence reads\""},
        {"PVLOWMQ", "Float", "\"Fisher's exact test p-value for reads with lowmq\""},
        {"PVLOWMQ2", "Float", "\"Fisher's exact test p-value for high-confidence reads with lowmq\""},
    };
    for (const auto& f : kFormats) h.addFormat(f[0], "1", f[1], f[2]);
    for (size_t i = 0; i < 8; ++i)
        if (i < 4 || callMode > 1) h.addInfo(kInfos[i][0], "1", kInfos[i][1], kInfos[i][2]);
}

TNhaplotyperNovo::Engine::Engine(DriverContext* context, TNhaplotyperNovo* algo) : TNhaplotyper::Engine(context, algo) {}

// Decides which reads are scored at all. A failing read gets a NaN in the first cell of its row,
// the mark that pairhmm and calcRegion test, and it does not get the base filter bit.
void TNhaplotyperNovo::Engine::filterReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& reads,
                                           std::vector<int>& clipstatus, std::vector<double>& likelihoods) {
    const size_t width = alleles.size();
    for (size_t i = 0; i < reads.size(); ++i) {
        // At least 30 bases must be left after clipping: a clip from 5 to 35 passes, while one
        // from 5 to 34 has 29 bases and is marked.
        if (reads[i].end - reads[i].begin > 29)
            clipstatus[i] |= CLIP_PASS_BASE_FILTER;
        else if (width > 0)
            likelihoods[i * width] = NAN;
    }
}

// A read is poorly modelled when each haplotype scores below a threshold that loosens with length,
// by -4 for each started 2 percent of the bases down to -12. A clip of 40 bases gives -4, 60 gives
// -8 and 120 gives -12.
bool TNhaplotyperNovo::Engine::isPoorlyModeled(const ReadClip& clip, const double* row, int count) {
    const int x = int(std::ceil(0.02 * (clip.end - clip.begin)));
    const double threshold = x < 3 ? -4.0 * x : -12.0;
    // With no haplotype to compare, nothing explains the read.
    if (count < 1) return true;
    for (int i = 0; i < count; ++i)
        if (!(row[i] < threshold)) return false;
    return true;
}

// Prints the other reads before the tumour reads, the reverse of the base engine's order, and then
// the reads that were left out with the reason for each.
void TNhaplotyperNovo::Engine::listScoredReads(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                               const std::vector<double>& likelihoods, size_t nHaps) {
    auto isTumour = [&](const ReadClip& c) { return c.read->rg && c.read->rg->sampleIndex == tumorIndex_; };
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < clips.size(); ++i) {
            if (!(clipstatus[i] & CLIP_PASS_MODEL_FILTER) || isTumour(clips[i]) != (pass == 1)) continue;
            fprintf(stderr, "R%d ", int(i));
            printReadLine(clips[i], pass == 1);
            for (size_t h = 0; h < nHaps; ++h) fprintf(stderr, "\t%f", likelihoods[i * nHaps + h]);
            fputc('\n', stderr);
        }
    // A read left out with a number in its row was scored and judged poorly modelled; a NaN row
    // failed the read filter.
    for (size_t i = 0; i < clips.size(); ++i) {
        if (clipstatus[i] & CLIP_PASS_MODEL_FILTER) continue;
        const bool scored = nHaps > 0 && !std::isnan(likelihoods[i * nHaps]);
        fprintf(stderr, "%s R%d ", scored ? "poormodeled" : "filted", int(i));
        printReadLine(clips[i], isTumour(clips[i]));
        fputc('\n', stderr);
    }
}

// Computes fractions and genotype likelihoods for the reads of one class. The rows of
// readLikelihoods_ have one column per allele, the reference in column 0. Step 3 overwrites that
// column in place, so each later step, the next call of this method and calcAltRefCnt see the
// changed values; the order of calls is part of the result.
void TNhaplotyperNovo::Engine::calcTNInfo(const std::vector<ReadClip>&, const std::vector<int>& clipstatus, int mask,
                                          TNInfo& info, int level) {
    const int nA = int(locusAlts_.size()) + 1;
    const size_t nRead = clipstatus.size();
    auto row = [&](size_t r) { return readLikelihoods_.data() + r * size_t(nA); };
    // All bits of mask have to be set, not just one of them.
    auto inClass = [&](size_t r) { return (clipstatus[r] & mask) == mask; };
    const bool trace = level & 256;
    // 1, 2. Best normal genotype.
    std::vector<double> G(size_t(nA * nA), 0.0);
    for (size_t r = 0; r < nRead; ++r) {
        // The genotype is chosen from the normal reads of the class alone.
        if (!inClass(r) || tumourRead_[r]) continue;
        const double* v = row(r);
        // Pairs with j >= i are filled, so the lower half of G stays 0 and must not be read. Each
        // allele of a pair gives half of the reads, hence the log10 of 2 taken from both sides;
        // for i == j the sum is v[i] again.
        for (int i = 0; i < nA; ++i)
            for (int j = i; j < nA; ++j) G[size_t(i * nA + j)] += jacobianLog10Sum(v[i] - kLog10Two, v[j] - kLog10Two);
    }
    // The search starts at the reference pair and needs a strictly larger value, so ties keep the
    // earlier pair. Without normal reads all sums are 0 and the reference column is left alone.
    info.besti = info.bestj = 0;
    double bestL = G[0];
    for (int i = 0; i < nA; ++i)
        for (int j = i; j < nA; ++j)
            if (G[size_t(i * nA + j)] > bestL) {
                bestL = G[size_t(i * nA + j)];
                info.besti = i;
                info.bestj = j;
            }
    if (trace) fprintf(stderr, "besti=%d bestj=%d bestL=%f\n", info.besti, info.bestj, bestL);
    // 3. The reference column becomes the best normal genotype's likelihood for the class's reads.
    if (info.besti != 0 || info.bestj != 0) {
        // Tumour and normal reads of the class are both rewritten, so that the tumour is compared
        // with the genotype found in the normal. The new value is computed from the old row before
        // v[0] is assigned.
        for (size_t r = 0; r < nRead; ++r) {
            if (!inClass(r)) continue;
            double* v = row(r);
            v[0] = info.besti == info.bestj
                       ? v[info.besti]
                       : jacobianLog10Sum(v[info.besti] - kLog10Two, v[info.bestj] - kLog10Two);
        }
    }
    // 4. Tumour counts and allele fractions.
    info.af.assign(size_t(nA - 1), 0.0);
    info.refCount.assign(size_t(nA - 1), 0);
    info.altCount.assign(size_t(nA - 1), 0);
    for (size_t r = 0; r < nRead; ++r) {
        if (!inClass(r) || !tumourRead_[r]) continue;
        const double* v = row(r);
        for (int a = 1; a < nA; ++a) {
            // A read that differs by less than 0.1 between the two columns counts for neither
            // side, and the negated test skips a NaN as well. With v[0] at -5.0, an allele at
            // -4.95 is not counted and one at -3.0 counts as alternative.
            if (!(std::fabs(v[0] - v[a]) >= 0.1)) continue;
            if (v[a] < v[0]) ++info.refCount[size_t(a - 1)];
            else ++info.altCount[size_t(a - 1)];
        }
    }
    for (int a = 0; a + 1 < nA; ++a) {
        // The fraction is taken over informative reads: 6 alternative and 18 reference reads give
        // 0.25. Without any, it stays 0.
        const int sum = info.refCount[size_t(a)] + info.altCount[size_t(a)];
        if (sum > 0) info.af[size_t(a)] = double(info.altCount[size_t(a)]) / sum;
    }
    // 5. Genotype likelihoods.
    info.tumorGL.assign(size_t(nA), 0.0);
    info.normalGL.assign(size_t(nA), 0.0);
    info.normalGLF.assign(size_t(nA), 0.0);
    // Log10 of f times the alternative's likelihood plus 1 - f times the reference's, with alt and
    // ref given as logarithms.
    auto mix = [](double f, double alt, double ref) {
        return jacobianLog10Sum(std::log10(f) + alt, std::log10(1 - f) + ref);
    };
    for (size_t r = 0; r < nRead; ++r) {
        if (!inClass(r)) continue;
        const double* v = row(r);
        if (tumourRead_[r]) {
            info.tumorGL[0] += v[0];
            for (int a = 1; a < nA; ++a)
                info.tumorGL[size_t(a)] += mix(std::max(info.af[size_t(a - 1)], tumorFracFloor), v[a], v[0]);
        } else {
            info.normalGL[0] += v[0];
            info.normalGLF[0] += v[0];
            for (int a = 1; a < nA; ++a) {
                // Here the normal is tested against an even mixture, as for a heterozygous site.
                info.normalGL[size_t(a)] += jacobianLog10Sum(v[a], v[0]) - kLog10Two;
                // Here the normal is tested at the tumour's fraction, but not below
                // normalFracFloor. With a floor of 0.2, a tumour fraction of 0.05 is raised to 0.2
                // and 0.35 is used unchanged.
                info.normalGLF[size_t(a)] += mix(std::max(info.af[size_t(a - 1)], normalFracFloor), v[a], v[0]);
            }
        }
    }
    if (trace) {
        auto list = [](const char* title, const std::vector<double>& values) {
            fputs(title, stderr);
            for (double x : values) fprintf(stderr, "\t%.6f", x);
            fputc('\n', stderr);
        };
        list("Calculated allelic fraction :", info.af);
        list("Calculated tumorGLs :", info.tumorGL);
        list("Calculated normalGLs :", info.normalGL);
        list("Calculated normalGLFs :", info.normalGLF);
    }
}

// Counts reads for and against one alternative. Slots 0 and 1 are tumour alternative and reference
// at the tumour's threshold, 2 and 3 the normal at 0.1, and 4 and 5 the normal at the tumour's
// threshold. The mask is tested for normal reads; tumour reads count when their difference is a
// number.
void TNhaplotyperNovo::Engine::calcAltRefCnt(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                             int mask, int alt, std::vector<int>& counts, int level) {
    const int nA = int(locusAlts_.size()) + 1;
    const size_t nRead = clipstatus.size();
    counts.assign(6, 0);
    // alt counts the alternatives from 0, so its column is alt + 1. A positive difference favours
    // the alternative.
    auto diff = [&](size_t r) {
        const double* v = readLikelihoods_.data() + r * size_t(nA);
        return v[alt + 1] - v[0];
    };
    // The tumour's threshold: a share of the mean difference of the reads that favour the allele.
    double total = 0;
    int n = 0;
    for (size_t r = 0; r < nRead; ++r) {
        if (!tumourRead_[r]) continue;
        const double d = diff(r);
        // A NaN difference fails this test, so it cannot spoil the mean.
        if (d >= 0.1) {
            total += d;
            ++n;
        }
    }
    const double mean = n ? total / n : 0.0;
    // With a mean of 4.0 and a factor of 0.5 a read must differ by 2.0 to count as high
    // confidence. When no tumour read favours the allele, the floor of 0.1 applies.
    const double sigThresh = std::max(mean * significanceFactor, 0.1);
    const bool trace = level & 256;
    if (trace) fprintf(stderr, "call_alt_idx = %d sig_thresh = %f\n", alt, sigThresh);
    auto listAlt = [&](const char* title, size_t r) {
        fputs(title, stderr);
        printReadLine(clips[r], tumourRead_[r]);
        const double* v = readLikelihoods_.data() + r * size_t(nA);
        for (int a = 0; a < nA; ++a) fprintf(stderr, "\t%f", v[a]);
        fputc('\n', stderr);
    };
    for (size_t r = 0; r < nRead; ++r) {
        const double d = diff(r);
        // Reads without a usable score at this locus are skipped on both sides.
        if (std::isnan(d)) continue;
        if (tumourRead_[r]) {
            if (std::fabs(d) >= sigThresh) {
                // d cannot be 0 here, because the threshold is at least 0.1.
                ++counts[d > 0 ? 0 : 1];
                if (trace && d > 0) listAlt("tumorAlt ", r);
            }
        } else if (normalIndex_ >= 0 && (clipstatus[r] & mask) == mask && std::fabs(d) >= 0.1) {
            ++counts[d >= 0 ? 2 : 3];
            if (trace && d >= 0) listAlt("normalAlt ", r);
            // The threshold is not below 0.1, so slots 4 and 5 count a subset of the reads in
            // slots 2 and 3.
            if (std::fabs(d) >= sigThresh) ++counts[d > 0 ? 4 : 5];
        }
    }
    if (trace) {
        fprintf(stderr, "high confidence tumor alt cnt = %d, depth = %d\n", counts[0], counts[0] + counts[1]);
        fprintf(stderr, "high confidence normal alt cnt = %d, depth = %d\n", counts[4], counts[4] + counts[5]);
    }
}

// Calls the loci of the region one by one: it prepares the per-allele likelihoods, sorts reads
// into the two classes, computes both classes' values, picks candidate alleles and builds a record
// for each. The records are collected and not written at once, because selectCalls needs all
// events of the region together.
void TNhaplotyperNovo::Engine::call_region(const Interval& region, const Haplotype& ref, std::list<Read*>& reads,
                                           std::vector<ReadClip>& clips, const std::vector<Allele>& alleles,
                                           int level, std::vector<int>&, std::vector<double>& likelihoods,
                                           VariantMap& variants, std::vector<int>& clipstatus) {
    const size_t nRead = clips.size();
    const size_t nHaps = alleles.size();
    const bool trace = level & 256;
    const bool hasNormal = normalIndex_ >= 0;
    const char* normalName = tnAlgo->normalName().c_str();
    startRegionCalls(region, clips, variants, nHaps);

    std::vector<std::unique_ptr<VariantContext>> calls;
    // Entry i belongs to calls[i]. Both vectors grow together here and are shortened together in
    // selectCalls.
    std::vector<NovoCallInfo> infos;
    std::vector<VCFCache::Record*> records;
    TNInfo info64, info16;
    std::vector<int> counts64, counts16;
    std::vector<int> lengths;

    for (auto& [p, entries] : variants) {
        // Variants were collected over the whole reference window. Those outside the half-open
        // region are not called here.
        if (p < region.start || p >= region.end) continue;
        Variant* anchor = nullptr;
        // Has to run before the rest of the loop body, which works on the alternatives and read
        // likelihoods of this locus and on the anchor.
        const int L = prepareLocus(p, entries, clips, likelihoods, nHaps, clipstatus, trace, anchor);
        const int nAllele = int(locusAlts_.size()) + 1;
        // Read classes: every downsampled read is in the all-reads class, those of good mapping
        // quality in the high-confidence class as well.
        for (size_t r = 0; r < nRead; ++r) {
            if (!(clipstatus[r] & CLIP_PASS_DOWNSAMPLE)) continue;
            // A downsampled read is expected to have a score. A NaN here would spread through the
            // sums in calcTNInfo, so the run stops instead.
            if (std::isnan(readLikelihoods_[r * size_t(nAllele)])) throw std::logic_error("!std::isnan(*t)");
            clipstatus[r] |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
            // The high-confidence class is a subset of the other. With min_mapq_filter 20, a read
            // of quality 10 gets the LOWMQ bit alone and a read of quality 30 gets both.
            if (clips[r].read->mapq >= min_mapq_filter) clipstatus[r] |= CLIP_ALLELE_PASS_OVERLAP;
        }
        if (trace) {
            // Low-mapping-quality reads stand where the base engine lists reads its mate filter dropped.
            for (bool tumour : {true, false}) {
                fputs(tumour ? "tumor read filtered by overlapping reads\n"
                             : "normal read filtered by overlapping reads\n",
                      stderr);
                for (size_t r = 0; r < nRead; ++r)
                    if (bool(tumourRead_[r]) == tumour &&
                        (clipstatus[r] & (CLIP_PASS_DOWNSAMPLE | CLIP_ALLELE_PASS_OVERLAP)) == CLIP_PASS_DOWNSAMPLE) {
                        printReadLine(clips[r], tumour);
                        fputc('\n', stderr);
                    }
            }
        }
        if (trace) fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
        // The high-confidence class goes first. The reference column it rewrites is the one the
        // second call then starts from, so swapping the two calls would change the numbers.
        calcTNInfo(clips, clipstatus, CLIP_ALLELE_PASS_OVERLAP, info64, level);
        if (trace) fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
        calcTNInfo(clips, clipstatus, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, info16, level);
        // Normal LOD threshold, higher at a known germline site that is not a known somatic one.
        bool dbsnp, cosmic;
        knownSites(p, dbsnp, cosmic);
        const bool atRisk = dbsnp && !cosmic;
        // Without a normal sample the threshold is the lowest double, which no value falls below.
        const double threshold = !hasNormal ? -DBL_MAX : atRisk ? double(min_dbsnp_normal_lod) : min_normal_lod;
        // Candidates from the high-confidence class.
        std::vector<int> passing;
        // Column 0 is the reference, so alternatives start at 1. The values of the all-reads class
        // take no part in this choice, and a value equal to a limit passes.
        for (int a = 1; a < nAllele; ++a) {
            const bool tumourPass = info64.tumorGL[size_t(a)] - info64.tumorGL[0] >= min_init_tumor_lod;
            const bool normalPass =
                !hasNormal || info64.normalGL[0] - info64.normalGL[size_t(a)] >= min_init_normal_lod;
            if (tumourPass && normalPass) passing.push_back(a);
        }
        const int numPass = int(passing.size());
        if (trace) fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, numPass ? passing.back() - 1 : -1);
        // Prints tumour reads first, then the others, if they have all bits of mask and none of
        // the bits in without. The recovered reads, for example, are near the locus but failed the
        // base filter.
        auto listRows = [&](int mask, int without) {
            for (int pass = 0; pass < 2; ++pass)
                for (size_t r = 0; r < nRead; ++r) {
                    if ((clipstatus[r] & (mask | without)) != mask || bool(tumourRead_[r]) != (pass == 0)) continue;
                    printReadLine(clips[r], tumourRead_[r]);
                    const double* v = readLikelihoods_.data() + r * size_t(nAllele);
                    for (int a = 0; a < nAllele; ++a) fprintf(stderr, "\t%f", v[a]);
                    fputc('\n', stderr);
                }
        };
        if (trace) {
            fputs("recover filtered reads\n", stderr);
            listRows(CLIP_NEAR_LOCUS, CLIP_PASS_BASE_FILTER);
        }
        // The allele lengths the sample fields zero are put back for the locus's next call.
        lengths.clear();
        for (const Allele& a : locusAlts_) lengths.push_back(a.length);
        for (int a : passing) {
            // Two indexes run side by side: a is the likelihood column, used for the genotype
            // values and hapLists_, and called is a - 1, used for locusAlts_, the fractions and
            // the counts.
            const int called = a - 1;
            for (size_t k = 0; k < lengths.size(); ++k) locusAlts_[k].length = lengths[k];
            calcAltRefCnt(clips, clipstatus, CLIP_ALLELE_PASS_OVERLAP, called, counts64, level);
            calcAltRefCnt(clips, clipstatus, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, called, counts16, level);
            calls.push_back(std::make_unique<VariantContext>());
            infos.emplace_back();
            VariantContext& rec = *calls.back();
            // This reference is good for the current pass only, because the next emplace_back may
            // move the elements of infos.
            NovoCallInfo& ci = infos.back();
            fillCallRecord(rec, region, ref, p, L, called);
            // The tumour values subtract the reference from the alternative and the normal values
            // do the opposite. High numbers in both thus mean an allele present in the tumour and
            // absent from the normal.
            ci.tlod = info64.tumorGL[size_t(a)] - info64.tumorGL[0];
            ci.tlodLowMq = info16.tumorGL[size_t(a)] - info16.tumorGL[0];
            ci.nlod = info64.normalGL[0] - info64.normalGL[size_t(a)];
            ci.nlodLowMq = info16.normalGL[0] - info16.normalGL[size_t(a)];
            ci.nlodF = info64.normalGLF[0] - info64.normalGLF[size_t(a)];
            ci.nlodFLowMq = info16.normalGLF[0] - info16.normalGLF[size_t(a)];
            if (hasNormal && ci.nlod < threshold) ci.filters.insert("germline_risk");
            // The loop runs with at least one passing allele, so this marks each of them when two
            // or more passed at the locus.
            if (numPass != 1) ci.filters.insert("triallelic_site");
            if (atRisk) {
                rec.setInfoFlag("DB");
                ci.germlineAtRisk = true;
            }
            const std::string& tumorName = tnAlgo->tumorName();
            rec.addFormat(tumorName.c_str(), "GT", "%s", "0/1");
            rec.addInfoInt("HCNT", int(hapLists_[size_t(a)].size()));
            rec.addInfo("NLOD", "%.2f", ci.nlod);
            rec.addInfo("NLODF", "%.2f", ci.nlodF);
            rec.addInfo("TLOD", "%.2f", ci.tlod);
            rec.addInfo("TLODLOWMQ", "%.2f", ci.tlodLowMq);
            rec.addInfo("NLODLOWMQ", "%.2f", ci.nlodLowMq);
            rec.addInfo("NLODFLOWMQ", "%.2f", ci.nlodFLowMq);
            ci.tumorAF = info64.af[size_t(called)];
            ci.tumorAFLowMq = info16.af[size_t(called)];
            ci.tumorDepth = info64.refCount[size_t(called)] + info64.altCount[size_t(called)];
            ci.tumorDepthLowMq = info16.refCount[size_t(called)] + info16.altCount[size_t(called)];
            ci.tumorAltHC = counts64[0];
            ci.tumorAltHCLowMq = counts16[0];
            rec.addFormat(tumorName.c_str(), "AF", "%0.3f", ci.tumorAF);
            rec.addFormat(tumorName.c_str(), "AFDP", "%d", ci.tumorDepth);
            rec.addFormat(tumorName.c_str(), "ALTHC", "%d", counts64[0]);
            rec.addFormat(tumorName.c_str(), "DPHC", "%d", counts64[0] + counts64[1]);
            rec.addFormat(tumorName.c_str(), "AFLOWMQ", "%0.3f", ci.tumorAFLowMq);
            rec.addFormat(tumorName.c_str(), "AFDPLOWMQ", "%d", ci.tumorDepthLowMq);
            rec.addFormat(tumorName.c_str(), "ALTHCLOWMQ", "%d", counts16[0]);
            rec.addFormat(tumorName.c_str(), "DPHCLOWMQ", "%d", counts16[0] + counts16[1]);
            // The annotation marks belong to one allele. They are cleared before the next allele
            // sets its own, while the other status bits are kept.
            for (int& st : clipstatus) st &= ~CLIP_ANNOTATE;
            markAnnotationReads(rec, clips, clipstatus);
            if (trace) {
                fputs("annotation read likelihoods per allele\n", stderr);
                listRows(CLIP_ANNOTATE, 0);
            }
            const int n64 = counts64[2] + counts64[3], n16 = counts16[2] + counts16[3];
            // The share of alternative reads among the informative normal reads: 1 against 19
            // gives 0.05. Without any such read it is 0, which avoids a division by zero.
            ci.normalAF = n64 > 0 ? double(counts64[2]) / n64 : 0.0;
            ci.normalAFLowMq = n16 > 0 ? double(counts16[2]) / n16 : 0.0;
            ci.normalDepth = n64;
            ci.normalDepthLowMq = n16;
            ci.normalAltHC = counts64[4];
            ci.normalAltHCLowMq = counts16[4];
            if (hasNormal) {
                rec.addFormat(normalName, "GT", "%s", "0/0");
                rec.addFormat(normalName, "AF", "%0.3f", ci.normalAF);
                rec.addFormat(normalName, "AFDP", "%d", n64);
                rec.addFormat(normalName, "ALTHC", "%d", counts64[4]);
                rec.addFormat(normalName, "DPHC", "%d", counts64[4] + counts64[5]);
                rec.addFormat(normalName, "AFLOWMQ", "%0.3f", ci.normalAFLowMq);
                rec.addFormat(normalName, "AFDPLOWMQ", "%d", n16);
                rec.addFormat(normalName, "ALTHCLOWMQ", "%d", counts16[4]);
                rec.addFormat(normalName, "DPHCLOWMQ", "%d", counts16[4] + counts16[5]);
                ci.normalAltCount = counts64[2];
                ci.normalF = ci.normalAF;
            }
            // ref starts at its own location and not at the contig's start, so the position is
            // turned into an offset into its bases.
            const char* refFromP = ref.bases + (int64_t(p) - ref.location.start);
            const Allele refAllele{refFromP, rec.ref.length, 0, 0};
            int unusedAltCount = 0;
            // Has to come before the filters below, which use the repeat data and the normal's
            // quality sum that it is given to fill.
            addSampleFields(int(p), ref, refAllele, reads, clips, clipstatus, called, *anchor, rec, ci.repeat,
                            ci.normalAltQualSum, unusedAltCount);
            if (ci.tlod < min_tumor_lod) ci.filters.insert("t_lod_fstar");
            // With detect_pon set, the panel, the normal's alternative reads and the repeat
            // contraction are not used as filters.
            if (!detect_pon) {
                for (auto& pon : pon_) {
                    records.clear();
                    pon->query(p, p + 1, records);
                    // One record in any panel is enough, so the search ends at the first hit.
                    if (!records.empty()) {
                        ci.filters.insert("panel_of_normals");
                        break;
                    }
                }
                if (hasNormal &&
                    (ci.normalAltCount >= max_normal_alt_cnt || ci.normalF >= max_normal_alt_frac) &&
                    ci.normalAltQualSum > max_normal_alt_qsum)
                    ci.filters.insert("alt_allele_in_normal");
                // Marks the loss of exactly one repeat unit, such as 8 units in the reference and
                // 7 in the alternative. Units of a single base are exempt.
                if (ci.repeat.unitLength > 1 && ci.repeat.refCount - ci.repeat.altCount == 1)
                    ci.filters.insert("str_contraction");
            }
        }
    }
    selectCalls(calls, infos, call_mode, detect_pon, hasNormal, region.contig);
    emitCalls(calls);
}

// Works on all calls of a region after the last locus: it drops weak calls, adds the distances
// between those left, and sets filters by mode. Dropping comes first, so ECNT and the distances
// count kept calls only.
void TNhaplotyperNovo::Engine::selectCalls(std::vector<std::unique_ptr<VariantContext>>& calls,
                                           std::vector<NovoCallInfo>& infos, int callMode, bool detectPon,
                                           bool hasNormal, const char* contig) {
    // 1. Selection by thresholds and, above mode 1, by the Fisher tests of tumour against normal.
    if (callMode != 0) {
        // Kept calls are moved down in place, so their order by index is preserved.
        size_t kept = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            NovoCallInfo& c = infos[i];
            // A weak value must be weak in both read classes to drop the call: a tlod of 3.5 with
            // a tlodLowMq of 4.2 survives.
            bool drop = (c.tlod < 4.0 && c.tlodLowMq < 4.0) || (c.tumorAF < 0.04 && c.tumorAFLowMq < 0.04);
            // With a normal, any single one of these limits is enough to drop the call.
            if (hasNormal)
                drop = drop || c.nlodF < 0.5 || c.nlodFLowMq < 0.5 || c.normalAltHC > 2 || c.normalAF > 0.05;
            if (!drop) {
                // The filters that call_region set are discarded in every mode but 0. Mode 3
                // assigns its own further down.
                c.filters.clear();
                if (callMode > 1 && hasNormal) {
                    // The alternative counts are rebuilt from depth and fraction, so a depth of 40
                    // with a fraction of 0.25 gives 10.
                    c.pv = fisherPValue(c.tumorDepth, c.normalDepth, roundCount(c.tumorDepth * c.tumorAF),
                                        roundCount(c.normalDepth * c.normalAF));
                    c.pv2 = fisherPValue(c.tumorDepth, c.normalDepth, c.tumorAltHC, c.normalAltHC);
                    c.pvLowMq = fisherPValue(c.tumorDepth, c.normalDepth, roundCount(c.tumorDepth * c.tumorAFLowMq),
                                             roundCount(c.normalDepth * c.normalAFLowMq));
                    c.pvLowMq2 = fisherPValue(c.tumorDepth, c.normalDepth, c.tumorAltHCLowMq, c.normalAltHCLowMq);
                    // The comparisons are negated so that a NaN p-value drops the call as well.
                    // The two LOWMQ p-values are reported but do not decide.
                    if (!(c.pv <= 0.2) || !(c.pv2 <= 0.2)) {
                        drop = true;
                    } else {
                        calls[i]->addInfo("PV", "%.2f", c.pv);
                        calls[i]->addInfo("PV2", "%.2f", c.pv2);
                        calls[i]->addInfo("PVLOWMQ", "%.2f", c.pvLowMq);
                        calls[i]->addInfo("PVLOWMQ2", "%.2f", c.pvLowMq2);
                    }
                }
            }
            if (drop) continue;
            if (kept != i) {
                // The record and its info move together, or later steps would pair a call with
                // another call's values.
                calls[kept] = std::move(calls[i]);
                infos[kept] = std::move(infos[i]);
            }
            ++kept;
        }
        calls.resize(kept);
        infos.resize(kept);
    }
    // 2. Distances.
    const size_t n = calls.size();
    // The largest distance is measured from the first call, and the smallest for each call from
    // its direct neighbours. Positions 100, 103 and 110 give a maximum of 10 and minimums of 3, 3
    // and 7.
    int maxEd = 0;
    for (size_t i = 1; i < n; ++i) {
        const int d = calls[i]->pos - calls[0]->pos;
        if (i == 1 || (d != 0 && d > maxEd)) maxEd = i == 1 ? d : std::max(maxEd, d);
    }
    for (size_t i = 0; i < n; ++i) {
        NovoCallInfo& c = infos[i];
        c.ecnt = int(n);
        c.maxEd = maxEd;
        c.minEd = 0;
        if (n > 1) {
            // A missing neighbour counts as infinitely far, so the first and last calls take the
            // distance to their one neighbour.
            const int before = i > 0 ? calls[i]->pos - calls[i - 1]->pos : INT32_MAX;
            const int after = i + 1 < n ? calls[i + 1]->pos - calls[i]->pos : INT32_MAX;
            c.minEd = std::min(before, after);
        }
        VariantContext& rec = *calls[i];
        rec.addInfo("ECNT", "%d", int(n));
        // A lone call has no distance, so a dot is written in place of a number.
        if (n == 1) {
            rec.addInfo("MIN_ED", "%s", ".");
            rec.addInfo("MAX_ED", "%s", ".");
        } else {
            rec.addInfoInt("MIN_ED", c.minEd);
            rec.addInfoInt("MAX_ED", c.maxEd);
        }
    }
    // 3. Filters by call mode.
    const bool onX = contig && (strcmp(contig, "X") == 0 || strcmp(contig, "chrX") == 0);
    // A mode other than 0 and 3 matches neither branch below. Its filters were emptied during
    // selection, so each call it kept ends as PASS.
    for (size_t i = 0; i < n; ++i) {
        NovoCallInfo& c = infos[i];
        VariantContext& rec = *calls[i];
        if (callMode == 0 && !detectPon) {
            // With several events in the region, an alternative read in the normal gives one
            // filter; without such reads, three or more events give the other. A call already
            // marked alt_allele_in_normal gets neither.
            if (!c.filters.count("alt_allele_in_normal") && n > 1) {
                if (c.normalAltCount > 0)
                    c.filters.insert("multi_event_alt_allele_in_normal");
                else if (n > 2)
                    c.filters.insert("homologous_mapping_event");
            }
            if (n > 1 && maxEd > 2) c.filters.insert("clustered_events");
        } else if (callMode == 3) {
            // Separates substitutions of equal length from insertions and deletions, judged by the
            // first alternative. The latter need a higher tumour LOD.
            const bool equal = !rec.alt.empty() && rec.ref.length == rec.alt[0].length;
            const double tlod = equal ? 12.3 : 20.3;
            const double nlodf = c.germlineAtRisk ? 7.5 : 4.2;
            // The p-value limit is looser on X than on the other contigs. Both p-values were set
            // in step 1, since mode 3 is above 1.
            const double p = onX ? 0.05 : 0.01;
            const bool germline = hasNormal && (c.nlodFLowMq < nlodf || c.pv > p || c.pv2 > p);
            // Needs a quality sum above 40 and enough reads. Two high-confidence alternative reads
            // suffice at any depth; one suffices at depth 30, where the limit is 0.9, but not at
            // depth 40, where it is 1.2.
            const bool altInNormal =
                hasNormal && c.normalAltQualSum > 40 &&
                (c.normalAltHCLowMq > 0.03 * std::max(1, c.normalDepthLowMq) || c.normalAltHCLowMq > 1);
            // The tests form a chain in which the first match wins, so a call gets at most one
            // filter name in this mode.
            const char* filter = nullptr;
            if (equal) {
                if (c.tlodLowMq < tlod || c.tumorAFLowMq < 0.06) filter = "t_lod_fstar";
                else if (germline) filter = "germline_risk";
                else if (altInNormal) filter = "alt_allele_in_normal";
                else if (c.ecnt > 1) {
                    // Events at the same position have distance 0 and do not count as clustered.
                    // Two events 9 bases apart move on to the next test, which asks for an
                    // alternative read in the normal.
                    if (c.minEd > 0 && c.minEd <= 6) filter = "clustered_events";
                    else if (c.ecnt == 2 && c.normalAltHCLowMq > 0) filter = "multi_event_alt_allele_in_normal";
                    else if (c.ecnt > 2) filter = "homologous_mapping_event";
                }
            } else {
                // Length changes are not tested for fraction or distance, and they are allowed up
                // to four events in the region before the mapping filter applies.
                if (c.tlodLowMq < tlod) filter = "t_lod_fstar";
                else if (germline) filter = "germline_risk";
                else if (altInNormal) filter = "alt_allele_in_normal";
                else if (c.ecnt > 4) filter = "homologous_mapping_event";
                else if (c.ecnt > 1 && c.normalAltHCLowMq > 0) filter = "multi_event_alt_allele_in_normal";
            }
            if (filter) c.filters.insert(filter);
        }
        // 4. FILTER.
        if (c.filters.empty())
            rec.addFilter("PASS");
        else
            for (const std::string& name : c.filters) rec.addFilter(name.c_str());
    }
}

}  // namespace korva::onco
