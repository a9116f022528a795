// Duplicate sets of a window, optical duplicate clusters, mate fixing, mate stores and the metrics file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/dedup/dupmetrics.h"
#include "algo/dedup/markdup.h"
#include "algo/dedup/mateinfo.h"
#include "base/runstatus.h"
#include "dedup_test_util.h"
#include "readdata/readgroup.h"

namespace korva::dedup {

using deduptest::TestRead;

namespace {

// One library; reads without a read group fall into it.
struct Window {
    DedupParams p;
    std::vector<int> libs{0};
    std::vector<CounterMap> counters{CounterMap()};
    std::vector<Histogram> hist{Histogram()};
    DupSet dups;

    void run(const std::vector<Read*>& reads, const MateInfoBase* store = nullptr, int procStart = 0, int procEnd = 100000,
             int optical = 100) {
        dups.clear();
        markDup(p, store, procStart, procStart, procEnd, reads, dups, libs, counters, optical, hist, nullptr);
    }
    bool dup(const Read& r) const { return dups.count(&r) != 0; }
};

std::vector<uint8_t> quals(int n, uint8_t q) { return std::vector<uint8_t>(n, q); }

// A store answering every lookup with one record.
struct FixedStore : MateInfoBase {
    MateScoreInfo info;
    const MateScoreInfo* lookup(const Read&) const override { return &info; }
};

}  // namespace

TEST(MarkDup, LowerScoringPairIsMarkedOnBothReads) {
    TestRead a1("a", 0x63, 0, 100, "50M", 0, 300, quals(50, 30));
    TestRead a2("a", 0x93, 0, 300, "50M", 0, 100, quals(50, 30));
    TestRead b1("b", 0x63, 0, 100, "50M", 0, 300, quals(50, 20));
    TestRead b2("b", 0x93, 0, 300, "50M", 0, 100, quals(50, 20));
    TestRead c1("c", 0x63, 0, 100, "50M", 0, 301, quals(50, 10));  // other end B: its own set
    TestRead c2("c", 0x93, 0, 301, "50M", 0, 100, quals(50, 10));
    Window w;
    w.run({&a1, &b1, &c1, &a2, &b2, &c2});
    EXPECT_FALSE(w.dup(a1) || w.dup(a2) || w.dup(c1) || w.dup(c2));
    EXPECT_TRUE(w.dup(b1) && w.dup(b2));
    EXPECT_EQ(w.counters[0]["paired"], 6);
    EXPECT_EQ(w.counters[0]["reads"], 6);
}

TEST(MarkDup, EqualScoresKeepThePairWhoseEndAStartsLeftmost) {
    // Same 5' ends (the clip of x moves its start right), same scores: the start further right loses.
    TestRead x1("x", 0x63, 0, 105, "5S45M", 0, 300);
    TestRead x2("x", 0x93, 0, 300, "50M", 0, 105);
    TestRead y1("y", 0x63, 0, 100, "50M", 0, 300);
    TestRead y2("y", 0x93, 0, 300, "50M", 0, 100);
    Window w;
    w.run({&y1, &x1, &x2, &y2});
    EXPECT_TRUE(w.dup(x1) && w.dup(x2));
    EXPECT_FALSE(w.dup(y1) || w.dup(y2));
}

TEST(MarkDup, FragmentsAgainstPairsAndEachOther) {
    TestRead p1("p", 0x63, 0, 100, "50M", 0, 300, quals(50, 20));
    TestRead p2("p", 0x93, 0, 300, "50M", 0, 100, quals(50, 20));
    // Mate unmapped, same 5' end and strand as a kept pair end: a duplicate whatever its score.
    TestRead lone("lone", 0x49, 0, 100, "50M", 0, 100, quals(50, 40));
    // Two fragments with unmapped mates at another position: the lower score is marked.
    TestRead f1("f1", 0x49, 0, 500, "50M", 0, 500, quals(50, 30));
    TestRead f2("f2", 0x49, 0, 500, "50M", 0, 500, quals(50, 20));
    // A read whose mapped mate is not in the window is a fragment that is never marked, and wins.
    TestRead g1("g1", 0x41, 0, 700, "50M", 0, 900, quals(50, 10));
    TestRead g2("g2", 0x49, 0, 700, "50M", 0, 700, quals(50, 40));
    // Secondary, supplementary and unmapped reads are counted but never marked.
    TestRead sec("sec", 0x149, 0, 500, "50M", 0, 500, quals(50, 10));
    TestRead unm("unm", 0x45, 0, 500, "50M", 0, 500, quals(50, 10));
    Window w;
    w.run({&lone, &p1, &p2, &f2, &f1, &sec, &unm, &g2, &g1});
    EXPECT_TRUE(w.dup(lone));
    EXPECT_TRUE(w.dup(f2));
    EXPECT_FALSE(w.dup(f1));
    EXPECT_FALSE(w.dup(g1));
    EXPECT_TRUE(w.dup(g2));
    EXPECT_FALSE(w.dup(sec) || w.dup(unm) || w.dup(p1) || w.dup(p2));
    EXPECT_EQ(w.counters[0]["secondary_supplementary"], 1);
    EXPECT_EQ(w.counters[0]["unmapped"], 1);
    EXPECT_EQ(w.counters[0]["unpaired"], 4);
    EXPECT_EQ(w.counters[0]["paired"], 3);
}

TEST(MarkDup, FarMatesAreJudgedFromTheirRecords) {
    // Two reads of different pairs whose far mates sit at the same 5' position: the record's score decides.
    TestRead r1("r1", 0x61, 0, 100, "50M", 0, 5000, quals(50, 30));
    TestRead r2("r2", 0x61, 0, 100, "50M", 0, 5000, quals(50, 30));
    struct ByName : MateInfoBase {
        MateScoreInfo hi{5050, 5049, 0x91, 3000, 1}, lo{5050, 5049, 0x91, 100, 2};
        const MateScoreInfo* lookup(const Read& r) const override { return strcmp(r.name, "r1") == 0 ? &hi : &lo; }
    } store;
    Window w;
    w.run({&r1, &r2}, &store);
    EXPECT_FALSE(w.dup(r1));
    EXPECT_TRUE(w.dup(r2));
    // Without records both get mate-missing keys: nothing is marked.
    w.run({&r1, &r2}, nullptr);
    EXPECT_FALSE(w.dup(r1) || w.dup(r2));
}

TEST(MarkDup, EmptyWindowCountsNothing) {
    Window w;
    w.run({});
    EXPECT_TRUE(w.counters[0].empty());
}

TEST(Optical, NameParsing) {
    struct Case {
        const char* name;
        bool ok;
        int tile, x, y;
    } cases[] = {
        {"SIM:1:FCX:1:1101:1000:2000", true, 1101, 1000, 2000},
        {"a:1101:1000:2000", false, 0, 0, 0},   // three colons
        {"a:b:c:d:e:f", false, 0, 0, 0},        // fields that are not numbers
        {":a:5:6:7", false, 0, 0, 0},           // a leading colon does not count
        {"x::a:5:6:7", true, 5, 6, 7},
    };
    for (auto& c : cases) {
        int t = 0, x = 0, y = 0;
        EXPECT_EQ(parseOpticalName(c.name, t, x, y), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ((std::vector<int>{t, x, y}), (std::vector<int>{c.tile, c.x, c.y}));
        }
    }
}

TEST(Optical, Clusters) {
    struct Case {
        std::vector<std::pair<int, int>> pts;
        int want;
    } cases[] = {
        {{{1000, 2000}, {1100, 2100}}, 1},
        {{{1000, 2000}, {1101, 2000}}, 0},
        {{{1000, 2000}, {1080, 2000}, {1160, 2000}}, 2},  // a-b and b-c joined, a-c not: one cluster
        {{{5, 5}, {5, 5}, {5, 5}, {900, 900}}, 2},
        {{}, 0},
    };
    for (auto& c : cases) EXPECT_EQ(countOpticalDuplicates(c.pts, 100), c.want);
}

TEST(Optical, GroupsByReadGroupAndTile) {
    ReadGroup g0, g1;
    g0.index = 0;
    g1.index = 1;
    auto make = [](const char* name, ReadGroup* rg) {
        auto* r = new TestRead(name, 0x63, 0, 100, "50M", 0, 300);
        r->rg = rg;
        return r;
    };
    std::vector<std::unique_ptr<TestRead>> reads;
    reads.emplace_back(make("I:1:F:1:1101:1000:2000", &g0));
    reads.emplace_back(make("I:1:F:1:1101:1010:2010", &g0));
    reads.emplace_back(make("I:1:F:1:1101:1020:2020", &g1));    // other read group
    reads.emplace_back(make("I:1:F:1:1102:1000:2000", &g0));    // other tile
    reads.emplace_back(make("I:1:F:1:32768:1000:2000", &g0));   // tile negative as 16 bits
    reads.emplace_back(make("I:1:F:1:32768:1001:2001", &g0));
    std::vector<PairEnd> run;
    for (auto& r : reads) {
        PairEnd e{};
        e.readA = r.get();
        run.push_back(e);
    }
    EXPECT_EQ(markOpticalDups(run.data(), int(run.size()), 0, 0, 1000, 100), 1);
    // Counted only by the window that owns the first key's readA.
    EXPECT_EQ(markOpticalDups(run.data(), int(run.size()), 200, 200, 1000, 100), 0);
}

TEST(MateFix, PairInsertSizesAndFlags) {
    TestRead a("p", 0x41, 0, 100, "100M", 0, 300);          // forward first mate, 0x20 missing
    TestRead b("p", 0x91, 0, 300, "100M", 0, 100);          // reverse second mate
    MateFixMap fixes;
    fixMatePair(fixes, &a, &b, 0, 0, 10000);
    ASSERT_EQ(fixes.count(&a), 1u);
    EXPECT_EQ(fixes[&a].flag, 0x61);
    EXPECT_EQ(fixes[&a].isize, 300);
    EXPECT_EQ(fixes[&b].isize, -300);
    // A pair that already agrees gets no entries.
    TestRead c("q", 0x61, 0, 100, "100M", 0, 300);
    TestRead d("q", 0x91, 0, 300, "100M", 0, 100);
    c.tlen = 300;
    d.tlen = -300;
    fixes.clear();
    fixMatePair(fixes, &c, &d, 0, 0, 10000);
    EXPECT_TRUE(fixes.empty());
    // A mapped read whose mate is unmapped gets 0x8 and insert size 0.
    TestRead m("u", 0x41, 0, 100, "100M", 0, 100);
    TestRead u("u", 0x85, 0, 100, "", 0, 100);
    m.tlen = 55;
    fixes.clear();
    fixMatePair(fixes, &m, &u, 0, 0, 10000);
    EXPECT_EQ(fixes[&m].flag, 0x49);
    EXPECT_EQ(fixes[&m].isize, 0);
    // Reads the window does not own get no entry.
    fixes.clear();
    fixMatePair(fixes, &a, &b, 250, 250, 10000);
    EXPECT_EQ(fixes.count(&a), 0u);
    EXPECT_EQ(fixes.count(&b), 1u);
}

TEST(MateFix, FarMateFromItsRecord) {
    TestRead r("f", 0x41, 0, 100, "100M", 1, 5000);
    MateScoreInfo m{5100, 5099, 0x91, 100, 1};
    MateFixMap fixes;
    fixMateFar(fixes, &r, m, 0, 0, 1000);
    EXPECT_EQ(fixes[&r].flag, 0x61);
    EXPECT_EQ(fixes[&r].isize, 0);  // another contig
}

class StoreTest : public deduptest::Scratch {};

TEST_F(StoreTest, VcfStoreKeysByPositionNameAndFirstOfPairBit) {
    char l1[] = "c0\t101\t*\t*\t*\t*\t*\t95;150;300;65;4;pairA";   // record of the first read (0x40)
    char l2[] = "c0\t101\t*\t*\t*\t*\t*\t96;151;999;129;5;pairA";  // record of the second read
    char l3[] = "c0\t101\t*\t*\t*\t*\t*\t96;151;1;129;6;pairA";    // same key as l2: the first stays
    std::vector<VCFCache::Record> recs(3);
    VCFCache::parseLine(recs[0], l1);
    VCFCache::parseLine(recs[1], l2);
    VCFCache::parseLine(recs[2], l3);
    std::vector<VCFCache::Record*> ptrs{&recs[0], &recs[1], &recs[2]};
    MateInfoByVcf store;
    store.load(ptrs);
    EXPECT_EQ(store.size(), 2u);
    TestRead second("pairA", 0x81, 0, 100, "50M", 0, 5000);
    TestRead first("pairA", 0x41, 0, 100, "50M", 0, 5000);
    ASSERT_NE(store.lookup(second), nullptr);
    EXPECT_EQ(store.lookup(second)->score, 300);  // the first read's record, found by the second
    ASSERT_NE(store.lookup(first), nullptr);
    EXPECT_EQ(store.lookup(first)->score, 999);
    TestRead other("pairB", 0x41, 0, 100, "50M", 0, 5000);
    EXPECT_EQ(store.lookup(other), nullptr);
}

TEST_F(StoreTest, VcfStoreRefusesMalformedInfo) {
    const std::string corrupt = "Dedup: score info fie is in incorrect format or corrupted\n";
    struct Case {
        std::string info;
        std::string msg;  // the fixed text, then the line naming the record and what is wrong
    } cases[] = {
        {"1;2;3;4;name", "Dedup: score_info format changed. Please rerun algo LocusCollector.\n"
                         "Dedup: score info file f.vcf, record at c0:7: the INFO column has 5 fields, the layout of an "
                         "earlier LocusCollector"},
        {"1;2;3;65;5;na;me", corrupt + "Dedup: score info file f.vcf, record at c0:7: the INFO column has more than 6 "
                                       "fields, 6 expected"},
        {"1;2;3;65;5;" + std::string(300, 'n'),
         corrupt + "Dedup: score info file f.vcf, record at c0:7: the read name is longer than 255 bytes"},
        {"1;2;3;65;5;" + std::string(5000, 'n'),
         corrupt + "Dedup: score info file f.vcf, record at c0:7: the INFO column is longer than 4095 bytes"},
        {"1;2x;3;65;5;n", corrupt + "Dedup: score info file f.vcf, record at c0:7: the alignment end is not a 32-bit "
                                    "integer: 2x"},
        {"1;2;3;;5;n", corrupt + "Dedup: score info file f.vcf, record at c0:7: the flag word is not a 32-bit integer: "},
        {"1;+2;3;65;5;n", corrupt + "Dedup: score info file f.vcf, record at c0:7: the alignment end is not a 32-bit "
                                     "integer: +2"},
        {"1;2; 3;65;5;n", corrupt + "Dedup: score info file f.vcf, record at c0:7: the score is not a 32-bit integer:  3"},
        {"1;2;3;99999999999;5;n",
         corrupt + "Dedup: score info file f.vcf, record at c0:7: the flag word is not a 32-bit integer: 99999999999"},
        {"1;2;3;64;5;n", corrupt + "Dedup: score info file f.vcf, record at c0:7: the flag word 0x40 is not of a paired "
                                   "primary read"},
        {"1;2;3;321;5;n", corrupt + "Dedup: score info file f.vcf, record at c0:7: the flag word 0x141 is not of a "
                                    "paired primary read"},
        {"1;2;-3;65;5;n", corrupt + "Dedup: score info file f.vcf, record at c0:7: the score -3 is negative"},
        {"1;2;3;65;0;n", corrupt + "Dedup: score info file f.vcf, record at c0:7: the sequence number 0 is below 1"},
        // a trailing empty field does not count: an empty name reads as the earlier layout
        {"1;2;3;65;5;", "Dedup: score_info format changed. Please rerun algo LocusCollector.\n"
                        "Dedup: score info file f.vcf, record at c0:7: the INFO column has 5 fields, the layout of an "
                        "earlier LocusCollector"},
    };
    for (auto& c : cases) {
        std::string line = "c0\t7\t*\t*\t*\t*\t*\t" + c.info;
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back(0);
        VCFCache::Record rec;
        VCFCache::parseLine(rec, buf.data());
        std::vector<VCFCache::Record*> v{&rec};
        MateInfoByVcf store;
        try {
            store.clear();
            store.add(v, "f.vcf");
            ADD_FAILURE() << c.info.substr(0, 40);
        } catch (const InputError& e) {
            EXPECT_EQ(e.what(), c.msg);
        }
    }
}

namespace {
std::string tableRecord(int32_t tid, int32_t pos, MateScoreInfo m, const std::string& name, int32_t len = INT32_MIN) {
    std::string s(reinterpret_cast<const char*>(&tid), 4);
    s.append(reinterpret_cast<const char*>(&pos), 4);
    s.append(reinterpret_cast<const char*>(&m), 20);
    if (len == INT32_MIN) len = int32_t(name.size());
    s.append(reinterpret_cast<const char*>(&len), 4);
    return s + name;
}
}  // namespace

TEST_F(StoreTest, TableStoreLoadsAndLooksUpByMateFields) {
    std::string data = tableRecord(1, 5000, {5050, 5000, 0x51, 77, 3}, "far") +   // first read of "far" at c1:5000
                       tableRecord(1, 5000, {5050, 5000, 0x51, 78, 4}, "far");    // duplicate key: dropped
    writeFile(path("t.bin"), data);
    std::vector<std::string> paths{path("t.bin")};
    MateInfoByMap store(&paths, {10000, 10000});
    store.loadScoreInfo();
    EXPECT_EQ(store.size(), 1u);
    TestRead mate("far", 0x81, 0, 100, "50M", 1, 5000);   // the second read looks up its mate
    ASSERT_NE(store.lookup(mate), nullptr);
    EXPECT_EQ(store.lookup(mate)->score, 77);
    TestRead wrongBit("far", 0x41, 0, 100, "50M", 1, 5000);
    EXPECT_EQ(store.lookup(wrongBit), nullptr);
}

TEST_F(StoreTest, WhetherTheFilesHoldTheRecordOfARead) {
    // The text form files a read's record under its mate's position, the table form under its own.
    writeFile(path("s.vcf"), "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                              "c1\t5001\t*\t*\t*\t*\t*\t95;150;300;65;4;pairA\r\n"  // pairA's first read, mate at c1:5001
                              "c0\t7\t*\t*\t*\t*\t*\tbroken\n"                       // passed over: no record
                              "cX\t7\t*\t*\t*\t*\t*\t95;150;300;65;4;pairB\n");      // a contig of no input
    ScoreInfoRecordKeys keys;
    keys.load({path("s.vcf")}, {{"c0", 0}, {"c1", 1}});
    EXPECT_EQ(keys.size(), 1u);
    struct Case {
        const char* name;
        uint16_t flag;
        int32_t mateTid, mateStart;
        bool held;
    } cases[] = {
        {"pairA", 0x41, 1, 5000, true},
        {"pairA", 0x81, 1, 5000, false},  // the second read's record is not the first's
        {"pairA", 0x41, 1, 5001, false},
        {"pairA", 0x41, 0, 5000, false},
        {"pairB", 0x41, 1, 5000, false},
    };
    for (const Case& c : cases) {
        TestRead r(c.name, c.flag | 0x1, 0, 100, "50M", c.mateTid, c.mateStart);
        EXPECT_EQ(keys.holdsRecordOf(r), c.held) << c.name << " " << c.flag << " " << c.mateTid << ":" << c.mateStart;
    }
    writeFile(path("s.table"), tableRecord(0, 100, {150, 95, 0x41, 300, 4}, "pairA"));
    std::vector<std::string> paths{path("s.table")};
    MateInfoByMap table(&paths, {10000, 10000});
    table.loadScoreInfo();
    EXPECT_TRUE(table.holdsRecordOf(TestRead("pairA", 0x41, 0, 100, "50M", 1, 5000)));
    EXPECT_FALSE(table.holdsRecordOf(TestRead("pairA", 0x81, 0, 100, "50M", 1, 5000)));
    EXPECT_FALSE(table.holdsRecordOf(TestRead("pairA", 0x41, 0, 101, "50M", 1, 5000)));
    EXPECT_FALSE(table.holdsRecordOf(TestRead("pairA", 0x41, 1, 100, "50M", 1, 5000)));
    // Text that is no text is refused naming the file and the line.
    writeFile(path("z.vcf"), std::string("##fileformat=VCFv4.2\n\0\0", 23));
    try {
        keys.load({path("z.vcf")}, {{"c0", 0}});
        ADD_FAILURE() << "a NUL byte was taken";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), "Score info file " + path("z.vcf") + " is not a text file: line 2 holds a NUL byte");
    }
}

TEST_F(StoreTest, TableStoreRefusesDamagedFiles) {
    MateScoreInfo m{60, 10, 0x41, 1, 1};
    std::string good = tableRecord(0, 10, m, "n");
    const std::string corrupt = "Dedup: score info fie is in incorrect format or corrupted\nDedup: score info file ";
    auto with = [](MateScoreInfo x, int32_t MateScoreInfo::*field, int32_t v) {
        x.*field = v;
        return x;
    };
    struct Case {
        std::string bytes;
        std::string msg;  // after the fixed text and "Dedup: score info file PATH, "
    } cases[] = {
        {good.substr(0, good.size() - 1), "record 1 at byte 0: the file ends inside the record"},
        {good + good.substr(0, 10), "record 2 at byte 33: the file ends inside the record"},
        {tableRecord(0, 10, m, std::string(256, 'n')), "record 1 at byte 0: the name length 256 is outside 0 to 255"},
        {tableRecord(0, 10, m, "n", -5), "record 1 at byte 0: the name length -5 is outside 0 to 255"},
        {tableRecord(0, 10, m, ""), "record 1 at byte 0: the read name is empty"},
        {tableRecord(0, 10, m, std::string("a\0b", 3)), "record 1 at byte 0: the read name holds a NUL byte"},
        {tableRecord(1, 20000, m, "n"), "record 1 at byte 0: position 20000 lies outside contig index 1 of length 10000; the table form needs the same "
         "inputs and reference in both runs"},
        {tableRecord(0, 10, with(m, &MateScoreInfo::flag, 0), "n"),
         "record 1 at byte 0: the flag word 0x0 is not of a paired primary read"},
        {tableRecord(0, 10, with(m, &MateScoreInfo::flag, 0x841), "n"),
         "record 1 at byte 0: the flag word 0x841 is not of a paired primary read"},
        {tableRecord(0, 10, with(m, &MateScoreInfo::end, 5), "n"),
         "record 1 at byte 0: the alignment end 5 lies before the position 10"},
        {tableRecord(0, 10, with(m, &MateScoreInfo::seq, 0), "n"), "record 1 at byte 0: the sequence number 0 is below 1"},
        {tableRecord(0, 10, with(m, &MateScoreInfo::score, -1), "n"), "record 1 at byte 0: the score -1 is negative"},
        {std::string(64, '\0'), "record 1 at byte 0: the read name is empty"},  // zeros, as /dev/zero gives
    };
    for (auto& c : cases) {
        writeFile(path("bad.bin"), c.bytes);
        std::vector<std::string> paths{path("bad.bin")};
        MateInfoByMap store(&paths, {10000, 10000});
        try {
            store.loadScoreInfo();
            ADD_FAILURE() << c.msg << " " << c.bytes.size();
        } catch (const InputError& e) {
            EXPECT_EQ(e.what(), corrupt + path("bad.bin") + ", " + c.msg);
        }
    }
    writeFile(path("bad.bin"), tableRecord(7, 10, m, "n"));
    std::vector<std::string> paths{path("bad.bin")};
    MateInfoByMap other(&paths, {10000, 10000});
    try {
        other.loadScoreInfo();
        ADD_FAILURE() << "contig index 7 accepted";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("names contig index 7 but the input has 2 contigs"), std::string::npos);
    }
    std::vector<std::string> missing{path("none.bin")};
    MateInfoByMap store(&missing, {10000, 10000});
    EXPECT_THROW(store.loadScoreInfo(), InputError);
}

// A record that names a read the window does not hold at its position comes from other inputs.
TEST_F(StoreTest, RecordsHeldByTheWindowReads) {
    // Entries as a text-form file files them: under the mate's position, keyed by the mate's bit.
    auto entry = [](int32_t pos, const char* name, bool mateFirst, int32_t flag, int32_t end = 0) {
        MateInfoEntry e{pos, 0, name, {}};
        e.key = static_cast<int32_t>((static_cast<uint32_t>(nameHash(name)) << 1) | (mateFirst ? 1u : 0u));
        e.info.flag = flag;
        e.info.end = end;
        return e;
    };
    std::vector<MateInfoEntry> entries{entry(100, "a", true, 0x91), entry(100, "b", false, 0x61),
                                       entry(200, "c", true, 0x81), entry(300, "d", true, 0xA1), entry(900, "z", true, 0x81)};
    std::sort(entries.begin(), entries.end(), mateInfoLess);
    // a: the mate of a reverse read, itself with a reverse mate; b: the same the other way round;
    // c: a read of the other bit only; d: a mate whose strands contradict the record's.
    TestRead a("a", 0x61, 0, 100, "50M", 0, 5000), b("b", 0x91, 0, 100, "50M", 0, 5000),
        cWrongBit("c", 0x81, 0, 200, "50M", 0, 5000), d("d", 0x41, 0, 300, "50M", 0, 5000),
        early("q", 0x41, 0, 50, "50M", 0, 5000);
    std::vector<Read*> reads{&early, &a, &b, &cWrongBit, &d};
    const MateInfoEntry* first = nullptr;
    size_t inRange = 0;
    EXPECT_EQ(countUnheld(entries, 0, 500, reads, false, &first, &inRange), 2u);
    EXPECT_EQ(inRange, 4u);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "c");
    EXPECT_EQ(countUnheld(entries, 0, 150, reads, false, &first, &inRange), 0u);
    EXPECT_EQ(inRange, 2u);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(countUnheld(entries, 500, 500, reads, false, &first, &inRange), 0u);  // an empty range checks nothing
    EXPECT_EQ(inRange, 0u);

    // The table form files a record under its own read: FLAG (but 0x400) and end must be the read's.
    std::vector<MateInfoEntry> own{entry(100, "a", true, 0x461, 150), entry(100, "b", false, 0x81, 150),
                                   entry(200, "c", false, 0x81, 999)};
    std::sort(own.begin(), own.end(), mateInfoLess);
    EXPECT_EQ(countUnheld(own, 0, 500, reads, true, &first, &inRange), 2u);  // b's FLAG, c's end differ
    EXPECT_EQ(inRange, 3u);
    EXPECT_STREQ(first->name, "b");
}

TEST(Metrics, LibrarySizeEstimate) {
    EXPECT_EQ(estimateLibrarySize(1000, 900), 4661);
    EXPECT_EQ(estimateLibrarySize(1000, 1000), 0);  // no duplicates
    EXPECT_EQ(estimateLibrarySize(1000, 0), 0);     // every pair a duplicate: no search
    EXPECT_EQ(estimateLibrarySize(0, 0), 0);
    auto b = solveLibrarySize(0.9);
    EXPECT_LE(b.second - b.first, 1e-10);
}

class MetricsFile : public deduptest::Scratch {};

TEST_F(MetricsFile, FinalFormWithHistogramForOneLibrary) {
    DupMetricsInput in;
    std::vector<std::string> names{"lib1"};
    in.names = &names;
    in.counters.resize(1);
    in.counters[0] = {{"paired", 2001}, {"duped_paired", 200}, {"reads", 2001}, {"duped", 200}};
    writeDupMetrics(in, path("m.txt").c_str(), 0);
    std::string text = readFile(path("m.txt"));
    EXPECT_NE(text.find("lib1\t0\t1000\t0\t0\t100\t0\t0.099950\t4661\n\n#HISTOGRAM\nBIN\tVALUE\n1.0\t"), std::string::npos);
    int lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 1 + 1 + 1 + 2 + 100);
}

TEST_F(MetricsFile, ZeroReadsAndSeveralLibraries) {
    DupMetricsInput in;
    std::vector<std::string> names{"a", "b"};
    in.names = &names;
    in.counters.resize(2);
    in.counters[0] = {{"reads", 3}, {"unmapped", 3}};  // 0 / 0
    in.counters[1] = {{"paired", 2000}, {"duped_paired", 200}, {"reads", 2000}};
    writeDupMetrics(in, path("m.txt").c_str(), 0);
    std::string text = readFile(path("m.txt"));
    EXPECT_NE(text.find("\na\t0\t0\t3\t0\t0\t0\t0.000000\t0\n"), std::string::npos);
    EXPECT_EQ(text.find("#HISTOGRAM"), std::string::npos);
    EXPECT_THROW(writeDupMetrics(in, path("no/such/dir/m.txt").c_str(), 0), std::runtime_error);
}

TEST_F(MetricsFile, PartialFormRoundTrip) {
    DupMetricsInput in;
    std::vector<std::string> names{"x", "y"};
    in.names = &names;
    in.counters.resize(2);
    in.counters[0] = {{"paired", 10}, {"U_errors", 2}};
    in.counters[1] = {{"reads", 4}};
    writeDupMetrics(in, path("p1.txt").c_str(), 1);
    EXPECT_EQ(readFile(path("p1.txt")), "#LIBRARY x\n#LIBRARY y\n0 U_errors 2\n0 paired 10\n1 reads 4\n");
    writeFile(path("p2.txt"), "#LIBRARY other\n#comment\n0 paired 5\n2 reads 1\n");
    std::vector<CounterMap> sum;
    EXPECT_EQ(readPartialMetrics(path("p1.txt").c_str(), sum), names);
    readPartialMetrics(path("p2.txt").c_str(), sum);
    ASSERT_EQ(sum.size(), 3u);
    EXPECT_EQ(sum[0]["paired"], 15);
    EXPECT_EQ(sum[2]["reads"], 1);
    writeFile(path("bad.txt"), "0 paired\n");
    EXPECT_THROW(readPartialMetrics(path("bad.txt").c_str(), sum), InputError);
    writeFile(path("bad2.txt"), "99999999 paired 1\n");
    EXPECT_THROW(readPartialMetrics(path("bad2.txt").c_str(), sum), InputError);
    EXPECT_THROW(readPartialMetrics(path("none.txt").c_str(), sum), InputError);
    writeFile(path("empty.txt"), "");
    EXPECT_TRUE(readPartialMetrics(path("empty.txt").c_str(), sum).empty());
    EXPECT_EQ(sum.size(), 3u);
}

// Numbers a partial metrics file gets wrong are refused with the fixed text, then the file and
// line, where a leading-digits read took "5x" as 5 and added negative counts.
TEST_F(MetricsFile, PartialFormRefusesMalformedNumbers) {
    struct Case {
        const char* what;
        std::string line;
        std::string detail;
    } cases[] = {
        {"trailing text after the value", "0 paired 5x", "the value 5x of paired is not a whole number from 0 to "
                                                         "9223372036854775807"},
        {"negative value", "0 paired -5", "the value -5 of paired is not a whole number from 0 to 9223372036854775807"},
        {"missing value", "0 paired", "the value  of paired is not a whole number from 0 to 9223372036854775807"},
        {"value past 63 bits", "0 paired 9223372036854775808",
         "the value 9223372036854775808 of paired is not a whole number from 0 to 9223372036854775807"},
        {"text after the value", "0 paired 5 6", "text after the value: 6"},
        {"index with trailing text", "0x paired 5", "the library index 0x is not a whole number from 0 to 1048575"},
        {"negative index", "-1 paired 5", "the library index -1 is not a whole number from 0 to 1048575"},
        {"no counter name", "0", "no counter name"},
        {"sum past 63 bits", "0 paired 9223372036854775800", "the sum of paired passes 9223372036854775807"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path("bad.txt"), "#LIBRARY x\n0 paired 10\n" + c.line + "\n");
        std::vector<CounterMap> sum;
        std::string err;
        try {
            readPartialMetrics(path("bad.txt").c_str(), sum);
        } catch (const InputError& e) {
            err = e.what();
        }
        EXPECT_EQ(err, "Dedup: cannot read file " + path("bad.txt") + "\nDedup: metrics file " + path("bad.txt") +
                           ", line 3: " + c.detail);
    }
}

}  // namespace korva::dedup
