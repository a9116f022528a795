// Unit tests of the merged header: contig merge and translation, header-text checks and their messages, read groups, reference check, output header.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memhandle_util.h"
#include "readdata/mergedheader.h"

namespace korva {

namespace {

using memtest::MemHandle;
using Targets = std::vector<std::pair<std::string, uint32_t>>;

const Targets kTwo = {{"chr1", 1000}, {"chr2", 500}};
const std::string kHD = "@HD\tVN:1.6\tSO:coordinate\n";
const std::string kRG1 = "@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\tLB:l1\n";

// Inputs named in1.bam, in2.bam, ... from (text, targets) pairs.
struct Inputs {
    // Owns what handles points to, so the raw pointers are valid only while this object lives.
    // Holding unique_ptr keeps a MemHandle at its address when the vector grows.
    std::vector<std::unique_ptr<MemHandle>> owned;
    std::vector<BAMHandle*> handles;
    Inputs(const std::vector<std::pair<std::string, Targets>>& specs) {
        for (const auto& [text, targets] : specs) {
            // The size is read before the push, so the first spec becomes in1.bam, the second
            // in2.bam. The expected messages depend on this numbering.
            owned.push_back(std::make_unique<MemHandle>("in" + std::to_string(owned.size() + 1) + ".bam",
                                                        memtest::makeHeader(text, targets)));
            handles.push_back(owned.back().get());
        }
    }
};

// Builds a merged header; returns the standard-error text and whether it threw "Invalid input BAM files".
std::string mergeErrors(const std::vector<std::pair<std::string, Targets>>& specs, bool& threw) {
    Inputs in(specs);
    // gtest allows one stderr capture at a time, so a caller must not have its own capture open.
    testing::internal::CaptureStderr();
    threw = false;
    try {
        // Only the constructor's effects count here: what it prints and whether it throws. The
        // object itself is dropped at once.
        MergedHeader h(in.handles);
    } catch (const std::runtime_error& e) {
        // The exception text is the same for whatever was wrong; the details are found only on
        // standard error.
        EXPECT_STREQ(e.what(), "Invalid input BAM files");
        threw = true;
    }
    return testing::internal::GetCapturedStderr();
}

TEST(MergedHeader, HeaderChecksPrintEveryProblemThenFailOnce) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Targets>> inputs;
        std::string err;
    };
    const Targets other = {{"chr1", 999}};
    // Texts are compared exactly, so the order of lines counts too: empty header text reports the
    // missing @HD before the missing @RG. In the case with three inputs, in1.bam and in2.bam hold
    // the same rg1 and in3.bam differs, so the message lists in1.bam and in3.bam but not in2.bam.
    // Tag order alone makes no difference, and an @SQ line lacking both SN and M5 passes, while
    // one with M5 but no SN does not.
    const std::vector<Case> cases = {
        {"sound single input", {{kHD + kRG1, kTwo}}, ""},
        {"contig length differs", {{kHD + kRG1, kTwo}, {kHD + kRG1, other}},
         "Incompatible contig length (chr1) among input BAM files: 1000 in in1.bam, 999 in in2.bam\n"},
        {"contig length differs in the third input", {{kHD + kRG1, kTwo}, {kHD + kRG1, kTwo}, {kHD + kRG1, {{"chr2", 7}}}},
         "Incompatible contig length (chr2) among input BAM files: 500 in in1.bam, 7 in in3.bam\n"},
        {"no SO", {{"@HD\tVN:1.6\n" + kRG1, kTwo}}, "BAM file in1.bam is not sorted by coordinate\n"},
        {"SO queryname", {{"@HD\tVN:1.6\tSO:queryname\n" + kRG1, kTwo}}, "BAM file in1.bam is not sorted by coordinate\n"},
        {"no HD", {{kRG1, kTwo}}, "The header line (@HD) is missing in BAM file in1.bam\n"},
        {"no RG", {{kHD, kTwo}}, "There is no readgroup (@RG) in BAM file in1.bam\n"},
        {"empty text", {{"", kTwo}},
         "The header line (@HD) is missing in BAM file in1.bam\nThere is no readgroup (@RG) in BAM file in1.bam\n"},
        {"RG without ID", {{kHD + "@RG\tSM:S1\n", kTwo}}, "Readgroup from in1.bam does not have ID"},
        {"RG without SM", {{kHD + "@RG\tID:x\tPL:ILLUMINA\n", kTwo}}, "Readgroup x from BAM file in1.bam has no SM tag\n"},
        {"RG twice in one input", {{kHD + kRG1 + kRG1, kTwo}}, "Readgroup rg1 occurred more than once in BAM file in1.bam\n"},
        {"M5 without SN", {{kHD + "@SQ\tLN:5\tM5:abc\n" + kRG1, kTwo}},
         "BAM file in1.bam does not have SN at one @SQ line\n"},
        {"SQ with neither", {{kHD + "@SQ\tLN:5\n" + kRG1, kTwo}}, ""},
        {"M5 mismatch", {{kHD + "@SQ\tSN:chr1\tLN:1000\tM5:aaa\n" + kRG1, kTwo}, {kHD + "@SQ\tSN:chr1\tLN:1000\tM5:bbb\n" + kRG1, kTwo}},
         "BAM file in2.bam @SQ SN:chr1 M5:bbb does not match M5:aaa from previous input files\n"},
        {"same RG, same tags in another order", {{kHD + kRG1, kTwo}, {kHD + "@RG\tLB:l1\tPL:ILLUMINA\tSM:S1\tID:rg1\n", kTwo}}, ""},
        {"same RG, different tags: A, C listed",
         {{kHD + kRG1, kTwo}, {kHD + kRG1, kTwo}, {kHD + "@RG\tID:rg1\tSM:S9\n", kTwo}},
         "Readgroup rg1 is present in multiple bam files with different attributes; it is present in in1.bam, "
         "in3.bam. You can use Korvamid util merge to make the readgroups unique.\n"},
        {"problems of two inputs", {{"@HD\tSO:unsorted\n" + kRG1, kTwo}, {kHD, kTwo}},
         "BAM file in1.bam is not sorted by coordinate\nThere is no readgroup (@RG) in BAM file in2.bam\n"},
    };
    for (const Case& c : cases) {
        // Puts the case's name on a failure inside mergeErrors as well, not just on the two checks
        // below.
        SCOPED_TRACE(c.what);
        bool threw;
        EXPECT_EQ(mergeErrors(c.inputs, threw), c.err);
        // Ties the two outcomes together: printed problems must end in the exception, and a silent
        // check must not throw. It stands in its own statement because threw has no value until
        // mergeErrors has run.
        EXPECT_EQ(threw, !c.err.empty());
    }
}

TEST(MergedHeader, MissingHeaderIsReported) {
    // A null header plays the file whose header cannot be read.
    auto h = std::make_unique<MemHandle>("none.bam", nullptr);
    std::vector<BAMHandle*> handles = {h.get()};
    testing::internal::CaptureStderr();
    EXPECT_THROW(MergedHeader m(handles), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot read header from BAM file none.bam\n");
}

TEST(MergedHeader, ContigsReadGroupsAndLines) {
    // The inputs share chr1 at different places: index 0 in the first, index 1 in the second.
    // Merged ids go by first appearance, which gives chr1, chr2, chr3.
    Inputs in({{kHD + "@SQ\tSN:chr1\tLN:1000\tM5:m1\n" + kRG1 + "@PG\tID:p1\n@CO\tc1\n", kTwo},
               {kHD + "@RG\tID:rg1\tPL:ILLUMINA\tSM:S1\tLB:l1\n@RG\tID:rg2\tSM:S2\tCN:C\n@PG\tID:p2\n", {{"chr3", 7}, {"chr1", 1000}}}});
    MergedHeader h(in.handles);
    ASSERT_EQ(h.contigs.size(), 3u);
    EXPECT_STREQ(h.contigs[2].name, "chr3");
    EXPECT_EQ(h.contigs[2].length, 7u);
    // Indexed by input, then by merged id; the value is the contig's index within that input, or
    // -1 if the input lacks it. The second input lists chr3, chr1, so chr1 maps to 1, chr2 to -1
    // and chr3 to 0.
    EXPECT_EQ(h.mergedToInput[0], (std::vector<int>{0, 1, -1}));
    EXPECT_EQ(h.mergedToInput[1], (std::vector<int>{1, -1, 0}));
    // This table goes the other way, by the input's own index: contig 0 of the second input is
    // chr3, although its merged id is 2.
    EXPECT_STREQ(h.inputToName[1][0], "chr3");
    EXPECT_EQ(h.m5.at("chr1"), "m1");
    // One record per @RG line per input; the line text once per ID.
    ASSERT_EQ(h.readGroups.size(), 3u);
    // The maps are kept per input and lead to positions in readGroups, so the shared ID rg1 finds
    // record 0 from the first input and record 1 from the second.
    EXPECT_EQ(h.readGroupMaps[0].at("rg1"), 0);
    EXPECT_EQ(h.readGroupMaps[1].at("rg1"), 1);
    EXPECT_EQ(h.readGroupMaps[1].at("rg2"), 2);
    // Stored lines carry no newline, hence the substr. The second input's rg1 has its tags in
    // another order but counts as the same group, so the first input's spelling is the one kept.
    EXPECT_EQ(h.rgLines, (std::vector<std::string>{kRG1.substr(0, kRG1.size() - 1), "@RG\tID:rg2\tSM:S2\tCN:C"}));
    EXPECT_EQ(h.pgLines, (std::vector<std::string>{"@PG\tID:p1", "@PG\tID:p2"}));
    EXPECT_EQ(h.coLines, (std::vector<std::string>{"@CO\tc1"}));
    const ReadGroup& rg2 = h.readGroups[2];
    EXPECT_STREQ(rg2.id, "rg2");
    EXPECT_STREQ(rg2.sample, "S2");
    // Counts distinct samples, not read groups: both rg1 records belong to S1, so S2 gets index 1
    // although rg2 is the third record.
    EXPECT_EQ(rg2.sampleIndex, 1);
    EXPECT_STREQ(rg2.center, "C");
    // A tag absent from the @RG line leaves a null pointer, not an empty string, so users of the
    // field must test for null.
    EXPECT_EQ(rg2.platform, nullptr);
    EXPECT_STREQ(h.readGroups[1].platform, "ILLUMINA");
    EXPECT_EQ(h.samples.size(), 2u);
}

TEST(MergedHeader, GetReadGroupByTagAndItsFaults) {
    Inputs in({{kHD + kRG1, kTwo}});
    MergedHeader h(in.handles);
    readtest::RecordSpec s;
    s.name = "q1";
    s.aux = memtest::rgTag("rg1");
    // Compares addresses: the result points at the element inside the header's readGroups. The
    // temporary record is gone after this statement, while the read group stays valid.
    EXPECT_EQ(h.getReadGroup(readtest::makeRecord(s).get(), 0), &h.readGroups[0]);
    struct Case {
        std::string aux, message;
    };
    for (const Case& c : std::vector<Case>{
             {"", "Read (q1 from in1.bam) has no readgroup"},
             {memtest::rgTag("zz"), "Read (q1 from in1.bam) has a readgroup (zz) not present in the BAM header"}}) {
        s.aux = c.aux;
        try {
            h.getReadGroup(readtest::makeRecord(s).get(), 0);
            // Reached only if the call returned normally; without it a missing exception would go
            // unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(MergedHeader, CheckReferenceReordersAndChecksOrder) {
    const std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 7}};
    {
        // chr3 comes before chr1 here, the reverse of the reference. The failure is a return value
        // of -1 plus text, not an exception.
        Inputs in({{kHD + kRG1, {{"chr3", 7}, {"chr1", 1000}}}});
        MergedHeader h(in.handles);
        testing::internal::CaptureStderr();
        EXPECT_EQ(h.checkReference(ref), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Contigs in bam file in1.bam are not in the same order as the reference contigs. You can use "
                  "Korvamid \"util merge -r REFERENCE\" to reorder bam in the reference order.\n");
    }
    {
        // Two inputs, each in reference order: merged ids follow the reference, absent contigs are -1.
        Inputs in({{kHD + kRG1, {{"chr2", 500}, {"chr3", 7}}}, {kHD + kRG1, {{"chr1", 1000}, {"chr3", 7}}}});
        MergedHeader h(in.handles);
        // Before the check, ids follow first appearance: chr2 is 0, chr3 is 1, chr1 is 2. A
        // successful checkReference renumbers them, so chr2 becomes 1 and an id fetched earlier no
        // longer fits.
        EXPECT_EQ(h.contigId("chr2"), 0);
        ASSERT_EQ(h.checkReference(ref), 0);
        ASSERT_EQ(h.contigs.size(), 3u);
        EXPECT_STREQ(h.contigs[0].name, "chr1");
        EXPECT_EQ(h.contigId("chr2"), 1);
        // The translation tables must be rearranged together with contigs. The first input holds
        // chr2 and chr3 at its indexes 0 and 1 and has no chr1, which in reference order reads -1,
        // 0, 1.
        EXPECT_EQ(h.mergedToInput[0], (std::vector<int>{-1, 0, 1}));
        EXPECT_EQ(h.mergedToInput[1], (std::vector<int>{0, -1, 1}));
    }
    {
        // Two faults in one input: chrX is unknown and chr2 is 400 long instead of 500. Both must
        // be reported, so the check cannot stop at the first.
        Inputs in({{kHD + kRG1, {{"chr1", 1000}, {"chrX", 5}, {"chr2", 400}}}});
        MergedHeader h(in.handles);
        testing::internal::CaptureStderr();
        EXPECT_EQ(h.checkReference(ref), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Contig chrX from the bam files is not present in the reference; it is present in in1.bam\n"
                  "Contig chr2 has different size in the bam files than in the reference; it has length 400 in "
                  "in1.bam and 500 in the reference\n");
        EXPECT_STREQ(h.contigs[1].name, "chrX");  // unchanged on failure
    }
    {
        // Several inputs: each line names the inputs that hold the contig.
        Inputs in({{kHD + kRG1, {{"chr1", 1000}, {"chr2", 400}}},
                   {kHD + kRG1, {{"chr1", 1000}, {"chrX", 5}}},
                   {kHD + kRG1, {{"chr2", 400}, {"chrX", 5}}}});
        // Construction succeeds because the inputs agree among themselves: chr2 is 400 in both
        // that hold it. The merged order is chr1, chr2, chrX, which is also the order of the lines
        // expected below.
        MergedHeader h(in.handles);
        testing::internal::CaptureStderr();
        EXPECT_EQ(h.checkReference(ref), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Contig chr2 has different size in the bam files than in the reference; it has length 400 in "
                  "in1.bam, in3.bam and 500 in the reference\n"
                  "Contig chrX from the bam files is not present in the reference; it is present in in2.bam, "
                  "in3.bam\n");
    }
}

TEST(MergedHeader, MakeBamHeaderWritesLinesInOrder) {
    // 4000000000 does not fit a signed 32-bit integer, so the length must stay unsigned both in
    // the LN text and in target_len.
    const std::vector<Contig> contigs = {{"c1", 0, 10}, {"c2", 0, 4000000000u}};
    BamHeader* h = makeBamHeader(nullptr, contigs, {{"c2", "beef"}}, {"@RG\tID:a"}, {"@PG\tID:p"}, {"@CO\tx"});
    // Taking l_text as the length checks that field too, rather than relying on a terminating
    // zero.
    EXPECT_EQ(std::string(h->text, h->l_text),
              "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:c1\tLN:10\n@SQ\tSN:c2\tLN:4000000000\tM5:beef\n"
              "@RG\tID:a\n@PG\tID:p\n@CO\tx\n");
    // An ASSERT, since the next lines index element 1 and must not run with fewer targets.
    ASSERT_EQ(h->n_targets, 2);
    EXPECT_STREQ(h->target_name[1], "c2");
    EXPECT_EQ(h->target_len[1], 4000000000u);
    // bamHeaderFree goes first because it needs the struct; the struct itself is then released by
    // free.
    bamHeaderFree(h);
    free(h);
    // The line comes back without a newline, the same form in which makeBamHeader takes its @RG,
    // @PG and @CO lines above.
    EXPECT_EQ(makeHeaderLine("PG", {{"ID", "x"}, {"VN", "1"}}), "@PG\tID:x\tVN:1");
}

}  // namespace

}  // namespace korva
