// Unit tests of the DEFLATE policy choice and of the BGZF and CRAM block builders against zlib's inflate.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "readdata/bgzfinflate.h"
#include "readdata/crc32.h"
#include "readdata/deflate.h"
#include "support/upperstate.h"

namespace korva {

namespace {

// Builds gzip and BGZF members from text, runs and noise with each available compressor and checks
// that zlib inflates them to the input. DeflatePolicy decides which compressor goes first and at
// what level; the builders take a policy and may hand a block on to another compressor, which the
// tests observe through fastDeflateBlockCount. Headers and trailers are also checked byte by byte,
// since block size, CRC and length must be right for readers that use them without inflating.
// Cases that need the igzip instructions are run only where igzipAllowed is set.
std::vector<uint8_t> randomInput(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

// Tab-separated lines of the redundancy of VCF text.
std::vector<uint8_t> textBytes(size_t n) {
    std::vector<uint8_t> text;
    for (int i = 0; text.size() < n; ++i) {
        std::string line = "chr1\t" + std::to_string(i * 13) + "\tACGTTGCA\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    // The loop stops after the line that reaches n, so the last line is usually cut short here.
    text.resize(n);
    return text;
}

// Inflates in a single call and returns exactly what came out. windowBits follows zlib's rule: -15
// reads raw DEFLATE data, 31 a gzip member, whose CRC and length zlib then checks itself.
std::vector<uint8_t> inflateAll(const uint8_t* p, size_t n, size_t expect, int windowBits) {
    // The spare byte lets output that is one byte too long show up as a wrong size in the caller's
    // comparison, and keeps the buffer from being empty when nothing is expected.
    std::vector<uint8_t> out(expect + 1);
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, windowBits), Z_OK);
    zs.next_in = const_cast<uint8_t*>(p);
    zs.avail_in = (uInt)n;
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    // With Z_FINISH the whole stream has to end in this call; data cut short or output that does
    // not fit gives another code.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the member";
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// Reads four bytes low byte first on any host. The top byte is cast before the shift because a
// value of 0x80 or more would otherwise reach the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The header length of a gzip member of size bytes as the builders write it: the 18-byte BGZF header,
// whose BSIZE must be the member's size less one, or the plain 10-byte one.
int memberHeader(const uint8_t* p, int size) {
    EXPECT_EQ(p[0], 0x1f);
    EXPECT_EQ(p[1], 0x8b);
    // Bit 4 of the flags byte says that an extra field follows; without it the header ends after
    // 10 bytes.
    if (!(p[3] & 4)) return 10;
    // Two identifier bytes, a two-byte length and the two-byte BSIZE make 6, which brings the
    // header to 18 bytes.
    EXPECT_EQ(p[10] | p[11] << 8, 6) << "XLEN";
    EXPECT_EQ(p[12], 'B');
    EXPECT_EQ(p[13], 'C');
    EXPECT_EQ(p[16] | p[17] << 8, size - 1) << "BSIZE";
    return 18;
}

// Gives test messages a readable compressor name, and lets a failed comparison print it instead of
// a number.
const char* name(Deflater d) {
    switch (d) {
        case Deflater::Igzip: return "igzip";
        case Deflater::Libdeflate: return "libdeflate";
        case Deflater::Zlib: return "zlib";
    }
    return "?";
}

TEST(DeflatePolicy, ChoiceOfCompressorAndLevels) {
    using enum Deflater;
    // One row of the decision table: the policy obtained, then the compressor, level, libdeflate
    // level and strategy it must hold.
    struct Case {
        const char* what;
        DeflatePolicy got;
        Deflater first;
        int level, libdeflateLevel, strategy;
    };
    // The level stays as asked, except that an out-of-range 12 becomes -1, the default. The
    // libdeflate level is a translation: CRAM level 5 maps to 6 and 9 to 12, but a run-length
    // strategy lowers level 5 to 1. The 10 added to a strategy only asks for the fast path and is
    // gone from the result.
    const Case cases[] = {
        // BGZF: level (-1 to 9), processor allowed, use_igzip present.
        {"bgzf default", DeflatePolicy::bgzf(-1, 1, 0), Libdeflate, -1, 6, Z_DEFAULT_STRATEGY},
        {"bgzf 6", DeflatePolicy::bgzf(6, 1, 0), Libdeflate, 6, 6, Z_DEFAULT_STRATEGY},
        {"bgzf 9", DeflatePolicy::bgzf(9, 1, 0), Libdeflate, 9, 9, Z_DEFAULT_STRATEGY},
        {"bgzf out of range", DeflatePolicy::bgzf(12, 1, 0), Libdeflate, -1, 6, Z_DEFAULT_STRATEGY},
        {"bgzf 1 is the fast level", DeflatePolicy::bgzf(1, 1, 0), Igzip, 1, 1, Z_DEFAULT_STRATEGY},
        {"bgzf 1 without the instructions", DeflatePolicy::bgzf(1, 0, 0), Libdeflate, 1, 1, Z_DEFAULT_STRATEGY},
        {"bgzf 6 with use_igzip", DeflatePolicy::bgzf(6, 1, 1), Igzip, 6, 6, Z_DEFAULT_STRATEGY},
        {"bgzf 6 with use_igzip, no instructions", DeflatePolicy::bgzf(6, 0, 1), Libdeflate, 6, 6,
         Z_DEFAULT_STRATEGY},
        {"bgzf 0 stores", DeflatePolicy::bgzf(0, 1, 0), Zlib, 0, 0, Z_DEFAULT_STRATEGY},
        {"bgzf 0 with use_igzip", DeflatePolicy::bgzf(0, 1, 1), Igzip, 0, 0, Z_DEFAULT_STRATEGY},
        // CRAM gzip blocks: codec level, zlib strategy (+10 asks for the fast path), allowed, preferred.
        {"cram 5", DeflatePolicy::cramBlock(5, Z_FILTERED, 1, 0), Libdeflate, 5, 6, Z_FILTERED},
        {"cram 5 with use_igzip", DeflatePolicy::cramBlock(5, Z_FILTERED, 1, 1), Igzip, 5, 6, Z_FILTERED},
        {"cram 5 with use_igzip, no instructions", DeflatePolicy::cramBlock(5, Z_FILTERED, 0, 1), Libdeflate, 5, 6,
         Z_FILTERED},
        {"cram 5 asking for the fast path", DeflatePolicy::cramBlock(5, Z_FILTERED + 10, 1, 0), Igzip, 5, 6,
         Z_FILTERED},
        {"cram runs with use_igzip", DeflatePolicy::cramBlock(5, Z_RLE, 1, 1), Libdeflate, 5, 1, Z_RLE},
        {"cram runs asking for the fast path", DeflatePolicy::cramBlock(5, Z_RLE + 10, 1, 0), Libdeflate, 5, 1,
         Z_RLE},
        {"cram 1", DeflatePolicy::cramBlock(1, Z_DEFAULT_STRATEGY, 1, 0), Libdeflate, 1, 1, Z_DEFAULT_STRATEGY},
        {"cram 6", DeflatePolicy::cramBlock(6, Z_FILTERED, 1, 0), Libdeflate, 6, 7, Z_FILTERED},
        {"cram 7", DeflatePolicy::cramBlock(7, Z_FILTERED, 1, 0), Libdeflate, 7, 9, Z_FILTERED},
        {"cram 8", DeflatePolicy::cramBlock(8, Z_FILTERED, 1, 0), Libdeflate, 8, 10, Z_FILTERED},
        {"cram 9", DeflatePolicy::cramBlock(9, Z_FILTERED, 1, 0), Libdeflate, 9, 12, Z_FILTERED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(name(c.got.first), name(c.first));
        EXPECT_EQ(c.got.level, c.level);
        // Checked on igzip rows too, because the policy must carry a usable level for a block that
        // the fast path hands on.
        EXPECT_EQ(c.got.libdeflateLevel, c.libdeflateLevel);
        EXPECT_EQ(c.got.strategy, c.strategy);
    }
    // Without arguments the policy follows the switches read at start-up.
    EXPECT_EQ(DeflatePolicy::bgzf(1), DeflatePolicy::bgzf(1, igzipAllowed, igzipPreferred));
    EXPECT_EQ(DeflatePolicy::cramBlock(5, Z_FILTERED), DeflatePolicy::cramBlock(5, Z_FILTERED, igzipAllowed,
                                                                                igzipPreferred));
}

// The policies a twin comparison runs: every compressor first, at the levels BGZF writers use.
std::vector<DeflatePolicy> bgzfPolicies() {
    // Passing 0 for the processor flag keeps igzip out on any machine, leaving libdeflate for
    // three of these and zlib for the stored level 0.
    std::vector<DeflatePolicy> out = {DeflatePolicy::bgzf(-1, 0, 0), DeflatePolicy::bgzf(1, 0, 0),
                                      DeflatePolicy::bgzf(9, 0, 0), DeflatePolicy::bgzf(0, 0, 0)};
    DeflatePolicy zlib6 = DeflatePolicy::bgzf(6, 0, 0);
    // The policy rules give zlib the first place only at level 0, so at level 6 it has to be put
    // there by hand.
    zlib6.first = Deflater::Zlib;
    out.push_back(zlib6);
    // These two put igzip first, once through level 1 and once through the preference switch at
    // level 0.
    if (igzipAllowed) {
        out.push_back(DeflatePolicy::bgzf(1, 1, 0));
        out.push_back(DeflatePolicy::bgzf(0, 1, 1));
    }
    return out;
}

TEST(BgzfDeflater, EveryCompressorBuildsBlocksThatInflateToTheInput) {
    // 0xff00 bytes is a full BGZF block, the most a writer hands over at once. The noise is the
    // input that gains nothing from compression and so comes closest to the frame limit.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> inputs = {
        {"empty", {}},
        {"one byte", {'A'}},
        {"text", textBytes(0xff00)},
        {"one repeated byte", std::vector<uint8_t>(0xff00, 'N')},
        {"noise", randomInput(0xff00, 3)},
    };
    for (const DeflatePolicy& p : bgzfPolicies()) {
        // One deflater serves all the inputs in turn, so state left over from one block would
        // spoil the next.
        auto d = BgzfDeflater::make(p);
        ASSERT_NE(d, nullptr);
        for (const auto& [what, data] : inputs) {
            SCOPED_TRACE(testing::Message() << name(p.first) << " level " << p.level << ", " << what);
            std::vector<uint8_t> out(BgzfDeflater::kFrameSize);
            uint64_t fastBefore = fastDeflateBlockCount();
            int size = d->compress(data.data(), (int)data.size(), out.data());
            // The smallest possible block: 18 bytes of header, 2 of DEFLATE data for an empty
            // input and 8 of trailer.
            ASSERT_GE(size, 28);
            ASSERT_LE(size, BgzfDeflater::kFrameSize);
            // The two gzip magic bytes, method 8 for DEFLATE and the flag for an extra field.
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{0x1f, 0x8b, 8, 4}));
            EXPECT_EQ(out[12], 'B');
            EXPECT_EQ(out[13], 'C');
            EXPECT_EQ(out[16] | out[17] << 8, size - 1);
            // Skips the header and leaves out the trailer, 18 + 8 = 26 bytes, so that the raw data
            // is proved to fill exactly the space between them.
            EXPECT_EQ(inflateAll(out.data() + 18, size - 26, data.size(), -15), data);
            EXPECT_EQ(le32(out.data() + size - 8), (uint32_t)crc32(0, data.data(), (uInt)data.size()));
            EXPECT_EQ(le32(out.data() + size - 4), data.size());
            // The whole block is one gzip member too.
            EXPECT_EQ(inflateAll(out.data(), size, data.size(), 31), data);
            // The counter must move for igzip alone. Noise is left open, since its output may not
            // fit the frame and another compressor may then build the block.
            if (p.first != Deflater::Igzip) {
                EXPECT_EQ(fastDeflateBlockCount(), fastBefore);
            } else if (std::string(what) != "noise") {
                EXPECT_GT(fastDeflateBlockCount(), fastBefore);
            }
        }
    }
}

TEST(BgzfDeflater, ThreadDeflatersAreKeptPerPolicy) {
    DeflatePolicy a = DeflatePolicy::bgzf(6, 0, 0), b = DeflatePolicy::bgzf(1, 0, 0);
    BgzfDeflater* da = BgzfDeflater::forThread(a);
    ASSERT_NE(da, nullptr);
    // The same policy on the same thread gives back the same object, not a new one.
    EXPECT_EQ(BgzfDeflater::forThread(a), da);
    BgzfDeflater* db = BgzfDeflater::forThread(b);
    ASSERT_NE(db, nullptr);
    EXPECT_NE(db, da);
    // The second deflater must really belong to the second policy and not be the first one handed
    // out again.
    EXPECT_EQ(db->policy(), b);
}

TEST(IgzipDeflateBlock, MemberInflatesWithZlibAndCarriesCrcAndSize) {
    if (!igzipAllowed) GTEST_SKIP() << "processor lacks the fast DEFLATE instructions";
    std::vector<uint8_t> text = textBytes(0xff00);
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "caller buffer" : "allocated buffer");
        std::vector<uint8_t> buf(65536);
        // Both arguments go in and out: a null pointer with size 0 asks for an allocated buffer,
        // otherwise size brings in the capacity. On return size is the member's length.
        uint8_t* out = own ? buf.data() : nullptr;
        int size = own ? (int)buf.size() : 0;
        ASSERT_NE(igzipDeflateBlock(text.data(), (int)text.size(), &out, &size, nullptr), nullptr);
        ASSERT_GE(size, 28);
        EXPECT_EQ(out[0], 0x1f);
        EXPECT_EQ(out[12], 'B');
        EXPECT_EQ(out[16] | out[17] << 8, size - 1);
        EXPECT_EQ(inflateAll(out + 18, size - 26, text.size(), -15), text);
        EXPECT_EQ(le32(out + size - 8), (uint32_t)crc32(0, text.data(), (uInt)text.size()));
        EXPECT_EQ(le32(out + size - 4), text.size());
        // An allocated buffer belongs to the caller, who releases it with free; the other one is
        // owned by the vector.
        if (!own) free(out);
    }
    // Incompressible data may not fit a caller's 64 KiB frame; the caller must fall back.
    auto noise = randomInput(0xff00, 3);
    std::vector<uint8_t> small(65536);
    uint8_t* out = small.data();
    int size = (int)small.size();
    uint8_t* r = igzipDeflateBlock(noise.data(), (int)noise.size(), &out, &size, nullptr);
    // Either outcome is allowed, but a block that is returned must lie within the capacity given.
    if (r) {
        EXPECT_LE(size, 65536);
    }
    // With an allocated buffer it always succeeds; a member past the 64 KiB frame has no BGZF field,
    // as BSIZE cannot hold its size.
    for (size_t n : {size_t(0xff00), size_t(0x10000), size_t(200000)}) {
        SCOPED_TRACE(n);
        auto data = randomInput(n, 3);
        out = nullptr;
        size = 0;
        ASSERT_NE(igzipDeflateBlock(data.data(), (int)data.size(), &out, &size, nullptr), nullptr);
        // The header length is read from the output and then checked against the size. Noise of
        // 0x10000 bytes cannot shrink, so with header and trailer the member passes 65536 bytes
        // and must have the plain 10-byte header.
        const int header = memberHeader(out, size);
        EXPECT_EQ(header, size <= 65536 ? 18 : 10);
        EXPECT_EQ(inflateAll(out + header, size - header - 8, data.size(), -15), data);
        // The whole member must be readable by an ordinary gzip reader with either header.
        EXPECT_EQ(inflateAll(out, size, data.size(), 31), data);
        EXPECT_EQ(le32(out + size - 8), (uint32_t)crc32(0, data.data(), (uInt)data.size()));
        EXPECT_EQ(le32(out + size - 4), data.size());
        free(out);
    }
}

// ISA-L's CRC-32 folding and igzip's coders return from their AVX2 and AVX-512 paths with the upper halves of
// the vector registers dirty. Each call into them leaves them clean, or every legacy-SSE instruction the
// thread runs afterwards (libm's exp in the mixture model) waits on them.
TEST(IsalCalls, LeaveTheUpperVectorStateClean) {
    const std::string why = upperstate::unobservable();
    // Where the register state cannot be observed, the test could prove nothing, so it is skipped
    // with the reason.
    if (!why.empty()) GTEST_SKIP() << why;
    const std::vector<uint8_t> text = textBytes(0xff00);
    const int len = (int)text.size();
    // zlib's own CRC is the reference for the calls below, and one of them also takes it as a
    // ready-made input.
    const uint32_t crc = (uint32_t)crc32(0, text.data(), (uInt)len);
    // Raw DEFLATE data of the text made by zlib, as a BGZF block carries it.
    std::vector<uint8_t> raw(compressBound((uLong)len));
    z_stream zs{};
    // The window of -15 leaves out the zlib wrapper, so raw holds only what lies between a block's
    // header and trailer.
    ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    zs.next_in = const_cast<uint8_t*>(text.data());
    zs.avail_in = (uInt)len;
    zs.next_out = raw.data();
    zs.avail_out = (uInt)raw.size();
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    raw.resize(zs.total_out);
    deflateEnd(&zs);
    std::vector<uint8_t> out(65536);

    const struct {
        const char* name;
        // False where the processor lacks the instructions the routine needs; the row is then
        // passed over.
        bool run;
        std::function<bool()> call;  // true when the call gave the right result
    } cases[] = {
        {"crc32Clmul", crcClmulAllowed != 0, [&] { return crc32Clmul(text.data(), len) == crc; }},
        {"crc32Dispatch", true, [&] { return crc32Dispatch(0, text.data(), len) == crc; }},
        {"inflateBgzfData with its CRC", true,
         [&] {
             uint32_t c = 0;
             // The return value is the inflated length, and the CRC of the output comes back
             // through the pointer, so one call covers both pieces of work.
             return inflateBgzfData(raw.data(), (int)raw.size(), out.data(), (int)out.size(), &c) == len && c == crc;
         }},
        {"igzipDeflateBlock", igzipAllowed != 0,
         [&] {
             uint8_t* block = nullptr;
             int size = 0;
             // The text's CRC is handed in here, while the other tests pass null and still expect
             // the right CRC in the trailer.
             uint8_t* r = igzipDeflateBlock(text.data(), len, &block, &size, &crc);
             free(r);
             return r != nullptr;
         }},
    };
    for (const auto& c : cases) {
        if (!c.run) continue;
        // Starts each case from a clean state, so that a dirty one can only come from the call
        // under test.
        upperstate::clean();
        const bool right = c.call();
        // Read directly after the call and kept in a variable. The EXPECT macros and the printing
        // run library code that could itself change the registers.
        const bool dirty = upperstate::inUse();
        EXPECT_TRUE(right) << c.name;
        EXPECT_FALSE(dirty) << c.name;
    }
}

TEST(DeflateToBuffer, GivesGzipAndRleStaysOffTheFastPath) {
    std::vector<uint8_t> data(100000, 'A');
    // A C at each seventh place among the As gives short runs, data that each of the strategies
    // can handle.
    for (size_t i = 0; i < data.size(); i += 7) data[i] = 'C';
    // The last value is the default strategy, which is 0, with 10 added to ask for the fast path.
    // Run-length coding with the same addition must still stay off it.
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE, Z_RLE + 10, 10}) {
        SCOPED_TRACE(strategy);
        // The counter carries on from earlier blocks, so only the difference across the call means
        // anything.
        uint64_t before = fastDeflateBlockCount();
        uint8_t* out = nullptr;
        int size = 0;
        ASSERT_NE(deflateToBuffer(data.data(), (int)data.size(), &out, &size, nullptr, 5, strategy), nullptr);
        EXPECT_EQ(inflateAll(out, size, data.size(), 31), data);  // gzip wrapper either way
        uint64_t fast = fastDeflateBlockCount() - before;
        // Ordinary strategies stay off the fast path only while igzip is not preferred; with the
        // preference set, no count is demanded of them.
        if (strategy == Z_RLE || strategy == Z_RLE + 10 || (strategy < 10 && !igzipPreferred)) {
            EXPECT_EQ(fast, 0u);
        }
        if (strategy == 10 && igzipAllowed) {
            // All 100000 bytes go into a single fast member, not one per BGZF-sized piece.
            EXPECT_EQ(fast, 1u);
        }
        free(out);
    }
}

// A CRAM block of any size through every compressor: one gzip member that inflates to the block.
// The fast path's member carries the BGZF extra field, which gzip readers pass over, with its right
// size while the member fits 64 KiB, and no extra field beyond.
TEST(DeflateGzipMember, EveryCompressorGivesOneMemberOfTheBlock) {
    // The sizes go well past a 64 KiB frame, as CRAM blocks are not bound by it, and include a
    // block with no data.
    std::vector<std::pair<const char*, std::vector<uint8_t>>> inputs = {
        {"empty", {}},
        {"quality-like text", textBytes(300000)},
        {"noise larger than a BGZF frame", randomInput(200000, 9)},
    };
    std::vector<DeflatePolicy> policies = {DeflatePolicy::cramBlock(5, Z_FILTERED, 0, 0),
                                           DeflatePolicy::cramBlock(9, Z_FILTERED, 0, 0),
                                           DeflatePolicy::cramBlock(5, Z_RLE, 0, 0)};
    for (DeflatePolicy zlib : {DeflatePolicy::cramBlock(5, Z_FILTERED, 0, 0),
                               DeflatePolicy::cramBlock(5, Z_RLE, 0, 0)}) {
        // With these arguments cramBlock puts libdeflate first, so zlib is set by hand to have it
        // tested for itself.
        zlib.first = Deflater::Zlib;
        policies.push_back(zlib);
    }
    // Only the filtered strategy is added for igzip, because the policy sends run-length blocks to
    // libdeflate even when igzip is preferred.
    if (igzipAllowed) policies.push_back(DeflatePolicy::cramBlock(5, Z_FILTERED, 1, 1));
    for (const DeflatePolicy& p : policies) {
        for (const auto& [what, data] : inputs) {
            SCOPED_TRACE(testing::Message() << name(p.first) << " strategy " << p.strategy << ", " << what);
            uint8_t* out = nullptr;
            int size = 0;
            ASSERT_NE(deflateGzipMember(p, data.data(), (int)data.size(), &out, &size, nullptr), nullptr);
            // inflateAll also insists that no input is left over, which is what proves there is
            // one member and not several.
            EXPECT_EQ(inflateAll(out, size, data.size(), 31), data);
            // The 200000 bytes of noise stay above 65536, so even the igzip member has the 10-byte
            // header there. Members from the other compressors have it at any size.
            EXPECT_EQ(memberHeader(out, size), p.first == Deflater::Igzip && size <= 65536 ? 18 : 10);
            free(out);
        }
    }
}

TEST(DeflateGzipMember, CallerBufferTooSmallFailsEveryWay) {
    // 5000 random bytes cannot be squeezed into the 1000 given below, whichever compressor tries.
    auto noise = randomInput(5000, 4);
    std::vector<DeflatePolicy> policies = {DeflatePolicy::cramBlock(5, Z_FILTERED, 0, 0)};
    DeflatePolicy zlib = policies[0];
    zlib.first = Deflater::Zlib;
    policies.push_back(zlib);
    if (igzipAllowed) policies.push_back(DeflatePolicy::cramBlock(5, Z_FILTERED, 1, 1));
    for (const DeflatePolicy& p : policies) {
        SCOPED_TRACE(name(p.first));
        std::vector<uint8_t> buf(1000);
        uint8_t* out = buf.data();
        int size = (int)buf.size();
        // The failure is reported on stderr, which is captured to check the message and must be
        // collected again before the next policy.
        testing::internal::CaptureStderr();
        // With a buffer supplied, running out of room has to give null; allocating a larger one
        // would leave the caller with memory it does not know it owns.
        EXPECT_EQ(deflateGzipMember(p, noise.data(), (int)noise.size(), &out, &size, nullptr), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, buf.data());  // the caller's buffer is never replaced
        // Each compressor hands the block down; zlib, the last, says why it failed.
        EXPECT_TRUE(err.starts_with("zlib deflate error: ") ||
                    err == "Deflate produced larger output than expected. Abort\n")
            << err;
    }
}

}  // namespace

}  // namespace korva
