// Tests of the option tables: getopt_long caches, the usage layout and the typed option rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/strings.h"

namespace korva {

namespace {

// Checks option parsing by comparing whole texts: the usage as printed, the options as reported
// and the refusals as worded. OptionTable tests run through parseAll, which turns each reported
// option into a short tag, while AlgoOptions tests bind rows to local variables and run through
// parseTyped, which turns a thrown refusal into its message. Both parsers work on getopt's global
// optind and opterr, so every run depends on where the last one left them. parseTyped therefore
// sets optind itself, whereas an OptionTable needs a new object or releaseCache before a second
// vector. Usage text is captured in a memory stream, which must be closed before its buffer and
// length are read.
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

// Row order matters here: an entry without a letter is reported by its index, so moving "secret"
// or "interval_padding" changes the "#4" and "#1" expected below. The second field is 0 for no
// argument, 1 for a required one and 2 for an optional one. A null help text hides the row from
// the usage but not from parsing, and the null name ends the table.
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
    // Help starts at column 24. "      --interval_padding" is 6 + 18 = 24 wide and leaves no blank
    // before the help, so the help moves to a line of its own; a newline inside a help text is
    // indented to the same column. "secret" has no help and must not appear.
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
    // A null header leaves out the whole header line, with no empty line in its place.
    EXPECT_EQ(usageOf(t, nullptr), expect.substr(strlen("Options:\n")));
}

// Runs the table over args and returns what parse reported, as "letter:arg" or "#index:arg".
std::vector<std::string> parseAll(OptionTable& t, std::vector<std::string> args) {
    // The pointers lead into the strings of args, which is a by-value copy: getopt gets writable
    // text and may reorder argv without touching the caller's vector. args must not grow once the
    // pointers are taken.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> got;
    int index = -1;
    // Stops getopt from printing its own complaint to standard error for the bad options that are
    // passed on purpose.
    opterr = 0;
    for (int c; (c = t.parse(int(args.size()), argv.data(), &index)) != -1;) {
        // Entries without a letter all return 0, so only the index tells them apart. For other
        // results the index is not looked at, and the returned character, '?' for an error
        // included, becomes the tag.
        std::string tag = c == 0 ? "#" + std::to_string(index) : std::string(1, char(c));
        // optarg is null for an option that came without a value, and a std::string cannot be
        // built from null, so it is shown as empty text: a bare "-f" gives "f:".
        got.push_back(tag + ":" + (optarg ? optarg : ""));
    }
    opterr = 1;
    return got;
}

TEST(DriverOptionTable, ParseShortLongHiddenAndErrors) {
    OptionTable t(kTable);
    // "-mX" carries its optional value in the same word; "-m" followed by "--flag" has none, since
    // an optional value is not taken from the next word. The two errors differ in kind: "--nosuch"
    // is unknown, and the last "--secret" lacks its required value because the vector ends there.
    auto got = parseAll(t, {"prog", "-r", "a.fa", "--reference=b.fa", "--secret", "s", "--interval_padding", "5",
                            "-mX", "-m", "--flag", "--nosuch", "--secret"});
    std::vector<std::string> want = {"r:a.fa", "r:b.fa", "#4:s", "#1:5", "m:X", "m:", "f:", "?:", "?:"};
    EXPECT_EQ(got, want);
    // One colon marks a required argument, two an optional one. Rows without a letter add nothing,
    // so three of the six options appear, in table order.
    EXPECT_EQ(t.shortOptions(), "r:m::f");
}

TEST(DriverOptionTable, AbbreviationsOfSeveralLongOnlyEntriesAreRefused) {
    // Three groups share a prefix: "min_" and "emit_" each cover two rows without letters, and
    // "ma" covers "maybe", which has a letter, and "many", which has none.
    const OptionEntry table[] = {
        {"min_map_qual", 1, 0, nullptr}, {"min_base_qual", 1, 0, nullptr}, {"emit_conf", 1, 0, nullptr},
        {"emit_mode", 1, 0, nullptr},    {"maybe", 2, 'm', nullptr},       {"many", 0, 0, nullptr},
        {nullptr, 0, 0, nullptr},
    };
    // Each vector with a table of its own: a table parses from argument 1 once.
    auto run = [&](std::vector<std::string> args) {
        OptionTable t(table);
        return parseAll(t, std::move(args));
    };
    // A prefix of one entry stands for it; a prefix of several (all long-only, so all returning
    // 0 to the caller) is refused, as is one of a lettered entry and a long-only one.
    EXPECT_EQ(run({"prog", "--min_m", "40", "--emit_c", "9", "--min_base_qual", "5"}),
              (std::vector<std::string>{"#0:40", "#2:9", "#1:5"}));
    // glibc's getopt_long calls a prefix ambiguous only when the candidates differ in argument
    // kind, flag or value. These two rows agree in all of that, so the refusal is worth its own
    // check: taking the first match would store 40 under the wrong option.
    EXPECT_EQ(run({"prog", "--min", "40"}), (std::vector<std::string>{"?:"}));
    EXPECT_EQ(run({"prog", "--emit", "10"}), (std::vector<std::string>{"?:"}));
    EXPECT_EQ(run({"prog", "--ma"}), (std::vector<std::string>{"?:"}));
    // One more letter settles it: "may" fits only "maybe", reported by its letter, and "man" fits
    // only "many", reported as index 5.
    EXPECT_EQ(run({"prog", "--may=x", "--man"}), (std::vector<std::string>{"m:x", "#5:"}));
}

TEST(DriverOptionTable, ReleaseCacheRestartsAtFirstArgument) {
    OptionTable t(kTable);
    // This run ends with optind at 2. Were the next vector read from there, it would start at "x"
    // and miss "-r".
    EXPECT_EQ(parseAll(t, {"prog", "-f"}), std::vector<std::string>{"f:"});
    t.releaseCache();
    // The string of short options belongs to the cache, so it is empty until the next parse builds
    // it again.
    EXPECT_TRUE(t.shortOptions().empty());
    // optind is left past the first vector; a rebuilt cache starts again at argument 1
    EXPECT_EQ(parseAll(t, {"prog", "-r", "x", "-f"}), (std::vector<std::string>{"r:x", "f:"}));
}

}  // namespace

namespace {

// Runs the typed rows over args ("prog" first); returns the message of a refusal, "" when none.
std::string parseTyped(AlgoOptions& o, std::vector<std::string> args, int* first = nullptr) {
    // Slot 0 holds the algorithm's name, so callers pass options only, but an index returned
    // through first counts this word too.
    args.insert(args.begin(), "Algo");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    opterr = 0;
    // The previous parse left optind at its end, or part of the way through if it threw. Resetting
    // it lets one AlgoOptions serve a whole table of cases.
    optind = 1;
    std::string what;
    try {
        int f = o.parse(int(args.size()), argv.data());
        // Skipped when parse throws, so after a refusal the caller's variable keeps its old value.
        if (first) *first = f;
    } catch (const std::invalid_argument& e) {
        // Only std::invalid_argument counts as a refusal; an exception of another type leaves this
        // function and fails the test.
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
    // Both ends of a range are allowed: the 10 passed below is the upper end itself.
    o.integer("n", nullptr, n).range(0, 10);
    // The value passed, -9000000000, does not fit in 32 bits, so it shows that an int64_t variable
    // is read at its full width.
    o.integer("big", nullptr, big);
    o.real("r", nullptr, r);
    o.real("g", nullptr, g);
    // An int flag stores the number given here, 7, not 1; the bool flag in the next row becomes
    // true.
    o.flag("f", nullptr, f, 7);
    o.flag("b", nullptr, b);
    // The final true makes matching ignore letter case, so "TWO" finds "two" and stores its
    // number, 2.
    o.choice("c", nullptr, c, {{"one", 1}, {"two", 2}}, true);
    o.text("t", nullptr, t).letter('t');
    o.paths("p", nullptr, list);
    // The callback gets the value's text and returns whether it accepts it. Appending rather than
    // assigning would show a second call as "yy".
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
    // The name is word 0 and the options with their values are words 1 to 20, so "out", the first
    // word that is no option, is word 21.
    EXPECT_EQ(first, 21);
}

TEST(AlgoOptionRows, BadValuesAreRefusedNamingTheOption) {
    int n = 0, c = 0;
    double r = 0;
    float g = 0;
    AlgoOptions o("Algo");
    // No range is set, yet 2147483648, one past the largest int, is refused. With no bounds
    // declared, the message has no second line telling them.
    o.integer("clip", nullptr, n);
    // The false leaves the value out of the message, and boundsInMessage drops the extra bounds
    // line because the text already states the bounds. The leading ": " joins the text to the name
    // "Algo".
    o.integer("level", nullptr, n).range(0, 9).message(": level must be a number from 0 to 9", false).boundsInMessage();
    o.integer("qual", nullptr, n).range(0, 255).namedMessage();
    o.real("r", nullptr, r);
    // 1e39 is an ordinary double but beyond the largest float, about 3.4e38, so a float row must
    // refuse it instead of storing infinity.
    o.real("g", nullptr, g);
    o.choice("c", nullptr, c, {{"one", 1}});
    o.custom("x", nullptr, [](const char* v) { return v[0] == 'y'; });
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The bounds line is added only when the value reads as a number: 256 for --qual gets it,
    // while 2.5, which is no integer, gets the first line alone. An empty value is refused, not
    // read as 0.
    const std::vector<Case> cases = {
        {{"--clip", "10x"}, "Algo: invalid value '10x' for --clip"},
        {{"--clip", "abc"}, "Algo: invalid value 'abc' for --clip"},
        {{"--clip", "2147483648"}, "Algo: invalid value '2147483648' for --clip"},
        {{"--clip", ""}, "Algo: invalid value '' for --clip"},
        {{"--level", "10"}, "Algo: level must be a number from 0 to 9"},
        {{"--qual", "256"}, "Algo: invalid qual 256\nAlgo: --qual must be from 0 to 255"},
        {{"--qual", "2.5"}, "Algo: invalid qual 2.5"},
        {{"--r", "1.5.1"}, "Algo: invalid value '1.5.1' for --r"},
        {{"--g", "1e39"}, "Algo: invalid value '1e39' for --g"},
        {{"--c", "ONE"}, "Algo: invalid value 'ONE' for --c"},
        {{"--x", "n"}, "Algo: invalid value 'n' for --x"},
        {{"--nosuch"}, "Algo: unknown option\nAlgo: no option --nosuch"},
    };
    for (const Case& k : cases) EXPECT_EQ(parseTyped(o, k.args), k.message) << k.args[0];
}

// A row read as strtol reads (the driver's numbers) takes a '+' before the digits; the others
// refuse it, and neither takes a blank or a second sign.
TEST(AlgoOptionRows, APlusSignWhereTheRowTakesIt) {
    int plain = 0, signedRow = 0;
    std::vector<int32_t> list;
    AlgoOptions o("Algo");
    o.integer("plain", nullptr, plain);
    // message has no false here, so the refused text is put after it: "+0" gives "Algo: bad +0".
    o.integer("signed", nullptr, signedRow).plusSign().range(1, 8).boundsInMessage().message(": bad ");
    o.integers("list", nullptr, list).plusSign();
    EXPECT_EQ(parseTyped(o, {"--signed", "+2", "--list", "+3", "--list", "-4"}), "");
    EXPECT_EQ(signedRow, 2);
    EXPECT_EQ(list, (std::vector<int32_t>{3, -4}));
    EXPECT_EQ(parseTyped(o, {"--plain", "+2"}), "Algo: invalid value '+2' for --plain");
    // "+0" and "+9" are well formed but lie just outside 1 to 8; the others are malformed. All get
    // the same one-line message because the bounds line is turned off for this row.
    for (const char* bad : {"+0", "+9", "+-2", "++2", "+ 2", " +2", "+"})
        EXPECT_EQ(parseTyped(o, {"--signed", bad}), std::string("Algo: bad ") + bad) << bad;
}

// Each row's bounds, as the refusal tells them, and the values at and just past them.
TEST(AlgoOptionRows, BoundsAreToldAndKept) {
    int count = 0, mode = 0, whole = 0;
    double fraction = 0, level = 0, lod = 0, weight = 0;
    float ratio = 0;
    std::vector<int32_t> thresholds;
    std::vector<double> levels;
    AlgoOptions o("Algo");
    // The upper end equals the limit of int, but declaring it changes the refusal: 2147483648 now
    // gets the bounds line, which a row without a range does not give.
    o.integer("count", nullptr, count).range(0, INT32_MAX);
    o.integer("mode", nullptr, mode).range(0, 3);
    o.real("fraction", nullptr, fraction).range(0, 1);
    // openBelow shuts out the lower end only: 0 is refused, while 1e-9 and 100 are accepted.
    o.real("level", nullptr, level).range(0, 100).openBelow().namedMessage();
    o.real("lod", nullptr, lod);
    // HUGE_VAL stands for no bound on that side, and the told text leaves it out: "more than 0"
    // here, "0 or more" for ratio and "at most 5" for below.
    o.real("weight", nullptr, weight).range(0, HUGE_VAL).openBelow();
    o.real("ratio", nullptr, ratio).range(0, HUGE_VAL);
    o.real("below", nullptr, weight).range(-HUGE_VAL, 5);
    o.integers("thresh", nullptr, thresholds).range(0, INT32_MAX);
    o.reals("tranche", nullptr, levels).range(0, 100).openBelow();
    // The callback checks -1 to 1 by itself, and integral and range give the row the same bounds
    // to tell. Keep the two in step, or the message will state limits the callback does not apply.
    o.custom("whole", nullptr, [&](const char* v) {
         long long n = 0;
         if (!parseWholeInteger(v, -1, 1, n)) return false;
         whole = int(n);
         return true;
     }).integral().range(-1, 1);
    struct Case {
        std::string option, value, message;  // message "" for an accepted value
    };
    // "-1" and "-1x" show the split: the first is a number out of range and is told the bounds,
    // the second is no number and is not. Likewise 1e39 for ratio lies within its open-ended range
    // but not within float, so no bounds are told.
    const std::vector<Case> cases = {
        {"count", "0", ""},
        {"count", "2147483647", ""},
        {"count", "-1", "Algo: invalid value '-1' for --count\nAlgo: --count must be from 0 to 2147483647"},
        {"count", "2147483648", "Algo: invalid value '2147483648' for --count\nAlgo: --count must be from 0 to 2147483647"},
        {"count", "-1x", "Algo: invalid value '-1x' for --count"},
        {"mode", "3", ""},
        {"mode", "4", "Algo: invalid value '4' for --mode\nAlgo: --mode must be from 0 to 3"},
        {"fraction", "1", ""},
        {"fraction", "0", ""},
        {"fraction", "2", "Algo: invalid value '2' for --fraction\nAlgo: --fraction must be from 0 to 1"},
        {"fraction", "-0.001", "Algo: invalid value '-0.001' for --fraction\nAlgo: --fraction must be from 0 to 1"},
        {"level", "100", ""},
        {"level", "1e-9", ""},
        {"level", "0", "Algo: invalid level 0\nAlgo: --level must be more than 0 and at most 100"},
        {"level", "-5", "Algo: invalid level -5\nAlgo: --level must be more than 0 and at most 100"},
        {"lod", "-1e300", ""},
        {"weight", "0", "Algo: invalid value '0' for --weight\nAlgo: --weight must be more than 0"},
        {"ratio", "-1", "Algo: invalid value '-1' for --ratio\nAlgo: --ratio must be 0 or more"},
        {"ratio", "1e39", "Algo: invalid value '1e39' for --ratio"},
        {"below", "6", "Algo: invalid value '6' for --below\nAlgo: --below must be at most 5"},
        {"thresh", "-5", "Algo: invalid value '-5' for --thresh\nAlgo: --thresh must be from 0 to 2147483647"},
        {"thresh", "15", ""},
        {"tranche", "0", "Algo: invalid value '0' for --tranche\nAlgo: --tranche must be more than 0 and at most 100"},
        {"tranche", "99.9", ""},
        {"whole", "2", "Algo: invalid value '2' for --whole\nAlgo: --whole must be from -1 to 1"},
        {"whole", "-1", ""},
    };
    for (const Case& k : cases)
        EXPECT_EQ(parseTyped(o, {"--" + k.option, k.value}), k.message) << k.option << " " << k.value;
    // The refused values left nothing behind: -5 came before 15 in the cases, yet the list holds
    // 15 alone.
    EXPECT_EQ(thresholds, (std::vector<int32_t>{15}));
    EXPECT_EQ(levels, (std::vector<double>{99.9}));
    EXPECT_EQ(whole, -1);
    EXPECT_EQ(o.find("level")->boundsText(), "more than 0 and at most 100");
    EXPECT_EQ(o.find("lod")->boundsText(), "");
    // A row can be numeric without being ranged; lod has no bounds, so its text is empty.
    EXPECT_TRUE(o.find("lod")->numeric());
    EXPECT_FALSE(o.find("lod")->ranged());
}

TEST(AlgoOptionRows, ChoiceOfWordsKeepsTheWord) {
    std::string format = "unset", kept = "vcf";
    AlgoOptions o("Algo");
    // With letter case ignored, the word stored is the one in the list, not the one typed: "CRAM"
    // is kept as "cram", so later comparisons need one spelling only.
    o.choice("format", nullptr, format, {"bam", "cram"}, true).message(": format must be BAM or CRAM", false);
    o.choice("kept", nullptr, kept, {"table", "vcf"});
    EXPECT_EQ(parseTyped(o, {"--format", "CRAM", "--kept", "table"}), "");
    EXPECT_EQ(format, "cram");
    EXPECT_EQ(kept, "table");
    EXPECT_EQ(parseTyped(o, {"--kept", "json"}), "Algo: invalid value 'json' for --kept");
    // Without the final true the case must match, so "VCF" is refused although "vcf" is listed.
    EXPECT_EQ(parseTyped(o, {"--kept", "VCF"}), "Algo: invalid value 'VCF' for --kept");
    EXPECT_EQ(parseTyped(o, {"--format", "sam"}), "Algo: format must be BAM or CRAM");
    EXPECT_EQ(o.find("kept")->wordList(), (std::vector<std::string>{"table", "vcf"}));
}

// What the refusal of an option outside the table says on its second line.
TEST(AlgoOptionRows, UnknownOptionsAreRefusedNamingThem) {
    int n = 0;
    bool flag = false;
    std::string known;
    // Fills each AlgoOptions below with the same rows, as the treatment of unknown options is
    // fixed when the object is constructed. The rows of all three share n, flag and known.
    auto table = [&](AlgoOptions& o) {
        o.integer("min_map_qual", nullptr, n);
        o.integer("min_base_qual", nullptr, n);
        o.integer("emit_conf", nullptr, n);
        o.integer("emit_mode", nullptr, n);
        o.flag("rmdup", nullptr, flag);
        o.flag("fixmate", nullptr, flag);
        o.flag("ignore_overhang", nullptr, flag);
        o.text("known", nullptr, known).letter('k');
    };
    AlgoOptions o("Algo");
    table(o);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The second line names a near option for a slip of one character, nothing near for "--zzz",
    // where "=3" is cut off too, and both candidates for a shared prefix. A prefix of a single
    // option counts as that option, so "--min_b" is refused under its full name.
    const std::vector<Case> cases = {
        {{"--rmdupp"}, "Algo: unknown option\nAlgo: no option --rmdupp; the nearest is --rmdup"},
        {{"--fixmatee"}, "Algo: unknown option\nAlgo: no option --fixmatee; the nearest is --fixmate"},
        {{"--ignore-overhang"}, "Algo: unknown option\nAlgo: no option --ignore-overhang; the nearest is --ignore_overhang"},
        {{"--zzz=3"}, "Algo: unknown option\nAlgo: no option --zzz"},
        {{"--min", "40"}, "Algo: unknown option\nAlgo: --min is ambiguous: it could be --min_map_qual or --min_base_qual"},
        {{"--emit", "10"}, "Algo: unknown option\nAlgo: --emit is ambiguous: it could be --emit_conf or --emit_mode"},
        {{"--min_base_qual"}, "Algo: unknown option\nAlgo: --min_base_qual needs a value"},
        {{"--min_b"}, "Algo: unknown option\nAlgo: --min_base_qual needs a value"},
        {{"--rmdup=1"}, "Algo: unknown option\nAlgo: --rmdup takes no value"},
        {{"-k"}, "Algo: unknown option\nAlgo: -k needs a value"},
        {{"-x"}, "Algo: unknown option\nAlgo: no option -x"},
        {{"--min_b", "7", "--rmd", "-kfile", "out"}, ""},
    };
    for (const Case& k : cases) EXPECT_EQ(parseTyped(o, k.args), k.message) << k.args[0];
    // The final case alone stores into n, through the prefix "--min_b"; every other case is
    // refused before a number is stored.
    EXPECT_EQ(n, 7);
    // The mode changes only the first line. The '?' in it is what getopt returns for an option it
    // refuses; the second line is worded as in the default mode.
    AlgoOptions letter("Algo", AlgoOptions::Unknown::ThrowChar);
    table(letter);
    EXPECT_EQ(parseTyped(letter, {"--nosuch"}), "Algo: invalid option ?\nAlgo: no option --nosuch");
    AlgoOptions perr("Algo", AlgoOptions::Unknown::Perror);
    table(perr);
    EXPECT_EQ(parseTyped(perr, {"--emit"}),
              "Algo: unknown option \nAlgo: --emit is ambiguous: it could be --emit_conf or --emit_mode");
}

TEST(AlgoOptionRows, EachRowTellsTheValueItStartsAt) {
    int n = 30, f = 0, on = 7, c = 2;
    int64_t big = -9000000000LL;
    double r = 0.5;
    float g = 2.2f;
    std::string word = "HOSTILE", t = "x";
    std::vector<int32_t> ints{10, 25};
    std::vector<double> reals;
    std::vector<std::string> list{"a", "b"};
    AlgoOptions o("Algo");
    o.integer("n", nullptr, n);
    o.flag("f", nullptr, f, 7);
    // on already holds 7, the number its flag stores, so it is told as "1"; f holds 0 and is told
    // as "0".
    o.flag("on", nullptr, on, 7);
    o.integer("big", nullptr, big);
    o.real("r", nullptr, r);
    // Must come out as "2.2": widened to double and printed in full, the float would show digits
    // that nobody typed.
    o.real("g", nullptr, g);
    o.choice("c", nullptr, c, {{"one", 1}, {"two", 2}});
    o.choice("w", nullptr, word, {"NONE", "HOSTILE"});
    o.text("t", nullptr, t);
    o.integers("ints", nullptr, ints);
    o.reals("reals", nullptr, reals);
    o.paths("p", nullptr, list);
    // A callback row has no variable to read a start value from, so it tells "-" unless startsAt
    // supplies the text, as in the next row.
    o.custom("x", nullptr, [](const char*) { return true; });
    o.custom("y", nullptr, [](const char*) { return true; }).startsAt([] { return std::string("20"); });
    std::vector<std::string> got;
    for (const auto& row : o.rows()) got.push_back(row->startText());
    EXPECT_EQ(got, (std::vector<std::string>{"30", "0", "1", "-9000000000", "0.5", "2.2", "two", "HOSTILE", "x",
                                             "10,25", "", "a,b", "-", "20"}));
}

TEST(AlgoOptionRows, AMessageOfItsOwnMayGoOnAfterTheValue) {
    int policy = 0;
    // With an empty name the refusal has no "Algo: " before it, so the message starts with its own
    // words.
    AlgoOptions o("");
    o.choice("policy", nullptr, policy, {{"least", 0}, {"most", 1}}, true)
        .message("Invalid --policy ", true, ", least/most expected");
    EXPECT_EQ(parseTyped(o, {"--policy", "MOST"}), "");
    EXPECT_EQ(policy, 1);
    EXPECT_EQ(parseTyped(o, {"--policy", "last"}), "Invalid --policy last, least/most expected");
}

TEST(AlgoOptionRows, UsageOrderGroupsAndCollect) {
    int n = 0;
    std::string a, b;
    AlgoOptions o("Algo");
    o.text("first", "First row", a).group(OptionGroup::Writer);
    // No help text, so the row is missing from the usage, yet collect still finds it.
    o.integer("hidden", nullptr, n);
    o.text("second", "Second row\nwith two lines", b).group(OptionGroup::Assembly | OptionGroup::FirstFree);
    // With its dashes and indent this name is 26 wide, past column 24, so its help goes on the
    // next line.
    o.integer("a_rather_long_name", "Long", n);
    // Moves "second" ahead of "first" in the usage, though it was added later.
    o.moveBefore("second", "first");
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // The %s in the text is replaced by the algorithm's name.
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
    // This test calls collect without parseTyped, so it has to reset optind itself.
    optind = 1;
    int first = 0;
    auto got = o.collect(int(args.size()), argv.data(), &first);
    // An assertion that ends the test, since the lines after it index into got.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got[0].first->name(), "first");
    EXPECT_STREQ(got[1].second, "5");
    EXPECT_EQ(first, 5);
    EXPECT_EQ(a, "");
    EXPECT_EQ(n, 0);
}

}  // namespace

}  // namespace korva
