// Program functions added to htslib's CRAM layer (read side): reference supply through CramRef, batched decoding, slice statistics and slice positioning.
//
// Every reference base the CRAM codec needs comes through the reference table of its handle
// and the handle's CramRef cache: the program replaces the codec's own reference getter, so
// a handle without an attached table or cache decodes no reference-based slice at all (the
// header's M5/UR fields, REF_PATH and REF_CACHE are never consulted).
//
// Functions in C style: failures return -1 or null after one line on standard error. When a
// CramRef call raised an exception inside the codec, the codec call fails and the exception
// waits for cram_glue_rethrow_pending() on the same thread.
//
// Use by a CRAM handle: right after cram_open/cram_dopen, cram_ref_table_attach(fd); when the
// reference reader is known, cram_ref_table_set_cache(table, CramRef::instance(reader)); to
// attach a header, cram_set_header_refs; after a failed codec call, cram_glue_rethrow_pending();
// after cram_close, cram_ref_table_detach(table), and only then CramRef::drop(reader).
// Every slice the codec decodes (sequential reading included) goes through
// cram_slice_decode_batched.
#pragma once

#include <stdint.h>

#include <htslib/cram.h>
#include <htslib/sam.h>

typedef struct cram_ref_table cram_ref_table;

// Running statistics of the slices of one handle (sizing hints for new slices).
enum { CRAM_STATS_BLOCKS = 6 };  // read names, sequences, qualities, bases, soft clips, aux data
typedef struct cram_slice_stats_totals {
    int64_t records;
    int64_t cigarOps;
    int64_t features;
    int64_t blockBytes[CRAM_STATS_BLOCKS];
} cram_slice_stats_totals;

#ifdef __cplusplus
extern "C" {
#endif

// ---- reference table ----
cram_ref_table* cram_ref_table_new(void);
// One entry per @SQ line of the header (name, length); a null header leaves the table empty.
int cram_ref_table_fill(cram_ref_table* table, sam_hdr_t* header);
void cram_ref_table_free(cram_ref_table* table);
int cram_ref_table_size(const cram_ref_table* table);

// Gives the handle its reference table (filled from the handle's header) and statistics.
// Call right after opening; returns null on failure. The result stays valid until
// cram_ref_table_detach, which must follow the handle's close (cram_close / hts_close).
cram_ref_table* cram_ref_table_attach(cram_fd* fd);
void cram_ref_table_detach(cram_ref_table* table);
// The table of an open handle, null when none is attached.
cram_ref_table* cram_ref_table_of(cram_fd* fd);
// The CramRef cache that serves the table's reference bases (CRAMImpl::setReference).
void cram_ref_table_set_cache(cram_ref_table* table, void* cache);

// Replaces the handle's SAM header by header (the handle owns it from then on) and refills
// its reference table from it; a null header only empties the table.
int cram_set_header_refs(cram_fd* fd, sam_hdr_t* header);

// Bases [first, last] (1-based, inclusive) of reference id through the handle's cache; null
// for an id outside the table. Throws std::runtime_error when the table has no cache.
const char* cram_ref_fetch(cram_fd* fd, int id, int first, int last);
void cram_ref_drop(cram_fd* fd, const char* bases);

// ---- batched decoding ----
// Decodes n ITF8 integers of the EXTERNAL integer codec's block into out.
int cram_external_decode_many(cram_slice* slice, void* codec, cram_block* in, int32_t* out, int n);
// htslib's slice decoder with the BF, CF, RI, RL, AP and RG series decoded 256 values at a time
// when their codec is EXTERNAL on a block of their own, and with the statistics kept.
int cram_slice_decode_batched(cram_fd* fd, cram_container* c, cram_slice* s, sam_hdr_t* header);

// ---- statistics ----
void cram_slice_stats_reserve(cram_fd* fd, cram_slice* s);
void cram_slice_stats_add(cram_fd* fd, cram_slice* s);
// A copy of the handle's totals (zeros without a table).
cram_slice_stats_totals cram_slice_stats_get(cram_fd* fd);

// ---- positioning ----
// Makes the first record of a slice the next one read. by_landmark: slice is the slice's byte
// offset after the container header (as in a .crai line); else its number in the container.
int cram_seek_to_slice(cram_fd* fd, int64_t container_offset, int slice, int by_landmark);
// Reads the decoded current slice again from its first record; -1 when there is none.
int cram_slice_rewind(cram_fd* fd);
// The current decoded slice: reference id, alignment start and span, record count and its
// number in the container (from 0); -1 when there is none.
int cram_current_slice(cram_fd* fd, int* ref_id, int64_t* start, int64_t* span, int* records, int* number);

#ifdef __cplusplus
}  // extern "C"

// Rethrows an exception that a CramRef call raised inside a codec call on this thread, if any.
void cram_glue_rethrow_pending();
#endif
