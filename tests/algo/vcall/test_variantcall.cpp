// Tests of the variant caller base: GQ bands, assembly names, the annotator registry, allele counting and genotype columns, and the Genotyper's SNP table.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "algo/common/log10math.h"
#include "algo/vcall/annotator.h"
#include "algo/vcall/genotyper.h"
#include "algo/vcall/variantcall.h"
#include "readdata/read.h"

namespace korva::vcall {

namespace {

// An item covers its start up to but not including its end, in steps: 1-10/3 gives 1, 4 and 7, not
// 10. An accepted list is closed with INT_MAX, so null text still yields one band bound. Starts
// must rise from item to item, and a start of 0 is refused.
TEST(GQBands, ParsesAndRejects) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> bands;
    } cases[] = {
        {nullptr, true, {INT_MAX}},
        {"10,20", true, {10, 20, INT_MAX}},
        {"1-10/3", true, {1, 4, 7, INT_MAX}},
        {"5,5", false, {}},
        {"0-10", false, {}},
        {"10-5", false, {}},
        {"1-10/0", false, {}},
        {"x", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> b;
        EXPECT_EQ(VariantCallAlgo::parseGQBands(b, c.text), c.ok) << (c.text ? c.text : "null");
        if (c.ok) {
            EXPECT_EQ(b, c.bands) << (c.text ? c.text : "null");
        }
    }
    // What is wrong is said; a list of more boundaries than genotype qualities can fill is refused
    // before any is made (1-2000000000 would take gigabytes).
    struct Refusal {
        const char *text, *fault;
    } refusals[] = {
        {"1-2000000000", "the list makes more than 1000 band boundaries (genotype qualities run from 0 to 99)"},
        {"1-60,60-2000/2,3000", "the list makes more than 1000 band boundaries (genotype qualities run from 0 to 99)"},
        {"1-3000000000", "\"1-3000000000\" goes past 2147483647"},
        {"2147483647", "\"2147483647\" goes past 2147483647"},
        {"5,5", "\"5\" starts at or below 5"},
        {"10-5", "\"10-5\" ends at or below its start"},
        {"1-10/0", "\"1-10/0\" has a step below 1"},
        {"1,x", "\"x\" is not lo, lo-hi or lo-hi/step"},
    };
    // The fault quotes the failing item rather than the whole list, so 1,x complains about "x"
    // alone. 2147483647 is refused because it would equal the closing INT_MAX bound.
    for (const Refusal& r : refusals) {
        std::vector<int> b;
        std::string fault;
        EXPECT_FALSE(VariantCallAlgo::parseGQBands(b, r.text, &fault)) << r.text;
        EXPECT_EQ(fault, r.fault) << r.text;
        EXPECT_TRUE(b.empty()) << r.text;
    }
    std::vector<int> most;
    // The end is exclusive, so 1-1001 makes the 1,000 boundaries 1 to 1000, and 1-1002 makes one
    // more than the limit allows.
    ASSERT_TRUE(VariantCallAlgo::parseGQBands(most, "1-1001"));  // 1,000 boundaries and the final bound
    EXPECT_EQ(most.size(), 1001u);
    EXPECT_FALSE(VariantCallAlgo::parseGQBands(most, "1-1002"));

    std::vector<int> b;
    // Neighbouring items may share an edge: 1-60 stops at 59, so 60 is still a rising start for
    // the next item. The count is 59 + 4 (60, 70, 80, 90) + 1 (99) + 1 (INT_MAX) = 65.
    ASSERT_TRUE(VariantCallAlgo::parseGQBands(b, "1-60,60-99/10,99"));
    ASSERT_EQ(b.size(), 65u);  // 1..59, 60, 70, 80, 90, 99 and the final bound
    EXPECT_EQ(b[58], 59);
    EXPECT_EQ(b[59], 60);
    EXPECT_EQ(b[62], 90);
    EXPECT_EQ(b[63], 99);
    EXPECT_EQ(b[64], INT_MAX);
}

// The result is a fixed name, not the text found in the path: v37 yields b37 and GRCh38 yields
// hg38. A path that holds two known names still yields a single one.
TEST(AssemblyName, FirstMatchInFixedOrder) {
    EXPECT_STREQ(assemblyName("/ref/hg19_b37.fa"), "hg19");
    EXPECT_STREQ(assemblyName("/ref/v37_hg38.fa"), "b37");
    EXPECT_STREQ(assemblyName("/ref/GRCh38.fa"), "hg38");
    EXPECT_STREQ(assemblyName("/ref/b36.fa"), "b36");
    EXPECT_STREQ(assemblyName("/ref/HG19.fa"), "unknown");  // case-sensitive
}

// It stays registered for the rest of the process once the test below has built it. That does not
// disturb other callers, since setInt writes nothing unless the site's key set holds XTEST.
struct RecordingAnnotator final : Annotator {
    using Annotator::Annotator;
    void annotate(VariantContext& rec, const CallSite& site) const override { setInt(rec, site, "XTEST", 1); }
};

TEST(AnnotatorRegistry, LaterRegistrationTakesOverAndSettersWriteRequestedKeysOnly) {
    // The row with a null ID ends the table, so a table must carry it even when it describes a
    // single key.
    static const AnnotationKeyDesc first[] = {{0, "XTEST", "1", "Integer", "\"first\""},
                                              {0, nullptr, nullptr, nullptr, nullptr}};
    static const AnnotationKeyDesc second[] = {{0, "XTEST", "1", "Integer", "\"second\""},
                                               {0, "YTEST", "1", "Float", "\"y\""},
                                               {0, nullptr, nullptr, nullptr, nullptr}};
    // Constructing an annotator registers it, a before b, which is why b ends up owning XTEST.
    // They are static because the registry and the run order keep plain pointers to them, which
    // later tests in the process still follow.
    static RecordingAnnotator a(first), b(second);
    EXPECT_EQ(annotatorRegistry().at("XTEST"), &b);
    EXPECT_EQ(annotatorRegistry().at("YTEST"), &b);
    const auto& order = annotatorOrder();
    ASSERT_GE(order.size(), 9u);
    // Losing its key does not take a out of the run order; a takeover changes the lookup by key
    // and nothing else.
    EXPECT_EQ(order[order.size() - 2], &a);
    EXPECT_EQ(order.back(), &b);

    VariantContext rec;
    CallSite site;  // no key set: nothing is written
    b.setInt(rec, site, "XTEST", 3);
    b.setFloat(rec, site, "YTEST", 1.0);
    EXPECT_TRUE(rec.getInfo("XTEST").empty());
    const std::set<std::string> keys{"XTEST"};
    // The site holds a pointer to the set, so the set has to outlive the setter calls.
    site.keys = &keys;
    // A second write to the same key appends a value instead of replacing the first, hence "3" and
    // "4" below.
    b.setInt(rec, site, "XTEST", 3);
    b.setInt(rec, site, "XTEST", 4);
    // YTEST belongs to b but is not in the site's set, so owning a key is not enough to have it
    // written.
    b.setValue(rec, site, "YTEST", "%d", 9);
    b.setFloat(rec, site, "YTEST", 1.0);
    EXPECT_EQ(rec.getInfo("XTEST"), (std::vector<std::string>{"3", "4"}));
    EXPECT_TRUE(rec.getInfo("YTEST").empty());
}

// The annotators run in the table's order, and each caller starts from its own default set.
TEST(AnnotatorTable, RunOrderAndDefaultSets) {
    // Each annotator by its first key ID (none: an annotator without keys).
    const std::vector<std::string> firstKeys{"AN", "DP", "CCC", "InbreedingCoeff", "MQ0", "BaseQRankSum",
                                             "FS", "ALT_F1R2", "QSS", "", "RPA"};
    const auto& order = annotatorOrder();
    // The order can be longer than this table, since annotators built by another test in the same
    // process are appended behind the built-in ones.
    ASSERT_GE(order.size(), firstKeys.size());
    for (size_t i = 0; i < firstKeys.size(); ++i) {
        // An annotator without keys has the null end row first. Its ID must be mapped to an empty
        // string, because a null pointer cannot be compared as text.
        const char* id = order[i]->keys()[0].ID;
        EXPECT_EQ(id ? id : "", firstKeys[i]) << "annotator " << i;
    }

    using Names = std::set<std::string>;
    // This set is the common base: the genotyper and haplotyper sets below are copies of it with
    // more names added.
    const Names gvcfTyper{"AC", "AF", "AN", "MLEAC", "MLEAF", "QD", "MQ", "FS", "SOR", "InbreedingCoeff", "ExcessHet"};
    const Names rankSums{"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum"};
    Names genotyper = gvcfTyper, haplotyper = gvcfTyper;
    genotyper.insert({"DP", "MQ0"});
    genotyper.insert(rankSums.begin(), rankSums.end());
    haplotyper.insert("DP");
    haplotyper.insert(rankSums.begin(), rankSums.end());
    // The GVCF set is built on its own, not from the common base: it has RAW_MQ in place of MQ and
    // leaves out AC, AF and AN.
    Names haplotyperGvcf{"DP", "MLEAC", "MLEAF", "RAW_MQ", "InbreedingCoeff", "ExcessHet"};
    haplotyperGvcf.insert(rankSums.begin(), rankSums.end());
    const Names tnhaplotyper{"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS", "RPA", "RU", "STR"};
    const struct {
        AnnotationCaller caller;
        const Names& names;
    } cases[] = {
        {kAnnotateGenotyper, genotyper},           {kAnnotateHaplotyper, haplotyper},
        {kAnnotateHaplotyperGvcf, haplotyperGvcf}, {kAnnotateGVCFtyper, gvcfTyper},
        {kAnnotateTNhaplotyper, tnhaplotyper},
    };
    for (const auto& c : cases) {
        const Names got = defaultAnnotations(c.caller);
        EXPECT_EQ(got, c.names) << "caller bit " << c.caller;
        // A default name without a registered annotator could never be filled in, so each one must
        // be found in the registry.
        for (const std::string& name : got) EXPECT_TRUE(annotatorRegistry().count(name)) << name;
    }
    // The sizes check the expected sets themselves, as a set silently swallows a repeated name: 11
    // + 2 + 4 = 17, 11 + 1 + 4 = 16 and 6 + 4 = 10.
    EXPECT_EQ(genotyper.size(), 17u);
    EXPECT_EQ(haplotyper.size(), 16u);
    EXPECT_EQ(haplotyperGvcf.size(), 10u);
}

// A caller without reads or output: records are captured as text.
class TestAlgo : public VariantCallAlgo {
public:
    explicit TestAlgo(DriverContext* ctx) : VariantCallAlgo(ctx, "TestCaller") {}
    // The tests construct TestEngine directly, so no engine has to come from here.
    std::unique_ptr<Algo::Engine> createEngine(DriverContext*, int) override { return nullptr; }
};

class TestEngine : public VariantCallAlgo::Engine {
public:
    TestEngine(DriverContext* ctx, TestAlgo* algo) : VariantCallAlgo::Engine(ctx, algo) {}
    void process(Locus, Locus) override {}
    // emitVariant delivers its finished record here. Formatting it at once lets the tests compare
    // whole output lines.
    void output(VariantContext& rec) override { rec.formatLine(lines, header->samples); }
    std::string lines;
};

struct CallerFixture : ::testing::Test {
    // The algo keeps to the context it is given here, so ctx must be declared before algo in this
    // class: members are built in declaration order.
    CallerFixture() : algo(&ctx) {
        ctx.step.contig = "chr1";
        algo.header.addSample("S1");
        // With no annotation names the INFO column is a single dot, which the expected lines below
        // count on.
        algo.annotationNames.clear();
    }
    GenotypeLikelihoods gls(int ploidy, std::vector<double> v) {
        GenotypeLikelihoods g;
        g.ploidy = ploidy;
        g.gl = std::move(v);
        return g;
    }
    // The length is stored apart from the bases, and a length of 0 marks an allele as dropped
    // while its bases stay in place.
    Allele allele(const char* b, int flag = 0) {
        Allele a;
        a.bases = b;
        a.length = int(strlen(b));
        a.flag = flag;
        return a;
    }
    // The sample column of the line written for one site.
    std::string emit(std::vector<Allele> alts, std::vector<GenotypeLikelihoods> g, double qual = 50) {
        // A new engine for each call keeps the captured text down to this one site.
        TestEngine e(&ctx, &algo);
        Allele ref = allele("A");
        // Positions are zero-based here and one-based in the text, so 99 prints as 100.
        e.emitVariant(99, ref, alts, g, nullptr, qual, nullptr, nullptr);
        return e.lines;
    }
    DriverContext ctx;
    TestAlgo algo;
};

// PL is -10 times the log10 likelihood relative to the best genotype, and GQ is the smallest PL
// among the other genotypes. For {-5, 0, -3} that gives PL 50,0,30 and GQ 30.
TEST_F(CallerFixture, GenotypeColumns) {
    struct Case {
        const char* what;
        std::vector<const char*> alts;
        int dropped;  // index of an alternate dropped before emitting, -1 none
        GenotypeLikelihoods g;
        const char* line;
    } cases[] = {
        {"diploid het", {"C"}, -1, gls(2, {-5.0, 0.0, -3.0}), "chr1\t100\t.\tA\tC\t50.00\t.\t.\tGT:GQ:PL\t0/1:30:50,0,30\n"},
        {"haploid", {"C"}, -1, gls(1, {-4.0, 0.0}), "chr1\t100\t.\tA\tC\t50.00\t.\t.\tGT:GQ:PL\t1:40:40,0\n"},
        {"triploid one copy", {"C"}, -1, gls(3, {-3.0, 0.0, -2.0, -6.0}),
         "chr1\t100\t.\tA\tC\t50.00\t.\t.\tGT:GQ:PL\t0/0/1:20:30,0,20,60\n"},
        // Alleles A, C (dropped), G: genotypes without C are AA, AG, GG; GT renumbers G as 1.
        {"dropped middle allele", {"C", "G"}, 0, gls(2, {-5.0, -1.0, -2.0, 0.0, -9.0, -1.5}),
         "chr1\t100\t.\tA\tG\t50.00\t.\t.\tGT:GQ:PL\t0/1:15:50,0,15\n"},
        {"no information", {"C"}, -1, gls(2, {0.0, 0.0, 0.0}), "chr1\t100\t.\tA\tC\t50.00\t.\t.\tGT\t./.\n"},
        {"no data haploid", {"C"}, -1, gls(1, {}), "chr1\t100\t.\tA\tC\t50.00\t.\t.\tGT\t.\n"},
    };
    for (Case& c : cases) {
        std::vector<Allele> alts;
        for (const char* a : c.alts) alts.push_back(allele(a));
        // The dropped allele keeps its slot in the list, because the likelihoods are still laid
        // out over all the original alleles: six diploid values for A, C and G. Erasing the entry
        // would shift the genotype indices.
        if (c.dropped >= 0) alts[c.dropped].length = 0;
        // When the likelihoods are equal or absent, GQ and PL disappear from the format and GT
        // holds one dot per chromosome copy: ./. for diploid, a single dot for haploid.
        EXPECT_EQ(emit(alts, {c.g}), c.line) << c.what;
    }
}

TEST_F(CallerFixture, CallerFlagNeverReachesAltText) {
    std::vector<Allele> plain{allele("C"), allele("GT")};
    std::vector<Allele> flagged{allele("C", 7), allele("GT", 1)};
    // Three alleles make six diploid genotypes. Index 1 is the reference with the first alternate,
    // so both calls are A/C heterozygotes and any difference could come from the flags alone.
    std::vector<double> gl(6, -1.0);
    gl[1] = 0.0;
    EXPECT_EQ(emit(plain, {gls(2, gl)}), emit(flagged, {gls(2, gl)}));
}

TEST_F(CallerFixture, LowQualBelowCallThreshold) {
    // The quality of 20 lies between the two thresholds: high enough to be emitted at 10, too low
    // to be called at 30.
    algo.callConf = 30;
    algo.emitConf = 10;
    std::string line = emit({allele("C")}, {gls(2, {-5.0, 0.0, -3.0})}, 20);
    EXPECT_NE(line.find("\t20.00\tLowQual\t"), std::string::npos) << line;
}

TEST_F(CallerFixture, AlleleCounting) {
    TestEngine e(&ctx, &algo);
    double qual = 123;
    std::vector<Allele> alts{allele("C")};
    // An empty likelihood vector is a sample without data. With no sample to count from, the
    // result is 0 and the caller's quality must be left as it was.
    std::vector<GenotypeLikelihoods> none{gls(2, {})};
    EXPECT_EQ(e.calcAlleleCount(alts, none, qual, EMIT_VARIANT, true, 30, 30), 0);
    EXPECT_EQ(qual, 123);  // untouched

    // Strong homozygous reference evidence: the allele is dropped; modes 1 and 2 emit a reference site.
    std::vector<GenotypeLikelihoods> ref{gls(2, {0.0, -20.0, -60.0})};
    for (int mode : {EMIT_VARIANT, EMIT_CONFIDENT, EMIT_ALL}) {
        // The list is rebuilt in each round because the call marks dropped alleles in place by
        // setting their length to 0.
        alts = {allele("C")};
        int n = e.calcAlleleCount(alts, ref, qual, mode, true, 30, 30);
        EXPECT_EQ(alts[0].length, 0) << mode;
        // The return value tells two outcomes without a kept alternate apart: 0 means there is
        // nothing to emit, -1 means a reference site is to be written.
        EXPECT_EQ(n, mode == EMIT_VARIANT ? 0 : -1) << mode;
        EXPECT_GT(qual, 30) << mode;
    }
    // Strong heterozygous evidence passes.
    std::vector<GenotypeLikelihoods> het{gls(2, {-30.0, 0.0, -30.0})};
    alts = {allele("C")};
    EXPECT_EQ(e.calcAlleleCount(alts, het, qual, EMIT_VARIANT, true, 30, 30), 1);
    EXPECT_EQ(alts[0].length, 1);
    // The bound is loose: the heterozygote beats homozygous reference by 30 log10 units, about 300
    // on the Phred scale.
    EXPECT_GT(qual, 100);
}

// Two callers of one run share the process-wide annotators: each writes the keys it asked for,
// whatever the other asked for, in either order of resolution.
TEST(AnnotatorRegistry, CallersOfOneRunKeepTheirOwnKeys) {
    for (bool widerFirst : {true, false}) {
        DriverContext ctx;
        ctx.step.contig = "chr1";
        TestAlgo wide(&ctx), narrow(&ctx);
        wide.annotationNames = {"AC", "AF", "AN", "DP", "QD"};
        narrow.annotationNames = {"DP"};
        for (TestAlgo* a : {&wide, &narrow}) a->header.addSample("S1");
        if (widerFirst) {
            wide.resolveAnnotations();
            narrow.resolveAnnotations();
        } else {
            narrow.resolveAnnotations();
            wide.resolveAnnotations();
        }
        // Each call uses a fresh engine on the given caller, after both have resolved their names,
        // so a key leaking from one caller to the other would show in the INFO text.
        auto infoOf = [&](TestAlgo& algo) {
            TestEngine e(&ctx, &algo);
            Allele ref, alt;
            ref.bases = "A";
            ref.length = 1;
            alt.bases = "C";
            alt.length = 1;
            std::vector<Allele> alts{alt};
            GenotypeLikelihoods g;
            g.ploidy = 2;
            g.gl = {-5.0, 0.0, -3.0};
            std::vector<GenotypeLikelihoods> gls{g};
            e.emitVariant(99, ref, alts, gls, nullptr, 50, nullptr, nullptr);
            size_t f = 0;
            // INFO is the eighth column. Seven rounds of stepping past a tab leave f on its first
            // character, and the next tab ends it.
            for (int i = 0; i < 7; ++i) f = e.lines.find('\t', f) + 1;
            return e.lines.substr(f, e.lines.find('\t', f) - f);
        };
        EXPECT_EQ(infoOf(narrow), "DP=0") << widerFirst;
        // One alternate copy out of two gives AC=1, AN=2 and AF=0.500. QD was asked for too, but
        // it is left out at this site, where the depth is 0.
        EXPECT_EQ(infoOf(wide), "AC=1;AF=0.500;AN=2;DP=0") << widerFirst;
        EXPECT_EQ(narrow.annotationKeys, (std::set<std::string>{"DP"}));
        EXPECT_EQ(narrow.header.definitions["INFO"].size(), 1u);
        EXPECT_NE(narrow.header.findDefinition("INFO", "DP"), nullptr);
    }
}

TEST(VariantCallResult, MemoryCountsHeldEdgeBlocks) {
    VariantCallAlgo::Result r;
    EXPECT_EQ(r.memoryBytes(), 1024);
    r.leadingBlock.start = 100;
    r.leadingBlock.end = 150;
    r.trailingBlock.start = 0xffffffffu;  // "nothing held" marker counts nothing
    r.trailingBlock.end = 10;
    // The leading block spans 150 - 100 = 50 positions at 16 bytes each, so 800 bytes come on top
    // of the fixed 1024.
    EXPECT_EQ(r.memoryBytes(), 1024 + 16 * 50);
}

TEST(ClipToAdaptor, ShortFragmentsOnly) {
    Read r;
    r.flag = 0x1 | 0x10;  // paired, reverse; mate forward and mapped
    r.start = 1000;
    r.end = 1150;
    r.mateStart = 1010;
    struct Case {
        int tlen;
        // The read is reverse, so adaptor can only lie at its low end. With tlen -90 the limit
        // becomes the mate's start, 1010, not a position worked out from tlen. A tlen of 0 or of
        // the wrong sign for a reverse read gives no clipping, leaving the read's own start.
        uint32_t lower;
    } cases[] = {{-90, 1010}, {0, 1000}, {150, 1000}};
    for (const Case& c : cases) {
        r.tlen = c.tlen;
        // The incoming window is wider than the read on both sides, so lo and hi must also be
        // narrowed to the read's own 1000 to 1150.
        uint32_t lo = 900, hi = 2000;
        clipToAdaptor(&r, lo, hi);
        EXPECT_EQ(lo, c.lower) << c.tlen;
        EXPECT_EQ(hi, 1150u);
    }
}

TEST(SnpLikelihoodTable, SingleAndPairVectors) {
    SnpLikelihoodTable t;
    SnpLikelihoodTable::Param p;
    p.ploidy = 2;
    t.init(p);
    ASSERT_EQ(t.genotypes(), 10);
    ASSERT_EQ(t.stride(), 10);
    // Diploid order over A, C, G, T: AA, AC, CC, AG, ...
    EXPECT_EQ(t.genotypeCounts()[3], (std::array<int, 4>{1, 0, 1, 0}));
    // Base A at Q30: the formula of the fragment/observation model.
    const double e = 1e-3;
    // In plain numbers mt is 0.9999 and mm is 0.0001/3, so mt + 3 * mm is 1.
    const double mm = std::pow(10.0, -4.477121254719663), mt = std::pow(10.0, -4.3431619807505604e-05);
    // Each likelihood sums over the base the fragment may really carry. For lA, the fragment holds
    // A and is read correctly, or holds one of three other bases and is misread as A. For lC, A is
    // itself one of the mismatches, which leaves two others.
    const double lA = mt * (1 - e) + 3 * mm * (e / 3), lC = mm * (1 - e) + mt * (e / 3) + 2 * mm * (e / 3);
    const double* v = t.single(30, 0);
    EXPECT_NEAR(v[0], std::log10(2 * lA) - std::log10(2.0), 1e-12);
    // A genotype averages the likelihoods of its two copies, so AC is (lA + lC) / 2; the division
    // is the subtracted log10(2).
    EXPECT_NEAR(v[1], std::log10(lA + lC) - std::log10(2.0), 1e-12);
    EXPECT_NEAR(v[2], std::log10(2 * lC) - std::log10(2.0), 1e-12);
    // A mate of quality 0 gives no evidence: the pair vector is the other mate's single vector.
    for (int g = 0; g < 10; ++g) {
        // The arguments are both qualities first, then both bases: here A at quality 30 with G at
        // quality 0.
        EXPECT_NEAR(t.pair(30, 0, 0, 2)[g], v[g], 1e-12);
        EXPECT_NEAR(t.pair(0, 0, 1, 3)[g], 0.0, 1e-12);
    }
    // Two agreeing mates are one fragment: stronger than one read, weaker than two reads.
    EXPECT_LT(t.pair(30, 30, 0, 0)[2], v[2]);
    // Index 2 is CC, which contradicts both A reads. The single value is about -3.44 and two
    // independent reads would give -6.87, so the pair has to fall between them: an error in the
    // fragment itself is shared by both mates and counts once.
    EXPECT_GT(t.pair(30, 30, 0, 0)[2], 2 * v[2]);

    SnpLikelihoodTable h, tri;
    p.ploidy = 1;
    h.init(p);
    EXPECT_EQ(h.genotypes(), 4);
    EXPECT_EQ(h.stride(), 4);
    // A haploid table has no pair vectors, so callers must expect null here.
    EXPECT_EQ(h.pair(30, 30, 0, 0), nullptr);
    // The haploid values follow the plain error model without the fragment terms: at quality 20 a
    // match is 1 - 0.01 and a mismatch 0.01/3.
    EXPECT_NEAR(h.single(20, 1)[1], std::log10(1 - 0.01), 1e-12);
    EXPECT_NEAR(h.single(20, 1)[0], -2.0 - std::log10(3.0), 1e-12);
    p.ploidy = 3;
    tri.init(p);
    // Choosing three copies from four bases with repetition gives 20 genotypes.
    EXPECT_EQ(tri.genotypes(), 20);
    EXPECT_EQ(tri.stride(), 20);
}

}  // namespace

}  // namespace korva::vcall
