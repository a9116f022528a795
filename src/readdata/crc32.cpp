// CRC-32 dispatch: carry-less multiplication, crcutil tables, zlib.
#include "readdata/crc32.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include "base/cpu.h"
#include "generic_crc.h"  // crcutil

namespace korva::inline readdata {

int crcClmulAllowed = 0;

namespace {

int initCrcDispatch() {
    const CpuFeatures f = probeCpuFeatures();
    // The routine executes PCLMULQDQ and PSHUFB: require that bit too.
    crcClmulAllowed = f.hasSsse3() && f.hasAes() && f.hasPclmul() ? 1 : 0;
    return 0;
}

[[maybe_unused]] const int crcDispatchInit = initCrcDispatch();

using CrcutilCrc = crcutil::GenericCrc<crcutil::uint64, crcutil::uint64, crcutil::uint64, 4>;

// One process-wide table object for the gzip polynomial (reflected 0xedb88320, canonical:
// the value is inverted before and after, as zlib does). Read-only once built.
const CrcutilCrc& initCrcutil() {
    static const CrcutilCrc crc(0xedb88320u, 32, true);
    return crc;
}

[[maybe_unused]] const CrcutilCrc& crcutilInit = initCrcutil();

}  // namespace

uint32_t crc32Crcutil(uint32_t crc, const void* data, int len) {
    if (len <= 0) return crc;
    return (uint32_t)initCrcutil().CrcDefault(data, (size_t)len, crc);
}

uint32_t crc32Clmul(const void* data, int len) {
    if (len <= 0) return 0;
    const uint32_t crc = crc32_gzip_refl(0, (const unsigned char*)data, (uint64_t)len);
    clearUpperVectorState();  // ISA-L's VPCLMULQDQ folding returns without VZEROUPPER
    return crc;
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

}  // namespace korva::inline readdata
