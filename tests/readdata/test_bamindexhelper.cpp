// Unit tests of the BAM index builder (bins, chunks, linear windows, shard merging) and of the BAM shard writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "readdata/bamindex.h"
#include "readdata/bamindexhelper.h"
#include "readdata/bamrecord.h"
#include "readdata/bamwriter.h"
#include "readdata/bgzfhandle.h"
#include "support/scratch.h"

namespace korva {

namespace {

// Feeds the index builder hand-picked coordinates and file offsets, then runs the writers on small
// real files in a scratch folder. A builder made from a reference id and a base position keeps its
// own results. One made from an index and a start offset fills that index, and finish must run
// before chunk ends and linear gaps are settled. The merge test joins the two kinds: shard
// builders finish first, then a final builder takes them in file order. The writer tests share one
// header from the fixture and follow a step from open through close and takeData to the merge.
constexpr uint64_t kUnset = ~uint64_t(0);

// Only runtime_error is caught, so another exception type escapes and fails the calling test. An
// empty result means that nothing was thrown.
std::string raisedBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The end is exclusive, so the last base is end - 1. Bases 16383 and 16384 lie in different
// 16,384-base windows, which moves 16383-16385 from leaf bin 4681 up to parent 585. Position 1 <<
// 20 is window 64, hence 4681 + 64. One base beyond 1 << 26 fits no bin but the root, 0.
TEST(BamIndexBuilder, BinsFollowTheBaiFormula) {
    struct Case {
        uint32_t beg, end;
        int32_t bin;
    } cases[] = {{0, 1, 4681},        {16383, 16384, 4681},     {16383, 16385, 585},  {0, 1 << 17, 585},
                 {0, (1 << 17) + 1, 73}, {1 << 20, (1 << 20) + 5, 4681 + 64}, {0, 1 << 26, 1}, {0, (1u << 26) + 1, 0}};
    for (auto& c : cases) EXPECT_EQ(bamIndexBin(c.beg, c.end), c.bin) << c.beg << "-" << c.end;
}

TEST(BamIndexBuilder, OutOfOrderRecordsRaise) {
    BamIndexHelper a(0, 0);
    a.bi_add(0, 100, 150, 0, 0x10000, "r1");
    // The message is compared whole, with the earlier position first and the trailing newline
    // included.
    EXPECT_EQ(raisedBy([&] { a.bi_add(0, 50, 80, 0, 0x10050, "r2"); }), "Read r2 is not sorted: 100 > 50 on refID 0\n");

    BamIndex idx("/nonexistent/x.bai", 4);
    // The index path names a folder that is not there, so the write at destruction is switched off
    // first.
    idx.writeOnDestroy = 0;
    BamIndexHelper b(&idx, 0);
    b.bi_add(3, 10, 20, 0, 0x10000, "x");
    // Both records have the same positions, so only the step back from reference 3 to 2 can raise
    // here.
    EXPECT_EQ(raisedBy([&] { b.bi_add(2, 10, 20, 0, 0x10100, "y"); }), "Read y is not sorted: refID 3 > refID 2\n");
}

TEST(BamIndexBuilder, LinearWindowsCoverTheRecordSpan) {
    BamIndexHelper h(0, 0);
    h.bi_add(0, 20000, 30000, 0, 0x50000, "a");  // bases 20,000 to 29,999: window 1 only
    // 20000 / 16384 and 29999 / 16384 both give 1. Window 0 still gets a slot, because the vector
    // is indexed by window, but it stays unset.
    ASSERT_EQ(h.linear->at(0).size(), 2u);
    EXPECT_EQ(h.linear->at(0)[0], kUnset);
    EXPECT_EQ(h.linear->at(0)[1], 0x50000u);
    BamIndexHelper g(0, 0);
    g.bi_add(0, 0, 30000, 0, 0x60000, "b");
    // Bases 0 to 29,999 touch windows 0 and 1, and both take the offset at which the record
    // starts.
    EXPECT_EQ(g.linear->at(0), (std::vector<uint64_t>{0x60000, 0x60000}));
    // A shard builder counts windows from its base.
    BamIndexHelper s(0, 5 * 16384);
    // Absolute window 5 less the base's 5 gives slot 0, so there is one entry instead of six.
    s.bi_add(0, 5 * 16384 + 10, 5 * 16384 + 20, 0, 0x100, "c");
    EXPECT_EQ(s.linear->at(0), (std::vector<uint64_t>{0x100}));
}

TEST(BamIndexBuilder, FinishMergesChunksWithinBlocksAndFillsLinear) {
    BamIndex idx("/nonexistent/x.bai", 1);
    idx.writeOnDestroy = 0;
    {
        BamIndexHelper h(&idx, 0);
        // Bins and windows are planted by hand so that finish is tested apart from bi_add. These
        // two chunks touch at 0x10050 and become one; in bin 4682 the first chunk ends in block
        // 0x1 and the next begins in block 0x3, so they stay apart.
        idx.bins[0][4681] = {{0x10000, 0x10050}, {0x10050, 0x20010}};
        idx.bins[0][4682] = {{0x10000, 0x10050}, {0x30000, 0x30100}};
        // An unset window takes the value of the window before it, and leading ones become 0:
        // unset, unset, 7, unset turns into 0, 0, 7, 7.
        idx.linear[0] = {kUnset, kUnset, 7, kUnset};
        h.finish(0x40000, false);
    }
    EXPECT_EQ(idx.bins[0][4681].size(), 1u);
    EXPECT_EQ(idx.bins[0][4681][0].begin, 0x10000u);
    EXPECT_EQ(idx.bins[0][4681][0].end, 0x20010u);
    EXPECT_EQ(idx.bins[0][4682].size(), 2u);
    EXPECT_EQ(idx.linear[0], (std::vector<uint64_t>{0, 0, 7, 7}));
}

TEST(BamIndexBuilder, RecordsWithoutCoordinatesCloseTheLastReference) {
    BamIndex idx("/nonexistent/x.bai", 2);
    idx.writeOnDestroy = 0;
    {
        BamIndexHelper h(&idx, 0x5000);
        EXPECT_EQ(h.bi_add(0, 10, 20, 0, 0x10000, "m1"), 0);
        // Flag 0x4 with a reference and position: counted as unmapped under reference 0, not among
        // the records without coordinates.
        EXPECT_EQ(h.bi_add(0, 30, 40, 0x4, 0x10040, "u1"), 0);
        // The first record without coordinates returns -1 and closes reference 0 at its own
        // offset; the next one returns 0.
        EXPECT_EQ(h.bi_add(-1, (uint32_t)-1, 0, 0x4, 0x20000, "n1"), -1);
        EXPECT_EQ(h.bi_add(-1, (uint32_t)-1, 0, 0x4, 0x20040, "n2"), 0);
        // Once records without coordinates have begun, a record with a reference is out of order.
        EXPECT_NE(raisedBy([&] { h.bi_add(1, 5, 10, 0, 0x20080, "late"); }), "");
        h.finish(0x30000, false);
        if (!bamMaxBinDisabled()) {
            // This special bin holds an offset range and a pair of counts in place of two ordinary
            // chunks.
            auto& meta = idx.bins[0][BamIndexHelper::kMetaBin];
            ASSERT_EQ(meta.size(), 2u);
            EXPECT_EQ(meta[0].begin, 0x5000u);
            EXPECT_EQ(meta[0].end, 0x20000u);  // where the records without coordinates begin
            EXPECT_EQ(meta[1].begin, 1u);      // mapped
            EXPECT_EQ(meta[1].end, 1u);        // unmapped
        }
        // The last chunk ends where n1 starts, not at the 0x30000 given to finish.
        EXPECT_EQ(idx.bins[0][4681].back().end, 0x20000u);
    }
    EXPECT_EQ(idx.n_no_coor, 2u);
}

TEST(BamIndexBuilder, ShardMergeShiftsOffsetsJoinsTouchingChunksAndSumsCounts) {
    // Two shard files of reference 1, each 0x2000 bytes of blocks, placed at bytes 0x1000 and
    // 0x3000 of the final file. The first shard ends and the second begins in bin 4681.
    const int64_t at1 = 0x1000LL << 16, at2 = 0x3000LL << 16, shardEnd = 0x2000LL << 16;
    BamIndexHelper s1(1, 0), s2(1, 0);
    s1.bi_add(1, 100, 200, 0, 0x0, nullptr);
    s1.bi_add(1, 300, 400, 0, 0x40, nullptr);
    s1.finish(shardEnd, true);
    s2.bi_add(1, 500, 600, 0, 0x0, nullptr);
    // Position 16389 falls in window 1, so this record opens bin 4682 and closes the shard's chunk
    // in 4681 at 0x40.
    s2.bi_add(1, 16384 + 5, 16384 + 50, 0x4, 0x40, nullptr);
    s2.finish(shardEnd, true);
    BamIndex idx("/nonexistent/x.bai", 3);
    idx.writeOnDestroy = 0;
    {
        BamIndexHelper f(&idx, 0x1000);
        // Shard offsets start at 0 and are moved by the third argument. The first shard's chunk
        // becomes at1 to at1 + shardEnd, which equals at2, exactly where the second shard's chunk
        // begins.
        f.merge_one(&s1, 1, at1);
        f.merge_one(&s2, 1, at2);
        // The refused call must leave the builder usable, since finish and the checks below rely
        // on what was merged before.
        EXPECT_EQ(raisedBy([&] { f.merge_one(&s1, 0, 0); }), "Reads are not sorted: refID 1 > refID 0\n");
        f.finish(0x5000LL << 16, false);
    }
    const auto& b = idx.bins[1];
    ASSERT_TRUE(b.count(4681));
    ASSERT_EQ(b.at(4681).size(), 1u);
    EXPECT_EQ(b.at(4681)[0].begin, (uint64_t)at1);
    EXPECT_EQ(b.at(4681)[0].end, (uint64_t)at2 + 0x40);  // joined across the shard boundary
    ASSERT_TRUE(b.count(4682));
    EXPECT_EQ(b.at(4682)[0].begin, (uint64_t)at2 + 0x40);
    EXPECT_EQ(b.at(4682)[0].end, 0x5000ull << 16);
    EXPECT_EQ(idx.linear[1], (std::vector<uint64_t>{(uint64_t)at1, (uint64_t)at2 + 0x40}));
    if (!bamMaxBinDisabled()) {
        const auto& meta = b.at(BamIndexHelper::kMetaBin);
        // The range starts where the first shard was placed.
        EXPECT_EQ(meta[0].begin, (uint64_t)at1);
        EXPECT_EQ(meta[0].end, 0x5000ull << 16);
        EXPECT_EQ(meta[1].begin, 3u);
        EXPECT_EQ(meta[1].end, 1u);
    }
}

class BamWriterFiles : public scratch::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        header_ = bamHeaderAlloc();
        std::string text = "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n";
        header_->l_text = (uint32_t)text.size();
        header_->text = strdup(text.c_str());
        header_->n_targets = 1;
        header_->target_name = (char**)calloc(1, sizeof(char*));
        header_->target_len = (uint32_t*)calloc(1, sizeof(uint32_t));
        header_->target_name[0] = strdup("chr1");
        header_->target_len[0] = 100000;
    }
    // bamHeaderFree releases what the header holds but not the struct, which needs its own free
    // afterwards.
    void TearDown() override {
        bamHeaderFree(header_);
        free(header_);
        ScratchTest::TearDown();
    }
    // A missing file gives -1, which the tests use to prove absence.
    static off_t sizeOf(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // Builds a mapped ten-base record without aux data: name with NUL, one CIGAR word, five bytes
    // of packed bases, ten qualities of 30. The caller must free it.
    BamRecord* record(int32_t pos) {
        BamRecord* r = bamRecordAlloc();
        std::string name = "r" + std::to_string(pos);
        uint32_t cigar = 10u << 4;  // 10M
        std::string data = name + '\0' + std::string((const char*)&cigar, 4) + std::string(5, '\x11') +
                           std::string(10, '\x1e');
        r->tid = 0;
        r->pos = pos;
        r->mapq = 60;
        r->l_qname = (uint8_t)(name.size() + 1);
        r->n_cigar = 1;
        r->l_qseq = 10;
        r->mtid = r->mpos = -1;
        bamRecordReserve(r, (int64_t)data.size());
        memcpy(r->data, data.data(), data.size());
        r->data_len = (int32_t)data.size();
        return r;
    }
    BamHeader* header_ = nullptr;
};

TEST_F(BamWriterFiles, EmptyStepGivesMarkerOnlyAndMergesToNothing) {
    std::string out = dir_ + "/o.bam";
    std::string bare = dir_ + "/bare.bam";
    {
        ParallelBamWriter none(bare);
        none.open(header_, -1);
        none.close();
    }
    off_t headerEnd = sizeOf(bare);
    ParallelBamWriter final(out);
    final.open(header_, -1);
    EXPECT_EQ(sizeOf(out), -1);  // renamed into place only when complete
    BamWriter w(out);
    w.open(3, header_, false, -1, true);
    EXPECT_EQ(w.fileName.substr(w.fileName.size() - 8), "/o.bam_3");
    w.close();
    // An empty step is just the 28-byte BGZF end marker.
    EXPECT_EQ(sizeOf(w.fileName), 28);
    std::unique_ptr<WriterDataImpl> taken = w.takeData();
    auto* data = dynamic_cast<BamIndexData*>(taken.get());
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->entries.empty());
    EXPECT_EQ(data->builder, nullptr);
    std::string step = w.fileName;
    // Ownership of the index data moves into the result, so data must not be used after this.
    final.merge(std::make_unique<ParallelReadWriterBase::Result>(w.fileName, std::move(taken)));
    EXPECT_EQ(sizeOf(step), -1);  // removed
    final.close();
    // Equal sizes show that the step's own end marker was not copied in before the final one.
    EXPECT_EQ(sizeOf(out), headerEnd);  // header blocks and the marker
    EXPECT_GT(sizeOf(out + ".bai"), 0);
}

TEST_F(BamWriterFiles, ShortShardIsCorrupt) {
    std::string out = dir_ + "/o.bam";
    ParallelBamWriter final(out);
    final.open(header_, 6);
    FILE* f = fopen((out + "_0").c_str(), "w");
    // Writes 20 of the marker's 28 bytes, too few for even an empty step.
    fwrite(kBgzfEofMarker, 1, 20, f);
    fclose(f);
    EXPECT_EQ(raisedBy([&] { final.merge(std::make_unique<ParallelReadWriterBase::Result>(out + "_0", nullptr)); }),
              "corrupt file " + out + "_0");
}

TEST_F(BamWriterFiles, QueueKeepsOneEntryAfter1024Records) {
    std::string out = dir_ + "/q.bam";
    BamWriter w(out);
    w.open(0, header_, false, 1, true);
    for (int i = 0; i < 1024; ++i) {
        BamRecord* r = record(1000 + i);
        w.write(r);
        // Freed straight after write, so the writer must not need the record later.
        bamRecordFree(r);
    }
    w.close();
    std::unique_ptr<WriterDataImpl> taken = w.takeData();
    auto* data = dynamic_cast<BamIndexData*>(taken.get());
    ASSERT_NE(data, nullptr);
    ASSERT_NE(data->builder, nullptr);
    EXPECT_TRUE(data->entries.empty());
    // The last position, 2023, has reached the builder and no entry is left waiting.
    EXPECT_EQ(data->builder->lastCoor, 1000 + 1023);
}

TEST_F(BamWriterFiles, StepFilesAreCreatedAfresh) {
    std::string out = dir_ + "/s.bam";
    std::string victim = dir_ + "/victim";
    FILE* f = fopen(victim.c_str(), "w");
    fputs("keep me", f);
    fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), (out + "_0").c_str()), 0);  // a link at the old step name
    BamWriter w(out);
    w.open(0, header_, false, -1, true);
    w.close();
    // Step files live in the run's own folder: nothing at the output's side is touched.
    EXPECT_EQ(sizeOf(victim), 7);
    struct stat st;
    // lstat looks at the link itself; stat would follow it to the victim file.
    EXPECT_EQ(lstat((out + "_0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(w.fileName, out + "_0");
    EXPECT_EQ(sizeOf(w.fileName), 28);
    w.takeData().reset();
    EXPECT_THROW(w.open(1, header_, false, 10, true), std::invalid_argument);
}

}  // namespace

}  // namespace korva
