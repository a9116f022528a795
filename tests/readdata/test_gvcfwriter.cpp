// Unit tests of the gVCF writer: block joins, seams between steps, partial output with "#FGQB" lines and the merge of partial files.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/gvcfwriter.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"
#include "vcftest_util.h"

namespace korva {

namespace {

using vcftest::errorOf;
using vcftest::scratchPath;
using vcftest::slurp;
using vcftest::spill;

// A block [start, end) of band [minGQ, minGQ + 20) with GQ minGQ + 1 everywhere.
GQBlock block(uint32_t start, uint32_t end, int minGQ) {
    GQBlock b;
    b.minGQ = minGQ;
    b.maxGQ = minGQ + 20;
    b.start = start;
    b.end = end;
    // All three lists get one entry per position, so block(8, 30, 20) holds 22 of each, with GQ 21
    // and minPL {0, 21, 210}. Blocks of one band thus agree in their minPL, and a test that wants
    // a mismatch has to set it by hand.
    b.gq.assign(end - start, minGQ + 1);
    b.dp.assign(end - start, 10);
    b.ref.assign(end - start, 'A');
    b.minPL = {0, minGQ + 1, 10 * (minGQ + 1)};
    return b;
}

// Stands for a step that has no leading or trailing block to hand over.
GQBlock none() {
    GQBlock b;
    b.start = b.end = 0;
    return b;
}

// An empty block at a 0-based position: where a step's blocks resume after its last record.
GQBlock emptyAt(uint32_t pos) {
    GQBlock b;
    b.start = b.end = pos;
    return b;
}

// One item of a step's temporary file: a variant at a 1-based position, or a block record.
struct Item {
    // Zero marks a block record, which works because 1-based positions start at 1; blk is then the
    // part that counts.
    int variant = 0;
    GQBlock blk;
};
Item variant(int pos) { return Item{pos, {}}; }
Item blockItem(GQBlock b) { return Item{0, std::move(b)}; }

// Only the items are written to the step's temporary file. lead and trail travel beside it in the
// Result, because their neighbours in the next or previous step may still extend them.
struct Step {
    const char* chrom;
    GQBlock lead;
    std::vector<Item> items;
    GQBlock trail;
};

// Writes each step through a clone and merges it, as walkers and the merger do.
void runSteps(GVCFWriter& w, const std::string& out, std::vector<Step> steps) {
    // The steps are taken by value since the loop swaps their blocks out; a caller such as the
    // partial merge test can pass the same list again. They must come in genome order, as each one
    // is merged right after it is written.
    int n = 0;
    for (Step& s : steps) {
        std::string temp = out + "_" + std::to_string(n++);
        std::unique_ptr<GVCFWriter> clone(static_cast<GVCFWriter*>(w.clone()));
        clone->open(temp.c_str());
        clone->beginContig(s.chrom);
        for (Item& it : s.items) {
            if (it.variant) {
                std::string text = std::string(s.chrom) + "\t" + std::to_string(it.variant) + "\t.\tA\tC\t50\t.\t.\tGT\t0/1\n";
                // The guard gets the record's 0-based, half-open span, so position 101 becomes
                // [100, 101). It has to be alive around the write, and it ends with this branch,
                // before the next item begins.
                VCFWriter::IndexEntryGuard guard(clone.get(), it.variant - 1, it.variant);
                EXPECT_GE(clone->output()->write(text.data(), text.size()), 0);
            } else {
                clone->writeGQBlock(it.blk, 0);
            }
        }
        GVCFWriter::Result r;
        // Both blocks must be in the Result before endContig() and mergeFile() are given it.
        std::swap(r.leadingBlock, s.lead);
        std::swap(r.trailingBlock, s.trail);
        clone->endContig(r);
        // The clone is closed before the merge opens the same path, so that the merge finds the
        // finished file.
        clone->close();
        w.mergeFile(&r, temp.c_str());
        unlink(temp.c_str());
    }
}

// The contig lengths matter to the merge tests: a block may not reach past the end of its contig.
VCFHeader testHeader() {
    VCFHeader h;
    h.addDefinition("contig", "chr1", "length", "2300000", nullptr);
    h.addDefinition("contig", "chr2", "length", "1200000", nullptr);
    h.addSample("S1");
    return h;
}

// Data lines as "POS" or "POS-END" items, "#FGQB" lines as "F<length>/<minGQ>@<contig>:<POS>".
std::string summary(const std::string& path) {
    // Reading through an IOHandle lets the same summary serve the plain and the ".gz" outputs.
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = in->read(buf, sizeof buf)) > 0;) text.append(buf, n);
    std::istringstream ss(text);
    std::string out, ln;
    while (std::getline(ss, ln)) {
        std::vector<std::string> f;
        std::istringstream ls(ln);
        for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
        // This must come before the test for '#', which would otherwise skip the "#FGQB" lines
        // along with the header.
        if (f[0] == "#FGQB") {
            out += "F" + f[1] + "/" + f[2] + "@" + f[4] + ":" + f[5] + " ";
        } else if (ln[0] != '#') {
            // INFO is the eighth column. Everything after "END=" is taken, so END has to be its
            // last entry: POS 102 with "END=1500" gives "chr1:102-1500". A record without END
            // shows its position only.
            size_t e = f[7].find("END=");
            out += f[0] + ":" + f[1] + (e == std::string::npos ? "" : "-" + f[7].substr(e + 4)) + " ";
        }
    }
    return out;
}

std::unique_ptr<GVCFWriter> openWriter(const std::string& out, bool partial, bool gvcf = true) {
    GenomeIndex::Param p;
    p.type = "vcf";
    p.partial = partial;
    p.gvcf = gvcf;
    auto w = std::make_unique<GVCFWriter>("Caller", p);
    // The file is opened before the header goes out, and both happen here, so that tests can start
    // with their steps at once.
    w->open(out.c_str());
    VCFHeader h = testHeader();
    w->writeHeader(h);
    return w;
}

TEST(GvcfWriterBlocks, MergeGQBlockCases) {
    struct Case {
        const char* name;
        GQBlock b1, b2;
        // Both blocks are checked because the merge changes both. A first block that was absorbed
        // comes back as 0-0, and what remains to be carried on is in the second.
        uint32_t s1, e1, s2, e2;  // expected ranges afterwards
        int gq2;
    } cases[] = {
        {"gap", block(0, 10, 0), block(20, 30, 0), 0, 10, 20, 30, 0},
        {"b2 inside b1", block(0, 30, 20), block(10, 20, 0), 0, 0, 0, 20, 20},
        {"same band joined", block(0, 10, 20), block(8, 30, 20), 0, 0, 0, 30, 20},
        {"other band trimmed", block(0, 10, 20), block(8, 30, 40), 0, 10, 10, 30, 40},
        {"touching bands", block(0, 10, 20), block(10, 30, 40), 0, 10, 10, 30, 40},
    };
    for (auto& c : cases) {
        // When the bands differ, the overlap stays with the first block: [0, 10) and [8, 30) leave
        // [10, 30) in the second. With equal bands the second becomes [0, 30). A second block
        // lying inside the first comes back as [0, 20) in the band of the first.
        mergeGQBlock(c.b1, c.b2);
        EXPECT_EQ(c.b1.start, c.s1) << c.name;
        EXPECT_EQ(c.b1.end, c.e1) << c.name;
        EXPECT_EQ(c.b2.start, c.s2) << c.name;
        EXPECT_EQ(c.b2.end, c.e2) << c.name;
        EXPECT_EQ(c.b2.minGQ, c.gq2) << c.name;
        // The per-position list must shrink or grow with the span; in the trimmed case the two
        // overlapping entries go and 20 of 22 remain.
        EXPECT_EQ(c.b2.gq.size(), c.e2 - c.s2) << c.name;
    }
    // Same band and overlapping, but three PL values against two: there is no common minimum to
    // form, so the merge throws.
    GQBlock a = block(0, 10, 20), b = block(5, 20, 20);
    b.minPL = {0, 3};
    EXPECT_THROW(mergeGQBlock(a, b), GVCFBlockError);
    // The first block must not start behind the second; blocks in the wrong order are an error and
    // are not swapped.
    GQBlock c = block(50, 60, 20), d = block(0, 10, 20);
    EXPECT_THROW(mergeGQBlock(c, d), GVCFBlockError);
}

TEST(GvcfWriterSeams, BlocksAcrossStepSeams) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Written in the form of summary(), with 1-based positions. In the first case [101, 1000)
        // and [1000, 1500) share band 20 and become one record, "chr1:102-1500"; with band 40
        // after the seam they stay two, split at 1000 and 1001.
        std::string expect;
    } cases[] = {
        {"same band joins across the seam",
         {{"chr1", block(0, 100, 0), {variant(101)}, block(101, 1000, 20)},
          {"chr1", block(1000, 1500, 20), {variant(1501)}, block(1501, 2000, 0)}},
         "chr1:1-100 chr1:101 chr1:102-1500 chr1:1501 chr1:1502-2000 "},
        {"band change at the seam",
         {{"chr1", block(0, 100, 0), {variant(101)}, block(101, 1000, 20)},
          {"chr1", block(1000, 1500, 40), {variant(1501)}, block(1501, 2000, 0)}},
         "chr1:1-100 chr1:101 chr1:102-1000 chr1:1001-1500 chr1:1501 chr1:1502-2000 "},
        {"one band over a whole step",
         {{"chr1", block(0, 100, 0), {variant(101)}, block(101, 1000, 20)},
          {"chr1", none(), {}, block(1000, 2000, 20)},
          {"chr1", block(2000, 2500, 20), {variant(2501)}, block(2501, 3000, 0)}},
         "chr1:1-100 chr1:101 chr1:102-2500 chr1:2501 chr1:2502-3000 "},
        {"step records before the pending block are dropped, one inside cuts it",
         {{"chr1", block(0, 100, 0), {variant(101)}, block(101, 1000, 20)},
          {"chr1", none(), {variant(50), variant(601)}, block(601, 2000, 20)}},
         "chr1:1-100 chr1:101 chr1:102-600 chr1:601 chr1:602-2000 "},
        {"a step lying in covered ground contributes nothing",
         {{"chr1", block(0, 100, 0), {variant(101)}, block(101, 1000, 20)},
          {"chr1", none(), {variant(60)}, block(60, 90, 20)}},
         "chr1:1-100 chr1:101 chr1:102-1000 "},
        {"an empty trailing block keeps the step's records",
         {{"chr1", none(), {variant(11), variant(12)}, none()},
          {"chr1", none(), {variant(1001)}, none()},
          {"chr2", none(), {variant(5)}, none()}},
         "chr1:11 chr1:12 chr1:1001 chr2:5 "},
        // The first step ends with a record whose END (0-based 120) lies past its last unit; the
        // next one starts with a record inside it, as one pass writes them, and resumes after it.
        {"a step's record inside the last record of the output stays",
         {{"chr1", block(0, 100, 0), {variant(101)}, emptyAt(120)},
          {"chr1", emptyAt(110), {variant(111)}, block(111, 2000, 20)}},
         "chr1:1-100 chr1:101 chr1:111 chr1:112-2000 "},
        {"blocks written inside a step stay in place",
         {{"chr1", block(0, 100, 0), {variant(101), blockItem(block(101, 200, 40)), variant(201)}, block(201, 1000, 0)},
          {"chr2", block(0, 10, 0), {}, block(10, 20, 20)}},
         "chr1:1-100 chr1:101 chr1:102-200 chr1:201 chr1:202-1000 chr2:1-10 chr2:11-20 "},
    };
    int n = 0;
    for (auto& c : cases) {
        std::string out = scratchPath("seam" + std::to_string(n++) + ".g.vcf");
        auto w = openWriter(out, false);
        runSteps(*w, out, c.steps);
        // The last trailing block is still pending here, as a further step could extend it. The
        // summary is taken only after the close, which puts that block into the file.
        w->close();
        EXPECT_EQ(summary(out), c.expect) << c.name;
    }
}

TEST(GvcfWriterSeams, DroppedRecordsLeaveTheIndex) {
    std::string out = scratchPath("dropped.g.vcf");
    auto w = openWriter(out, false);
    runSteps(*w, out,
             {{"chr1", block(0, 100, 0), {variant(101)}, block(101, 1000, 20)},
              {"chr1", none(), {variant(50), variant(601)}, block(601, 2000, 20)}});
    w->close();
    std::unique_ptr<GenomeIndex> index(openVariantIndex(out.c_str(), GenomeIndex::Param{}));
    ASSERT_TRUE(index->load(out.c_str()));
    // The five are the blocks 1-100, 102-600 and 602-2000 and the variants 101 and 601. The
    // variant at 50 lies in ground already covered, so it must be missing from the index as well
    // as from the text.
    EXPECT_EQ(index->find("chr1")->count, 5);  // the dropped record left the step's entries
}

TEST(GvcfWriterPartial, LeadingAndTrailingBlockLines) {
    std::string out = scratchPath("partial.g.vcf");
    auto w = openWriter(out, true);
    // Lengths and positions in the summary follow from these spans: [0, 100) on chr2 gives
    // "F100/0@chr2:1" and [101, 300) gives "F199/20@chr2:102". The empty leading line of chr1 has
    // length 0 and takes the position of the first record, 11.
    runSteps(*w, out,
             {{"chr1", none(), {variant(11)}, block(11, 500, 20)},
              {"chr2", block(0, 100, 0), {variant(101)}, block(101, 300, 20)}});
    w->close();
    // chr1 opens with an empty leading line, its pending block becomes an ordinary record at the
    // contig change, chr2 opens with its first block and the file ends with its trailing block.
    EXPECT_EQ(summary(out), "F0/-1@chr1:11 chr1:11 chr1:12-500 F100/0@chr2:1 chr2:101 F199/20@chr2:102 ");
}

TEST(GvcfWriterPartial, MergeOfPartialFilesEqualsOneRun) {
    // The cut between the two partial files comes after the first step, inside the run of band 20
    // that reaches from 101 to 1500. The merge therefore has to join a trailing line of one file
    // with the leading line of the next.
    std::vector<Step> all = {
        {"chr1", block(0, 100, 0), {variant(101)}, block(101, 1000, 20)},
        {"chr1", block(1000, 1500, 20), {variant(1501)}, block(1501, 2000, 0)},
        {"chr2", none(), {variant(1)}, block(1, 400, 40)},
        {"chr2", block(400, 500, 40), {}, block(500, 900, 0)},
    };
    std::string whole = scratchPath("whole.g.vcf.gz");
    {
        auto w = openWriter(whole, false);
        runSteps(*w, whole, all);
        w->close();
    }
    std::string p1 = scratchPath("part1.g.vcf.gz"), p2 = scratchPath("part2.g.vcf.gz");
    {
        auto w = openWriter(p1, true);
        runSteps(*w, p1, {all[0]});
        w->close();
    }
    {
        auto w = openWriter(p2, true);
        // Three steps go into one partial file, so seams inside a shard and the change to chr2 are
        // covered too, not only the seam between the files.
        runSteps(*w, p2, {all[1], all[2], all[3]});
        w->close();
    }
    // Only the first 15 characters are compared, which cut the position 1001 after "10". They show
    // that the file opens with its leading block as a "#FGQB" line.
    EXPECT_EQ(summary(p2).substr(0, 15), "F500/20@chr1:10");
    std::string merged = scratchPath("merged.g.vcf.gz");
    {
        GVCFWriter m("Caller", GenomeIndex::Param{"vcf", false, false});
        m.open(merged.c_str());
        // The parts are merged in genome order, and m writes no header of its own here.
        m.merge(p1.c_str());
        m.merge(p2.c_str());
        m.close();
    }
    EXPECT_EQ(summary(merged), summary(whole));
    // The literal list stands beside the comparison with the whole run, so that two files with the
    // same mistake cannot pass.
    EXPECT_EQ(summary(merged), "chr1:1-100 chr1:101 chr1:102-1500 chr1:1501 chr1:1502-2000 chr2:1 chr2:2-500 chr2:501-900 ");
}

// Without reference blocks (a caller in a variant mode) the pieces of a sharded run are plain VCF
// files: no "#FGQB" line, and the merge gives the records of one run.
TEST(GvcfWriterPartial, PlainPiecesWithoutBlocks) {
    // No step has a block on either side, so nothing can be pending at a seam and the records just
    // follow one another.
    std::vector<Step> all = {
        {"chr1", none(), {variant(11), variant(12)}, none()},
        {"chr1", none(), {variant(1001)}, none()},
        {"chr2", none(), {variant(5)}, none()},
    };
    std::string whole = scratchPath("plain-whole.vcf.gz");
    {
        auto w = openWriter(whole, false, false);
        runSteps(*w, whole, all);
        w->close();
    }
    GVCFWriter m("Caller", GenomeIndex::Param{"vcf", false, false});
    std::string merged = scratchPath("plain-merged.vcf.gz");
    m.open(merged.c_str());
    for (int i = 0; i < 3; ++i) {
        std::string part = scratchPath("plain-part" + std::to_string(i) + ".vcf.gz");
        auto w = openWriter(part, true, false);
        runSteps(*w, part, {all[i]});
        w->close();
        // Contig names and numbers hold no capital F, so finding one in the summary would mean a
        // "#FGQB" line.
        EXPECT_EQ(summary(part).find('F'), std::string::npos) << summary(part);
        m.merge(part.c_str());
    }
    m.close();
    EXPECT_EQ(summary(merged), "chr1:11 chr1:12 chr1:1001 chr2:5 ");
    EXPECT_EQ(summary(merged), summary(whole));
}

TEST(GvcfWriterPartial, PartialFileOfOneBlockOnly) {
    // The middle shard lies inside one block: its file holds a single "#FGQB" line and its
    // index no record at all, yet the block must join its neighbours.
    std::vector<Step> all = {
        {"chr1", block(0, 100, 0), {variant(101)}, block(101, 1000, 20)},
        {"chr1", none(), {}, block(1000, 5000, 20)},
        {"chr1", block(5000, 5500, 20), {variant(5501)}, block(5501, 6000, 0)},
    };
    // Both the compressed and the plain form are run, as a part without any indexed record has to
    // be found and read in either.
    for (const char* ext : {".g.vcf.gz", ".g.vcf"}) {
        std::string whole = scratchPath(std::string("one-whole") + ext);
        {
            auto w = openWriter(whole, false);
            runSteps(*w, whole, all);
            w->close();
        }
        std::string merged = scratchPath(std::string("one-merged") + ext);
        GVCFWriter m("Caller", GenomeIndex::Param{"vcf", false, false});
        m.open(merged.c_str());
        for (int i = 0; i < 3; ++i) {
            std::string part = scratchPath("one-part" + std::to_string(i) + ext);
            auto w = openWriter(part, true);
            runSteps(*w, part, {all[i]});
            w->close();
            // The middle part holds nothing but [1000, 5000), which shows as 4000 positions from
            // 1001.
            if (i == 1) {
                EXPECT_EQ(summary(part), "F4000/20@chr1:1001 ") << ext;
            }
            // The error text is compared with the empty string, so a merge that throws shows its
            // message in the test output.
            EXPECT_EQ(errorOf([&] { m.merge(part.c_str()); }), "") << ext;
        }
        m.close();
        EXPECT_EQ(summary(merged), summary(whole)) << ext;
        // "chr1:102-5500" is joined from three files: [101, 1000), [1000, 5000) and [5000, 5500),
        // all of band 20.
        EXPECT_EQ(summary(merged), "chr1:1-100 chr1:101 chr1:102-5500 chr1:5501 chr1:5502-6000 ") << ext;
    }
}

TEST(GvcfWriterPartial, InvalidPartialFiles) {
    const std::string head =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2300000>\n##contig=<ID=chr2,length=1200000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    // A valid record that ends each body, so an error has to come from what stands before it or
    // from how the two fit together.
    const std::string rec = "chr1\t500\t.\tA\tC\t50\t.\t.\tGT\t0/1\n";
    struct Case {
        const char* name;
        // An empty message means that the merge must succeed, as with the leading line of length
        // 0. In "beyond", 5000 positions from 2299000 run to 2303999, past the 2300000 of chr1; in
        // "malformed" the GQ runs cover four positions of five; in "out of order" chr2 comes
        // before chr1, against the order of the header.
        std::string body, message;
    } cases[] = {
        {"beyond", "#FGQB\t5000\t0\t20\tchr1\t2299000\tA4999\t1x5000\t1x5000\t0,1,10\n" + rec,
         "reaches past the contig's end"},
        {"malformed", "#FGQB\t5\t0\t20\tchr1\t1\tA4\t1x5\t1x4\t0,1,10\n" + rec, "invalid FGQB line format in file "},
        {"other contig", "#FGQB\t5\t0\t20\tchr2\t1\tA4\t1x5\t1x5\t0,1,10\n" + rec,
         "contig chr1 has records but no leading block line"},
        {"out of order", "chr2\t5\t.\tA\tC\t50\t.\t.\tGT\t0/1\n" + rec, "lines out of order at contig chr2"},
        {"empty leading line", "#FGQB\t0\t-1\t-1\tchr1\t1\t\t\t\t\n" + rec, ""},
    };
    for (auto& c : cases) {
        std::string in = scratchPath(std::string("bad-") + c.name + ".g.vcf");
        spill(in, head + c.body);
        copyAndIndexVcf(in.c_str(), nullptr);
        std::string out = scratchPath(std::string("bad-") + c.name + "-out.g.vcf");
        // Each case gets a new writer and output, so a merge that failed halfway leaves nothing
        // behind for the next one.
        GVCFWriter m("Caller", GenomeIndex::Param{"vcf", false, false});
        m.open(out.c_str());
        std::string msg = errorOf([&] { m.merge(in.c_str()); });
        if (c.message.empty()) {
            EXPECT_EQ(msg, "") << c.name;
        } else {
            // rfind with position 0 matches only at the very start, so the message must begin with
            // the name given to the writer. The checks below also want the reason and the path of
            // the input in it.
            EXPECT_EQ(msg.rfind("Caller: ", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.message), std::string::npos) << c.name << ": " << msg;
            EXPECT_NE(msg.find(in), std::string::npos) << c.name << ": " << msg;
        }
    }
}

}  // namespace

}  // namespace korva
