// DEFLATE compression of BGZF and CRAM blocks: the policy choice, the igzip, libdeflate and zlib builders.
#include "readdata/deflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/cpu.h"
#include "readdata/crc32.h"

namespace korva::inline readdata {

namespace {

int initIgzipAllowed() {
    // The raw AVX bit, without the operating system's YMM state: ISA-L checks that itself, and the
    // compressor chosen here decides the BGZF bytes written.
    const CpuFeatures f = probeCpuFeatures();
    return f.maxLeaf > 0 && f.avxBit && f.hasSse42() && f.hasSsse3() && f.hasAes() ? 1 : 0;
}

int initIgzipPreferred() { return getenv("use_igzip") != nullptr ? 1 : 0; }

std::atomic<uint64_t> fastBlocks{0};

constexpr int kDeflateRoom = BgzfDeflater::kFrameSize - kBgzfHeaderSize - kBgzfTrailerSize;  // 65,510

// ID1 ID2 CM FLG(FEXTRA) MTIME(4) XFL OS(unknown) XLEN(6) 'B' 'C' SLEN(2); BSIZE follows.
const uint8_t kBgzfHeader[16] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 'B', 'C', 0x02, 0};
// ID1 ID2 CM FLG(none) MTIME(4) XFL OS(unknown): a gzip member without the extra field.
constexpr int kPlainHeaderSize = 10;
const uint8_t kPlainGzipHeader[kPlainHeaderSize] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};

void putLE32(uint8_t* p, uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
    p[2] = (v >> 16) & 0xff;
    p[3] = (v >> 24) & 0xff;
}

// Completes a BGZF block whose DEFLATE data (deflated bytes) follows the header at out: trailer and
// BSIZE. The block's size.
int frameBlock(uint8_t* out, int deflated, uint32_t crc, int len) {
    int total = kBgzfHeaderSize + deflated + kBgzfTrailerSize;
    putLE32(out + total - 8, crc);
    putLE32(out + total - 4, (uint32_t)len);
    out[16] = (total - 1) & 0xff;
    out[17] = ((total - 1) >> 8) & 0xff;
    return total;
}

// igzip's level-1 working memory, one per thread.
uint8_t* levelBuffer() {
    thread_local struct Buf {
        uint8_t* p = (uint8_t*)malloc(ISAL_DEF_LVL1_DEFAULT);
        ~Buf() { free(p); }
    } buf;
    return buf.p;
}

// A raw deflate stream (no zlib or gzip framing) of level; null when zlib cannot set it up.
DeflateStreamPtr newRawStream(int level) {
    auto zs = std::make_unique<z_stream>();
    if (deflateInit2(zs.get(), level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    return DeflateStreamPtr(zs.release());
}

// The calling thread's libdeflate compressor of level (1 to 12), made on first use.
libdeflate_compressor* threadLibdeflate(int level) {
    thread_local LibdeflatePtr made[13];
    if (level < 1 || level > 12) return nullptr;
    if (!made[level]) made[level].reset(libdeflate_alloc_compressor(level));
    return made[level].get();
}

// zlib's gzip member (window bits 31, memory level 9) of in into buf (size bytes). The member's size,
// or -1 after a message on stderr.
int zlibGzipMember(const DeflatePolicy& p, const uint8_t* in, int len, uint8_t* buf, size_t size) {
    z_stream zs{};
    int rc = deflateInit2(&zs, p.level, Z_DEFLATED, 31, 9, p.strategy);
    if (rc != Z_OK) {
        fprintf(stderr, "zlib deflateInit2 error: %s\n", zs.msg ? zs.msg : zError(rc));
        return -1;
    }
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = (uInt)len;
    bool failed = false;
    while (zs.avail_in > 0) {
        if (zs.total_out >= size) {
            fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
            deflateEnd(&zs);
            return -1;
        }
        zs.next_out = buf + zs.total_out;
        zs.avail_out = (uInt)(size - zs.total_out);
        rc = deflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK) {
            fprintf(stderr, "zlib deflate error: %s\n", zs.msg ? zs.msg : zError(rc));
            failed = true;
            break;
        }
    }
    zs.next_out = buf + zs.total_out;
    zs.avail_out = (uInt)(size - zs.total_out);
    rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) {
        fprintf(stderr, "zlib deflate error: %s\n", zs.msg ? zs.msg : zError(rc));
        failed = true;
    }
    int total = (int)zs.total_out;
    if (deflateEnd(&zs) != Z_OK) fprintf(stderr, "zlib deflate error: %s\n", zs.msg ? zs.msg : "deflateEnd");
    // An unfinished stream is not a usable block.
    return failed ? -1 : total;
}

}  // namespace

const int igzipAllowed = initIgzipAllowed();
const int igzipPreferred = initIgzipPreferred();

DeflatePolicy DeflatePolicy::bgzf(int level, int allowed, int preferred) {
    DeflatePolicy p;
    p.level = level < 0 || level > 9 ? -1 : level;
    p.libdeflateLevel = p.level == 0 ? 0 : p.level < 0 ? 6 : p.level;
    if ((p.level == 1 || preferred) && allowed) p.first = Deflater::Igzip;
    else if (p.level == 0) p.first = Deflater::Zlib;
    return p;
}

DeflatePolicy DeflatePolicy::cramBlock(int level, int strategy, int allowed, int preferred) {
    DeflatePolicy p;
    p.level = level;
    p.strategy = strategy < 10 ? strategy : strategy - 10;
    if ((strategy >= 10 || preferred) && allowed && p.strategy != Z_RLE) p.first = Deflater::Igzip;
    // The codec's own scale, so that its files keep their bytes: libdeflate's levels run to 12.
    int l = level > 0 ? level : 6;
    l = (int)(l * 1.23);
    l += l >= 8;
    p.libdeflateLevel = p.strategy == Z_RLE ? 1 : l > 12 ? 12 : l;
    return p;
}

void LibdeflateCompressorFree::operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }

void DeflateStreamEnd::operator()(z_stream* z) const {
    deflateEnd(z);
    delete z;
}

uint64_t fastDeflateBlockCount() { return fastBlocks.load(std::memory_order_relaxed); }

std::unique_ptr<BgzfDeflater> BgzfDeflater::make(const DeflatePolicy& policy) {
    std::unique_ptr<BgzfDeflater> d(new BgzfDeflater(policy));
    if (!(d->zs_ = newRawStream(policy.level))) return nullptr;
    if (policy.first != Deflater::Zlib && policy.libdeflateLevel > 0) {
        d->ld_.reset(libdeflate_alloc_compressor(policy.libdeflateLevel));
        if (!d->ld_) return nullptr;
    }
    return d;
}

BgzfDeflater* BgzfDeflater::forThread(const DeflatePolicy& policy) {
    thread_local std::vector<std::unique_ptr<BgzfDeflater>> made;
    for (auto& d : made)
        if (d->policy_ == policy) return d.get();
    auto d = make(policy);
    if (!d) return nullptr;
    made.push_back(std::move(d));
    return made.back().get();
}

int BgzfDeflater::compress(const uint8_t* in, int len, uint8_t* out) {
    if (policy_.first == Deflater::Igzip) {
        uint8_t* o = out;
        int size = kFrameSize;
        if (igzipDeflateBlock(in, len, &o, &size, nullptr)) return size;
    }
    memcpy(out, kBgzfHeader, 16);
    uint32_t crc = crc32Dispatch(crc32Dispatch(0, nullptr, 0), in, len);
    if (ld_) {
        size_t n = libdeflate_deflate_compress(ld_.get(), in, (size_t)len, out + kBgzfHeaderSize, kDeflateRoom);
        if (n > 0) return frameBlock(out, (int)n, crc, len);
    }
    z_stream* zs = zs_.get();
    zs->next_in = const_cast<Bytef*>(in);
    zs->avail_in = (uInt)len;
    zs->next_out = out + kBgzfHeaderSize;
    zs->avail_out = kDeflateRoom;
    int rc = deflate(zs, Z_FINISH);
    int deflated = (int)zs->total_out;
    deflateReset(zs);
    return rc == Z_STREAM_END ? frameBlock(out, deflated, crc, len) : -1;
}

uint8_t* igzipDeflateBlock(const uint8_t* in, int len, uint8_t** out, int* outsize, const uint32_t* crc) {
    if (len < 0) return nullptr;
    bool owned = false;
    uint8_t* buf = *out;
    size_t size = buf ? (size_t)*outsize : 0;
    if (!buf || size < 27) {
        size = (size_t)(len * 1.05) + 100;
        buf = (uint8_t*)malloc(size);
        if (!buf) return nullptr;
        owned = true;
    }
    memcpy(buf, kBgzfHeader, 16);
    uint32_t c = crc ? *crc : crc32Dispatch(0, in, len);

    uint8_t* level = levelBuffer();
    for (;;) {
        isal_zstream zs;
        isal_deflate_stateless_init(&zs);
        zs.next_in = const_cast<uint8_t*>(in);
        zs.avail_in = (uint32_t)len;
        zs.end_of_stream = 1;
        zs.flush = NO_FLUSH;
        zs.level = 1;
        zs.level_buf = level;
        zs.level_buf_size = level ? ISAL_DEF_LVL1_DEFAULT : 0;
        zs.gzip_flag = 0;
        zs.next_out = buf + kBgzfHeaderSize;
        zs.avail_out = (uint32_t)(size - kBgzfHeaderSize - kBgzfTrailerSize);
        int rc = isal_deflate_stateless(&zs);
        clearUpperVectorState();  // igzip's AVX2 and AVX-512 coders return without VZEROUPPER
        if (rc == COMP_OK && zs.avail_in == 0) {
            size_t total = zs.total_out + kBgzfHeaderSize + kBgzfTrailerSize;
            if (total <= (size_t)BgzfDeflater::kFrameSize) {
                buf[16] = (total - 1) & 0xff;
                buf[17] = ((total - 1) >> 8) & 0xff;
            } else {
                if (!owned) return nullptr;  // does not fit a BGZF frame
                // A member larger than a BGZF frame (a CRAM block) has no size that BSIZE's 16 bits can
                // hold: it goes out with the plain gzip header, whose extra field is optional.
                memmove(buf + kPlainHeaderSize, buf + kBgzfHeaderSize, zs.total_out);
                memcpy(buf, kPlainGzipHeader, kPlainHeaderSize);
                total -= kBgzfHeaderSize - kPlainHeaderSize;
            }
            putLE32(buf + total - 8, c);
            putLE32(buf + total - 4, (uint32_t)len);
            *outsize = (int)total;
            *out = buf;
            fastBlocks.fetch_add(1, std::memory_order_relaxed);
            return buf;
        }
        if (rc != STATELESS_OVERFLOW || !owned) {
            if (owned) free(buf);
            return nullptr;
        }
        // Our own buffer: grow and compress again.
        size *= 2;
        uint8_t* nb = (uint8_t*)realloc(buf, size);
        if (!nb) {
            free(buf);
            return nullptr;
        }
        buf = nb;
    }
}

uint8_t* deflateGzipMember(const DeflatePolicy& policy, const uint8_t* in, int len, uint8_t** out, int* outsize,
                           const uint32_t* crc) {
    if (len < 0) return nullptr;
    if (policy.first == Deflater::Igzip) {
        if (uint8_t* r = igzipDeflateBlock(in, len, out, outsize, crc)) return r;
    }
    bool owned = false;
    uint8_t* buf = *out;
    size_t size = buf ? (size_t)*outsize : 0;
    if (!buf) {
        size = (size_t)(len * 1.05) + 100;
        buf = (uint8_t*)malloc(size);
        if (!buf) return nullptr;
        owned = true;
    }
    int total = -1;
    if (policy.first != Deflater::Zlib && policy.libdeflateLevel > 0) {
        if (libdeflate_compressor* ld = threadLibdeflate(policy.libdeflateLevel)) {
            size_t n = libdeflate_gzip_compress(ld, in, (size_t)len, buf, size);
            if (n > 0) total = (int)n;
        }
    }
    if (total < 0) total = zlibGzipMember(policy, in, len, buf, size);
    if (total < 0) {
        if (owned) free(buf);
        return nullptr;
    }
    *outsize = total;
    *out = buf;
    return buf;
}

uint8_t* deflateToBuffer(const uint8_t* in, int len, uint8_t** out, int* outsize, const uint32_t* crc, int level,
                         int strategy) {
    return deflateGzipMember(DeflatePolicy::cramBlock(level, strategy), in, len, out, outsize, crc);
}

}  // namespace korva::inline readdata

// The CRAM codec's compressor of gzip blocks (GZIP, GZIP_1 and GZIP_RLE methods). The codec's own
// definition is weak (scripts/build-htslib.sh), so every gzip block of CRAM output goes through
// deflateToBuffer and its policy. The result is malloc'd, as the codec frees it.
extern "C" char* cram_deflate_block(char* data, size_t size, size_t* cdata_size, int level, int strat) {
    if (size > (size_t)INT32_MAX) return nullptr;
    uint8_t* out = nullptr;
    int outsize = 0;
    if (!korva::deflateToBuffer((const uint8_t*)data, (int)size, &out, &outsize, nullptr, level, strat)) return nullptr;
    *cdata_size = (size_t)outsize;
    return (char*)out;
}
