// CRAM output index: .crai lines per slice written in batches, BGZF compression of the finished .crai, and its conversion to .bai.
#include "readdata/cram/cramindexhelper.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/linereader.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "readdata/bamindex.h"
#include "readdata/bamindexhelper.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "readdata/cram/cramwrite_glue.h"

namespace korva::inline readdata {

namespace {

// A slice rarely holds more references than this; more fail the container's indexing.
constexpr int kMaxSliceRefs = 4096;

// Saturates instead of wrapping, so a codec value beyond 32 bits stays at the nearest end:
// 3000000000 becomes 2147483647, not a negative number.
int32_t clampInt32(int64_t v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v); }

// Reads one whitespace-separated integer; false when there is none.
bool nextInt(const char*& p, int64_t& out) {
    while (*p == ' ' || *p == '\t') ++p;
    long long v = 0;
    // p is passed as the end pointer too, so a successful call leaves it past the digits and the
    // next call continues with the following field.
    if (!parseLeadingInteger(p, INT64_MIN, INT64_MAX, v, &p)) return false;
    out = v;
    return true;
}

}  // namespace

// Slices whose description the codec cannot give are left out. The ranges carry no container
// offset yet; cramWriteIndexEntries fills that in.
std::vector<CraiEntry> craiRanges(cram_container* c) {
    std::vector<CraiEntry> out;
    int n = cram_container_slice_count(c);
    for (int i = 0; i < n; ++i) {
        int32_t ref, landmark, size;
        int64_t start, span;
        if (cram_container_slice_info(c, i, &ref, &start, &span, &landmark, &size) != 0) continue;
        // A reference of -2 means the slice mixes several references, so the single start and span
        // above do not describe it and the codec is asked for one range per reference.
        if (ref == -2) {
            std::vector<int32_t> refs(kMaxSliceRefs);
            std::vector<int64_t> starts(kMaxSliceRefs), spans(kMaxSliceRefs);
            int k = cram_container_slice_refs(c, i, refs.data(), starts.data(), spans.data(), kMaxSliceRefs);
            // A negative count fails the whole container, because an index silently lacking some
            // references would make region reads miss records.
            if (k < 0) throw InputError("cannot index a cram slice of several references");
            for (int j = 0; j < k; ++j) {
                CraiEntry e;
                e.refId = refs[j];
                e.start = clampInt32(starts[j]);
                e.span = clampInt32(spans[j]);
                // Each range of this slice carries the same number i, by which
                // cramWriteIndexEntries finds the slice again.
                e.sliceOffset = i;
                out.push_back(e);
            }
            continue;
        }
        CraiEntry e;
        e.refId = ref;
        e.start = clampInt32(start);
        e.span = clampInt32(span);
        e.sliceOffset = i;
        out.push_back(e);
    }
    return out;
}

void cramWriteIndexEntries(int64_t containerOffset, cram_container* c, const std::vector<CraiEntry>* ranges,
                           std::deque<CraiEntry>& out) {
    std::vector<CraiEntry> own;
    if (!ranges) {
        own = craiRanges(c);
        ranges = &own;
    }
    for (const CraiEntry& r : *ranges) {
        int32_t ref, landmark, size;
        int64_t start, span;
        // r.sliceOffset is still the slice's number here and serves as the lookup argument; only
        // the copy e gets the landmark in that field, so the caller's ranges stay unchanged.
        if (cram_container_slice_info(c, r.sliceOffset, &ref, &start, &span, &landmark, &size) != 0) continue;
        CraiEntry e = r;
        e.containerOffset = containerOffset;
        e.sliceOffset = landmark;
        e.sliceSize = size;
        out.push_back(e);
    }
}

// ---------------- CramIndexHelper ----------------

CramIndexHelper::CramIndexHelper(const std::string& base, int32_t n)
    : basePath(base), craiPath(base + ".crai"), nRefs(n) {
    file_ = fopen(craiPath.c_str(), "w");
    if (!file_) throw InputError("cannot open file " + craiPath + ", " + strerror(errno));
}

// An exception must not leave a destructor, so a failure of finish is recorded on the run instead.
// After finish or abandon file_ is null and nothing happens here.
CramIndexHelper::~CramIndexHelper() {
    if (!file_) return;
    try {
        finish();
    } catch (const std::exception& e) {
        setRunFailed(e);
    }
}

void CramIndexHelper::add(const CraiEntry& e) {
    queue_.push_back(e);
    if (queue_.size() >= kBatch) writeEntries();
}

// Lines queued once the file is closed are dropped. A failed print only sets failed_; the queue is
// emptied all the same and finish raises the error.
void CramIndexHelper::writeEntries() {
    if (!file_) {
        queue_.clear();
        return;
    }
    for (const CraiEntry& e : queue_) {
        if (fprintf(file_, "%d\t%d\t%d\t%" PRId64 "\t%d\t%d\n", e.refId, e.start, e.span, e.containerOffset,
                    e.sliceOffset, e.sliceSize) < 0)
            failed_ = true;
    }
    queue_.clear();
}

void CramIndexHelper::finish() {
    if (!file_) return;
    writeEntries();
    FILE* f = file_;
    // Cleared before anything below can throw, so a second finish or the destructor neither closes
    // the stream twice nor repeats the work.
    file_ = nullptr;
    bool ok = !failed_ && !ferror(f);
    int err = ok ? 0 : errno;
    // Closing flushes the stdio buffer, so a full disk may show up only here.
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) throw InputError("Failed to write file " + craiPath + ", " + strerror(err));
    // The text must be closed and compressed before the conversion, which reads the .crai through
    // the BGZF reader.
    bgzipFile(craiPath.c_str(), craiPath.c_str());
    craiToBai(craiPath, basePath + ".bai", nRefs);
}

void CramIndexHelper::abandon() {
    queue_.clear();
    if (!file_) return;
    fclose(file_);
    file_ = nullptr;
    unlink(craiPath.c_str());  // this helper's own unfinished text, never a user's file
}

void CramIndexHelper::merge_one(BamIndexBaseHelper*, int32_t, int64_t) {
    throw std::runtime_error("CramIndexHelper::merge_one not implemented");
}

void CramIndexHelper::merge(BamIndexBaseHelper*, int64_t) {
    throw std::runtime_error("CramIndexHelper::merge not implemented");
}

// ---------------- .crai -> .bai ----------------

void craiToBai(const std::string& craiPath, const std::string& baiPath, int32_t nRefs) {
    // The .crai is read through the BGZF reader directly, whatever its name.
    BGZFHandle in;
    if (in.openFile(craiPath.c_str(), "r") < 0)
        throw InputError("cannot open file " + craiPath + ", " + in.error_string());
    auto index = std::make_unique<BamIndex>(baiPath, nRefs);
    // The .bai is written by the explicit call at the end, which is reached only when no line was
    // rejected.
    index->writeOnDestroy = 0;
    auto malformed = [&](const char* what) {
        return InputError("Malformed index file " + craiPath + ": " + what);
    };
    {
        BamIndexHelper helper(index.get(), 0);
        int64_t lastOffset = -1, lastLandmark = -1, slice = 0, v = 0;
        bool any = false;
        // Lines of six numbers; a NUL byte or an endless line is no index.
        LineReader lines(handleLineSource(&in), craiPath, kMaxTextLine, "index file");
        while (lines.next()) {
            int64_t f[6];
            const char* p = lines.line().c_str();
            int got = 0;
            while (got < 6 && nextInt(p, f[got])) ++got;
            // Lines with fewer than six leading integers, such as blank ones, are skipped; six
            // integers with a value out of range raise an error.
            if (got < 6) continue;
            const int64_t ref = f[0], start = f[1], span = f[2], offset = f[3], landmark = f[4], size = f[5];
            if (ref < -1 || ref >= nRefs) throw malformed("reference id out of range");
            // The offset bound keeps the shifted position below from overflowing: the largest
            // offset times 65536 plus slice 65535 is exactly INT64_MAX.
            if (start < 0 || start > INT32_MAX || span < 0 || span > INT32_MAX || landmark < 0 ||
                landmark > INT32_MAX || size < 0 || size > INT32_MAX || offset < 0 || offset > (INT64_MAX >> 16))
                throw malformed("value out of range");
            // Slices are numbered by changes of landmark within one container, so the lines of a
            // container must be adjacent. Offset and landmark pairs (1000,200), (1000,200),
            // (1000,900), (5000,200) give slices 0, 0, 1, 0: the repeated pair is one slice
            // covering two references.
            if (offset != lastOffset) {
                slice = 0;
            } else if (landmark != lastLandmark) {
                ++slice;
            }
            // The slice number has only the low 16 bits of the position; a larger one would spill
            // into the container offset.
            if (slice > 0xffff) throw malformed("too many slices in one container");
            lastOffset = offset;
            lastLandmark = landmark;
            // Container offset 1000 and slice 1 give 65536001.
            v = offset * 65536 + slice;
            // Turns the 1-based start into a 0-based half-open range: start 101 with span 50
            // becomes [100, 150). A span of 0 still covers one base, so the slice is not lost from
            // the index.
            uint32_t beg = ref < 0 ? 0 : uint32_t(start > 0 ? start - 1 : 0);
            uint32_t end = ref < 0 ? 0 : uint32_t(std::min<int64_t>(int64_t(beg) + std::max<int64_t>(span, 1), UINT32_MAX));
            helper.bi_add(int32_t(ref), beg, end, 0, v, nullptr);
            any = true;
            if (ref < 0) break;  // records without coordinates begin here
        }
        // v is the position of the last line added, or 0 when the .crai held none.
        helper.finish(any ? v : 0, false);
    }
    index->bamIndexWrite(baiPath);
}

}  // namespace korva::inline readdata
