// Active-region trimmer: narrows an assembled region to the span where its haplotypes vary and cuts the
// haplotypes to that span plus padding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>

#include "algo/assembler/haplotype.h"

namespace korva::assembler {

// A copy of length bases followed by a zero byte (for length 0 a two-byte array whose first byte is zero), released
// with delete[]: the bases buffer of every haplotype the assemblers and the trimmer make.
char* copyBases(const char* bases, uint64_t length);

class Trimmer {
public:
    // Process-wide settings, read on every call.
    static constexpr int maxActiveExtension = 25;  // the extended span reaches at most this far beyond the active region
    static constexpr int indelPadding = 150;       // padding of the variation span when an overlapping event is an indel
    // Padding of the variation span when no overlapping event is an indel, unless a caller passes its own.
    static constexpr int kDefaultSnpPadding = 20;

    // Finds the variant region (the varying span padded and cut to the active region) and the padded region (the
    // variant region padded again by at most regionPadding, within the reference haplotype), and appends to
    // trimmed the haplotypes cut to the padded region, without duplicates (shorter first, then by bases; the
    // caller owns them). A haplotype whose cut cigar begins or ends with an indel is dropped. Without haplotypes or
    // without any event nothing is written or appended. keepCallableSpan builds the variant region from the events'
    // own span (gVCF mode). Throws std::runtime_error for a haplotype whose cigar does not cover the padded region
    // or holds an operator other than M, I, D, = and X.
    static void trim(const GenomeLoc& region, int regionPadding, const Haplotype& refHaplotype,
                     const std::list<Haplotype*>& haplotypes, GenomeLoc& variantRegion, GenomeLoc& paddedRegion,
                     std::list<Haplotype*>& trimmed, bool keepCallableSpan, FILE* debug,
                     int snpPadding = kDefaultSnpPadding);
};

}  // namespace korva::assembler
