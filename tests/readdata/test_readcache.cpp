// Unit tests of the read cache: window loading and fetching, merge order, contig translation, unmapped batches and the recalibration binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memhandle_util.h"
#include "readdata/readcache.h"

namespace korva {

namespace {

using memtest::MemHandle;
using readtest::RecordSpec;

const std::string kCacheHD = "@HD\tVN:1.6\tSO:coordinate\n";

// One input per (read-group lines, contigs); records are added to inputs[i] before the cache is built.
struct Fixture {
    // Member order matters: the cache is declared last and so is destroyed first, before the
    // handles it was built on. The raw pointers in handles follow the same order as the owners in
    // inputs, and that order gives the input numbers.
    std::vector<std::unique_ptr<MemHandle>> inputs;
    std::vector<BAMHandle*> handles;
    std::unique_ptr<ReadCache> cache;

    // The returned reference stays valid when more inputs are added, because the vector moves the
    // owning pointers and not the handles. Names count up from in0.bam and appear in error
    // messages. All inputs have to be added before build(), which passes the list of handles to
    // the cache.
    MemHandle& input(const std::string& rgLines,
                     const std::vector<std::pair<std::string, uint32_t>>& contigs = {{"chr1", 100000}, {"chr2", 50000}}) {
        std::string name = "in" + std::to_string(inputs.size()) + ".bam";
        inputs.push_back(std::make_unique<MemHandle>(name, memtest::makeHeader(kCacheHD + rgLines, contigs)));
        handles.push_back(inputs.back().get());
        return *inputs.back();
    }
    ReadCache& build() {
        cache = std::make_unique<ReadCache>(handles);
        return *cache;
    }
};

// The read-group tag is part of each record because loading throws on a read without one. With the
// default CIGAR a read covers [pos, pos + 10); an empty CIGAR gives a read that covers one base.
RecordSpec rec(const std::string& name, int32_t pos, const std::string& rg = "rg1", int32_t tid = 0,
               const std::string& cigar = "10M") {
    RecordSpec s;
    s.name = name;
    s.tid = tid;
    s.pos = pos;
    s.cigar = cigar;
    s.aux = memtest::rgTag(rg);
    return s;
}

// Dereferences each element, so vectors with null placeholders have to be trimmed first.
std::vector<std::string> names(const std::vector<Read*>& reads) {
    std::vector<std::string> out;
    for (const Read* r : reads) out.push_back(r->name);
    return out;
}

const std::string kCacheRG1 = "@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\n";

TEST(ReadCache, AdvanceLoadsAtLeast16384BasesAndRestartsBehindTheWindow) {
    Fixture f;
    MemHandle& in = f.input(kCacheRG1);
    in.add(rec("a", 100));
    in.add(rec("b", 1200));
    in.add(rec("c", 20000));
    ReadCache& c = f.build();
    ASSERT_NE(c.setContig("chr1"), nullptr);
    // The request ends at 1000 but the loaded range is extended to 16384, which takes in the reads
    // at 100 and 1200 and leaves out the one at 20000.
    c.advance(0, 1000);
    EXPECT_EQ(c.windowStart(), 0u);
    EXPECT_EQ(c.windowEnd(), 16384u);
    EXPECT_EQ(c.readCount, 2u);
    c.advance(1000, 2000);  // inside the loaded range: only the start moves
    EXPECT_EQ(c.windowStart(), 1000u);
    EXPECT_EQ(c.windowEnd(), 16384u);
    EXPECT_EQ(c.readCount, 2u);
    // The loaded end stays at 16384 and does not become 500 + 16384, so it follows fixed steps and
    // not the window start. The read at 1200 is loaded a second time, and readCount counts loads
    // over the life of the cache: 2 + 1 = 3.
    c.advance(500, 1500);  // behind the window start: cleared and loaded again from 500
    EXPECT_EQ(c.windowStart(), 500u);
    EXPECT_EQ(c.windowEnd(), 16384u);
    EXPECT_EQ(c.readCount, 3u);
    std::vector<Read*> out;
    EXPECT_EQ(c.fetchAll(0, out), 1);
    EXPECT_EQ(names(out), std::vector<std::string>{"b"});
    // The end moves to 32768, the next multiple of 16384 above 30000. The read at 1200 is still
    // returned although it lies far behind the new start, as advancing does not remove reads by
    // itself and fetchAll does not filter by position.
    c.advance(16000, 30000);  // beyond the loaded end: only records starting at or after it are added
    // Fetching appends, so the vector has to be emptied to look at one result alone.
    out.clear();
    c.fetchAll(0, out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(c.windowEnd(), 32768u);
}

TEST(ReadCache, FetchOverlapMaskAndLazyDrop) {
    Fixture f;
    MemHandle& in = f.input(kCacheRG1);
    in.add(rec("r1", 95));                               // [95, 105)
    in.add(rec("zero", 100, "rg1", 0, ""));              // no CIGAR: covers one base
    RecordSpec dup = rec("dup", 102);
    dup.flag = 0x400;
    in.add(dup);
    in.add(rec("late", 500));
    ReadCache& c = f.build();
    c.setContig("chr1");
    c.advance(0, 1000);

    std::vector<Read*> out(3, nullptr);  // earlier elements count in the result
    // The range [100, 101) overlaps r1 at [95, 105) and the one-base read at [100, 101), but not
    // the duplicate starting at 102. The result is the size of the vector, 3 + 2 = 5, and not the
    // number of reads added.
    EXPECT_EQ(c.fetch(100, 101, 0, out), 5);
    // The null placeholders have to go before names() reads through the pointers.
    out.erase(out.begin(), out.begin() + 3);
    EXPECT_EQ(names(out), (std::vector<std::string>{"r1", "zero"}));
    out.clear();
    EXPECT_EQ(c.fetch(100, 110, 0x400, out), 2);  // the duplicate is masked out
    out.clear();
    // Moving the start to 101 does not yet remove the one-base read, which ends exactly there; the
    // fetch that follows does.
    c.advance(101, 1000);
    EXPECT_EQ(c.fetch(101, 200, 0, out), 2);
    EXPECT_EQ(names(out), (std::vector<std::string>{"r1", "dup"}));
    out.clear();
    c.fetchAll(0, out);  // "zero" ended at 101 and was dropped by the fetch
    EXPECT_EQ(names(out), (std::vector<std::string>{"r1", "dup", "late"}));

    // Ranges outside the window leave the output alone.
    out.assign(1, nullptr);
    // The result is 0 here even though the vector holds one element, so a return of 0 does not
    // mean that the vector is empty. Both ranges just touch the window: ends are exclusive on
    // either side.
    EXPECT_EQ(c.fetch(0, 101, 0, out), 0);          // ends at the window start
    EXPECT_EQ(c.fetch(16384, 17000, 0, out), 0);    // starts at the window end
    EXPECT_EQ(out.size(), 1u);
}

// Position decides first. At 300 the name decides next, so w from input 1 comes before z from
// input 0. The input number counts just for the two reads named x at 100, which are otherwise
// alike.
TEST(ReadCache, MergesInputsInCoordinateOrderWithTiesToTheLowerInput) {
    Fixture f;
    MemHandle& a = f.input(kCacheRG1);
    MemHandle& b = f.input("@RG\tID:rg2\tSM:S2\n");
    a.add(rec("x", 100, "rg1"));
    a.add(rec("z", 300, "rg1"));
    b.add(rec("y", 50, "rg2"));
    b.add(rec("x", 100, "rg2"));
    b.add(rec("w", 300, "rg2"));
    ReadCache& c = f.build();
    c.setContig("chr1");
    c.advance(0, 1000);
    std::vector<Read*> out;
    c.fetchAll(0, out);
    ASSERT_EQ(names(out), (std::vector<std::string>{"y", "x", "x", "w", "z"}));
    // The names are equal, so the read group is the only way to tell which input a read came from.
    EXPECT_STREQ(out[1]->rg->id, "rg1");  // the tie goes to input 0
    EXPECT_STREQ(out[2]->rg->id, "rg2");
    EXPECT_EQ(c.readCount, 5u);
    EXPECT_EQ(c.countIndexedReads(), 5u);
}

TEST(ReadCache, TranslatesContigsAndMateContigsToTheMergedNumbering) {
    Fixture f;
    f.input(kCacheRG1, {{"chr1", 100000}, {"chr2", 50000}});
    // This input lists its contigs in another order and has an extra one. The merged numbering
    // keeps input 0's order and appends chr9, so here 0 becomes 1, 1 becomes 0 and 2 stays 2.
    MemHandle& b = f.input(kCacheRG1, {{"chr2", 50000}, {"chr1", 100000}, {"chr9", 10}});
    struct Case {
        const char* name;
        int32_t mtid;         // in input 1's numbering; its chr1 is 1
        int32_t wantMate;     // merged: chr1 0, chr2 1, chr9 2
        uint16_t wantFlagAdd;
    };
    // A mate contig of -1 is a valid "none" and leaves the flags alone. An index that the header
    // does not have, such as 7 with three contigs or -5, becomes -1 and also sets the
    // mate-unmapped bit 0x8, so later code does not look for that mate.
    const Case cases[] = {{"same", 1, 0, 0}, {"other", 0, 1, 0}, {"none", -1, -1, 0}, {"outside", 7, -1, 0x8},
                          {"negative", -5, -1, 0x8}};
    int pos = 100;
    for (const Case& k : cases) {
        // Rising positions, 110 to 150, keep the fetched reads in the order of the table, which
        // the index comparison below relies on.
        RecordSpec s = rec(k.name, pos += 10, "rg1", 1);
        s.flag = 0x1;
        s.mtid = k.mtid;
        s.mpos = 5;
        b.add(s);
    }
    ReadCache& c = f.build();
    ASSERT_NE(c.setContig("chr1"), nullptr);
    c.advance(0, 1000);
    std::vector<Read*> out;
    c.fetchAll(0, out);
    ASSERT_EQ(out.size(), std::size(cases));
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(out[i]->tid, 0);
        EXPECT_EQ(out[i]->mateTid, cases[i].wantMate);
        EXPECT_EQ(out[i]->flag, 0x1 | cases[i].wantFlagAdd);
    }
}

// Selecting the contig already in use has to keep the loaded window, while a change discards it
// and resets the end to 0. A null result for NO_COOR or a null name is the normal answer, since
// there is no contig to describe.
TEST(ReadCache, SetContigSelectsKeepsOrClears) {
    Fixture f;
    MemHandle& in = f.input(kCacheRG1);
    in.add(rec("a", 100));
    ReadCache& c = f.build();
    const Contig* chr1 = c.setContig("chr1");
    ASSERT_NE(chr1, nullptr);
    EXPECT_EQ(chr1->length, 100000u);
    c.advance(0, 1000);
    EXPECT_EQ(c.setContig("chr1"), chr1);  // same contig: the window stays
    EXPECT_EQ(c.windowEnd(), 16384u);
    EXPECT_EQ(c.setContig("NO_COOR"), nullptr);
    EXPECT_EQ(c.windowEnd(), 0u);
    EXPECT_EQ(c.setContig(nullptr), nullptr);
}

TEST(ReadCache, UnmappedReadsComeInBatches) {
    Fixture f;
    MemHandle& a = f.input(kCacheRG1);
    MemHandle& b = f.input(kCacheRG1);
    a.add(rec("m", 100));
    for (int i = 0; i < 250000; ++i) {
        RecordSpec s = rec("u" + std::to_string(i), -1, "rg1", -1, "");
        // The reads are split 3 to 2, so the inputs hold 150000 and 100000. Batches cut per input
        // would come out as 100000, 50000 and 100000; the expected sizes show that a batch is
        // filled across inputs.
        s.flag = 0x4;
        (i % 5 < 3 ? a : b).add(s);
    }
    ReadCache& c = f.build();
    c.setContig("chr1");
    c.advance(0, 1000);  // a coordinate load first: the unmapped stream then starts from its beginning
    EXPECT_EQ(c.setContig("NO_COOR"), nullptr);
    std::vector<int> batches;
    // The loop ends on the first 0, which is how the end of the unmapped reads is reported.
    for (int n; (n = c.fetchNoCoor(100000)) > 0;) batches.push_back(n);
    EXPECT_EQ(batches, (std::vector<int>{100000, 100000, 50000}));
    // The 250000 unmapped reads and the one mapped read loaded before them.
    EXPECT_EQ(c.readCount, 250001u);
    EXPECT_EQ(c.fetchNoCoor(100000), 0);
    std::vector<Read*> out;
    // The call that found nothing more also emptied the cache, so the last batch is not returned
    // again.
    EXPECT_EQ(c.fetchAll(0, out), 0);
}

TEST(ReadCache, UnmappedBatchesContinueTheStreamAndHonourMasks) {
    Fixture f;
    MemHandle& in = f.input(kCacheRG1);
    for (int i = 0; i < 5; ++i) {
        RecordSpec s = rec("u" + std::to_string(i), -1, "rg1", -1, "");
        s.flag = 0x4;
        in.add(s);
    }
    ReadCache& c = f.build();
    // Asking for zero reads consumes nothing; the next batch still begins with u0.
    EXPECT_EQ(c.fetchNoCoor(0), 0);
    std::vector<Read*> out;
    EXPECT_EQ(c.fetchNoCoor(2), 2);
    c.fetchAll(0, out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"u0", "u1"}));
    EXPECT_EQ(out[0]->tid, -1);
    // A new batch replaces the one before, so Read pointers fetched from the old batch must not be
    // used after this call.
    EXPECT_EQ(c.fetchNoCoor(2), 2);
    out.clear();
    // Masked reads are skipped in the result but stay in the cache, as the unmasked fetch right
    // after shows.
    EXPECT_EQ(c.fetchAll(0x4, out), 0);
    c.fetchAll(0, out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"u2", "u3"}));
    // Five reads in batches of two leave one; a short batch is not an error, and the end is
    // signalled by the 0 that follows.
    EXPECT_EQ(c.fetchNoCoor(2), 1);
    EXPECT_EQ(c.fetchNoCoor(2), 0);
}

TEST(ReadCache, ReadWithoutUsableReadGroupThrows) {
    Fixture f;
    MemHandle& in = f.input(kCacheRG1);
    RecordSpec s = rec("norg", 100);
    // Removes the read-group tag that rec() put in. The error comes from advance, when the record
    // is loaded, and not from selecting the contig.
    s.aux.clear();
    in.add(s);
    ReadCache& c = f.build();
    c.setContig("chr1");
    try {
        c.advance(0, 1000);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Read (norg from in0.bam) has no readgroup");
    }
}

// A recalibration table that knows a fixed list of read groups; its kernel sets every base
// quality to 7 and the insertion and deletion qualities to 'I' and 'D'.
class FakeQualCalTable : public QualCalTable {
public:
    explicit FakeQualCalTable(std::vector<std::string> ids) : ids_(std::move(ids)) {}
    // The index is the position in this table's own list, and -1 means that the table does not
    // know the read group.
    int readGroupIndex(const std::string& id) const override {
        auto it = std::find(ids_.begin(), ids_.end(), id);
        return it == ids_.end() ? -1 : int(it - ids_.begin());
    }
    std::vector<std::string> readGroupIds() const override { return ids_; }
    int platformIndex(const std::string& platform) const override {
        // The platform text is matched by substring after upper-casing, so "illumina HiSeq" gives
        // 1 and "ion torrent" gives -1. The cast in the loop below is needed because toupper is
        // undefined for negative char values.
        static const char* const kKnown[] = {"454", "ILLUMINA", "PACBIO"};
        std::string up = platform;
        for (char& ch : up) ch = char(toupper(uint8_t(ch)));
        for (int i = 0; i < 3; ++i)
            if (up.find(kKnown[i]) != std::string::npos) return i;
        return -1;
    }
    struct Call {
        int readGroup, platform, length;
        bool reverse, paired, second;
    };
    // Mutable because the kernel is const but has to record how it was called.
    mutable std::vector<Call> calls;

protected:
    int recalibrate(int readGroup, int platform, int length, const char* bases, bool reverse, bool paired,
                    bool second, uint8_t* quals, char* ins, char* del) const override {
        // The kernel depends on decoded bases, so the caller has to unpack them first.
        EXPECT_NE(bases, nullptr);
        calls.push_back({readGroup, platform, length, reverse, paired, second});
        std::fill(quals, quals + length, uint8_t(7));
        // The kernel writes through these pointers for the whole read length, so a recalibrated
        // read needs insertion and deletion strings of its own; writing into the shared defaults
        // would change other reads.
        std::fill(ins, ins + length, 'I');
        std::fill(del, del + length, 'D');
        return 1;
    }

private:
    std::vector<std::string> ids_;
};

// Binds tables to a cache whose single input has the given @RG lines; returns standard error.
std::string bind(Fixture& f, const std::string& rgLines, const std::vector<QualCalTable*>& tables, bool& threw) {
    f.input(rgLines);
    ReadCache& c = f.build();
    // Captured around the binding alone. The catch lets the captured text be returned after a
    // conflict as well, so a test can check both the messages and the exception.
    testing::internal::CaptureStderr();
    threw = false;
    try {
        c.setQualCalTables(tables);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Conflicting QualCal tables");
        threw = true;
    }
    return testing::internal::GetCapturedStderr();
}

TEST(QualCalBinding, ReadGroupInTwoTablesConflicts) {
    FakeQualCalTable t0({"rg1"}), t1({"x", "rg1"}), t2({"rg1"});
    Fixture f;
    bool threw;
    // The read group is in three tables and gives two messages, one for each table after the
    // first. The tables are therefore all looked at before the exception is thrown.
    std::string err = bind(f, kCacheRG1, {&t0, &t1, &t2}, threw);
    EXPECT_TRUE(threw);
    EXPECT_EQ(err, "Error: read group rg1 is in more than one QualCal tables\n"
                   "Error: read group rg1 is in more than one QualCal tables\n");
}

TEST(QualCalBinding, WarningsForUnknownPlatformAndNoApplicableTable) {
    struct Case {
        const char* what;
        std::string rgLines;
        std::string err;
    };
    FakeQualCalTable t({"rg1", "rg2"});
    const std::string none = "Warning: none of the QualCal tables is applicable to the input BAM files\n";
    // The closing warning appears just when no read group at all was bound. The second row has rg2
    // bound, so it gets the platform warning alone. A read group without PL is left unbound with
    // no message of its own.
    const std::vector<Case> cases = {
        {"unknown platform", "@RG\tID:rg1\tSM:S\tPL:ion torrent\n",
         "Warning: read group rg1 has an unknown platform ion torrent, quality correction will not be applied\n" + none},
        {"unknown platform beside a bound one", "@RG\tID:rg1\tSM:S\tPL:weird\n@RG\tID:rg2\tSM:S\tPL:Illumina\n",
         "Warning: read group rg1 has an unknown platform weird, quality correction will not be applied\n"},
        {"no table knows the read group", "@RG\tID:other\tSM:S\tPL:ILLUMINA\n", none},
        {"no PL: silently unbound", "@RG\tID:rg1\tSM:S\n", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture for each row, because inputs would otherwise pile up and the first
        // binding would belong to an earlier row.
        Fixture f;
        bool threw;
        EXPECT_EQ(bind(f, c.rgLines, {&t}, threw), c.err);
        EXPECT_FALSE(threw);
        // Index 0 is the first @RG line, which is unbound in each row. An unbound entry has all
        // three indexes at -1, even if the table knows the read group and just the platform
        // failed.
        const QualCalBinding& b = f.cache->bindings()[0];
        EXPECT_EQ(b.table, -1);
        EXPECT_EQ(b.readGroup, -1);
        EXPECT_EQ(b.platform, -1);
    }
}

TEST(QualCalBinding, QuietBindingBindsAlikeWithoutWarnings) {
    // The walkers' copies of the run's cache: the same bindings, no second round of warnings.
    FakeQualCalTable t({"rg1", "rg2"});
    const std::string rgLines = "@RG\tID:rg1\tSM:S\tPL:weird\n@RG\tID:rg2\tSM:S\tPL:ILLUMINA\n";
    Fixture loud, quiet;
    bool threw;
    // Makes sure that this setup does produce warnings; otherwise the silence of the quiet cache
    // would prove nothing.
    EXPECT_NE(bind(loud, rgLines, {&t}, threw), "");
    quiet.input(rgLines);
    ReadCache& c = quiet.build();
    testing::internal::CaptureStderr();
    c.setQualCalTables({&t}, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(c.bindings()[k].table, loud.cache->bindings()[k].table);
        EXPECT_EQ(c.bindings()[k].readGroup, loud.cache->bindings()[k].readGroup);
        EXPECT_EQ(c.bindings()[k].platform, loud.cache->bindings()[k].platform);
    }
    // Guards against the comparison above passing because both caches bound nothing: rg2 has to be
    // bound to table 0.
    EXPECT_EQ(c.bindings()[1].table, 0);
}

TEST(QualCalBinding, BoundReadGroupsAreRecalibratedAsTheyLoad) {
    FakeQualCalTable t0({"rgA"}), t1({"x", "rg1"});
    Fixture f;
    MemHandle& in = f.input("@RG\tID:rg1\tSM:S\tPL:illumina HiSeq\n@RG\tID:rg2\tSM:S\tPL:ILLUMINA\n");
    RecordSpec bound = rec("bound", 100);
    bound.seq = "auto";
    // Paired, reverse strand and second in pair, so each of the three booleans handed to the
    // kernel has to arrive as true.
    bound.flag = 0x1 | 0x10 | 0x80;
    in.add(bound);
    RecordSpec plain = rec("plain", 200, "rg2");
    plain.seq = "auto";
    in.add(plain);
    ReadCache& c = f.build();
    testing::internal::CaptureStderr();
    c.setQualCalTables({&t0, &t1});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The indexes refer to different lists: table 1 is the second in the vector given to the
    // cache, read group 1 is the second id inside that table, and platform 1 is the table's own
    // number for ILLUMINA.
    const QualCalBinding& b = c.bindings()[0];
    EXPECT_EQ(b.table, 1);
    EXPECT_EQ(b.readGroup, 1);
    EXPECT_EQ(b.platform, 1);

    c.setContig("chr1");
    c.advance(0, 1000);
    std::vector<Read*> out;
    c.fetchAll(0, out);
    ASSERT_EQ(out.size(), 2u);
    // An assertion and not an expectation, because the next lines read the first call. rg2 has a
    // known platform but is in neither table, so its read must not reach a kernel.
    ASSERT_EQ(t1.calls.size(), 1u);  // only the bound read group's read
    EXPECT_TRUE(t0.calls.empty());
    const FakeQualCalTable::Call& call = t1.calls[0];
    EXPECT_EQ(call.readGroup, 1);
    EXPECT_EQ(call.platform, 1);
    EXPECT_EQ(call.length, 10);
    EXPECT_TRUE(call.reverse && call.paired && call.second);
    EXPECT_EQ(std::string(out[0]->getInsQual(), 10), std::string(10, 'I'));
    EXPECT_EQ(std::string(out[0]->getDelQual(), 10), std::string(10, 'D'));
    // The base qualities of the bound read are overwritten during loading, so whoever fetches it
    // sees the corrected values and has no step of their own to run.
    EXPECT_EQ(out[0]->getQual()[9], 7);
    // The unbound read keeps its qualities and has no insertion/deletion strings of its own.
    EXPECT_EQ(out[1]->getQual()[0], 30);
    EXPECT_EQ(out[1]->getInsQual(), defaultIndelQuals(10));
}

}  // namespace

}  // namespace korva
