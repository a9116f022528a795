// Reads clipped to reference windows (ReadClip), their builders and order, and the pairing of mates by read name.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/locus.h"
#include "readdata/read.h"

namespace korva::inline readdata {

// One read restricted to a window.
struct ReadClip {
    Read* read = nullptr;      // the clipped read, not owned
    int32_t begin = 0;         // read begin: first read offset used (soft clips counted)
    int32_t end = 0;           // read end: one past the last read offset used
    Locus refBegin = 0;        // reference begin: first reference position covered
    Locus refEnd = 0;          // reference end: one past the last reference position covered
    ReadClip* mate = nullptr;  // the mate's clip after overlap marking, else null
    int32_t mateOffset = 0;    // overlap offset: offset from begin where the overlap with the mate starts
    int32_t mateLength = 0;    // overlap length: read bases in the overlap
    Locus anchorStart = 0;     // reference position at which CIGAR walks on this clip start
    Locus anchorEnd = 0;       // end of the anchored span

    // Marks the overlap of two mates' clips; false when their reference spans do not overlap.
    static bool markMateOverlap(ReadClip& a, ReadClip& b);
    bool clipMateOverlap(ReadClip& other) { return markMateOverlap(*this, other); }

    // Reference begin, then Read::compare of the reads.
    bool operator<(const ReadClip& o) const;
};

// Clips every read with Read::clip and sorts the clips.
void buildReadClips(Locus beg, Locus end, uint8_t minQual, const std::list<Read*>& reads, std::vector<ReadClip>& out,
                    bool alignedOnly);
// Clips every read with Read::getAlignedRange, sorts, and pairs clips by read name in mateIndex (-1 unpaired).
void buildReadClipsWithMates(Locus beg, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out,
                             std::vector<int>& mateIndex);
// Marks the overlap of each pair of mates among the clips.
void markMateOverlaps(std::vector<ReadClip>& clips);
inline void removeMateOverlaps(std::vector<ReadClip>& clips) { markMateOverlaps(clips); }

// Move mate pairs from reads to the end of out (pending mate first).
void extractOverlappingMates(std::list<Read*>& reads, std::list<Read*>& out);
void extractPairedMates(std::list<Read*>& reads, std::list<Read*>& out);
void extractMatePairs(std::list<Read*>& reads, std::list<Read*>& out, int mask);

}  // namespace korva::inline readdata
