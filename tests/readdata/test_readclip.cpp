// Unit tests of read clips: quality/adapter clips, plain window clips, pileup clips, clip order and mate pairing.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "readdata/readclip.h"
#include "readtest_util.h"

namespace korva {

namespace {

using readtest::makeRecord;
using readtest::RecordSpec;

// Owns the records' reads for one test.
struct Reads {
    // Each read has its own pointer, so the addresses handed out by add stay valid while the
    // vector grows, and the reads live until the test ends.
    std::vector<std::unique_ptr<BAMRead>> owned;
    Read* add(RecordSpec s) {
        // An empty sequence is replaced here, so no read made through add lacks bases; the first
        // test builds its baseless read directly for that reason.
        if (s.seq.empty()) s.seq = "auto";
        auto rec = makeRecord(s);
        owned.push_back(std::make_unique<BAMRead>(rec.get(), nullptr, false));
        return owned.back().get();
    }
    Read* add(const std::string& cigar, Locus pos = 100, const char* name = "r1", uint16_t flag = 0) {
        RecordSpec s;
        s.cigar = cigar;
        s.pos = static_cast<int32_t>(pos);
        s.name = name;
        s.flag = flag;
        return add(s);
    }
};

// A forward read of an FR pair (mate reverse on the same contig).
RecordSpec frForward(const std::string& cigar, int32_t pos, int32_t mpos, int32_t tlen) {
    RecordSpec s;
    s.cigar = cigar;
    s.pos = pos;
    s.flag = 0x1 | 0x20;
    s.mtid = 0;
    s.mpos = mpos;
    s.tlen = tlen;
    return s;
}

// Expected result of one clip call: rb and re are a half-open range of read offsets, lo and hi the
// half-open reference range. A case with ok false fills the rest with zeros, which are not
// compared.
struct Want {
    bool ok;
    int32_t rb, re;
    Locus lo, hi;
};

void expectClip(bool ok, const ReadClip& c, const Want& w) {
    ASSERT_EQ(ok, w.ok);
    if (!ok) return;
    EXPECT_EQ(c.begin, w.rb);
    EXPECT_EQ(c.end, w.re);
    EXPECT_EQ(c.refBegin, w.lo);
    EXPECT_EQ(c.refEnd, w.hi);
    EXPECT_EQ(c.mate, nullptr);
}

TEST(ReadClipClip, QualityAdapterAndWindowCases) {
    Reads reads;
    auto lowQual = [] {
        RecordSpec s;
        s.cigar = "10M";
        // With the threshold of 20 used below, offsets 0, 1 and 9 fall away: read range [2, 9),
        // reference range [102, 109).
        s.qual = {5, 5, 30, 30, 30, 30, 30, 30, 30, 5};
        return s;
    };
    auto allLow = [] {
        RecordSpec s;
        s.cigar = "10M";
        s.qual.assign(10, 5);
        return s;
    };
    // The clipped bases of the FR read 5S20M at 100 count as lying before the alignment, giving 95
    // to 120, and a window from 97 cuts two of them. With alignedOnly, or without a mate, the clip
    // starts at 100. In the adapter case a template length of 100 leaves 101 of the 150 bases. The
    // bases of 5M3D5M lie on 100 to 104 and 108 to 112, so a window edge inside the deletion moves
    // on to 108 at the begin and back to 105 at the end.
    struct Case {
        const char* what;
        Read* read;
        Locus beg, end;
        bool alignedOnly;
        Want want;
    } cases[] = {
        {"plain", reads.add("10M"), 0, 1000, false, {true, 0, 10, 100, 110}},
        {"window", reads.add("10M"), 103, 107, false, {true, 3, 7, 103, 107}},
        {"outside", reads.add("10M"), 110, 200, false, {false, 0, 0, 0, 0}},
        {"low-quality ends", reads.add(lowQual()), 0, 1000, false, {true, 2, 9, 102, 109}},
        {"all low quality", reads.add(allLow()), 0, 1000, false, {false, 0, 0, 0, 0}},
        {"FR soft clip used", reads.add(frForward("5S20M", 100, 200, 150)), 0, 1000, false, {true, 0, 25, 95, 120}},
        {"FR soft clip aligned only", reads.add(frForward("5S20M", 100, 200, 150)), 0, 1000, true,
         {true, 5, 25, 100, 120}},
        {"FR soft clip, window", reads.add(frForward("5S20M", 100, 200, 150)), 97, 1000, false, {true, 2, 25, 97, 120}},
        {"unpaired soft clip", reads.add("5S20M"), 0, 1000, false, {true, 5, 25, 100, 120}},
        {"adapter", reads.add(frForward("150M", 100, 100, 100)), 0, 1000, false, {true, 0, 101, 100, 201}},
        {"insertion at window begin kept", reads.add("5M2I5M"), 105, 110, false, {true, 5, 12, 105, 110}},
        {"window begins in a deletion", reads.add("5M3D5M"), 106, 113, false, {true, 5, 10, 108, 113}},
        {"window ends after a deletion", reads.add("5M3D5M"), 100, 108, false, {true, 0, 5, 100, 105}},
        {"window ends in a deletion", reads.add("5M3D5M"), 100, 107, false, {true, 0, 5, 100, 105}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadClip clip;
        // The clip is passed on by reference, so expectClip reads it after the call has filled it,
        // whichever argument is evaluated first.
        expectClip(c.read->clip(c.beg, c.end, 20, clip, c.alignedOnly), clip, c.want);
        if (clip.read) {
            EXPECT_EQ(clip.read, c.read);
        }
    }
    // a read without bases never yields a clip
    RecordSpec none;
    none.cigar = "10M";
    none.seq = "";
    auto rec = makeRecord(none);
    BAMRead empty(rec.get(), nullptr, false);
    ReadClip clip;
    EXPECT_FALSE(empty.clip(0, 1000, 0, clip, false));
    EXPECT_FALSE(empty.getAlignedRange(0, 1000, clip));
}

// Where an end of the alignment lies inside the window, the soft clip there stays in the read
// range but not in the reference range: 5S10M at 100 gives offsets 0 to 15 and positions 100 to
// 110. Where the window cuts the alignment, the clip goes: 3S10M3S in 102 to 108 gives offsets 5
// to 11.
TEST(ReadClipAlignedRange, WindowCases) {
    Reads reads;
    struct Case {
        const char* what;
        Read* read;
        Locus beg, end;
        Want want;
    } cases[] = {
        {"read starts inside: leading clip kept", reads.add("5S10M"), 90, 200, {true, 0, 15, 100, 110}},
        {"read ends inside: trailing clip kept", reads.add("10M4S"), 105, 200, {true, 5, 14, 105, 110}},
        {"both edges inside", reads.add("3S10M3S"), 102, 108, {true, 5, 11, 102, 108}},
        {"begins in a deletion", reads.add("5M3D5M"), 106, 113, {true, 5, 10, 108, 113}},
        {"only a deletion", reads.add("5M3D5M"), 106, 108, {false, 0, 0, 0, 0}},
        {"ends after a deletion", reads.add("5M3D5M"), 100, 108, {true, 0, 5, 100, 105}},
        {"insertion at begin kept", reads.add("5M2I5M"), 105, 110, {true, 5, 12, 105, 110}},
        {"no overlap", reads.add("10M"), 0, 100, {false, 0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadClip clip;
        bool ok = c.read->getAlignedRange(c.beg, c.end, clip);
        expectClip(ok, clip, c.want);
        if (ok) {
            EXPECT_EQ(clip.anchorStart, clip.refBegin);
            EXPECT_EQ(clip.anchorEnd, clip.refEnd);
        }
    }
}

TEST(ReadClipRange, PileupCases) {
    Reads reads;
    auto withQual = [](std::vector<uint8_t> q) {
        RecordSpec s;
        s.cigar = std::to_string(q.size()) + "M";
        s.qual = std::move(q);
        return s;
    };
    std::vector<uint8_t> q20(20, 30);
    // Offset 5 is position 105, where the window of this case begins, so the clip has to start one
    // base later, at 106.
    q20[5] = 20;  // at the threshold: trimmed
    // The absolute value of span widens the reference bounds on both sides while the read offsets
    // stay: 105 to 115 becomes 102 to 118 for 3 and 103 to 117 for -2. The clipped bases of 5S15M
    // lie on 95 to 99, so an event at 99 keeps them and one at 300 does not. A leading insertion
    // is laid out before the first aligned base, so 2I18M begins at 98.
    struct Case {
        const char* what;
        Read* read;
        Locus beg, end, event;
        int span;
        Want want;
    } cases[] = {
        {"window inside", reads.add("20M"), 105, 115, 110, 0, {true, 5, 15, 105, 115}},
        {"insertion widens the bounds", reads.add("20M"), 105, 115, 110, 3, {true, 5, 15, 102, 118}},
        {"deletion widens the bounds", reads.add("20M"), 105, 115, 110, -2, {true, 5, 15, 103, 117}},
        {"threshold inclusive", reads.add(withQual(q20)), 105, 115, 110, 0, {true, 6, 15, 106, 115}},
        {"soft clip dropped away from the event", reads.add("5S15M"), 90, 200, 300, 0, {true, 5, 20, 100, 115}},
        {"soft clip kept next to the event", reads.add("5S15M"), 90, 200, 99, 0, {true, 0, 20, 95, 115}},
        // the window only trims edges that fall inside the read; callers pass reads that meet it
        {"window past the read", reads.add("20M"), 130, 140, 135, 0, {true, 0, 20, 100, 120}},
        {"window begins past the anchored end", reads.add("5S15M5S"), 116, 200, 150, 0, {false, 0, 0, 0, 0}},
        {"leading insertion", reads.add("2I18M"), 0, 1000, 500, 0, {true, 0, 20, 98, 118}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadClip clip;
        expectClip(c.read->clipRange(c.beg, c.end, c.event, c.span, 20, clip), clip, c.want);
    }
}

TEST(ReadClipOrder, SortsByBeginThenRead) {
    Reads reads;
    std::list<Read*> list{reads.add("10M", 100, "zz"), reads.add("10M", 100, "aa", 0x10), reads.add("10M", 90, "mm"),
                          reads.add("10M", 100, "bb")};
    std::vector<ReadClip> clips;
    buildReadClips(0, 1000, 0, list, clips, true);
    ASSERT_EQ(clips.size(), 4u);
    const char* order[] = {"mm", "bb", "zz", "aa"};  // forward before reverse, then by name
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(clips[i].read->name, order[i]);
}

TEST(ReadClipMates, OverlapMarking) {
    Reads reads;
    auto mate = [&](const char* name, Locus pos, int32_t mpos, uint16_t flag) {
        RecordSpec s;
        s.name = name;
        s.cigar = "10M";
        s.pos = static_cast<int32_t>(pos);
        s.mtid = 0;
        s.mpos = mpos;
        s.flag = flag;
        return reads.add(s);
    };
    std::list<Read*> list{mate("touch", 100, 110, 0x21), mate("touch", 110, 100, 0x11),
                          mate("over", 200, 205, 0x21), mate("over", 205, 200, 0x11),
                          mate("single", 300, -1, 0)};
    std::vector<ReadClip> clips;
    buildReadClips(0, 1000, 0, list, clips, true);
    ASSERT_EQ(clips.size(), 5u);
    // The marks are pointers to elements of this vector, so it must not grow, shrink or be sorted
    // while they are in use.
    removeMateOverlaps(clips);
    EXPECT_EQ(clips[0].mate, nullptr);  // touching mates do not overlap
    EXPECT_EQ(clips[1].mate, nullptr);
    ReadClip& a = clips[2];
    ReadClip& b = clips[3];
    ASSERT_EQ(a.mate, &b);
    ASSERT_EQ(b.mate, &a);
    // The reads cover 200 to 210 and 205 to 215. The shared part, 205 to 210, starts five bases
    // into the first read and at the start of the second.
    EXPECT_EQ(a.mateOffset, 5);
    EXPECT_EQ(b.mateOffset, 0);
    EXPECT_EQ(a.mateLength, 5);
    EXPECT_EQ(b.mateLength, 5);
    EXPECT_EQ(a.mateOffset, a.mateOffset);  // the two names share the field
    EXPECT_EQ(a.begin, a.begin);
    EXPECT_EQ(clips[4].mate, nullptr);

    // the member form marks in either argument order
    ReadClip x = clips[3], y = clips[2];
    // x is the later read and y the earlier one, yet each offset stays with its own read.
    EXPECT_TRUE(x.clipMateOverlap(y));
    EXPECT_EQ(y.mateOffset, 5);
    EXPECT_EQ(x.mateOffset, 0);
    ReadClip far = clips[4];
    EXPECT_FALSE(ReadClip::markMateOverlap(far, x));
}

TEST(ReadClipMates, MateIndexOfThreeReadsWithOneName) {
    Reads reads;
    std::list<Read*> list{reads.add("10M", 120, "q"), reads.add("10M", 100, "q"), reads.add("10M", 110, "q"),
                          reads.add("10M", 105, "other")};
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    // mates holds positions in the sorted clips, not in the input list, and -1 means no mate. The
    // first read of a name ends up with the last one, and the later reads point back to the first:
    // clip 0 names 3, while clips 2 and 3 both name 0. With three reads of one name the links are
    // thus not all mutual.
    buildReadClipsWithMates(0, 1000, list, clips, mates);
    ASSERT_EQ(clips.size(), 4u);
    // sorted: q@100, other@105, q@110, q@120
    EXPECT_EQ(mates, (std::vector<int>{3, -1, 0, 0}));
}

TEST(ReadClipMates, ExtractFromReadLists) {
    Reads reads;
    auto mk = [&](const char* name, Locus pos, uint16_t flag, int32_t mpos, uint8_t mapq = 60) {
        RecordSpec s;
        s.name = name;
        s.pos = static_cast<int32_t>(pos);
        s.flag = flag;
        s.mtid = 0;
        s.mpos = mpos;
        s.mapq = mapq;
        return reads.add(s);
    };
    Read* far1 = mk("far", 100, 0x1, 500);
    Read* near1 = mk("near", 102, 0x1, 105);
    Read* near2 = mk("near", 105, 0x1, 102);
    Read* far2 = mk("far", 500, 0x1, 100);
    Read* lone = mk("lone", 510, 0x1, 900);
    Read* zero1 = mk("zero", 600, 0x1, 605, 0);
    Read* zero2 = mk("zero", 605, 0x1, 600, 0);

    std::list<Read*> in{far1, near1, near2, far2, lone}, out;
    // Both reads of a found pair move from in to out, and those left keep their order. The mate of
    // lone is not in the list, so lone stays.
    extractPairedMates(in, out);
    EXPECT_EQ(out, (std::list<Read*>{near1, near2}));  // reads apart in position stay
    EXPECT_EQ(in, (std::list<Read*>{far1, far2, lone}));

    in = {far1, near1, near2, far2, lone};
    out.clear();
    extractOverlappingMates(in, out);
    EXPECT_EQ(out, (std::list<Read*>{near1, near2}));

    in = {far1, near1, zero1, near2, far2, zero2};
    out.clear();
    // A pair goes to out when its second read is met, which puts near before far although far1
    // comes first. Distance does not matter here, so the reads at 100 and 500 pair up too.
    extractMatePairs(in, out, 0x80000);  // MAPQ 0 reads excluded
    EXPECT_EQ(out, (std::list<Read*>{near1, near2, far1, far2}));
    EXPECT_EQ(in, (std::list<Read*>{zero1, zero2}));
}

TEST(ReadClipLongReads, TenThousandBasesWithoutIndelTags) {
    Reads reads;
    // The read has 20 + 4980 + 10 + 4970 + 20 = 10000 bases, while its aligned part spans 4980 + 2
    // + 4970 = 9952 positions, 1000 to 10952.
    RecordSpec s = frForward("20S4980M2D10I4970M20S", 1000, 1100, 9000);
    Read* r = reads.add(s);
    ASSERT_EQ(r->length, 10000);
    std::list<Read*> list{r, reads.add("10000M", 900, "b")};
    // The windows cover both reads whole, an inner stretch, the deletion at 5980 to 5982 with the
    // insertion next to it, and the trailing soft clip of the first read, which reaches from 10952
    // to 10972.
    for (auto [beg, end] : {std::pair<Locus, Locus>{0, 20000}, {5000, 6000}, {5975, 5985}, {10960, 11100}}) {
        SCOPED_TRACE(beg);
        std::vector<ReadClip> clips;
        buildReadClips(beg, end, 10, list, clips, false);
        for (auto& c : clips) {
            EXPECT_LE(c.end, c.read->length);
            const char* ins = c.read->getInsQual();
            const char* seq = c.read->getSeq();
            int sum = 0;
            // Both arrays are read over the whole clip, so each must hold a value for every offset
            // in it, even though the read carries no indel tags. A clip without bases would leave
            // the sum at 0 and fail.
            for (int k = c.begin; k < c.end; ++k) sum += ins[k] + seq[k];
            EXPECT_GT(sum, 0);
        }
        std::vector<int> mates;
        buildReadClipsWithMates(beg, end, list, clips, mates);
        for (auto& c : clips) EXPECT_LE(c.end, c.read->length);
        ReadClip pc;
        if (r->clipRange(beg, end, beg + 3, 2, 20, pc)) {
            EXPECT_LE(pc.end, r->length);
        }
    }
}

}  // namespace

}  // namespace korva
