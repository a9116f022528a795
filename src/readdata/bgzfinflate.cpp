// Inflation of BGZF block data with ISA-L's igzip, which checksums the output as it writes it.
#include "readdata/bgzfinflate.h"

#include <isa-l/igzip_lib.h>

#include "base/cpu.h"

namespace korva::inline readdata {

int inflateBgzfData(const uint8_t* in, int inLen, uint8_t* out, int room, uint32_t* crc) {
    if (inLen < 0 || room < 0) return -1;
    // The state holds the decoding tables (some 20 KiB); setting it up costs little beside a block.
    inflate_state st;
    isal_inflate_init(&st);
    st.next_in = const_cast<uint8_t*>(in);
    st.avail_in = uint32_t(inLen);
    st.next_out = out;
    st.avail_out = uint32_t(room);
    st.crc_flag = crc ? ISAL_GZIP_NO_HDR : ISAL_DEFLATE;
    const int rc = isal_inflate_stateless(&st);
    clearUpperVectorState();  // the CRC-32 igzip takes of the output returns without VZEROUPPER
    if (rc != ISAL_DECOMP_OK) return -1;
    if (crc) *crc = st.crc;
    return int(st.total_out);
}

}  // namespace korva::inline readdata
