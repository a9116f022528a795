// Tests of the activity profile: kernel, smoothing, settling and region cutting.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "algo/vcall/activityprofile.h"

namespace korva::vcall {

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

namespace {

TEST(ActivityProfile, SettlesOnlyPastTheReach) {
    ActivityProfile p(50, 17.0, 1e-5);
    EXPECT_EQ(p.reach(), 150);  // an extent of up to 100, then the kernel's 50
    p.reset(0);
    std::vector<double> v(300, 0.0);
    std::vector<int> ext(300, 0);
    v[100] = 0.5;
    p.add(1000, 1300, v.data(), ext.data());
    EXPECT_EQ(p.ready(), 1150u);
    const std::map<uint32_t, double> before = p.values();
    // A value at the next position with the widest extent reaches 150 back: up to ready, no further.
    std::vector<double> one{0.9};
    std::vector<int> wide{1000};
    p.add(1300, 1301, one.data(), wide.data());
    EXPECT_EQ(p.values().begin()->first, 1050u);
    for (const auto& [pos, value] : p.values()) {
        if (pos < 1150) {
            EXPECT_EQ(value, before.at(pos)) << pos;
        }
    }
    EXPECT_NE(p.values().at(1150), before.at(1150));
}

TEST(ActivityProfile, FullyActiveCellsEndTheirRuns) {
    std::vector<double> v(250, 0.5);
    v[120] = 0.001;  // the cell 100-200 has an inactive position; 0-100 has none
    ActivityProfile p(0, 17.0, 1e-5);
    p.setCellLength(100);
    p.reset(0);
    addRun(p, 0, v);
    p.finalize(1000);
    EXPECT_EQ(popAll(p, 10, 300), (std::vector<Region>{{0, 100}, {100, 120}, {121, 250}}));
    // Without cells the same values give runs cut only by the inactive position.
    ActivityProfile q(0, 17.0, 1e-5);
    q.reset(0);
    addRun(q, 0, v);
    q.finalize(1000);
    EXPECT_EQ(popAll(q, 10, 300), (std::vector<Region>{{0, 120}, {121, 250}}));
}

// Regions of one pass over [0, n) against a pass that starts 150 before a cell and restarts its
// chain where that cell says: the first inactive position, or the end of a fully active cell.
TEST(ActivityProfile, RestartAtACellGivesTheRegionsOfOnePass) {
    const uint32_t n = 12000, cell = 1000;
    std::vector<double> v(n, 0.0);
    std::vector<int> ext(n, 0);
    uint32_t x = 12345;
    for (uint32_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        const bool dense = (i >= 2900 && i < 4300) || (i >= 7950 && i < 8300);  // 3000-4000 active throughout
        if ((x >> 16) % (dense ? 20 : 400) == 0) v[i] = 0.2 + double((x >> 8) % 80) / 100.0;
        if (v[i] > 0 && (x >> 4) % 9 == 0) ext[i] = 20 + int((x >> 12) % 60);
    }
    uint32_t restartedAt = 0;
    auto regionsFrom = [&](uint32_t from, uint32_t cellStart) {
        ActivityProfile p(50, 17.0, 1e-5);
        p.setCellLength(cell);
        p.reset(0);
        std::vector<Region> out;
        for (uint32_t a = from; a < n; a += 700) {  // windows of another length than the cells
            const uint32_t b = std::min(n, a + 700);
            p.add(a, b, v.data() + a, ext.data() + a);
            if (cellStart != UINT32_MAX && p.ready() >= cellStart + cell) {
                uint32_t q = cellStart + cell;
                bool inactive = false;
                for (uint32_t i = cellStart; i < cellStart + cell; ++i) {
                    auto it = p.values().find(i);
                    if (it == p.values().end() || it->second <= ActivityProfile::kActiveThreshold) {
                        q = i;
                        inactive = true;
                        break;
                    }
                }
                p.restart(q, inactive);
                restartedAt = q;
                cellStart = UINT32_MAX;
            }
            if (cellStart != UINT32_MAX) continue;
            for (const Region& r : popAll(p, 50, 300)) out.push_back(r);
        }
        p.finalize(n);
        for (const Region& r : popAll(p, 50, 300)) out.push_back(r);
        return out;
    };
    const std::vector<Region> whole = regionsFrom(0, UINT32_MAX);
    // Every region of the restarted pass, from the restart on, is one of the whole pass.
    for (uint32_t cellStart : {2000u, 3000u, 6000u, 7000u}) {
        const std::vector<Region> got = regionsFrom(cellStart - 150, cellStart);
        std::vector<Region> tail;
        for (const Region& r : whole)
            if (r.start >= restartedAt) tail.push_back(r);
        EXPECT_EQ(got, tail) << cellStart;
        EXPECT_EQ(restartedAt == cellStart + cell, cellStart == 3000) << cellStart;
    }
    // The fully active cell 3000-4000 ends a region at 4000.
    bool cut = false;
    for (const Region& r : whole) cut |= r.end == 4000;
    EXPECT_TRUE(cut);
}

}  // namespace

}  // namespace korva::vcall
