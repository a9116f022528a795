// Tests of the structural-variant detection module: sequence matching, deduplication, SV line rules, depth windows, pairing passes and the whole run on small evidence files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../../readdata/scratch_util.h"
#include "algo/onco/svdetect.h"

namespace {

// The generator is used without a distribution, whose output may differ between standard
// libraries. The same seed therefore gives the same bases everywhere, and the expected results can
// be written down as constants.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// Builds a record that covers one base and leaves the group and the active flag at their defaults,
// so it starts ungrouped. The default MAPQ sum of 300 over 5 supporting reads is 60 a read; tests
// of poor mapping pass 10 instead.
SvEvidence record(int32_t pos, char side, const std::string& anchor, const std::string& clip, int32_t support = 5,
                  int32_t mapqSum = 300) {
    SvEvidence e;
    e.position = pos;
    e.end = pos + 1;
    e.side = side;
    e.anchor = anchor;
    e.clip = clip;
    e.support = support;
    e.mapqSum = mapqSum;
    return e;
}

// SV lines written to a temporary stream.
struct Captured {
    // The stream belongs to this object and is closed by its destructor, so a Captured must not be
    // copied and must outlive each use of the context whose out points here.
    SvOutput out;
    Captured() { out.file = tmpfile(); }
    ~Captured() { fclose(out.file); }
    std::string text() {
        // A stream open for update needs a flush or a repositioning between writing and reading.
        // Rewinding also lets text() be called again, since each call reads from the start.
        fflush(out.file);
        rewind(out.file);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out.file)) > 0) s.append(buf, n);
        return s;
    }
    // "POS END SVLEN TYPE" of each line.
    std::vector<std::string> calls() {
        // Each line must end in a line feed, as p moves on to the character after it.
        std::vector<std::string> v;
        std::string t = text();
        size_t p = 0;
        while (p < t.size()) {
            size_t e = t.find('\n', p);
            std::string line = t.substr(p, e - p);
            p = e + 1;
            std::vector<std::string> f;
            size_t q = 0;
            // Splits at tabs and keeps empty fields. The last field has no tab after it, so it is
            // added before the loop ends.
            for (;;) {
                size_t r = line.find('\t', q);
                f.push_back(line.substr(q, r == std::string::npos ? r : r - q));
                if (r == std::string::npos) break;
                q = r + 1;
            }
            // Searching for the key with the semicolon before it keeps END from matching inside
            // CIEND. For the same reason the first key of the INFO column cannot be looked up. For
            // the last key the search for the next semicolon gives npos, and substr cuts the huge
            // length at the end of the string.
            auto info = [&](const std::string& key) {
                size_t k = f[7].find(";" + key + "=") + 1;
                return f[7].substr(k + key.size() + 1, f[7].find(';', k) - k - key.size() - 1);
            };
            v.push_back(f[1] + " " + info("END") + " " + info("SVLEN") + " " + info("SVTYPE"));
        }
        return v;
    }
};

TEST(SvSequence, ReverseComplementAndComplement) {
    EXPECT_EQ(reverseComplement("ACGTN"), "NACGT");
    testing::internal::CaptureStderr();
    // An unknown base stays as it is in a reversed sequence, while complementBase alone turns it
    // into N. Both print the same message, once for the single X.
    EXPECT_EQ(reverseComplement("ACXT"), "AXGT");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base X\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(complementBase('X'), 'N');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base X\n");
    // The clip of an "L" record lies before its anchor, so the joined sequence is AC + GGTT with
    // the break at 2. On the other strand the break is counted from the other end: 6 - 2 = 4.
    auto both = joinedSequenceBothStrands(record(10, 'L', "GGTT", "AC"));
    EXPECT_EQ(both.first.seq, "ACGGTT");
    EXPECT_EQ(both.first.offset, 2);
    EXPECT_EQ(both.second.seq, "AACCGT");
    EXPECT_EQ(both.second.offset, 4);
}

TEST(SvSequence, OverlapShiftSearchAndJoin) {
    // The shift is the position in the first sequence where the second begins. At 2, GT is
    // compared with the first two bases of GTAA. At -2 the first two bases of TTAC hang out in
    // front, and AC meets the start of ACGT.
    EXPECT_FALSE(overlapDiffers("ACGT", "GTAA", 2));
    EXPECT_TRUE(overlapDiffers("ACGT", "GAAA", 2));
    EXPECT_FALSE(overlapDiffers("ACGT", "TT", 4));   // empty overlap
    EXPECT_FALSE(overlapDiffers("ACGT", "TTAC", -2));
    // break offsets both 0: nothing admissible
    EXPECT_FALSE(matchesJunction({"ACGTACGT", 0}, {"ACGTACGT", 0}));
    // Break offsets of 4 and 4 put the two sequences on top of each other, with four bases on
    // either side of the break to compare.
    EXPECT_TRUE(matchesJunction({"ACGTACGT", 4}, {"ACGTACGT", 4}));
    // A single base cannot lie on both sides of position 3, and an empty sequence has nothing to
    // place, so both give -1 although "A" occurs in the text.
    EXPECT_EQ(findJoin("ACGTACGT", "A", 3), -1);
    EXPECT_EQ(findJoin("ACGTACGT", "", 3), -1);
    // y = "GTA" fits x = ACGTACGT at shift 2: one base of y lies before position 3 of x
    EXPECT_EQ(findJoin("ACGTACGT", "GTA", 3), 1);
}

TEST(SvSequence, SplitLineKeepsEmptyFields) {
    char text[] = "a\t\tb\t";
    auto f = splitLine(text, '\t');
    // Three tabs make four fields: neither the two tabs in a row nor the one at the end may lose
    // its empty field.
    ASSERT_EQ(f.size(), 4u);
    EXPECT_STREQ(f[0], "a");
    EXPECT_STREQ(f[1], "");
    EXPECT_STREQ(f[2], "b");
    EXPECT_STREQ(f[3], "");
}

TEST(SvDedup, SameJunctionMergedWithTheLongerClip) {
    // Both records break after base 200 of G. The first has the longer anchor (100 against 70
    // bases), the second the longer clip (40 against 20). After merging, each carries the longer
    // of both, so the result is a record that neither was before.
    const std::string G = randomBases(400, 5);
    EvidenceTable table;
    auto& v = table["chr1"];
    v.push_back(record(201, 'R', G.substr(100, 100), G.substr(200, 20)));
    v.push_back(record(201, 'R', G.substr(130, 70), G.substr(200, 40)));
    GroupTable groups;
    deduplicate(table, groups);
    ASSERT_EQ(groups.size(), 1u);
    for (const SvEvidence& e : v) {
        EXPECT_EQ(e.group, 0);
        EXPECT_EQ(e.anchor, G.substr(100, 100));
        EXPECT_EQ(e.clip, G.substr(200, 40));
    }
}

TEST(SvDedup, OppositeStrandsMergedAndGroupsNeverJoined) {
    const std::string G = randomBases(400, 6);
    EvidenceTable table;
    auto& v = table["chr1"];
    // the same junction seen from the other strand: reverse complement of an "R" record is an "L" record
    v.push_back(record(201, 'R', G.substr(120, 80), G.substr(200, 30)));
    // The positions 201 and 501 have nothing in common, so the merge must come from the sequences
    // alone. This record reads G[140, 225) from the other strand, which lies within the G[120,
    // 230) of the first one.
    v.push_back(record(501, 'L', reverseComplement(G.substr(140, 60)), reverseComplement(G.substr(200, 25))));
    GroupTable groups;
    EXPECT_TRUE(mergeEvidence(v[0], v[1], groups, "chr1", 0, "chr1", 1));
    // The merged sequence is written back in each record's own strand: the longer anchor and clip
    // of the first record arrive here reverse complemented, and the side stays "L".
    EXPECT_EQ(v[1].anchor, reverseComplement(G.substr(120, 80)));
    EXPECT_EQ(v[1].clip, reverseComplement(G.substr(200, 30)));
    // an ungrouped record joins the group; two grouped records are never merged
    v.push_back(record(201, 'R', G.substr(150, 50), G.substr(200, 10)));
    // The contig and index arguments become the entry in the group's member list, so they must
    // name the place of the record in the table.
    EXPECT_TRUE(mergeEvidence(v[2], v[0], groups, "chr1", 2, "chr1", 0));
    EXPECT_EQ(v[2].group, 0);
    EXPECT_EQ(groups[0].members.size(), 3u);
    // The sequences equal those of the record that has just joined, so only the group number can
    // make the merge fail.
    SvEvidence other = record(201, 'R', G.substr(150, 50), G.substr(200, 10));
    other.group = 1;
    // Adds group 1, so that the number set on the record refers to an existing entry.
    groups.emplace_back();
    EXPECT_FALSE(mergeEvidence(other, v[0], groups, "chr1", 9, "chr1", 0));
}

TEST(SvDedup, GroupSupportCountsAGroupOnce) {
    EvidenceTable table;
    auto& v = table["chr1"];
    v.push_back(record(1, 'L', "A", "C", 3));
    v.push_back(record(2, 'L', "A", "C", 4));
    table["chr2"].push_back(record(3, 'L', "A", "C", 5));
    GroupTable groups(1);
    groups[0].members = {{"chr1", 0}, {"chr1", 1}, {"chr2", 0}};
    // The group is built by hand here, so both directions have to be set: the member list of the
    // group and the group number in each record.
    for (auto* e : {&v[0], &v[1], &table["chr2"][0]}) e->group = 0;
    SvEvidence loose = record(9, 'R', "A", "C", 7);
    // Both arguments belong to group 0, whose support 3 + 4 + 5 = 12 counts once and includes the
    // chr2 record that was not passed. The ungrouped record then adds its own 7, and a null
    // argument adds nothing.
    EXPECT_EQ(groupSupport(groups, table, &v[0], &v[1]), 12);
    EXPECT_EQ(groupSupport(groups, table, &v[0], nullptr, &loose), 19);
    // Switching off one member switches off its whole group, even the record on another contig.
    deactivate(v[1], groups);
    EXPECT_FALSE(isActive(table["chr2"][0], groups));
}

TEST(SvRecords, LineFormatAndSizeRules) {
    Captured c;
    // The positions come in descending order and are swapped. The end is written one past the
    // larger position, 1149 + 1 = 1150, and the length is 1150 - 1000 = 150.
    writeSvRecord(c.out, "INV", "chr1", 1149, 1000, 'A');
    EXPECT_EQ(c.text(),
              "chr1\t1000\t.\tA\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=150;SOMATIC;"
              "CIEND=-100,100;END=1150\tGT\t./.\n");
    EXPECT_EQ(c.out.count, 1u);

    // A call shorter than 150 is not written: 1000/1149 gives exactly 150, 1000/1148 gives 149.
    // The direct inversion writer does not swap its positions, so 2000/1851 gives nothing there
    // but a line when it comes as a candidate. For a duplication the shift moves the start: 1000 +
    // 1 + 2 = 1003 for a shift of -2, 1001 for 0.
    struct Case {
        const char* what;
        std::function<void(SvOutput&)> write;
        const char* call;  // "" when nothing is written
    } cases[] = {
        {"direct inversion 1000/1149", [](SvOutput& o) { writeDirectInversion(o, "c", 1000, 1149, 'A'); }, "1000 1150 150 INV"},
        {"direct inversion 1000/1148", [](SvOutput& o) { writeDirectInversion(o, "c", 1000, 1148, 'A'); }, ""},
        {"direct inversion 2000/1851", [](SvOutput& o) { writeDirectInversion(o, "c", 2000, 1851, 'A'); }, ""},
        {"inversion candidate 2000/1851",
         [](SvOutput& o) {
             SvCandidate k;
             k.contig = "c";
             k.pos1 = 2000;
             k.pos2 = 1851;
             writeInversionCandidates({k}, o);
         },
         "1851 2001 150 INV"},
        {"deletion 1000/1300/0", [](SvOutput& o) { writeDelDupRecord(o, "c", 1000, 1300, 0, 'A'); }, "1000 1301 301 DEL"},
        {"duplication 1300/1000/-2", [](SvOutput& o) { writeDelDupRecord(o, "c", 1300, 1000, -2, 'A'); },
         "1003 1300 297 DUP"},
        {"duplication 1300/1000/0", [](SvOutput& o) { writeDelDupRecord(o, "c", 1300, 1000, 0, 'A'); },
         "1001 1300 299 DUP"},
        {"deletion 1000/1148/0", [](SvOutput& o) { writeDelDupRecord(o, "c", 1000, 1148, 0, 'A'); }, ""},
        {"deletion candidate, orientation 1",
         [](SvOutput& o) {
             // With orientation 1 this gives the line that writeDelDupRecord gives for 1300, 1000
             // and shift 0.
             SvCandidate k;
             k.contig = "c";
             k.pos1 = 1300;  // the left-clipped breakpoint, read back as b
             k.pos2 = 1000;
             k.orientation = 1;
             writeDelDupCandidates({k}, o);
         },
         "1001 1300 299 DUP"},
        {"deletion candidate, orientation -1",
         [](SvOutput& o) {
             // The same two positions with orientation -1 change places and give the line for
             // 1000, 1300 and shift 0: a deletion instead of a duplication.
             SvCandidate k;
             k.contig = "c";
             k.pos1 = 1300;
             k.pos2 = 1000;
             k.orientation = -1;
             writeDelDupCandidates({k}, o);
         },
         "1000 1301 301 DEL"},
    };
    for (const Case& k : cases) {
        // A fresh stream for each case, so that calls() sees just the line of this case.
        Captured o;
        k.write(o.out);
        auto calls = o.calls();
        if (*k.call) {
            ASSERT_EQ(calls.size(), 1u) << k.what;
            EXPECT_EQ(calls[0], k.call) << k.what;
        } else {
            EXPECT_TRUE(calls.empty()) << k.what;
        }
    }
}

class DepthTest : public scratch::ScratchTest {
protected:
    // counts[i] is the depth of 1-based position i + 1
    void writeDepths(const std::string& name, const std::string& contig, const std::vector<uint32_t>& counts) {
        // Each depth takes four bytes, lowest byte first, so position p starts at byte 4 * (p -
        // 1). A depth of 256 is written as 0, 1, 0, 0.
        std::string bytes;
        for (uint32_t c : counts)
            for (int k = 0; k < 4; ++k) bytes += char((c >> (8 * k)) & 0xff);
        writeFile(path(name + "_" + contig + ".bpu"), bytes);
    }
};

TEST_F(DepthTest, WindowsAndRatios) {
    // The depth equals the position, so a window shifted by one base changes the mean, and a tumor
    // at twice the normal depth keeps the ratio at 2 wherever the window lies.
    std::vector<uint32_t> normal(1000), tumor(1000);
    for (uint32_t i = 0; i < 1000; ++i) {
        normal[i] = i + 1;  // position p holds p
        tumor[i] = 2 * (i + 1);
    }
    writeDepths("n", "chr1", normal);
    writeDepths("t", "chr1", tumor);
    // The table takes path prefixes and adds the contig and the ".bpu" ending itself. The normal
    // sample comes first, as the ratio is the second depth over the first.
    DepthTable d({path("n"), path("t")});
    // [930, 1030): positions 930 to 999, divided by the full width
    uint32_t sum = 0;
    // Stops at 999 because the file's last position, 1000, is not counted. The 70 depths sum to
    // 67515, and dividing by the full width of 100 gives 675.15.
    for (uint32_t p = 930; p <= 999; ++p) sum += p;
    auto around = d.depthsAround("chr1", 980);
    ASSERT_EQ(around.size(), 2u);
    EXPECT_FLOAT_EQ(around[0], float(sum) / 100.0f);
    EXPECT_FLOAT_EQ(depthRatio(around), 2.0f);
    // a window from 0 reads from position 1: [0, 60) -> positions 1 to 59, divided by 60
    auto low = d.depthsAround("chr1", 10);
    // The window around 10 would start at -40 and is cut to 0. The width shrinks with it: 1770 /
    // 60 = 29.5, not 1770 / 100.
    EXPECT_FLOAT_EQ(low[0], float(59 * 60 / 2) / 60.0f);
    EXPECT_FLOAT_EQ(d.meanDepths("chr1", 1000, 1100)[0], 0.0f);  // at the file's last position
    // Bounds in the wrong order are swapped: this is the window [10, 20) with the mean 14.5.
    EXPECT_FLOAT_EQ(d.meanDepths("chr1", 20, 10)[0], float(10 + 11 + 12 + 13 + 14 + 15 + 16 + 17 + 18 + 19) / 10);
    // missing files and contigs with '/' read 0
    EXPECT_FLOAT_EQ(d.depthsAround("chr9", 500)[0], 0.0f);
    // The slash alone makes this read 0, without an error.
    EXPECT_FLOAT_EQ(d.depthsAround("../chr1", 500)[0], 0.0f);
    DepthTable three({path("n"), path("t"), path("n")});
    // A ratio needs exactly two samples; three depths or none give -1, which no real ratio can be.
    EXPECT_EQ(depthRatio(three.depthsAround("chr1", 500)), -1.0f);
    DepthTable none({});
    EXPECT_TRUE(none.depthsAround("chr1", 500).empty());
    EXPECT_EQ(depthRatio({}), -1.0f);
}

TEST(SvPairs, Adjacency) {
    GroupTable groups;
    // An adjacent pair is an "L" record followed by an "R" record 0 to 100 bases further on. A gap
    // of 101, a partner that lies before the first record, or two records of one side do not
    // qualify.
    struct Case {
        int32_t p1;
        char s1;
        int32_t p2;
        char s2;
        bool pair;
    } cases[] = {
        {1000, 'L', 1000, 'R', true},  {1000, 'L', 1100, 'R', true}, {1000, 'L', 1101, 'R', false},
        {1000, 'L', 995, 'R', false},  {1000, 'R', 1005, 'R', false},
    };
    for (const Case& c : cases) {
        std::vector<SvEvidence> v{record(c.p1, c.s1, "A", "C"), record(c.p2, c.s2, "A", "C")};
        EXPECT_EQ(isAdjacentPair(v, 0, groups), c.pair) << c.p1 << c.s1 << " " << c.p2 << c.s2;
        // The last record has no successor to pair with, so the check must stop at the end of the
        // vector.
        EXPECT_FALSE(isAdjacentPair(v, 1, groups));
        v[1].active = false;
        EXPECT_FALSE(isAdjacentPair(v, 0, groups));
    }
}

// Evidence of an inversion of G[s, e) (0-based): the pairs at s and at e, tight, in file order.
std::vector<SvEvidence> inversionEvidence(const std::string& G, int s, int e, int32_t mapqSum = 300) {
    // An inversion makes two new joins, and each is seen from both strands. Records 1 and 3
    // describe the join of G before s with the reversed end of the segment, records 0 and 2 that
    // of its reversed start with G from e on. For s = 1000 and e = 1400 the positions are 1001 and
    // 1401. s must be at least 100, and G must reach 100 bases past e.
    return {
        record(s + 1, 'L', G.substr(size_t(s), 100), reverseComplement(G.substr(size_t(e), 30)), 5, mapqSum),
        record(s + 1, 'R', G.substr(size_t(s - 100), 100), reverseComplement(G.substr(size_t(e - 30), 30)), 5, mapqSum),
        record(e + 1, 'L', G.substr(size_t(e), 100), reverseComplement(G.substr(size_t(s), 30)), 5, mapqSum),
        record(e + 1, 'R', G.substr(size_t(e - 100), 100), reverseComplement(G.substr(size_t(s - 30), 30)), 5, mapqSum),
    };
}

TEST(SvPairs, InversionOfTwoTightPairs) {
    const std::string G = randomBases(3000, 7);
    // For 1000 to 1400 the positions 1001 and 1401 give the end 1402 and the length 401. For 1000
    // to 1100 the length is 101, too short for a line.
    struct Case {
        int s, e;
        int32_t mapq;
        const char* call;
        size_t is, id;
    } cases[] = {
        {1000, 1400, 300, "1001 1402 401 INV", 0, 0},
        {1000, 1100, 300, "", 0, 0},  // below 150: nothing written, records still used
        {1000, 1400, 10, "", 0, 1},   // both breakpoints map poorly: a two-sequence candidate
    };
    for (const Case& k : cases) {
        Captured o;
        SvContext ctx;
        ctx.out = &o.out;
        ctx.table["chr1"] = inversionEvidence(G, k.s, k.e, k.mapq);
        inversionPasses(ctx, "chr1");
        auto calls = o.calls();
        EXPECT_EQ(calls.size(), *k.call ? 1u : 0u) << k.s << "-" << k.e;
        if (*k.call && !calls.empty()) {
            EXPECT_EQ(calls[0], k.call);
        }
        EXPECT_EQ(ctx.candidates.IS.size(), k.is);
        EXPECT_EQ(ctx.candidates.ID.size(), k.id);
        // The four records hold two distinct joins, and both are noted in all three cases. The
        // records are used up as well, whether a line, a candidate or nothing came out.
        EXPECT_EQ(ctx.junctions.size(), 2u);
        for (const SvEvidence& e : ctx.table["chr1"]) EXPECT_FALSE(isActive(e, ctx.groups));
    }
    // one base off in the first clip fails the first check of two tight pairs, whatever the others say
    SvContext ctx;
    // The assignment returns the vector inside the table, so v refers to the stored records and
    // not to a copy.
    auto& v = ctx.table["chr1"] = inversionEvidence(G, 1000, 1400);
    // Picks a base that is sure to differ from the one there, whatever the random sequence holds.
    v[0].clip[0] = v[0].clip[0] == 'A' ? 'C' : 'A';
    // 0 and 2 are the indices of the first record of each pair; its partner is the record after
    // it. A refused pair must leave no trace: no junction is noted and the record stays active for
    // later passes.
    EXPECT_FALSE(detectInversion(ctx, "chr1", v, 0, 2, false, false));
    EXPECT_TRUE(ctx.junctions.empty());
    EXPECT_TRUE(isActive(v[0], ctx.groups));
}

TEST(SvPairs, PairsWithWideGapsGiveNoInversion) {
    const std::string G = randomBases(3000, 8);
    SvContext ctx;
    Captured o;
    ctx.out = &o.out;
    auto v = inversionEvidence(G, 1000, 1400);
    // Gaps of 20 and 30 are still within the 100 that isAdjacentPair allows, and the sequences are
    // unchanged, so the refusal comes from the gaps alone.
    v[1].position += 20;
    v[3].position += 30;
    ctx.table["chr1"] = v;
    EXPECT_FALSE(detectInversion(ctx, "chr1", ctx.table["chr1"], 0, 2, false, false));
    // short anchors with a gap beyond them: empty suffixes, no out-of-range read
    auto w = inversionEvidence(G, 1000, 1400);
    // Four bases of anchor against a gap of 8 leave nothing to compare. The result of the call is
    // not checked, as this case asks only that it gets through.
    for (auto& e : w) e.anchor.resize(4);
    w[1].position += 8;
    w[3].position += 8;
    ctx.table["chr2"] = w;
    detectInversion(ctx, "chr2", ctx.table["chr2"], 0, 2, false, false);
}

TEST(SvPairs, DeletionAndDuplicationTest) {
    // the worked example: P = AAAACCCCGGGG, W = CCCCGGGGTTTT match at shift 0
    struct Case {
        std::string yClip;
        int32_t xPos, yPos;
        int32_t mapq;
        const char* call;
        size_t ds, dd;
        bool found;
    } cases[] = {
        {"CCCC", 1000, 1300, 300, "1000 1301 301 DEL", 0, 0, true},
        {"CCCA", 1000, 1300, 300, "", 0, 0, false},
        {"CCCC", 1300, 1000, 300, "1001 1300 299 DUP", 0, 0, true},
        {"CCCC", 1000, 1100, 300, "", 0, 0, true},  // below 150: written nowhere, still used
        {"CCCC", 1000, 1300, 10, "", 0, 1, true},   // both map poorly
    };
    for (const Case& k : cases) {
        Captured o;
        SvContext ctx;
        ctx.out = &o.out;
        auto& v = ctx.table["chr1"];
        // The "R" record reads AAAACCCC|GGGG, the "L" record CCCC|GGGGTTTT. With the breaks laid
        // on each other, CCCCGGGG must agree on both sides, and a clip of CCCA breaks that at one
        // base. The order of the two positions then decides between a deletion and a duplication.
        v.push_back(record(k.xPos, 'R', "AAAACCCC", "GGGG", 5, k.mapq));
        v.push_back(record(k.yPos, 'L', "GGGGTTTT", k.yClip, 5, k.mapq));
        // The return value tells whether the sequences fit, not whether a line was written: the
        // short event and the poorly mapped one are found as well.
        EXPECT_EQ(detectDelDup(ctx, "chr1", v[0], v[1]), k.found) << k.yClip;
        auto calls = o.calls();
        EXPECT_EQ(calls.size(), *k.call ? 1u : 0u);
        if (*k.call && !calls.empty()) {
            EXPECT_EQ(calls[0], k.call);
        }
        EXPECT_EQ(ctx.candidates.DD.size(), k.dd);
        EXPECT_EQ(ctx.junctions.size(), k.found ? 1u : 0u);
        if (k.found) {
            // The junction is the anchor of the "R" record followed by that of the "L" record,
            // with the break after the first 8 bases. The clips add nothing, as they lie within
            // the anchors.
            EXPECT_EQ(ctx.junctions[0].seq, "AAAACCCCGGGGTTTT");
            EXPECT_EQ(ctx.junctions[0].offset, 8);
        }
    }
    // an "L" record as first partner, or two "R" records, never form a call
    SvContext ctx;
    auto& v = ctx.table["chr1"];
    v.push_back(record(1000, 'L', "GGGGTTTT", "CCCC"));
    v.push_back(record(1300, 'R', "AAAACCCC", "GGGG"));
    v.push_back(record(1400, 'R', "AAAACCCC", "GGGG"));
    // The sequences fit each other as in the first case above, so it is the order of the sides
    // that is refused: the "R" record has to come first.
    EXPECT_FALSE(detectDelDup(ctx, "chr1", v[0], v[1]));
    EXPECT_FALSE(detectDelDup(ctx, "chr1", v[1], v[2]));
}

class SvRunTest : public scratch::ScratchTest {
protected:
    void SetUp() override {
        // The base class prepares the scratch directory and has to run before the files below are
        // written to it.
        scratch::ScratchTest::SetUp();
        G = randomBases(3000, 9);
        std::string fa = ">chr1\n", fai;
        for (size_t i = 0; i < G.size(); i += 60) fa += G.substr(i, 60) + "\n";
        writeFile(path("ref.fa"), fa + ">chr10\n" + G.substr(0, 60) + "\n>chr2\n" + G.substr(0, 60) + "\n");
        // fa still ends after chr1, since the line above joined a copy. That is 6 bytes of header
        // and 50 lines of 61 bytes, 3056 in all; the 7 bytes of ">chr10\n" put the bases of chr10
        // at 3063. For chr2 another 61 bytes of bases and 6 of header give 3130. A wrong offset
        // would make the reference base in the output wrong.
        size_t off2 = fa.size() + 7;
        writeFile(path("ref.fa.fai"), "chr1\t3000\t6\t60\t61\nchr10\t60\t" + std::to_string(off2) + "\t60\t61\nchr2\t60\t" +
                                          std::to_string(off2 + 61 + 6) + "\t60\t61\n");
    }
    static std::string line(const std::string& contig, const SvEvidence& e) {
        // The buffer holds just the three numbers and the side, at most 38 characters. The
        // sequences can be longer than it and are joined as strings.
        char buf[64];
        snprintf(buf, sizeof buf, "%d\t%d\t%d\t%c\t", e.position, e.end, e.support, e.side);
        return contig + "\t" + buf + e.anchor + "\t" + e.clip + "\t" + std::to_string(e.mapqSum) + "\n";
    }
    // Evidence and output go to the same two files on each call, so a second run in a test
    // replaces the results of the first.
    int run(const std::string& evidence, std::string& out, std::string& err) {
        writeFile(path("ev.txt"), evidence);
        testing::internal::CaptureStderr();
        int rc = detectStructuralVariants(path("ev.txt").c_str(), path("sv.txt").c_str(), path("ref.fa").c_str(), {},
                                          false);
        err = testing::internal::GetCapturedStderr();
        out = readFile(path("sv.txt"));
        return rc;
    }
    std::string G;
};

TEST_F(SvRunTest, InversionAndDeletionFromAFile) {
    std::string ev;
    for (const SvEvidence& e : inversionEvidence(G, 1000, 1400)) ev += line("chr1", e);
    // a deletion of G[2000, 2400)
    ev += line("chr1", record(2001, 'R', G.substr(1900, 100), G.substr(2400, 30)));
    ev += line("chr1", record(2401, 'L', G.substr(2400, 100), G.substr(1970, 30)));
    std::string out, err;
    ASSERT_EQ(run(ev, out, err), 0) << err;
    std::string expect =
        "chr1\t1001\t.\t" + std::string(1, G[1000]) +
        "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=401;SOMATIC;CIEND=-100,100;END=1402\tGT\t./.\n"
        "chr1\t2001\t.\t" + std::string(1, G[2000]) +
        "\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=401;SOMATIC;CIEND=-100,100;END=2402\tGT\t./.\n";
    EXPECT_EQ(out, expect);
    // a second run gives the same bytes
    std::string again;
    // The output file still holds the first result, so this would also fail if the run appended
    // instead of starting the file anew.
    ASSERT_EQ(run(ev, again, err), 0);
    EXPECT_EQ(again, out);
}

TEST_F(SvRunTest, ContigsInByteOrder) {
    std::string ev;
    size_t ci = 0;
    for (const char* c : {"chr2", "chr10"}) {
        // Each contig gets bases of its own: index 0 and 1500 for chr2, 100 and 1600 for chr10.
        // With equal bases the records of both contigs would describe the same junction and could
        // be merged into one group.
        const std::string a = G.substr(100 * ci, 10), b = G.substr(1500 + 100 * ci, 30);
        ev += line(c, record(11, 'R', a, b));
        ev += line(c, record(1501, 'L', b, a));
        ++ci;
    }
    std::string out, err;
    ASSERT_EQ(run(ev, out, err), 0) << err;
    ASSERT_NE(out.find("chr10\t"), std::string::npos) << out;
    // chr2 comes first in the evidence, but the output follows byte order, in which "1" sorts
    // before "2".
    EXPECT_LT(out.find("chr10\t"), out.find("chr2\t"));
}

TEST_F(SvRunTest, LoadingErrorsAndLineEnds) {
    std::string out, err;
    EXPECT_EQ(run("", out, err), 0);
    EXPECT_EQ(out, "");
    const std::string good = "chr1\t100\t101\t3\tR\tACGT\tTTTT\t150\n";
    // A line with too few fields stops the run and is named by its number, while a ninth field, as
    // in the next case, is ignored.
    EXPECT_NE(run(good + good + "chr1\t100\t101\t3\tR\tACGT\tTTTT\n", out, err), 0);
    EXPECT_EQ(err, path("ev.txt") + ": line 3 has 7 fields, 8 expected\n");
    EXPECT_EQ(run(good + "chr1\t100\t101\t3\tR\tACGT\tTTTT\t150\textra\n", out, err), 0) << err;

    // the last line without a line end keeps its MAPQ sum; "\r\n" ends count as line ends
    struct Case {
        std::string text;
        int32_t mapq;
    } cases[] = {{"chr1\t100\t101\t3\tR\tACGT\tTTTT\t150", 150}, {"chr1\t100\t101\t3\tR\tACGT\tTTTT\t152\r\n", 152}};
    for (const Case& c : cases) {
        writeFile(path("one.txt"), c.text);
        EvidenceTable t;
        ASSERT_EQ(loadEvidence(path("one.txt").c_str(), t), 0);
        ASSERT_EQ(t["chr1"].size(), 1u);
        EXPECT_EQ(t["chr1"][0].mapqSum, c.mapq);
        EXPECT_EQ(t["chr1"][0].clip, "TTTT");
    }

    // a line too long for an evidence file is refused before it is read whole
    writeFile(path("long.txt"), good + std::string(size_t(1) << 25, 'A') + "\n");
    EvidenceTable t;
    testing::internal::CaptureStderr();
    EXPECT_NE(loadEvidence(path("long.txt").c_str(), t), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), path("long.txt") + ": line 2 is longer than 16777216 bytes\n");

    testing::internal::CaptureStderr();
    EXPECT_NE(detectStructuralVariants(path("missing.txt").c_str(), path("sv.txt").c_str(), path("ref.fa").c_str(), {},
                                       false),
              0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open " + path("missing.txt") + ": No such file or directory\n");
    // Empty evidence is valid, as the first check of this test shows, so the one thing left to
    // fail here is opening the output in a directory that does not exist.
    writeFile(path("ev.txt"), "");
    testing::internal::CaptureStderr();
    EXPECT_NE(detectStructuralVariants(path("ev.txt").c_str(), path("nodir/sv.txt").c_str(), path("ref.fa").c_str(),
                                       {}, false),
              0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open " + path("nodir/sv.txt") + ": No such file or directory\n");
}

TEST_F(SvRunTest, WriteFailureIsReported) {
    // The run needs evidence that gives a line: without any output there would be nothing whose
    // writing could fail.
    std::string ev;
    ev += line("chr1", record(2001, 'R', G.substr(1900, 100), G.substr(2400, 30)));
    ev += line("chr1", record(2401, 'L', G.substr(2400, 100), G.substr(1970, 30)));
    writeFile(path("ev.txt"), ev);
    // Opening /dev/full succeeds and writing to it fails for lack of space. Output is buffered, so
    // the error may show up only on flushing or closing. Systems without this device skip the
    // check.
    if (FILE* f = fopen("/dev/full", "w")) {
        fclose(f);
        testing::internal::CaptureStderr();
        EXPECT_NE(detectStructuralVariants(path("ev.txt").c_str(), "/dev/full", path("ref.fa").c_str(), {}, false), 0);
        std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 tests for a prefix; the system's own error text after it is not
        // compared.
        EXPECT_EQ(err.rfind("Failed to write /dev/full: ", 0), 0u) << err;
    }
}

}  // namespace

namespace {

// Seeded deduplication against its all-pairs twin on evidence with repeated junctions on both
// strands, short clips (no seeds) and a base other than A, C, G, T.
TEST(SvDedup, SeededMatchesAllPairs) {
    std::mt19937 rng(11);
    auto bases = [&](size_t len) {
        std::string s(len, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    std::vector<std::pair<std::string, std::string>> junctions;
    EvidenceTable table;
    for (int i = 0; i < 600; ++i) {
        // About one record in four brings a new junction and the others reuse an earlier one, so
        // most junctions occur several times. The first round has none to reuse and must create
        // one.
        if (junctions.empty() || rng() % 4 == 0) junctions.emplace_back(bases(120), bases(120));
        const auto& j = junctions[rng() % junctions.size()];
        // Anchors have 5 to 104 bases and clips 3 to 42, so both fit into the 120 bases on either
        // side of a junction.
        size_t a = 5 + rng() % 100, c = 3 + rng() % 40;
        // An "R" record takes its anchor from the end of the left part and its clip from the start
        // of the right one; an "L" record does the reverse. All pieces therefore touch the break.
        SvEvidence e = rng() % 2 ? record(i, 'R', j.first.substr(120 - a), j.second.substr(0, c))
                                 : record(i, 'L', j.second.substr(0, a), j.first.substr(120 - c));
        if (rng() % 3 == 0)  // the same junction read from the other strand
            e = record(i, e.side == 'L' ? 'R' : 'L', reverseComplement(e.anchor), reverseComplement(e.clip));
        // Index 2 exists in each anchor, as the shortest has 5 bases.
        if (i == 300) e.anchor[2] = 'N';
        table["chr" + std::to_string(i % 3)].push_back(e);
    }
    // Copied before the first run, because deduplication rewrites anchors, clips and group numbers
    // in place.
    EvidenceTable plain = table;
    GroupTable g1, g2;
    deduplicate(table, g1);
    testing::internal::CaptureStderr();
    deduplicateAllPairs(plain, g2);
    testing::internal::GetCapturedStderr();
    // An assertion, because the loop below indexes both group tables by the same number. The check
    // after it keeps the test from passing when neither version merges anything.
    ASSERT_EQ(g1.size(), g2.size());
    EXPECT_GT(g1.size(), 10u);
    // Compares the members in order, so both versions must build their groups in the same
    // sequence, not just with the same content.
    for (size_t i = 0; i < g1.size(); ++i) EXPECT_EQ(g1[i].members, g2[i].members) << i;
    for (auto& [contig, v] : table) {
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(v[i].anchor, plain[contig][i].anchor);
            EXPECT_EQ(v[i].clip, plain[contig][i].clip);
            EXPECT_EQ(v[i].group, plain[contig][i].group);
        }
    }
}

// ---------------------------------------------------------------- mapping command

TEST(SvMapCommand, SplitsIntoWords) {
    // Quoted and unquoted pieces without a blank between them form one word, and empty quotes give
    // an empty word. A backslash takes the next character literally outside quotes, escapes a
    // quote within double quotes, and is an ordinary character within single quotes. $HOME and
    // backquotes stay plain text, since no shell expands them.
    struct Case {
        const char* command;
        std::vector<std::string> words;
    } cases[] = {
        {"bwa mem -t 2", {"bwa", "mem", "-t", "2"}},
        {"  minimap2\t-a  -x sr  ", {"minimap2", "-a", "-x", "sr"}},
        {"aligner 'my ref;x' \"a b|c\"", {"aligner", "my ref;x", "a b|c"}},
        {"a\\ b c\\;d e\\\\f", {"a b", "c;d", "e\\f"}},
        {"x '' \"\" y", {"x", "", "", "y"}},
        {"pre'fix'\"ed\" w", {"prefixed", "w"}},
        {"'it''s' \"say \\\"hi\\\"\"", {"its", "say \"hi\""}},
        {"'\\' x", {"\\", "x"}},
        {"run --opt=$HOME `id`", {"run", "--opt=$HOME", "`id`"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_TRUE(splitCommandWords(c.command, words, error)) << c.command << ": " << error;
        EXPECT_EQ(words, c.words) << c.command;
    }
}

TEST(SvMapCommand, RefusesWhatNeedsAShell) {
    // Blank commands, open quotes, a backslash with nothing after it, and the shell operators | >
    // < ; and &, also without blanks around them. The same characters are accepted when quoted or
    // escaped, as the cases above show.
    const char* bad[] = {"",          "   \t ",        "bwa mem 'ref",  "bwa \"mem",      "bwa mem\\",
                         "bwa | cat", "bwa > out.sam", "bwa < in",      "bwa; rm -rf x", "bwa & sleep 1",
                         "bwa&&x",    "a>b"};
    for (const char* command : bad) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(splitCommandWords(command, words, error)) << command;
        EXPECT_FALSE(error.empty()) << command;
        // The reason must fit on one line, so that it can be put into a message.
        EXPECT_EQ(error.find('\n'), std::string::npos) << command;
    }
}

class SvProgramTest : public scratch::ScratchTest {};

TEST_F(SvProgramTest, FindsExecutablesOnPathOrByPath) {
    writeFile(path("tool"), "#!/bin/sh\nexit 0\n");
    writeFile(path("plain"), "not executable\n");
    ASSERT_EQ(chmod(path("tool").c_str(), 0755), 0);
    // A directory with mode 0755 has its execute bits set, so a check of the permission alone
    // would take it for a program.
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    EXPECT_TRUE(findProgram(path("tool")));
    EXPECT_FALSE(findProgram(path("plain")));
    EXPECT_FALSE(findProgram(path("dir")));
    EXPECT_FALSE(findProgram(path("missing")));
    EXPECT_FALSE(findProgram(""));
    EXPECT_TRUE(findProgram("sh"));
    EXPECT_FALSE(findProgram("korva-no-such-program"));
    const char* old = getenv("PATH");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    std::string saved = old ? old : "";
    // The tool lies in the last entry, so the search has to go on past a missing directory and an
    // empty entry. "sh" must no longer be found, which shows that PATH is read anew on each call.
    setenv("PATH", ("/nonexistent::" + dir_).c_str(), 1);
    EXPECT_TRUE(findProgram("tool"));
    EXPECT_FALSE(findProgram("plain"));
    EXPECT_FALSE(findProgram("sh"));
    // The checks above do not end the test when they fail, so this line is still reached and later
    // tests get their PATH back.
    setenv("PATH", saved.c_str(), 1);
}

TEST_F(SvProgramTest, OldEntryAndNewEntryAgreeWithoutCommand) {
    writeFile(path("ev.txt"), "");
    writeFile(path("ref.fa"), ">chr1\nACGT\n");
    writeFile(path("ref.fa.fai"), "chr1\t4\t6\t4\t5\n");
    // The longer form of the call with an empty command and a directory for temporary files.
    // Without a command it must behave as the shorter form does: empty evidence gives Ok and an
    // empty output, a missing evidence file gives Failed.
    EXPECT_EQ(detectStructuralVariants(path("ev.txt").c_str(), path("a.txt").c_str(), path("ref.fa").c_str(), {}, false,
                                       {}, path("tmp")),
              SvDetectStatus::Ok);
    EXPECT_EQ(readFile(path("a.txt")), "");
    EXPECT_EQ(detectStructuralVariants(path("missing.txt").c_str(), path("b.txt").c_str(), path("ref.fa").c_str(), {},
                                       false, {}, path("tmp")),
              SvDetectStatus::Failed);
}

}  // namespace
