// CRC-32 (gzip polynomial) routines chosen per processor, and the fast DEFLATE path for BGZF and CRAM blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korva::inline readdata {

// Process-wide switches, set during static initialisation and read-only afterwards.
// igzipAllowed: the processor has AVX, SSE4.2, SSSE3 and AES-NI (fast DEFLATE may run).
// igzipPreferred: the environment variable use_igzip exists (any value).
// crcClmulAllowed: SSSE3, AES-NI and PCLMULQDQ are present (carry-less CRC may run).
extern int igzipAllowed;
extern int igzipPreferred;
extern int crcClmulAllowed;

// zlib's crc32 contract: the CRC of len bytes continued from crc (0 starts a new CRC).
uint32_t crc32Dispatch(uint32_t crc, const void* data, int len);
// The table-driven (crcutil) routine, continued from crc.
uint32_t crc32Crcutil(uint32_t crc, const void* data, int len);
// The carry-less-multiplication routine: CRC of the buffer alone (len >= 1). Only call
// when crcClmulAllowed is 1.
uint32_t crc32Clmul(const void* data, int len);

// Compresses in[0, len) with the fast compressor into one gzip member framed as a BGZF
// block. *out/*outsize give a buffer; when it is null or smaller than 27 bytes a buffer
// is allocated with malloc (and grown as needed) and returned through *out. A caller's
// buffer is never grown: when the member does not fit, the result is null and the
// caller compresses the data another way. crc, when given, is the input's CRC-32.
// On success *outsize is the member's size and the buffer is returned.
uint8_t* igzipDeflateBlock(const uint8_t* in, int len, uint8_t** out, int* outsize, const uint32_t* crc);

// Compresses a CRAM block as one gzip member. strategy >= 10 asks for the fast path with
// zlib strategy (strategy - 10); Z_RLE never takes it. Buffer rules as igzipDeflateBlock
// (a given buffer too small is a failure). Null on failure after a message on stderr.
uint8_t* deflateToBuffer(const uint8_t* in, int len, uint8_t** out, int* outsize, const uint32_t* crc, int level,
                         int strategy);

// Blocks built by the fast compressor since start-up (all threads); lets callers and
// tests see that the fast path was taken.
uint64_t fastDeflateBlockCount();

}  // namespace korva::inline readdata
