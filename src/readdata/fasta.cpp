// Reference FASTA reader: ".fai" parsing, positioned per-thread streams and upper-cased base fetches.
#include "readdata/fasta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "base/fileptr.h"
#include "base/linereader.h"
#include "base/runstatus.h"
#include "readdata/iohandle.h"

namespace korva::inline readdata {

namespace {

// Skips blanks, then reads decimal digits into v; false without digits, above max, or when the
// digits run into other text ("61x" is no line width).
bool parseNumber(const char*& p, uint64_t max, uint64_t& v) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > max) return false;
        ++p;
    }
    return *p == 0 || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n';
}

}  // namespace

// ---- FastaIndex ----

int FastaIndex::load(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "Failed to open FASTA index file %s: %s\n", path, strerror(errno));
        return -1;
    }
    int lineno = 0;
    int rc = 0;
    LineReader in(f, path, kMaxTextLine, "FASTA index file");
    try {
        while (in.next()) {
            char* line = in.line().data();
            lineno = int(in.lineNumber());
            char* tab = strchr(line, '\t');
            if (!tab) {
                fprintf(stderr, "Malformed FASTA index entry at line %d\n", lineno);
                rc = -1;
                break;
            }
            *tab = 0;
            size_t nameLen = 0;
            while (line[nameLen] && isgraph(static_cast<unsigned char>(line[nameLen]))) ++nameLen;
            line[nameLen] = 0;
            FaiEntry e;
            uint64_t length, offset, lineBases, lineBytes;
            const char* p = tab + 1;
            if (nameLen == 0 || !parseNumber(p, UINT32_MAX, length) || !parseNumber(p, INT64_MAX, offset) ||
                !parseNumber(p, UINT32_MAX, lineBases) || !parseNumber(p, UINT32_MAX, lineBytes)) {
                fprintf(stderr, "Malformed FASTA index entry at line %d\n", lineno);
                rc = -1;
                break;
            }
            // The base layout divides by the line width: reject widths that cannot describe a contig.
            if (length > 0 && (lineBases == 0 || lineBytes < lineBases)) {
                fprintf(stderr, "Invalid line length in FASTA index file %s at line %d\n", path, lineno);
                rc = -1;
                break;
            }
            if (length > 0) {
                unsigned __int128 last = static_cast<unsigned __int128>(offset) +
                                         static_cast<unsigned __int128>(length / lineBases) * lineBytes + lineBases;
                if (last > static_cast<unsigned __int128>(INT64_MAX)) {
                    fprintf(stderr, "Invalid contig offset in FASTA index file %s at line %d\n", path, lineno);
                    rc = -1;
                    break;
                }
            }
            std::string name(line, nameLen);
            if (entries.count(name)) {
                fprintf(stderr, "Duplicate FASTA index entry at line %d\n", lineno);
                rc = -1;
                break;
            }
            e.index = static_cast<int32_t>(names.size());
            e.length = static_cast<uint32_t>(length);
            e.offset = offset;
            e.lineBases = static_cast<uint32_t>(lineBases);
            e.lineBytes = static_cast<uint32_t>(lineBytes);
            entries.emplace(name, e);
            names.push_back(std::move(name));
        }
    } catch (const InputError& e) {
        fprintf(stderr, "%s\n", e.what());
        rc = -1;
    }
    fclose(f);
    return rc;
}

const FaiEntry* FastaIndex::find(const char* name) const {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

// ---- FastaReference ----

FastaReference::FastaReference(const char* path) : path_(path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "Failed to open FASTA file %s: %s\n", path, strerror(errno));
        throw InputError("Invalid input file");
    }
    base_.reset(f, [](FILE* p) { fclose(p); });
    fp_ = f;
    pos_ = 0;
    // A compressed file (bgzip, gzip) holds no bases at the offsets of a .fai: it would read as
    // bytes of the compressed stream. Only a regular file is looked at, and not moved in.
    struct stat st;
    unsigned char magic[2];
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && pread(fileno(f), magic, 2, 0) == 2 &&
        magic[0] == 0x1f && magic[1] == 0x8b) {
        fprintf(stderr,
                "Failed to read FASTA file %s: it is compressed, and the reference is read as uncompressed FASTA "
                "with its .fai index; decompress it (bgzip -d or gunzip) and index the result (samtools faidx)\n",
                path);
        throw InputError("Invalid input file");
    }

    std::string fai = path_ + ".fai";
    if (!fileExists(fai)) {
        size_t dot = path_.rfind('.');
        size_t slash = path_.rfind('/');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
            fai.clear();
        } else {
            fai = path_.substr(0, dot) + ".fai";
            if (!fileExists(fai)) fai.clear();
        }
    }
    if (fai.empty()) {
        fprintf(stderr, "Failed to find FASTA index file for %s\n", path);
        throw InputError("Invalid input file");
    }
    faiPath_ = fai;
    auto idx = std::make_shared<FastaIndex>();
    if (idx->load(fai.c_str()) != 0) throw InputError("Invalid input file");
    index_ = std::move(idx);
}

FastaReference::FastaReference(const FastaReference& other)
    : path_(other.path_), faiPath_(other.faiPath_), index_(other.index_), base_(other.base_), copy_(1) {
    fp_ = preadFileOpen(base_.get(), 65536);
    if (!fp_) {
        fprintf(stderr, "Failed to open FASTA file %s: %s\n", path_.c_str(), strerror(errno));
        throw InputError("Invalid input file");
    }
    pos_ = 0;
}

FastaReference::~FastaReference() {
    // Read-only streams: nothing to flush, so a close failure loses nothing.
    if (copy_ && fp_) fclose(fp_);
    fp_ = nullptr;
}

std::unique_ptr<FastaReference> FastaReference::copy() const {
    return std::make_unique<FastaReference>(*this);
}

int FastaReference::fetch(const char* contig, Locus beg, Locus end, char* out) {
    const FaiEntry* e = index_->find(contig);
    if (!e) return -1;
    if (beg >= end || beg >= e->length) return 0;
    if (end > e->length) end = e->length;
    // The count is returned as int: longer requests are cut to what it can express.
    if (end - beg > static_cast<Locus>(INT_MAX)) end = beg + INT_MAX;

    const uint64_t lb = e->lineBases, lw = e->lineBytes;
    auto filePos = [&](Locus p) { return e->offset + (p / lb) * lw + p % lb; };
    const int64_t from = static_cast<int64_t>(filePos(beg));
    const int64_t to = static_cast<int64_t>(filePos(end));
    if (pos_ != from) {
        if (fseeko(fp_, from, SEEK_SET) != 0) {
            fprintf(stderr, "Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, beg, path_.c_str(),
                    strerror(errno));
            pos_ = -1;
            return -1;
        }
        pos_ = from;
    }
    const uint32_t want = end - beg;
    uint32_t got = 0;
    uint64_t col = static_cast<uint64_t>(from - static_cast<int64_t>(e->offset)) % lw;
    char chunk[4096];
    while (got < want && pos_ < to) {
        size_t n = static_cast<size_t>(std::min<int64_t>(sizeof chunk, to - pos_));
        size_t r = fread(chunk, 1, n, fp_);
        pos_ += static_cast<int64_t>(r);
        // Bases sit where the index says and line ends between them: a line end among the
        // bases or a base where a line end belongs means the .fai describes another layout
        // (a CRLF file with an LF index, stale offsets or widths), never bases to hand on.
        bool misplaced = false;
        for (size_t i = 0; i < r && got < want; ++i) {
            const char c = chunk[i];
            if (col < lb) {
                misplaced |= c == '\n' || c == '\r' || c == '>';
                // Letters are upper-cased; every other byte ('*' of a padded reference, '-')
                // is a base as stored.
                out[got++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
            } else {
                misplaced |= c != '\n' && c != '\r';
            }
            if (++col == lw) col = 0;
        }
        if (misplaced) {
            // Not a missing contig a caller may work around: the bases of this file cannot be trusted.
            pos_ = -1;
            throw InputError(faiPath_ + " does not match " + path_ + " at " + contig);
        }
        if (r < n) {
            if (ferror(fp_)) {
                fprintf(stderr, "Error reading FASTA file %s: %s\n", path_.c_str(), strerror(errno));
                clearerr(fp_);
                pos_ = -1;
                return -1;
            }
            clearerr(fp_);
            pos_ = -1;
            break;
        }
    }
    if (got < want) {
        fprintf(stderr, "Truncated contig %s in FASTA file %s\n", contig, path_.c_str());
        return -1;
    }
    return static_cast<int>(want);
}

void FastaReference::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& ids) const {
    for (const std::string& name : index_->names) {
        if (ids.count(name)) continue;
        ids[name] = static_cast<int>(contigs.size());
        Contig c;
        c.name = name.c_str();
        c.start = 0;
        c.length = index_->entries.at(name).length;
        contigs.push_back(c);
    }
}

}  // namespace korva::inline readdata
