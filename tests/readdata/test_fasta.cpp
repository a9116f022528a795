// Unit tests of the reference FASTA reader: index parsing, fetch layout, copies and failures.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/runstatus.h"
#include "readdata/fasta.h"
#include "support/scratch.h"

namespace korva {

namespace {

// The files of these tests go in a folder of this process's own, made at the first use and removed at its exit:
// processes of this binary running at once, from one checkout or several, never meet each other's files.
std::string tmpPath(const std::string& name) {
    static const scratch::ScratchDir folder("fasta_test");
    if (folder.path().empty()) throw std::runtime_error("cannot make a scratch folder under " + scratch::tempRoot());
    return folder.path(name);
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Writes a FASTA file with the given line width and line end and its .fai; returns the FASTA path.
std::string writeFasta(const std::string& name, const std::vector<std::pair<std::string, std::string>>& contigs,
                       size_t width, const std::string& eol = "\n", bool faiBeside = true) {
    std::string fa = tmpPath(name + ".fa");
    std::string text, fai;
    for (auto& [cname, seq] : contigs) {
        text += ">" + cname + " description" + eol;
        uint64_t offset = text.size();
        for (size_t i = 0; i < seq.size(); i += width) text += seq.substr(i, width) + eol;
        fai += cname + "\t" + std::to_string(seq.size()) + "\t" + std::to_string(offset) + "\t" +
               std::to_string(width) + "\t" + std::to_string(width + eol.size()) + "\n";
    }
    writeText(fa, text);
    writeText(faiBeside ? fa + ".fai" : tmpPath(name + ".fai"), fai);
    return fa;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

const std::string kSeqA = "ACGTacgtNNNNacgtTTGGCCAAggttaaccACGTACGTA";  // 41 bases, soft-masked runs
const std::string kSeqB = "GGGGGCCCCCtttttAAAAA";                       // 20 bases

std::string fetchStr(FastaReference& ref, const char* contig, Locus b, Locus e, int* rc) {
    std::string out(e > b ? e - b : 0, '?');
    *rc = ref.fetch(contig, b, e, out.data());
    return out.substr(0, *rc > 0 ? *rc : 0);
}

TEST(FastaReference, FetchLayoutCases) {
    for (const char* eol : {"\n", "\r\n"}) {
        for (size_t width : {1u, 7u, 60u}) {
            std::string fa = writeFasta("layout", {{"chrA", kSeqA}, {"chrB", kSeqB}}, width, eol);
            FastaReference ref(fa.c_str());
            struct Case {
                const char* contig;
                Locus b, e;
                int rc;
                std::string want;
            } cases[] = {
                {"chrA", 0, 41, 41, upper(kSeqA)},
                {"chrA", 3, 17, 14, upper(kSeqA.substr(3, 14))},   // crosses line ends
                {"chrA", 17, 25, 8, upper(kSeqA.substr(17, 8))},   // continues without a seek
                {"chrA", 30, 1000, 11, upper(kSeqA.substr(30))},   // end clamped to the contig
                {"chrA", 41, 50, 0, ""},                           // starts at the contig end
                {"chrA", 10, 10, 0, ""},                           // empty request
                {"chrA", 12, 5, 0, ""},
                {"chrB", 0, 20, 20, upper(kSeqB)},
                {"chrB", 19, 20, 1, "A"},
                {"chrA", 0, 1, 1, "A"},                            // back to the start after chrB
                {"chrZ", 0, 10, -1, ""},
            };
            for (auto& c : cases) {
                int rc;
                std::string got = fetchStr(ref, c.contig, c.b, c.e, &rc);
                SCOPED_TRACE(std::string(c.contig) + ":" + std::to_string(c.b) + "-" + std::to_string(c.e) +
                             " width " + std::to_string(width));
                EXPECT_EQ(rc, c.rc);
                EXPECT_EQ(got, c.want);
            }
        }
    }
}

TEST(FastaReference, ContigsInIndexOrderAndNoDuplicates) {
    std::string fa = writeFasta("contigs", {{"chrB", kSeqB}, {"chrA", kSeqA}}, 10);
    FastaReference ref(fa.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> ids;
    ref.getContigs(contigs, ids);
    ref.getContigs(contigs, ids);
    ASSERT_EQ(contigs.size(), 2u);
    EXPECT_STREQ(contigs[0].name, "chrB");
    EXPECT_EQ(contigs[0].length, 20u);
    EXPECT_EQ(contigs[0].start, 0u);
    EXPECT_STREQ(contigs[1].name, "chrA");
    EXPECT_EQ(contigs[1].length, 41u);
    EXPECT_EQ(ids["chrA"], 1);

    // a pre-filled list only gains the missing contigs, at its end
    std::vector<Contig> pre(1);
    pre[0].name = "chrX";
    std::map<std::string, int> preIds{{"chrX", 0}, {"chrA", 7}};
    ref.getContigs(pre, preIds);
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_STREQ(pre[1].name, "chrB");
    EXPECT_EQ(preIds["chrA"], 7);
}

TEST(FastaReference, CopiesReadIndependently) {
    std::string fa = writeFasta("copies", {{"chrA", kSeqA}, {"chrB", kSeqB}}, 8);
    auto owner = std::make_unique<FastaReference>(fa.c_str());
    auto c1 = owner->copy();
    auto c2 = c1->copy();
    EXPECT_TRUE(c1->isCopy());
    EXPECT_EQ(&c1->index(), &owner->index());
    int rc;
    // interleaved reads of different places never disturb each other
    EXPECT_EQ(fetchStr(*c1, "chrA", 0, 9, &rc), upper(kSeqA.substr(0, 9)));
    EXPECT_EQ(fetchStr(*c2, "chrB", 5, 15, &rc), upper(kSeqB.substr(5, 10)));
    EXPECT_EQ(fetchStr(*owner, "chrA", 20, 30, &rc), upper(kSeqA.substr(20, 10)));
    EXPECT_EQ(fetchStr(*c1, "chrA", 9, 20, &rc), upper(kSeqA.substr(9, 11)));
    // a copy keeps working after the reader it came from is gone
    owner.reset();
    EXPECT_EQ(fetchStr(*c2, "chrA", 35, 41, &rc), upper(kSeqA.substr(35)));
}

TEST(FastaReference, IndexBesideWithExtensionReplaced) {
    std::string fa = writeFasta("replaced", {{"chrA", kSeqA}}, 10, "\n", /*faiBeside=*/false);
    FastaReference ref(fa.c_str());
    int rc;
    EXPECT_EQ(fetchStr(ref, "chrA", 0, 4, &rc), "ACGT");
}

TEST(FastaReference, OpenFailures) {
    std::string missing = tmpPath("missing.fa");
    testing::internal::CaptureStderr();
    EXPECT_THROW(FastaReference r(missing.c_str()), InputError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open FASTA file " + missing + ": No such file or directory\n");

    std::string noIndex = tmpPath("noindex.fa");
    writeText(noIndex, ">c\nACGT\n");
    testing::internal::CaptureStderr();
    EXPECT_THROW(FastaReference r(noIndex.c_str()), InputError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to find FASTA index file for " + noIndex + "\n");
}

TEST(FastaReference, IndexLineCases) {
    std::string fa = tmpPath("idx.fa");
    writeText(fa, ">c\nACGT\n");
    std::string fai = fa + ".fai";
    struct Case {
        std::string text;
        bool ok;
        std::string err;  // expected standard error, with FILE standing for the .fai path
    } cases[] = {
        {"c  \t4\t3\t4\t5\n", true, ""},  // trailing blanks after the name are dropped
        {"c\t4\t3\t4\t5\nd\t4\n", false, "Malformed FASTA index entry at line 2\n"},
        {"c\t4\t3\t4\t5\nnotab\n", false, "Malformed FASTA index entry at line 2\n"},
        {"c\t4\t3\n", false, "Malformed FASTA index entry at line 1\n"},
        {"c\t-4\t3\t4\t5\n", false, "Malformed FASTA index entry at line 1\n"},
        {"c\t99999999999\t3\t4\t5\n", false, "Malformed FASTA index entry at line 1\n"},
        // A number that runs into other text is no number: "4x" was read as 4.
        {"c\t4x\t3\t4\t5\n", false, "Malformed FASTA index entry at line 1\n"},
        {"c\t4\t3\t4\t5x\n", false, "Malformed FASTA index entry at line 1\n"},
        {"c\t4\t3.5\t4\t5\n", false, "Malformed FASTA index entry at line 1\n"},
        {"c\t4\t3\t4\t5\r\n", true, ""},  // a "\r\n" line end
        {"c\t4\t3\t4\t5\t6\t7\n", true, ""},  // columns after the fifth (a FASTQ index) are not read
        {"c\t4\t3\t4\t5\nc\t4\t3\t4\t5\n", false, "Duplicate FASTA index entry at line 2\n"},
        {"c\t4\t3\t0\t0\n", false, "Invalid line length in FASTA index file FILE at line 1\n"},
        {"c\t4\t3\t4\t3\n", false, "Invalid line length in FASTA index file FILE at line 1\n"},
        {"c\t4\t9223372036854775800\t1\t4000000000\n", false,
         "Invalid contig offset in FASTA index file FILE at line 1\n"},
        {"e\t0\t3\t0\t0\nc\t4\t3\t4\t5\n", true, ""},  // an empty contig needs no line width
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(fai, c.text);
        FastaIndex idx;
        testing::internal::CaptureStderr();
        int rc = idx.load(fai.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        std::string want = c.err;
        if (auto p = want.find("FILE"); p != std::string::npos) want.replace(p, 4, fai);
        EXPECT_EQ(rc, c.ok ? 0 : -1);
        EXPECT_EQ(err, want);
        if (c.ok) {
            ASSERT_NE(idx.find("c"), nullptr);
            EXPECT_EQ(idx.find("c")->length, 4u);
        }
    }
    writeText(fai, "c\t4\t3\t4\t3\n");
    testing::internal::CaptureStderr();
    EXPECT_THROW(FastaReference r(fa.c_str()), InputError);
    testing::internal::GetCapturedStderr();
}

TEST(FastaReference, TruncatedContig) {
    std::string fa = writeFasta("trunc", {{"chrA", kSeqA}}, 10);
    // cut the file in the middle of the contig's third line
    std::string text = ">chrA description\nACGTacgtNN\nNNacgtTTGG\nCCA";
    writeText(fa, text);
    FastaReference ref(fa.c_str());
    int rc;
    EXPECT_EQ(fetchStr(ref, "chrA", 0, 20, &rc), upper(kSeqA.substr(0, 20)));
    testing::internal::CaptureStderr();
    char buf[64];
    EXPECT_EQ(ref.fetch("chrA", 15, 41, buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Truncated contig chrA in FASTA file " + fa + "\n");
    // the reader recovers for later requests
    EXPECT_EQ(fetchStr(ref, "chrA", 20, 23, &rc), "CCA");
}

// A padded reference: '*' and '-' are bases as stored, only letters are upper-cased.
TEST(FastaReference, PaddedBasesAsStored) {
    std::string fa = writeFasta("padded", {{"chrP", "ACgt**ac-Tn*"}}, 5);
    FastaReference ref(fa.c_str());
    int rc;
    EXPECT_EQ(fetchStr(ref, "chrP", 0, 12, &rc), "ACGT**AC-TN*");
    EXPECT_EQ(rc, 12);
}

// A .fai that describes another layout than the file's (CRLF file with an LF index, stale
// offsets or widths) is found at the first fetch that meets a misplaced line end or base.
TEST(FastaReference, IndexOfAnotherLayoutIsRefused) {
    struct Case {
        const char* name;
        std::string text;  // file contents; the index is that of LF lines of width 10
    } cases[] = {
        {"crlf", ">chrA description\r\nACGTacgtNN\r\nNNacgtTTGG\r\nCCAAggttaa\r\nccACGTACGT\r\nA\r\n"},
        {"wider", ">chrA description\nACGTacgtNNNN\nacgtTTGGCCAA\nggttaaccACGT\nACGTA\n"},
        {"shifted", ">chrA longer description\nACGTacgtNN\nNNacgtTTGG\nCCAAggttaa\nccACGTACGT\nA\n"},
    };
    for (const Case& c : cases) {
        std::string fa = writeFasta(std::string("layout_") + c.name, {{"chrA", kSeqA}}, 10);
        writeText(fa, c.text);
        FastaReference ref(fa.c_str());
        char buf[64];
        try {
            ref.fetch("chrA", 0, 41, buf);
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), fa + ".fai does not match " + fa + " at chrA") << c.name;
        }
    }
}

}  // namespace

}  // namespace korva
