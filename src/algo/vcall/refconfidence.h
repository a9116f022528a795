// Reference-confidence pileup: per-position genotype likelihoods that a sample matches the reference, capped where reads could hide a short insertion or deletion.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "readdata/readclip.h"

namespace korva::vcall {

// Reference bases of a window: bases[i] is position start + i, for positions below end.
struct RefWindow {
    const char* bases = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
};

// Scores n positions of an ungapped read segment starting at read offset r against the
// reference from offset q (reads and reference end at readEnd and refEnd). A position keeps
// the summed quality of the mismatches from it to the end of the overlap when no shift of the
// read or of the reference by 1 to 10 bases explains the rest of the read at least as well;
// otherwise, and for the last 10 positions of the overlap, it gets -1.
void indelInformativeness(const char* read, const uint8_t* quals, int r, int readEnd, const char* ref, int q, int refEnd,
                          int n, int* out);
// The same scores from one pass per shift, without vector instructions: the twin the vector pass is tested against.
void indelInformativenessScalar(const char* read, const uint8_t* quals, int r, int readEnd, const char* ref, int q,
                                int refEnd, int n, int* out);
// The vector passes by level (1 SSE2, 2 AVX2), which indelInformativeness picks at run time; for
// tests against the scalar twin. False, with out untouched, when the build or the processor lacks
// the level or the qualities could overflow its 16-bit lanes.
bool indelInformativenessVector(int level, const char* read, const uint8_t* quals, int r, int readEnd, const char* ref,
                                int q, int refEnd, int n, int* out);

class RefConfidencePileup {
public:
    // rows: the per-base likelihood rows of the ploidy, ploidy + 1 entries each: rows[Q] for a
    // base of quality Q (0-255) that agrees with the reference, entry g for g non-reference copies,
    // and rows[256] the row of the indel cap. The row pointers are copied; the rows stay owned by
    // the caller.
    RefConfidencePileup(int ploidy, const double* const* rows, int minMapQual, int samples);

    // Sizes and zeroes the scratch for `length` positions from `origin`.
    void reset(uint32_t origin, uint32_t length);
    // Adds the observations of the clips at the positions [from, to) (inside the scratch); the
    // clips were built for a window ending at clipBound, and ref covers their positions.
    void referenceConfidenceLikelihoods(uint32_t from, uint32_t to, uint32_t clipBound,
                                        const std::vector<ReadClip>& clips, const RefWindow& ref);

    // The first sample's row, the depth and the count of indel-informative reads at a position.
    const double* likelihoods(uint32_t pos) const { return &rows_[size_t(pos - origin_) * width_]; }
    const int* depths(uint32_t pos) const { return &depth_[pos - origin_]; }
    int informative(uint32_t pos) const { return informative_[pos - origin_]; }
    int width() const { return width_; }
    uint32_t origin() const { return origin_; }
    uint32_t length() const { return length_; }

private:
    // One ungapped segment of a read: positions [p0, p1) from read offset r0.
    void addSegment(const Read* read, int sample, uint32_t p0, uint32_t p1, int r0, int readEnd, bool startEdge,
                    bool endEdge, uint32_t clipBound, const RefWindow& ref);
    void observe(int sample, uint32_t pos, const double* row, bool nonRef);

    int ploidy_;
    int width_;
    std::array<const double*, 257> table_;
    int minMapQual_;
    int samples_;
    uint32_t origin_ = 0;
    uint32_t length_ = 0;
    std::vector<double> rows_;  // per sample, length_ rows of width_ values
    std::vector<int> depth_;
    std::vector<int> informative_;
    std::vector<uint8_t> quals_;
    std::vector<int> scores_;
};

}  // namespace korva::vcall
