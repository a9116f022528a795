// Tests of the TNsnv read-name index: every name finds its own slot across lengths and shared prefixes, and a reset forgets them all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/onco/tnsnv.h"

namespace korva::onco {

TEST(TNsnvNameIndex, NamesKeepTheirValuesUntilReset) {
    // Lengths 0..40, names differing only in their last
    // byte, and enough of them that slots collide and probe.
    std::vector<std::string> names;
    for (int length = 0; length <= 40; ++length)
        for (char last : {'a', 'b', 'c'}) names.push_back(std::string(size_t(length), 'r') + last);
    for (int i = 0; i < 2000; ++i) names.push_back("SIM:1:FCX:1:" + std::to_string(i) + "/x");
    tnsnv::ReadNameIndex index;
    for (int round = 0; round < 2; ++round) {
        index.reset(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            int32_t& v = index.at(names[i].c_str());
            EXPECT_EQ(v, -1) << names[i];
            v = int32_t(i);
        }
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string copy = names[i];  // found by content, not by pointer
            EXPECT_EQ(index.at(copy.c_str()), int32_t(i)) << names[i];
        }
    }
    index.reset(3);
    EXPECT_EQ(index.at(names[5].c_str()), -1);
}

}  // namespace korva::onco
