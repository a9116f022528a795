// Tests of the GVCFtyper's readers of genotype and integer lists in input sample columns.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "algo/vcall/gvcftyper.h"

namespace korva::vcall {

namespace {

TEST(GVCFtyperLists, GenotypePloidy) {
    struct Case {
        const char* gt;
        int ploidy;
    } cases[] = {
        {"0/1", 2}, {"0|1", 2}, {"1|0/2", 3}, {"./.", 2}, {".", 1}, {"1", 1}, {"0/0/0/1", 4}, {"", 1},
    };
    std::vector<int> out;
    for (const Case& c : cases) {
        EXPECT_EQ(parseGenotypeAlleles(c.gt, strlen(c.gt), out), c.ploidy) << c.gt;
        EXPECT_EQ(int(out.size()), c.ploidy) << c.gt;
    }
    parseGenotypeAlleles("2/10", 4, out);
    EXPECT_EQ(out, (std::vector<int>{2, 10}));
}

TEST(GVCFtyperLists, IntegerLists) {
    struct Case {
        const char* text;
        std::vector<int> values;
    } cases[] = {
        {"0,30,450", {0, 30, 450}},
        {"7", {7}},
        {".", {0}},
        {"12,.,3", {12, 0, 3}},
        {"-4,+5", {-4, 5}},
        {"99999999999", {2147483647}},  // clamped, never wraps
    };
    std::vector<int> out;
    for (const Case& c : cases) {
        parseIntList(c.text, strlen(c.text), out);
        EXPECT_EQ(out, c.values) << c.text;
    }
    // Only the given length is read: the rest of the sample column is not part of the list.
    parseIntList("1,2:30", 3, out);
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
}

}  // namespace

}  // namespace korva::vcall
