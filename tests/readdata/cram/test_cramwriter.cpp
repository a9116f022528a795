// Tests of CRAM output: standalone and step writers, the merge into one file with renumbered records, the pipeline on a task pool, the .crai and its .bai, and the codec's container rewriting.
#include <gtest/gtest.h>
#include <zlib.h>

#include <htslib/hfile.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runstatus.h"
#include "base/thread_coop.h"
#include "support/scratch.h"
#include "readdata/alignfile.h"
#include "readdata/bamindex.h"
#include "readdata/bgzfhandle.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/cram/cramindexhelper.h"
#include "readdata/cram/cramref.h"
#include "readdata/cram/cramwrite_glue.h"
#include "readdata/cram/cramwriter.h"
#include "readdata/fasta.h"

// Drives the CRAM writers with the records of a BAM fixture and checks the files, indexes and
// in-memory step data that come out. The test fixture loads the records into memory, and the tests
// compare string keys of what was written with keys of what a CRAM reader gives back. The C
// function declared here lists a file's containers, so that offsets can be matched with the index
// and record counters checked for gaps. A writer has to be opened, fed and closed before its file
// is read or its step data taken. Step results go to the merging writer in step order, since their
// place in that sequence fixes the numbering of the records.
extern "C" int cram_test_list_containers(const char* path, int64_t* offsets, int64_t* counters, int32_t* records,
                                         int max);

namespace korva {

namespace {

// A fixture's path under FIXTURE_DIR, or under build/fixtures relative to the working directory
// when the variable is unset.
std::string writerFixture(const char* name) {
    const char* dir = getenv("FIXTURE_DIR");
    return std::string(dir ? dir : "build/fixtures") + "/" + name;
}

// Lets a unique_ptr release a record through bamRecordFree instead of delete.
struct RecordFree {
    void operator()(BamRecord* r) const { bamRecordFree(r); }
};
using Record = std::unique_ptr<BamRecord, RecordFree>;

// What a CRAM round trip keeps of a record: core fields, name, CIGAR (CRAM 2.1 writes = and X
// as M), and with withSeq bases and qualities (CRAM 2.1 gives reads stored without bases the
// reference's).
std::string recordKey(const BamRecord* r, bool withSeq) {
    // Seven 32-bit numbers of at most 11 characters plus their colons come to 84 characters, so
    // the text is not cut short.
    char core[128];
    snprintf(core, sizeof core, "%d:%d:%u:%u:%d:%d:%d:", r->tid, r->pos, r->flag, r->mapq, r->mtid, r->mpos, r->isize);
    std::string key = core + std::string(reinterpret_cast<const char*>(r->data), r->l_qname);
    // 99 stands for "no operation yet". An operation code has four bits, so it cannot be mistaken
    // for a real one.
    uint32_t op = 99, len = 0;
    for (int i = 0; i < r->n_cigar; ++i) {
        uint32_t w;
        // The CIGAR starts right after a name of varying length and may be unaligned for a 32-bit
        // load, hence the copy.
        memcpy(&w, r->data + r->l_qname + 4 * i, 4);
        // Codes 7 (=) and 8 (X) both become 0 (M), so a key is the same before and after a 2.1
        // round trip.
        uint32_t o = (w & 0xf) == 7 || (w & 0xf) == 8 ? 0 : (w & 0xf);
        // A run is written out when the operation changes, and equal neighbours add up. For
        // 10=1X5= the three codes all become 0, len goes 10, 11, 16, and the key gets "160" as for
        // a plain 16M.
        if (o != op && op != 99) key += std::to_string(len) + char('0' + op);
        len = o == op ? len + (w >> 4) : (w >> 4);
        op = o;
    }
    // The last run has no successor to trigger its output, so it is added here. A record without
    // CIGAR still has 99 and adds nothing.
    if (op != 99) key += std::to_string(len) + char('0' + op);
    if (!withSeq) return key;
    // Bases and qualities follow name and CIGAR. Two bases share a byte, rounded up, and each
    // quality takes one: a read of 5 bases gives 3 + 5 = 8 bytes.
    size_t seq = size_t(r->l_qname) + 4 * size_t(r->n_cigar);
    return key + ":" + std::string(reinterpret_cast<const char*>(r->data) + seq, size_t((r->l_qseq + 1) / 2) + size_t(r->l_qseq));
}

struct Container {
    int64_t offset, counter;
    int32_t records;
};

// Reads at most 4096 entries. A negative result from the lister fails the expectation and yields
// an empty list, since the copy loop then does not run.
std::vector<Container> containersOf(const std::string& path) {
    std::vector<int64_t> off(4096), ctr(4096);
    std::vector<int32_t> n(4096);
    int k = cram_test_list_containers(path.c_str(), off.data(), ctr.data(), n.data(), 4096);
    std::vector<Container> out;
    for (int i = 0; i < k; ++i) out.push_back({off[i], ctr[i], n[i]});
    EXPECT_GE(k, 0) << path;
    return out;
}

// The text of a BGZF (or gzip) file.
// Equal lists, or the first difference in words.
testing::AssertionResult sameRecords(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    // The common part is compared before the lengths, so a lost or doubled record is reported at
    // the place where the lists diverge and not merely as a wrong count.
    for (size_t i = 0; i < got.size() && i < want.size(); ++i)
        if (got[i] != want[i])
            return testing::AssertionFailure() << "record " << i << " differs: " << got[i].substr(0, 40) << " | "
                                               << want[i].substr(0, 40);
    if (got.size() != want.size())
        return testing::AssertionFailure() << got.size() << " records instead of " << want.size();
    return testing::AssertionSuccess();
}

std::string gunzip(const std::string& path) {
    std::string out;
    gzFile gz = gzopen(path.c_str(), "rb");
    // A file that cannot be opened gives the same empty text as an empty one, so callers have to
    // check that they got content.
    if (!gz) return out;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    gzclose(gz);
    return out;
}

// Holds the input shared by the tests: the reference, the open BAM whose header the writers
// borrow, and its records in file order.
class CramWriterTest : public scratch::ScratchTest {
protected:
    void SetUp() override {
        scratch::ScratchTest::SetUp();
        ref_ = std::make_unique<FastaReference>(writerFixture("ref.fa").c_str());
        bam_ = openAlignmentFile(writerFixture("a.bam"), nullptr, false);
        ASSERT_NE(bam_, nullptr);
        EXPECT_EQ(bam_->readHeader(), 0);
        for (;;) {
            // Starting from null makes read allocate a new record each time. Reusing one pointer
            // would overwrite the records already kept.
            BamRecord* r = nullptr;
            // End of file and a read error both end the loop. The call may have allocated a record
            // before reporting either, so r is freed here too.
            if (bam_->read(&r) <= 0) {
                bamRecordFree(r);
                break;
            }
            records_.emplace_back(r);
        }
        // Keeps the comparisons from passing on an empty or badly shortened input.
        ASSERT_GT(records_.size(), 1000u);
    }
    void TearDown() override {
        bam_.reset();
        // The drop takes the raw pointer, so it has to come before ref_ is destroyed.
        CramRef::drop(ref_.get());
        ref_.reset();
        scratch::ScratchTest::TearDown();
    }

    // Borrowed from bam_, which has to stay alive as long as a writer uses the header.
    BamHeader* header() { return bam_->header; }

    // Keys in the order of the input. withSeq must match the value given to readBack, or the two
    // lists cannot be equal.
    std::vector<std::string> expected(bool withSeq = true) const {
        std::vector<std::string> out;
        for (const Record& r : records_) out.push_back(recordKey(r.get(), withSeq));
        return out;
    }

    std::vector<std::string> readBack(const std::string& path, bool withSeq = true) {
        // Reads the whole file through a new handle, which gets its reference before the header
        // and records are read. One record is reused for all reads, so its key is taken before the
        // next read overwrites it, and it is freed once at the end.
        std::unique_ptr<CRAMImpl> h(new CRAMImpl(path));
        h->open("r");
        h->setReference(ref_.get());
        EXPECT_EQ(h->readHeader(), 0);
        std::vector<std::string> out;
        BamRecord* r = nullptr;
        while (h->read(&r) > 0) out.push_back(recordKey(r, withSeq));
        bamRecordFree(r);
        h->close();
        return out;
    }

    // Writes records [from, to) as step file shard of output; returns the step's result.
    std::unique_ptr<ParallelReadWriterBase::Result> writeStep(const std::string& output, int shard, size_t from,
                                                              size_t to, const CramOptionMap* options) {
        CramWriter w(output, ref_.get(), options);
        // A shard number from 0 up makes a step file, while the tests of standalone output pass
        // -1.
        w.open(shard, header(), false, -1, true);
        for (size_t i = from; i < to && i < records_.size(); ++i) EXPECT_GE(w.write(records_[i].get()), 0);
        w.close();
        // Taken after close, when the last container is complete. The result carries the step
        // file's name along with its data, because the merge needs both and removes the file.
        return std::make_unique<ParallelReadWriterBase::Result>(w.fileName, w.takeData());
    }

    // Writers and readers receive this as a raw pointer, so it has to outlive them.
    std::unique_ptr<FastaReference> ref_;
    std::unique_ptr<BAMHandle> bam_;
    std::vector<Record> records_;
};

TEST_F(CramWriterTest, StandaloneWriterNamesItsFilesAndReadsBack) {
    CramOptionMap v30{{"version", "3.0"}};
    // Pairs the arguments of a writer with what it should leave on disk. With an index the data
    // file gets the suffix .cram, without one it keeps the bare name.
    struct Case {
        bool index;
        const char* data;
        bool hasIndexes;
        const CramOptionMap* options;  // null: CRAM 2.1
    } cases[] = {{true, "out.cram", true, &v30}, {false, "out", false, &v30}, {true, "out.cram", true, nullptr}};
    int n = 0;
    for (const Case& c : cases) {
        // A directory per case, since two cases write out.cram and an index left by the first
        // would satisfy the existence check of the last.
        std::string base = path("case" + std::to_string(n++));
        std::filesystem::create_directory(base);
        CramWriter w(base + "/out", ref_.get(), c.options);
        w.open(-1, header(), true, -1, c.index);
        for (const Record& r : records_) ASSERT_GE(w.write(r.get()), 0);
        w.close();
        // A standalone writer has finished its file by itself and hands over no step data.
        EXPECT_EQ(w.takeData(), nullptr);
        std::string data = base + "/" + c.data;
        EXPECT_EQ(w.fileName, data);
        // The options pointer serves as the withSeq flag here: null, meaning CRAM 2.1, turns into
        // false and leaves bases and qualities out of both lists.
        EXPECT_TRUE(sameRecords(readBack(data, c.options), expected(c.options))) << data;
        // Four letters, then major and minor version. The explicit length of 6 keeps the zero byte
        // of version 3.0, which a plain C string conversion would drop.
        EXPECT_EQ(readFile(data).substr(0, 6), std::string(c.options ? "CRAM\3\0" : "CRAM\2\1", 6));
        EXPECT_EQ(std::filesystem::exists(data + ".crai"), c.hasIndexes);
        EXPECT_EQ(std::filesystem::exists(data + ".bai"), c.hasIndexes);
        if (!c.hasIndexes) continue;
        // One .crai line per slice, in file order, each at a container of the file.
        std::vector<Container> containers = containersOf(data);
        std::string crai = gunzip(data + ".crai");
        size_t lines = 0, at = 0;
        int64_t lastOffset = -1;
        for (size_t nl; (nl = crai.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
            long long ref, start, span, off, land, size;
            ASSERT_EQ(sscanf(crai.c_str() + at, "%lld\t%lld\t%lld\t%lld\t%lld\t%lld", &ref, &start, &span, &off, &land,
                             &size),
                      6);
            // Offsets may repeat, because slices of one container share its offset, but they must
            // not go backwards.
            EXPECT_GE(off, lastOffset);
            lastOffset = off;
            bool known = false;
            for (const Container& k : containers) known |= k.offset == off;
            EXPECT_TRUE(known) << "line " << lines;
        }
        // A container may hold several slices and so have several lines, hence "at least".
        EXPECT_GE(lines, containers.size());
        // Every container is indexed, those the codec would have closed by itself on a change
        // of reference included.
        for (const Container& k : containers)
            EXPECT_NE(crai.find("\t" + std::to_string(k.offset) + "\t"), std::string::npos) << k.offset;
    }
}

TEST_F(CramWriterTest, StepFilesMergeIntoOneFileWithContinuousRecordCounters) {
    // Small slices make several containers per step; one step is empty.
    CramOptionMap options{{"reads_per_slice", "150"}, {"version", "3.0"}};
    const std::string out = path("merged.cram");
    // Neighbouring cuts bound one step: records 0 to 999, none (1000 to 1000), 1000 to 4999, and
    // 5000 to the end.
    const size_t cut[] = {0, 1000, 1000, 5000, records_.size()};
    std::vector<std::unique_ptr<ParallelReadWriterBase::Result>> steps;
    for (int s = 0; s < 4; ++s) steps.push_back(writeStep(out, s, cut[s], cut[s + 1], &options));
    // The empty step still delivers a data object, just one without containers, and the merge has
    // to accept it.
    auto* empty = dynamic_cast<CramData*>(steps[1]->data.get());
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->containers.empty());
    {
        ParallelCramWriter final(out, ref_.get(), &options);
        final.open(header(), -1);
        for (auto& r : steps) {
            // Copied first, because the result is moved into merge and is gone afterwards.
            std::string tmp = r->tempName;
            final.merge(std::move(r));
            EXPECT_FALSE(std::filesystem::exists(tmp)) << tmp;
        }
        final.close();
    }
    EXPECT_TRUE(sameRecords(readBack(out), expected()));
    std::vector<Container> containers = containersOf(out);
    ASSERT_GT(containers.size(), 8u);
    // A container's counter is the number of records before it in the file. Containers of 150, 300
    // and 150 records must carry 0, 150 and 450, also across the seams between steps.
    int64_t next = 0;
    for (const Container& c : containers) {
        EXPECT_EQ(c.counter, next) << "container at " << c.offset;
        next += c.records;
    }
    EXPECT_EQ(next, int64_t(records_.size()));
    // The .crai names containers of the final file; the .bai made from it answers like it.
    std::string crai = gunzip(out + ".crai");
    // Also catches a missing index, for which gunzip returns an empty string.
    ASSERT_FALSE(crai.empty());
    for (size_t at = 0, nl; (nl = crai.find('\n', at)) != std::string::npos; at = nl + 1) {
        long long v[6];
        // The conversions skip the tabs by themselves. The fourth column, v[3], is the container's
        // offset.
        ASSERT_EQ(sscanf(crai.c_str() + at, "%lld%lld%lld%lld%lld%lld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6);
        bool known = false;
        for (const Container& k : containers) known |= k.offset == v[3];
        EXPECT_TRUE(known) << crai.substr(at, nl - at);
    }
}

TEST_F(CramWriterTest, EncodingOnAPoolKeepsContainerOrderAndTheFileDoesNotDependOnThreads) {
    CramOptionMap options{{"reads_per_slice", "100"}, {"version", "3.0"}};
    auto writeOnPool = [&](const std::string& out, int threads) {
        thread_coop pool;
        // Set after close, so an early return on a failed write leaves it false and the
        // expectation below reports it.
        std::atomic<bool> ok{false};
        pool.spawn([&] {
            CramWriter w(out, ref_.get(), &options);
            w.open(-1, header(), true, -1, true);
            // The pool is handed over after open and before the first write, and the writer itself
            // runs as a task of that pool.
            w.setThreadPool(&pool);
            for (const Record& r : records_)
                if (w.write(r.get()) < 0) return;
            w.close();
            ok = true;
        });
        // Adds threads - 1 empty tasks beside the writing one: none for 1, three for 4.
        for (int i = 1; i < threads; ++i) pool.spawn([] {});
        pool.joinAll();
        EXPECT_TRUE(ok) << threads;
        return readFile(out + ".cram");
    };
    std::string one = writeOnPool(path("pool1"), 1);
    std::string four = writeOnPool(path("pool4"), 4);
    // Compared as a bool, so a mismatch does not print two whole binary files.
    EXPECT_TRUE(one == four) << "the file depends on the number of pool threads";
    EXPECT_TRUE(sameRecords(readBack(path("pool4.cram")), expected()));
    int64_t next = 0;
    std::vector<Container> containers = containersOf(path("pool4.cram"));
    EXPECT_GT(containers.size(), 5u);
    // Containers encoded out of turn but written in the wrong order would show up here as a
    // counter that jumps.
    for (const Container& c : containers) {
        EXPECT_EQ(c.counter, next);
        next += c.records;
    }
    EXPECT_EQ(next, int64_t(records_.size()));
}

TEST_F(CramWriterTest, FeatureTablesKeptFromEarlierContainersLeaveTheBytesAsTheyWere) {
    // A writer reuses the feature tables of its earlier containers (smaller, then larger ones,
    // and fewer slices than before): each file is byte for byte what a fresh writer makes.
    CramOptionMap options{{"reads_per_slice", "100"}, {"version", "3.0"}};
    const size_t n = records_.size();
    // 150 records, then the whole input, then 250 from the middle, then the last 40, so the reused
    // writer has to grow its tables and afterwards ignore what is left over in them.
    const std::pair<size_t, size_t> ranges[] = {{0, 150}, {0, n}, {n / 2, n / 2 + 250}, {n - 40, n}};
    auto write = [&](CramWriter& w, std::pair<size_t, size_t> range) {
        w.open(-1, header(), true, -1, false);
        for (size_t i = range.first; i < range.second; ++i) EXPECT_GE(w.write(records_[i].get()), 0);
        w.close();
        // The bytes after the file's name-derived identifier.
        std::string bytes = readFile(w.fileName);
        // The CRAM file definition takes 26 bytes: 4 of magic, 2 of version, 20 of identifier. The
        // expectation does not stop the lambda, so the next line checks the size again before
        // substr, which would throw on a shorter string.
        EXPECT_GT(bytes.size(), 26u);
        return bytes.size() > 26 ? bytes.substr(26) : std::string();
    };
    // Lives across the ranges and is reopened for each, while the writer it is compared with is
    // new in every round.
    CramWriter kept(path("kept"), ref_.get(), &options);
    for (size_t k = 0; k < std::size(ranges); ++k) {
        std::string again = write(kept, ranges[k]);
        CramWriter fresh(path("fresh"), ref_.get(), &options);
        EXPECT_TRUE(again == write(fresh, ranges[k])) << "range " << k;
    }
}

TEST_F(CramWriterTest, FirstContainerTakesATenthOfTheSliceAndTheNextOnesWholeSlices) {
    // Slices of 5,000 records: the first container holds ten slices of 500, the second (on the
    // same reference) the rest, more than the first one's record array would hold.
    CramOptionMap options{{"reads_per_slice", "5000"}, {"version", "3.0"}};
    std::vector<const BamRecord*> chr1;
    for (const Record& r : records_)
        if (r->tid == 0) chr1.push_back(r.get());
    // Three passes over more than 3,000 records give more than 9,000, enough to fill the first
    // container of 5,000 and leave over 4,000 for the second.
    ASSERT_GT(chr1.size(), 3000u);
    CramWriter w(path("tenth"), ref_.get(), &options);
    w.open(-1, header(), true, -1, false);
    std::vector<std::string> want;
    for (int pass = 0; pass < 3; ++pass)
        for (const BamRecord* r : chr1) {
            EXPECT_GE(w.write(const_cast<BamRecord*>(r)), 0);
            want.push_back(recordKey(r, true));
        }
    w.close();
    std::vector<Container> containers = containersOf(w.fileName);
    ASSERT_EQ(containers.size(), 2u);
    EXPECT_EQ(containers[0].records, 5000);
    EXPECT_EQ(containers[1].records, int32_t(want.size()) - 5000);
    EXPECT_TRUE(sameRecords(readBack(w.fileName), want));
}

TEST_F(CramWriterTest, ContainerClosesWithTheReadThatReachesTheBaseLimit) {
    // Starting just below the limit, the container closes after the read that crosses it.
    const int64_t len = records_[0]->l_qseq;
    ASSERT_GT(len, 0);
    // The last argument is the base count to start from. With reads of 100 bases it is 299 below
    // the limit, then 199 and 99 below after two reads, and 1 above after the third, which closes
    // the container. The other seven reads go into the next one.
    CramWriter w(path("limit"), ref_.get(), nullptr, CramWriter::kBaseLimit - 3 * len + 1);
    w.open(0, header(), false, -1, true);
    for (int i = 0; i < 10; ++i) {
        // The copy is freed at the end of each round, so the writer must not depend on the
        // caller's record after write has returned.
        Record r(bamRecordAlloc());
        bamRecordCopy(r.get(), records_[0].get());
        ASSERT_GE(w.write(r.get()), 0);
    }
    w.close();
    // d takes ownership of the step data, and the pointer below is just a typed view that is valid
    // as long as d.
    std::unique_ptr<WriterDataImpl> d = w.takeData();
    auto* data = dynamic_cast<CramData*>(d.get());
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->containers.size(), 2u);
    EXPECT_EQ(cram_container_record_count(data->containers[0].container), 3);
    EXPECT_EQ(cram_container_record_count(data->containers[1].container), 7);
    // One slice per container, so two index entries, and the second must point at the second
    // container's place in the step file.
    EXPECT_EQ(data->entries.size(), 2u);
    EXPECT_EQ(data->entries[1].containerOffset, data->containers[1].fileOffset);
}

// CRAM stores these counters with variable length, one byte up to 127 and two for the next larger
// values. Shifted by 100 they become 100, 150 and 200, so the last two slice headers each need one
// byte more.
TEST_F(CramWriterTest, ShiftingRecordCountersGrowsSliceHeaders) {
    // Slices of 50 records at counters 0, 50, 100: shifted by 100 the last two cross 127.
    CramOptionMap options{{"reads_per_slice", "50"}};
    std::unique_ptr<ParallelReadWriterBase::Result> step = writeStep(path("shift"), 0, 0, 150, &options);
    auto* data = dynamic_cast<CramData*>(step->data.get());
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->containers.size(), 1u);
    // Still owned by step, which has to stay alive while c is used.
    cram_container* c = data->containers[0].container;
    ASSERT_EQ(cram_container_slice_count(c), 3);
    // No record is written to this file. It is opened for its codec, which the shift takes as an
    // argument.
    std::unique_ptr<CRAMImpl> h = cramOpenForWrite(path("sink.cram"), ref_.get(), &options, nullptr, false);
    // Alternates landmark and size, so slice i is found at 2i and 2i + 1: indexes 0, 2, 4 are
    // landmarks and 1, 3, 5 sizes.
    auto landmarks = [&] {
        std::vector<int32_t> out;
        for (int i = 0; i < 3; ++i) {
            int32_t ref, landmark, size;
            int64_t start, span;
            EXPECT_EQ(cram_container_slice_info(c, i, &ref, &start, &span, &landmark, &size), 0);
            out.push_back(landmark);
            out.push_back(size);
        }
        return out;
    };
    std::vector<int32_t> before = landmarks();
    ASSERT_EQ(cram_container_shift_records(h->codec, c, 100), 0);
    std::vector<int32_t> after = landmarks();
    // Landmarks: the first stays, the second moves by the first slice's growth (100: none),
    // the third by the second's (150: one byte); sizes grow by one byte from the second on.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[4], before[4] + 1);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[3], before[3] + 1);
    EXPECT_EQ(after[5], before[5] + 1);
    h->close();
}

TEST_F(CramWriterTest, CopyingFileBytesInPieces) {
    std::string src(40000, '\0');
    // Neighbouring bytes differ, so a byte lost or doubled between two pieces displaces the rest
    // and shows in the comparison.
    for (size_t i = 0; i < src.size(); ++i) src[i] = char(i * 7);
    writeFile(path("src"), src);
    struct Case {
        int64_t n;
        int result;
    } cases[] = {{0, 0}, {16384, 0}, {16385, 0}, {40000, 0}, {40001, -1}};
    // Covers nothing to copy, exactly 16 KiB, one byte more, the whole source, and one byte more
    // than the source holds, which must be reported as -1.
    for (const Case& c : cases) {
        FILE* in = fopen(path("src").c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::string dst = path("dst" + std::to_string(c.n));
        cram_fd* fd = cram_open(dst.c_str(), "wc");
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(cram_copy_file_bytes(in, fd, c.n), c.result) << c.n;
        // Copied bytes may still sit in the handle's buffer, so they are flushed before the file
        // is read by name. The handle is closed after that.
        EXPECT_EQ(hflush(cram_fd_get_fp(fd)), 0);
        fclose(in);
        std::string got = readFile(dst);
        if (c.result == 0) {
            ASSERT_GE(got.size(), size_t(c.n));
            EXPECT_EQ(got.substr(0, size_t(c.n)), src.substr(0, size_t(c.n))) << c.n;
        }
        cram_close(fd);
    }
}

// A BGZF .crai from lines of text.
void writeCrai(const std::string& path, const std::string& text) {
    // Writes plain text first and then compresses it with the same path as source and target, so
    // the BGZF file takes the place of the text.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    bgzipFile(path.c_str(), path.c_str());
}

TEST_F(CramWriterTest, CraiToBaiNumbersSlicesAndStopsAtRecordsWithoutCoordinates) {
    // Container 1000 holds three slices, the second listed for two references; container
    // 5000 holds reads without coordinates; the line after it is not read.
    // Slices lie 16 kb apart, in bins of their own.
    writeCrai(path("t.crai"),
              "0\t1\t100\t1000\t50\t10\n"
              "0\t20001\t100\t1000\t60\t10\n"
              "1\t1\t50\t1000\t60\t10\n"
              "1\t40001\t100\t1000\t70\t10\n"
              "garbage line\n"
              "-1\t0\t1\t5000\t40\t10\n"
              "2\t1\t10\t6000\t40\t10\n");
    // With 3 references the valid ids are 0 to 2. That is why id 3 is refused further down.
    craiToBai(path("t.crai"), path("t.bai"), 3);
    BamIndex idx(path("t"), "0");
    // The parentheses keep a function-like macro of this name, such as htslib's, from being
    // expanded in place of the member.
    ASSERT_EQ((idx.bam_index_build)(path("t")), 0);
    // Begin of the first chunk found for the region, or 0 when there is none. No expected hit is
    // 0, so the two cannot be confused.
    auto first = [&](int32_t tid, uint32_t beg, uint32_t end) {
        std::vector<BamChunk> chunks;
        idx.query(tid, beg, end, chunks);
        return chunks.empty() ? uint64_t(0) : chunks.front().begin;
    };
    // The container's offset fills the upper bits and the slice's number within it the lower 16.
    // Slice 2 of container 1000 gives 1000 * 65536 + 2 = 65536002. The two lines with slice offset
    // 60 name one slice and share number 1.
    EXPECT_EQ(first(0, 0, 50), (1000ull << 16) | 0);
    EXPECT_EQ(first(0, 20010, 20020), (1000ull << 16) | 1);
    EXPECT_EQ(first(1, 0, 10), (1000ull << 16) | 1);
    EXPECT_EQ(first(1, 40010, 40020), (1000ull << 16) | 2);
    EXPECT_EQ(first(2, 0, 10), 0u);  // read no further than the line without coordinates
    EXPECT_EQ(idx.n_no_coor, 1u);

    struct Bad {
        // A std::string, because one text holds a NUL byte. Its length of 16 is the first line's
        // 12 characters plus "0", a tab, "1" and the NUL.
        std::string text;
        const char* message;
    } bad[] = {{"3\t1\t1\t0\t0\t0\n", "reference id out of range"},
               {"0\t1\t-5\t0\t0\t0\n", "value out of range"},
               // Index files are text: a NUL byte or a line of no end is refused naming the line.
               {std::string("0\t1\t1\t0\t0\t0\n0\t1\0", 16), "is not a text file: line 2 holds a NUL byte"},
               {std::string(2 << 20, '7'), ": line 1 is longer than 1048576 bytes"}};
    for (const Bad& b : bad) {
        writeCrai(path("bad.crai"), b.text);
        try {
            craiToBai(path("bad.crai"), path("bad.bai"), 3);
            ADD_FAILURE() << b.message;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
    try {
        craiToBai(path("missing.crai"), path("missing.bai"), 3);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("cannot open file " + path("missing.crai"), 0), 0u) << e.what();
    }
}

TEST_F(CramWriterTest, CramIndexHelperWritesLinesInBatches) {
    std::string expectedText;
    {
        CramIndexHelper helper(path("x.cram"), 3);
        for (int i = 0; i < 2500; ++i) {
            CraiEntry e;
            // 2,000 lines with coordinates, then 500 without.
            e.refId = i < 2000 ? 0 : -1;
            e.start = i < 2000 ? 1 + i * 10 : 0;
            e.span = i < 2000 ? 100 : 0;
            // Three slices per container: entries 0 to 2 lie in container 100 at slice offsets 50,
            // 150 and 250, and entry 3 starts container 1100 at 50 again.
            e.containerOffset = 100 + int64_t(i / 3) * 1000;
            e.sliceOffset = 50 + (i % 3) * 100;
            e.sliceSize = 100;
            helper.add(e);
            char line[128];
            snprintf(line, sizeof line, "%d\t%d\t%d\t%lld\t%d\t%d\n", e.refId, e.start, e.span,
                     (long long)e.containerOffset, e.sliceOffset, e.sliceSize);
            expectedText += line;
        }
        // Has to run before the files are checked, as lines of the last, partly filled batch may
        // not be written until then.
        helper.finish();
    }
    EXPECT_EQ(gunzip(path("x.cram.crai")), expectedText);
    std::string raw = readFile(path("x.cram.crai"));
    ASSERT_GE(raw.size(), 28u);
    // A complete BGZF file ends with this empty block of 28 bytes, by which readers tell it from a
    // truncated one.
    EXPECT_EQ(raw.substr(raw.size() - 28), std::string(reinterpret_cast<const char*>(kBgzfEofMarker), 28));
    EXPECT_TRUE(std::filesystem::exists(path("x.cram.bai")));
    try {
        // The .crai is opened in the constructor, so a missing directory is reported before an
        // entry is added.
        CramIndexHelper(path("nodir/x.cram"), 3);
        ADD_FAILURE() << "no exception";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open file " + path("nodir/x.cram.crai") + ", No such file or directory");
    }
    CramIndexHelper h(path("y.cram"), 3);
    // This index cannot be put together from parts: both merge calls throw, even when given the
    // helper itself.
    EXPECT_THROW(h.merge(&h, 0), std::runtime_error);
    EXPECT_THROW(h.merge_one(&h, 0, 0), std::runtime_error);
    // An output that failed keeps no unfinished .crai that would pass for its index.
    {
        CramIndexHelper failed(path("z.cram"), 3);
        failed.add(CraiEntry{});
        failed.abandon();
    }
    EXPECT_FALSE(std::filesystem::exists(path("z.cram.crai")));
    EXPECT_FALSE(std::filesystem::exists(path("z.cram.bai")));
}

TEST_F(CramWriterTest, FinalOutputNeedsAReference) {
    // A null reference passes the constructor. It is open that refuses it, before the output file
    // is created.
    ParallelCramWriter w(path("noref.cram"), nullptr, nullptr);
    try {
        w.open(header(), -1);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CramWriter: cram output requires reference");
    }
    EXPECT_FALSE(std::filesystem::exists(path("noref.cram")));
}

}  // namespace

}  // namespace korva
