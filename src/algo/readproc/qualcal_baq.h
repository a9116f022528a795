// Base alignment quality of recalibration: a banded glocal pair-HMM of a read against its reference window, and the fractional errors spread over uncertain bases.
#pragma once

#include <cstdint>
#include <vector>

namespace korva::readproc {

// Grow-only work area of the model: band matrices, scaling factors and coded sequences.
struct BaqScratch {
    std::vector<double> forward, backward, scale, emit;
    std::vector<uint8_t> ref, query;
};

// Gap and band parameters with the emission table (94 x 2: [q][0] mismatch, [q][1] match).
struct BaqParams {
    double gapOpen = 1e-4;
    double gapExtension = 0.1;
    int bandWidth = 7;
    const double* emission = nullptr;
};

// For each query base: the state code ((reference index << 2) | 0 match, 1 insertion) of the
// largest posterior, and its base alignment quality (4..99). Bases are letters (any case;
// anything but A/C/G/T is N); qualities above 93 count as 93.
void baqHmm(BaqScratch& scratch, const BaqParams& params, const char* ref, int refLen, const char* query,
            int queryLen, const uint8_t* quals, int32_t* state, uint8_t* baq);

// Entry classes of the compact CIGAR the collector walks.
enum : int32_t {
    kEntryAligned = 1,
    kEntryInsertion = 2,
    kEntryDeletion = 4,
    kEntrySkip = 8,  // a reference skip (N): the reference advances, no base is read
    kEntrySoftClip = 16,
};

// Quality offsets (reported quality minus capped quality) of n read bases from the model's
// states and BAQs: a base whose state is not the match at its expected reference index is
// capped at 4, others at min(BAQ, quality). All 0 when the entries do not cover n bases.
void capBaseQualities(int n, const uint8_t* quals, const int32_t* state, const uint8_t* baq, const int32_t* classes,
                      const int32_t* lengths, int entries, int firstRefOffset, uint8_t* offsets);

// Replaces, in each of the three arrays, [max(runStart - 1, 0), last] by the mean of the flags
// over that range.
void spreadBlockErrors(int last, int runStart, const int32_t* const flags[3], double* const errors[3]);

// Fractional errors from the 0/1 event flags: each run of uncertain bases (nonzero offset) and
// its two neighbours share their flags evenly.
void spreadErrors(int n, const uint8_t* offsets, const int32_t* const flags[3], double* const errors[3]);

}  // namespace korva::readproc
