// Tests of the structural-variant detection module: sequence matching, deduplication, SV line rules, depth windows, pairing passes and the whole run on small evidence files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "algo/sv/svdetect.h"

namespace korva::sv {

namespace {

// The output of mt19937 is fixed by the C++ standard, so a seed gives the same bases on each
// platform and the expected calls hold.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// The record is one base wide and belongs to no group yet. The defaults give a mean MAPQ of 300 /
// 5 = 60; tests that need a poorly mapped breakpoint pass a sum of 10, a mean of 2.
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
    // Owns the temporary stream. A copy would close the same stream a second time, so tests keep
    // it as a local and hand out a pointer or reference to out.
    SvOutput out;
    Captured() { out.file = tmpfile(); }
    ~Captured() { fclose(out.file); }
    // Flushes what the writers left in the buffer and reads from the start. The stream is then at
    // its end again, so lines written afterwards follow the earlier ones.
    std::string text() {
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
        std::vector<std::string> v;
        std::string t = text();
        size_t p = 0;
        // Each line must end in a line feed, as p moves on to the byte after it.
        while (p < t.size()) {
            size_t e = t.find('\n', p);
            std::string line = t.substr(p, e - p);
            p = e + 1;
            std::vector<std::string> f;
            size_t q = 0;
            // Splits at tabs and keeps empty fields; at the last field r is npos, and substr then
            // takes the rest of the line.
            for (;;) {
                size_t r = line.find('\t', q);
                f.push_back(line.substr(q, r == std::string::npos ? r : r - q));
                if (r == std::string::npos) break;
                q = r + 1;
            }
            // Looks up a key in the eighth column. The leading ';' keeps END from matching inside
            // CIEND=, which stands before it, and means the key cannot be the first one. For a key
            // at the end of the column, find gives npos and substr stops at the end of the string.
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
    // Inside a sequence an unknown base stays as it is: ACXT reversed is TXCA, and its complement
    // is AXGT. complementBase alone turns the same X into N; both print the message.
    EXPECT_EQ(reverseComplement("ACXT"), "AXGT");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base X\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(complementBase('X'), 'N');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base X\n");
    // An 'L' record has its clip in front of the anchor, so AC + GGTT breaks at 2. On the other
    // strand the break is counted from the other end: 6 - 2 = 4.
    auto both = joinedSequenceBothStrands(record(10, 'L', "GGTT", "AC"));
    EXPECT_EQ(both.first.seq, "ACGGTT");
    EXPECT_EQ(both.first.offset, 2);
    EXPECT_EQ(both.second.seq, "AACCGT");
    EXPECT_EQ(both.second.offset, 4);
}

// The third argument of overlapDiffers is where y starts in x. At 2, GT of x lies over GT of GTAA
// and agrees, while against GAAA the T meets an A. At -2, x starts over the third base of y, so AC
// meets AC.
TEST(SvSequence, OverlapShiftSearchAndJoin) {
    EXPECT_FALSE(overlapDiffers("ACGT", "GTAA", 2));
    EXPECT_TRUE(overlapDiffers("ACGT", "GAAA", 2));
    EXPECT_FALSE(overlapDiffers("ACGT", "TT", 4));   // empty overlap
    EXPECT_FALSE(overlapDiffers("ACGT", "TTAC", -2));
    // break offsets both 0: nothing admissible
    EXPECT_FALSE(matchesJunction({"ACGTACGT", 0}, {"ACGTACGT", 0}));
    // The same two sequences as just before, but with the break inside both of them at 4.
    EXPECT_TRUE(matchesJunction({"ACGTACGT", 4}, {"ACGTACGT", 4}));
    // A single A fits x at 0 and at 4, yet neither place puts it across position 3, so there is no
    // join.
    EXPECT_EQ(findJoin("ACGTACGT", "A", 3), -1);
    EXPECT_EQ(findJoin("ACGTACGT", "", 3), -1);
    // y = "GTA" fits x = ACGTACGT at shift 2: one base of y lies before position 3 of x
    EXPECT_EQ(findJoin("ACGTACGT", "GTA", 3), 1);
}

TEST(SvSequence, SplitLineKeepsEmptyFields) {
    // An array rather than a literal, because the fields come back as C strings, each ended inside
    // a buffer that can be written. The closing tab adds a fourth, empty field.
    char text[] = "a\t\tb\t";
    auto f = splitLine(text, '\t');
    ASSERT_EQ(f.size(), 4u);
    EXPECT_STREQ(f[0], "a");
    EXPECT_STREQ(f[1], "");
    EXPECT_STREQ(f[2], "b");
    EXPECT_STREQ(f[3], "");
}

// Both records see the junction before G[200]. The first has the longer anchor, 100 against 70,
// and the second the longer clip, 40 against 20. After the merge both hold the 100-base anchor and
// the 40-base clip.
TEST(SvDedup, SameJunctionMergedWithTheLongerClip) {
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
    // The 'R' record reads anchor then clip. Reversed and complemented, the clip comes first,
    // which is the layout of an 'L' record. Its position, 501, shows that the match rests on
    // sequence and not on place.
    v.push_back(record(501, 'L', reverseComplement(G.substr(140, 60)), reverseComplement(G.substr(200, 25))));
    GroupTable groups;
    // Merging two ungrouped records opens group 0. The longer parts, an 80-base anchor and a
    // 30-base clip, both come from v[0] and are turned to the other strand before they go into
    // v[1].
    EXPECT_TRUE(mergeEvidence(v[0], v[1], groups, "chr1", 0, "chr1", 1));
    EXPECT_EQ(v[1].anchor, reverseComplement(G.substr(120, 80)));
    EXPECT_EQ(v[1].clip, reverseComplement(G.substr(200, 30)));
    // an ungrouped record joins the group; two grouped records are never merged
    v.push_back(record(201, 'R', G.substr(150, 50), G.substr(200, 10)));
    // Here the ungrouped record is the first argument and the grouped one the second; it still
    // takes over group 0, which then has three members.
    EXPECT_TRUE(mergeEvidence(v[2], v[0], groups, "chr1", 2, "chr1", 0));
    EXPECT_EQ(v[2].group, 0);
    EXPECT_EQ(groups[0].members.size(), 3u);
    // The bases are those that v[2] had when it joined, so a refusal can come only from the group
    // number.
    SvEvidence other = record(201, 'R', G.substr(150, 50), G.substr(200, 10));
    other.group = 1;
    // Adds a second entry, so that group number 1 of the record is a valid index.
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
    // Members are named by contig and index, so they stay valid when the vectors of the table
    // grow.
    groups[0].members = {{"chr1", 0}, {"chr1", 1}, {"chr2", 0}};
    for (auto* e : {&v[0], &v[1], &table["chr2"][0]}) e->group = 0;
    SvEvidence loose = record(9, 'R', "A", "C", 7);
    // v[0] and v[1] share the group, whose members add up to 3 + 4 + 5 = 12 once. The ungrouped
    // record then adds its own 7, giving 19.
    EXPECT_EQ(groupSupport(groups, table, &v[0], &v[1]), 12);
    EXPECT_EQ(groupSupport(groups, table, &v[0], nullptr, &loose), 19);
    // Supports read from a damaged file saturate rather than overflow.
    SvEvidence huge = record(9, 'R', "A", "C", INT32_MAX), negative = record(9, 'R', "A", "C", INT32_MIN);
    EXPECT_EQ(groupSupport(groups, table, &v[0], nullptr, &loose, &huge), INT32_MAX);
    // INT32_MIN + INT32_MAX + 7 is 6, which comes out only if the sum is wider than 32 bits and is
    // limited at the end. Limiting after each step would give INT32_MAX.
    EXPECT_EQ(groupSupport(groups, table, &negative, &huge, &loose), 6);
    // The lower limit of the result is 0.
    EXPECT_EQ(groupSupport(groups, table, &negative), 0);
    // Deactivating one member takes the whole group out of use, even its member on another contig.
    deactivate(v[1], groups);
    EXPECT_FALSE(isActive(table["chr2"][0], groups));
}

TEST(SvRecords, LineFormatAndSizeRules) {
    Captured c;
    // The positions come in descending order; the record starts at the lower one, and END is the
    // higher one plus 1: 1149 + 1 - 1000 = 150.
    writeSvRecord(c.out, "INV", "chr1", 1149, 1000, 'A');
    EXPECT_EQ(c.text(),
              "chr1\t1000\t.\tA\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=150;SOMATIC;"
              "CIEND=-100,100;END=1150\tGT\t./.\n");
    EXPECT_EQ(c.out.count, 1u);

    // The cases sit on both sides of the smallest length, 150. Positions 1000 and 1149 give END
    // 1150 and length 150, which is written; 1000 and 1148 give 149 and no line.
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
             // The direct form writes nothing for the descending pair 2000/1851, but the candidate
             // form puts it in order first and writes 1851 to 2001.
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
             // Orientation 1 gives the same line as writeDelDupRecord with 1300, 1000 and shift 0:
             // a duplication from 1000 + 1 to 1300. With orientation -1 below, the same positions
             // are read the other way round, as the deletion 1000 to 1301.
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
        // A new stream for each case, so calls() sees the lines of that case and no others.
        Captured o;
        k.write(o.out);
        auto calls = o.calls();
        if (*k.call) {
            // Stops the test here if there is no line, since the next check reads calls[0].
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
        // Each depth takes four bytes, lowest byte first, without a header, so position p lies at
        // byte 4 * (p - 1). The depth 258 is stored as 02 01 00 00.
        std::string bytes;
        for (uint32_t c : counts)
            for (int k = 0; k < 4; ++k) bytes += char((c >> (8 * k)) & 0xff);
        writeFile(path(name + "_" + contig + ".bpu"), bytes);
    }
};

// With depth p at position p, each expected mean can be added up by hand, and the tumour file
// holds twice the normal depth throughout.
TEST_F(DepthTest, WindowsAndRatios) {
    std::vector<uint32_t> normal(1000), tumor(1000);
    for (uint32_t i = 0; i < 1000; ++i) {
        normal[i] = i + 1;  // position p holds p
        tumor[i] = 2 * (i + 1);
    }
    writeDepths("n", "chr1", normal);
    writeDepths("t", "chr1", tumor);
    // The table is given path prefixes and adds the contig and the ending itself, so "n" and chr1
    // lead to n_chr1.bpu.
    DepthTable d({path("n"), path("t")});
    // [930, 1030): positions 930 to 999, divided by the full width
    uint32_t sum = 0;
    // The window around 980 reaches 50 to either side. The sum is (930 + 999) * 70 / 2 = 67515,
    // and divided by 100 it gives 675.15.
    for (uint32_t p = 930; p <= 999; ++p) sum += p;
    auto around = d.depthsAround("chr1", 980);
    ASSERT_EQ(around.size(), 2u);
    EXPECT_FLOAT_EQ(around[0], float(sum) / 100.0f);
    // The ratio is the second pileup over the first.
    EXPECT_FLOAT_EQ(depthRatio(around), 2.0f);
    // a window from 0 reads from position 1: [0, 60) -> positions 1 to 59, divided by 60
    auto low = d.depthsAround("chr1", 10);
    // The window around 10 would start at -40 and is cut at 0; the divisor is the cut width, 60,
    // so the mean is 1770 / 60 = 29.5.
    EXPECT_FLOAT_EQ(low[0], float(59 * 60 / 2) / 60.0f);
    EXPECT_FLOAT_EQ(d.meanDepths("chr1", 1000, 1100)[0], 0.0f);  // at the file's last position
    // Bounds given in the wrong order are swapped, and the mean is taken over [10, 20).
    EXPECT_FLOAT_EQ(d.meanDepths("chr1", 20, 10)[0], float(10 + 11 + 12 + 13 + 14 + 15 + 16 + 17 + 18 + 19) / 10);
    // missing files and contigs with '/' read 0
    EXPECT_FLOAT_EQ(d.depthsAround("chr9", 500)[0], 0.0f);
    // The name would lead to another directory if it were pasted into the path; it reads as depth
    // 0, like a contig without a file.
    EXPECT_FLOAT_EQ(d.depthsAround("../chr1", 500)[0], 0.0f);
    DepthTable three({path("n"), path("t"), path("n")});
    // A ratio needs exactly a normal and a tumour pileup; with three, as with none, the result is
    // -1.
    EXPECT_EQ(depthRatio(three.depthsAround("chr1", 500)), -1.0f);
    DepthTable none({});
    EXPECT_TRUE(none.depthsAround("chr1", 500).empty());
    EXPECT_EQ(depthRatio({}), -1.0f);
}

// A pair is an 'L' record directly followed by an 'R' record from 0 to 100 bases further on. 1100
// is the last position that pairs with 1000, while 995 lies before it.
TEST(SvPairs, Adjacency) {
    GroupTable groups;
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
        // The second record has no successor, so asking at the last index must give false and not
        // read past the vector.
        EXPECT_FALSE(isAdjacentPair(v, 1, groups));
        // The positions and sides still fit here; an inactive partner alone is enough to refuse
        // the pair.
        v[1].active = false;
        EXPECT_FALSE(isAdjacentPair(v, 0, groups));
    }
}

// Evidence of an inversion of G[s, e) (0-based): the pairs at s and at e, tight, in file order.
std::vector<SvEvidence> inversionEvidence(const std::string& G, int s, int e, int32_t mapqSum = 300) {
    // An inversion has two junctions. Records 0 and 2 read one of them from either strand, and
    // records 1 and 3 read the other, each clip being the reverse complement of bases beside the
    // far edge. G must hold at least 100 bases before s and 100 after e.
    return {
        record(s + 1, 'L', G.substr(size_t(s), 100), reverseComplement(G.substr(size_t(e), 30)), 5, mapqSum),
        record(s + 1, 'R', G.substr(size_t(s - 100), 100), reverseComplement(G.substr(size_t(e - 30), 30)), 5, mapqSum),
        record(e + 1, 'L', G.substr(size_t(e), 100), reverseComplement(G.substr(size_t(s), 30)), 5, mapqSum),
        record(e + 1, 'R', G.substr(size_t(e - 100), 100), reverseComplement(G.substr(size_t(s - 30), 30)), 5, mapqSum),
    };
}

// In the first case the edges lie at 1001 and 1401, so END is 1402 and the length 401. In the
// second the length is 1102 - 1001 = 101, under the 150 needed for a line. In the third the mean
// MAPQ is 10 / 5 = 2.
TEST(SvPairs, InversionOfTwoTightPairs) {
    const std::string G = randomBases(3000, 7);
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
        // The context holds a pointer to the output, so the Captured is declared first and
        // outlives it.
        ctx.out = &o.out;
        ctx.table["chr1"] = inversionEvidence(G, k.s, k.e, k.mapq);
        inversionPasses(ctx, "chr1");
        auto calls = o.calls();
        // An empty call text means that no line is expected.
        EXPECT_EQ(calls.size(), *k.call ? 1u : 0u) << k.s << "-" << k.e;
        if (*k.call && !calls.empty()) {
            EXPECT_EQ(calls[0], k.call);
        }
        EXPECT_EQ(ctx.candidates.IS.size(), k.is);
        EXPECT_EQ(ctx.candidates.ID.size(), k.id);
        // Both junctions are recorded and all four records used up in each case, whether or not a
        // line was written.
        EXPECT_EQ(ctx.junctions.size(), 2u);
        for (const SvEvidence& e : ctx.table["chr1"]) EXPECT_FALSE(isActive(e, ctx.groups));
    }
    // one base off in the first clip fails the first check of two tight pairs, whatever the others say
    SvContext ctx;
    // v refers to the vector inside the table, so the change to the clip below is what
    // detectInversion sees.
    auto& v = ctx.table["chr1"] = inversionEvidence(G, 1000, 1400);
    v[0].clip[0] = v[0].clip[0] == 'A' ? 'C' : 'A';
    // 0 and 2 are the first records of the two pairs; their partners are the records right after
    // them.
    EXPECT_FALSE(detectInversion(ctx, "chr1", v, 0, 2, false, false));
    // A refused inversion leaves no trace: no junction is stored, and the records stay active for
    // later passes.
    EXPECT_TRUE(ctx.junctions.empty());
    EXPECT_TRUE(isActive(v[0], ctx.groups));
}

TEST(SvPairs, PairsWithWideGapsGiveNoInversion) {
    const std::string G = randomBases(3000, 8);
    SvContext ctx;
    Captured o;
    ctx.out = &o.out;
    auto v = inversionEvidence(G, 1000, 1400);
    // Moves the 'R' records to 1021 and 1431, which makes the gaps 20 and 30. Both pairs are still
    // within the 100 bases of the adjacency rule, so the refusal comes from a later check.
    v[1].position += 20;
    v[3].position += 30;
    ctx.table["chr1"] = v;
    EXPECT_FALSE(detectInversion(ctx, "chr1", ctx.table["chr1"], 0, 2, false, false));
    // short anchors with a gap beyond them: empty suffixes, no out-of-range read
    auto w = inversionEvidence(G, 1000, 1400);
    // Only the first four bases of each anchor are kept, while the gaps set next are 8 bases wide.
    for (auto& e : w) e.anchor.resize(4);
    w[1].position += 8;
    w[3].position += 8;
    ctx.table["chr2"] = w;
    // The result is left open; the call only has to come back without reading outside the anchors.
    detectInversion(ctx, "chr2", ctx.table["chr2"], 0, 2, false, false);
}

// The first record joins to AAAACCCC + GGGG with its break at 8, the second to CCCC + GGGGTTTT
// with its break at 4. With the breaks laid on each other the eight shared bases CCCCGGGG agree;
// the clip CCCA spoils one of them.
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
        // References to v[0] and v[1] are taken after both records are in, since push_back may
        // move the earlier one.
        auto& v = ctx.table["chr1"];
        v.push_back(record(k.xPos, 'R', "AAAACCCC", "GGGG", 5, k.mapq));
        v.push_back(record(k.yPos, 'L', "GGGGTTTT", k.yClip, 5, k.mapq));
        // The first position is where the sequence is left and the second where it goes on. Going
        // from 1000 to 1300 skips bases, a deletion; going from 1300 back to 1000 repeats them, a
        // duplication.
        EXPECT_EQ(detectDelDup(ctx, "chr1", v[0], v[1]), k.found) << k.yClip;
        auto calls = o.calls();
        EXPECT_EQ(calls.size(), *k.call ? 1u : 0u);
        if (*k.call && !calls.empty()) {
            EXPECT_EQ(calls[0], k.call);
        }
        EXPECT_EQ(ctx.candidates.DD.size(), k.dd);
        EXPECT_EQ(ctx.junctions.size(), k.found ? 1u : 0u);
        if (k.found) {
            // The joined sequence holds the shared bases once, 8 + 8 = 16 in all, and the break
            // stays at 8, the length of the first anchor.
            EXPECT_EQ(ctx.junctions[0].seq, "AAAACCCCGGGGTTTT");
            EXPECT_EQ(ctx.junctions[0].offset, 8);
        }
    }
    // an "L" record as first partner, or two "R" records, never form a call
    SvContext ctx;
    // The bases are those that matched above, so what is refused here is the order or the sides of
    // the records.
    auto& v = ctx.table["chr1"];
    v.push_back(record(1000, 'L', "GGGGTTTT", "CCCC"));
    v.push_back(record(1300, 'R', "AAAACCCC", "GGGG"));
    v.push_back(record(1400, 'R', "AAAACCCC", "GGGG"));
    EXPECT_FALSE(detectDelDup(ctx, "chr1", v[0], v[1]));
    EXPECT_FALSE(detectDelDup(ctx, "chr1", v[1], v[2]));
}

class SvRunTest : public scratch::ScratchTest {
protected:
    void SetUp() override {
        // The base class is set up first, before path and writeFile are used.
        scratch::ScratchTest::SetUp();
        G = randomBases(3000, 9);
        // The header ">chr1\n" takes 6 bytes, which is the sequence offset of chr1 in the index.
        std::string fa = ">chr1\n", fai;
        for (size_t i = 0; i < G.size(); i += 60) fa += G.substr(i, 60) + "\n";
        writeFile(path("ref.fa"), fa + ">chr10\n" + G.substr(0, 60) + "\n>chr2\n" + G.substr(0, 60) + "\n");
        // Sequence offset of chr10: the bytes so far plus the 7 of ">chr10\n". For chr1, 50 lines
        // of 61 bytes after 6 give 3056, so this is 3063. chr2 follows after one line of 61 bytes
        // and a header of 6, at 3130.
        size_t off2 = fa.size() + 7;
        writeFile(path("ref.fa.fai"), "chr1\t3000\t6\t60\t61\nchr10\t60\t" + std::to_string(off2) + "\t60\t61\nchr2\t60\t" +
                                          std::to_string(off2 + 61 + 6) + "\t60\t61\n");
    }
    // Writes the eight columns of an evidence line. The buffer takes just the three numbers, the
    // side and their tabs, at most 38 characters; the sequences are of any length and are appended
    // outside it.
    static std::string line(const std::string& contig, const SvEvidence& e) {
        char buf[64];
        snprintf(buf, sizeof buf, "%d\t%d\t%d\t%c\t", e.position, e.end, e.support, e.side);
        return contig + "\t" + buf + e.anchor + "\t" + e.clip + "\t" + std::to_string(e.mapqSum) + "\n";
    }
    // Runs the whole detection without depth files and without a mapping command. The result file
    // is read whatever the return value is.
    int run(const std::string& evidence, std::string& out, std::string& err) {
        writeFile(path("ev.txt"), evidence);
        testing::internal::CaptureStderr();
        int rc = detectStructuralVariants(path("ev.txt").c_str(), path("sv.txt").c_str(), path("ref.fa").c_str(), {},
                                          false);
        err = testing::internal::GetCapturedStderr();
        out = readFile(path("sv.txt"));
        return rc;
    }
    // The bases of chr1 in the reference file. Evidence cut from the same string therefore agrees
    // with the reference base in each output line.
    std::string G;
};

// The expected text also fixes the order: the inversion at 1001 and then the deletion at 2001. The
// REF base of a 1-based POS is G[POS - 1].
TEST_F(SvRunTest, InversionAndDeletionFromAFile) {
    std::string ev;
    for (const SvEvidence& e : inversionEvidence(G, 1000, 1400)) ev += line("chr1", e);
    // a deletion of G[2000, 2400)
    ev += line("chr1", record(2001, 'R', G.substr(1900, 100), G.substr(2400, 30)));
    // The same junction from its right side. Position 2401 becomes END 2402, and 2402 - 2001 =
    // 401.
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
    ASSERT_EQ(run(ev, again, err), 0);
    EXPECT_EQ(again, out);
}

TEST_F(SvRunTest, ContigsInByteOrder) {
    std::string ev;
    size_t ci = 0;
    // The input has chr2 first. In byte order chr10 comes before chr2, because '1' is less than
    // '2' at the first place where they differ.
    for (const char* c : {"chr2", "chr10"}) {
        // ci moves the cuts by 100 bases, so each contig has a junction of its own and the two are
        // not merged as one.
        const std::string a = G.substr(100 * ci, 10), b = G.substr(1500 + 100 * ci, 30);
        ev += line(c, record(11, 'R', a, b));
        ev += line(c, record(1501, 'L', b, a));
        ++ci;
    }
    std::string out, err;
    ASSERT_EQ(run(ev, out, err), 0) << err;
    ASSERT_NE(out.find("chr10\t"), std::string::npos) << out;
    EXPECT_LT(out.find("chr10\t"), out.find("chr2\t"));
}

TEST_F(SvRunTest, LoadingErrorsAndLineEnds) {
    std::string out, err;
    // An evidence file without lines is valid and gives an empty result.
    EXPECT_EQ(run("", out, err), 0);
    EXPECT_EQ(out, "");
    const std::string good = "chr1\t100\t101\t3\tR\tACGT\tTTTT\t150\n";
    // The good lines in front show that the message counts lines from 1. A ninth field, in the run
    // after it, is accepted.
    EXPECT_NE(run(good + good + "chr1\t100\t101\t3\tR\tACGT\tTTTT\n", out, err), 0);
    EXPECT_EQ(err, path("ev.txt") + ": line 3 has 7 fields, 8 expected\n");
    EXPECT_EQ(run(good + "chr1\t100\t101\t3\tR\tACGT\tTTTT\t150\textra\n", out, err), 0) << err;

    // numbers that are not whole numbers in range end the load, naming the file, line and field
    struct Bad {
        // In each of these lines one field is bad and the others are good. Position, end and
        // support must fit a signed 32-bit number, so 2147483648 is one too many. The MAPQ sum may
        // use all 32 bits, up to 4294967295. An empty field shows as two blanks in the message.
        std::string line;
        std::string message;
    } bads[] = {
        {"chr1\t100x\t101\t3\tR\tACGT\tTTTT\t150\n", "the position 100x is not a whole number from 0 to 2147483647"},
        {"chr1\t100\t\t3\tR\tACGT\tTTTT\t150\n", "the end  is not a whole number from 0 to 2147483647"},
        {"chr1\t100\t101\t-3\tR\tACGT\tTTTT\t150\n", "the support -3 is not a whole number from 0 to 2147483647"},
        {"chr1\t2147483648\t101\t3\tR\tACGT\tTTTT\t150\n",
         "the position 2147483648 is not a whole number from 0 to 2147483647"},
        {"chr1\t100\t101\t3\tR\tACGT\tTTTT\t1.5e2\n", "the MAPQ sum 1.5e2 is not a whole number from 0 to 4294967295"},
        {"chr1\t100\t101\t3\tR\tACGT\tTTTT\t4294967296\n",
         "the MAPQ sum 4294967296 is not a whole number from 0 to 4294967295"},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.line);
        EXPECT_NE(run(good + b.line, out, err), 0);
        EXPECT_EQ(err, path("ev.txt") + ": line 2: " + b.message + "\n");
    }
    {
        // a MAPQ sum past 31 bits is read back through its 32 bits, as it was written
        writeFile(path("big.txt"), "chr1\t100\t101\t3\tR\tACGT\tTTTT\t3000000000\n");
        EvidenceTable t;
        ASSERT_EQ(loadEvidence(path("big.txt").c_str(), t), 0);
        // 3000000000 is above the largest int32_t, so the field holds it as a negative number; the
        // cast gives the written value back.
        EXPECT_EQ(uint32_t(t["chr1"].at(0).mapqSum), 3000000000u);
    }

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

    // a line too long for an evidence file is refused before it is read whole, and so is a NUL byte
    writeFile(path("long.txt"), good + std::string(size_t(1) << 25, 'A') + "\n");
    EvidenceTable t;
    testing::internal::CaptureStderr();
    EXPECT_NE(loadEvidence(path("long.txt").c_str(), t), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Evidence file " + path("long.txt") + ": line 2 is longer than 16777216 bytes\n");
    // The length 32 has to be given, because building the string from the literal alone would stop
    // at the NUL.
    writeFile(path("nul.txt"), good + good + std::string("chr1\t100\t101\t3\tR\tAC\0GT\tTTTT\t150\n", 32));
    testing::internal::CaptureStderr();
    EXPECT_NE(loadEvidence(path("nul.txt").c_str(), t), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Evidence file " + path("nul.txt") + " is not a text file: line 3 holds a NUL byte\n");

    testing::internal::CaptureStderr();
    EXPECT_NE(detectStructuralVariants(path("missing.txt").c_str(), path("sv.txt").c_str(), path("ref.fa").c_str(), {},
                                       false),
              0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open " + path("missing.txt") + ": No such file or directory\n");
    // An empty but readable evidence file lets the run get past loading, so that the failure comes
    // from the output path.
    writeFile(path("ev.txt"), "");
    testing::internal::CaptureStderr();
    EXPECT_NE(detectStructuralVariants(path("ev.txt").c_str(), path("nodir/sv.txt").c_str(), path("ref.fa").c_str(),
                                       {}, false),
              0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open " + path("nodir/sv.txt") + ": No such file or directory\n");
}

TEST_F(SvRunTest, WriteFailureIsReported) {
    // One deletion, so that there is at least one line to write.
    std::string ev;
    ev += line("chr1", record(2001, 'R', G.substr(1900, 100), G.substr(2400, 30)));
    ev += line("chr1", record(2401, 'L', G.substr(2400, 100), G.substr(1970, 30)));
    writeFile(path("ev.txt"), ev);
    // Opening /dev/full works and writing to it fails for lack of space. As stdio buffers, the
    // error may show up only at a flush or close, and it must still turn into a failed return. A
    // system without the device passes the test without checking.
    if (FILE* f = fopen("/dev/full", "w")) {
        fclose(f);
        testing::internal::CaptureStderr();
        EXPECT_NE(detectStructuralVariants(path("ev.txt").c_str(), "/dev/full", path("ref.fa").c_str(), {}, false), 0);
        std::string err = testing::internal::GetCapturedStderr();
        // The text after the colon comes from the system, so only the start is compared.
        EXPECT_EQ(err.rfind("Failed to write /dev/full: ", 0), 0u) << err;
    }
}

}  // namespace

namespace {

// Seeded deduplication against its all-pairs twin on evidence with repeated junctions on both
// strands, short clips (no seeds) and a base other than A, C, G, T.
TEST(SvDedup, SeededMatchesAllPairs) {
    // One generator drives all choices, so adding or moving a call to it changes the evidence that
    // follows.
    std::mt19937 rng(11);
    auto bases = [&](size_t len) {
        std::string s(len, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    std::vector<std::pair<std::string, std::string>> junctions;
    EvidenceTable table;
    for (int i = 0; i < 600; ++i) {
        // About one record in four opens a new junction and the rest reuse one, which gives
        // roughly 150 junctions for 600 records. The reference j is taken after the list has
        // grown, so it stays valid for this round.
        if (junctions.empty() || rng() % 4 == 0) junctions.emplace_back(bases(120), bases(120));
        const auto& j = junctions[rng() % junctions.size()];
        // Anchors have 5 to 104 bases and clips 3 to 42, all within the 120 bases kept for either
        // side of a junction.
        size_t a = 5 + rng() % 100, c = 3 + rng() % 40;
        // An 'R' record takes the end of the left side and the start of the right side, and an 'L'
        // record the reverse. Both touch the break, so records of one junction agree wherever they
        // overlap.
        SvEvidence e = rng() % 2 ? record(i, 'R', j.first.substr(120 - a), j.second.substr(0, c))
                                 : record(i, 'L', j.second.substr(0, a), j.first.substr(120 - c));
        if (rng() % 3 == 0)  // the same junction read from the other strand
            e = record(i, e.side == 'L' ? 'R' : 'L', reverseComplement(e.anchor), reverseComplement(e.clip));
        // Anchors have at least 5 bases, so index 2 exists.
        if (i == 300) e.anchor[2] = 'N';
        // Spreads the records over three contigs, so one junction can turn up on several of them.
        table["chr" + std::to_string(i % 3)].push_back(e);
    }
    // The copy is made before deduplicate runs, because it rewrites the records in place.
    EvidenceTable plain = table;
    GroupTable g1, g2;
    deduplicate(table, g1);
    testing::internal::CaptureStderr();
    deduplicateAllPairs(plain, g2);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(g1.size(), g2.size());
    // Guards against a comparison of two nearly empty tables.
    EXPECT_GT(g1.size(), 10u);
    // Group numbers and the order of members must agree too, not just which records belong
    // together.
    for (size_t i = 0; i < g1.size(); ++i) EXPECT_EQ(g1[i].members, g2[i].members) << i;
    for (auto& [contig, v] : table) {
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(v[i].anchor, plain[contig][i].anchor);
            EXPECT_EQ(v[i].clip, plain[contig][i].clip);
            EXPECT_EQ(v[i].group, plain[contig][i].group);
        }
    }
}

class SvProgramTest : public scratch::ScratchTest {};

TEST_F(SvProgramTest, OldEntryAndNewEntryAgreeWithoutCommand) {
    writeFile(path("ev.txt"), "");
    writeFile(path("ref.fa"), ">chr1\nACGT\n");
    // The sequence begins after the 6 bytes of ">chr1\n", has 4 bases, and its line takes 5 bytes
    // with the line end.
    writeFile(path("ref.fa.fai"), "chr1\t4\t6\t4\t5\n");
    // The form with a mapping command and a prefix for temporary files, which reports an
    // SvDetectStatus. With an empty command no aligner is needed for the run to succeed.
    EXPECT_EQ(detectStructuralVariants(path("ev.txt").c_str(), path("a.txt").c_str(), path("ref.fa").c_str(), {}, false,
                                       {}, path("tmp")),
              SvDetectStatus::Ok);
    EXPECT_EQ(readFile(path("a.txt")), "");
    EXPECT_EQ(detectStructuralVariants(path("missing.txt").c_str(), path("b.txt").c_str(), path("ref.fa").c_str(), {},
                                       false, {}, path("tmp")),
              SvDetectStatus::Failed);
}

// ---------------------------------------------------------------- realignment

// A candidate with the fields the read-back looks at.
SvCandidate candidate(const std::string& contig, uint32_t pos1, uint32_t pos2, int32_t orientation = 1,
                      const std::string& seqA = "", const std::string& seqB = "", int32_t offsetA = 0,
                      int32_t offsetB = 0) {
    // Fields not named here, the depths among them, keep their defaults.
    SvCandidate c;
    c.contig = contig;
    c.pos1 = pos1;
    c.pos2 = pos2;
    c.orientation = orientation;
    c.seqA = seqA;
    c.seqB = seqB;
    c.offsetA = offsetA;
    c.offsetB = offsetB;
    return c;
}

// One SAM alignment line with the fields the read-back uses.
std::string samLine(const std::string& qname, int flag, const std::string& rname, long pos) {
    // Makes a line of eleven columns. MAPQ 60 and CIGAR 10M are the same for each read, so the
    // expected positions must come from POS and the candidate's own sequence lengths. pos is
    // signed to allow a negative one.
    return qname + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t60\t10M\t*\t0\t0\t*\t*\n";
}

// Reads a stream back from its start, as Captured::text does, and leaves closing it to the caller.
std::string readStream(FILE* f) {
    fflush(f);
    rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// The number in a name is the candidate's index in its list, which is how the read-back finds it
// again. In paired lists L and R name the two sequences. The quality line repeats the sequence,
// which gives it the right length.
TEST(SvRealign, FastqNamesAndSequences) {
    FILE* fq = tmpfile();
    std::vector<SvCandidate> single{candidate("chr7", 1, 2, 1, "ACGT"), candidate("chrUn_t1", 1, 2, 1, "GG"),
                                    candidate("chr7", 1, 2, 1, "")};
    std::vector<SvCandidate> paired{candidate("chr1", 1, 2, 1, "AAC", "TTG"), candidate("chr1", 1, 2, 1, "C", "")};
    writeCandidateFastq(single, fq, "IS");
    writePairedCandidateFastq(paired, fq, "DD");
    // an empty sequence is left out; a long contig name is cut with the whole name at 1023 bytes
    writeCandidateFastq({candidate(std::string(1100, 'c'), 1, 2, 1, "A")}, fq, "DS");
    EXPECT_EQ(readStream(fq), "@IS_chr7_0\nACGT\n+\nACGT\n@IS_chrUn_t1_1\nGG\n+\nGG\n"
                              "@DD_L_0\nAAC\n+\nAAC\n@DD_R_0\nTTG\n+\nTTG\n@DD_L_1\nC\n+\nC\n"
                              "@DS_" + std::string(1020, 'c') + "\nA\n+\nA\n");
    fclose(fq);
}

// The mean MAPQ, sum over support, must be at least 5: 40 / 8 passes and 39 / 8 = 4.875 does not.
// Then a clip over 40 bases needs a support of 8, and one over 70 a support of 5.
TEST(SvRealign, ClipRecordsByMappingSupportAndLength) {
    struct Case {
        int32_t support, mapqSum;
        size_t clip;
        bool active, written;
    } cases[] = {
        {8, 40, 41, true, true},    // mean exactly 5.0, long clip, support 8
        {7, 35, 41, true, false},   // support 7 needs a clip over 70
        {7, 35, 71, true, true},
        {5, 25, 71, true, true},
        {4, 20, 71, true, false},
        {8, 40, 40, true, false},   // 40 bases is not longer than 40
        {8, 39, 41, true, false},   // mean below 5
        {9, 900, 80, false, false}, // inactive
    };
    EvidenceTable table;
    GroupTable groups;
    std::vector<SvEvidence*> records;
    auto& v = table["chrUn_t1"];
    // The records are kept as pointers to the elements, so the vector must not move while it is
    // filled.
    v.reserve(std::size(cases));
    for (const Case& c : cases) {
        v.push_back(record(100, 'R', "ACGT", std::string(c.clip, 'G'), c.support, c.mapqSum));
        v.back().active = c.active;
        records.push_back(&v.back());
    }
    FILE* fq = tmpfile();
    // Old content of the wrong size: writeClipFastq has to replace it with one empty slot for each
    // record, written or not.
    std::vector<uint32_t> hits{1, 2};
    writeClipFastq(records, "chrUn_t1", groups, table, hits, fq);
    // The number in the name is the record's place in the list and not a count of written reads,
    // so the names run 0, 2, 3.
    std::string expect;
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].written) {
            std::string clip(cases[i].clip, 'G');
            expect += "@RS_chrUn_t1_" + std::to_string(i) + "\n" + clip + "\n+\n" + clip + "\n";
        }
    EXPECT_EQ(readStream(fq), expect);
    EXPECT_EQ(hits, std::vector<uint32_t>(std::size(cases), kNoHit));
    fclose(fq);
}

// The prefix ends at the first underscore and the index starts after the last one, so a contig
// such as chrUn_t1 stays whole. A name with fewer than two underscores is refused, while an empty
// middle part is accepted.
TEST(SvRealign, ReadNamesSplitAtFirstAndLastUnderscore) {
    struct Case {
        const char* name;
        bool ok;
        const char* prefix;
        const char* middle;
        const char* index;
    } cases[] = {
        {"DS_chrUn_t1_0", true, "DS", "chrUn_t1", "0"},
        {"RS_chr1_12", true, "RS", "chr1", "12"},
        {"ID_L_3", true, "ID", "L", "3"},
        {"IS__7", true, "IS", "", "7"},
        {"IS_chr1", false, "", "", ""},
        {"read", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SvReadName n;
        ASSERT_EQ(splitReadName(c.name, n), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(n.prefix, c.prefix);
        EXPECT_EQ(n.middle, c.middle);
        EXPECT_EQ(n.index, c.index);
    }
}

class SamHitsTest : public scratch::ScratchTest {
protected:
    // The lists and hits of the fixture are changed in place, so a test that reads several files
    // sets up again what it compares.
    int read(const std::string& sam, std::string& err, DepthTable* depths = nullptr) {
        writeFile(path("hits.sam"), sam);
        // A table without pileups for tests that do not look at depth.
        DepthTable none({});
        testing::internal::CaptureStderr();
        int rc = readSamHits(path("hits.sam").c_str(), records, depths ? *depths : none, hits, lists);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    void writeDepths(const std::string& name, const std::string& contig, uint32_t size,
                     const std::function<uint32_t(uint32_t)>& depthAt) {
        // The same layout as in DepthTest, but with the depth worked out by a function from the
        // 1-based position.
        std::string bytes;
        for (uint32_t p = 1; p <= size; ++p) {
            uint32_t c = depthAt(p);
            for (int k = 0; k < 4; ++k) bytes += char((c >> (8 * k)) & 0xff);
        }
        writeFile(path(name + "_" + contig + ".bpu"), bytes);
    }
    // Owns the evidence. The lists in records point into its vectors, and hits has one slot for
    // each pointer at the same index.
    EvidenceTable table;
    RealignLists records;
    HitLists hits;
    SvCandidateLists lists;
};

TEST_F(SamHitsTest, OneSequenceKindsTakeForwardHitsOnTheirOwnContig) {
    // The index in a read name counts through the whole list, so the candidate on chrUn_t1 is read
    // 1 and not 0.
    lists.DS = {candidate("chr1", 1000, 1300), candidate("chrUn_t1", 5000, 5600)};
    lists.IS = {candidate("chr1", 2000, 3000, -1, "ACGT", "", 10)};
    auto& v = table["chr1"];
    v.push_back(record(700, 'R', "ACGT", std::string(50, 'A')));
    v.push_back(record(900, 'L', "ACGT", std::string(50, 'A')));
    // The pointers are taken after both records are in the vector.
    records["chr1"] = {&v[0], &v[1]};
    hits["chr1"] = {kNoHit, kNoHit};
    // a clip from a segment present on chr1 and chrUn_t1: the aligner may put the primary line on
    // the other copy; only a secondary line on the record's own contig places it
    auto& u = table["chrUn_t1"];
    u.push_back(record(1280551, 'L', "ACGT", std::string(127, 'C')));
    records["chrUn_t1"] = {&u[0]};
    hits["chrUn_t1"] = {kNoHit};
    std::string sam = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000\n" +
                      samLine("DS_chr1_0", 0, "chr1", 1200) +       // closer to pos1: taken
                      samLine("DS_chr1_0", 256, "chr1", 1250) +     // secondary, further than 1200: kept
                      samLine("DS_chr1_0", 16, "chr1", 1100) +      // reverse strand: nothing
                      samLine("DS_chr1_0", 0, "chr2", 1010) +       // other contig: nothing
                      samLine("DS_chr1_0", 4, "chr1", 1001) +       // unmapped: nothing
                      samLine("DS_chrUn_t1_1", 2048, "chrUn_t1", 5400) +
                      samLine("IS_chr1_0", 0, "chr1", 2490) +       // breakpoint 2500, 500 before pos2
                      samLine("RS_chr1_0", 0, "chr1", 1700) +
                      samLine("RS_chr1_0", 0, "chr1", 600) +        // closer to 700
                      samLine("RS_chr1_0", 0, "chr1", 1000) +
                      samLine("RS_chr1_1", 16, "chr1", 950) +       // reverse: no hit
                      samLine("RS_chrUn_t1_0", 0, "chr1", 341754) + // primary on the other copy: nothing
                      samLine("RS_chrUn_t1_0", 256, "chrUn_t1", 1277924);
    std::string err;
    ASSERT_EQ(read(sam, err), 0) << err;
    EXPECT_EQ(err, "");
    // The hit replaces pos2 if it is closer to pos1: 1200 lies 200 from 1000 and 1300 lies 300.
    // The supplementary line moves the second candidate in the same way, from 5600 to 5400.
    EXPECT_EQ(lists.DS[0].pos2, 1200u);
    EXPECT_EQ(lists.DS[0].pos1, 1000u);
    EXPECT_EQ(lists.DS[1].pos2, 5400u);
    EXPECT_EQ(lists.DS[1].contig, "chrUn_t1");
    // The breakpoint is POS plus offset, 2490 + 10 = 2500. It lies 500 from pos2 = 3000, where the
    // old pos1 lay 1000 away, so here pos1 moves.
    EXPECT_EQ(lists.IS[0].pos1, 2500u);
    // Of the hits 1700, 600 and 1000 for the record at 700, the distances are 1000, 100 and 300,
    // so 600 stays.
    EXPECT_EQ(hits["chr1"], (std::vector<uint32_t>{600, kNoHit}));
    EXPECT_EQ(hits["chrUn_t1"], (std::vector<uint32_t>{1277924}));
}

TEST_F(SamHitsTest, HeaderOnlyChangesNothing) {
    lists.DS = {candidate("chr1", 1000, 1300)};
    lists.DD = {candidate("chr1", 1000, 1300, 1, "ACGT", "ACGT")};
    std::string err;
    // Neither a file with just a header nor an empty one is an error to readSamHits, and the
    // candidates keep the places where they were detected.
    ASSERT_EQ(read("@HD\tVN:1.6\n@PG\tID:bwa\n", err), 0);
    ASSERT_EQ(read("", err), 0);
    EXPECT_EQ(lists.DS[0].pos2, 1300u);
    EXPECT_EQ(lists.DD[0].pos1, 1000u);
    EXPECT_EQ(lists.DD[0].pos2, 1300u);
}

TEST_F(SamHitsTest, PairedKindsPairTheClosestHitsOfOneCandidate) {
    // DD: "L" forward ends at POS + |seqA|, "R" forward starts at POS
    lists.DD = {candidate("chr1", 1000, 2000, 1, std::string(20, 'A'), std::string(30, 'C')),
                candidate("chr1", 1000, 2000, 1, std::string(20, 'A'), std::string(30, 'C'))};
    // ID: breakpoint POS + offset forward, POS + length - offset reverse
    lists.ID = {candidate("chr2", 500, 900, 0, std::string(40, 'G'), std::string(40, 'T'), 15, 25)};
    // Both sequences have 40 bases, so the reverse hits give 600 + 40 - 15 = 625 and 700 + 40 - 25
    // = 715. A pair needs both reads on one contig, which leaves chr2. The second read's
    // breakpoint becomes pos1 here.
    std::string sam = samLine("ID_L_0", 0, "chr5", 300) +     // chr5 forward: 315
                      samLine("ID_L_0", 16, "chr2", 600) +    // chr2 reverse: 625
                      samLine("ID_R_0", 16, "chr2", 700) +    // chr2 reverse: 715 -> (715, 625)
                      samLine("ID_R_0", 0, "chr9", 330) +     // no first-read hit on chr9
                      samLine("DD_L_0", 0, "chr1", 1180) +    // 1200
                      samLine("DD_L_0", 0, "chr1", 1380) +    // 1400
                      samLine("DD_L_0", 16, "chr1", 1390) +   // reverse: 1390
                      samLine("DD_R_0", 0, "chr1", 1450) +    // forward 1450: closest to 1400
                      samLine("DD_R_1", 0, "chr1", 1500);     // its first read has no hit
    std::string err;
    ASSERT_EQ(read(sam, err), 0) << err;
    EXPECT_EQ(lists.ID[0].contig, "chr2");
    EXPECT_EQ(lists.ID[0].pos1, 715u);
    EXPECT_EQ(lists.ID[0].pos2, 625u);
    // The candidates for the first read are 1200 and 1400 forward. With the second at 1450 the
    // distances are 250 and 50, so the pair is 1400 and 1450.
    EXPECT_EQ(lists.DD[0].pos1, 1400u);
    EXPECT_EQ(lists.DD[0].pos2, 1450u);
    EXPECT_EQ(lists.DD[1].pos1, 1000u);  // not paired with the hits of candidate 0
    EXPECT_EQ(lists.DD[1].pos2, 2000u);
}

// One warning covers all skipped lines, with their count and the reason for the first. The unknown
// prefix XX has its own message and is not among the 10.
TEST_F(SamHitsTest, ForgedIndexesAndContigsAreSkippedWithOneWarning) {
    lists.DS = {candidate("chr1", 1000, 1300)};
    lists.DD = {candidate("chr1", 1000, 2000, 1, "AC", "GT")};
    auto& v = table["chr1"];
    v.push_back(record(700, 'R', "ACGT", std::string(50, 'A')));
    records["chr1"] = {&v[0]};
    hits["chr1"] = {kNoHit};
    // Each of these names or positions must be refused without touching a list. 4294967296 is 2 to
    // the power of 32 and would turn into the valid index 0 if it were cut to 32 bits.
    std::string sam = samLine("DS_chr1_1", 0, "chr1", 1200) + samLine("DS_chr1_-1", 0, "chr1", 1200) +
                      samLine("DS_chr1_99999999999", 0, "chr1", 1200) + samLine("DS_chr1_0x", 0, "chr1", 1200) +
                      samLine("DS_chr1_", 0, "chr1", 1200) + samLine("RS_chr9_0", 0, "chr9", 1200) +
                      samLine("RS_chr1_1", 0, "chr1", 1200) + samLine("DD_X_0", 0, "chr1", 1200) +
                      samLine("DD_L_4294967296", 0, "chr1", 1200) + samLine("DS_chr1_0", 0, "chr1", -5) +
                      samLine("DS_chr1_0", 0, "chr1", 1250) + samLine("XX_chr1_0", 0, "chr1", 1200) +
                      samLine("RS_chr1_0", 0, "chr1", 800);
    std::string err;
    ASSERT_EQ(read(sam, err), 0) << err;
    // the lines after the forged ones still count
    EXPECT_EQ(lists.DS[0].pos2, 1250u);
    // The slot was empty, so the one valid hit fills it, at whatever distance from 700.
    EXPECT_EQ(hits["chr1"][0], 800u);
    EXPECT_EQ(lists.DD[0].pos1, 1000u);
    EXPECT_EQ(err, "Unrecognized SV prefix: XX\n"
                   "Warning: " + path("hits.sam") + ": 10 alignment lines skipped (line 1: index 1 out of range)\n");
}

// A FLAG that is no whole number from 0 to 65535 is no alignment: the line is skipped with the
// warning, where strtol alone read "4x" as 4 and "x" as 0 (a forward hit).
TEST_F(SamHitsTest, MalformedFlagsAreSkipped) {
    struct Case {
        const char* what;
        std::string flag;
    } cases[] = {{"trailing text", "16x"}, {"empty", ""}, {"negative", "-4"},       {"past 16 bits", "65536"},
                 {"hexadecimal", "0x10"},   {"no number", "x"}, {"with a plus", "+16"}, {"after a blank", " 16"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each case, because a read moves pos2 in place.
        lists.DS = {candidate("chr1", 1000, 1300)};
        std::string bad = samLine("DS_chr1_0", 0, "chr1", 1200);
        // The first "\t0\t" in the line is the FLAG column; the other zeros come later.
        bad.replace(bad.find("\t0\t"), 3, "\t" + c.flag + "\t");
        std::string err;
        ASSERT_EQ(read(bad + samLine("DS_chr1_0", 0, "chr1", 1250), err), 0) << err;
        // 1200 is closer to pos1 than 1250, so a bad line that counted would leave 1200 here.
        EXPECT_EQ(lists.DS[0].pos2, 1250u);  // the good line after it still counts
        EXPECT_EQ(err, "Warning: " + path("hits.sam") + ": 1 alignment lines skipped (line 1: flag " + c.flag + ")\n");
    }
}

// A POS that is no whole number from 1 on is no alignment either: "+1200" and " 1200", which
// strtoll read as 1200, are skipped with the warning like "1200x".
TEST_F(SamHitsTest, MalformedPositionsAreSkipped) {
    // POS counts from 1 in SAM, so 0 is no place for a mapped read. The other texts are empty or
    // carry a sign, a blank or a letter.
    for (const std::string pos : {"+1200", " 1200", "1200x", "0", ""}) {
        SCOPED_TRACE(pos);
        lists.DS = {candidate("chr1", 1000, 1300)};
        std::string bad = samLine("DS_chr1_0", 0, "chr1", 1200);
        // Swaps the POS column with its tabs; the text 1200 occurs nowhere else in the line.
        bad.replace(bad.find("\t1200\t"), 6, "\t" + pos + "\t");
        std::string err;
        ASSERT_EQ(read(bad + samLine("DS_chr1_0", 0, "chr1", 1250), err), 0) << err;
        EXPECT_EQ(lists.DS[0].pos2, 1250u);
        EXPECT_EQ(err, "Warning: " + path("hits.sam") + ": 1 alignment lines skipped (line 1: position " + pos + ")\n");
    }
}

// These faults end the reading with -1, unlike a bad index, flag or position, which costs only its
// own line. The good line appended to each case must have no effect, so pos2 stays 1300.
TEST_F(SamHitsTest, MalformedLinesEndTheReadBack) {
    lists.DS = {candidate("chr1", 1000, 1300)};
    struct Case {
        std::string sam;
        std::string message;
    } cases[] = {
        {"DS_chr1_0\t0\tchr1\t1200\n", "Wrong line from: " + path("hits.sam") + ": DS_chr1_0 0 chr1 1200\n"},
        {samLine("DSchr1", 0, "chr1", 1200), "Wrong Qname: DSchr1\n"},
        {samLine("DS_chr1", 0, "chr1", 1200), "Wrong Qname: DS chr1\n"},
        {std::string(17 << 20, 'A'), "Alignment file " + path("hits.sam") + ": line 1 is longer than 16777216 bytes"},
        {std::string("DS_chr1_0\0", 10), "Alignment file " + path("hits.sam") + " is not a text file: line 1 holds a NUL byte"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(read(c.sam + samLine("DS_chr1_0", 0, "chr1", 1200), err), -1);
        // The message is cut for the failure text, as one case has a line of 17 MiB.
        EXPECT_NE(err.find(c.message), std::string::npos) << err.substr(0, 200);
        EXPECT_EQ(lists.DS[0].pos2, 1300u);
    }
    // an unmapped line is skipped before its name is looked at
    std::string err;
    // Flag 4 marks the read as unmapped, so even a name without underscores gives no error here.
    EXPECT_EQ(read(samLine("DSchr1", 4, "*", 0), err), 0);
    EXPECT_EQ(read("", err), 0);
    records.clear();
    // The temporary table lives until the end of the full expression, so the reference is valid
    // for the whole call.
    EXPECT_EQ(readSamHits(path("none.sam").c_str(), records, *std::make_unique<DepthTable>(std::vector<std::string>{}),
                          hits, lists),
              -1);
}

TEST_F(SamHitsTest, TwoPileupsPairInversionReadsByDepth) {
    // normal depth 10 everywhere; tumour depth 10, but 4 in chr2 [600, 800) and on chr3
    for (const char* contig : {"chr2", "chr3"}) {
        // The files have 3000 positions, more than any of the windows around the breakpoints below
        // needs.
        writeDepths("n", contig, 3000, [](uint32_t) { return 10u; });
        writeDepths("t", contig, 3000, [&](uint32_t p) {
            return std::string(contig) == "chr3" || (p >= 600 && p < 800) ? 4u : 10u;
        });
    }
    DepthTable depths({path("n"), path("t")});
    // The candidate starts with a ratio of 1 at both breakpoints, so a hit with a lower ratio
    // stands out against it.
    SvCandidate c = candidate("chr2", 500, 900, 0, std::string(40, 'G'), std::string(40, 'T'), 10, 10);
    c.depthsA = {10, 10};
    c.depthRatioA = 1.0f;
    c.depthRatioB = 1.0f;
    lists.ID = {c};
    // first read: chr2 forward at 1490 (ratio 1, not below the slot's start), at 690 (0.4) and
    // on chr3 at 1990; second read: chr3 reverse (no first-read slot on that strand), chr2
    // forward at 740 (ratio 0.4, after 700)
    std::string sam = samLine("ID_L_0", 0, "chr2", 1490) + samLine("ID_L_0", 0, "chr2", 690) +
                      samLine("ID_L_0", 0, "chr3", 1990) + samLine("ID_R_0", 16, "chr3", 100) +
                      samLine("ID_R_0", 0, "chr2", 730);
    std::string err;
    ASSERT_EQ(read(sam, err, &depths), 0) << err;
    EXPECT_EQ(lists.ID[0].contig, "chr2");
    EXPECT_EQ(lists.ID[0].pos1, 700u);
    EXPECT_EQ(lists.ID[0].pos2, 740u);
    // Both reads of the chosen pair lie on the forward strand, and the orientation goes from 0 to
    // 1.
    EXPECT_EQ(lists.ID[0].orientation, 1);
    EXPECT_FLOAT_EQ(depthRatio(lists.ID[0].depthsA), 0.4f);
    EXPECT_FLOAT_EQ(depthRatio(lists.ID[0].depthsB), 0.4f);
}

// For an 'L' record the clip ends at the breakpoint, so the far side is hit + clip length, 4000 +
// 30 = 4030. For an 'R' record the clip starts there, and the far side is the hit itself. The
// order of the two positions then tells deletion from duplication.
TEST(SvRealign, ClipHitsBecomeDeletionsOrDuplications) {
    struct Case {
        char side;
        int32_t pos;
        size_t clip;
        uint32_t hit;
        const char* call;
    } cases[] = {
        {'L', 5000, 30, 4000, "4030 5000 970 DEL"},
        {'L', 5000, 30, 6000, "5000 6030 1030 DUP"},
        {'R', 5000, 30, 5600, "5000 5600 600 DEL"},
        {'R', 5000, 30, 4000, "4000 5000 1000 DUP"},
        {'R', 5000, 30, 5100, ""},  // 100 bases: too small
        {'R', 5000, 30, kNoHit, ""},
    };
    for (const Case& k : cases) {
        EvidenceTable table;
        GroupTable groups;
        auto& v = table["chr1"];
        v.push_back(record(k.pos, k.side, "ACGT", std::string(k.clip, 'C')));
        RealignLists records{{"chr1", {&v[0]}}};
        HitLists hits{{"chr1", {k.hit}}};
        Captured o;
        writeClipHits(records, hits, o.out, groups);
        auto calls = o.calls();
        ASSERT_EQ(calls.size(), *k.call ? 1u : 0u) << k.side << k.hit;
        if (*k.call) {
            EXPECT_EQ(calls[0], k.call);
        }
        // A record with a hit is used up even if the variant is too small for a line; one without
        // a hit stays active.
        EXPECT_EQ(isActive(v[0], groups), k.hit == kNoHit);
    }
    // two members of one group: the first written deactivates the second
    EvidenceTable table;
    GroupTable groups(1);
    auto& v = table["chr1"];
    v.push_back(record(5000, 'R', "ACGT", std::string(30, 'C')));
    v.push_back(record(5000, 'R', "ACGT", std::string(30, 'C')));
    v[0].group = v[1].group = 0;
    groups[0].members = {{"chr1", 0}, {"chr1", 1}};
    RealignLists records{{"chr1", {&v[0], &v[1]}}};
    // Different hits for the two members, so a second line would show up as a deletion ending at
    // 5700.
    HitLists hits{{"chr1", {5600, 5700}}};
    Captured o;
    writeClipHits(records, hits, o.out, groups);
    EXPECT_EQ(o.calls(), std::vector<std::string>{"5000 5600 600 DEL"});
}

// Both clipped sides of one deletion of [31456, 33956) realign, each to the other's breakpoint:
// one line for the deletion. A line already written (a candidate's) takes the place of both.
TEST(SvRealign, BothSidesOfOneVariantGiveOneLine) {
    // The 'L' record's far side is its hit plus the 60 clip bases: 31398 + 60 = 31458, 2 away from
    // 31456. Two deletions count as one if their starts and ends differ by at most 100. In the
    // third case 31557 - 31456 = 101, so both are written.
    struct Case {
        const char* what;
        uint32_t rightHit, leftHit;  // the 'R' record's clip hit, the 'L' record's
        std::vector<std::string> before;  // lines written before the clip hits, "POS END"
        std::vector<std::string> calls;
    } cases[] = {
        {"both sides, 2 bases apart", 33956, 31398, {}, {"31456 33956 2500 DEL"}},
        {"both sides, 100 bases apart", 33856, 31496, {}, {"31456 33856 2400 DEL"}},
        {"101 bases apart: two variants", 33855, 31497, {}, {"31456 33855 2399 DEL", "31557 33956 2399 DEL"}},
        {"after a candidate's line", 33956, 31396, {"31458 33957"}, {"31458 33957 2499 DEL"}},
        {"a duplication is no deletion", 33956, 31396, {"dup"}, {"31456 33957 2501 DUP", "31456 33956 2500 DEL"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EvidenceTable table;
        GroupTable groups;
        auto& v = table["chrUn_t1"];
        v.push_back(record(31456, 'R', "ACGT", std::string(60, 'C')));
        v.push_back(record(33956, 'L', "ACGT", std::string(60, 'G')));
        RealignLists records{{"chrUn_t1", {&v[0], &v[1]}}};
        HitLists hits{{"chrUn_t1", {k.rightHit, k.leftHit}}};
        Captured o;
        // Lines written earlier through the same output also take part in the comparison, but only
        // against calls of their own type. After the duplication, the two clip hits still give one
        // deletion between them.
        for (const std::string& b : k.before) {
            if (b == "dup") {
                writeSvRecord(o.out, "DUP", "chrUn_t1", 31456, 33956, 'N');
            } else {
                // The text has two five-digit numbers with a blank between them. writeSvRecord
                // adds 1 to the end, so 1 is taken off here.
                writeSvRecord(o.out, "DEL", "chrUn_t1", uint32_t(std::stoul(b.substr(0, 5))),
                              uint32_t(std::stoul(b.substr(6))) - 1, 'N');
            }
        }
        writeClipHits(records, hits, o.out, groups);
        EXPECT_EQ(o.calls(), k.calls);
        // A record whose line was dropped as a repeat is used up as well.
        EXPECT_FALSE(isActive(v[0], groups));
        EXPECT_FALSE(isActive(v[1], groups));
    }
}

class SvRealignRunTest : public SvRunTest {
protected:
    // Evidence: an inversion that maps well (written directly) and a deletion of G[2000, 2400)
    // whose left-clipped side maps poorly (a candidate).
    std::string evidence() {
        // The last record has a MAPQ sum of 10 for a support of 5, a mean of 2, and this turns the
        // deletion into a candidate.
        std::string ev;
        for (const SvEvidence& e : inversionEvidence(G, 1000, 1400)) ev += line("chr1", e);
        ev += line("chr1", record(2001, 'R', G.substr(1900, 100), G.substr(2400, 30)));
        ev += line("chr1", record(2401, 'L', G.substr(2400, 100), G.substr(1970, 30), 5, 10));
        return ev;
    }
    // An aligner stand-in: records its arguments and a copy of the FASTQ, prints a line on
    // standard error, then runs body (which writes the SAM on standard output).
    std::string aligner(const std::string& body) {
        // The script writes each argument on a line of its own, so blanks inside one can be seen.
        // The last argument is the FASTQ, which has to be copied now because the run deletes it
        // afterwards.
        std::string script = "#!/bin/sh\nfor a; do echo \"$a\"; done > '" + path("args") + "'\n" +
                             "for a; do last=$a; done; cp \"$last\" '" + path("fq.copy") + "'\n" +
                             "echo aligner-diagnostic >&2\n" + body + "\n";
        writeFile(path("aligner"), script);
        // The file is run as a program and so needs its execute bits.
        chmod(path("aligner").c_str(), 0755);
        return path("aligner");
    }
    SvDetectStatus runWith(const std::vector<std::string>& command, std::string& out, std::string& err,
                           bool debug = false, const std::string& prefix = "") {
        // The evidence is written again for each run, so the runs in one test differ only in
        // command, debug and prefix.
        writeFile(path("ev.txt"), evidence());
        testing::internal::CaptureStderr();
        SvDetectStatus rc = detectStructuralVariants(path("ev.txt").c_str(), path("sv.txt").c_str(),
                                                     path("ref.fa").c_str(), {}, debug, command,
                                                     prefix.empty() ? path("sv_map_tmp") : prefix);
        err = testing::internal::GetCapturedStderr();
        out = readFile(path("sv.txt"));
        return rc;
    }
    std::string inversionLine() {
        return "chr1\t1001\t.\t" + std::string(1, G[1000]) +
               "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=401;SOMATIC;CIEND=-100,100;END=1402\tGT\t./.\n";
    }
    // POS is fixed at 2001, so the length follows from the end: 2402 gives 401 and 2382 gives 381.
    std::string deletionLine(int end) {
        return "chr1\t2001\t.\t" + std::string(1, G[2000]) + "\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=" +
               std::to_string(end - 2001) + ";SOMATIC;CIEND=-100,100;END=" + std::to_string(end) + "\tGT\t./.\n";
    }
    // Looks at the default prefix alone; a test with a prefix of its own must check its own names.
    bool tempFilesGone() { return access(path("sv_map_tmp.fq").c_str(), F_OK) != 0 &&
                                  access(path("sv_map_tmp.sam").c_str(), F_OK) != 0; }
};

TEST_F(SvRealignRunTest, CandidatesMoveToTheirHitsAndAreWritten) {
    std::string out, err;
    // without a command the candidate is dropped
    ASSERT_EQ(runWith({}, out, err), SvDetectStatus::Ok);
    EXPECT_EQ(out, inversionLine());
    // header only: written where it was detected
    ASSERT_EQ(runWith({aligner("echo '@HD\tVN:1.6'")}, out, err), SvDetectStatus::Ok) << err;
    // The direct call comes first and the candidate after it, at its detected place because no hit
    // moved it.
    EXPECT_EQ(out, inversionLine() + deletionLine(2402));
    EXPECT_EQ(err, "");  // the aligner's standard error is discarded
    // The reference and the FASTQ are appended to the words of the command, in this order.
    EXPECT_EQ(readFile(path("args")), path("ref.fa") + "\n" + path("sv_map_tmp.fq") + "\n");
    // The read is the anchor of the poorly mapped left-clipped record, and its index 0 is that of
    // the one candidate.
    const std::string seq = G.substr(2400, 100);
    EXPECT_EQ(readFile(path("fq.copy")), "@DS_chr1_0\n" + seq + "\n+\n" + seq + "\n");
    EXPECT_TRUE(tempFilesGone());
    // a hit at 2381 moves the left-clipped breakpoint
    ASSERT_EQ(runWith({aligner("printf 'DS_chr1_0\\t0\\tchr1\\t2381\\t60\\t100M\\t*\\t0\\t0\\t*\\t*\\n'")}, out, err),
              SvDetectStatus::Ok)
        << err;
    // The hit replaces 2401, as it is closer to the other breakpoint, and END is 2381 + 1.
    EXPECT_EQ(out, inversionLine() + deletionLine(2382));
    EXPECT_TRUE(tempFilesGone());
    // with debug the aligner's standard error is kept
    ASSERT_EQ(runWith({aligner("echo '@HD\tVN:1.6'")}, out, err, true), SvDetectStatus::Ok);
    EXPECT_NE(err.find("aligner-diagnostic"), std::string::npos);
    EXPECT_NE(err.find("Realigning..."), std::string::npos);
}

TEST_F(SvRealignRunTest, ArgumentsReachTheProgramUnchanged) {
    // With a shell in between, the blank, semicolon, $( ) and backticks would be split or run, and
    // the * below expanded. The arguments must arrive byte for byte.
    const std::string dir = path("my dir;$(x) `y`");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string out, err;
    ASSERT_EQ(runWith({aligner("echo '@HD\tVN:1.6'"), "--opt", "a b", "*"}, out, err, false, dir + "/tmp"),
              SvDetectStatus::Ok)
        << err;
    EXPECT_EQ(readFile(path("args")), "--opt\na b\n*\n" + path("ref.fa") + "\n" + dir + "/tmp.fq\n");
    // The temporary files go by the given prefix, so they are looked for in this directory.
    EXPECT_EQ(access((dir + "/tmp.fq").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir + "/tmp.sam").c_str(), F_OK), -1);
}

TEST_F(SvRealignRunTest, FailuresKeepTheDirectCallsAndRemoveTheTemporaryFiles) {
    // With sh -c the last word becomes $0 of the script, and the appended reference and FASTQ
    // become $1 and $2. The FASTQ has 215 bytes: a name line of 11, two lines of 101 and a
    // separator of 2.
    struct Case {
        std::vector<std::string> command;
        std::string message;
    } cases[] = {
        {{"false"}, "Error in realigning: false exited with status 1\n"},
        {{"korva-no-such-aligner"}, "Error in realigning: cannot run korva-no-such-aligner: No such file or directory\n"},
        {{"sh", "-c", "kill -9 $$", "sh"}, "Error in realigning: sh killed by signal 9\n"},
        {{"sh", "-c", "echo 'DS_chr1_0\t0\tchr1'", "sh"}, "Wrong line from: "},
        // SAM of other reads than the FASTQ's: a name that is none of this run's, one of a
        // candidate the run does not have, and a read of another file
        {{"sh", "-c", "printf 'DS_chr1\\t0\\tchr1\\t2381\\t60\\t100M\\t*\\t0\\t0\\t*\\t*\\n'", "sh"},
         "Error in realigning: the mapping command 'sh -c 'printf 'DS_chr1\\t0\\tchr1\\t2381\\t60\\t100M\\t*\\t0\\t0\\t*\\t*\\n'' "
         "sh' wrote alignments of other reads than those of its FASTQ: line 1 of its output names read DS_chr1, which "
         "the FASTQ does not hold\n"},
        {{"sh", "-c", "printf '@HD\\tVN:1.6\\nDS_chr1_7\\t0\\tchr1\\t2381\\t60\\t100M\\t*\\t0\\t0\\t*\\t*\\n'", "sh"},
         "FASTQ: line 2 of its output names read DS_chr1_7, which the FASTQ does not hold\n"},
        {{"sh", "-c", "printf 'r1\\t4\\t*\\t0\\t0\\t*\\t*\\t0\\t0\\tACGT\\t*\\n'", "sh"},
         "FASTQ: line 1 of its output names read r1, which the FASTQ does not hold\n"},
        // nothing at all for a FASTQ that holds a read: not even a header
        {{"true", "--quiet"}, "Error in realigning: the mapping command 'true --quiet' wrote nothing for a FASTQ of 215 bytes\n"},
    };
    for (const Case& c : cases) {
        std::string out, err;
        // A failed realignment has a status of its own, apart from Failed, because the calls found
        // directly are still in the output.
        EXPECT_EQ(runWith(c.command, out, err), SvDetectStatus::RealignFailed) << c.command[0];
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(out, inversionLine());
        EXPECT_TRUE(tempFilesGone());
    }
    // a file already at a temporary name is neither used nor removed
    writeFile(path("sv_map_tmp.sam"), "theirs");
    std::string out, err;
    EXPECT_EQ(runWith({aligner("true")}, out, err), SvDetectStatus::RealignFailed);
    EXPECT_NE(err.find("Error in realigning: cannot create " + path("sv_map_tmp.sam") + ": File exists"),
              std::string::npos)
        << err;
    EXPECT_EQ(readFile(path("sv_map_tmp.sam")), "theirs");
    EXPECT_EQ(access(path("sv_map_tmp.fq").c_str(), F_OK), -1);
    EXPECT_EQ(out, inversionLine());
}

}  // namespace

}  // namespace korva::sv
