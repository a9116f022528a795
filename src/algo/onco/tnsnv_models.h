// TNsnv statistics: per-quality and base/genotype tables, diploid genotype likelihood models, and the tumour, strand and normal power calculators.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <unordered_map>
#include <vector>

#include "readdata/bases.h"

namespace korva::inline base {
class thread_coop;
}

namespace korva::onco {

// Base letter to index: A 0, C 1, G 2, T 3 (upper case only), 4 for every other byte.
// A base counts when its index is at most 3. Shared by the somatic callers.
inline constexpr const std::array<uint8_t, 256>& baseIndex = kUpperBaseCodes;

namespace tnsnv {

constexpr int kQualCount = 257;  // Phred qualities 0..256
constexpr int kGenotypes = 10;   // unordered diploid genotypes of four bases

inline constexpr char baseLetters[5] = "ACGT";

// Genotype of bases i <= j has index j(j+1)/2 + i; the table is symmetric.
//        A  C  G  T
//   A    0  1  3  6
//   C    1  2  4  7
//   G    3  4  5  8
//   T    6  7  8  9
inline constexpr int genotypeIndex[4][4] = {{0, 1, 3, 6}, {1, 2, 4, 7}, {3, 4, 5, 8}, {6, 7, 8, 9}};

// The two letters of each genotype in index order: AA AC CC AG CG GG AT CT GT TT.
inline constexpr char genotypeBases[kGenotypes][2] = {{'A', 'A'}, {'A', 'C'}, {'C', 'C'}, {'A', 'G'}, {'C', 'G'},
                                                      {'G', 'G'}, {'A', 'T'}, {'C', 'T'}, {'G', 'T'}, {'T', 'T'}};

// The per-quality tables of one caller instance. Each caller owns its own copy, so two callers
// with different minimum base qualities do not overwrite each other's tables.
struct QualTables {
    std::array<double, kQualCount> errorProb{};            // 10^(-q/10)
    std::array<double, kQualCount> log10TwoThirdsError{};  // log10(2 e / 3)
    std::array<int, kQualCount> passMinBaseQual{};         // 1 when q >= minimum base quality
    std::array<int, kQualCount> passQ20{};                 // 1 when q > 19
    // log10 P(observed b | reference r, alternative a, quality q) when the alternative fraction is 0:
    // log10(1 - e) for b = r, log10(e/3) for b = a, log10(2e/3) otherwise.
    std::vector<double> refHypothesis;  // [4][4][4][257]

    void fill(int minBaseQual);
    double refHypothesisLog10(int r, int a, int b, int q) const {
        return refHypothesis[((r * 4 + a) * 4 + b) * kQualCount + q];
    }
    // log10 P(observed b | quality q) at alternative fraction f:
    //   b = r: log10(f e/3 + (1 - f)(1 - e)),  b = a: log10(f (1 - e) + (1 - f) e/3),  else log10(2e/3).
    double log10BaseGivenFraction(int r, int a, int b, int q, double f) const;
    // The LOD contribution of one base: exactly 0 for a base that is neither r nor a.
    double baseLod(int r, int a, int b, int q, double f) const {
        return (b != r && b != a) ? 0.0 : log10BaseGivenFraction(r, a, b, q, f) - refHypothesisLog10(r, a, b, q);
    }
};

// The LOD terms of single bases, remembered per alternative fraction. A base that is the
// reference (kind 0) or the alternative (kind 1) adds baseLod(r, a, b, q, f), which depends only
// on its kind, its quality and the fraction f; fractions are ratios of small counts and recur from
// site to site, so each (f, kind, quality) needs its logarithm once. One cache per thread.
class LodTermCache {
public:
    static constexpr int kCachedQuals = 64;  // higher qualities are computed each time
    struct Terms {
        double f;
        double value[2][kCachedQuals];  // filled for every quality when the fraction is first met
    };
    explicit LodTermCache(const QualTables& tables) : tables_(&tables) {}
    // Starts a batch: the Terms handed out from here on stay valid until the next batch starts.
    void beginBatch();
    // The terms of fraction f.
    Terms& forFraction(double f);
    // The term of a base of the given kind and quality.
    double term(const Terms& t, int kind, int q) const {
        return q < kCachedQuals ? t.value[kind][q] : tables_->baseLod(0, 1, kind, q, t.f);
    }

private:
    static constexpr size_t kKeptFractions = 4096;  // a batch starting above this starts afresh
    const QualTables* tables_;
    std::unordered_map<uint64_t, Terms*> index_;
    std::vector<std::unique_ptr<Terms>> slots_;
    size_t used_ = 0;
};

// log10(10^a + 10^b), computed exactly (no table).
double log10SumPair(double a, double b);

// Adds, for every genotype g, the log10 likelihood of one observed base to gl[g].
class DiploidLikelihoodModel {
public:
    virtual void addObservation(int ref, int base, int qual, double* gl) const = 0;
    virtual ~DiploidLikelihoodModel() = default;
};

// Genotype likelihoods where a heterozygous genotype carrying the reference shows its other
// allele at fraction x (x = 0.5 is the ordinary diploid model), with an extra per-read error eps.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    VarAlleleDiploidModel(double x, double eps);
    void addObservation(int ref, int base, int qual, double* gl) const override;
    // Sets the allele weights for fraction x: for a heterozygous genotype holding the reference r,
    // the r allele weighs log10(1 - x) and the other log10(x); every other genotype log10(0.5) each.
    void fillAlleleWeights(double x);

    double w1[4][kGenotypes];  // log10 weight of the genotype's first letter, per reference base
    double w2[4][kGenotypes];  // log10 weight of its second letter
    double eps;
};

// The same model as a table lookup: ten additions per observation.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
public:
    VarAlleleDiploidModelWithCache(double x, double eps) { fillLikelihoodCache(x, eps); }
    void addObservation(int ref, int base, int qual, double* gl) const override {
        const double* t = entry(ref, base, qual);
        for (int g = 0; g < kGenotypes; ++g) gl[g] += t[g];
    }
    void fillLikelihoodCache(double x, double eps);
    const double* entry(int ref, int base, int qual) const {
        return &table_[((ref * 4 + base) * kQualCount + qual) * kGenotypes];
    }

private:
    std::vector<double> table_;  // [4 reference][4 observed][257 quality][10 genotypes]
};

// Smallest count k of alternative reads among n at which a site reaches LOD threshold t against
// null fraction f0 with error rate e, and the interpolation weight w between k - 1 and k.
// k = -1 when no count reaches t (always for n = 0).
struct MinAltReads {
    int k;
    double w;
};
MinAltReads minAltReadsForLod(int n, double e, double f0, double t);

// Probability of k successes in n trials of probability p (10 to log10BinomialTerm).
double binomialTerm(int n, int k, double p);

// Power to detect an alternative at allele fraction F at depth n.
class TumorPowerCalculator {
public:
    TumorPowerCalculator(int depths, double e, double f0, double t, double f);
    // Fills the table of depths 0 .. depths - 1 (log10 tables must already reach depths + 2).
    void build(int depths);
    // The same in parts: size once, then fill depths first, first + stride, ... (parts may run
    // on different threads once the table is sized).
    void size(int depths) { table_.resize(std::max(depths, 0)); }
    void fillEvery(int first, int stride);
    double power(int n) const;
    double compute(int n) const;

private:
    double e_, f0_, t_, f_;
    std::vector<double> table_;
};

// Power to detect an alternative at fraction x on the reads of one strand at depth n.
class StrandPowerCalculator {
public:
    StrandPowerCalculator(int depths, double e, double f0, double t);
    void build(int depths);
    void size(int depths) { table_.resize(std::max(depths, 0)); }
    void fillEvery(int first, int stride);
    double power(int n, double x) const;

private:
    double e_, f0_, t_;
    std::vector<MinAltReads> table_;
};

// Power of a normal sample of depth n to show a site as reference.
double normalPower(int n, double e, double t);

class NormalPowerTable {
public:
    NormalPowerTable(int depths, double e, double t);
    void build(int depths);
    void size(int depths) { table_.resize(std::max(depths, 0)); }
    void fillEvery(int first, int stride);
    double power(int n) const { return n >= 0 && n < static_cast<int>(table_.size()) ? table_[n] : normalPower(n, e_, t_); }

private:
    double e_, t_;
    std::vector<double> table_;
};

constexpr int powerCacheDepth = 1024;
constexpr double powerErrorRate = 0.001;

// Everything statistical one TNsnv instance computes at construction and only reads afterwards.
// The LOD thresholds are single-precision options widened to double.
struct ModelSettings {
    int minBaseQual = 5;
    double somaticFraction = 0.0;
    double minTumorLod = static_cast<double>(6.3f);
    double powerAlleleFrac = 0.3;
    double minStrandBiasLod = static_cast<double>(2.0f);
    double minNormalLod = static_cast<double>(2.2f);
    double minDbsnpNormalLod = static_cast<double>(5.5f);
};

struct Models {
    // Shares the power tables are filled in; the values do not depend on it.
    static constexpr int kPowerShares = 8;

    // Without a pool the power tables are filled here. With one, their shares are queued on it:
    // every reader first calls awaitPowerTables.
    explicit Models(const ModelSettings& s, thread_coop* pool = nullptr);
    // Waits for queued shares still to run (they fill this object).
    ~Models();
    Models(const Models&) = delete;
    Models& operator=(const Models&) = delete;
    // Returns once the power tables are filled, running the pool's queued tasks meanwhile (a
    // share that threw rethrows here). Any thread, any number of times.
    void awaitPowerTables() const;

    QualTables tables;
    TumorPowerCalculator tumorPower;
    StrandPowerCalculator strandPower;
    NormalPowerTable normalPower;
    NormalPowerTable dbsnpNormalPower;
    VarAlleleDiploidModelWithCache hetCache;
    VarAlleleDiploidModelWithCache contaminationCache;

private:
    void fillPowerShare(int k);

    thread_coop* pool_ = nullptr;
    std::vector<std::shared_future<void>> fills_;  // one per queued share
};

}  // namespace tnsnv

}  // namespace korva::onco
