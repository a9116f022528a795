/* CRAM codec extensions for writing, on htslib's internal structures: detached containers, record renumbering, containers written in two halves. */
#include "readdata/cram/cramwrite_glue.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <htslib/hfile.h>

#include "cram/cram.h"

/* Takes containers off a CRAM write handle, encodes them and writes them either whole or in two
   steps. In the two-step way, cram_write_container_slices puts the slices' data blocks into one
   file and keeps the headers in memory, cram_container_shift_records can then renumber the
   records, and cram_write_container_from writes the headers and copies the data back in between
   them. The byte count of each slice links the two steps. Other functions reset the compression
   metrics or keep feature tables for reuse from one container to the next. */
enum { COPY_PIECE = 16384 };
/* Blocks of one kind between two trials of the codec (its TRIAL_SPAN). */
enum { TRIAL_EVERY = 70 };

/* ---- the handle's current container ---- */

int cram_writer_would_close(cram_fd *fd, int ref) {
    if (!fd || !fd->ctr) return 0;
    cram_container *c = fd->ctr;
    /* Without an open slice there is nothing that a further record could close. */
    if (!c->slice) return 0;
    /* The codec's own tests in cram_put_bam_seq and cram_next_container. */
    int new_ref = ref != c->curr_ref;
    /* The slice ends when it is full, when the reference changes or when it holds enough bases. A
       curr_ref below -1 marks a slice of mixed references, which a new reference does not end. */
    int slice_ends = c->curr_rec == c->max_rec || (new_ref && c->curr_ref >= -1) ||
                     c->s_num_bases >= (uint64_t)fd->bases_per_slice;
    if (!slice_ends) return 0;
    /* With multi_seq at 1, a change of reference alone does not end a slice that still has room;
       it goes on with mixed references. */
    int next = CRAM_MAJOR_VERS(fd->version) == 1 || c->curr_rec == c->max_rec || fd->multi_seq != 1 ||
               c->s_num_bases >= (uint64_t)fd->bases_per_slice;
    if (!next) return 0;
    /* An ended slice closes the container when it was the last that fits: with max_slice 1 and
       curr_slice 0 that is each one. A new reference also closes it unless the container may mix
       references. */
    return c->curr_slice + 1 >= c->max_slice || (new_ref && !c->multi_seq);
}

void cram_writer_fill(cram_fd *fd, int *records, int *max_records) {
    cram_container *c = fd ? fd->ctr : NULL;
    *records = c ? c->curr_c_rec : 0;
    *max_records = c ? c->max_c_rec : 0;
}

/* The caller owns the result and the handle has no current container any more. An empty container
   is freed and gives null, the same answer as for none at all. */
cram_container *cram_writer_take_container(cram_fd *fd) {
    if (!fd || !fd->ctr) return NULL;
    cram_container *c = fd->ctr;
    fd->ctr = NULL;
    if (c->curr_c_rec == 0) {
        cram_free_container(c);
        return NULL;
    }
    /* Completes the header of the slice still being filled and counts it, without which its
       records would not be encoded. */
    if (c->slice) cram_update_curr_slice(c, fd->version);
    return c;
}

int cram_writer_encode(cram_fd *fd, cram_container *c) {
    if (!fd || !c) return -1;
    /* Both are read before encoding, because that call moves the record array from the container
       to the handle's spare list. */
    bam_seq_t **bams = c->bams;
    int capacity = c->max_c_rec;
    if (cram_encode_container(fd, c) != 0) {
        fprintf(stderr, "Failed to encode a cram container\n");
        return -1;
    }
    /* The codec keeps the container's record array for the next container it starts, taking
     * it to be as long as that one needs: an array of another length (a container started
     * with other slice sizes) is freed instead. */
    if (bams && capacity != fd->seqs_per_slice * fd->slices_per_container) {
        pthread_mutex_lock(&fd->bam_list_lock);
        spare_bams *spare = fd->bl;
        /* Unlinks the array only if it heads the spare list. The lock covers just that, and the
           records are freed after it is released. */
        if (spare && spare->bams == bams) fd->bl = spare->next;
        else spare = NULL;
        pthread_mutex_unlock(&fd->bam_list_lock);
        if (spare) {
            for (int i = 0; i < capacity; i++)
                if (bams[i]) bam_free(bams[i]);
            free(bams);
            free(spare);
        }
    }
    return 0;
}

/* Lends the store's feature tables to the slices for one encoding, then takes them back, grown or
   not, to save allocating them again for the next container. */
int cram_writer_encode_kept(cram_fd *fd, cram_container *c, cram_feature_store *store) {
    if (!store || !c || !c->slices) return cram_writer_encode(fd, c);
    int n = c->curr_slice < CRAM_FEATURE_STORE_SLOTS ? c->curr_slice : CRAM_FEATURE_STORE_SLOTS;
    for (int i = 0; i < n; i++) {
        cram_slice *s = c->slices[i];
        /* A slice that has its own table keeps it, and the stored one stays where it is. */
        if (!s || s->features || !store->data[i]) continue;
        s->features = store->data[i];
        s->afeatures = (int)(store->bytes[i] / sizeof(cram_feature));
        s->nfeatures = 0;
        /* The slot is emptied so that the table has one owner while it is lent. Its size of 0 also
           lets the table return below, as long as it is within the limit. */
        store->data[i] = NULL;
        store->bytes[i] = 0;
    }
    int rc = cram_writer_encode(fd, c);
    /* Encoding is the tables' only use: they move to the store. */
    for (int i = 0; i < n; i++) {
        cram_slice *s = c->slices[i];
        if (!s || !s->features) continue;
        size_t bytes = (size_t)s->afeatures * sizeof(cram_feature);
        /* A table above the limit, or no larger than the stored one, stays with the slice and is
           freed with it. */
        if (bytes > CRAM_FEATURE_STORE_MAX || bytes <= store->bytes[i]) continue;
        free(store->data[i]);
        store->data[i] = s->features;
        store->bytes[i] = bytes;
        s->features = NULL;
        s->afeatures = s->nfeatures = 0;
    }
    return rc;
}

/* Frees the tables but not the store itself, which is left empty and can be used again. */
void cram_feature_store_free(cram_feature_store *store) {
    if (!store) return;
    for (int i = 0; i < CRAM_FEATURE_STORE_SLOTS; i++) {
        free(store->data[i]);
        store->data[i] = NULL;
        store->bytes[i] = 0;
    }
}

/* Overwrites the metrics in place, so pointers to them stay valid. When no fresh ones can be
   allocated, the old values remain. */
static void reset_metrics_one(cram_metrics *m) {
    if (!m) return;
    cram_metrics *fresh = cram_new_metrics();
    if (!fresh) return;
    *m = *fresh;
    free(fresh);
}

void cram_writer_reset_metrics(cram_fd *fd) {
    if (!fd) return;
    pthread_mutex_lock(&fd->metrics_lock);
    for (int i = 0; i < DS_END; i++) reset_metrics_one(fd->m[i]);
    /* The tag table is made anew: whether a tag gets metrics at all depends on where its key
     * lands in the table (htslib takes bucket 0 for none). */
    if (fd->tags_used) {
        khash_t(m_metrics) *fresh = kh_init(m_metrics);
        if (fresh) {
            /* The table does not free its values, so they go first. This happens only once the new
               table exists. */
            for (khint_t k = kh_begin(fd->tags_used); k != kh_end(fd->tags_used); k++)
                if (kh_exist(fd->tags_used, k)) free(kh_val(fd->tags_used, k));
            kh_destroy(m_metrics, fd->tags_used);
            fd->tags_used = fresh;
        }
    }
    /* These counts carry over from earlier containers and have to go as well for a fresh start. */
    fd->last_RI_count = 0;
    fd->last_mapped = 0;
    pthread_mutex_unlock(&fd->metrics_lock);
}

/* Leaves one trial to run and sets the next round 70 blocks later. Call it after
   cram_writer_reset_metrics, which would overwrite both fields. Tag metrics are not changed. */
void cram_writer_quick_trials(cram_fd *fd) {
    if (!fd) return;
    pthread_mutex_lock(&fd->metrics_lock);
    for (int i = 0; i < DS_END; i++) {
        if (!fd->m[i]) continue;
        fd->m[i]->trial = 1;
        fd->m[i]->next_trial = TRIAL_EVERY;
    }
    pthread_mutex_unlock(&fd->metrics_lock);
}

int cram_writer_slice_reads(cram_fd *fd) { return fd ? fd->seqs_per_slice : 0; }

/* Affects containers started later; one already begun keeps its capacity, and cram_writer_encode
   deals with the difference in length. */
void cram_writer_set_slice_reads(cram_fd *fd, int n) {
    if (fd && n > 0) fd->seqs_per_slice = n;
}

/* Writes an encoded container in file order: container header, compression header, then for each
   slice its header followed by its blocks. The landmarks hold only for this order. */
int cram_writer_write_container(cram_fd *fd, cram_container *c) {
    if (!fd || !c) return -1;
    if (cram_write_container(fd, c) != 0 || cram_write_block(fd, c->comp_hdr_block) != 0) return -1;
    for (int i = 0; i < c->curr_slice; i++) {
        cram_slice *s = c->slices[i];
        if (cram_write_block(fd, s->hdr_block) != 0) return -1;
        for (int j = 0; j < s->hdr->num_blocks; j++)
            if (cram_write_block(fd, s->block[j]) != 0) return -1;
    }
    return 0;
}

void cram_writer_free_container(cram_container *c) { cram_free_container(c); }

/* ---- record counters ---- */

int64_t cram_handle_record_counter(cram_fd *fd) { return fd ? fd->record_counter : 0; }

void cram_handle_add_records(cram_fd *fd, int64_t n) {
    if (fd) fd->record_counter += n;
}

int64_t cram_handle_tell(cram_fd *fd) { return fd && fd->fp ? (int64_t)htell(fd->fp) : -1; }

/* ---- an encoded container ---- */

int cram_container_slice_count(cram_container *c) { return c ? c->curr_slice : 0; }

int32_t cram_container_record_count(cram_container *c) { return c ? c->num_records : 0; }

/* The size runs to the next landmark, or to the container's end for the last slice. With landmarks
   200 and 9000 and length 15000 the sizes are 8800 and 6000. */
int cram_container_slice_info(cram_container *c, int i, int32_t *ref, int64_t *start, int64_t *span,
                              int32_t *landmark, int32_t *size) {
    if (!c || i < 0 || i >= c->curr_slice || i >= c->num_landmarks || !c->slices[i] || !c->slices[i]->hdr) return -1;
    cram_block_slice_hdr *h = c->slices[i]->hdr;
    *ref = h->ref_seq_id;
    *start = h->ref_seq_start;
    *span = h->ref_seq_span;
    *landmark = c->landmark[i];
    *size = (i + 1 < c->num_landmarks ? c->landmark[i + 1] : c->length) - c->landmark[i];
    return 0;
}

/* Lists the references in a slice in order of first appearance, with the range that their records
   cover, and returns how many there are. It needs the decoded records, so call it before
   cram_write_container_slices drops them. */
int cram_container_slice_refs(cram_container *c, int i, int32_t *refs, int64_t *starts, int64_t *spans, int max) {
    if (!c || i < 0 || i >= c->curr_slice || !c->slices[i] || !c->slices[i]->hdr) return -1;
    cram_slice *s = c->slices[i];
    if (!s->crecs) return -1;
    int n = 0;
    for (int r = 0; r < s->hdr->num_records; r++) {
        const cram_record *cr = &s->crecs[r];
        int k;
        for (k = 0; k < n; k++)
            if (refs[k] == cr->ref_id) break;
        /* A record whose end lies before its start counts as one position. */
        int64_t beg = cr->apos, end = cr->aend > cr->apos ? cr->aend : cr->apos;
        if (cr->ref_id < 0) beg = end = 0;
        if (k == n) {
            if (n == max) return -1;
            refs[n] = cr->ref_id;
            starts[n] = beg;
            spans[n] = end;  /* the end until the runs are complete */
            n++;
            continue;
        }
        if (beg < starts[k]) starts[k] = beg;
        if (end > spans[k]) spans[k] = end;
    }
    /* Turns the collected end into a length, both ends included: 100 to 250 is 151. Records
       without a reference get 0. */
    for (int k = 0; k < n; k++) spans[k] = refs[k] < 0 ? 0 : spans[k] - starts[k] + 1;
    return n;
}

/* Adds offset to the record numbers of the container and its slices and encodes the slice headers
   again. A larger number can need more bytes: 120 + 20 = 140 makes a header one byte longer, which
   moves the following landmarks and the container's length by 1. After -1 the container may be
   partly shifted and must not be written. */
int cram_container_shift_records(cram_fd *fd, cram_container *c, int64_t offset) {
    if (!fd || !c) return -1;
    c->record_counter += offset;
    int64_t growth = 0;
    for (int i = 0; i < c->curr_slice; i++) {
        cram_slice *s = c->slices[i];
        if (!s || !s->hdr || !s->hdr_block || i >= c->num_landmarks) return -1;
        /* growth holds the change from the earlier slices only, since a slice's own header does
           not move its start. The check comes before the narrowing cast. */
        if (growth > INT32_MAX - (int64_t)c->landmark[i]) return -1;
        c->landmark[i] += (int32_t)growth;
        s->hdr->record_counter += offset;
        cram_block *b = cram_encode_slice_header(fd, s);
        if (!b) {
            fprintf(stderr, "Failed to encode a cram slice header\n");
            return -1;
        }
        int64_t before = cram_block_size(s->hdr_block), after = cram_block_size(b);
        cram_free_block(s->hdr_block);
        s->hdr_block = b;
        growth += after - before;
    }
    if (growth > INT32_MAX - (int64_t)c->length) return -1;
    c->length += (int32_t)growth;
    return 0;
}

/* Keeps only the slice's header and its encoded block. */
static cram_slice *slim_slice(cram_slice *s) {
    cram_slice *slim = calloc(1, sizeof(*slim));
    if (!slim) return NULL;
    slim->hdr = s->hdr;
    slim->hdr_block = s->hdr_block;
    /* Cleared so that cram_free_slice below does not free what the slim slice now owns. */
    s->hdr = NULL;
    s->hdr_block = NULL;
    /* The block list is freed through the header's block count, gone now. */
    if (s->block) {
        for (int j = 0; j < slim->hdr->num_blocks; j++) {
            /* A later entry may repeat the first block, which must be freed once. */
            if (j > 0 && s->block[j] == s->block[0]) continue;
            cram_free_block(s->block[j]);
        }
        free(s->block);
        s->block = NULL;
    }
    cram_free_slice(s);
    return slim;
}

/* First step of the two-step write. Slice headers are left out because renumbering can still
   change them; slice_bytes needs one element per slice and receives the length of each one's data.
   Each slice is slimmed as soon as it is written, so memory falls as the loop goes on. */
int cram_write_container_slices(cram_fd *fd, cram_container *c, int64_t *slice_bytes) {
    if (!fd || !c) return -1;
    for (int i = 0; i < c->curr_slice; i++) {
        cram_slice *s = c->slices[i];
        if (!s || !s->hdr) return -1;
        off_t before = htell(fd->fp);
        for (int j = 0; j < s->hdr->num_blocks; j++)
            if (!s->block || !s->block[j] || cram_write_block(fd, s->block[j]) != 0) return -1;
        slice_bytes[i] = (int64_t)(htell(fd->fp) - before);
        cram_slice *slim = slim_slice(s);
        if (!slim) return -1;
        /* The current-slice pointer must follow, as the slice it named has just been freed. */
        if (c->slice == s) c->slice = slim;
        c->slices[i] = slim;
    }
    /* The flush makes the bytes readable through another handle on the file. */
    return hflush(fd->fp) == 0 ? 0 : -1;
}

int cram_copy_file_bytes(FILE *from, cram_fd *to, int64_t n) {
    if (!from || !to || n < 0) return -1;
    char buf[COPY_PIECE];
    while (n > 0) {
        size_t want = n < COPY_PIECE ? (size_t)n : COPY_PIECE;
        size_t got = fread(buf, 1, want, from);
        /* A short read is fine and the loop goes on; 0 means that the source ended or failed
           before n bytes were copied. */
        if (got == 0) return -1;
        if (hwrite(to->fp, buf, got) != (ssize_t)got) return -1;
        n -= (int64_t)got;
    }
    return 0;
}

/* Second step. src must stand at the first byte of this container's slice data, and slice_bytes
   must be the counts from the first step, because the data is taken in sequence with no marks
   between slices. */
int cram_write_container_from(cram_fd *fd, cram_container *c, FILE *src, const int64_t *slice_bytes) {
    if (!fd || !c || !src) return -1;
    if (cram_write_container(fd, c) != 0 || cram_write_block(fd, c->comp_hdr_block) != 0) return -1;
    for (int i = 0; i < c->curr_slice; i++) {
        cram_slice *s = c->slices[i];
        if (!s || !s->hdr_block || cram_write_block(fd, s->hdr_block) != 0) return -1;
        if (cram_copy_file_bytes(src, fd, slice_bytes[i]) != 0) return -1;
    }
    return hflush(fd->fp) == 0 ? 0 : -1;
}
