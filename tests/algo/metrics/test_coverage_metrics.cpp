// Unit tests of CoverageMetrics: partitions and labels, the counting rules of one window, and the algo's reports from hand-fed steps.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../readdata/memhandle_util.h"
#include "../../readdata/readtest_util.h"
#include "algo/metrics/coveragemetrics.h"
#include "base/runstatus.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "support/scratch.h"

namespace korva::metrics {

namespace {

// Builds a read group for the tests. A null sm gives one without a sample, and a null lb or pl
// leaves that tag out, which the labels later show as "null". The tags are set before
// pointIntoTags is called.
ReadGroup group(int index, const char* id, const char* sm, const char* lb = nullptr, const char* pl = nullptr) {
    ReadGroup rg;
    rg.id = id;
    rg.sample = sm;
    if (lb) rg.tags["LB"] = lb;
    if (pl) rg.tags["PL"] = pl;
    rg.pointIntoTags();
    rg.index = index;
    return rg;
}

// The words add up as bits: sample 1, readgroup 2, library 4, platform 8 and center 16, so
// library,platform is 12. An unknown word gives -1, as do a wrong case and the empty word after a
// trailing comma. Combining readgroup with another word gives -2, and an empty text is 0.
TEST(CoveragePartition, WordsAndNames) {
    struct Case {
        const char* text;
        int32_t flags;
    } cases[] = {
        {"sample", 1}, {"readgroup", 2}, {"library,platform", 12}, {"sample,center", 17}, {"", 0},
        {"readgroup,sample", -2}, {"library,readgroup", -2}, {"foo", -1}, {"sample,", -1}, {"Sample", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(parsePartition(c.text), c.flags) << c.text;
    EXPECT_EQ(partitionName(1), "sample");
    EXPECT_EQ(partitionName(12), "library_platform");
    EXPECT_EQ(partitionName(0), "");
}

TEST(CoveragePartition, LabelsAndSlots) {
    // rg1 appears in two inputs: one slot; rg3 has no SM.
    std::vector<ReadGroup> groups = {group(0, "rg1", "NA1", "lib1", "ILLUMINA"), group(1, "rg2", "NA1", "lib2"),
                                     group(2, "rg1", "NA1", "lib1", "ILLUMINA"), group(3, "rg3", nullptr, "lib1")};
    CoverageNames n;
    n.build(groups);
    EXPECT_EQ(n.slots(), 3);
    // Indexed by read group index: groups 0 and 2 share the id rg1 and therefore slot 0, and rg3
    // moves up to slot 2.
    EXPECT_EQ(n.slotOf, (std::vector<int32_t>{0, 1, 0, 2}));
    EXPECT_EQ(n.label(n.keyOf(0, 1)), "NA1");
    // The sample leads the label even when the partition is by read group alone.
    EXPECT_EQ(n.label(n.keyOf(0, 2)), "NA1_rg_rg1");
    EXPECT_EQ(n.label(n.keyOf(0, 12)), "NA1_lb_lib1_pl_ILLUMINA");
    // rg2 has no PL tag, so its place is filled with "null" rather than left out.
    EXPECT_EQ(n.label(n.keyOf(1, 12)), "NA1_lb_lib2_pl_null");
    EXPECT_EQ(n.label(n.keyOf(2, 1)), "null");
    EXPECT_EQ(n.label(n.keyOf(2, 4)), "null_lb_lib1");
    // Slots 0 and 1 have the same sample, so under partition 1 their keys are equal and neither
    // sorts before the other. Under partition 2 they differ by read group.
    EXPECT_FALSE(n.keyOf(0, 1) < n.keyOf(1, 1));  // one sample, one key
    EXPECT_TRUE(n.keyOf(0, 2) < n.keyOf(1, 2));
    CoverageNames none;
    none.build({});
    EXPECT_EQ(none.slots(), 0);
}

// Reads over a reference of 600 bases; read groups rg1 (slot 0) and rg2 (slot 1).
struct CounterFixture {
    std::vector<ReadGroup> groups = {group(0, "rg1", "NA1"), group(1, "rg2", "NA2")};
    CoverageNames names;
    CoverageCountRules rules;
    std::vector<std::unique_ptr<BAMRead>> reads;
    // Slots follow from groups, so a test that replaces groups has to call names.build again
    // before it counts.
    CounterFixture() { names.build(groups); }

    // Adds one record and keeps it alive in reads. Two calls in a row share a name (calls 0 and 1
    // are p0, calls 2 and 3 are p1), which is what makes them mates. A negative mpos means no mate
    // position, and the mate's contig is then unset too.
    Read* add(int32_t pos, const std::string& cigar, const std::string& seq, uint16_t flag = 0, int32_t tlen = 0,
              int32_t mpos = -1, int slot = 0, uint8_t mapq = 60, std::vector<uint8_t> qual = {}) {
        readtest::RecordSpec s;
        s.name = "p" + std::to_string(reads.size() / 2);
        s.pos = pos;
        s.cigar = cigar;
        s.seq = seq;
        s.flag = flag;
        s.tlen = tlen;
        s.mapq = mapq;
        s.mtid = mpos >= 0 ? 0 : -1;
        s.mpos = mpos;
        s.qual = std::move(qual);
        // The read keeps working with the address of its group, so groups must not be resized or
        // replaced once reads have been added.
        reads.push_back(std::make_unique<BAMRead>(readtest::makeRecord(s).get(), &groups[size_t(slot)], false));
        return reads.back().get();
    }
    // Depth of slot at positions [from, to), the same with and without letter counts; last holds
    // the letter counts at from.
    std::vector<int> depth(int slot, uint32_t from, uint32_t to) {
        std::vector<Read*> list;
        for (auto& r : reads) list.push_back(r.get());
        std::vector<int> out[2];
        for (int withCounts = 0; withCounts < 2; ++withCounts) {
            CoverageCountRules r = rules;
            r.baseCounts = withCounts != 0;
            CoverageCounter c(r, names.slotOf);
            c.reset(names.slots(), 0, 600);
            c.count(list);
            for (uint32_t p = from; p < to; ++p) out[withCounts].push_back(c.depth(slot, p));
            // Taken at the first position asked for, so a test that wants the letters of another
            // position calls depth again starting there.
            if (withCounts) last = c.counts(slot, from);
        }
        EXPECT_EQ(out[0], out[1]);
        return out[1];
    }
    BaseCount last;
};

std::string repeat(char c, int n) { return std::string(size_t(n), c); }

// Only the read groups that count bases in a window hold arrays there and add to the depths: a
// run of a thousand read groups with reads in two of them pays for two.
TEST(CoverageCounter, OnlyReadGroupsWithReadsInTheWindowHoldArrays) {
    CounterFixture f;
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back("rg" + std::to_string(i));
    // The fixture's two groups are replaced and the names rebuilt before any read is added, since
    // reads point into groups.
    f.groups.clear();
    for (int i = 0; i < 1000; ++i) f.groups.push_back(group(i, ids[size_t(i)].c_str(), "NA1"));
    f.names.build(f.groups);
    // All thousand groups have the same sample, yet each has its own slot: slots follow read
    // groups, and samples are formed later through the keys.
    ASSERT_EQ(f.names.slots(), 1000);
    f.add(100, "10M", "ACGTACGTAC", 0, 0, -1, 700);
    f.add(105, "10M", "CGTACGTACG", 0, 0, -1, 3);
    std::vector<Read*> list;
    for (auto& r : f.reads) list.push_back(r.get());
    for (const bool baseCounts : {false, true}) {
        SCOPED_TRACE(baseCounts);
        CoverageCountRules rules = f.rules;
        rules.baseCounts = baseCounts;
        CoverageCounter c(rules, f.names.slotOf);
        c.reset(1000, 0, 600);
        c.count(list);
        // The slots stand in the order in which their reads came, not by number.
        EXPECT_EQ(c.activeSlots(), (std::vector<int>{700, 3}));
        EXPECT_EQ(c.depth(700, 100), 1);
        EXPECT_EQ(c.depth(700, 109), 1);
        // 10M from 100 covers 100 to 109, so 110 is the first position past the read.
        EXPECT_EQ(c.depth(700, 110), 0);
        EXPECT_EQ(c.depth(3, 104), 0);
        EXPECT_EQ(c.depth(3, 105), 1);
        EXPECT_EQ(c.depth(5, 105), 0);  // no read: no array, depth 0
        EXPECT_EQ(c.counts(5, 105).count[1], 0);
        if (baseCounts) {
            // The read in slot 3 starts at 105 with a C, and index 1 of the counts is C.
            EXPECT_EQ(c.counts(3, 105).count[1], 1);  // C
        }
        // The next window starts with no read group holding arrays.
        c.reset(1000, 600, 1200);
        EXPECT_TRUE(c.activeSlots().empty());
        // A slot without arrays answers 0 even for a position outside the current window.
        EXPECT_EQ(c.depth(700, 0), 0);
        c.reset(1000, 0, 600);
        c.count(list);
        EXPECT_EQ(c.depth(700, 100), 1);  // counted once again, not added to the first window's
    }
}

TEST(CoverageCounter, QualityAndDeletionRules) {
    {
        SCOPED_TRACE("base quality range");
        CounterFixture f;
        f.rules.minBaseQual = 20;
        f.rules.maxBaseQual = 35;
        f.add(100, "4M", "ACGT", 0, 0, -1, 0, 60, {30, 10, 40, 20});
        // With a range of 20 to 35 the quality 10 is too low and 40 too high, while 20 is kept
        // because the lower bound is inclusive.
        EXPECT_EQ(f.depth(0, 100, 104), (std::vector<int>{1, 0, 0, 1}));
    }
    {
        SCOPED_TRACE("mapping quality range");
        CounterFixture f;
        f.rules.minMapQual = 20;
        f.add(100, "4M", "ACGT", 0, 0, -1, 0, 19);
        f.add(100, "4M", "ACGT", 0, 0, -1, 0, 20);
        // The read with mapping quality 19 is left out whole and the one with 20 counts, giving 1
        // and not 2.
        EXPECT_EQ(f.depth(0, 100, 104), (std::vector<int>{1, 1, 1, 1}));
    }
    // The read has bases at 100, 101, 104 and 105 and a deletion over 102 and 103. includeDel adds
    // the deletion to the depth. ignoreDelSites wins over it and also keeps the deletion out of
    // the letter counts.
    struct Case {
        bool ignoreDel, includeDel;
        std::vector<int> depth;
        int deletions;
    } cases[] = {
        {false, false, {1, 1, 0, 0, 1}, 1},
        {false, true, {1, 1, 1, 1, 1}, 1},
        {true, true, {1, 1, 0, 0, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ignoreDel) + std::to_string(c.includeDel));
        CounterFixture f;
        f.rules.ignoreDelSites = c.ignoreDel;
        f.rules.includeDel = c.includeDel;
        // A deletion is counted whatever the qualities around it.
        f.add(100, "2M2D2M", "ACGT", 0, 0, -1, 0, 60, {0, 0, 0, 0});
        f.rules.minBaseQual = 0;
        EXPECT_EQ(f.depth(0, 100, 105), c.depth);
        // Called for its effect on last, which now holds the counts at 102, inside the deletion.
        f.depth(0, 102, 103);
        // Index 5 counts deletions. It is 1 in the first case although the depth there stays 0.
        EXPECT_EQ(f.last.count[5], c.deletions);
    }
    {
        SCOPED_TRACE("IUPAC letters count as N");
        CounterFixture f;
        f.add(100, "3M", "RAN");
        EXPECT_EQ(f.depth(0, 100, 101)[0], 1);
        // R covers position 100 and goes to index 4, the one for N; the A at 101 goes to index 0.
        EXPECT_EQ(f.last.count[4], 1);
        f.depth(0, 101, 102);
        EXPECT_EQ(f.last.count[0], 1);
    }
}

TEST(CoverageCounter, OverlappingMates) {
    // Mates of 100 bases at 100 and 150 overlap on [150, 200); the second differs at 160.
    std::string a = repeat('A', 100), b = repeat('A', 100);
    b[10] = 'C';
    // Type 0 counts both mates in the overlap. Type 1 counts one of them whatever the letters.
    // Type 2 counts one where they agree and none where they differ, hence 0 at 160.
    struct Case {
        int countType;
        int at155, at160, sameStartAt160;
    } cases[] = {{0, 2, 2, 2}, {1, 1, 1, 1}, {2, 1, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.countType);
        CounterFixture f;
        f.rules.countType = c.countType;
        // Flag 0x63 marks the first mate, forward with its mate reversed, and 0x93 the second,
        // itself reversed. The template runs from 100 to 249, which gives the lengths 150 and
        // -150.
        f.add(100, "100M", a, 0x63, 150, 150);
        f.add(150, "100M", b, 0x93, -150, 100, 1);
        // The mates sit in different slots so that each one's share can be seen; the expected
        // values are for the sum, with index 0 standing for position 140.
        std::vector<int> first = f.depth(0, 140, 210), second = f.depth(1, 140, 210);
        std::vector<int> sum;
        for (size_t i = 0; i < first.size(); ++i) sum.push_back(first[i] + second[i]);
        EXPECT_EQ(sum[0], 1);            // 140: first read only
        EXPECT_EQ(sum[15], c.at155);     // 155
        EXPECT_EQ(sum[20], c.at160);     // 160: the bases differ
        EXPECT_EQ(sum[69], 1);           // 209: second read only
        // Mates that start together are counted from the first alone, whatever differs.
        CounterFixture g;
        g.rules.countType = c.countType;
        std::string d = a;
        d[60] = 'C';
        g.add(100, "100M", a, 0x63, 150, 100);
        g.add(100, "100M", d, 0x93, -150, 100, 1);
        const int at160 = g.depth(0, 160, 161)[0] + g.depth(1, 160, 161)[0];
        EXPECT_EQ(at160, c.sameStartAt160);
        if (c.countType) {
            // The second mate adds nothing over its whole length, so the differing letter at 160
            // costs no depth: type 2 gives 1 here but 0 for mates with different starts.
            EXPECT_EQ(g.depth(1, 100, 200), std::vector<int>(100, 0));
        }
    }
}

TEST(CoverageCounter, ShortInsertsAreClippedAtTheMate) {
    // A forward read of 100 bases with template length 60 counts 61 positions; its reverse mate,
    // 40 bases earlier, counts from the forward read's start on.
    CounterFixture f;
    f.add(200, "100M", repeat('A', 100), 0x61, 60, 160);
    f.add(160, "100M", repeat('A', 100), 0x91, -60, 200, 1);
    std::vector<int> fwd = f.depth(0, 150, 320), rev = f.depth(1, 150, 320);
    int fwdCount = 0, revFirst = -1, revCount = 0;
    for (size_t i = 0; i < fwd.size(); ++i) {
        fwdCount += fwd[i];
        revCount += rev[i];
        if (rev[i] && revFirst < 0) revFirst = int(150 + i);
    }
    EXPECT_EQ(fwdCount, 61);
    EXPECT_EQ(fwd[50], 1);  // 200
    // The clipped forward read covers 200 to 260, so index 111, which is position 261, is the
    // first one without it.
    EXPECT_EQ(fwd[111], 0); // 261
    EXPECT_EQ(revFirst, 200);
    // The reverse read spans 160 to 259 and counts from 200 on, which leaves 60 positions.
    EXPECT_EQ(revCount, 60);
    // Above 100 nothing is clipped.
    CounterFixture g;
    g.add(200, "100M", repeat('A', 100), 0x61, 101, 160);
    // Position 299 is the last base of the read, so a depth of 1 there means that a template
    // length of 101 leaves it whole.
    EXPECT_EQ(g.depth(0, 299, 300)[0], 1);
}

// The algo over an in-memory input, steps fed by hand.
class CoverageAlgoTest : public scratch::ScratchTest {
protected:
    void SetUp() override {
        scratch::ScratchTest::SetUp();
        writeFile(path("ref.fa"), ">chrT\nACGTNNACGT\n");
        // The index line has to match the file above: ten bases that start at byte 6, after the
        // header line, in lines of 10 bases and 11 bytes.
        writeFile(path("ref.fa.fai"), "chrT\t10\t6\t10\t11\n");
        ref = std::make_unique<FastaReference>(path("ref.fa").c_str());
        handle = std::make_unique<memtest::MemHandle>(
            "mem.bam", memtest::makeHeader("@HD\tVN:1.6\tSO:coordinate\n@RG\tID:rg1\tSM:NA1\n", {{"chrT", 10}}));
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle.get()});
        // ctx borrows the cache and the reference, while the fixture owns them. An algo made from
        // ctx must be gone before they are.
        ctx.reads = cache.get();
        ctx.reference = ref.get();
    }
    void TearDown() override {
        removeStepFolders();
        scratch::ScratchTest::TearDown();
    }
    // Builds the command line as the option parser expects it, with the algo's name as argument 0.
    // The pointers lead into the local copy of args, which lives until the constructor returns.
    std::unique_ptr<CoverageMetrics> make(std::vector<std::string> args) {
        args.insert(args.begin(), "CoverageMetrics");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // optind is a global of getopt and keeps the value of the previous parse; without the
        // reset a second make would start in the middle of its arguments.
        optind = 1;
        return std::make_unique<CoverageMetrics>(&ctx, int(argv.size()), argv.data());
    }
    // One step over [0, 10) of chrT with the given per-slot depths at every position.
    void runStep(CoverageMetrics& algo, const std::vector<int>& depths) {
        DriverContext walker = ctx;
        walker.step.contig = "chrT";
        walker.step.start = 0;
        walker.step.end = 10;
        walker.step.stepNumber = 0;
        walker.step.piece = &piece;
        std::unique_ptr<Algo::Engine> e = algo.createEngine(&walker, 0);
        auto& engine = static_cast<CoverageMetrics::Engine&>(*e);
        e->beginShard();
        CoverageCounter counter(algo.rules, algo.names.slotOf);
        counter.reset(algo.names.slots(), 0, 10);
        for (size_t s = 0; s < depths.size(); ++s)
            for (int32_t& d : counter.depths(int(s))) d = depths[s];
        // The rows for the single loci go into text instead of the output file, so tests look for
        // them there. The reference letters are passed along because positions with N are left
        // out.
        engine.addPositions("chrT", 0, 10, "ACGTNNACGT", counter, &text);
        algo.merge(walker.step, e->takeResult());
    }
    Interval piece{"chrT", 0, 10};
    std::unique_ptr<FastaReference> ref;
    // Members are destroyed in reverse order, so the cache, which holds the handle's address, goes
    // before the handle.
    std::unique_ptr<memtest::MemHandle> handle;
    std::unique_ptr<ReadCache> cache;
    DriverContext ctx;
    std::string text;
};

TEST_F(CoverageAlgoTest, OptionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"--bogus", "o"}, "CoverageMetrics: unknown option\nCoverageMetrics: no option --bogus"},
        {{"--cov_thresh", "-5", "o"},
         "CoverageMetrics: invalid value '-5' for --cov_thresh\nCoverageMetrics: --cov_thresh must be from 0 to 2147483647"},
        {{"--histogram_bin_count", "0", "o"},
         "CoverageMetrics: invalid value '0' for --histogram_bin_count\n"
         "CoverageMetrics: --histogram_bin_count must be from 1 to 32765"},
        {{}, "CoverageMetrics: missing output file"},
        {{"a", "b"}, "CoverageMetrics: extra argument after output"},
        {{"--partition", "sample,", "o"}, "CoverageMetrics: unknown partition sample,"},
        {{"--histogram_scale", "Log", "o"}, "CoverageMetrics: unknown histogram_scale Log"},
        {{"--histogram_high", "1", "o"}, "CoverageMetrics: invalid histogram options"},
    };
    for (const Case& c : cases) {
        // Whatever the option parser prints is captured and dropped; the test judges the
        // exception's text alone.
        testing::internal::CaptureStderr();
        std::string what;
        try {
            make(c.args);
        } catch (const std::invalid_argument& e) {
            what = e.what();
        }
        testing::internal::GetCapturedStderr();
        // If make throws nothing, what is still empty and the comparison fails, so a missing error
        // is caught as well.
        EXPECT_EQ(what, c.text);
    }
    // A gene list that cannot be read is a file fault, not an option error.
    try {
        make({"--gene_list", path("none.txt"), "o"});
        ADD_FAILURE() << "loaded";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), "CoverageMetrics: failed to load " + path("none.txt"));
    }
    // Comes last because ctx has no reference from here on. The arguments are valid, so the
    // missing reference alone causes the error.
    ctx.reference = nullptr;
    EXPECT_THROW(make({"o"}), std::invalid_argument);
}

TEST_F(CoverageAlgoTest, TwoReadGroupsOfOneSampleAndOneWithoutSample) {
    // A repeated --cov_thresh adds a threshold instead of replacing the first, so the summary has
    // a column for 2 and one for 4.
    auto algo = make({"--cov_thresh", "2", "--cov_thresh", "4", path("out")});
    std::vector<ReadGroup> groups = {group(0, "rg1", "NA1"), group(1, "rg2", "NA1"), group(2, "rg3", nullptr)};
    algo->setReadGroups(groups);
    // The columns go by sample, not by read group, and the one for the missing sample comes first.
    EXPECT_EQ(algo->locusHeader(), "Locus\tTotal_Depth\tsample_Average_Depth\tnull_Depth\tNA1_Depth\n");
    algo->init();
    // Depths 2 and 3 belong to NA1 and 1 to the group without a sample. Each row therefore has a
    // total of 6, an average of 3.00 over two samples, and the columns 1 and 5.
    runStep(*algo, {2, 3, 1});
    // The N positions 5 and 6 are neither written nor counted.
    EXPECT_EQ(text.substr(0, text.find('\n')), "chrT:1\t6\t3.00\t1\t5");
    EXPECT_EQ(text.find("chrT:5"), std::string::npos);
    EXPECT_EQ(algo->total().loci, 0);  // the region is flushed by finish
    algo->finish();
    // Ten positions less the two with N.
    EXPECT_EQ(algo->total().loci, 8);
    EXPECT_EQ(readFile(path("out")), "Locus\tTotal_Depth\tsample_Average_Depth\tnull_Depth\tNA1_Depth\n");
    // NA1 has one observation per position, the sum of its two read groups' depths (2 + 3), as its
    // mean and per-locus column have: every quartile is in the bin of depth 5.
    EXPECT_EQ(readFile(path("out.sample_summary")),
              "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_2\t"
              "%_bases_above_4\n"
              "null\t8\t1.00\t2\t2\t2\t0.0\t0.0\n"
              "NA1\t40\t5.00\t6\t6\t6\t100.0\t100.0\n"
              "Total\t48\t6.00\tN/A\tN/A\tN/A\n");
    const std::string histogram = readFile(path("out.sample_statistics"));
    // The leading newline ties the match to the start of a row.
    const size_t na1 = histogram.find("\nNA1\t");
    ASSERT_NE(na1, std::string::npos) << histogram;
    // Eight positions, all at depth 5 (the sixth bin, from 5 to 6).
    EXPECT_EQ(histogram.substr(na1, 17), "\nNA1\t0\t0\t0\t0\t0\t8\t");
    const std::string rows = readFile(path("out.sample_interval_summary"));
    // The interval is named 1-10 in full, but its mean divides by the 8 counted positions: 48 / 8
    // = 6.00.
    EXPECT_NE(rows.find("\nchrT:1-10\t48\t6.00\t8\t1.00\t2\t2\t2\t"), std::string::npos) << rows;
    const std::string stats = readFile(path("out.sample_interval_statistics"));
    EXPECT_EQ(stats.substr(0, 21), "\tdepth>=0\tdepth>=1\tde");
    // The row counts intervals. Both samples reach depths 0 and 1 in the one interval, but null
    // stops at 1, so from depth 2 on there are no longer two samples.
    EXPECT_NE(stats.find("\nAt_least_2_samples\t1\t1\t0\t"), std::string::npos) << stats;
}

TEST_F(CoverageAlgoTest, NoReadGroupsWritesNoSummaries) {
    auto algo = make({path("out")});
    algo->setReadGroups({});
    algo->init();
    runStep(*algo, {});
    // With no samples the average is written as 0.00 rather than divided by zero, and no sample
    // columns follow.
    EXPECT_EQ(text.substr(0, text.find('\n')), "chrT:1\t0\t0.00");
    algo->finish();
    // The locus file is still created with its header, whereas none of the summary files below
    // exist.
    EXPECT_EQ(readFile(path("out")), "Locus\tTotal_Depth\tsample_Average_Depth\n");
    for (const char* s : {"summary", "statistics", "cumulative_coverage_counts", "interval_summary"})
        EXPECT_FALSE(std::ifstream(path(std::string("out.sample_") + s)).good()) << s;
}

}  // namespace

}  // namespace korva::metrics
