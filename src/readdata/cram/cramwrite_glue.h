// Program functions added to htslib's CRAM layer (write side): taking a container from a writing handle, renumbering record counters, writing a container in two halves, copying file bytes.
//
// A writing handle fills its current container record by record; cram_writer_take_container
// closes that container and detaches it, so the caller encodes it (possibly on another thread,
// while the handle fills the next one) and writes it where and when it wants. Step files of
// parallel output hold only slice data (cram_write_container_slices); the containers stay in
// memory, get their record counters shifted for the final file and are written there with
// their slice data copied from the step file (cram_write_container_from).
//
// Functions in C style: failures return -1 or null after one line on standard error.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <htslib/cram.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- the handle's current container ----
// 1 when putting a record on reference ref would make the codec close and write the current
// container on its own (its slices are used up, or a change of reference ends it).
int cram_writer_would_close(cram_fd* fd, int ref);
// Records in the current container, and the most it takes (0 and 0 without one).
void cram_writer_fill(cram_fd* fd, int* records, int* max_records);
// Closes the current slice of the handle's container and detaches the container, so that the
// next record starts a new one. Null when there is none or it holds no record.
cram_container* cram_writer_take_container(cram_fd* fd);
// Encodes a detached container (htslib cram_encode_container). 0, or -1.
int cram_writer_encode(cram_fd* fd, cram_container* c);
// The tables of read features (differences from the reference) slices fill while they are
// encoded, kept from one container to the next: grown by doubling for every container anew,
// they cost a copy per doubling and fresh pages each time.
#define CRAM_FEATURE_STORE_SLOTS 16
typedef struct cram_feature_store {
    void* data[CRAM_FEATURE_STORE_SLOTS];
    size_t bytes[CRAM_FEATURE_STORE_SLOTS];
} cram_feature_store;
// Same as cram_writer_encode, slice i filling stored table i (if any); afterwards each slice's
// table goes back to its slot when larger than the one there and at most
// CRAM_FEATURE_STORE_MAX bytes. The encoded bytes are the same either way.
int cram_writer_encode_kept(cram_fd* fd, cram_container* c, cram_feature_store* store);
void cram_feature_store_free(cram_feature_store* store);
#define CRAM_FEATURE_STORE_MAX ((size_t)64 << 20)
// Gives the handle's adaptive compression state (the trials that choose each block's method)
// its starting values, so that what a container becomes does not depend on those encoded before.
void cram_writer_reset_metrics(cram_fd* fd);
// Makes a fresh handle choose each block kind's compression method after one trial instead
// of three (a step file's handle writes few slices, each trial compresses a block every way).
void cram_writer_quick_trials(cram_fd* fd);
// Records per slice of the containers the handle starts from now on (the option
// reads_per_slice, without its effect on the bases per slice).
int cram_writer_slice_reads(cram_fd* fd);
void cram_writer_set_slice_reads(cram_fd* fd, int n);
// Writes an encoded container whole: header, compression header, slices. 0, or -1.
int cram_writer_write_container(cram_fd* fd, cram_container* c);
void cram_writer_free_container(cram_container* c);

// ---- record counters ----
int64_t cram_handle_record_counter(cram_fd* fd);
void cram_handle_add_records(cram_fd* fd, int64_t n);
// The handle's file position (bytes written so far, buffered ones included).
int64_t cram_handle_tell(cram_fd* fd);

// ---- an encoded container ----
int cram_container_slice_count(cram_container* c);
int32_t cram_container_record_count(cram_container* c);
// Slice i: reference id, 1-based alignment start and span from its header, its landmark and
// its size in bytes (to the next landmark, or to the container's end). -1 for no such slice.
int cram_container_slice_info(cram_container* c, int i, int32_t* ref, int64_t* start, int64_t* span,
                              int32_t* landmark, int32_t* size);
// For a slice holding several references (reference id -2) whose records are still in
// memory: up to max runs of (reference id, 1-based start, span), in record order, one per
// reference met. The number of runs, or -1 when the records are gone.
int cram_container_slice_refs(cram_container* c, int i, int32_t* refs, int64_t* starts, int64_t* spans, int max);

// Adds offset to the record counter of the container and of each slice, re-encoding the
// slice headers and moving the landmarks and the container length by their growth.
int cram_container_shift_records(cram_fd* fd, cram_container* c, int64_t offset);
// Writes the data blocks of every slice (no headers) and notes each slice's byte count in
// slice_bytes (one per slice); the slices keep only their headers afterwards. Flushes.
int cram_write_container_slices(cram_fd* fd, cram_container* c, int64_t* slice_bytes);
// Writes the container header, the compression header and per slice its header block followed
// by slice_bytes[i] bytes copied from src, which must stand at the first slice's data. Flushes.
int cram_write_container_from(cram_fd* fd, cram_container* c, FILE* src, const int64_t* slice_bytes);
// Copies n bytes from from to the handle's file in pieces of at most 16384 bytes. 0 when all
// were copied; -1 on a short read or a failed write.
int cram_copy_file_bytes(FILE* from, cram_fd* to, int64_t n);

#ifdef __cplusplus
}
#endif
