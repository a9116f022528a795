// Probe subcommands for CRAM input: record counts and slice-by-slice decoding through the codec glue and CramRef.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <htslib/cram.h>
#include <htslib/hts.h>
#include <htslib/sam.h>

#include "probe.h"
#include "readdata/cram/cramcodec.h"
#include "readdata/cram/cramref.h"
#include "readdata/fasta.h"

using namespace korva;

namespace {

struct RecordFree {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};

// An opened CRAM file with its reference table served by a CramRef over the given FASTA.
class CramInput {
public:
    CramInput(const char* path, FastaReference& ref) : path_(path), ref_(ref) {}
    ~CramInput() {
        if (hdr_) sam_hdr_destroy(hdr_);
        if (fp_) hts_close(fp_);
        cram_ref_table_detach(table_);
        CramRef::drop(&ref_);
    }

    // Opens the file; false after one line on standard error.
    bool open() {
        fp_ = hts_open(path_.c_str(), "r");
        if (!fp_) {
            fprintf(stderr, "cannot open cram file %s\n", path_.c_str());
            return false;
        }
        if (hts_get_format(fp_)->format != cram) {
            fprintf(stderr, "%s is not a CRAM file\n", path_.c_str());
            return false;
        }
        hdr_ = sam_hdr_read(fp_);
        if (!hdr_) {
            fprintf(stderr, "Failed to read header from cram file %s\n", path_.c_str());
            return false;
        }
        // Every reference of the header must be in the FASTA index.
        for (int tid = 0; tid < sam_hdr_nref(hdr_); ++tid) {
            const char* name = sam_hdr_tid2name(hdr_, tid);
            if (!name || !ref_.index().find(name)) {
                fprintf(stderr, "Reference %s of %s is not in %s\n", name ? name : "(null)", path_.c_str(),
                        ref_.path().c_str());
                return false;
            }
        }
        table_ = cram_ref_table_attach(fp_->fp.cram);
        if (!table_) {
            fprintf(stderr, "Failed to set up the reference table of %s\n", path_.c_str());
            return false;
        }
        cram_ref_table_set_cache(table_, CramRef::instance(&ref_));
        return true;
    }

    // Reads the next record: 1, 0 at the end, -1 after a message.
    int read(bam1_t* rec) {
        int r = sam_read1(fp_, hdr_, rec);
        if (r >= 0) return 1;
        cram_glue_rethrow_pending();
        if (r < -1) {
            fprintf(stderr, "Failed to read from %s: corrupted or truncated\n", path_.c_str());
            return -1;
        }
        return 0;
    }

    cram_fd* fd() { return fp_->fp.cram; }
    sam_hdr_t* header() { return hdr_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    FastaReference& ref_;
    htsFile* fp_ = nullptr;
    sam_hdr_t* hdr_ = nullptr;
    cram_ref_table* table_ = nullptr;
};

// Counts the records of a CRAM file decoded against the given FASTA reference; --ignore-md5
// skips the check of each slice's reference bases.
int cramCount(int argc, char** argv) {
    bool ignoreMd5 = argc == 4 && !strcmp(argv[1], "--ignore-md5");
    if (argc != 3 && !ignoreMd5) {
        fprintf(stderr, "Usage: cram-count [--ignore-md5] <in.cram> <ref.fa>\n");
        return 1;
    }
    FastaReference ref(argv[argc - 1]);
    CramInput in(argv[argc - 2], ref);
    if (!in.open()) return 1;
    if (ignoreMd5) cram_set_option(in.fd(), CRAM_OPT_IGNORE_MD5, 1);
    std::unique_ptr<bam1_t, RecordFree> rec(bam_init1());
    long long count = 0;
    int r;
    while ((r = in.read(rec.get())) > 0) ++count;
    if (r < 0) return 1;
    printf("%lld\n", count);
    return 0;
}

// One slice as a .crai line names it.
struct CraiSlice {
    int64_t containerOffset;
    int landmark;
};

// Reads the distinct slices of a .crai file in file order; false after a message.
bool loadCrai(const std::string& path, std::vector<CraiSlice>& out) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) {
        fprintf(stderr, "Failed to load index file %s\n", path.c_str());
        return false;
    }
    char line[1024];
    int lineNo = 0;
    bool ok = true;
    while (gzgets(gz, line, sizeof line)) {
        ++lineNo;
        long long refId, start, span, offset, landmark, size;
        if (sscanf(line, "%lld\t%lld\t%lld\t%lld\t%lld\t%lld", &refId, &start, &span, &offset, &landmark, &size) != 6 ||
            offset < 0 || landmark < 0 || landmark > INT32_MAX) {
            fprintf(stderr, "Malformed line %d of index file %s\n", lineNo, path.c_str());
            ok = false;
            break;
        }
        // A slice over several references has one line per reference.
        if (!out.empty() && out.back().containerOffset == offset && out.back().landmark == landmark) continue;
        out.push_back({offset, static_cast<int>(landmark)});
    }
    gzclose(gz);
    return ok;
}

// Decodes every slice named by the .crai file, positioning at each one on its own (by its
// landmark, or with --by-number by its number in the container), and prints the records as SAM
// lines. With --twice every slice is positioned at and printed a second time (a rewind), each
// pass after a line "#slice <container offset> <landmark>".
int cramSlices(int argc, char** argv) {
    bool byNumber = false, twice = false;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--by-number"))
            byNumber = true;
        else if (!strcmp(argv[i], "--twice"))
            twice = true;
        else
            args.push_back(argv[i]);
    }
    if (args.size() != 2) {
        fprintf(stderr, "Usage: cram-slices [--by-number] [--twice] <in.cram> <ref.fa>\n");
        return 1;
    }
    FastaReference ref(args[1]);
    CramInput in(args[0], ref);
    if (!in.open()) return 1;
    std::vector<CraiSlice> slices;
    if (!loadCrai(in.path() + ".crai", slices)) return 1;

    std::unique_ptr<bam1_t, RecordFree> rec(bam_init1());
    kstring_t line = KS_INITIALIZE;
    int64_t lastContainer = -1;
    int number = -1;
    for (const CraiSlice& sl : slices) {
        number = sl.containerOffset == lastContainer ? number + 1 : 0;
        lastContainer = sl.containerOffset;
        for (int pass = 0; pass < (twice ? 2 : 1); ++pass) {
            if (twice) printf("#slice %lld %d\n", static_cast<long long>(sl.containerOffset), sl.landmark);
            int where = byNumber ? number : sl.landmark;
            if (cram_seek_to_slice(in.fd(), sl.containerOffset, where, byNumber ? 0 : 1) != 0) {
                cram_glue_rethrow_pending();
                fprintf(stderr, "Failed to position at slice %d of the container at %lld\n", where,
                        static_cast<long long>(sl.containerOffset));
                ks_free(&line);
                return 1;
            }
            int records = 0, got = 0;
            cram_current_slice(in.fd(), nullptr, nullptr, nullptr, &records, nullptr);
            for (; got < records; ++got) {
                int r = in.read(rec.get());
                if (r <= 0) break;
                if (sam_format1(in.header(), rec.get(), &line) < 0) break;
                puts(line.s);
            }
            if (got != records) {
                fprintf(stderr, "Slice at %lld+%d gave %d of its %d records\n", static_cast<long long>(sl.containerOffset),
                        sl.landmark, got, records);
                ks_free(&line);
                return 1;
            }
        }
    }
    ks_free(&line);
    return 0;
}

probe::Register regCount("cram-count", "[--ignore-md5] <in.cram> <ref.fa>", cramCount);
probe::Register regSlices("cram-slices", "[--by-number] [--twice] <in.cram> <ref.fa>", cramSlices);

}  // namespace
