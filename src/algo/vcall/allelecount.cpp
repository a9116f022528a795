// Exact allele-count models: dynamic programmes over samples of the likelihood of every alternate count, with priors.
#include "algo/vcall/allelecount.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "algo/common/log10math.h"
#include "algo/common/vcheck.h"

namespace korva::vcall {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kUninformativeSum = -0.1;  // samples whose likelihoods sum to this or more are left out
constexpr double kStopBelowBest = 6.0;      // the AC scan stops this far below the best likelihood
constexpr double kAbsent = -1000000.0;

// Binomial coefficient in 64 bits; each step's division is exact. Saturates far above any int.
int64_t binomial(int64_t n, int64_t k) {
    if (k < 0 || n < k) return 0;
    k = std::min(k, n - k);
    int64_t r = 1;
    for (int64_t i = 1; i <= k; ++i) {
        if (r > (INT64_MAX / 4) / (n - k + i)) return INT64_MAX / 4;
        r = r * (n - k + i) / i;
    }
    return r;
}

bool informative(const std::vector<double>& gl) {
    if (gl.empty()) return false;
    double sum = 0;
    for (double x : gl) sum += x;
    return sum < kUninformativeSum;
}

// The six values and the two list entries of one biallelic pass, from L(0..last AC computed).
void finishResult(const std::vector<double>& lik, int mle, int map, const std::vector<double>& priors,
                  AlleleCountResult& r) {
    r.log10LikelihoodAC0 = lik[0];
    r.log10LikelihoodACgt0 = lik.size() > 1 ? log10SumLog10(lik, 1) : kAbsent;
    r.log10PriorAC0 = priors[0];
    r.log10PriorACgt0 = log10SumLog10(priors, 1);
    double like[2] = {r.log10LikelihoodAC0, r.log10LikelihoodACgt0};
    double post[2] = {like[0] + r.log10PriorAC0, like[1] + r.log10PriorACgt0};
    normalizeFromLog10(like, like + 2, true);
    normalizeFromLog10(post, post + 2, true);
    r.log10LikelihoodAC0 = like[0];
    r.log10LikelihoodACgt0 = like[1];
    r.log10PosteriorAC0 = post[0];
    r.log10PosteriorACgt0 = post[1];
    r.mleCounts.push_back(mle);
    r.alleleLog10PofZero.push_back(map == 0 ? 0.0 : kAbsent);
}

// Tracks the maximum-likelihood and maximum-a-posteriori counts; true when the scan should stop.
struct AcScan {
    double best = kNegInf;
    double bestPost = kNegInf;
    int mle = 0;
    int map = 0;
    bool step(int ac, double l, const std::vector<double>& priors) {
        if (l > best) {
            best = l;
            mle = ac;
        }
        double post = l + priors[ac];
        if (post > bestPost) {
            bestPost = post;
            map = ac;
        }
        return l < best - kStopBelowBest;
    }
};

// x -> -0.1 * round(-10 * (x - max)): the best entry becomes 0, the others are kept to a tenth.
void roundToMax(std::vector<double>& v) {
    if (v.empty()) return;
    double m = *std::max_element(v.begin(), v.end());
    for (double& x : v) x = -0.1 * std::round(-10.0 * (x - m));
}

// Per-allele priors of being present from the sort order, and each allele's log10 posterior of absence.
void allelePofZero(int alts, const std::vector<double>& l0, const std::vector<double>& l1, const std::vector<double>& key,
                   std::vector<int>& order, const std::vector<double>& priors, AlleleCountResult& result) {
    order.resize(alts);
    std::iota(order.begin(), order.end(), 0);
    // Equal keys keep allele order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key[a] < key[b]; });
    double p = std::pow(10.0, log10SumLog10(priors, 1));
    result.alleleLog10PofZero.assign(alts, 0.0);
    double present = 1.0;
    for (int i = 0; i < alts; ++i) {
        int a = order[i];
        present *= p;
        double pair[2] = {std::log10(1.0 - present) + l0[a], std::log10(present) + l1[a]};
        normalizeFromLog10(pair, pair + 2, true);
        result.alleleLog10PofZero[a] = pair[0];
    }
}

void copySiteValues(const AlleleCountResult& from, AlleleCountResult& to) {
    to.log10LikelihoodAC0 = from.log10LikelihoodAC0;
    to.log10LikelihoodACgt0 = from.log10LikelihoodACgt0;
    to.log10PriorAC0 = from.log10PriorAC0;
    to.log10PriorACgt0 = from.log10PriorACgt0;
    to.log10PosteriorAC0 = from.log10PosteriorAC0;
    to.log10PosteriorACgt0 = from.log10PosteriorACgt0;
}

// perAllele sized [alts + 1][samples]; entry alts is the site's non-reference-copy vector.
void sizeWork(std::vector<std::vector<GenotypeLikelihoods>>& work, int alts, size_t samples) {
    if (work.size() < static_cast<size_t>(alts + 1)) work.resize(alts + 1);
    for (int a = 0; a <= alts; ++a) work[a].resize(samples);
}

}  // namespace

const std::vector<double>& AlleleCountPriors::get(int numChr, bool snp) {
    VCALL_CHECK(numChr >= 0);
    auto& cache = snp ? snp_ : other_;
    auto it = cache.find(numChr);
    if (it != cache.end()) return it->second;
    const double theta = snp ? 0.001 : 1.25e-4;
    std::vector<double> priors(numChr + 1, 0.0);
    double sum = 0;
    for (int i = 1; i <= numChr; ++i) {
        priors[i] = std::log10(theta / i);
        sum += theta / i;
    }
    if (sum > 1.0) {
        std::fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", theta / sum);
        throw std::runtime_error("Invalid sum of priors");
    }
    if (numChr > 0) priors[0] = std::log10(1.0 - sum);
    return cache.emplace(numChr, std::move(priors)).first->second;
}

int genotypeCount(int alleles, int ploidy) {
    if (alleles <= 0 || ploidy < 0) return 0;
    int64_t n = binomial(alleles + ploidy - 1, ploidy);
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

void GenotypeIndex::reset(int alts, int p) {
    ploidy = p;
    counts.assign(alts + 1, 0);
    counts[0] = p;
    index = p > 0 ? 0 : -1;
}

bool GenotypeIndex::next() {
    if (index < 0) return false;
    const int n = static_cast<int>(counts.size());
    if (n >= 2 && counts[0] > 0) {
        --counts[0];
        ++counts[1];
        ++index;
        return true;
    }
    for (int j = 1; j + 1 < n; ++j) {
        if (counts[j] > 0) {
            counts[0] = counts[j] - 1;
            counts[j] = 0;
            ++counts[j + 1];
            ++index;
            return true;
        }
    }
    index = -1;
    return false;
}

void GenotypeIndex::set(int allele, int c) {
    VCALL_CHECK(c >= 0);
    counts[allele] = c;
}

int GenotypeIndex::recalc() {
    int64_t sum = 0;
    int m = 1;
    for (size_t a = 0; a < counts.size(); ++a) {
        for (int c = 0; c < counts[a]; ++c, ++m) {
            sum += binomial(static_cast<int64_t>(a) + m - 1, m);
            if (sum > INT_MAX) sum = -1;
            if (sum < 0) break;
        }
        if (sum < 0) break;
    }
    index = static_cast<int>(sum);
    VCALL_CHECK(index >= 0);
    return index;
}

// L_s(AC) = log10 sum over g of 10^[L_{s-1}(AC - g) + gl_s[g] + log10C(AC, g) + log10C(n_s - AC, p_s - g)]
//           - log10C(n_s, p_s),
// the chance that sample s holds g of the AC alternate chromosomes among the n_s so far, times its
// likelihood of g copies. Example, two diploid samples and AC = 1, in linear terms: after sample 1,
// L_1(1) = gl1[1]; sample 2 adds g = 0 (weight C(1,0) C(3,2) = 3) and g = 1 (weight C(1,1) C(3,1) = 3)
// over C(4,2) = 6, so L(1) = (gl1[1] gl2[0] + gl1[0] gl2[1]) / 2: the one copy sits in either sample
// with chance 1/2.
void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                               const std::vector<double>& log10Priors, AlleleCountResult& result) {
    VCALL_CHECK(alts == 1);
    result.mleCounts.clear();
    result.alleleLog10PofZero.clear();

    samples_.clear();
    chrSoFar_.assign(1, 0);
    int numChr = 0;
    int maxPloidy = 0;
    for (size_t i = 0; i < gls.size(); ++i) {
        const GenotypeLikelihoods& g = gls[i];
        if (!informative(g.gl)) continue;
        const int ploidy = g.ploidy;
        const std::vector<double>& gl = g.gl;
        VCALL_CHECK((int)gl.size() == ploidy + 1);
        samples_.push_back(static_cast<int>(i));
        numChr += ploidy;
        chrSoFar_.push_back(numChr);
        maxPloidy = std::max(maxPloidy, ploidy);
    }
    VCALL_CHECK((int)log10Priors.size() >= numChr + 1);

    const int nSamples = static_cast<int>(samples_.size());
    const int width = nSamples + 1;
    const int nRows = maxPloidy + 1;
    rows_.assign(static_cast<size_t>(nRows) * width, kNegInf);
    lik_.clear();
    AcScan scan;
    for (int ac = 0; ac <= numChr; ++ac) {
        double* row = &rows_[static_cast<size_t>(ac % nRows) * width];
        row[0] = ac == 0 ? 0.0 : kNegInf;
        for (int s = 1; s <= nSamples; ++s) {
            const GenotypeLikelihoods& g = gls[samples_[s - 1]];
            const int ps = g.ploidy;
            const int ns = chrSoFar_[s];
            const int gmin = std::max(0, ac - chrSoFar_[s - 1]);
            const int gmax = std::min(ps, ac);
            double acc = kNegInf;
            for (int k = gmin; k <= gmax; ++k) {
                double prev = rows_[static_cast<size_t>((ac - k) % nRows) * width + (s - 1)];
                double term = prev + g.gl[k] + log10Choose(ac, k) + log10Choose(ns - ac, ps - k);
                acc = jacobianLog10Sum(acc, term);
            }
            row[s] = acc - log10Choose(ns, ps);
        }
        const double l = row[nSamples];
        lik_.push_back(l);
        if (scan.step(ac, l, log10Priors)) break;
    }
    finishResult(lik_, scan.mle, scan.map, log10Priors, result);
}

// Diploid form: with n = 2s chromosomes after sample s,
//   hom-ref  (n - AC)(n - AC - 1) L_{s-1}(AC)     gl[0]
//   het      2 AC (n - AC)        L_{s-1}(AC - 1) gl[1]
//   hom-alt  AC (AC - 1)          L_{s-1}(AC - 2) gl[2]
// summed and divided by n(n - 1).
void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                      const std::vector<double>& log10Priors, AlleleCountResult& result) {
    VCALL_CHECK(alts == 1);
    result.mleCounts.clear();
    result.alleleLog10PofZero.clear();

    samples_.clear();
    for (size_t i = 0; i < gls.size(); ++i) {
        if (!informative(gls[i].gl)) continue;
        VCALL_CHECK(gls[i].gl.size() == 3);
        samples_.push_back(static_cast<int>(i));
    }
    const int nSamples = static_cast<int>(samples_.size());
    const int numChr = 2 * nSamples;
    VCALL_CHECK((int)log10Priors.size() >= numChr + 1);

    const int width = nSamples + 1;
    rows_.assign(3 * static_cast<size_t>(width), kNegInf);
    lik_.clear();
    const double log2 = cachedLog10(2);
    AcScan scan;
    for (int ac = 0; ac <= numChr; ++ac) {
        double* row = &rows_[static_cast<size_t>(ac % 3) * width];
        const double* row1 = &rows_[static_cast<size_t>((ac + 2) % 3) * width];  // AC - 1
        const double* row2 = &rows_[static_cast<size_t>((ac + 1) % 3) * width];  // AC - 2
        row[0] = ac == 0 ? 0.0 : kNegInf;
        const double logAc = cachedLog10(ac);
        const double logAc1 = cachedLog10(ac - 1);
        for (int s = 1; s <= nSamples; ++s) {
            const double* gl = gls[samples_[s - 1]].gl.data();
            const int n = 2 * s;
            double acc = kNegInf;
            if (ac <= n - 2)
                acc = jacobianLog10Sum(acc, cachedLog10(n - ac) + cachedLog10(n - ac - 1) + row[s - 1] + gl[0]);
            if (ac >= 1 && ac <= n - 1)
                acc = jacobianLog10Sum(acc, log2 + logAc + cachedLog10(n - ac) + row1[s - 1] + gl[1]);
            if (ac >= 2) acc = jacobianLog10Sum(acc, logAc + logAc1 + row2[s - 1] + gl[2]);
            row[s] = acc - (cachedLog10(n) + cachedLog10(n - 1));
        }
        const double l = row[nSamples];
        lik_.push_back(l);
        if (scan.step(ac, l, log10Priors)) break;
    }
    finishResult(lik_, scan.mle, scan.map, log10Priors, result);
}

void MultiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                  const std::vector<double>& log10Priors, AlleleCountResult& result) {
    if (alts < 2) {
        bi_.compute(alts, gls, log10Priors, result);
        return;
    }
    result.mleCounts.clear();
    result.alleleLog10PofZero.clear();
    const size_t nSamples = gls.size();
    sizeWork(perAllele_, alts, nSamples);

    // One pass over each sample's genotypes fills, per alternate allele a, the vector by copies of a
    // (work[a - 1]) and the vector by non-reference copies (work[alts]).
    for (size_t i = 0; i < nSamples; ++i) {
        const GenotypeLikelihoods& g = gls[i];
        const int ploidy = g.ploidy;
        for (int a = 0; a <= alts; ++a) {
            GenotypeLikelihoods& w = perAllele_[a][i];
            w.ploidy = ploidy;
            w.gl.clear();
        }
        if (g.gl.empty()) continue;
        const bool info = informative(g.gl);
        for (int a = 0; a <= alts; ++a) perAllele_[a][i].gl.assign(ploidy + 1, info ? kNegInf : 0.0);
        if (!info) continue;
        VCALL_CHECK((int)g.gl.size() == genotypeCount(alts + 1, ploidy));
        GenotypeIndex& gi = genotype_;
        gi.reset(alts, ploidy);
        for (double x : g.gl) {
            for (int a = 1; a <= alts; ++a) {
                double& e = perAllele_[a - 1][i].gl[gi.counts[a]];
                e = jacobianLog10Sum(e, x);
            }
            double& e = perAllele_[alts][i].gl[ploidy - gi.counts[0]];
            e = jacobianLog10Sum(e, x);
            gi.next();
        }
        for (int a = 0; a <= alts; ++a) roundToMax(perAllele_[a][i].gl);
    }

    l0_.assign(alts, 0.0);
    l1_.assign(alts, 0.0);
    key_.assign(alts, 0.0);
    for (int a = 0; a < alts; ++a) {
        bi_.compute(1, perAllele_[a], log10Priors, part_);
        result.mleCounts.push_back(part_.mleCounts[0]);
        l0_[a] = part_.log10LikelihoodAC0;
        l1_[a] = part_.log10LikelihoodACgt0;
        key_[a] = -part_.log10PosteriorACgt0;
    }
    allelePofZero(alts, l0_, l1_, key_, order_, log10Priors, result);
    bi_.compute(1, perAllele_[alts], log10Priors, part_);
    copySiteValues(part_, result);
}

void MultiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                         const std::vector<double>& log10Priors, AlleleCountResult& result) {
    if (alts < 2) {
        bi_.compute(alts, gls, log10Priors, result);
        return;
    }
    result.mleCounts.clear();
    result.alleleLog10PofZero.clear();
    const size_t nSamples = gls.size();
    const int nAlleles = alts + 1;
    sizeWork(perAllele_, alts, nSamples);

    // Diploid genotype (i <= j) sits at j(j + 1)/2 + i. Allele a (1..alts): entry 0 sums the genotypes
    // without a, entry 1 those with one copy, entry 2 is a/a. Site vector (slot alts): 0/0, the 0/j
    // genotypes, and every genotype without a reference copy.
    auto groupSum = [&](const double* gl, auto&& pick) {
        group_.clear();
        for (int j = 0; j < nAlleles; ++j)
            for (int i = 0; i <= j; ++i)
                if (pick(i, j)) group_.push_back(gl[j * (j + 1) / 2 + i]);
        return log10SumLog10(group_, 0);
    };
    for (size_t s = 0; s < nSamples; ++s) {
        const GenotypeLikelihoods& g = gls[s];
        for (int a = 0; a <= alts; ++a) {
            GenotypeLikelihoods& w = perAllele_[a][s];
            w.ploidy = 2;
            w.gl.clear();
        }
        if (g.gl.empty()) continue;
        const bool info = informative(g.gl);
        if (!info) {
            for (int a = 0; a <= alts; ++a) perAllele_[a][s].gl.assign(3, 0.0);
            continue;
        }
        VCALL_CHECK((int)g.gl.size() == nAlleles * (nAlleles + 1) / 2);
        const double* gl = g.gl.data();
        for (int a = 1; a <= alts; ++a) {
            std::vector<double>& v = perAllele_[a - 1][s].gl;
            v.resize(3);
            v[0] = groupSum(gl, [a](int i, int j) { return i != a && j != a; });
            v[1] = groupSum(gl, [a](int i, int j) { return (i == a) != (j == a); });
            v[2] = gl[a * (a + 1) / 2 + a];
            roundToMax(v);
        }
        std::vector<double>& v = perAllele_[alts][s].gl;
        v.resize(3);
        v[0] = gl[0];
        v[1] = groupSum(gl, [](int i, int j) { return i == 0 && j > 0; });
        v[2] = groupSum(gl, [](int i, int) { return i > 0; });
        roundToMax(v);
    }

    l0_.assign(alts, 0.0);
    l1_.assign(alts, 0.0);
    key_.assign(alts, 0.0);
    for (int a = 0; a < alts; ++a) {
        bi_.compute(1, perAllele_[a], log10Priors, part_);
        result.mleCounts.push_back(part_.mleCounts[0]);
        l0_[a] = part_.log10LikelihoodAC0;
        l1_[a] = part_.log10LikelihoodACgt0;
        key_[a] = -part_.log10PosteriorACgt0;
    }
    allelePofZero(alts, l0_, l1_, key_, order_, log10Priors, result);
    bi_.compute(1, perAllele_[alts], log10Priors, part_);
    copySiteValues(part_, result);
}

}  // namespace korva::vcall
