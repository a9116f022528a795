// probe subcommands of the variant file indexes: build a .tbi or .idx for a VCF file and query regions through it.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "probe.h"
#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/tabix.h"

using namespace korva;

namespace {

// Longest data line accepted; a file without newlines must not make the probe hold it all.
constexpr size_t kMaxLine = size_t(64) << 20;

// Reads one line (with its newline, if any) into line; 1 = got a line, 0 = end of file, -1 = error.
int readLine(IOHandle* in, std::string& line) {
    char buf[16384];
    line.clear();
    // A line longer than the buffer arrives in pieces, which are joined here until one ends in a
    // newline.
    for (;;) {
        ssize_t n = in->read_until(buf, sizeof buf, '\n');
        if (n < 0) return -1;
        // A last line without a newline still counts as a line; the next call then returns 0.
        if (n == 0) return line.empty() ? 0 : 1;
        line.append(buf, n);
        if (line.back() == '\n') return 1;
        // Tested after the newline, so a line that ends within the piece crossing the limit is
        // still accepted.
        if (line.size() > kMaxLine) return -1;
    }
}

// Filled by parseRecord. Both commands reuse one Rec for all their lines.
struct Rec {
    std::string chrom;
    uint32_t start = 0, end = 0;  // 0-based, exclusive end
};

// Largest record end the index of the file can hold: the .tbi binning scheme, or the 32-bit
// signed positions of a .idx.
uint64_t endLimit(const char* path) {
    size_t n = strlen(path);
    // Chosen by the file name alone, not by its content. The length test keeps the pointer from
    // falling before the start of a short name.
    return n >= 3 && strcmp(path + n - 3, ".gz") == 0 ? Tabix::kMaxPosition : INT32_MAX;
}

// CHROM, POS, REF and INFO/END of a data line: [POS-1, POS-1+len(REF)), or up to END when
// INFO has an END beyond the start and not beyond limit (badEnd is set for any other END).
// False for a line without those columns or a bad POS.
bool parseRecord(const std::string& line, Rec& r, uint64_t limit, bool* badEnd = nullptr) {
    // These are views into line, so they hold only while line is unchanged. Splitting stops after
    // INFO, the eighth column, and leaves sample columns unread.
    std::vector<std::string_view> cols;
    std::string_view s(line);
    // The newline goes first, since in a "\r\n" ending the '\r' becomes the last character only
    // then.
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    size_t p = 0;
    while (cols.size() < 8) {
        size_t t = s.find('\t', p);
        cols.push_back(s.substr(p, t == std::string_view::npos ? t : t - p));
        if (t == std::string_view::npos) break;
        p = t + 1;
    }
    if (cols.size() < 4) return false;
    std::string pos(cols[1]);
    char* e;
    unsigned long long v = strtoull(pos.c_str(), &e, 10);
    if (pos.empty() || *e || v < 1 || v > 0xffffffffULL) return false;
    r.chrom.assign(cols[0]);
    r.start = static_cast<uint32_t>(v - 1);
    // POS 100 with REF "ACGT" gives start 99 and end 103. The sum is 64 bits wide so that it can't
    // wrap near the top of the range, and an empty REF still covers one base.
    uint64_t end = r.start + std::max<uint64_t>(1, cols[3].size());
    if (cols.size() >= 8) {
        std::string info(cols[7]);
        const char* f = nullptr;
        // END counts only at the start of INFO or right after a ';', so a key that merely ends in
        // END, such as CIEND, is not taken for it.
        if (info.compare(0, 4, "END=") == 0)
            f = info.c_str() + 4;
        else if (const char* x = strstr(info.c_str(), ";END="))
            f = x + 5;
        if (f) {
            unsigned long long ev = strtoull(f, &e, 10);
            // END is 1-based and inclusive, which is the same number as a 0-based exclusive end:
            // END=500 sets end to 500 unchanged. A value without digits, such as "END=.", keeps
            // the end from REF and is not flagged.
            if (e != f && ev > r.start && ev <= limit) end = ev;
            else if (e != f && badEnd) *badEnd = true;
        }
    }
    r.end = static_cast<uint32_t>(std::min<uint64_t>(end, 0xffffffffULL));
    return true;
}

int indexFile(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: probe vcf-index <file.vcf[.gz]>\n");
        return 1;
    }
    const char* path = argv[1];
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in) return 1;
    std::unique_ptr<GenomeIndex> idx(openVariantIndexForOutput(path, GenomeIndex::Param()));
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    std::string line;
    Rec r;
    uint64_t lineNo = 0;
    const uint64_t limit = endLimit(path);
    bool badEndReported = false;
    for (;;) {
        // A seek by 0 only reports the position. It is taken before the line is read because a new
        // contig's index starts at its first record, not after it.
        int64_t before = in->seek(0, SEEK_CUR);
        int got = readLine(in.get(), line);
        if (got < 0) {
            fprintf(stderr, "Failed to read %s: %s\n", path, in->error() ? in->error_string() : "line too long");
            return 1;
        }
        if (got == 0) break;
        ++lineNo;
        // Header lines are skipped after counting, so the line numbers in messages match the file.
        // line[0] exists, as readLine returns 1 only for a line that isn't empty.
        if (line[0] == '#') continue;
        bool badEnd = false;
        if (!parseRecord(line, r, limit, &badEnd)) {
            fprintf(stderr, "Invalid VCF record at line %" PRIu64 " of %s\n", lineNo, path);
            return 1;
        }
        if (badEnd && !badEndReported) {
            badEndReported = true;
            fprintf(stderr, "Warning: INFO/END at line %" PRIu64 " of %s is below POS or beyond what the index can "
                    "hold; it is ignored (only the first such END is reported)\n", lineNo, path);
        }
        // A change of CHROM closes the index of the contig before it: finish first, then hand it
        // over to idx, which leaves ci free for the new one.
        if (!ci || ci->name != r.chrom) {
            if (ci) {
                ci->finish();
                if (!idx->addContigIndex(std::move(ci))) return 1;
            }
            ci = idx->newContigIndex(r.chrom.c_str());
            ci->init(before);
        }
        // The position after the line closes the record's range in the file.
        if (!ci->add(r.start, r.end, in->seek(0, SEEK_CUR))) {
            fprintf(stderr, "Cannot index %s: %s\n", path, ci->error.c_str());
            return 1;
        }
    }
    // No change of CHROM follows the last contig, so it is closed here. A file without records
    // leaves ci null and is saved with no contigs.
    if (ci) {
        ci->finish();
        if (!idx->addContigIndex(std::move(ci))) return 1;
    }
    return idx->save(path, path) ? 0 : 1;
}

// "chr", "chr:beg" or "chr:beg-end" (1-based, inclusive) -> contig and [beg, end).
bool parseRegion(const std::string& text, std::string& chrom, uint32_t& beg, uint32_t& end) {
    // The last colon splits the text, so a contig name may hold colons when a range follows:
    // "a:b:5-9" is contig "a:b".
    size_t colon = text.rfind(':');
    beg = 0;
    end = 0xffffffffu;
    if (colon == std::string::npos) {
        chrom = text;
        return !chrom.empty();
    }
    chrom = text.substr(0, colon);
    char* e;
    unsigned long long b = strtoull(text.c_str() + colon + 1, &e, 10);
    if (e == text.c_str() + colon + 1 || b < 1 || b > 0xffffffffULL) return false;
    // Only the start shifts: "chr1:100-200" becomes [99, 200). Without "-end" the region runs to
    // the largest 32-bit value.
    beg = static_cast<uint32_t>(b - 1);
    if (*e == '-') {
        const char* q = e + 1;
        unsigned long long en = strtoull(q, &e, 10);
        if (e == q || en > 0xffffffffULL || en < b) return false;
        end = static_cast<uint32_t>(en);
    }
    return *e == 0;
}

int queryFile(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "Usage: probe vcf-index-query <file.vcf[.gz]> <region>...\n");
        return 1;
    }
    const char* path = argv[1];
    std::unique_ptr<GenomeIndex> idx(openVariantIndex(path, GenomeIndex::Param()));
    if (!idx->load(path)) return 1;
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in) return 1;
    std::string line;
    Rec r;
    for (int a = 2; a < argc; ++a) {
        std::string chrom;
        uint32_t beg, end;
        if (!parseRegion(argv[a], chrom, beg, end)) {
            fprintf(stderr, "Invalid region %s\n", argv[a]);
            return 1;
        }
        GenomeIndex::ContigIndex* ci = idx->find(chrom);
        GenomeIndex::ChunkList chunks;
        // A contig missing from the index, or a query that returns false, prints nothing for that
        // region and is not an error.
        if (ci == nullptr || !ci->query(beg, end, &chunks)) continue;
        for (auto& c : chunks) {
            if (in->seek(c.begin, SEEK_SET) < 0) {
                fprintf(stderr, "Failed to seek in %s: %s\n", path, in->error_string());
                return 1;
            }
            // A chunk may also hold records outside the region, so each line is parsed and tested
            // again.
            while (in->seek(0, SEEK_CUR) < c.end) {
                int got = readLine(in.get(), line);
                if (got < 0) {
                    fprintf(stderr, "Failed to read %s: %s\n", path, in->error_string());
                    return 1;
                }
                // The limit is the one indexFile used, so a record gets the same end here as when
                // it was indexed.
                if (got == 0 || line[0] == '#' || !parseRecord(line, r, endLimit(path))) break;
                // This counts on records sorted by start: one at or past end means the rest of the
                // chunk can't overlap. A record that ends before the region is only skipped, as
                // later ones may still reach into it.
                if (r.chrom != chrom || r.start >= end) break;
                if (r.end > beg) fwrite(line.data(), 1, line.size(), stdout);
            }
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

probe::Register vcfindexCommand1("vcf-index", "<file.vcf[.gz]>  write file.vcf.gz.tbi or file.vcf.idx", indexFile);
probe::Register vcfindexCommand2("vcf-index-query", "<file.vcf[.gz]> <region>...  print the records overlapping each region",
                   queryFile);

}  // namespace
