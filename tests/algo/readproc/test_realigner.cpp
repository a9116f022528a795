// Unit tests of the Realigner frame: step widening, which reads may be cleaned, events, the mate fixer, output records and debug dumps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../readdata/readtest_util.h"
#include "algo/readproc/realigner.h"
#include "algo/readproc/realigner_debug.h"
#include "algo/readproc/realigner_matefixer.h"
#include "algo/readproc/realigner_read.h"
#include "driver/algo.h"
#include "readdata/bamindexhelper.h"
#include "readdata/read.h"

namespace korva::readproc {

// Records are spelled with designated initializers; unnamed fields keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using readtest::makeRecord;
using readtest::RecordPtr;
using readtest::RecordSpec;

namespace {

// Captures what a FILE* printer writes.
template <class F>
std::string capture(F f) {
    // open_memstream grows a malloc'ed buffer behind the stream and stores its address and length
    // through these two variables. They are up to date only after a flush or close.
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    f(out);
    // The close has to come before the string is built: it flushes the stream and sets buf and len
    // to their final values. The buffer outlives the stream and is freed separately below.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Releases the smart pointer so that the raw record can be handed to addRead. The caller holds no
// reference that would free it afterwards.
BamRecord* rec(RecordSpec s) { return makeRecord(std::move(s)).release(); }

// A fixer over step [1000, 2000) that collects what it writes.
struct FixerHarness {
    // The context and the list of written records stand before the fixer because it is built with
    // the address of the one and a callback into the other. Members are constructed in this order
    // and destroyed in reverse, so both outlive the fixer.
    DriverContext ctx;
    std::vector<RecordPtr> written;
    RealignMateFixer fixer;
    // The callback duplicates each record, so written holds copies that stay valid whatever the
    // fixer does with its own. The step is filled in after the fixer has taken the address of ctx,
    // and reset(0) comes last, when the step bounds are in place.
    explicit FixerHarness(int32_t fullFlush = 150000, uint32_t stepStart = 1000, uint32_t stepEnd = 2000)
        : fixer(&ctx, [this](BamRecord* r) { written.emplace_back(bamRecordDup(r)); }, 3000, 200, fullFlush) {
        ctx.step.contig = "chr1";
        ctx.step.start = stepStart;
        ctx.step.end = stepEnd;
        fixer.reset(0);
    }
    // Looks a written record up by name and pair member: 0xC0 masks the first (0x40) and second
    // (0x80) read bits, so both members of a pair can be told apart. Returns nullptr if none
    // matches; the record still belongs to written.
    const BamRecord* find(const std::string& name, uint16_t firstOrSecond) const {
        for (const RecordPtr& r : written)
            if (name == bamRecordName(r.get()) && (r->flag & 0xC0) == firstOrSecond) return r.get();
        return nullptr;
    }
};

}  // namespace

TEST(RealignerFrame, StepWidening) {
    // Each side moves out by 3500 and is clamped to 0 and to the contig length: 10000 becomes
    // 6500, while 99900 + 3500 = 103400 is cut to 100000. The last case lies above 2^31, so signed
    // 32-bit arithmetic would fail it.
    struct Case {
        uint32_t start, end, length, wantStart, wantEnd;
    } cases[] = {
        {1000, 2000, 100000, 0, 5500},              // start before 3500 widens to 0
        {3500, 4000, 100000, 0, 7500},
        {10000, 99900, 100000, 6500, 100000},       // 100 bases before the end widens to it
        {0, 1000000, 5000000, 0, 1003500},
        {4000000000u, 4000001000u, 4294967295u, 3999996500u, 4000004500u},
    };
    for (const Case& c : cases) {
        uint32_t s, e;
        widenStep(c.start, c.end, c.length, s, e);
        EXPECT_EQ(s, c.wantStart) << c.start;
        EXPECT_EQ(e, c.wantEnd) << c.start;
    }
}

TEST(RealignerFrame, WhichReadsMayBeCleaned) {
    ReadGroup illumina, ion;
    illumina.tags["PL"] = "ILLUMINA";
    illumina.pointIntoTags();
    ion.tags["PL"] = "IONTORRENT";
    ion.pointIntoTags();
    // The flags build on 0x63 (paired, proper pair, mate reverse, first) and 0x93 (paired, proper
    // pair, reverse, second). The cases add one bit each: 0x4 unmapped, 0x100 secondary, 0x200 QC
    // fail, 0x400 duplicate. The insert-size limit of 3000 is inclusive and applies to the
    // absolute value.
    struct Case {
        const char* what;
        uint16_t flag;
        uint8_t mapq;
        int32_t tlen;
        uint8_t ext;
        ReadGroup* rg;
        // The two platform flags describe the whole run and are given by hand. With some454 alone,
        // the read's own group decides: Ion Torrent is refused and Illumina accepted. With all454
        // the read is refused, even when it has no group.
        bool all454, some454, want;
    } cases[] = {
        {"plain pair", 0x63, 60, 300, 0, &illumina, false, false, true},
        {"insert 3000", 0x63, 60, 3000, 0, &illumina, false, false, true},
        {"insert -3000", 0x93, 60, -3000, 0, &illumina, false, false, true},
        {"insert 3001", 0x63, 60, 3001, 0, &illumina, false, false, false},
        {"insert -3001", 0x93, 60, -3001, 0, &illumina, false, false, false},
        {"duplicate", 0x463, 60, 300, 0, &illumina, false, false, true},
        {"MAPQ 255", 0x63, 255, 300, kExtMapqUnavailable, &illumina, false, false, true},
        {"MAPQ 0", 0x63, 0, 300, kExtMapqZero, &illumina, false, false, false},
        {"unmapped", 0x67, 60, 0, 0, &illumina, false, false, false},
        {"secondary", 0x163, 60, 300, 0, &illumina, false, false, false},
        {"QC fail", 0x263, 60, 300, 0, &illumina, false, false, false},
        {"mate on another contig", 0x61, 60, 0, kExtMateOtherContig, &illumina, false, false, false},
        {"every group Ion Torrent", 0x63, 60, 300, 0, &ion, true, true, false},
        {"Ion Torrent among others", 0x63, 60, 300, 0, &ion, false, true, false},
        {"Illumina among Ion Torrent", 0x63, 60, 300, 0, &illumina, false, true, true},
        {"no read group at all", 0x63, 60, 300, 0, nullptr, true, false, false},
    };
    for (const Case& c : cases) {
        Read r;
        r.flag = c.flag;
        r.mapq = c.mapq;
        r.tlen = c.tlen;
        // MAPQ 0, MAPQ 255 and a mate on another contig are also marked in these bits. Nothing
        // here derives them from the other fields, so a new case has to set both to match.
        r.extFlags = c.ext;
        r.rg = c.rg;
        // A placed start keeps the position from deciding any case of the table; a read without a
        // position is checked separately below.
        r.start = 100;
        EXPECT_EQ(realignerMayClean(r, c.all454, c.some454), c.want) << c.what;
    }
    Read unplaced;
    unplaced.start = Locus(-1);
    // A good mapping quality rules out MAPQ as the reason for the refusal, leaving the start of -1
    // to be tested.
    unplaced.mapq = 60;
    EXPECT_FALSE(realignerMayClean(unplaced, false, false));
}

TEST(RealignerFrame, ReadGroupPlatforms) {
    auto groups = [](std::vector<const char*> pls) {
        // The vector gets its full size first, so no group is moved by a reallocation after its
        // pointIntoTags call. A null platform leaves the PL tag out altogether.
        std::vector<ReadGroup> out(pls.size());
        for (size_t i = 0; i < pls.size(); ++i) {
            if (pls[i]) out[i].tags["PL"] = pls[i];
            out[i].pointIntoTags();
        }
        return out;
    };
    // An empty list counts as all but not some, which is the pair of flags used for the read
    // without a group in the cleaning test. A group without a platform counts as another platform,
    // so a single one makes all false.
    struct Case {
        std::vector<const char*> pls;
        bool all, some;
    } cases[] = {
        {{}, true, false},
        {{"IONTORRENT", "LS454", "454"}, true, true},
        {{"ILLUMINA", "IONTORRENT"}, false, true},
        {{"ILLUMINA", nullptr}, false, false},
        {{nullptr}, false, false},
    };
    for (const Case& c : cases) {
        bool all, some;
        readGroupPlatforms454(groups(c.pls), all, some);
        EXPECT_EQ(all, c.all);
        EXPECT_EQ(some, c.some);
    }
}

// The first argument is the length of the reference allele and the list holds the alternatives.
// Equal lengths give a SNP at 1 and an MNP above it, and a different length gives an indel.
// Alternatives of different kinds are mixed: against length 2, CG is an MNP and C a deletion.
TEST(RealignerTargets, ClassifyVariant) {
    EXPECT_EQ(classifyVariant(1, {}), VK_NONE);
    EXPECT_EQ(classifyVariant(1, {"C"}), VK_SNP);
    EXPECT_EQ(classifyVariant(1, {"C", "G"}), VK_SNP);
    EXPECT_EQ(classifyVariant(1, {"AT"}), VK_INDEL);
    EXPECT_EQ(classifyVariant(3, {"A"}), VK_INDEL);
    EXPECT_EQ(classifyVariant(2, {"CG"}), VK_MNP);
    EXPECT_EQ(classifyVariant(1, {"C", "CT"}), VK_MIXED);
    EXPECT_EQ(classifyVariant(2, {"CG", "C"}), VK_MIXED);
}

TEST(RealignerTargets, MakeAndMergeEvents) {
    // An insertion locus spans two positions.
    RealignEvent ins = makeEvent("chr1", 100, 101, 250, kEventIndel, true);
    // The span is taken from the locus, 100 to 101. Such an event records no point, since points
    // hold the positions of point events.
    EXPECT_EQ(ins.eventStart, 100);
    EXPECT_EQ(ins.eventStop, 101);
    EXPECT_TRUE(ins.points.empty());
    // A point event has no span.
    RealignEvent p = makeEvent("chr1", 200, 200, 300, kEventPoint, false);
    EXPECT_EQ(p.eventStart, -1);
    EXPECT_EQ(p.points, std::vector<int32_t>{200});
    EXPECT_EQ(p.start(), 200);

    // Two points 9 bases apart join into a span from the first to the second; 10 apart do not.
    for (int gap : {9, 10}) {
        // mergeEvent changes its first argument in place, so each gap starts from a new event.
        RealignEvent last = makeEvent("chr1", 200, 200, 300, kEventPoint, false);
        mergeEvent(last, makeEvent("chr1", 200 + gap, 200 + gap, 320, kEventPoint, false));
        EXPECT_EQ(last.points, (std::vector<int32_t>{200, 200 + gap}));
        if (gap == 9) {
            EXPECT_EQ(last.eventStart, 200);
            EXPECT_EQ(last.eventStop, 209);
            EXPECT_EQ(last.farestPos, 320);
        } else {
            // The second point is recorded even when it is too far away to join, but no span opens
            // and farestPos keeps the first event's 300 instead of rising to 320.
            EXPECT_EQ(last.eventStart, -1);
            EXPECT_EQ(last.farestPos, 300);
        }
        EXPECT_EQ(last.kind, kEventPoint);
    }
    // An indel joins an earlier indel: the span grows, known is or-ed, the kind stays.
    RealignEvent a = makeEvent("chr1", 100, 100, 240, kEventIndel, false);
    // The incoming event carries both kind bits and is known. The result shows that its kind is
    // not or-ed into the earlier event, whereas known is.
    mergeEvent(a, makeEvent("chr1", 130, 131, 260, kEventIndel | kEventPoint, true));
    EXPECT_EQ(a.eventStart, 100);
    EXPECT_EQ(a.eventStop, 131);
    EXPECT_EQ(a.farestPos, 260);
    EXPECT_TRUE(a.known);
    EXPECT_EQ(a.kind, kEventIndel);
    // A point event gains a span when an indel arrives; the event start used for emission is
    // then the later of the locus and the span start.
    RealignEvent b = makeEvent("chr1", 50, 50, 240, kEventPoint, false);
    mergeEvent(b, makeEvent("chr1", 70, 70, 260, kEventIndel, false));
    EXPECT_EQ(b.eventStart, 70);
    EXPECT_EQ(b.start(), 70);
}

TEST(RealignMateFixer, PairRealignedLeftGetsNewMateFields) {
    // The two flags after the record tell addRead whether the read was realigned and whether it
    // may trigger writing. Pair p stays as it was and serves as the control for the realigned pair
    // q.
    FixerHarness h;
    // r1 forward at 1100 (50M), mate reverse at 1300 (50M): insert size 250.
    h.fixer.addRead(rec({.name = "p", .flag = 0x63, .pos = 1100, .cigar = "50M", .mtid = 0, .mpos = 1300,
                         .tlen = 250, .seq = "auto"}),
                    false, true);
    // The first member was realigned 5 bases to the left; the second arrives unchanged.
    h.fixer.addRead(rec({.name = "q", .flag = 0x63, .pos = 1095, .cigar = "20M2D30M", .mtid = 0, .mpos = 1300,
                         .tlen = 250, .seq = "auto"}),
                    true, false);
    h.fixer.addRead(rec({.name = "p", .flag = 0x93, .pos = 1300, .cigar = "50M", .mtid = 0, .mpos = 1100,
                         .tlen = -250, .seq = "auto"}),
                    false, true);
    // This record still names the old mate position 1100 and insert size -250. Matching it by name
    // with the realigned first member is what brings both records up to date.
    h.fixer.addRead(rec({.name = "q", .flag = 0x93, .pos = 1300, .cigar = "50M", .mtid = 0, .mpos = 1100,
                         .tlen = -250, .seq = "auto"}),
                    false, true);
    h.fixer.flush();
    ASSERT_EQ(h.written.size(), 4u);
    const BamRecord* q1 = h.find("q", 0x40);
    const BamRecord* q2 = h.find("q", 0x80);
    ASSERT_TRUE(q1 && q2);
    EXPECT_EQ(q1->pos, 1095);
    EXPECT_EQ(q2->mpos, 1095);
    EXPECT_EQ(q1->mpos, 1300);
    // 5' ends: 1095 and 1349 (reverse mate ends at 1350): 1349 - 1095 + 1 = 255.
    EXPECT_EQ(q1->isize, 255);
    EXPECT_EQ(q2->isize, -255);
    const BamRecord* p1 = h.find("p", 0x40);
    // The untouched pair keeps its size: the 5' ends are 1100 and 1349, and 1349 - 1100 + 1 = 250.
    EXPECT_EQ(p1->isize, 250);
    // Output is in coordinate order.
    for (size_t i = 1; i < h.written.size(); ++i) EXPECT_LE(h.written[i - 1]->pos, h.written[i]->pos);
    EXPECT_EQ(h.fixer.waitingCount(), 0u);
}

TEST(RealignMateFixer, UnmappedMateFollowsRealignedRead) {
    FixerHarness h;
    // An unmapped read placed at its mate's position arrives first and waits in the buffer.
    h.fixer.addRead(rec({.name = "u", .flag = 0x45, .pos = 1200, .cigar = "", .mtid = 0, .mpos = 1200,
                         .seq = "ACGTACGTAC"}),
                    false, true);
    // This read arrives after one at 1200 although it lies at 1150, so the output order at the end
    // depends on the buffer sorting by position and not by arrival.
    h.fixer.addRead(rec({.name = "z", .flag = 0x0, .pos = 1150, .cigar = "10M", .seq = "auto"}), false, true);
    // Its mate was realigned to 1190.
    h.fixer.addRead(rec({.name = "u", .flag = 0x89, .pos = 1190, .cigar = "10M", .mtid = 0,
                         .mpos = 1200, .seq = "auto"}),
                    true, false);
    h.fixer.flush();
    ASSERT_EQ(h.written.size(), 3u);
    const BamRecord* un = h.find("u", 0x40);
    const BamRecord* mapped = h.find("u", 0x80);
    ASSERT_TRUE(un && mapped);
    // The unmapped read has no alignment of its own and takes its mate's new position. Both mate
    // positions follow, since each record now names 1190 as the other's place.
    EXPECT_EQ(un->pos, 1190);
    EXPECT_EQ(un->mpos, 1190);
    EXPECT_EQ(mapped->mpos, 1190);
    // The bin has to be computed again after the move. A record without an alignment is indexed as
    // covering one base, here [1190, 1191).
    EXPECT_EQ(un->bin, bamIndexBin(1190, 1191));
    // Reordered in the buffer: z at 1150 first, then the pair at 1190.
    EXPECT_EQ(std::string(bamRecordName(h.written[0].get())), "z");
    for (size_t i = 1; i < h.written.size(); ++i) EXPECT_LE(h.written[i - 1]->pos, h.written[i]->pos);
}

TEST(RealignMateFixer, PairsThatAreNeverMatched) {
    FixerHarness h;
    // Each case breaks one condition for matching. The flags are 0x63 without the proper-pair bit
    // for the other contig, and with 0x100 or 0x800 added for the secondary and supplementary
    // reads.
    struct Case {
        const char* name;
        uint16_t flag;
        int32_t mtid, tlen;
    } cases[] = {
        {"far", 0x63, 0, 3001},        // insert size above 3000
        {"other", 0x61, 1, 0},         // mate on another contig
        {"secondary", 0x163, 0, 300},  // secondary
        {"supp", 0x863, 0, 300},       // supplementary
    };
    for (const Case& c : cases)
        h.fixer.addRead(rec({.name = c.name, .flag = c.flag, .pos = 1100, .cigar = "10M", .mtid = c.mtid, .mpos = 1300,
                             .tlen = c.tlen, .seq = "auto"}),
                        false, true);
    EXPECT_EQ(h.fixer.waitingCount(), 0u);
    // An insert size of exactly 3000 is still within the limit, so this read is kept waiting for
    // its mate, unlike the one with 3001 above.
    h.fixer.addRead(rec({.name = "ok", .flag = 0x63, .pos = 1100, .cigar = "10M", .mtid = 0, .mpos = 1300,
                         .tlen = 3000, .seq = "auto"}),
                    false, true);
    EXPECT_EQ(h.fixer.waitingCount(), 1u);
}

TEST(RealignMateFixer, WritesOnlyItsStepAndDropsPG) {
    FixerHarness h;
    std::string pg = readtest::auxZ("PG", "bwa") + readtest::auxZ("RG", "g1");
    // The reset below discards this first batch without writing it: the buffer is empty
    // afterwards, and the final count of two comes from the second batch alone.
    for (int32_t pos : {990, 1000, 1999, 2000, 2500})
        h.fixer.addRead(rec({.name = "r" + std::to_string(pos), .pos = pos, .cigar = "10M", .seq = "auto", .aux = pg}),
                        false, true);
    // Left of minPos: dropped at once.
    h.fixer.reset(1000);
    h.fixer.addRead(rec({.name = "early", .pos = 999, .cigar = "10M", .seq = "auto"}), false, true);
    EXPECT_EQ(h.fixer.bufferedCount(), 0u);
    for (int32_t pos : {990, 1000, 1999, 2000, 2500})
        h.fixer.addRead(rec({.name = "r" + std::to_string(pos), .pos = pos, .cigar = "10M", .seq = "auto", .aux = pg}),
                        false, true);
    h.fixer.flush();
    // Of the second batch, 990 lies left of minPos, and 2000 and 2500 lie outside the step, whose
    // end is exclusive. That leaves the first and last positions of the step, 1000 and 1999.
    ASSERT_EQ(h.written.size(), 2u);
    EXPECT_EQ(h.written[0]->pos, 1000);
    EXPECT_EQ(h.written[1]->pos, 1999);
    // The program tag PG is removed on output while the read-group tag RG, which follows it in the
    // same record, is kept.
    for (const RecordPtr& r : h.written) {
        EXPECT_EQ(bamAuxFind(r.get(), "PG"), nullptr);
        EXPECT_NE(bamAuxFind(r.get(), "RG"), nullptr);
    }
}

TEST(RealignMateFixer, PeriodicEmissionWritesWhatLiesBehind) {
    // The wide step makes sure that no read is lost to the step bounds, so the counts below depend
    // on the emission alone.
    FixerHarness h(150000, 0, 100000);
    // 1000 single reads 10 bases apart: the 1000th addition writes those more than 400 bases
    // behind the newest read (at 9990) and raises minPos.
    for (int i = 0; i < 1000; ++i)
        h.fixer.addRead(rec({.name = "s" + std::to_string(i), .pos = 10 * i, .cigar = "10M", .seq = "auto"}), false, true);
    EXPECT_EQ(h.written.size(), 959u);  // positions 0 .. 9580 (9580 + 400 < 9990)
    // minPos becomes the last position written. The read at 9590 stays because 9590 + 400 equals
    // 9990 and the comparison is strict, which leaves (9990 - 9590) / 10 + 1 = 41 reads in the
    // buffer.
    EXPECT_EQ(h.fixer.minPos, 9580u);
    EXPECT_EQ(h.fixer.bufferedCount(), 41u);
    h.fixer.flush();
    EXPECT_EQ(h.written.size(), 1000u);
}

TEST(RealignMateFixer, FullFlushSetsLastFlushAllPos) {
    // The small size fills the buffer long before the 1000th addition; the large one passes many
    // periodic emissions first, and they must not write or move the waiting reads.
    for (int32_t size : {5, 150000}) {
        FixerHarness h(size, 0, 1000000);
        // Reads that wait for mates far ahead keep the periodic emission from writing anything.
        for (int i = 0; i < size; ++i)
            h.fixer.addRead(rec({.name = "w" + std::to_string(i), .flag = 0x63, .pos = 100 + (i % 50), .cigar = "10M",
                                 .mtid = 0, .mpos = 2900, .tlen = 2900, .seq = "ACGTACGTAC"}),
                            false, true);
        // The value -1 means that no full flush has happened. Filling the buffer to its limit does
        // not flush by itself; a later addition that is allowed to write does.
        EXPECT_EQ(h.fixer.lastFlushAllPos, -1);
        EXPECT_EQ(h.written.size(), 0u);
        // Not allowed to flush: the buffer only grows.
        h.fixer.addRead(rec({.name = "n", .pos = 160, .cigar = "10M", .seq = "auto"}), false, false);
        EXPECT_EQ(h.fixer.lastFlushAllPos, -1);
        // The next emitted read writes the whole buffer.
        h.fixer.addRead(rec({.name = "x", .pos = 170, .cigar = "10M", .seq = "auto"}), false, true);
        // Everything buffered before x is written, which is the waiting reads and n. The newest
        // read stays behind as the one buffered record, and lastFlushAllPos takes the position of
        // n, the furthest one written.
        EXPECT_EQ(h.written.size(), size_t(size) + 1);
        EXPECT_EQ(h.fixer.lastFlushAllPos, 160);
        EXPECT_EQ(h.fixer.bufferedCount(), 1u);
        EXPECT_EQ(h.fixer.waitingCount(), 0u);  // unmodified waiting reads are forgotten
        h.fixer.flush();
        EXPECT_EQ(h.written.size(), size_t(size) + 2);
    }
}

TEST(RealignMateFixer, FixMateCases) {
    // Insert sizes run between 5' ends, with one added to the distance. A reverse 50M read at 300
    // has its 5' end at 349, so against 100 the size is 349 - 100 + 1 = 250, negative for the
    // reverse read. Two forward reads at 100 give 1. An unmapped member or another contig gives 0.
    struct Case {
        const char* what;
        uint16_t flagA, flagB;
        int32_t posA, posB, tidB;
        std::string cigarA, cigarB;
        int32_t wantPosA, wantPosB, wantMposA, wantMposB, wantIsizeA;
    } cases[] = {
        {"forward then reverse", 0x63, 0x93, 100, 300, 0, "50M", "50M", 100, 300, 300, 100, 250},
        {"reverse then forward", 0x53, 0xA3, 300, 100, 0, "50M", "50M", 300, 100, 100, 300, -250},
        {"same 5' end", 0x63, 0x83, 100, 100, 0, "50M", "50M", 100, 100, 100, 100, 1},
        {"A unmapped", 0x6D, 0x93, 100, 300, 0, "", "50M", 300, 300, 300, 300, 0},
        {"B unmapped", 0x6B, 0x97, 100, 300, 0, "50M", "", 100, 100, 100, 100, 0},
        {"both unmapped", 0x6F, 0x9F, 100, 300, 0, "", "", 100, 300, -1, -1, 0},
        {"other contig", 0x63, 0x93, 100, 300, 1, "50M", "50M", 100, 300, 300, 100, 0},
    };
    for (const Case& c : cases) {
        // The insert size of 77 is a value that no case expects, so a size that fixMate left
        // untouched would show up. The mate position of -1 does the same, except where both reads
        // are unmapped and -1 is the wanted result.
        RecordPtr a = makeRecord({.name = "m", .flag = c.flagA, .pos = c.posA, .cigar = c.cigarA, .mtid = 0,
                                  .mpos = -1, .tlen = 77, .seq = "auto"});
        RecordPtr b = makeRecord({.name = "m", .flag = c.flagB, .tid = c.tidB, .pos = c.posB, .cigar = c.cigarB,
                                  .mtid = 0, .mpos = -1, .tlen = 77, .seq = "auto"});
        if (c.cigarA.empty()) bamRecordSetBases(a.get(), "ACGT", false);
        RealignMateFixer::fixMate(a.get(), b.get());
        EXPECT_EQ(a->pos, c.wantPosA) << c.what;
        EXPECT_EQ(b->pos, c.wantPosB) << c.what;
        EXPECT_EQ(a->mpos, c.wantMposA) << c.what;
        EXPECT_EQ(b->mpos, c.wantMposB) << c.what;
        EXPECT_EQ(a->isize, c.wantIsizeA) << c.what;
        // B mirrors A: the same size with the opposite sign.
        EXPECT_EQ(b->isize, -c.wantIsizeA) << c.what;
    }
}

TEST(RealignerOutput, ToBamRecordTakesRunIdsAndNewPlacement) {
    RecordPtr src = makeRecord({.name = "t", .flag = 0x63, .tid = 0, .pos = 5000, .mapq = 60, .cigar = "30M",
                                .mtid = 0, .mpos = 5200, .tlen = 230, .seq = "auto",
                                .aux = readtest::auxZ("RG", "g1")});
    BAMRead read(src.get(), nullptr, false);
    // The input's header lacks the run's first contig: its id 0 is the run's 1.
    read.tid = 1;
    read.mateTid = 1;
    read.flag = 0x63 | 0x400;

    AlignedRead same(&read, 0, 0);
    // Passing true hands the record to the caller: the aligned read forgets its pointer, as
    // checked below, and the test has to free the copy itself.
    BamRecord* copy = same.toBamRecord(true);
    EXPECT_EQ(copy->tid, 1);
    EXPECT_EQ(copy->mtid, 1);
    EXPECT_EQ(copy->flag, 0x463);
    EXPECT_EQ(copy->pos, 5000);
    EXPECT_EQ(copy->mapq, 60);
    // Without a new placement the variable-length data stays identical byte for byte; the contig
    // ids and the flag come from the read object, not from the source record.
    EXPECT_EQ(copy->data_len, src->data_len);
    EXPECT_EQ(memcmp(copy->data, src->data, size_t(src->data_len)), 0);
    EXPECT_EQ(same.record, nullptr);
    bamRecordFree(copy);

    AlignedRead moved(&read, 0, 0);
    moved.newStart = 3;
    moved.newCigar = readtest::parseCigar("10M2I18M");
    moved.realignedMappingQual = 70;
    BamRecord* r = moved.toBamRecord(false);
    EXPECT_EQ(moved.toBamRecord(false), r);  // built once
    EXPECT_EQ(r->pos, 3);
    EXPECT_EQ(r->mapq, 70);
    EXPECT_EQ(r->n_cigar, 3);
    // The end of the bin range counts reference bases only: 10M and 18M cover 28 and the insertion
    // none, so the range is 3 to 31.
    EXPECT_EQ(r->bin, bamIndexBin(3, 31));
    EXPECT_EQ(r->tid, 1);
    EXPECT_EQ(r->l_aux, src->l_aux);
    EXPECT_EQ(bamRecordCheck(r), nullptr);
    EXPECT_EQ(std::string(bamRecordName(r)), "t");
    // The comparison starts at the bases because the CIGAR before them grew from one operation to
    // three. Its length is the packed bases at two per byte, rounded up, plus one quality byte per
    // base and the tags.
    EXPECT_EQ(memcmp(bamRecordSeq(r), bamRecordSeq(src.get()), size_t(src->l_qseq + (src->l_qseq + 1) / 2 + src->l_aux)),
              0);
    // Owned and freed by the aligned read.
}

TEST(RealignerDebug, CigarAndRecordLines) {
    // A packed operation holds its length above the low four bits and its code in them: 160 is 10
    // << 4 with code 0 (M), 33 is 2 << 4 with code 1 (I), and 84 is 5 << 4 with code 4 (S).
    const uint32_t ops[] = {160, 33, 84};
    EXPECT_EQ(capture([&](FILE* f) { printCigar(f, 3, ops); }), "10M2I5S");
    EXPECT_EQ(capture([&](FILE* f) { printCigar(f, 0, ops); }), "*");
    EXPECT_EQ(capture([&](FILE* f) { printCigar(f, -1, ops); }), "");
    // Codes 10 and 15 have no operation letter. The printer writes a question mark and keeps the
    // length, so it must not index past its table of letters.
    const uint32_t bad[] = {(3u << 4) | 10u, (2u << 4) | 15u};
    EXPECT_EQ(capture([&](FILE* f) { printCigar(f, 2, bad); }), "3?2?");

    RecordPtr unmapped = makeRecord({.name = "u", .flag = 4, .tid = -1, .pos = -1, .mapq = 0, .cigar = "", .mtid = -1,
                                     .mpos = -1, .seq = "ACGN", .qual = {0, 10, 20, 30}});
    // Positions are stored from 0 and printed from 1, so -1 becomes 0. Contigs print as numbers,
    // with an equals sign when the mate's is the same, even if both are -1. Qualities are shifted
    // by 33, which turns 0, 10, 20 and 30 into !+5?.
    EXPECT_EQ(capture([&](FILE* f) { printBamRecordSam(f, unmapped.get()); }), "u\t4\t-1\t0\t0\t*\t=\t0\t0\tACGN\t!+5?");
    RecordPtr other = makeRecord({.name = "o", .flag = 1, .tid = 2, .pos = 9, .mapq = 7, .cigar = "2M1D2M", .mtid = 3,
                                  .mpos = 19, .tlen = -5, .seq = "ACGT", .aux = readtest::auxZ("RG", "g")});
    EXPECT_EQ(capture([&](FILE* f) { printReadSam(f, other.get(), false); }),
              "o\t1\t2\t10\t7\t2M1D2M\t3\t20\t-5\tACGT\t????");
    EXPECT_EQ(capture([&](FILE* f) { printReadSam(f, other.get(), true); }),
              "o\t1\t2\t10\t7\t2M1D2M\t3\t20\t-5\tACGT\t????\tRG:Z:g");

    // A read longer than 1024 bases prints every base and quality.
    RecordPtr longRead = makeRecord({.name = "L", .cigar = "3000M", .seq = "auto"});
    std::string line = capture([&](FILE* f) { printBamRecordSam(f, longRead.get()); });
    // This record has no tags in its line, so the last column holds the qualities and the one
    // before it the bases. The distances between the tabs are the column lengths.
    size_t tab = line.rfind('\t');
    EXPECT_EQ(line.size() - tab - 1, 3000u);
    size_t tab2 = line.rfind('\t', tab - 1);
    EXPECT_EQ(tab - tab2 - 1, 3000u);
}

TEST(RealignerDebug, AlignedReadAndConsensus) {
    RecordPtr src = makeRecord({.name = "a", .pos = 99, .mapq = 50, .cigar = "2S4M", .seq = "ACGTAC",
                                .qual = {30, 30, 30, 30, 30, 30}});
    BAMRead read(src.get(), nullptr, false);
    AlignedRead ar(&read, 2, 0);
    ar.mismatchScore = 12;
    ar.alignedScore = 3;
    // The printed start is one more than the stored position 99, and the mapping quality of 50
    // comes from the record, as no realigned value was set. The bases include the soft-clipped
    // ones.
    EXPECT_EQ(capture([&](FILE* f) { printAlignedRead(f, ar); }),
              "ns=100 mismatchScore=12 alignedScore=3 realignedMappingQual=50\ta\tACGTAC\t??????\t2S4M\n");
    // A new start and CIGAR replace the record's own in the output, and the start is again printed
    // from 1, so 104 appears as 105.
    ar.newStart = 104;
    ar.newCigar = readtest::parseCigar("2S1M1I2M");
    EXPECT_EQ(capture([&](FILE* f) { printAlignedRead(f, ar); }),
              "ns=105 mismatchScore=12 alignedScore=3 realignedMappingQual=50\ta\tACGTAC\t??????\t2S1M1I2M\n");
    Consensus c;
    // Unlike a read's start, the consensus start is printed as it is stored, without adding one.
    c.start = 4;
    c.sequence = "ACGTT";
    c.cigar = readtest::parseCigar("4M1I");
    c.score = 9;
    EXPECT_EQ(capture([&](FILE* f) { printConsensusList(f, {c, c}); }),
              "Consensus(4:ACGTT:4M1I:9)\nConsensus(4:ACGTT:4M1I:9)\n");
}

TEST(RealignMateFixer, MateCigarFollowsAndTraceNamesTheEntry) {
    FixerHarness h;
    std::string trace = capture([&](FILE* f) {
        h.fixer.trace = f;
        // The mate CIGAR "50M" of the waiting record becomes the realigned "20M2D30M", which
        // needs a larger record buffer.
        h.fixer.addRead(rec({.name = "q", .flag = 0x63, .pos = 1100, .cigar = "50M", .mtid = 0, .mpos = 1300,
                             .tlen = 250, .seq = "auto", .aux = readtest::auxZ("MC", "50M")}),
                        false, true);
        h.fixer.addRead(rec({.name = "q", .flag = 0x93, .pos = 1295, .cigar = "20M2D30M", .mtid = 0, .mpos = 1100,
                             .tlen = -250, .seq = "auto", .aux = readtest::auxZ("MC", "50M")}),
                        true, false);
        // The flush belongs inside the capture so that the lines it traces are caught too.
        h.fixer.flush();
        // The stream is closed as soon as this function returns, so the fixer must let go of it
        // here or it would keep a pointer to a closed file.
        h.fixer.trace = nullptr;
    });
    ASSERT_EQ(h.written.size(), 2u);
    const BamRecord* first = h.find("q", 0x40);
    const BamRecord* second = h.find("q", 0x80);
    // The lookup returns the address of the tag's type byte, and adding one skips it to reach the
    // string. The first record takes the realigned mate's CIGAR, while the second keeps 50M
    // because its own mate did not change.
    EXPECT_STREQ(reinterpret_cast<const char*>(bamAuxFind(first, "MC") + 1), "20M2D30M");
    EXPECT_STREQ(reinterpret_cast<const char*>(bamAuxFind(second, "MC") + 1), "50M");
    EXPECT_EQ(first->mpos, 1295);
    EXPECT_NE(trace.find("forMateMatching add (D): q\n"), std::string::npos);
    EXPECT_NE(trace.find("forMateMatching.erase (C): q\n"), std::string::npos);
    EXPECT_NE(trace.find("writeOut read:q\t"), std::string::npos);
}

}  // namespace korva::readproc
