// .bai builder: one call per written record or one merge per shard; finishing merges chunks and fills the linear index.
#include "readdata/bamindexhelper.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "readdata/bamindex.h"
#include "readdata/bamwriter.h"

namespace korva::inline readdata {

namespace {

// Turns records arriving in file order into the bins and linear index of a .bai, or joins builders
// that each covered one piece of the data. bi_add makes one chunk of each run of records in the
// same bin and notes the first offset seen in a window, while merge and merge_one append another
// builder's results with shifted offsets. finish comes last and closes what is still open. The
// last and save fields carry the open chunk and the order checks from call to call, so records and
// pieces must come in sorted order.
const bool kMaxBinDisabled = getenv("disable_bam_max_bin") != nullptr;

// Marks a window that no record has reached yet; 0 cannot serve, because it is a possible offset
// until finish fills the gaps.
constexpr uint64_t kUnset = ~uint64_t(0);

[[noreturn]] void raise(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Throws std::runtime_error; a message longer than 1023 characters is cut to fit the buffer.
void raise(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw std::runtime_error(buf);
}

}  // namespace

bool bamMaxBinDisabled() { return kMaxBinDisabled; }

// Returns the smallest bin that holds all of [beg, end), trying the 16 kb level first. For
// 16000-17000 the first and last bases lie in windows 0 and 1, so the 16 kb test fails, and the
// 128 kb test gives 585.
int32_t bamIndexBin(uint32_t beg, uint32_t end) {
    uint32_t e = end - 1;
    if ((beg >> 14) == (e >> 14)) return (int32_t)(4681 + (beg >> 14)) & 0xffff;
    if ((beg >> 17) == (e >> 17)) return (int32_t)(585 + (beg >> 17)) & 0xffff;
    if ((beg >> 20) == (e >> 20)) return (int32_t)(73 + (beg >> 20)) & 0xffff;
    if ((beg >> 23) == (e >> 23)) return (int32_t)(9 + (beg >> 23)) & 0xffff;
    if ((beg >> 26) == (e >> 26)) return (int32_t)(1 + (beg >> 26)) & 0xffff;
    return 0;
}

// Works directly on the arrays of index, which must outlive this builder. The count of records
// without coordinates is a copy that only the destructor stores back, so destroy the builder
// before the index is written.
BamIndexHelper::BamIndexHelper(BamIndex* index, int64_t start) {
    n_ref = index->n_ref;
    bins = &index->bins;
    linear = &index->linear;
    n_no_coor = (int64_t)index->n_no_coor;
    noCoorTarget = &index->n_no_coor;
    saveOff = offBeg = offEnd = start;
}

// A builder for one piece of a single reference: tid maps to slot 0 of its own arrays, and windows
// are counted from base.
BamIndexHelper::BamIndexHelper(int32_t tid, int32_t base) {
    refBase = tid;
    n_ref = 1;
    posBase = base;
    ownBins_.resize(1);
    ownLinear_.resize(1);
    bins = &ownBins_;
    linear = &ownLinear_;
    ownsArrays = true;
}

BamIndexHelper::~BamIndexHelper() {
    if (noCoorTarget) *noCoorTarget = (uint64_t)n_no_coor;
}

int32_t BamIndexHelper::refIndex(int32_t tid, const char* name) const {
    int32_t r = tid - refBase;
    if (tid < refBase || r >= n_ref || r >= (int32_t)bins->size() || r >= (int32_t)linear->size())
        raise("Read %s has reference id %d, outside the %d references of the index\n", name ? name : "", tid, n_ref);
    return r;
}

// offset is where this record starts, which is also where the one before it ends. Returns -1 for
// the first record without coordinates and 0 otherwise; unsorted input throws.
int BamIndexHelper::bi_add(int32_t tid, uint32_t beg, uint32_t end, uint16_t flag, int64_t offset, const char* name) {
    static const bool dump = getenv("bam_index_dump") != nullptr;
    if (dump) fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, (int)beg, (int)end, (int)flag, (long long)offset);
    const char* rn = name ? name : "";
    int32_t bin = tid < 0 ? kNoCoorBin : bamIndexBin(beg, end);
    if (tid < 0) {
        ++n_no_coor;
        if (firstNoCoorOff == -1) firstNoCoorOff = offset;
    } else if (firstNoCoorOff != -1) {
        // Records without coordinates come last: nothing mapped may follow them.
        raise("Read %s is not sorted: refID %d > refID %d\n", rn, -1, tid);
    }
    if (tid > lastTid || (lastTid >= 0 && tid < 0)) {
        lastTid = tid;
        // No real bin is -1, so the test below closes the open chunk even if the new reference
        // starts in the same bin number.
        lastBin = -1;
        firstBin = bin;
    } else if (tid >= 0 && tid < lastTid) {
        raise("Read %s is not sorted: refID %d > refID %d\n", rn, lastTid, tid);
    } else if (tid >= 0) {
        if ((int32_t)beg < lastCoor) raise("Read %s is not sorted: %u > %u on refID %d\n", rn, lastCoor, beg, tid);
        if (firstBin == -1) firstBin = bin;
    } else if (firstBin == -1) {
        firstBin = bin;
    }

    if (tid >= 0) {
        int32_t r = refIndex(tid, name);
        // A record over 16000-17000 with posBase 0 touches windows 0 and 1. Only unset entries are
        // written, so each keeps its earliest record. Windows before posBase are dropped.
        int64_t wb = ((int64_t)beg - posBase) >> kWindowShift;
        int64_t we = ((int64_t)end - 1 - posBase) >> kWindowShift;
        if (wb < 0) wb = 0;
        if (we >= wb) {
            auto& lin = (*linear)[r];
            if ((int64_t)lin.size() < we + 1) lin.resize((size_t)we + 1, kUnset);
            for (int64_t w = wb; w <= we; ++w)
                if (lin[w] == kUnset) lin[w] = (uint64_t)offset;
        }
    }

    if (bin != lastBin) {
        if (saveBin != -1 && saveTid >= 0) (*bins)[refIndex(saveTid, name)][saveBin].push_back({(uint64_t)saveOff, (uint64_t)offset});
        // lastBin is -1 here only when the reference has changed, so the finished one gets its
        // metadata pair: its offset span, then its mapped and unmapped counts.
        if (lastBin == -1 && saveTid != -1) {
            offEnd = offset;
            if (!kMaxBinDisabled) {
                auto& meta = (*bins)[refIndex(saveTid, name)][kMetaBin];
                meta.push_back({(uint64_t)offBeg, (uint64_t)offset});
                meta.push_back({(uint64_t)n_mapped, (uint64_t)n_unmapped});
            }
            n_mapped = n_unmapped = 0;
            offBeg = offset;
        }
        saveOff = offset;
        lastBin = saveBin = bin;
        saveTid = tid;
        if (tid < 0) return -1;
    }
    if (tid < 0) return 0;
    if (flag & kFlagUnmapped) ++n_unmapped;

    else ++n_mapped;
    lastCoor = (int32_t)beg;
    return 0;
}

void BamIndexHelper::finish(int64_t endOffset, bool raw) {
    // Records with coordinates end where the first one without them begins, or else at endOffset.
    int64_t c = firstNoCoorOff != -1 ? firstNoCoorOff : endOffset;
    if (saveTid >= 0) {
        int32_t r = refIndex(saveTid, nullptr);
        (*bins)[r][saveBin].push_back({(uint64_t)saveOff, (uint64_t)c});
        if (!kMaxBinDisabled) {
            auto& meta = (*bins)[r][kMetaBin];
            meta.push_back({(uint64_t)offBeg, (uint64_t)c});
            meta.push_back({(uint64_t)n_mapped, (uint64_t)n_unmapped});
        }
    } else if (lastTid >= 0 && !kMaxBinDisabled) {
        int32_t r = refIndex(lastTid, nullptr);
        auto& m = (*bins)[r];
        auto it = m.find(lastBin);
        if (it != m.end() && !it->second.empty()) it->second.back().end = (uint64_t)c;
        auto meta = m.find(kMetaBin);
        if (meta != m.end() && !meta->second.empty()) meta->second.front().end = (uint64_t)c;
    }
    // A raw result keeps its unset windows marked, so merge_one can skip them instead of shifting
    // a filler value.
    if (raw) return;
    for (auto& m : *bins) {
        for (auto& [bin, chunks] : m) {
            if (bin == kMetaBin) continue;
            std::vector<BamChunk> out;
            out.reserve(chunks.size());
            for (const BamChunk& ch : chunks) {
                // The upper 48 bits are the BGZF block address. Chunks ending and starting in the
                // same block are joined, since a reader must decompress that block anyway.
                if (!out.empty() && (ch.begin >> 16) == (out.back().end >> 16)) out.back().end = ch.end;
                else out.push_back(ch);
            }
            // bamIndexWrite leaves out bins without chunks; this placeholder keeps the bin in the
            // file.
            if (out.empty()) out.push_back({0, 0});
            chunks.swap(out);
        }
    }
    for (auto& lin : *linear) {
        // Going upwards lets a gap take an already filled neighbour: unset, 500, unset, 900
        // becomes 0, 500, 500, 900.
        for (size_t i = 0; i < lin.size(); ++i)
            if (lin[i] == kUnset) lin[i] = i == 0 ? 0 : lin[i - 1];
    }
}

// shift is added to whole virtual offsets, so a piece placed 1000 bytes into the file needs 1000
// << 16.
void BamIndexHelper::merge_one(BamIndexBaseHelper* otherBase, int32_t tid, int64_t shift) {
    auto* o = dynamic_cast<BamIndexHelper*>(otherBase);
    if (!o) throw std::invalid_argument("BAM index merge of an index builder of another kind");
    n_no_coor += o->n_no_coor;
    if (tid < 0) {
        if (firstNoCoorOff == -1 && o->firstNoCoorOff != -1) firstNoCoorOff = o->firstNoCoorOff + shift;
        return;
    }
    if (firstNoCoorOff != -1) raise("Reads are not sorted: refID %d > refID %d\n", -1, tid);
    if (tid > lastTid) {
        lastTid = tid;
        lastBin = -1;
    } else if ((uint32_t)tid < (uint32_t)lastTid) {
        raise("Reads are not sorted: refID %d > refID %d\n", lastTid, tid);
    } else if (o->lastCoor < lastCoor) {
        raise("Reads are not sorted: %u > %u on refID %d\n", lastCoor, o->lastCoor, tid);
    }
    int32_t r = refIndex(tid, nullptr);
    int32_t orf = tid - o->refBase;
    if (orf < 0 || orf >= (int32_t)o->bins->size() || orf >= (int32_t)o->linear->size())
        raise("Reads are not sorted: reference %d is not in the merged index\n", tid);

    const auto& olin = (*o->linear)[orf];
    auto& lin = (*linear)[r];
    // The piece counts windows from its posBase, so they line up with the whole reference only if
    // posBase is a multiple of the window size.
    size_t s = (size_t)(o->posBase >> kWindowShift);
    if (lin.size() < s + olin.size()) lin.resize(s + olin.size(), kUnset);
    for (size_t j = 0; j < olin.size(); ++j)
        if (lin[s + j] == kUnset && olin[j] != kUnset) lin[s + j] = olin[j] + (uint64_t)shift;

    auto& mine = (*bins)[r];
    for (const auto& [bin, chunks] : (*o->bins)[orf]) {
        std::vector<BamChunk> sh = chunks;
        // Only the first metadata entry holds offsets; shifting the second would corrupt the
        // counts.
        if (bin == kMetaBin) {
            if (!sh.empty()) {
                sh[0].begin += (uint64_t)shift;
                sh[0].end += (uint64_t)shift;
            }
        } else {
            for (auto& ch : sh) {
                ch.begin += (uint64_t)shift;
                ch.end += (uint64_t)shift;
            }
        }
        auto it = mine.find(bin);
        if (bin == kMetaBin && it != mine.end() && !it->second.empty()) {
            // Spans are joined and counts added: {100, 500}, {10, 2} with a shifted {500, 900},
            // {7, 1} gives {100, 900}, {17, 3}.
            if (!sh.empty()) it->second[0].end = sh[0].end;
            if (it->second.size() > 1 && sh.size() > 1) {
                it->second[1].begin += sh[1].begin;
                it->second[1].end += sh[1].end;
            }
            continue;
        }
        size_t from = 0;
        if (bin == lastBin && bin == o->firstBin && it != mine.end() && !it->second.empty() && !sh.empty()) {
            // The two stretches touch across the shard boundary.
            it->second.back().end = sh[0].end;
            from = 1;
        }
        auto& dst = mine[bin];
        dst.insert(dst.end(), sh.begin() + (long)from, sh.end());
    }
    // The next piece is checked and joined against these.
    lastBin = o->lastBin;
    lastCoor = o->lastCoor;
}

void BamIndexHelper::merge(BamIndexBaseHelper* otherBase, int64_t shift) {
    auto* o = dynamic_cast<BamIndexHelper*>(otherBase);
    if (!o) throw std::invalid_argument("BAM index merge of an index builder of another kind");
    for (size_t i = 0; i < o->bins->size(); ++i) {
        if ((*o->bins)[i].empty()) continue;
        // Each reference goes through a temporary builder because merge_one adds its argument's
        // n_no_coor on every call; the last call below adds the real count once.
        BamIndexHelper tmp;
        tmp.refBase = o->refBase + (int32_t)i;
        tmp.n_ref = 1;
        tmp.ownBins_.push_back((*o->bins)[i]);
        tmp.ownLinear_.push_back(i < o->linear->size() ? (*o->linear)[i] : std::vector<uint64_t>());
        tmp.bins = &tmp.ownBins_;
        tmp.linear = &tmp.ownLinear_;
        tmp.ownsArrays = true;
        tmp.lastCoor = o->lastCoor;
        merge_one(&tmp, tmp.refBase, shift);
    }
    if (o->n_no_coor > 0) merge_one(o, -1, shift);
}

}  // namespace korva::inline readdata
