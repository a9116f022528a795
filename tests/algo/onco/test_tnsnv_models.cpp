// Tests of the TNsnv statistics: base and genotype tables, quality tables, the diploid models and their cache, and the three power calculators against plain binomial sums.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/common/log10math.h"
#include "algo/onco/tnsnv_models.h"
#include "base/thread_coop.h"

namespace korva::onco {

using namespace tnsnv;

namespace {

// Binomial probability from lgamma, independent of the log10 tables under test.
double binom(int n, int k, double p) {
    if (k < 0 || k > n) return 0.0;
    const double lc = std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
    return std::exp(lc + k * std::log(p) + (n - k) * std::log1p(-p));
}

// Plain form of the minimum alternative count: first i whose LOD reaches t.
double lodAt(int n, int i, double e, double f0) {
    if (i < 0) return 0.0;
    const double m = double(i) / n;
    const double fn = std::min(f0, m);
    auto lr = [&](double f) { return std::log10(e * f + (1 - e) * (1 - f)); };
    auto la = [&](double f) { return std::log10((1 - e) * f + e * (1 - f)); };
    return (n - i) * lr(m) + i * la(m) - (n - i) * lr(fn) - i * la(fn);
}

double expectedAltPower(int n, double e, double f0, double t, double p) {
    if (n == 0) return 0.0;  // no count qualifies at depth 0
    for (int k = 0; k <= n; ++k) {
        if (lodAt(n, k, e, f0) < t) continue;
        double sum = 0.0;
        for (int j = k; j <= n; ++j) sum += binom(n, j, p);
        if (k > 0) {
            const double w = 1 - (t - lodAt(n, k - 1, e, f0)) / (lodAt(n, k, e, f0) - lodAt(n, k - 1, e, f0));
            sum += binom(n, k - 1, p) * w;
        }
        return sum;
    }
    return 0.0;
}

double expectedNormalPower(int n, double e, double t) {
    auto lod = [&](int i) { return i * std::log10(1 - e) + (n - i) * std::log10(e) - n * std::log10(0.5); };
    for (int s = 0; s <= n; ++s) {
        if (lod(s) < t) continue;
        double sum = 0.0;
        for (int j = s; j <= n; ++j) sum += binom(n, n - j, e);
        if (s >= 1) sum += binom(n, n - s + 1, e) * (1 - (t - lod(s - 1)) / (lod(s) - lod(s - 1)));
        return sum;
    }
    return 0.0;
}

}  // namespace

TEST(TNsnvTables, BaseAndGenotypeTables) {
    for (int c = 0; c < 256; ++c) {
        const std::string acgt = "ACGT";
        const size_t at = acgt.find(char(c));
        EXPECT_EQ(onco::baseIndex[c], c != 0 && at != std::string::npos ? at : 4u) << c;
    }
    EXPECT_EQ(onco::baseIndex['a'], 4);
    EXPECT_EQ(onco::baseIndex['N'], 4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const int g = genotypeIndex[i][j];
            EXPECT_EQ(g, genotypeIndex[j][i]);
            const int lo = std::min(i, j), hi = std::max(i, j);
            EXPECT_EQ(g, hi * (hi + 1) / 2 + lo);
            EXPECT_EQ(genotypeBases[g][0], baseLetters[lo]);
            EXPECT_EQ(genotypeBases[g][1], baseLetters[hi]);
        }
}

TEST(TNsnvTables, QualityTablesAndBaseLod) {
    QualTables t;
    t.fill(17);
    EXPECT_DOUBLE_EQ(t.errorProb[0], 1.0);
    EXPECT_DOUBLE_EQ(t.errorProb[30], 0.001);
    EXPECT_DOUBLE_EQ(t.log10TwoThirdsError[30], std::log10(0.002 / 3));
    EXPECT_EQ(t.passMinBaseQual[16], 0);
    EXPECT_EQ(t.passMinBaseQual[17], 1);
    EXPECT_EQ(t.passQ20[19], 0);
    EXPECT_EQ(t.passQ20[20], 1);
    EXPECT_EQ(t.passQ20[256], 1);
    // Reference A (0), alternative G (2), quality 30.
    EXPECT_DOUBLE_EQ(t.refHypothesisLog10(0, 2, 0, 30), std::log10(0.999));
    EXPECT_DOUBLE_EQ(t.refHypothesisLog10(0, 2, 2, 30), std::log10(0.001 / 3));
    EXPECT_DOUBLE_EQ(t.refHypothesisLog10(0, 2, 3, 30), std::log10(0.002 / 3));
    // At fraction 0 every base contributes nothing; a third base contributes exactly 0 at any fraction.
    for (int b = 0; b < 4; ++b) EXPECT_NEAR(t.baseLod(0, 2, b, 30, 0.0), 0.0, 1e-15);
    EXPECT_EQ(t.baseLod(0, 2, 1, 30, 0.4), 0.0);
    EXPECT_DOUBLE_EQ(t.log10BaseGivenFraction(0, 2, 2, 30, 0.4), std::log10(0.4 * 0.999 + 0.6 * 0.001 / 3));
    EXPECT_DOUBLE_EQ(t.log10BaseGivenFraction(0, 2, 0, 30, 0.4), std::log10(0.4 * 0.001 / 3 + 0.6 * 0.999));
    EXPECT_GT(t.baseLod(0, 2, 2, 30, 0.4), 2.0);
    EXPECT_LT(t.baseLod(0, 2, 0, 30, 0.4), 0.0);
    // A second fill with another minimum replaces the indicator table of this instance only.
    QualTables u;
    u.fill(5);
    EXPECT_EQ(u.passMinBaseQual[5], 1);
    EXPECT_EQ(t.passMinBaseQual[5], 0);
}

// The cached terms are bit for bit the base LODs of every reference/alternative pair, for
// qualities inside and past the cached range, across many fractions (so batches start afresh).
TEST(TNsnvTables, LodTermCacheEqualsBaseLod) {
    QualTables t;
    t.fill(5);
    LodTermCache cache(t);
    for (int round = 0; round < 3; ++round) {
        cache.beginBatch();
        for (int alt = 1; alt <= 3000; ++alt) {
            const double f = double(alt) / double(alt + 40 + round);
            LodTermCache::Terms& terms = cache.forFraction(f);
            const std::vector<int> all = {0, 5, 30, 63, 64, 93, 256}, some = {30, 64};
            for (int q : alt == 1 ? all : some) {
                for (int r = 0; r < 4; ++r)
                    for (int a = 0; a < 4; ++a) {
                        if (a == r) continue;
                        EXPECT_EQ(cache.term(terms, 0, q), t.baseLod(r, a, r, q, f)) << f << ' ' << q;
                        EXPECT_EQ(cache.term(terms, 1, q), t.baseLod(r, a, a, q, f)) << f << ' ' << q;
                    }
            }
        }
    }
}

TEST(TNsnvModels, Log10SumPair) {
    for (double x : {-300.0, -3.5, 0.0, 2.25}) EXPECT_NEAR(log10SumPair(x, x), x + std::log10(2.0), 1e-12);
    EXPECT_NEAR(log10SumPair(-1.0, -2.0), std::log10(0.11), 1e-14);
    EXPECT_NEAR(log10SumPair(-2.0, -1.0), std::log10(0.11), 1e-14);
}

TEST(TNsnvModels, DiploidModelValuesAndCache) {
    const VarAlleleDiploidModel het(0.5, 0.0);
    // Quality 0: every genotype gets the same contribution, 0.
    for (int r = 0; r < 4; ++r)
        for (int b = 0; b < 4; ++b) {
            double gl[kGenotypes] = {};
            het.addObservation(r, b, 0, gl);
            for (double v : gl) EXPECT_NEAR(v, 0.0, 1e-15);
        }
    // Reference A, observed C at Q30.
    double gl[kGenotypes] = {};
    het.addObservation(0, 1, 30, gl);
    const double good = std::log10(0.999), bad = std::log10(0.001 / 3);
    EXPECT_NEAR(gl[genotypeIndex[0][0]], bad, 1e-12);
    EXPECT_NEAR(gl[genotypeIndex[1][1]], good, 1e-12);
    EXPECT_NEAR(gl[genotypeIndex[0][1]], std::log10(0.5 * 0.999 + 0.5 * 0.001 / 3), 1e-12);
    EXPECT_NEAR(gl[genotypeIndex[2][3]], bad, 1e-12);

    // Fraction 0.1: the reference allele of AC weighs 0.9; a genotype without the reference stays 0.5/0.5.
    const VarAlleleDiploidModel low(0.1, 0.0);
    double gl2[kGenotypes] = {};
    low.addObservation(0, 1, 30, gl2);
    EXPECT_NEAR(gl2[genotypeIndex[0][1]], std::log10(0.9 * 0.001 / 3 + 0.1 * 0.999), 1e-12);
    EXPECT_NEAR(gl2[genotypeIndex[1][2]], std::log10(0.5 * 0.999 + 0.5 * 0.001 / 3), 1e-12);

    // An extra per-read error mixes the true base: L[C] = (1 - eps)(1 - e) + eps/3 * e/3 * 3.
    const VarAlleleDiploidModel noisy(0.5, 0.03);
    double gl3[kGenotypes] = {};
    noisy.addObservation(0, 1, 30, gl3);
    const double e = 0.001, eps = 0.03;
    EXPECT_NEAR(gl3[genotypeIndex[1][1]], std::log10(0.97 * (1 - e) + eps / 3 * e / 3 * 3), 1e-12);

    // The cache holds exactly the model's values, for every reference, base and quality.
    for (double x : {0.5, 0.1, 0.0}) {
        const VarAlleleDiploidModel m(x, 0.0);
        const VarAlleleDiploidModelWithCache c(x, 0.0);
        for (int r = 0; r < 4; ++r)
            for (int b = 0; b < 4; ++b)
                for (int q : {0, 1, 5, 20, 37, 60, 256}) {
                    double a[kGenotypes] = {}, z[kGenotypes] = {};
                    m.addObservation(r, b, q, a);
                    c.addObservation(r, b, q, z);
                    for (int g = 0; g < kGenotypes; ++g) EXPECT_EQ(a[g], z[g]) << x << " " << r << b << " q" << q;
                }
    }
}

TEST(TNsnvPower, MinAltReadsForLod) {
    EXPECT_EQ(minAltReadsForLod(0, 0.001, 0.0, 6.3).k, -1);
    for (int n : {1, 5, 14, 30, 100}) {
        for (double f0 : {0.0, 0.05}) {
            const MinAltReads r = minAltReadsForLod(n, 0.001, f0, 6.3);
            if (r.k < 0) {
                for (int i = 0; i <= n; ++i) EXPECT_LT(lodAt(n, i, 0.001, f0), 6.3);
                continue;
            }
            EXPECT_GE(lodAt(n, r.k, 0.001, f0), 6.3);
            if (r.k > 0) {
                EXPECT_LT(lodAt(n, r.k - 1, 0.001, f0), 6.3);
            }
            EXPECT_GE(r.w, 0.0);
            EXPECT_LE(r.w, 1.0);
        }
    }
    // Among 14 reads against fraction 0: three alternative reads give LOD 5.85, four 8.37.
    const MinAltReads r14 = minAltReadsForLod(14, 0.001, 0.0, 6.3);
    EXPECT_EQ(r14.k, 4);
    EXPECT_NEAR(r14.w, 1 - (6.3 - lodAt(14, 3, 0.001, 0.0)) / (lodAt(14, 4, 0.001, 0.0) - lodAt(14, 3, 0.001, 0.0)), 1e-15);
    EXPECT_NEAR(lodAt(14, 3, 0.001, 0.0), 5.85, 0.01);
}

TEST(TNsnvPower, PowersAgainstBinomialSums) {
    const double e = powerErrorRate;
    struct Case {
        double f0, tumorLod, af, strandLod, x, normalLod;
    };
    const Case cases[] = {
        {0.0, 6.3, 0.3, 2.0, 0.3, 2.2},
        {0.05, 6.3, 0.3, 2.0, 0.15, 5.5},
        {0.0, 3.0, 0.1, 1.0, 0.5, 1.0},
    };
    for (const Case& c : cases) {
        const TumorPowerCalculator tumor(powerCacheDepth, e, c.f0, c.tumorLod, c.af);
        const TumorPowerCalculator tumorUncached(0, e, c.f0, c.tumorLod, c.af);
        const StrandPowerCalculator strand(powerCacheDepth, e, 0.0, c.strandLod);
        const StrandPowerCalculator strandUncached(0, e, 0.0, c.strandLod);
        const NormalPowerTable normal(powerCacheDepth, e, c.normalLod);
        const NormalPowerTable normalUncached(0, e, c.normalLod);
        for (int n : {0, 1, 14, 30, 1500}) {
            const double pt = (1 - e) * c.af + (1 - c.af) * e;
            const double ps = (1 - e) * c.x + (1 - c.x) * e;
            const double wantT = expectedAltPower(n, e, c.f0, c.tumorLod, pt);
            const double wantS = expectedAltPower(n, e, 0.0, c.strandLod, ps);
            const double wantN = expectedNormalPower(n, e, c.normalLod);
            SCOPED_TRACE("depth " + std::to_string(n) + " f0 " + std::to_string(c.f0));
            // Beyond the cache the sum runs over 1500 terms: rounding adds up to a few 1e-12.
            const double tol = n < powerCacheDepth ? 1e-12 : 1e-10;
            EXPECT_NEAR(tumor.power(n), wantT, tol);
            EXPECT_NEAR(tumorUncached.power(n), wantT, tol);
            EXPECT_NEAR(strand.power(n, c.x), wantS, tol);
            EXPECT_NEAR(strandUncached.power(n, c.x), wantS, tol);
            EXPECT_NEAR(normal.power(n), wantN, tol);
            EXPECT_NEAR(normalUncached.power(n), wantN, tol);
            if (n == 0) {
                EXPECT_EQ(tumor.power(0), 0.0);
                EXPECT_EQ(strand.power(0, c.x), 0.0);
                EXPECT_EQ(normal.power(0), 0.0);
            }
        }
        // Power grows with depth over the cached range.
        EXPECT_LE(tumor.power(14), tumor.power(60) + 1e-12);
        EXPECT_GT(tumor.power(200), 0.99);
        EXPECT_GT(normal.power(200), 0.99);
    }
}

// The log10 tables are shared by every algo of a pass: building TNsnv's models leaves them as they
// were, so that what another caller computes from them does not depend on TNsnv's company.
TEST(TNsnvPower, ModelsLeaveTheSharedTablesAsTheyAre) {
    const size_t before = log10TablesDouble.log10Table.size();
    EXPECT_EQ(before, size_t(kLog10TableStartSize));
    const Models m{ModelSettings{}};
    EXPECT_EQ(log10TablesDouble.log10Table.size(), before);
    EXPECT_EQ(log10TablesDouble.log10FactorialTable.size(), before);
    EXPECT_GT(m.tumorPower.power(powerCacheDepth - 1), 0.99);
}

// With the run's pool the power tables are filled as its tasks, by whichever threads wait for
// them, however many: every depth then holds what a serial fill gives.
TEST(TNsnvPower, FilledOnThePool) {
    ModelSettings s;
    s.somaticFraction = 0.05;
    const Models serial(s);
    for (int threads : {1, 3}) {
        thread_coop pool;
        const Models pooled(s, &pool);
        for (int t = 0; t < threads; ++t) pool.spawn([&pooled] { pooled.awaitPowerTables(); });
        pool.joinAll();
        int differing = 0;
        for (int n = 0; n < powerCacheDepth; ++n)
            differing += pooled.tumorPower.power(n) != serial.tumorPower.power(n) ||
                         pooled.strandPower.power(n, 0.3) != serial.strandPower.power(n, 0.3) ||
                         pooled.normalPower.power(n) != serial.normalPower.power(n) ||
                         pooled.dbsnpNormalPower.power(n) != serial.dbsnpNormalPower.power(n);
        EXPECT_EQ(differing, 0) << threads << " threads";
    }
    // Destroyed before any thread took its shares, a Models runs them itself first.
    thread_coop idle;
    { const Models unwaited(s, &idle); }
}

TEST(TNsnvPower, ModelsOfOneInstance) {
    ModelSettings s;
    s.minBaseQual = 20;
    s.somaticFraction = 0.0;
    const Models m(s);
    EXPECT_EQ(m.tables.passMinBaseQual[19], 0);
    EXPECT_EQ(m.tables.passMinBaseQual[20], 1);
    // With fraction 0 the tumour power is the plain detection power at the default allele fraction.
    const double p = (1 - powerErrorRate) * 0.3 + 0.7 * powerErrorRate;
    EXPECT_NEAR(m.tumorPower.power(30), expectedAltPower(30, powerErrorRate, 0.0, double(6.3f), p), 1e-12);
    EXPECT_NEAR(m.normalPower.power(30), expectedNormalPower(30, powerErrorRate, double(2.2f)), 1e-12);
    EXPECT_NEAR(m.dbsnpNormalPower.power(30), expectedNormalPower(30, powerErrorRate, 5.5), 1e-12);
    EXPECT_LT(m.dbsnpNormalPower.power(10), m.normalPower.power(10));
    // The tables are filled in interleaved shares on several threads: every cached depth must
    // hold exactly what an uncached calculator computes (a share left out would read 0).
    const TumorPowerCalculator tumorUncached(0, powerErrorRate, 0.0, double(6.3f), 0.3);
    const StrandPowerCalculator strandUncached(0, powerErrorRate, 0.0, double(2.0f));
    const NormalPowerTable normalUncached(0, powerErrorRate, double(2.2f));
    const NormalPowerTable dbsnpUncached(0, powerErrorRate, double(5.5f));
    int differing = 0;
    for (int n = 0; n < powerCacheDepth; ++n)
        differing += m.tumorPower.power(n) != tumorUncached.power(n) ||
                     m.strandPower.power(n, 0.3) != strandUncached.power(n, 0.3) ||
                     m.normalPower.power(n) != normalUncached.power(n) ||
                     m.dbsnpNormalPower.power(n) != dbsnpUncached.power(n);
    EXPECT_EQ(differing, 0);
    const VarAlleleDiploidModel het(0.5, 0.0);
    double a[kGenotypes] = {}, b[kGenotypes] = {};
    het.addObservation(2, 3, 33, a);
    m.hetCache.addObservation(2, 3, 33, b);
    for (int g = 0; g < kGenotypes; ++g) EXPECT_EQ(a[g], b[g]);
}

}  // namespace korva::onco
