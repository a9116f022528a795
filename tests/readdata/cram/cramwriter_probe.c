/* Test helper: the containers of a CRAM file as written (offsets, record counters, record counts), read on htslib's internal structures. */
#include <stdint.h>

#include <htslib/hfile.h>

#include "cram/cram.h"

/* Fills up to max containers (the end-of-file container excluded); returns their number, or -1. */
int cram_test_list_containers(const char *path, int64_t *offsets, int64_t *counters, int32_t *records, int max) {
    cram_fd *fd = cram_open(path, "r");
    if (!fd) return -1;
    int n = 0;
    for (;;) {
        off_t at = htell(fd->fp);
        cram_container *c = cram_read_container(fd);
        if (!c) break;
        int eof = c->num_records == 0 && c->num_landmarks <= 1 && c->ref_seq_id == -1 && c->ref_seq_start == 0x454f46;
        if (!eof) {
            if (n == max) {
                cram_free_container(c);
                cram_close(fd);
                return -1;
            }
            offsets[n] = at;
            counters[n] = c->record_counter;
            records[n] = c->num_records;
            n++;
        }
        int32_t len = c->length;
        cram_free_container(c);
        if (eof) break;
        if (hseek(fd->fp, len, SEEK_CUR) < 0) {
            cram_close(fd);
            return -1;
        }
    }
    cram_close(fd);
    return n;
}
