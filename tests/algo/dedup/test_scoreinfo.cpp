// Score-info records: scores, 5' positions, name hash, and which reads of a window get a record in which order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/dedup/scoreinfo.h"
#include "dedup_test_util.h"

namespace korva::dedup {

using deduptest::TestRead;

namespace {

struct TableRecord {
    int32_t tid, pos;
    MateScoreInfo m;
    std::string name;
};

std::vector<TableRecord> parseTable(const std::string& bytes) {
    std::vector<TableRecord> out;
    size_t p = 0;
    while (p + 32 <= bytes.size()) {
        TableRecord r;
        int32_t len;
        memcpy(&r.tid, bytes.data() + p, 4);
        memcpy(&r.pos, bytes.data() + p + 4, 4);
        memcpy(&r.m, bytes.data() + p + 8, 20);
        memcpy(&len, bytes.data() + p + 28, 4);
        r.name.assign(bytes.data() + p + 32, len);
        p += 32 + len;
        out.push_back(r);
    }
    EXPECT_EQ(p, bytes.size());
    return out;
}

// Runs the writer over reads into a memory stream and returns the bytes.
std::string writeWindow(const std::vector<Read*>& reads, int start, int end, ScoreInfoOptions opt, int fixmate = 0,
                        const std::vector<Contig>* contigs = nullptr) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_TRUE(scoreInfoWrite(contigs, start, end, reads, opt, f, fixmate));
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

ScoreInfoOptions tableForm(int reduce = 0) {
    ScoreInfoOptions o;
    o.scoreInfoFormat = "table";
    o.scoreInfoReduce = reduce;
    return o;
}

std::vector<std::string> names(const std::string& bytes) {
    std::vector<std::string> n;
    for (auto& r : parseTable(bytes)) n.push_back(r.name);
    return n;
}

}  // namespace

TEST(ScoreInfo, ReadScoreCountsQualitiesAbove14) {
    struct Case {
        std::vector<uint8_t> q;
        int score;
    } cases[] = {
        {{14, 14, 14}, 0},
        {{15, 14, 40}, 55},
        {{30, 30, 30, 30}, 120},
        {{255, 255, 255}, 0},  // stored without qualities
    };
    for (auto& c : cases) {
        TestRead r("r", 0x1, 0, 100, std::to_string(c.q.size()) + "M", 0, 900, c.q);
        EXPECT_EQ(readScore(r), c.score);
    }
}

TEST(ScoreInfo, UnclippedStartOfBothStrands) {
    struct Case {
        uint16_t flag;
        Locus start;
        const char* cigar;
        bool soft;
        Locus want;
    } cases[] = {
        {0x1, 100, "5S45M", true, 95},
        {0x1, 100, "5S45M", false, 100},
        {0x1, 100, "3H5S45M", true, 95},     // hard clips count nothing
        {0x11, 100, "45M5S", true, 149},     // reverse: end - 1 + trailing clip
        {0x11, 100, "5S45M2S", false, 144},
        {0x1, 2, "5S45M", true, Locus(-3)},  // below the contig start
    };
    for (auto& c : cases) {
        TestRead r("r", c.flag, 0, c.start, c.cigar, 0, 900);
        EXPECT_EQ(unclippedStart(r, c.soft), c.want) << c.cigar;
    }
}

TEST(ScoreInfo, NameHashWrapsAndTakesSignedBytes) {
    EXPECT_EQ(nameHash(""), 0);
    EXPECT_EQ(nameHash("A"), 65);
    EXPECT_EQ(nameHash("AB"), 65 * 131 + 66);
    EXPECT_EQ(nameHash("\xff"), -1);
    // Long names wrap modulo 2^32 the same way every time.
    EXPECT_EQ(nameHash("SIM:1:FCX:1:1101:10000:20000"), nameHash("SIM:1:FCX:1:1101:10000:20000"));
}

TEST(ScoreInfo, SelectionOfFarMatesInTheRange) {
    // Without reduction every far-mate read of [100, 1000) gets a record.
    TestRead far600("far600", 0x61, 0, 100, "50M", 0, 700);        // exactly 600 apart: far
    TestRead near599("near599", 0x61, 0, 101, "50M", 0, 700);      // 599 apart: near
    TestRead other("otherContig", 0x61, 0, 102, "50M", 1, 10);     // mate on another contig
    TestRead mateUnmapped("mateUnmapped", 0x69, 0, 103, "50M", 0, 5000);
    TestRead unmapped("unmapped", 0x65, 0, 104, "50M", 0, 5000);
    TestRead secondary("secondary", 0x161, 0, 105, "50M", 0, 5000);
    TestRead supplementary("supplementary", 0x861, 0, 106, "50M", 0, 5000);
    TestRead unpaired("unpaired", 0x0, 0, 107, "50M", 0, 5000);
    TestRead atEnd("atEnd", 0x61, 0, 1000, "50M", 0, 5000);       // position == end: not written
    TestRead before("before", 0x61, 0, 99, "50M", 0, 5000);       // before start: not written
    TestRead negMate("negMate", 0x61, 0, 110, "50M", -1, 5000);    // mate contig unknown
    std::vector<Read*> reads{&before, &far600, &near599, &other, &mateUnmapped, &unmapped, &secondary,
                             &supplementary, &unpaired, &negMate, &atEnd};
    EXPECT_EQ(names(writeWindow(reads, 100, 1000, tableForm())),
              (std::vector<std::string>{"far600", "otherContig"}));
    // Fixmate mode also takes the unmapped read and the read with an unmapped mate; secondary and
    // supplementary never, and a mate of unknown contig is skipped.
    auto fix = names(writeWindow(reads, 100, 1000, tableForm(1), 3));
    EXPECT_EQ(fix, (std::vector<std::string>{"far600", "otherContig", "mateUnmapped", "unmapped"}));
}

TEST(ScoreInfo, ReductionKeepsOnlyReadsSharingTheirKey) {
    // Key: unclipped 5' position, strand bits, mate contig.
    TestRead a1("a1", 0x61, 0, 200, "50M", 0, 5000);
    TestRead a2("a2", 0x61, 0, 200, "50M", 0, 6000);          // same key as a1: both written
    TestRead lone("lone", 0x61, 0, 300, "50M", 0, 5000);      // no partner: dropped
    TestRead b("b", 0x61, 0, 400, "50M", 0, 5000);            // shares its key with a near read
    TestRead bNear("bNear", 0x61, 0, 400, "50M", 0, 500);
    TestRead c("c", 0x61, 0, 500, "50M", 0, 5000);            // shares its key with a secondary
    TestRead cSec("cSec", 0x161, 0, 500, "50M", 0, 5000);
    TestRead d("d", 0x61, 0, 605, "5S45M", 0, 5000);          // unclipped 600 like dTwin
    TestRead dTwin("dTwin", 0x61, 0, 600, "50M", 0, 7000);
    TestRead e("e", 0x61, 0, 700, "50M", 0, 5000);            // other strand bits than eRev
    TestRead eRev("eRev", 0x41, 0, 700, "50M", 0, 5000);
    std::vector<Read*> reads{&a1, &a2, &lone, &b, &bNear, &c, &cSec, &dTwin, &d, &e, &eRev};
    ScoreInfoOptions o = tableForm(1);
    EXPECT_EQ(names(writeWindow(reads, 0, 10000, o)), (std::vector<std::string>{"a1", "a2", "b", "c", "dTwin", "d"}));
    // In fixmate mode nothing is reduced.
    EXPECT_EQ(names(writeWindow(reads, 0, 10000, o, 2)).size(), 9u);
}

TEST(ScoreInfo, TableRecordFieldsAndTextLine) {
    std::vector<uint8_t> q(50, 20);
    q[0] = 10;
    TestRead r("pairX", 0x91 | 0x40, 1, 1000, "45M5S", 0, 88, q);  // reverse, mate on contig 0
    r.mapq = 255;
    r.extFlags |= 0x04;
    std::vector<Read*> reads{&r};
    auto recs = parseTable(writeWindow(reads, 0, 5000, tableForm()));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].tid, 1);
    EXPECT_EQ(recs[0].pos, 1000);
    EXPECT_EQ(recs[0].m.end, 1045);
    EXPECT_EQ(recs[0].m.unclipped, 1049);
    EXPECT_EQ(recs[0].m.flag, int32_t(0x40000 | 0x10000 | 0xD1));
    EXPECT_EQ(recs[0].m.score, 49 * 20);
    EXPECT_EQ(recs[0].m.seq, 1);

    std::vector<Contig> contigs(2);
    contigs[0].name = "chrA";
    contigs[1].name = "chrB";
    ScoreInfoOptions text;
    text.scoreInfoReduce = 0;
    EXPECT_EQ(writeWindow(reads, 0, 5000, text, 0, &contigs),
              "chrA\t89\t*\t*\t*\t*\t*\t1049;1045;980;" + std::to_string(0x40000 | 0x10000 | 0xD1) + ";1;pairX\n");
}

TEST(ScoreInfo, SortOrderAndSequenceNumbers) {
    // Sorted by unclipped position (unsigned: a negative one goes last), strand bits, mate contig,
    // then list order; sequence numbers are the places in the list.
    TestRead neg("neg", 0x61, 0, 2, "5S45M", 0, 5000);
    TestRead m1("m1", 0x61, 0, 100, "50M", 2, 50);
    TestRead m0("m0", 0x61, 0, 100, "50M", 1, 50);
    TestRead rev("rev", 0x71, 0, 51, "50M", 0, 5000);  // unclipped 100, strand bit 1
    std::vector<Read*> reads{&neg, &m1, &m0, &rev};
    auto recs = parseTable(writeWindow(reads, 0, 5000, tableForm()));
    std::vector<std::string> got;
    std::vector<int> seqs;
    for (auto& r : recs) got.push_back(r.name), seqs.push_back(r.m.seq);
    EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "rev", "neg"}));
    EXPECT_EQ(seqs, (std::vector<int>{3, 2, 4, 1}));
    EXPECT_EQ(recs[3].m.unclipped, -3);
}

TEST(ScoreInfo, EmptyWindowWritesNothing) {
    std::vector<Read*> none;
    EXPECT_EQ(writeWindow(none, 0, 100, tableForm()), "");
}

TEST(ScoreInfo, SettingLinesOnlyWhereTheRunDeparts) {
    ScoreInfoSettings d;
    EXPECT_TRUE(d.headerLines().empty());  // an ordinary run's file holds none
    ScoreInfoSettings s;
    s.readahead = 100;
    s.readbehind = 150;
    s.pairStartDistThr = 1000;
    s.reduced = false;
    s.sharded = true;
    s.regions = {{"chr:1", 0, 150500}, {"chrB", 10, 20}};
    std::vector<std::string> lines;
    for (auto& [k, v] : s.headerLines()) lines.push_back(k + "=" + v);
    EXPECT_EQ(lines, (std::vector<std::string>{"LocusCollector.readahead=100", "LocusCollector.readbehind=150",
                                               "LocusCollector.pair_start_dist_thr=1000",
                                               "LocusCollector.score_info_reduce=0", "LocusCollector.regions=2",
                                               "LocusCollector.region=chr:1:1-150500",
                                               "LocusCollector.region=chrB:11-20"}));
    lines.insert(lines.begin(), "fileformat=VCFv4.2");  // lines of other keys are passed over
    ScoreInfoSettings back;
    ASSERT_EQ(back.read(lines), "");
    EXPECT_TRUE(back.sameSelection(s));
    EXPECT_TRUE(back.sharded);
    ASSERT_EQ(back.regions.size(), 2u);
    EXPECT_EQ(back.regions[0].contig, "chr:1");
    EXPECT_EQ(back.regions[0].end, 150500u);
    EXPECT_EQ(back.regions[1].start, 10u);
    // A sharded run that covered nothing still says so.
    ScoreInfoSettings none;
    none.sharded = true;
    ScoreInfoSettings noneBack;
    std::vector<std::string> noneLines;
    for (auto& [k, v] : none.headerLines()) noneLines.push_back(k + "=" + v);
    ASSERT_EQ(noneBack.read(noneLines), "");
    EXPECT_TRUE(noneBack.sharded);
    EXPECT_TRUE(noneBack.regions.empty());
    // Lines that are no setting, or a region list cut short.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"LocusCollector.readahead=-5"}, "header line ##LocusCollector.readahead=-5 is not one LocusCollector writes"},
        {{"LocusCollector.other=1"}, "is not one LocusCollector writes"},
        {{"LocusCollector.regions=1", "LocusCollector.region=chrA"}, "names no region (CONTIG:START-END)"},
        {{"LocusCollector.regions=1", "LocusCollector.region=chrA:20-10"}, "names no region"},
        {{"LocusCollector.region=chrA:1-10"}, "is not one LocusCollector writes"},
        {{"LocusCollector.regions=2", "LocusCollector.region=chrA:1-10"}, "lists 1 of the 2 regions"},
    };
    for (const auto& [in, why] : bad) {
        ScoreInfoSettings t;
        EXPECT_NE(t.read(in).find(why), std::string::npos) << in.back() << ": " << t.read(in);
    }
}

}  // namespace korva::dedup
