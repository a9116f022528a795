// Reference-confidence pileup: base and deletion observations of read clips, mate-overlap qualities, indel-informative reads (SSE2 and AVX2 passes beside their scalar twin) and the cap they set.
#include "algo/vcall/refconfidence.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/cpu.h"
#include "readdata/read.h"

#if defined(__SSE2__)
#include <immintrin.h>
#define KORVA_RC_SSE2 1
#endif

namespace korva::vcall {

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

#ifdef KORVA_RC_SSE2
// The read, its qualities and the reference copied from r and q into zero-padded scratch, so that
// 16-byte loads from any i < m stay inside: a quality of 0 past the read's end adds nothing, and a
// reference byte of 0 past its end is masked, so every alignment stops where the scalar passes stop.
struct PaddedInputs {
    const uint8_t* readBases;
    const uint8_t* quals;
    const uint8_t* refBases;
};

// False when the qualities could carry a sum past 15 bits (long reads of high qualities).
bool padInputs(const char* read, const uint8_t* quals, int r, int readEnd, const char* ref, int q, int refEnd, int m,
               PaddedInputs& in) {
    const int padded = m + 16;
    thread_local std::vector<uint8_t> scratch;
    scratch.assign(size_t(3) * size_t(padded), 0);
    uint8_t* rb = scratch.data();
    uint8_t* rq = rb + padded;
    uint8_t* fb = rq + padded;
    const int readLen = std::min(readEnd - r, padded), refLen = std::min(refEnd - q, padded);
    std::memcpy(rb, read + r, size_t(readLen));
    std::memcpy(rq, quals + r, size_t(readLen));
    std::memcpy(fb, ref + q, size_t(refLen));
    int total = 0;
    for (int i = 0; i < readLen; ++i) total += rq[i];
    in = PaddedInputs{rb, rq, fb};
    return total <= 32767;
}

// All 21 alignments in one backward pass, one 16-bit lane each. Lane k of the "read" lanes compares
// read base i + k with reference base i (k = 0 is the unshifted read), lane k of the "ref" lanes read
// base i with reference base i + k.
//
// Worked example: read ACGTT over reference ACGT (q = r = 0). At i = 2 the read lane 1 compares read
// base 3 (T) with reference base 2 (G): a mismatch of quality quals[3]; the ref lane 1 compares read
// base 2 (G) with reference base 3 (T), quality quals[2]; the ref lane 2 would look at reference base 4,
// a padding 0, and adds nothing.
void informativenessSSE2(const PaddedInputs& in, int m, int scored, int* out) {
    const uint8_t *rb = in.readBases, *rq = in.quals, *fb = in.refBases;
    const __m128i zero = _mm_setzero_si128();
    // Lanes that are no alignment to test: the unshifted lane 0 and shifts 11-15 of the high halves.
    const __m128i notLo = _mm_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0);
    const __m128i notHi = _mm_setr_epi16(0, 0, 0, -1, -1, -1, -1, -1);
    __m128i aLo = zero, aHi = zero, fLo = zero, fHi = zero;
    for (int i = m - 1; i >= 0; --i) {
        const __m128i readBases = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + i));
        const __m128i readQuals = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rq + i));
        const __m128i refBases = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fb + i));
        const __m128i tRead =
            _mm_andnot_si128(_mm_cmpeq_epi8(readBases, _mm_set1_epi8(char(fb[i]))), readQuals);
        const __m128i refMatch =
            _mm_or_si128(_mm_cmpeq_epi8(refBases, _mm_set1_epi8(char(rb[i]))), _mm_cmpeq_epi8(refBases, zero));
        const __m128i tRef = _mm_andnot_si128(refMatch, _mm_set1_epi8(char(rq[i])));
        aLo = _mm_add_epi16(aLo, _mm_unpacklo_epi8(tRead, zero));
        aHi = _mm_add_epi16(aHi, _mm_unpackhi_epi8(tRead, zero));
        fLo = _mm_add_epi16(fLo, _mm_unpacklo_epi8(tRef, zero));
        fHi = _mm_add_epi16(fHi, _mm_unpackhi_epi8(tRef, zero));
        if (i >= scored) continue;
        const __m128i s0 = _mm_shuffle_epi32(_mm_shufflelo_epi16(aLo, 0), 0);
        __m128i ok = _mm_and_si128(_mm_or_si128(_mm_cmpgt_epi16(aLo, s0), notLo),
                                   _mm_or_si128(_mm_cmpgt_epi16(aHi, s0), notHi));
        ok = _mm_and_si128(ok, _mm_and_si128(_mm_or_si128(_mm_cmpgt_epi16(fLo, s0), notLo),
                                             _mm_or_si128(_mm_cmpgt_epi16(fHi, s0), notHi)));
        out[i] = _mm_movemask_epi8(ok) == 0xFFFF ? _mm_cvtsi128_si32(aLo) & 0xFFFF : -1;
    }
}

// The same lanes in one 256-bit register pair: the read lanes in the low 128 bits of each byte
// vector, the ref lanes in the high ones, widened into one 16-lane accumulator per group.
__attribute__((target("avx2"))) void informativenessAVX2(const PaddedInputs& in, int m, int scored, int* out) {
    const uint8_t *rb = in.readBases, *rq = in.quals, *fb = in.refBases;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i notLane = _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1);
    __m256i readSums = zero, refSums = zero;
    for (int i = m - 1; i >= 0; --i) {
        const __m128i readBases = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + i));
        const __m128i readQuals = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rq + i));
        const __m128i refBases = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fb + i));
        const __m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(readBases), _mm_set1_epi8(char(rb[i])), 1);
        const __m256i y = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi8(char(fb[i]))), refBases, 1);
        const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(readQuals), _mm_set1_epi8(char(rq[i])), 1);
        const __m256i match = _mm256_or_si256(_mm256_cmpeq_epi8(x, y), _mm256_cmpeq_epi8(y, zero));
        const __m256i t = _mm256_andnot_si256(match, w);
        readSums = _mm256_add_epi16(readSums, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(t)));
        refSums = _mm256_add_epi16(refSums, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(t, 1)));
        if (i >= scored) continue;
        const __m256i s0 = _mm256_broadcastw_epi16(_mm256_castsi256_si128(readSums));
        const __m256i ok = _mm256_and_si256(_mm256_or_si256(_mm256_cmpgt_epi16(readSums, s0), notLane),
                                            _mm256_or_si256(_mm256_cmpgt_epi16(refSums, s0), notLane));
        out[i] = _mm256_movemask_epi8(ok) == -1 ? _mm_cvtsi128_si32(_mm256_castsi256_si128(readSums)) & 0xFFFF : -1;
    }
}

// The probed processor, or the one a test injects.
bool hasAvx2() { return cpuFeatures().hasAvx2(); }
#endif

}  // namespace

void indelInformativenessScalar(const char* read, const uint8_t* quals, int r, int readEnd, const char* ref, int q,
                                int refEnd, int n, int* out) {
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

bool indelInformativenessVector(int level, const char* read, const uint8_t* quals, int r, int readEnd, const char* ref,
                                int q, int refEnd, int n, int* out) {
#ifdef KORVA_RC_SSE2
    if (level < 1 || level > 2 || (level == 2 && !hasAvx2())) return false;
    const int m = std::min(readEnd - r, refEnd - q);
    if (m <= kMaxShift || n <= 0) {
        std::fill(out, out + std::max(n, 0), -1);
        return true;
    }
    PaddedInputs in;
    if (!padInputs(read, quals, r, readEnd, ref, q, refEnd, m, in)) return false;
    std::fill(out, out + n, -1);
    const int scored = std::min(n, m - kMaxShift);
    if (level == 2)
        informativenessAVX2(in, m, scored, out);
    else
        informativenessSSE2(in, m, scored, out);
    return true;
#else
    (void)level, (void)read, (void)quals, (void)r, (void)readEnd, (void)ref, (void)q, (void)refEnd, (void)n, (void)out;
    return false;
#endif
}

void indelInformativeness(const char* read, const uint8_t* quals, int r, int readEnd, const char* ref, int q, int refEnd,
                          int n, int* out) {
#ifdef KORVA_RC_SSE2
    if (indelInformativenessVector(hasAvx2() ? 2 : 1, read, quals, r, readEnd, ref, q, refEnd, n, out)) return;
#endif
    indelInformativenessScalar(read, quals, r, readEnd, ref, q, refEnd, n, out);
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
        if (!read || c.end - c.begin < kMinUsableBases || read->mapq < minMapQual_ ||
            (read->extFlags & kExtMateOtherContig))
            continue;
        if (c.refEnd <= from || c.refBegin >= to) continue;
        // Every read group carries a sample (the input header is checked); anything else has no rows.
        const int sample = read->rg ? read->rg->sampleIndex : -1;
        if (sample < 0 || sample >= samples_) continue;
        const char* seq = read->getSeq();
        const uint8_t* qual = read->getQual();
        if (!seq || !qual) continue;

        // Bases read twice by overlapping mates count once: at most quality 20, and 0 where the mates disagree.
        quals_.assign(qual, qual + read->length);
        if (c.mate && c.mateLength > 0 && c.mate->read) {
            const ReadClip& m = *c.mate;
            const char* mateSeq = m.read->getSeq();
            for (int i = 0; mateSeq && i < c.mateLength; ++i) {
                const int off = c.begin + c.mateOffset + i, mateOff = m.begin + m.mateOffset + i;
                if (off >= read->length || mateOff >= m.read->length) break;
                quals_[off] = seq[off] == mateSeq[mateOff] ? std::min<uint8_t>(quals_[off], 20) : 0;
            }
        }

        const uint32_t x = std::max(from, c.refBegin), y = std::min(to, c.refEnd);
        const uint32_t s = c.anchorStart, t = c.anchorEnd;
        if (y < s) {  // entirely in the leading soft clip
            addSegment(read, sample, x, y, int(x - c.refBegin) + c.begin, c.end, false, false, clipBound, ref);
            continue;
        }
        if (x > t) {  // entirely in the trailing soft clip
            addSegment(read, sample, x, y, c.end - int(c.refEnd - x), c.end, false, false, clipBound, ref);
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
                    addSegment(read, sample, x, it.refBegin, int(x - c.refBegin) + c.begin, c.end, false,
                               (it.nextCls & indel) != 0, clipBound, ref);
                } else if (it.readEnd == uint32_t(read->length) && it.readEnd > it.readBegin && it.refBegin < y) {
                    addSegment(read, sample, it.refBegin, y, c.end - int(c.refEnd - it.refBegin), c.end,
                               (it.prevCls & indel) != 0, false, clipBound, ref);
                }
            } else if (it.refEnd > it.refBegin) {
                const bool startEdge = (it.prevCls & indel) && it.refBegin != c.refBegin;
                const bool endEdge = (it.nextCls & indel) && it.refEnd != c.refEnd;
                addSegment(read, sample, it.refBegin, it.refEnd, int(it.readBegin), c.end, startEdge, endEdge,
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

}  // namespace korva::vcall
