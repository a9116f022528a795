// Tests of the TNsv evidence scan on hand-made reads, its options and sample checks, and the merge of step files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../readdata/memhandle_util.h"
#include "../../readdata/readtest_util.h"
#include "base/fileptr.h"
#include "support/scratch.h"
#include "algo/sv/tnsv.h"
#include "readdata/fasta.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace korva::sv {

namespace {

// mt19937 yields a sequence fixed by the C++ standard for a given seed, so the expected strings
// are the same on any platform. Its 32-bit output divides evenly by 4, so the four bases are
// equally likely.
std::string randomGenome(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// Reads over a random reference G with a junction at B: right-clipped reads end at B and
// continue with the donor D; left-clipped reads start at B after the end of donor E.
class ScanTest : public testing::Test {
protected:
    // Three different seeds keep the reference and the two donors unrelated, so a clip taken from
    // D or E does not match G beside the junction except by chance.
    const std::string G = randomGenome(3000, 1);
    const std::string D = randomGenome(300, 2);
    const std::string E = randomGenome(300, 3);
    // The position is 0-based, while the expected lines print it as 1501 and 1502. It lies far
    // enough inside G for the 100 or so bases that the tests take on either side.
    const uint32_t B = 1500;

    void SetUp() override {
        tumor.sample = "TUMOR";
        tumor.sampleIndex = 0;
        normal.sample = "NORMAL";
        normal.sampleIndex = 1;
    }

    // Builds one record and appends it to the scan's input. The name comes from the number of
    // reads now in the list, so the first is r0, which a test below looks for in a warning. The
    // sequence must be as long as the query bases of the CIGAR, soft clips included and hard clips
    // not. The read group pointer marks the read as tumour or normal.
    Read* add(const std::string& cigar, int32_t pos, const std::string& seq, bool isTumor = true, uint8_t mapq = 60,
              uint16_t flag = 0) {
        readtest::RecordSpec s;
        s.name = "r" + std::to_string(reads.size());
        s.cigar = cigar;
        s.pos = pos;
        s.seq = seq;
        s.mapq = mapq;
        s.flag = flag;
        auto rec = readtest::makeRecord(s);
        owned.push_back(std::make_unique<BAMRead>(rec.get(), isTumor ? &tumor : &normal, false));
        reads.push_back(owned.back().get());
        return reads.back();
    }
    // Right clip at b: a anchor bases, c clipped bases of D.
    Read* right(uint32_t b, int a, int c, bool isTumor = true) {
        // The alignment starts a bases before b, so its last aligned base is b - 1 and the first
        // clipped base would fall on b. With b = 1500, a = 100 and c = 30 this gives 100M30S at
        // position 1400.
        return add(std::to_string(a) + "M" + std::to_string(c) + "S", int32_t(b - a), G.substr(b - a, a) + D.substr(0, c),
                   isTumor);
    }
    // Left clip at b: c clipped bases (the end of E), then a anchor bases.
    Read* left(uint32_t b, int a, int c, bool isTumor = true) {
        // A left clip takes no reference bases, so the record's position is b itself. The last c
        // bases of E are used because the base next to the breakpoint is the clip's last one;
        // clips of different lengths therefore agree when aligned at their right ends.
        return add(std::to_string(c) + "S" + std::to_string(a) + "M", int32_t(b), E.substr(E.size() - c) + G.substr(b, a),
                   isTumor);
    }

    // The engine writes to a FILE, so the output goes to an unnamed temporary file, which is
    // rewound and read back whole. The default range holds the breakpoints of the tests with room
    // on both sides.
    std::string scan(Locus begin = 1000, Locus end = 2000) {
        FilePtr f(tmpfile());
        TNsv::Engine::scanReads("chrT", begin, end, reads, params, 0, f.get());
        std::string out;
        rewind(f.get());
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
        return out;
    }
    // The text must be empty or end in a newline, because the next line is taken to start one past
    // the newline found. The newlines themselves are left out of the result.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> v;
        size_t p = 0;
        while (p < text.size()) {
            size_t e = text.find('\n', p);
            v.push_back(text.substr(p, e - p));
            p = e + 1;
        }
        return v;
    }

    ReadGroup tumor, normal;
    TNsv::Params params;
    // The reads live here, while the list below holds plain pointers to them. Clearing or
    // shrinking that list takes reads out of the next scan without destroying them.
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
};

TEST_F(ScanTest, RightClipConsensusLine) {
    for (int i = 0; i < 5; ++i) right(B, 100, 30 + i);
    // Five clips of 30 to 34 bases share one breakpoint, so the line shows support 5 and the
    // longest clip, 34 bases. The final 300 equals five reads times mapping quality 60.
    std::string expect = "chrT\t1501\t1502\t5\tR\t" + G.substr(B - 100, 100) + "\t" + D.substr(0, 34) + "\t300\n";
    EXPECT_EQ(scan(), expect);
}

// Each agreeing read whose anchor is longer than the seed's replaces the consensus anchor: the
// last such read wins, not the longest.
TEST_F(ScanTest, LeftClipAnchorFromLastLongerAgreeingRead) {
    left(B, 60, 40);
    left(B, 90, 30);
    left(B, 70, 20);
    left(B, 80, 25);
    auto v = lines(scan());
    ASSERT_EQ(v.size(), 1u);
    // The expected anchor is 70 bases, though the read added last has 80, so the order of adding
    // is not what counts. The result fits reads taken by falling clip length: clips 40, 30, 25, 20
    // bring anchors 60, 90, 80, 70. The first is the seed, and the last one longer than 60 is 70.
    EXPECT_EQ(v[0], "chrT\t1501\t1502\t4\tL\t" + G.substr(B, 70) + "\t" + E.substr(E.size() - 40) + "\t240");
}

TEST_F(ScanTest, ReadsClippedAtBothEndsGiveNothing) {
    // Six reads with 10-base clips meet both default thresholds, so the empty output comes from
    // the double clipping and not from weak support.
    for (int i = 0; i < 6; ++i)
        add("10S80M10S", int32_t(B), E.substr(E.size() - 10) + G.substr(B, 80) + D.substr(0, 10));
    EXPECT_EQ(scan(), "");
}

TEST_F(ScanTest, InsertionAfterLeftClipJoinsTheClip) {
    // The 20 clipped and 5 inserted bases together are the last 25 bases of E. The expected clip
    // is all 25, and the anchor only the 75 aligned bases.
    for (int i = 0; i < 5; ++i) add("20S5I75M", int32_t(B), E.substr(E.size() - 25) + G.substr(B, 75));
    auto v = lines(scan());
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], "chrT\t1501\t1502\t5\tL\t" + G.substr(B, 75) + "\t" + E.substr(E.size() - 25) + "\t300");
}

TEST_F(ScanTest, SoftClipBeforeHardClipIsAMiddleBlock) {
    // The 5 hard-clipped bases are absent from the sequence, which therefore has 95 bases. The
    // soft clip is not the last CIGAR operation, and that is enough to count as a middle block.
    for (int i = 0; i < 5; ++i) add("90M5S5H", int32_t(B - 90), G.substr(B - 90, 90) + D.substr(0, 5));
    testing::internal::CaptureStderr();
    std::string out = scan();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("Read r0 has soft clips in the middle!"), std::string::npos) << err;
}

TEST_F(ScanTest, ClipLengthLimitedByAnchor) {
    struct Case {
        int clip;
        // With a 50-base anchor, 74 clipped bases still give a line, while 75, which is 1.5 times
        // the anchor, give none.
        size_t lines;
    } cases[] = {{75, 0}, {74, 1}};
    for (const Case& c : cases) {
        // Drops the reads of the case before, which would otherwise add to this one's support.
        reads.clear();
        for (int i = 0; i < 5; ++i) right(B, 50, c.clip);
        EXPECT_EQ(lines(scan()).size(), c.lines) << c.clip;
    }
}

TEST_F(ScanTest, LocusGapJoinsNearbyPositions) {
    // The same junction seen at B and, one base of G later, at B + 1 (clip shifted by one base).
    for (int i = 0; i < 2; ++i) left(B, 80, 30);
    for (int i = 0; i < 2; ++i)
        add("31S79M", int32_t(B + 1), E.substr(E.size() - 30) + G.substr(B, 80));
    // Each position has only two reads, below the default support of four, so with gap 0 neither
    // gives a line. A gap of 1 already covers the one-base distance and pools them to four reads,
    // with quality sum 240.
    struct Case {
        int gap;
        size_t lines;
    } cases[] = {{0, 0}, {1, 1}, {5, 1}};
    for (const Case& c : cases) {
        params.maxLocusGap = c.gap;
        auto v = lines(scan());
        ASSERT_EQ(v.size(), c.lines) << c.gap;
        // positions are not moved: the consensus keeps its seed's position B, with G[B] in its clip
        if (c.lines) {
            EXPECT_EQ(v[0], "chrT\t1501\t1502\t4\tL\t" + G.substr(B + 1, 79) + "\t" + E.substr(E.size() - 30) + G[B] +
                                "\t240")
                << c.gap;
        }
    }
}

TEST_F(ScanTest, DefaultSupportThresholds) {
    struct Case {
        int reads, clip;
        // The cases bracket both defaults: three reads fail and four pass, a 9-base clip fails and
        // a 10-base clip passes. The params stay untouched here, so a changed default shows up in
        // this test.
        size_t lines;
    } cases[] = {{3, 30, 0}, {4, 30, 1}, {4, 9, 0}, {4, 10, 1}};
    for (const Case& c : cases) {
        reads.clear();
        for (int i = 0; i < c.reads; ++i) right(B, 100, c.clip);
        EXPECT_EQ(lines(scan()).size(), c.lines) << c.reads << " reads, clip " << c.clip;
    }
}

TEST_F(ScanTest, NormalReadWithClipCoreVetoes) {
    for (int i = 0; i < 5; ++i) right(B, 100, 30);
    // A fully aligned normal read over the site carrying the 10 clip bases next to the
    // breakpoint somewhere in its bases.
    std::string seq = G.substr(B - 60, 100);
    struct Case {
        int core;
        size_t lines;
    } cases[] = {{10, 0}, {9, 1}};
    for (const Case& c : cases) {
        std::string s = seq;
        // The clip bases go in at offset 20, which is reference position B - 40, while the
        // breakpoint is at offset 60. The veto therefore does not depend on where in the normal
        // read the bases stand. Ten matching bases suppress the line and nine do not.
        s.replace(20, size_t(c.core), D.substr(0, size_t(c.core)));
        // Keeps the five tumour reads and removes the normal read of the case before, so that one
        // normal read at a time decides the outcome.
        reads.resize(5);
        add("100M", int32_t(B - 60), s, false);
        EXPECT_EQ(lines(scan()).size(), c.lines) << c.core;
    }
}

TEST_F(ScanTest, NormalReadClippedAtTheSameBreakpointVetoes) {
    for (int i = 0; i < 5; ++i) right(B, 100, 30);
    // Eight bases would be too few for the aligned read of the test above, but a clip at the very
    // same breakpoint is enough to suppress the line.
    right(B, 100, 8, false);  // a normal read with the first 8 clip bases
    EXPECT_EQ(scan(), "");
}

TEST_F(ScanTest, CrossingTumourReadsAddSupport) {
    for (int i = 0; i < 4; ++i) right(B, 100, 30);
    // tumour reads aligned across B whose bases after B are D (mismatches kept as M)
    for (int i = 0; i < 2; ++i) add("120M", int32_t(B - 100), G.substr(B - 100, 100) + D.substr(0, 20));
    auto v = lines(scan());
    ASSERT_EQ(v.size(), 1u);
    // Four clipped and two fully aligned reads make the support of 6. The 19 characters compared
    // end after the side column, so the consensus sequences are not checked here.
    EXPECT_EQ(v[0].substr(0, 19), "chrT\t1501\t1502\t6\tR\t");
}

TEST_F(ScanTest, LinesSortedAcrossSitesAndSides) {
    // The sites are added out of order and the right-clipped one comes first, so sorted output
    // cannot result from the order of input or from handling one side before the other. The 16
    // characters compared stop before the side letter.
    for (int i = 0; i < 4; ++i) right(B + 40, 100, 30);
    for (int i = 0; i < 4; ++i) left(B, 100, 30);
    for (int i = 0; i < 4; ++i) left(B + 20, 100, 30);
    auto v = lines(scan());
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].substr(0, 16), "chrT\t1501\t1502\t4");
    EXPECT_EQ(v[1].substr(0, 16), "chrT\t1521\t1522\t4");
    EXPECT_EQ(v[2].substr(0, 16), "chrT\t1541\t1542\t4");
}

TEST_F(ScanTest, EndsOutsideTheFetchRangeAreLeftToOtherWindows) {
    for (int i = 0; i < 5; ++i) right(B, 100, 30);
    EXPECT_EQ(lines(scan(1000, 1400)).size(), 0u);  // the reads end after the range
    // A read ending exactly at the fetch end is not fetched by the next window: used here.
    EXPECT_EQ(lines(scan(1000, B)).size(), 1u);
    // The same breakpoint that the range ending at B reports is not reported by the range starting
    // at B. For these right-clipped reads a range thus leaves out its begin and takes in its end,
    // and two adjoining ranges give the line once.
    EXPECT_EQ(lines(scan(B, 2000)).size(), 0u);
}

TEST_F(ScanTest, NoOutputStreamWritesNothing) {
    for (int i = 0; i < 5; ++i) right(B, 100, 30);
    EXPECT_FALSE(TNsv::Engine::scanReads("chrT", 1000, 2000, reads, params, 0, nullptr));
}

// TNsv built from an option map over an in-memory input with the given read groups.
class TNsvAlgoTest : public scratch::ScratchTest {
protected:
    void SetUp() override {
        scratch::ScratchTest::SetUp();
        writeFile(path("ref.fa"), ">chrT\nACGTACGTAC\n");
        // The hand-written index must match the file above: 10 bases, the first at byte 6 after
        // the header line, 10 bases in a line and 11 bytes with its newline. Any change to the
        // FASTA text needs the same change here.
        writeFile(path("ref.fa.fai"), "chrT\t10\t6\t10\t11\n");
        ref = std::make_unique<FastaReference>(path("ref.fa").c_str());
    }
    // Sets both pointers of the context again, so a test that clears one must do so after this
    // call.
    void build(const std::string& rgLines) {
        handle = std::make_unique<memtest::MemHandle>("mem.bam",
                                                      memtest::makeHeader("@HD\tVN:1.6\tSO:coordinate\n" + rgLines,
                                                                          {{"chrT", 10}}));
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle.get()});
        ctx.reads = cache.get();
        ctx.reference = ref.get();
    }
    // The strings are taken by value to give writable buffers for argv. Those pointers hold only
    // until this function returns. The array has no closing null, so the count alone marks its
    // end.
    std::unique_ptr<TNsv> make(const std::map<std::string, std::string>& options, std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        return std::make_unique<TNsv>(&ctx, "TNsv", options, int(argv.size()), argv.data());
    }
    // Returns the message of the invalid_argument thrown while the algo is built, or an empty
    // string if it builds. An exception of another type is not caught here and fails the test.
    std::string error(const std::map<std::string, std::string>& options, std::vector<std::string> args) {
        try {
            make(options, std::move(args));
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    }

    std::unique_ptr<FastaReference> ref;
    // Members are destroyed in reverse order, so at the end of a test the cache goes before the
    // input handle it points to.
    std::unique_ptr<memtest::MemHandle> handle;
    std::unique_ptr<ReadCache> cache;
    DriverContext ctx;
};

// TUMOR has two read groups, so the expected index 1 for NORMAL shows that samples are counted,
// not read groups.
const char kTwoSamples[] = "@RG\tID:t1\tSM:TUMOR\n@RG\tID:t2\tSM:TUMOR\n@RG\tID:n1\tSM:NORMAL\n";

TEST_F(TNsvAlgoTest, OptionsAndSampleMatching) {
    build(kTwoSamples);
    auto sv = make({{"tumor_sample", "TUMOR"}, {"normal_sample", "NORMAL"}, {"min_mut_len", "12"},
                    {"max_locus_gap", "3"}, {"init_min_read_support", "2"}, {"min_read_support", "5"},
                    {"max_seq_padding", "7"}},
                   {"out.txt"});
    EXPECT_EQ(sv->params().minMutLen, 12);
    EXPECT_EQ(sv->params().maxLocusGap, 3);
    EXPECT_EQ(sv->params().initMinReadSupport, 2);
    EXPECT_EQ(sv->params().minReadSupport, 5);
    EXPECT_EQ(sv->params().maxSeqPadding, 7);
    EXPECT_EQ(sv->tumorIndex(), 0);
    EXPECT_EQ(sv->normalIndex(), 1);
    EXPECT_TRUE(sv->supportedModes() & Algo::MODE_SHARDED);
}

TEST_F(TNsvAlgoTest, OptionErrors) {
    build(kTwoSamples);
    struct Case {
        std::map<std::string, std::string> options;
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{{"tumor_sample", "TUMOR"}, {"normal_sample", "NORMAL"}, {"bogus", "1"}}, {"o"}, "TNsv: unknown option"},
        {{{"tumor_sample", "TUMOR"}, {"normal_sample", "NORMAL"}}, {}, "TNsv: missing output file"},
        {{{"tumor_sample", "TUMOR"}, {"normal_sample", "NORMAL"}}, {"a", "b"}, "TNsv: extra argument after output"},
        {{{"tumor_sample", "TUMOR"}}, {"o"},
         "TNsv: unmatched sample name\nsample NORMAL is chosen by neither --tumor_sample TUMOR nor --normal_sample "
         "(not given); the inputs hold samples TUMOR, NORMAL"},
        {{{"normal_sample", "NORMAL"}}, {"o"},
         "TNsv: unmatched sample name\n--tumor_sample is not given (it chooses the tumour sample, --normal_sample "
         "the normal); the inputs hold samples TUMOR, NORMAL"},
        {{{"tumor_sample", "NORMAL"}, {"normal_sample", "TUMOR"}}, {"o"}, ""},
    };
    // Messages are compared whole, and empty text means that the algo must build. The last case
    // swaps the two names, which is accepted: the options decide the roles, not the names in the
    // header. Captured stderr is thrown away.
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(error(c.options, c.args), c.text);
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(TNsvAlgoTest, MissingSamplesAndInputs) {
    build("@RG\tID:t1\tSM:TUMOR\n");
    EXPECT_EQ(error({{"tumor_sample", "TUMOR"}, {"normal_sample", "X"}}, {"o"}),
              "TNsv: normal sample id not initialized\n--normal_sample X names no sample of the inputs; the inputs "
              "hold sample TUMOR");
    // With TUMOR as the only sample in the header, the normal sample may be left out. In the test
    // above the same options fail because NORMAL is then left unassigned.
    EXPECT_EQ(error({{"tumor_sample", "TUMOR"}}, {"o"}), "");
    ctx.reads = nullptr;
    EXPECT_EQ(error({{"tumor_sample", "TUMOR"}}, {"o"}), "TNsv: missing bam input");
    ctx.reference = nullptr;
    EXPECT_EQ(error({{"tumor_sample", "TUMOR"}}, {"o"}), "TNsv: missing reference and bam input");
    // Restores the reads so that only the reference is missing. The reference has to be cleared
    // again afterwards because this call sets it.
    build("@RG\tID:t1\tSM:TUMOR\n");
    ctx.reference = nullptr;
    EXPECT_EQ(error({{"tumor_sample", "TUMOR"}}, {"o"}), "TNsv: missing reference");
}

TEST_F(TNsvAlgoTest, MergeAppendsStepFilesAndFailsOnUnreadableOnes) {
    build(kTwoSamples);
    std::string out = path("ev.txt");
    auto sv = make({{"tumor_sample", "TUMOR"}, {"normal_sample", "NORMAL"}}, {out});
    sv->init();
    writeFile(out + "_0", "a\n");
    writeFile(out + "_1", "");
    writeFile(out + "_2", "b\n");
    Step step;
    // Results are merged in step order, and the empty middle file must add nothing and raise no
    // error.
    for (int i = 0; i < 3; ++i) sv->merge(step, std::make_unique<TNsv::Result>(out + "_" + std::to_string(i)));
    // No result at all is the algo's own fault, never passed over.
    try {
        sv->merge(step, nullptr);
        ADD_FAILURE() << "no error for a missing step result";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "TNsv: unexpected step result");
    }
    // A merged step file is removed from disk.
    EXPECT_EQ(access((out + "_0").c_str(), F_OK), -1);
    testing::internal::CaptureStderr();
    try {
        sv->merge(step, std::make_unique<TNsv::Result>(out + "_9"));
        ADD_FAILURE() << "no error for a missing step file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(out + "_9"), std::string::npos) << e.what();
    }
    testing::internal::GetCapturedStderr();
    // The algo is destroyed before its output is read. The failed merges above must have left no
    // trace: only the text of steps 0 and 2 is there.
    sv.reset();
    EXPECT_EQ(readFile(out), "a\nb\n");
}

TEST_F(TNsvAlgoTest, CopyStopsWithAnErrorOnAShortFile) {
    writeFile(path("in"), "12345");
    FILE* in = fopen(path("in").c_str(), "r");
    FILE* out = fopen(path("out").c_str(), "w");
    // The input holds 5 bytes and 9 are asked for. The 5 bytes present reach the output before the
    // error, which is why the final text has them twice.
    EXPECT_THROW(copyFileBlocks(out, in, 9, path("in"), path("out")), std::runtime_error);
    // The stream was read to its end by the call above, yet this copy delivers the same 5 bytes,
    // so copying starts from the beginning of the input and not from its current position.
    copyFileBlocks(out, in, 5, path("in"), path("out"));
    fclose(in);
    fclose(out);
    EXPECT_EQ(readFile(path("out")), "1234512345");
    FILE* full = fopen("/dev/full", "w");
    if (full) {
        in = fopen(path("in").c_str(), "r");
        // Writes to this Linux device fail for lack of space. Without buffering the error appears
        // during the copy, where it can be checked, and not only when the stream is closed.
        setvbuf(full, nullptr, _IONBF, 0);
        EXPECT_THROW(copyFileBlocks(full, in, 5, path("in"), "/dev/full"), std::runtime_error);
        fclose(in);
        fclose(full);
    }
}

}  // namespace

}  // namespace korva::sv
