// Unit tests of the gVCF block "#FGQB" line: writing, reading back and rejecting malformed lines.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "readdata/gqblock.h"
#include "readdata/iohandle.h"
#include "vcftest_util.h"

namespace korva {

namespace {

// The span follows from ref alone: five bases at start 999 give end 1004. dp and gq have to be
// passed with one value per base of ref, since nothing here checks their lengths against it.
GQBlock block(uint32_t start, std::vector<char> ref, std::vector<int32_t> dp, std::vector<int32_t> gq,
              std::vector<int32_t> minPL, int minGQ = 20, int maxGQ = 30) {
    GQBlock b;
    b.minGQ = minGQ;
    b.maxGQ = maxGQ;
    b.start = start;
    b.end = start + ref.size();
    b.ref = ref;
    b.dp = dp;
    b.gq = gq;
    b.minPL = minPL;
    return b;
}

std::string text(const GQBlock& b, const char* contig = "chr1") {
    std::string s;
    b.formatLine(s, contig);
    return s;
}

// Goes through a real file, so that read() sees the same kind of handle as in normal use. A later
// call with the same name replaces the content, so a test finishes with one handle before it asks
// for the next.
std::unique_ptr<IOHandle> reader(const std::string& name, const std::string& content) {
    std::string path = vcftest::scratchPath(name);
    vcftest::spill(path, content);
    return std::unique_ptr<IOHandle>(openIOHandle(path.c_str(), "r"));
}

TEST(GqBlock, WorkedLineWrittenAndReadBack) {
    GQBlock b = block(999, {'A', 'A', 'A', 'C', 'G'}, {10, 10, 10, 12, 12}, {25, 25, 27, 27, 27}, {0, 30, 300});
    // The stored start 999 is 0-based and the line shows 1000. In the REF runs a number counts the
    // further copies, so AAA is "A2" and a lone C has no number; in the DP and GQ runs it counts
    // all copies, so three tens are "10x3".
    const std::string expect = "#FGQB\t5\t20\t30\tchr1\t1000\tA2CG\t10x3+12x2\t25x2+27x3\t0,30,300\n";
    std::string path = vcftest::scratchPath("worked.fgqb");
    {
        // The handle lives in its own scope, so it is destroyed before the file is read back
        // below.
        std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
        ASSERT_TRUE(out);
        EXPECT_TRUE(b.write(out.get(), "chr1"));
    }
    EXPECT_EQ(vcftest::slurp(path), expect);

    // Two equal lines in a row: the second pass of the loop succeeds only if the first read
    // stopped right after its newline.
    auto in = reader("worked2.fgqb", expect + expect);
    char contig[1024];
    for (int i = 0; i < 2; ++i) {
        GQBlock r;
        ASSERT_TRUE(r.read(in.get(), contig, sizeof contig));
        EXPECT_STREQ(contig, "chr1");
        EXPECT_EQ(r.minGQ, 20);
        EXPECT_EQ(r.maxGQ, 30);
        EXPECT_EQ(r.start, 999u);
        EXPECT_EQ(r.end, 1004u);
        EXPECT_EQ(r.ref, b.ref);
        EXPECT_EQ(r.dp, b.dp);
        EXPECT_EQ(r.gq, b.gq);
        EXPECT_EQ(r.minPL, b.minPL);
    }
}

TEST(GqBlock, RoundTripTable) {
    struct Case {
        GQBlock b;
        const char* expect;
    };
    // Besides plain runs, the rows cover a single base without counts, lower-case bases kept as
    // given, different values joined by "+" without a count, an empty minPL that leaves an empty
    // last field, and a negative PL. "NnN" stays three runs because N and n are different bases.
    Case cases[] = {
        {block(0, {'A', 'A', 'A', 'A'}, {7, 7, 7, 7}, {3, 3, 3, 3}, {0, 3, 30}),
         "#FGQB\t4\t20\t30\tchr1\t1\tA3\t7x4\t3x4\t0,3,30\n"},
        {block(41, {'T'}, {9}, {60}, {0, 60, 600}), "#FGQB\t1\t20\t30\tchr1\t42\tT\t9\t60\t0,60,600\n"},
        {block(5, {'g', 'g'}, {1, 2}, {0, 0}, {}, -1, 1), "#FGQB\t2\t-1\t1\tchr1\t6\tg1\t1+2\t0x2\t\n"},
        {block(5, {'N', 'n', 'N'}, {0, 0, 0}, {0, 0, 0}, {0, -5}, -1, -1),
         "#FGQB\t3\t-1\t-1\tchr1\t6\tNnN\t0x3\t0x3\t0,-5\n"},
    };
    for (auto& c : cases) {
        ASSERT_EQ(text(c.b), c.expect);
        auto in = reader("rt.fgqb", c.expect);
        GQBlock r;
        char contig[64];
        ASSERT_TRUE(r.read(in.get(), contig, sizeof contig)) << c.expect;
        // Formatting the block just read must give the same bytes again, which compares all fields
        // at once, the contig name included.
        EXPECT_EQ(text(r, contig), c.expect);
    }
}

TEST(GqBlock, OtherLinesStayUnread) {
    // "#FGQ" is shorter than the tag and "#FGQBX" only starts with it, so the tag must match as a
    // whole field. The empty string stands for the end of the file.
    for (const char* other : {"chr1\t5\t.\tA\tC\t.\t.\t.\n", "##INFO=<ID=X>\n", "#FGQ\n", "#FGQBX\t1\n", ""}) {
        auto in = reader("other.fgqb", other);
        // The block and the contig buffer start out filled, so the checks below show that read()
        // clears them and does not merely leave them alone.
        GQBlock r = block(0, {'A'}, {1}, {1}, {0});
        char contig[16] = "junk";
        // A line of another kind is no error: read() returns true, and the caller tells the case
        // by the empty contig name and the empty block.
        ASSERT_TRUE(r.read(in.get(), contig, sizeof contig)) << other;
        EXPECT_STREQ(contig, "");
        EXPECT_EQ(r.minGQ, -1);
        EXPECT_EQ(r.maxGQ, -1);
        EXPECT_TRUE(r.empty());
        EXPECT_TRUE(r.ref.empty() && r.dp.empty() && r.gq.empty() && r.minPL.empty());
        // The position must still be 0, and the read below must return the whole line, so that the
        // caller can parse it as something else.
        EXPECT_EQ(in->seek(0, SEEK_CUR), 0);
        char buf[64] = {0};
        EXPECT_EQ(in->read(buf, sizeof buf - 1), (ssize_t)strlen(other));
        EXPECT_STREQ(buf, other);
    }
}

TEST(GqBlock, MalformedLinesAreRejected) {
    const char* bad[] = {
        "#FGQB\t3\t20\t30\tchr1\t10\tA3\t7x3\t1x3\t0\n",        // REF runs one too many
        "#FGQB\t3\t20\t30\tchr1\t10\tA1\t7x3\t1x3\t0\n",        // REF runs one short
        "#FGQB\t3\t20\t30\tchr1\t10\tA2\t7x4\t1x3\t0\n",        // DP one too many
        "#FGQB\t3\t20\t30\tchr1\t10\tA2\t7x2\t1x3\t0\n",        // DP one short
        "#FGQB\t3\t20\t30\tchr1\t10\tA2\t7x3\t1x3+2\t0\n",      // GQ overflows
        "#FGQB\t3\t20\t30\tchr1\t10\tA2\t7x3\t1x3\t0,1",        // minPL not ended by NL
        "#FGQB\t3\t20\t30\tchr1\t10\tA2\t7x3\t1x3\t0;1\n",      // minPL separator
        "#FGQB\t3 20\t30\tchr1\t10\tA2\t7x3\t1x3\t0\n",         // missing TAB
        "#FGQB\t3\t20\t30\tchr1",                               // ends inside the contig
        "#FGQB\t3\t20\t30\tchr1\t10\tA2",                       // ends inside REF runs
        "#FGQB\t-3\t20\t30\tchr1\t10\t\t\t\t\n",                // negative length
        "#FGQB\t3\t20\t30\tchr1\t0\tA2\t7x3\t1x3\t0\n",         // position 0
        "#FGQB\t2000000000\t20\t30\tchr1\t10\tA1999999999\t7x2000000000\t1x2000000000\t0\n",  // huge
        "#FGQB\t3\t20\t30\tchr1\t10\tA2\t7x-3\t1x3\t0\n",       // negative count
        "#FGQB\t3\t99999999999\t30\tchr1\t10\tA2\t7x3\t1x3\t0\n",  // value beyond int
    };
    for (const char* line : bad) {
        auto in = reader("bad.fgqb", line);
        GQBlock r;
        char contig[64];
        // A malformed line is reported by the return value, not by an exception, and the test asks
        // nothing about what the block holds afterwards.
        EXPECT_FALSE(r.read(in.get(), contig, sizeof contig)) << line;
    }
}

TEST(GqBlock, CheckRefusesBeforeLists) {
    // The span is shown to the check before the per-position lists are allocated.
    auto in = reader("check.fgqb", "#FGQB\t268435455\t0\t20\tchr3\t1\tA268435454\t1x268435455\t1x268435455\t0\n");
    GQBlock r;
    char contig[64];
    std::string seen;
    // The check gets 0-based, half-open bounds: POS 1 and length 268435455 arrive as 0 and
    // 268435455. What it throws passes through read() to the caller.
    auto check = [&](const char* c, uint32_t start, uint32_t end) {
        seen = std::string(c) + ":" + std::to_string(start) + "-" + std::to_string(end);
        throw std::runtime_error("refused");
    };
    EXPECT_THROW(r.read(in.get(), contig, sizeof contig, check), std::runtime_error);
    EXPECT_EQ(seen, "chr3:0-268435455");
    // Capacity is compared rather than size, because a list that was reserved but not yet filled
    // would still have size 0.
    EXPECT_EQ(r.ref.capacity() + r.dp.capacity() + r.gq.capacity(), 0u);
}

TEST(GqBlock, ContigNameBoundedByBuffer) {
    // A 16-byte buffer accepts names of at most 14 bytes.
    for (int len : {13, 14, 15, 40}) {
        std::string name(len, 'c');
        std::string l = "#FGQB\t1\t0\t1\t" + name + "\t1\tA\t1\t1\t0\n";
        auto in = reader("contig.fgqb", l);
        GQBlock r;
        char contig[16];
        // 14 and 15 lie on the two sides of the limit, and 40 is longer than the buffer itself, so
        // a name too long has to fail instead of being cut.
        EXPECT_EQ(r.read(in.get(), contig, sizeof contig), len <= 14) << len;
        if (len <= 14) {
            EXPECT_EQ(std::string(contig), name);
        }
    }
}

}  // namespace

}  // namespace korva
