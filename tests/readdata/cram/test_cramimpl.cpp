// Tests of the CRAM file handle and CRAM index: option tables, region cursor against a full read, clones, unmapped batches, .crai and .bai loading.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/runstatus.h"
#include "base/timer.h"
#include "support/scratch.h"
#include "readdata/alignfile.h"
#include "readdata/bamindex.h"
#include "readdata/bamindexhelper.h"
#include "readdata/cram/cramhandle_glue.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/cram/cramindex.h"
#include "readdata/fasta.h"

namespace korva {

namespace {

// Fixtures come from FIXTURE_DIR, or from build/fixtures when that is unset. The fallback is a
// relative path, so the tests then have to run from the directory that holds build.
std::string implFixture(const char* name) {
    const char* dir = getenv("FIXTURE_DIR");
    return std::string(dir ? dir : "build/fixtures") + "/" + name;
}

// One record as the tests compare them.
using Rec = std::tuple<std::string, int, int, int, int>;  // name, flag, tid, pos, end

Rec recOf(const BamRecord* r) {
    // A record without CIGAR operations counts as one base long: pos 99 gives end 100, so it
    // overlaps [99, 100) but not [100, 200). expected() uses this end for its overlap test.
    int end = r->n_cigar ? int(bamRecordEnd(r)) : r->pos + 1;
    return Rec{bamRecordName(r), r->flag, r->tid, r->pos, end};
}

// Holds the reference that the handles borrow as a bare pointer. Handles are locals of a test body
// and are gone before TearDown resets ref_; a handle kept as a fixture member would have to be
// reset there first.
class CramHandleTest : public scratch::ScratchTest {
protected:
    void SetUp() override {
        scratch::ScratchTest::SetUp();
        ref_ = std::make_unique<FastaReference>(implFixture("ref.fa").c_str());
    }
    void TearDown() override {
        ref_.reset();
        scratch::ScratchTest::TearDown();
    }

    // Returns a handle whose header has been read, so tests can go straight to records or regions.
    // The cast comes before the release, so the object passes from the base-class owner to the
    // derived one without being deleted.
    std::unique_ptr<CRAMImpl> openCram(const std::string& path) {
        std::unique_ptr<BAMHandle> h(openAlignmentFile(path, ref_.get(), true));
        auto* c = dynamic_cast<CRAMImpl*>(h.get());
        EXPECT_NE(c, nullptr);
        h.release();
        std::unique_ptr<CRAMImpl> out(c);
        EXPECT_EQ(out->readHeader(), 0);
        return out;
    }

    // Every record of the file in file order.
    static std::vector<Rec> readAll(BAMHandle* h) {
        // recOf copies the name and numbers out of r, so one record can serve the whole loop. The
        // loop ends on zero and on negative results alike.
        std::vector<Rec> out;
        BamRecord* r = nullptr;
        while (h->read(&r) > 0) out.push_back(recOf(r));
        bamRecordFree(r);
        return out;
    }

    std::unique_ptr<FastaReference> ref_;
};

// A key without a value stands for "1". The refused rows cover an unknown key, numbers outside an
// option's range and text that is no number. Ranges differ by key: -1 passes for
// multi_ref_per_slice while 0 fails for reads_per_slice.
TEST(CramOptions, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        CramOptionMap want;
    } cases[] = {
        {"embed_ref", true, {{"embed_ref", "1"}}},
        {"slices_per_container=4", true, {{"slices_per_container", "4"}}},
        {"decode_md=0,ignore_md5", true, {{"decode_md", "0"}, {"ignore_md5", "1"}}},
        {"version=3.0,prefix=run7", true, {{"version", "3.0"}, {"prefix", "run7"}}},
        {"use_igzip", false, {}},
        {"decode_md=2", false, {}},
        {"verbose=abc", false, {}},
        {"compression_level=10", false, {}},
        {"multi_ref_per_slice=-1", true, {{"multi_ref_per_slice", "-1"}}},
        {"reads_per_slice=0", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CramOptionMap got;
        testing::internal::CaptureStderr();
        bool ok = cramOptionsParse(c.text, got);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        // The map is compared only for accepted text; what a refused string leaves in it is not
        // pinned down. Stderr is checked either way: silence on success, some message on failure.
        if (c.ok) {
            EXPECT_EQ(got, c.want);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err, "");
        }
    }
    // For a refused key=value pair the message names the key alone, without "=1".
    testing::internal::CaptureStderr();
    CramOptionMap m;
    EXPECT_FALSE(cramOptionsParse("use_igzip=1", m));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown cram option key use_igzip\n");
}

TEST(CramOptions, HelpListsEveryKeyOnceInOrder) {
    testing::internal::CaptureStderr();
    cramOptionsHelp();
    std::string err = testing::internal::GetCapturedStderr();
    const std::string head = "supported cram options as key/value pairs, separated by \",\":\n";
    ASSERT_EQ(err.substr(0, head.size()), head);
    std::vector<std::string> keys;
    std::istringstream in(err.substr(head.size()));
    // An empty line would give line[0] as a null character, so the tab check also catches stray
    // blank lines in the help.
    for (std::string line; std::getline(in, line);) {
        ASSERT_EQ(line[0], '\t');
        keys.push_back(line.substr(1));
    }
    // The set sorts the keys and merges those that stand in both tables, so the help has to print
    // them in byte order without repeats. Both tables end with a null pointer.
    std::set<std::string> want;
    for (const char* const* k = cramReadOptionKeys; *k; ++k) want.insert(*k);
    for (const char* const* k = cramWriteOptionKeys; *k; ++k) want.insert(*k);
    EXPECT_EQ(keys, std::vector<std::string>(want.begin(), want.end()));
    // Pins the number of distinct keys: adding or removing an option means changing this line as
    // well.
    EXPECT_EQ(keys.size(), 17u);
}

TEST_F(CramHandleTest, ReadOptionsApplyToReadersAndCopyToClones) {
    auto h = openCram(implFixture("a.cram"));
    EXPECT_EQ(cram_handle_decode_md(h->codec), 1);  // the handle's default
    // Write options on a reading handle are ignored, even a value the codec would refuse.
    cramOptionsApply(h.get(), {{"decode_md", "0"}, {"ignore_md5", "1"}, {"verbose", "2"},
                               {"slice_bam_cache_max", "7"}, {"ignore_crc32", "1"}, {"version", "bogus"}});
    EXPECT_EQ(cram_handle_decode_md(h->codec), 0);
    EXPECT_EQ(cram_handle_ignore_md5(h->codec), 1);
    // The options are applied before the clone is made, so the checks below show that clone()
    // itself carries them over, both those asked of the codec and those kept as fields of the
    // handle.
    std::unique_ptr<BAMHandle> c(h->clone());
    auto* cc = dynamic_cast<CRAMImpl*>(c.get());
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cram_handle_decode_md(cc->codec), 0);
    EXPECT_EQ(cram_handle_ignore_md5(cc->codec), 1);
    EXPECT_EQ(cc->verbose, 2);
    EXPECT_EQ(cc->sliceBamCacheMax, 7);
    EXPECT_EQ(cc->ignoreCrc32, 1);
    // The clone starts without a header. The index is shared by pointer and h stays its owner, so
    // h has to outlive the clone; here c is declared later and therefore destroyed first.
    EXPECT_EQ(cc->header, nullptr);
    EXPECT_EQ(cc->index, h->index);
    EXPECT_FALSE(cc->ownsIndex());
    // A read option out of range throws on a reading handle, unlike the "bogus" version above,
    // which is passed over because it is a write option.
    EXPECT_THROW(cramOptionsApply(h.get(), {{"decode_md", "5"}}), std::runtime_error);
}

TEST_F(CramHandleTest, CloneReadsTheSameRecordsOnItsOwnPosition) {
    auto h = openCram(implFixture("a_slices.cram"));
    std::unique_ptr<BAMHandle> c(h->clone());
    // The clone gets its reference set by hand, and the loop below reads from it without a
    // readHeader call of its own.
    dynamic_cast<CRAMImpl*>(c.get())->setReference(ref_.get());
    BamRecord* a = nullptr;
    BamRecord* b = nullptr;
    // Interleaved reads: each handle keeps its own file position.
    int n = 0;
    // With one shared position h would take the first record and c the second, and the comparison
    // would fail in the first round.
    while (h->read(&a) > 0) {
        ASSERT_GT(c->read(&b), 0);
        ASSERT_EQ(recOf(a), recOf(b));
        ++n;
    }
    EXPECT_EQ(c->read(&b), 0);
    // Keeps the test from passing on an empty or short file, where the loop would have compared
    // little or nothing.
    EXPECT_GT(n, 8000);
    bamRecordFree(a);
    bamRecordFree(b);
}

// Records of tid overlapping [beg, end) that start at minStart or later, in file order.
std::vector<Rec> expected(const std::vector<Rec>& all, int tid, int beg, int end, int minStart) {
    std::vector<Rec> out;
    for (const Rec& r : all) {
        auto [name, flag, t, pos, e] = r;
        // Both ranges are half-open. For the window [1000, 2000) with minStart 1000, a record at
        // 950-1050 overlaps but starts too early and is dropped; one at 1999-2100 is kept, and one
        // at 2000 is outside.
        if (t == tid && pos < end && e > beg && pos >= minStart) out.push_back(r);
    }
    return out;
}

TEST_F(CramHandleTest, CursorWindowsMatchAFullRead) {
    struct Window {
        int tid, beg, end, minStart;
    };
    struct Case {
        const char* what;
        const char* file;
        std::vector<Window> windows;
    } cases[] = {
        {"one region", "a.cram", {{0, 100000, 200000, 0}}},
        {"gap inside a slice, then a jump", "a_slices.cram",
         {{0, 0, 1000, 0}, {0, 1000, 2000, 1000}, {0, 5000, 6000, 2000}, {0, 900000, 950000, 6000}}},
        {"contigs in turn", "a_multiref.cram", {{0, 2200000, 2300000, 0}, {1, 0, 50000, 0}, {2, 100, 90000, 100}}},
        {"back to an earlier region", "a_slices.cram", {{1, 500000, 600000, 0}, {0, 1000, 5000, 0}}},
        {"empty windows between records", "a_slices.cram",
         {{2, 0, 10, 0}, {2, 10, 20, 10}, {2, 20, 30, 20}, {2, 30, 300000, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list to compare with is read through a second handle, so it does not disturb the
        // position or state of the handle the cursor works on.
        auto full = openCram(implFixture(c.file));
        std::vector<Rec> all = readAll(full.get());
        auto h = openCram(implFixture(c.file));
        // The cursor works on h, so it is declared after h and destroyed before it.
        std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
        ASSERT_NE(fs, nullptr);
        // The windows of a case run on one cursor, so each starts from the state the last one
        // left: the same slice, a slice further on, another contig or an earlier place. Separate
        // cursors would hide mistakes in that hand-over.
        for (const Window& w : c.windows) {
            SCOPED_TRACE(testing::Message() << w.tid << ":" << w.beg << "-" << w.end << " from " << w.minStart);
            std::vector<Rec> got;
            fs->setRegion(w.tid, w.beg, w.end, w.minStart);
            // setRegion already places the cursor on the first match, or leaves current null when
            // there is none. That is why current is tested before the first advance; advancing
            // first would lose a record.
            for (; fs->current; fs->advance()) got.push_back(recOf(fs->current));
            EXPECT_EQ(got, expected(all, w.tid, w.beg, w.end, w.minStart));
        }
    }
}

TEST_F(CramHandleTest, ConsecutiveWindowsDeliverEachRecordOnceWithOneSeek) {
    auto full = openCram(implFixture("a_slices.cram"));
    std::vector<Rec> all = readAll(full.get());
    auto h = openCram(implFixture("a_slices.cram"));
    std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
    TimerStats* seeks = getTimer("CRAMImpl::seek");
    // The timer may already hold calls from other tests in the process, so only the difference
    // from here on is checked.
    uint64_t before = seeks->calls.load();
    std::vector<Rec> got;
    // 1,200 windows of 1,000 bases, each with minStart equal to its own start. A record at
    // 950-1050 comes in the window from 0 and is held back in the window from 1000, so together
    // the windows give the same list as one query over the whole range.
    for (int b = 0; b < 1200000; b += 1000) {
        fs->setRegion(1, b, b + 1000, b);
        for (; fs->current; fs->advance()) got.push_back(recOf(fs->current));
    }
    EXPECT_EQ(got, expected(all, 1, 0, 1200000, 0));
    EXPECT_GT(got.size(), 2000u);
    // Exactly one seek for all the windows: the cursor has to go on from where it stands. Seeking
    // again for each window would return the same records and fail only here.
    EXPECT_EQ(seeks->calls.load() - before, 1u);
}

TEST_F(CramHandleTest, UnmappedBatchesContinue) {
    auto full = openCram(implFixture("a.cram"));
    std::vector<Rec> all = readAll(full.get());
    std::vector<Rec> want;
    for (const Rec& r : all)
        if (std::get<2>(r) < 0) want.push_back(r);
    // More than 100 unmapped records means at least three batches of 50, so the loop below has to
    // continue at least twice.
    ASSERT_GT(want.size(), 100u);
    auto h = openCram(implFixture("a.cram"));
    std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
    // A mapped region is read to its end first, so the move to the unmapped records starts from a
    // used cursor and not from a fresh one.
    fs->setRegion(0, 0, 1000, 0);
    for (; fs->current; fs->advance()) {
    }
    std::vector<Rec> got;
    // Batches of 50: each setRegion(-1) goes on from the record in hand.
    while (true) {
        fs->setRegion(-1, 0, 0, 0);
        int n = 0;
        // After 50 records advance has run 50 times, so current is the 51st, which is not in got
        // yet. The next setRegion(-1) must keep it: skipping it would lose a record, and starting
        // over would repeat the first 50.
        for (; fs->current && n < 50; fs->advance(), ++n) got.push_back(recOf(fs->current));
        if (!fs->current) break;
    }
    EXPECT_EQ(got, want);
}

TEST_F(CramHandleTest, CramContentWinsOverTheFileName) {
    std::string path = this->path("reads.bam");
    std::filesystem::copy_file(implFixture("a.cram"), path);
    EXPECT_TRUE(isCramFile(path));
    // The missing reference has to be reported even though the copy has no index beside it yet.
    try {
        openAlignmentFile(path, nullptr, true);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cram input needs reference");
    }
    // The index name is the whole file name plus the suffix, here reads.bam.crai.
    std::filesystem::copy_file(implFixture("a.cram.crai"), path + ".crai");
    std::unique_ptr<BAMHandle> h(openAlignmentFile(path, ref_.get(), true));
    EXPECT_EQ(h->formatName, "CRAM");
    EXPECT_EQ(h->indexSuffix(), ".crai");
    EXPECT_EQ(h->eofMarkerSize(), 38);
    // This makes 25 bytes, one short of the 26-byte CRAM file definition, so the four magic
    // letters alone are not enough to count as CRAM.
    writeFile(this->path("short"), "CRAM" + std::string(21, 'x'));
    EXPECT_FALSE(isCramFile(this->path("short")));
}

// A .bai for a CRAM file made from its .crai: offsets are container offset << 16 | slice number.
void writeBaiFromCrai(const std::string& crai, const std::string& bai, int32_t nRefs) {
    gzFile gz = gzopen(crai.c_str(), "rb");
    ASSERT_NE(gz, nullptr);
    // The inner block ends the helper's life before the index it works on is deleted.
    auto* index = new BamIndex(bai, nRefs);
    {
        BamIndexHelper helper(index, 0);
        char line[1024];
        long long lastOffset = -1, lastLandmark = -1, slice = 0, v = 0;
        while (gzgets(gz, line, sizeof line)) {
            long long ref, start, span, offset, landmark, size;
            if (sscanf(line, "%lld%lld%lld%lld%lld%lld", &ref, &start, &span, &offset, &landmark, &size) != 6) continue;
            // Slices are numbered from 0 within a container. Lines with the same landmark belong
            // to one slice that holds several references and share a number. Offset and landmark
            // pairs 500/10, 500/10, 500/90, 900/10 give slices 0, 0, 1, 0, and the third line gets
            // v = 500 * 65536 + 1 = 32768001.
            if (offset != lastOffset) slice = 0;
            else if (landmark != lastLandmark) ++slice;
            lastOffset = offset;
            lastLandmark = landmark;
            v = offset * 65536 + slice;
            // The .crai start is 1-based and the helper gets a 0-based half-open range: start 101
            // with span 50 becomes 100 to 150. A start of 0, as on unmapped lines, becomes 0 to 1
            // so that the unsigned values do not wrap.
            helper.bi_add(int32_t(ref), uint32_t(start > 0 ? start - 1 : 0), uint32_t(start > 0 ? start - 1 + span : 1), 0,
                          v, nullptr);
            // The first unmapped line is still added, then reading stops, so v stays at the place
            // where the unmapped records begin and goes to finish() as such.
            if (ref < 0) break;
        }
        helper.finish(v, false);
    }
    gzclose(gz);
    delete index;  // writes the file
}

TEST_F(CramHandleTest, BaiConvertedFromCraiServesTheSameQueries) {
    for (const char* name : {"a_slices.cram", "a_multiref.cram"}) {
        SCOPED_TRACE(name);
        // The copy gets a name of its own in the scratch directory, so that only the .bai lies
        // beside it and the fixture's .crai is not found.
        std::string path = this->path(std::string("bai_") + name);
        std::filesystem::copy_file(implFixture(name), path);
        writeBaiFromCrai(implFixture((std::string(name) + ".crai").c_str()), path + ".bai", 3);
        auto full = openCram(implFixture(name));
        std::vector<Rec> all = readAll(full.get());
        auto h = openCram(path);
        auto* idx = dynamic_cast<CramIndex*>(h->index);
        ASSERT_NE(idx, nullptr);
        EXPECT_TRUE(idx->usesBai());
        std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
        // One cursor serves the four regions; the last goes back from reference 2 to reference 0,
        // so a backward move through the .bai is covered too.
        for (auto [tid, beg, end] : {std::tuple{0, 100000, 300000}, std::tuple{1, 0, 1000}, std::tuple{2, 250000, 300000},
                                     std::tuple{0, 2000000, 2300000}}) {
            std::vector<Rec> got;
            fs->setRegion(tid, beg, end, 0);
            for (; fs->current; fs->advance()) got.push_back(recOf(fs->current));
            EXPECT_EQ(got, expected(all, tid, beg, end, 0)) << tid << ":" << beg;
        }
        std::vector<Rec> unmapped;
        fs->setRegion(-1, 0, 0, 0);
        for (; fs->current; fs->advance()) unmapped.push_back(recOf(fs->current));
        std::vector<Rec> want;
        for (const Rec& r : all)
            if (std::get<2>(r) < 0) want.push_back(r);
        EXPECT_EQ(unmapped, want);
    }
}

TEST_F(CramHandleTest, CraiQueries) {
    CramIndex idx(implFixture("a_slices.cram"), nullptr, "0");
    ASSERT_NE(idx.craiTable(), nullptr);
    EXPECT_FALSE(idx.usesBai());
    CramIndex::IndexQueryResult r;
    EXPECT_EQ(idx.query(1, 500000, 501000, &r), 0);
    EXPECT_NE(r.entry, nullptr);
    EXPECT_GT(r.containerOffset, 0);
    EXPECT_GE(r.landmark, 0);
    EXPECT_EQ(idx.query(-1, -1, -1, &r), 0);
    EXPECT_NE(r.entry, nullptr);
    // A reference without entries gives 1, not an error below zero. r still holds the hit of the
    // query before, so the null entry shows that query() clears it.
    EXPECT_EQ(idx.query(7, 0, 100, &r), 1);
    EXPECT_EQ(r.entry, nullptr);
}

TEST_F(CramHandleTest, DamagedCraiFailsToLoad) {
    std::string path = this->path("x.cram");
    // The index is checked against the real file and its size, so a true CRAM file has to lie
    // beside each damaged index.
    std::filesystem::copy_file(implFixture("a.cram"), path);
    const char* bodies[] = {
        "0\t1\t100\n",                                      // short line
        "3\t1\t100\t500\t10\t100\n",                        // reference the header lacks
        "-2\t1\t100\t500\t10\t100\n",                       // below -1
        "0\t1\t100\t500\t10\t100\n1\t1\t9\t900\t10\t1\n0\t9\t9\t990\t10\t1\n",  // reference again later
        "0\t2147483000\t1000\t500\t10\t100\n",              // span past the 32-bit range
        "0\t1\t100\t99999999999\t10\t100\n",                // container past the end of the file
        "0\t+1\t100\t26\t10\t100\n",                       // a '+' no writer puts there
        "0\t1\t100\t26\t10\t100x\n",                       // trailing text
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        writeFile(path + ".crai", body);
        try {
            // The last argument is the number of references, 3 here, so the ids 0 to 2 are valid
            // and the row with reference 3 must fail.
            CramIndex idx(path, nullptr, "0", 3);
            FAIL() << "loaded";
        } catch (const InputError& e) {
            // rfind with position 0 tests for a prefix: the reason after the comma differs from
            // row to row and is only shown on failure.
            EXPECT_EQ(std::string(e.what()).rfind("failed to load index file " + path + ".crai, ", 0), 0u) << e.what();
        }
    }
    // A slice that would end past the data: its container offset, offset in the container and size add up
    // to more than the file holds.
    const auto size = std::filesystem::file_size(path);
    // (size - 100) + 60 + 50 is size + 10, ten bytes past the end. The container offset alone lies
    // inside the file, so only the sum gives the slice away.
    writeFile(path + ".crai", "0\t1\t100\t" + std::to_string(size - 100) + "\t60\t50\n");
    try {
        CramIndex idx(path, nullptr, "0", 3);
        ADD_FAILURE() << "loaded";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "failed to load index file " + path + ".crai, line 1 places a slice beyond the end of " + path);
    }
    // Now (size - 100) + 50 + 50 equals size: a slice that ends exactly with the file is accepted.
    writeFile(path + ".crai", "0\t1\t100\t" + std::to_string(size - 100) + "\t50\t50\n");
    EXPECT_NO_THROW(CramIndex(path, nullptr, "0", 3));
    const char* blank = "\n0\t1\t100\t26\t10\t100\n";  // the codec's loader takes no blank lines
    writeFile(path + ".crai", blank);
    EXPECT_THROW(CramIndex(path, nullptr, "0", 3), InputError);
    // Reference -1 is the one negative id allowed, here after the mapped lines and with start 0.
    writeFile(path + ".crai", "0\t1\t100\t26\t10\t100\n-1\t0\t1\t900\t10\t100\n");
    EXPECT_NO_THROW(CramIndex(path, nullptr, "0", 3));
}

}  // namespace

namespace {

// Writes every record of a.cram through a writing handle with the given write options.
void copyCram(FastaReference* ref, const std::string& out, const CramOptionMap& options) {
    // in is declared before w and so outlives it, which keeps the header passed to w valid until w
    // is gone.
    std::unique_ptr<BAMHandle> in(openAlignmentFile(implFixture("a.cram"), ref, false));
    EXPECT_EQ(in->readHeader(), 0);
    CRAMImpl w(out);
    w.open("wc");
    w.setReference(ref);
    // The options have to be in place before the header is written, since the version option
    // decides bytes 4 and 5 at the start of the file.
    cramOptionsApply(&w, options);
    w.setHeader(in->header);
    ASSERT_EQ(w.writeHeader(), 0);
    BamRecord* r = nullptr;
    // A flush part-way ends a container early; the records go on in the next one.
    for (int n = 0; in->read(&r) > 0; ++n) {
        ASSERT_GE(w.write(r), 0);
        // n counts from 0 and the record is written first, so the flush follows the 1,001st
        // record.
        if (n == 1000) {
            EXPECT_EQ(w.flush(), 0);
        }
    }
    bamRecordFree(r);
    EXPECT_EQ(w.flush(), 0);
    w.close();
}

TEST_F(CramHandleTest, WritingHandleVersionsAndRecords) {
    struct Case {
        CramOptionMap options;
        int major, minor;
        size_t eofBytes;
    } cases[] = {
        {{}, 2, 1, 30},
        {{{"version", "3.0"}, {"use_rans", "0"}, {"slices_per_container", "4"}}, 3, 0, 38},
    };
    auto full = openCram(implFixture("a.cram"));
    std::vector<Rec> want = readAll(full.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major * 10 + c.minor);
        std::string out = path("w.cram");
        copyCram(ref_.get(), out, c.options);
        std::string bytes = readFile(out);
        // Also guards the substr calls below, whose start is the size minus the marker length and
        // would wrap on a tiny file.
        ASSERT_GT(bytes.size(), 100u);
        EXPECT_EQ(bytes.substr(0, 4), "CRAM");
        EXPECT_EQ(int(bytes[4]), c.major);
        EXPECT_EQ(int(bytes[5]), c.minor);
        std::unique_ptr<BAMHandle> back(openAlignmentFile(out, ref_.get(), false));
        EXPECT_EQ(readAll(back.get()), want);
        // The handle answers 38 for both versions, although the closing container of the 2.1 file
        // takes 30 bytes, so the value does not tell the version.
        CRAMImpl probe(out);
        EXPECT_EQ(probe.eofMarkerSize(), 38);
        // The end-of-file container of the version: its length field, then reference id -1.
        const std::string eof = std::string(1, c.major == 3 ? '\x0f' : '\x0b') + std::string(3, '\0') + "\xff\xff\xff\xff";
        EXPECT_EQ(bytes.substr(bytes.size() - c.eofBytes, 8), eof);
    }
    // Only the versions this program writes: the codec's drafts (3.1, 4.0) are refused too.
    for (const char* version : {"9.9", "3.1", "4.0", "3", "2.1x"}) {
        SCOPED_TRACE(version);
        CRAMImpl w(path("bad.cram"));
        // The handle must be open for writing: on a reading handle the version is a write option
        // and would be ignored without an exception.
        w.open("wc");
        testing::internal::CaptureStderr();
        EXPECT_THROW(cramOptionsApply(&w, {{"version", version}}), std::runtime_error);
        std::string err = testing::internal::GetCapturedStderr();
        // Either text will do, as the versions are refused for different reasons, but it must be
        // the whole output.
        EXPECT_TRUE(err == "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n" ||
                    err == std::string("Malformed version string ") + version + "\n")
            << err;
    }
}

}  // namespace

namespace {

TEST_F(CramHandleTest, ReferenceWithoutIndexEntriesYieldsNothing) {
    // The fixture's .crai without the lines of chr3 (reference 2), as plain text.
    std::string path = this->path("nochr3.cram");
    std::filesystem::copy_file(implFixture("a.cram"), path);
    gzFile gz = gzopen(implFixture("a.cram.crai").c_str(), "rb");
    ASSERT_NE(gz, nullptr);
    std::string kept;
    char line[1024];
    // The tab is part of the comparison, so only reference 2 is removed and not an id that merely
    // begins with 2.
    while (gzgets(gz, line, sizeof line))
        if (strncmp(line, "2\t", 2) != 0) kept += line;
    gzclose(gz);
    writeFile(path + ".crai", kept);
    auto h = openCram(path);
    std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
    fs->setRegion(2, 0, 300000, 0);
    EXPECT_EQ(fs->current, nullptr);
    // The failed positioning is kept in the handle, so the read below gives 0 instead of records
    // from wherever the file happened to stand.
    EXPECT_EQ(h->seekStatus, -1);
    BamRecord* r = nullptr;
    EXPECT_EQ(h->read(&r), 0);
    bamRecordFree(r);
    // The next positioning reads again.
    fs->setRegion(1, 0, 100000, 0);
    EXPECT_NE(fs->current, nullptr);
}

}  // namespace

}  // namespace korva
