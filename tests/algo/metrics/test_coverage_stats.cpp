// Unit tests of the CoverageMetrics statistics: histogram bins, partition keys, sums, quartiles and percentages.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "algo/metrics/coveragestats.h"

namespace korva::metrics {

namespace {

// Fills the options and lets coverageHistogramBins derive bounds and binOfDepth from them. A
// PartitionStats keeps the address of the histogram it observed, so the returned object must
// outlive the stats.
DepthHistogram bins(int low, int high, int count, int scale) {
    DepthHistogram h;
    h.low = low;
    h.high = high;
    h.binCount = count;
    h.scale = scale;
    coverageHistogramBins(h);
    return h;
}

TEST(CoverageHistogram, Bounds) {
    struct Case {
        int low, high, count, scale;
        std::vector<int32_t> bounds;
    } cases[] = {
        {1, 1000, 10, 1, {0, 1, 2, 3, 4, 8, 16, 32, 64, 126, 251, 1000}},
        {1, 500, 10, 0, {0, 1, 51, 101, 151, 201, 251, 300, 350, 400, 450, 500}},
        {0, 100, 4, 0, {0, 25, 50, 75, 100}},
        {5, 8, 10, 0, {0, 5, 6, 7, 8}},
        {0, 10, 2, 1, {0, 1, 2, 10}},    // low 0 on the log scale is taken as 1
        {1, 5, 20, 1, {0, 1, 2, 3, 4, 5}},  // more bins than depths: bounds stay below high
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << "," << c.high << "," << c.count << "," << c.scale);
        DepthHistogram h = bins(c.low, c.high, c.count, c.scale);
        EXPECT_EQ(h.bounds, c.bounds);
        ASSERT_EQ(h.binOfDepth.size(), size_t(c.bounds.back()) + 1);
        // Bin b covers the depths from bounds[b] up to but not including bounds[b + 1]. With
        // bounds 0, 25, 50, 75, 100, depth 49 is in bin 1 and depth 50 in bin 2.
        for (size_t b = 0; b + 1 < h.bounds.size(); ++b)
            for (int d = h.bounds[b]; d < h.bounds[b + 1]; ++d) ASSERT_EQ(h.binOf(d), int(b)) << d;
    }
    DepthHistogram d = bins(1, 500, 499, 1);
    ASSERT_EQ(d.bounds.size(), 501u);
    for (int i = 0; i <= 500; ++i) EXPECT_EQ(d.bounds[size_t(i)], i);
    // Depths outside the table are clamped: negative ones to bin 0, those above high to the last
    // bin.
    EXPECT_EQ(d.binOf(-3), 0);
    EXPECT_EQ(d.binOf(7), 7);
    EXPECT_EQ(d.binOf(500), 500);
    EXPECT_EQ(d.binOf(100000), 500);
    EXPECT_EQ(d.bound(-1), 0);
    EXPECT_EQ(d.bound(1000), 500);
    for (auto [low, high, count] : {std::tuple{10, 10, 5}, {20, 10, 5}, {1, 10, 0}, {1, 10, -2}}) {
        for (int scale : {0, 1}) {
            DepthHistogram h;
            h.low = low, h.high = high, h.binCount = count, h.scale = scale;
            // Caught by hand, not with EXPECT_THROW, so that the message can be compared too.
            try {
                coverageHistogramBins(h);
                ADD_FAILURE() << "accepted " << low << "," << high << "," << count;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "CoverageMetrics: invalid histogram options");
            }
        }
    }
}

TEST(CoverageStats, KeysOrderAndSums) {
    PartitionKey a, b;
    a.flags = b.flags = 1;  // by sample only
    a.sample = b.sample = 0;
    a.readGroup = 3;
    b.readGroup = 4;
    EXPECT_FALSE(a < b || b < a);  // read groups of one sample share a key
    // With differing flag words, neither sample nor read group is looked at. Once both words are
    // 3, read group 3 sorts before 4.
    b.flags = 3;
    EXPECT_TRUE(a < b);  // flag word first
    a.flags = 3;
    EXPECT_TRUE(a < b);

    DepthHistogram h = bins(1, 500, 499, 1);
    CoverageStats x, y, empty;
    PartitionKey k;
    k.flags = 1;
    k.sample = 0;
    PartitionStats& s = y.partitions[1][k];
    s.key = k;
    // 600 lies above the last bound and is counted in bin 500, but its full value enters the sum:
    // 3 + 7 + 7 + 9 + 600 = 626.
    for (int d : {3, 7, 7, 9, 600}) s.observe(h, d);
    y.loci = 5;
    y.depthSum = 626;
    x += empty;
    EXPECT_TRUE(x.partitions.empty());
    // The first addition creates the partition in x, the second adds to it, so both paths are
    // covered.
    x += y;
    x += y;
    const PartitionStats& t = x.partitions.at(1).at(k);
    EXPECT_EQ(t.loci, 10);
    EXPECT_EQ(t.depthSum, 2 * 626);
    EXPECT_EQ(t.histogram, &h);
    EXPECT_EQ(t.counts[7], 4);
    EXPECT_EQ(t.counts[500], 2);
    EXPECT_EQ(x.loci, 10);

    // Quartiles: 2 of 10 at 3, 4 at 7, 2 at 9, 2 at 600.
    EXPECT_EQ(granularQuantile(t, 0.25), "8");
    // Half of 10 loci is 5. The running count is 2 after depth 3 and 6 after depth 7, so the
    // median falls in bin 7, reported as the next bound, 8.
    EXPECT_EQ(granularQuantile(t, 0.5), "8");
    EXPECT_EQ(granularQuantile(t, 0.75), "10");
    EXPECT_EQ(granularQuantile(t, 0.95), ">500");
    EXPECT_EQ(granularQuantile(PartitionStats{}, 0.5), "1");
    // 8 of 10 loci have depth 7 or more. The small constant is part of the result, even for empty
    // stats.
    EXPECT_DOUBLE_EQ(percentAtOrAbove(t, 7), 80.0 + 1e-12);
    EXPECT_DOUBLE_EQ(percentAtOrAbove(PartitionStats{}, 7), 1e-12);
}

TEST(CoverageStats, SumsPastTwoToThe31) {
    DepthHistogram h = bins(1, 500, 499, 1);
    CoverageStats part, total;
    PartitionKey k;
    PartitionStats& s = part.partitions[0][k];
    s.observe(h, 30);
    // One part fits in 32 bits, but four of them make 2^32, which a 32-bit sum would wrap to 0.
    s.loci = int64_t(1) << 30;
    s.depthSum = s.loci * 30;
    part.loci = s.loci;
    part.depthSum = s.depthSum;
    for (int i = 0; i < 4; ++i) total += part;
    EXPECT_EQ(total.loci, int64_t(1) << 32);
    EXPECT_DOUBLE_EQ(double(total.depthSum) / double(total.loci), 30.0);
}

}  // namespace

}  // namespace korva::metrics
