// CRC-32 (gzip polynomial) routines chosen per processor: carry-less multiplication, crcutil tables, zlib.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korva::inline readdata {

// Process-wide switch, set during static initialisation: SSSE3, AES-NI and PCLMULQDQ are present
// (carry-less CRC may run). Tests turn it off to check the other routines.
extern int crcClmulAllowed;

// zlib's crc32 contract: the CRC of len bytes continued from crc (0 starts a new CRC).
uint32_t crc32Dispatch(uint32_t crc, const void* data, int len);
// The table-driven (crcutil) routine, continued from crc.
uint32_t crc32Crcutil(uint32_t crc, const void* data, int len);
// The carry-less-multiplication routine: CRC of the buffer alone (len >= 1). Only call
// when crcClmulAllowed is 1.
uint32_t crc32Clmul(const void* data, int len);

}  // namespace korva::inline readdata
