// Histogram: binning of values, clamping and the addition of two histograms.
#include <gtest/gtest.h>

#include "algo/dedup/histogram.h"

namespace korva::dedup {

TEST(Histogram, BinsCountValuesFromMin) {
    Histogram h;
    for (double x : {1.0, 1.0, 2.0, 5.0, 0.0, -3.0, 4.5}) h.add(x);
    // bin k counts the values in (k - 1 + min, k + min]; values at or below min go to bin 0.
    EXPECT_EQ(h.bins, (std::vector<int32_t>{4, 1, 0, 0, 2}));
    EXPECT_EQ(h.total(), 7);
}

TEST(Histogram, ClampKeepsHugeValuesInOneBin) {
    Histogram h(1.0, 1.0, 10.0);
    h.add(1e12);
    h.add(10.0);
    EXPECT_EQ(h.bins.size(), 10u);
    EXPECT_EQ(h.bins[9], 2);
}

TEST(Histogram, AdditionExtendsToTheLongerLength) {
    Histogram a, b;
    a.add(1);
    b.add(1);
    b.add(3);
    a += b;
    EXPECT_EQ(a.bins, (std::vector<int32_t>{2, 0, 1}));
    Histogram c;
    c += a;
    EXPECT_EQ(c.bins, a.bins);
}

}  // namespace korva::dedup
