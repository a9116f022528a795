// Unit tests of BGZF streams: block layout, virtual offsets, the block cache, range copies, pool compression, malformed files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "base/thread_coop.h"
#include "readdata/bgzfhandle.h"
#include "support/scratch.h"

namespace korva {

namespace {

// Writes seeded pseudo-random data through BGZFHandle to scratch files, reads it back and compares
// both the bytes and the block structure on disk. blocksOf walks the compressed file by its size
// fields alone, so expected virtual offsets come from the file and not from the handle under test.
// Inline output serves as the reference for pool output: the same data written on a thread pool
// must give the same file and, once numbered positions are resolved, the same offsets. The
// malformed cases start from one good file, damage it at a known place and expect a fixed error
// text.
std::string pattern(size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    // About one byte in four is random and the rest follow a cycle of six, so the data shrinks but
    // still fills several compressed blocks. The generator is seeded, so each run sees the same
    // bytes.
    for (size_t i = 0; i < n; ++i) s[i] = (rng() % 4 == 0) ? (char)rng() : "ACGT\n\t"[i % 6];
    return s;
}

// One block as found on disk: addr is the file offset of its first header byte, isize the
// uncompressed length its trailer states.
struct BlockInfo {
    int64_t addr;
    uint32_t isize;
};

// Finds the blocks by hopping from header to header without inflating anything. The file must be
// well formed, since each size is taken as it stands; tests call this on the good file before
// damaging it.
std::vector<BlockInfo> blocksOf(const std::string& file) {
    std::vector<BlockInfo> v;
    size_t a = 0;
    while (a + 18 <= file.size()) {
        // Bytes 16 and 17 hold the block's whole size less one, low byte first. The 28-byte end
        // marker stores 27, so end lands 28 bytes after a.
        int bsize = (uint8_t)file[a + 16] | (uint8_t)file[a + 17] << 8;
        size_t end = a + bsize + 1;
        uint32_t isize;
        // The uncompressed length is the last four bytes of a gzip member. It is copied because
        // the address need not be aligned for a 32-bit read.
        memcpy(&isize, file.data() + end - 4, 4);
        v.push_back({(int64_t)a, isize});
        a = end;
    }
    return v;
}

// Gives each test a scratch directory and the two halves of a round trip. Both helpers return
// values, so they use EXPECT, as gtest's ASSERT macros work only in functions returning void.
class BgzfTest : public scratch::ScratchTest {
protected:
    // Writes data as BGZF, flushing a block after each piece boundary given.
    std::string compress(const std::string& name, const std::string& data, const char* mode = "w") {
        std::string p = path(name);
        BGZFHandle h;
        EXPECT_EQ(h.openFile(p.c_str(), mode), 0);
        // A single write covers data of any length, and the handle does the cutting into blocks.
        // The file is complete only after close, which adds the last partial block and the end
        // marker.
        EXPECT_EQ(h.write(data.data(), data.size()), (ssize_t)data.size());
        EXPECT_EQ(h.close(), 0);
        return p;
    }
    // Reads the whole file; returns -1 and the error text on failure.
    static int readAll(const std::string& p, std::string& out, std::string& err) {
        // Text is appended to out, so a caller that reuses the string must clear it first. When
        // the open itself fails, err stays as it was.
        BGZFHandle h;
        if (h.openFile(p.c_str(), "r") < 0) return -1;
        // Smaller than a full block of 65280 bytes and no divisor of it, so reads start and stop
        // at varied places inside blocks.
        char buf[30000];
        for (;;) {
            ssize_t n = h.read(buf, sizeof buf);
            if (n < 0) {
                err = h.error_string();
                return -1;
            }
            out.append(buf, (size_t)n);
            // A count of 0 is not enough to stop: an empty block in the middle of a file ends a
            // read too, with more data behind it. Only eof() tells the two apart.
            if (n == 0 && h.eof()) return 0;
        }
    }
};

// With no data written, close leaves just the 28-byte marker, and reading that gives an empty text
// and no error.
TEST_F(BgzfTest, EmptyFileIsTheEofMarker) {
    std::string p = compress("empty.gz", "");
    EXPECT_EQ(readFile(p), std::string((const char*)kBgzfEofMarker, 28));
    std::string out, err;
    EXPECT_EQ(readAll(p, out, err), 0);
    EXPECT_EQ(out, "");
}

TEST_F(BgzfTest, FullBlockIsWrittenAtOnceAndOneMoreByteStartsAnother) {
    std::string data = pattern(0xff00 + 1);
    std::string p = path("full.gz");
    BGZFHandle h;
    ASSERT_EQ(h.openFile(p.c_str(), "w"), 0);
    ASSERT_EQ(h.write(data.data(), 0xff00), 0xff00);
    // A seek by 0 from the current position is the tell. The result is a virtual offset: file
    // address of the block in the upper bits, position within the uncompressed block in the low
    // 16.
    int64_t afterFull = h.seek(0, SEEK_CUR);
    // A nonzero address shows that the full block went out during the write itself, without
    // waiting for the next byte or for close.
    EXPECT_GT(afterFull >> 16, 0);
    EXPECT_EQ(afterFull & 0xffff, 0);
    ASSERT_EQ(h.write(data.data() + 0xff00, 1), 1);
    EXPECT_EQ(h.seek(0, SEEK_CUR), afterFull | 1);
    ASSERT_EQ(h.close(), 0);
    auto blocks = blocksOf(readFile(p));
    // The 65280 bytes, the single byte and the empty end marker make three blocks.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].isize, 0xff00u);
    EXPECT_EQ(blocks[1].addr, afterFull >> 16);
    EXPECT_EQ(blocks[1].isize, 1u);
    EXPECT_EQ(blocks[2].isize, 0u);
    std::string out, err;
    ASSERT_EQ(readAll(p, out, err), 0);
    EXPECT_EQ(out, data);
}

TEST_F(BgzfTest, LevelsAndUncompressedModeRoundTrip) {
    std::string data = pattern(200000, 5);
    // The letter after w picks how blocks are compressed, by level or not at all. Each pass writes
    // the same path again, so the file must be replaced and not extended.
    for (const char* mode : {"w", "w0", "w1", "w9", "wu"}) {
        SCOPED_TRACE(mode);
        std::string p = compress("lv.gz", data, mode);
        std::string out, err;
        ASSERT_EQ(readAll(p, out, err), 0) << err;
        EXPECT_EQ(out, data);
    }
    BGZFHandle bad;
    // The mode names neither reading nor writing. The error text must be available even though the
    // open failed.
    EXPECT_EQ(bad.openFile(path("x.gz").c_str(), "a"), -1);
    EXPECT_STREQ(bad.error_string(), "usage error");
}

TEST_F(BgzfTest, TellAfterWholeBlockAndSeekBackUsesCache) {
    std::string data = pattern(150000, 2);
    std::string p = compress("t.gz", data);
    auto blocks = blocksOf(readFile(p));
    // 150000 bytes at 65280 a block make three data blocks, so block 1 is full and blocks[1] is
    // not the end marker.
    ASSERT_GE(blocks.size(), 3u);
    BGZFHandle h;
    ASSERT_EQ(h.openFile(p.c_str(), "r"), 0);
    std::string buf(0xff00, 0);
    ASSERT_EQ(h.read(buf.data(), 0xff00), 0xff00);
    // After the last byte of a block the position is given as the start of the next block, not as
    // offset 0xff00 in the old one. Offsets stored by an inline writer have the same form, so the
    // two can be compared directly.
    EXPECT_EQ(h.seek(0, SEEK_CUR), blocks[1].addr << 16);
    // A "record" that starts 10 bytes before the end of block 0 and runs into block 1.
    ASSERT_EQ(h.read(buf.data(), 50), 50);
    ASSERT_EQ(h.seek((blocks[0].addr << 16) | (0xff00 - 10), SEEK_SET), 0);
    // Re-reading it needs no file access: make the file unreadable underneath.
    writeFile(p, "");
    // Ten bytes come from block 0 and fifty from block 1, so both blocks must still be held in
    // memory after the seek back.
    ASSERT_EQ(h.read(buf.data(), 60), 60);
    EXPECT_EQ(buf.substr(0, 60), data.substr(0xff00 - 10, 60));
    EXPECT_EQ(h.seek(0, SEEK_CUR), (blocks[1].addr << 16) | 50);
}

TEST_F(BgzfTest, RandomSeeksMatchData) {
    std::string data = pattern(300000, 3);
    std::string p = compress("r.gz", data);
    auto blocks = blocksOf(readFile(p));
    BGZFHandle h;
    ASSERT_EQ(h.openFile(p.c_str(), "r"), 0);
    // The clone must keep a position of its own: the loop below alternates between it and the
    // original, and a shared position or block would show up as wrong data.
    std::unique_ptr<IOHandle> clone(h.clone());
    ASSERT_NE(clone, nullptr);
    std::mt19937 rng(9);
    std::string buf(5000, 0);
    for (int i = 0; i < 200; ++i) {
        size_t pos = rng() % (data.size() - 5000);
        size_t bi = pos / 0xff00;
        // This works because each data block but the last holds exactly 0xff00 bytes. Position
        // 70000 is in block 1 (70000 / 65280) at offset 4720.
        int64_t v = (blocks[bi].addr << 16) | (int64_t)(pos % 0xff00);
        IOHandle* r = (i % 2) ? clone.get() : &h;
        ASSERT_EQ(r->seek(v, SEEK_SET), 0);
        size_t got = 0;
        // A read may return fewer bytes than asked, so the rest is fetched in further calls; 0
        // would be a failure here because pos leaves 5000 bytes to read.
        while (got < 5000) {
            ssize_t n = r->read(buf.data() + got, 5000 - got);
            ASSERT_GT(n, 0);
            got += (size_t)n;
        }
        ASSERT_EQ(buf, data.substr(pos, 5000)) << "at " << pos;
    }
}

TEST_F(BgzfTest, EmptyBlockInsideFileEndsARead) {
    std::string a = "first part\n", b = "second part\n";
    std::string p1 = compress("a.gz", a), p2 = compress("b.gz", b);
    std::string joined = readFile(p1) + readFile(p2);  // a's end-of-file marker sits in the middle
    std::string p = path("j.gz");
    writeFile(p, joined);
    BGZFHandle h;
    ASSERT_EQ(h.openFile(p.c_str(), "r"), 0);
    char buf[100];
    EXPECT_EQ(h.read(buf, sizeof buf), (ssize_t)a.size());  // stops at the empty block
    EXPECT_FALSE(h.eof());
    EXPECT_EQ(h.read(buf, sizeof buf), (ssize_t)b.size());
    EXPECT_EQ(std::string(buf, b.size()), b);
    // Past the last data the reads give 0 without an error, and asking again changes nothing.
    EXPECT_EQ(h.read(buf, sizeof buf), 0);
    EXPECT_EQ(h.read(buf, sizeof buf), 0);
    EXPECT_TRUE(h.eof());
}

TEST_F(BgzfTest, ReadUntilCrossesBlocks) {
    std::string data = std::string(0xff00 - 3, 'x') + "abcdef\nrest\n";
    std::string p = compress("lines.gz", data);
    BGZFHandle h;
    ASSERT_EQ(h.openFile(p.c_str(), "r"), 0);
    std::string buf(0x20000, 0);
    // The first line is 65277 letters x and then seven bytes, of which three close block 0 and
    // four open block 1. The count includes the newline.
    EXPECT_EQ(h.read_until(buf.data(), buf.size(), '\n'), 0xff00 - 3 + 7);
    EXPECT_EQ(buf.substr(0xff00 - 3, 7), "abcdef\n");
    // The limit of 2 stops the read inside "rest", with no delimiter stored. The next call goes on
    // from there and returns the remaining "st" and its newline, 3 bytes.
    EXPECT_EQ(h.read_until(buf.data(), 2, '\n'), 2);
    EXPECT_EQ(h.read_until(buf.data(), buf.size(), '\n'), 3);
    EXPECT_EQ(h.read_until(buf.data(), buf.size(), '\n'), 0);
}

TEST_F(BgzfTest, SeekingAWriterIsAUsageError) {
    BGZFHandle h;
    ASSERT_EQ(h.openFile(path("w.gz").c_str(), "w"), 0);
    // Only the tell form of seek is open to a writer; moving to an absolute place is refused.
    EXPECT_EQ(h.seek(0, SEEK_SET), -1);
    EXPECT_STREQ(h.error_string(), "usage error");
}

TEST_F(BgzfTest, CopyRangeInsideOneBlockAndAcrossBlocks) {
    std::string data = pattern(250000, 4);
    std::string src = compress("src.gz", data);
    auto blocks = blocksOf(readFile(src));
    // Turns a position in the uncompressed data into a virtual offset of the source file, again
    // relying on full blocks of 0xff00 bytes.
    auto vo = [&](size_t pos) { return (blocks[pos / 0xff00].addr << 16) | (int64_t)(pos % 0xff00); };
    struct Case {
        size_t b, e;
        // One map entry is expected when the range stays within a block or begins on a block
        // start, two when it begins inside a block and runs on into later ones.
        size_t mapEntries;
    } cases[] = {{100, 900, 1}, {0xff00 - 50, 0xff00 * 2 + 50, 2}, {0xff00, 0xff00 * 3, 1}, {7, data.size(), 2}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.b << ".." << c.e);
        BGZFHandle in, out;
        ASSERT_EQ(in.openFile(src.c_str(), "r"), 0);
        std::string dst = path("dst.gz");
        ASSERT_EQ(out.openFile(dst.c_str(), "w"), 0);
        // Three bytes already pending in the output must come out ahead of the copied range,
        // neither lost nor overtaken by blocks copied whole.
        ASSERT_EQ(out.write("hdr", 3), 3);
        BlockMap map;
        ASSERT_EQ(out.copy_range(&in, vo(c.b), vo(c.e), &map), 0);
        EXPECT_EQ(map.size(), c.mapEntries);
        // The map is keyed by source offset, and its first key is the start of the range.
        EXPECT_EQ(map.begin()->first, vo(c.b));
        ASSERT_EQ(out.close(), 0);
        std::string got, err;
        ASSERT_EQ(readAll(dst, got, err), 0) << err;
        EXPECT_EQ(got, "hdr" + data.substr(c.b, c.e - c.b));
    }
    BGZFHandle out;
    ASSERT_EQ(out.openFile(path("d2.gz").c_str(), "w"), 0);
    POSIXIOHandle plain(-1, false);
    // A source that is not a BGZF stream gives -1, while damaged blocks in a BGZF source give -2
    // in the malformed cases below. The map is optional.
    EXPECT_EQ(out.copy_range(&plain, 0, 10, nullptr), -1);
}

TEST_F(BgzfTest, PoolOutputIsByteIdenticalAndTellLags) {
    std::string data = pattern(700000, 6);
    for (const char* mode : {"w", "w1"}) {
        SCOPED_TRACE(mode);
        std::string inlineFile = readFile(compress("inline.gz", data, mode));
        thread_coop coop;
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        // These functions and the writer all block on the same future, so none proceeds until
        // set_value, after all four have been spawned.
        for (int i = 0; i < 3; ++i) coop.spawn([started] { started.wait(); });
        std::string p = path("pool.gz");
        int64_t tellAfterThree = -1;
        // Starts as a failure, so a writer that returns early because its open failed is caught by
        // the check on rc.
        int rc = -1;
        coop.spawn([&] {
            started.wait();
            BGZFHandle h;
            if (h.openFile(p.c_str(), mode) < 0) return;
            EXPECT_EQ(h.setThreadPool(&coop), 0);
            EXPECT_EQ(h.write(data.data(), 3 * 0xff00), 3 * 0xff00);
            tellAfterThree = h.seek(0, SEEK_CUR);
            EXPECT_EQ(h.write(data.data() + 3 * 0xff00, data.size() - 3 * 0xff00), ssize_t(data.size() - 3 * 0xff00));
            rc = h.close();
        });
        go.set_value();
        // The writer sets rc and tellAfterThree through references, so they may be read only after
        // the join.
        coop.joinAll();
        EXPECT_EQ(rc, 0);
        // An inline writer moves its tell with each full block. On the pool it still says 0 after
        // three, which is why such a writer needs numbered positions to record where data lies.
        EXPECT_EQ(tellAfterThree, 0);
        EXPECT_EQ(readFile(p), inlineFile);
    }
}

TEST_F(BgzfTest, NumberedPositionsOfAPoolWriterResolveToTheInlineWritersOffsets) {
    // Pieces of varied sizes (some filling a block exactly, some longer than one); the
    // position before each piece, numbered on the pool, must resolve to what an inline writer
    // tells at the same point.
    std::string data = pattern(900000, 9);
    std::vector<size_t> cuts;
    for (size_t at = 0, k = 0; at < data.size(); ++k) {
        cuts.push_back(at);
        // The first pieces are 1000, 8919, 16838 and 65280 bytes long, so the cuts begin 0, 1000,
        // 9919, 26757, 92037.
        at += k % 7 == 3 ? 0xff00 : k % 11 == 5 ? 150000 : 1000 + (k * 7919) % 30000;
    }
    auto piece = [&](size_t i) {
        size_t end = i + 1 < cuts.size() ? cuts[i + 1] : data.size();
        return std::make_pair(data.data() + cuts[i], end - cuts[i]);
    };
    std::vector<int64_t> want;
    BGZFHandle plain;
    ASSERT_EQ(plain.openFile(path("plain.gz").c_str(), "w"), 0);
    for (size_t i = 0; i < cuts.size(); ++i) {
        // Taken before the write, so that want[i] is where piece i begins; the pool writer below
        // numbers its positions at the same points.
        want.push_back(plain.seek(0, SEEK_CUR));
        auto [p, n] = piece(i);
        ASSERT_EQ(plain.write(p, n), ssize_t(n));
    }
    ASSERT_EQ(plain.close(), 0);

    thread_coop coop;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    for (int i = 0; i < 3; ++i) coop.spawn([started] { started.wait(); });
    std::vector<int64_t> numbered, got;
    int rc = -1;
    coop.spawn([&] {
        started.wait();
        BGZFHandle h;
        if (h.openFile(path("pool.gz").c_str(), "w") < 0) return;
        // Numbering is switched on before the pool is attached and before the first byte, so it
        // covers all blocks of the file.
        h.numberBlocks();
        EXPECT_EQ(h.setThreadPool(&coop), 0);
        for (size_t i = 0; i < cuts.size(); ++i) {
            numbered.push_back(h.numberedTell());
            auto [p, n] = piece(i);
            if (h.write(p, n) != ssize_t(n)) return;
        }
        // A block's address depends on the compressed sizes of those before it. The flush and the
        // detaching of the pool therefore come first, and only then are the numbers resolved.
        if (h.flush() < 0 || h.setThreadPool(nullptr) < 0) return;
        for (int64_t v : numbered) got.push_back(h.resolveNumbered(v));
        rc = h.close();
    });
    go.set_value();
    coop.joinAll();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(readFile(path("pool.gz")), readFile(path("plain.gz")));
}

TEST_F(BgzfTest, PoolWithoutThreadsDetachAndReplace) {
    std::string data = pattern(400000, 8);
    std::string want = readFile(compress("want.gz", data));
    std::string p = path("p.gz");
    thread_coop a, b;  // no threads: the writer runs its own tasks
    BGZFHandle h;
    ASSERT_EQ(h.openFile(p.c_str(), "w"), 0);
    ASSERT_EQ(h.setThreadPool(&a), 0);
    ASSERT_EQ(h.write(data.data(), 150000), 150000);
    ASSERT_EQ(h.setThreadPool(&b), 0);  // first pool's blocks written before the switch
    // The 150000 bytes held two full blocks. Since the switch had them written out, the tell has
    // an address past zero again, unlike in the lagging case above.
    EXPECT_GT(h.seek(0, SEEK_CUR) >> 16, 0);
    ASSERT_EQ(h.write(data.data() + 150000, data.size() - 150000), (ssize_t)data.size() - 150000);
    ASSERT_EQ(h.setThreadPool(nullptr), 0);
    ASSERT_EQ(h.close(), 0);
    EXPECT_EQ(readFile(p), want);

    BGZFHandle r;
    ASSERT_EQ(r.openFile(p.c_str(), "r"), 0);
    // A reader accepts a pool as well, and its reads must work as before.
    EXPECT_EQ(r.setThreadPool(&a), 0);
    char buf[10];
    EXPECT_EQ(r.read(buf, 10), 10);
}

TEST_F(BgzfTest, BgzipFileInPlaceReplacesTheFile) {
    std::string data = pattern(100000, 10);
    std::string p = path("plain.txt");
    writeFile(p, data);
    bgzipFile(p.c_str(), p.c_str());
    std::string out, err;
    ASSERT_EQ(readAll(p, out, err), 0) << err;
    EXPECT_EQ(out, data);
    // Another name of the same file is in place too: the original survives until its copy is complete.
    std::string q = path("again.txt");
    writeFile(q, data);
    // A different spelling of the same path, so comparing the two names as strings would not
    // reveal that source and destination are one file.
    std::string alias = path("./again.txt");
    bgzipFile(q.c_str(), alias.c_str());
    // readAll appends, and out still holds the first file's text.
    out.clear();
    ASSERT_EQ(readAll(q, out, err), 0) << err;
    EXPECT_EQ(out, data);
    // Without a destination the output goes to the source name with .gz added.
    bgzipFile(p.c_str(), nullptr);
    EXPECT_FALSE(readFile(p + ".gz").empty());
    EXPECT_THROW(bgzipFile(path("missing").c_str(), nullptr), std::runtime_error);
}

// One case per class of malformed file; each must be a clean error, never a crash.
struct Malformed {
    // Used in the file name and as the gtest parameter name, so it must be unique and made of
    // letters, digits and underscores.
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing; they work from
    // the good file and its block list.
    std::string (*mutate)(const std::string& good, const std::vector<BlockInfo>& blocks);
    const char* error;  // null: reads fine (with the marker check reporting its absence)
};

// The good file holds 200000 bytes, thus three full blocks, one of 4160 bytes and the end marker.
// Entries 1 and 2 of the block list are therefore data blocks with more data behind them.
const Malformed kMalformed[] = {
    {"truncated", [](const std::string& g, const std::vector<BlockInfo>& b) { return g.substr(0, b[1].addr + 100); },
     "truncated file"},
    {"truncated_header", [](const std::string& g, const std::vector<BlockInfo>& b) { return g.substr(0, b[1].addr + 7); },
     "corrupted or invalid header"},
    {"missing_eof_block", [](const std::string& g, const std::vector<BlockInfo>&) { return g.substr(0, g.size() - 28); },
     nullptr},
    {"wrong_crc",
     [](const std::string& g, const std::vector<BlockInfo>& b) {
         std::string s = g;
         // The trailer is the CRC and then the length, four bytes each, so eight bytes before
         // block 2 is the first CRC byte of block 1.
         s[b[2].addr - 8] ^= 0x5a;
         return s;
     },
     "CRC32 checksum mismatch"},
    {"wrong_isize",
     [](const std::string& g, const std::vector<BlockInfo>& b) {
         std::string s = g;
         // Changes the low byte of block 0's stated length, 0xff00 to 0xff01, which no longer
         // agrees with what its data inflates to.
         s[b[1].addr - 4] ^= 1;
         return s;
     },
     "zlib error"},
    {"bsize_below_header",
     [](const std::string& g, const std::vector<BlockInfo>&) {
         std::string s = g;
         // A stored size of 10 means a block of 11 bytes, less than the 18-byte header itself.
         s[16] = 10;
         s[17] = 0;
         return s;
     },
     "corrupted or invalid header"},
    {"xlen_8",
     [](const std::string& g, const std::vector<BlockInfo>&) {
         std::string s = g;
         // The extra field's length goes from 6 to 8, so the header no longer has the fixed layout
         // of a BGZF block.
         s[10] = 8;
         return s;
     },
     "corrupted or invalid header"},
    {"trailing_garbage", [](const std::string& g, const std::vector<BlockInfo>&) { return g + "garbage!"; },
     "corrupted or invalid header"},
    {"trailing_fake_block",
     [](const std::string& g, const std::vector<BlockInfo>&) { return g + g.substr(0, 18) + std::string(40, '\0'); },
     "truncated file"},
};

class BgzfMalformedTest : public BgzfTest, public testing::WithParamInterface<Malformed> {};

TEST_P(BgzfMalformedTest, IsAClearError) {
    const Malformed& m = GetParam();
    std::string data = pattern(200000, 11);
    std::string good = readFile(compress("good.gz", data));
    std::string p = path(std::string(m.name) + ".gz");
    writeFile(p, m.mutate(good, blocksOf(good)));
    std::string out, err;
    int rc = readAll(p, out, err);
    BGZFHandle h;
    // Opening succeeds even for the damaged files; the errors come with the first use of a bad
    // block.
    ASSERT_EQ(h.openFile(p.c_str(), "r"), 0);
    if (m.error) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, m.error);
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, data);
        EXPECT_EQ(h.checkEofMarker(), 0);
    }
    // Copying raw blocks out of it fails the same way instead of copying garbage.
    if (m.error && std::string(m.name) != "wrong_crc" && std::string(m.name) != "wrong_isize") {
        BGZFHandle dst;
        ASSERT_EQ(dst.openFile(path("copy.gz").c_str(), "w"), 0);
        // Trailing bytes begin at address good.size(). The end passed below lies one address
        // further, so the copy has to look at them too instead of stopping at the good part.
        int64_t far = (int64_t)good.size() << 16;
        EXPECT_EQ(dst.copy_range(&h, 0, far + (1 << 16), nullptr), -2);
    }
}

INSTANTIATE_TEST_SUITE_P(Bgzf, BgzfMalformedTest, testing::ValuesIn(kMalformed),
                         [](const testing::TestParamInfo<Malformed>& i) { return std::string(i.param.name); });

TEST_F(BgzfTest, GoodFileHasEofMarker) {
    std::string p = compress("g.gz", pattern(1000));
    BGZFHandle h;
    ASSERT_EQ(h.openFile(p.c_str(), "r"), 0);
    // 1 means the marker is there; the missing_eof_block case above expects 0.
    EXPECT_EQ(h.checkEofMarker(), 1);
}

}  // namespace

}  // namespace korva
