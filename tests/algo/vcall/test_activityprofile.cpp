// Tests of the activity profile: kernel, smoothing, settling and region cutting.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/vcall/activityprofile.h"

namespace {

struct Region {
    uint32_t start, end;
    bool operator==(const Region& o) const { return start == o.start && end == o.end; }
};

std::vector<Region> popAll(ActivityProfile& p, uint32_t minSize, uint32_t maxSize) {
    std::vector<Region> out;
    uint32_t s = 0, e = 0;
    while (p.popRegion(&s, &e, minSize, maxSize)) out.push_back({s, e});
    return out;
}

void addRun(ActivityProfile& p, uint32_t begin, const std::vector<double>& values) {
    std::vector<int> extents(values.size(), 0);
    p.add(begin, begin + static_cast<uint32_t>(values.size()), values.data(), extents.data());
}

TEST(ActivityProfile, Kernel) {
    ActivityProfile p(50, 17.0, 1e-5);
    ASSERT_EQ(p.kernel().size(), 51u);
    EXPECT_NEAR(p.kernel()[0], 0.023537, 1e-6);
    EXPECT_NEAR(p.kernel()[50], 0.000311, 1e-6);
    double sum = p.kernel()[0];
    for (size_t i = 1; i < p.kernel().size(); ++i) sum += 2 * p.kernel()[i];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ(p.propagationMargin(), 100);
    ActivityProfile q(50, 17.0, 1e-5);
    EXPECT_NEAR(q.buildKernel(50, 17.0), 0.99703, 1e-5);

    // A larger minimum entry narrows the kernel to the last offset still above it.
    ActivityProfile narrow(50, 17.0, 0.01);
    ASSERT_FALSE(narrow.kernel().empty());
    size_t w = narrow.kernel().size() - 1;
    EXPECT_LT(w, 50u);
    ActivityProfile none(0, 17.0, 1e-5);
    EXPECT_TRUE(none.kernel().empty());
    EXPECT_EQ(none.propagationMargin(), 50);
}

TEST(ActivityProfile, SmoothingSpreadsByKernel) {
    ActivityProfile p(50, 17.0, 1e-5);
    p.reset(1000);
    p.addSmoothed(5000, 2.0);
    ASSERT_EQ(p.values().size(), 101u);
    EXPECT_EQ(p.values().begin()->first, 4950u);
    EXPECT_EQ(p.values().rbegin()->first, 5050u);
    for (int k = -50; k <= 50; ++k) EXPECT_DOUBLE_EQ(p.values().at(5000 + k), 2.0 * p.kernel()[std::abs(k)]) << k;

    // Near the start nothing goes before it.
    p.reset(1000);
    p.addSmoothed(1010, 1.0);
    EXPECT_EQ(p.values().begin()->first, 1000u);
    EXPECT_EQ(p.values().size(), 61u);
    // Before the start by more than the half-width: nothing at all.
    p.reset(1000);
    p.addSmoothed(900, 1.0);
    EXPECT_TRUE(p.values().empty());
}

TEST(ActivityProfile, AddSkipsZerosAndSpreadsExtents) {
    ActivityProfile p(0, 17.0, 1e-5);
    p.reset(0);
    std::vector<double> v{0.0, 0.5, 0.0};
    std::vector<int> ext{0, 2, 0};
    p.add(100, 103, v.data(), ext.data());
    // The one non-zero value, with extent 2, lands with its full value on 99..103.
    ASSERT_EQ(p.values().size(), 5u);
    for (uint32_t x = 99; x <= 103; ++x) EXPECT_EQ(p.values().at(x), 0.5);
    EXPECT_EQ(p.last(), 103u);
    EXPECT_EQ(p.ready(), 53u);

    // Extents are capped at the margin and at position 0.
    ActivityProfile q(0, 17.0, 1e-5);
    q.reset(0);
    std::vector<double> one{1.0};
    std::vector<int> huge{1000};
    q.add(3, 4, one.data(), huge.data());
    EXPECT_EQ(q.values().begin()->first, 0u);
    EXPECT_EQ(q.values().rbegin()->first, 53u);
    EXPECT_EQ(q.ready(), 0u);  // end below the margin
}

TEST(ActivityProfile, LongRunPopsInMaximumRegions) {
    ActivityProfile p(0, 17.0, 1e-5);
    p.reset(0);
    addRun(p, 1000, std::vector<double>(1000, 0.5));
    uint32_t s = 1, e = 1;
    // Not settled far enough yet for a region of up to 300.
    std::vector<Region> got = popAll(p, 50, 300);
    EXPECT_EQ(got, (std::vector<Region>{{1000, 1300}, {1300, 1600}, {1600, 1900}}));
    EXPECT_FALSE(p.popRegion(&s, &e, 50, 300));
    EXPECT_EQ(e, 1900u);  // first pending active position
    p.finalize(5000);
    got = popAll(p, 50, 300);
    EXPECT_EQ(got, (std::vector<Region>{{1900, 2000}}));
    EXPECT_TRUE(p.values().empty());

    // Smoothed: full-length regions are still exactly 300 long (no local minimum on a plateau).
    ActivityProfile k(50, 17.0, 1e-5);
    k.reset(0);
    addRun(k, 1000, std::vector<double>(1000, 0.5));
    k.finalize(100000);
    got = popAll(k, 50, 300);
    ASSERT_GE(got.size(), 4u);
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].end - got[i].start, 300u) << i;
    EXPECT_EQ(got[1].start, got[0].end);
}

TEST(ActivityProfile, PopBeforeReadyAndAfterFinalize) {
    ActivityProfile p(0, 17.0, 1e-5);
    p.reset(0);
    addRun(p, 10, std::vector<double>(20, 0.9));  // ready = 30 - 50 -> 0
    uint32_t s = 7, e = 7;
    EXPECT_FALSE(p.popRegion(&s, &e, 50, 300));
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(s, 0u);
    p.finalize(25);  // drops 25..29
    std::vector<Region> got = popAll(p, 50, 300);
    // Shorter than the minimum size still pops once everything is settled.
    EXPECT_EQ(got, (std::vector<Region>{{10, 25}}));
    EXPECT_FALSE(p.popRegion(&s, &e, 50, 300));
    EXPECT_EQ(e, UINT32_MAX);
}

TEST(ActivityProfile, CutsAtDeepestLocalMinimum) {
    // A run of 40 with dips at offsets 15 (0.3) and 25 (0.1): with maximum 30 and minimum 10 the cut
    // falls right after the deeper dip.
    std::vector<double> v(40, 0.9);
    v[15] = 0.3;
    v[25] = 0.1;
    ActivityProfile p(0, 17.0, 1e-5);
    p.reset(0);
    addRun(p, 100, v);
    p.finalize(1000);
    std::vector<Region> got = popAll(p, 10, 30);
    EXPECT_EQ(got, (std::vector<Region>{{100, 126}, {126, 140}}));

    // Below the minimum size a dip is not a cut candidate.
    ActivityProfile q(0, 17.0, 1e-5);
    q.reset(0);
    addRun(q, 100, v);
    q.finalize(1000);
    got = popAll(q, 27, 30);
    EXPECT_EQ(got, (std::vector<Region>{{100, 130}, {130, 140}}));

    // Gaps and inactive values end a run: a run that stops by itself is not cut.
    std::vector<double> w{0.5, 0.5, 0.001, 0.5, 0.5, 0.5};
    ActivityProfile r(0, 17.0, 1e-5);
    r.reset(0);
    addRun(r, 10, w);
    addRun(r, 20, {0.4, 0.4});
    r.finalize(1000);
    got = popAll(r, 1, 30);
    EXPECT_EQ(got, (std::vector<Region>{{10, 12}, {13, 16}, {20, 22}}));
}

TEST(ActivityProfile, MinimumAtTheLastPositionUsesTheNextValue) {
    // Run of exactly the maximum (10) whose last position is the lowest and the next position is
    // higher again: the cut moves to the full length.
    std::vector<double> v{0.9, 0.9, 0.9, 0.5, 0.9, 0.9, 0.9, 0.9, 0.9, 0.2, 0.8, 0.8};
    ActivityProfile p(0, 17.0, 1e-5);
    p.reset(0);
    addRun(p, 0, v);
    p.finalize(1000);
    std::vector<Region> got = popAll(p, 2, 10);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (Region{0, 10}));
}

}  // namespace
