// Tests of ApplyVarCal's FILTER choice and record editing.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "algo/varcal/applyvarcal.h"
#include "varcal_test_util.h"

namespace korva::varcal {

using namespace varcaltest;

namespace {

class ApplyVarCalUnits : public VarCalTest {
protected:
    // Builds the algo from a command line with the output path last. The sixth value of a tranche
    // row is its lowest score: 4, 1, -2 and -10 as the sensitivity rises from 90 to 100. The tests
    // of the filter choice depend on these numbers.
    std::unique_ptr<ApplyVarCal> make(std::vector<std::string> extra) {
        writeFile(path("t.tranches"),
                  "# Variant quality score tranches file\n# Version number 5\ntargetTruthSensitivity,x\n"
                  "90.00,1,1,2.0,2.0,4.0000,VQSRTrancheSNP0.00to90.00,SNP,10,9,0.9\n"
                  "99.00,1,1,2.0,2.0,1.0000,VQSRTrancheSNP90.00to99.00,SNP,10,9,0.99\n"
                  "99.90,1,1,2.0,2.0,-2.0000,VQSRTrancheSNP99.00to99.90,SNP,10,9,0.999\n"
                  "100.00,1,1,2.0,2.0,-10.0000,VQSRTrancheSNP99.90to100.00,SNP,10,10,1.0\n");
        std::vector<std::string> args = {"ApplyVarCal", "--vcf", fixture("varcal_small.vcf.gz"), "--recal",
                                         fixture("varcal_small.vcf.gz"), "--tranches_file", path("t.tranches")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path("out.vcf.gz"));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // Closes argv with a null as main's argv has, without counting it in argc.
        argv.push_back(nullptr);
        // getopt keeps its position in this global between calls. Tests build several objects in
        // one process, so it must go back to the first argument or later option lists would be
        // skipped.
        optind = 1;
        return std::make_unique<ApplyVarCal>(&context_, int(args.size()), argv.data());
    }
};

}  // namespace

// At sensitivity 99 the rows for 99, 99.9 and 100 remain, and a score passes from 1.0 upwards, the
// limit included. A score of 0 is below 1 but not below -2, so it gets the 99.00to99.90 name; -5
// falls in the next tranche. Below -10 the last name gets a plus sign. NaN fails every comparison
// and ends there too.
TEST_F(ApplyVarCalUnits, TrancheChoice) {
    auto a = make({"--sensitivity", "99"});
    ASSERT_TRUE(a->trancheMode());
    ASSERT_EQ(a->tranches.size(), 3u) << "the 90 tranche is dropped";
    struct Case {
        double lod;
        const char* filter;
    } cases[] = {{1.5, "PASS"},
                 {1.0, "PASS"},
                 {0, "VQSRTrancheSNP99.00to99.90"},
                 {-5, "VQSRTrancheSNP99.90to100.00"},
                 {-20, "VQSRTrancheSNP99.90to100.00+"},
                 {NAN, "VQSRTrancheSNP99.90to100.00+"}};
    for (const Case& c : cases) EXPECT_EQ(a->chooseFilter(c.lod), c.filter) << c.lod;
}

TEST_F(ApplyVarCalUnits, CutoffChoiceAndOptions) {
    auto a = make({});
    EXPECT_FALSE(a->trancheMode());
    // Without options the cut-off mode applies with limit 0, and a score equal to the limit
    // passes.
    EXPECT_EQ(a->vqslodCutoff, 0);
    EXPECT_EQ(a->chooseFilter(-0.5), "LOW_VQSLOD");
    EXPECT_EQ(a->chooseFilter(0), "PASS");
    EXPECT_EQ(a->chooseFilter(NAN), "LOW_VQSLOD") << "a score that is not a number passes no cut-off";
    auto c = make({"--vqslod_cutoff", "-3", "--ignore_input_filters", "LowQual,.", "--var_type", "indel"});
    EXPECT_EQ(c->chooseFilter(-2.5), "PASS");
    // The type name is accepted in lower case, and indels are bit 2 of the mask.
    EXPECT_EQ(c->varTypeMask, 2);
    // The dot stands for no filter in a VCF, so it is not kept as a code to ignore.
    EXPECT_EQ(c->ignoredFilters, (std::set<std::string>{"LowQual"}));
    // A number is a mask of variant types: 5 recalibrates SNP records, 4 none.
    EXPECT_EQ(make({"--var_type", "5"})->varTypeMask, 5);
    EXPECT_EQ(make({"--var_type", "4"})->varTypeMask, 4);
    // A mask of no type copies every record unchanged: the tranches of any model decide nothing.
    EXPECT_EQ(make({"--var_type", "4", "--sensitivity", "99"})->varTypeMask, 4);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } errors[] = {
        {{"--sensitivity", "99", "--vqslod_cutoff", "1"}, "ApplyVarCal: cannot set both --sensitivity and --vqslod_cutoff"},
        {{"--sensitivity", "100.5"},
         "ApplyVarCal: invalid sensitivity 100.5\nApplyVarCal: --sensitivity must be from 0 to 100"},
        {{"--sensitivity", "-5"}, "ApplyVarCal: invalid sensitivity -5\nApplyVarCal: --sensitivity must be from 0 to 100"},
        {{"--var_type", "4x"}, "ApplyVarCal: invalid var_type 4x"},
        {{"--vqslod_cutoff", "x"}, "ApplyVarCal: invalid vqslod_cutoff x"},
        {{"--vqslod_cutoff", "-inf"}, "ApplyVarCal: invalid vqslod_cutoff -inf"},
        {{"--sensitivity", "nan"}, "ApplyVarCal: invalid sensitivity nan"},
        // Tranches of the SNP model cannot filter indels.
        {{"--sensitivity", "99", "--var_type", "INDEL"},
         "ApplyVarCal: tranches file " + path("t.tranches") +
             " holds tranches of the SNP model (VQSRTrancheSNP99.90to100.00), but --var_type is INDEL"},
    };
    // Covers options that exclude each other, values out of range, trailing characters, and
    // infinity and NaN, which number parsers commonly accept. Only invalid_argument is caught, and
    // its text must match in full.
    for (const Case& e : errors) {
        try {
            make(e.args);
            ADD_FAILURE() << e.message;
        } catch (const std::invalid_argument& x) {
            EXPECT_EQ(x.what(), e.message);
        }
    }
}

TEST(ApplyVarCalRecord, FilterCodes) {
    // Input codes listed in --ignore_input_filters give way to the recalibration's verdict.
    struct Case {
        // An empty list, a dot, an empty string and "pass" in any of these forms count as no
        // filter, so the new code replaces them.
        std::vector<std::string> before;
        std::set<std::string> ignored;
        const char* code;
        // A failing code is appended after the filters that remain, and not a second time if
        // already there. PASS is written only when nothing else remains: with LowQual ignored,
        // LowQual and Other become Other alone, while LowQual alone becomes PASS.
        std::vector<std::string> after;
        bool scored;  // VarCal collects the site with that list
    } cases[] = {
        {{}, {}, "LOW_VQSLOD", {"LOW_VQSLOD"}, true},
        {{"."}, {}, "LOW_VQSLOD", {"LOW_VQSLOD"}, true},
        {{"pass"}, {}, "X", {"X"}, true},
        {{""}, {}, "PASS", {"PASS"}, true},
        {{"LowQual"}, {}, "LOW_VQSLOD", {"LowQual", "LOW_VQSLOD"}, false},
        {{"LowQual", "LOW_VQSLOD"}, {}, "LOW_VQSLOD", {"LowQual", "LOW_VQSLOD"}, false},
        {{"LowQual"}, {}, "PASS", {"LowQual"}, false},
        {{"LowQual"}, {"LowQual"}, "PASS", {"PASS"}, true},
        {{"LowQual"}, {"LowQual"}, "LOW_VQSLOD", {"LOW_VQSLOD"}, true},
        {{"LowQual", "Other"}, {"LowQual"}, "LOW_VQSLOD", {"Other", "LOW_VQSLOD"}, false},
        {{"LowQual", "Other"}, {"LowQual"}, "PASS", {"Other"}, false},
        {{"LowQual", "PASS"}, {"LowQual", "Other"}, "PASS", {"PASS"}, true},
    };
    for (const Case& c : cases) {
        ApplyVarCal::ParsedRecord r;
        r.filters = c.before;
        // Asked before dropFilters, which changes the list that this check reads.
        EXPECT_EQ(r.passesFilters(c.ignored), c.scored) << c.code;
        r.dropFilters(c.ignored);
        r.addFilter(c.code);
        EXPECT_EQ(r.filters, c.after) << c.code;
    }
}

TEST(ApplyVarCalRecord, FormatRebuildsFilterAndInfo) {
    // The FILTER column is empty here, between two tabs. It parses to no filters and is written
    // back as PASS. INFO comes out sorted by key, with the flag A still without a value, and the
    // sample columns are unchanged.
    char text[] = "chr1\t10\trs1\tA\tG\t30\t\tZ=1;A;B=2\tGT\t0/1\t1/1";
    VCFCache::Record rec;
    ASSERT_EQ(VCFCache::parseLine(rec, text), 0);
    ApplyVarCal::ParsedRecord r;
    r.parse(rec);
    EXPECT_EQ(r.alleleClass, 1);
    EXPECT_TRUE(r.filters.empty());
    std::string out;
    r.format(out);
    EXPECT_EQ(out, "chr1\t10\trs1\tA\tG\t30\tPASS\tA;B=2;Z=1\tGT\t0/1\t1/1\n");
    // A record with no ALT allele and no FORMAT column has class 0, and its dots are kept, in
    // FILTER too. The record, the parsed form and the output string are reused, so this also shows
    // that nothing of the first record stays behind.
    char sites[] = "chr1\t10\t.\tA\t.\t.\t.\t.";
    ASSERT_EQ(VCFCache::parseLine(rec, sites), 0);
    r.parse(rec);
    EXPECT_EQ(r.alleleClass, 0);
    r.format(out);
    EXPECT_EQ(out, "chr1\t10\t.\tA\t.\t.\t.\t.\n");
}

}  // namespace korva::varcal
