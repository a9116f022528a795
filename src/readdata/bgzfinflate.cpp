// Inflation of BGZF block data with libdeflate (the same bytes as zlib's raw inflate, about twice as fast).
#include "readdata/bgzfinflate.h"

#include <libdeflate.h>

namespace {

struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
    }
};

}  // namespace

int inflateBgzfData(const uint8_t* in, int inLen, uint8_t* out, int room) {
    thread_local Decompressor dec;
    if (!dec.d || inLen < 0 || room < 0) return -1;
    size_t got = 0;
    libdeflate_result r = libdeflate_deflate_decompress(dec.d, in, (size_t)inLen, out, (size_t)room, &got);
    return r == LIBDEFLATE_SUCCESS ? (int)got : -1;
}
