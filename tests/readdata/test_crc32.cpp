// Unit tests of the CRC-32 routines against zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "readdata/crc32.h"

namespace korva {

namespace {

// Checks the CRC-32 routines against zlib's crc32 on seeded random bytes, over whole buffers and
// over buffers split in two. The dispatcher is run with the carry-less multiply switch off and,
// where the processor allows it, on; FlagGuard puts the process-wide switch back after each pass.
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
    // saved is read from the flag before the body overwrites it.
    FlagGuard(int& f, int v) : flag(f), saved(f) { flag = v; }
    ~FlagGuard() { flag = saved; }
};

// Values just below, at and above 32 bytes, and large ones.
const size_t kLengths[] = {0, 1, 31, 32, 33, 65536, 1 << 20};

TEST(Crc32, EveryRoutineEqualsZlibOnEveryLength) {
    // The 16 spare bytes leave room for the start at 3.
    auto data = randomBytes((1 << 20) + 16, 1);
    for (size_t len : kLengths) {
        // Also from a misaligned start.
        for (size_t start : {0, 3}) {
            SCOPED_TRACE(testing::Message() << "len " << len << " start " << start);
            const uint8_t* p = data.data() + start;
            uint32_t want = zlibCrc(0, p, len);
            EXPECT_EQ(crc32Crcutil(0, p, (int)len), want);
            // This routine takes no starting CRC, and is not called with an empty input.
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
    // A null pointer is fine when the length is 0.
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
                // The first piece's CRC is passed on as the start value of the second.
                uint32_t c = crc32Dispatch(0, data.data(), (int)first);
                EXPECT_EQ(crc32Dispatch(c, data.data() + first, (int)second), want);
            }
            uint32_t c = crc32Crcutil(0, data.data(), (int)first);
            EXPECT_EQ(crc32Crcutil(c, data.data() + first, (int)second), want);
        }
    }
}

}  // namespace

}  // namespace korva
