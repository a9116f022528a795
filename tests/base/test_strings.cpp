// Tests of the string splitting helpers and the whole-text number readers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"

namespace korva {

namespace {

using Pieces = std::vector<std::string>;

struct SplitCase {
    const char* text;
    const char* sep;
    Pieces pieces;
};

const SplitCase kSplitCases[] = {
    {"a,,b,", ",", {"a", "", "b"}},
    {",a", ",", {"", "a"}},
    {"", ",", {}},
    {"abc", ",", {"abc"}},
    {"k::v::", "::", {"k", "v"}},
    {"a::b:c", "::", {"a", "b:c"}},
};

TEST(DriverSysinfoSplit, ToListAndInPlaceAgree) {
    for (const SplitCase& c : kSplitCases) {
        Pieces list{"kept"};
        splitToList(c.text, c.sep, list);
        Pieces want{"kept"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(list, want) << c.text;

        std::string buf = c.text;
        std::vector<char*> ptrs;
        splitInPlace(buf.data(), c.sep, ptrs);
        Pieces inPlace;
        for (char* p : ptrs) {
            EXPECT_TRUE(p >= buf.data() && p <= buf.data() + buf.size());
            inPlace.push_back(p);
        }
        EXPECT_EQ(inPlace, c.pieces) << c.text;
    }
}

TEST(DriverSysinfoSplit, OnceAndKeyValues) {
    std::string head, tail;
    splitOnce("k=v=w", "=", head, tail);
    EXPECT_EQ(head, "k");
    EXPECT_EQ(tail, "v=w");
    splitOnce("k", "=", head, tail);
    EXPECT_EQ(head, "k");
    EXPECT_EQ(tail, "");

    std::map<std::string, std::string> kv{{"z", "old"}};
    splitKeyValues("a=1,b=2,a=3,flag", ",", "=", kv);
    std::map<std::string, std::string> want{{"a", "3"}, {"b", "2"}, {"flag", ""}, {"z", "old"}};
    EXPECT_EQ(kv, want);
}

TEST(DriverSysinfoSplit, EmptySeparatorKeepsWholeText) {
    Pieces list;
    splitToList("abc", "", list);
    EXPECT_EQ(list, Pieces{"abc"});
    std::string head, tail;
    splitOnce("abc", "", head, tail);
    EXPECT_EQ(head, "abc");
}

TEST(WholeNumbers, IntegersAndReals) {
    long long i = 0;
    EXPECT_TRUE(parseWholeInteger("-12", -100, 100, i));
    EXPECT_EQ(i, -12);
    for (const char* bad : {"", " 5", "5 ", "+5", "12x", "abc", "0x10", "101", "-101", "99999999999999999999"})
        EXPECT_FALSE(parseWholeInteger(bad, -100, 100, i)) << bad;
    double d = 0;
    EXPECT_TRUE(parseWholeReal("-1e-3", d));
    EXPECT_DOUBLE_EQ(d, -0.001);
    EXPECT_TRUE(parseWholeReal("7", d));
    for (const char* bad : {"", " 1", "1.5x", "nan", "inf", "-inf", "1e999", "x"}) EXPECT_FALSE(parseWholeReal(bad, d)) << bad;
}

}  // namespace

}  // namespace korva
