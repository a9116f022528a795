// Tests of the VarCal front end: generator, allele classes, options, annotation preparation and normalisation, tranches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/varcal/varcal.h"
#include "algo/varcal/varcal_random.h"
#include "algo/varcal/varcal_tranche.h"
#include "base/runstatus.h"
#include "varcal_test_util.h"
#include "support/scratch.h"

namespace korva::varcal {

using namespace varcaltest;

TEST(JavaRandom, KnownSequences) {
    JavaUtil::Random r(0);
    EXPECT_EQ(r.nextDouble(), 0.730967787376657);
    r.setSeed(0);
    EXPECT_EQ(r.nextLong(), -4962768465676381896LL);
    r.setSeed(0);
    EXPECT_EQ(r.nextGaussian(), 0.8025330637390305);
    // Gaussians come in pairs: the first call computes two and keeps one back. The state is saved
    // between the calls to show that handing out the kept one leaves the generator where it was.
    uint64_t state = r.state;
    EXPECT_EQ(r.nextGaussian(), -0.9015460884175122);
    EXPECT_EQ(r.state, state) << "the second Gaussian is the stored one";
    r.setSeed(0);
    const bool expected[] = {true, true, false, true, true};
    for (bool b : expected) EXPECT_EQ(r.nextBoolean(), b);
    // Seed 47382911 followed by 801 draws of next(32) gives the same next double that SeedWarmUp
    // expects from a VarCal made without --srand. A change of the seed or of the number of warm-up
    // draws has to show up in both tests.
    JavaUtil::Random d(47382911);
    for (int i = 0; i < 801; ++i) d.next(32);
    EXPECT_EQ(d.nextDouble(), 0.8991115004368746);
}

// Two generators start from one seed and are compared by state. Shuffling three elements must move
// the generator as far as two nextDouble calls, because the first element needs no draw. An extra
// or missing draw would shift the random numbers that follow.
TEST(JavaRandom, ShuffleDrawsOnePerElementAfterTheFirst) {
    JavaUtil::Random a(5), b(5);
    std::vector<int> v = {1, 2, 3};
    a.shuffle(v);
    b.nextDouble();
    b.nextDouble();
    EXPECT_EQ(a.state, b.state);
    // A single element has nothing to swap with, so the state must still equal that of b, which
    // has drawn nothing since the last comparison.
    std::vector<int> one = {7};
    a.shuffle(one);
    EXPECT_EQ(a.state, b.state);
    // Sorting removes the order, so this only checks that the shuffle lost or repeated no element;
    // the particular permutation is not pinned.
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<int>{1, 2, 3}));
}

// The result is the OR of one bit per ALT allele: 1 for a single-base change, 2 for a change of
// length or <DEL>, 4 for several bases replaced by as many. "AC" to "GT,A" gives 4 | 2 = 6.
// Alleles such as <NON_REF>, <*>, "." or a copy of REF add no bit but are still counted, so
// "G,<NON_REF>" has bits 1 and count 2.
TEST(ClassifyAlleles, Table) {
    struct Case {
        const char* ref;
        const char* alt;
        int bits;
        int count;
    } cases[] = {
        {"A", "G", 1, 1},          {"A", "C,G", 1, 2},       {"AC", "GT", 4, 1},    {"ACG", "A", 2, 1},
        {"A", "AT", 2, 1},         {"A", "G,AT", 3, 2},      {"A", "A", 0, 1},      {"A", "", 0, 0},
        {"A", ".", 0, 1},          {"A", "<NON_REF>", 0, 1}, {"A", "<*>", 0, 1},    {"A", "G,<NON_REF>", 1, 2},
        {"A", "<DEL>", 2, 1},      {"AC", "GT,A", 6, 2},     {"A", "A,G", 1, 2},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a call that leaves the output argument unwritten is caught.
        int16_t count = -1;
        EXPECT_EQ(classifyAlleles(c.ref, c.alt, &count), c.bits) << c.ref << " " << c.alt;
        EXPECT_EQ(count, c.count) << c.ref << " " << c.alt;
    }
}

// Adds nothing to VarCalTest; it gives the option tests a suite name of their own.
class VarCalOptions : public VarCalTest {};

TEST_F(VarCalOptions, DefaultsAndEffects) {
    auto v = make({"--annotation", "QD"});
    EXPECT_EQ(v->param.max_gaussians, 8);
    // The mask without --var_type is 1, the SNP bit, and that choice also brings the default of 8
    // Gaussians checked above.
    EXPECT_EQ(v->varTypeMask, 1);
    EXPECT_TRUE(v->trancheLevels.empty());
    auto i = make({"--annotation", "QD", "--var_type", "indel", "--bad_lod_thresh", "-3", "--ignore_input_filters",
                   "LowQual,.,,Other", "--ignore_input_filters", "X"});
    // "indel" is accepted in lower case and becomes mask 2, while varTypeText keeps the spelling
    // of the command line. The type also lowers the default of max_gaussians from 8 to 4, as the
    // option itself is not given here.
    EXPECT_EQ(i->varTypeMask, 2);
    EXPECT_EQ(i->varTypeText, "indel");
    EXPECT_EQ(i->param.max_gaussians, 4);
    EXPECT_EQ(i->param.bad_lod_thresh, -3.0);
    // --ignore_input_filters may be repeated and each value may be a comma-separated list; the
    // names from both uses end up in one set.
    EXPECT_EQ(i->ignoredFilters, (std::set<std::string>{"", "LowQual", "Other", "X"}));
    auto b = make({"--annotation", "QD", "--var_type", "BOTH", "--tranche", "99.9", "--tranche", "90"});
    // BOTH is 1 | 2 = 3. With the SNP bit present the Gaussian default is the SNP one, 8, and not
    // the 4 of a pure indel run.
    EXPECT_EQ(b->varTypeMask, 3);
    EXPECT_EQ(b->param.max_gaussians, 8);
    // The levels stay in the order given, here descending. Sorting is left to calculateTranches,
    // which returns its tranches in ascending order.
    EXPECT_EQ(b->trancheLevels, (std::vector<double>{99.9, 90}));
    // Values whose meaning is kept: a number is a mask of variant types (5 collects SNP data and
    // takes the SNP default of Gaussians), a tranche at 0, counts as high as asked for, any nthr.
    auto n = make({"--annotation", "QD", "--var_type", "5", "--tranche", "0", "--kmeans_iter", "2147483647",
                   "--max_iter", "2147483647", "--iter_for_marginal", "2147483647", "--plot_simu_steps", "2147483647",
                   "--nthr", "-3", "--target_titv", "-1"});
    EXPECT_EQ(n->varTypeMask, 5);
    EXPECT_EQ(n->param.max_gaussians, 8);
    EXPECT_EQ(n->trancheLevels, (std::vector<double>{0}));
    EXPECT_EQ(n->param.kmeans_iter, 2147483647);
    EXPECT_EQ(n->param.nthr, -3);
    EXPECT_EQ(make({"--annotation", "QD", "--var_type", "0"})->varTypeMask, 0);
    // The name depends on bits 1 and 2 alone: 5 & 3 = 1 is SNP, 6 & 3 = 2 is INDEL, -1 has both
    // bits set, and 4 & 3 = 0 selects neither, which reads "no".
    EXPECT_STREQ(varTypeSelection(5), "SNP");
    EXPECT_STREQ(varTypeSelection(6), "INDEL");
    EXPECT_STREQ(varTypeSelection(-1), "SNP and INDEL");
    EXPECT_STREQ(varTypeSelection(4), "no");
}

// Messages are compared in full. Text that cannot be read as a number gives one line naming the
// option and the text; a number outside the range gives that line and a second one with the
// limits. The last cases concern options in combination: three annotations require --prior_counts
// above 3 - 1 = 2, so exactly 2 is refused, and a --resource must be followed by its
// --resource_param before the next --resource.
TEST_F(VarCalOptions, Errors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--annotation", "QD", "--annotation", "QD"}, "VarCal: --annotation QD duplicated"},
        {{"--annotation", "QD", "--partsize", "0"}, "VarCal: invalid partsize 0\nVarCal: --partsize must be from 1 to 2147483647"},
        {{"--annotation", "QD", "--tranche", "101"}, "VarCal: invalid tranche 101\nVarCal: --tranche must be from 0 to 100"},
        {{"--annotation", "QD", "--tranche", "-1"}, "VarCal: invalid tranche -1\nVarCal: --tranche must be from 0 to 100"},
        {{"--annotation", "QD", "--max_iter", "abc"}, "VarCal: invalid max_iter abc"},
        {{"--annotation", "QD", "--max_iter", "0"}, "VarCal: invalid max_iter 0\nVarCal: --max_iter must be from 1 to 2147483647"},
        {{"--annotation", "QD", "--max_gaussians", "0"}, "VarCal: invalid max_gaussians 0\nVarCal: --max_gaussians must be from 1 to 2147483647"},
        {{"--annotation", "QD", "--max_neg_gaussians", "0"}, "VarCal: invalid max_neg_gaussians 0\nVarCal: --max_neg_gaussians must be from 1 to 2147483647"},
        {{"--annotation", "QD", "--iter_for_marginal", "0"}, "VarCal: invalid iter_for_marginal 0\nVarCal: --iter_for_marginal must be from 1 to 2147483647"},
        {{"--annotation", "QD", "--plot_simu_steps", "0"}, "VarCal: invalid plot_simu_steps 0\nVarCal: --plot_simu_steps must be from 1 to 2147483647"},
        {{"--annotation", "QD", "--plot_sample_size", "-1"}, "VarCal: invalid plot_sample_size -1\nVarCal: --plot_sample_size must be from 0 to 2147483647"},
        {{"--annotation", "QD", "--prob_tol", "0.1x"}, "VarCal: invalid prob_tol 0.1x"},
        {{"--annotation", "QD", "--srand", ""}, "VarCal: invalid srand "},
        {{"--annotation", "QD", "--var_type", "foo"}, "VarCal: invalid var_type foo"},
        {{"--annotation", "QD", "--var_type", "5x"}, "VarCal: invalid var_type 5x"},
        {{"--annotation", "QD", "--kmeans_iter", "-1"},
         "VarCal: invalid kmeans_iter -1\nVarCal: --kmeans_iter must be from 0 to 2147483647"},
        {{"--annotation", "QD", "--dirichlet", "1e308"},
         "VarCal: invalid dirichlet 1e308\nVarCal: --dirichlet must be more than 0 and at most 1e+300"},
        {{"--annotation", "QD", "--dirichlet", "0"},
         "VarCal: invalid dirichlet 0\nVarCal: --dirichlet must be more than 0 and at most 1e+300"},
        {{"--annotation", "QD", "--nthr", "+3"}, "VarCal: invalid nthr +3"},
        {{"--annotation", "QD", "--annotation", "FS", "--annotation", "SOR", "--prior_counts", "2"},
         "VarCal: --prior_counts must be more than the number of annotations less one (2)"},
        {{"--annotation", "QD", "--resource", fixture("dbsnp.vcf.gz")}, "VarCal: --resource_param need follow --resource"},
        {{"--annotation", "QD", "--resource", fixture("dbsnp.vcf.gz"), "--resource", fixture("dbsnp.vcf.gz")},
         "VarCal: --resource_param need follow --resource"},
        {{}, "VarCal: missing option --annotation"},
    };
    // make has to throw by itself, before any data is read. Only std::invalid_argument is caught,
    // so an exception of an unrelated type escapes the loop and fails the test, and ADD_FAILURE
    // lets the remaining cases run when nothing is thrown.
    for (const Case& c : cases) {
        try {
            make(c.args);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The text is a label followed by key=value pairs. A key that is left out keeps its default, which
// is why bad is false here although the text does not mention it.
TEST_F(VarCalOptions, ResourceParam) {
    VarCal::Resource r;
    VarCal::parseResourceParam(r, "", "truthset,known=false,training=true,truth=true,prior=15.0", false);
    EXPECT_EQ(r.label, "truthset");
    EXPECT_FALSE(r.known);
    EXPECT_TRUE(r.training);
    EXPECT_TRUE(r.truth);
    EXPECT_FALSE(r.bad);
    EXPECT_EQ(r.prior, 15.0);
    // A label without any pair is refused at this point, whereas resourceParamFault in the next
    // test reports no fault for the same text.
    try {
        VarCal::parseResourceParam(r, "", "truthset", false);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cannot parse training data source truthset");
    }
}

// resourceParamFault returns its finding as text where parseResourceParam throws, which lets the
// option parser put the option and its value in front. Both ends of the prior range are allowed,
// so 0 and 3000 pass and -1 and 5000 do not.
TEST_F(VarCalOptions, ResourceParamFaults) {
    struct Case {
        const char* text;
        const char* fault;  // "" for a sound text
    } cases[] = {
        {"truthset,known=false,training=true,truth=true,prior=15.0", ""},
        {"truthset,prior=0", ""},
        {"truthset,prior=3000", ""},
        {"truthset", ""},  // no comma: refused when the resources are opened, with its own message
        {"truthset,trueth=true", "unknown key trueth (the keys are known, training, bad, truth, consensus and prior)"},
        {"truthset,truth=yes", "truth=yes is neither true nor false"},
        {"truthset,training", "training has no value (training=true or training=false)"},
        {"truthset,prior=abc", "prior abc is not a number"},
        {"truthset,prior=nan", "prior nan is not a number"},
        {"truthset,prior=inf", "prior inf is not a number"},
        {"truthset,prior=12x", "prior 12x is not a number"},
        {"truthset,prior=", "prior  is not a number"},
        {"truthset,prior=-1", "prior -1 is outside 0 to 3000 (phred scale)"},
        {"truthset,prior=5000", "prior 5000 is outside 0 to 3000 (phred scale)"},
    };
    for (const Case& c : cases) EXPECT_EQ(VarCal::resourceParamFault(c.text), c.fault) << c.text;
    // The option names the text and what is wrong with it; opening the resources says the same.
    try {
        // The message is built from the option, its full text and the string that
        // resourceParamFault returns. The --resource comes first because a --resource_param
        // belongs to the resource before it.
        make({"--annotation", "QD", "--resource", fixture("dbsnp.vcf.gz"), "--resource_param", "db,trueth=true"});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "VarCal: --resource_param db,trueth=true: unknown key trueth (the keys are known, "
                               "training, bad, truth, consensus and prior)");
    }
    VarCal::Resource r;
    // The parser applies the same checks when it is called directly, so a bad prior is stopped
    // even if the option check did not run.
    EXPECT_THROW(VarCal::parseResourceParam(r, "", "db,prior=nan", false), std::invalid_argument);
}

// The default generator is not at the start of its sequence when make returns: its next double is
// the one KnownSequences reaches after 801 draws. Code that draws from it earlier would change the
// random numbers of a default run.
TEST_F(VarCalOptions, SeedWarmUp) {
    auto v = make({"--annotation", "QD"});
    EXPECT_EQ(v->random->nextDouble(), 0.8991115004368746);
    auto z = make({"--annotation", "QD", "--srand", "0"});
    // Zero is not used as a seed: the seed field must come out as some other number.
    EXPECT_NE(z->seed, 0);
}

// Collection through the engine, window by window, as a walker would run it.
class VarCalCollect : public VarCalTest {
protected:
    // Runs one engine over chr1 in consecutive half-open windows of the given size and returns the
    // collected data. The order matters: beginShard before the first process, takeResult after the
    // last. The test varies the window to show that the result does not depend on it.
    std::vector<VariantDatum> collect(VarCal& v, Locus window) {
        DriverContext walker = context_;
        // The walker stores a pointer to this local. It is declared before the engine and
        // therefore destroyed after it, so the pointer stays valid for as long as the engine
        // exists.
        Contig contig{"chr1", 0, 2300000};
        walker.contig = &contig;
        walker.step.contig = "chr1";
        walker.step.start = 0;
        walker.step.end = 2300000;
        walker.step.stepNumber = 0;
        std::unique_ptr<Algo::Engine> e = v.createEngine(&walker, 0);
        e->beginShard();
        // std::min clips the last window at the contig end. With a window of 37 the last one
        // starts at 2299994 and covers 6 bases.
        for (Locus s = 0; s < 2300000; s += window) e->process(s, std::min<Locus>(s + window, 2300000));
        std::unique_ptr<Algo::Result> r = e->takeResult();
        // takeResult returns the base type, so the cast relies on the engine having been made by a
        // VarCal. The vector is copied out before the result object goes away.
        return static_cast<VarCal::Result*>(r.get())->data;
    }
};

// Follows records from the call set through labelling by the resources, checking positions,
// annotation values in option order, the type flags and the prior of each kind of record.
TEST_F(VarCalCollect, SmallCallSet) {
    auto v = make({"--annotation", "QD", "--annotation", "FS"}, true);
    auto data = collect(*v, 1000);
    // The size is asserted, not just expected, because the checks below index up to data[10].
    ASSERT_EQ(data.size(), 11u);
    int training = 0;
    for (const auto& d : data) training += d.training;
    EXPECT_EQ(training, 5);
    // Positions count from 0: the score messages further down print position 99 as 100, so this
    // record is base 20001.
    EXPECT_EQ(data[0].position, 20000);
    EXPECT_EQ(data[0].x[0], 10.0);
    EXPECT_EQ(data[0].x[1], 0.0);
    EXPECT_TRUE(data[0].snp);
    EXPECT_TRUE(data[0].ti);
    EXPECT_NEAR(data[0].prior, std::log10(1 - 0.0316227766) - std::log10(0.0316227766), 1e-9);
    EXPECT_NEAR(data[5].prior, std::log10(1 - 0.630957344) - std::log10(0.630957344), 1e-9);
    // The multi-allelic record: SNP type, not a single SNP.
    const VariantDatum& multi = data[7];
    EXPECT_EQ(multi.position, 21500);
    EXPECT_FALSE(multi.snp);
    EXPECT_FALSE(multi.ti);
    EXPECT_EQ(multi.altCount, 2);
    EXPECT_EQ(data[8].alleleClass, 4);  // MNP counts as SNP type
    EXPECT_TRUE(std::isnan(data[9].x[0])) << "an INFO flag is a missing value";
    EXPECT_FALSE(data[10].training) << "an indel resource record does not label a SNP";
    // Window size does not matter: a record is collected once, by the window holding its start.
    auto again = collect(*v, 37);
    // Equal sizes are required before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(again.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(again[i].position, data[i].position);
}

// Ignoring LowQual brings the count to 14, three more than the 11 that SmallCallSet gets from the
// same calls. With INDEL selected only two records remain, and just one of them is labelled as
// training.
TEST_F(VarCalCollect, FiltersAndTypes) {
    auto lq = make({"--annotation", "QD", "--ignore_input_filters", "LowQual"}, true);
    auto data = collect(*lq, 1000);
    EXPECT_EQ(data.size(), 14u);
    auto indel = make({"--annotation", "QD", "--var_type", "INDEL"}, true);
    auto ind = collect(*indel, 1000);
    ASSERT_EQ(ind.size(), 2u);
    EXPECT_EQ(ind[0].refLength, 3);
    EXPECT_TRUE(ind[0].training);
    EXPECT_FALSE(ind[1].training);
}

TEST_F(VarCalCollect, ResourceLabels) {
    // Two resources at one site: the larger prior wins, consensus counts, bad labels regardless of type.
    writeFile(path("a.vcf"),
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2300000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t20001\t.\tA\tG\t.\tPASS\t.\n"
              "chr1\t20101\t.\tA\tAT\t.\tPASS\t.\n"
              "chr1\t20201\t.\tA\t.\t.\tPASS\t.\n"
              "chr1\t20301\t.\tT\tC\t.\tLowQual\t.\n");
    // make is handed the .vcf.gz paths, so each text file has to be written and then copied under
    // that name before make is called.
    copyAndIndexVcf(path("a.vcf").c_str(), path("a.vcf.gz").c_str());
    writeFile(path("b.vcf"),
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2300000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t20001\t.\tA\tG\t.\t.\t.\n");
    copyAndIndexVcf(path("b.vcf").c_str(), path("b.vcf.gz").c_str());
    auto v = make({"--annotation", "QD", "--resource", path("a.vcf.gz"), "--resource_param",
                   "a,known=true,consensus=true,bad=true,prior=8", "--resource", path("b.vcf.gz"), "--resource_param",
                   "b,consensus=true,prior=12"},
                  true);
    auto data = collect(*v, 1000);
    // The checks below read data[0] to data[3], so fewer than four records must stop the test
    // here.
    ASSERT_GE(data.size(), 4u);
    // Both resources set consensus and both hold 20001 A>G, so the count is 2. The record in b.vcf
    // has FILTER "." and still counts, unlike the LowQual one in a.vcf.
    EXPECT_EQ(data[0].cc, 2);
    EXPECT_TRUE(data[0].known);
    EXPECT_TRUE(data[0].bad);
    // The expected prior is that of phred 15 (2.0 * 15 / 20 = 1.5), not the 8 or 12 given here.
    // SmallCallSet finds the same value at this site without these two resources, so the smaller
    // priors must leave it as it is.
    EXPECT_NEAR(data[0].prior, std::log10(1 - std::pow(10, -1.5)) - std::log10(std::pow(10, -2.0 * 15 / 20)), 1e-9);
    // These three sites meet the insertion, the ALT "." and the LowQual record of a.vcf. The bad
    // label needs only a resource record at the site, while known and consensus also need one of a
    // matching type that passed its filters.
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(data[i].bad) << i;
        EXPECT_FALSE(data[i].known) << i << ": indel, ALT '.' and filtered resource records do not label";
        EXPECT_EQ(data[i].cc, 0);
    }
}

TEST_F(VarCalCollect, ValuesThatAreNoFiniteNumbersAreMissing) {
    // Infinities in any spelling, NaN, and numbers beyond the range of a double read as missing
    // values, as an absent annotation does; finite values (the largest, a negative zero) as they are.
    writeFile(path("c.vcf"),
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2300000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t20001\t.\tA\tG\t50\tPASS\tQD=inf;FS=1.5\n"
              "chr1\t20101\t.\tA\tG\t50\tPASS\tQD=-inf;FS=Infinity\n"
              "chr1\t20201\t.\tA\tG\t50\tPASS\tQD=nan;FS=-INFINITY\n"
              "chr1\t20301\t.\tT\tC\t50\tPASS\tQD=1e999;FS=-1e999\n"
              "chr1\t20401\t.\tC\tT\t50\tPASS\tQD=1.7976931348623157e308;FS=-0\n");
    copyAndIndexVcf(path("c.vcf").c_str(), path("c.vcf.gz").c_str());
    // --vcf puts the file written above in place of the usual call set, so the five records of
    // data are its five lines in order.
    auto v = make({"--annotation", "QD", "--annotation", "FS", "--vcf", path("c.vcf.gz")}, true);
    auto data = collect(*v, 1000);
    ASSERT_EQ(data.size(), 5u);
    // Rows are records and columns are QD and FS. In the first row only QD is infinite, which
    // shows that one missing value does not remove its neighbour or the whole record.
    const bool missing[5][2] = {{true, false}, {true, true}, {true, true}, {true, true}, {false, false}};
    for (size_t i = 0; i < data.size(); ++i)
        for (size_t j = 0; j < 2; ++j) EXPECT_EQ(std::isnan(data[i].x[j]), missing[i][j]) << i << " " << j;
    EXPECT_EQ(data[0].x[1], 1.5);
    EXPECT_EQ(data[4].x[0], 1.7976931348623157e308);
    // 0.0 and -0.0 compare equal, so this accepts either sign and only shows that the value was
    // not taken as missing.
    EXPECT_EQ(data[4].x[1], 0.0);
}

class VarCalPrepare : public VarCalTest {
protected:
    // Fills just the annotation values and the training flag, with NAN in x standing for a missing
    // value. The other fields keep their defaults.
    static VariantDatum datum(std::vector<double> x, bool training) {
        VariantDatum d;
        d.x = std::move(x);
        d.training = training;
        return d;
    }
    // Derives isNull from the NaNs in x. The tests that hand data straight to normalizeData call
    // it first, after data is assigned, because each flag vector must have the length of its x.
    static void setNull(VarCal& v) {
        for (auto& d : v.data) {
            d.isNull.assign(d.x.size(), false);
            for (size_t j = 0; j < d.x.size(); ++j) d.isNull[j] = std::isnan(d.x[j]);
        }
    }
};

// With --max_mq 60 the expected MQ values fit ln((mq + 0.01) / (60 - mq + 0.01)): 30 gives
// ln(30.01 / 30.01) = 0 and 60 gives ln(60.01 / 0.01), about 8.7, before noise. Noise goes only to
// values that would pile up on one number, FS 0 and MQ at the maximum; FS 0.02 stays exact.
TEST_F(VarCalPrepare, MappingQualityAndJitter) {
    auto v = make({"--annotation", "FS", "--annotation", "MQ", "--max_mq", "60"});
    v->data = {datum({0, 60}, true), datum({0.02, 30}, true), datum({NAN, 70}, true), datum({5, NAN}, true)};
    // The copy is taken before prepareAnnotations draws anything, so it yields the same Gaussians
    // and the noise can be predicted exactly.
    JavaUtil::Random copy = *v->random;
    testing::internal::CaptureStderr();
    v->prepareAnnotations();
    std::string err = testing::internal::GetCapturedStderr();
    // An MQ above --max_mq is reported but does not stop the run; the value 70 itself becomes
    // missing, as checked below.
    EXPECT_EQ(err, "maximum values of MQ in the vcf files is 70.000000, bigger than --max_mq 60.000000\n");
    // The two declarators are evaluated in order, so g0 is the first draw and g1 the second.
    double g0 = copy.nextGaussian(), g1 = copy.nextGaussian();
    EXPECT_EQ(v->data[0].x[0], 0.01 * g0) << "FS 0 is jittered first";
    EXPECT_NEAR(v->data[0].x[1], std::log(60.01 / 0.01) + 0.05 * g1, 1e-12) << "MQ at the maximum gets noise";
    EXPECT_EQ(v->data[1].x[0], 0.02);
    EXPECT_NEAR(v->data[1].x[1], 0.0, 1e-12) << "MQ 30 of 60 sits at logit 0";
    EXPECT_TRUE(std::isnan(v->data[2].x[0]));
    EXPECT_TRUE(std::isnan(v->data[2].x[1])) << "MQ above the maximum is missing";
    EXPECT_TRUE(std::isnan(v->data[3].x[1]));
    // The second Gaussian comes from the stored half of the pair and leaves the state alone, but a
    // third would advance it, so equal states rule out further noise.
    EXPECT_EQ(v->random->state, copy.state) << "no other draws";

    // Without --max_mq there is no transformation and no message: MQ 37 stays 37, and only MQ 0 is
    // replaced, by noise of scale 0.05.
    auto z = make({"--annotation", "MQ"});
    z->data = {datum({0}, true), datum({37}, true)};
    JavaUtil::Random c2 = *z->random;
    testing::internal::CaptureStderr();
    z->prepareAnnotations();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(z->data[0].x[0], 0.05 * c2.nextGaussian());
    EXPECT_EQ(z->data[1].x[0], 37.0);
}

// Only training data enter the figures: QD 1 and 2 give mean 1.5 and sigma 0.5, and the third
// datum, with QD 3, is left out. The deviation divides by the number of values, not by one less.
// In the third case 1e308 + 1e308 already overflows in the sum; in the fourth the sum is 0 but the
// squares, 1e400, overflow, so the mean is finite and sigma is not.
TEST_F(VarCalPrepare, NormalisationErrors) {
    // Without training values for one annotation no deviation is computed (zeros are printed), and
    // that annotation is named, not the first one with a zero deviation.
    struct Case {
        std::vector<VariantDatum> data;
        const char* message;
        const char* printed;
    } cases[] = {
        {{datum({1, NAN}, true), datum({2, NAN}, true), datum({3, 4}, false)},
         "There is no training data for annotation SOR for var_type SNP. Please remove SOR from annotations\n",
         "an[0] QD: mean = 1.500000 sigma = 0.000000\nan[1] SOR: mean = nan sigma = 0.000000\n"},
        {{datum({1, 5}, true), datum({2, 5}, true), datum({3, 4}, false)},
         "Training data is constant for annotation SOR for var_tpe SNP. Please remove SOR from annotations\n",
         "an[0] QD: mean = 1.500000 sigma = 0.500000\nan[1] SOR: mean = 5.000000 sigma = 0.000000\n"},
        // Finite values whose sum or squares pass the largest double: no standard units.
        {{datum({1, 1e308}, true), datum({2, 1e308}, true), datum({3, 4}, false)},
         "Training data is too large to normalise for annotation SOR for var_type SNP (mean = inf sigma = inf). "
         "Please remove SOR from annotations\n",
         "an[0] QD: mean = 1.500000 sigma = 0.500000\nan[1] SOR: mean = inf sigma = inf\n"},
        {{datum({1, 1e200}, true), datum({2, -1e200}, true), datum({3, 4}, false)},
         "Training data is too large to normalise for annotation SOR for var_type SNP (mean = 0 sigma = inf). "
         "Please remove SOR from annotations\n",
         "an[0] QD: mean = 1.500000 sigma = 0.500000\nan[1] SOR: mean = 0.000000 sigma = inf\n"},
    };
    for (Case& c : cases) {
        auto v = make({"--annotation", "QD", "--annotation", "SOR"});
        v->data = c.data;
        // The flags have to be in place before normalizeData runs, because these data do not pass
        // through prepareAnnotations.
        setNull(*v);
        testing::internal::CaptureStderr();
        try {
            v->normalizeData();
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The capture is closed after the try block, so it ends whether or not normalizeData threw
        // and the next case can start its own. The table of means and deviations must have been
        // printed before the exception was raised.
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.printed);
    }
}

// Follows one call through standardising, marking outliers, filling missing values and reordering.
// After it every per-annotation vector uses the new order MQ, QD, FS, so the indexes in the checks
// below differ from those in the data literals.
TEST_F(VarCalPrepare, StandardiseOutliersReorder) {
    auto v = make({"--annotation", "QD", "--annotation", "MQ", "--annotation", "FS"});
    // Training QD 1..4 (mean 2.5), MQ 10/20 pairs (mean 15), FS 0/2 (mean 1); the others sit far off in MQ.
    v->data = {datum({1, 10, 0}, true),  datum({2, 20, 2}, true),   datum({3, 10, 0}, true),
               datum({4, 20, 2}, true),  datum({2.5, 200, NAN}, false), datum({2.5, 15, 1}, false)};
    setNull(*v);
    JavaUtil::Random copy = *v->random;
    testing::internal::CaptureStderr();
    v->normalizeData();
    std::string err = testing::internal::GetCapturedStderr();
    // Non-training standard means: QD 0, MQ (37 + 0) / 2 = 18.5, FS 0 (the missing one is left out).
    // Keys: QD -|2.5 - 0|, MQ -|15 - 18.5|, FS -|1 - 0|: MQ first, then QD, then FS.
    EXPECT_NE(err.find("reorder annotations by order of MQ(5.000000) QD(1.118034) FS(1.000000) \n"), std::string::npos)
        << err;
    // The names and the means must be moved by the same permutation as x and isNull, or a value
    // would be read under the wrong annotation.
    EXPECT_EQ(v->annotations, (std::vector<std::string>{"MQ", "QD", "FS"}));
    EXPECT_EQ(v->mean, (std::vector<double>{15, 2.5, 1}));
    // Index 0 is now MQ: (200 - 15) / 5 = 37 deviations from the training mean, far enough for the
    // outlier flag.
    EXPECT_EQ(v->data[4].x[0], 37.0);
    EXPECT_TRUE(v->data[4].outlier);
    EXPECT_FALSE(v->data[0].outlier);
    EXPECT_TRUE(v->data[4].isNull[2]);
    EXPECT_FALSE(v->data[4].isNull[0]);
    // The missing FS became 0.1 * the first Gaussian (draws run annotation by annotation).
    EXPECT_EQ(v->data[4].x[2], 0.1 * copy.nextGaussian());
    // Index 1 is now QD. The training variance is (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25, so the
    // standard value is -1.5 / 1.118, about -1.34.
    EXPECT_EQ(v->data[0].x[1], (1 - 2.5) / std::sqrt(1.25));
}

TEST_F(VarCalPrepare, StandardValueBeyondTheLargestDoubleIsMissing) {
    // Training QD 1 and 2 (deviation 0.5): 1.7e308 would stand 3.4e308 deviations out, which is no
    // double. It is taken as missing, with the random stand-in a missing value gets.
    auto v = make({"--annotation", "QD"});
    v->data = {datum({1}, true), datum({2}, true), datum({1.7e308}, false), datum({NAN}, false)};
    setNull(*v);
    JavaUtil::Random copy = *v->random;
    testing::internal::CaptureStderr();
    v->normalizeData();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(v->mean, (std::vector<double>{1.5}));
    // setNull left this flag false because 1.7e308 is an ordinary double, so it is normalizeData
    // that has to set it when the standard value overflows.
    EXPECT_TRUE(v->data[2].isNull[0]);
    EXPECT_FALSE(v->data[1].isNull[0]);
    EXPECT_EQ(v->data[2].x[0], 0.1 * copy.nextGaussian());
    EXPECT_EQ(v->data[3].x[0], 0.1 * copy.nextGaussian());
    // (2 - 1.5) / 0.5 = 1: a training value beside the overflowing one is standardised as usual.
    EXPECT_EQ(v->data[1].x[0], 1.0);
}

// Adds nothing to VarCalTest; it groups the checks made on scores before they are written out.
class VarCalScores : public VarCalTest {};

TEST_F(VarCalScores, NumbersThatAreNotFiniteFailTheRun) {
    // Each check runs in a child process: a failed check marks the whole run as failed.
    auto v = make({"--annotation", "QD"});
    // The vector gets its full size at once because list holds pointers into it; growing it later
    // would leave them dangling.
    std::vector<VariantDatum> store(4);
    std::vector<Datum*> list;
    for (size_t i = 0; i < store.size(); ++i) {
        // i / 2 puts two sites on each contig. With the positions below they print as chr1:100,
        // chr1:200, chr2:300 and chr2:400, since messages count from 1.
        store[i].contig = int32_t(i / 2);
        store[i].position = int32_t(100 * i + 99);
        store[i].lod = 1.5 - double(i);
        list.push_back(&store[i]);
    }
    EXPECT_TRUE(v->finiteScores(list));
    EXPECT_TRUE(v->finiteTranches(calculateTranches(list, {100}, 1)));
    const struct {
        size_t datum;
        double lod;
        const char* line;
    } cases[] = {
        {2, INFINITY, "VarCal: the VQSLOD of 1 of 4 sites is not a finite number \\(the first is chr2:300, inf\\)"},
        {1, -INFINITY, "VarCal: the VQSLOD of 1 of 4 sites is not a finite number \\(the first is chr1:200, -inf\\)"},
        {0, NAN, "VarCal: the VQSLOD of 1 of 4 sites is not a finite number \\(the first is chr1:100, nan\\)"},
    };
    for (const auto& c : cases) {
        store[c.datum].lod = c.lod;
        // The child exits with 3 only if finiteScores returned false and the run was marked as
        // failed, so both effects are needed. The parent's own failure state is untouched. The
        // expected text is a regular expression, which is why the parentheses are escaped.
        EXPECT_EXIT(
            {
                bool kept = v->finiteScores(list);
                std::exit(!kept && runFailed() ? 3 : 0);
            },
            testing::ExitedWithCode(3), std::string("VarCal failed\n") + c.line + "\n")
            << c.line;
        // Puts back the finite score so that the next case has one bad site and not two.
        store[c.datum].lod = 1.5 - double(c.datum);
    }
    // Two sites at once: counted, the first in list order named.
    store[3].lod = INFINITY;
    // store[1] is set last but comes before store[3] in the list, so it is the one the message has
    // to name.
    store[1].lod = NAN;
    EXPECT_EXIT(std::exit(v->finiteScores(list) ? 0 : 3), testing::ExitedWithCode(3),
                "the VQSLOD of 2 of 4 sites is not a finite number \\(the first is chr1:200, nan\\)");
    // A tranche number: named with its level.
    std::vector<std::unique_ptr<Tranche>> tranches;
    tranches.push_back(std::make_unique<Tranche>("t", 99.0, 1.0, 2.0, NAN, 1, 1, 1, 1, 1));
    EXPECT_EXIT(std::exit(v->finiteTranches(tranches) ? 0 : 3), testing::ExitedWithCode(3),
                "VarCal failed\nVarCal: the novelTiTv of the tranche at truth sensitivity 99.00 is not a finite "
                "number \\(nan\\)\n");
    // Makes the ratio finite again so that minVQSLod is the only number left to complain about.
    tranches[0]->novelTiTv = 2;
    tranches[0]->minVQSLod = -INFINITY;
    EXPECT_EXIT(std::exit(v->finiteTranches(tranches) ? 0 : 3), testing::ExitedWithCode(3),
                "the minVQSLod of the tranche at truth sensitivity 99.00 is not a finite number \\(-inf\\)");
}

// The limit is max(4000, 2 * |--min_accept_lod|) and is itself allowed. The default -2000 gives
// 4000, so 4000 passes and 4000.5 fails; -3000 gives 6000; -1e20 gives 2e20, under which even
// -5.7e19 passes.
TEST_F(VarCalScores, ScoresBeyondTheBoundFailTheRun) {
    // A site outside every Gaussian scores between --min_accept_lod and twice it; a score beyond the larger of 4000
    // and twice |--min_accept_lod|, on either side, means nothing and the run fails, naming the count, the first
    // site and the cause it is given. A small --min_accept_lod (0, 1, -1, 5) keeps the default's bound: ordinary
    // scores pass.
    std::vector<VariantDatum> store(4);
    std::vector<Datum*> list;
    for (size_t i = 0; i < store.size(); ++i) {
        store[i].contig = int32_t(i / 2);
        store[i].position = int32_t(100 * i + 99);
        list.push_back(&store[i]);
    }
    // The explanation is passed as a callable, and its text is appended to the message after the
    // colon.
    const auto cause = [] { return std::string("the cause; the remedy"); };
    const struct {
        const char* minAcceptLod;  // null: the default (-2000)
        double lods[4];
        const char* line;  // empty: within the bound
    } cases[] = {
        {nullptr, {-4000, 4000, -3999.5, 9.2}, ""},
        {nullptr, {-1.5e18, 1, -5.7e19, 2}, "VarCal: the VQSLOD of 2 of 4 sites is beyond -4000 to 4000, the larger "
                                            "of 4000 and twice --min_accept_lod \\(the first is chr1:100, "
                                            "-1.5e\\+18\\): the cause; the remedy"},
        {nullptr, {1, 2, 3, 4000.5}, "VarCal: the VQSLOD of 1 of 4 sites is beyond -4000 to 4000, the larger of 4000 "
                                     "and twice --min_accept_lod \\(the first is chr2:400, 4000.5\\): the cause; "
                                     "the remedy"},
        {"0", {-16, 11, -2.5, 0}, ""},
        {"1", {-16, 11, -2.5, 3999}, ""},
        {"-1", {-16, 11, -4000, 0}, ""},
        {"5", {-16, 11, -2.5, 0}, ""},
        {"0", {-16, 11, -4000.5, 0}, "VarCal: the VQSLOD of 1 of 4 sites is beyond -4000 to 4000, the larger of 4000 "
                                     "and twice --min_accept_lod \\(the first is chr2:300, -4000.5\\)"},
        {"-3000", {-6000, 5999, -2.5, 0}, ""},
        {"-3000", {-6000.5, 1, 2, 3}, "VarCal: the VQSLOD of 1 of 4 sites is beyond -6000 to 6000, the larger of "
                                      "4000 and twice --min_accept_lod \\(the first is chr1:100, -6000.5\\)"},
        {"-1e20", {-1.5e18, 1, -5.7e19, 2}, ""},
    };
    for (const auto& c : cases) {
        // Names the option value in the output of a failed check, as the cases share the same
        // assertions.
        SCOPED_TRACE(c.minAcceptLod ? c.minAcceptLod : "default");
        auto v = c.minAcceptLod ? make({"--annotation", "QD", "--min_accept_lod", c.minAcceptLod})
                                : make({"--annotation", "QD"});
        for (size_t i = 0; i < store.size(); ++i) store[i].lod = c.lods[i];
        // Scores within the bound do not mark the run as failed, so they are checked in this
        // process; the others need a child.
        if (!*c.line) {
            EXPECT_TRUE(v->boundedScores(list, cause));
            continue;
        }
        // runFailed is read after boundedScores because && evaluates from left to right; in the
        // other order it would not see the mark that the call leaves.
        EXPECT_EXIT(std::exit(!v->boundedScores(list, cause) && runFailed() ? 3 : 0), testing::ExitedWithCode(3),
                    std::string("VarCal failed\n") + c.line)
            << c.line;
    }
}

TEST_F(VarCalScores, ContigWrittenTwiceIsAnInputError) {
    // The recalibration VCF gets its records in genome order; a contig that comes back is a fault of the
    // data, raised as an input error (exit status 1).
    auto v = make({"--annotation", "QD"});
    std::vector<VariantDatum> store(3);
    std::vector<Datum*> list;
    for (size_t i = 0; i < store.size(); ++i) {
        // Contigs run 0, 1, 0. The first two records are in order, and the fault appears only when
        // the third returns to chr1.
        store[i].contig = i == 1 ? 1 : 0;
        store[i].position = int32_t(100 * i + 99);
        store[i].refLength = 1;
        list.push_back(&store[i]);
    }
    try {
        // The error must be an InputError naming the output path and the contig; another exception
        // type would escape the handler and fail the test.
        v->writeRecalVcf(list);
        ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), ("VarCal: " + path("out.recal.vcf.gz") + ": contig chr1 written twice").c_str());
    }
}

// Computes tranches, writes them to a file and reads them back. calculateTranches returns
// ascending levels whatever the order asked for, and the reader returns them descending, so
// back[3] corresponds to tranches[0].
TEST(Tranches, LevelsNamesAndRoundTrip) {
    // 100 data with lods 0..99; truth at every even index; every fourth known; half the SNPs transitions.
    std::vector<VariantDatum> store(100);
    std::vector<Datum*> list;
    for (int i = 0; i < 100; ++i) {
        VariantDatum& d = store[size_t(99 - i)];  // list out of lod order
        d.lod = i;
        d.truth = i % 2 == 0;
        d.known = i % 4 == 0;
        d.snp = i % 3 != 0;
        d.ti = i % 2 == 0;
    }
    // The pointers are taken once store has its final size, and list keeps the descending lod
    // order of store, so calculateTranches has to do its own ordering.
    for (auto& d : store) list.push_back(&d);
    auto tranches = calculateTranches(list, {99.9, 90, 99, 100}, 1);
    ASSERT_EQ(tranches.size(), 4u);
    EXPECT_EQ(tranches[0]->targetTruthSensitivity, 90);
    EXPECT_EQ(tranches[3]->targetTruthSensitivity, 100);
    EXPECT_EQ(tranches[3]->minVQSLod, 0) << "level 100 takes the lowest lod";
    EXPECT_EQ(tranches[3]->callsAtTruthSites, 50);
    // 90%: the first lod with at most 45 of the 50 truth data at or above it is 9 (truth lods 10..98).
    EXPECT_EQ(tranches[0]->minVQSLod, 9);
    // Truth lods 10, 12, up to 98 are 45 data, and 45 / 50 is the requested 90%. The cut itself is
    // 9, a site that is not truth, because lowering it from 10 to 9 adds no truth datum.
    EXPECT_EQ(tranches[0]->callsAtTruthSites, 45);
    EXPECT_EQ(tranches[0]->accessibleTruthSites, 50);
    const std::string dir = scratch::makeTempDir("korva_tranche");
    ASSERT_FALSE(dir.empty());
    std::string file = std::string(dir) + "/t.tranches";
    writeTranchesFile(tranches, file);
    std::string text = readFile(file);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // file starts with this header.
    EXPECT_EQ(text.rfind("# Variant quality score tranches file\n# Version number 5\n"
              "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
              "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n", 0), 0u);
    // The end of the row shows the model number 1 written as SNP, and the sensitivity 45 / 50
    // printed as 0.9000. Each filter name runs from the level below to its own, with 0.00 for the
    // lowest, so the names depend on the levels being sorted.
    EXPECT_NE(text.find(",VQSRTrancheSNP0.00to90.00,SNP,50,45,0.9000\n"), std::string::npos) << text;
    EXPECT_NE(text.find(",VQSRTrancheSNP90.00to99.00,SNP,"), std::string::npos);
    EXPECT_NE(text.find(",VQSRTrancheSNP99.00to99.90,SNP,"), std::string::npos);
    EXPECT_NE(text.find(",VQSRTrancheSNP99.90to100.00,SNP,"), std::string::npos);
    auto back = readTranchesFile(file);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[0]->targetTruthSensitivity, 100) << "highest level first";
    EXPECT_EQ(back[3]->name, "VQSRTrancheSNP0.00to90.00");
    EXPECT_EQ(back[3]->minVQSLod, 9);
    // Compared with tranches[0] because both are the 90 level, at opposite ends of the two
    // vectors.
    EXPECT_EQ(back[3]->numKnown, tranches[0]->numKnown);
    EXPECT_EQ(back[3]->model, 1);
    EXPECT_TRUE(scratch::removeTree(dir));
}

// A fresh datum is not a truth site, so the first call has no truth data to measure sensitivity
// against and returns no tranche. A level below 0 also gives nothing, while one above 100 is an
// error.
TEST(Tranches, NoTruthAndBadLevels) {
    std::vector<VariantDatum> store(3);
    std::vector<Datum*> list;
    for (auto& d : store) list.push_back(&d);
    EXPECT_TRUE(calculateTranches(list, {90, 99}, 1).empty());
    // One truth site is needed from here on; without it the checks below could not tell a refused
    // level from the lack of truth data.
    store[0].truth = true;
    EXPECT_TRUE(calculateTranches(list, {-1}, 1).empty()) << "a level below 0 finds nothing";
    try {
        calculateTranches(list, {100.5}, 1);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Target false discovery rate(FDS) is unreasonable 100.500000");
    }
    // Novel indels count against the novel ratio; known indels do not touch the known one.
    store[0].lod = 1;
    store[1].known = true;
    store[1].ti = true;
    auto t = calculateTranches(list, {100}, 5);
    // The size is asserted because the checks below dereference t[0].
    ASSERT_EQ(t.size(), 1u);
    // The known datum has ti set but is not a SNP, so it adds nothing to the known ratio, which
    // stays 0.
    EXPECT_EQ(t[0]->knownTiTv, 0);
    // Data 0 and 2 are the novel ones, so a count of 2 shows that level 100 takes in the data
    // without truth as well. The model number 5 passed to the call is stored unchanged.
    EXPECT_EQ(t[0]->numNovel, 2);
    EXPECT_EQ(t[0]->model, 5);
}

// Each body is appended to the same valid head and read back. A refused file must give exactly the
// listed message, and an accepted one must give a single tranche with the values of the good row.
TEST(Tranches, ReaderErrors) {
    const std::string dir = scratch::makeTempDir("korva_tranche");
    ASSERT_FALSE(dir.empty());
    std::string file = std::string(dir) + "/t.tranches";
    const std::string head = "# Variant quality score tranches file\n# Version number 5\ntargetTruthSensitivity,x\n";
    // The model is written in lower case here and must still be read as 1, the number that the
    // writer prints as SNP.
    const std::string good = "99.00,1,2,2.0000,1.5000,-1.2500,VQSRTrancheSNP90.00to99.00,snp,10,9,0.9000\n";
    struct Case {
        std::string body;
        std::string message;  // empty: accepted
    } cases[] = {
        {good, ""},
        {good + "\n", "Unsupported tranche file " + file},
        {"99.00,1,2,2.0000,1.5000,-1.2500,VQSRTrancheSNP90.00to99.00,foo,10,9,0.9000\n",
         "Unsupported model=foo in tranche file " + file},
        {"99.00,1,2,2.0000,1.5000,-1.2500," + std::string(300, 'N') + ",SNP,10,9,0.9000\n",
         "Unsupported tranche file " + file},
        {"99.00,1,2\n", "Unsupported tranche file " + file},
        {"120.00,1,2,2.0000,1.5000,-1.2500,VQSRTrancheSNP90.00to99.00,SNP,10,9,0.9000\n",
         "Target false discovery rate(FDS) is unreasonable 120.000000"},
        // Fields sscanf read only in part, and text after the last one: the file and line named.
        {"99.00,1,2,2.0000,1.5000,-1.2500,VQSRTrancheSNP90.00to99.00,snp,10,9,0.9000x\n",
         "Unsupported tranche file " + file + "\nline 4: truthSensitivity 0.9000x is not a number"},
        {"99.00,1,2,2.0000,1.5000,-1.2500,VQSRTrancheSNP90.00to99.00,snp,10,9,0.9000,7\n",
         "Unsupported tranche file " + file + "\nline 4: 12 comma-separated fields, 11 expected"},
        {"99.00,-1,2,2.0000,1.5000,-1.2500,VQSRTrancheSNP90.00to99.00,snp,10,9,0.9000\n",
         "Unsupported tranche file " + file + "\nline 4: numKnown -1 is not a whole number from 0 to 2147483647"},
        {"99.00,1,2,2.0000,1.5000,-1.2500,VQSRTrancheSNP90.00to99.00,snp,99999999999,9,0.9000\n",
         "Unsupported tranche file " + file +
             "\nline 4: accessibleTruthSites 99999999999 is not a whole number from 0 to 2147483647"},
        {"99.00x,1,2,2.0000,1.5000,-1.2500,VQSRTrancheSNP90.00to99.00,snp,10,9,0.9000\n", "Unsupported tranche file " + file},
        {"99.00,1,2,2.0000z,1.5000,-1.2500,VQSRTrancheSNP90.00to99.00,snp,10,9,0.9000\n",
         "Unsupported tranche file " + file},
        {"99.00,1,2,2.0000,1.5000,-1.2500,VQSRTrancheSNP90.00to99.00,snp,10,9,\n",
         "Unsupported tranche file " + file},
        // A ratio of nothing as the writer prints it, and "\r\n" line ends, are read.
        {"99.00,1,2,nan,-nan,-1.2500,VQSRTrancheSNP90.00to99.00,snp,10,9,0.9000\r\n", ""},
    };
    for (const Case& c : cases) {
        // Replaces the content for each case, so no row of an earlier case remains in the file.
        writeFile(file, head + c.body);
        try {
            auto t = readTranchesFile(file);
            // Reached only when the reader did not throw, so a case that lists a message fails
            // here.
            EXPECT_TRUE(c.message.empty()) << c.message;
            ASSERT_EQ(t.size(), 1u);
            EXPECT_EQ(t[0]->model, 1);
            EXPECT_EQ(t[0]->minVQSLod, -1.25);
        } catch (const InputError& e) {
            // The comparison is by content because one side is a std::string. The message for
            // level 120 has the wording of calculateTranches, but here it has to arrive as an
            // InputError.
            EXPECT_EQ(e.what(), c.message);
        }
    }
    try {
        readTranchesFile(std::string(dir) + "/missing");
        ADD_FAILURE();
    } catch (const InputError& e) {
        // The end of the message is the system's text for a file that does not exist, so the
        // reader must report the reason why opening failed and not only the path.
        EXPECT_EQ(std::string(e.what()), "cannot open file " + std::string(dir) + "/missing, No such file or directory");
    }
    EXPECT_TRUE(scratch::removeTree(dir));
}

}  // namespace korva::varcal
