// Tests of the allele-count models against an exhaustive enumeration of genotype combinations, their priors, and the VCF genotype order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "algo/common/log10math.h"
#include "algo/vcall/allelecount.h"

namespace korva::vcall {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The models add with jacobianLog10Sum, whose table step of 1e-4 in the difference costs up to
// 2.5e-5 per addition; a few samples of ploidy 3 chain a dozen of them.
constexpr double kTol = 5e-4;

// Multiplying before dividing keeps each intermediate value whole: for C(4, 2), r goes 1, 3, then
// 3 * 4 / 2 = 6. A k outside 0..n gives 0.
double choose(int n, int k) {
    if (k < 0 || k > n) return 0;
    double r = 1;
    for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return r;
}

// The sum of the log10 likelihoods decides. Flat vectors sum to 0 and {-0.05, 0, -0.03} to -0.08,
// so both are ignored, as is an empty vector. The oracle has to use the models' threshold, or the
// two would count different chromosomes.
bool informative(const std::vector<double>& gl) {
    return !gl.empty() && std::accumulate(gl.begin(), gl.end(), 0.0) < -0.1;
}

struct Expected {
    // Log10 values for AC 0 and for AC above 0 taken together. The likelihood pair and the
    // posterior pair are each scaled to sum to 1 in linear space, while the priors are left as
    // given.
    double l0, l1, post0, post1, prior0, prior1;
    int mle;
    int map;
    std::vector<double> L;     // L(AC) for every AC the scan reached
    std::vector<double> post;  // L(AC) + prior(AC)
};

// Counts whose likelihood (or posterior) ties the best within the models' rounding.
bool nearBest(const std::vector<double>& v, int ac) {
    // A model may report a count beyond the point where the oracle's scan stopped. That is a
    // mismatch, not an index to read.
    if (ac < 0 || ac >= int(v.size())) return false;
    return v[ac] >= *std::max_element(v.begin(), v.end()) - kTol;
}

// Exhaustive biallelic model: every combination of alternate copies per informative sample, the
// chance of that arrangement of AC copies among all chromosomes being prod C(p_s, g_s) / C(N, AC).
Expected oracleBi(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& priors) {
    // Pointers into gls, limited to informative samples. The priors may be longer than numChr + 1,
    // because their length also covers samples with flat data.
    std::vector<const GenotypeLikelihoods*> s;
    int numChr = 0;
    for (const auto& g : gls)
        if (informative(g.gl)) {
            s.push_back(&g);
            numChr += g.ploidy;
        }
    // Linear probability mass per AC. With no informative sample the loop below runs once with
    // weight 1, so L(0) becomes 0.
    std::vector<double> sum(numChr + 1, 0.0);
    std::vector<int> g(s.size(), 0);
    while (true) {
        int ac = 0;
        double w = 1;
        for (size_t i = 0; i < s.size(); ++i) {
            ac += g[i];
            // With one alternate, the index into gl is the number of alternate copies. The
            // binomial factor counts the ways to place those copies on the sample's chromosomes.
            w *= std::pow(10.0, s[i]->gl[g[i]]) * choose(s[i]->ploidy, g[i]);
        }
        sum[ac] += w;
        // Steps g like an odometer, resetting a full digit and carrying on to the next. For
        // ploidies 2 and 1 it visits (0,0), (1,0), (2,0), (0,1), (1,1), (2,1), and the carry past
        // the last digit ends the enumeration.
        size_t i = 0;
        while (i < s.size() && ++g[i] > s[i]->ploidy) g[i++] = 0;
        if (i == s.size()) break;
    }
    std::vector<double> L;
    Expected e{};
    double best = -kInf, bestPost = -kInf;
    for (int ac = 0; ac <= numChr; ++ac) {
        // Dividing by C(N, AC) undoes the count of arrangements: for a single diploid het the
        // weight 2 from above meets C(2, 1) = 2, leaving the sample's own likelihood.
        double l = std::log10(sum[ac]) - std::log10(choose(numChr, ac));
        L.push_back(l);
        e.post.push_back(l + priors[ac]);
        // The comparison is strict, so the lower count wins an exact tie.
        if (l > best) best = l, e.mle = ac;
        if (l + priors[ac] > bestPost) bestPost = l + priors[ac], e.map = ac;
        // The scan stops once L is more than 6 below the best, after that count has been stored.
        // The last value therefore still enters l1, while the counts after it do not.
        if (l < best - 6.0) break;
    }
    e.L = L;
    e.l0 = L[0];
    // The list has a single entry just when no chromosome is informative. The fixed floor then
    // stands for an impossible AC above 0.
    e.l1 = L.size() > 1 ? log10SumLog10(L, 1) : -1000000.0;
    e.prior0 = priors[0];
    e.prior1 = log10SumLog10(priors, 1);
    e.post0 = e.l0 + e.prior0;
    // The summed likelihood is combined with the summed prior here, whereas the MAP count above
    // weighs each AC with its own prior. The two need not favour the same side.
    e.post1 = e.l1 + e.prior1;
    double n = log10SumLog10(std::vector<double>{e.l0, e.l1});
    e.l0 -= n, e.l1 -= n;
    n = log10SumLog10(std::vector<double>{e.post0, e.post1});
    e.post0 -= n, e.post1 -= n;
    return e;
}

// Equal infinities (no chromosome with data: no prior for AC > 0) count as equal.
void expectNear(double got, double want, double tol, const std::string& what) {
    // The difference of two equal infinities is NaN, which EXPECT_NEAR would reject.
    if (std::isinf(want))
        EXPECT_EQ(got, want) << what;
    else
        EXPECT_NEAR(got, want, tol) << what;
}

// The MLE is left out because ties make it ambiguous; the callers check it through nearBest. The
// priors get a much tighter tolerance than kTol, which allows for the models' table-based
// additions.
void expectResult(const AlleleCountResult& r, const Expected& e, const std::string& what) {
    expectNear(r.log10LikelihoodAC0, e.l0, kTol, what);
    expectNear(r.log10LikelihoodACgt0, e.l1, kTol, what);
    expectNear(r.log10PosteriorAC0, e.post0, kTol, what);
    expectNear(r.log10PosteriorACgt0, e.post1, kTol, what);
    EXPECT_DOUBLE_EQ(r.log10PriorAC0, e.prior0) << what;
    expectNear(r.log10PriorACgt0, e.prior1, 1e-12, what);
}

// Per-sample vector by a genotype property (copies of one allele, or non-reference copies), summed
// exactly and rounded to tenths below the best entry, as the multi-allelic models do.
std::vector<GenotypeLikelihoods> collapse(const std::vector<GenotypeLikelihoods>& gls, int alts, int allele) {
    std::vector<GenotypeLikelihoods> out(gls.size());
    for (size_t i = 0; i < gls.size(); ++i) {
        const auto& g = gls[i];
        out[i].ploidy = g.ploidy;
        if (g.gl.empty()) continue;
        if (!informative(g.gl)) {
            // Flat input must stay flat. Summing it would make up evidence: a flat diploid with
            // two alternates has 3, 2 and 1 genotypes with 0, 1 and 2 copies of an allele, which
            // would turn into 0, -0.2 and -0.5 and pass as informative.
            out[i].gl.assign(g.ploidy + 1, 0.0);
            continue;
        }
        std::vector<double> lin(g.ploidy + 1, 0.0);
        // Moves in step with g.gl, so gi.counts describes the genotype of the likelihood being
        // read. This depends on gl being in the VCF genotype order.
        GenotypeIndex gi(alts, g.ploidy);
        for (double x : g.gl) {
            // Allele 0 selects the site-level view, in which the copies of every alternate are
            // added together.
            int k = allele > 0 ? gi.counts[allele] : g.ploidy - gi.counts[0];
            lin[k] += std::pow(10.0, x);
            gi.next();
        }
        double m = -kInf;
        // Converts the entries to log10 in place and finds the best in the same pass. The next
        // loop needs both.
        for (double& x : lin) m = std::max(m, x = std::log10(x));
        for (double x : lin) out[i].gl.push_back(-0.1 * std::round(-10.0 * (x - m)));
    }
    return out;
}

struct MultiExpected {
    // The site-level result, from non-reference copies. The lists below have one entry per
    // alternate allele, with allele 1 at index 0.
    Expected site;
    std::vector<Expected> perAllele;
    std::vector<int> mle;
    std::vector<double> pofZero;
};

MultiExpected oracleMulti(const std::vector<GenotypeLikelihoods>& gls, int alts, const std::vector<double>& priors) {
    MultiExpected m;
    std::vector<double> l0, l1, key;
    for (int a = 1; a <= alts; ++a) {
        Expected e = oracleBi(collapse(gls, alts, a), priors);
        m.mle.push_back(e.mle);
        m.perAllele.push_back(e);
        l0.push_back(e.l0);
        l1.push_back(e.l1);
        // Negated so that an ascending sort puts the allele most likely to be present first.
        key.push_back(-e.post1);
    }
    std::vector<int> order(alts);
    std::iota(order.begin(), order.end(), 0);
    // The sort must be stable: alleles with equal keys keep their order, and the rank sets the
    // prior used below.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key[a] < key[b]; });
    double p = std::pow(10.0, log10SumLog10(priors, 1));
    m.pofZero.assign(alts, 0);
    for (int i = 0; i < alts; ++i) {
        int a = order[i];
        // The prior of presence shrinks with rank. For one diploid with p = 0.0015, the best
        // allele gets 0.0015 and the next 0.0015 squared, 2.25e-6.
        double present = std::pow(p, i + 1);
        double absent = (1 - present) * std::pow(10.0, l0[a]);
        double pres = present * std::pow(10.0, l1[a]);
        // Absence and presence are the two cases for this allele, so dividing by their sum gives
        // the probability that its count is zero.
        m.pofZero[a] = std::log10(absent / (absent + pres));
    }
    m.site = oracleBi(collapse(gls, alts, 0), priors);
    return m;
}

// Accepts any count that ties the best within kTol, because rounding may settle a near-tie
// differently. The sizes are asserted first since they bound the indexing; a failure there leaves
// this helper, not the calling test.
void expectMle(const AlleleCountResult& r, const MultiExpected& m, const std::string& what) {
    ASSERT_EQ(r.mleCounts.size(), m.mle.size()) << what;
    for (size_t a = 0; a < m.mle.size(); ++a) EXPECT_TRUE(nearBest(m.perAllele[a].L, r.mleCounts[a])) << what << " allele " << a;
}

// Random site: likelihoods in tenths with the best genotype at 0, some samples without data or
// without information.
std::vector<GenotypeLikelihoods> randomSite(std::mt19937& rng, int nSamples, int alts, int maxPloidy, int* totalPloidy) {
    std::vector<GenotypeLikelihoods> gls(nSamples);
    *totalPloidy = 0;
    for (auto& g : gls) {
        g.ploidy = std::uniform_int_distribution<int>(1, maxPloidy)(rng);
        int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        // The sample keeps its ploidy but adds nothing to the total. Flat samples below do add to
        // it, although the models ignore them.
        if (kind == 0) continue;  // no data
        *totalPloidy += g.ploidy;
        int n = genotypeCount(alts + 1, g.ploidy);
        if (kind == 1) {
            g.gl.assign(n, 0.0);  // no information
            continue;
        }
        for (int i = 0; i < n; ++i) g.gl.push_back(-0.1 * std::uniform_int_distribution<int>(0, 150)(rng));
        // Forcing one entry to 0 sets the best genotype, as in normalised likelihoods.
        g.gl[std::uniform_int_distribution<int>(0, n - 1)(rng)] = 0.0;
    }
    return gls;
}

TEST(AlleleCountModels, MatchExhaustiveEnumeration) {
    // The fixed seed makes a failing iteration repeatable. The standard does not fix the
    // distributions' output, so another standard library may produce other sites.
    std::mt19937 rng(20261212);
    AlleleCountPriors priors;
    BiAllelicACModel bi;
    MultiAllelicACModel multi;
    BiAllelicDiploidACModel biDip;
    MultiAllelicDiploidACModel multiDip;
    AlleleCountResult r;
    int checked = 0;
    for (int iter = 0; iter < 600; ++iter) {
        // The three settings cycle at different speeds and cover their 36 combinations every 36
        // iterations. Iteration 17, for example, has 2 samples, ploidy up to 2 and 2 alternates.
        const int nSamples = 1 + iter % 4;
        const int maxPloidy = 1 + (iter / 4) % 3;
        const int alts = 1 + (iter / 12) % 3;
        int total = 0;
        auto gls = randomSite(rng, nSamples, alts, maxPloidy, &total);
        const auto& pri = priors.get(total, iter % 2 == 0);
        const std::string what = "iteration " + std::to_string(iter);
        MultiExpected want = oracleMulti(gls, alts, pri);
        if (alts == 1) {
            Expected e = oracleBi(gls, pri);
            bi.compute(1, gls, pri, r);
            expectResult(r, e, what);
            ASSERT_EQ(r.mleCounts.size(), 1u);
            ASSERT_TRUE(nearBest(e.L, r.mleCounts[0])) << what;
            ASSERT_EQ(r.alleleLog10PofZero.size(), 1u);
            // MAP count 0 or not, unless 0 ties another count within the rounding.
            bool zeroBest = nearBest(e.post, 0), otherBest = false;
            for (int ac = 1; ac < int(e.post.size()); ++ac) otherBest = otherBest || nearBest(e.post, ac);
            if (zeroBest != otherBest) {
                ASSERT_EQ(r.alleleLog10PofZero[0], zeroBest ? 0.0 : -1000000.0) << what;
            }
        }
        // Also run with one alternate, where the general model has to agree with the biallelic
        // answer.
        multi.compute(alts, gls, pri, r);
        expectResult(r, want.site, what);
        expectMle(r, want, what);
        if (alts > 1) {
            ASSERT_EQ(r.alleleLog10PofZero.size(), size_t(alts)) << what;
            for (int a = 0; a < alts; ++a) expectNear(r.alleleLog10PofZero[a], want.pofZero[a], kTol, what);
        }

        // The same site with every sample diploid through the diploid forms.
        for (auto& g : gls) {
            // Both flags must be read before gl is cleared. They keep the sample's kind, so one
            // without data or with flat data stays so and the others get fresh diploid
            // likelihoods.
            bool had = !g.gl.empty();
            bool info = informative(g.gl);
            g.ploidy = 2;
            g.gl.clear();
            if (!had) continue;
            int n = genotypeCount(alts + 1, 2);
            for (int i = 0; i < n; ++i) g.gl.push_back(info ? -0.1 * std::uniform_int_distribution<int>(0, 150)(rng) : 0.0);
            if (info) g.gl[std::uniform_int_distribution<int>(0, n - 1)(rng)] = 0.0;
        }
        int dipTotal = 0;
        // Follows the rule of randomSite: a flat sample counts its two chromosomes, a sample
        // without data none.
        for (auto& g : gls) dipTotal += g.gl.empty() ? 0 : 2;
        const auto& dpri = priors.get(dipTotal, true);
        MultiExpected dwant = oracleMulti(gls, alts, dpri);
        if (alts == 1) {
            biDip.compute(1, gls, dpri, r);
            // With a single alternate, non-reference copies are the copies of that allele, so the
            // site-level expectation fits the biallelic model too.
            expectResult(r, dwant.site, what + " diploid");
            expectMle(r, dwant, what);
        }
        multiDip.compute(alts, gls, dpri, r);
        expectResult(r, dwant.site, what + " diploid");
        expectMle(r, dwant, what);
        if (alts > 1) {
            for (int a = 0; a < alts; ++a) expectNear(r.alleleLog10PofZero[a], dwant.pofZero[a], kTol, what);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 600);
}

TEST(AlleleCountModels, EarlyStopSkipsUnlikelyCounts) {
    // Eight confident hom-ref diploids: L falls by 6 or more per alternate copy, so the scan stops
    // long before AC 16.
    std::vector<GenotypeLikelihoods> gls(8);
    for (auto& g : gls) g = {0, 2, {0.0, -6.0, -12.0}};
    AlleleCountPriors priors;
    AlleleCountResult r, rd;
    BiAllelicACModel bi;
    BiAllelicDiploidACModel dip;
    bi.compute(1, gls, priors.get(16, true), r);
    dip.compute(1, gls, priors.get(16, true), rd);
    // Here L(AC) is -6 * AC. At AC 1 the 16 arrangements of weight 1e-6 are divided by C(16, 1) =
    // 16. AC 2 is at -12, beyond the cutoff of 6, so the scan ends there at the latest.
    Expected e = oracleBi(gls, priors.get(16, true));
    expectResult(r, e, "general");
    expectResult(rd, e, "diploid");
    EXPECT_EQ(r.mleCounts, std::vector<int>{0});
    EXPECT_EQ(rd.mleCounts, std::vector<int>{0});
}

TEST(AlleleCountModels, PartCases) {
    AlleleCountPriors priors;
    AlleleCountResult r;
    BiAllelicACModel bi;
    BiAllelicDiploidACModel dip;
    MultiAllelicACModel multi;

    // No informative sample: AC 0 certain by likelihood.
    std::vector<GenotypeLikelihoods> none{{0, 2, {}}, {0, 2, {0.0, 0.0, 0.0}}, {0, 2, {-0.05, 0.0, -0.03}}};
    // Both biallelic forms must handle the three kinds of uninformative sample: no vector, a flat
    // one, and one summing to -0.08.
    for (int model : {0, 1}) {
        if (model == 0)
            bi.compute(1, none, priors.get(4, true), r);
        else
            dip.compute(1, none, priors.get(4, true), r);
        EXPECT_EQ(r.log10LikelihoodAC0, 0.0);
        EXPECT_EQ(r.log10LikelihoodACgt0, -1000000.0);
        EXPECT_EQ(r.mleCounts, std::vector<int>{0});
        EXPECT_EQ(r.alleleLog10PofZero, std::vector<double>{0.0});
    }

    // One confident hom-ref: MLE 0, the allele's posterior of zero is certain.
    std::vector<GenotypeLikelihoods> homRef{{0, 2, {0.0, -5.0, -10.0}}};
    dip.compute(1, homRef, priors.get(2, true), r);
    EXPECT_EQ(r.mleCounts, std::vector<int>{0});
    EXPECT_EQ(r.alleleLog10PofZero, std::vector<double>{0.0});
    // AC above 0 has about -5 from the likelihood and -2.8 from the prior, so the posterior of AC
    // 0 falls short of certainty by roughly 1.5e-8.
    EXPECT_GT(r.log10PosteriorAC0, -1e-3);

    // A clear het is kept.
    std::vector<GenotypeLikelihoods> het{{0, 2, {-8.0, 0.0, -9.0}}};
    bi.compute(1, het, priors.get(2, true), r);
    EXPECT_EQ(r.mleCounts, std::vector<int>{1});
    // The het scores 0 - 3 = -3 with its prior, against about -8 for AC 0. The MAP count is
    // therefore not 0 and the allele gets the floor value.
    EXPECT_EQ(r.alleleLog10PofZero, std::vector<double>{-1000000.0});

    // Sample adding less than -0.1 in total is ignored: same as no sample at all.
    std::vector<GenotypeLikelihoods> weak{{0, 2, {-0.05, 0.0, -0.03}}, {0, 2, {-8.0, 0.0, -9.0}}};
    AlleleCountResult alone;
    bi.compute(1, weak, priors.get(4, true), r);
    // Uses the priors for 4 chromosomes although one diploid is present. With a different list the
    // posteriors would differ for that reason alone.
    bi.compute(1, het, priors.get(4, true), alone);
    EXPECT_EQ(r.log10LikelihoodAC0, alone.log10LikelihoodAC0);
    EXPECT_EQ(r.log10PosteriorACgt0, alone.log10PosteriorACgt0);

    // Two alternate alleles with equal evidence (0/1 and 0/2 equally likely): equal sort keys keep
    // allele order, so the first allele gets the larger prior P and the smaller posterior of absence.
    std::vector<GenotypeLikelihoods> twin{{0, 2, {-6.0, 0.0, -6.0, 0.0, -6.0, -6.0}}};
    multi.compute(2, twin, priors.get(2, true), r);
    ASSERT_EQ(r.alleleLog10PofZero.size(), 2u);
    EXPECT_LT(r.alleleLog10PofZero[0], r.alleleLog10PofZero[1]);
    // A result is reused: its lists restart at every computation.
    multi.compute(2, twin, priors.get(2, true), r);
    // Two entries rather than four, so the second run did not append to the first.
    EXPECT_EQ(r.mleCounts.size(), 2u);
}

TEST(AlleleCountPriors, ValuesAndCache) {
    AlleleCountPriors priors;
    const std::vector<double>& p2 = priors.get(2, true);
    ASSERT_EQ(p2.size(), 3u);
    // The prior of AC k is 0.001 / k with this flag, so counts 1 and 2 take 0.001 and 0.0005, and
    // AC 0 gets the remaining 0.9985.
    EXPECT_NEAR(p2[0], std::log10(1 - 0.0015), 1e-15);
    EXPECT_NEAR(p2[1], -3.0, 1e-15);
    EXPECT_NEAR(p2[2], std::log10(0.0005), 1e-15);
    // Comparing addresses shows that a repeated request returns the stored list. The other flag
    // value must have a list of its own.
    EXPECT_EQ(&priors.get(2, true), &p2);
    const std::vector<double>& o2 = priors.get(2, false);
    EXPECT_NE(&o2, &p2);
    EXPECT_NEAR(o2[1], std::log10(1.25e-4), 1e-15);
    // With no chromosomes AC 0 is certain, and log10(1) is 0.
    EXPECT_EQ(priors.get(0, true), std::vector<double>{0.0});
    const std::vector<double>& big = priors.get(5000, false);
    EXPECT_EQ(big.size(), 5001u);
    EXPECT_NEAR(big[5000], std::log10(1.25e-4 / 5000), 1e-12);
}

TEST(GenotypeIndex, VcfOrder) {
    auto text = [](const GenotypeIndex& g) {
        std::string s;
        for (size_t a = 0; a < g.counts.size(); ++a)
            for (int c = 0; c < g.counts[a]; ++c) s += (s.empty() ? "" : "/") + std::to_string(a);
        return s;
    };
    std::vector<std::string> got;
    // The first argument is the number of alternates, not of alleles. The index turns to -1 after
    // the last genotype, which ends the loop.
    for (GenotypeIndex g(2, 2); g.index >= 0; g.next()) got.push_back(text(g));
    // Ordered by the highest allele first: the diploid genotype j/k with j <= k is at k(k + 1)/2 +
    // j, so 1/2 is at 3 + 1 = 4.
    EXPECT_EQ(got, (std::vector<std::string>{"0/0", "0/1", "1/1", "0/2", "1/2", "2/2"}));

    const char* bases = "ACGT";
    std::vector<std::string> acgt;
    for (GenotypeIndex g(3, 2); g.index >= 0; g.next()) {
        std::string s;
        for (int a = 0; a < 4; ++a) s.append(g.counts[a], bases[a]);
        acgt.push_back(s);
    }
    EXPECT_EQ(acgt, (std::vector<std::string>{"AA", "AC", "CC", "AG", "CG", "GG", "AT", "CT", "GT", "TT"}));

    // Ploidy 0 has no genotype, so the index starts out exhausted, though counts still has a slot
    // for each of the four alleles.
    EXPECT_EQ(GenotypeIndex(3, 0).index, -1);
    EXPECT_EQ(GenotypeIndex(3, 0).counts, (std::vector<int>{0, 0, 0, 0}));
    GenotypeIndex one(0, 2);  // reference only: a single genotype
    EXPECT_EQ(one.index, 0);
    EXPECT_FALSE(one.next());
    EXPECT_EQ(one.index, -1);
}

TEST(GenotypeIndex, RecalcMatchesEnumeration) {
    for (int ploidy = 1; ploidy <= 4; ++ploidy) {
        for (int alleles = 1; alleles <= 6; ++alleles) {
            int n = 0;
            GenotypeIndex g(alleles - 1, ploidy);
            // A second object, reused across genotypes, so that recalc must derive the index from
            // the counts alone and not from the enumeration.
            GenotypeIndex probe(alleles - 1, ploidy);
            for (; g.index >= 0; g.next(), ++n) {
                ASSERT_EQ(g.index, n);
                int sum = 0;
                for (int a = 0; a < alleles; ++a) {
                    // While the alleles are set one by one the counts may not add up to the
                    // ploidy: going from 0/0 to 0/1 passes through a total of 1. That is why
                    // recalc waits until the loop is done.
                    probe.set(a, g.counts[a]);
                    sum += g.counts[a];
                }
                ASSERT_EQ(sum, ploidy);
                ASSERT_EQ(probe.recalc(), n) << "ploidy " << ploidy << " alleles " << alleles;
            }
            // The enumeration must end after exactly this many genotypes; six alleles at ploidy 4
            // give C(9, 4) = 126.
            EXPECT_EQ(n, genotypeCount(alleles, ploidy));
        }
    }
    GenotypeIndex g(1, 2);
    // The call runs in a child process, which has to die with this text on its error output.
    EXPECT_DEATH(g.set(1, -1), "c >= 0");
}

}  // namespace

}  // namespace korva::vcall
