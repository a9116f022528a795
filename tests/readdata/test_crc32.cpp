// Unit tests of the CRC-32 routines against zlib and of the fast DEFLATE compressors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "readdata/crc32.h"

namespace korva {

namespace {

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

uint32_t zlibCrc(uint32_t crc, const uint8_t* p, size_t n) { return (uint32_t)crc32(crc, p, (uInt)n); }

// Restores a process-wide switch on scope exit.
struct FlagGuard {
    int& flag;
    int saved;
    FlagGuard(int& f, int v) : flag(f), saved(f) { flag = v; }
    ~FlagGuard() { flag = saved; }
};

const size_t kLengths[] = {0, 1, 31, 32, 33, 65536, 1 << 20};

TEST(Crc32, EveryRoutineEqualsZlibOnEveryLength) {
    auto data = randomBytes((1 << 20) + 16, 1);
    for (size_t len : kLengths) {
        // Also from a misaligned start.
        for (size_t start : {0, 3}) {
            SCOPED_TRACE(testing::Message() << "len " << len << " start " << start);
            const uint8_t* p = data.data() + start;
            uint32_t want = zlibCrc(0, p, len);
            EXPECT_EQ(crc32Crcutil(0, p, (int)len), want);
            if (len > 0 && crcClmulAllowed) {
                EXPECT_EQ(crc32Clmul(p, (int)len), want);
            }
            for (int clmul : {0, 1}) {
                if (clmul && !crcClmulAllowed) continue;
                FlagGuard g(crcClmulAllowed, clmul);
                EXPECT_EQ(crc32Dispatch(0, p, (int)len), want) << "clmul " << clmul;
            }
        }
    }
    EXPECT_EQ(crc32Dispatch(0, nullptr, 0), 0u);
}

TEST(Crc32, ContinuingEqualsCrcOfJoinedPieces) {
    auto data = randomBytes(5000, 2);
    for (size_t first : {0, 5, 31, 32, 100, 4000}) {
        for (size_t second : {0, 7, 32, 999}) {
            SCOPED_TRACE(testing::Message() << first << "+" << second);
            uint32_t want = zlibCrc(0, data.data(), first + second);
            for (int clmul : {0, 1}) {
                if (clmul && !crcClmulAllowed) continue;
                FlagGuard g(crcClmulAllowed, clmul);
                uint32_t c = crc32Dispatch(0, data.data(), (int)first);
                EXPECT_EQ(crc32Dispatch(c, data.data() + first, (int)second), want);
            }
            uint32_t c = crc32Crcutil(0, data.data(), (int)first);
            EXPECT_EQ(crc32Crcutil(c, data.data() + first, (int)second), want);
        }
    }
}

std::vector<uint8_t> rawInflate(const uint8_t* p, size_t n, size_t expect, int windowBits) {
    std::vector<uint8_t> out(expect + 1);
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, windowBits), Z_OK);
    zs.next_in = const_cast<uint8_t*>(p);
    zs.avail_in = (uInt)n;
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

TEST(Crc32, IgzipMemberInflatesWithZlibAndCarriesCrcAndSize) {
    if (!igzipAllowed) GTEST_SKIP() << "processor lacks the fast DEFLATE instructions";
    std::vector<uint8_t> text;
    for (int i = 0; text.size() < 0xff00; ++i) {
        std::string line = "chr1\t" + std::to_string(i * 13) + "\tACGTTGCA\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(0xff00);
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "caller buffer" : "allocated buffer");
        std::vector<uint8_t> buf(65536);
        uint8_t* out = own ? buf.data() : nullptr;
        int size = own ? (int)buf.size() : 0;
        ASSERT_NE(igzipDeflateBlock(text.data(), (int)text.size(), &out, &size, nullptr), nullptr);
        ASSERT_GE(size, 28);
        EXPECT_EQ(out[0], 0x1f);
        EXPECT_EQ(out[12], 'B');
        EXPECT_EQ(out[16] | out[17] << 8, size - 1);
        EXPECT_EQ(rawInflate(out + 18, size - 26, text.size(), -15), text);
        EXPECT_EQ(le32(out + size - 8), zlibCrc(0, text.data(), text.size()));
        EXPECT_EQ(le32(out + size - 4), text.size());
        if (!own) free(out);
    }
    // Incompressible data does not fit a caller's 64 KiB frame; the caller must fall back.
    auto noise = randomBytes(0xff00, 3);
    std::vector<uint8_t> small(65536);
    uint8_t* out = small.data();
    int size = (int)small.size();
    uint8_t* r = igzipDeflateBlock(noise.data(), (int)noise.size(), &out, &size, nullptr);
    if (r) {
        EXPECT_LE(size, 65536);
    }
    // With an allocated buffer it always succeeds.
    out = nullptr;
    size = 0;
    ASSERT_NE(igzipDeflateBlock(noise.data(), (int)noise.size(), &out, &size, nullptr), nullptr);
    EXPECT_EQ(rawInflate(out + 18, size - 26, noise.size(), -15), noise);
    free(out);
}

TEST(Crc32, DeflateToBufferGivesGzipAndRleStaysOffTheFastPath) {
    std::vector<uint8_t> data(100000, 'A');
    for (size_t i = 0; i < data.size(); i += 7) data[i] = 'C';
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_RLE, Z_RLE + 10, 10}) {
        SCOPED_TRACE(strategy);
        uint64_t before = fastDeflateBlockCount();
        uint8_t* out = nullptr;
        int size = 0;
        ASSERT_NE(deflateToBuffer(data.data(), (int)data.size(), &out, &size, nullptr, 5, strategy), nullptr);
        EXPECT_EQ(rawInflate(out, size, data.size(), 31), data);  // gzip wrapper either way
        uint64_t fast = fastDeflateBlockCount() - before;
        if (strategy == Z_RLE || strategy == Z_RLE + 10 || (strategy < 10 && !igzipPreferred)) {
            EXPECT_EQ(fast, 0u);
        }
        if (strategy == 10 && igzipAllowed) {
            EXPECT_EQ(fast, 1u);
        }
        free(out);
    }
}

}  // namespace

}  // namespace korva
