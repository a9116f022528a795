// Helpers over htslib's internal CRAM structures, shared by the C and C++ halves of the codec glue (not for other code).
#pragma once

#include "readdata/cram/cramcodec.h"

#ifdef __cplusplus
extern "C" {
#endif

refs_t* cram_glue_refs(cram_fd* fd);
// Records a reference's length in the codec's own reference list, where the slice decoder
// clips slice ends to it (the codec's getter, which would fill it, is replaced).
void cram_glue_note_ref_length(cram_fd* fd, int id, int64_t length);
// The codec's reference list outlives the handle's close until the table lets it go: the
// encoder reads whole references through its entries, which then point into CramRef segments.
void cram_glue_retain_refs(refs_t* refs);
void cram_glue_release_refs(refs_t* refs);
// Points the codec's entry of reference id at whole-reference bases (when it has none).
void cram_glue_set_ref_seq(refs_t* refs, int id, const char* bases, int64_t length);
// Clears the entry's bases when they are these.
void cram_glue_clear_ref_seq(refs_t* refs, int id, const char* bases);
sam_hdr_t* cram_glue_header(cram_fd* fd);
// Makes header the handle's SAM header (a copy replaces the old one; header is freed).
int cram_glue_replace_header(cram_fd* fd, sam_hdr_t* header);

// Sizes of a decoded slice: records, CIGAR operations, read features, used bytes of its blocks.
void cram_glue_slice_sizes(cram_slice* s, int64_t* records, int64_t* cigarOps, int64_t* features,
                           int64_t bytes[CRAM_STATS_BLOCKS]);
// Pre-sizes a slice's buffers that are still empty; each size is capped.
void cram_glue_slice_reserve(cram_slice* s, int64_t cigarOps, int64_t features, const int64_t bytes[CRAM_STATS_BLOCKS]);
int32_t cram_glue_slice_records(cram_slice* s);

// htslib's slice decoder with the six batched integer series (no statistics).
int cram_glue_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s, sam_hdr_t* header);

// Which container the handle's current one is (kept on the reference table).
void cram_ref_table_note_container(cram_ref_table* t, const void* ctr, int64_t record_counter, int64_t offset);
int cram_ref_table_container_is(cram_ref_table* t, const void* ctr, int64_t record_counter, int64_t offset);

#ifdef __cplusplus
}
#endif
