// Unit tests of the pieces given to a --merge: refused files, what a variant piece is read to hold, and the checks across pieces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "readdata/mergepieces.h"
#include "readdata/vcfwriter.h"
#include "vcftest_util.h"

namespace korva::inline readdata {

namespace {

using vcftest::errorOf;
using vcftest::scratchPath;
using vcftest::spill;

// The lengths 1000 and 500 are what later expectations build on, such as the block that runs past
// the end of c2. The command line entry names Haplotyper as the writer.
const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##KorvamidCommandLine.Haplotyper=<ID=Haplotyper,CommandLine=\"driver --algo Haplotyper\">\n"
    "##contig=<ID=c1,length=1000>\n"
    "##contig=<ID=c2,length=500>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// pos is the 1-based VCF position. With info left at "." the record's end follows from the length
// of REF; an END= entry in info sets it instead.
std::string record(const char* contig, int pos, const char* ref = "A", const char* info = ".") {
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\tC\t50\t.\t" + info + "\tGT\t0/1\n";
}

// Builds one #FGQB line from a 1-based start and a length. block("c1", 101, 20) gives the fields
// 20, 0, 1, c1, 101, A19, 0x20, 0x20 and 0,0,0. Length 0 writes -1 and -1 after the length and
// leaves the closing fields blank, which makes the empty block line.
std::string block(const char* contig, int pos1, int length) {
    std::string line = "#FGQB\t" + std::to_string(length) + "\t" + (length ? "0\t1\t" : "-1\t-1\t") + contig + "\t" +
                       std::to_string(pos1) + "\t";
    // The number after A is length - 1 and is left out when it would be 0, so a block of one base
    // is just A.
    if (length) line += "A" + (length > 1 ? std::to_string(length - 1) : std::string()) + "\t0x" +
                        std::to_string(length) + "\t0x" + std::to_string(length) + "\t0,0,0";
    else line += "\t\t";
    return line + "\n";
}

// A piece of the given body, indexed as this driver indexes its files (the ending decides the kind).
std::string piece(const std::string& name, const std::string& body, const char* header = kHeader) {
    // The plain text goes to a side file first, and copyAndIndexVcf then writes the piece under
    // its real name. Calling piece twice with one name overwrites the earlier file, so names must
    // differ while both are in use.
    std::string text = scratchPath(name + ".txt");
    spill(text, header + body);
    std::string path = scratchPath(name);
    copyAndIndexVcf(text.c_str(), path.c_str());
    return path;
}

TEST(MergePieceFiles, FoldersDevicesAndOneFileTwiceAreRefused) {
    const std::string a = scratchPath("files_a"), b = scratchPath("files_b");
    spill(a, "x");
    spill(b, "y");
    const std::string hard = scratchPath("files_hard"), soft = scratchPath("files_soft");
    // Links left by an earlier run would make link and symlink fail because the name exists. A
    // failing unlink just means there was nothing to remove, so its result is ignored.
    unlink(hard.c_str());
    unlink(soft.c_str());
    ASSERT_EQ(link(a.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), soft.c_str()), 0);
    const std::string folder = scratchPath("files_dir");
    // The result is not checked: a folder left from an earlier run serves as well.
    mkdir(folder.c_str(), 0700);
    // Files are matched by what they are, not by how they are spelled: a hard link and a symbolic
    // link to files_a both count as files_a again. The two copies need not be neighbours, as a, b,
    // a shows, and the message gives both paths as the caller wrote them, earlier one first.
    struct Case {
        std::vector<std::string> paths;
        std::string message;  // "" when accepted
    } cases[] = {
        {{a, b}, ""},
        {{a, scratchPath("files_none"), b}, ""},  // left to the reader, which names it
        {{a, b, a}, "Merge: partial files " + a + " and " + a + " are one file, given twice"},
        {{a, hard}, "Merge: partial files " + a + " and " + hard + " are one file, given twice"},
        {{soft, b, a}, "Merge: partial files " + soft + " and " + a + " are one file, given twice"},
        {{a, "/dev/null"}, "Merge: partial file /dev/null is a device, not a file of a sharded run"},
        {{folder}, "Merge: partial file " + folder + " is a folder"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { checkPieceFiles("Merge", c.paths); }), c.message);
}

TEST(MergeVcfPiece, PlainPieceRecordsAndTheirEnds) {
    // One body goes through both kinds of file, so the plain and the compressed reader must give
    // equal results apart from the compressed flag.
    for (const char* name : {"plain.vcf", "plain.vcf.gz"}) {
        const std::string path = piece(name, record("c1", 10) + record("c1", 40, "ACGT") + record("c2", 7) +
                                                 record("c2", 90, "AC", "DP=3;END=120"));
        VcfPiece p = readVcfPiece("Haplotyper", path);
        EXPECT_EQ(p.compressed, std::string(name).ends_with(".gz"));
        EXPECT_FALSE(p.blockLines);
        EXPECT_FALSE(p.empty);
        EXPECT_EQ(p.header.samples, std::vector<std::string>{"S1"});
        EXPECT_EQ(p.contigs, (std::vector<std::pair<std::string, uint32_t>>{{"c1", 1000}, {"c2", 500}}));
        // A PieceLocus is the contig's index in the header and a 0-based position, so the record
        // at c1:10 becomes {0, 9}.
        EXPECT_EQ(p.first, (PieceLocus{0, 9}));
        EXPECT_EQ(p.lastStart, (PieceLocus{1, 89}));
        // reach is half open: END=120, 1-based and inclusive, becomes 120 as an exclusive 0-based
        // end. REF "AC" alone would give 89 + 2 = 91.
        EXPECT_EQ(p.reach, (PieceLocus{1, 120}));  // END= reaches past REF
        // A contig of -1 marks that the piece holds no block line.
        EXPECT_EQ(p.blockEnd.contig, -1);
    }
    VcfPiece header = readVcfPiece("Haplotyper", piece("header.vcf.gz", ""));
    EXPECT_TRUE(header.empty);
    EXPECT_FALSE(header.blockLines);
}

TEST(MergeVcfPiece, PartialGvcfPieceEdgesAreItsBlockLines) {
    // A shard of c1:101-c2:50: the leading block of c1 starts it, c2 ends in its trailing block;
    // an empty leading line before a contig's first record holds nothing.
    const std::string body = block("c1", 101, 20) + record("c1", 121) + record("c1", 122, "A", "END=1000") +
                             block("c2", 1, 0) + record("c2", 1, "A", "END=40") + block("c2", 41, 10);
    VcfPiece p = readVcfPiece("Haplotyper", piece("part.g.vcf.gz", body));
    EXPECT_TRUE(p.blockLines);
    // The leading block at c1:101 sets the start, giving position 100; the first record, at
    // c1:121, would give 120.
    EXPECT_EQ(p.first, (PieceLocus{0, 100}));
    // lastStart looks at records only. The last one is at c2:1, hence position 0, even though a
    // block begins later at c2:41.
    EXPECT_EQ(p.lastStart, (PieceLocus{1, 0}));
    // The trailing block covers c2:41 to c2:50, so its exclusive end is 50. That lies past the
    // last record's END=40 and therefore also sets reach.
    EXPECT_EQ(p.blockEnd, (PieceLocus{1, 50}));
    EXPECT_EQ(p.reach, (PieceLocus{1, 50}));

    // Only empty blocks: no data, but a gVCF piece all the same.
    VcfPiece none = readVcfPiece("Haplotyper", piece("none.g.vcf.gz", block("c1", 1, 0)));
    // The two flags are independent: empty says whether there is data, blockLines whether the
    // piece comes from a gVCF run.
    EXPECT_TRUE(none.empty);
    EXPECT_TRUE(none.blockLines);

    // Blocks alone (a contig without reads is one block).
    VcfPiece blocks = readVcfPiece("Haplotyper", piece("blocks.g.vcf", block("c2", 1, 300) + block("c2", 301, 200)));
    EXPECT_FALSE(blocks.empty);
    EXPECT_EQ(blocks.first, (PieceLocus{1, 0}));
    // The second block starts at 301 and is 200 long, so it ends at base 500, exactly the length
    // of c2. Ending on the last base is still valid.
    EXPECT_EQ(blocks.reach, (PieceLocus{1, 500}));
}

TEST(MergeVcfPiece, UnreadablePiecesAreNamed) {
    // Written directly instead of through piece, so no index is made for it.
    const std::string unindexed = scratchPath("unindexed.vcf.gz");
    spill(unindexed, "x");
    const std::string noColumns = piece("nocolumns.vcf", record("c1", 5), "##fileformat=VCFv4.2\n##contig=<ID=c1>\n");
    const std::string unknown = piece("unknown.vcf", record("c9", 5));
    const std::string badBlock = piece("badblock.g.vcf", "#FGQB\tx\t0\t1\tc1\t1\t\t\t\t\n" + record("c1", 5));
    // The block spans c2:490 to c2:509 on a contig of 500 bases. The record after it sits at
    // position 500, still inside, which leaves the block as the only fault.
    const std::string pastEnd = piece("pastend.g.vcf", block("c2", 490, 20) + record("c2", 510 - 10));
    struct Case {
        std::string path, message;
    } cases[] = {
        {unindexed, "Haplotyper: failed to load index for file " + unindexed + ": VCF files are read as "
                    "BGZF-compressed .vcf.gz with a .tbi index, or as plain .vcf with a .idx index; " + unindexed +
                    " has no readable .tbi index; make one with: tabix -p vcf " + unindexed},
        {noColumns, "Haplotyper: invalid piece " + noColumns + ": its header has no #CHROM line"},
        {unknown, "Haplotyper: invalid piece " + unknown + ": a record of contig c9, which its header does not list"},
        {badBlock, "Haplotyper: invalid FGQB line format in file " + badBlock},
        {pastEnd, "Haplotyper: invalid piece " + pastEnd + ": block of contig c2 at position 490 reaches past the "
                  "contig's end"},
    };
    for (const Case& c : cases) {
        // Whatever the reader prints on the way is kept out of the test output and dropped; only
        // the exception's message is compared. The capture must be closed before the next round
        // opens another.
        testing::internal::CaptureStderr();
        EXPECT_EQ(errorOf([&] { readVcfPiece("Haplotyper", c.path); }), c.message);
        testing::internal::GetCapturedStderr();
    }
}

// A piece as read: on c1 (1000 bases) and c2 (500 bases), from..to (0-based, half open).
VcfPiece placed(const std::string& path, PieceLocus from, PieceLocus lastStart, PieceLocus to, bool gvcf) {
    // Filled by hand with no file behind the path, so checkVcfPieces has to decide from these
    // fields alone.
    VcfPiece p;
    p.path = path;
    p.header.parseLine("##KorvamidCommandLine.Haplotyper=<ID=Haplotyper>");
    p.header.parseLine("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1");
    p.contigs = {{"c1", 1000}, {"c2", 500}};
    p.compressed = true;
    p.blockLines = gvcf;
    p.empty = false;
    p.first = from;
    p.lastStart = lastStart;
    p.reach = to;
    // A gVCF piece is taken to end in a block, so blockEnd equals reach. For a plain piece the
    // field keeps its default.
    if (gvcf) p.blockEnd = to;
    return p;
}

TEST(MergeVcfPieces, OneRunInGenomeOrder) {
    // Takes a half-open range and puts the last record on its final base, so b.pos must be at
    // least 1.
    auto g = [](const char* n, PieceLocus a, PieceLocus b) { return placed(n, a, {b.contig, b.pos - 1}, b, true); };
    // Takes the place of the last record instead of an end; that record is one base long, so reach
    // is one past it.
    auto v = [](const char* n, PieceLocus a, PieceLocus last) {
        return placed(n, a, last, {last.contig, last.pos + 1}, false);
    };
    VcfPiece empty = placed("empty", {0, 0}, {0, 0}, {0, 0}, false);
    // The piece sits at {0, 0} and is not marked as gVCF. If the check did not skip empty pieces,
    // placing it after p1 would break both the order and the rule against mixing kinds.
    empty.empty = true;
    VcfPiece otherSamples = g("p2", {0, 600}, {1, 500});
    otherSamples.header.samples = {"S2", "S3"};
    VcfPiece moreContigs = g("p2", {0, 600}, {1, 500});
    moreContigs.contigs.push_back({"c3", 10});
    VcfPiece renamed = g("p2", {0, 600}, {1, 500});
    renamed.contigs[1].first = "chr2";
    VcfPiece longer = g("p2", {0, 600}, {1, 500});
    longer.contigs[0].second = 2000;
    VcfPiece plain = g("p2", {0, 600}, {1, 500});
    plain.compressed = false;
    VcfPiece foreign = g("p2", {0, 600}, {1, 500});
    // Replacing the whole header removes the command line entry that placed put there, so the
    // piece names no writer.
    foreign.header = VCFHeader();
    foreign.header.parseLine("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1");
    // Pieces of one run of another caller, and of a caller that names itself in no header line.
    auto of = [&](VcfPiece p, const char* algo) {
        p.header = VCFHeader();
        // A null algo leaves the command line entry out, as for a caller that does not name
        // itself.
        if (algo) p.header.parseLine(std::string("##KorvamidCommandLine.") + algo + "=<ID=" + algo + ">");
        p.header.parseLine("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1");
        return p;
    };
    // p1's last record starts at {0, 700}, which is also where p2 begins.
    const VcfPiece genotyper1 = of(v("p1", {0, 5}, {0, 700}), "Genotyper"), genotyper2 = of(v("p2", {0, 700}, {1, 3}),
                                                                                          "Genotyper");
    const VcfPiece tnsnv1 = of(v("p1", {0, 5}, {0, 700}), nullptr), tnsnv2 = of(v("p2", {0, 700}, {1, 3}), nullptr);
    VcfPiece moreInfo = of(v("p2", {0, 700}, {1, 3}), "Genotyper");
    // Both pieces name Genotyper, so only this extra INFO definition can tell the runs apart.
    moreInfo.header.parseLine("##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership\">");
    VcfPiece noContigs = g("p2", {0, 600}, {1, 500});
    noContigs.contigs.clear();
    // Messages give 1-based positions: a begin of {0, 550} prints as c1:551, while the exclusive
    // end {0, 600} prints unchanged as c1:600. gVCF pieces must not begin before the previous end.
    // For plain pieces the limit is the start of the last record: p1 with its last record at {0,
    // 700} may be followed by a piece starting at {0, 700}, though its reach is 701, but not by
    // one starting at {0, 600}.
    struct Case {
        const char* what;
        std::vector<VcfPiece> pieces;
        std::string message;  // "" when accepted
    } cases[] = {
        {"adjacent gVCF pieces", {g("p1", {0, 0}, {0, 600}), g("p2", {0, 600}, {1, 500})}, ""},
        {"adjacent at a contig's end", {g("p1", {0, 0}, {0, 1000}), g("p2", {1, 0}, {1, 500})}, ""},
        {"pieces without data anywhere", {empty, g("p1", {0, 0}, {0, 600}), empty, g("p2", {0, 600}, {1, 500})}, ""},
        {"VCF pieces, a record at the last one's place", {v("p1", {0, 5}, {0, 700}), v("p2", {0, 700}, {1, 3})}, ""},
        {"out of order", {g("p2", {0, 600}, {1, 500}), g("p1", {0, 0}, {0, 600})},
         "Haplotyper: p1 begins at c1:1, before the end of p2 (c2:500): the pieces are given out of order or overlap"},
        {"overlap", {g("p1", {0, 0}, {0, 600}), g("p2", {0, 550}, {1, 500})},
         "Haplotyper: p2 begins at c1:551, before the end of p1 (c1:600): the pieces are given out of order or "
         "overlap"},
        {"VCF pieces out of order", {v("p1", {0, 5}, {0, 700}), v("p2", {0, 600}, {1, 3})},
         "Haplotyper: p2 begins at c1:601, before the end of p1 (c1:701): the pieces are given out of order or "
         "overlap"},
        {"other samples", {g("p1", {0, 0}, {0, 600}), otherSamples},
         "Haplotyper: the pieces hold other samples: p1 holds S1; p2 holds S2, S3"},
        {"more contigs", {g("p1", {0, 0}, {0, 600}), moreContigs},
         "Haplotyper: the pieces p1 and p2 were made on other references: p1 lists 2 contigs, p2 3"},
        {"a contig of another name", {g("p1", {0, 0}, {0, 600}), renamed},
         "Haplotyper: the pieces p1 and p2 were made on other references: contig 2 is c2 in p1, chr2 in p2"},
        {"a contig of another length", {g("p1", {0, 0}, {0, 600}), longer},
         "Haplotyper: the pieces p1 and p2 were made on other references: contig c1 is 1000 bases long in p1, 2000 "
         "in p2"},
        {"gVCF and VCF pieces", {g("p1", {0, 0}, {0, 600}), v("p2", {0, 700}, {1, 3})},
         "Haplotyper: p1 is a piece of a sharded gVCF run (it holds \"#FGQB\" edge lines), p2 is not: they are no "
         "pieces of one run"},
        {"plain text among BGZF", {g("p1", {0, 0}, {0, 600}), plain},
         "Haplotyper: cannot append file p2 to out.vcf.gz: one is BGZF-compressed with a .tbi index, the other plain "
         "text with a .idx index"},
        {"pieces of a Genotyper run", {genotyper1, genotyper2}, ""},
        {"pieces of a caller that writes no command line", {tnsnv1, tnsnv2}, ""},
        {"another algo's file", {g("p1", {0, 0}, {0, 600}), foreign},
         "Haplotyper: p2 is no piece of the run p1 comes from: p1 was written by Haplotyper, p2 by no algo of this "
         "driver (its header has no ##KorvamidCommandLine line)"},
        {"pieces of two callers", {genotyper1, of(v("p2", {0, 700}, {1, 3}), "Haplotyper")},
         "Haplotyper: p2 is no piece of the run p1 comes from: p1 was written by Genotyper, p2 by Haplotyper"},
        {"pieces of two runs of one caller", {genotyper1, moreInfo},
         "Haplotyper: p2 is no piece of the run p1 comes from: INFO DB is defined in p2 only"},
        {"no contig lines", {noContigs},
         "Haplotyper: p2 lists no contig (##contig lines): the genome order of its records is unknown"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // The algo name passed in serves as the message prefix and need not match the pieces: two
        // Genotyper pieces are accepted under Haplotyper. What is compared is one piece's writer
        // with the other's.
        EXPECT_EQ(errorOf([&] { checkVcfPieces("Haplotyper", c.pieces, "out.vcf.gz"); }), c.message) << c.what;
        // The accepted gVCF cases cover c1:1 to c2:500 without a gap, since a gap would print a
        // warning. Refused cases must stay silent as well, so an error has to come before any
        // warning about coverage.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    }
}

TEST(MergeVcfPieces, GroundNoGvcfPieceCoversIsSaid) {
    auto g = [](const char* n, PieceLocus a, PieceLocus b) { return placed(n, a, {b.contig, b.pos - 1}, b, true); };
    // A gap runs from the exclusive end of one piece to the 0-based start of the next: {0, 600}
    // and {0, 700} leave bases 601 to 700. If the next piece starts at the head of another contig,
    // the gap closes at the end of the earlier one, here c1:1000. The contig lists also bound the
    // ground before the first piece and after the last, so a single piece can yield two warnings.
    struct Case {
        const char* what;
        std::vector<VcfPiece> pieces;
        std::string warnings;
    } cases[] = {
        {"a hole inside a contig", {g("p1", {0, 0}, {0, 600}), g("p3", {0, 700}, {1, 500})},
         "Warning: Haplotyper: no piece covers c1:601-700, between p1 and p3\n"},
        {"a hole to a contig's end", {g("p1", {0, 0}, {0, 600}), g("p3", {1, 0}, {1, 500})},
         "Warning: Haplotyper: no piece covers c1:601-1000, between p1 and p3\n"},
        {"a hole across contigs", {g("p1", {0, 0}, {0, 600}), g("p3", {1, 100}, {1, 500})},
         "Warning: Haplotyper: no piece covers c1:601 to c2:100, between p1 and p3\n"},
        {"head and tail", {g("p2", {0, 600}, {1, 100})},
         "Warning: Haplotyper: no piece covers c1:1-600, before the first piece, p2\n"
         "Warning: Haplotyper: no piece covers c2:101-500, after the last piece, p2\n"},
        {"a whole contig at the tail", {g("p1", {0, 0}, {0, 1000})},
         "Warning: Haplotyper: no piece covers c2:1-500, after the last piece, p1\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // Uncovered ground is only warned about; the pieces are still accepted.
        EXPECT_EQ(errorOf([&] { checkVcfPieces("Haplotyper", c.pieces, "out.vcf.gz"); }), "") << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings) << c.what;
    }
    // Plain VCF pieces do not say where their shards end: nothing to say.
    auto v = [](const char* n, PieceLocus a, PieceLocus last) {
        return placed(n, a, last, {last.contig, last.pos + 1}, false);
    };
    testing::internal::CaptureStderr();
    // The same kind of distance, from c1:71 to c2:400, would bring a warning between gVCF pieces.
    checkVcfPieces("Haplotyper", {v("p1", {0, 5}, {0, 70}), v("p3", {1, 400}, {1, 450})}, "out.vcf.gz");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

}  // namespace korva::inline readdata
