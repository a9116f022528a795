// Unit tests of the ReadWriter algo: option and output errors, compression levels, and which window writes each read across windows, steps and interval pieces.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../readdata/memhandle_util.h"
#include "algo/readwriter/readwriter.h"
#include "readdata/alignfile.h"
#include "readdata/bamwriter.h"
#include "readdata/interval.h"
#include "readdata/readcache.h"
#include "support/scratch.h"

namespace korva::readwriter {

namespace {

using memtest::MemHandle;
using readtest::RecordSpec;

// argv of one algo group; the strings live as long as the object.
struct Args {
    // The argument strings themselves. argv points into them, so words must not be changed once
    // the constructor has run.
    std::vector<std::string> words;
    std::vector<char*> argv;
    // The pointers are taken after the move into words, so argv points at strings this object
    // owns. A copied Args would still point into the strings of its source.
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& s : words) argv.push_back(s.data());
        // By C convention argv[argc] is a null pointer, and an argument parser may read that far.
        argv.push_back(nullptr);
    }
    // Leaves out the closing null: {"ReadWriter", out} gives 2 while argv holds 3 entries.
    int argc() const { return int(words.size()); }
};

// One in-memory input with a read group and two contigs, and the cache over it.
struct Input {
    // Declared before the cache and so destroyed after it, since build gives the cache a raw
    // pointer to this handle.
    std::unique_ptr<MemHandle> handle;
    std::unique_ptr<ReadCache> cache;
    Input() {
        handle = std::make_unique<MemHandle>(
            "in.bam", memtest::makeHeader("@HD\tVN:1.6\tSO:coordinate\n@RG\tID:rg1\tSM:S1\n@CO\tnote\n",
                                          {{"chr1", 100000}, {"chr2", 50000}}));
    }
    // A record with an empty CIGAR, as the unmapped reads have, gets four fixed bases; the others
    // pass "auto" to the helper instead of a spelled-out sequence. The rg1 tag matches the @RG
    // line of the header.
    void add(const std::string& name, int32_t tid, int32_t pos, const std::string& cigar) {
        RecordSpec s;
        s.name = name;
        s.tid = tid;
        s.pos = pos;
        s.cigar = cigar;
        s.seq = cigar.empty() ? "ACGT" : "auto";
        s.aux = memtest::rgTag("rg1");
        handle->add(s);
    }
    // The returned pointer belongs to this Input, which must outlive the context it is put in. A
    // second call would destroy the first cache and leave the earlier pointer dangling.
    ReadCache* build() {
        std::vector<BAMHandle*> h{handle.get()};
        cache = std::make_unique<ReadCache>(h);
        return cache.get();
    }
};

// The caller owns the result. The argv strings die when this returns, so the writer has to hold
// its own copy of anything it needs later, such as the output path.
ReadWriter* makeWriter(DriverContext* ctx, std::vector<std::string> words) {
    Args a(std::move(words));
    // optind is getopt's global scan position. The case before leaves it past its own words, and
    // without the reset the next parse would start there and miss its options.
    optind = 1;
    auto* rw = new ReadWriter(ctx, a.argc(), a.argv.data());
    try {
        // When init throws, no owner holds the object yet, so it is deleted here and the same
        // exception goes on to the test.
        rw->init();
    } catch (...) {
        delete rw;
        throw;
    }
    return rw;
}

// Returns the message of the exception, or an empty string when the writer is accepted; such a
// writer is deleted at once.
std::string errorOf(DriverContext* ctx, std::vector<std::string> words) {
    try {
        delete makeWriter(ctx, std::move(words));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class ReadWriterAlgo : public scratch::ScratchTest {};

// The order shows where two errors meet: an extra argument is reported even without reads, and the
// missing input only once the arguments are in order.
TEST_F(ReadWriterAlgo, OptionAndInputErrorsInTheirOrder) {
    Input in;
    DriverContext withReads;
    withReads.reads = in.build();
    DriverContext noReads;
    const std::string out = path("o.bam");
    struct Case {
        DriverContext* ctx;
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {&withReads, {"ReadWriter", "--nope", "1", out}, "ReadWriter: unknown option\nReadWriter: no option --nope"},
        {&withReads, {"ReadWriter"}, "ReadWriter: missing output file"},
        {&withReads, {"ReadWriter", "--bam_compression", "3"}, "ReadWriter: missing output file"},
        {&withReads, {"ReadWriter", out, "more"}, "ReadWriter: extra argument after output"},
        {&noReads, {"ReadWriter", out, "more"}, "ReadWriter: extra argument after output"},
        {&noReads, {"ReadWriter", out}, "ReadWriter: missing bam input"},
        {&withReads, {"ReadWriter", "--bam_compression", "10", out}, "ReadWriter: bam_compression must be a number from 0 to 9"},
        {&withReads, {"ReadWriter", "--bam_compression", "-1", out}, "ReadWriter: bam_compression must be a number from 0 to 9"},
        {&withReads, {"ReadWriter", "--bam_compression", " 4", out}, "ReadWriter: bam_compression must be a number from 0 to 9"},
        {&withReads, {"ReadWriter", "--bam_compression", "4k", out}, "ReadWriter: bam_compression must be a number from 0 to 9"},
        {&withReads, {"ReadWriter", "--bam_compression", "99999999999999999999", out}, "ReadWriter: bam_compression must be a number from 0 to 9"},
        {&withReads, {"ReadWriter", "--output_format", "sam", out}, "ReadWriter: output_format must be BAM or CRAM"},
        {&withReads, {"ReadWriter", "--output_format", "CRAM", path("o")}, "CramWriter: cram output requires reference"},
        {&withReads, {"ReadWriter", path("o.cram")}, "CramWriter: cram output requires reference"},
        // The format chosen by option against the one the name claims.
        {&withReads, {"ReadWriter", "--output_format", "CRAM", out},
         "ReadWriter: output file " + out + " is named as BAM (.bam), but --output_format CRAM writes CRAM (.cram)"},
        {&withReads, {"ReadWriter", "--output_format", "bam", path("o.cram")},
         "ReadWriter: output file " + path("o.cram") + " is named as CRAM (.cram), but --output_format BAM writes BAM "
                                                       "(.bam)"},
    };
    for (Case& c : cases) {
        // The words are passed by copy, so back() can still label a failure afterwards.
        EXPECT_EQ(errorOf(c.ctx, c.words), c.message) << c.words.back();
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << "no output is made before the options are accepted";
    }
}

TEST_F(ReadWriterAlgo, FormatLevelAndCommandLine) {
    Input in;
    DriverContext ctx;
    ctx.reads = in.build();
    ctx.commandLine = "driver -t 2";
    struct Case {
        std::vector<std::string> words;
        // The level that compressionLevel must report; -1 stands for no --bam_compression on the
        // command line.
        int level;
    } cases[] = {
        {{"ReadWriter", path("a.bam")}, -1},
        {{"ReadWriter", "--bam_compression", "0", path("b.bam")}, 0},
        {{"ReadWriter", "--bam_compression", "9", "--output_format", "bam", "--cram_options", "x=1", path("c")}, 9},
        {{"ReadWriter", path("tab\tand\nline.bam")}, -1},  // the @PG line stays one line
    };
    for (Case& c : cases) {
        std::unique_ptr<ReadWriter> rw(makeWriter(&ctx, c.words));
        EXPECT_EQ(rw->compressionLevel(), c.level);
        EXPECT_EQ(rw->outputFormat(), "bam");
        EXPECT_EQ(rw->outputPath(), c.words.back());
        EXPECT_TRUE(rw->supportedModes() & Algo::MODE_SHARDED);
        // Built from pointer and length, so the comparison covers exactly l_text bytes of the
        // header.
        std::string text(rw->outputHeader()->text, rw->outputHeader()->l_text);
        // The expected CL value is the driver's command line, then --algo and the words of the
        // group, joined by single blanks: "driver -t 2 --algo ReadWriter --bam_compression 0 ...".
        std::string cl = "driver -t 2 --algo";
        for (const std::string& w : c.words) cl += " " + w;
        // A tab or line feed in a path becomes a blank in CL, as either would break the
        // tab-separated @PG line. outputPath above still keeps the raw characters.
        for (char& ch : cl)
            if (ch == '\t' || ch == '\n') ch = ' ';
        // The header is not a plain copy of the input's: VN:1.6 becomes 1.5, the @SQ lines come
        // from the contigs, and @PG goes between @RG and @CO.
        EXPECT_EQ(text, "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n"
                        "@RG\tID:rg1\tSM:S1\n@PG\tID:korvamid-ReadWriter\tVN:korvamid-genomics-201606\tCL:" +
                            cl + "\n@CO\tnote\n");
    }
}

TEST_F(ReadWriterAlgo, HelpModeParsesNothing) {
    DriverContext ctx;
    ctx.runMode = RUN_HELP;
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadWriter> rw(makeWriter(&ctx, {"ReadWriter", "--nope"}));
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with start 0 can match at the very beginning alone, so this is a prefix test.
    EXPECT_EQ(err.rfind("Usage for ReadWriter:\n", 0), 0u);
    EXPECT_TRUE(rw->outputPath().empty());
}

// Walks the steps as a walker does (windows of 100 bases) and merges them as the merger does.
void runSteps(ReadWriter* rw, DriverContext& ctx, std::vector<Step>& steps) {
    // One engine serves every step, so beginShard has to clear what the previous step left behind.
    std::unique_ptr<Algo::Engine> engine = rw->createEngine(&ctx, 0);
    for (Step& s : steps) {
        ctx.step = s;
        ctx.contig = ctx.reads->setContig(s.contig);
        engine->beginShard();
        // Reads without a coordinate have no windows; they are fetched in batches until none is
        // left.
        if (std::string(s.contig) == "NO_COOR") {
            while (ctx.reads->fetchNoCoor(3) > 0) engine->processNoCoor();
        } else {
            for (Locus b = s.start; b < s.end; b += 100) {
                Locus e = std::min<Locus>(b + 100, s.end);
                // The engine may still want reads from before the window, so the cached range
                // begins at engine->start where that is lower than b.
                ctx.reads->advance(std::min(b, engine->start), e);
                engine->process(b, e);
            }
        }
        // The result is taken after the last window of the step and merged in step order, which
        // gives the order of the output.
        rw->merge(s, engine->takeResult());
    }
}

std::vector<std::string> namesIn(const std::string& path) {
    std::unique_ptr<BAMHandle> h(openAlignmentFile(path, nullptr, true));
    EXPECT_EQ(h->readHeader(), 0);
    std::vector<std::string> names;
    // One record is reused for each read and freed once after the loop.
    BamRecord* r = nullptr;
    while (h->read(&r) > 0) names.push_back(bamRecordName(r));
    bamRecordFree(r);
    return names;
}

TEST_F(ReadWriterAlgo, EachReadWrittenOnceWhereItStarts) {
    // With 100-base windows, two_windows covers [1090, 1140) across the edge at 1100, gap covers
    // [4950, 5050) across the piece start at 5000, and step_seam covers [5290, 5320) across the
    // seam at 5300.
    Input in;
    in.add("before_first", 0, 950, "100M");        // starts before the first piece, overlaps it
    in.add("outside", 0, 800, "50M");              // overlaps no piece
    in.add("two_windows", 0, 1090, "50M");         // overlaps two windows of the first piece
    in.add("two_pieces", 0, 1950, "20M3000N20M");  // overlaps both pieces of chr1
    in.add("gap", 0, 4950, "100M");                // starts between the pieces, overlaps the second
    in.add("step_seam", 0, 5290, "30M");           // overlaps the seam of two steps of one piece
    in.add("chr2_first", 1, 0, "10M");
    in.add("unmapped1", -1, -1, "");
    in.add("unmapped2", -1, -1, "");
    DriverContext ctx;
    ctx.reads = in.build();
    ctx.commandLine = "driver";
    std::vector<Interval> pieces = {{"chr1", 1000, 2000}, {"chr1", 5000, 6000}, {"chr2", 0, 200},
                                    {"NO_COOR", 0, 0}};
    // The step keeps a pointer into pieces, so that vector must neither grow nor go away while the
    // steps are in use.
    auto step = [&](int piece, Locus start, Locus end, int number) {
        Step s;
        s.contig = pieces[size_t(piece)].contig;
        s.start = start;
        s.end = end;
        s.pieceIndex = piece;
        s.stepNumber = number;
        s.piece = &pieces[size_t(piece)];
        return s;
    };
    // The second piece is cut at 5300 into two steps with one pieceIndex, while stepNumber counts
    // on through all pieces.
    std::vector<Step> steps = {step(0, 1000, 2000, 0), step(1, 5000, 5300, 1), step(1, 5300, 6000, 2),
                               step(2, 0, 200, 3), step(3, 0, 0, 4)};
    const std::string out = path("out.bam");
    {
        // The inner scope destroys the writer before the output is opened for reading.
        std::unique_ptr<ReadWriter> rw(makeWriter(&ctx, {"ReadWriter", out}));
        runSteps(rw.get(), ctx, steps);
    }
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"before_first", "two_windows", "two_pieces", "gap", "step_seam",
                                                        "chr2_first", "unmapped1", "unmapped2"}));
    struct stat st;
    // The names out_0 to out_4 follow the five step numbers; none of them may remain beside the
    // merged file.
    for (int i = 0; i < 5; ++i) EXPECT_NE(stat((out + "_" + std::to_string(i)).c_str(), &st), 0) << "shard " << i;
    EXPECT_EQ(stat((out + ".bai").c_str(), &st), 0);
}

}  // namespace

}  // namespace korva::readwriter
