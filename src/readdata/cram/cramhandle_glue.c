/* Codec-side helpers of the CRAM file handle and index on htslib's internal structures: pread streams, end and error state, the .crai table. */
#include "readdata/cram/cramhandle_glue.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cram/cram.h"
#include "hfile_internal.h"

/* ---- pread stream ---- */

typedef struct {
    hFILE base;
    int fd;
    off_t pos;
} pread_hfile;

static ssize_t pread_read(hFILE *fpv, void *buffer, size_t nbytes) {
    pread_hfile *fp = (pread_hfile *)fpv;
    ssize_t n;
    do {
        n = pread(fp->fd, buffer, nbytes, fp->pos);
    } while (n < 0 && errno == EINTR);
    if (n > 0) fp->pos += n;
    return n;
}

static ssize_t pread_write(hFILE *fpv, const void *buffer, size_t nbytes) {
    (void)fpv;
    (void)buffer;
    (void)nbytes;
    errno = EBADF;
    return -1;
}

static off_t pread_seek(hFILE *fpv, off_t offset, int whence) {
    pread_hfile *fp = (pread_hfile *)fpv;
    off_t base;
    struct stat st;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = fp->pos; break;
    case SEEK_END:
        if (fstat(fp->fd, &st) != 0) return -1;
        base = st.st_size;
        break;
    default: errno = EINVAL; return -1;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    fp->pos = base + offset;
    return fp->pos;
}

static int pread_flush(hFILE *fpv) {
    (void)fpv;
    return 0;
}

static int pread_close(hFILE *fpv) {
    pread_hfile *fp = (pread_hfile *)fpv;
    return close(fp->fd);
}

static const struct hFILE_backend pread_backend = {pread_read, pread_write, pread_seek, pread_flush, pread_close};

hFILE *cram_pread_hfile(int fd, size_t capacity) {
    if (fd < 0) return NULL;
    pread_hfile *fp = (pread_hfile *)hfile_init(sizeof(pread_hfile), "r", 0);
    if (!fp) {
        close(fd);
        return NULL;
    }
    /* The codec caps read buffers at 32 KiB; a larger one is put in place here. */
    if (capacity > (size_t)(fp->base.limit - fp->base.buffer)) {
        char *buf = malloc(capacity);
        if (buf) {
            free(fp->base.buffer);
            fp->base.buffer = fp->base.begin = fp->base.end = buf;
            fp->base.limit = buf + capacity;
        }
    }
    fp->fd = fd;
    fp->pos = 0;
    fp->base.backend = &pread_backend;
    return &fp->base;
}

/* ---- codec state ---- */

int cram_handle_read_failed(cram_fd *fd) {
    if (!fd) return 1;
    if (fd->err || fd->eof == 0) return 1;
    /* From CRAM 2.1 on every file ends with an empty container. */
    if (fd->eof == 2 && fd->version >= (2 << 8 | 1)) return 1;
    return 0;
}

/* After a seek into the middle of a container, the codec may skip that container's remaining slices (all
 * before the range) and move on to the next container without freeing the one it left: it only frees a
 * container whose last slice it handed out. Without a decode pool nothing else refers to it, so it is
 * freed here. */
int cram_handle_get_record(cram_fd *fd, bam1_t **rec) {
    cram_container *old = fd && !fd->pool ? fd->ctr : NULL;
    int unfinished = old && old->curr_slice < old->max_slice;
    int rc = cram_get_bam_seq(fd, rec);
    if (unfinished && fd->ctr != old && fd->ctr_mt != old) cram_free_container(old);
    return rc;
}
int cram_handle_put_record(cram_fd *fd, bam1_t *rec) { return cram_put_bam_seq(fd, rec); }
sam_hdr_t *cram_handle_read_header(cram_fd *fd) { return cram_read_SAM_hdr(fd); }
int cram_handle_write_header(cram_fd *fd, sam_hdr_t *header) { return cram_write_SAM_hdr(fd, header); }

void cram_handle_set_file_id(cram_fd *fd, const char *name) {
    if (!fd || !fd->file_def) return;
    /* As the codec does at open: the name's first 20 bytes, zero-padded. */
    memset(fd->file_def->file_id, 0, sizeof fd->file_def->file_id);
    strncpy(fd->file_def->file_id, name, sizeof fd->file_def->file_id);
}

int cram_handle_flush(cram_fd *fd) {
    if (!fd) return -1;
    if (fd->mode != 'w' || !fd->ctr) return 0;
    if (cram_flush(fd) != 0) return -1;
    if (!fd->pool) {
        cram_container *c = fd->ctr;
        int i;
        for (i = 0; i < c->max_slice; i++) {
            cram_free_slice(c->slices[i]);
            c->slices[i] = NULL;
        }
        c->slice = NULL;
        c->curr_slice = 0;
        cram_free_container(c);
        fd->ctr = NULL;
    }
    return 0;
}

/* A stream that takes whatever is written and drops it. */
static ssize_t sink_read(hFILE *fpv, void *buffer, size_t nbytes) {
    (void)fpv;
    (void)buffer;
    (void)nbytes;
    return 0;
}
static ssize_t sink_write(hFILE *fpv, const void *buffer, size_t nbytes) {
    (void)fpv;
    (void)buffer;
    return (ssize_t)nbytes;
}
static off_t sink_seek(hFILE *fpv, off_t offset, int whence) {
    (void)fpv;
    (void)offset;
    (void)whence;
    errno = ESPIPE;
    return -1;
}
static int sink_flush(hFILE *fpv) {
    (void)fpv;
    return 0;
}
static int sink_close(hFILE *fpv) {
    (void)fpv;
    return 0;
}
static const struct hFILE_backend sink_backend = {sink_read, sink_write, sink_seek, sink_flush, sink_close};

int cram_handle_close(cram_fd *fd) {
    if (!fd) return -1;
    if (fd->mode != 'w') return cram_close(fd);
    /* The codec's close writes the end-of-file container last, and when that write fails it
     * calls close again, which writes it again, without end. So the pending container goes and
     * the stream is flushed here first. When that works, the end-of-file container (a few dozen
     * bytes) lands in the stream's empty buffer and only the final flush can fail, reported
     * once. When it fails, the stream is closed here and the codec's close writes into a sink. */
    if (cram_handle_flush(fd) == 0 && hflush(fd->fp) == 0) return cram_close(fd);
    const int err = errno; /* the reason, for the caller's message */
    hFILE *sink = hfile_init(sizeof(hFILE), "w", 0);
    if (!sink) return -1; /* the handle is left: the run ends on the write error */
    sink->backend = &sink_backend;
    hclose_abruptly(fd->fp);
    fd->fp = sink;
    cram_close(fd);
    errno = err;
    return -1;
}

void cram_handle_set_range(cram_fd *fd, int refid, int64_t start, int64_t end) {
    cram_range r;
    r.refid = refid == -2 ? HTS_IDX_REST : refid;
    r.start = start;
    r.end = end;
    cram_set_option(fd, CRAM_OPT_RANGE_NOSEEK, &r);
}

int cram_handle_decode_md(cram_fd *fd) { return fd ? fd->decode_md : 0; }
int cram_handle_ignore_md5(cram_fd *fd) { return fd ? fd->ignore_md5 : 0; }
void cram_handle_set_slices_per_container(cram_fd *fd, int n) {
    if (fd) fd->slices_per_container = n;
}

void cram_handle_set_level(cram_fd *fd, int level) {
    if (fd) fd->level = level;
}

int32_t cram_file_reference_count(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    hFILE *stream = cram_pread_hfile(fd, 0);
    if (!stream) return -1;
    cram_fd *codec = cram_dopen(stream, path, "r");
    if (!codec) {
        hclose_abruptly(stream);
        return -1;
    }
    int32_t n = codec->header ? sam_hdr_nref(codec->header) : -1;
    cram_close(codec);
    return n;
}

/* ---- .crai table ---- */

/* The codec's index functions work on a codec handle; a bare handle carries the table. */
struct cram_crai_table {
    cram_fd holder;
};

cram_crai_table *cram_crai_load(const char *crai_path) {
    cram_crai_table *t = calloc(1, sizeof(*t));
    if (!t) return NULL;
    /* The loader's file name must not read as a URL scheme. */
    const char *name = crai_path;
    char *local = NULL;
    if (crai_path[0] != '/') {
        local = malloc(strlen(crai_path) + 3);
        if (!local) {
            free(t);
            return NULL;
        }
        strcpy(local, "./");
        strcat(local, crai_path);
        name = local;
    }
    int r = cram_index_load(&t->holder, name, name);
    free(local);
    if (r != 0 || !t->holder.index) {
        cram_index_free(&t->holder);
        free(t);
        return NULL;
    }
    return t;
}

void cram_crai_free(cram_crai_table *table) {
    if (!table) return;
    cram_index_free(&table->holder);
    free(table);
}

const void *cram_crai_query(cram_crai_table *table, int tid, int64_t pos, int64_t *container_offset, int *landmark) {
    if (!table || tid < -1) return NULL;
    cram_index *e = cram_index_query(&table->holder, tid, pos, NULL);
    if (!e || e->refid != tid) return NULL;
    if (container_offset) *container_offset = e->offset;
    if (landmark) *landmark = e->slice;
    return e;
}

void cram_crai_attach(cram_fd *fd, cram_crai_table *table) {
    if (!fd) return;
    fd->index = table ? table->holder.index : NULL;
    fd->index_sz = table ? table->holder.index_sz : 0;
}
