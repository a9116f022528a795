// CIGAR functions of the assembler: projection onto the reference, trimming, left alignment of indels, and the
// cigars of haplotypes against the reference haplotype (one by one, or incrementally over a sorted list).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/smithwaterman.h"

namespace korva::assembler {

class CigarUtils {
public:
    // {match 200, mismatch -150, gapOpen -260, gapExtend -11}: haplotype cigars and read realignment.
    static const SMITHWATERMAN::SWParameters defaultSWParameters;
    // Ten N put on both sides of haplotype and reference before alignment.
    static const std::string haplotypePad;

    // Appends to out the read's cigar against the reference, given its cigar against a haplotype whose first base
    // is the haplotype's reference start, and returns the read's first reference position counted from there.
    static int combine(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int readStart);
    // Replaces the cigar by its part covering read positions start..end (end inclusive).
    static void trimCigar(Cigar& cigar, int start, int end);
    // Moves every indel as far left as the sequences allow; out may be the same object as cigar.
    static void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int refLen, const char* read,
                                           int readLen, int refIndex, int readIndex, Cigar& out);
    // Shifts the indel of a pending M(n) I/D(k) cigar left across the matched bases before it.
    static void leftAlignSingleIndel(Cigar& pending, const char* ref, const char* read);

    // The haplotype's cigar against the reference; false when it does not align from its start unclipped.
    static bool haplotypeCigar(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out);
    // The same through the incremental aligner; calls of one region follow the sorted haplotype order and the row
    // numbers describe what is shared with the previous and the next haplotype.
    static bool haplotypeCigarOverhang(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out,
                                       int reusePrefixRows, int lastForwardRow, int prevSuffixRows,
                                       int curSuffixRows, int longestHapLen, SMITHWATERMAN::OverhangWorkspace& ws);
    // Sizes (growing by half again over the need when too small) and initialises the incremental aligner's
    // workspace for one region; capacity is in bytes, buffer is released with free().
    static void prepareOverhangWorkspace(int& capacity, void*& buffer, int refLen, int longestHapLen,
                                         SMITHWATERMAN::OverhangWorkspace& ws);

    // Row numbers of the incremental aligner for each haplotype of a sorted list (bytes compared over the shorter
    // length, then the shorter first), from the prefix and suffix each shares with the next one.
    struct OverhangRows {
        int reusePrefixRows;
        int lastForwardRow;
        int prevSuffixRows;
        int curSuffixRows;
    };
    static std::vector<OverhangRows> overhangRows(const std::vector<std::string_view>& sortedHaps);

private:
    static bool finishHaplotypeCigar(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out);
};

}  // namespace korva::assembler
