// Inflation of BGZF block data with zlib's raw inflate.
#include "readdata/bgzfinflate.h"

int inflateBgzfData(z_stream* zs, const uint8_t* in, int inLen, uint8_t* out, int room) {
    zs->next_in = const_cast<Bytef*>(in);
    zs->avail_in = (uInt)inLen;
    zs->next_out = out;
    zs->avail_out = (uInt)room;
    int rc = inflate(zs, Z_FINISH);
    int got = room - (int)zs->avail_out;
    inflateReset(zs);
    return rc == Z_STREAM_END ? got : -1;
}
