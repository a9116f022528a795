// Unit tests of the RefSeq gene table: loading, the coding filter, failures and region lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/refseq.h"
#include "support/scratch.h"

namespace korva::metrics {

namespace {

// A table line: bin, name, contig, strand, txStart, txEnd, cdsStart, cdsEnd, exonCount, exonStarts,
// exonEnds, score, gene, cdsStartStat, cdsEndStat, exonFrames.
std::string line(const std::string& name, const std::string& contig, int tx0, int tx1, int cds0, int cds1, int n,
                 const std::string& starts, const std::string& ends, const std::string& gene,
                 const std::string& s0 = "cmpl", const std::string& s1 = "cmpl", const std::string& frames = "") {
    // An empty frames argument stands for the default: n entries of "0,", so n = 2 gives "0,0,". A
    // caller who wants a frame list of the wrong length must pass it, as the "frames too short"
    // case does.
    std::string f = frames;
    if (f.empty())
        for (int i = 0; i < n; ++i) f += "0,";
    return "585\t" + name + "\t" + contig + "\t+\t" + std::to_string(tx0) + "\t" + std::to_string(tx1) + "\t" +
           std::to_string(cds0) + "\t" + std::to_string(cds1) + "\t" + std::to_string(n) + "\t" + starts + "\t" +
           ends + "\t0\t" + gene + "\t" + s0 + "\t" + s1 + "\t" + f + "\n";
}

// Each test gets a scratch directory of its own, and load() sends a table text through a real file
// into the loader. The path is a member because the expected messages contain it.
class RefSeqFile : public ::testing::Test {
protected:
    bool load(const std::string& text, RefSeqTable& table, std::string* err = nullptr,
              const std::map<std::string, uint32_t>* lengths = nullptr) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the table opens it. A named stream could still hold the text in its
        // buffer during the load.
        std::ofstream(path_) << text;
        // googletest allows one stderr capture at a time, so a test must not have its own capture
        // running when it calls load(). The capture is ended before the return, whether the load
        // succeeds or not.
        testing::internal::CaptureStderr();
        bool ok = table.load(path_.c_str(), lengths);
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return ok;
    }
    scratch::ScratchDir dir_{"refseq_unit"};
    // Initialized from dir_, so it must stay declared after it: members are built in order of
    // declaration.
    std::string path_ = dir_.path("refseq.txt");
};

// NM_2 shows that an "incmpl" status is kept while "unk" is dropped. NM_5 declares two exons but
// lists one start and one end; the closing comma supplies a second entry of 0, so the line still
// loads.
TEST_F(RefSeqFile, LoadsCodingTranscriptsAndFindsByExon) {
    std::string text = "#comment\n" + line("NM_1", "chr1", 100, 500, 120, 480, 2, "100,300,", "200,500,", "GENEA") +
                       "# another comment\n" +
                       line("NR_1", "chr1", 100, 500, 300, 300, 1, "100,", "500,", "NONCODING") +
                       line("NM_2", "chr1", 150, 400, 160, 390, 2, "150,350,", "250,400,", "GENEA", "incmpl") +
                       line("NM_3", "chr2", 10, 90, 20, 80, 1, "10,", "90,", "GENEB") +
                       line("NM_4", "chr1", 600, 700, 610, 690, 1, "600,", "700,", "GENEC", "unk") +
                       line("NM_5", "chr1", 800, 900, 810, 890, 2, "800,", "900,", "GENED");
    RefSeqTable t;
    ASSERT_TRUE(load(text, t));
    EXPECT_EQ(t.transcriptCount(), 4);  // NR_1 (no coding region) and NM_4 ("unk") are dropped
    // The sum is in file order: NM_1, NM_2, NM_3 and NM_5. NM_5 counts with its declared two
    // exons, not the single one written out.
    EXPECT_EQ(t.exonCount(), 2 + 2 + 1 + 2);
    // Genes are numbered by first appearance among the kept transcripts, so GENEC and NONCODING,
    // whose only lines were dropped, take no index and GENED follows GENEB.
    ASSERT_EQ(t.genesByIndex().size(), 3u);
    EXPECT_EQ(t.genesByIndex()[0]->name, "GENEA");
    EXPECT_EQ(t.genesByIndex()[1]->name, "GENEB");
    EXPECT_EQ(t.genesByIndex()[0]->transcripts.size(), 2u);

    std::vector<RefSeqTranscript*> ts;
    std::vector<RefSeqGene*> gs;
    // Exons and queries are half-open. NM_1 covers [100, 200) and [300, 500), NM_2 [150, 250) and
    // [350, 400). A query ending at 300 therefore misses the exon that starts there, while 199 to
    // 210 still touches the last base of NM_1's first exon.
    struct Case {
        const char* what;
        const char* contig;
        int32_t s, e;
        std::vector<std::string> transcripts;
    } cases[] = {
        {"intron only", "chr1", 260, 290, {}},
        {"end equals an exon start", "chr1", 280, 300, {}},
        {"first exon", "chr1", 199, 210, {"NM_1", "NM_2"}},
        {"second exon of one", "chr1", 300, 340, {"NM_1"}},
        {"contig absent", "chr9", 0, 1000, {}},
        {"one exon listed with its trailing 0", "chr1", 850, 860, {"NM_5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same vector serves all cases, so the lookup must also empty it when nothing is
        // found: "contig absent" runs right after a case that left NM_1 in it.
        EXPECT_EQ(t.findTranscripts(c.contig, c.s, c.e, ts), !c.transcripts.empty());
        std::vector<std::string> names;
        for (auto* x : ts) names.push_back(x->name);
        EXPECT_EQ(names, c.transcripts);
    }
    EXPECT_TRUE(t.findGenes("chr1", 199, 210, gs));
    ASSERT_EQ(gs.size(), 1u);  // two transcripts of one gene give it once
    EXPECT_EQ(gs[0]->name, "GENEA");
    // ts still holds the result of the last case, NM_5. The test for an empty vector turns a
    // failed lookup into a failed comparison instead of a read past the end.
    EXPECT_EQ(std::string(ts.empty() ? "" : ts[0]->contig), "chr1");
}

TEST_F(RefSeqFile, ExonLists) {
    std::vector<int32_t> v;
    // The text after the closing comma counts as one more entry and reads as 0, so "10,20," yields
    // three values. An entry that is no number also reads as 0 here; the stricter checks tested
    // below belong to loading a table.
    EXPECT_EQ(parseIntList("10,20,", v), 3);
    EXPECT_EQ(v, (std::vector<int32_t>{10, 20, 0}));
    EXPECT_EQ(parseIntList("7", v), 1);
    EXPECT_EQ(parseIntList("x,5", v), 2);
    EXPECT_EQ(v, (std::vector<int32_t>{0, 5}));
    RefSeqTable t;
    // The loader keeps exactly exonCount entries, so the extra 0 that parseIntList returns for a
    // closing comma does not reach the transcript.
    ASSERT_TRUE(load(line("NM_1", "chr1", 0, 100, 10, 90, 2, "10,20,", "15,30,", "G"), t));
    auto* tr = t.genesByIndex().at(0)->transcripts.at(0);
    EXPECT_EQ(tr->exonStarts, (std::vector<int32_t>{10, 20}));
    EXPECT_EQ(tr->exonEnds, (std::vector<int32_t>{15, 30}));
}

TEST_F(RefSeqFile, Failures) {
    // In the messages %s stands for the path and %L for the whole offending line, both filled in
    // below. The short frame list is "0" without a comma, because a closing comma can pass for a
    // second entry, as it does for the starts of NM_5 above.
    struct Case {
        const char* what;
        std::string text;
        std::string message;
        int kept;
    } cases[] = {
        {"15 columns", line("NM_1", "chr1", 0, 100, 10, 90, 1, "0,", "100,", "G").substr(4) /* drops the bin */,
         "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n", 0},
        {"empty line after a kept one", line("NM_1", "chr1", 0, 100, 10, 90, 1, "0,", "100,", "G") + "\n",
         "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n", 1},
        {"status in other case", line("NM_1", "chr1", 0, 100, 10, 90, 1, "0,", "100,", "G", "Cmpl"),
         "Unknown cds stat descr at line \"%L\" in RefSeq file %s\n", 0},
        {"frames too short", line("NM_1", "chr1", 0, 100, 10, 90, 2, "0,50,", "40,100,", "G", "cmpl", "cmpl", "0"),
         "Exon starts or ends or frames count does not match exonCount at line \"%L\" in RefSeq file %s\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RefSeqTable t;
        std::string err;
        EXPECT_FALSE(load(c.text, t, &err));
        std::string expected = c.message;
        // Both cases that use %L fail on their first line, so the first line of the text is the
        // one the message quotes.
        std::string firstLine = c.text.substr(0, c.text.find('\n'));
        if (auto p = expected.find("%L"); p != std::string::npos) expected.replace(p, 2, firstLine);
        // Each message must contain %s: replace() throws when given the npos of a failed search.
        expected.replace(expected.find("%s"), 2, path_);
        EXPECT_EQ(err, expected);
        // Loading stops at the bad line but keeps what was read before it, so a failed load can
        // leave a partly filled table.
        EXPECT_EQ(t.transcriptCount(), c.kept);
    }
    RefSeqTable t;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load("/nonexistent/refseq.txt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open RefSeq file /nonexistent/refseq.txt, No such file or directory\n");
}

// Lines no gene can have, and a table of another naming: refused with the file, the line and what.
TEST_F(RefSeqFile, ImpossibleTranscriptsAndForeignContigs) {
    // These lengths turn on two more checks: ends against the length of their contig, and whether
    // the table shares a contig name with the reference.
    const std::map<std::string, uint32_t> lengths{{"chr1", 1000}, {"chr2", 500}};
    const std::string good = line("NM_0", "chr1", 0, 100, 10, 90, 1, "0,", "100,", "G0");
    // The kept counts show when each check runs. Line checks stop at the bad line, so two good
    // lines before it leave 2, even though they are the same line twice. The contig name check
    // comes after all lines are read, so both its transcripts stay. 2147483647 is itself a valid
    // coordinate and fails only because chr1 has 1000 bases.
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // after "RefSeq file PATH "
        int kept;
    } cases[] = {
        {"exon count below the lists", good + line("NM_1", "chr1", 0, 300, 10, 290, 2, "0,100,200,", "50,150,300,", "G"),
         "line 2: the exon starts hold 3 entries but the exon count is 2", 1},
        {"exon ends before it starts", line("NM_1", "chr1", 0, 300, 10, 290, 2, "0,200,", "50,150,", "G"),
         "line 1: exon 2 ends at 150, before its start 200", 0},
        {"transcript ends before it starts", line("NM_1", "chr1", 300, 200, 250, 250, 1, "200,", "300,", "G"),
         "line 1: the transcript ends at 200, before its start 300", 0},
        {"end past the contig", good + good + line("NM_1", "chr1", 0, 2147483647, 10, 90, 1, "0,", "2147483647,", "G"),
         "line 3: the end 2147483647 lies past the end of chr1 (length 1000)", 2},
        {"coordinate that is no number", line("NM_1", "chr1", 0, 300, 10, 290, 1, "0,", "x,", "G"),
         "line 1: the exon ends entry x is not a whole number from 0 to 2147483647", 0},
        {"negative start", line("NM_1", "chr1", -5, 300, 10, 290, 1, "0,", "300,", "G"),
         "line 1: the transcript start -5 is not a whole number from 0 to 2147483647", 0},
        {"names no contig of the reference", line("NM_1", "1", 0, 300, 10, 290, 1, "0,", "300,", "G") +
                                                 line("NM_2", "2", 0, 300, 10, 290, 1, "0,", "300,", "G"),
         "names no contig of the reference: it has 1, 2, the reference has chr1, chr2", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RefSeqTable t;
        std::string err;
        EXPECT_FALSE(load(c.text, t, &err, &lengths));
        EXPECT_EQ(err, "RefSeq file " + path_ + " " + c.message + "\n");
        EXPECT_EQ(t.transcriptCount(), c.kept);
    }
    // One contig of the reference is enough; without lengths only the lines are checked.
    RefSeqTable t, u;
    // chrZ has no known length, so its end cannot be checked, and the line is accepted because
    // NM_0 names chr1.
    EXPECT_TRUE(load(good + line("NM_1", "chrZ", 0, 300, 10, 290, 1, "0,", "300,", "G"), t, nullptr, &lengths));
    EXPECT_TRUE(load(line("NM_1", "1", 0, 2147483647, 10, 90, 1, "0,", "100,", "G"), u));
}

// Numbers the file gets wrong are refused, naming the file, the line and the field, where
// strtol alone would read "100x" as 100 and "x" as 0.
TEST_F(RefSeqFile, MalformedNumbers) {
    const std::string good = line("NM_0", "chr1", 0, 100, 10, 90, 2, "0,50,", "40,100,", "G0", "cmpl", "cmpl", "0,-1,");
    // The good line with column `column` (1-based) replaced by `text`.
    auto with = [&](int column, const std::string& text) {
        // The line end is cut off first so that column 16 ends at the end of the string; it is put
        // back on return.
        std::string l = good.substr(0, good.size() - 1);
        size_t from = 0;
        // Skips column - 1 tabs. For column 5, from passes "585", "NM_0", "chr1" and "+" and stops
        // at 16, where the transcript start "0" lies. The column must be from 1 to 16.
        for (int c = 1; c < column; ++c) from = l.find('\t', from) + 1;
        size_t to = l.find('\t', from);
        return l.substr(0, from) + text + (to == std::string::npos ? "" : l.substr(to)) + "\n";
    };
    // The message repeats the field as it was written, so an empty coordinate leaves two blanks in
    // a row and a bin of "bin" gives "the bin bin". A plus sign or a leading blank, which strtol
    // would skip, is refused too. Frames may be -1, 0, 1 or 2.
    struct Case {
        const char* what;
        int column;
        std::string text;
        std::string message;  // after "RefSeq file PATH line 2: "
    } cases[] = {
        {"trailing text after a coordinate", 5, "0x", "the transcript start 0x is not a whole number from 0 to 2147483647"},
        {"empty coordinate", 6, "", "the transcript end  is not a whole number from 0 to 2147483647"},
        {"coordinate past 32 bits", 8, "2147483648", "the coding end 2147483648 is not a whole number from 0 to 2147483647"},
        {"coordinate in exponent form", 7, "1e1", "the coding start 1e1 is not a whole number from 0 to 2147483647"},
        {"negative exon count", 9, "-2", "the exon count -2 is not a whole number"},
        {"bin that is no number", 1, "bin", "the bin bin is not a whole number from 0 to 2147483647"},
        {"negative bin", 1, "-1", "the bin -1 is not a whole number from 0 to 2147483647"},
        {"score with trailing text", 12, "0;", "the score 0; is not a whole number from -2147483648 to 2147483647"},
        {"score past 32 bits", 12, "-2147483649",
         "the score -2147483649 is not a whole number from -2147483648 to 2147483647"},
        {"empty entry inside a list", 10, "0,,", "the exon starts hold an empty entry"},
        {"exon end with trailing text", 11, "40,100a,", "the exon ends entry 100a is not a whole number from 0 to 2147483647"},
        {"frame outside the codon phases", 16, "0,3,", "the exon frames entry 3 is not a whole number from -1 to 2"},
        {"frame that is no number", 16, "0,.,", "the exon frames entry . is not a whole number from -1 to 2"},
        {"empty frame inside the list", 16, ",0,", "the exon frames hold an empty entry"},
        {"coordinate with a plus", 5, "+0", "the transcript start +0 is not a whole number from 0 to 2147483647"},
        {"coordinate after a blank", 6, " 100", "the transcript end  100 is not a whole number from 0 to 2147483647"},
        {"exon start after a blank", 10, "0, 50,", "the exon starts entry  50 is not a whole number from 0 to 2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RefSeqTable t;
        std::string err;
        EXPECT_FALSE(load(good + with(c.column, c.text), t, &err));
        EXPECT_EQ(err, "RefSeq file " + path_ + " line 2: " + c.message + "\n");
        EXPECT_EQ(t.transcriptCount(), 1);
    }
    // The good line itself, a list without its closing comma, a score below 0, a line ending in
    // "\r\n", frames longer than the exon count (cut to it) and a number with blanks after it
    // are read.
    const std::string variants = with(12, "-3") + with(10, "0,50") + with(16, "0,-1,2,") +
                                 with(16, "0,-1,").substr(0, good.size() - 1) + "\r\n" + with(6, "100 ");
    RefSeqTable t;
    ASSERT_TRUE(load(good + variants, t));
    // The good line and its five variants, all of gene G0, so the transcript indices below follow
    // the order in which the variants are joined.
    EXPECT_EQ(t.transcriptCount(), 6);
    // Index 3 is the variant with frames "0,-1,2,", of which the two that match its exon count
    // stay. Index 1 is the one with score -3.
    const auto* tr = t.genesByIndex().at(0)->transcripts.at(3);
    EXPECT_EQ(tr->exonFrames, (std::vector<int32_t>{0, -1}));
    EXPECT_EQ(tr->score, 0);
    EXPECT_EQ(t.genesByIndex().at(0)->transcripts.at(1)->score, -3);
}

}  // namespace

}  // namespace korva::metrics
