// Reads realigned through their best haplotype onto the reference, shared by the local-assembly callers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/haplotype.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace korva::assembler {

// A read realigned through its best haplotype onto the reference: the usable bases of a clip with an owned
// CIGAR. Every other field is the clipped read's; the virtual accessors are Read's own (the indel qualities
// are the defaults for the new length).
class RealignedRead : public Read {
public:
    // The bases [clip.begin, clip.end) of clip.read placed at refStart with the given CIGAR. A leading
    // deletion is not stored: it moves start and end by its length. M, D, N, = and X move end.
    RealignedRead(const ReadClip& clip, Locus refStart, const Cigar& alignment);
    ~RealignedRead() override;

private:
    std::unique_ptr<uint32_t[]> words_;  // BAM-encoded: length << 4 | operation code
};

// How a caller picks the best haplotype of a read: the first column whose likelihood exceeds the best so far
// by more than tieTolerance (0: the first of the largest). checkLengths (a debug level) asks that every CIGAR
// of the realignment consume exactly the read's usable length; a failure throws std::logic_error.
struct RealignSettings {
    double tieTolerance = 0;
    bool checkLengths = false;
};

// Realigns, in place, every clip whose likelihood row is scored (first cell not NaN): its usable bases are
// aligned by Smith-Waterman (soft clips at the ends, CigarUtils::defaultSWParameters) to the best haplotype,
// the alignment is carried through the haplotype's CIGAR onto the reference haplotype and its indels are moved
// left. The clip then points at a new RealignedRead (kept in owned) over [0, length) with its reference span.
// likelihoods holds one row of haplotypes.size() values per clip. Clips that do not align keep their read.
void realignToBestHaplotypes(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                             const double* likelihoods, const RealignSettings& settings, std::vector<ReadClip>& clips,
                             std::vector<std::unique_ptr<RealignedRead>>& owned);

}  // namespace korva::assembler
