// Unit tests of the RefSeq gene table: loading, the coding filter, failures and region lookups.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "algo/metrics/refseq.h"

namespace {

// A table line: bin, name, contig, strand, txStart, txEnd, cdsStart, cdsEnd, exonCount, exonStarts,
// exonEnds, score, gene, cdsStartStat, cdsEndStat, exonFrames.
std::string line(const std::string& name, const std::string& contig, int tx0, int tx1, int cds0, int cds1, int n,
                 const std::string& starts, const std::string& ends, const std::string& gene,
                 const std::string& s0 = "cmpl", const std::string& s1 = "cmpl", const std::string& frames = "") {
    std::string f = frames;
    if (f.empty())
        for (int i = 0; i < n; ++i) f += "0,";
    return "585\t" + name + "\t" + contig + "\t+\t" + std::to_string(tx0) + "\t" + std::to_string(tx1) + "\t" +
           std::to_string(cds0) + "\t" + std::to_string(cds1) + "\t" + std::to_string(n) + "\t" + starts + "\t" +
           ends + "\t0\t" + gene + "\t" + s0 + "\t" + s1 + "\t" + f + "\n";
}

class RefSeqFile : public ::testing::Test {
protected:
    void TearDown() override { unlink(path_.c_str()); }
    bool load(const std::string& text, RefSeqTable& table, std::string* err = nullptr) {
        std::ofstream(path_) << text;
        testing::internal::CaptureStderr();
        bool ok = table.load(path_.c_str());
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return ok;
    }
    std::string path_ = "/tmp/refseq_unit_" + std::to_string(getpid()) + ".txt";
};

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
    EXPECT_EQ(t.exonCount(), 2 + 2 + 1 + 2);
    ASSERT_EQ(t.genesByIndex().size(), 3u);
    EXPECT_EQ(t.genesByIndex()[0]->name, "GENEA");
    EXPECT_EQ(t.genesByIndex()[1]->name, "GENEB");
    EXPECT_EQ(t.genesByIndex()[0]->transcripts.size(), 2u);

    std::vector<RefSeqTranscript*> ts;
    std::vector<RefSeqGene*> gs;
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
        EXPECT_EQ(t.findTranscripts(c.contig, c.s, c.e, ts), !c.transcripts.empty());
        std::vector<std::string> names;
        for (auto* x : ts) names.push_back(x->name);
        EXPECT_EQ(names, c.transcripts);
    }
    EXPECT_TRUE(t.findGenes("chr1", 199, 210, gs));
    ASSERT_EQ(gs.size(), 1u);  // two transcripts of one gene give it once
    EXPECT_EQ(gs[0]->name, "GENEA");
    EXPECT_EQ(std::string(ts.empty() ? "" : ts[0]->contig), "chr1");
}

TEST_F(RefSeqFile, ExonLists) {
    std::vector<int32_t> v;
    EXPECT_EQ(parseIntList("10,20,", v), 3);
    EXPECT_EQ(v, (std::vector<int32_t>{10, 20, 0}));
    EXPECT_EQ(parseIntList("7", v), 1);
    EXPECT_EQ(parseIntList("x,5", v), 2);
    EXPECT_EQ(v, (std::vector<int32_t>{0, 5}));
    RefSeqTable t;
    ASSERT_TRUE(load(line("NM_1", "chr1", 0, 100, 10, 90, 2, "10,20,", "15,30,", "G"), t));
    auto* tr = t.genesByIndex().at(0)->transcripts.at(0);
    EXPECT_EQ(tr->exonStarts, (std::vector<int32_t>{10, 20}));
    EXPECT_EQ(tr->exonEnds, (std::vector<int32_t>{15, 30}));
}

TEST_F(RefSeqFile, Failures) {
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
        std::string firstLine = c.text.substr(0, c.text.find('\n'));
        if (auto p = expected.find("%L"); p != std::string::npos) expected.replace(p, 2, firstLine);
        expected.replace(expected.find("%s"), 2, path_);
        EXPECT_EQ(err, expected);
        EXPECT_EQ(t.transcriptCount(), c.kept);
    }
    RefSeqTable t;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load("/nonexistent/refseq.txt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open RefSeq file /nonexistent/refseq.txt, No such file or directory\n");
}

}  // namespace
