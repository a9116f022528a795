// Reference-confidence pileup: base and deletion observations of read clips, mate-overlap qualities, indel-informative reads and the cap they set.
#include "algo/vcall/refconfidence.h"

#include <algorithm>
#include <cmath>

#include "readdata/read.h"

namespace {

constexpr int kMaxShift = 10;        // insertions and deletions of 1-10 bases are looked for
constexpr int kMinUsableBases = 10;  // shorter clips are not used
constexpr int kMinBaseQual = 6;      // bases of this quality or lower add nothing
constexpr int kDeletionQual = 30;    // a deleted base counts as a mismatch of this quality
constexpr int kMaxInformative = 40;  // the cap grows with at most this many informative reads

// Mismatch qualities of the read from ro against the reference from fo over len positions, summed
// from the end; a position j < scored whose own sum s0[j] is not below that sum gets -1.
void againstShift(const char* read, const uint8_t* quals, int ro, const char* ref, int fo, int len, int scored,
                  const int* s0, int* out) {
    int sum = 0;
    for (int i = len - 1; i >= 0; --i) {
        sum += read[ro + i] != ref[fo + i] ? quals[ro + i] : 0;
        if (i < scored && s0[i] >= sum) out[i] = -1;
    }
    // Positions past the shifted overlap compare against an empty sum.
    for (int i = std::max(len, 0); i < scored; ++i) out[i] = -1;
}

}  // namespace

void indelInformativeness(const char* read, const uint8_t* quals, int r, int readEnd, const char* ref, int q, int refEnd,
                          int n, int* out) {
    std::fill(out, out + n, -1);
    const int m = std::min(readEnd - r, refEnd - q);
    if (m <= kMaxShift) return;
    const int scored = std::min(n, m - kMaxShift);
    thread_local std::vector<int> s0;
    s0.resize(size_t(scored));
    int sum = 0;
    for (int i = m - 1; i >= 0; --i) {
        sum += read[r + i] != ref[q + i] ? quals[r + i] : 0;
        if (i < scored) s0[i] = sum;
    }
    std::copy(s0.begin(), s0.end(), out);
    for (int k = 1; k <= kMaxShift; ++k) {
        // The read shifted forward (a deletion before it) and the reference shifted (an insertion).
        againstShift(read, quals, r + k, ref, q, std::min(readEnd - (r + k), refEnd - q), scored, s0.data(), out);
        againstShift(read, quals, r, ref, q + k, std::min(readEnd - r, refEnd - (q + k)), scored, s0.data(), out);
    }
}

RefConfidencePileup::RefConfidencePileup(int ploidy, const double* const* rows, int minMapQual, int samples)
    : ploidy_(ploidy), width_(ploidy + 1), minMapQual_(minMapQual), samples_(std::max(samples, 1)) {
    std::copy(rows, rows + table_.size(), table_.begin());
}

void RefConfidencePileup::reset(uint32_t origin, uint32_t length) {
    origin_ = origin;
    length_ = length;
    rows_.assign(size_t(samples_) * length * size_t(width_), 0.0);
    depth_.assign(length, 0);
    informative_.assign(length, 0);
}

void RefConfidencePileup::observe(int sample, uint32_t pos, const double* row, bool nonRef) {
    double* dst = &rows_[(size_t(sample) * length_ + (pos - origin_)) * size_t(width_)];
    if (nonRef)
        for (int g = 0; g < width_; ++g) dst[g] += row[ploidy_ - g];
    else
        for (int g = 0; g < width_; ++g) dst[g] += row[g];
    ++depth_[pos - origin_];
}

void RefConfidencePileup::addSegment(const Read* read, int sample, uint32_t p0, uint32_t p1, int r0, int readEnd,
                                     bool startEdge, bool endEdge, uint32_t clipBound, const RefWindow& ref) {
    // Only positions inside the scratch, the reference window and the read can be looked at;
    // nothing past the end of the clips' window is informative.
    const uint32_t refLimit = std::max(ref.start, std::min(ref.end, clipBound));
    const uint32_t lo = std::max({p0, ref.start, origin_}), hi = std::min({p1, ref.end, origin_ + length_});
    if (lo > p0) {
        r0 += int(lo - p0);
        startEdge = false;
    }
    if (hi < p1) endEdge = false;
    if (lo >= hi || r0 < 0 || r0 + int(hi - lo) > read->length) return;
    const int n = int(hi - lo);
    const char* seq = read->getSeq();
    scores_.resize(size_t(n));
    indelInformativeness(seq, quals_.data(), r0, std::min(readEnd, read->length), ref.bases, int(lo - ref.start),
                         int(refLimit - ref.start), n, scores_.data());
    for (int i = 0; i < n; ++i) {
        const uint32_t p = lo + uint32_t(i);
        const bool last = i == n - 1;
        if (scores_[i] != -1 && !(last && endEdge)) ++informative_[p - origin_];
        const int q = quals_[r0 + i];
        if (q <= kMinBaseQual) continue;
        const bool nonRef = seq[r0 + i] != ref.bases[p - ref.start] || (i == 0 && startEdge) || (last && endEdge);
        observe(sample, p, table_[q], nonRef);
    }
}

void RefConfidencePileup::referenceConfidenceLikelihoods(uint32_t from, uint32_t to, uint32_t clipBound,
                                                         const std::vector<ReadClip>& clips, const RefWindow& ref) {
    for (const ReadClip& c : clips) {
        const Read* read = c.read;
        if (!read || c.readEnd - c.readBegin < kMinUsableBases || read->mapq < minMapQual_ ||
            (read->extFlags & kExtMateOtherContig))
            continue;
        if (c.referenceEnd <= from || c.referenceBegin >= to) continue;
        // Every read group carries a sample (the input header is checked); anything else has no rows.
        const int sample = read->rg ? read->rg->sampleIndex : -1;
        if (sample < 0 || sample >= samples_) continue;
        const char* seq = read->getSeq();
        const uint8_t* qual = read->getQual();
        if (!seq || !qual) continue;

        // Bases read twice by overlapping mates count once: at most quality 20, and 0 where the mates disagree.
        quals_.assign(qual, qual + read->length);
        if (c.mateClip && c.overlapLength > 0 && c.mateClip->read) {
            const ReadClip& m = *c.mateClip;
            const char* mateSeq = m.read->getSeq();
            for (int i = 0; mateSeq && i < c.overlapLength; ++i) {
                const int off = c.readBegin + c.overlapOffset + i, mateOff = m.readBegin + m.overlapOffset + i;
                if (off >= read->length || mateOff >= m.read->length) break;
                quals_[off] = seq[off] == mateSeq[mateOff] ? std::min<uint8_t>(quals_[off], 20) : 0;
            }
        }

        const uint32_t x = std::max(from, c.referenceBegin), y = std::min(to, c.referenceEnd);
        const uint32_t s = c.anchorStart, t = c.anchorEnd;
        if (y < s) {  // entirely in the leading soft clip
            addSegment(read, sample, x, y, int(x - c.referenceBegin) + c.readBegin, c.readEnd, false, false, clipBound, ref);
            continue;
        }
        if (x > t) {  // entirely in the trailing soft clip
            addSegment(read, sample, x, y, c.readEnd - int(c.referenceEnd - x), c.readEnd, false, false, clipBound, ref);
            continue;
        }
        CigarBlockIter it;
        read->initBlockIter(it, x, y, kCigarClassMatch | kCigarClassDel | kCigarClassSoftClip);
        const uint32_t indel = kCigarClassIns | kCigarClassDel;
        while (read->nextBlock(it)) {
            if (it.cls == kCigarClassDel) {
                for (uint32_t p = std::max(it.refBegin, x); p < std::min(it.refEnd, y); ++p)
                    if (p >= origin_ && p < origin_ + length_) observe(sample, p, table_[kDeletionQual], true);
            } else if (it.cls == kCigarClassSoftClip) {
                if (it.readBegin == 0 && it.readEnd > 0 && x < it.refBegin) {
                    addSegment(read, sample, x, it.refBegin, int(x - c.referenceBegin) + c.readBegin, c.readEnd, false,
                               (it.nextCls & indel) != 0, clipBound, ref);
                } else if (it.readEnd == uint32_t(read->length) && it.readEnd > it.readBegin && it.refBegin < y) {
                    addSegment(read, sample, it.refBegin, y, c.readEnd - int(c.referenceEnd - it.refBegin), c.readEnd,
                               (it.prevCls & indel) != 0, false, clipBound, ref);
                }
            } else if (it.refEnd > it.refBegin) {
                const bool startEdge = (it.prevCls & indel) && it.refBegin != c.referenceBegin;
                const bool endEdge = (it.nextCls & indel) && it.refEnd != c.referenceEnd;
                addSegment(read, sample, it.refBegin, it.refEnd, int(it.readBegin), c.readEnd, startEdge, endEdge,
                           clipBound, ref);
            }
        }
    }

    // The first sample's rows: where reads could hide a short indel, confidence is capped by how
    // many reads rule one out.
    const double* cap = table_[256];
    const double step = cap[0] - cap[1];
    for (uint32_t p = std::max(from, origin_); p < std::min(to, origin_ + length_); ++p) {
        double* row = &rows_[size_t(p - origin_) * size_t(width_)];
        if (row[0] == 0.0) continue;
        double d = INFINITY;
        for (int g = 1; g < width_; ++g) {
            row[g] = std::min(row[g], row[0]);
            d = std::min(d, row[0] - row[g]);
        }
        const int c = std::min(informative_[p - origin_], kMaxInformative);
        if (d > step * c)
            for (int g = 0; g < width_; ++g) row[g] = cap[g] * c;
    }
}
