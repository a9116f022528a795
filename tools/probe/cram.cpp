// Probe subcommands for CRAM input: record counts through the linked htslib's CRAM reader.
#include <cstdio>
#include <memory>

#include <htslib/faidx.h>
#include <htslib/hts.h>
#include <htslib/sam.h>

#include "probe.h"

namespace {

struct HtsFileCloser {
    void operator()(htsFile* f) const { hts_close(f); }
};
struct HeaderFree {
    void operator()(sam_hdr_t* h) const { sam_hdr_destroy(h); }
};
struct FaiFree {
    void operator()(faidx_t* f) const { fai_destroy(f); }
};
struct RecordFree {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};

// Counts the records of a CRAM file decoded against the given FASTA reference.
// Every reference of the header must be in the FASTA index: the codec then never
// falls back to its own lookup (M5/UR header fields, REF_PATH, REF_CACHE).
int cramCount(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "Usage: cram-count <in.cram> <ref.fa>\n");
        return 1;
    }
    const char* path = argv[1];
    const char* refPath = argv[2];
    std::unique_ptr<faidx_t, FaiFree> fai(fai_load3(refPath, nullptr, nullptr, 0));
    if (!fai) {
        fprintf(stderr, "Failed to load FASTA index of %s\n", refPath);
        return 1;
    }
    std::unique_ptr<htsFile, HtsFileCloser> fp(hts_open(path, "r"));
    if (!fp) {
        fprintf(stderr, "cannot open cram file %s\n", path);
        return 1;
    }
    if (hts_get_format(fp.get())->format != cram) {
        fprintf(stderr, "%s is not a CRAM file\n", path);
        return 1;
    }
    if (hts_set_opt(fp.get(), CRAM_OPT_REFERENCE, refPath) != 0) {
        fprintf(stderr, "Failed to attach reference %s to %s\n", refPath, path);
        return 1;
    }
    std::unique_ptr<sam_hdr_t, HeaderFree> hdr(sam_hdr_read(fp.get()));
    if (!hdr) {
        fprintf(stderr, "Failed to read header from cram file %s\n", path);
        return 1;
    }
    for (int tid = 0; tid < sam_hdr_nref(hdr.get()); ++tid) {
        const char* name = sam_hdr_tid2name(hdr.get(), tid);
        if (!name || !faidx_has_seq(fai.get(), name)) {
            fprintf(stderr, "Reference %s of %s is not in %s\n", name ? name : "(null)", path, refPath);
            return 1;
        }
    }
    std::unique_ptr<bam1_t, RecordFree> rec(bam_init1());
    long long count = 0;
    int r;
    while ((r = sam_read1(fp.get(), hdr.get(), rec.get())) >= 0) ++count;
    if (r < -1) {
        fprintf(stderr, "Failed to read from %s: corrupted or truncated\n", path);
        return 1;
    }
    printf("%lld\n", count);
    return 0;
}

probe::Register reg("cram-count", "<in.cram> <ref.fa>", cramCount);

}  // namespace
