// Tests of the CRAM reference cache: sharing, eviction, contig ends, release errors, drop reports, switches and threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "readdata/cram/cramref.h"
#include "readdata/fasta.h"

namespace korva {

namespace {

// A small FASTA with known bases: contig c1 of 100,000 bases and c2 of 5,000, 60 a line.
class CramRefTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test runs that go on at the same time from sharing a
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("cramref_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "ref.fa").string();
        std::ofstream fa(path_), fai(path_ + ".fai");
        uint64_t offset = 0;
        for (auto& [name, len] : contigs()) {
            std::string head = ">" + name + "\n";
            fa << head;
            // The .fai offset is that of the first base, so the heading is counted before the
            // index line is written. c1 begins at 4; its 100,000 bases and 1,667 line ends bring
            // the count to 101,671, and c2 begins at 101,675 after its own heading.
            offset += head.size();
            fai << name << '\t' << len << '\t' << offset << "\t60\t61\n";
            std::string seq = bases(name, 0, len);
            for (size_t i = 0; i < seq.size(); i += 60) fa << seq.substr(i, 60) << '\n';
            offset += len + (len + 59) / 60;
        }
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    void SetUp() override {
        // The settings are shared by the whole process, so they are saved here and put back in
        // TearDown; otherwise the limits set by one test would carry over into the next.
        saved_ = CramRef::settings();
        reader_ = std::make_unique<FastaReference>(path_.c_str());
        cache_ = CramRef::instance(reader_.get());
    }
    void TearDown() override {
        // Caches are found by their reader, so this one is dropped while reader_ still exists.
        // cache_ must not be used afterwards.
        CramRef::drop(reader_.get());
        CramRef::settings() = saved_;
    }

    static std::vector<std::pair<std::string, int>> contigs() { return {{"c1", 100000}, {"c2", 5000}}; }
    // Expected bases of [beg, end) (0-based) of a contig.
    static std::string bases(const std::string& contig, int beg, int end) {
        std::string s;
        int salt = contig == "c1" ? 1 : 2;
        // The salt makes the contigs differ: c1 begins with index 1, "C", and c2 with index 2,
        // "G". The next base of c1 is (7 + 0 + 1) % 4 = 0, "A", so a start that is off by one
        // shows in the comparisons.
        for (int i = beg; i < end; ++i) s += "ACGT"[(i * 7 + i / 5 + salt) % 4];
        return s;
    }

    static std::filesystem::path dir_;
    static std::string path_;
    CramRefSettings saved_;
    std::unique_ptr<FastaReference> reader_;
    CramRef* cache_ = nullptr;
};

std::filesystem::path CramRefTest::dir_;
std::string CramRefTest::path_;

TEST_F(CramRefTest, InstanceIsPerReaderAndDropForgetsIt) {
    EXPECT_EQ(CramRef::instance(reader_.get()), cache_);
    // A copy reads the same file but is another reader, so it gets a cache of its own.
    FastaReference copy(*reader_);
    CramRef* other = CramRef::instance(&copy);
    EXPECT_NE(other, cache_);
    CramRef::drop(&copy);
    CramRef::drop(&copy);  // nothing left to drop
}

TEST_F(CramRefTest, OverlappingGetsShareOneSegmentUntilBothReleased) {
    // get() takes 1-based inclusive positions, while bases() is 0-based and half-open: 101 to 200
    // is compared with [100, 200). The miss loads 16,384 bases, 101 to 16,484, which covers the
    // second request as well.
    const char* a = cache_->get("c1", 101, 200);
    const char* b = cache_->get("c1", 151, 300);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, a + 50);  // same buffer: the first miss fetched cram_ref_cache_len_min bases
    EXPECT_EQ(std::string(a, 100), bases("c1", 100, 200));
    EXPECT_EQ(std::string(b, 150), bases("c1", 150, 300));
    EXPECT_EQ(cache_->segmentCount(), 1u);
    EXPECT_EQ(cache_->totalLength(), 16384);

    // A miss elsewhere evicts unreferenced segments only: the shared one stays.
    const char* c = cache_->get("c1", 50001, 50100);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cache_->segmentCount(), 2u);
    cache_->release(a);
    cache_->release(c);
    // Before this miss the cache holds the first segment, kept by b, and the one from c, now
    // unreferenced. The miss drops the latter and adds a segment for c2, so the count stays at 2.
    const char* d = cache_->get("c2", 1, 10);  // the second segment still has b outstanding
    EXPECT_EQ(cache_->segmentCount(), 2u);
    cache_->release(b);
    cache_->release(d);
}

TEST_F(CramRefTest, SameRangeTwiceGivesSameAddressAndTwoReleases) {
    const char* a = cache_->get("c1", 1000, 2000);
    const char* b = cache_->get("c1", 1000, 2000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    cache_->release(a);
    cache_->release(b);
    char msg[1024];
    snprintf(msg, sizeof msg, "CramRef: try to release unknown ref ptr %p", static_cast<const void*>(a));
    try {
        // Two gets allow two releases. The segment may still be cached, but an address with no get
        // outstanding counts as unknown.
        cache_->release(a);
        FAIL() << "third release accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), msg);
    }
    cache_->release(nullptr);  // ignored
}

TEST_F(CramRefTest, RequestsAtTheContigEnd) {
    // Starting at 1 and reaching past the end: the whole contig, freed at its last release.
    const char* whole = cache_->get("c2", 1, 6000);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::string(whole, 5000), bases("c2", 0, 5000));
    EXPECT_EQ(cache_->totalLength(), 5000);
    cache_->release(whole);
    EXPECT_EQ(cache_->segmentCount(), 0u);

    // Starting inside: the segment stops at the contig end; the same request again reuses it.
    const char* tail = cache_->get("c1", 99001, 100500);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(std::string(tail, 1000), bases("c1", 99000, 100000));
    // The segment ends at 100,000 and the request at 100,500, so the lookup has to allow for the
    // contig end; without that the repeat would miss and load a second segment. Two gets, so two
    // releases follow.
    EXPECT_EQ(cache_->get("c1", 99001, 100500), tail);
    EXPECT_EQ(cache_->segmentCount(), 1u);
    cache_->release(tail);
    cache_->release(tail);
    EXPECT_EQ(cache_->segmentCount(), 1u);  // not a whole contig: stays until evicted

    // Nothing to read: before the contig, empty, or past its end.
    struct Case {
        int start, end;
    } none[] = {{0, 10}, {-5, 10}, {20, 10}, {100001, 100010}, {INT_MAX, INT_MAX}};
    // A null result holds no reference, so nothing is released. In the last row the start plus the
    // minimum length does not fit in 32 bits, so that case must end without relying on the sum.
    for (const Case& c : none) EXPECT_EQ(cache_->get("c1", c.start, c.end), nullptr) << c.start << "-" << c.end;
}

TEST_F(CramRefTest, DefaultSettingsFreeAllUnreferencedOnMiss) {
    std::vector<const char*> held;
    // The starts lie 20,000 apart and a segment is 16,384 long, so no request falls into an
    // earlier segment and each one is a miss.
    for (int i = 0; i < 4; ++i) held.push_back(cache_->get("c1", 1 + i * 20000, 100 + i * 20000));
    EXPECT_EQ(cache_->segmentCount(), 4u);
    cache_->release(held[0]);
    cache_->release(held[2]);
    EXPECT_EQ(cache_->segmentCount(), 4u);  // release evicts only above cram_ref_cache_size
    // The default total limit is 0, so a miss drops the unreferenced segments although four are
    // far below the count limit of 16. Two go and one is added: 4 - 2 + 1 = 3.
    const char* next = cache_->get("c1", 80001, 80100);
    EXPECT_EQ(cache_->segmentCount(), 3u);  // held[1], held[3] and the new one
    EXPECT_EQ(cache_->totalLength(), 3 * 16384);
    for (const char* p : {held[1], held[3], next}) cache_->release(p);
}

TEST_F(CramRefTest, SizeAndTotalLimitsBoundTheCache) {
    // Count limit, minimum length, total limit. The total is set far out of reach so that only the
    // count matters. The cache was made in SetUp, so it has to follow settings that change later.
    CramRef::settings() = CramRefSettings{2, 1000, 1 << 30};
    for (int i = 0; i < 2; ++i) cache_->release(cache_->get("c1", 1 + i * 5000, 10 + i * 5000));
    const char* p = cache_->get("c1", 10001, 10010);
    EXPECT_EQ(cache_->segmentCount(), 3u);  // a miss evicts only once more than 2 are cached
    EXPECT_EQ(cache_->totalLength(), 3000);
    cache_->release(p);  // 3 > 2 segments: the first unreferenced one goes
    EXPECT_EQ(cache_->segmentCount(), 2u);

    CramRef::settings() = CramRefSettings{16, 1000, 1500};
    // One segment of 1,000 goes, which leaves 1,000, and the new one brings the total back to
    // 2,000. The limit is applied before the load, so the total may stand above it afterwards.
    const char* q = cache_->get("c2", 1, 10);  // 2000 > 1500: evict down to at most 1500, then add
    EXPECT_EQ(cache_->segmentCount(), 2u);
    EXPECT_EQ(cache_->totalLength(), 2000);
    cache_->release(q);
}

TEST_F(CramRefTest, UnknownContigAndMissingCacheThrow) {
    try {
        cache_->get("chrX", 1, 10);
        FAIL() << "unknown contig accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CramRef unknow reference chrX");
    }
    EXPECT_THROW(
        {
            try {
                // The inner handler checks the text and rethrows, so the outer check sees the type
                // as well and fails if nothing was thrown.
                cramRefGet(nullptr, "c1", 1, 10);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "CramRef: missing reference");
                throw;
            }
        },
        std::runtime_error);
    // A missing cache is an error even for a null pointer, while release(nullptr) on an existing
    // cache is ignored.
    EXPECT_THROW(cramRefRelease(nullptr, nullptr), std::runtime_error);
    const char* p = cramRefGet(cache_, "c1", 11, 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 10), bases("c1", 10, 20));
    cramRefRelease(cache_, p);
}

TEST_F(CramRefTest, DropReportsSegmentsStillReferenced) {
    FastaReference copy(*reader_);
    CramRef* other = CramRef::instance(&copy);
    ASSERT_NE(other->get("c2", 101, 200), nullptr);
    // Lies inside the segment of the first get, so both count on one segment and the report has a
    // single line.
    ASSERT_NE(other->get("c2", 101, 150), nullptr);
    ::testing::internal::CaptureStderr();
    CramRef::drop(&copy);
    // The report gives the contig by its 0-based number, so c2 is 1, and a 0-based start: position
    // 101 appears as 100. The end is the contig end, because the minimum length reaches past it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ref 1:100-5000 refcnt 2\n");
}

TEST_F(CramRefTest, ConcurrentGetsAndReleasesOfOneCache) {
    // Small limits with a total of 0 keep eviction going while other threads hold segments, which
    // is when a wrongly freed buffer would show.
    CramRef::settings() = CramRefSettings{4, 2000, 0};
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 400; ++i) {
                int start = 1 + rng() % 99000;
                int len = 1 + rng() % 3000;
                const char* p = cache_->get("c1", start, start + len - 1);
                // Only bases up to the contig end can be compared: a start of 99,000 with a length
                // of 3,000 leaves 1,001.
                int have = std::min(len, 100000 - start + 1);
                // The bases are compared before the release, since another thread may evict the
                // segment after it. Each thread writes its own element of bad, which is read only
                // after the join.
                if (!p || std::string(p, have) != bases("c1", start - 1, start - 1 + have)) ++bad[t];
                cache_->release(p);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
    ::testing::internal::CaptureStderr();
    // Dropped here so that the report can be captured; the second drop in TearDown finds nothing.
    CramRef::drop(reader_.get());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing left referenced
}

TEST(CramRefSwitch, ParsesWholeNumbersInRange) {
    struct Case {
        const char* text;
        int32_t minValue;
        bool ok;
        int32_t value;
    } cases[] = {
        {"16", 0, true, 16},        {"0", 0, true, 0},           {"2147483647", 0, true, INT32_MAX},
        {"0", 1, false, 0},         {"-1", 0, false, 0},         {"2147483648", 0, false, 0},
        {"12abc", 0, false, 0},     {"", 0, false, 0},           {"abc", 0, false, 0},
        {"99999999999999999999", 0, false, 0},
    };
    for (const Case& c : cases) {
        // -7 is a mark: on failure the output must stay untouched, so a caller keeps the value it
        // had before.
        int32_t out = -7;
        EXPECT_EQ(parseCramRefSwitch(c.text, c.minValue, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : -7) << c.text;
    }
}

TEST(CramRefSwitch, EnvironmentValuesAreRangeChecked) {
    const char* names[] = {"cram_ref_cache_size", "cram_ref_cache_len_min", "cram_ref_cache_total_len_max"};
    struct Case {
        const char* values[3];  // null: unset
        CramRefSettings want;
        const char* error;
        const char* printed;
    } cases[] = {
        {{nullptr, nullptr, nullptr}, {16, 16384, 0}, "", ""},
        {{"4", "1", "1000000"}, {4, 1, 1000000}, "", ""},
        {{"-1", "0", "x"}, {16, 16384, 0}, "Invalid cram_ref_cache_size",
         "Invalid cram_ref_cache_size -1\nInvalid cram_ref_cache_len_min 0\nInvalid cram_ref_cache_total_len_max x\n"},
        {{"8", "4096k", nullptr}, {8, 16384, 0}, "Invalid cram_ref_cache_len_min", "Invalid cram_ref_cache_len_min 4096k\n"},
    };
    for (const Case& c : cases) {
        // Each name is set or unset for each case, so nothing from the case before, or from the
        // surrounding environment, is left in place.
        for (int i = 0; i < 3; ++i) {
            if (c.values[i])
                setenv(names[i], c.values[i], 1);
            else
                unsetenv(names[i]);
        }
        CramRefSettings got;
        ::testing::internal::CaptureStderr();
        std::string error = readCramRefSwitches(got);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(got.cacheSize, c.want.cacheSize);
        EXPECT_EQ(got.lenMin, c.want.lenMin);
        EXPECT_EQ(got.totalLenMax, c.want.totalLenMax);
    }
    for (const char* n : names) unsetenv(n);
}

}  // namespace

}  // namespace korva
