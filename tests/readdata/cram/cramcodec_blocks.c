/* Test support in C (htslib's internal CRAM headers are C only): a slice with one EXTERNAL block of ITF8 values, decoded in runs. */
#include <stdlib.h>
#include <string.h>

#include "cram/cram.h"
#include "cram/cram_codecs.h"
#include "readdata/cram/cramcodec.h"

int cram_test_decode_runs(const int32_t *values, int nvalues, int drop_bytes, int by_id, int block_id, int codec_id,
                          const int *runs, int nruns, int32_t *out, int *results, int *end_idx);

static int itf8_put(unsigned char *cp, int32_t val) {
    uint32_t v = (uint32_t)val;
    if (!(v & ~0x7fU)) {
        cp[0] = v;
        return 1;
    } else if (!(v & ~0x3fffU)) {
        cp[0] = (v >> 8) | 0x80;
        cp[1] = v & 0xff;
        return 2;
    } else if (!(v & ~0x1fffffU)) {
        cp[0] = (v >> 16) | 0xc0;
        cp[1] = (v >> 8) & 0xff;
        cp[2] = v & 0xff;
        return 3;
    } else if (!(v & ~0x0fffffffU)) {
        cp[0] = (v >> 24) | 0xe0;
        cp[1] = (v >> 16) & 0xff;
        cp[2] = (v >> 8) & 0xff;
        cp[3] = v & 0xff;
        return 4;
    }
    cp[0] = 0xf0 | ((v >> 28) & 0xff);
    cp[1] = (v >> 20) & 0xff;
    cp[2] = (v >> 12) & 0xff;
    cp[3] = (v >> 4) & 0xff;
    cp[4] = v & 0x0f;
    return 5;
}

/* Encodes the values (minus the last drop_bytes bytes) into block block_id of a slice, then
 * decodes runs[i] values at a time with codec content id codec_id, through the slice's table
 * of blocks by id when by_id is set. Returns -1 when the test data cannot be built. */
int cram_test_decode_runs(const int32_t *values, int nvalues, int drop_bytes, int by_id, int block_id, int codec_id,
                          const int *runs, int nruns, int32_t *out, int *results, int *end_idx) {
    unsigned char *data = malloc((size_t)nvalues * 5 + 1);
    if (!data) return -1;
    int size = 0, i;
    for (i = 0; i < nvalues; i++) size += itf8_put(data + size, values[i]);
    size -= drop_bytes;
    if (size < 0) size = 0;

    cram_block block;
    memset(&block, 0, sizeof block);
    block.content_type = EXTERNAL;
    block.content_id = block_id;
    block.uncomp_size = size;
    block.data = data;
    cram_block *blocks[1] = {&block};
    cram_block *by_id_table[512];
    memset(by_id_table, 0, sizeof by_id_table);
    if (block_id >= 0 && block_id < 256) by_id_table[block_id] = &block;

    cram_block_slice_hdr hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.num_blocks = 1;
    cram_slice slice;
    memset(&slice, 0, sizeof slice);
    slice.hdr = &hdr;
    slice.block = blocks;
    slice.block_by_id = by_id ? by_id_table : NULL;

    cram_codec codec;
    memset(&codec, 0, sizeof codec);
    codec.codec = E_EXTERNAL;
    codec.u.external.content_id = codec_id;
    codec.u.external.type = E_INT;

    int done = 0;
    for (i = 0; i < nruns; i++) {
        results[i] = cram_external_decode_many(&slice, &codec, NULL, out + done, runs[i]);
        if (results[i] == 0) done += runs[i];
    }
    *end_idx = block.idx;
    free(data);
    return 0;
}
