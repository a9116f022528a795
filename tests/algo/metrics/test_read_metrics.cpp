// Unit tests of the read-metrics framework, the alignment summary and the base-quality metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "../../readdata/readtest_util.h"
#include "algo/metrics/alignmentstat.h"
#include "algo/metrics/qualitymetrics.h"
#include "algo/metrics/readmetrics.h"
#include "readdata/interval.h"
#include "readdata/read.h"

namespace korva::metrics {

namespace {

using readtest::makeRecord;
using readtest::RecordSpec;

// Reference of 2000 bases (ACGT repeated) starting at position 0.
const std::string kRef = [] {
    std::string s;
    // The base at position p is "ACGT"[p % 4], so the base under any read position can be worked
    // out by hand: position 103 is a T.
    for (int i = 0; i < 2000; ++i) s += "ACGT"[i % 4];
    return s;
}();

// Gives the bases that match the reference without a mismatch at pos. Near the end of the text the
// result is shorter than n: from 1990 only 10 bases are left.
std::string refBases(int pos, int n) { return kRef.substr(size_t(pos), size_t(n)); }

// Builds one auxiliary field in BAM's binary form: two tag characters, the type letter c for a
// signed 8-bit integer, then the value as a single byte.
std::string auxInt(const char* tag, int8_t v) { return std::string(tag, 2) + "c" + std::string(1, char(v)); }

struct R {
    std::string name = "r";
    uint16_t flag = 0;
    int32_t pos = 100;
    uint8_t mapq = 60;
    std::string cigar = "20M";
    std::string seq;  // empty: the reference under a 20M
    std::string aux;
    int32_t tid = 0, mtid = -1, tlen = 0;
    std::vector<uint8_t> qual;
};

std::unique_ptr<BAMRead> read(const R& r) {
    RecordSpec s;
    s.name = r.name;
    s.flag = r.flag;
    s.pos = r.pos;
    s.mapq = r.mapq;
    s.cigar = r.cigar;
    s.tid = r.tid;
    s.mtid = r.mtid;
    // A mate contig alone is enough in a test: the mate then gets the read's own position, and
    // without a contig it has none.
    s.mpos = r.mtid >= 0 ? r.pos : -1;
    s.tlen = r.tlen;
    // The length comes from the CIGAR, so an empty seq works for other CIGARs too. The bases are
    // consecutive reference bases, however. They fit plain matches, while a read with an indel has
    // to spell out its own bases to avoid false mismatches.
    s.seq = r.seq.empty() ? refBases(r.pos, int(readtest::queryLength(readtest::parseCigar(r.cigar)))) : r.seq;
    s.qual = r.qual;
    s.aux = r.aux;
    return std::make_unique<BAMRead>(makeRecord(s).get(), nullptr, false);
}

struct AlnFixture {
    // Must stay declared before metric, since members are initialized in order of declaration and
    // metric is made by calling create on this builder.
    MultiCategroyAlignmentSummaryMetricBuilder builder{AlignmentSummaryMetricBuilder::defaultAdapters()};
    std::unique_ptr<ReadMetrics> metric{builder.create()};
    MultiCategoryAlignmentSummary& multi() { return static_cast<MultiCategoryAlignmentSummary&>(*metric); }
    AlignmentSummaryMetric& cat(int c) { return multi().category(c); }
    // Builds the read, hands it to the metric together with the whole reference text starting at
    // 0, and drops it on return.
    void add(const R& r) {
        auto b = read(r);
        metric->handleRead(b.get(), kRef, 0);
    }
    // Finishes the metric and returns its first section, one text line per category. Some tests
    // have called finish before, so finish has to bear being run twice.
    std::vector<std::string> lines() {
        metric->finish();
        std::vector<std::vector<std::string>> out;
        metric->lines(out);
        return out.at(0);
    }
};

std::vector<std::string> firstFields(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    // Without a tab find returns npos, and substr then keeps the whole line.
    for (const std::string& l : lines) out.push_back(l.substr(0, l.find('\t')));
    return out;
}

TEST(AlignmentSummary, CategoriesFollowThePairFlags) {
    struct Case {
        const char* what;
        std::vector<uint16_t> flags;
        std::vector<std::string> rows;
    } cases[] = {
        {"unpaired only", {0, 0x10}, {"UNPAIRED"}},
        {"pairs", {0x41, 0x91}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},
        {"pairs and an unpaired read", {0x41, 0x81, 0}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR", "UNPAIRED"}},
        {"second-of-pair reads only", {0x81, 0x81}, {"UNPAIRED"}},
        {"empty", {}, {"UNPAIRED"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a new fixture, since the rows depend on all reads the metric has seen.
        AlnFixture f;
        for (uint16_t flag : c.flags) {
            R r;
            r.flag = flag;
            f.add(r);
        }
        EXPECT_EQ(firstFields(f.lines()), c.rows);
    }
    // A second-of-pair read alone does not bring up the three pair rows. What remains is the
    // UNPAIRED row, and since the read does not belong to that category, the row is all zeros.
    AlnFixture seconds;
    R r;
    r.flag = 0x81;
    seconds.add(r);
    EXPECT_EQ(seconds.lines().at(0),
              "UNPAIRED\t0\t0\t0.000000\t0\t0\t0.000000\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t"
              "0\t0.000000\t0\t0.000000\t0.000000\t0.000000\t");
}

TEST(AlignmentSummary, TitleAndColumns) {
    AlnFixture f;
    R a;  // HQ, forward, 20 aligned bases, 2 mismatches, a base of quality 10
    a.seq = refBases(100, 20);
    // Position 103 holds a T, so the base becomes an A. The condition makes sure that the new base
    // differs whatever the reference has there.
    a.seq[3] = 'T' == a.seq[3] ? 'A' : 'T';
    a.seq[7] = 'N';  // a no-call mismatch
    a.qual.assign(20, 30);
    a.qual[0] = 10;
    f.add(a);
    R b;  // MAPQ 5, reverse, with a deletion and an insertion
    b.flag = 0x10;
    b.mapq = 5;
    b.cigar = "5M2D5M1I4M";
    // The bases follow the CIGAR: 5 from 100, then 107 on because the deletion skips 105 and 106,
    // one inserted A, and 4 from 112. Every aligned base matches, so this read adds indels but no
    // mismatches.
    b.seq = refBases(100, 5) + refBases(107, 5) + "A" + refBases(112, 4);
    f.add(b);
    R qc;
    qc.flag = 0x200;
    qc.cigar = "10M";
    f.add(qc);
    f.metric->finish();
    std::vector<std::string> titles;
    f.metric->titles(titles);
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], std::string("CATEGORY\t") + AlignmentSummaryMetric::title());
    AlignmentSummaryMetric& u = f.cat(MultiCategoryAlignmentSummary::UNPAIRED);
    EXPECT_EQ(u.totalReads, 3);
    EXPECT_EQ(u.pfReads, 2);
    EXPECT_EQ(u.pfReadsAligned, 2);
    // 20 bases of the first read plus 5 + 5 + 4 of the second. The inserted base is not aligned,
    // and the QC-failed read adds nothing.
    EXPECT_EQ(u.pfAlignedBases, 34);
    EXPECT_EQ(u.pfHqAlignedReads, 1);
    EXPECT_EQ(u.pfHqAlignedBases, 20);
    EXPECT_EQ(u.pfHqAlignedQ20Bases, 19);
    EXPECT_EQ(u.mismatchedBases, 2);
    // Counts operations, not bases: the 2-base deletion and the 1-base insertion make 2.
    EXPECT_EQ(u.indelOps, 2);
    EXPECT_DOUBLE_EQ(u.mismatchRate, 2.0 / 34);
    EXPECT_DOUBLE_EQ(u.hqErrorRate, 2.0 / 20);
    EXPECT_DOUBLE_EQ(u.indelRate, 2.0 / 34);
    // The QC-failed read is part of the mean length, (20 + 15 + 10) / 3, though it is left out of
    // the aligned bases.
    EXPECT_DOUBLE_EQ(u.meanReadLength, 45.0 / 3);
    EXPECT_DOUBLE_EQ(u.strandBalance, 0.5);
    EXPECT_DOUBLE_EQ(u.pctPfReads, 2.0 / 3);
    // Median over the histogram {0: 1 (the MAPQ 5 read), 2: 1}.
    EXPECT_DOUBLE_EQ(u.hqMedianMismatches, 1.0);
    const std::string line = f.lines().at(0);
    // Every field, the last included, is followed by a tab, so 22 tabs mean 22 columns.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 22);
    EXPECT_EQ(line.back(), '\t');
}

TEST(AlignmentSummary, SecondaryAndSupplementaryChangeNothing) {
    AlnFixture f, g;
    R r;
    r.flag = 0x41;
    f.add(r);
    g.add(r);
    r.flag = 0x141;
    g.add(r);
    r.flag = 0x841;
    g.add(r);
    // Comparing the full text output covers all printed columns at once, so a secondary or
    // supplementary read that slipped into any of them would show.
    EXPECT_EQ(f.lines(), g.lines());
}

TEST(AlignmentSummary, QcFailedReadCountsTotalLengthAndNoCalls) {
    AlnFixture f;
    R r;
    r.flag = 0x210;  // QC-failed, reverse
    r.cigar = "100M";
    r.seq = refBases(100, 100);
    r.seq[99] = 'N';  // last stored base: cycle 1 of a reverse read
    f.add(r);
    AlignmentSummaryMetric& u = f.cat(MultiCategoryAlignmentSummary::UNPAIRED);
    // Finishes this one category directly, without going through the metric that holds all of
    // them.
    u.finish();
    EXPECT_EQ(u.totalReads, 1);
    EXPECT_EQ(u.pfReads, 0);
    EXPECT_EQ(u.pfAlignedBases, 0);
    EXPECT_DOUBLE_EQ(u.meanReadLength, 100.0);
    const std::vector<int64_t>& cycles = u.cycleCounts();
    ASSERT_GE(cycles.size(), 2u);
    // The vector is indexed by cycle counted from 1. A reverse read is stored back to front, so
    // index 99 of 100 is the first base sequenced.
    EXPECT_EQ(cycles[1], 1);
    // The total shows that the no-call was counted once and at no other cycle.
    EXPECT_EQ(std::accumulate(cycles.begin(), cycles.end(), int64_t(0)), 1);
    EXPECT_EQ(u.badCycles, 1);  // 1 of 1 reads
}

TEST(AlignmentSummary, AdapterReads) {
    const std::string adapter = "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG";
    struct Case {
        const char* what;
        std::string seq;
        int64_t adapters;
    } cases[] = {
        {"15 bases", adapter.substr(0, 15), 0},
        {"16 bases, one difference", "T" + adapter.substr(1, 15), 1},
        {"16 bases, two differences", "TT" + adapter.substr(2, 14), 0},
        {"lower case differs", "agatcggaagagctcg", 0},
        {"a later window", adapter.substr(5, 30), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlnFixture f;
        R r;
        // The reads are unmapped and have no CIGAR, so only their bases can decide the result. A
        // read needs at least 16 bases and may differ from an adapter window in one of them. The
        // last case starts at base 5 of the adapter, so windows from inside the adapter must be
        // known as well.
        r.flag = 0x4;
        r.cigar = "";
        r.seq = c.seq;
        f.add(r);
        EXPECT_EQ(f.cat(MultiCategoryAlignmentSummary::UNPAIRED).adapterReads, c.adapters);
    }
}

TEST(AlignmentSummary, AdapterKmers) {
    AlignmentSummaryMetricBuilder none({"ACGTACGTACGTACGT"});  // 16 characters: no window
    // Windows are 16 characters long and their start stays below length - 16, so an adapter of
    // exactly 16 gives none.
    EXPECT_TRUE(none.kmers.empty());
    AlignmentSummaryMetricBuilder one({"ACGTACGTACGTACGTA"});  // 17: the window ending at the last base is not taken
    EXPECT_EQ(one.kmers, std::vector<std::string>{"ACGTACGTACGTACGT"});
    // Windows with two 'N' are skipped; duplicates dropped.
    AlignmentSummaryMetricBuilder ns({"NNAAAAAAAAAAAAAAAAAA"});
    // The window starting at the first N holds two of them and is skipped, the next holds one and
    // is kept. The all-A window is listed once.
    EXPECT_EQ(ns.kmers, (std::vector<std::string>{"NAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAA"}));
    AlignmentSummaryMetricBuilder defaults(AlignmentSummaryMetricBuilder::defaultAdapters());
    EXPECT_GT(defaults.kmers.size(), 100u);
}

TEST(AlignmentSummary, Chimeras) {
    struct Case {
        const char* what;
        R r;
        int64_t candidates, chimeras;
    };
    // Makes a first-of-pair read that differs from the others only in what decides on a chimera:
    // the mate's contig, the signed template length, the mapping quality and the tags.
    auto make = [](int mtid, int tlen, uint8_t mapq, std::string aux) {
        R r;
        r.flag = 0x41;
        r.mtid = mtid;
        r.tlen = tlen;
        r.mapq = mapq;
        r.aux = aux;
        return r;
    };
    Case cases[] = {
        {"mate on another contig", make(1, 0, 60, ""), 1, 1},
        {"tlen exactly 100000", make(0, -100000, 60, ""), 1, 0},
        {"tlen 100001", make(0, 100001, 60, ""), 1, 1},
        {"MAPQ 10 without MQ", make(1, 0, 10, ""), 1, 1},
        {"MAPQ 10 with MQ 60", make(1, 0, 10, auxInt("MQ", 60)), 0, 0},
        {"MQ 19", make(1, 0, 60, auxInt("MQ", 19)), 0, 0},
        {"MQ 20", make(1, 0, 60, auxInt("MQ", 20)), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlnFixture f;
        f.add(c.r);
        // The read is first of pair, but it is counted in the PAIR category too, which is the one
        // checked here.
        AlignmentSummaryMetric& p = f.cat(MultiCategoryAlignmentSummary::PAIR);
        // A read is a candidate if, where the MQ tag is present, both its own and its mate's
        // mapping quality reach 20. Without the tag even MAPQ 10 passes. Among candidates another
        // contig or a template length above 100000, taken without its sign, makes a chimera.
        EXPECT_EQ(p.chimeraCandidates, c.candidates);
        EXPECT_EQ(p.chimericPairs, c.chimeras);
        // This count does not depend on the qualities, so it is 1 even for reads that are no
        // candidates.
        EXPECT_EQ(p.readsAlignedInPairs, 1);
    }
    AlnFixture mateUnmapped;
    R r = make(0, 0, 60, "");
    r.flag |= 0x8;
    mateUnmapped.add(r);
    EXPECT_EQ(mateUnmapped.cat(MultiCategoryAlignmentSummary::PAIR).readsAlignedInPairs, 0);
    AlnFixture noise;
    // A nonzero XN tag marks the read as noise. The mate-unmapped flag set above is still in place
    // here.
    r.aux = auxInt("XN", 1);
    noise.add(r);
    EXPECT_EQ(noise.cat(MultiCategoryAlignmentSummary::PAIR).pfNoiseReads, 1);
}

TEST(AlignmentSummary, MedianOfHqMismatches) {
    struct Case {
        std::vector<int> mismatches;
        double median;
    } cases[] = {{{0, 3}, 1.5}, {{0, 0, 5}, 0.0}, {{4}, 4.0}, {{}, 0.0}, {{1, 2, 3, 9}, 2.5}};
    for (const Case& c : cases) {
        AlnFixture f;
        for (int m : c.mismatches) {
            R r;
            r.seq = refBases(100, 20);
            // Replaces the first m bases, an A by a C and anything else by an A, so each of them
            // is sure to differ from the reference.
            for (int i = 0; i < m; ++i) r.seq[size_t(i)] = r.seq[size_t(i)] == 'A' ? 'C' : 'A';
            f.add(r);
        }
        AlignmentSummaryMetric& u = f.cat(MultiCategoryAlignmentSummary::UNPAIRED);
        u.finish();
        // With an even number of reads the two middle values are averaged: 1, 2, 3, 9 gives 2.5.
        // Without reads the median is 0.
        EXPECT_DOUBLE_EQ(u.hqMedianMismatches, c.median);
    }
}

TEST(AlignmentSummary, MergeAddsAndRejectsOtherTypes) {
    AlnFixture a, b, both;
    R r;
    r.flag = 0x41;
    r.seq = refBases(100, 20);
    r.seq[0] = 'N';
    a.add(r);
    both.add(r);
    r.flag = 0x91;
    b.add(r);
    both.add(r);
    // Each part has seen one read of the pair, and merging comes before finishing. The rates must
    // therefore be worked out from summed counts to equal those of the metric that saw both reads.
    a.metric->merge(*b.metric);
    EXPECT_EQ(a.lines(), both.lines());
    QualityMetricFlags flags;
    QualityDistributionMetric other(&flags);
    // The argument is a reference to the base class, so a wrong type can only be found at run
    // time. It has to throw in the combined metric as well as in a single category.
    EXPECT_THROW(a.metric->merge(other), std::bad_cast);
    EXPECT_THROW(a.cat(0).merge(other), std::bad_cast);
}

TEST(AlignmentSummary, ReadWithoutBasesAndReferenceEnd) {
    AlnFixture f;
    R r;
    r.seq = "*";
    // Built from a RecordSpec directly, because read() would replace an empty sequence by
    // reference bases.
    RecordSpec s;
    s.cigar = "20M";
    s.seq = "";
    s.pos = 100;
    auto noBases = std::make_unique<BAMRead>(makeRecord(s).get(), nullptr, false);
    f.metric->handleRead(noBases.get(), kRef, 0);
    // A read running past the reference text (contig end) compares only what the text holds.
    R tail;
    tail.pos = 1990;
    // Taken from 1980 because refBases would return only 10 bases from 1990, too few for the 20M.
    tail.seq = refBases(1980, 20);  // 20 bases; only 10 reference bases remain
    f.add(tail);
    AlignmentSummaryMetric& u = f.cat(MultiCategoryAlignmentSummary::UNPAIRED);
    EXPECT_EQ(u.totalReads, 2);
    // All 10 come from the second read. The read without bases counts as a read but adds no
    // aligned base.
    EXPECT_EQ(u.pfAlignedBases, 10);
}

// Base-quality metrics.

std::unique_ptr<BAMRead> qualRead(uint16_t flag, std::vector<uint8_t> qual, std::string seq = "") {
    R r;
    r.flag = flag;
    // The CIGAR must be made before the qualities are moved away in the next line, after which
    // their count would be lost.
    r.cigar = std::to_string(qual.size()) + "M";
    r.qual = std::move(qual);
    r.seq = seq;
    return read(r);
}

TEST(MeanQualityByCycle, CyclesGroupsAndCyclesWithoutBases) {
    QualityMetricFlags flags;
    MeanQualityByCycleMetric m(&flags);
    m.handleRead(qualRead(0x41, {10, 20, 30}).get(), kRef, 0);
    // Together with the read before, each cycle holds the qualities 10 and 30 or twice 20, so all
    // three means are 20.
    m.handleRead(qualRead(0x51, {10, 20, 30}).get(), kRef, 0);  // reverse: 30 is cycle 1
    m.handleRead(qualRead(0x81 | 0x10, {4, 6, 8, 10, 12}).get(), kRef, 0);  // group B, longer
    m.handleRead(qualRead(0x241, {40, 40, 40}).get(), kRef, 0);  // QC-failed: not counted
    m.handleRead(qualRead(0x141, {40, 40, 40}).get(), kRef, 0);  // secondary: not counted
    EXPECT_EQ(m.readCount(), 3);
    std::vector<std::string> t;
    m.titles(t);
    EXPECT_EQ(t, std::vector<std::string>{"CYCLE\tMEAN_QUALITY\t"});
    std::vector<std::vector<std::string>> l;
    m.lines(l);
    // Second-of-pair cycles are numbered after the longest read of either group, here 5, so they
    // run from 6 to 10. Cycles 4 and 5 have no base in the first group and are left out instead of
    // being printed as 0.
    EXPECT_EQ(l.at(0), (std::vector<std::string>{"1\t20.000000\t", "2\t20.000000\t", "3\t20.000000\t",
                                                  "6\t12.000000\t", "7\t10.000000\t",
                                                  "8\t8.000000\t", "9\t6.000000\t", "10\t4.000000\t"}));
    MeanQualityByCycleMetric longerA(&flags);
    longerA.handleRead(qualRead(0x41, {10, 20, 30, 40}).get(), kRef, 0);
    // Now the first group is the longer one, so the second starts at 5. Its reads end after two
    // cycles and nothing is printed for 7 and 8.
    longerA.handleRead(qualRead(0x81, {5, 7}).get(), kRef, 0);  // cycles 7 and 8 have no base of group B
    longerA.lines(l);
    EXPECT_EQ(l.at(0), (std::vector<std::string>{"1\t10.000000\t", "2\t20.000000\t", "3\t30.000000\t",
                                                  "4\t40.000000\t", "5\t5.000000\t", "6\t7.000000\t"}));
    MeanQualityByCycleMetric unpaired(&flags);
    unpaired.handleRead(qualRead(0x4, {7, 9}).get(), kRef, 0);  // unmapped reads count
    unpaired.lines(l);
    EXPECT_EQ(l.at(0), (std::vector<std::string>{"1\t7.000000\t", "2\t9.000000\t"}));
    MeanQualityByCycleMetric merged(&flags);
    merged.merge(unpaired);
    merged.merge(m);
    EXPECT_EQ(merged.readCount(), 4);
    // The merged metric starts empty and has to grow to the longest read seen by either part, 2
    // and then 5, while the read counts add up to 1 + 3.
    EXPECT_EQ(merged.cycles(), 5u);
}

TEST(MeanQualityByCycle, OqSectionStaysEmpty) {
    QualityMetricFlags flags;
    flags.oq = true;
    MeanQualityByCycleMetric m(&flags);
    m.handleRead(qualRead(0, {10, 20}).get(), kRef, 0);
    EXPECT_EQ(m.readCount(), 1);
    std::vector<std::string> t;
    m.titles(t);
    EXPECT_EQ(t, std::vector<std::string>{""});
    std::vector<std::vector<std::string>> l;
    m.lines(l);
    // The read is counted, yet the section has neither title nor rows. It still has to exist,
    // since the report expects as many sections as the metric announces.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0].empty());
}

TEST(QualDistribution, CountsCalledBasesBelow128) {
    QualityMetricFlags flags;
    QualityDistributionMetric m(&flags);
    auto r = qualRead(0, {30, 30, 2, 200, 255});
    m.handleRead(r.get(), kRef, 0);
    R withN;
    withN.cigar = "4M";
    withN.seq = "ANNA";
    withN.qual = {5, 6, 7, 5};
    m.handleRead(read(withN).get(), kRef, 0);
    m.handleRead(qualRead(0x200, {9}).get(), kRef, 0);
    EXPECT_EQ(m.readCount(), 2);
    std::vector<std::vector<std::string>> l;
    m.lines(l);
    // Of the first read the qualities 200 and 255 are dropped, and of the second those under an N.
    // That leaves one 2, two 5 and two 30, printed by rising quality.
    EXPECT_EQ(l.at(0), (std::vector<std::string>{"2\t1\t", "5\t2\t", "30\t2\t"}));
    QualityMetricFlags oq = flags;
    oq.oq = true;
    QualityDistributionMetric o(&oq);
    o.handleRead(r.get(), kRef, 0);
    std::vector<std::string> t;
    o.titles(t);
    EXPECT_EQ(t, std::vector<std::string>{""});
}

// Framework.

TEST(ReadMetricsFramework, LowerBoundOfAWindow) {
    static char chr1[] = "chr1", chr2[] = "chr2";
    std::vector<Interval> pieces = {{chr1, 100, 200}, {chr1, 500, 900}, {chr2, 50, 60}};
    // Describes a window that begins at start within piece i. The step points into pieces, so that
    // vector must not change while steps are in use.
    auto step = [&](int i, Locus start) {
        Step s;
        s.contig = pieces[size_t(i)].contig;
        s.pieceIndex = i;
        s.piece = &pieces[size_t(i)];
        s.start = start;
        return s;
    };
    EXPECT_EQ(ReadMetricsAlgo::Engine::lowerBound(step(0, 100), 100), 0u);    // first piece of a contig
    EXPECT_EQ(ReadMetricsAlgo::Engine::lowerBound(step(0, 100), 150), 150u);  // later window
    // The first window of a piece reaches back to the end of the piece before it, here from 500 to
    // 200, while a later window begins at its own start. That way the stretch between two pieces
    // belongs to one window only.
    EXPECT_EQ(ReadMetricsAlgo::Engine::lowerBound(step(1, 500), 500), 200u);  // after a piece of the same contig
    EXPECT_EQ(ReadMetricsAlgo::Engine::lowerBound(step(1, 700), 700), 700u);  // a later step of the piece
    EXPECT_EQ(ReadMetricsAlgo::Engine::lowerBound(step(2, 50), 50), 0u);      // a new contig
}

// A metric whose sections disagree with its section count.
class BadMetric : public ReadMetrics {
public:
    explicit BadMetric(bool badTitles) : badTitles_(badTitles) {}
    void handleRead(const BAMRead*, const std::string&, Locus) override {}
    void merge(const ReadMetrics&) override {}
    void reset() override {}
    void finish() override {}
    int sectionCount() const override { return 2; }
    // One title instead of the two announced, or the right number when the lines are to be at
    // fault.
    void titles(std::vector<std::string>& out) const override { out.assign(badTitles_ ? 1 : 2, "T"); }
    // Always one section too few. With bad titles both counts are wrong, so the message expected
    // below also shows that titles are checked before lines.
    void lines(std::vector<std::vector<std::string>>& out) const override { out.assign(1, {}); }
    int64_t readCount() const override { return 0; }

private:
    bool badTitles_;
};

// Returns what writeReport prints as a string, using a stream in memory. If the report throws, the
// stream is closed and its buffer freed before the exception goes on to the test.
std::string report(const std::vector<ReadMetrics*>& metrics) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    try {
        ReadMetricsAlgo::writeReport(f, metrics);
    } catch (...) {
        fclose(f);
        free(buf);
        throw;
    }
    // The buffer and its size are only brought up to date by a flush or close, so the stream must
    // be closed before they are read. The buffer then belongs to the caller and is freed by hand.
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

TEST(ReadMetricsFramework, ReportSections) {
    QualityMetricFlags q, oq;
    oq.oq = true;
    QualityDistributionMetric a(&q), b(&oq);
    a.handleRead(qualRead(0, {3, 3}).get(), kRef, 0);
    // Each section is a title line, its rows and an empty line. The OQ metric has an empty title
    // and no rows, so it adds just two line breaks after the empty line of the first section.
    EXPECT_EQ(report({&a, &b}), "QUALITY\tCOUNT_OF_Q\t\n3\t2\t\n\n\n\n");
    MeanQualityByCycleMetric empty(&q), emptyOq(&oq);
    EXPECT_EQ(report({&empty, &emptyOq}), "CYCLE\tMEAN_QUALITY\t\n\n\n\n");
    BadMetric t(true), l(false);
    EXPECT_THROW(
        {
            try {
                report({&t});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "titles.size() != nType");
                // Thrown again so that the outer macro sees the exception: the inner handler
                // checks the text, the macro checks the type and that something was thrown at all.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(
        {
            try {
                report({&l});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "lines.size() != nType");
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace

}  // namespace korva::metrics
