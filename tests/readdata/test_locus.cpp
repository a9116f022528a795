// Tests for the coordinate vocabulary: saturating locus arithmetic and the NO_COOR name.
#include <gtest/gtest.h>

#include <cstdint>

#include "readdata/locus.h"

namespace korva {

namespace {

TEST(Locus, AddAndSubStayWithinTheLocusRange) {
    constexpr Locus kMax = UINT32_MAX;
    struct Case {
        Locus a;
        int64_t d;
        Locus sum, difference;  // locusAdd(a, d), locusSub(a, d)
    };
    // The rows take d of both signs to both ends of the range, where results stop at 0 or at
    // UINT32_MAX instead of wrapping: 100 + (-101) gives 0, while 100 - (-101) is a plain 201. The
    // INT64_MIN rows rule out computing locusSub(a, d) as locusAdd(a, -d), because negating that
    // value overflows int64_t.
    const Case cases[] = {
        {100, 0, 100, 100},
        {100, 600, 700, 0},
        {600, 600, 1200, 0},
        {601, 600, 1201, 1},
        {100, -30, 70, 130},
        {100, -100, 0, 200},
        {100, -101, 0, 201},
        {kMax - 5, 5, kMax, kMax - 10},
        {kMax - 5, 6, kMax, kMax - 11},
        {kMax - 5, -5, kMax - 10, kMax},
        {kMax - 5, -6, kMax - 11, kMax},
        {0, INT64_MAX, kMax, 0},
        {kMax, INT64_MIN, 0, kMax},
        {kMax, INT64_MAX, kMax, 0},
        {0, INT64_MIN, 0, kMax},
        {0, 0, 0, 0},
        {kMax, 0, kMax, kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(locusAdd(c.a, c.d), c.sum) << c.a << " + " << c.d;
        EXPECT_EQ(locusSub(c.a, c.d), c.difference) << c.a << " - " << c.d;
    }
}

TEST(Locus, NoCoorIsTheOneNameOnly) {
    // A separate array puts the same characters at another address, so comparing pointers with
    // kNoCoor would fail here.
    char copy[] = "NO_COOR";
    EXPECT_TRUE(isNoCoor(copy));
    EXPECT_TRUE(isNoCoor(kNoCoor));
    for (const char* other : {"NO_COOR1", "NO_COO", "no_coor", "", "chr1"}) EXPECT_FALSE(isNoCoor(other)) << other;
    EXPECT_FALSE(isNoCoor(nullptr));
}

}  // namespace

}  // namespace korva
