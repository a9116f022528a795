// Tests of the option tables: getopt_long caches and the usage layout.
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

}  // namespace korva
