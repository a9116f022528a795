// Unit tests of the .bai index and the BAM file handle: malformed indexes, queries, region cursors, writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runstatus.h"
#include "readdata/alignfile.h"
#include "readdata/bamimpl.h"
#include "readdata/bamindex.h"
#include "readdata/bgzfhandle.h"
#include "readdata/bamrecord.h"
#include "support/scratch.h"

namespace korva {

namespace {

// Checks index loading and queries, record reading and writing, region cursors and clones on small
// files built in one shared scratch folder. Rec values become BamRecords, which writeBam writes
// through BAMImpl and, on request, indexes with samtools; openRead and fetchNames then read them
// back. makeBai and loadBai need no BAM at all and feed hand-made index bytes to BamIndex. Since
// the tests share the folder, a file name used by one test must not disturb another.
std::string makeTempDir() {
    std::string d = scratch::makeTempDir("bamfile-test");
    if (d.empty()) throw std::runtime_error("cannot make a temporary folder");
    return d;
}

// One scratch folder for this test binary, removed when the tests end.
struct TempDirEnvironment : ::testing::Environment {
    std::string dir;
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object and deletes it, so nothing here may free it.
TempDirEnvironment* const tempEnv =
    static_cast<TempDirEnvironment*>(::testing::AddGlobalTestEnvironment(new TempDirEnvironment));

std::string tempDir() {
    // Made on first use, so a filtered run whose tests need no files leaves the disk alone.
    if (tempEnv->dir.empty()) tempEnv->dir = makeTempDir();
    return tempEnv->dir;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file when
// the function returns and a reader may open it at once.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Copies the value in the byte order of the host, which matches the little-endian .bai format on
// little-endian machines only. Callers name T explicitly because it sets the width of the field.
template <class T>
void put(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Expects fn to throw E whose text starts with prefix.
template <class E, class Fn>
void expectThrow(Fn fn, const std::string& prefix) {
    try {
        fn();
        // Reached only when fn returned normally. An exception of a type other than E is not
        // caught here and fails the test through GoogleTest.
        ADD_FAILURE() << "no exception, wanted " << prefix;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
    }
}

// Positions are 0-based as in BAM. For a record without coordinates give tid and pos -1, and set
// flag 0x4 yourself: nothing derives it from the other fields.
struct Rec {
    std::string name;
    int32_t tid, pos;
    std::string cigar;  // e.g. "50M"; empty for none
    int len;            // read length
    uint16_t flag = 0;
};

// Lays out the variable part as BAM does: name with its NUL, CIGAR words, bases packed two to a
// byte, qualities. The caller owns the result and releases it with bamRecordFree. The same Rec
// gives the same record each time, which lets a test rebuild the expected value after reading.
BamRecord* buildRecord(const Rec& d) {
    std::vector<uint32_t> cig;
    for (size_t i = 0; i < d.cigar.size();) {
        size_t j = i;
        while (isdigit(uint8_t(d.cigar[j]))) ++j;
        uint32_t n = uint32_t(atoi(d.cigar.substr(i, j - i).c_str()));
        // A CIGAR word holds the length above the low four bits and the operation's index in those
        // bits: 50M, with M as 0, becomes 50 << 4 = 800.
        cig.push_back(n << 4 | uint32_t(strchr(kBamCigarLetters, d.cigar[j]) - kBamCigarLetters));
        i = j + 1;
    }
    BamRecord* r = bamRecordAlloc();
    r->tid = d.tid;
    r->pos = d.pos;
    r->mtid = -1;
    r->mpos = -1;
    r->flag = d.flag;
    r->mapq = 30;
    r->l_qname = uint8_t(d.name.size() + 1);
    r->n_cigar = uint16_t(cig.size());
    r->l_qseq = d.len;
    // For name "a", 50M and 50 bases this is 2 + 4 + 25 + 50 = 81 bytes. The + 1 rounds an odd
    // base count up to a whole byte.
    r->data_len = int32_t(r->l_qname + 4 * cig.size() + size_t(d.len + 1) / 2 + size_t(d.len));
    // The buffer must be this large before the memset and copies below write into it.
    bamRecordReserve(r, r->data_len);
    memset(r->data, 0, size_t(r->data_len));
    memcpy(r->data, d.name.c_str(), d.name.size() + 1);
    if (!cig.empty()) memcpy(r->data + r->l_qname, cig.data(), 4 * cig.size());
    std::string bases(size_t(d.len), 'A');
    // The pattern depends on the position, so records at different places can differ in their
    // bases. At pos 100 it runs A, T, G, C and repeats; the mask keeps the index in 0 to 3 for pos
    // -1 too.
    for (int i = 0; i < d.len; ++i) bases[size_t(i)] = "ACGT"[(i * 7 + d.pos) & 3];
    bamRecordSetBases(r, bases.c_str(), false);
    memset(bamRecordQual(r), 20, size_t(d.len));
    r->l_aux = 0;
    return r;
}

// The text and the binary target arrays describe the same contigs and must be changed together.
// tid 0 is chr1 and tid 1 is chr2, the numbers the Rec lists use. Strings and arrays come from the
// C allocator.
BamHeader* twoContigHeader() {
    BamHeader* h = bamHeaderAlloc();
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n";
    h->l_text = uint32_t(text.size());
    h->text = strdup(text.c_str());
    h->n_targets = 2;
    h->target_name = static_cast<char**>(calloc(2, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(calloc(2, sizeof(uint32_t)));
    h->target_name[0] = strdup("chr1");
    h->target_name[1] = strdup("chr2");
    h->target_len[0] = 100000;
    h->target_len[1] = 50000;
    return h;
}

// Writes records (coordinate-sorted) through BAMImpl and indexes the file with samtools.
std::string writeBam(const std::string& name, const std::vector<Rec>& recs, bool index = true) {
    std::string path = tempDir() + "/" + name;
    {
        // The inner block ends the writer's life before samtools opens the file. Inside it the
        // order is fixed: header attached, header written, then records, as BAM stores them.
        BAMImpl out(path);
        out.open("w");
        out.setHeader(twoContigHeader());
        EXPECT_EQ(out.writeHeader(), 0);
        for (const Rec& d : recs) {
            BamRecord* r = buildRecord(d);
            EXPECT_GT(out.write(r), 0);
            bamRecordFree(r);
        }
        out.close();
    }
    if (index) {
        std::string cmd = "samtools index " + path;
        // A missing or failing samtools is reported as a test failure here, yet the path is still
        // returned, so the calling test goes on and may fail again later.
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    return path;
}

// The header is read before the handle is returned, so the next read yields the first record. The
// caller owns the handle and must keep it alive as long as cursors made from it.
std::unique_ptr<BAMHandle> openRead(const std::string& path) {
    std::unique_ptr<BAMHandle> h(openAlignmentFile(path, nullptr, true));
    EXPECT_GE(h->readHeader(), 0);
    return h;
}

// Names delivered by a cursor for one region.
std::vector<std::string> fetchNames(BAMHandle::FetchState* fs, int32_t tid, int32_t beg, int32_t end, int32_t minStart) {
    std::vector<std::string> names;
    // setRegion already loads the first match into current, which is why the loop takes a name
    // before it advances. The names are copied into strings, so they do not depend on the cursor's
    // record afterwards.
    fs->setRegion(tid, beg, end, minStart);
    for (; fs->current; fs->advance()) names.push_back(bamRecordName(fs->current));
    return names;
}

// A minimal .bai with one reference and the given bins and linear entries.
std::string makeBai(const std::vector<std::pair<uint32_t, std::vector<BamChunk>>>& bins,
                    const std::vector<uint64_t>& lin, bool withNoCoor = true) {
    std::string s("BAI\1", 4);
    put<int32_t>(s, 1);
    put<int32_t>(s, int32_t(bins.size()));
    for (auto& [bin, chunks] : bins) {
        put<uint32_t>(s, bin);
        put<int32_t>(s, int32_t(chunks.size()));
        for (auto& c : chunks) {
            put<uint64_t>(s, c.begin);
            put<uint64_t>(s, c.end);
        }
    }
    put<int32_t>(s, int32_t(lin.size()));
    for (uint64_t o : lin) put<uint64_t>(s, o);
    // This trailing count of reads without coordinates is optional in the format. The fixed 7 lets
    // a test tell a count that was read from the 0 that stands when it is absent.
    if (withNoCoor) put<uint64_t>(s, 7);
    return s;
}

// Only name.bam.bai is written; the BAM it belongs to does not exist, so loading must work from
// the index alone. An exception from the load passes to the caller, and idx is released on the
// way.
std::unique_ptr<BamIndex> loadBai(const std::string& name, const std::string& bytes) {
    std::string data = tempDir() + "/" + name + ".bam";
    writeFile(data + ".bai", bytes);
    auto idx = std::make_unique<BamIndex>(data, "0");
    idx->bam_index_build(data);
    return idx;
}

}  // namespace

TEST(BamIndexFile, MalformedIndexesAreRejected) {
    std::string good = makeBai({{4681, {{10, 20}}}}, {10});
    auto idx = loadBai("good", good);
    EXPECT_EQ(idx->n_no_coor, 7u);
    EXPECT_EQ(loadBai("short", good.substr(0, good.size() - 8))->n_no_coor, 0u);  // optional count missing

    // Each call patches a fresh copy of the good bytes, so a case carries one fault. The large
    // counts do not fit 32-bit size arithmetic: 1 << 27 chunks of 16 bytes make 2^31, and 1 << 29
    // linear entries of 8 bytes make 2^32, which would wrap to 0 and seem to fit the file.
    auto patch = [&](size_t off, int32_t v) {
        std::string s = good;
        memcpy(&s[off], &v, 4);
        return s;
    };
    // Layout: magic 0, n_ref 4, n_bin 8, bin 12, n_chunk 16, chunk 20..35, n_intv 36.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"n_ref beyond the file", patch(4, 1 << 28)},
        {"negative n_ref", patch(4, -1)},
        {"n_bin beyond the file", patch(8, 1 << 28)},
        {"n_chunk beyond the file", patch(16, 1 << 27)},
        {"negative n_chunk", patch(16, -3)},
        {"n_intv beyond the file", patch(36, 1 << 29)},
        {"cut inside the bins", good.substr(0, 26)},
        {"cut before n_ref", good.substr(0, 6)},
    };
    for (auto& c : cases)
        expectThrow<InputError>([&] { loadBai("bad", c.bytes); },
                                "Incorrect bam index file format: " + tempDir() + "/bad.bam.bai");
    // Only the last magic byte differs, so comparing just the letters BAI would let this one
    // through.
    expectThrow<InputError>([&] { loadBai("magic", "BAI\2" + good.substr(4)); },
                            "Incorrect bam index file format");
    BamIndex missing(tempDir() + "/none.bam", "0");
    // Both names looked for are given, and how to make an index.
    expectThrow<InputError>([&] { missing.bam_index_build(tempDir() + "/none.bam"); },
                            "Failed to load index file " + tempDir() + "/none.bai, No such file or directory\n"
                            "looked for " + tempDir() + "/none.bam.bai and " + tempDir() +
                            "/none.bai; `samtools index " + tempDir() + "/none.bam` makes one");
}

TEST(BamIndexFile, BinsOutsideTheSchemeOrTheirWindowAreRejected) {
    // One damaged byte of a bin number files a bin's reads under another number: a query then
    // never reaches them. Each case below is refused while loading, naming the bin.
    const std::string prefix = "Incorrect bam index file format: " + tempDir() + "/bins.bam.bai (";
    // Bins 0 to 37448 form the scheme and 37450 holds metadata, which leaves 37449 as the first
    // number outside. 0x80000249 is 585 with the top bit set; the message shows it unsigned, as a
    // signed value would be negative and pass an upper bound check.
    struct Case {
        std::vector<std::pair<uint32_t, std::vector<BamChunk>>> bins;
        // One entry per 16 kb window, giving the offset of the first record there. With {10, 30},
        // window 1 begins at offset 30, so bin 4682, which covers just that window, cannot hold a
        // chunk starting at 10.
        std::vector<uint64_t> lin;
        const char* why;
    } cases[] = {
        {{{37449, {{10, 20}}}}, {10}, "bin 37449 of reference 0 is outside the binning scheme"},
        {{{0x80000249u, {{10, 20}}}}, {10}, "bin 2147484233 of reference 0 is outside the binning scheme"},
        {{{4681, {{10, 20}}}, {4681, {{30, 40}}}}, {10}, "bin 4681 of reference 0 occurs twice"},
        {{{BamIndex::kMetaBin, {{10, 20}, {1, 0}}}, {BamIndex::kMetaBin, {{10, 20}, {1, 0}}}}, {10},
         "bin 37450 of reference 0 occurs twice"},
        // 584 is the last 1 Mb bin (at 511 Mb); 4690 the tenth 16 kb bin: both past one window.
        {{{584, {{10, 20}}}}, {10}, "bin 584 of reference 0 starts past the end of the linear index"},
        {{{4690, {{10, 20}}}}, {10}, "bin 4690 of reference 0 starts past the end of the linear index"},
        {{{4682, {{10, 20}}}}, {10, 30}, "bin 4682 of reference 0 has a chunk before the first record of its window"},
        {{{4681, {{30, 20}}}}, {10}, "bin 4681 of reference 0 has a chunk that ends before it begins"},
        // 585 and 586 hold 0-128 kb and 128-256 kb; 586 damaged into 4681 (0-16 kb) fits every bound, but
        // the first record of window 8 (at 128 kb) is then in no bin that a query there reads.
        {{{585, {{10, 20}}}, {4681, {{30, 40}}}},
         {10, 10, 10, 10, 10, 10, 10, 10, 30, 30, 30, 30, 30, 30, 30, 30},
         "the first record of window 8 of reference 0 lies only in bins that end before the window"},
    };
    // The reason must match up to the closing bracket, so a case refused by a different check than
    // the one it is written for fails here.
    for (const Case& c : cases)
        expectThrow<InputError>([&] { loadBai("bins", makeBai(c.bins, c.lin)); },
                                prefix + c.why + ")");
    // The same shapes where they fit: a 16 kb bin at its window, its parents, the metadata bin; the
    // undamaged pair of 128 kb bins; a window's first record moved up into a parent bin, as indexers
    // do with small bins.
    auto idx = loadBai("fits", makeBai({{4681, {{10, 20}}}, {4682, {{30, 40}}}, {585, {{10, 40}}}, {0, {{10, 40}}},
                                        {BamIndex::kMetaBin, {{10, 40}, {3, 0}}}},
                                       {10, 30}));
    // Four ordinary bins and the metadata bin: the latter stays in the same map, so code that
    // walks bins must expect it.
    EXPECT_EQ(idx->bins[0].size(), 5u);
    EXPECT_NO_THROW(loadBai("pair", makeBai({{585, {{10, 20}}}, {586, {{30, 40}}}},
                                            {10, 10, 10, 10, 10, 10, 10, 10, 30, 30, 30, 30, 30, 30, 30, 30})));
    // Window 1 starts at offset 30, held by bin 585. That bin covers 0 to 128 kb, so a query in
    // window 1 reads it and the record is found.
    EXPECT_NO_THROW(loadBai("parent", makeBai({{4681, {{10, 20}}}, {585, {{30, 40}}}}, {10, 30})));
    // Leading windows without records filled with the first record (at 32 kb), or with where a later
    // piece of the file begins (an offset no bin of this reference holds).
    EXPECT_NO_THROW(loadBai("leading", makeBai({{4683, {{30, 40}}}}, {30, 30, 30})));
    EXPECT_NO_THROW(loadBai("pieces", makeBai({{4683, {{30, 40}}}}, {5, 5, 30})));
}

// The order of the steps matters: sample.bai is the answer only while sample.bam.bai does not
// exist. The suffix is recognised in either case, and a name without it gets .bai appended even
// though no such file is there.
TEST(BamIndexFile, IndexFileNames) {
    std::string d = tempDir();
    std::string bai = makeBai({}, {});
    writeFile(d + "/sample.bai", bai);
    writeFile(d + "/UPPER.bai", bai);
    EXPECT_EQ(bamIndexPath(d + "/sample.bam"), d + "/sample.bai");
    EXPECT_EQ(bamIndexPath(d + "/UPPER.BAM"), d + "/UPPER.bai");
    EXPECT_EQ(bamIndexPath(d + "/sample.dat"), d + "/sample.dat.bai");
    // From here both names exist, and the longer one wins.
    writeFile(d + "/sample.bam.bai", bai);
    EXPECT_EQ(bamIndexPath(d + "/sample.bam"), d + "/sample.bam.bai");
}

TEST(BamIndexFile, QueryMergesChunksAndUsesLinearIndex) {
    // 15-18 lies inside 10-20, and 20-30 starts exactly where that ends, so the three join into
    // 10-30. The gap from 30 to 40 keeps the last chunk apart.
    auto idx = loadBai("q", makeBai({{4681, {{10, 20}, {15, 18}, {20, 30}, {40, 50}}}}, {}));
    std::vector<BamChunk> out;
    EXPECT_EQ(idx->query(0, 0u, 16384u, out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].begin, 10u);
    EXPECT_EQ(out[0].end, 30u);
    EXPECT_EQ(out[1].begin, 40u);
    EXPECT_EQ(out[1].end, 50u);

    out.clear();
    // An empty region is a valid query with no result and returns 0, while a negative reference or
    // an end before the start returns 1. A return of 0 therefore does not mean that anything was
    // found.
    EXPECT_EQ(idx->query(0, 500u, 500u, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(idx->query(-1, 0u, 100u, out), 1);
    EXPECT_EQ(idx->query(0, 100u, 50u, out), 1);
    EXPECT_EQ(idx->query(5, 0u, 100u, out), 0);  // beyond the index's references: nothing
    EXPECT_TRUE(out.empty());

    // The window lies beyond the last linear entry: that entry is the minimum offset.
    auto lin = loadBai("lin", makeBai({{0, {{100, 200}, {300, 400}}}}, {0, 300}));
    // Position 1 << 20 is window 64, but the linear index has entries for windows 0 and 1 only.
    // The last entry, 300, then applies: chunk 100-200 ends before it and is dropped, 300-400
    // stays.
    EXPECT_EQ(lin->query(0, 1u << 20, (1u << 20) + 10, out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].begin, 300u);
    BamIndex::IndexQueryResult res;
    // Starting at window 0 the minimum offset is 0, so both chunks survive, and they stay separate
    // because they do not touch.
    EXPECT_EQ(lin->query(0, 0, 1 << 30, &res), 0);
    EXPECT_EQ(res.chunks.size(), 2u);
}

TEST(BamIndexFile, UnmappedOffsetCountsAndWriting) {
    std::string path = tempDir() + "/written.bai";
    {
        // An index built with a reference count writes itself to path when destroyed, so the
        // closing brace of this block creates the file that is loaded below.
        BamIndex w(path, 2);
        w.bins[0][4681] = {{100, 200}};
        // In the metadata bin the first pair is the offset span of the reference's records, and
        // the second pair holds its mapped and unmapped counts, here 5 and 2.
        w.bins[0][BamIndex::kMetaBin] = {{100, 200}, {5, 2}};
        w.bins[1][4681] = {{300, 900}};
        w.bins[1][4682] = {};  // empty bins are not written
        w.linear[0] = {100};
        w.n_no_coor = 4;
    }
    std::string data = tempDir() + "/written";
    BamIndex r(data, "0");
    r.bam_index_build(data);
    ASSERT_EQ(r.n_ref, 2);
    EXPECT_EQ(r.bins[1].size(), 1u);
    // The 4 reads without coordinates plus 5 and 2 from reference 0. Reference 1 has no metadata
    // bin and adds nothing.
    EXPECT_EQ(r.countReads(), 4u + 5u + 2u);
    auto [off, exact] = r.unmappedOffset(0);
    EXPECT_EQ(off, 900);  // the last reference has no metadata bin
    EXPECT_FALSE(exact);
    // The metadata span ends at 950, past the last chunk's 900, so it replaces the estimate and
    // the result becomes exact.
    r.bins[1][BamIndex::kMetaBin] = {{300, 950}, {1, 0}};
    std::tie(off, exact) = r.unmappedOffset(0);
    EXPECT_EQ(off, 950);
    EXPECT_TRUE(exact);
    // With argument 1 the result is 300, where the last reference's records begin, instead of
    // where they end.
    std::tie(off, exact) = r.unmappedOffset(1);
    EXPECT_EQ(off, 300);
    BamIndex empty(tempDir() + "/e.bai", 3);
    // Without this the destructor would write e.bai. With no records in any reference there is no
    // offset to give, so -1 comes back and counts as exact.
    empty.writeOnDestroy = 0;
    std::tie(off, exact) = empty.unmappedOffset(0);
    EXPECT_EQ(off, -1);
    EXPECT_TRUE(exact);
}

TEST(BamFileHandle, WriteAndReadBackRecords) {
    // The variable part of "big" takes 4 + 4 + 35000 + 70000 = 105008 bytes, more than the 64 KiB
    // a BGZF block can hold, so it has to be put together from several blocks. "u" covers a record
    // with neither position nor CIGAR.
    std::vector<Rec> recs = {{"a", 0, 100, "50M", 50}, {"big", 0, 200, "70000M", 70000},
                             {"c", 1, 10, "5S20M", 25}, {"u", -1, -1, "", 30, 0x4}};
    std::string path = writeBam("rw.bam", recs, false);
    BAMImpl h(path);
    h.open("r");
    EXPECT_GE(h.readHeader(), 0);
    ASSERT_EQ(h.header->n_targets, 2);
    EXPECT_STREQ(h.header->target_name[1], "chr2");
    // Starts null and is passed to each read, which fills or reuses one record; it is freed once,
    // after the last read. A positive result means a record, 0 the regular end of the file.
    BamRecord* r = nullptr;
    for (const Rec& d : recs) {
        ASSERT_GT(h.read(&r), 0);
        BamRecord* want = buildRecord(d);
        EXPECT_EQ(bamRecordDiff(want, r, 5, nullptr, nullptr, false, 0), 0) << d.name;
        bamRecordFree(want);
    }
    EXPECT_EQ(h.read(&r), 0);
    EXPECT_EQ(r->m_data & (r->m_data - 1), 0);  // power-of-two capacity
    bamRecordFree(r);

    std::string headerOnly = writeBam("empty.bam", {}, false);
    BAMImpl e(headerOnly);
    e.open("r");
    EXPECT_GE(e.readHeader(), 0);
    BamRecord* none = nullptr;
    EXPECT_EQ(e.read(&none), 0);
    bamRecordFree(none);
}

TEST(BamFileHandle, DamagedFilesRaiseReadOrFormatErrors) {
    std::vector<Rec> recs;
    for (int i = 0; i < 2000; ++i) recs.push_back({"r" + std::to_string(i), 0, i * 10, "100M", 100});
    std::string path = writeBam("damaged-src.bam", recs, false);
    std::string bytes = readFile(path);

    std::string cut = tempDir() + "/cut.bam";
    writeFile(cut, bytes.substr(0, bytes.size() / 2));
    // Frees the record on both ways out and rethrows, so that expectThrow sees the original
    // exception. The header has to be readable in the files passed here; the damage lies behind
    // it.
    auto readAll = [](const std::string& p) {
        BAMImpl h(p);
        h.open("r");
        EXPECT_GE(h.readHeader(), 0);
        BamRecord* r = nullptr;
        try {
            while (h.read(&r) > 0) {
            }
        } catch (...) {
            bamRecordFree(r);
            throw;
        }
        bamRecordFree(r);
    };
    expectThrow<std::runtime_error>([&] { readAll(cut); }, "file read error");
    // Cut at a block boundary halfway: every remaining block is whole, but the end-of-file
    // marker is missing, so the records after the cut are not taken for the end of the file.
    size_t at = 0;
    while (at < bytes.size() / 2) at += size_t(uint8_t(bytes[at + 16]) | uint8_t(bytes[at + 17]) << 8) + 1;
    // The loop hops from block to block: bytes 16 and 17 of a BGZF header hold the block's size
    // minus one. The end-of-file marker is 28 bytes long, so this makes sure that at least one
    // block with data is cut off, and not just the marker.
    ASSERT_LT(at, bytes.size() - 28);
    writeFile(cut, bytes.substr(0, at));
    // The exception text is short and general; the file's name appears only on stderr. The capture
    // must be ended by GetCapturedStderr before another one starts.
    testing::internal::CaptureStderr();
    expectThrow<std::runtime_error>([&] { readAll(cut); }, "file read error");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to read from " + cut + ": corrupted or truncated\n");

    // Rewrite one record with l_qname 0 through an uncompressed BGZF copy.
    BAMImpl src(path);
    src.open("r");
    EXPECT_GE(src.readHeader(), 0);
    std::string raw;
    bamHeaderEncode(src.header, raw);
    BamRecord* r = nullptr;
    while (src.read(&r) > 0) bamRecordEncode(r, raw);
    bamRecordFree(r);
    // The name follows a 4-byte block size and 32 bytes of fixed fields, so going back 36 bytes
    // finds the start of the record. l_qname is the byte at offset 12, after the block size,
    // reference and position. A length of 0 is invalid because the name includes its NUL.
    size_t firstRec = raw.find(std::string("r0\0", 3)) - 36;
    raw[firstRec + 12] = 0;  // l_qname
    std::string bad = tempDir() + "/badfield.bam";
    {
        BAMImpl out(bad);
        out.open("w");
        // The raw bytes already include the header, so they go straight to the BGZF layer and
        // writeHeader is not called.
        EXPECT_GE(out.bgzf->write(raw.data(), raw.size()), 0);
        out.close();
    }
    expectThrow<std::runtime_error>([&] { readAll(bad); }, "file format error");
    writeFile(tempDir() + "/notbam.bam", "plain text, not a BAM file at all\n");
    // The short prefix accepts a read error as well as a format error for a file that is not BGZF.
    expectThrow<std::runtime_error>([&] { readAll(tempDir() + "/notbam.bam"); }, "file");
}

TEST(BamFileHandle, RegionCursorEdgeCases) {
    std::vector<Rec> recs = {
        {"early", 0, 50, "2000M", 2000},    // starts before 1000, overlaps the second window
        {"w0", 0, 500, "100M", 100},
        {"ins", 0, 999, "5S5I", 10},        // no reference length
        {"w1a", 0, 1000, "100M", 100},
        {"w1b", 0, 1500, "10M5D10M", 20},
        {"late", 0, 2000, "100M", 100},
        {"u1", -1, -1, "", 20, 0x4},
        {"u2", -1, -1, "", 20, 0x4},
        {"u3", -1, -1, "", 20, 0x4},
    };
    std::string path = writeBam("region.bam", recs);
    auto h = openRead(path);
    std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
    ASSERT_NE(fs, nullptr);

    // "early" covers 50 to 2049. "ins" has no reference length and counts as one base at 999, so
    // it is found here but not in the next query, which starts at 1000. "w1a" starts at the
    // excluded end.
    EXPECT_EQ(fetchNames(fs.get(), 0, 999, 1000, 0), (std::vector<std::string>{"early", "ins"}));
    EXPECT_EQ(fetchNames(fs.get(), 0, 1000, 1001, 0), (std::vector<std::string>{"early", "w1a"}));
    EXPECT_TRUE(fetchNames(fs.get(), 1, 0, 50000, 0).empty());  // a contig without records

    // Consecutive windows: each record once, the second window reading on from the first.
    EXPECT_EQ(fetchNames(fs.get(), 0, 0, 1000, 0), (std::vector<std::string>{"early", "w0", "ins"}));
    // Must directly follow the query that ended at 1000, since it is the cursor's state from there
    // that lets it read on. The minimum start of 1000 drops "early", which the first window has
    // already delivered.
    fs->setRegion(0, 1000, 2000, 1000);
    auto* bf = static_cast<BAMImpl::FetchState*>(fs.get());
    ASSERT_EQ(bf->chunks.size(), 1u);
    // The open end shows that the cursor did not ask the index again: it goes on from its place in
    // the file and stops at the region's end.
    EXPECT_EQ(bf->chunks[0].end, UINT64_MAX);
    std::vector<std::string> second;
    for (; fs->current; fs->advance()) second.push_back(bamRecordName(fs->current));
    EXPECT_EQ(second, (std::vector<std::string>{"w1a", "w1b"}));

    // Records without coordinates in batches: the second call continues where the first stopped.
    fs->setRegion(-1, 0, 0, 0);
    ASSERT_NE(fs->current, nullptr);
    EXPECT_STREQ(bamRecordName(fs->current), "u1");
    fs->advance();
    // The advance above had already loaded u2. The new call must hand out that record, not skip to
    // u3.
    fs->setRegion(-1, 0, 0, 0);
    ASSERT_NE(fs->current, nullptr);
    EXPECT_STREQ(bamRecordName(fs->current), "u2");
    fs->advance();
    fs->advance();
    EXPECT_EQ(fs->current, nullptr);

    // A clone shares the index without owning it.
    {
        std::unique_ptr<BAMHandle> c(h->clone());
        EXPECT_EQ(c->index, h->index);
        // Since the clone does not own the index, h must outlive it. The queries on h after this
        // block also show that destroying the clone left the index intact.
        EXPECT_EQ(c->ownsIndex, 0);
        std::unique_ptr<BAMHandle::FetchState> cfs(makeFetchState(c.get()));
        EXPECT_EQ(fetchNames(cfs.get(), 0, 1900, 2100, 0), (std::vector<std::string>{"early", "late"}));
    }
    // "early" ends before 2050, as 50 + 2000 is its excluded end, so only "late" remains.
    EXPECT_EQ(fetchNames(fs.get(), 0, 2050, 2051, 0), (std::vector<std::string>{"late"}));
    // Six placed records and three without coordinates.
    EXPECT_EQ(h->readCount(), 9u);

    // Without an index the cursor refuses.
    BAMImpl plain(path);
    plain.open("r");
    std::unique_ptr<BAMHandle::FetchState> nfs(makeFetchState(&plain));
    expectThrow<std::runtime_error>([&] { nfs->setRegion(0, 0, 10, 0); }, "bam seek error");
}

TEST(BamFileHandle, SeekToUnmappedWithoutUnmappedRecords) {
    std::string path = writeBam("mapped.bam", {{"a", 0, 10, "10M", 10}, {"b", 1, 20, "10M", 10}});
    auto h = openRead(path);
    // Succeeds although there is nothing to find: the handle then stands behind the last mapped
    // record, and the next read reports the end of the file.
    ASSERT_EQ(h->seekToUnmapped(), 0);
    BamRecord* r = nullptr;
    EXPECT_EQ(h->read(&r), 0);
    bamRecordFree(r);
    std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
    fs->setRegion(-1, 0, 0, 0);
    EXPECT_EQ(fs->current, nullptr);
}

// The kind of file is decided by its content: a CRAM start under a .bam name is taken for CRAM
// and, with no reference given, refused. The four magic bytes alone are too short to count,
// whatever the name says.
TEST(BamFileHandle, OpeningInputsByContent) {
    std::string cram = tempDir() + "/looks.bam";
    writeFile(cram, "CRAM" + std::string(40, '\3'));
    EXPECT_TRUE(isCramFile(cram));
    expectThrow<std::invalid_argument>([&] { openAlignmentFile(cram, nullptr, true); }, "cram input needs reference");
    writeFile(tempDir() + "/tiny.cram", "CRAM");
    EXPECT_FALSE(isCramFile(tempDir() + "/tiny.cram"));
    expectThrow<std::runtime_error>([&] { openAlignmentFile(tempDir() + "/absent.bam", nullptr, false); },
                                    "file open error");
}

TEST(BamIndexFile, DumpOnlyWhenSwitchedOn) {
    auto idx = loadBai("dump", makeBai({{4681, {{65536, 131072}}}}, {65536}));
    auto dump = [&] {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        bamIndexPrint(idx.get(), f);
        // The buffer and its length are valid only once the stream is flushed or closed, so this
        // comes before the string is built. The buffer is malloc memory and is ours to free.
        fclose(f);
        std::string s(buf, len);
        free(buf);
        return s;
    };
    // The variable may be set in the environment the tests are started from. It is looked up on
    // each call, so one process can test both settings; the last line clears it for later tests.
    unsetenv("bam_index_print");
    EXPECT_EQ(dump(), "");
    setenv("bam_index_print", "1", 1);
    EXPECT_EQ(dump(),
              "n = 1\ni = 0\n    imap[0].size = 1\n        key = 4681 value = \n        65536 131072\n"
              "    lmap[0].size() = 1\n        65536\n");
    unsetenv("bam_index_print");
}

TEST(BamFileHandle, SkipHeaderKeepsTheAttachedHeader) {
    std::string path = writeBam("skip.bam", {{"a", 0, 10, "10M", 10}}, false);
    BAMImpl h(path);
    h.open("r");
    BamHeader* mine = twoContigHeader();
    h.setHeader(mine);
    BamRecord* r = nullptr;
    // Moves past the header stored in the file without replacing the attached one, hence the
    // pointer comparison, and leaves the handle at the first record.
    EXPECT_EQ(h.skipHeader(), 0);
    EXPECT_EQ(h.header, mine);
    ASSERT_GT(h.read(&r), 0);
    EXPECT_STREQ(bamRecordName(r), "a");
    bamRecordFree(r);
}

TEST(BamFileHandle, SeekToUnmappedWithoutMetadataBins) {
    std::vector<Rec> recs;
    for (int i = 0; i < 300; ++i) recs.push_back({"m" + std::to_string(i), i < 200 ? 0 : 1, i * 100, "150M", 150});
    recs.push_back({"u0", -1, -1, "", 40, 0x4});
    recs.push_back({"u1", -1, -1, "", 40, 0x4});
    std::string path = writeBam("nometa.bam", recs);
    auto h = openRead(path);
    auto* idx = dynamic_cast<BamIndex*>(h->index);
    ASSERT_NE(idx, nullptr);
    for (auto& m : idx->bins) m.erase(BamIndex::kMetaBin);  // as an index built without them
    EXPECT_FALSE(idx->unmappedOffset(0).second);
    // Per-reference counts come from the metadata bins, so without them only the two reads without
    // coordinates are counted.
    EXPECT_EQ(h->readCount(), idx->n_no_coor);
    // The offset from the index is now just an estimate that may lie before the end of the mapped
    // records. The seek has to pass over any that remain, so that u0 is the first record read.
    ASSERT_EQ(h->seekToUnmapped(), 0);
    BamRecord* r = nullptr;
    ASSERT_GT(h->read(&r), 0);
    EXPECT_STREQ(bamRecordName(r), "u0");
    bamRecordFree(r);
}

TEST(BamFileHandle, ClonesReadIndependentlyOnThreads) {
    std::vector<Rec> recs;
    for (int i = 0; i < 3000; ++i) recs.push_back({"c1_" + std::to_string(i), 0, i * 30, "120M", 120});
    for (int i = 0; i < 1500; ++i) recs.push_back({"c2_" + std::to_string(i), 1, i * 30, "120M", 120});
    std::string path = writeBam("threads.bam", recs);
    auto h = openRead(path);
    const int32_t regions[][3] = {{0, 0, 100000}, {1, 0, 50000}, {0, 20000, 60000}, {1, 10000, 10500}};
    std::vector<std::vector<std::string>> want;
    {
        // The expected names come from a single-threaded pass over the original handle, before any
        // clone exists.
        std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
        for (auto& r : regions) want.push_back(fetchNames(fs.get(), r[0], r[1], r[2], 0));
    }
    // Each thread queries every region several times through its own clone and cursor.
    std::vector<std::vector<std::vector<std::string>>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::unique_ptr<BAMHandle> c(h->clone());
            std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(c.get()));
            // got has its four outer entries before the threads start, and each thread touches
            // only its own, so no lock is needed.
            got[size_t(t)].resize(4);
            for (int k = 0; k < 12; ++k) {
                // The threads start at different regions and move on by one each round. In 12
                // rounds a thread visits each region three times; a later result replaces the
                // earlier one, so the last visit is what gets compared.
                size_t q = size_t(t + k) % 4;
                got[size_t(t)][q] = fetchNames(fs.get(), regions[q][0], regions[q][1], regions[q][2], 0);
            }
        });
    for (auto& th : threads) th.join();
    for (auto& g : got) EXPECT_EQ(g, want);
    // The last chr1 record starts at 2999 * 30 = 89970, inside the region, so all 3000 must
    // appear. This guards against every query being wrong in the same way.
    EXPECT_EQ(want[0].size(), 3000u);
}

TEST(BamFileHandle, EmptyBlockInsideTheFileIsPassedOver) {
    std::string first = readFile(writeBam("part1.bam", {{"a", 0, 10, "10M", 10}}, false));
    std::string more = tempDir() + "/part2.bgzf";
    {
        BamRecord* r = buildRecord({"b", 0, 20, "10M", 10});
        std::string raw;
        bamRecordEncode(r, raw);
        bamRecordFree(r);
        BAMImpl out(more);
        out.open("w");
        // Only the encoded record is written, with no header, so the file can be appended to
        // another BAM.
        EXPECT_GE(out.bgzf->write(raw.data(), raw.size()), 0);
        out.close();
    }
    std::string joined = tempDir() + "/joined.bam";
    // The marker is an empty block, now in the middle of the file. A reader that took it for the
    // end would return "a" and lose "b"; the true end is the marker of the second part.
    writeFile(joined, first + readFile(more));  // the first part keeps its end-of-file marker
    BAMImpl h(joined);
    h.open("r");
    EXPECT_GE(h.readHeader(), 0);
    BamRecord* r = nullptr;
    std::vector<std::string> names;
    while (h.read(&r) > 0) names.push_back(bamRecordName(r));
    bamRecordFree(r);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace korva
