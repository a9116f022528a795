// Unit tests of intervals: region strings, type detection, BED and Picard loading, padding, merging and header checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "readdata/interval.h"
#include "support/scratch.h"

namespace korva {

namespace {

// Writes a file in a folder of this process's own, made at the first use and removed at its exit: processes of
// this binary running at once, from one checkout or several, never meet each other's files.
std::string writeTmp(const std::string& name, const std::string& text) {
    // The static is built on the first call only, so files written by different tests share one
    // folder, and a name used twice is overwritten.
    static const scratch::ScratchDir folder("interval_test");
    // An empty path is how a folder that could not be made shows itself. Throwing here fails the
    // calling test at once instead of letting it write to a wrong place.
    if (folder.path().empty()) throw std::runtime_error("cannot make a scratch folder under " + scratch::tempRoot());
    std::string p = folder.path(name);
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // path is returned. Binary mode keeps "\r\n" ends and NUL bytes as the test cases spell them.
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

// "contig:start-end" lines of the padded and merged set, 0-based.
std::string dump(const IntervalSet& set) {
    std::string s;
    // Contigs come in slot order and targets in their stored order, with nothing sorted here, so a
    // dump taken before sortAndMerge() shows the load order and one taken after it shows the
    // merged set.
    for (auto& v : set.targets())
        for (auto& t : v)
            s += std::string(t.contig) + ":" + std::to_string(t.start) + "-" + std::to_string(t.end) +
                 (t.name.empty() ? "" : " " + t.name) + "\n";
    return s;
}

// In dump() output this value reads 4294967295, so an open end and an end that saturated look
// alike.
constexpr Locus kOpen = Interval::kOpenEnd;

TEST(IntervalParse, RegionStrings) {
    // Region text is 1-based with the end included, and the result is 0-based with the end
    // excluded: "chr1:100-200" becomes [99, 200). After '+' comes a length, so "100+10" gives [99,
    // 109). An end one below the start is a valid empty interval, "10-9" being [9, 9), but "10-5"
    // is rejected. NO_COOR drops its range, and a name that itself holds colons is refused when a
    // range follows.
    struct Case {
        const char* text;
        bool ok;
        const char* contig;
        Locus start, end;
    } cases[] = {
        {"chr1:100", true, "chr1", 99, 100},
        {"chr1:100-200", true, "chr1", 99, 200},
        {"chr1:100+10", true, "chr1", 99, 109},
        {"chr1:100-", true, "chr1", 99, kOpen},
        {"chr1", true, "chr1", 0, kOpen},
        {"chr1:", true, "chr1", 0, kOpen},
        {"chr1:  ", true, "chr1", 0, kOpen},
        {"chr1:10-9", true, "chr1", 9, 9},
        {"chr1:0-10", false, nullptr, 0, 0},
        {"chr1:10-5", false, nullptr, 0, 0},
        {"chr1:10x5", false, nullptr, 0, 0},
        {"chr1:x", false, nullptr, 0, 0},
        {"chr1:-5", false, nullptr, 0, 0},
        {"chr1:10-20x", false, nullptr, 0, 0},
        {"chr1:4294967296", false, nullptr, 0, 0},
        {"chr1:4294967295+10", true, "chr1", 4294967294u, kOpen},  // the sum saturates
        {"NO_COOR:1-10", true, "NO_COOR", 0, kOpen},
        {"NO_COOR", true, "NO_COOR", 0, kOpen},
        {"N:1-10", true, "N", 0, 10},
        {"HLA-A*01:01:01:01:5-8", false, nullptr, 0, 0},
        {":1-10", true, "", 0, 10},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case parses a writable copy of its own, which stays alive until the last check on
        // iv.
        std::string buf = c.text;
        Interval iv;
        bool ok = Interval::parse(iv, buf.data());
        ASSERT_EQ(ok, c.ok);
        // Rejected rows stop here: their contig is null and their bounds are fillers, so they must
        // not reach the comparisons below.
        if (!ok) continue;
        EXPECT_STREQ(iv.contig, c.contig);
        EXPECT_EQ(iv.start, c.start);
        EXPECT_EQ(iv.end, c.end);
    }
}

TEST(IntervalParse, ToString) {
    // The way back from parse(): only the start is shifted, 99 to 100, because an excluded 0-based
    // end equals the included 1-based one.
    Interval iv;
    iv.contig = "chr1";
    iv.start = 99;
    iv.end = 200;
    EXPECT_EQ(iv.toString(), "chr1:100-200");
}

TEST(IntervalSetLoad, DetectsTypeByContent) {
    // The file names carry no extension, so only the content can decide the type. The same numbers
    // load differently by type: "1 5" is [0, 5) in a Picard list but [1, 5) in a BED file. In the
    // "picard" row chr2 comes first among the targets, yet chr1 is dumped first, because the slots
    // follow the @SQ lines.
    struct Case {
        const char* name;
        std::string text;
        int type;
        std::string targets;
    } cases[] = {
        {"regions", "# comment\nchr1\nchr2:5\n", IntervalSet::kRegions, "chr1:0-4294967295\nchr2:4-5\n"},
        {"bed", "track name=x\nbrowser position chr1\nchr1\t0\t100\tname\t0\t+\n# c\nchr2\t5\t6\n",
         IntervalSet::kBed, "chr1:0-100\nchr2:5-6\n"},
        {"bedheader", "chr3\tstart\tend\nchr1\t10\t20\n", IntervalSet::kBed, "chr1:10-20\n"},
        {"picard",
         "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n@CO\tx\nchr2\t11\t20\t-\tt1\nchr1\t1\t5\t+\tt0\n",
         IntervalSet::kPicard, "chr1:0-5 t0\nchr2:10-20 t1\n"},
        // Picard-shaped file without "@HD": loaded as BED, the header lines skipped
        {"picardnohd", "@SQ\tSN:chr1\tLN:1000\nchr1\t1\t5\t+\tt0\n", IntervalSet::kBed, "chr1:1-5\n"},
        {"picardonlyheader", "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:1000\n", IntervalSet::kPicard, ""},
        {"crlf", "chr1:1-10\r\nchr2:3\r\n", IntervalSet::kRegions, "chr1:0-10\nchr2:2-3\n"},
        // A UTF-8 byte-order mark before the first line is no part of it; elsewhere it stays.
        {"picardmark", "\xEF\xBB\xBF@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:1000\nchr1\t1\t5\t+\tt0\n", IntervalSet::kPicard,
         "chr1:0-5 t0\n"},
        {"bedmark", "\xEF\xBB\xBF" "chr1\t0\t5\n", IntervalSet::kBed, "chr1:0-5\n"},
        {"regionsmark", "\xEF\xBB\xBF" "chr1:1-5\n", IntervalSet::kRegions, "chr1:0-5\n"},
        {"markonly", "\xEF\xBB\xBF", IntervalSet::kRegions, ""},
        {"marklater", "chr1\t0\t5\n\xEF\xBB\xBF" "chr2\t1\t2\n", IntervalSet::kBed,
         "chr1:0-5\n\xEF\xBB\xBF" "chr2:1-2\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        IntervalSet set;
        ASSERT_TRUE(set.load(writeTmp(c.name, c.text).c_str()));
        EXPECT_EQ(set.type(), c.type);
        // The expected text is written for the merged set, so the merge has to come before the
        // dump.
        set.sortAndMerge();
        EXPECT_EQ(dump(set), c.targets);
    }
}

// A pipe (what `<(...)` gives) is read once: the type detection's reads are handed to the load.
TEST(IntervalSetLoad, PipeIsReadOnce) {
    std::string bed = "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:100000000\n";
    std::string want;
    // Targets cover 5 bases and start 10 apart, [0, 5), [10, 15) and so on, so the merge joins
    // none of them and each input line has exactly one line in the expected dump.
    for (int i = 0; i < 10000; ++i) {  // past one 64 KiB read
        bed += "chr1\t" + std::to_string(i * 10 + 1) + "\t" + std::to_string(i * 10 + 5) + "\t+\tt\n";
        want += "chr1:" + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 5) + " t\n";
    }
    // The second round puts a byte-order mark in front and expects the same result, so the mark
    // must be dropped on a source that cannot be rewound too.
    for (const std::string& text : {bed, "\xEF\xBB\xBF" + bed}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The text is larger than a pipe commonly holds, so a write from the loading thread would
        // block with nobody reading. A second thread feeds the pipe while load() drains it.
        std::thread writer([&] {
            size_t at = 0;
            while (at < text.size()) {
                // A write to a pipe may take only part of the data, so the loop goes on from the
                // byte after the last one taken.
                ssize_t n = write(fds[1], text.data() + at, text.size() - at);
                if (n <= 0) break;
                at += size_t(n);
            }
            // The reader sees the end of the data only when the write end is closed; without this
            // load() would wait forever.
            close(fds[1]);
        });
        IntervalSet set;
        const bool loaded = set.load(("/dev/fd/" + std::to_string(fds[0])).c_str());
        // The join comes before the first ASSERT that could return, since destroying a thread that
        // is still joinable ends the process. It also comes before the read end is closed, because
        // writing to a pipe without a reader raises SIGPIPE.
        writer.join();
        close(fds[0]);
        ASSERT_TRUE(loaded) << set.error();
        EXPECT_EQ(set.type(), IntervalSet::kPicard);
        // Header lines count as well: 2 of them and 10000 targets.
        EXPECT_EQ(set.lineCount(), 10002);
        set.sortAndMerge();
        EXPECT_EQ(dump(set), want);
    }
}

// A copy (the same list as targets and baits) owns its names: it outlives the set it was made from.
TEST(IntervalSetLoad, CopyOwnsItsNames) {
    // Held by pointer so that the original can be destroyed while the copy lives on.
    auto set = std::make_unique<IntervalSet>();
    ASSERT_TRUE(set->load(writeTmp("copy", "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n"
                                           "chr2\t11\t20\t-\tt1\nchr1\t1\t5\t+\tt0\n")
                              .c_str()));
    set->sortAndMerge();
    const std::string before = dump(*set);
    IntervalSet copy(*set);
    // From here on, a name in the copy that still pointed into the original would dangle, so the
    // checks below must come after this line.
    set.reset();
    EXPECT_EQ(dump(copy), before);
    EXPECT_EQ(copy.type(), IntervalSet::kPicard);
    ASSERT_EQ(copy.headerContigs().size(), 2u);
    EXPECT_STREQ(copy.headerContigs()[1].name, "chr2");
    // This compares pointers, not text: the header entry, the contig name list and, in the next
    // check, the targets have to share one string inside the copy. A copy that duplicated each
    // name separately would pass the text check above and fail here.
    EXPECT_EQ(copy.headerContigs()[1].name, copy.contigNames()[size_t(copy.contigMap().at("chr2"))]);
    EXPECT_EQ(copy.targets()[size_t(copy.contigMap().at("chr2"))][0].contig, copy.headerContigs()[1].name);
}

TEST(IntervalSetLoad, BedContigOrderAndCount) {
    IntervalSet set;
    // Without a header, contigs take their slots in order of first appearance, so chrB stays ahead
    // of chrA. The line with "x" and "y" for numbers is passed over without failing the load,
    // which leaves 3 intervals from 4 lines.
    ASSERT_TRUE(set.load(writeTmp("order", "chrB\t1\t2\nchrA\tx\ty\nchrA\t3\t4\nchrB\t5\t6\n").c_str()));
    ASSERT_EQ(set.contigNames().size(), 2u);
    EXPECT_STREQ(set.contigNames()[0], "chrB");
    EXPECT_STREQ(set.contigNames()[1], "chrA");
    EXPECT_EQ(set.totalCount(), 3);
}

TEST(IntervalSetLoad, LinesPastTheBoundKeepTheirHead) {
    // A target whose name runs past 1 MiB: the line is read up to the bound, its rest skipped, and said once.
    const std::string path = writeTmp("picardlong", "@HD\tVN:1\n@SQ\tSN:chr1\tLN:100\nchr1\t1\t5\t+\t" +
                                                        std::string(1 << 20, 'n') + "\nchr1\t20\t30\t+\tb\n");
    IntervalSet set;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(set.load(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: interval file " + path + ": 1 line longer than 1048576 bytes, read up to that length (the first "
              "at line 3)\n");
    // The target after the long line is loaded too, so the rest of that line was neither taken for
    // a new line nor allowed to end the load.
    ASSERT_EQ(set.totalCount(), 2);
    const TargetInterval& first = set.getTargets()[0][0];
    EXPECT_EQ(first.start, 0u);
    EXPECT_EQ(first.end, 5u);
    // The bound covers the whole line, and "chr1", "1", "5" and "+" with their tabs take 11 bytes
    // of it, so 1048576 - 11 = 1048565 letters of the name remain.
    EXPECT_EQ(first.name, std::string((1 << 20) - 11, 'n'));
    EXPECT_EQ(set.getTargets()[0][1].name, "b");
}

TEST(IntervalSetLoad, Failures) {
    struct Case {
        const char* name;
        std::string text;
        std::string err;  // FILE stands for the file path
    } cases[] = {
        {"badregion", "chr1:1-10\nchr1:0-5\n", "Failed to parse string chr1:0-5 at line 2\n"
                                               "Failed to load intervals from file FILE\n"},
        {"picard4", "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:100\nchr1\t1\t5\t+\n",
         "5 tab separated columns expected, got 4 at line 3\nFailed to load Picard style interval list FILE\n"},
        {"picardcontig", "@HD\n@HD\tVN:1\n@SQ\tSN:chr1\tLN:100\nchr9\t1\t5\t+\tx\n",
         "Cannot find contig chr9 at line 4\nFailed to load Picard style interval list FILE\n"},
        {"picardstrand", "@HD\tVN:1\n@SQ\tSN:chr1\tLN:100\nchr1\t1\t5\t.\tx\n",
         "Invalid strand flag . at line 3\nFailed to load Picard style interval list FILE\n"},
        {"picardsq", "@HD\tVN:1\n@SQ\tLN:5\n@SQ\tSN:c\n@SQ\tSN:d\tLN:5\n@SQ\tSN:d\tLN:5\n",
         "Missing SN in @SQ line at line 2\nMissing LN in @SQ line at line 3\n"
         "Duplicated SN in @SQ line at line 5\nFailed to load Picard style interval list FILE\n"},
        {"picardstart0", "@HD\tVN:1\n@SQ\tSN:chr1\tLN:100\nchr1\t0\t5\t+\tx\n",
         "Invalid start or end at line 3\nFailed to load Picard style interval list FILE\n"},
        {"bedhuge", "chr1\t1\t99999999999\n", "Invalid start or end at line 1\nFailed to load BED file FILE\n"},
        // an end before the start is damage, named with its line, not an interval the merge drops
        {"bedinverted", "chr1\t10\t20\nchr1\t500\t400\n",
         "End 400 is before start 500 at line 2\nFailed to load BED file FILE\n"},
        {"picardinverted", "@HD\tVN:1\n@SQ\tSN:chr1\tLN:100\nchr1\t10\t9\t+\tempty\nchr1\t50\t40\t+\tx\n",
         "End 40 is before start 50 at line 4\nFailed to load Picard style interval list FILE\n"},
        // Text only: a NUL byte ends the load with the line alone.
        {"bednul", std::string("chr1\t1\t5\nchr1\t7\0\t9\n", 19), "File FILE is not a text file: line 2 holds a NUL byte\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = writeTmp(c.name, c.text);
        IntervalSet set;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(set.load(path.c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        std::string want = c.err;
        // Each row has to contain FILE: with no match, find() returns npos and replace() throws.
        want.replace(want.find("FILE"), 4, path);
        EXPECT_EQ(err, want);
        EXPECT_EQ(set.error() + "\n", want.substr(0, want.find('\n') + 1));  // the first line, kept
    }
    // A file that cannot be opened gives one line with the system's reason, without the "Failed to
    // load" line that follows a parsing error.
    IntervalSet set;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(set.load("/nonexistent/intervals.bed"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open file /nonexistent/intervals.bed: No such file or directory\n");
}

TEST(IntervalSetLoad, PicardOutOfBoundWarnsAndClipsTarget) {
    IntervalSet set;
    testing::internal::CaptureStderr();
    // With a contig length of 100, 90-120 is cut to [89, 100). For 150-160 both bounds come down
    // to 100, which leaves [100, 100). The third target lies inside and is untouched.
    const std::string path = writeTmp("oob", "@HD\tVN:1\n@SQ\tSN:chr1\tLN:100\nchr1\t90\t120\t+\tx\n"
                                             "chr1\t150\t160\t+\tbeyond\nchr1\t1\t10\t+\tin\n");
    ASSERT_TRUE(set.load(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: target out of bound at line 3\nWarning: target out of bound at line 4\n"
              "Warning: 2 targets of interval list " + path + " end past the contig length: clipped to it\n");
    EXPECT_EQ(set.clippedTargets(), 2);
    // No base past the contig's end stays: the second target is left empty and merged away.
    EXPECT_EQ(dump(set), "chr1:89-100 x\nchr1:100-100 beyond\nchr1:0-10 in\n");
    set.sortAndMerge();
    EXPECT_EQ(dump(set), "chr1:0-10 in\nchr1:89-100 x\n");
    // After sorting, "x" is the second target of the slot. Its '+' strand is stored as 0; a '-' is
    // stored as 1.
    EXPECT_EQ(set.getTargets()[0][1].strand, 0);
}

TEST(IntervalSetLoad, LongLinesAreReadWholeAndCrLfEndsDropped) {
    // A line past the 1 KiB the reader once held keeps its whole name, and "\r\n" ends are line ends.
    const std::string name(5000, 'n');
    IntervalSet set;
    ASSERT_TRUE(set.load(writeTmp("longname", "@HD\tVN:1\r\n@SQ\tSN:chr1\tLN:100\r\nchr1\t1\t5\t+\t" + name + "\r\n")
                             .c_str()));
    // A '\r' left at the line end would show up as the last character of the name, since the name
    // is the last column.
    EXPECT_EQ(dump(set), "chr1:0-5 " + name + "\n");
    // Each "\r\n" counts as one line end: two header lines and one target.
    EXPECT_EQ(set.lineCount(), 3);
}

TEST(IntervalSetLoad, BedLinesThatAreNoIntervalAreCounted) {
    IntervalSet set;
    // Of the eight lines, the sixth has spaces where tabs are needed and the seventh has "ten" for
    // a start. These two are the counted ones, and the first of them is quoted with its line
    // number.
    ASSERT_TRUE(set.load(writeTmp("skips", "track name=x\nbrowser position chr1\n@SQ\tSN:chr1\nchr1\t1\t5\n\n"
                                           "chr1 10 20\nchr2\tten\t20\nchr1\t5\t5\n").c_str()));
    EXPECT_EQ(set.skippedLines(), 2);  // track, browser, '@' and empty lines are not counted
    EXPECT_EQ(set.firstSkipped(), "line 6: chr1 10 20");
    EXPECT_EQ(set.totalCount(), 2);    // the point chr1:5-5 is an interval, empty
    IntervalSet clean;
    ASSERT_TRUE(clean.load(writeTmp("clean", "# c\nchr1\t1\t5\n").c_str()));
    EXPECT_EQ(clean.skippedLines(), 0);
    EXPECT_EQ(clean.firstSkipped(), "");
}

TEST(IntervalSetRegions, ParseRegionsAndErrors) {
    IntervalSet set;
    // Empty items between commas are ignored. The two chr2 regions share the slot that chr2
    // opened, in the order given, so chr2:1-3 is dumped ahead of chr1 although it was listed after
    // it.
    ASSERT_TRUE(set.parseRegions("chr2:5-10,,chr1,chr2:1-3"));
    EXPECT_EQ(dump(set), "chr2:4-10\nchr2:0-3\nchr1:0-4294967295\n");
    // getTargets() refuses this set, which is unsorted and not merged, while targets(), used by
    // dump() just above, hands it out as it stands.
    EXPECT_THROW(set.getTargets(), std::runtime_error);
    testing::internal::CaptureStderr();
    // One bad item fails the whole list even after a good one, and the message quotes that item
    // alone.
    EXPECT_FALSE(set.parseRegions("chr1,chr1:10x5"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr1:10x5\n");
}

TEST(IntervalSetPad, PadMergeAndSaturate) {
    // Padding moves both bounds outward, or inward when negative: "c:6-10" is [5, 10), so 10 gives
    // [0, 20) with the start held at 0, and -2 gives [7, 8). For touching ends, 1-10 and 21-30
    // padded by 5 become [0, 15) and [15, 35), which join to [0, 35). With 25-30 the second starts
    // at 19, so a gap remains.
    struct Case {
        const char* regions;
        int pad;
        std::string want;
    } cases[] = {
        {"c:6-10", 10, "c:0-20\n"},
        {"c:6-10", -3, ""},  // [8, 7) is dropped by the merge
        {"c:6-10", -2, "c:7-8\n"},
        {"c:6-10", 0, "c:5-10\n"},
        {"c", 100, "c:0-4294967295\n"},                  // an open end stays open
        {"c:101", -200, ""},
        {"c:4294967290-4294967294", 100, "c:4294967189-4294967295\n"},  // saturates
        {"c:1-10,c:11-20,c:30-40,c:35-36", 0, "c:0-20\nc:29-40\n"},     // touching and nested
        {"c:1-10,c:25-30", 5, "c:0-15\nc:19-35\n"},
        {"c:1-10,c:27-30", 5, "c:0-15\nc:21-35\n"},
        {"c:1-10,c:21-30", 5, "c:0-35\n"},  // padded ends touch
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.regions) + " pad " + std::to_string(c.pad));
        IntervalSet set;
        ASSERT_TRUE(set.parseRegions(c.regions));
        // The padding has to come before the merge: intervals that only meet once padded would
        // otherwise stay separate.
        set.pad(c.pad);
        set.sortAndMerge();
        EXPECT_EQ(dump(set), c.want);
    }
}

TEST(IntervalSetPad, MergeJoinsNamesAndKeepsFirstStrand) {
    // The file lists "b" at [10, 20) before "a" at [0, 10). Sorting turns them round, so "first"
    // means first by position: the joined name is "a|b" and the strand is the 1 of "a".
    std::string path = writeTmp("names", "@HD\tVN:1\n@SQ\tSN:c\tLN:100\n@SQ\tSN:d\tLN:100\n"
                                         "c\t11\t20\t+\tb\nc\t1\t10\t-\ta\n");
    IntervalSet set;
    ASSERT_TRUE(set.load(path.c_str()));
    set.sortAndMerge();
    auto& t = set.getTargets();
    ASSERT_EQ(t.size(), 2u);  // the contig without targets keeps its slot
    ASSERT_EQ(t[0].size(), 1u);
    EXPECT_EQ(t[0][0].start, 0u);
    EXPECT_EQ(t[0][0].end, 20u);
    EXPECT_EQ(t[0][0].name, "a|b");
    EXPECT_EQ(t[0][0].strand, 1);
    EXPECT_TRUE(t[1].empty());

    TargetInterval x, unnamed;
    // The separator appears only between two names: merging an empty name changes nothing, and
    // merging into an empty one takes the other name without a leading '|'.
    x.mergeName(unnamed);
    EXPECT_EQ(x.name, "");
    unnamed.name = "u";
    x.mergeName(unnamed);
    EXPECT_EQ(x.name, "u");

    IntervalMap map;
    set.toIntervalMap(map);
    // The contig without targets has a slot in the set but gets no entry in the map.
    ASSERT_EQ(map.size(), 1u);
    // A pointer comparison: the interval's contig must be the map key's own text, so it stays
    // valid as long as the map entry does.
    EXPECT_EQ(map["c"][0].contig, map.find("c")->first.c_str());
}

TEST(IntervalSetHeader, CheckAgainstReferenceAndInputs) {
    std::string path = writeTmp("hdr", "@HD\tVN:1\n@SQ\tSN:c1\tLN:100\n@SQ\tSN:c2\tLN:50\n@SQ\tSN:c3\tLN:10\n");
    IntervalSet set;
    ASSERT_TRUE(set.load(path.c_str()));
    // The names are string literals, so the pointers stored in the contigs outlive the vectors
    // built here.
    auto mk = [](std::vector<std::pair<const char*, uint32_t>> v) {
        std::vector<Contig> out;
        for (auto& [n, l] : v) {
            Contig c;
            c.name = n;
            c.length = l;
            out.push_back(c);
        }
        return out;
    };
    struct Case {
        std::vector<Contig> contigs;
        // With 0 the two lists must match in number, names and lengths, in the same order. With 1
        // the given contigs may be a subset of the header, but each must be present, of equal
        // length and in header order: c1, c3 passes, while c3, c1 fails at c1.
        int against;
        std::string err;
    } cases[] = {
        {mk({{"c1", 100}, {"c2", 50}, {"c3", 10}}), 0, ""},
        {mk({{"c1", 100}, {"c2", 50}}), 0,
         "interval list header and ref contigs have different number of contigs, 3 vs 2\n"},
        {mk({{"c1", 100}, {"cX", 50}, {"c3", 10}}), 0,
         "interval list header and ref contigs have different contig name for contig 1, c2 vs cX\n"},
        {mk({{"c1", 100}, {"c2", 51}, {"c3", 10}}), 0,
         "interval list header and ref contigs have different length for contig c2, 50 vs 51\n"},
        {mk({{"c1", 100}, {"c3", 10}}), 1, ""},
        {mk({{"c1", 100}, {"c9", 10}}), 1, "Contig c9 in bam files is not in interval list file header\n"},
        {mk({{"c3", 10}, {"c1", 100}}), 1,
         "Contig c1 in bam files is out of order compared to interval list file header\n"},
        {mk({{"c2", 49}}), 1, "Contig c2 in bam file has different size then in the interval list file header\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.err);
        testing::internal::CaptureStderr();
        bool ok = set.checkHeader(c.contigs, c.against);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // A message and a failed check go together: success prints nothing.
        EXPECT_EQ(ok, c.err.empty());
    }
    IntervalSet regions;
    ASSERT_TRUE(regions.parseRegions("zz"));
    EXPECT_TRUE(regions.checkHeader(mk({{"c1", 1}}), 0));  // no header: nothing to check
}

TEST(IntervalShard, RegionListMerge) {
    IntervalMap map;
    // Both lists go into one map. On chr1, [0, 100) and [49, 200) overlap and become [0, 200); the
    // two chr3 regions stay apart. With NO_COOR that makes the 4 intervals returned by the merge.
    std::string a = "chr1:1-100", b = "chr1:50-200,chr2:5-4,NO_COOR:3-4,chr3:1-10,chr3:20-30";
    ASSERT_TRUE(parseRegionList(a.data(), map));
    ASSERT_TRUE(parseRegionList(b.data(), map));
    EXPECT_EQ(mergeIntervalMap(map), 4);
    // Asked with count() before any operator[], which would insert a missing key and so hide the
    // removal.
    ASSERT_EQ(map.count("chr2"), 0u);  // only an empty interval: removed
    ASSERT_EQ(map["chr1"].size(), 1u);
    EXPECT_EQ(map["chr1"][0].start, 0u);
    EXPECT_EQ(map["chr1"][0].end, 200u);
    EXPECT_EQ(map["chr1"][0].contig, map.find("chr1")->first.c_str());
    // The range 3-4 given for NO_COOR is ignored, as it is in Interval::parse().
    EXPECT_EQ(map["NO_COOR"][0].end, kOpen);
    EXPECT_EQ(map["chr3"].size(), 2u);

    std::string bad = "chr1:1-2,chr1:0";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseRegionList(bad.data(), map));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr1:0\n");
}

TEST(IntervalShard, NumberLikeItems) {
    using Items = std::vector<std::string>;
    // The text is split at commas first, so a range with thousands separators falls apart:
    // "chr1:1,500" becomes "chr1:1" and the stray "500". In an item with a colon the part before
    // it is what counts, so "1:100-200" yields "1". Results keep their order and repeats, and a
    // lone "-" is not number-like.
    const std::vector<std::pair<const char*, Items>> cases = {
        {"chr22:1,000,000-1,100,000", {"000", "000-1", "100", "000"}},
        {"chr1:1000000-1100000", {}},
        {"chr1:1,500", {"500"}},
        {"1:100-200,2,X", {"1", "2"}},
        {"1,000:5", {"1", "000"}},
        {"chr1,,chr2,-", {}},
        {"NO_COOR,chr1:5-", {}},
        {"", {}},
    };
    for (const auto& [text, items] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(numberLikeItems(text), items);
    }
}

TEST(IntervalSplit, SplitFields) {
    std::vector<char*> f;
    // Blanks and the line end are trimmed at the outer edges only, while two tabs in a row still
    // enclose an empty field: the result is "a", "b", "" and "c".
    std::string line = "  a\tb\t\tc  \r\n";
    ASSERT_EQ(splitFields(line.data(), f), 4);
    EXPECT_STREQ(f[0], "a");
    EXPECT_STREQ(f[2], "");
    EXPECT_STREQ(f[3], "c");
    // A line of nothing but blanks has no fields at all, even though it holds a tab.
    std::string blank = " \t ";
    EXPECT_EQ(splitFields(blank.data(), f), 0);
}

}  // namespace

}  // namespace korva
