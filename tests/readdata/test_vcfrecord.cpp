// Unit tests of the VCF record writer, its setters, deep copies and the gVCF block record.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "readdata/gqblock.h"
#include "readdata/iohandle.h"
#include "readdata/vcfrecord.h"
#include "vcftest_util.h"

namespace korva {

namespace {

// Builds VariantContext records by hand or from a GQBlock, formats them to VCF text and compares
// whole lines, so a change in column order, separators or number format shows up at once.
// Positions go in 0-based and print 1-based. The sample names given to the formatter choose the
// sample columns, and with none the line stops after INFO. One test sends the record through an
// IOHandle to a scratch file instead of a string. The rest cover the setters, copying and clearing
// of records, and how a block's depths and PL values become FORMAT values.
std::string line(const VariantContext& vc, std::vector<std::string> samples = {}) {
    std::string s;
    vc.formatLine(s, samples);
    return s;
}

// A site chr1:100 REF A, ALT C, everything else empty.
VariantContext site(const char* ref = "A", const char* alt = "C") {
    VariantContext vc;
    vc.chrom = "chr1";
    vc.pos = 99;
    vc.ref = Allele{ref, (int)strlen(ref)};
    // A null alt leaves the ALT list empty, so a test can push alleles with their own flag or
    // tail.
    if (alt) vc.alt.push_back(Allele{alt, (int)strlen(alt)});
    return vc;
}

TEST(VcfRecord, WorkedNonRefBlockLineThroughStream) {
    VariantContext vc;
    vc.chrom = "chr1";
    vc.pos = 99;
    vc.end = 150;
    vc.ref = Allele{"a", 1};
    vc.alt.push_back(nonRefAllele);
    vc.addInfoInt("END", 150);
    vc.addFormat("S1", "GT", "%s", "0/0");
    vc.addFormatInt("S1", "DP", 12);
    // Repeated adds to one key append values, printed comma-joined as 0,9,90.
    for (int pl : {0, 9, 90}) vc.addFormatInt("S1", "PL", pl);

    std::string path = vcftest::scratchPath("worked.vcf");
    {
        // The handle lives in an inner scope so that it is destroyed before slurp reads the file
        // back.
        std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
        ASSERT_TRUE(out);
        EXPECT_TRUE(vc.write(out.get(), {"S1"}));
        EXPECT_EQ(out->error(), 0);
    }
    EXPECT_EQ(vcftest::slurp(path), "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=150\tGT:DP:PL\t0/0:12:0,9,90\n");
}

TEST(VcfRecord, ColumnsTable) {
    struct Case {
        const char* what;
        VariantContext vc;
        const char* expect;
    };
    auto withQual = [](double q) { auto v = site(); v.qual = q; return v; };
    // The tail is the number of last REF bases printed after the allele's own bases: tail 2 of GAT
    // gives C + AT = CAT. A tail of 3 or more, the whole REF length, adds nothing.
    auto withTail = [](int tail) {
        auto v = site("GAT", nullptr);
        v.alt.push_back(Allele{"C", 1, 0, tail});
        return v;
    };
    auto withCode = [](int code) {
        auto v = site();
        v.alt = {Allele{symbolicAlleleCode(code), 1}, starAllele};
        return v;
    };
    auto emptyAll = [] { VariantContext v; v.ref = Allele{"A", 1}; return v; };
    // REF is upper-cased and bytes other than A, C, G, T and N become N, so R*a prints NNA, while
    // ALT text keeps its bytes. QUAL 0 prints 0.00, not a dot, because zero is a real value and
    // differs from an unset one.
    Case cases[] = {
        {"empty fields print dots", emptyAll(), ".\t1\t.\tA\t.\t.\t.\t.\n"},
        {"lower-case REF", site("acgtn", "A"), "chr1\t100\t.\tACGTN\tA\t.\t.\t.\n"},
        {"IUPAC and star REF", site("R*a", "A"), "chr1\t100\t.\tNNA\tA\t.\t.\t.\n"},
        {"ALT bytes unchanged", site("A", "acR"), "chr1\t100\t.\tA\tacR\t.\t.\t.\n"},
        {"tail 2 of GAT", withTail(2), "chr1\t100\t.\tGAT\tCAT\t.\t.\t.\n"},
        {"tail equal to REF length", withTail(3), "chr1\t100\t.\tGAT\tC\t.\t.\t.\n"},
        {"tail beyond REF length", withTail(7), "chr1\t100\t.\tGAT\tC\t.\t.\t.\n"},
        {"deletion code and star", withCode(kDelAlleleCode), "chr1\t100\t.\tA\t<*:DEL>,*\t.\t.\t.\n"},
        {"QUAL 0", withQual(0), "chr1\t100\t.\tA\tC\t0.00\t.\t.\n"},
        {"QUAL 3.5", withQual(3.5), "chr1\t100\t.\tA\tC\t3.50\t.\t.\n"},
        {"QUAL 1234.567", withQual(1234.567), "chr1\t100\t.\tA\tC\t1234.57\t.\t.\n"},
    };
    for (auto& c : cases) EXPECT_EQ(line(c.vc), c.expect) << c.what;
}

// The flag is the third Allele value and the tail the fourth. Mixing them up would print CAT for
// the first allele here, since its flag is 2 and REF is GAT.
TEST(VcfRecord, CallerFlagNeverChangesAltText) {
    auto vc = site("GAT", nullptr);
    vc.alt.push_back(Allele{"C", 1, /*flag=*/2});
    vc.alt.push_back(Allele{"G", 1, /*flag=*/-1});
    EXPECT_EQ(line(vc), "chr1\t100\t.\tGAT\tC,G\t.\t.\t.\n");
}

TEST(VcfRecord, FilterIdAndInfo) {
    auto vc = site();
    vc.id = "rs1";
    vc.addFilter("LowQual");
    EXPECT_EQ(vc.filter, "LowQual");
    // A lone dot counts as no filter and is replaced, whereas a real name such as q10 is kept and
    // joined with a semicolon.
    vc.filter = ".";
    vc.addFilter("LowQual");
    EXPECT_EQ(vc.filter, "LowQual");
    vc.filter = "q10";
    vc.addFilter("LowQual");
    EXPECT_EQ(vc.filter, "q10;LowQual");

    // Keys are added out of order on purpose. They print in byte order, upper case before lower,
    // so af comes after DP and is a different key from AF.
    vc.addInfo("AF", "%.3f", 0.5);
    vc.setInfoFlag("DB", true);
    vc.addInfoInt("AC", 1);
    vc.addInfoInt("AC", 2);
    vc.addInfoFloat("DP", 7);
    vc.addInfoInt("af", 3);
    EXPECT_EQ(line(vc), "chr1\t100\trs1\tA\tC\t.\tq10;LowQual\tAC=1,2;AF=0.500;DB;DP=7.00;af=3\n");
    EXPECT_EQ(vc.getInfo("AC").size(), 2u);
    EXPECT_TRUE(vc.getInfo("nope").empty());

    vc.setInfoFlag("AC", true);  // a present key becomes a flag
    vc.setInfoFlag("DB", false);
    vc.eraseInfo("af");
    vc.eraseInfo("DP");
    EXPECT_EQ(line(vc), "chr1\t100\trs1\tA\tC\t.\tq10;LowQual\tAC;AF=0.500\n");
}

// The expected lengths are 302 and 601 characters, so a cut at a smaller fixed size would fail.
// The comma inside K's text does not split it: it stays one value.
TEST(VcfRecord, LongValuesAreStoredWhole) {
    auto vc = site();
    std::string big(300, 'x');
    vc.addInfo("K", "%s,%d", big.c_str(), 7);  // formatted twice through a copied va_list
    vc.addFormat("S1", "Z", "%s-%s", big.c_str(), big.c_str());
    ASSERT_EQ(vc.getInfo("K").size(), 1u);
    EXPECT_EQ(vc.getInfo("K")[0], big + ",7");
    EXPECT_EQ(vc.getFormat("S1", "Z")[0], big + "-" + big);
}

TEST(VcfRecord, FormatColumns) {
    auto vc = site();
    vc.addFormatInt("S1", "PL", 0);
    vc.addFormatInt("S1", "AD", 3);
    vc.addFormat("S1", "GT", "%s", "0/1");
    vc.addFormatInt("S2", "AD", 4);  // no GT, no PL
    vc.addFormatInt("S3", "MIN_DP", 4);  // not among the output samples: its key still counts
    // GT comes first and the other keys follow in byte order. A sample with some data fills its
    // gaps, ./. for GT and a dot elsewhere, but S4 has no data and prints ./. alone.
    EXPECT_EQ(line(vc, {"S1", "S2", "S4"}),
              "chr1\t100\t.\tA\tC\t.\t.\t.\tGT:AD:MIN_DP:PL\t0/1:3:.:0\t./.:4:.:.\t./.\n");
    // Without output samples no FORMAT column is written.
    EXPECT_EQ(line(vc), "chr1\t100\t.\tA\tC\t.\t.\t.\n");

    vc.eraseFormat("S2", "AD");  // the sample stays, now empty
    vc.eraseFormat("S9", "AD");  // absent sample: nothing happens
    EXPECT_TRUE(vc.format.count("S2"));
    // AD and PL still come from S1 and MIN_DP from S3, so the key list is unchanged although S2 is
    // now empty.
    EXPECT_EQ(line(vc, {"S2"}), "chr1\t100\t.\tA\tC\t.\t.\t.\tGT:AD:MIN_DP:PL\t./.\n");
    EXPECT_TRUE(vc.getFormat("S2", "AD").empty());
    EXPECT_EQ(vc.getFormat("S1", "GT")[0], "0/1");

    // With no FORMAT data in the record at all, GT is supplied so that the sample column has a
    // key.
    VariantContext none = site();
    EXPECT_EQ(line(none, {"S1"}), "chr1\t100\t.\tA\tC\t.\t.\t.\tGT\t./.\n");
}

TEST(VcfRecord, FormatKeyOrder) {
    FormatKeyLess less;
    EXPECT_TRUE(less("GT", "AD"));
    EXPECT_FALSE(less("AD", "GT"));
    // A key must not sort before itself, as sorted containers need a strict ordering.
    EXPECT_FALSE(less("GT", "GT"));
    EXPECT_TRUE(less("AD", "ADX"));
    EXPECT_TRUE(less("GQ", "MIN_DP"));
}

TEST(VcfRecord, ClearKeepsRef) {
    auto vc = site();
    vc.id = "x";
    vc.qual = 3;
    vc.end = 5;
    vc.addInfoInt("DP", 1);
    vc.addFormatInt("S", "DP", 1);
    vc.clear();
    EXPECT_TRUE(vc.alt.empty() && vc.info.empty() && vc.format.empty() && vc.id.empty());
    // An unset QUAL is NaN, which is unequal even to itself, so an equality check could not be
    // used.
    EXPECT_TRUE(std::isnan(vc.qual));
    EXPECT_EQ(vc.pos, 0);
    EXPECT_EQ(vc.end, 0);
    EXPECT_EQ(vc.ref.length, 1);
}

TEST(VcfRecord, CopiesAreDeep) {
    char refBuf[] = "GAT";
    char altBuf[] = "GC";
    VariantContext vc;
    vc.chrom = "chr2";
    vc.pos = 9;
    vc.ref = Allele{refBuf, 3};
    // The tail of 1 takes the T of GAT, so this allele prints as GC + T = GCT.
    vc.alt = {Allele{altBuf, 2, 0, 1}, nonRefAllele};
    vc.addFormatInt("S1", "DP", 5);

    VariantContext copy(vc);
    VariantContext assigned;
    // Assigning to an already built object runs the assignment operator; an initializer would run
    // the copy constructor again.
    assigned = vc;
    std::string before = line(vc, {"S1"});
    // Both buffers change in place after the copies were made. A copy still reading refBuf would
    // now print GAG as its REF.
    refBuf[2] = 'G';
    altBuf[0] = 'T';
    vc.addFormatInt("S1", "DP", 6);
    vc.chrom = "chrX";
    EXPECT_EQ(line(copy, {"S1"}), before);
    EXPECT_EQ(line(assigned, {"S1"}), before);
    EXPECT_EQ(before, "chr2\t10\t.\tGAT\tGCT,<NON_REF>\t.\t.\t.\tDP\t5\n");
    // Shared constants keep their identity in the copy.
    EXPECT_EQ(copy.alt[1].bases, nonRefAllele.bases);

    VariantContext moved(std::move(copy));
    EXPECT_EQ(line(moved, {"S1"}), before);
    // Clearing the source shows that a copy taken from a moved-to record does not depend on it.
    VariantContext copyOfCopy(moved);
    moved.clear();
    EXPECT_EQ(line(copyOfCopy, {"S1"}), before);
}

// The given length decides the match: 8 cuts off the closing bracket of a 9-character name and
// yields the empty string, as an unknown name does.
TEST(VcfRecord, EncodeSymbolicAllele) {
    const char* c = encodeSymbolicAllele("<NON_REF>", 9);
    EXPECT_EQ(c[0], kNonRefAlleleCode);
    EXPECT_EQ(c, nonRefAllele.bases);
    EXPECT_EQ(encodeSymbolicAllele("<*:DEL>", 7)[0], kDelAlleleCode);
    EXPECT_STREQ(encodeSymbolicAllele("<NON_REF>", 8), "");
    EXPECT_STREQ(encodeSymbolicAllele("<DEL>", 5), "");
    EXPECT_STREQ(encodeSymbolicAllele("", 0), "");
}

// The half-open span 999 to 1004 covers five positions, matching the five entries in ref, dp and
// gq.
GQBlock exampleBlock() {
    GQBlock b;
    b.minGQ = 20;
    b.maxGQ = 30;
    b.start = 999;
    b.end = 1004;
    b.ref = {'A', 'A', 'A', 'C', 'G'};
    b.dp = {10, 10, 10, 12, 12};
    b.gq = {25, 25, 27, 27, 27};
    b.minPL = {0, 30, 300};
    return b;
}

TEST(VcfRecord, BlockRecordWorkedLine) {
    GQBlock b = exampleBlock();
    VariantContext vc(b, "chr1", "S1");
    EXPECT_EQ(vc.pos, 999);
    EXPECT_EQ(vc.end, 1004);
    // END equals the 0-based exclusive end, which is also the 1-based last position. GQ is 30, the
    // gap between the two lowest PL values, and not one of the per-position values 25 to 27.
    EXPECT_EQ(line(vc, {"S1"}), "chr1\t1000\t.\tA\t<NON_REF>\t.\t.\tEND=1004\tGT:DP:GQ:MIN_DP:PL\t0/0:10:30:10:0,30,300\n");
}

TEST(VcfRecord, BlockRecordDepthAndQuality) {
    struct Case {
        std::vector<int32_t> dp, minPL;
        const char *gt, *dpv, *mindp, *gq;
    };
    // DP is the upper middle of the sorted depths: 3, 5, 7, 9 gives 7. GQ is the second lowest PL
    // minus the lowest, capped at 99, so 150 - 0 gives 99. GT depends on the number of PL values,
    // not on which is lowest: three give 0/0, two give 0, fewer give an empty text.
    Case cases[] = {
        {{5, 9, 7, 3}, {0, 0, 10}, "0/0", "7", "3", "0"},
        {{5, 9, 7, 3}, {0, 150, 900}, "0/0", "7", "3", "99"},
        {{4, 4, 4, 4}, {10, 0}, "0", "4", "4", "10"},    // haploid
        {{4, 4, 4, 4}, {5}, "", "4", "4", "99"},         // one PL value
        {{4, 4, 4, 4}, {}, "", "4", "4", "0"},           // no PL value
    };
    for (auto& c : cases) {
        GQBlock b;
        b.start = 10;
        b.end = 14;
        b.ref = {'c', 'A', 'A', 'A'};
        b.dp = c.dp;
        b.gq = {1, 1, 1, 1};
        b.minPL = c.minPL;
        VariantContext vc(b, "chr3", "S");
        EXPECT_EQ(vc.getFormat("S", "GT")[0], c.gt);
        EXPECT_EQ(vc.getFormat("S", "DP")[0], c.dpv);
        EXPECT_EQ(vc.getFormat("S", "MIN_DP")[0], c.mindp);
        EXPECT_EQ(vc.getFormat("S", "GQ")[0], c.gq);
        EXPECT_EQ(vc.getInfo("END")[0], "14");
        // The first 17 characters reach into the ALT column, enough to check that the lower-case
        // first base c prints as C.
        EXPECT_EQ(line(vc).substr(0, 17), "chr3\t11\t.\tC\t<NON_");
    }
}

}  // namespace

}  // namespace korva
