// Codec-side helpers of the CRAM file handle and index: positioned file streams, the codec's end and error state, and the .crai table.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// The codec's types only; the codec's headers stay out of the program's code.
typedef struct cram_fd cram_fd;
typedef struct hFILE hFILE;
typedef struct bam1_t bam1_t;
typedef struct sam_hdr_t sam_hdr_t;

#ifdef __cplusplus
extern "C" {
#endif

// A read-only stream over the open descriptor fd that keeps its own position (pread), so
// several streams can read one file at once. The stream owns fd and closes it. capacity is
// the buffer size (0: the codec's default). Null on failure (fd is then closed).
hFILE* cram_pread_hfile(int fd, size_t capacity);

// After a record read returned -1: 1 when the codec stopped on an error or on a file that
// ends without its end-of-file container, 0 at a normal end of data.
int cram_handle_read_failed(cram_fd* fd);

// The codec's calls that its public headers leave out.
int cram_handle_get_record(cram_fd* fd, bam1_t** rec);  // >= 0, or -1 at the end or on failure
int cram_handle_put_record(cram_fd* fd, bam1_t* rec);
sam_hdr_t* cram_handle_read_header(cram_fd* fd);
int cram_handle_write_header(cram_fd* fd, sam_hdr_t* header);
// Sets the 20-byte file id of the file definition, which the codec takes from the name it opened:
// a file written under a pending name records the name it is renamed to. Before the header is written.
void cram_handle_set_file_id(cram_fd* fd, const char* name);
// Encodes and writes the pending container, then drops it so that a later flush or close does
// not write it again; the next record starts a new container. 0, or -1.
int cram_handle_flush(cram_fd* fd);
// Closes the handle as the codec's cram_close does. A handle written to a stream that fails
// (a full disk) is closed without writing its end-of-file container again and again: 0, or -1
// when anything could not be written.
int cram_handle_close(cram_fd* fd);
// Restricts reading to reference refid from the 1-based start on (refid -2: no restriction),
// without moving.
void cram_handle_set_range(cram_fd* fd, int refid, int64_t start, int64_t end);

// Codec options that the program reads back or copies to clones.
int cram_handle_decode_md(cram_fd* fd);
int cram_handle_ignore_md5(cram_fd* fd);
void cram_handle_set_slices_per_container(cram_fd* fd, int n);
void cram_handle_set_level(cram_fd* fd, int level);

// Number of references in the SAM header of the CRAM file at path; -1 when it cannot be read.
int32_t cram_file_reference_count(const char* path);

// ---- .crai table ----
typedef struct cram_crai_table cram_crai_table;

// Loads the .crai file at crai_path with the codec's loader. Null on failure.
cram_crai_table* cram_crai_load(const char* crai_path);
void cram_crai_free(cram_crai_table* table);
// The codec's entry at which reading for the 1-based position pos of reference tid starts
// (tid -1: the first slice of records without coordinates); null when there is none. Its
// container offset and landmark go to *container_offset and *landmark.
const void* cram_crai_query(cram_crai_table* table, int tid, int64_t pos, int64_t* container_offset, int* landmark);
// Hands the table to a codec handle (null takes it back). A handle must give the table back
// before it is closed: the table belongs to its index.
void cram_crai_attach(cram_fd* fd, cram_crai_table* table);

#ifdef __cplusplus
}
#endif
