// Tests of the site statistics against brute force: Fisher, strand odds ratio, Hardy-Weinberg, rank sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "algo/common/log10math.h"
#include "algo/common/sitestats.h"

namespace korva {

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

}  // namespace korva
