// Probe subcommands for BAM reading: SAM text of a region, the indexed record count, window-by-window delivery.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "probe.h"
#include "readdata/alignfile.h"
#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/fasta.h"

using namespace korva;

namespace {

// The reference of CRAM inputs, given as "-r <ref.fa>" before a subcommand's other arguments.
std::unique_ptr<FastaReference> probeReference;

// Takes a leading "-r <ref.fa>" off the arguments (argv[0] stays the subcommand name).
void takeReference(int& argc, char**& argv) {
    // Only the position right after the subcommand name is looked at; "-r" further back stays an
    // ordinary argument and counts in the caller's argc check.
    if (argc >= 3 && !strcmp(argv[1], "-r")) {
        probeReference = std::make_unique<FastaReference>(argv[2]);
        // The name moves into the FASTA path's slot, so argv[2] must have been used by now.
        // {"bam-view", "-r", "ref.fa", "x.cram"} with argc 4 becomes {"bam-view", "x.cram"} with
        // argc 2.
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
}

// Returns a handle whose header is already filled, which the callers rely on when they look up
// contigs or print names. Without "-r" the reference passed is null, so takeReference must run
// first.
std::unique_ptr<BAMHandle> openBam(const char* path, bool index) {
    std::unique_ptr<BAMHandle> h(openAlignmentFile(path, probeReference.get(), index));
    if (h->readHeader() != 0) throw std::runtime_error("cannot read the header");
    return h;
}

// An id outside the header's table, such as the -1 of an unplaced record, gives "*", the SAM sign
// for no reference, instead of indexing past the array.
const char* targetName(const BamHeader* h, int32_t tid) {
    return tid >= 0 && tid < h->n_targets ? h->target_name[tid] : "*";
}

// The separate declaration carries the attribute, which lets the compiler check each call's
// arguments against its format string.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length of the whole text without the NUL, so 127 characters still fit
    // the buffer while 128 would have been cut.
    if (n < int(sizeof buf)) {
        out.append(buf, size_t(n));
        return;
    }
    // The first pass used up the argument list, so it is started again for the second. The extra
    // byte takes the NUL, which the append leaves out.
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    out.append(big.data(), size_t(n));
}

// Aux values lie at arbitrary byte offsets, so they are copied out rather than read through a cast
// pointer that could be misaligned. The bytes are taken in host order.
template <class T>
T load(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// One aux field in the SAM text form samtools writes; returns false at an unknown type.
bool appendAux(std::string& out, const uint8_t* p, const uint8_t* end) {
    // The size counts from the type byte at p + 2, not from the tag. It is tested before the first
    // append, so a field refused here leaves no text behind.
    int64_t size = bamAuxFieldSize(p + 2, end);
    if (size < 0) return false;
    out.push_back('\t');
    out.append(reinterpret_cast<const char*>(p), 2);
    const uint8_t* v = p + 3;
    switch (p[2]) {
        case 'A': appendf(out, ":A:%c", v[0]); break;
        // SAM text has one integer type, so the six widths all print as "i". Signedness still
        // matters: the byte 0xFF is -1 under 'c' but 255 under 'C'.
        case 'c': appendf(out, ":i:%d", int(load<int8_t>(v))); break;
        case 'C': appendf(out, ":i:%u", unsigned(load<uint8_t>(v))); break;
        case 's': appendf(out, ":i:%d", int(load<int16_t>(v))); break;
        case 'S': appendf(out, ":i:%u", unsigned(load<uint16_t>(v))); break;
        case 'i': appendf(out, ":i:%d", load<int32_t>(v)); break;
        case 'I': appendf(out, ":i:%u", load<uint32_t>(v)); break;
        case 'f': appendf(out, ":f:%g", double(load<float>(v))); break;
        case 'd': appendf(out, ":d:%g", load<double>(v)); break;
        case 'Z': case 'H':
            out.push_back(':');
            out.push_back(char(p[2]));
            out.push_back(':');
            out.append(reinterpret_cast<const char*>(v));
            break;
        // An array holds a subtype byte, a 4-byte count and then the packed elements, hence v, v +
        // 1 and v + 5. Two 's' elements 7 and 9 sit at e and e + 2 and print as ":B:s,7,9".
        case 'B': {
            uint8_t sub = v[0];
            int32_t n = load<int32_t>(v + 1);
            const uint8_t* e = v + 5;
            appendf(out, ":B:%c", sub);
            for (int32_t i = 0; i < n; ++i) {
                switch (sub) {
                    case 'c': appendf(out, ",%d", int(load<int8_t>(e + i))); break;
                    case 'C': appendf(out, ",%u", unsigned(load<uint8_t>(e + i))); break;
                    case 's': appendf(out, ",%d", int(load<int16_t>(e + 2 * i))); break;
                    case 'S': appendf(out, ",%u", unsigned(load<uint16_t>(e + 2 * i))); break;
                    case 'i': appendf(out, ",%d", load<int32_t>(e + 4 * i)); break;
                    case 'I': appendf(out, ",%u", load<uint32_t>(e + 4 * i)); break;
                    case 'f': appendf(out, ",%g", double(load<float>(e + 4 * i))); break;
                    default: return false;
                }
            }
            break;
        }
        default: return false;
    }
    return true;
}

// A record as a SAM line, as samtools view prints it.
void formatSam(std::string& out, const BamHeader* h, const BamRecord* r) {
    out.append(bamRecordName(r));
    // Positions are held 0-based and SAM is 1-based, so -1 for "no position" prints as 0. The cast
    // comes before the addition, which therefore happens in 64 bits.
    appendf(out, "\t%u\t%s\t%" PRId64 "\t%u\t", r->flag, targetName(h, r->tid), int64_t(r->pos) + 1, r->mapq);
    if (r->n_cigar == 0) out.push_back('*');
    for (int i = 0; i < r->n_cigar; ++i) {
        uint32_t w = bamCigarWord(r, i);
        // The low four bits are the operation and the rest the length: 0x640 is length 100 with
        // operation 0. Codes 10 to 15 have no letter and print as '?'.
        appendf(out, "%u%c", w >> 4, (w & 0xf) < 10 ? kBamCigarLetters[w & 0xf] : '?');
    }
    // The negative test comes first: with both ids at -1 the equality test would give "=" where
    // SAM wants "*".
    const char* mate = r->mtid < 0 ? "*" : r->mtid == r->tid ? "=" : targetName(h, r->mtid);
    appendf(out, "\t%s\t%" PRId64 "\t%d\t", mate, int64_t(r->mpos) + 1, r->isize);
    if (r->l_qseq == 0) {
        out.append("*\t*");
    } else {
        size_t at = out.size();
        // The string is grown first and the bases are decoded in place; the address is taken after
        // the resize, which may move the buffer.
        out.resize(at + size_t(r->l_qseq));
        bamRecordBases(r, &out[at], false);
        out.push_back('\t');
        const uint8_t* q = bamRecordQual(r);
        // In BAM a first quality of 0xff marks the qualities as absent, so one byte decides for
        // the whole record.
        if (q[0] == 0xff) {
            out.push_back('*');
        } else {
            at = out.size();
            out.resize(at + size_t(r->l_qseq));
            // SAM writes a quality as the character 33 above it: 30 becomes 63, which is '?'.
            for (int32_t i = 0; i < r->l_qseq; ++i) out[at + size_t(i)] = char(q[i] + 33);
        }
    }
    // Aux fields fill the data up to data_len. Each step skips the two tag bytes plus the size
    // counted from the type byte, and the walk ends at the first field appendAux refuses.
    const uint8_t* p = bamRecordAux(r);
    const uint8_t* end = r->data + r->data_len;
    while (end - p >= 3 && appendAux(out, p, end)) p += 2 + bamAuxFieldSize(p + 2, end);
    out.push_back('\n');
}

// Called with false after each record, it writes only once 1 MiB has gathered; a last call with
// true is needed or the tail is lost.
void flushOut(std::string& out, bool force) {
    if (out.size() >= (1 << 20) || (force && !out.empty())) {
        fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    }
}

// Throws instead of returning a marker, so callers can use the result as an index at once.
int32_t findTarget(const BamHeader* h, const std::string& name) {
    for (int32_t i = 0; i < h->n_targets; ++i)
        if (name == h->target_name[i]) return i;
    throw std::runtime_error("Unknown contig " + name);
}

// Parses "chr", "chr:beg" or "chr:beg-end" (1-based, inclusive) into a 0-based half-open range.
void parseRegion(const BamHeader* h, const std::string& region, int32_t& tid, int32_t& beg, int32_t& end) {
    // The last colon is the separator, so a name may itself hold colons when a range follows:
    // "a:b:5-9" splits into "a:b" and "5-9".
    size_t colon = region.rfind(':');
    std::string name = region;
    beg = 0;
    end = INT32_MAX;
    if (colon != std::string::npos) {
        std::string range = region.substr(colon + 1);
        name = region.substr(0, colon);
        long b = strtol(range.c_str(), nullptr, 10);
        // Only the start is shifted, since an inclusive 1-based end equals an exclusive 0-based
        // one: "chr1:101-200" becomes 100 to 200. A missing start gives 0, so "chr1:-50" means 0
        // to 50.
        beg = b > 0 ? int32_t(b - 1) : 0;
        size_t dash = range.find('-');
        if (dash != std::string::npos) end = int32_t(strtol(range.c_str() + dash + 1, nullptr, 10));
    }
    tid = findTarget(h, name);
}

int bamView(int argc, char** argv) {
    takeReference(argc, argv);
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "Usage: bam-view <file.bam> [region|'*']\n");
        return 1;
    }
    // An index is asked for only when a region is given; plain reading goes through the file in
    // order.
    auto h = openBam(argv[1], argc == 3);
    std::string out;
    if (argc == 2) {
        // The reader takes a pointer to the record pointer, so that pointer lives in its own heap
        // cell. The deleter frees the record and then the cell, also when reading or formatting
        // throws.
        std::unique_ptr<BamRecord*, void (*)(BamRecord**)> r(new BamRecord*(nullptr), [](BamRecord** p) {
            bamRecordFree(*p);
            delete p;
        });
        while (h->read(r.get()) > 0) {
            formatSam(out, h->header, *r);
            flushOut(out, false);
        }
    } else {
        std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
        std::string region = argv[2];
        // Compared before parseRegion, which would search for a contig named "*" and throw.
        // Reference -1 selects the records without one.
        if (region == "*") {
            fs->setRegion(-1, 0, 0, 0);
        } else {
            int32_t tid, beg, end;
            parseRegion(h->header, region, tid, beg, end);
            fs->setRegion(tid, beg, end, 0);
        }
        // setRegion already places the first record in current, so the loop formats before it
        // advances; null means the region is exhausted.
        for (; fs->current; fs->advance()) {
            formatSam(out, h->header, fs->current);
            flushOut(out, false);
        }
    }
    flushOut(out, true);
    return 0;
}

int bamReadCount(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: bam-readcount <file.bam>\n");
        return 1;
    }
    // The header is not read and no reference is passed, as the count comes from the index.
    std::unique_ptr<BAMHandle> h(openAlignmentFile(argv[1], nullptr, true));
    printf("%" PRIu64 "\n", h->readCount());
    return 0;
}

// Walks one contig in consecutive windows as a walker does: each window takes the records
// that start in it, continuing from where the previous window stopped.
int bamWindows(int argc, char** argv) {
    takeReference(argc, argv);
    if (argc != 4) {
        fprintf(stderr, "Usage: bam-windows <file.bam> <contig> <window>\n");
        return 1;
    }
    auto h = openBam(argv[1], true);
    int32_t tid = findTarget(h->header, argv[2]);
    long w = strtol(argv[3], nullptr, 10);
    // A window of zero would leave the loop below at the same position forever.
    if (w <= 0) throw std::runtime_error("window must be positive");
    int64_t len = h->header->target_len[tid];
    std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
    std::string out;
    uint64_t windows = 0, records = 0;
    for (int64_t b = 0; b < len; b += w) {
        // The last window is cut at the contig's end: length 250 with window 100 gives 0-100,
        // 100-200 and 200-250. The sum is made in 64 bits so that it cannot overflow near
        // INT32_MAX.
        int32_t e = int32_t(std::min<int64_t>(b + w, len));
        // The same fetch state serves all the windows, because a new one would have no previous
        // stop to continue from.
        fs->setRegion(tid, int32_t(b), e, int32_t(b));
        ++windows;
        for (; fs->current; fs->advance(), ++records) {
            formatSam(out, h->header, fs->current);
            flushOut(out, false);
        }
    }
    flushOut(out, true);
    // The totals go to standard error, which keeps standard output pure SAM text.
    fprintf(stderr, "windows %" PRIu64 " records %" PRIu64 "\n", windows, records);
    return 0;
}

// Decodes every record of the file on one thread; prints the count (timing aid).
int bamCount(int argc, char** argv) {
    takeReference(argc, argv);
    if (argc != 2) {
        fprintf(stderr, "Usage: bam-count <file.bam>\n");
        return 1;
    }
    auto h = openBam(argv[1], false);
    BamRecord* r = nullptr;
    uint64_t n = 0;
    // The record is a plain pointer reused by each read, so it has to be freed on the throwing
    // path as well as after the loop.
    try {
        while (h->read(&r) > 0) ++n;
    } catch (...) {
        bamRecordFree(r);
        throw;
    }
    bamRecordFree(r);
    printf("%" PRIu64 "\n", n);
    return 0;
}

probe::Register bamCommand0("bam-count", "[-r ref.fa] <file.bam|cram>  decodes every record, prints their number", bamCount);
probe::Register bamCommand1("bam-view", "[-r ref.fa] <file.bam|cram> [region|'*']  SAM text of the records", bamView);
probe::Register bamCommand2("bam-readcount", "<file.bam>  number of records the index knows of", bamReadCount);
probe::Register bamCommand3("bam-windows", "[-r ref.fa] <file.bam|cram> <contig> <window>  records of a contig window by window",
                   bamWindows);

}  // namespace
