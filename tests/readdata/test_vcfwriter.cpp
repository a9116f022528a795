// Unit tests of the VCF writers: step merges, empty contigs, merging whole files, closing failures and copyAndIndexVcf.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/iohandle.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"
#include "vcftest_util.h"

namespace korva {

namespace {

using vcftest::errorOf;
using vcftest::scratchPath;
using vcftest::slurp;
using vcftest::spill;

const char kHeaderText[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=2300000>\n"
    "##contig=<ID=chr2,length=1200000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// The position is 1-based, as in the file, and the newline is included, so lines can be joined
// into a body directly.
std::string line(const char* chrom, int pos, const std::string& ref = "A", const std::string& info = ".") {
    return std::string(chrom) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\tC\t50\tPASS\t" + info + "\n";
}

VCFHeader writerHeader() {
    VCFHeader h;
    h.addDefinition("contig", "chr1", "length", "2300000", nullptr);
    h.addDefinition("contig", "chr2", "length", "1200000", nullptr);
    return h;
}

// Writes lines as records through the writer's guards.
void writeRecords(VCFWriter& w, const char* chrom, const std::vector<int>& positions) {
    for (int p : positions) {
        std::string text = line(chrom, p);
        // The 1-based position p becomes the half-open span p - 1 to p, so 10 is given as 9 to 10.
        // The guard is built before the write and destroyed at the end of the pass, so it brackets
        // the bytes of one record.
        VCFWriter::IndexEntryGuard guard(&w, p - 1, p);
        EXPECT_GE(w.output()->write(text.data(), text.size()), 0);
    }
}

// One step through a clone: its temporary file and its result.
struct StepFile {
    std::string path;
    // Filled by endContig on the clone and read later by mergeFile on the main writer, so it has
    // to outlive the clone.
    VCFWriter::Result result;
};

// Runs a clone through its full order of calls: open, beginContig, records, endContig, close. The
// step's path must be set beforehand, and its file is complete once this returns.
void writeStep(VCFWriter& main, StepFile& step, const char* chrom, const std::vector<int>& positions,
               const std::string& unindexed = "") {
    std::unique_ptr<VCFWriter> clone(main.clone());
    clone->open(step.path.c_str());
    clone->beginContig(chrom);
    writeRecords(*clone, chrom, positions);
    // These bytes are written without a guard, so they land in the step file while the index
    // counts no record for them.
    if (!unindexed.empty()) {
        EXPECT_GE(clone->output()->write(unindexed.data(), unindexed.size()), 0);
    }
    clone->endContig(step.result);
    clone->close();
}

// The range is 0-based and half-open, and the returned positions are 1-based, each followed by a
// comma. The Record pointers are used while the cache still exists and are not freed here.
std::string records(const std::string& path, const char* chrom, uint32_t b, uint32_t e) {
    VCFCache c(path.c_str());
    c.setContig(chrom);
    c.advance(b, e);
    std::vector<VCFCache::Record*> out;
    c.query(b, e, out);
    std::string s;
    for (auto* r : out) s += std::to_string(r->start + 1) + ",";
    return s;
}

TEST(VcfWriterSteps, MergedInOrderWithIndex) {
    // The same steps run for plain and compressed output, since the two use different index kinds.
    for (const char* name : {"steps.vcf", "steps.vcf.gz"}) {
        std::string out = scratchPath(name);
        VCFWriter w("TestAlgo");
        w.open(out.c_str());
        VCFHeader h = writerHeader();
        w.writeHeader(h);
        StepFile s[4];
        for (int i = 0; i < 4; ++i) s[i].path = out + "_" + std::to_string(i);
        // The positions lie on both sides of 1,000,000, so the later query has to join records
        // from two step files.
        writeStep(w, s[0], "chr1", {5, 999999});
        writeStep(w, s[1], "chr1", {1000001});
        // A step whose index counts nothing copies nothing, even with bytes in its file.
        writeStep(w, s[2], "chr1", {}, line("chr1", 1500000));
        writeStep(w, s[3], "chr2", {});
        // The merge order sets the record order in the output, so the steps go in by contig and
        // then position.
        for (auto& st : s) w.mergeFile(&st.result, st.path.c_str());
        w.close();
        w.close();  // nothing the second time

        std::unique_ptr<IOHandle> in(openIOHandle(out.c_str(), "r"));
        VCFHeader back;
        // Reading the header back checks that the merged output still starts with one that can be
        // parsed.
        back.read(in.get(), out);
        // Position 1500000 must be missing: it was written to the third step file but never
        // indexed.
        EXPECT_EQ(records(out, "chr1", 0, 2300000), "5,999999,1000001,") << name;
        std::unique_ptr<GenomeIndex> index(openVariantIndex(out.c_str(), GenomeIndex::Param{}));
        ASSERT_TRUE(index->load(out.c_str()));
        EXPECT_GT(index->total(), 0u) << name;
        EXPECT_EQ(index->find("chr2"), nullptr) << name;  // an empty contig leaves no entry
    }
}

TEST(VcfWriterSteps, IndexErrorReportedOnce) {
    // A step record a .tbi cannot hold fails its merge; closing afterwards must not report
    // the same failure a second time, nor write an index for the incomplete output.
    std::string out = scratchPath("toofar.vcf.gz");
    VCFWriter w("TestAlgo");
    w.open(out.c_str());
    VCFHeader h = writerHeader();
    w.writeHeader(h);
    StepFile good, bad;
    good.path = out + "_0";
    bad.path = out + "_1";
    writeStep(w, good, "chr1", {10});
    // A tabix index reaches 2^29 = 536,870,912, so 600,000,000 is too far while 20 fits. Writing
    // the step must still succeed, because the error is expected from the merge.
    writeStep(w, bad, "chr1", {20, 600000000});
    w.mergeFile(&good.result, good.path.c_str());
    std::string msg = errorOf([&] { w.mergeFile(&bad.result, bad.path.c_str()); });
    // Finding the prefix with rfind at position 0 is a starts-with test: the message must open
    // with the writer's name.
    EXPECT_EQ(msg.rfind("TestAlgo: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("beyond the largest position a tabix index can hold"), std::string::npos) << msg;
    EXPECT_EQ(errorOf([&] { w.close(); }), "");
    EXPECT_NE(access((out + ".tbi").c_str(), F_OK), 0) << "an index beside an incomplete output";
}

TEST(VcfWriterSteps, PartialOutputKeepsEmptyContigs) {
    std::string out = scratchPath("partial.vcf.gz");
    GenomeIndex::Param p;
    p.type = "vcf";
    // With partial set, a contig without records keeps an index entry whose count is 0. With
    // default parameters, find returns null for such a contig.
    p.partial = true;
    VCFWriter w("TestAlgo", p);
    w.open(out.c_str());
    VCFHeader h = writerHeader();
    w.writeHeader(h);
    StepFile a, b;
    a.path = out + "_0";
    b.path = out + "_1";
    writeStep(w, a, "chr1", {10});
    writeStep(w, b, "chr2", {});
    w.mergeFile(&a.result, a.path.c_str());
    w.mergeFile(&b.result, b.path.c_str());
    w.close();
    std::unique_ptr<GenomeIndex> index(openVariantIndex(out.c_str(), GenomeIndex::Param{}));
    ASSERT_TRUE(index->load(out.c_str()));
    // Stops the test here on a null entry, which the next line would dereference.
    ASSERT_NE(index->find("chr2"), nullptr);
    EXPECT_EQ(index->find("chr2")->count, 0);
}

TEST(VcfWriterFiles, MergeOfFinishedFiles) {
    // Compressed inputs: each finished file keeps its own .tbi.
    auto makeFile = [](const std::string& name, const std::string& body) {
        std::string plain = scratchPath(name);
        spill(plain, kHeaderText + body);
        std::string gz = plain + ".gz";
        copyAndIndexVcf(plain.c_str(), gz.c_str());
        return gz;
    };
    std::string empty = makeFile("m-empty.vcf", "");
    std::string f1 = makeFile("m-1.vcf", line("chr1", 10) + line("chr1", 20));
    std::string f2 = makeFile("m-2.vcf", line("chr1", 30) + line("chr2", 5));
    // Reads through IOHandle, so the comparison is on decompressed text and does not depend on how
    // the blocks were cut.
    auto text = [](const std::string& gz) {
        std::unique_ptr<IOHandle> in(openIOHandle(gz.c_str(), "r"));
        std::string t;
        char buf[4096];
        for (ssize_t n; (n = in->read(buf, sizeof buf)) > 0;) t.append(buf, n);
        return t;
    };

    std::string out = scratchPath("m-out.vcf.gz");
    {
        VCFWriter w("Merge");
        w.open(out.c_str());
        // The record-free file comes first and again in the middle. The first time it must supply
        // the header; the second time it must add nothing.
        for (const std::string& f : {empty, f1, empty, f2}) w.merge(f.c_str());
        w.close();
    }
    // One header (from the first file), then every record.
    EXPECT_EQ(text(out), kHeaderText + line("chr1", 10) + line("chr1", 20) + line("chr1", 30) + line("chr2", 5));
    EXPECT_EQ(records(out, "chr1", 0, 100), "10,20,30,");

    // Files that all hold no records still give the header.
    std::string none = scratchPath("m-none.vcf.gz");
    {
        VCFWriter w("Merge");
        w.open(none.c_str());
        w.merge(empty.c_str());
        w.merge(empty.c_str());
        w.close();
    }
    EXPECT_EQ(text(none), kHeaderText);

    VCFWriter w("Merge");
    w.open(scratchPath("m-bad.vcf.gz").c_str());
    std::string unindexed = scratchPath("m-unindexed.vcf.gz");
    // An empty file with no index beside it makes the merge fail while loading the index.
    spill(unindexed, "");
    EXPECT_EQ(errorOf([&] { w.merge(unindexed.c_str()); }),
              "Merge: failed to load index for file " + unindexed + ": VCF files are read as BGZF-compressed .vcf.gz "
              "with a .tbi index, or as plain .vcf with a .idx index; " + unindexed + " has no readable .tbi index; "
              "make one with: tabix -p vcf " + unindexed);

    // A plain file with its .idx does not mix with a BGZF output, nor the other way round.
    std::string plain = scratchPath("m-plain.vcf");
    spill(plain, kHeaderText + line("chr1", 10));
    // A null output path indexes the file in place, which gives this plain file its .idx. The
    // merge below is then refused for the mix of formats and not for a missing index.
    copyAndIndexVcf(plain.c_str(), nullptr);
    const std::string mix = ": one is BGZF-compressed with a .tbi index, the other plain text with a .idx index";
    EXPECT_EQ(errorOf([&] { w.merge(plain.c_str()); }),
              "Merge: cannot append file " + plain + " to " + scratchPath("m-bad.vcf.gz") + mix);
    std::string plainOut = scratchPath("m-bad.vcf");
    VCFWriter p("Merge");
    p.open(plainOut.c_str());
    // The refusal must also leave nothing behind: after the close, no .tbi may stand beside the
    // plain output.
    EXPECT_EQ(errorOf([&] { p.merge(f1.c_str()); }), "Merge: cannot append file " + f1 + " to " + plainOut + mix);
    p.close();
    EXPECT_NE(access((plainOut + ".tbi").c_str(), F_OK), 0) << "a .tbi beside a plain output";
}

TEST(VcfWriterClose, FailureIsReported) {
    // Writes to /dev/full fail as if the disk had no space left. Systems without the device skip
    // the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    VCFWriter w("TestAlgo");
    w.open("/dev/full");
    VCFHeader h = writerHeader();
    // The header write must pass without an exception here, as the failure is expected from close,
    // and from the first close alone.
    w.writeHeader(h);
    std::string msg = errorOf([&] { w.close(); });
    EXPECT_EQ(msg.rfind("TestAlgo: failed to close output file /dev/full, ", 0), 0u) << msg;
    EXPECT_EQ(errorOf([&] { w.close(); }), "");
}

TEST(VcfWriterCopy, WholeLinesAndErrors) {
    // REF and END beyond the first 1,023 bytes of a line still give the right span.
    std::string bigInfo = std::string(1500, 'x') + ";END=5000";
    // A REF of 2,000 bases at position 100 covers 100 to 2099. The 0-based query 2098 to 2099
    // therefore hits its last base.
    std::string longRef(2000, 'G');
    std::string body = line("chr1", 100, longRef) + line("chr1", 3000, "A", bigInfo) + line("chr2", 7);
    std::string in = scratchPath("copy-in.vcf");
    std::string text = kHeaderText + body;
    text.pop_back();  // no newline after the last line
    spill(in, text);
    for (const char* name : {"copy-out.vcf", "copy-out.vcf.gz"}) {
        std::string out = scratchPath(name);
        copyAndIndexVcf(in.c_str(), out.c_str());
        EXPECT_EQ(records(out, "chr1", 2098, 2099), "100,") << name;   // inside the long REF
        EXPECT_EQ(records(out, "chr1", 4998, 4999), "3000,") << name;  // inside the END span
        EXPECT_EQ(records(out, "chr2", 0, 100), "7,") << name;
    }
    std::unique_ptr<IOHandle> gz(openIOHandle(scratchPath("copy-out.vcf.gz").c_str(), "r"));
    // The buffer has 10 spare bytes, so a copy longer than the input, for example with a newline
    // added at the end, would show in the returned count.
    std::string round(text.size() + 10, '\0');
    ASSERT_EQ(gz->read(round.data(), round.size()), ssize_t(text.size()));
    round.resize(text.size());
    EXPECT_EQ(round, text);

    // Indexing in place picks the index kind by the file's name and removes an index of the
    // other kind left beside it.
    for (const char* name : {"copy-out.vcf", "copy-out.vcf.gz"}) {
        std::string data = scratchPath(name);
        bool gzName = std::string(name).ends_with(".gz");
        std::string own = data + (gzName ? ".tbi" : ".idx"), other = data + (gzName ? ".idx" : ".tbi");
        // The file's own index is removed first, so finding it afterwards proves that the call
        // made a new one.
        unlink(own.c_str());
        spill(other, "stale");
        copyAndIndexVcf(data.c_str(), nullptr);
        EXPECT_EQ(access(other.c_str(), F_OK), -1) << name;
        EXPECT_EQ(access(own.c_str(), F_OK), 0) << name;
        EXPECT_EQ(records(data, "chr1", 4998, 4999), "3000,") << name;
    }

    struct Case {
        std::string body, message;
    } cases[] = {
        {line("chr1", 10) + "\n", "Too few fields at line 6"},
        {line("chr1", 10) + line("chr1", 5), "is not sorted at line 6 (chr1:5)"},
        {line("chr1", 10) + line("chr2", 5) + line("chr1", 20), "is not sorted at line 7 (chr1:20)"},
        // POS is a whole number from 1: trailing text, an empty field, 0 and a sign are refused.
        {line("chr1", 10) + "chr1\t12x\t.\tA\tC\t.\t.\t.\n", "has an invalid position at line 6 (chr1:12x)"},
        {line("chr1", 10) + "chr1\t\t.\tA\tC\t.\t.\t.\n", "has an invalid position at line 6 (chr1:)"},
        {line("chr1", 10) + "chr1\t0\t.\tA\tC\t.\t.\t.\n", "has an invalid position at line 6 (chr1:0)"},
        {line("chr1", 10) + "chr1\t-20\t.\tA\tC\t.\t.\t.\n", "has an invalid position at line 6 (chr1:-20)"},
        {line("chr1", 10) + "chr1\t+20\t.\tA\tC\t.\t.\t.\n", "has an invalid position at line 6 (chr1:+20)"},
        {line("chr1", 10) + "chr1\t 20\t.\tA\tC\t.\t.\t.\n", "has an invalid position at line 6 (chr1: 20)"},
    };
    for (auto& c : cases) {
        std::string bad = scratchPath("copy-bad.vcf");
        spill(bad, kHeaderText + c.body);
        std::string msg = errorOf([&] { copyAndIndexVcf(bad.c_str(), scratchPath("copy-bad.vcf.gz").c_str()); });
        // The expected text is searched for anywhere in the message, because the full message may
        // hold more than this part.
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
}

}  // namespace

}  // namespace korva
