// Tests of the string splitting helpers and the whole-text number readers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"

namespace korva {

namespace {

using Pieces = std::vector<std::string>;

// Runs the splitting helpers and the number readers over small tables of texts, with the expected
// result beside each. The same split cases go through a splitter that copies pieces into a list
// and one that cuts a buffer in place, so the two cannot drift apart. The number readers return
// whether the text was accepted and hand the value back through a reference; they differ in what
// may follow the digits.
struct SplitCase {
    const char* text;
    const char* sep;
    Pieces pieces;
};

// Empty pieces at the start and in the middle are kept, but the one after a final separator is
// dropped: "a,,b," gives three pieces, not four. Empty text gives none. A separator of two
// characters must match whole, so the single ':' in "b:c" does not cut.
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
        // The list starts with an entry to show that splitToList appends and does not clear.
        Pieces list{"kept"};
        splitToList(c.text, c.sep, list);
        Pieces want{"kept"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(list, want) << c.text;

        // Each case needs its own writable copy, as the pieces are ended by NULs written into the
        // buffer. The pointers are good only while buf lives.
        std::string buf = c.text;
        std::vector<char*> ptrs;
        splitInPlace(buf.data(), c.sep, ptrs);
        Pieces inPlace;
        for (char* p : ptrs) {
            // The end itself is allowed, since an empty piece may point at the closing NUL.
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
    // tail still holds "v=w" from the call above, so this also shows that it is cleared when no
    // separator is found.
    splitOnce("k", "=", head, tail);
    EXPECT_EQ(head, "k");
    EXPECT_EQ(tail, "");

    std::map<std::string, std::string> kv{{"z", "old"}};
    // For a repeated key the last value wins, a piece without '=' gets an empty value, and "z",
    // already in the map, stays.
    splitKeyValues("a=1,b=2,a=3,flag", ",", "=", kv);
    std::map<std::string, std::string> want{{"a", "3"}, {"b", "2"}, {"flag", ""}, {"z", "old"}};
    EXPECT_EQ(kv, want);
}

TEST(DriverSysinfoSplit, EmptySeparatorKeepsWholeText) {
    Pieces list;
    // An empty separator matches at every position, so it has to mean no cut at all.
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
    // The lowest value has no positive counterpart in long long, so a reader that negates at the
    // end would overflow here.
    EXPECT_TRUE(parseWholeInteger("-9223372036854775808", LLONG_MIN, LLONG_MAX, i));
    EXPECT_EQ(i, LLONG_MIN);
    EXPECT_FALSE(parseWholeInteger("9223372036854775808", LLONG_MIN, LLONG_MAX, i));
    // The driver's numbers take a '+' before the digits, as strtol does; nothing else changes.
    for (const auto& [text, rest] : std::vector<std::pair<const char*, const char*>>{
             {"+5", "5"}, {"5", "5"}, {"+-5", "+-5"}, {"++5", "++5"}, {"+ 5", "+ 5"}, {"+", "+"}, {"-5", "-5"}})
        EXPECT_STREQ(skipPlusSign(text), rest) << text;
    double d = 0;
    EXPECT_TRUE(parseWholeReal("-1e-3", d));
    EXPECT_DOUBLE_EQ(d, -0.001);
    EXPECT_TRUE(parseWholeReal("7", d));
    // strtod would accept the leading blank, "nan" and "inf"; the reader must not, and 1e999 is
    // refused because it overflows a double.
    for (const char* bad : {"", " 1", "1.5x", "nan", "inf", "-inf", "1e999", "x"}) EXPECT_FALSE(parseWholeReal(bad, d)) << bad;
}

// The same reader for every side file: blanks after the number only where the format allows
// them, never before it, and never a '+'.
TEST(WholeNumbers, BlanksAfterTheNumberAndPiecesOfText) {
    struct Case {
        const char* text;
        bool exact, blanks;  // read as a whole without and with AfterNumber::Blanks
    } cases[] = {
        {"42", true, true},     {"42 ", false, true},  {"42\t\r\n", false, true}, {" 42", false, false},
        {"+42", false, false},  {"42 x", false, false}, {"4 2", false, false},    {"-", false, false},
        {"- 4", false, false},  {"", false, false},     {"\n", false, false},     {"-0", true, true},
    };
    for (const Case& c : cases) {
        long long v = -1;
        EXPECT_EQ(parseWholeInteger(c.text, -100, 100, v), c.exact) << c.text;
        EXPECT_EQ(parseWholeInteger(c.text, -100, 100, v, AfterNumber::Blanks), c.blanks) << c.text;
        EXPECT_EQ(parseWholeInteger(std::string(c.text), -100, 100, v, AfterNumber::Blanks), c.blanks) << c.text;
    }
    // A piece of a longer text, ended by its length, not by a NUL.
    long long v = 0;
    // The number sits at offset 2 with length 4. A length of 5 takes in the tab after it, which is
    // refused unless blanks are allowed.
    const std::string line = "7\t1234\tx";
    EXPECT_TRUE(parseWholeInteger(std::string_view(line).substr(2, 4), 0, 10000, v));
    EXPECT_EQ(v, 1234);
    EXPECT_FALSE(parseWholeInteger(std::string_view(line).substr(2, 5), 0, 10000, v));
}

TEST(WholeNumbers, LeadingIntegerLeavesTheRest) {
    long long v = 0;
    const char* end = nullptr;
    const char* text = "4G";
    EXPECT_TRUE(parseLeadingInteger(text, 0, 100, v, &end));
    EXPECT_EQ(v, 4);
    // end points just past the digits, at the 'G', so the caller can go on to read a unit.
    EXPECT_EQ(end, text + 1);
    text = "-12\t5";
    EXPECT_TRUE(parseLeadingInteger(text, -100, 100, v, &end));
    EXPECT_EQ(v, -12);
    EXPECT_STREQ(end, "\t5");
    // "101" is well formed but over the limit of 100, and the last text overflows long long before
    // its 'K' is reached.
    for (const char* bad : {"+4G", " 4", "G", "", "-", "101", "99999999999999999999K"})
        EXPECT_FALSE(parseLeadingInteger(bad, -100, 100, v, &end)) << bad;
}

}  // namespace

}  // namespace korva
