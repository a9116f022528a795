// Unit tests of RNA read splitting: pieces at N operations, overhang clipping at known junctions, record order, tag updates and the histogram file text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../readdata/readtest_util.h"
#include "algo/readproc/rnasplit.h"
#include "readdata/read.h"

namespace korva::readproc {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using readtest::makeRecord;
using readtest::RecordSpec;

namespace {

// A linear congruential generator in unsigned arithmetic, which wraps modulo 2^32, so a seed gives
// the same text on every platform. The base comes from bits 16 and 17 because the lowest bits of
// such a generator repeat after very few steps.
std::string randomBases(size_t n, unsigned seed) {
    std::string s;
    unsigned x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}

// A batch of input reads and what the splitter returns for them: the input read itself (second
// false) or the new record a piece is made into (second true).
struct Batch {
    // Held by pointer so that a BAMRead keeps its address while the vector grows; the pointers
    // returned by add and those in out rely on that. They stay valid only as long as the batch
    // lives.
    std::vector<std::unique_ptr<BAMRead>> inputs;
    std::vector<std::unique_ptr<BAMRead>> made;
    std::vector<RnaPiece> pieceList;
    std::vector<std::pair<Read*, bool>> out;
    int pieces = 0, junctions = 0;

    BAMRead* add(RecordSpec s) {
        readtest::RecordPtr r = makeRecord(std::move(s));
        inputs.push_back(std::make_unique<BAMRead>(r.get(), nullptr, false));
        return inputs.back().get();
    }
    // Hands the reads over in the order they were added, which need not be position order, and
    // encodes each made piece into a record of its own. Results are appended to out and made,
    // which are not cleared here, so each batch is run once.
    void run(RnaSplitter& sp, int64_t lo, int64_t hi) {
        std::vector<Read*> reads;
        for (auto& r : inputs) reads.push_back(r.get());
        pieceList.clear();
        sp.processReads(lo, hi, reads, pieceList, pieces, junctions);
        for (const RnaPiece& p : pieceList) {
            // A piece that is not made stands for the input read unchanged, so the read's own
            // pointer goes out and tests can check identity.
            if (!p.made()) {
                out.emplace_back(p.read, false);
                continue;
            }
            // Starts zeroed, with no buffer. The encoder supplies data, which this side releases
            // with free, and only after BAMRead has taken its copy.
            BamRecord rec{};
            sp.encode(p, rec);
            made.push_back(std::make_unique<BAMRead>(&rec, nullptr, false));
            free(rec.data);
            // The piece's own coordinates must agree with those BAMRead works out from the encoded
            // record, so every test that makes pieces also checks this.
            EXPECT_EQ(made.back()->start, uint32_t(p.start));
            EXPECT_EQ(made.back()->end, uint32_t(p.end));
            out.emplace_back(made.back().get(), true);
        }
    }
    std::string seqOf(size_t i) const { return std::string(out[i].first->getSeq(), size_t(out[i].first->length)); }
};

// The reference of a contig of 5000 bases; reads take their bases from it.
struct RnaSplitTest : ::testing::Test {
    // gtest builds a new fixture for each test, so settings changed on the splitter, such as
    // ignoreOverhang, do not carry over. The fixed seed gives every test the same reference.
    std::string ref = randomBases(5000, 7);
    RnaSplitter sp;
    // The reference begins at position 0, so a contig position is also an index into ref; the
    // tests use both interchangeably.
    void SetUp() override { sp.setReference(ref.data(), 0, int64_t(ref.size())); }
    // The bases a read with these aligned blocks (start, length) shows, with soft-clip bases lead/trail.
    std::string bases(std::vector<std::pair<int, int>> blocks, const std::string& lead = "",
                      const std::string& trail = "") const {
        std::string s = lead;
        // substr cuts a block short at the end of the reference without complaint, so blocks must
        // end by 5000 or the sequence will not match its CIGAR.
        for (auto& b : blocks) s += ref.substr(size_t(b.first), size_t(b.second));
        return s + trail;
    }
};

// Hard clips count the skipped reference bases as well as the read bases of the other pieces:
// 1000N + 50M gives 1050H after the first piece, and 10S + 40M + 1000N gives 1050H before the
// second. The soft clip stays with the first piece, and the second starts at 100 + 40 + 1000 =
// 1140.
TEST_F(RnaSplitTest, OneSkipGivesTwoHardClippedPieces) {
    Batch b;
    const std::string seq = bases({{100, 40}, {1140, 50}}, "TTTTTTTTTT");
    b.add({.name = "s", .pos = 100, .cigar = "10S40M1000N50M", .seq = seq, .aux = readtest::auxZ("MD", "90")});
    b.run(sp, 0, 2000);
    ASSERT_EQ(b.out.size(), 2u);
    EXPECT_EQ(b.out[0].first->start, 100u);
    EXPECT_EQ(b.out[0].first->cigarString(), "10S40M1050H");
    EXPECT_EQ(b.seqOf(0), seq.substr(0, 50));
    EXPECT_EQ(b.out[1].first->start, 1140u);
    EXPECT_EQ(b.out[1].first->cigarString(), "1050H50M");
    EXPECT_EQ(b.seqOf(1), seq.substr(50));
    EXPECT_TRUE(b.out[0].second && b.out[1].second);
    EXPECT_EQ(b.pieces, 2);
    EXPECT_EQ(b.junctions, 1);
}

// The clips add up on each side: the middle piece has 30 + 100 = 130 before it and 200 + 25 = 225
// after it. Starts follow the reference: 200 + 30 + 100 = 330, then 330 + 20 + 200 = 550.
TEST_F(RnaSplitTest, TwoSkipsGiveThreePiecesMiddleClippedOnBothSides) {
    Batch b;
    b.add({.name = "t", .pos = 200, .cigar = "30M100N20M200N25M",
           .seq = bases({{200, 30}, {330, 20}, {550, 25}})});
    b.run(sp, 0, 2000);
    ASSERT_EQ(b.out.size(), 3u);
    EXPECT_EQ(b.out[0].first->cigarString(), "30M345H");
    EXPECT_EQ(b.out[1].first->cigarString(), "130H20M225H");
    EXPECT_EQ(b.out[1].first->start, 330u);
    EXPECT_EQ(b.out[2].first->cigarString(), "350H25M");
    EXPECT_EQ(b.out[2].first->start, 550u);
    EXPECT_EQ(b.junctions, 2);
}

TEST_F(RnaSplitTest, ReadWithoutSkipPassesAsTheSameRecord) {
    Batch b;
    BAMRead* in = b.add({.name = "u", .pos = 300, .cigar = "5S45M", .seq = bases({{300, 45}}, "GGGGG")});
    b.run(sp, 0, 2000);
    ASSERT_EQ(b.out.size(), 1u);
    // Pointer equality, not just equal content: no new record is made for a read without N, and
    // its soft clip is left as it was.
    EXPECT_EQ(b.out[0].first, in);
    EXPECT_FALSE(b.out[0].second);
}

// A piece does not begin with a deletion: the 5D is added to the clip, 20 + 50 + 5 = 75H, and the
// start moves past it to 100 + 20 + 50 + 5 = 175.
TEST_F(RnaSplitTest, DeletionNextToTheCutJoinsTheHardClip) {
    Batch b;
    b.add({.name = "d", .pos = 100, .cigar = "20M50N5D30M", .seq = bases({{100, 20}, {175, 30}})});
    b.run(sp, 0, 2000);
    ASSERT_EQ(b.out.size(), 2u);
    EXPECT_EQ(b.out[1].first->cigarString(), "75H30M");
    EXPECT_EQ(b.out[1].first->start, 175u);
}

// A spliced read records the junction [1000, 2000); a second read runs n bases past 1000 into
// the intron, with some of them mismatching.
struct OverhangCase {
    int n;
    int mismatches;
    int readLength;  // bases before the overhang: readLength - n
    bool clipped;
};

TEST_F(RnaSplitTest, TailOverhangsIntoKnownJunction) {
    // A single mismatch clips only when it is the whole overhang: 1 of 1 is clipped, 1 of 3 is
    // not. The 41-base overhang is under half of its 100-base read, so the maximum length alone
    // keeps it despite 25 mismatches.
    const OverhangCase cases[] = {
        {3, 0, 50, false}, {3, 1, 50, false}, {3, 2, 50, true}, {1, 1, 50, true},
        {30, 2, 50, false},  // longer than half the record
        {41, 25, 100, false}, // longer than the maximum overhang
        {10, 2, 50, true},    // more than one mismatch
    };
    for (const OverhangCase& c : cases) {
        // Labels a failure with both numbers of the case: 302 means three bases over with two
        // mismatches.
        SCOPED_TRACE(c.n * 100 + c.mismatches);
        Batch b;
        b.add({.name = "j", .pos = 960, .cigar = "40M1000N40M", .seq = bases({{960, 40}, {2000, 40}})});
        // Places the read so that it ends n bases past 1000: with n = 3 and 50 bases it covers
        // [953, 1003).
        const int64_t start = 1000 + c.n - c.readLength;
        std::string seq = ref.substr(size_t(start), size_t(c.readLength));
        // Changes bases from the read's last one backwards. The count never exceeds n, so all
        // changes fall in the overhang, and each new base is sure to differ from the reference.
        for (int i = 0; i < c.mismatches; ++i) {
            char& x = seq[size_t(c.readLength - 1 - i)];
            x = x == 'A' ? 'C' : 'A';
        }
        b.add({.name = "o", .pos = int32_t(start), .cigar = std::to_string(c.readLength) + "M", .seq = seq});
        b.run(sp, 0, 3000);
        const Read* o = nullptr;
        for (auto& p : b.out)
            if (std::string(p.first->name) == "o") o = p.first;
        ASSERT_TRUE(o);
        if (c.clipped) {
            EXPECT_EQ(o->cigarString(), std::to_string(c.readLength - c.n) + "M" + std::to_string(c.n) + "H");
            // The end is exclusive: 953 + 47 = 1000, exactly where the junction starts.
            EXPECT_EQ(o->end, 1000u);
        } else {
            EXPECT_EQ(o->cigarString(), std::to_string(c.readLength) + "M");
        }
    }
}

// The mirror case: the read covers [1997, 2047) and so begins three bases before the junction's
// end at 2000. Two of those three bases mismatch, which is enough to clip. With the head read
// added first, the junction is not yet known when the read is reached, and the result must still
// be the same.
TEST_F(RnaSplitTest, HeadOverhangClippedWhetherTheJunctionComesFirstOrLater) {
    for (bool junctionFirst : {true, false}) {
        Batch b;
        std::string seq = ref.substr(1997, 50);
        seq[0] = seq[0] == 'A' ? 'C' : 'A';
        seq[1] = seq[1] == 'A' ? 'C' : 'A';
        RecordSpec spliced{.name = "j", .pos = 960, .cigar = "40M1000N40M", .seq = bases({{960, 40}, {2000, 40}})};
        RecordSpec head{.name = "h", .pos = 1997, .cigar = "50M", .seq = seq};
        if (junctionFirst) {
            b.add(spliced);
            b.add(head);
        } else {
            b.add(head);
            b.add(spliced);
        }
        b.run(sp, 0, 3000);
        const Read* h = nullptr;
        for (auto& p : b.out)
            if (std::string(p.first->name) == "h") h = p.first;
        ASSERT_TRUE(h);
        EXPECT_EQ(h->cigarString(), "3H47M");
        EXPECT_EQ(h->start, 2000u);
        // The hard-clipped bases leave the record, so the stored sequence begins at the fourth
        // base of the input.
        EXPECT_EQ(std::string(h->getSeq(), 47), seq.substr(3));
    }
}

TEST_F(RnaSplitTest, JunctionSeenTwiceIsRecordedOnce) {
    Batch b;
    for (const char* name : {"a", "b"})
        b.add({.name = name, .pos = 960, .cigar = "40M1000N40M", .seq = bases({{960, 40}, {2000, 40}})});
    // Read c crosses the same junction [1000, 2000) from a different start, then a second one at
    // [2020, 2520). That makes two distinct junctions, and 2 + 2 + 3 = 7 pieces.
    b.add({.name = "c", .pos = 970, .cigar = "30M1000N20M500N10M",
           .seq = bases({{970, 30}, {2000, 20}, {2520, 10}})});
    b.run(sp, 0, 3000);
    EXPECT_EQ(b.junctions, 2);
    EXPECT_EQ(b.pieces, 7);
    EXPECT_EQ(b.out.size(), 7u);
}

// Reads are still split at N with this setting, but both counters stay at 0. The read "o" covers
// [951, 1001), one base into the junction, and keeps its 50M.
TEST_F(RnaSplitTest, IgnoreOverhangKeepsOverhangsAndCountsNothing) {
    sp.ignoreOverhang = true;
    Batch b;
    b.add({.name = "j", .pos = 960, .cigar = "40M1000N40M", .seq = bases({{960, 40}, {2000, 40}})});
    b.add({.name = "o", .pos = 951, .cigar = "50M", .seq = std::string(50, 'N')});
    b.run(sp, 0, 3000);
    EXPECT_EQ(b.pieces, 0);
    EXPECT_EQ(b.junctions, 0);
    ASSERT_EQ(b.out.size(), 3u);
    EXPECT_EQ(b.out[0].first->cigarString(), "50M");
    EXPECT_EQ(b.out[1].first->cigarString(), "40M1040H");
}

// Of read x only the piece [1140, 1180) meets the window [1000, 1500); the piece [100, 140) is
// dropped. Read y starts at 1100 and so comes before that piece, although x was added first.
TEST_F(RnaSplitTest, OnlyPiecesOverlappingTheWindowAreReturnedInOrder) {
    Batch b;
    b.add({.name = "x", .pos = 100, .cigar = "40M1000N40M", .seq = bases({{100, 40}, {1140, 40}})});
    b.add({.name = "y", .pos = 1100, .cigar = "60M", .seq = bases({{1100, 60}})});
    b.run(sp, 1000, 1500);
    ASSERT_EQ(b.out.size(), 2u);
    EXPECT_EQ(std::string(b.out[0].first->name), "y");
    EXPECT_EQ(b.out[1].first->start, 1140u);
}

TEST_F(RnaSplitTest, RecordsAtOneStartOrderedByStrandThenName) {
    // Input records and pieces at one start, both strands, names that agree in their first eight
    // bytes or end within them; the input's records at that start are not in name order.
    Batch b;
    b.add({.name = "read_0001aa", .pos = 400, .cigar = "20M80N30M", .seq = bases({{400, 20}, {500, 30}})});
    b.add({.name = "read_00", .flag = 16, .pos = 420, .cigar = "20M60N30M", .seq = bases({{420, 20}, {500, 30}})});
    const struct {
        const char* name;
        uint16_t flag;
    } atStart[] = {{"read_0001b", 0}, {"read_0001a", 16}, {"read_000", 0}, {"read_0001", 16}, {"r", 0},
                   {"read_0001ab", 16}};
    for (const auto& r : atStart)
        b.add({.name = r.name, .flag = r.flag, .pos = 500, .cigar = "50M", .seq = bases({{500, 50}})});
    // The window begins at 450 so that the first pieces, [400, 420) and [420, 440), fall outside
    // and only entries starting at 500 remain.
    b.run(sp, 450, 1000);
    std::vector<std::string> names;
    for (auto& p : b.out) names.push_back(p.first->name);
    // The forward strand comes first, then the reverse (flag 16). Within a strand names compare
    // byte by byte and a prefix comes before the longer name: read_0001, read_0001a, read_0001ab.
    const std::vector<std::string> want{"r",       "read_000",  "read_0001aa", "read_0001b",
                                        "read_00", "read_0001", "read_0001a",  "read_0001ab"};
    EXPECT_EQ(names, want);
}

// Forty records at one start (past the short runs ordered by insertion), alone and with records
// thousands of bases apart (past the counting of starts), come out in the same order as a few would.
TEST_F(RnaSplitTest, ManyRecordsAtOneStartAndFarApartKeepTheOrder) {
    Batch b;
    std::vector<std::pair<int64_t, std::string>> want;  // start, then (reverse strand, name)
    for (int i = 0; i < 40; ++i) {
        // 17 and 40 share no factor, so k takes each value from 0 to 39 exactly once and the names
        // are distinct.
        const int k = (i * 17) % 40;  // names out of order in the input
        const std::string name = "dup" + std::to_string(k);
        const uint16_t flag = k % 3 == 0 ? 16 : 0;
        b.add({.name = name, .flag = flag, .pos = 600, .cigar = "50M", .seq = bases({{600, 50}})});
        want.emplace_back(600, std::string(flag ? "1" : "0") + name);
    }
    for (int pos : {4500, 4940}) {
        b.add({.name = "far", .pos = pos, .cigar = "50M", .seq = bases({{pos, 50}})});
        want.emplace_back(pos, "0far");
    }
    // The "0" or "1" put before the name makes a plain sort of the pairs yield start, strand,
    // name. Names compare as text, so dup10 comes before dup2.
    std::sort(want.begin(), want.end());
    for (const auto& [lo, hi] : {std::make_pair(0, 2000), std::make_pair(0, 5000)}) {
        SCOPED_TRACE(lo);
        Batch run;
        // Each window gets fresh copies of the records, so the second run cannot be affected by
        // what the first did to its reads.
        for (auto& in : b.inputs) run.inputs.push_back(std::make_unique<BAMRead>(&in->record(), nullptr, false));
        run.run(sp, lo, hi);
        std::vector<std::pair<int64_t, std::string>> got;
        for (auto& p : run.out)
            got.emplace_back(p.first->start, std::string(p.first->flag & 16 ? "1" : "0") + p.first->name);
        // Keeps the records overlapping the half-open window; all are 50 bases long. Up to 2000
        // that leaves the forty at 600, up to 5000 all forty-two.
        std::vector<std::pair<int64_t, std::string>> expect;
        for (auto& w : want)
            if (w.first + 50 > lo && w.first < hi) expect.push_back(w);
        EXPECT_EQ(got, expect);
    }
}

// The reference a written record's NM and UQ come from; it notes every span asked for.
struct NotingReference : RnaReference {
    const std::string& ref;
    std::vector<std::pair<int64_t, int64_t>> asked;
    explicit NotingReference(const std::string& r) : ref(r) {}
    // Returns a pointer to the base at first, without a bounds check, and logs calls in order so
    // that a test can verify both which spans were needed and that none was.
    const char* bases(int64_t first, int64_t end) override {
        asked.emplace_back(first, end);
        return ref.data() + first;
    }
};

// The aux bytes of a record.
std::string auxOf(const BamRecord& r) {
    // The length is passed explicitly because aux data contains zero bytes, such as the
    // terminators of Z tags.
    return std::string(reinterpret_cast<const char*>(bamRecordAux(&r)), size_t(r.l_aux));
}

// Appends the low bytes of v as they lie in memory, which matches BAM's little-endian layout on a
// little-endian host. The value must fit the type: 360 needs 'S', since 'C' would keep only 104.
std::string intTag(const char* tag, char type, uint32_t v) {
    std::string f(tag, 2);
    f += type;
    f.append(reinterpret_cast<const char*>(&v), type == 'C' ? 1 : type == 'S' ? 2 : 4);
    return f;
}

TEST_F(RnaSplitTest, NewRecordsGetNmUqRecomputedMdAndPgDroppedInTagOrder) {
    // Pieces [10, 20) with one mismatch and [50, 80) with nine at quality 40 (UQ 360 needs 'S').
    std::string seq = bases({{10, 10}, {50, 30}});
    auto flip = [&](size_t i) { seq[i] = seq[i] == 'A' ? 'C' : 'A'; };
    flip(5);
    // Indexes 12 to 28 in steps of two are nine bases, all in the second piece, which begins at
    // index 10. At quality 40 they sum to 360, too much for one byte.
    for (size_t i = 12; i < 30; i += 2) flip(i);
    std::vector<uint8_t> qual(40, 40);
    qual[5] = 33;
    const std::string bi(40, 'B');
    // The NM and UQ values of 9 are placeholders to be replaced, and the tags are interleaved so
    // that the expected text also shows that recomputed tags keep their places. Only the first of
    // the two PG tags is dropped.
    const std::string aux = readtest::auxZ("PG", "p") + readtest::auxZ("MD", "xx") + intTag("NM", 'C', 9) +
                            readtest::auxZ("RG", "g") + readtest::auxZ("BI", bi) + intTag("UQ", 'C', 9) +
                            readtest::auxZ("PG", "second");
    Batch b;
    b.add({.name = "s", .pos = 10, .cigar = "10M30N30M", .seq = seq, .qual = qual, .aux = aux});
    b.run(sp, 0, 2000);
    ASSERT_EQ(b.pieceList.size(), 2u);
    NotingReference noting(ref);
    // One record serves all the encode calls below and is freed once at the end; the encoder
    // manages the buffer between calls.
    BamRecord rec{};
    const struct {
        uint32_t nm, uq;
        char uqType;
        size_t bases;
    } want[] = {{1, 33, 'C', 10}, {9, 360, 'S', 30}};
    for (size_t i = 0; i < 2; ++i) {
        sp.encodeForOutput(b.pieceList[i], rec, noting);
        EXPECT_EQ(auxOf(rec), intTag("NM", 'C', want[i].nm) + readtest::auxZ("RG", "g") +
                                  readtest::auxZ("BI", bi.substr(0, want[i].bases)) +
                                  intTag("UQ", want[i].uqType, want[i].uq) + readtest::auxZ("PG", "second"));
        EXPECT_EQ(rec.l_qseq, int32_t(want[i].bases));
        // Aux is the last section of the record data, so its offset plus its length must give the
        // total, with nothing left over from an earlier, longer encoding.
        EXPECT_EQ(rec.data_len, int32_t(bamRecordAux(&rec) - rec.data) + rec.l_aux);
    }
    // The reference is asked once per piece, for exactly the piece's span; the skipped stretch
    // [20, 50) is not requested.
    const std::vector<std::pair<int64_t, int64_t>> asked{{10, 20}, {50, 80}};
    EXPECT_EQ(noting.asked, asked);
    // The same pieces as they stand keep every tag, BI cut to their bases.
    sp.encode(b.pieceList[0], rec);
    EXPECT_EQ(auxOf(rec), readtest::auxZ("PG", "p") + readtest::auxZ("MD", "xx") + intTag("NM", 'C', 9) +
                              readtest::auxZ("RG", "g") + readtest::auxZ("BI", bi.substr(0, 10)) +
                              intTag("UQ", 'C', 9) + readtest::auxZ("PG", "second"));
    free(rec.data);
}

TEST_F(RnaSplitTest, InputRecordsLoseOnlyPgAndAMateCigarWithSkip) {
    Batch b;
    // The bases equal the reference, so a recount would give NM 0. Finding 7 in the output shows
    // that the tags of an unsplit read are copied, not recomputed.
    const std::string keep = readtest::auxZ("MD", "10") + intTag("NM", 'C', 7);
    b.add({.name = "a", .pos = 100, .cigar = "10M", .seq = bases({{100, 10}}),
           .aux = readtest::auxZ("PG", "p") + readtest::auxZ("MC", "5M100N5M") + keep});
    b.add({.name = "b", .pos = 100, .cigar = "10M", .seq = bases({{100, 10}}),
           .aux = readtest::auxZ("MC", "10M") + keep});
    b.add({.name = "c", .pos = 100, .cigar = "10M", .seq = bases({{100, 10}}),
           .aux = readtest::auxZ("MC", "3M9N7M") + keep + readtest::auxZ("PG", "p") + readtest::auxZ("PG", "q")});
    b.run(sp, 0, 2000);
    // All three share start and strand, so they come out by name and the indexes below match a, b
    // and c.
    ASSERT_EQ(b.pieceList.size(), 3u);
    NotingReference noting(ref);
    BamRecord rec{};
    sp.encodeForOutput(b.pieceList[0], rec, noting);
    EXPECT_EQ(auxOf(rec), keep);
    sp.encodeForOutput(b.pieceList[1], rec, noting);
    EXPECT_EQ(auxOf(rec), readtest::auxZ("MC", "10M") + keep);
    sp.encodeForOutput(b.pieceList[2], rec, noting);
    EXPECT_EQ(auxOf(rec), keep + readtest::auxZ("PG", "q"));
    EXPECT_EQ(rec.data_len, int32_t(bamRecordAux(&rec) - rec.data) + rec.l_aux);
    EXPECT_TRUE(noting.asked.empty());
    free(rec.data);
}

// Splitting works from the CIGAR alone: the second piece starts at 100 + 20 + 100 = 220 with 20 +
// 100 = 120H before it, even though there is no sequence to divide.
TEST_F(RnaSplitTest, ReadWithoutBasesGivesPiecesWithoutBases) {
    Batch b;
    b.add({.name = "n", .pos = 100, .cigar = "20M100N20M", .seq = "", .aux = intTag("NM", 'C', 3)});
    b.run(sp, 0, 2000);
    ASSERT_EQ(b.pieceList.size(), 2u);
    NotingReference noting(ref);
    BamRecord rec{};
    sp.encodeForOutput(b.pieceList[1], rec, noting);
    EXPECT_EQ(rec.l_qseq, 0);
    EXPECT_EQ(rec.pos, 220);
    EXPECT_EQ(rec.l_aux, 0);  // no bases to count NM on
    EXPECT_TRUE(noting.asked.empty());
    free(rec.data);
    EXPECT_EQ(b.out[1].first->cigarString(), "120H20M");
}

// Empty input gives empty text, and bins without entries are still written with 0. With width 5
// the values 0 and 4 share the first bin, 1 + 2 = 3, and the bins 0, 5, ..., 95 make 20 lines.
// With width 50 the bins 0 to 1000 make 21, the last starting at the largest value itself.
TEST(RnaSplitHistogram, BinWidths) {
    EXPECT_EQ(rnaHistogramText({}), "");
    EXPECT_EQ(rnaHistogramText({{0, 5}}), "0 5\n");
    EXPECT_EQ(rnaHistogramText({{0, 1}, {3, 2}}), "0 1\n1 0\n2 0\n3 2\n");
    std::map<int, int> h{{0, 1}, {4, 2}, {95, 3}};
    const std::string t = rnaHistogramText(h);  // width 5, 20 bins
    EXPECT_EQ(t.substr(0, 4), "0 3\n");
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 20);
    EXPECT_NE(t.find("95 3\n"), std::string::npos);
    const std::string k = rnaHistogramText({{1000, 1}});  // width 50, 21 bins
    EXPECT_EQ(std::count(k.begin(), k.end(), '\n'), 21);
    EXPECT_NE(k.find("1000 1\n"), std::string::npos);
}

}  // namespace

}  // namespace korva::readproc
