// Tests of the CRAM codec glue: batched EXTERNAL decoding, reference tables, the replaced reference getter, positioning and rewind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <htslib/cram.h>
#include <htslib/hfile.h>
#include <htslib/sam.h>

#include "readdata/cram/cramcodec.h"
#include "readdata/cram/cramref.h"
#include "readdata/fasta.h"

// htslib reads the next record of the current slice (declared in its internal headers).
extern "C" int cram_get_bam_seq(cram_fd* fd, bam1_t** bam);

// C linkage carries no parameter types, so this declaration has to be kept equal to the C
// definition by hand. The caller provides out with room for all successful runs together, and
// results with one slot per run.
extern "C" int cram_test_decode_runs(const int32_t* values, int nvalues, int drop_bytes, int by_id, int block_id,
                                     int codec_id, const int* runs, int nruns, int32_t* out, int* results,
                                     int* end_idx);

namespace korva {

namespace {

// Without FIXTURE_DIR the path is relative, so the tests then depend on the directory they are
// started from. Whether the file exists is left to the caller.
std::string fixture(const char* name) {
    const char* dir = getenv("FIXTURE_DIR");
    return std::string(dir ? dir : "build/fixtures") + "/" + name;
}

// Cycles through the values on both sides of each ITF8 length change: 127 is the last that takes
// one byte and 128 the first that takes two, and so on up to 268435456 with five. Negative values
// are encoded as unsigned and so take five bytes as well. One round of twelve values takes 3 + 4 +
// 6 + 8 + 15 = 36 bytes.
std::vector<int32_t> sampleValues(int n) {
    std::vector<int32_t> v;
    const int32_t magnitudes[] = {0, 1, 127, 128, 16383, 16384, 2097151, 2097152, 268435455, 268435456, -1, -2147483647 - 1};
    for (int i = 0; i < n; ++i) v.push_back(magnitudes[i % 12]);
    return v;
}

TEST(CramCodecBatch, DecodesRunsOfItf8AndStopsAtTheBlockEnd) {
    const std::vector<int32_t> values = sampleValues(600);
    struct Case {
        const char* what;
        // dropBytes cuts the end of the encoded data. With byId 0 the slice has no table of blocks
        // by id, so the block must be found among the slice's blocks; id 300 would not fit the
        // helper's table anyway, which it fills only for ids below 256. A codecId other than
        // blockId means that no block matches.
        int dropBytes, byId, blockId, codecId;
        std::vector<int> runs;
        std::vector<int> want;  // result of each run
    } cases[] = {
        {"600 in runs of 256, 256, 88", 0, 1, 11, 11, {256, 256, 88}, {0, 0, 0}},
        {"found by scanning", 0, 0, 300, 300, {256, 256, 88}, {0, 0, 0}},
        {"one value too many", 0, 1, 11, 11, {256, 256, 88, 1}, {0, 0, 0, -1}},
        {"last value cut short", 1, 1, 11, 11, {256, 256, 88}, {0, 0, -1}},
        {"no block, nothing asked", 0, 1, 11, 12, {0}, {0}},
        {"no block", 0, 1, 11, 12, {1}, {-1}},
        {"no block when scanning", 0, 0, 300, 301, {1}, {-1}},
    };
    for (const Case& c : cases) {
        // 700 slots hold more than the 601 values that the longest case asks for. The fill values
        // 7 and 99 and the index -1 are there so that an output the helper never wrote does not
        // pass for a result.
        std::vector<int32_t> out(700, 7);
        std::vector<int> results(c.runs.size(), 99);
        int endIdx = -1;
        ASSERT_EQ(cram_test_decode_runs(values.data(), static_cast<int>(values.size()), c.dropBytes, c.byId, c.blockId,
                                        c.codecId, c.runs.data(), static_cast<int>(c.runs.size()), out.data(),
                                        results.data(), &endIdx),
                  0);
        EXPECT_EQ(results, c.want) << c.what;
        int decoded = 0;
        // The helper moves its output position only after a run that returns 0, so the values of
        // the successful runs lie together from the start of out. With the last value cut short,
        // 256 + 256 = 512 values are compared and the failed run of 88 is left out.
        for (size_t i = 0; i < c.runs.size(); ++i)
            if (c.want[i] == 0) decoded += c.runs[i];
        for (int i = 0; i < decoded; ++i) ASSERT_EQ(out[i], values[i]) << c.what << " value " << i;
        // The index counts bytes, not values: 600 values are 50 rounds of 36 bytes, 1800 in all.
        if (decoded == 600) {
            EXPECT_GT(endIdx, 600) << c.what;  // every value read, several of 5 bytes
        }
    }
}

TEST(CramCodecRefTable, FillsOneEntryPerReference) {
    // The length of c3 does not fit a signed 32-bit integer, so filling the table also has to cope
    // with long references.
    const char* text = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:20\n@SQ\tSN:c3\tLN:3000000000\n";
    sam_hdr_t* h = sam_hdr_parse(strlen(text), text);
    ASSERT_NE(h, nullptr);
    cram_ref_table* t = cram_ref_table_new();
    EXPECT_EQ(cram_ref_table_fill(t, h), 0);
    EXPECT_EQ(cram_ref_table_size(t), 3);
    // A null header is accepted and empties the table; the three entries from before must not
    // remain.
    EXPECT_EQ(cram_ref_table_fill(t, nullptr), 0);
    EXPECT_EQ(cram_ref_table_size(t), 0);
    cram_ref_table_free(t);
    sam_hdr_destroy(h);
}

// The first slices of a CRAM fixture with small slices, as its .crai names them.
struct CraiLine {
    int refId;
    // Byte position of the container in the file, the fourth column of the index line.
    int64_t containerOffset;
    // Position of the slice inside its container, the fifth column. It is what cram_seek_to_slice
    // expects when its last argument is 1; with 0 it expects the slice's number instead.
    int landmark;
};

// A file that cannot be opened gives an empty list, which SetUp turns into a failure through its
// size check. Lines without six numbers are skipped.
std::vector<CraiLine> readCrai(const std::string& path) {
    std::vector<CraiLine> lines;
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return lines;
    char buf[512];
    while (gzgets(gz, buf, sizeof buf)) {
        long long ref, start, span, off, land, size;
        if (sscanf(buf, "%lld %lld %lld %lld %lld %lld", &ref, &start, &span, &off, &land, &size) == 6)
            lines.push_back({static_cast<int>(ref), off, static_cast<int>(land)});
    }
    gzclose(gz);
    return lines;
}

// Opens the CRAM file with a reference table attached but no cache behind it, because some tests
// check what happens without one; the others call useCache() before they position.
class CramCodecFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = fixture("a_slices.cram");
        crai_ = readCrai(path_ + ".crai");
        ASSERT_GE(crai_.size(), 6u) << "fixture " << path_;
        ref_ = std::make_unique<FastaReference>(fixture("ref.fa").c_str());
        fd_ = cram_open(path_.c_str(), "r");
        ASSERT_NE(fd_, nullptr);
        table_ = cram_ref_table_attach(fd_);
        ASSERT_NE(table_, nullptr);
        rec_ = bam_init1();
    }
    // Runs even when an assertion in SetUp failed, hence the null checks. The handle is closed
    // before its table is detached, and the cache is dropped last, while ref_ still exists,
    // because drop finds it by that address.
    void TearDown() override {
        if (rec_) bam_destroy1(rec_);
        if (fd_) cram_close(fd_);
        cram_ref_table_detach(table_);
        CramRef::drop(ref_.get());
    }
    void useCache() { cram_ref_table_set_cache(table_, CramRef::instance(ref_.get())); }
    // An empty name stands for any negative result, so the end of the slice data and an error look
    // the same here. The call gets the address of rec_ and may replace the record; TearDown frees
    // whatever rec_ points to by then.
    std::string nextRecordName() {
        if (cram_get_bam_seq(fd_, &rec_) < 0) return "";
        return bam_get_qname(rec_);
    }

    std::string path_;
    std::vector<CraiLine> crai_;
    std::unique_ptr<FastaReference> ref_;
    cram_fd* fd_ = nullptr;
    cram_ref_table* table_ = nullptr;
    bam1_t* rec_ = nullptr;
};

TEST_F(CramCodecFile, WithoutCacheNoBasesAreLookedUpElsewhere) {
    // REF_PATH and REF_CACHE offer every reference by its M5: the codec's own lookup would succeed.
    auto dir = std::filesystem::temp_directory_path() / ("cramcodec_md5_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    sam_hdr_t* h = cram_fd_get_header(fd_);
    for (int i = 0; i < sam_hdr_nref(h); ++i) {
        kstring_t m5 = KS_INITIALIZE;
        // Each reference with an M5 tag is written to a file named by that checksum, which is
        // where the "%s" in the two variables below leads htslib. References without the tag are
        // passed over.
        if (sam_hdr_find_tag_id(h, "SQ", "SN", sam_hdr_tid2name(h, i), "M5", &m5) == 0) {
            std::string bases(sam_hdr_tid2len(h, i), 'N');
            ASSERT_EQ(ref_->fetch(sam_hdr_tid2name(h, i), 0, bases.size(), bases.data()), static_cast<int>(bases.size()));
            std::ofstream(dir / m5.s) << bases;
        }
        ks_free(&m5);
    }
    setenv("REF_PATH", (dir.string() + "/%s").c_str(), 1);
    setenv("REF_CACHE", (dir.string() + "/%s").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_seek_to_slice(fd_, crai_[0].containerOffset, crai_[0].landmark, 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The variables are removed before the checks, so that a failing check cannot leave them set
    // for later tests.
    unsetenv("REF_PATH");
    unsetenv("REF_CACHE");
    std::filesystem::remove_all(dir);
    EXPECT_NE(err.find("failed to decode slice"), std::string::npos) << err;
    try {
        // An exception cannot pass through htslib's C code, so the positioning only returned -1
        // and the exception was kept. This call throws it on the C++ side.
        cram_glue_rethrow_pending();
        FAIL() << "no pending exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CramRef: missing reference");
    }
    cram_glue_rethrow_pending();  // nothing left
}

TEST_F(CramCodecFile, PositionsBySliceAndRewindsWithoutReading) {
    useCache();
    // The third slice of the first container, by landmark and then by number.
    const CraiLine& sl = crai_[2];
    ASSERT_EQ(crai_[0].containerOffset, sl.containerOffset);
    ASSERT_EQ(cram_seek_to_slice(fd_, sl.containerOffset, sl.landmark, 1), 0);
    int refId = -9, records = 0, number = -1;
    int64_t start = 0, span = 0;
    ASSERT_EQ(cram_current_slice(fd_, &refId, &start, &span, &records, &number), 0);
    EXPECT_EQ(records, 600);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(refId, sl.refId);
    std::string first = nextRecordName();
    std::string second = nextRecordName();
    ASSERT_FALSE(first.empty());

    // The same slice again, by number: a rewind with no file access.
    off_t before = htell(cram_fd_get_fp(fd_));
    ASSERT_EQ(cram_seek_to_slice(fd_, sl.containerOffset, 2, 0), 0);
    EXPECT_EQ(htell(cram_fd_get_fp(fd_)), before);
    EXPECT_EQ(nextRecordName(), first);
    EXPECT_EQ(cram_slice_rewind(fd_), 0);
    EXPECT_EQ(nextRecordName(), first);
    EXPECT_EQ(nextRecordName(), second);

    // Another slice of the same container, then the next container's first slice.
    ASSERT_EQ(cram_seek_to_slice(fd_, sl.containerOffset, crai_[0].landmark, 1), 0);
    cram_current_slice(fd_, nullptr, nullptr, nullptr, nullptr, &number);
    EXPECT_EQ(number, 0);
    const CraiLine* next = nullptr;
    // Takes the first index line that belongs to another container.
    for (const CraiLine& l : crai_)
        if (l.containerOffset != sl.containerOffset) {
            next = &l;
            break;
        }
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(cram_seek_to_slice(fd_, next->containerOffset, next->landmark, 1), 0);

    // The counters add up over the life of the handle: slice 2, slice 0 and the next container's
    // first slice give 3 x 600 records.
    cram_slice_stats_totals stats = cram_slice_stats_get(fd_);
    EXPECT_EQ(stats.records, 1800);  // three slices decoded (the rewinds decode nothing)
    EXPECT_GT(stats.cigarOps, 0);
    EXPECT_GT(stats.blockBytes[0], 0);
}

TEST_F(CramCodecFile, SliceNumbersAndLandmarksAreCheckedAgainstTheContainer) {
    useCache();
    const CraiLine& sl = crai_[0];
    char want[256];
    // One past a real landmark matches no slice start, so this is the message expected for the
    // first case.
    snprintf(want, sizeof want,
             "slice offset within container does not match to numbers in landmarks: container offset %lld, slice offset %d\n",
             static_cast<long long>(sl.containerOffset), sl.landmark + 1);
    struct Case {
        int slice, byLandmark;
        std::string message;
    } cases[] = {
        {sl.landmark + 1, 1, want},
        {9, 0, "slice number 9 is not in the container at offset " + std::to_string(sl.containerOffset) + " (4 slices)\n"},
        {-1, 0, ""},
    };
    for (int round = 0; round < 2; ++round) {  // from another container, then from this one
        for (const Case& c : cases) {
            if (round == 1) {
                // Each case of the second round starts from a good position in the requested
                // container, whatever the failed call before it left behind.
                ASSERT_EQ(cram_seek_to_slice(fd_, sl.containerOffset, sl.landmark, 1), 0);
            }
            testing::internal::CaptureStderr();
            EXPECT_EQ(cram_seek_to_slice(fd_, sl.containerOffset, c.slice, c.byLandmark), -1);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << "round " << round;
        }
        if (round == 0) {
            // Moves the handle to the container of the last index line, so that the second round
            // begins by coming back from there.
            const CraiLine& last = crai_.back();
            ASSERT_EQ(cram_seek_to_slice(fd_, last.containerOffset, last.landmark, 1), 0);
        }
    }
    // The handle stays usable for a new positioning.
    ASSERT_EQ(cram_seek_to_slice(fd_, sl.containerOffset, 1, 0), 0);
    EXPECT_FALSE(nextRecordName().empty());
}

TEST_F(CramCodecFile, FetchesThroughTheTableAndRefillsFromANewHeader) {
    EXPECT_THROW(cram_ref_fetch(fd_, 0, 1, 10), std::runtime_error);  // no cache yet
    useCache();
    sam_hdr_t* h = cram_fd_get_header(fd_);
    int n = sam_hdr_nref(h);
    EXPECT_EQ(cram_ref_table_size(table_), n);
    // Ids outside 0 to n - 1 give null, unlike the missing cache above, which throws.
    EXPECT_EQ(cram_ref_fetch(fd_, n, 1, 10), nullptr);
    EXPECT_EQ(cram_ref_fetch(fd_, -1, 1, 10), nullptr);
    // Positions here count from 1 and include the end, so 101 to 160 is 60 bases. FastaReference
    // counts from 0 and excludes the end, so the same bases are 100 to 160 there. Each successful
    // fetch is paired with a cram_ref_drop.
    const char* bases = cram_ref_fetch(fd_, 1, 101, 160);
    ASSERT_NE(bases, nullptr);
    std::string want(60, ' ');
    ASSERT_EQ(ref_->fetch(sam_hdr_tid2name(h, 1), 100, 160, want.data()), 60);
    EXPECT_EQ(std::string(bases, 60), want);
    cram_ref_drop(fd_, bases);

    // chr2 moves from id 1 to id 0, so getting the same bases as before shows that the table
    // follows the new header and not the old ids.
    const char* text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr2\tLN:1200000\n";
    ASSERT_EQ(cram_set_header_refs(fd_, sam_hdr_parse(strlen(text), text)), 0);
    EXPECT_EQ(cram_ref_table_size(table_), 1);
    bases = cram_ref_fetch(fd_, 0, 101, 160);  // id 0 is chr2 now
    ASSERT_NE(bases, nullptr);
    EXPECT_EQ(std::string(bases, 60), want);
    cram_ref_drop(fd_, bases);
}

// Writing goes through the same reference table: the encoder's whole-reference requests and
// the header's M5 tags are served by CramRef, and the result reads back like the source.
TEST(CramCodecWrite, EncodesAgainstTheCacheAndReadsBack) {
    FastaReference ref(fixture("ref.fa").c_str());
    auto out = std::filesystem::temp_directory_path() / ("cramcodec_write_" + std::to_string(getpid()) + ".cram");
    htsFile* in = hts_open(fixture("a.bam").c_str(), "r");
    ASSERT_NE(in, nullptr);
    sam_hdr_t* h = sam_hdr_read(in);
    htsFile* w = hts_open(out.c_str(), "wc,version=3.0");
    ASSERT_NE(w, nullptr);
    // The table and its cache have to be in place before the header is set and written, since the
    // M5 tags already need the bases.
    cram_ref_table* t = cram_ref_table_attach(w->fp.cram);
    cram_ref_table_set_cache(t, CramRef::instance(&ref));
    ASSERT_EQ(cram_set_header_refs(w->fp.cram, sam_hdr_dup(h)), 0);
    ASSERT_EQ(sam_hdr_write(w, h), 0);
    bam1_t* b = bam_init1();
    std::vector<std::string> names;
    while (sam_read1(in, h, b) >= 0) {
        names.push_back(bam_get_qname(b));
        ASSERT_GE(sam_write1(w, h, b), 0);
    }
    // Closing writes out the records still buffered, so an exception from encoding can arise as
    // late as here; the pending check therefore comes after it.
    EXPECT_EQ(hts_close(w), 0);
    cram_glue_rethrow_pending();
    cram_ref_table_detach(t);
    hts_close(in);

    htsFile* r = hts_open(out.c_str(), "r");
    ASSERT_NE(r, nullptr);
    sam_hdr_t* rh = sam_hdr_read(r);
    kstring_t m5 = KS_INITIALIZE;
    EXPECT_EQ(sam_hdr_find_tag_id(rh, "SQ", "SN", "chr2", "M5", &m5), 0);
    ks_free(&m5);
    cram_ref_table* rt = cram_ref_table_attach(r->fp.cram);
    cram_ref_table_set_cache(rt, CramRef::instance(&ref));
    std::vector<std::string> back;
    while (sam_read1(r, rh, b) >= 0) back.push_back(bam_get_qname(b));
    // sam_read1 is negative at the end of the file and on errors alike, so the loop would end
    // quietly after a failed reference lookup. This call brings such an exception out.
    cram_glue_rethrow_pending();
    EXPECT_EQ(back, names);
    // Two empty lists would also be equal; this makes sure that records were really written and
    // read.
    EXPECT_GT(names.size(), 1000u);
    hts_close(r);
    cram_ref_table_detach(rt);
    ::testing::internal::CaptureStderr();
    // Both handles are closed and both tables detached by now, so no user of the cache is left
    // that could still hold a segment.
    CramRef::drop(&ref);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // every segment given back
    bam_destroy1(b);
    sam_hdr_destroy(h);
    sam_hdr_destroy(rh);
    std::filesystem::remove(out);
}

}  // namespace

}  // namespace korva
