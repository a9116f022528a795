// Unit tests of the variant file indexes: genome index rules, tabix (.tbi) and linear (.idx) indexes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "readdata/bgzfhandle.h"
#include "readdata/genomeindex.h"
#include "readdata/linearindex.h"
#include "readdata/tabix.h"
#include "vcftest_util.h"

namespace korva {

namespace {

using Chunk = GenomeIndex::Chunk;
using ChunkList = GenomeIndex::ChunkList;

// Makes a scratch file of size filler bytes and returns its path. The tests need the file to
// exist, and linear indexes also record its size, so tests of those pass a size of their own.
std::string touch(const std::string& name, size_t size = 10) {
    std::string p = vcftest::scratchPath(name);
    vcftest::spill(p, std::string(size, 'x'));
    return p;
}

// Writes raw bytes as a BGZF file (how .tbi files are stored).
void writeBgzf(const std::string& path, const std::string& bytes) {
    // The function returns void because gtest's ASSERT macros need that. A failure ends only this
    // helper and marks the test as failed; the caller still goes on.
    BGZFHandle h;
    ASSERT_EQ(h.openFile(path.c_str(), "w"), 0);
    ASSERT_EQ(h.write(bytes.data(), bytes.size()), (ssize_t)bytes.size());
    // close is checked as well, so an error that shows up only while the file is being finished
    // does not pass unseen.
    ASSERT_EQ(h.close(), 0);
}

// Returns the whole decompressed content. It has a return value, so it can use EXPECT but not
// ASSERT, and a read error ends the loop just as the end of the file does.
std::string readBgzf(const std::string& path) {
    BGZFHandle h;
    EXPECT_EQ(h.openFile(path.c_str(), "r"), 0);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = h.read(buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
}

// Adds the raw bytes of v in the machine's own byte order. The argument's type sets the field
// width, which is why callers spell out int32_t or int64_t even for small constants.
template <typename T>
void append(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// ---- genome index ----

TEST(VcfIndexGenome, OpenVariantIndexChoice) {
    // Tells the chosen index type by dynamic_cast. The data files a.vcf and a.vcf.gz do not exist,
    // so the choice rests on the path and on index files lying beside it.
    auto kind = [](const std::string& path) {
        std::unique_ptr<GenomeIndex> g(openVariantIndex(path.c_str(), GenomeIndex::Param()));
        return dynamic_cast<Tabix*>(g.get()) ? "tbi" : dynamic_cast<LinearIndex*>(g.get()) ? "idx" : "?";
    };
    std::string d = vcftest::scratchDir();
    // A directory whose name ends in .gz: only the file's own name may decide, so dir.gz/noext
    // must give a linear index.
    mkdir((d + "/dir.gz").c_str(), 0755);
    EXPECT_STREQ(kind(d + "/a.vcf.gz"), "tbi");
    EXPECT_STREQ(kind(d + "/a.vcf"), "idx");
    EXPECT_STREQ(kind(d + "/dir.gz/noext"), "idx");
    EXPECT_STREQ(kind(d + "/a.gzip"), "idx");
    // An index file that already exists overrides the rule by name, so a plain .vcf gets a tabix
    // index here. Further down, an .idx does the same for a .vcf.gz.
    touch("b.vcf.tbi");
    EXPECT_STREQ(kind(d + "/b.vcf"), "tbi");
    touch("b.vcf.idx");
    EXPECT_STREQ(kind(d + "/b.vcf"), "idx");  // both exist: the linear index wins
    touch("c.vcf.gz.idx");
    EXPECT_STREQ(kind(d + "/c.vcf.gz"), "idx");
}

TEST(VcfIndexGenome, OutputIndexByNameRemovesStaleIndexes) {
    std::string d = vcftest::scratchDir();
    // For output the name alone decides. Both names have an .idx and a .tbi lying around, yet
    // out.vcf.gz gives tabix, where opening for reading would prefer the .idx.
    for (const char* name : {"out.vcf.gz", "out.vcf"}) {
        std::string p = d + "/" + name;
        touch(std::string(name) + ".idx");
        touch(std::string(name) + ".tbi");
        std::unique_ptr<GenomeIndex> g(openVariantIndexForOutput(p.c_str(), GenomeIndex::Param()));
        EXPECT_EQ(dynamic_cast<Tabix*>(g.get()) != nullptr, strstr(name, ".gz") != nullptr) << name;
        // Both old indexes must be gone at once, including the one of the kind now chosen.
        // Otherwise a run that stops before saving would leave an index that does not fit the new
        // data.
        EXPECT_NE(access((p + ".idx").c_str(), F_OK), 0);
        EXPECT_NE(access((p + ".tbi").c_str(), F_OK), 0);
    }
}

TEST(VcfIndexGenome, ContigListAndHandover) {
    Tabix t{GenomeIndex::Param()};
    Contig c1{"chr1", 0, 100}, c2{"chr2", 0, 200};
    t.setContigs({c1, c2});
    // addContigIndex takes over the unique_ptr, so a raw pointer is kept beforehand to set the
    // count and to compare with what find returns later.
    std::unique_ptr<GenomeIndex::ContigIndex> aOwned = t.newContigIndex("chr3");
    auto* a = aOwned.get();
    a->count = 4;
    // chr3 is not in the contig list, so handing over its index appends it with length 0. chr1 is
    // listed already and adds no entry, which makes three contigs in all.
    EXPECT_TRUE(t.addContigIndex(std::move(aOwned)));
    std::unique_ptr<GenomeIndex::ContigIndex> bOwned = t.newContigIndex("chr1");
    auto* b = bOwned.get();
    b->count = 2;
    EXPECT_TRUE(t.addContigIndex(std::move(bOwned)));
    ASSERT_EQ(t.contigs().size(), 3u);
    EXPECT_STREQ(t.contigs()[2].name, "chr3");
    EXPECT_EQ(t.contigs()[2].length, 0u);
    EXPECT_EQ(t.total(), 6u);
    EXPECT_EQ(t.find("chr1"), b);
    // chr2 is in the list but no index was handed over for it, so find gives null.
    EXPECT_EQ(t.find("chr2"), nullptr);

    // Handing a contig over twice is refused.
    testing::internal::CaptureStderr();
    // The return value is false and the message on stderr must name the contig. The first chr1
    // index stays in place.
    EXPECT_FALSE(t.addContigIndex(t.newContigIndex("chr1")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("chr1"), std::string::npos);

    // A new list keeps the contig indexes already handed over.
    Contig c3{"chr3", 0, 300};
    // The new list replaces the old one: chr2 disappears, the order is now chr3, chr1, and the
    // length 0 that chr3 had is replaced by 300.
    t.setContigs({c3, c1});
    EXPECT_EQ(t.contigs().size(), 2u);
    EXPECT_EQ(t.find("chr3"), a);
    EXPECT_EQ(t.contigs()[0].length, 300u);
}

TEST(VcfIndexGenome, OffsetTranslation) {
    BlockMap empty;
    // With an empty map the translator adds its second argument: 5 + 100 = 105.
    EXPECT_EQ(OffsetTranslator(empty, 100)(5), 105);
    // Offsets here are BGZF virtual offsets: the block's file position shifted left by 16, plus
    // the position inside the block. Each map entry pairs an old offset with its new one.
    BlockMap m{{(10 << 16) | 200, (50 << 16) | 7}, {11 << 16, 51 << 16}};
    OffsetTranslator tr(m, 0);
    // Inside the block of an entry, the position moves with it: 300 - 200 + 7 = 107 in block 50.
    EXPECT_EQ(tr((10 << 16) | 300), (50 << 16) | 107);
    EXPECT_EQ(tr((11 << 16) | 5), (51 << 16) | 5);
    // Past the last entry only the block position moves: 30 - 11 + 51 = 70, and the 9 inside the
    // block is kept.
    EXPECT_EQ(tr((30 << 16) | 9), (70 << 16) | 9);
}

// ---- tabix ----

TEST(VcfIndexTabix, Reg2bin) {
    // Regions are half-open and go to the smallest bin that holds them whole. The finest bins are
    // 16,384 bases wide and start at number 4681.
    EXPECT_EQ(tabixReg2bin(0, 1), 4681u);
    // Two bases on either side of the border at 16384 fit in no finest bin, so the region moves up
    // to the next level, which starts at 585.
    EXPECT_EQ(tabixReg2bin(16383, 16385), 585u);
    // 100000 >> 14 is 6, so this is bin 4687.
    EXPECT_EQ(tabixReg2bin(100000, 100001), 4681u + (100000 >> 14));
    // Exactly 1 MiB still fits bin 73. One base more needs the next wider level, bin 9, and the
    // full range of 2^29 only fits the root, bin 0.
    EXPECT_EQ(tabixReg2bin(0, 1 << 20), 73u);
    EXPECT_EQ(tabixReg2bin(0, (1 << 20) + 1), 9u);
    EXPECT_EQ(tabixReg2bin(0, 1 << 29), 0u);
}

TEST(VcfIndexTabix, PresetsAndTypeWord) {
    // A type given in param beats the file name. Otherwise the extension before .gz is used, with
    // vcf as the fallback. compressed depends only on the file's own name ending in .gz, so
    // /d.gz/x counts as uncompressed.
    struct Case {
        const char* param;
        const char* path;
        const char* type;
        bool compressed;
    };
    Case cases[] = {
        {"", "/d/x.bed.gz", "bed", true}, {"", "/d/x.gz", "vcf", true},   {"", "/d/x.vcf", "vcf", false},
        {"", "/d.gz/x", "vcf", false},    {"sam", "/d/x.bed.gz", "sam", true}, {"", "/d/x.gff.gz", "gff", true},
    };
    for (auto& c : cases) {
        bool compressed;
        EXPECT_EQ(tabixTypeWord(c.param, c.path, &compressed), c.type) << c.path;
        EXPECT_EQ(compressed, c.compressed) << c.path;
    }
    // The type word is matched without regard to case.
    auto bed = tabixPreset("BED");
    EXPECT_EQ(bed.format, 0x10000);
    EXPECT_EQ(bed.col_seq, 1);
    EXPECT_EQ(bed.col_beg, 2);
    EXPECT_EQ(bed.col_end, 3);
    EXPECT_EQ(bed.meta, '#');
    auto vcf = tabixPreset("vcf");
    EXPECT_EQ(vcf.format, 2);
    EXPECT_EQ(vcf.col_end, 2);
    auto sam = tabixPreset("sam");
    EXPECT_EQ(sam.meta, '@');
    EXPECT_EQ(sam.col_seq, 3);
    auto gff = tabixPreset("gff");
    EXPECT_EQ(gff.col_end, 5);
    // An unknown type gives a preset with meta 0 rather than an error.
    EXPECT_EQ(tabixPreset("txt").meta, 0);

    // The preset reaches the file.
    std::string data = touch("p.bed.gz");
    Tabix t{GenomeIndex::Param()};
    ASSERT_TRUE(t.save(data.c_str(), data.c_str()));
    std::string raw = readBgzf(data + ".tbi");
    // The first nine 32-bit words of the file: magic, number of contigs, format, the sequence,
    // begin and end columns, meta character, lines to skip and the length of the names. So
    // words[2] is the format and words[5] the end column.
    int32_t words[9];
    ASSERT_GE(raw.size(), sizeof words);
    memcpy(words, raw.data(), sizeof words);
    EXPECT_EQ(memcmp(raw.data(), "TBI\1", 4), 0);
    EXPECT_EQ(words[2], 0x10000);
    EXPECT_EQ(words[5], 3);
}

TEST(VcfIndexTabix, FirstWindowAndLinearOffsets) {
    std::string data = touch("w.vcf.gz");
    Tabix t{GenomeIndex::Param()};
    std::unique_ptr<GenomeIndex::ContigIndex> ciOwned = t.newContigIndex("chr1");
    auto* ci = static_cast<Tabix::Index*>(ciOwned.get());
    // Offsets start at 1000. Each add passes the offset where its record ends, and the record
    // begins where the one before it ended: here [1000, 1100) and [1100, 1200).
    ci->init(1000);
    ASSERT_TRUE(ci->add(5 * 16384 + 10, 5 * 16384 + 11, 1100));  // window 5
    ASSERT_TRUE(ci->add(7 * 16384, 7 * 16384 + 1, 1200));        // window 7
    // The list starts at the first window holding a record, not at window 0. Its entries are for
    // windows 5, 6 and 7, and the empty window 6 takes the start of the next record, 1100.
    EXPECT_EQ(ci->firstWindow, 5);
    EXPECT_EQ(ci->linear, (std::vector<int64_t>{1000, 1100, 1100}));
    ci->finish();

    ChunkList out;
    // Before the first covered window the query starts at linear offset 0 of the list.
    ASSERT_TRUE(ci->query(5 * 16384, 5 * 16384 + 20, &out));
    EXPECT_EQ(out, (ChunkList{Chunk{1000, 1100}}));
    out.clear();
    // Both records lie in the queried range and their chunks touch at 1100, so they come back as
    // one.
    ASSERT_TRUE(ci->query(0, 7 * 16384 + 1, &out));
    EXPECT_EQ(out, (ChunkList{Chunk{1000, 1200}}));
    out = {Chunk{1, 2}};
    // Window 100 lies past the last one. The index as built answers false, in contrast to the
    // reloaded one at the end of this test.
    EXPECT_FALSE(ci->query(100 * 16384, 100 * 16384 + 5, &out));
    EXPECT_EQ(out, (ChunkList{Chunk{1, 2}}));  // unchanged when nothing is found

    ASSERT_TRUE(t.addContigIndex(std::move(ciOwned)));
    ASSERT_TRUE(t.save(data.c_str(), data.c_str()));
    Tabix l{GenomeIndex::Param()};
    ASSERT_TRUE(l.load(data.c_str()));
    auto* li = static_cast<Tabix::Index*>(l.find("chr1"));
    ASSERT_NE(li, nullptr);
    // The file's list has no first window, so saving fills windows 0 to 4 with the first offset.
    // Loaded back there are eight entries: six of 1000 and two of 1100.
    EXPECT_EQ(li->firstWindow, 0);
    EXPECT_EQ(li->linear, (std::vector<int64_t>{1000, 1000, 1000, 1000, 1000, 1000, 1100, 1100}));
    // The loading index was created with an empty type, so this value comes from the file.
    EXPECT_EQ(l.param.type, "vcf");
    // The two small bins were folded up to the root on saving; a query past the last
    // window starts at the last linear offset.
    out.clear();
    ASSERT_TRUE(li->query(100 * 16384, 100 * 16384 + 5, &out));
    EXPECT_EQ(out, (ChunkList{Chunk{1000, 1200}}));
}

TEST(VcfIndexTabix, ChunksOfConsecutiveRecords) {
    Tabix::Index ci("chr1");
    ci.init(0);
    // Each record runs from the previous offset to its own: [0, 10), [10, 20), [20, 30) and [30,
    // 40).
    ci.add(10, 11, 10);
    ci.add(20, 21, 20);
    ci.add(30, 40000, 30);  // another bin
    ci.add(50, 51, 40);
    ASSERT_EQ(ci.bins.size(), 2u);
    // The first two records follow each other in the file and in one bin, so they share the chunk
    // 0 to 20. The third went to another bin, so the fourth must open a new chunk at 30 instead of
    // stretching the first over it.
    EXPECT_EQ(ci.bins[4681], (ChunkList{Chunk{0, 20}, Chunk{30, 40}}));
    EXPECT_EQ(ci.bins[tabixReg2bin(30, 40000)], (ChunkList{Chunk{20, 30}}));
    EXPECT_EQ(ci.count, 4);

    ChunkList out;
    ASSERT_TRUE(ci.query(0, 100, &out));
    EXPECT_EQ(out, (ChunkList{Chunk{0, 40}}));  // sorted and merged
}

TEST(VcfIndexTabix, RecordErrors) {
    Tabix::Index ci("chrBig");
    ci.init(0);
    EXPECT_TRUE(ci.add(100, 101, 10));
    // Starts must not go down within a contig: 50 after 100 is refused, and the reason is left in
    // error.
    EXPECT_FALSE(ci.add(50, 51, 20));
    EXPECT_NE(ci.error.find("not sorted"), std::string::npos);

    Tabix t{GenomeIndex::Param()};
    std::unique_ptr<GenomeIndex::ContigIndex> bigOwned = t.newContigIndex("chrBig");
    auto* big = bigOwned.get();
    big->init(0);
    // The limit is 536870912, or 2^29, the end of the range the root bin covers. A record starting
    // right there is already refused, with contig and limit in the message.
    EXPECT_FALSE(big->add(Tabix::kMaxPosition, Tabix::kMaxPosition + 1, 10));
    EXPECT_NE(big->error.find("chrBig"), std::string::npos);
    EXPECT_NE(big->error.find("536870912"), std::string::npos);
    t.addContigIndex(std::move(bigOwned));
    std::string data = touch("big.vcf.gz");
    testing::internal::CaptureStderr();
    // The failed index was handed over all the same. save must notice its error, report it on
    // stderr and create no .tbi, since an index lacking records would make queries miss them.
    EXPECT_FALSE(t.save(data.c_str(), data.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("chrBig"), std::string::npos) << err;
    EXPECT_NE(access((data + ".tbi").c_str(), F_OK), 0);
}

TEST(VcfIndexTabix, MergeTrimAndPartialSave) {
    // Two steps of one contig, the second copied after the first through a BlockMap.
    Tabix::Index step1("chr1"), step2("chr1");
    step1.init(0);
    step1.add(100, 101, 50);
    step1.add(200, 201, 90);
    step1.finish();
    step2.init(0);
    step2.add(40000, 40001, 30);
    step2.add(40010, 40011, 60);
    step2.finish();

    // The second value of Param turns partial mode on, in which the index is saved with its bins
    // as they are.
    Tabix out{GenomeIndex::Param{"", true, false}};
    std::unique_ptr<GenomeIndex::ContigIndex> ciOwned = out.newContigIndex("chr1");
    auto* ci = static_cast<Tabix::Index*>(ciOwned.get());
    ci->init(0);
    // Copying keeps the step's offsets and leaves currentOffset at its end, 90. The next step has
    // to be mapped to start exactly there.
    ASSERT_TRUE(ci->add(step1, BlockMap()));  // plain copy at offset 0
    EXPECT_EQ(ci->currentOffset, 90);
    // Offset 0 of step 2 now lies at 90, so its end at 60 becomes 150 and its two records become
    // the chunk 90 to 150.
    BlockMap m{{0, 90}};
    ASSERT_TRUE(ci->add(step2, m));
    EXPECT_EQ(ci->count, 4);
    EXPECT_EQ(ci->currentOffset, 150);
    // 40000 lies in window 2, so step 2 fills windows 1 and 2. Window 1 has no record of its own.
    EXPECT_EQ(ci->linear, (std::vector<int64_t>{0, 90, 90}));  // window 1 takes step 2's first offset
    EXPECT_EQ(ci->bins[4681], (ChunkList{Chunk{0, 90}}));
    EXPECT_EQ(ci->bins[4681 + 2], (ChunkList{Chunk{90, 150}}));

    // Trimming the front forgets the first record and may leave a bin without chunks.
    std::unique_ptr<GenomeIndex::ContigIndex> c2Owned = out.newContigIndex("chr2");
    auto* c2 = static_cast<Tabix::Index*>(c2Owned.get());
    c2->init(0);
    c2->add(100, 101, 10);
    c2->add(50000, 50001, 20);
    // Drops one record and everything before offset 10. The chunk 0 to 10 of bin 4681 disappears
    // and window 0 now starts at 10, so no query leads to the trimmed data.
    c2->trimFront(1, 10);
    EXPECT_EQ(c2->count, 1);
    EXPECT_TRUE(c2->bins[4681].empty());
    EXPECT_EQ(c2->linear[0], 10);
    c2->finish();
    out.addContigIndex(std::move(ciOwned));
    out.addContigIndex(std::move(c2Owned));
    std::string data = touch("partial.vcf.gz");
    ASSERT_TRUE(out.save(data.c_str(), data.c_str()));
    Tabix l{GenomeIndex::Param()};
    ASSERT_TRUE(l.load(data.c_str()));
    auto* lc2 = static_cast<Tabix::Index*>(l.find("chr2"));
    ASSERT_NE(lc2, nullptr);
    // Checked before the access below, because bins[4681] could otherwise create the bin it is
    // meant to find.
    ASSERT_EQ(lc2->bins.count(4681), 1u);  // the empty bin is kept in partial mode
    EXPECT_TRUE(lc2->bins[4681].empty());
    // Both small bins of chr1, 4681 and 4683, are still there. A save outside partial mode would
    // have folded them, as in the window test above.
    EXPECT_EQ(static_cast<Tabix::Index*>(l.find("chr1"))->bins.size(), 2u);  // no folding
}

TEST(VcfIndexTabix, SmallBinsFoldIntoParents) {
    Tabix::Index ci("chr1");
    ci.init(0);
    ci.add(100, 101, 100);
    ci.add(20000, 20001, 200);
    ci.add(40000, 40001, 300);
    // The threshold is 0x10000, 65,536 offsets. Each of the three leaves spans only 100, and after
    // folding their touching chunks become the single chunk 0 to 300.
    ci.compressBins(0x10000, false);
    // All three spans are below 64 KiB: the leaves fold up to a common ancestor.
    ASSERT_EQ(ci.bins.size(), 1u);
    EXPECT_EQ(ci.bins.begin()->second, (ChunkList{Chunk{0, 300}}));

    Tabix::Index wide("chr1");
    wide.init(0);
    // The first record alone spans 0x20000, twice the threshold, so its leaf bin must stay where
    // it is. The second record spans only 16, and nothing is claimed about where it ends up.
    wide.add(100, 101, 0x20000);
    wide.add(20000, 20001, 0x20010);
    wide.compressBins(0x10000, false);
    EXPECT_EQ(wide.bins.count(4681), 1u);  // span of 128 KiB stays
}

TEST(VcfIndexTabix, LoadsWithoutTrailerAndRejectsBadFiles) {
    // Builds the fixed part of a .tbi with vcf settings. nRef and lnm are parameters so that the
    // bad cases can claim counts which do not fit the data that follows.
    auto header = [](int32_t nRef, int32_t lnm) {
        std::string s = "TBI\1";
        for (int32_t v : {nRef, 2, 1, 2, 2, int32_t('#'), 0, lnm}) append(s, v);
        return s;
    };
    // The explicit length 10 keeps the NUL after each name. Without it the string would end at the
    // first one.
    std::string good = header(2, 10) + std::string("chr1\0chr2\0", 10);
    // Each contig gets one bin with one chunk, from 0 to 100 + i, and one linear offset. The
    // different ends let the test tell the contigs apart.
    for (int i = 0; i < 2; ++i) {
        append(good, int32_t(1));       // one bin
        append(good, uint32_t(4681));
        append(good, int32_t(1));
        append(good, int64_t(0));
        append(good, int64_t(100 + i));
        append(good, int32_t(1));       // one linear offset
        append(good, int64_t(0));
    }
    std::string data = touch("load.vcf.gz");
    writeBgzf(data + ".tbi", good);  // no trailer
    {
        Tabix t{GenomeIndex::Param()};
        ASSERT_TRUE(t.load(data.c_str()));
        EXPECT_EQ(t.contigs().size(), 2u);
        EXPECT_EQ(t.total(), 2u);
        // currentOffset is restored from the end of the chunk, 101 for the second contig.
        EXPECT_EQ(t.find("chr2")->currentOffset, 101);
    }
    std::string withTrailer = good;
    // The trailer is one optional 64-bit count. Without it the file loads just as well, but the
    // three stray bytes of the partial trailer case are refused.
    append(withTrailer, uint64_t(7));
    writeBgzf(data + ".tbi", withTrailer);
    {
        Tabix t{GenomeIndex::Param()};
        ASSERT_TRUE(t.load(data.c_str()));
        EXPECT_EQ(t.nNoCoor, 7u);
    }

    struct Bad {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // The file claims 2,147,483,647 bins and then ends. The count has to be held against the file
    // size before memory is set aside for it.
    std::string hugeBins = header(1, 5) + std::string("chr1\0", 5);
    append(hugeBins, int32_t(0x7fffffff));
    // A negative count must give the same message, and not turn into a huge unsigned one or be
    // skipped as empty.
    std::string negChunks = header(1, 5) + std::string("chr1\0", 5);
    append(negChunks, int32_t(1));
    append(negChunks, uint32_t(4681));
    append(negChunks, int32_t(-1));
    Bad bad[] = {
        {"magic", std::string("TBX\1") + std::string(32, '\0'), "is not a tabix file"},
        {"short header", "TBI\1", "Failed to load header from tabix file"},
        {"negative n_ref", header(-1, 0), "Failed to load indices from tabix file"},
        {"duplicate names", header(2, 10) + std::string("chr1\0chr1\0", 10), "listed twice"},
        {"names too short", header(2, 20) + std::string("chr1\0chr2\0", 10), "Failed to load indices from tabix"},
        {"names larger than the file", header(1, 0x7fffffff), "larger than the file"},
        {"bin count larger than the file", hugeBins, "larger than the file"},
        {"negative chunk count", negChunks, "larger than the file"},
        {"truncated indices", good.substr(0, good.size() - 4), "Failed to load indices from tabix file"},
        {"partial trailer", good + "abc", "Failed to load trailer from tabix file"},
    };
    // Every case overwrites the same .tbi and uses a new Tabix. Each message must also name the
    // index file, so that a user knows which file to rebuild.
    for (auto& b : bad) {
        writeBgzf(data + ".tbi", b.bytes);
        Tabix t{GenomeIndex::Param()};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(t.load(data.c_str())) << b.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(b.message), std::string::npos) << b.what << ": " << err;
        EXPECT_NE(err.find(data + ".tbi"), std::string::npos) << b.what << ": " << err;
    }
    testing::internal::CaptureStderr();
    Tabix missing{GenomeIndex::Param()};
    EXPECT_FALSE(missing.load(vcftest::scratchPath("none.vcf.gz").c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open tabix file"), std::string::npos);
}

TEST(VcfIndexTabix, HtslibPseudoBinIsNoChunk) {
    // tabix (htslib) adds bin 37450 to each contig: its whole range, then its record counts.
    std::string bytes = "TBI\1";
    for (int32_t v : {1, 2, 1, 2, 2, int32_t('#'), 0, 5}) append(bytes, v);
    bytes += std::string("chr1\0", 5);
    // The file claims two bins, the real one and bin 37450, and the loader must read past the
    // second one correctly to reach the linear offsets.
    append(bytes, int32_t(2));
    append(bytes, uint32_t(4681));
    append(bytes, int32_t(1));
    append(bytes, int64_t(40));
    append(bytes, int64_t(90));
    append(bytes, uint32_t(37450));
    append(bytes, int32_t(2));
    append(bytes, int64_t(40));
    append(bytes, int64_t(90));
    append(bytes, int64_t(3));  // mapped
    append(bytes, int64_t(0));  // unmapped
    append(bytes, int32_t(1));
    append(bytes, int64_t(40));
    std::string data = touch("meta.vcf.gz");
    writeBgzf(data + ".tbi", bytes);
    Tabix t{GenomeIndex::Param()};
    ASSERT_TRUE(t.load(data.c_str()));
    auto* ci = static_cast<Tabix::Index*>(t.find("chr1"));
    ASSERT_NE(ci, nullptr);
    // Taking the second pair of the extra bin, 3 and 0, as file offsets would pull the start down
    // from 40. The count stays 1 and is not taken from the 3 stored there.
    EXPECT_EQ(ci->beginOffset, 40);
    EXPECT_EQ(ci->currentOffset, 90);
    EXPECT_EQ(ci->count, 1);
    EXPECT_EQ(ci->bins.count(37450), 0u);
}

// ---- linear index ----

// One contig with one record at 20,000 (bin width 8,000), saved with the given param.
std::unique_ptr<LinearIndex> reloadSingleRecord(const GenomeIndex::Param& p, const std::string& name) {
    // Builds, saves and reloads an index, so callers see what the file holds and not what was in
    // memory. The reload uses a default Param, so any difference between the results comes from
    // the saved file.
    std::string data = touch(name, 500);
    LinearIndex li(p);
    std::unique_ptr<GenomeIndex::ContigIndex> ciOwned = li.newContigIndex("chr1");
    auto* ci = static_cast<LinearIndex::ChrIndex*>(ciOwned.get());
    ci->init(100);
    ci->add(20000, 20010, 400);
    // 20000 / 8000 is 2. In gvcf mode the bins are 128,000 wide, so the same position falls into
    // bin 0.
    EXPECT_EQ(ci->firstBin, p.gvcf ? 0u : 2u);
    EXPECT_EQ(ci->offsets, (std::vector<int64_t>{100}));
    ci->finish();
    // finish appends the end of the last record, so the list holds one more entry than there are
    // bins. The last bin needs it as its end.
    EXPECT_EQ(ci->offsets, (std::vector<int64_t>{100, 400}));
    li.addContigIndex(std::move(ciOwned));
    EXPECT_TRUE(li.save(data.c_str(), data.c_str()));
    auto l = std::make_unique<LinearIndex>(GenomeIndex::Param());
    EXPECT_TRUE(l->load(data.c_str()));
    return l;
}

TEST(VcfIndexLinear, WorkedSingleRecordPartialAndDense) {
    auto partial = reloadSingleRecord(GenomeIndex::Param{"", true, false}, "one_partial.vcf");
    auto* p = static_cast<LinearIndex::ChrIndex*>(partial->find("chr1"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->binWidth, 8000);
    // Bins 0 and 1 lie before the first record and are filled with its start when saved. Bin 2
    // starts at 100 too, and 400 is the closing end.
    EXPECT_EQ(p->offsets, (std::vector<int64_t>{100, 100, 100, 400}));
    EXPECT_EQ(partial->version, 3u);
    EXPECT_EQ(p->count, 1);
    // The length of the longest record, 20010 - 20000.
    EXPECT_EQ(p->longestFeature, 10);

    auto dense = reloadSingleRecord(GenomeIndex::Param(), "one_dense.vcf");
    auto* d = static_cast<LinearIndex::ChrIndex*>(dense->find("chr1"));
    ASSERT_NE(d, nullptr);
    // Outside partial mode, saving widened the bins a hundredfold from 8,000. The record now lies
    // in bin 0, which leaves one start and one end.
    EXPECT_EQ(d->binWidth, 800000);
    EXPECT_EQ(d->offsets, (std::vector<int64_t>{100, 400}));

    auto gvcf = reloadSingleRecord(GenomeIndex::Param{"", false, true}, "one_gvcf.vcf");
    auto* g = static_cast<LinearIndex::ChrIndex*>(gvcf->find("chr1"));
    EXPECT_EQ(g->binWidth, 128000);
    EXPECT_EQ(g->offsets, (std::vector<int64_t>{100, 400}));  // bin 0 holds 20,000 already
}

TEST(VcfIndexLinear, QueryAndDictionary) {
    std::string data = touch("q.vcf", 1000);
    LinearIndex li{GenomeIndex::Param{"", true, false}};
    Contig c1{"chr1", 0, 2300000}, c2{"chr2", 0, 1200000};
    li.setContigs({c1, c2});
    std::unique_ptr<GenomeIndex::ContigIndex> ciOwned = li.newContigIndex("chr1");
    auto* ci = static_cast<LinearIndex::ChrIndex*>(ciOwned.get());
    ci->init(100);
    ci->add(10000, 10001, 200);
    ci->add(30000, 30002, 300);
    ci->finish();
    // The record at 10000 is in bin 1 and the one at 30000 in bin 3. The list starts at bin 1: 100
    // for bin 1, 200 for the empty bin 2 and for bin 3, then the end at 300.
    EXPECT_EQ(ci->offsets, (std::vector<int64_t>{100, 200, 200, 300}));

    ChunkList out;
    // A position before the first bin starts at the first offset. The chunk runs on to the end of
    // the contig's data, so the reader has to stop by position.
    ASSERT_TRUE(ci->query(0, 10, &out));
    EXPECT_EQ(out, (ChunkList{Chunk{100, 300}}));
    out.clear();
    // 17000 falls into the empty bin 2, whose entry is the start of the next record, so the record
    // at 10000 is not read again.
    ASSERT_TRUE(ci->query(17000, 17010, &out));
    EXPECT_EQ(out, (ChunkList{Chunk{200, 300}}));
    out.clear();
    // 90000 is in bin 11, past the last bin 3, so nothing is found and the list stays empty.
    EXPECT_FALSE(ci->query(90000, 90010, &out));
    EXPECT_TRUE(out.empty());

    li.addContigIndex(std::move(ciOwned));
    // Saving rebuilds the DICT: entries from the contig list, so the old one must go, while other
    // properties are kept and come first. chr2 gets an entry although it has no records.
    li.properties.emplace_back("DICT:old", "5");
    li.properties.emplace_back("user", "kept");
    ASSERT_TRUE(li.save(data.c_str(), data.c_str()));
    EXPECT_EQ(li.properties, (std::vector<std::pair<std::string, std::string>>{
                                 {"user", "kept"}, {"DICT:chr1", "2300000"}, {"DICT:chr2", "1200000"}}));

    LinearIndex l{GenomeIndex::Param()};
    ASSERT_TRUE(l.load(data.c_str()));
    ASSERT_EQ(l.contigs().size(), 2u);
    EXPECT_EQ(l.contigs()[1].length, 1200000u);
    EXPECT_EQ(l.find("chr2"), nullptr);  // listed, never written
    EXPECT_NE(l.find("chr1"), nullptr);
    EXPECT_EQ(l.total(), 2u);
    std::string raw = vcftest::slurp(data + ".idx");
    EXPECT_EQ(raw.substr(0, 4), "TIDX");
}

TEST(VcfIndexLinear, MergeStepsWithBlockMap) {
    LinearIndex::ChrIndex s1("chr1", 8000), s2("chr1", 8000);
    s1.init(0);
    s1.add(100, 101, 40);
    s1.add(9000, 9001, 80);
    s1.finish();
    s2.init(0);
    s2.add(30000, 30001, 50);
    s2.finish();

    LinearIndex::ChrIndex out("chr1", 8000);
    out.init(1000);
    // With an empty map the step is shifted to the current offset: 0 and 40 become 1000 and 1040.
    // Its end, 1080, goes into currentOffset and not into the list, since more data may follow.
    ASSERT_TRUE(out.add(s1, BlockMap()));  // appended at 1000
    EXPECT_EQ(out.offsets, (std::vector<int64_t>{1000, 1040}));
    EXPECT_EQ(out.currentOffset, 1080);
    // Offset 0 of s2 maps to 1080. Its record is in bin 3, so the empty bin 2 is filled with 1080
    // as well, and the end moves to 1080 + 50 = 1130.
    ASSERT_TRUE(out.add(s2, BlockMap{{0, 1080}}));
    EXPECT_EQ(out.offsets, (std::vector<int64_t>{1000, 1040, 1080, 1080}));
    EXPECT_EQ(out.currentOffset, 1130);
    EXPECT_EQ(out.count, 3);

    // A width that is no multiple of this one: the narrower bins are re-binned to 12000, each
    // new bin taking the entry of the old bin that holds its start (bin 2 at 24000: old bin 3).
    LinearIndex::ChrIndex odd("chr1", 12000);
    odd.init(0);
    odd.add(40000, 40001, 5);
    odd.finish();
    ASSERT_TRUE(out.add(odd, BlockMap())) << out.error;
    EXPECT_EQ(out.binWidth, 12000);
    // At width 12000, bin 1 starts at 12000 in old bin 1 (1040) and bin 2 at 24000 in old bin 3
    // (1080). The new record at 40000 is in bin 3 and starts at 1130.
    EXPECT_EQ(out.offsets, (std::vector<int64_t>{1000, 1040, 1080, 1130}));
    EXPECT_EQ(out.currentOffset, 1135);
    ChunkList q;
    ASSERT_TRUE(out.query(30000, 30001, &q));
    // The record at 30000 was written at 1080, so the query must start no later than that after
    // the change of width.
    EXPECT_EQ(q.back().begin, 1080);

    // The last old bin [8000, 16000) reaches into new bin 1 [12000, 24000): the re-binned list
    // must hold that bin, or the record at 14000 is lost behind the appended data.
    LinearIndex::ChrIndex straddle("chr1", 8000);
    straddle.init(0);
    straddle.add(100, 101, 40);
    straddle.add(14000, 14001, 80);
    ASSERT_TRUE(straddle.add(odd, BlockMap())) << straddle.error;
    // Bin 1 keeps 40, where the record at 14000 starts. The appended record fills bins 2 and 3
    // with 80.
    EXPECT_EQ(straddle.offsets, (std::vector<int64_t>{0, 40, 80, 80}));
    q.clear();
    ASSERT_TRUE(straddle.query(14000, 14001, &q));
    EXPECT_EQ(q.back().begin, 40);

    // Trimming the only record moves both the start and the closing end to 50, which leaves an
    // empty range.
    s2.trimFront(1, 50);
    EXPECT_EQ(s2.count, 0);
    EXPECT_EQ(s2.offsets, (std::vector<int64_t>{50, 50}));
}

// Saved .idx files widen their bins, so whole files of one contig merged later can differ
// in width: the narrower side is widened, whichever comes first.
TEST(VcfIndexLinear, MergeWidensNarrowerBins) {
    auto narrowSteps = [](LinearIndex::ChrIndex& c) {
        c.init(0);
        c.add(100, 101, 40);
        c.add(9000, 9001, 80);
        c.finish();  // offsets {0, 40, 80}
    };
    auto wideStep = [](LinearIndex::ChrIndex& c) {
        c.init(0);
        c.add(40000, 40001, 50);
        c.finish();  // first bin 2 of width 16000: offsets {0, 50}
    };
    ChunkList q;

    LinearIndex::ChrIndex n1("chr1", 8000), w1("chr1", 16000);
    narrowSteps(n1);
    wideStep(w1);
    LinearIndex::ChrIndex a("chr1", 8000);
    // a starts with the narrow width of 8000 and at offset 1000, so the test sees widening and
    // shifting at the same time.
    a.init(1000);
    ASSERT_TRUE(a.add(n1, BlockMap()));
    ASSERT_TRUE(a.add(w1, BlockMap{{0, 1080}})) << a.error;
    a.finish();
    EXPECT_EQ(a.binWidth, 16000);
    // Old bins 0 and 1 become bin 0, starting at 1000. Bin 1 is empty and bin 2 holds the record
    // at 40000, so both start at 1080, and finish adds 1130.
    EXPECT_EQ(a.offsets, (std::vector<int64_t>{1000, 1080, 1080, 1130}));
    ASSERT_TRUE(a.query(40000, 40001, &q));
    EXPECT_EQ(q.back().begin, 1080);
    EXPECT_EQ(q.back().end, 1130);

    // The wider index first: the narrower one is widened before it is appended.
    LinearIndex::ChrIndex w2("chr1", 16000), n2("chr1", 8000);
    w2.init(0);
    w2.add(100, 101, 40);
    w2.finish();  // offsets {0, 40}
    n2.init(0);
    n2.add(40000, 40001, 30);
    n2.add(50000, 50001, 60);
    n2.finish();  // first bin 5: offsets {0, 30, 60}
    LinearIndex::ChrIndex b("chr1", 16000);
    b.init(0);
    ASSERT_TRUE(b.add(w2, BlockMap()));
    // The map puts n2 behind w2, which ends at 40, so its offsets 0, 30 and 60 become 40, 70 and
    // 100.
    ASSERT_TRUE(b.add(n2, BlockMap{{0, 40}})) << b.error;
    b.finish();
    EXPECT_EQ(b.binWidth, 16000);
    // bins 0..3 of 16000: bin 0 from 0, bins 1-2 from 40 (nothing before 40000), bin 3 from 70.
    EXPECT_EQ(b.offsets, (std::vector<int64_t>{0, 40, 40, 70, 100}));
    q.clear();
    ASSERT_TRUE(b.query(50000, 50001, &q));
    // 50000 is in bin 3 of width 16000. Its record is the second one of n2, at 30 + 40 = 70.
    EXPECT_EQ(q.back().begin, 70);
}

TEST(VcfIndexLinear, OldVersionsAndBadFiles) {
    std::string data = touch("old.vcf", 123);
    // Builds an .idx header up to the flags: magic, a type word, the version, the data path with
    // its NUL, the recorded size 123, a time stamp of 0 and a text. The size must equal that of
    // the file made above, or loading fails.
    auto head = [&](uint32_t version, uint32_t flags) {
        std::string s = "TIDX";
        append(s, uint32_t(1));
        append(s, version);
        s += data + '\0';
        append(s, uint64_t(123));
        append(s, uint64_t(0));
        s += std::string("text", 5);
        append(s, flags);
        return s;
    };
    // Appends one contig: the name, then bin width 8000, one bin, longest record 5, a zero word
    // and count 3, followed by two offsets, one more than the number of bins. The string is taken
    // by value, so head can be used again.
    auto body = [](std::string s) {
        append(s, uint32_t(1));
        s += std::string("chr1", 5);
        for (uint32_t v : {8000u, 1u, 5u, 0u, 3u}) append(s, v);
        append(s, int64_t(10));
        append(s, int64_t(90));
        return s;
    };
    // In version 2, flag 0x8000 says that a dictionary of names and 32-bit lengths follows.
    // Loading turns it into the DICT: properties of version 3 and clears the flag, so a later save
    // writes one form only.
    std::string v2dict = head(2, 0x8000);
    append(v2dict, uint32_t(1));
    v2dict += std::string("chr1", 5);
    append(v2dict, uint32_t(777));
    vcftest::spill(data + ".idx", body(v2dict));
    {
        LinearIndex l{GenomeIndex::Param()};
        ASSERT_TRUE(l.load(data.c_str()));
        EXPECT_EQ(l.version, 3u);
        EXPECT_EQ(l.flags, 0u);
        EXPECT_EQ(l.text, "text");
        EXPECT_EQ(l.properties, (std::vector<std::pair<std::string, std::string>>{{"DICT:chr1", "777"}}));
        EXPECT_EQ(l.contigs()[0].length, 777u);
        EXPECT_EQ(l.find("chr1")->count, 3);
    }
    // Without the flag the contig count follows the flags word directly. Reading a dictionary here
    // would take contig data for names.
    vcftest::spill(data + ".idx", body(head(2, 0)));
    {
        LinearIndex l{GenomeIndex::Param()};
        ASSERT_TRUE(l.load(data.c_str()));
        EXPECT_TRUE(l.properties.empty());
    }

    // Version 3 has a property count after the flags in every case, here 0.
    std::string v3 = head(3, 0);
    append(v3, uint32_t(0));
    struct Bad {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // The second number is the bin count. With 0xfffffff0 and no offsets after it, loading must
    // stop at the size check and not try to make room for them.
    std::string hugeBins = v3;
    append(hugeBins, uint32_t(1));
    hugeBins += std::string("chr1", 5);
    for (uint32_t v : {8000u, 0xfffffff0u, 5u, 0u, 3u}) append(hugeBins, v);
    // Positions are divided by the bin width, so a width of 0 has to be refused on loading.
    std::string zeroWidth = v3;
    append(zeroWidth, uint32_t(1));
    zeroWidth += std::string("chr1", 5);
    for (uint32_t v : {0u, 0u, 5u, 0u, 3u}) append(zeroWidth, v);
    append(zeroWidth, int64_t(0));
    std::string dup = v3;
    append(dup, uint32_t(2));
    for (int i = 0; i < 2; ++i) {
        dup += std::string("chr1", 5);
        for (uint32_t v : {8000u, 0u, 5u, 0u, 3u}) append(dup, v);
        append(dup, int64_t(0));
    }
    // A dictionary length that is no whole number from 0 to 2^32 - 1.
    auto dictLength = [&](const std::string& length) {
        std::string s = head(3, 0);
        append(s, uint32_t(1));
        s += std::string("DICT:chr1", 10) + length + '\0';
        return body(s);
    };
    std::string wrongMagic = body(v3);
    // Only one byte differs from an index that loads, so the refusal can come from nothing but the
    // magic.
    wrongMagic[1] = 'X';
    std::string manyProps = head(3, 0);
    append(manyProps, uint32_t(0x7fffffff));
    Bad bad[] = {
        {"magic", wrongMagic, "is not an index file"},
        {"truncated header", head(3, 0).substr(0, 20), "Failed to load header from index file"},
        {"property count", manyProps, "larger than the file"},
        {"bin count", hugeBins, "larger than the file"},
        {"zero bin width", zeroWidth, "bin width"},
        {"duplicate contig", dup, "listed twice"},
        {"dictionary length with trailing text", dictLength("77x"),
         ": contig chr1 has the length 77x, not a whole number from 0 to 4294967295"},
        {"empty dictionary length", dictLength(""), ": contig chr1 has the length , not a whole number"},
        {"negative dictionary length", dictLength("-5"), ": contig chr1 has the length -5, not a whole number"},
        {"dictionary length past 32 bits", dictLength("4294967296"), "has the length 4294967296, not a whole number"},
        {"truncated offsets", body(v3).substr(0, body(v3).size() - 3), "Failed to load indices from index file"},
    };
    // Each index replaces the one before, next to the same unchanged data file. The message must
    // name both the problem and the .idx path.
    for (auto& b : bad) {
        vcftest::spill(data + ".idx", b.bytes);
        LinearIndex l{GenomeIndex::Param()};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(l.load(data.c_str())) << b.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(b.message), std::string::npos) << b.what << ": " << err;
        EXPECT_NE(err.find(data + ".idx"), std::string::npos) << b.what << ": " << err;
    }

    // An index stamped later than its data file still loads, with a warning.
    std::string future = head(3, 0);
    // The time stamp comes after the 12 bytes of magic, type and version, the path with its NUL
    // and the 8-byte size. The two zero bytes at the top keep the value positive if it is read as
    // a signed number.
    memcpy(&future[12 + data.size() + 1 + 8], "\xff\xff\xff\xff\xff\xff\x00\x00", 8);
    append(future, uint32_t(0));
    vcftest::spill(data + ".idx", body(future));
    {
        LinearIndex l{GenomeIndex::Param()};
        testing::internal::CaptureStderr();
        EXPECT_TRUE(l.load(data.c_str()));
        // The whole output is compared, so a second message would fail the test as well.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: outdated index file " + data + ".idx\n");
    }

    // A data file one byte longer than recorded.
    vcftest::spill(data + ".idx", body(v3));
    // The index says 123 bytes and the file now has 124. Unlike an odd time stamp this stops the
    // loading, because the offsets may no longer point at records.
    vcftest::spill(data, std::string(124, 'x'));
    LinearIndex l{GenomeIndex::Param()};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(l.load(data.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "File size mismatch in index header " + data + ".idx\n");
}

TEST(VcfIndexTabix, SaveFailureIsReported) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string dir = vcftest::scratchPath("tbifull");
    mkdir(dir.c_str(), 0755);
    std::string data = dir + "/d.vcf.gz";
    // The index path is a link to /dev/full, where opening works and writing fails for lack of
    // space. That reaches the error path without filling a disk.
    ASSERT_EQ(symlink("/dev/full", (data + ".tbi").c_str()), 0);
    Tabix t{GenomeIndex::Param()};
    std::unique_ptr<GenomeIndex::ContigIndex> ciOwned = t.newContigIndex("chr1");
    auto* ci = ciOwned.get();
    ci->init(0);
    ci->add(1, 2, 10);
    t.addContigIndex(std::move(ciOwned));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.save(data.c_str(), data.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    // The message must give both the index path and the system's reason.
    EXPECT_NE(err.find("tabix file " + data + ".tbi"), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}

TEST(VcfIndexLinear, SaveFailureIsReported) {
    LinearIndex li{GenomeIndex::Param()};
    testing::internal::CaptureStderr();
    // The header records the size of the data file, so saving has to fail when that file does not
    // exist, and the message must name it.
    EXPECT_FALSE(li.save(vcftest::scratchPath("no-such-data.vcf").c_str(), "no-such-data.vcf"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no-such-data.vcf"), std::string::npos);
    if (access("/dev/full", W_OK) == 0) {
        // Writing the index onto a full device fails and leaves no index behind.
        std::string dir = vcftest::scratchPath("full");
        mkdir(dir.c_str(), 0755);
        std::string data = dir + "/d.vcf";
        // This time the data file exists, so the failure can only come from writing the index
        // itself.
        vcftest::spill(data, "x");
        ASSERT_EQ(symlink("/dev/full", (data + ".idx").c_str()), 0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(li.save(data.c_str(), data.c_str()));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("No space left on device"), std::string::npos);
    }
}

}  // namespace

}  // namespace korva
