// VCFCache: loading VCF lines window by window into recycled text blocks, splitting them in place, and the contig check of VCF inputs.
#include "readdata/vcfcache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/runstatus.h"
#include "base/strings.h"
#include "readdata/fasta.h"
#include "readdata/iohandle.h"
#include "readdata/tabix.h"
#include "readdata/vcfheader.h"

namespace korva::inline readdata {

namespace {

constexpr int64_t kDefaultMaxRecordSize = 16 << 20;
// Block sizes are 32-bit and double on demand: a larger limit could not be reached.
constexpr int64_t kLargestMaxRecordSize = 1 << 30;
// Every load reads at least this far past its start.
constexpr uint32_t kReadAhead = 2000;

// Whether the virtual offset voffset, which the .tbi of the BGZF file at path gave, names no place
// in the file although the file's blocks are sound from its start up to it: its compressed offset
// falls inside a block or past the last one, or its offset within the block lies past the block's
// data. Such an offset comes from the index of another file. Only block headers and sizes are
// read; a damaged block on the way is the file's own fault, and the answer then is false.
bool offsetOfAnotherFile(const std::string& path, int64_t voffset) {
    if (voffset < 0) return false;
    const uint64_t coffset = uint64_t(voffset) >> 16;
    const uint32_t uoffset = uint32_t(voffset & 0xffff);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool foreign = false;
    for (uint64_t pos = 0;;) {
        unsigned char h[18];
        const ssize_t n = pread(fd, h, sizeof h, off_t(pos));
        if (n == 0) {
            foreign = pos < coffset || (pos == coffset && uoffset > 0);  // the file ended first
            break;
        }
        if (n != ssize_t(sizeof h) || h[0] != 31 || h[1] != 139 || h[2] != 8 || (h[3] & 4) == 0 || h[10] != 6 ||
            h[11] != 0 || h[12] != 'B' || h[13] != 'C' || h[14] != 2 || h[15] != 0)
            break;
        const uint32_t size = (uint32_t(h[16]) | uint32_t(h[17]) << 8) + 1;
        if (size < 26) break;  // no room for the header and the trailer: a damaged block
        if (pos == coffset) {
            unsigned char tail[4];
            if (pread(fd, tail, sizeof tail, off_t(pos + size - 4)) != ssize_t(sizeof tail)) break;
            const uint32_t data = uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 |
                                  uint32_t(tail[3]) << 24;
            foreign = uoffset > data;
            break;
        }
        pos += size;
        if (pos > coffset) {
            foreign = true;  // inside the block just passed
            break;
        }
    }
    close(fd);
    return foreign;
}

// Free default-size blocks of one thread. Blocks only move between a reader and the list of
// the thread it runs on; the list frees its blocks when the thread ends.
struct FreeList {
    int32_t count = 0;
    VCFCache::Block* head = nullptr;
    VCFCache::Block* tail = nullptr;
    ~FreeList() {
        while (head) {
            VCFCache::Block* n = head->next;
            free(head);
            head = n;
        }
    }
};
thread_local FreeList blockFreeList;

void resetBlock(VCFCache::Block* b) {
    b->next = nullptr;
    b->used = 0;
    b->minStart = UINT32_MAX;
    b->maxEnd = 0;
}

VCFCache::Block* allocBlock(int32_t size) {
    auto* b = static_cast<VCFCache::Block*>(malloc(size));
    if (!b) throw std::bad_alloc();
    b->capacity = size - static_cast<int32_t>(sizeof(VCFCache::Block));
    resetBlock(b);
    return b;
}

std::string formatMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatMessage(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// True when INFO holds "END=" at its start or right after a ';'; value gets the text after it.
const char* findInfoEnd(const char* info) {
    for (const char* p = info; (p = strstr(p, "END=")) != nullptr; p += 4) {
        if (p == info || p[-1] == ';') return p + 4;
    }
    return nullptr;
}

// "CHROM:POS" of a line for a message, from the text before end.
std::string recordLabel(const char* line, const char* end) {
    const std::string text(line, end);
    const size_t tab = text.find('\t');
    const std::string chrom = text.substr(0, std::min<size_t>(tab, 256));
    if (tab == std::string::npos) return chrom;
    return chrom + ":" + text.substr(tab + 1, std::min<size_t>(text.find('\t', tab + 1) - tab - 1, 40));
}

}  // namespace

int64_t parseVcfRecordSize(const char* text) {
    long long v = 0;
    const char* end = nullptr;
    if (!parseLeadingInteger(text, 1, LLONG_MAX, v, &end)) return kDefaultMaxRecordSize;
    int shift = 0;
    switch (*end) {
        case 'k': case 'K': shift = 10; ++end; break;
        case 'm': case 'M': shift = 20; ++end; break;
        case 'g': case 'G': shift = 30; ++end; break;
        default: break;
    }
    if (*end != '\0') return kDefaultMaxRecordSize;
    if (v > (kLargestMaxRecordSize >> shift)) return kLargestMaxRecordSize;
    return static_cast<int64_t>(v) << shift;
}

int64_t maxVcfRecordSize() {
    static const int64_t limit = parseVcfRecordSize(getenv("MAX_VCF_RECORD_SIZE"));
    return limit;
}

VCFCache::VCFCache(const char* path) : path_(path) {
    maxVcfRecordSize();
    handle_ = openIOHandle(path, "r");
    if (!handle_) fail(formatMessage("Failed to open vcf file %s", path));
    char buf[1024];
    ssize_t n = handle_->read(buf, sizeof buf - 1);
    if (n < 0) fail(formatMessage("Failed to read vcf file %s: %s", path, strerror(errno ? errno : EIO)));
    if (n == 0) fail(formatMessage("Empty vcf file %s", path));
    buf[n] = '\0';
    int major = 0, minor = 0;
    if (sscanf(buf, "##fileformat=VCFv%d.%d", &major, &minor) != 2)
        fail(formatMessage("Unrecognized format for vcf file %s", path) +
             (compressedUnderPlainName(path) ? ": " + vcfIndexAdvice(path) : std::string()));
    if (major != 4) fail(formatMessage("Unsupported format v%d.%d for vcf file %s", major, minor, path));
    // A file cut inside its header holds no record: taken as it is, it would be an empty set
    // of sites (no known site, no dbSNP mark) without a word.
    if (handle_->seek(0, SEEK_SET) < 0)
        fail(formatMessage("Failed to read vcf file %s: %s", path, handle_->error_string()));
    VCFHeader header;
    const int64_t lines = header.read(handle_.get(), path_);
    if (!header.columnLine && !header.recordsFollow)
        fail(formatMessage("Truncated vcf file %s: it ends at line %lld, inside its header (no #CHROM line)", path,
                           (long long)lines));
    ownedIndex_ = openVariantIndex(path, GenomeIndex::Param{});
    index_ = ownedIndex_.get();
    if (!index_->load(path)) fail(formatMessage("Failed to load index for %s", path) + ": " + vcfIndexAdvice(path));
}

VCFCache::VCFCache(const VCFCache& other) : path_(other.path_), index_(other.index_), blockSize_(other.blockSize_) {
    handle_ = other.handle_->clone();
    if (!handle_) throw InputError(formatMessage("Failed to open vcf file %s", path_.c_str()));
}

VCFCache::~VCFCache() { clear(); }

void VCFCache::fail(const std::string& msg) const { throw InputError(msg); }

void VCFCache::readFailed() const {
    std::string msg = "Error reading vcf file " + path_ + ", " + handle_->error_string();
    // A .tbi made for another file gives offsets that are no places in this one; the file itself
    // may be sound.
    if (dynamic_cast<const Tabix*>(index_) && path_.ends_with(".gz") && offsetOfAnotherFile(path_, indexedAt_))
        msg += ": its index " + path_ + ".tbi does not belong to it (an offset it gives is no place in the file); "
               "make the index again with: tabix -f -p vcf " + path_;
    fail(msg);
}

void VCFCache::getHeader(VCFHeader& header) {
    int64_t pos = handle_->seek(0, SEEK_CUR);
    if (handle_->seek(0, SEEK_SET) < 0)
        fail(formatMessage("Failed to read vcf file %s: %s", path_.c_str(), handle_->error_string()));
    header.read(handle_.get(), path_);
    if (pos >= 0 && handle_->seek(pos, SEEK_SET) < 0)
        fail(formatMessage("Failed to read vcf file %s: %s", path_.c_str(), handle_->error_string()));
}

void VCFCache::setContig(const char* name) {
    GenomeIndex::ContigIndex* c = name ? index_->find(name) : nullptr;
    if (c == contig_) return;
    contig_ = c;
    continuable_ = false;
    windowStart_ = loadedEnd_ = 0;
    clear();
}

VCFCache::Block* VCFCache::takeBlock() {
    if (blockSize_ > 0) return allocBlock(blockSize_);
    FreeList& fl = blockFreeList;
    if (fl.head) {
        Block* b = fl.head;
        fl.head = b->next;
        if (!fl.head) fl.tail = nullptr;
        --fl.count;
        resetBlock(b);
        return b;
    }
    return allocBlock(kDefaultBlockSize);
}

void VCFCache::giveBack(Block* b) {
    if (b->capacity > kDefaultBlockSize) {
        free(b);
        return;
    }
    FreeList& fl = blockFreeList;
    b->next = nullptr;
    if (fl.tail) fl.tail->next = b;
    else fl.head = b;
    fl.tail = b;
    ++fl.count;
}

void VCFCache::clear() {
    if (blockSize_ > 0 || head_ == nullptr) {
        while (head_) {
            Block* n = head_->next;
            giveBack(head_);
            head_ = n;
        }
    } else {
        FreeList& fl = blockFreeList;
        if (fl.tail) fl.tail->next = head_;
        else fl.head = head_;
        fl.tail = tail_;
        fl.count += blockCount_;
        head_ = nullptr;
    }
    tail_ = nullptr;
    blockCount_ = 0;
    records_.clear();
}

void VCFCache::advance(uint32_t start, uint32_t end) {
    if (start < windowStart_) {
        windowStart_ = start;
        loadedEnd_ = 0;
        continuable_ = false;
        clear();
    } else if (start > windowStart_) {
        while (head_ && head_->maxEnd <= start) {
            Block* b = head_;
            const char* lo = b->text();
            const char* hi = lo + b->capacity;
            while (!records_.empty() && records_.front().line >= lo && records_.front().line < hi) records_.pop_front();
            head_ = b->next;
            if (!head_) tail_ = nullptr;
            --blockCount_;
            giveBack(b);
        }
        windowStart_ = start;
    }
    if (loadedEnd_ >= end) return;
    uint32_t from = std::max(loadedEnd_, windowStart_);
    uint32_t to = std::max(end, locusAdd(from, kReadAhead));
    load(from, to);
    loadedEnd_ = to;
}

void VCFCache::load(uint32_t from, uint32_t to) {
    if (!contig_) return;
    ++loads_;
    const int64_t contigEnd = contig_->currentOffset;
    GenomeIndex::ChunkList chunks;
    uint32_t threshold;
    bool sequential;
    int64_t lineStart;
    // The handle stands at the first unread line after a load that read sequentially; every
    // line before it was seen, so reading can go on from there without the index.
    bool haveRecords = !records_.empty();
    if ((haveRecords && from <= static_cast<uint32_t>(records_.back().start)) || (continuable_ && from == loadedEnd_)) {
        lineStart = handle_->seek(0, SEEK_CUR);
        chunks.push_back({lineStart, contigEnd});
        threshold = haveRecords ? std::max(from, static_cast<uint32_t>(records_.back().start)) : from;
        sequential = true;
    } else {
        clear();
        ++indexedLoads_;
        continuable_ = false;
        if (!contig_->query(from, to, &chunks) || chunks.empty()) return;
        lineStart = chunks[0].begin;
        indexedAt_ = lineStart;
        if (handle_->seek(lineStart, SEEK_SET) < 0) readFailed();
        threshold = from;
        sequential = false;
    }
    const int64_t maxSize = maxVcfRecordSize();
    const char* contigName = contig_->name.c_str();
    size_t chunk = 0;
    auto seekTo = [&](int64_t off) {
        if (handle_->seek(off, SEEK_SET) < 0) readFailed();
        lineStart = off;
    };
    while (threshold < to && chunk < chunks.size()) {
        Block* b = takeBlock();
        int32_t room = b->capacity - 1;
        char* text = b->text();
        while (room > 0) {
            if (lineStart >= chunks[chunk].end) {
                if (++chunk >= chunks.size()) break;
                indexedAt_ = chunks[chunk].begin;
                seekTo(chunks[chunk].begin);
                continue;
            }
            char* line = text + b->used;
            ssize_t n = handle_->read_until(line, room, '\n');
            if (n < 0) {
                giveBack(b);
                readFailed();
            }
            if (n == 0) {
                chunk = chunks.size();
                break;
            }
            if (line[n - 1] == '\n') {
                line[n - 1] = '\0';
            } else {
                // Short of room: the line ends at the end of the file, or it did not fit. A line
                // of exactly room bytes fits: its end is the byte after it, and the NUL takes the
                // block's last byte.
                char extra;
                ssize_t more = n < room ? 0 : handle_->read(&extra, 1);
                if (more < 0) {
                    giveBack(b);
                    readFailed();
                }
                if (more == 0 || extra == '\n') {
                    line[n] = '\0';
                    ++n;
                } else {
                    if (b->used == 0) {
                        int64_t size = blockSize_ > 0 ? blockSize_ : kDefaultBlockSize;
                        if (size >= maxSize) {
                            giveBack(b);
                            fail("Cannot handle vcf lines longer than " + std::to_string(room));
                        }
                        blockSize_ = static_cast<int32_t>(std::min<int64_t>(2 * size, maxSize));
                    }
                    seekTo(lineStart);
                    break;
                }
            }
            // A NUL byte would cut the line where it stands (a damaged or binary file); a "\r\n" end
            // (a file written on Windows) ends the line at its '\r'.
            if (const char* nul = static_cast<const char*>(memchr(line, '\0', size_t(n) - 1))) {
                const std::string where = recordLabel(line, nul);
                giveBack(b);
                fail("Corrupted vcf file " + path_ + ", record at " + where + ": the line holds a NUL byte");
            }
            if (n >= 2 && line[n - 2] == '\r') line[n - 2] = '\0';
            if (line[0] == '#') {
                lineStart = handle_->seek(0, SEEK_CUR);
                continue;
            }
            Record rec;
            if (int rc = parseLine(rec, line); rc != 0) {
                // The line's text is CHROM and POS up to their NULs: taken before the block goes.
                std::string what = "Corrupted vcf file " + path_;
                if (rc == -2)
                    what += ", record at " + std::string(line).substr(0, 256) + ": POS " +
                            std::string(line + strlen(line) + 1).substr(0, 40) +
                            " is not a whole number from 1 to 2147483647";
                giveBack(b);
                fail(what);
            }
            if (strcmp(rec.line, contigName) != 0) {
                giveBack(b);
                fail("Corrupted index for " + path_);
            }
            uint32_t s = static_cast<uint32_t>(rec.start), e = static_cast<uint32_t>(rec.end);
            if (e <= threshold) {
                if (sequential) {
                    giveBack(b);
                    fail("Unsorted vcf file " + path_);
                }
                lineStart = handle_->seek(0, SEEK_CUR);
                continue;
            }
            if (s >= to && b->used == 0) {
                seekTo(lineStart);
                chunk = chunks.size();
                break;
            }
            records_.push_back(rec);
            b->minStart = std::min(b->minStart, s);
            b->maxEnd = std::max(b->maxEnd, e);
            b->used += static_cast<int32_t>(n);
            room -= static_cast<int32_t>(n);
            if (!sequential) {
                chunks.assign(1, GenomeIndex::Chunk{lineStart, contigEnd});
                chunk = 0;
                sequential = true;
            }
            threshold = s;
            lineStart = handle_->seek(0, SEEK_CUR);
        }
        if (b->used > 0) {
            if (tail_) tail_->next = b;
            else head_ = b;
            tail_ = b;
            ++blockCount_;
        } else {
            giveBack(b);
        }
    }
    continuable_ = sequential;
}

void VCFCache::query(uint32_t start, uint32_t end, std::vector<Record*>& out) {
    for (Record& r : records_) {
        if (static_cast<uint32_t>(r.start) >= end) break;
        if (static_cast<uint32_t>(r.end) > start) out.push_back(&r);
    }
}

int VCFCache::parseLine(Record& record, char* line) {
    char* tab = strchr(line, '\t');
    if (!tab) return -1;
    *tab = '\0';
    record.line = line;
    char* pos = tab + 1;
    tab = strchr(pos, '\t');
    if (!tab) return -1;
    *tab = '\0';
    long long position = 0;
    if (!parseWholeInteger(pos, 1, INT32_MAX, position)) return -2;
    record.start = static_cast<int32_t>(position - 1);
    char* col = tab + 1;
    record.offsets[Record::ID] = static_cast<int32_t>(col - line);
    int c = Record::ID + 1;
    for (; c < Record::kColumns; ++c) {
        tab = strchr(col, '\t');
        if (!tab) break;
        *tab = '\0';
        col = tab + 1;
        record.offsets[c] = static_cast<int32_t>(col - line);
    }
    if (c < Record::kColumns) {
        int32_t nul = static_cast<int32_t>(col + strlen(col) - line);
        for (; c < Record::kColumns; ++c) record.offsets[c] = nul;
    }
    record.end = record.start + static_cast<int32_t>(strlen(record.ref()));
    // An END below POS or past 32-bit positions says nothing usable: the record keeps its REF span.
    // The digits end at the next ';' or the field's end; neither a sign of '+' nor a blank opens them.
    if (const char* endText = findInfoEnd(record.info())) {
        long long v = 0;
        const char* stop = nullptr;
        if (parseLeadingInteger(endText, LLONG_MIN, LLONG_MAX, v, &stop) && v > static_cast<uint32_t>(record.start) &&
            v <= INT32_MAX)
            record.end = static_cast<int32_t>(v);
    }
    return 0;
}

void VCFHeader::getContigList(const char* path, std::vector<Contig>& out) const {
    out.clear();
    auto groups = getContigs();
    if (groups.size() == 1) {
        out = groups.begin()->second;
        return;
    }
    if (groups.empty()) return;
    std::set<std::string> indexed;
    {
        VCFCache cache(path);
        for (const Contig& c : cache.index()->contigs()) indexed.insert(c.name);
    }
    size_t best = 0;
    const std::vector<Contig>* winner = nullptr;
    for (auto& [assembly, list] : groups) {
        size_t n = 0;
        for (const Contig& c : list) n += indexed.count(c.name);
        if (!winner || n > best) {
            best = n;
            winner = &list;
        }
    }
    out = *winner;
}

namespace {

// Names of the contigs the file's index lists (those that hold records); none when the file has
// no index beside it, which the reader opening it later reports.
std::vector<std::string> indexedContigNames(const char* path) {
    std::vector<std::string> names;
    const std::string p(path);
    if (access((p + ".tbi").c_str(), F_OK) != 0 && access((p + ".idx").c_str(), F_OK) != 0) return names;
    VCFCache cache(path);
    for (const Contig& c : cache.index()->contigs()) names.emplace_back(c.name);
    return names;
}

// The first three names, and how many more there are: "1, 2, 3 and 22 more".
template <class Names>
std::string listSome(const Names& names, size_t total) {
    std::string s;
    size_t n = 0;
    for (const auto& name : names) {
        if (n == 3) break;
        s += (n++ ? ", " : "") + std::string(name);
    }
    if (total > n) s += " and " + std::to_string(total - n) + " more";
    return s;
}

}  // namespace

bool checkVcfContigs(FastaReference* reference, const char* path, bool report) {
    if (!reference) return true;
    std::vector<Contig> refContigs;
    std::map<std::string, int> ids;
    reference->getContigs(refContigs, ids);
    VCFHeader header;
    {
        std::unique_ptr<IOHandle> h = openIOHandle(path, "r");
        if (!h) throw InputError(std::string("Cannot open file ") + path);
        // Read as text, compressed bytes would end in a NUL byte: say how such a file is read.
        if (compressedUnderPlainName(path))
            throw InputError(std::string("Unrecognized format for vcf file ") + path + ": " + vcfIndexAdvice(path));
        header.read(h.get(), path);
    }
    std::vector<Contig> list;
    header.getContigList(path, list);
    bool ok = true, shared = false;
    for (const Contig& c : list) {
        auto it = ids.find(c.name);
        if (it == ids.end()) {
            if (report) {
                fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", c.name, path);
                ok = false;
            }
            continue;
        }
        shared = true;
        if (c.length != UINT32_MAX && c.length != refContigs[it->second].length) {
            fprintf(stderr, "Contig %s has different size in the vcf file %s than in the reference\n", c.name, path);
            ok = false;
        }
    }
    std::vector<const char*> refNames;
    for (const Contig& c : refContigs) refNames.push_back(c.name);
    if (shared) {
        // The header names contigs of the reference, so the file was made for it; its records
        // may still all lie elsewhere (a whole-genome file against a reference of chrM alone, or
        // "chr22" renamed "22" below an unchanged header). Such a file matches no site: a side
        // file (known sites, dbSNP) is used as the empty set it is, with a warning; the input a
        // run is about (report set) is refused.
        if (!ok) return ok;
        const std::vector<std::string> indexed = indexedContigNames(path);
        if (indexed.empty()) return ok;  // no record at all, or no index (the reader says so)
        for (const std::string& name : indexed)
            if (ids.count(name)) return ok;
        const std::string where = listSome(indexed, indexed.size()), ref = listSome(refNames, refNames.size());
        if (!report) {
            fprintf(stderr, "Warning: the vcf file %s has no record on a contig of the reference: its records lie on %s, "
                    "the reference has %s; none of its sites is used\n", path, where.c_str(), ref.c_str());
            return ok;
        }
        fprintf(stderr, "The vcf file %s has no record on a contig of the reference: its records lie on %s, the reference "
                "has %s\n", path, where.c_str(), ref.c_str());
        return false;
    }
    // No header contig is a reference contig (or the header lists none): the contigs that hold
    // records decide. A file whose every contig is foreign ("22" against "chr22") would match
    // no site at all, so it is refused rather than silently used.
    std::vector<std::string> named;
    for (const Contig& c : list) named.emplace_back(c.name);
    for (const std::string& name : indexedContigNames(path)) {
        if (ids.count(name)) return ok;
        if (std::find(named.begin(), named.end(), name) == named.end()) named.push_back(name);
    }
    if (named.empty()) return ok;  // no contig, no record: nothing to mismatch
    fprintf(stderr, "The vcf file %s names no contig of the reference: it has %s, the reference has %s\n", path,
            listSome(named, named.size()).c_str(), listSome(refNames, refNames.size()).c_str());
    return false;
}

void requireVcfContigs(FastaReference* reference, const char* path, bool report, const std::string& algo,
                       VcfRefusalWording wording) {
    if (checkVcfContigs(reference, path, report)) return;
    if (wording == VcfRefusalWording::JointCaller)
        throw std::invalid_argument(algo + ": contigs in vcf " + path + " are not compatible with the reference");
    throw std::invalid_argument(algo + ": Contigs in vcf " + path + " are not compatible with reference");
}

}  // namespace korva::inline readdata
