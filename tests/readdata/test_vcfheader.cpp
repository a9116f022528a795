// Unit tests of the VCF header: parsing, writing order, definitions, removal, queries, merging and quoted values.
#include <gtest/gtest.h>
#include <htslib/vcf.h>

#include <memory>
#include <string>

#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "vcftest_util.h"

namespace korva {

namespace {

// Writes content to a scratch file, opens it through openIOHandle and reads the header, so a test
// can go from text to header in one call. With rest set, it also hands over what the reader left
// unread. Calls that use the same name share one scratch path, so each call replaces the file
// before it.
VCFHeader parse(const std::string& content, std::string* rest = nullptr, const char* name = "h.vcf") {
    std::string path = vcftest::scratchPath(name);
    vcftest::spill(path, content);
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    VCFHeader h;
    h.read(in.get(), path);
    if (rest) {
        char buf[256];
        // A single read of at most 256 bytes: enough for the short leftovers tested here, but a
        // longer tail would be cut. A read of zero or less gives an empty rest.
        ssize_t n = in->read(buf, sizeof buf);
        rest->assign(buf, n > 0 ? n : 0);
    }
    return h;
}

std::string text(VCFHeader& h) {
    std::string s;
    h.formatText(s);
    return s;
}

// The input is deliberately out of order. The output starts with the version, then FILTER, FORMAT,
// INFO and contig definitions, then plain lines, then the column line. GT comes out before PL and
// AC before DP, though they were read the other way round, while the contigs keep file order, chr2
// before chr1. The repeated AC line is written twice, the carriage return after source=test is
// gone and ##file=x is not written.
TEST(VcfHeader, ReadWriteRoundTrip) {
    const std::string in =
        "##fileformat=VCFv4.1\n"
        "##source=test\r\n"
        "##contig=<ID=chr2,length=1200000>\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total, of reads\">\n"
        "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"PL\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
        "##FILTER=<Description=\"no id\">\n"
        "##nokeyvalue\n"
        "##contig=<ID=chr1,length=2300000>\n"
        "##file=x\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\t\n"
        "chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/0\n"
        "chr1\t6\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/0\n";
    std::string rest;
    VCFHeader h = parse(in, &rest);
    EXPECT_EQ(rest, "chr1\t6\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/0\n");  // the first data line is consumed
    // The tab after S2 at the end of the column line must not add a third, empty sample.
    EXPECT_EQ(h.samples, (std::vector<std::string>{"S1", "S2"}));
    // The version and a line without ID stay as read.
    EXPECT_EQ(text(h),
              "##fileformat=VCFv4.1\n"
              "##FILTER=<Description=\"no id\">\n"
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
              "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"PL\">\n"
              "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
              "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total, of reads\">\n"
              "##contig=<ID=chr2,length=1200000>\n"
              "##contig=<ID=chr1,length=2300000>\n"
              "##source=test\n"
              "##nokeyvalue\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n");
}

TEST(VcfHeader, ColumnLineVariants) {
    // Each case is a whole file of one line. Samples start at the tenth column: a ninth column
    // named FORM still gives A and B, while FORMATX, or a space in place of the first tab, gives
    // none and still counts as a column line.
    struct Case {
        const char* line;
        std::vector<std::string> samples;
        bool columnLine;  // a reader can tell a file without its "#CHROM" line from one without samples
    };
    Case cases[] = {
        {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n", {}, true},
        {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n", {}, true},
        {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n", {"A"}, true},
        {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORM\tA\tB\n", {"A", "B"}, true},
        {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMATX\tA\n", {}, true},
        {"#CHROM POS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n", {}, true},
        {"#comment\n", {}, false},
        {"##fileformat=VCFv4.2\n", {}, false},
    };
    for (auto& c : cases) {
        // The file is parsed afresh for each of the two checks, so neither sees state left by the
        // other.
        EXPECT_EQ(parse(c.line).samples, c.samples) << c.line;
        EXPECT_EQ(parse(c.line).columnLine, c.columnLine) << c.line;
    }
}

TEST(VcfHeader, LongLinesReadWhole) {
    std::string longValue(5000, 'v');
    std::string cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    // Each name takes a tab, 24 letters and underscores and one to three digits, so the thousand
    // names add 27,890 bytes to one line. A reader with a fixed line buffer would split it.
    for (int i = 0; i < 1000; ++i) cols += "\tsample_with_a_long_name_" + std::to_string(i);
    VCFHeader h = parse("##fileformat=VCFv4.2\n##note=" + longValue + "\n##after=1\n" + cols + "\n");
    // Only two entries, because the fileformat line goes to version instead. Entries are kept
    // without their leading "##".
    ASSERT_EQ(h.lines.size(), 2u);
    EXPECT_EQ(h.lines[0], "note=" + longValue);
    EXPECT_EQ(h.lines[1], "after=1");
    ASSERT_EQ(h.samples.size(), 1000u);
    EXPECT_EQ(h.samples[999], "sample_with_a_long_name_999");

    // The same lengths through the building calls: a 5,000-byte value and a 402-byte quoted
    // description must not be cut while they are formatted.
    VCFHeader b;
    std::string longDesc = "\"" + std::string(400, 'd') + "\"";
    b.addLine("key", longValue.c_str());
    b.addInfo("X", "1", "String", longDesc.c_str());
    // The 4 is the length of "key=", so the entry holds 5,004 characters.
    EXPECT_EQ(b.lines[0].size(), 4 + longValue.size());
    EXPECT_NE(text(b).find("Description=" + longDesc + ">\n"), std::string::npos);
}

TEST(VcfHeader, ReadCountsItsLinesAndRefusesWhatIsNoText) {
    const std::string cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    struct Case {
        const char* label;
        std::string text;
        // What read returns: the "##" lines plus the column line. A skipped overlong line counts
        // too, so the endless case of 16,777,226 x's gives 3.
        int64_t lines;
        // True when read stopped at a line that is not part of the header, as with "chr1\t5" as
        // the first line. It is false when the file ended first, with or without a column line.
        bool recordsFollow;
        std::string error;  // {P} stands for the file
    } cases[] = {
        {"header and records", "##a=1\n" + cols + "chr1\t5\t.\tA\tC\t.\t.\t.\n", 2, true, ""},
        {"cut inside the header", "##a=1\n##b=2\n", 2, false, ""},
        {"CRLF ends", "##a=1\r\n" + cols.substr(0, cols.size() - 1) + "\r\n", 2, false, ""},
        {"no header", "chr1\t5\n", 0, true, ""},
        // A device or binary file: its first byte is no header line, and no more of it is read.
        {"NUL bytes first", std::string(70000, '\0'), 0, true, ""},
        {"NUL in a header line", std::string("##a=1\n##b=x\0y\n", 15), 0, false,
         "VCF file {P} is not a text file: line 2 holds a NUL byte"},
        // A header line past the record bound is skipped, the lines after it read.
        {"endless header line", "##a=1\n##b=" + std::string((16 << 20) + 10, 'x') + "\n" + cols, 3, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = vcftest::scratchPath("count.vcf");
        vcftest::spill(path, c.text);
        std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
        VCFHeader h;
        // No case expects -1, so a count that read never delivered cannot pass for a real one.
        int64_t lines = -1;
        // The message of a failing read comes back as a string, and the cases that succeed expect
        // an empty one.
        const std::string error = vcftest::errorOf([&] { lines = h.read(in.get(), path); });
        std::string expected = c.error;
        // The scratch path is known only at run time, so it takes the place of the three
        // characters "{P}" here.
        if (size_t at = expected.find("{P}"); at != std::string::npos) expected.replace(at, 3, path);
        EXPECT_EQ(error, expected);
        // A refused file has no line count or flag to compare, so only its message is checked.
        if (!c.error.empty()) continue;
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(h.recordsFollow, c.recordsFollow);
    }
}

// The keys fileformat, file and the empty key all leave no entry in lines, but the longer key
// fileformatX does. Only the fileformat line sets version: "##file=1" after it does not change
// VCFv4.3.
TEST(VcfHeader, FileformatLinesAreDropped) {
    VCFHeader h = parse("##fileformat=VCFv4.3\n##file=1\n##=empty\n##fileformatX=2\n##source=s\n");
    EXPECT_EQ(h.lines, (std::vector<std::string>{"fileformatX=2", "source=s"}));
    EXPECT_EQ(h.version, "VCFv4.3");
    EXPECT_EQ(parse("##source=s\n").version, "VCFv4.2");  // a header without one gets the default
}

TEST(VcfHeader, StructuredLinesKeepTheirItemOrder) {
    struct Case {
        const char* in;
        const char* out;  // null: as read
    } cases[] = {
        {"##test=<xx=A,yy=B>", nullptr},
        {"##test=<xx=A,ID=t,yy=B>", nullptr},
        {"##test=<xx=A,ID=t>", nullptr},
        {"##test=<ID=t>", nullptr},
        {"##test=<>", nullptr},
        {"##test=<ID=t,xx=A,ID=u>", nullptr},  // a second ID is an ordinary item
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        VCFHeader h = parse(std::string("##fileformat=VCFv4.3\n") + c.in + "\n");
        // The expected text ends in the eight fixed columns although the input had no column line.
        // FORMAT is left out because there are no samples.
        EXPECT_EQ(text(h), std::string("##fileformat=VCFv4.3\n") + (c.out ? c.out : c.in) +
                               "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    }
    // Replacing a definition writes its ID first.
    VCFHeader h = parse("##INFO=<Number=1,ID=X,Type=Integer,Description=\"x\">\n");
    // A definition that was only read keeps Number before ID. The next call replaces it, and from
    // then on the ID leads.
    EXPECT_NE(text(h).find("##INFO=<Number=1,ID=X,Type=Integer,Description=\"x\">\n"), std::string::npos);
    h.addInfo("X", "A", "Float", "\"y\"");
    EXPECT_NE(text(h).find("##INFO=<ID=X,Number=A,Type=Float,Description=\"y\">\n"), std::string::npos);
}

TEST(VcfHeader, DefinitionsAddReplaceRemove) {
    VCFHeader h;
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    h.addInfo("AC", "A", "Integer", "\"Count\"");
    // The arguments after the ID are key and value pairs ended by a null pointer. "Dangling" has
    // null as its value, so the list ends there and the key is dropped, as the lookup of NON_REF
    // below shows.
    h.addDefinition("ALT", "NON_REF", "Description", "\"Any\"", "Dangling", nullptr);
    h.addInfo("DP", "1", "Float", "\"Depth again\"");  // replaced in place
    // Adding DP a second time leaves two entries, not three, and DP stays at index 0 ahead of AC.
    ASSERT_EQ(h.definitions["INFO"].size(), 2u);
    EXPECT_EQ(h.definitions["INFO"][0].id, "DP");
    EXPECT_EQ(h.definitions["INFO"][0].attributes,
              (std::vector<std::string>{"Number=1", "Type=Float", "Description=\"Depth again\""}));
    // Attributes are kept as "key=value" strings with their quotes. The ID is a field of its own
    // and is not among them.
    EXPECT_EQ(*h.findDefinition("ALT", "NON_REF"), (std::vector<std::string>{"Description=\"Any\""}));
    EXPECT_EQ(h.findDefinition("ALT", "DEL"), nullptr);
    EXPECT_EQ(h.findDefinition("NOPE", "DEL"), nullptr);

    // All three start as "x", so both a value written on success and the null written on failure
    // can be told from no write at all.
    const char *number = "x", *type = "x", *desc = "x";
    EXPECT_TRUE(h.getInfoDefinition("AC", &number, &type, &desc));
    EXPECT_STREQ(number, "A");
    EXPECT_STREQ(type, "Integer");
    EXPECT_STREQ(desc, "\"Count\"");
    // AC is defined for INFO only. The failed FORMAT lookup must overwrite the "A" left in number
    // by the lookup before it, so that a caller never keeps a stale value.
    EXPECT_FALSE(h.getFormatDefinition("AC", &number, &type, &desc));
    EXPECT_EQ(number, nullptr);

    h.addStandardFormat("GQ");
    // XX is not among the standard formats, so the call adds nothing and FORMAT still holds GQ
    // alone.
    h.addStandardFormat("XX");
    EXPECT_EQ(h.definitions["FORMAT"].size(), 1u);
    EXPECT_TRUE(h.getFormatDefinition("GQ", &number, &type, &desc));
    EXPECT_STREQ(desc, "\"Genotype quality\"");

    h.removeInfoDefinition("AC");
    EXPECT_EQ(h.findDefinition("INFO", "AC"), nullptr);
    h.removeFormatDefinition("GQ");
    // count looks the key up without creating it.
    EXPECT_EQ(h.definitions.count("FORMAT"), 0u);  // emptied key removed
    h.addInfo("AF", "A", "Float", "\"f\"");
    // A null ID removes every definition under the key, here DP and AF together.
    h.removeDefinition("INFO", nullptr);
    EXPECT_EQ(h.definitions.count("INFO"), 0u);
    // Removing from a key that does not exist must simply return.
    h.removeDefinition("NOPE", "X");
}

TEST(VcfHeader, PlainLinesValuesAndRemoval) {
    VCFHeader h;
    h.addLine("GVCFBlock0-1", "minGQ=0(inclusive),maxGQ=1(exclusive)");
    h.addLine("GVCFBlock1-60", "minGQ=1(inclusive),maxGQ=60(exclusive)");
    h.addLine("source", "a");
    h.addLine("source", "b");
    h.addLine("sourceX", "c");
    // A line without "=", pushed directly since addLine would join a key and a value. The prefix
    // removal below must find it as well.
    h.lines.push_back("GVCFBlock");
    EXPECT_STREQ(h.getValue("source", 0), "a");
    EXPECT_STREQ(h.getValue("source", 1), "b");
    EXPECT_EQ(h.getValue("source", 2), nullptr);
    // With a null key the index runs over all lines and the whole line comes back, not just its
    // value. Entry 2 is "source=a", after the two GVCFBlock lines. There are six lines, so index 6
    // gives null.
    EXPECT_STREQ(h.getValue(nullptr, 2), "source=a");
    EXPECT_EQ(h.getValue(nullptr, 6), nullptr);

    // The key must match in full: both source lines go and sourceX stays, which leaves 6 - 2 = 4
    // lines. The prefix call afterwards takes the three GVCFBlock lines.
    h.removeLines("source");
    EXPECT_EQ(h.lines.size(), 4u);
    h.removeLinesByKeyPrefix("GVCFBlock");
    EXPECT_EQ(h.lines, (std::vector<std::string>{"sourceX=c"}));
}

TEST(VcfHeader, ContigsByAssembly) {
    VCFHeader h = parse(
        "##contig=<ID=chr1,length=2300000,assembly=b37>\n"
        "##contig=<ID=chr2,length=1200000>\n"
        "##contig=<ID=chr3,assembly=b37>\n"
        "##contig=<ID=chr4,length=-5>\n"
        "##contig=<ID=chr5,length=+5>\n"
        "##contig=<ID=chr6,length=12x>\n"
        "##contig=<ID=chr7,length=abc>\n"
        "##contig=<ID=chr8,length=4294967296>\n");
    // The result is grouped by the assembly attribute, and contigs without one go under the empty
    // string. Inside a group the header's order is kept.
    auto c = h.getContigs();
    ASSERT_EQ(c.size(), 2u);
    ASSERT_EQ(c["b37"].size(), 2u);
    EXPECT_STREQ(c["b37"][0].name, "chr1");
    EXPECT_EQ(c["b37"][0].length, 2300000u);
    // chr3 has no length, which is reported as 0xffffffff.
    EXPECT_EQ(c["b37"][1].length, 0xffffffffu);
    ASSERT_EQ(c[""].size(), 6u);
    EXPECT_STREQ(c[""][0].name, "chr2");
    EXPECT_EQ(c[""][0].length, 1200000u);
    // Entries 1 to 5 are chr4 to chr8. A sign, trailing text, no digits at all or 4294967296, one
    // more than 32 bits can hold, each give the same value as a missing length.
    for (size_t k = 1; k < 6; ++k) EXPECT_EQ(c[""][k].length, 0xffffffffu) << c[""][k].name;
}

TEST(VcfHeader, Merge) {
    VCFHeader a, b;
    a.addSample("S1");
    a.addSample("S2");
    a.addLine("source", "x");
    a.addInfo("DP", "1", "Integer", "\"mine\"");
    a.addDefinition("contig", "chr1", "length", "10", nullptr);
    b.addSample("S2");
    b.addSample("S3");
    b.addSample("S1");
    b.addLine("source", "x");
    b.addLine("other", "y");
    b.addInfo("DP", "1", "Integer", "\"theirs\"");
    b.addInfo("AC", "A", "Integer", "\"c\"");
    b.addDefinition("contig", "chr1", "length", "10", nullptr);
    std::vector<int> index;
    EXPECT_TRUE(a.merge(b, index));
    // One entry for each sample of b, in b's order: -1 if a already has that sample, otherwise its
    // new position in a. S2 and S1 are known, and S3 is appended at position 2.
    EXPECT_EQ(index, (std::vector<int>{-1, 2, -1}));
    EXPECT_EQ(a.samples, (std::vector<std::string>{"S1", "S2", "S3"}));
    // An identical plain line is not repeated. For a definition both headers have, a's own version
    // wins, so DP keeps "mine", and AC is taken over from b.
    EXPECT_EQ(a.lines, (std::vector<std::string>{"source=x", "other=y"}));
    const char* desc;
    // Null may be passed for the parts a caller does not need.
    a.getInfoDefinition("DP", nullptr, nullptr, &desc);
    EXPECT_STREQ(desc, "\"mine\"");
    EXPECT_NE(a.findDefinition("INFO", "AC"), nullptr);

    VCFHeader c;
    c.addSample("S1");
    c.addDefinition("contig", "chr9", "length", "10", nullptr);
    // The two headers have different contigs, chr1 against chr9, and merge reports that by
    // returning false. The index is still filled afresh with one entry, replacing the three of the
    // call before.
    EXPECT_FALSE(a.merge(c, index));
    EXPECT_EQ(index, (std::vector<int>{-1}));

    a.clearSamples();
    EXPECT_TRUE(a.samples.empty());
}

// Any text quoted stays one value of one line: htslib reads the line back as the same items, the
// value as written, and this header writes it back unchanged.
TEST(VcfHeader, QuotedValuesHoldAnyBytes) {
    // Newline, carriage return and tab get short escapes, quote and backslash get a backslash in
    // front, and other control bytes become \x with two hex digits, 0x7f and NUL included. UTF-8
    // bytes pass unchanged. So a backslash followed by a quote turns from two characters into
    // four.
    const struct {
        std::string text, quoted;
    } cases[] = {
        {"plain /a/b.vcf --x 1,2 <y>=z", "\"plain /a/b.vcf --x 1,2 <y>=z\""},
        {"", "\"\""},
        {"new\nline", "\"new\\nline\""},
        {"carriage\rreturn", "\"carriage\\rreturn\""},
        {"tab\there", "\"tab\\there\""},
        {"quote\"d", "\"quote\\\"d\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"back\\\"quote", "\"back\\\\\\\"quote\""},
        {"ends in a backslash\\", "\"ends in a backslash\\\\\""},
        {"\"", "\"\\\"\""},
        {std::string("ctl\x01\x1b\x1f\x7f", 7) + std::string(1, '\0'), "\"ctl\\x01\\x1b\\x1f\\x7f\\x00\""},
        {"utf-8 \xc3\xa9", "\"utf-8 \xc3\xa9\""},
        {"\",Evil=\"x", "\"\\\",Evil=\\\"x\""},
    };
    // htslib's line parser needs a header to work with. The parsed records are never added to it,
    // so one empty header serves all cases.
    bcf_hdr_t* hts = bcf_hdr_init("r");
    ASSERT_TRUE(hts);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        const std::string quoted = quotedHeaderValue(c.text);
        EXPECT_EQ(quoted, c.quoted);
        // The After item shows where the quoted value ends. If a quote inside the text closed it
        // early, as the ",Evil= case tries, the item count or the last value would differ.
        const std::string line = "##KorvamidCommandLine.T=<ID=T,CommandLine=" + quoted + ",After=\"a\">";
        int len = 0;
        bcf_hrec_t* rec = bcf_hdr_parse_line(hts, line.c_str(), &len);
        ASSERT_TRUE(rec);
        // len is the number of bytes htslib consumed, so this checks that no raw newline or NUL
        // ended the line early.
        EXPECT_EQ(len, int(line.size()));
        ASSERT_EQ(rec->nkeys, 3);
        EXPECT_STREQ(rec->keys[0], "ID");
        EXPECT_STREQ(rec->keys[1], "CommandLine");
        EXPECT_STREQ(rec->keys[2], "After");
        EXPECT_EQ(rec->vals[1], quoted);
        EXPECT_STREQ(rec->vals[2], "\"a\"");
        // The record was not added to hts, so it still belongs to this loop and must be freed
        // here.
        bcf_hrec_destroy(rec);

        // The second half of the check: this project's own reader and writer must give the same
        // line back byte for byte.
        VCFHeader h = parse("##fileformat=VCFv4.2\n" + line + "\n");
        EXPECT_EQ(text(h), "##fileformat=VCFv4.2\n" + line + "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    }
    bcf_hdr_destroy(hts);
}

TEST(VcfHeader, IsVcfFile) {
    std::string plain = vcftest::scratchPath("isvcf.vcf");
    std::string shortFile = vcftest::scratchPath("short.vcf");
    vcftest::spill(plain, "##fileformat=VCFv4.2\n");
    // The file ends inside the word fileformat, so there are fewer bytes than the check needs and
    // the answer must be false.
    vcftest::spill(shortFile, "##fileform");
    EXPECT_TRUE(isVcfFile(plain.c_str()));
    EXPECT_FALSE(isVcfFile(shortFile.c_str()));
    EXPECT_FALSE(isVcfFile(vcftest::scratchPath("missing.vcf").c_str()));
    std::string gz = vcftest::scratchPath("isvcf.vcf.gz");
    {
        // The inner block destroys the handle before isVcfFile opens the path, so the file is read
        // back only after the writer is done with it.
        std::unique_ptr<IOHandle> out(openIOHandle(gz.c_str(), "w"));
        ASSERT_TRUE(out);
        const std::string line = "##fileformat=VCFv4.2\n";
        ASSERT_EQ(out->write(line.data(), line.size()), ssize_t(line.size()));
    }
    EXPECT_TRUE(isVcfFile(gz.c_str()));
}

}  // namespace

}  // namespace korva
