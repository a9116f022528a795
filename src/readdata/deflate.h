// DEFLATE compression of BGZF and CRAM blocks: which compressor builds a block, at which level, and the builders.
//
// Three compressors write standard DEFLATE data; any gzip reader inflates what each makes:
//   igzip       ISA-L's level-1 compressor: the fastest, the largest output; only on processors with
//               AVX, SSE4.2, SSSE3 and AES-NI (`igzipAllowed`).
//   libdeflate  the ordinary compressor: smaller and faster than zlib at the same level.
//   zlib        the scalar twin: level 0 (stored blocks), and whatever the others cannot build.
// A `DeflatePolicy` names the compressor a block goes to first and the levels; a compressor that cannot
// build a block hands it down that list (igzip, libdeflate, zlib). A policy is chosen once per stream
// from the level asked for and the two switches read before main runs: the processor test, and the
// environment variable use_igzip (present, whatever its value: `igzipPreferred`).
//
// Worked example. `driver --algo ReadWriter --bam_compression 1 out.bam` on a processor with AVX: the
// BGZF writer's policy is {igzip, level 1, libdeflate level 1}. Each block of up to 65,280 bytes goes
// to igzip; a block of noise whose igzip data would not fit the 65,536-byte frame is built again by
// libdeflate at level 1, and by zlib only if libdeflate cannot fit it either. At the default level the
// policy is {libdeflate, level 6} unless use_igzip is set. A CRAM output hands each of its gzip blocks
// to `deflateToBuffer` with the codec's level (5 unless "compression_level" says otherwise) and zlib
// strategy: libdeflate at the codec's own scale of that level (5 -> 6), or igzip when use_igzip is set
// and the block is not run-length (Z_RLE) data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

struct libdeflate_compressor;

namespace korva::inline readdata {

// Process-wide switches, set during static initialisation and read-only afterwards.
// igzipAllowed: the processor has AVX, SSE4.2, SSSE3 and AES-NI (fast DEFLATE may run).
// igzipPreferred: the environment variable use_igzip exists (any value).
extern const int igzipAllowed;
extern const int igzipPreferred;

// The compressors, in the order a block is handed down.
enum class Deflater : uint8_t { Igzip, Libdeflate, Zlib };

// Which compressor builds a block first, and the levels each compressor is given.
struct DeflatePolicy {
    Deflater first = Deflater::Libdeflate;
    int level = -1;                     // zlib's scale: -1 its default (6), 0 stored, 1 fastest .. 9 smallest
    int libdeflateLevel = 6;            // libdeflate's scale (1 to 12); 0 skips libdeflate
    int strategy = Z_DEFAULT_STRATEGY;  // zlib's strategy (CRAM blocks of runs ask for Z_RLE)

    // A BGZF stream written at level (-1 to 9; anything else is the default): igzip first at level 1 or
    // when preferred, when allowed; zlib alone at level 0; else libdeflate at the same level.
    static DeflatePolicy bgzf(int level, int allowed = igzipAllowed, int preferred = igzipPreferred);
    // A gzip-compressed CRAM block: strategy is a zlib strategy, plus 10 to ask for the fast path. igzip
    // first when asked for or preferred, when allowed, unless the strategy is Z_RLE; else libdeflate at
    // the codec's scale (level x 1.23, one more from 8 on; Z_RLE blocks at 1), then zlib.
    static DeflatePolicy cramBlock(int level, int strategy, int allowed = igzipAllowed,
                                   int preferred = igzipPreferred);

    bool operator==(const DeflatePolicy&) const = default;
};

// Owners of compressor states: a libdeflate compressor, and a zlib stream set up by deflateInit2
// (deflateEnd, then freed).
struct LibdeflateCompressorFree {
    void operator()(libdeflate_compressor* c) const;
};
struct DeflateStreamEnd {
    void operator()(z_stream* z) const;
};
using LibdeflatePtr = std::unique_ptr<libdeflate_compressor, LibdeflateCompressorFree>;
using DeflateStreamPtr = std::unique_ptr<z_stream, DeflateStreamEnd>;

// A BGZF block's gzip header (with its BC extra field) and trailer (CRC-32 and size), in bytes.
constexpr int kBgzfHeaderSize = 18;
constexpr int kBgzfTrailerSize = 8;

// BGZF blocks under one policy: the libdeflate compressor and the zlib raw stream are made once and
// reused for every block. One thread at a time.
class BgzfDeflater {
public:
    static constexpr int kFrameSize = 65536;  // largest whole block: 18 header bytes, data, 8 trailer bytes

    // Null when a compressor state cannot be made (memory, or zlib refusing the level).
    static std::unique_ptr<BgzfDeflater> make(const DeflatePolicy& policy);
    // The calling thread's deflater for policy, made on first use and kept for the thread's life, so
    // that pool tasks of every writer share them. Null as make.
    static BgzfDeflater* forThread(const DeflatePolicy& policy);

    // Builds one BGZF block of in[0, len) (len at most 65,280) into out (kFrameSize bytes): the
    // block's size, or -1 when no compressor can fit it.
    int compress(const uint8_t* in, int len, uint8_t* out);
    const DeflatePolicy& policy() const { return policy_; }

private:
    explicit BgzfDeflater(const DeflatePolicy& policy) : policy_(policy) {}

    DeflatePolicy policy_;
    LibdeflatePtr ld_;      // when the policy gives libdeflate a level
    DeflateStreamPtr zs_;   // raw DEFLATE (window bits -15, memory level 8)
};

// Compresses in[0, len) with igzip into one gzip member framed as a BGZF block. *out/*outsize give a
// buffer; when it is null or smaller than 27 bytes a buffer is allocated with malloc (and grown as
// needed) and returned through *out. A caller's buffer is never grown: when the member does not fit,
// the result is null and the caller compresses the data another way. A member in an allocated buffer
// that is larger than a BGZF frame (65,536 bytes) has the plain 10-byte gzip header instead: the BGZF
// extra field cannot give its size. crc, when given, is the input's
// CRC-32. On success *outsize is the member's size and the buffer is returned.
uint8_t* igzipDeflateBlock(const uint8_t* in, int len, uint8_t** out, int* outsize, const uint32_t* crc);

// Compresses a CRAM block as one gzip member under DeflatePolicy::cramBlock(level, strategy). Buffer
// rules as igzipDeflateBlock, except that a given buffer too small for every compressor is a failure.
// Null on failure, after a message on stderr when zlib failed.
uint8_t* deflateToBuffer(const uint8_t* in, int len, uint8_t** out, int* outsize, const uint32_t* crc, int level,
                         int strategy);
// The same under any policy (the CRAM path and its twins in tests).
uint8_t* deflateGzipMember(const DeflatePolicy& policy, const uint8_t* in, int len, uint8_t** out, int* outsize,
                           const uint32_t* crc);

// Blocks built by igzip since start-up (all threads); lets callers and tests see that the fast path
// was taken.
uint64_t fastDeflateBlockCount();

}  // namespace korva::inline readdata
