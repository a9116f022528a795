// Recalibration event collection: read clipping to a compact CIGAR, known-site masks, event flags with fractional errors, and counting into the statistics.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/readproc/qualcal_baq.h"
#include "algo/readproc/qualcal_stats.h"
#include "readdata/qualcaltable.h"

namespace korva::inline readdata {
class Read;
}

namespace korva::readproc {

// What clipping a read gives (positions are 0-based reference coordinates).
struct QualCalClip {
    int entries = 0;
    bool leadingClipped = false;
    bool trailingClipped = false;
    int adaptorHead = 0;       // leading bases removed by adaptor clipping
    int keptLength = 0;        // read length minus adaptor-clipped bases
    bool leadingSoftClip = false;
    int leadingDeletions = 0;  // 1 when the first aligned entry is a deletion (skipped)
    int64_t firstRef = 0;
    int64_t lastRefEnd = 0;
    int64_t baqStart = 0;
    int64_t baqEnd = 0;
    bool hasSkip = false;     // the aligned part crosses a reference skip (N)
    bool pastContigEnd = false;
};

// Counts reads into one QualCalStats; owns the per-read scratch buffers (grown, never shrunk).
class QualCalCollector {
public:
    explicit QualCalCollector(QualCalStats& stats) : stats_(stats) {}

    // Clips the read to its counted span and (with arrays) builds its compact CIGAR in
    // classes/lengths; without arrays only the reference window and the entry count are set.
    void clipRead(const Read& read, bool withArrays, int64_t contigLength, QualCalClip& out);

    // Counts the reads of one window. ref holds the reference from refStart; known holds
    // known-site intervals as offsets from minStart; bindings are indexed by read-group index.
    void collectWindow(int64_t minStart, int64_t refStart, const char* ref, int64_t refLen,
                       const std::vector<std::pair<int32_t, int32_t>>& known, const std::vector<Read*>& reads,
                       int64_t contigLength, const std::vector<QualCalBinding>& bindings);

    // Counts one read; false when it was passed over.
    bool countRead(const Read& read, int64_t minStart, int64_t refStart, const char* ref, int64_t refLen,
                   const std::vector<std::pair<int32_t, int32_t>>& known, int64_t contigLength,
                   const QualCalBinding& binding);

    // Scratch buffers (exposed for tests).
    std::vector<int32_t> classes, lengths;
    std::vector<uint8_t> mask;
    std::vector<int32_t> flags[3];
    std::vector<double> errors[3];
    std::vector<int32_t> state, cycM, cycID, ctxM, ctxID;
    std::vector<uint8_t> baq, offsets;
    BaqScratch baqScratch;

private:
    // Read offset (from the first handed-on entry) of a reference offset from firstRef.
    int refToReadOffset(int first, int count, int64_t refOffset) const;
    void accumulate(int e, const uint8_t* q, int n, const uint8_t* skip, QualCalSlot& slot, const int32_t* ctx,
                    const int32_t* cyc, const double* err);

    QualCalStats& stats_;
};

}  // namespace korva::readproc
