// Tests of the site annotators' statistics against brute force, and of the annotators on hand-built sites.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/annotator.h"
#include "algo/vcall/log10math.h"
#include "algo/vcall/sitestats.h"
#include "readdata/vcfheader.h"

namespace {

long double logFact(int n) { return std::lgamma((long double)n + 1); }

// Sum of the probabilities of all tables with the table's margins that are no more likely than it.
double bruteFisher(const int t[4]) {
    const int r1 = t[0] + t[1], r2 = t[2] + t[3], c1 = t[0] + t[2], c2 = t[1] + t[3], n = r1 + r2;
    auto prob = [&](int a) {
        const int b = r1 - a, c = c1 - a, d = r2 - c;
        return std::exp(logFact(r1) + logFact(r2) + logFact(c1) + logFact(c2) - logFact(a) - logFact(b) - logFact(c) -
                        logFact(d) - logFact(n));
    };
    const long double p0 = prob(t[0]);
    long double sum = 0;
    for (int a = std::max(0, c1 - r2); a <= std::min(r1, c1); ++a)
        if (prob(a) <= p0 * (1 + 1e-10L)) sum += prob(a);
    return double(std::min<long double>(1, sum));
}

}  // namespace

TEST(SiteStats, FisherEqualsEnumeration) {
    ensureLog10Tables(1000);
    const int tables[][4] = {{0, 0, 0, 0}, {10, 10, 10, 10}, {20, 2, 3, 18}, {0, 15, 14, 0}, {7, 1, 0, 9},
                             {100, 90, 5, 60}, {300, 100, 10, 100}, {250, 250, 1, 0}, {3, 0, 0, 0}};
    for (const auto& t : tables) {
        int work[4] = {t[0], t[1], t[2], t[3]};
        const double p = fisherExactTest(work);
        // Above 400 reads the table is scaled to about 200 first, in place.
        int scaled[4] = {t[0], t[1], t[2], t[3]};
        const int total = t[0] + t[1] + t[2] + t[3];
        if (total > 400)
            for (int& c : scaled) c = int(c * (200.0 / total));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(work[i], scaled[i]);
        EXPECT_NEAR(p, bruteFisher(scaled), 1e-12) << t[0] << "," << t[1] << "," << t[2] << "," << t[3];
    }
}

TEST(SiteStats, StrandOddsRatio) {
    int t[4] = {9, 19, 5, 1};
    // Cells +1: 10, 20, 6, 2; R = 10*2 / (20*6).
    const double r = 20.0 / 120.0;
    EXPECT_NEAR(strandOddsRatio(t), std::log((r + 1 / r) * 0.5 / (2.0 / 6.0)), 1e-12);
    EXPECT_EQ(t[0], 10);
    int oneStrand[4] = {30, 0, 25, 0};
    EXPECT_TRUE(std::isfinite(strandOddsRatio(oneStrand)));
}

TEST(SiteStats, HardyWeinbergEqualsEnumeration) {
    struct Case {
        int homRef, het, homVar;
    } cases[] = {{10, 0, 0}, {9, 1, 0}, {5, 5, 0}, {3, 4, 3}, {1, 8, 1}, {0, 10, 0}, {40, 20, 2}, {2, 30, 50}, {0, 3, 7}};
    for (const Case& c : cases) {
        int a = c.homRef, b = c.homVar;
        const double p = hardyWeinbergExactTest(a, c.het, b);
        EXPECT_LE(a, b);
        const int n = c.homRef + c.het + c.homVar;
        const int rare = 2 * std::min(c.homRef, c.homVar) + c.het, common = 2 * n - rare;
        if (rare < 2) {
            EXPECT_EQ(p, 0.5);
            continue;
        }
        // P(h) = N! / (AA! AB! BB!) 2^h / ((2N)! / (rare! common!)).
        long double total = 0, tail = 0;
        for (int h = rare % 2; h <= rare; h += 2) {
            const int aa = (rare - h) / 2, bb = (common - h) / 2;
            const long double ph = std::exp(logFact(n) - logFact(aa) - logFact(h) - logFact(bb) + h * std::log(2.0L) -
                                            logFact(2 * n) + logFact(rare) + logFact(common));
            total += ph;
            if (h > c.het) tail += ph;
            if (h == c.het) tail += ph / 2;
        }
        EXPECT_NEAR(p, double(tail / total), 1e-12) << c.homRef << "/" << c.het << "/" << c.homVar;
    }
}

TEST(SiteStats, MannWhitneyEqualsPermutationCounts) {
    for (int m = 0; m <= 8; ++m)
        for (int n = 0; n <= 8; ++n) {
            std::vector<double> freq(size_t(m * n + 1), 0);
            double arrangements = 0;
            for (unsigned mask = 0; mask < (1u << (m + n)); ++mask) {
                if (__builtin_popcount(mask) != m) continue;
                // Bit i set: the i-th smallest value is from the first sample; U counts values of the
                // second sample below each value of the first.
                int u = 0, below = 0;
                for (int i = 0; i < m + n; ++i) {
                    if (mask >> i & 1)
                        u += below;
                    else
                        ++below;
                }
                freq[u] += 1;
                arrangements += 1;
            }
            for (int u = -1; u <= m * n + 1; ++u) {
                const double expect = u < 0 || u > m * n ? 0 : freq[u] / arrangements;
                ASSERT_NEAR(mannWhitneyUProbability(m, n, u), expect, 1e-12) << m << " " << n << " " << u;
            }
        }
}

TEST(SiteStats, RankSumBranches) {
    EXPECT_TRUE(std::isnan(rankSumTest({}, {1, 2})));
    EXPECT_TRUE(std::isnan(rankSumTest({1}, {})));
    // 3 alternate and 4 reference values: exact branch. U = 3 + 0.5 (tie at 30) + 4 + 4 = 11.5,
    // rounded to 12 = m n: the probability of the extreme, 1 / C(7, 3).
    const double q = 1.0 / 35;
    const double v = -std::log(q * q * 2 * M_PI * 9 * 12 / 12);
    EXPECT_NEAR(rankSumTest({30, 35, 40}, {10, 20, 30, 25}), std::sqrt(v), 1e-12);
    EXPECT_NEAR(rankSumTest({10, 20, 30, 25}, {30, 35, 40}), -std::sqrt(v), 1e-12);
    // 9 and 1: normal branch. Ranks: the single reference value 15 beats 1 of the alternates.
    std::vector<double> alt{10, 20, 21, 22, 23, 24, 25, 26, 27};
    const double u = 8;
    EXPECT_NEAR(rankSumTest(alt, {15}), (u - (9 + 1) / 2.0) / std::sqrt(11.0 * 9 / 12), 1e-12);
    // Ties count half.
    EXPECT_NEAR(rankSumTest(std::vector<double>(9, 5.0), std::vector<double>(9, 5.0)),
                (40.5 - 82 / 2.0) / std::sqrt(19.0 * 81 / 12), 1e-12);
}

namespace {

// A site of diploid samples written straight through the registry's annotators.
struct SiteFixture : ::testing::Test {
    SiteFixture() {
        ref.bases = "A";
        ref.length = 1;
        alt.bases = "C";
        alt.length = 1;
        alts.push_back(alt);
        site.ref = &ref;
        site.alts = &alts;
        site.genotypeLikelihoods = &gls;
        site.header = &header;
        site.alleleCounts = &counts;
        site.variantType = 1;
    }
    // One diploid sample with log10 likelihoods for 0/0, 0/1, 1/1; best genotype from the largest.
    void addSample(std::vector<double> gl) {
        header.addSample(("S" + std::to_string(gls.size())).c_str());
        GenotypeLikelihoods g;
        g.ploidy = 2;
        g.gl = gl;
        gls.push_back(g);
        int best = 0;
        for (int i = 1; i < 3; ++i)
            if (gl[i] > gl[best]) best = i;
        site.bestGenotypes.push_back(best == 0 ? std::vector<int>{2, 0} : best == 1 ? std::vector<int>{1, 1} : std::vector<int>{0, 2});
    }
    VariantContext annotate(std::initializer_list<const char*> keys) {
        VariantContext rec;
        enabled.clear();
        for (const char* k : keys) enabled.insert(k);
        site.keys = &enabled;
        std::vector<Annotator*> done;
        for (const char* k : keys) {
            Annotator* a = annotatorRegistry().at(k);
            if (std::find(done.begin(), done.end(), a) == done.end()) a->annotate(rec, site), done.push_back(a);
        }
        return rec;
    }
    std::string info(const VariantContext& rec, const char* key) {
        std::string s;
        for (const std::string& v : rec.getInfo(key)) s += (s.empty() ? "" : ",") + v;
        return s;
    }
    Allele ref, alt;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    VCFHeader header;
    AlleleCountResult counts;
    std::set<std::string> enabled;  // the keys the site's caller asked for
    CallSite site;
};

}  // namespace

TEST_F(SiteFixture, AlleleCountsOfTwoSamples) {
    addSample({-5, 0, -5});
    addSample({0, -5, -9});
    counts.mleCounts = {1};
    VariantContext rec = annotate({"AC", "AF", "AN", "MLEAC", "MLEAF"});
    EXPECT_EQ(info(rec, "AN"), "4");
    EXPECT_EQ(info(rec, "AC"), "1");
    EXPECT_EQ(info(rec, "AF"), "0.250");
    EXPECT_EQ(info(rec, "MLEAC"), "1");
    EXPECT_EQ(info(rec, "MLEAF"), "0.250");
}

TEST_F(SiteFixture, QualByDepthCapsAt35) {
    addSample({-5, 0, -5});
    // Record form: the depth comes from the sample's allele depths.
    struct Case {
        double qual;
        const char* qd;
    } cases[] = {{400, "30.00"}, {349.9, "34.99"}, {100, "10.00"}};
    for (const Case& c : cases) {
        site.qual = c.qual;
        VariantContext rec;
        rec.addFormatInt("S0", "AD", 4);
        rec.addFormatInt("S0", "AD", 6);
        enabled = {"QD"};
        site.keys = &enabled;
        annotatorRegistry().at("QD")->annotate(rec, site);
        EXPECT_EQ(info(rec, "QD"), c.qd) << c.qual;
    }
}

TEST_F(SiteFixture, InbreedingNeedsTenSamplesAndVariation) {
    // Ten samples all confidently homozygous reference: p (1 - p) = 0, so no InbreedingCoeff;
    // no rare allele copies, so ExcessHet is -10 log10(0.5).
    for (int i = 0; i < 10; ++i) addSample({0, -30, -60});
    VariantContext rec = annotate({"InbreedingCoeff", "ExcessHet"});
    EXPECT_TRUE(rec.getInfo("InbreedingCoeff").empty());
    EXPECT_EQ(info(rec, "ExcessHet"), "3.0103");

    // Nine samples: ExcessHet only; ten with some heterozygotes: both.
    gls.clear();
    site.bestGenotypes.clear();
    header = VCFHeader();
    for (int i = 0; i < 9; ++i) addSample(i % 3 ? std::vector<double>{0, -30, -60} : std::vector<double>{-30, 0, -30});
    rec = annotate({"InbreedingCoeff", "ExcessHet"});
    EXPECT_TRUE(rec.getInfo("InbreedingCoeff").empty());
    EXPECT_FALSE(rec.getInfo("ExcessHet").empty());
    addSample({-30, 0, -30});
    rec = annotate({"InbreedingCoeff", "ExcessHet"});
    // 4 heterozygotes of 10: p = (2 + 6) / 10, F = 1 - 4 / (20 * 0.8 * 0.2).
    EXPECT_EQ(info(rec, "InbreedingCoeff"), "-0.2500");

    // Every alternate dropped: only 0/0 is left, ExcessHet over hom-ref counts.
    alts[0].length = 0;
    rec = annotate({"InbreedingCoeff", "ExcessHet"});
    EXPECT_EQ(info(rec, "ExcessHet"), "3.0103");
    EXPECT_TRUE(rec.getInfo("InbreedingCoeff").empty());
}

TEST_F(SiteFixture, StrandBiasFromSampleTables) {
    addSample({-5, 0, -5});
    addSample({-5, 0, -5});
    VariantContext rec;
    for (int v : {20, 2, 3, 18}) rec.addFormatInt("S0", "SB", v);
    rec.addFormat("S1", "SB", "%s", "1,1");  // missing values read as 0
    enabled = {"FS", "SOR"};
    site.keys = &enabled;
    site.variantType = 0;
    annotatorRegistry().at("FS")->annotate(rec, site);
    int table[4] = {20, 2, 3, 18};  // S1 has only 2 reads: not in the Fisher table
    char fs[32], sor[32];
    snprintf(fs, sizeof fs, "%.3f", -10 * std::log10(fisherExactTest(table)));
    int all[4] = {21, 3, 3, 18};  // but in the odds ratio
    snprintf(sor, sizeof sor, "%.3f", strandOddsRatio(all));
    EXPECT_EQ(info(rec, "FS"), fs);
    EXPECT_EQ(info(rec, "SOR"), sor);
    EXPECT_TRUE(rec.getFormat("S0", "SB").empty());
    // No sample table at all: nothing written.
    VariantContext none;
    annotatorRegistry().at("FS")->annotate(none, site);
    EXPECT_TRUE(none.getInfo("FS").empty());
}
