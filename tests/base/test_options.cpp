// Tests of the option tables: getopt_long caches, the usage layout and the typed option rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/options.h"

namespace korva {

namespace {

std::string usageOf(const OptionTable& t, const char* header) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    t.printUsage(f, header);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

const OptionEntry kTable[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"two_lines", 0, 0, "First line\nSecond line"},
    {"maybe", 2, 'm', "Optional argument"},
    {"secret", 1, 0, nullptr},
    {"flag", 0, 'f', "A flag"},
    {nullptr, 0, 0, nullptr},
};

TEST(DriverOptionTable, UsageLayout) {
    OptionTable t(kTable);
    std::string expect =
        "Options:\n"
        "  -r, --reference       Reference file (FASTA)\n"   // 17 wide, 7 blanks
        "      --interval_padding\n"
        "                        Amount to pad all intervals\n"
        "      --two_lines       First line\n"
        "                        Second line\n"
        "  -m, --maybe           Optional argument\n"
        "  -f, --flag            A flag\n";
    EXPECT_EQ(usageOf(t, "Options:"), expect);
    EXPECT_EQ(usageOf(t, nullptr), expect.substr(strlen("Options:\n")));
}

// Runs the table over args and returns what parse reported, as "letter:arg" or "#index:arg".
std::vector<std::string> parseAll(OptionTable& t, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> got;
    int index = -1;
    opterr = 0;
    for (int c; (c = t.parse(int(args.size()), argv.data(), &index)) != -1;) {
        std::string tag = c == 0 ? "#" + std::to_string(index) : std::string(1, char(c));
        got.push_back(tag + ":" + (optarg ? optarg : ""));
    }
    opterr = 1;
    return got;
}

TEST(DriverOptionTable, ParseShortLongHiddenAndErrors) {
    OptionTable t(kTable);
    auto got = parseAll(t, {"prog", "-r", "a.fa", "--reference=b.fa", "--secret", "s", "--interval_padding", "5",
                            "-mX", "-m", "--flag", "--nosuch", "--secret"});
    std::vector<std::string> want = {"r:a.fa", "r:b.fa", "#4:s", "#1:5", "m:X", "m:", "f:", "?:", "?:"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(t.shortOptions(), "r:m::f");
}

TEST(DriverOptionTable, ReleaseCacheRestartsAtFirstArgument) {
    OptionTable t(kTable);
    EXPECT_EQ(parseAll(t, {"prog", "-f"}), std::vector<std::string>{"f:"});
    t.releaseCache();
    EXPECT_TRUE(t.shortOptions().empty());
    // optind is left past the first vector; a rebuilt cache starts again at argument 1
    EXPECT_EQ(parseAll(t, {"prog", "-r", "x", "-f"}), (std::vector<std::string>{"r:x", "f:"}));
}

}  // namespace

namespace {

// Runs the typed rows over args ("prog" first); returns the message of a refusal, "" when none.
std::string parseTyped(AlgoOptions& o, std::vector<std::string> args, int* first = nullptr) {
    args.insert(args.begin(), "Algo");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    opterr = 0;
    optind = 1;
    std::string what;
    try {
        int f = o.parse(int(args.size()), argv.data());
        if (first) *first = f;
    } catch (const std::invalid_argument& e) {
        what = e.what();
    }
    opterr = 1;
    return what;
}

TEST(AlgoOptionRows, EachKindFillsItsVariable) {
    int n = 1, f = 0, c = 0;
    int64_t big = 0;
    double r = 0;
    float g = 0;
    bool b = false;
    std::string t;
    std::vector<std::string> list;
    std::string seen;
    AlgoOptions o("Algo");
    o.integer("n", nullptr, n).range(0, 10);
    o.integer("big", nullptr, big);
    o.real("r", nullptr, r);
    o.real("g", nullptr, g);
    o.flag("f", nullptr, f, 7);
    o.flag("b", nullptr, b);
    o.choice("c", nullptr, c, {{"one", 1}, {"two", 2}}, true);
    o.text("t", nullptr, t).letter('t');
    o.paths("p", nullptr, list);
    o.custom("x", nullptr, [&](const char* v) {
        seen += v;
        return true;
    });
    int first = 0;
    EXPECT_EQ(parseTyped(o,
                         {"--n", "10", "--big", "-9000000000", "--r", "2.5", "--g", "0.25", "--f", "--b", "--c", "TWO",
                          "-t", "x", "--p", "a", "--p", "b", "--x", "y", "out"},
                         &first),
              "");
    EXPECT_EQ(n, 10);
    EXPECT_EQ(big, -9000000000LL);
    EXPECT_DOUBLE_EQ(r, 2.5);
    EXPECT_FLOAT_EQ(g, 0.25f);
    EXPECT_EQ(f, 7);
    EXPECT_TRUE(b);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(t, "x");
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(seen, "y");
    EXPECT_EQ(first, 21);
}

TEST(AlgoOptionRows, BadValuesAreRefusedNamingTheOption) {
    int n = 0, c = 0;
    double r = 0;
    float g = 0;
    AlgoOptions o("Algo");
    o.integer("clip", nullptr, n);
    o.integer("level", nullptr, n).range(0, 9).message(": level must be a number from 0 to 9", false);
    o.integer("qual", nullptr, n).range(0, 255).namedMessage();
    o.real("r", nullptr, r);
    o.real("g", nullptr, g);
    o.choice("c", nullptr, c, {{"one", 1}});
    o.custom("x", nullptr, [](const char* v) { return v[0] == 'y'; });
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--clip", "10x"}, "Algo: invalid value '10x' for --clip"},
        {{"--clip", "abc"}, "Algo: invalid value 'abc' for --clip"},
        {{"--clip", "2147483648"}, "Algo: invalid value '2147483648' for --clip"},
        {{"--clip", ""}, "Algo: invalid value '' for --clip"},
        {{"--level", "10"}, "Algo: level must be a number from 0 to 9"},
        {{"--qual", "256"}, "Algo: invalid qual 256"},
        {{"--r", "1.5.1"}, "Algo: invalid value '1.5.1' for --r"},
        {{"--g", "1e39"}, "Algo: invalid value '1e39' for --g"},
        {{"--c", "ONE"}, "Algo: invalid value 'ONE' for --c"},
        {{"--x", "n"}, "Algo: invalid value 'n' for --x"},
        {{"--nosuch"}, "Algo: unknown option"},
    };
    for (const Case& k : cases) EXPECT_EQ(parseTyped(o, k.args), k.message) << k.args[0];
}

TEST(AlgoOptionRows, UnknownOptionPolicies) {
    int n = 0;
    AlgoOptions skip("Algo", AlgoOptions::Unknown::Skip);
    skip.integer("n", nullptr, n);
    EXPECT_EQ(parseTyped(skip, {"--nosuch", "--n", "3"}), "");
    EXPECT_EQ(n, 3);
    AlgoOptions letter("Algo", AlgoOptions::Unknown::ThrowChar);
    EXPECT_EQ(parseTyped(letter, {"--nosuch"}), "Algo: invalid option ?");
    AlgoOptions perr("Algo", AlgoOptions::Unknown::Perror);
    EXPECT_EQ(parseTyped(perr, {"--nosuch"}), "Algo: unknown option ");
}

TEST(AlgoOptionRows, UsageOrderGroupsAndCollect) {
    int n = 0;
    std::string a, b;
    AlgoOptions o("Algo");
    o.text("first", "First row", a).group(OptionGroup::Writer);
    o.integer("hidden", nullptr, n);
    o.text("second", "Second row\nwith two lines", b).group(OptionGroup::Assembly | OptionGroup::FirstFree);
    o.integer("a_rather_long_name", "Long", n);
    o.moveBefore("second", "first");
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    o.printUsage(f, "driver --algo %s out");
    fclose(f);
    const std::string usage(buf, len);
    free(buf);
    EXPECT_EQ(usage,
              "Usage for Algo:\n  driver --algo Algo out\n\nOptions for Algo:\n"
              "      --second          Second row\n"
              "                        with two lines\n"
              "      --first           First row\n"
              "      --a_rather_long_name\n"
              "                        Long\n");
    EXPECT_TRUE(o.find("second")->inGroup(OptionGroup::FirstFree));
    EXPECT_FALSE(o.find("hidden")->inGroup(OptionGroup::Writer));
    // collect reads nothing: the values stay where they were.
    std::vector<std::string> args = {"Algo", "--first", "x", "--hidden", "5", "out"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    optind = 1;
    int first = 0;
    auto got = o.collect(int(args.size()), argv.data(), &first);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got[0].first->name(), "first");
    EXPECT_STREQ(got[1].second, "5");
    EXPECT_EQ(first, 5);
    EXPECT_EQ(a, "");
    EXPECT_EQ(n, 0);
}

}  // namespace

}  // namespace korva
