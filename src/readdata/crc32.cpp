// CRC-32 dispatch (carry-less multiply, crcutil tables, zlib) and the igzip fast DEFLATE compressors.
#include "readdata/crc32.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cpu.h"
#include "generic_crc.h"  // crcutil

namespace korva::inline readdata {

int igzipAllowed = 0;
int igzipPreferred = 0;
int crcClmulAllowed = 0;

namespace {

std::atomic<uint64_t> fastBlocks{0};

int initCpuDeflate() {
    // The raw AVX bit, without the operating system's YMM state: ISA-L checks that itself, and the
    // compressor chosen here decides the BGZF bytes written.
    const CpuFeatures f = probeCpuFeatures();
    igzipAllowed = f.maxLeaf > 0 && f.avxBit && f.hasSse42() && f.hasSsse3() && f.hasAes() ? 1 : 0;
    igzipPreferred = getenv("use_igzip") != nullptr ? 1 : 0;
    return 0;
}

int initCrcDispatch() {
    const CpuFeatures f = probeCpuFeatures();
    // The routine executes PCLMULQDQ and PSHUFB: require that bit too.
    crcClmulAllowed = f.hasSsse3() && f.hasAes() && f.hasPclmul() ? 1 : 0;
    return 0;
}

[[maybe_unused]] const int cpuDeflateInit = initCpuDeflate();
[[maybe_unused]] const int crcDispatchInit = initCrcDispatch();

using CrcutilCrc = crcutil::GenericCrc<crcutil::uint64, crcutil::uint64, crcutil::uint64, 4>;

// One process-wide table object for the gzip polynomial (reflected 0xedb88320, canonical:
// the value is inverted before and after, as zlib does). Read-only once built.
const CrcutilCrc& initCrcutil() {
    static const CrcutilCrc crc(0xedb88320u, 32, true);
    return crc;
}

[[maybe_unused]] const CrcutilCrc& crcutilInit = initCrcutil();

const uint8_t kBgzfHeader[16] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 'B', 'C', 0x02, 0};

void putLE32(uint8_t* p, uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
    p[2] = (v >> 16) & 0xff;
    p[3] = (v >> 24) & 0xff;
}

// Level-1 working memory for isal_deflate_stateless, one per thread.
uint8_t* levelBuffer() {
    thread_local struct Buf {
        uint8_t* p = (uint8_t*)malloc(ISAL_DEF_LVL1_DEFAULT);
        ~Buf() { free(p); }
    } buf;
    return buf.p;
}

}  // namespace

uint32_t crc32Crcutil(uint32_t crc, const void* data, int len) {
    if (len <= 0) return crc;
    return (uint32_t)initCrcutil().CrcDefault(data, (size_t)len, crc);
}

uint32_t crc32Clmul(const void* data, int len) {
    if (len <= 0) return 0;
    return crc32_gzip_refl(0, (const unsigned char*)data, (uint64_t)len);
}

uint32_t crc32Dispatch(uint32_t crc, const void* data, int len) {
    if (crcClmulAllowed) {
        if (len <= 0) return crc;
        if (crc == 0) return crc32Clmul(data, len);
    }
    if (len <= 0) return crc;
    if (len < 32) return (uint32_t)crc32(crc, (const Bytef*)data, (uInt)len);
    return crc32Crcutil(crc, data, len);
}

uint64_t fastDeflateBlockCount() { return fastBlocks.load(std::memory_order_relaxed); }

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
        zs.next_out = buf + 18;
        zs.avail_out = (uint32_t)(size - 26);
        int rc = isal_deflate_stateless(&zs);
        if (rc == COMP_OK && zs.avail_in == 0) {
            size_t total = zs.total_out + 26;
            if (total > 65536 && !owned) return nullptr;  // does not fit a BGZF frame
            uint16_t bsize = (uint16_t)((total - 1) & 0xffff);
            buf[16] = bsize & 0xff;
            buf[17] = bsize >> 8;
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

uint8_t* deflateToBuffer(const uint8_t* in, int len, uint8_t** out, int* outsize, const uint32_t* crc, int level,
                         int strategy) {
    int s = strategy < 10 ? strategy : strategy - 10;
    if ((strategy >= 10 || igzipPreferred) && igzipAllowed && s != Z_RLE)
        return igzipDeflateBlock(in, len, out, outsize, crc);

    bool owned = false;
    uint8_t* buf = *out;
    size_t size = buf ? (size_t)*outsize : 0;
    if (!buf) {
        size = (size_t)(len * 1.05) + 100;
        buf = (uint8_t*)malloc(size);
        if (!buf) return nullptr;
        owned = true;
    }
    z_stream zs{};
    int rc = deflateInit2(&zs, level, Z_DEFLATED, 31, 9, s);
    if (rc != Z_OK) {
        fprintf(stderr, "zlib deflateInit2 error: %s\n", zs.msg ? zs.msg : zError(rc));
        if (owned) free(buf);
        return nullptr;
    }
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = (uInt)len;
    bool failed = false;
    while (zs.avail_in > 0) {
        if (zs.total_out >= size) {
            fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
            deflateEnd(&zs);
            if (owned) free(buf);
            return nullptr;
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
    *outsize = (int)zs.total_out;
    if (deflateEnd(&zs) != Z_OK) fprintf(stderr, "zlib deflate error: %s\n", zs.msg ? zs.msg : "deflateEnd");
    if (failed) {
        // An unfinished stream is not a usable block.
        if (owned) free(buf);
        return nullptr;
    }
    *out = buf;
    return buf;
}

}  // namespace korva::inline readdata
