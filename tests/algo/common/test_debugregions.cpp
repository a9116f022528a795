// Tests of the dbgloc debug-region list: parsing, levels and the overlap test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "algo/common/debugregions.h"

namespace korva {

namespace {

struct Case {
    const char* text;
    int level;
    size_t regions;
    const char* contig;
    Locus start, end;
    int expected;  // isDebugLocation(contig, start, end)
};

TEST(DebugRegions, ParsesRegionsLevelsAndOverlaps) {
    const Case cases[] = {
        // Two regions and a level: the 1-based "100001-102000" is [100000, 102000).
        {"chr1:100001-102000,chr2#5", 5, 2, "chr1", 101999, 102000, 5},
        {"chr1:100001-102000,chr2#5", 5, 2, "chr1", 102000, 102100, 0},
        {"chr1:100001-102000,chr2#5", 5, 2, "chr1", 99000, 100001, 5},
        {"chr1:100001-102000,chr2#5", 5, 2, "chr1", 99000, 100000, 0},
        {"chr1:100001-102000,chr2#5", 5, 2, "chr2", 0, 1, 5},
        {"chr1:100001-102000,chr2#5", 5, 2, "chr10", 0, 1000000, 0},
        // "*" matches every contig; no "#" means level 1.
        {"*#4", 4, 1, "chrX", 7, 8, 4},
        {"*", 1, 1, "chr3", 0, 1, 1},
        // Pieces that do not parse are skipped; empty pieces too.
        {"chr1:0-5,,chr1:20-10,chr1:3-4", 1, 1, "chr1", 2, 3, 1},
        {"chr1:x", 1, 0, "chr1", 0, 100, 0},
        {"#2", 2, 0, "chr1", 0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DebugRegions d;
        d.parse(c.text);
        EXPECT_EQ(d.level(), c.level);
        EXPECT_EQ(d.regions().size(), c.regions);
        EXPECT_EQ(d.isDebugLocation(c.contig, c.start, c.end), c.expected);
    }
}

TEST(DebugRegions, EnvironmentTextIsCopiedAndEachLoadStartsOver) {
    DebugRegions d;
    unsetenv("korva_test_dbgloc");
    d.loadFromEnvironment("korva_test_dbgloc");
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.level(), 0);

    setenv("korva_test_dbgloc", "chr1:11-20,chr2:5#3", 1);
    d.loadFromEnvironment("korva_test_dbgloc");
    ASSERT_EQ(d.regions().size(), 2u);
    EXPECT_EQ(d.regions()[0].contig, "chr1");
    EXPECT_EQ(d.regions()[0].start, 10u);
    EXPECT_EQ(d.regions()[0].end, 20u);
    EXPECT_EQ(d.regions()[1].start, 4u);
    EXPECT_EQ(d.regions()[1].end, 5u);
    // The variable itself is untouched (other algos read it too).
    EXPECT_STREQ(std::getenv("korva_test_dbgloc"), "chr1:11-20,chr2:5#3");

    setenv("korva_test_dbgloc", "chr3", 1);
    d.loadFromEnvironment("korva_test_dbgloc");
    ASSERT_EQ(d.regions().size(), 1u);
    EXPECT_EQ(d.level(), 1);
    EXPECT_EQ(d.isDebugLocation("chr1", 10, 20), 0);
    EXPECT_EQ(d.isDebugLocation("chr3", 1000000, 1000001), 1);
    unsetenv("korva_test_dbgloc");
}

}  // namespace

}  // namespace korva
