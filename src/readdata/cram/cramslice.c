/* CRAM codec extensions on htslib's internal structures: batched EXTERNAL decoding, slice pre-sizing and positioning at one slice. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cram/cram.h"
#include "cram/cram_codecs.h"
#include "readdata/cram/cramcodec_hts.h"

/* htslib's decoder of EXTERNAL integers (not declared in its headers). */
int cram_external_decode_int(cram_slice *slice, cram_codec *c, cram_block *in, char *out, int *out_size);
/* htslib's slice decoder, renamed when the library is built: every caller of cram_decode_slice
 * (sequential reading, index building) reaches the batched decoder below instead. */
int cram_decode_slice_codec(cram_fd *fd, cram_container *c, cram_slice *s, sam_hdr_t *sh);

/* Forwards to the batched path, so callers that know just this name get it without a change.
   cram_glue_decode_slice itself calls cram_decode_slice_codec and not this function; calling this
   one from there would lead back here without end. */
int cram_decode_slice(cram_fd *fd, cram_container *c, cram_slice *s, sam_hdr_t *sh) {
    return cram_slice_decode_batched(fd, c, s, sh);
}

/* BATCH is the number of values decoded per refill and NSERIES the length of the series list in
   cram_glue_decode_slice. Together they size the buffers on that function's stack: 6 * 256 values
   of 4 bytes are 6144 bytes. */
enum { BATCH = 256, NSERIES = 6 };

/* Largest pre-sized buffer: the statistics are hints, a slice header's record count is outside input. */
#define RESERVE_CAP (64LL * 1024 * 1024)

refs_t *cram_glue_refs(cram_fd *fd) { return fd ? fd->refs : NULL; }

/* Fills in a length that is still 0 and leaves a known one alone. An id outside the table or an
   entry that does not exist is ignored, and the check and the write share one hold of the lock. */
void cram_glue_note_ref_length(cram_fd *fd, int id, int64_t length) {
    if (!fd || !fd->refs || id < 0) return;
    pthread_mutex_lock(&fd->refs->lock);
    if (id < fd->refs->nref && fd->refs->ref_id && fd->refs->ref_id[id] && fd->refs->ref_id[id]->length == 0)
        fd->refs->ref_id[id]->length = length;
    pthread_mutex_unlock(&fd->refs->lock);
}

/* Takes one more count on the table. Each call needs its own cram_glue_release_refs, since
   refs_free gives back one count and frees the table with the last one. */
void cram_glue_retain_refs(refs_t *refs) {
    if (!refs) return;
    pthread_mutex_lock(&refs->lock);
    refs->count++;
    pthread_mutex_unlock(&refs->lock);
}

void cram_glue_release_refs(refs_t *refs) {
    if (refs) refs_free(refs);
}

/* Stores the caller's pointer without copying, so the bases must stay alive until
   cram_glue_clear_ref_seq takes them out again. An entry that already has a sequence or an open
   file behind it is left as it is, and the caller is not told. */
void cram_glue_set_ref_seq(refs_t *refs, int id, const char *bases, int64_t length) {
    if (!refs || id < 0 || !bases) return;
    pthread_mutex_lock(&refs->lock);
    if (id < refs->nref && refs->ref_id && refs->ref_id[id] && !refs->ref_id[id]->seq && !refs->ref_id[id]->mf) {
        refs->ref_id[id]->seq = (char *)bases;
        if (refs->ref_id[id]->length == 0) refs->ref_id[id]->length = length;
    }
    pthread_mutex_unlock(&refs->lock);
}

/* Compares the address first, so a sequence that was put there by someone else stays. The bases
   are not freed here; they still belong to the caller. */
void cram_glue_clear_ref_seq(refs_t *refs, int id, const char *bases) {
    if (!refs || id < 0) return;
    pthread_mutex_lock(&refs->lock);
    if (id < refs->nref && refs->ref_id && refs->ref_id[id] && refs->ref_id[id]->seq == bases)
        refs->ref_id[id]->seq = NULL;
    pthread_mutex_unlock(&refs->lock);
}

sam_hdr_t *cram_glue_header(cram_fd *fd) { return fd ? fd->header : NULL; }

/* Takes over the caller's header: htslib's cram_set_header2 keeps its own copy, so the one passed
   in is destroyed whether that call succeeds or not. If the handle already uses this very header,
   nothing is destroyed, because it is the live one. */
int cram_glue_replace_header(cram_fd *fd, sam_hdr_t *header) {
    if (!fd || !header) return -1;
    if (fd->header == header) return 0;
    int r = cram_set_header2(fd, header);
    sam_hdr_destroy(header);
    return r;
}

/* ---- ITF8 ---- */

/* Decodes one ITF8 integer at *pos of data[0, size); -1 when it runs past the end. */
static int itf8_get(const unsigned char *data, size_t size, size_t *pos, int32_t *val) {
    size_t p = *pos;
    if (p >= size) return -1;
    unsigned int b0 = data[p];
    int extra = b0 < 0x80 ? 0 : b0 < 0xc0 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
    /* The subtraction cannot wrap because p < size was checked just above. */
    if (size - p < (size_t)extra + 1) return -1;
    const unsigned char *d = data + p;
    uint32_t v;
    switch (extra) {
    case 0: v = b0; break;
    case 1: v = ((b0 & 0x3f) << 8) | d[1]; break;
    case 2: v = ((b0 & 0x1f) << 16) | ((uint32_t)d[1] << 8) | d[2]; break;
    case 3: v = ((b0 & 0x0f) << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3]; break;
    default:
        /* The five-byte form carries 4 + 8 + 8 + 8 + 4 = 32 bits, so only the low half of the last
           byte counts. Negative numbers take this form and get their sign back in the cast to
           int32_t. */
        v = ((b0 & 0x0f) << 28) | ((uint32_t)d[1] << 20) | ((uint32_t)d[2] << 12) | ((uint32_t)d[3] << 4) | (d[4] & 0x0f);
        break;
    }
    *val = (int32_t)v;
    *pos = p + extra + 1;
    return 0;
}

/* Decodes n values in one go from the block that belongs to the codec's content id; the block
   passed in is not used. The block's read position moves only when all n values were decoded, so
   after a failure it still stands at the first of them, though out may be partly filled. */
int cram_external_decode_many(cram_slice *slice, void *codec, cram_block *in, int32_t *out, int n) {
    (void)in;
    cram_codec *c = (cram_codec *)codec;
    if (!slice || !c || n < 0) return -1;
    int id = c->u.external.content_id;
    cram_block *b = NULL;
    /* Ids 0 to 255 index the table directly. Other ids, or a slice without the table, need the
       search through the block list below. */
    if (slice->block_by_id && id >= 0 && id < 256) {
        b = slice->block_by_id[id];
        if (!b) return n == 0 ? 0 : -1;
    } else {
        int i;
        int nblocks = slice->hdr ? slice->hdr->num_blocks : 0;
        for (i = 0; i < nblocks && !b; i++) {
            cram_block *x = slice->block[i];
            if (x && x->content_type == EXTERNAL && x->content_id == id) b = x;
        }
        if (!b) return -1;
    }
    /* Negative values must be ruled out before the casts to size_t, where they would turn into
       huge positions. */
    if (b->idx < 0 || b->uncomp_size < 0 || !b->data) return n == 0 ? 0 : -1;
    size_t pos = (size_t)b->idx, size = (size_t)b->uncomp_size;
    int i;
    for (i = 0; i < n; i++) {
        if (itf8_get(b->data, size, &pos, &out[i]) != 0) return -1;
    }
    /* Storing the position is what lets the codec's own decoder carry on right behind the batch
       when batch_decode falls back to it. */
    b->idx = (int32_t)pos;
    return 0;
}

/* ---- batched slice decoding ---- */

/* An EXTERNAL integer codec whose values come 256 at a time; the copy of the original codec
 * comes first so that the decoder sees an ordinary codec. */
typedef struct {
    cram_codec codec;
    cram_codec *orig;
    int32_t *vals;
    /* vals[pos, count) is still to be handed out. Both start at 0, so the first call finds the
       batch used up and fills it; a series that is never asked for is never read. */
    int pos, count;
    int64_t remaining; /* values of the slice not decoded yet */
    /* Set when a refill fails and checked after the slice decode, which then returns -1 whatever
       the codec reported. */
    int failed;
} batch_codec;

/* Stands in for the codec's decode function and hands out one value per call. With 600 records the
   refills decode 256, 256 and 88 values; any call after that goes to the original codec, which
   reads on from the block position the last refill left. */
static int batch_decode(cram_slice *s, cram_codec *codec, cram_block *in, char *out, int *out_size) {
    batch_codec *bc = (batch_codec *)codec;
    if (bc->pos == bc->count) {
        if (bc->remaining <= 0) /* more values than records: the slow path decides */
            return bc->orig->decode(s, bc->orig, in, out, out_size);
        /* Never asks for more values than there are records left. A full batch at the end of the
           slice would run past the block's data and fail a valid slice. */
        int n = bc->remaining < BATCH ? (int)bc->remaining : BATCH;
        if (cram_external_decode_many(s, bc->orig, in, bc->vals, n) != 0) {
            bc->failed = 1;
            return -1;
        }
        bc->remaining -= n;
        bc->count = n;
        bc->pos = 0;
    }
    *(int32_t *)out = bc->vals[bc->pos++];
    *out_size = 1;
    return 0;
}

/* How many codecs of the compression header read the external block id (100 when a codec's
 * blocks cannot be told). */
static int codec_uses_block(const cram_codec *c, int id, int depth) {
    if (!c) return 0;
    /* Stops the recursion through nested array codecs. The answer 100 can never add up to the
       single user that batching needs, so an unclear case keeps the ordinary decoder. */
    if (depth > 4) return 100;
    switch (c->codec) {
    case E_NULL:
    case E_HUFFMAN:
    case E_BETA:
    case E_GAMMA:
    case E_SUBEXP:
    case E_GOLOMB:
    case E_GOLOMB_RICE:
    case E_CONST_BYTE:
    case E_CONST_INT:
        return 0;
    case E_EXTERNAL:
        return c->u.external.content_id == id;
    case E_VARINT_UNSIGNED:
    case E_VARINT_SIGNED:
        return c->u.varint.content_id == id;
    case E_BYTE_ARRAY_STOP:
        return c->u.byte_array_stop.content_id == id;
    case E_BYTE_ARRAY_LEN:
        /* Lengths and values may sit in the same block, which then counts twice and so as shared. */
        return codec_uses_block(c->u.byte_array_len.len_codec, id, depth + 1) +
               codec_uses_block(c->u.byte_array_len.val_codec, id, depth + 1);
    default:
        return 100;
    }
}

/* Counts over all data series and all tag encodings of the container. A series reading its own
   block counts as 1, so a result of 1 means that nothing else reads from it. */
static int block_users(const cram_block_compression_hdr *h, int id) {
    int n = 0, i;
    for (i = 0; i < DS_END; i++) n += codec_uses_block(h->codecs[i], id, 0);
    for (i = 0; i < CRAM_MAP_HASH; i++) {
        const cram_map *m;
        for (m = h->tag_encoding_map[i]; m; m = m->next) n += codec_uses_block(m->codec, id, 0);
    }
    return n;
}

/* Swaps wrappers into the container's codec table, runs htslib's decoder and puts the original
   codecs back. The table belongs to the whole container, so two of its slices must not be decoded
   at the same time. */
int cram_glue_decode_slice(cram_fd *fd, cram_container *c, cram_slice *s, sam_hdr_t *header) {
    /* Series that hold one value per record, which is why the record count can serve as the number
       of values to expect. A series with a varying number of values per record does not fit this
       scheme. */
    static const enum cram_DS_ID series[NSERIES] = {DS_BF, DS_CF, DS_RI, DS_RL, DS_AP, DS_RG};
    int32_t values[NSERIES][BATCH];
    batch_codec batch[NSERIES];
    cram_codec *saved[NSERIES] = {0};
    if (!fd || !c || !s || !c->comp_hdr || !s->hdr || !header) return -1;
    cram_block_compression_hdr *h = c->comp_hdr;
    int i;
    /* Integers are ITF8 only before version 4, and itf8_get understands no other form. */
    if (CRAM_MAJOR_VERS(fd->version) < 4) {
        for (i = 0; i < NSERIES; i++) {
            cram_codec *cc = h->codecs[series[i]];
            /* Comparing the function pointer leaves out EXTERNAL codecs set up for bytes or other
               types, whose output is not an int32_t. */
            if (!cc || cc->codec != E_EXTERNAL || cc->decode != cram_external_decode_int) continue;
            if (block_users(h, cc->u.external.content_id) != 1) continue; /* shared block: values interleave */
            memset(&batch[i], 0, sizeof batch[i]);
            batch[i].codec = *cc;
            batch[i].codec.decode = batch_decode;
            batch[i].orig = cc;
            batch[i].vals = values[i];
            batch[i].remaining = s->hdr->num_records;
            saved[i] = cc;
            h->codecs[series[i]] = &batch[i].codec;
        }
    }
    int r = cram_decode_slice_codec(fd, c, s, header);
    /* The restore must happen on failure too: the wrappers and their buffers live on this stack
       frame, and the table would otherwise point into it after the return. */
    for (i = 0; i < NSERIES; i++) {
        if (!saved[i]) continue;
        h->codecs[series[i]] = saved[i];
        if (batch[i].failed) r = -1;
    }
    return r;
}

/* ---- statistics ---- */

static cram_block *stats_block(cram_slice *s, int i) {
    switch (i) {
    case 0: return s->name_blk;
    case 1: return s->seqs_blk;
    case 2: return s->qual_blk;
    case 3: return s->base_blk;
    case 4: return s->soft_blk;
    default: return s->aux_blk;
    }
}

int32_t cram_glue_slice_records(cram_slice *s) { return s && s->hdr ? s->hdr->num_records : 0; }

/* Without a slice every output is set to 0. The byte counts are what each block has in use, not
   what is allocated for it. */
void cram_glue_slice_sizes(cram_slice *s, int64_t *records, int64_t *cigarOps, int64_t *features,
                           int64_t bytes[CRAM_STATS_BLOCKS]) {
    int i;
    *records = cram_glue_slice_records(s);
    *cigarOps = s ? s->ncigar : 0;
    *features = s ? s->nfeatures : 0;
    for (i = 0; i < CRAM_STATS_BLOCKS; i++) {
        cram_block *b = s ? stats_block(s, i) : NULL;
        bytes[i] = b ? (int64_t)b->byte : 0;
    }
}

static int64_t cap(int64_t v) { return v < 0 ? 0 : v > RESERVE_CAP ? RESERVE_CAP : v; }

/* Allocates room ahead of decoding. Each step is optional: when malloc fails the slice stays as it
   was. Arrays that exist and blocks that already hold data are not touched. */
void cram_glue_slice_reserve(cram_slice *s, int64_t cigarOps, int64_t features, const int64_t bytes[CRAM_STATS_BLOCKS]) {
    int i;
    if (!s) return;
    /* The cap applies to bytes, so the count is converted there and back: 64 MiB of 4-byte
       operations leaves at most 16777216 of them. */
    cigarOps = cap(cigarOps * (int64_t)sizeof(uint32_t)) / (int64_t)sizeof(uint32_t);
    features = cap(features * (int64_t)sizeof(cram_feature)) / (int64_t)sizeof(cram_feature);
    if (!s->cigar && cigarOps > 0) {
        uint32_t *p = malloc((size_t)cigarOps * sizeof(uint32_t));
        if (p) {
            s->cigar = p;
            s->cigar_alloc = (uint32_t)cigarOps;
        }
    }
    if (!s->features && features > 0) {
        cram_feature *p = malloc((size_t)features * sizeof(cram_feature));
        if (p) {
            s->features = p;
            s->afeatures = (int)features;
        }
    }
    for (i = 0; i < CRAM_STATS_BLOCKS; i++) {
        cram_block *b = stats_block(s, i);
        int64_t want = cap(bytes[i]);
        if (!b || b->byte != 0 || want <= (int64_t)b->alloc) continue;
        unsigned char *p = malloc((size_t)want);
        if (!p) continue;
        /* The old buffer goes only after the new one is there, so the block never ends up without
           data. Nothing has to be copied because byte is 0. */
        free(b->data);
        b->data = p;
        b->alloc = (size_t)want;
    }
}

/* ---- positioning ---- */

static int landmark_to_slice(cram_container *c, int64_t offset, int landmark) {
    int i;
    for (i = 0; c->landmark && i < c->num_landmarks; i++) {
        if (c->landmark[i] == landmark) return i;
    }
    fprintf(stderr,
            "slice offset within container does not match to numbers in landmarks: container offset %lld, slice offset %d\n",
            (long long)offset, landmark);
    return -1;
}

static void drop_containers(cram_fd *fd) {
    /* Both fields can name the same container, which must be freed once. */
    if (fd->ctr_mt && fd->ctr_mt != fd->ctr) cram_free_container(fd->ctr_mt);
    if (fd->ctr) cram_free_container(fd->ctr);
    fd->ctr = NULL;
    fd->ctr_mt = NULL;
}

/* Makes one slice current and decoded. The slice argument is a 0-based number or, with
   by_landmark, its byte offset as listed in the container's landmarks. A container that is already
   loaded is reused; otherwise its header and compression header are read first. */
int cram_seek_to_slice(cram_fd *fd, int64_t container_offset, int slice, int by_landmark) {
    if (!fd || container_offset < 0) return -1;
    cram_ref_table *t = cram_ref_table_of(fd);
    cram_container *c = fd->ctr;
    int num = slice;
    if (c && t && cram_ref_table_container_is(t, c, c->record_counter, container_offset)) {
        if (by_landmark && (num = landmark_to_slice(c, container_offset, slice)) < 0) return -1;
        if (num < 0) return -1;
        /* slice_num counts from 1. When the wanted slice is already decoded, going back to its
           first record is enough and no file access is needed. */
        if (c->slice && c->slice->crecs && c->slice->slice_num == num + 1) {
            c->slice->curr_rec = 0;
            c->curr_rec = 0;
            fd->eof = 0;
            fd->ooc = 0;
            return 0;
        }
        if (c->slice) {
            cram_free_slice(c->slice);
            c->slice = NULL;
        }
    } else {
        fd->eof = 0;
        fd->ooc = 0;
        if (cram_seek(fd, (off_t)container_offset, SEEK_SET) != 0) return -1;
        /* Done after the seek succeeded, so a failed seek leaves the loaded container in place. */
        drop_containers(fd);
        /* Forgets the old container before reading the new one. If a read below fails, no later
           call can take the half-loaded container for a usable one. */
        if (t) cram_ref_table_note_container(t, NULL, -1, -1);
        if (!(c = cram_read_container(fd))) return -1;
        /* The handle owns the container from here on, so the error returns below free nothing; the
           next drop_containers does. */
        fd->ctr = fd->ctr_mt = c;
        if (!(c->comp_hdr_block = cram_read_block(fd))) return -1;
        if (c->comp_hdr_block->content_type != COMPRESSION_HEADER) {
            fprintf(stderr, "container at offset %lld does not begin with a compression header\n",
                    (long long)container_offset);
            return -1;
        }
        if (!(c->comp_hdr = cram_decode_compression_header(fd, c->comp_hdr_block))) return -1;
        if (!c->comp_hdr->AP_delta && sam_hrecs_sort_order(fd->header->hrecs) != ORDER_COORD) {
            pthread_mutex_lock(&fd->ref_lock);
            fd->unsorted = 1;
            pthread_mutex_unlock(&fd->ref_lock);
        }
        /* Noted only once the compression header is decoded, since a match at the top skips
           loading it. */
        if (t) cram_ref_table_note_container(t, c, c->record_counter, container_offset);
        if (by_landmark && (num = landmark_to_slice(c, container_offset, slice)) < 0) return -1;
        if (num < 0) return -1;
    }
    if (num >= c->num_landmarks || !c->landmark) {
        fprintf(stderr, "slice number %d is not in the container at offset %lld (%d slices)\n", num,
                (long long)container_offset, c->num_landmarks);
        return -1;
    }

    fd->eof = 0;
    /* Landmarks count from the end of the container header, whose size is c->offset. Example: a
       container at 1000 with a header of 30 bytes and landmark 200 has its slice at 1230. */
    if (cram_seek(fd, (off_t)(container_offset + (int64_t)c->offset + c->landmark[num]), SEEK_SET) != 0) return -1;
    cram_slice *s = cram_read_slice(fd);
    if (!s) return -1;
    s->slice_num = num + 1;
    s->curr_rec = 0;
    s->max_rec = s->hdr->num_records;
    /* Position deltas start from the slice's first position, so this must be set before decoding. */
    s->last_apos = s->hdr->ref_seq_start;
    c->slice = s;
    if (cram_slice_decode_batched(fd, c, s, fd->header) != 0) {
        fprintf(stderr, "failed to decode slice\n");
        cram_free_slice(s);
        c->slice = NULL;
        return -1;
    }
    /* The file now stands right behind this slice, and the counters agree with that: sequential
       reading goes on with the next one. */
    c->curr_slice = c->curr_slice_mt = num + 1;
    c->curr_rec = 0;
    fd->ctr = fd->ctr_mt = c;
    return 0;
}

/* Replays the decoded slice from its first record. The end flags are cleared because reading up to
   the end may have set them. */
int cram_slice_rewind(cram_fd *fd) {
    if (!fd || !fd->ctr || !fd->ctr->slice || !fd->ctr->slice->crecs) return -1;
    fd->ctr->slice->curr_rec = 0;
    fd->ctr->curr_rec = 0;
    fd->eof = 0;
    fd->ooc = 0;
    return 0;
}

/* Each output may be null. The number is 0-based, so it can be passed to cram_seek_to_slice
   without by_landmark. */
int cram_current_slice(cram_fd *fd, int *ref_id, int64_t *start, int64_t *span, int *records, int *number) {
    if (!fd || !fd->ctr || !fd->ctr->slice || !fd->ctr->slice->hdr || !fd->ctr->slice->crecs) return -1;
    cram_slice *s = fd->ctr->slice;
    if (ref_id) *ref_id = s->hdr->ref_seq_id;
    if (start) *start = s->hdr->ref_seq_start;
    if (span) *span = s->hdr->ref_seq_span;
    if (records) *records = s->hdr->num_records;
    if (number) *number = s->slice_num - 1;
    return 0;
}
