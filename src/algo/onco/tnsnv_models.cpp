// TNsnv statistics: quality tables, the allele-fraction diploid model and its cache, minimum alternative counts and the power tables.
#include "algo/onco/tnsnv_models.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <vector>

#include "algo/common/log10math.h"
#include "base/thread_coop.h"

namespace korva::onco {

namespace tnsnv {

// Computes the statistics behind tumour/normal variant calls: per-base LOD terms, diploid genotype
// likelihoods, and detection power by depth. The quality tables come first, and the LOD cache
// takes its terms from them through baseLod. The diploid model turns one observed base into ten
// genotype likelihoods, and its cached form stores those results for lookup. The power calculators
// find the smallest read count that reaches a LOD threshold, then sum binomial probabilities from
// it. Models owns the tables and calculators; when a pool fills its power tables, readers must
// wait for them before use.
void QualTables::fill(int minBaseQual) {
    for (int q = 0; q < kQualCount; ++q) {
        errorProb[q] = std::pow(10.0, -q / 10.0);
        log10TwoThirdsError[q] = std::log10(2.0 * errorProb[q] / 3.0);
        passMinBaseQual[q] = q >= minBaseQual ? 1 : 0;
        passQ20[q] = q > 19 ? 1 : 0;
    }
    refHypothesis.assign(4 * 4 * 4 * kQualCount, 0.0);
    for (int r = 0; r < 4; ++r)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int q = 0; q < kQualCount; ++q) {
                    const double e = errorProb[q];
                    double v;
                    // The reference test comes first, so entries with a == r follow the reference
                    // formula. The last case is the combined probability of both remaining bases,
                    // which makes the three outcomes sum to 1: (1 - e) + e/3 + 2e/3.
                    if (b == r) v = std::log10(1.0 - e);
                    else if (b == a) v = std::log10(e / 3.0);
                    else v = log10TwoThirdsError[q];
                    refHypothesis[((r * 4 + a) * 4 + b) * kQualCount + q] = v;
                }
}

// At f = 0 the first two cases reduce to the refHypothesis entries, so baseLod is then a
// difference of equal likelihoods. The third case does not depend on f, which is why baseLod can
// return 0 for it without a logarithm.
double QualTables::log10BaseGivenFraction(int r, int a, int b, int q, double f) const {
    const double e = errorProb[q];
    if (b == r) return std::log10(f * e / 3.0 + (1.0 - f) * (1.0 - e));
    if (b == a) return std::log10(f * (1.0 - e) + (1.0 - f) * e / 3.0);
    return log10TwoThirdsError[q];
}

// Eviction happens only here, so a batch may grow past kKeptFractions without invalidating
// references already handed out. The index holds raw pointers into the slots and is cleared
// together with them; the first 4096 allocations are kept for reuse.
void LodTermCache::beginBatch() {
    if (used_ <= kKeptFractions) return;
    index_.clear();
    used_ = 0;
    if (slots_.size() > kKeptFractions) slots_.resize(kKeptFractions);
}

LodTermCache::Terms& LodTermCache::forFraction(double f) {
    uint64_t key;
    // The key is the bit pattern of f: 1/2 and 2/4 share an entry, while values differing in the
    // last bit do not.
    std::memcpy(&key, &f, sizeof key);
    auto it = index_.find(key);
    if (it != index_.end()) return *it->second;
    // Each Terms has its own allocation, so growth of slots_ moves the pointers but not the Terms
    // that callers refer to.
    if (used_ == slots_.size()) slots_.push_back(std::make_unique<Terms>());
    Terms* t = slots_[used_++].get();
    t->f = f;
    for (int kind = 0; kind < 2; ++kind)
        for (int q = 0; q < kCachedQuals; ++q) t->value[kind][q] = tables_->baseLod(0, 1, kind, q, f);
    index_.emplace(key, t);
    return *t;
}

double log10SumPair(double a, double b) {
    const double hi = std::max(a, b), lo = std::min(a, b);
    // Factoring out the larger term keeps the sum from underflowing: for a = b = -400 both powers
    // would be 0 as doubles, but this gives -400 + log10(2).
    return hi + std::log10(1.0 + std::pow(10.0, lo - hi));
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double x, double e) : eps(e) { fillAlleleWeights(x); }

void VarAlleleDiploidModel::fillAlleleWeights(double x) {
    const double half = std::log10(0.5);
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < kGenotypes; ++g) {
            const int g1 = onco::baseIndex[uint8_t(genotypeBases[g][0])];
            const int g2 = onco::baseIndex[uint8_t(genotypeBases[g][1])];
            // Example for AC with x = 0.3: reference A gives weights 0.7 and 0.3, reference C
            // gives 0.3 and 0.7. With x = 0 the other allele weighs minus infinity, which
            // addObservation turns back into 0, so AC then scores like AA for reference A.
            if (g1 != g2 && (g1 == r || g2 == r)) {
                w1[r][g] = g1 == r ? std::log10(1.0 - x) : std::log10(x);
                w2[r][g] = g2 == r ? std::log10(1.0 - x) : std::log10(x);
            } else {
                w1[r][g] = half;
                w2[r][g] = half;
            }
        }
}

void VarAlleleDiploidModel::addObservation(int ref, int base, int qual, double* gl) const {
    // Worked example, eps = 0, q = 30 (e = 0.001), reference A, observed C, x = 0.5:
    // L[C] = log10(0.999), L[A] = L[G] = L[T] = log10(0.001/3); genotype AC gets
    // log10(0.5 * 0.001/3 + 0.5 * 0.999), genotype AA log10(0.001/3).
    double l[4];
    const double e = std::pow(10.0, -qual / 10.0);
    const double eOther = std::pow(10.0, -qual / 10.0 - std::log10(3.0));
    for (int t = 0; t < 4; ++t) {
        // At quality 0, e is 1 and the formula below would count the base as evidence against
        // itself. Equal zeros leave gl unchanged up to rounding, because the two allele weights
        // sum to 1.
        if (qual == 0) {
            l[t] = 0.0;  // the true-base distribution sums to 1
            continue;
        }
        double sum = 0.0;
        for (int b = 0; b < 4; ++b) {
            const double pTrue = b == t ? 1.0 - eps : eps / 3.0;
            const double pSeen = base == b ? 1.0 - e : eOther;
            sum += pTrue * pSeen;
        }
        l[t] = std::log10(sum);
    }
    for (int g = 0; g < kGenotypes; ++g) {
        const int g1 = onco::baseIndex[uint8_t(genotypeBases[g][0])];
        const int g2 = onco::baseIndex[uint8_t(genotypeBases[g][1])];
        gl[g] += std::log10(std::pow(10.0, l[g1] + w1[ref][g]) + std::pow(10.0, l[g2] + w2[ref][g]));
    }
}

void VarAlleleDiploidModelWithCache::fillLikelihoodCache(double x, double eps) {
    // addObservation adds to its output, so every entry must start at 0. Lookups are not
    // range-checked: a base index of 4 would land in the next reference's block, so ref and base
    // must be 0..3 and qual 0..256.
    table_.assign(4 * 4 * kQualCount * kGenotypes, 0.0);
    const VarAlleleDiploidModel model(x, eps);
    for (int r = 0; r < 4; ++r)
        for (int b = 0; b < 4; ++b)
            for (int q = 0; q < kQualCount; ++q)
                model.addObservation(r, b, q, &table_[((r * 4 + b) * kQualCount + q) * kGenotypes]);
}

MinAltReads minAltReadsForLod(int n, double e, double f0, double t) {
    auto pRef = [e](double f) { return e * f + (1.0 - e) * (1.0 - f); };
    auto pAlt = [e](double f) { return (1.0 - e) * f + e * (1.0 - f); };
    auto lod = [&](int i) {
        const double m = static_cast<double>(i) / n;
        // The null fraction is capped at the observed one, so counts at or below f0 give LOD 0
        // rather than evidence for an alternative. For n = 0, m is NaN, the threshold comparison
        // fails and the result is k = -1.
        const double fn = f0 < m ? f0 : m;
        return (n - i) * std::log10(pRef(m)) + i * std::log10(pAlt(m)) -
               ((n - i) * std::log10(pRef(fn)) + i * std::log10(pAlt(fn)));
    };
    double prev = 0.0;  // LOD(-1) is taken as 0
    for (int i = 0; i <= n; ++i) {
        const double cur = lod(i);
        // Example with n = 10, e = 0.001, f0 = 0, t = 6.3: LOD(2) is about 3.83 and LOD(3) about
        // 6.35, so k = 3 and w is about 0.02. The closer LOD(k - 1) comes to t, the closer w is to
        // 1.
        if (cur >= t) return {i, 1.0 - (t - prev) / (cur - prev)};
        prev = cur;
    }
    return {-1, 0.0};
}

double binomialTerm(int n, int k, double p) { return std::pow(10.0, log10BinomialTerm(n, k, std::log10(p))); }

namespace {

// binomialTerm with log10(p) computed by the caller, once for a whole sum.
double binomialTermOfLog(int n, int k, double log10p) { return std::pow(10.0, log10BinomialTerm(n, k, log10p)); }

// Probability of at least k successes, plus the share w of the probability of exactly k - 1.
double tailPower(int n, MinAltReads kw, double p) {
    // An unreachable threshold means no power, which also covers depth 0.
    if (kw.k < 0) return 0.0;
    const double log10p = std::log10(p);
    double sum = 0.0;
    for (int j = kw.k; j <= n; ++j) sum += binomialTermOfLog(n, j, log10p);
    if (kw.k > 0) sum += binomialTermOfLog(n, kw.k - 1, log10p) * kw.w;
    return sum;
}

}  // namespace

TumorPowerCalculator::TumorPowerCalculator(int depths, double e, double f0, double t, double f)
    : e_(e), f0_(f0), t_(t), f_(f) {
    build(depths);
}

void TumorPowerCalculator::build(int depths) {
    size(depths);
    fillEvery(0, 1);
}

void TumorPowerCalculator::fillEvery(int first, int stride) {
    for (size_t n = first; n < table_.size(); n += stride) table_[n] = compute(int(n));
}

double TumorPowerCalculator::compute(int n) const {
    // Chance that a read shows the alternative, including errors in both directions: e = 0.001 and
    // f = 0.3 give 0.2997 + 0.0007 = 0.3004.
    const double p = (1.0 - e_) * f_ + (1.0 - f_) * e_;
    return tailPower(n, minAltReadsForLod(n, e_, f0_, t_), p);
}

// Depths outside the table are computed on the spot with the same result. A sized but unfilled
// entry reads as 0, so filling must finish before the first call.
double TumorPowerCalculator::power(int n) const {
    return n >= 0 && n < static_cast<int>(table_.size()) ? table_[n] : compute(n);
}

StrandPowerCalculator::StrandPowerCalculator(int depths, double e, double f0, double t) : e_(e), f0_(f0), t_(t) {
    build(depths);
}

void StrandPowerCalculator::build(int depths) {
    size(depths);
    fillEvery(0, 1);
}

void StrandPowerCalculator::fillEvery(int first, int stride) {
    // Only k and w are stored, because the fraction x arrives with each call to power, which sums
    // the tail itself.
    for (size_t n = first; n < table_.size(); n += stride) table_[n] = minAltReadsForLod(int(n), e_, f0_, t_);
}

double StrandPowerCalculator::power(int n, double x) const {
    const MinAltReads kw =
        n >= 0 && n < static_cast<int>(table_.size()) ? table_[n] : minAltReadsForLod(n, e_, f0_, t_);
    return tailPower(n, kw, (1.0 - e_) * x + (1.0 - x) * e_);
}

double normalPower(int n, double e, double t) {
    // LOD of i reads showing the reference against a heterozygous genotype.
    const double log10e = std::log10(e), log10Right = std::log10(1.0 - e), log10Half = std::log10(0.5);
    // The LOD rises with i. With e = 0.001 and t = 2.2, seven reads all showing the reference
    // reach about 2.10, so depth 7 has power 0; eight reach about 2.40, so s = 8 at depth 8.
    auto lod = [&](int i) { return i * log10Right + (n - i) * log10e - n * log10Half; };
    int s = -1;
    for (int i = 0; i <= n; ++i)
        if (lod(i) >= t) {
            s = i;
            break;
        }
    if (s < 0) return 0.0;
    double sum = 0.0;
    // The binomial counts errors, so j reference reads are n - j successes of probability e.
    for (int j = s; j <= n; ++j) sum += binomialTermOfLog(n, n - j, log10e);
    if (s >= 1) {
        const double prev = lod(s - 1), cur = lod(s);
        sum += binomialTermOfLog(n, n - s + 1, log10e) * (1.0 - (t - prev) / (cur - prev));
    }
    return sum;
}

NormalPowerTable::NormalPowerTable(int depths, double e, double t) : e_(e), t_(t) {
    build(depths);
}

void NormalPowerTable::build(int depths) {
    size(depths);
    fillEvery(0, 1);
}

void NormalPowerTable::fillEvery(int first, int stride) {
    for (size_t n = first; n < table_.size(); n += stride) table_[n] = normalPower(int(n), e_, t_);
}

Models::Models(const ModelSettings& s, thread_coop* pool)
    : tables((
          [&] {
              QualTables t;
              t.fill(s.minBaseQual);
              return t;
          }())),
      tumorPower(0, powerErrorRate, s.somaticFraction, s.minTumorLod, s.powerAlleleFrac),
      strandPower(0, powerErrorRate, 0.0, s.minStrandBiasLod),
      normalPower(0, powerErrorRate, s.minNormalLod),
      dbsnpNormalPower(0, powerErrorRate, s.minDbsnpNormalLod),
      hetCache(0.5, 0.0),
      contaminationCache(s.somaticFraction, 0.0) {
    // The four power tables take most of the construction time, and an entry costs more the
    // deeper it is (sums over n reads). Every depth is independent, so the tables are sized
    // once and filled in kPowerShares interleaved shares, share k taking depths k, k + K, ...
    // of all four: equal shares. With a pool they are queued as its tasks, which the run's
    // threads take as they start (awaitPowerTables), however many -t gave it.
    static_assert(powerCacheDepth + 2 <= kLog10TableStartSize, "the log10 tables hold every depth of the power tables");
    // Sizing must precede the first submit: a later resize could move the storage while a share is
    // writing to it.
    tumorPower.size(powerCacheDepth);
    strandPower.size(powerCacheDepth);
    normalPower.size(powerCacheDepth);
    dbsnpNormalPower.size(powerCacheDepth);
    for (int k = 0; k < kPowerShares; ++k) {
        // The task keeps a pointer to this object, hence the deleted copies and the wait in the
        // destructor.
        if (pool) fills_.push_back(pool->submit([this, k] { fillPowerShare(k); }).share());
        else fillPowerShare(k);
    }
    pool_ = pool;
}

void Models::fillPowerShare(int k) {
    // Share 3, for example, fills depths 3, 11, 19, ... 1019; no two shares write the same entry.
    tumorPower.fillEvery(k, kPowerShares);
    strandPower.fillEvery(k, kPowerShares);
    normalPower.fillEvery(k, kPowerShares);
    dbsnpNormalPower.fillEvery(k, kPowerShares);
}

Models::~Models() {
    try {
        // Queued shares write into members that are destroyed once this body ends, and an
        // exception leaving a destructor would terminate the program.
        awaitPowerTables();
    } catch (...) {
        // a failed share failed its reader already
    }
}

void Models::awaitPowerTables() const {
    // Without a pool there are no futures, so this returns before pool_, then null, is used.
    if (fills_.empty()) return;
    std::vector<std::shared_future<void>> fills = fills_;  // each waiting thread through its own copies
    pool_->waitAll(fills.begin(), fills.end());
    for (auto& f : fills) f.get();  // a share that failed fails its caller
}

}  // namespace tnsnv

}  // namespace korva::onco
