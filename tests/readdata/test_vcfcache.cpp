// Unit tests of the windowed VCF reader: line splitting, opening errors, window loads, reading errors and the contig check.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runstatus.h"
#include "readdata/fasta.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"
#include "vcftest_util.h"

namespace korva {

namespace {

using vcftest::errorOf;
using vcftest::scratchPath;
using vcftest::spill;

const char kHead[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=2300000>\n"
    "##contig=<ID=chr2,length=1200000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// pos is the 1-based POS of the file, so the cache reports the record's start as pos - 1.
std::string rec(const char* chrom, int pos, const std::string& ref = "A", const std::string& info = ".") {
    return std::string(chrom) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\tC\t50\tPASS\t" + info + "\tGT\t0/1\n";
}

// Writes the text to name and indexes it in place (".idx" for plain names, ".tbi" for ".gz").
std::string indexedFile(const std::string& name, const std::string& body) {
    std::string plain = scratchPath(name);
    spill(plain, std::string(kHead) + body);
    copyAndIndexVcf(plain.c_str(), nullptr);
    return plain;
}

// The window must have been loaded with setContig and advance before this is called. The records
// belong to the cache, so their 0-based starts are copied out.
std::vector<int> startsIn(VCFCache& c, uint32_t b, uint32_t e) {
    std::vector<VCFCache::Record*> out;
    c.query(b, e, out);
    std::vector<int> starts;
    for (auto* r : out) starts.push_back(r->start);
    return starts;
}

TEST(VcfCacheParse, ColumnsAndSpans) {
    // rc is 0 for a parsed line, -1 when columns are missing and -2 when POS is unusable. start is
    // POS - 1 and end is exclusive: AT at 100 gives 99 to 101, and END=500, a 1-based last
    // position, gives 500 unchanged. The INFO key has to match as a whole, so SEND=3 leaves ACG at
    // 10 with its REF span, 9 to 12. The largest POS, 2147483647, starts at 2147483646 and its end
    // is just INT32_MAX.
    struct Case {
        std::string line;
        int rc, start, end;
        const char* format;
    } cases[] = {
        {"chr1\t100\t.\tA\tC\t.\t.\tDP=3;END=500\tGT\t0/1", 0, 99, 500, "GT"},
        {"chr1\t100\t.\tA\tC\t.\t.\tXEND=9;END=120", 0, 99, 120, ""},
        // An END below POS or past 32-bit positions is not used: the REF span stands.
        {"chr1\t100\t.\tAT\tC\t.\t.\tEND=20", 0, 99, 101, ""},
        {"chr1\t100\t.\tA\tC\t.\t.\tEND=4294967295", 0, 99, 100, ""},
        {"chr1\t100\t.\tA\tC\t.\t.\tEND=.", 0, 99, 100, ""},
        {"chr1\t100\t.\tA\tC\t.\t.\tEND=+500", 0, 99, 100, ""},
        {"chr1\t100\t.\tA\tC\t.\t.\tEND= 500", 0, 99, 100, ""},
        {"chr1\t100\t.\tA\tC\t.\t.\tEND=99999999999999999999", 0, 99, 100, ""},
        {"chr1\t10\t.\tACG\tA\t.\t.\tSEND=3", 0, 9, 12, ""},
        {"chr1\t10", -1, 0, 0, ""},
        {"chr1", -1, 0, 0, ""},
        // A POS that is no whole number from 1 to 2^31 - 1 gives the record no place.
        {"chr1\t10x\t.\tA\tC\t.\t.\t.", -2, 0, 0, ""},
        {"chr1\t\t.\tA\tC\t.\t.\t.", -2, 0, 0, ""},
        {"chr1\t0\t.\tA\tC\t.\t.\t.", -2, 0, 0, ""},
        {"chr1\t-5\t.\tA\tC\t.\t.\t.", -2, 0, 0, ""},
        {"chr1\t 5\t.\tA\tC\t.\t.\t.", -2, 0, 0, ""},
        {"chr1\t2147483648\t.\tA\tC\t.\t.\t.", -2, 0, 0, ""},
        {"chr1\t1e3\t.\tA\tC\t.\t.\t.", -2, 0, 0, ""},
        {"chr1\t2147483647\t.\tA\tC\t.\t.\t.", 0, 2147483646, INT32_MAX, ""},
    };
    for (auto& c : cases) {
        // parseLine takes writable text, so it gets a copy and c.line stays whole for the failure
        // messages. The copy is declared before the record and so outlives it.
        std::string buf = c.line;
        VCFCache::Record r;
        ASSERT_EQ(VCFCache::parseLine(r, buf.data()), c.rc) << c.line;
        if (c.rc) continue;
        EXPECT_EQ(r.start, c.start) << c.line;
        EXPECT_EQ(r.end, c.end) << c.line;
        EXPECT_STREQ(r.chrom(), "chr1");
        EXPECT_STREQ(r.format(), c.format) << c.line;
        // Columns that the line does not have must read as empty strings, not as null pointers:
        // EXPECT_STREQ tells the two apart.
        EXPECT_STREQ(r.sample(), c.rc == 0 && c.format[0] ? "0/1" : "") << c.line;
    }
}

TEST(VcfCacheParse, ColumnsPastThe16BitRange) {
    // An INFO of 40000 characters puts FORMAT and the samples beyond offset 32767, the largest
    // signed 16-bit value, so column offsets kept in such a type would not reach them.
    std::string info(40000, 'x');
    std::string buf = "chr1\t5\t.\tA\tC\t.\t.\t" + info + "\tGT:DP\t0/1:7\t1/1:3";
    VCFCache::Record r;
    ASSERT_EQ(VCFCache::parseLine(r, buf.data()), 0);
    EXPECT_STREQ(r.format(), "GT:DP");
    // sample() gives everything after FORMAT, so with two samples the tab between them stays in
    // the text.
    EXPECT_STREQ(r.sample(), "0/1:7\t1/1:3");
    EXPECT_EQ(strlen(r.info()), info.size());
}

TEST(VcfCacheOpen, Errors) {
    std::string noIndex = scratchPath("noindex.vcf");
    spill(noIndex, std::string(kHead) + rec("chr1", 5));
    std::string v33 = scratchPath("v33.vcf");
    spill(v33, "##fileformat=VCFv3.3\n");
    std::string other = scratchPath("other.vcf");
    spill(other, "#CHROM\tPOS\n");
    std::string empty = scratchPath("empty.vcf");
    spill(empty, "");
    std::string missing = scratchPath("missing.vcf");
    // A file cut inside its header: no #CHROM line, no record.
    std::string cut = scratchPath("cut.vcf");
    spill(cut, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2300000>\n##INFO=<ID=DP");
    struct Case {
        std::string path, message;
    } cases[] = {
        {cut, "Truncated vcf file " + cut + ": it ends at line 3, inside its header (no #CHROM line)"},
        {v33, "Unsupported format v3.3 for vcf file " + v33},
        {other, "Unrecognized format for vcf file " + other},
        {empty, "Empty vcf file " + empty},
        {missing, "Failed to open vcf file " + missing},
        {noIndex, "Failed to load index for " + noIndex + ": VCF files are read as BGZF-compressed .vcf.gz with a .tbi "
                  "index, or as plain .vcf with a .idx index; " + noIndex + " is plain text without a .idx index: "
                  "compress it with bgzip into " + noIndex + ".gz, then make its index with: tabix -p vcf " + noIndex +
                  ".gz"},
    };
    // The constructor itself throws, and the whole message is compared. A run without an exception
    // gives an empty string, which the version 4.1 case below relies on.
    for (auto& c : cases) EXPECT_EQ(errorOf([&] { VCFCache v(c.path.c_str()); }), c.message);

    std::string v41 = scratchPath("v41.vcf");
    spill(v41, "##fileformat=VCFv4.1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + rec("chr1", 5));
    copyAndIndexVcf(v41.c_str(), nullptr);
    EXPECT_EQ(errorOf([&] { VCFCache v(v41.c_str()); }), "");
}

TEST(VcfCacheWindows, QueryAndReadAhead) {
    // The first record covers 900 to 1100, so it starts before the window at 1000 and still
    // belongs to it. The record at POS 2001 starts at 2000, the exclusive end of that window, so
    // it is seen only in the next one.
    std::string body = rec("chr1", 901, std::string(200, 'A')) + rec("chr1", 1500) + rec("chr1", 2001) +
                       rec("chr1", 2500) + rec("chr1", 4200) + rec("chr2", 10);
    for (const char* name : {"win.vcf", "win.vcf.gz"}) {
        std::string path = scratchPath(name);
        if (std::string(name).find(".gz") != std::string::npos) {
            std::string plain = indexedFile("win-src.vcf", body);
            copyAndIndexVcf(plain.c_str(), path.c_str());
        } else {
            indexedFile(name, body);
        }
        VCFCache c(path.c_str());
        c.setContig("chr1");
        c.advance(1000, 2000);
        EXPECT_EQ(startsIn(c, 1000, 2000), (std::vector<int>{900, 1499})) << name;
        uint64_t loads = c.loads();
        c.advance(2000, 3000);  // inside the read-ahead: no read
        EXPECT_EQ(c.loads(), loads) << name;
        EXPECT_EQ(startsIn(c, 2000, 3000), (std::vector<int>{2000, 2499})) << name;
        c.advance(3000, 4000);
        c.advance(4000, 5000);
        EXPECT_EQ(startsIn(c, 4000, 5000), (std::vector<int>{4199})) << name;
        // Windows that move forward go on from the data already read, so the index was used once,
        // for the first window. No record starts between 3000 and 4000, and stepping through that
        // empty window does not cause another indexed load.
        EXPECT_EQ(c.indexedLoads(), 1u) << name;
        c.advance(500, 1500);  // going back reloads through the index
        EXPECT_EQ(c.indexedLoads(), 2u) << name;
        EXPECT_EQ(startsIn(c, 500, 1500), (std::vector<int>{900, 1499})) << name;

        // A contig the file does not hold gives empty windows, not an error, and a later setContig
        // to a known contig works as usual.
        c.setContig("chrUnknown");
        c.advance(0, 100000);
        EXPECT_TRUE(startsIn(c, 0, 100000).empty()) << name;

        // A copy sees the same records and leaves the shared index alone.
        {
            // The copy is taken while c stands on the unknown contig, then gets a contig and
            // window of its own. It is destroyed before c is used again, and c must still find its
            // record through the index.
            VCFCache copy(c);
            copy.setContig("chr2");
            copy.advance(0, 1000);
            EXPECT_EQ(startsIn(copy, 0, 1000), (std::vector<int>{9})) << name;
        }
        c.setContig("chr2");
        c.advance(0, 1000);
        EXPECT_EQ(startsIn(c, 0, 1000), (std::vector<int>{9})) << name;
    }
}

TEST(VcfCacheWindows, LastLineWithoutNewlineAndLongLines) {
    std::string path = scratchPath("nonl.vcf");
    std::string longRef(40000, 'C');
    std::string body = rec("chr1", 10) + rec("chr1", 20, longRef) + rec("chr1", 30);
    body.pop_back();  // the file ends without a newline
    indexedFile("nonl.vcf", body);
    VCFCache c(path.c_str());
    c.setContig("chr1");
    c.advance(0, 1000);
    std::vector<VCFCache::Record*> out;
    c.query(0, 1000, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(strlen(out[1]->ref()), longRef.size());
    EXPECT_EQ(out[1]->end, 19 + 40000);
    EXPECT_STREQ(out[2]->sample(), "0/1");
    // The default block is thus 16384 bytes. The line with 40000 REF bases fits neither that nor
    // 32768 bytes, so a second doubling is needed to hold it.
    EXPECT_EQ(c.blockSize(), 65536);  // doubled twice from the default block
}

TEST(VcfCacheWindows, CrLfLineEndsEndTheLastColumn) {
    // A file written on Windows: every column reads as in the same file with "\n" ends.
    std::string body = rec("chr1", 10, "A", "DP=3") + rec("chr1", 20);
    std::string crlf;
    for (char c : std::string(kHead) + body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string path = scratchPath("crlf.vcf");
    spill(path, crlf);
    copyAndIndexVcf(path.c_str(), nullptr);
    VCFCache c(path.c_str());
    c.setContig("chr1");
    c.advance(0, 1000);
    std::vector<VCFCache::Record*> out;
    c.query(0, 1000, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(out[0]->info(), "DP=3");
    // A carriage return left in place would show here as "0/1\r", since the sample is the last
    // column of the line.
    EXPECT_STREQ(out[0]->sample(), "0/1");
    EXPECT_STREQ(out[1]->sample(), "0/1");
    // A record of eight columns ends its INFO there.
    std::string eight = scratchPath("crlf8.vcf");
    // With eight columns INFO is last, so the line end follows X=1 directly. END=9 sets the
    // record's end, past the REF span of 4 to 5.
    spill(eight, "##fileformat=VCFv4.2\r\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\r\n"
                 "chr1\t5\t.\tA\tC\t.\tPASS\tEND=9;X=1\r\n");
    copyAndIndexVcf(eight.c_str(), nullptr);
    VCFCache e(eight.c_str());
    e.setContig("chr1");
    e.advance(0, 1000);
    out.clear();
    e.query(0, 1000, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_STREQ(out[0]->info(), "END=9;X=1");
    EXPECT_EQ(out[0]->end, 9);
}

TEST(VcfCacheWindows, ReadingErrors) {
    // Each file is indexed first and then altered in place, keeping every line's length.
    struct Case {
        // from is replaced by to in the second record, and the offsets in the index still point at
        // line starts. In the first case that record claims chr2 where the index lists chr1; in
        // the second its POS falls to 999, below the 1000 before it; in the third the tabs are
        // gone, so no columns can be split off.
        std::string body, from, to, message;
        uint32_t windowEnd;
        std::string after = "";  // the message's text after the path
    } cases[] = {
        {rec("chr1", 5000) + rec("chr1", 9000), "chr1\t9000", "chr2\t9000", "Corrupted index for ", 10000},
        {rec("chr1", 1000) + rec("chr1", 5000), "5000\t.\tA\tC", "0999\t.\tA\tC", "Unsorted vcf file ", 10000},
        {rec("chr1", 1000) + rec("chr1", 5000), "\t5000\t.\tA\tC\t50\tPASS\t.\tGT\t0/1",
         "X5000X.XAXCX50XPASSX.XGTX0/1", "Corrupted vcf file ", 10000},
        {rec("chr1", 1000) + rec("chr1", 5000), "\t5000\t", "\t50x0\t", "Corrupted vcf file ", 10000,
         ", record at chr1: POS 50x0 is not a whole number from 1 to 2147483647"},
        {rec("chr1", 1000) + rec("chr1", 5000), "\t5000\t", "\t0000\t", "Corrupted vcf file ", 10000,
         ", record at chr1: POS 0000 is not a whole number from 1 to 2147483647"},
        {rec("chr1", 1000) + rec("chr1", 5000), "\t5000\t", "\t-500\t", "Corrupted vcf file ", 10000,
         ", record at chr1: POS -500 is not a whole number from 1 to 2147483647"},
        // A NUL byte would cut the line where it stands.
        {rec("chr1", 1000) + rec("chr1", 5000), "PASS\t.\tGT\t0/1\n", std::string("PASS\t\0\tGT\t0/1\n", 14),
         "Corrupted vcf file ", 10000, ", record at chr1:5000: the line holds a NUL byte"},
        {rec("chr1", 1000) + rec("chr1", 5000), "\t5000\t", std::string("\t50\0""0\t", 6), "Corrupted vcf file ",
         10000, ", record at chr1:50: the line holds a NUL byte"},
    };
    int n = 0;
    // The texts with a NUL byte are built with an explicit length, 14 and 6, as the literal would
    // otherwise end at the NUL. The last literal is also split in two, so that \0 and the digit 0
    // are not read as one octal escape; its POS then ends at the NUL and the message reports 50.
    for (auto& c : cases) {
        std::string name = "err" + std::to_string(n++) + ".vcf";
        // The index has to be made from the intact text, before the change is written over the
        // file.
        std::string path = indexedFile(name, c.body);
        std::string text = vcftest::slurp(path);
        // The search runs from the end because some of the texts, such as "PASS\t.\tGT\t0/1\n",
        // occur in both records, and it is the second one that has to change.
        size_t at = text.rfind(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        spill(path, text);
        // Opening must still succeed, so the constructor stands outside errorOf; the expected
        // error comes from advance, which reads the records up to windowEnd.
        VCFCache v(path.c_str());
        v.setContig("chr1");
        EXPECT_EQ(errorOf([&] { v.advance(0, c.windowEnd); }), c.message + path + c.after) << name;
    }
}

TEST(VcfCacheRecordSize, EnvironmentValues) {
    // The units are powers of 1024 and lower-case letters work too: 64K is 65536 and 2k is 2048.
    // An unset value, another unit, zero or a negative number gives the default of 16 MiB, and
    // 9999G is capped at 1 GiB.
    struct Case {
        const char* text;
        int64_t limit;
    } cases[] = {
        {nullptr, 16 << 20}, {"64K", 65536},  {"2k", 2048},        {"3m", 3 << 20}, {"1G", 1 << 30},
        {"10X", 16 << 20},   {"0", 16 << 20}, {"-5", 16 << 20},    {"", 16 << 20},  {"9999G", 1 << 30},
    };
    for (auto& c : cases) EXPECT_EQ(parseVcfRecordSize(c.text), c.limit) << (c.text ? c.text : "(unset)");
}

TEST(VcfCacheContigs, CheckAgainstReference) {
    const char* dir = getenv("FIXTURE_DIR");
    if (!dir) GTEST_SKIP() << "FIXTURE_DIR not set";
    FastaReference ref((std::string(dir) + "/ref.fa").c_str());
    // A wrong length fails even without report, while a contig unknown to the reference fails only
    // with it. chr3 has no length in its line, so there is none to compare and it passes.
    struct Case {
        const char* name;
        std::string contigs;
        bool report, ok;
    } cases[] = {
        {"same.vcf", "##contig=<ID=chr1,length=2300000>\n##contig=<ID=chr3>\n", true, true},
        {"length.vcf", "##contig=<ID=chr1,length=2300001>\n", false, false},
        {"unknown.vcf", "##contig=<ID=chr1,length=2300000>\n##contig=<ID=chrZ,length=5>\n", false, true},
        {"unknown2.vcf", "##contig=<ID=chr1,length=2300000>\n##contig=<ID=chrZ,length=5>\n", true, false},
    };
    for (auto& c : cases) {
        std::string path = scratchPath(c.name);
        spill(path, "##fileformat=VCFv4.2\n" + c.contigs + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        EXPECT_EQ(checkVcfContigs(&ref, path.c_str(), c.report), c.ok) << c.name;
    }
    // Without a reference the call returns true even for a path that does not exist, whereas with
    // one a missing file is an exception rather than a false result.
    EXPECT_TRUE(checkVcfContigs(nullptr, "/nonexistent.vcf", true));
    EXPECT_THROW(checkVcfContigs(&ref, scratchPath("nonexistent.vcf").c_str(), true), InputError);
}

TEST(VcfCacheContigs, RefusalNamesTheAlgoAfterTheCheckLines) {
    const char* dir = getenv("FIXTURE_DIR");
    if (!dir) GTEST_SKIP() << "FIXTURE_DIR not set";
    FastaReference ref((std::string(dir) + "/ref.fa").c_str());
    const std::string good = scratchPath("refusal_good.vcf"), bad = scratchPath("refusal_bad.vcf");
    const std::string cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    spill(good, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2300000>\n##contig=<ID=chrZ,length=5>\n" + cols);
    spill(bad, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2300001>\n##contig=<ID=chrZ,length=5>\n" + cols);
    const std::string longer = "Contig chr1 has different size in the vcf file " + bad + " than in the reference\n";
    const std::string missing = "Contig chrZ from the vcf file " + bad + " is not present in the reference\n";
    // err is what the check prints, what is the text of the exception. Without report only the
    // length of chr1 is complained of; with it the line on the missing chrZ follows. The wording
    // changes the exception text alone, not the printed lines.
    struct Case {
        const char* name;
        const std::string* path;
        bool report;
        VcfRefusalWording wording;
        std::string err, what;  // what: "" when the file passes
    } cases[] = {
        {"fits", &good, false, VcfRefusalWording::Standard, "", ""},
        {"side file", &bad, false, VcfRefusalWording::Standard, longer,
         "Algo: Contigs in vcf " + bad + " are not compatible with reference"},
        {"input", &bad, true, VcfRefusalWording::Standard, longer + missing,
         "Algo: Contigs in vcf " + bad + " are not compatible with reference"},
        {"joint caller", &bad, true, VcfRefusalWording::JointCaller, longer + missing,
         "Algo: contigs in vcf " + bad + " are not compatible with the reference"},
    };
    for (auto& c : cases) {
        std::string what;
        // The capture starts before the call and is read after the try block, so the printed lines
        // are compared also when the call throws.
        testing::internal::CaptureStderr();
        try {
            requireVcfContigs(&ref, c.path->c_str(), c.report, "Algo", c.wording);
        } catch (const std::invalid_argument& e) {
            what = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
        EXPECT_EQ(what, c.what) << c.name;
    }
    // No reference: nothing to check against; an unreadable file is the reader's own error.
    EXPECT_NO_THROW(requireVcfContigs(nullptr, "/nonexistent.vcf", true, "Algo"));
    EXPECT_THROW(requireVcfContigs(&ref, scratchPath("nonexistent.vcf").c_str(), true, "Algo"), InputError);
}

TEST(VcfCacheContigs, FileNamingNoReferenceContigIsRefused) {
    const char* dir = getenv("FIXTURE_DIR");
    if (!dir) GTEST_SKIP() << "FIXTURE_DIR not set";
    FastaReference ref((std::string(dir) + "/ref.fa").c_str());
    const std::string cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto site = [](const char* chrom, int pos) { return std::string(chrom) + "\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\t.\n"; };
    // The message lists at most three of the file's contigs: four of them give "1, 2, 3 and 1
    // more". mixed.vcf passes without report because its record lies on chr1, and fails with it
    // because its contig line names 1, which the reference lacks.
    struct Case {
        const char* name;
        std::string text;
        bool ok, okReporting;  // without and with the report flag
        const char* line;       // the refusal line, "" when not refused for naming no contig
    } cases[] = {
        // the usual "22" against "chr22": header and records of another naming
        {"renamed.vcf", "##contig=<ID=1,length=2300000>\n##contig=<ID=2,length=1200000>\n" + cols + site("1", 5), false, false,
         "names no contig of the reference: it has 1, 2, the reference has chr1, chr2, chr3\n"},
        // no contig lines: the records' contigs (from the index) decide
        {"bare_renamed.vcf", cols + site("1", 5) + site("2", 9) + site("3", 1) + site("4", 1), false, false,
         "it has 1, 2, 3 and 1 more, the reference has chr1, chr2, chr3\n"},
        {"bare_good.vcf", cols + site("chr2", 5), true, true, ""},
        // foreign contig lines, but records on a reference contig
        {"mixed.vcf", "##contig=<ID=1>\n" + cols + site("chr1", 5), true, false, ""},
        {"one_shared.vcf", "##contig=<ID=1>\n##contig=<ID=chr3,length=300000>\n" + cols + site("chr3", 5), true, false, ""},
        // no contig and no record: nothing to mismatch
        {"empty.vcf", cols, true, true, ""},
    };
    for (auto& c : cases) {
        std::string path = scratchPath(c.name);
        spill(path, "##fileformat=VCFv4.2\n" + c.text);
        // The index has to exist before the check, since for a file without contig lines the names
        // of the records' contigs come from it.
        copyAndIndexVcf(path.c_str(), nullptr);
        for (bool report : {false, true}) {
            testing::internal::CaptureStderr();
            const bool ok = checkVcfContigs(&ref, path.c_str(), report);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(ok, report ? c.okReporting : c.ok) << c.name;
            // A file that names no contig of the reference is refused with this message whether or
            // not report is set. The text is searched for, not compared whole, so other printed
            // lines do not matter.
            if (*c.line) {
                EXPECT_NE(err.find("The vcf file " + path + " names no contig of the reference"), std::string::npos) << err;
                EXPECT_NE(err.find(c.line), std::string::npos) << err;
            } else if (!report) {
                EXPECT_EQ(err, "") << c.name;
            }
        }
    }
}

TEST(VcfCacheContigs, RecordsOnNoReferenceContigAreRefusedAsInputsAndSaidAsSideFiles) {
    const char* dir = getenv("FIXTURE_DIR");
    if (!dir) GTEST_SKIP() << "FIXTURE_DIR not set";
    FastaReference ref((std::string(dir) + "/ref.fa").c_str());
    // These contig lines fit the reference, so a refusal below can come only from where the
    // records lie.
    const std::string head = "##contig=<ID=chr1,length=2300000>\n##contig=<ID=chr2,length=1200000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    auto site = [](const char* chrom, int pos) { return std::string(chrom) + "\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\t.\n"; };
    struct Case {
        const char* name;
        std::string records;
        bool ok;
    } cases[] = {
        // The header of the reference's naming above records renamed "chr1" to "1": no site can match.
        {"records_renamed.vcf", site("1", 5) + site("2", 9), false},
        // Some records elsewhere (decoys, alternate contigs) beside records on reference contigs: used.
        {"records_some.vcf", site("chr1", 5) + site("chrUn_x", 9), true},
        {"records_none.vcf", "", true},
    };
    for (auto& c : cases) {
        std::string path = scratchPath(c.name);
        spill(path, "##fileformat=VCFv4.2\n" + head + c.records);
        copyAndIndexVcf(path.c_str(), nullptr);
        // Refused as an input the run is about (report); a side file of no usable site is used with a warning.
        const std::string said = "The vcf file " + path + " has no record on a contig of the reference: its records "
                                 "lie on 1, 2, the reference has chr1, chr2, chr3";
        for (bool report : {false, true}) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(checkVcfContigs(&ref, path.c_str(), report), c.ok || !report) << c.name;
            const std::string err = testing::internal::GetCapturedStderr();
            // The warning reuses the refusal text: substr(1) drops its capital T so that it can
            // follow "Warning: t". A file that passes must print nothing in either mode.
            EXPECT_EQ(err, c.ok ? "" : report ? said + "\n" : "Warning: t" + said.substr(1) + "; none of its sites is used\n")
                << c.name;
        }
    }
}

TEST(VcfCacheContigs, AssemblyGroupChosenByIndex) {
    std::string path = scratchPath("asm.vcf");
    // The header holds two assembly groups, a and b. The records lie on chr1 and chr2, so the
    // index points to group b, and chrA and chrB have to stay out of the list.
    spill(path,
          "##fileformat=VCFv4.2\n"
          "##contig=<ID=chrA,length=10,assembly=a>\n##contig=<ID=chrB,length=10,assembly=a>\n"
          "##contig=<ID=chr1,length=2300000,assembly=b>\n##contig=<ID=chr2,length=1200000,assembly=b>\n"
          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
              rec("chr1", 5) + rec("chr2", 7));
    copyAndIndexVcf(path.c_str(), nullptr);
    VCFHeader h;
    VCFCache c(path.c_str());
    c.getHeader(h);
    std::vector<Contig> list;
    h.getContigList(path.c_str(), list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].name, "chr1");
    EXPECT_STREQ(list[1].name, "chr2");
}

}  // namespace

}  // namespace korva
