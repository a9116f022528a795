// Loading the index of a CRAM input (.crai, or the .bai converted from it) and answering region queries.
#include "readdata/cram/cramindex.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/fileptr.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "readdata/bamindex.h"
#include "readdata/cram/cramhandle_glue.h"

namespace korva::inline readdata {

namespace {

// The base-10 integer within [lo, hi] after the blanks that separate a .crai line's fields;
// *end is set past its digits.
bool parseWhole(const char* s, const char** end, long long lo, long long hi, long long& out) {
    while (*s == ' ' || *s == '\t' || *s == '\r') ++s;
    return parseLeadingInteger(s, lo, hi, out, end);
}

}  // namespace

int cramIndexCraiFirst() {
    static const int value = [] {
        const char* text = getenv("cram_index_crai_first");
        if (!text) return 1;
        long long v = 0;
        if (!parseWholeInteger(text, INT_MIN, INT_MAX, v)) {
            fprintf(stderr, "Invalid cram_index_crai_first %s\n", text);
            return INT_MIN;
        }
        return int(v);
    }();
    if (value == INT_MIN) throw std::invalid_argument("Invalid cram_index_crai_first");
    return value;
}

CramIndex::CramIndex(const std::string& p, const FastaReference* reader, const char* m, int32_t nRefs)
    : BamIndexBase(p, m) {
    const std::string crai = p + ".crai", bai = p + ".bai";
    const bool craiFirst = cramIndexCraiFirst() != 0;
    if (craiFirst && fileExists(crai)) {
        loadCrai(crai, nRefs);
        return;
    }
    if (fileExists(bai)) {
        auto idx = std::make_unique<BamIndex>(p, "0");
        (idx->bam_index_build)(p);
        bamIndexPrint(idx.get(), stderr);
        bai_ = std::move(idx);
        return;
    }
    if (fileExists(crai)) {
        loadCrai(crai, nRefs);
        return;
    }
    throw InputError("failed to find index file, either .crai or .bai\nlooked for " + crai + " and " + bai +
                     "; `samtools index " + p + "` makes one");
}

CramIndex::~CramIndex() {
    cram_crai_free(crai_);
}

// The codec's loader trusts its input; every line is checked here first so that a damaged
// file fails with a message instead of a huge table or an inconsistent tree.
void CramIndex::loadCrai(const std::string& craiPath, int32_t nRefs) {
    auto failLoad = [&](const std::string& why) -> void {
        throw InputError("failed to load index file " + craiPath + ", " + why);
    };
    struct stat st;
    if (stat(path.c_str(), &st) != 0) failLoad(strerror(errno));
    const long long dataSize = st.st_size;
    if (nRefs < 0) nRefs = cram_file_reference_count(path.c_str());
    if (nRefs < 0) failLoad("cannot read the header of " + path);

    gzFile gz = gzopen(craiPath.c_str(), "rb");
    if (!gz) failLoad(strerror(errno ? errno : ENOMEM));
    char line[1024];
    long long lines = 0, lineNo = 0;
    int32_t lastRef = INT_MIN;
    std::vector<bool> seen(size_t(nRefs) + 1, false);  // slot 0 for reads without coordinates
    std::string bad;
    while (bad.empty() && gzgets(gz, line, sizeof line)) {
        ++lineNo;
        size_t len = strlen(line);
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            bad = "line " + std::to_string(lineNo) + " too long";
            break;
        }
        const char* s = line;
        long long v[6];
        static const long long lo[6] = {-1, 0, 0, 0, 0, 0};
        const long long hi[6] = {nRefs - 1LL, INT_MAX, INT_MAX, dataSize, INT_MAX, INT_MAX};
        bool ok = true;
        for (int i = 0; i < 6 && ok; ++i) ok = parseWhole(s, &s, lo[i], hi[i], v[i]);
        while (ok && (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')) ++s;
        if (!ok || *s || v[1] + v[2] > INT_MAX) {
            bad = "malformed line " + std::to_string(lineNo);
            break;
        }
        // The slice (container offset, then its offset in the container's data and its size)
        // lies inside the data file: a damaged offset would start reading elsewhere.
        if (v[3] + v[4] + v[5] > dataSize) {
            bad = "line " + std::to_string(lineNo) + " places a slice beyond the end of " + path;
            break;
        }
        int32_t ref = int32_t(v[0]);
        if (ref != lastRef) {
            if (seen[size_t(ref + 1)]) {
                bad = "reference " + std::to_string(ref) + " not contiguous at line " + std::to_string(lineNo);
                break;
            }
            seen[size_t(ref + 1)] = true;
            lastRef = ref;
        }
        // Every line names a slice of its own bytes in the data file.
        if (++lines > dataSize) bad = "more lines than the data file has bytes";
    }
    int zerr = 0;
    const char* ztext = gzerror(gz, &zerr);
    if (bad.empty() && zerr != Z_OK && zerr != Z_STREAM_END) bad = ztext ? ztext : "decompression error";
    gzclose(gz);
    if (!bad.empty()) failLoad(bad);

    errno = 0;
    crai_ = cram_crai_load(craiPath.c_str());
    if (!crai_) failLoad(errno ? strerror(errno) : "unreadable index");
}

int CramIndex::query(int32_t tid, int32_t beg, int32_t end, BamIndexBase::IndexQueryResult* result) {
    auto* r = dynamic_cast<CramIndex::IndexQueryResult*>(result);
    if (!r) return 1;
    r->entry = nullptr;
    r->containerOffset = -1;
    r->landmark = -1;
    r->chunks.clear();
    if (crai_) {
        int64_t offset = -1;
        int landmark = -1;
        const void* e = cram_crai_query(crai_, tid < 0 ? -1 : tid, tid < 0 ? 0 : int64_t(beg) + 1, &offset, &landmark);
        if (!e) return 1;
        r->entry = e;
        r->containerOffset = offset;
        r->landmark = landmark;
        return 0;
    }
    if (!bai_) return 1;
    if (tid >= 0) return bai_->query(tid, uint32_t(beg < 0 ? 0 : beg), uint32_t(end < 0 ? 0 : end), r->chunks);
    auto where = bai_->unmappedOffset(1);
    if (where.first < 0) return 1;
    r->chunks.push_back(BamChunk{uint64_t(where.first), uint64_t(where.first)});
    return 0;
}

}  // namespace korva::inline readdata
