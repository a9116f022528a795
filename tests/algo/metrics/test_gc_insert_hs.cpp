// Unit tests of the GC bias, insert size and hybrid-selection metrics.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../readdata/readtest_util.h"
#include "algo/metrics/gcbias.h"
#include "algo/metrics/hsmetrics.h"
#include "algo/metrics/insertsize.h"
#include "readdata/read.h"
#include "support/scratch.h"

namespace korva::metrics {

namespace {

using readtest::makeRecord;
using readtest::RecordSpec;

std::unique_ptr<BAMRead> makeRead(uint16_t flag, int32_t pos, const std::string& cigar, int32_t tlen = 0,
                                  int32_t mpos = -1, uint8_t mapq = 60, std::string seq = "auto") {
    // The mate's contig follows from mpos: a negative mpos leaves the read without a mate
    // position, any other puts the mate on contig 0, where the read itself is by default.
    RecordSpec s;
    s.flag = flag;
    s.pos = pos;
    s.cigar = cigar;
    s.tlen = tlen;
    s.mtid = mpos >= 0 ? 0 : -1;
    s.mpos = mpos;
    s.mapq = mapq;
    s.seq = seq;
    return std::make_unique<BAMRead>(makeRecord(s).get(), nullptr, false);
}

// GC bias.

TEST(GcBias, WindowClasses) {
    struct Case {
        const char* what;
        std::string window;
        int32_t gc;
    } cases[] = {
        {"37 C or G", std::string(20, 'C') + std::string(17, 'G') + std::string(63, 'A'), 37},
        {"lower case is not GC", std::string(50, 'c') + std::string(50, 'G'), 50},
        {"4 N keep a class", std::string(4, 'N') + std::string(96, 'G'), 96},
        {"5 N have none", std::string(5, 'N') + std::string(95, 'G'), -1},
        {"all GC", std::string(100, 'G'), 100},
        {"NUL and IUPAC count as neither", std::string(50, '\0') + std::string(50, 'S'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The state carries counts from one window to the next, so each case needs its own or it
        // would start from another window's text.
        GcWindowState s;
        EXPECT_EQ(gcOfWindow(c.window, 1000, 1000, 1100, s), c.gc);
    }
    // Sliding one base at a time agrees with counting each window afresh.
    std::string ref;
    for (int i = 0; i < 400; ++i) ref += "ACGTNNGGCCAT"[(i * 7 + i / 13) % 12];
    // This state is kept through all 301 windows, starting at 0 to 300, while the one inside the
    // loop starts empty each time. A base wrongly added or dropped while sliding would make the
    // two results differ.
    GcWindowState sliding;
    for (Locus e = 0; e + 100 <= 400; ++e) {
        GcWindowState fresh;
        ASSERT_EQ(gcOfWindow(ref, 0, e, e + 100, sliding), gcOfWindow(ref, 0, e, e + 100, fresh)) << e;
    }
}

TEST(GcBias, ReadErrors) {
    std::string ref(300, 'A');
    struct Case {
        const char* what;
        std::string cigar, seq;
        int64_t errors;
    } cases[] = {
        {"match", "10M", std::string(10, 'A'), 0},
        {"two mismatches", "10M", "AACAAAAAAT", 2},
        {"deletion of 2", "5M2D5M", std::string(10, 'A'), 2},
        {"insertion of 3", "5M3I5M", std::string(13, 'A'), 3},
        {"soft clips count nothing", "3S7M", "CCC" + std::string(7, 'A'), 0},
        {"no stored bases: indels only", "5M2D5M", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRead(0, 100, c.cigar, 0, -1, 60, c.seq);
        // Indels count by bases, not by operations: 5M2D5M gives 2 and 5M3I5M gives 3. Without
        // stored bases nothing can be compared, but the CIGAR still gives the indel part.
        EXPECT_EQ(countReadErrors(r.get(), ref, 0, false), c.errors);
    }
    auto lower = makeRead(0, 100, "10M", 0, -1, 60, std::string(10, 'A'));
    EXPECT_EQ(countReadErrors(lower.get(), std::string(300, 'a'), 0, false), 0);  // case-insensitive
    auto bis = makeRead(0, 100, "4M", 0, -1, 60, "TTTA");
    std::string cref(300, 'C');
    // In bisulfite mode a T read over a reference C is no error, so of TTTA over CCCC only the A
    // counts. Without it all four differ.
    EXPECT_EQ(countReadErrors(bis.get(), cref, 0, true), 1);
    EXPECT_EQ(countReadErrors(bis.get(), cref, 0, false), 4);
}

TEST(GcBias, FinishRowsDropoutsAndEmptyRuns) {
    GCBiasMetricMetricBuilder b;
    std::unique_ptr<ReadMetrics> m(b.create());
    auto& g = static_cast<GCBiasMetric&>(*m);
    EXPECT_THROW(g.handleRead(nullptr, "", 0), std::runtime_error);
    // The counts are set directly, so finish is tested on round numbers without reads: 40 windows
    // and 40 read starts in three classes.
    g.windowsByGc[30] = 10;
    g.windowsByGc[50] = 10;
    g.windowsByGc[70] = 20;
    g.readStartsByGc[30] = 30;
    g.readStartsByGc[50] = 10;
    g.readStartsByGc[70] = 0;
    g.basesByGc[30] = 1000;
    g.errorsByGc[30] = 1;   // rate 1e-3: quality 30
    g.errorsByGc[50] = 5;   // errors without bases: quality 0
    g.finish();
    // Only classes with windows get a row, so the rows stand for 30, 50 and 70 in that order.
    ASSERT_EQ(g.rows.size(), 3u);
    EXPECT_EQ(g.rows[0].meanBaseQuality, 30);
    EXPECT_EQ(g.rows[1].meanBaseQuality, 0);
    // mean starts 40/40 = 1
    EXPECT_DOUBLE_EQ(g.rows[0].normalizedCoverage, 3.0);
    // The error bar is the square root of the starts over the windows, relative to the mean:
    // sqrt(30) / 10 = 0.547723, as in the text line below.
    EXPECT_DOUBLE_EQ(g.rows[0].errorBarWidth, std::sqrt(30.0) / 10);
    // class 50: 25% of windows, 25% of reads -> 0; class 70: 50% of windows, no reads -> 50.
    EXPECT_DOUBLE_EQ(g.atDropout, 0.0);
    // Class 30 has 25% of the windows but 75% of the starts. That surplus is not subtracted from a
    // dropout, which is why the AT value above is 0 and not negative.
    EXPECT_DOUBLE_EQ(g.gcDropout, 50.0);
    std::vector<std::vector<std::string>> lines;
    g.lines(lines);
    EXPECT_EQ(lines.at(0).at(0), "30\t10\t30\t30\t3.000000\t0.547723\t");

    // The metric is given the address of the builder's params, so b has to stay alive as long as
    // it does.
    GCBiasMetric empty(&b.params);
    empty.windowsByGc[40] = 5;
    empty.totalClusters = 3;
    empty.finish();
    // lines replaces what the vector held: the three rows written above must be gone, leaving the
    // single row of class 40.
    empty.lines(lines);
    // No read start anywhere: no coverage to normalize, written as 0, never NaN.
    EXPECT_EQ(lines.at(0), std::vector<std::string>{"40\t5\t0\t0\t0.000000\t0.000000\t"});
    std::vector<std::string> summary;
    empty.summaryLines(summary);
    EXPECT_EQ(summary, std::vector<std::string>{"100\t3\t0\t0.000000\t0.000000\t"});
    // finish fills the rows once.
    empty.finish();
    // Were the rows filled again by the second finish, two lines for class 40 would appear here.
    empty.lines(lines);
    EXPECT_EQ(lines.at(0).size(), 1u);
}

// Insert size.

InsertSizeMetric withPairs(const std::vector<std::pair<int32_t, int>>& sizes, int orientation = FR) {
    InsertSizeMetric m;
    // Each entry is an insert size with its number of pairs, written straight into the histogram,
    // so the statistics can be tested without reads.
    for (auto [size, n] : sizes) m.histograms[orientation][size] += n;
    return m;
}

TEST(InsertSize, CountsOnePerPairAndOrientation) {
    struct Case {
        const char* what;
        uint16_t flag;
        int32_t pos, tlen, mpos;
        int orientation;  // -1: not counted
    } cases[] = {
        {"second of FR pair, reverse", 0x93, 300, -250, 100, FR},
        {"second of pair, forward, mate downstream reverse", 0xA3, 100, 250, 300, FR},
        {"first of pair never", 0x63, 100, 250, 300, -1},
        {"tandem", 0xB3, 100, 250, 300, TANDEM},
        {"reverse read, mate after its end: RF", 0x93, 100, 250, 300, RF},
        {"forward read, mate upstream: RF", 0xA3, 300, -250, 100, RF},
        {"tlen 0", 0x93, 300, 0, 100, -1},
        {"mate unmapped", 0x9B, 300, -250, 100, -1},
        {"duplicate", 0x493, 300, -250, 100, -1},
        {"unpaired", 0x10, 300, -250, 100, -1},
        {"QC-failed counts", 0x293, 300, -250, 100, FR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new metric per case, so that a histogram entry can only come from this one read.
        InsertSizeMetric m;
        auto r = makeRead(c.flag, c.pos, "50M", c.tlen, c.mpos);
        m.handleRead(r.get(), "", 0);
        // All three orientations are checked, so a read filed under a wrong one fails as well. The
        // size of a histogram is its number of distinct insert sizes, and for orientation -1 all
        // three must be empty.
        for (int o = 0; o < 3; ++o)
            EXPECT_EQ(m.histograms[o].size(), o == c.orientation ? 1u : 0u) << o;
    }
}

TEST(InsertSize, MedianMadWidthsAndTrimming) {
    InsertSizeMetric one = withPairs({{250, 1}});
    one.finish();
    const InsertSizeStats& s = one.stats[FR];
    EXPECT_EQ(s.pairs, 1);
    EXPECT_EQ(s.median, 250);
    EXPECT_EQ(s.minInsertSize, 250);
    EXPECT_EQ(s.maxInsertSize, 250);
    EXPECT_EQ(s.medianAbsoluteDeviation, 0);
    // With a single size every share of the pairs is already inside the narrowest window around
    // the median, one base wide.
    for (int64_t w : s.widths) EXPECT_EQ(w, 1);
    EXPECT_EQ(s.standardDeviation, 0);  // no spread, not 0/0
    EXPECT_EQ(s.mean, 250);

    InsertSizeMetric four = withPairs({{100, 1}, {101, 1}, {102, 1}, {103, 1}});
    four.finish();
    // With an even number of pairs the median lies between the two middle sizes, (101 + 102) / 2.
    // The distances from it are 0.5, 0.5, 1.5 and 1.5.
    EXPECT_DOUBLE_EQ(four.stats[FR].median, 101.5);
    EXPECT_DOUBLE_EQ(four.stats[FR].medianAbsoluteDeviation, 0.5);

    InsertSizeMetric outlier = withPairs({{300, 1000}, {5000, 1}});
    outlier.finish();
    // Pairs and maximum are taken before trimming and so include the outlier. Mean, standard
    // deviation and the printed histogram are taken after it: the deviation from median 300 is 0
    // for nearly all pairs, so size 5000 is cut off.
    EXPECT_EQ(outlier.stats[FR].pairs, 1001);
    EXPECT_EQ(outlier.stats[FR].maxInsertSize, 5000);
    EXPECT_DOUBLE_EQ(outlier.stats[FR].mean, 300.0);
    EXPECT_DOUBLE_EQ(outlier.stats[FR].standardDeviation, 0.0);
    std::vector<std::vector<std::string>> lines;
    outlier.lines(lines);
    EXPECT_EQ(lines.at(1), std::vector<std::string>{"300\t1000"});
    EXPECT_EQ(lines.at(0).at(0),
              "300.000000\t0.000000\t300\t5000\t300.000000\t0.000000\t1001\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1");
}

TEST(InsertSize, OrientationThreshold) {
    // 100 pairs: an orientation needs 6; 19 pairs: threshold 0.
    InsertSizeMetric a = withPairs({{200, 94}});
    // Together with the 94 FR pairs this makes 100, and 5 RF pairs fall one short of the 6 needed.
    a.histograms[RF][500] = 5;
    a.histograms[TANDEM][400] = 1;
    a.finish();
    EXPECT_TRUE(a.included[FR]);
    EXPECT_FALSE(a.included[RF]);
    EXPECT_FALSE(a.included[TANDEM]);
    InsertSizeMetric b = withPairs({{200, 18}});
    b.histograms[RF][500] = 1;
    b.finish();
    // At threshold 0 a single pair is enough to include the orientation.
    EXPECT_TRUE(b.included[RF]);
    std::vector<std::string> titles;
    b.titles(titles);
    EXPECT_EQ(titles.at(1), "insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count");
    std::vector<std::vector<std::string>> lines;
    b.lines(lines);
    // The rows cover the sizes of all included orientations together. A size missing from one of
    // them is written as 0, which keeps the columns aligned.
    EXPECT_EQ(lines.at(1), (std::vector<std::string>{"200\t18\t0", "500\t0\t1"}));

    InsertSizeMetric empty;
    empty.finish();
    // Without pairs no orientation is included, so the title has no count columns and both
    // sections stay empty. The reused vectors must be replaced, not appended to.
    empty.titles(titles);
    empty.lines(lines);
    EXPECT_EQ(titles.at(1), "insert_size");
    EXPECT_TRUE(lines.at(0).empty() && lines.at(1).empty());
}

// Hybrid selection.

class HsFixture : public scratch::ScratchTest {
protected:
    HsFixture() : ScratchTest("hs_unit") {}
    // Writes the intervals to an interval list in the scratch directory and loads it back, so the
    // tests use the real parser. The pairs are 0-based and half-open, the file is 1-based with an
    // inclusive end: {1000, 1100} becomes 1001 to 1100, still 100 bases.
    std::unique_ptr<IntervalSet> list(const char* file, const std::vector<std::pair<int, int>>& ivs) {
        std::string path = dir_ + file;
        std::ofstream f(path);
        f << "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n";
        for (auto [s, e] : ivs) f << "chr1\t" << s + 1 << "\t" << e << "\t+\tx\n";
        // Closing flushes the stream. Without it load could read a file that is still incomplete.
        f.close();
        auto set = std::make_unique<IntervalSet>();
        EXPECT_TRUE(set->load(path.c_str()));
        set->sortAndMerge();
        return set;
    }
    // Targets and baits over chr1; the run's contigs are chr1 and chr2.
    void build(const std::vector<std::pair<int, int>>& targets, const std::vector<std::pair<int, int>>& baits) {
        HsTerritory t;
        t.baitSetName = "b";
        // The sum of the two contig lengths, 100000 + 50000.
        t.genomeSize = 150000;
        auto ts = list("/t.interval_list", targets);
        auto bs = list("/b.interval_list", baits);
        // The territories must be summed before ts and bs are moved into the builder, which leaves
        // both pointers null.
        for (const auto& v : ts->targets())
            for (const TargetInterval& x : v) t.targetTerritory += x.end - x.start;
        for (const auto& v : bs->targets())
            for (const TargetInterval& x : v) t.baitTerritory += x.end - x.start;
        builder_ = std::make_unique<HsMetricBuilder>(std::move(ts), std::move(bs), t, runContigs_);
        // create returns the base type, so ownership is released and taken over again as HsMetric,
        // giving the tests access to its counters. Each build call thus starts with a metric that
        // has seen no read.
        metric_.reset(static_cast<HsMetric*>(builder_->create().release()));
    }
    void add(uint16_t flag, int pos, const std::string& cigar, uint8_t mapq = 60) {
        // A mate position is given only to paired reads whose mate is mapped, and it equals the
        // read's own position.
        auto r = makeRead(flag, pos, cigar, 0, (flag & 0x1) && !(flag & 0x8) ? pos : -1, mapq);
        metric_->handleRead(r.get(), "", 0);
    }

    std::vector<Contig> runContigs_{{"chr1", 0, 100000}, {"chr2", 0, 50000}};
    // Declared before metric_ and so destroyed after it. The metric's depth table is keyed by the
    // addresses of target intervals reached through this builder.
    std::unique_ptr<HsMetricBuilder> builder_;
    std::unique_ptr<HsMetric> metric_;
};

TEST(HsNearIntervals, MarginsAndCursor) {
    std::vector<TargetInterval> list(3);
    list[0].start = 100, list[0].end = 200;
    list[1].start = 1000, list[1].end = 1100;
    list[2].start = 5000, list[2].end = 5100;
    std::vector<const TargetInterval*> out;
    // The cursor is shared by the calls below, whose starts rise from 700 to 1050. It passes
    // intervals that lie too far behind: the first ends at 200, and even with the margin of 250 it
    // reaches only 450.
    int32_t cursor = 0;
    findNearIntervals(700, 750, list, cursor, 250, out);  // ends 250 before 1000: not near
    EXPECT_TRUE(out.empty());
    findNearIntervals(701, 751, list, cursor, 250, out);  // 249 before: near
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], &list[1]);
    EXPECT_EQ(cursor, 1);  // the first interval can no longer be reached
    findNearIntervals(1050, 1060, list, cursor, 0, out);
    // The result replaces the previous one. Had it been appended, there would be two entries.
    EXPECT_EQ(out.size(), 1u);
}

TEST(HsLibrarySize, Estimates) {
    EXPECT_EQ(HsMetric::estimateLibrarySize(100, 100), 0);
    EXPECT_EQ(HsMetric::estimateLibrarySize(0, 0), 0);
    EXPECT_EQ(HsMetric::estimateLibrarySize(-5, -10), 0);
    // 1000 pairs drawn from L molecules giving 900 distinct: L (1 - exp(-1000/L)) = 900.
    const int64_t L = HsMetric::estimateLibrarySize(1000, 900);
    // Puts the estimate, about 4660, back into the equation instead of fixing an exact number, so
    // a small difference in the root search does not matter.
    EXPECT_NEAR(double(L) * (1 - std::exp(-1000.0 / double(L))), 900.0, 1.0);
    EXPECT_EQ(HsMetric::estimateLibrarySize(10, 0), 0);  // every pair a duplicate ends without a size
}

TEST_F(HsFixture, ReadAccounting) {
    build({{1000, 1100}}, {{1000, 1100}, {3000, 3100}});
    add(0x63, 1050, "100M");            // first of pair, 50 on bait and target, 50 near
    add(0x463, 1050, "100M");           // duplicate near a bait: selected pair, nothing after
    add(0x0, 1050, "100M", 0);          // MAPQ 0: unique, no bases
    add(0x0, 2650, "100M");             // ends 250 before a bait: off bait
    add(0x0, 2651, "100M");             // ends 249 before a bait: near
    add(0x0, 5000, "50M");              // off bait
    add(0x200, 1000, "100M");           // QC-failed: total only
    add(0x100, 1000, "100M");           // secondary: ignored
    add(0x0, 10, "50M");                // far from every bait: off bait
    auto other = makeRead(0, 1000, "100M");  // on chr2, which the lists lack: off bait
    // makeRead places its reads on contig 0, so the contig is changed afterwards.
    const_cast<int32_t&>(other->tid) = 1;
    metric_->handleRead(other.get(), "", 0);
    const HsCounters& c = metric_->c;
    // Ten reads were handed over and the secondary one is left out. Taking away the QC-failed read
    // gives 8, the duplicate 7, and the read with MAPQ 0 gives 6.
    EXPECT_EQ(c.totalReads, 9);
    EXPECT_EQ(c.pfReads, 8);
    EXPECT_EQ(c.pfSelectedPairs, 2);
    EXPECT_EQ(c.pfSelectedUniquePairs, 1);
    EXPECT_EQ(c.pfUniqueReads, 7);
    EXPECT_EQ(c.pfUniqueReadsAligned, 6);
    EXPECT_EQ(c.pfUniqueBasesAligned, 100 + 100 + 100 + 50 + 50 + 100);
    // On, near and off bait split the aligned bases without overlap: 50 + 150 + 300 = 500. One
    // read can add to two of them, as the first does with 50 bases on the bait and 50 just past
    // it.
    EXPECT_EQ(c.onBaitBases, 50);
    EXPECT_EQ(c.nearBaitBases, 50 + 100);
    EXPECT_EQ(c.offBaitBases, 100 + 50 + 50 + 100);
    EXPECT_EQ(c.onTargetBases, 50);
    EXPECT_EQ(c.onTargetFromPairBases, 50);
}

TEST_F(HsFixture, DepthCapMergeAndSummary) {
    build({{1000, 1004}, {2000, 2010}}, {{1000, 1004}, {2000, 2010}});
    for (int i = 0; i < 40000; ++i) add(0x0, 1000, "2M");
    // The second metric must come from the same builder. Depths are keyed by interval address, and
    // only shared intervals let merge add up the same target.
    std::unique_ptr<HsMetric> other(static_cast<HsMetric*>(builder_->create().release()));
    auto r = makeRead(0, 1001, "3M");
    other->handleRead(r.get(), "", 0);
    metric_->merge(*other);
    // Bases 1000 and 1001 received 40000 reads but stop at 32767. The merged read adds one to the
    // last three bases, and at 1001 the cap must hold through the merge as well.
    const TargetInterval* t = &builder_->targets->targets()[0][0];
    EXPECT_EQ(metric_->targetDepth.at(t), (std::vector<uint16_t>{32767, 32767, 1, 1}));

    testing::internal::CaptureStderr();
    // While this variable is set, finish writes the touched targets to stderr: position as 1-based
    // closed range, depth sum, then the depth of each base. The sum is 2 * 32767 + 2 = 65536. It
    // is unset right after, so that later tests print nothing.
    setenv("debugDump", "", 1);
    metric_->finish();
    unsetenv("debugDump");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "chr1:1001-1004:65536:32767, 32767, 1, 1\n");
    // The second target was never touched: a zero-coverage target.
    EXPECT_DOUBLE_EQ(metric_->zeroCoverageTargetsPct, 0.5);
    // The mean is taken over touched targets only, 4 bases, whereas the share below is taken over
    // all 14 target bases, of which 2 reach the first depth limit.
    EXPECT_DOUBLE_EQ(metric_->meanTargetCoverage, 65536.0 / 4);
    EXPECT_DOUBLE_EQ(metric_->pctTargetBases[0], 2.0 / 14);
    std::vector<std::vector<std::string>> lines;
    metric_->lines(lines);
    const std::string& line = lines.at(0).at(0);
    // Fixes the number of columns, so a field added or dropped is noticed even where the prefix
    // check below does not reach.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 42);
    EXPECT_EQ(line.substr(0, 25), "b\t150000\t14\t14\t1\t40001\t40");
}

TEST_F(HsFixture, EmptyRunAndFold80) {
    build({{1000, 1100}}, {{1000, 1100}});
    metric_->finish();
    EXPECT_DOUBLE_EQ(metric_->zeroCoverageTargetsPct, 1.0);
    EXPECT_EQ(metric_->hsLibrarySize, 0);
    // With nothing sequenced the penalties must come out as 0 and not as the result of a division
    // by zero.
    for (double p : metric_->hsPenalties) EXPECT_EQ(p, 0.0);
    // 10 bases at depth 0 (a covered target's), 10 at 5, 80 at 20: the limit of 20 is reached at 5.
    build({{1000, 1100}}, {{1000, 1100}});
    for (int i = 0; i < 20; ++i) add(0x0, 1020, "80M");
    for (int i = 0; i < 5; ++i) add(0x0, 1010, "10M");
    metric_->finish();
    const double mean = (10 * 5 + 80 * 20) / 100.0;
    EXPECT_DOUBLE_EQ(metric_->meanTargetCoverage, mean);
    // Of 100 bases, 10 at depth 0 and 10 at depth 5 make up the lowest fifth, so the mean of 16.5
    // is divided by 5, giving 3.3.
    EXPECT_DOUBLE_EQ(metric_->fold80BasePenalty, mean / 5);
}

}  // namespace

}  // namespace korva::metrics
