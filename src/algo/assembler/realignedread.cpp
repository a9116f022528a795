// Realignment of scored reads through their best haplotype onto the reference (RealignedRead and its loop).
#include "algo/assembler/realignedread.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/smithwaterman.h"

namespace korva::assembler {

// Picks a haplotype for each scored clip, aligns the clip's bases to it, carries the alignment
// through the haplotype's own CIGAR to the reference, and repoints the clip at a newly built read.
// That read owns its CIGAR words but points into the old read's base and quality buffers, so those
// must outlive it. The caller's vector owns the new reads and must live as long as the clips use
// them. A clip without a usable score, bases or alignment is skipped.
RealignedRead::RealignedRead(const ReadClip& clip, Locus refStart, const Cigar& alignment) : Read(*clip.read) {
    const Read& source = *clip.read;
    seq = const_cast<char*>(source.getSeq()) + clip.begin;
    const uint8_t* q = source.getQual();
    qual = q ? q + clip.begin : nullptr;
    length = clip.end - clip.begin;
    start = end = refStart;
    // Worked example: 2D3M1I4M placed at 100 stores 3M1I4M and spans [102, 109).
    words_.reset(new uint32_t[alignment.size() + 1]);
    int32_t n = 0;
    for (const CigarElement& e : alignment) {
        // Deletions are dropped only while nothing has been stored yet. In 2S1D3M the deletion
        // stays, because the soft clip has already made n 1.
        if (e.op == CigarOperator::D && n == 0) {
            start += Locus(e.length);
            end += Locus(e.length);
            continue;
        }
        words_[n++] = uint32_t(e.length) << 4 | e.op->code;
        if (e.op->consumesReferenceBases) end += Locus(e.length);  // M, D, N, = and X
    }
    cigar = words_.get();
    ncigar = n;
}

RealignedRead::~RealignedRead() = default;

void realignToBestHaplotypes(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                             const double* likelihoods, const RealignSettings& settings, std::vector<ReadClip>& clips,
                             std::vector<std::unique_ptr<RealignedRead>>& owned) {
    const size_t nHaps = haplotypes.size();
    if (nHaps == 0) return;
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::SOFTCLIP, false);
    Cigar swCigar, cigar1, cigar2;
    for (size_t i = 0; i < clips.size(); ++i) {
        const double* row = likelihoods + i * nHaps;
        if (std::isnan(row[0])) continue;
        int best = -1;
        double bestValue = -std::numeric_limits<double>::infinity();
        // The bar is the current best plus the tolerance, not the row's maximum. With tolerance
        // 0.5, the row -3.0, -2.8, -2.0 picks index 2, while -3.0, -2.8, -2.6 stays at index 0. A
        // row of negative infinities leaves best at -1.
        for (size_t h = 0; h < nHaps; ++h)
            if (row[h] > bestValue + settings.tieTolerance) {
                bestValue = row[h];
                best = int(h);
            }
        if (best < 0) continue;
        ReadClip& clip = clips[i];
        const int len = clip.end - clip.begin;
        if (len <= 0) continue;
        const char* bases = clip.read->getSeq() + clip.begin;
        const Haplotype& hap = *haplotypes[size_t(best)];
        swCigar.clear();
        SMITHWATERMAN::SWResult result(&swCigar);
        sw.align(result, hap.bases, int(hap.length), bases, len, &CigarUtils::defaultSWParameters, nullptr, 0);
        if (result.alignmentOffset < 0) continue;
        cigar1.clear();
        const int offset = CigarUtils::combine(swCigar, hap.cigar, cigar1, result.alignmentOffset);
        const int64_t refStart = int64_t(offset) + hap.location.start;
        cigar2.clear();
        CigarUtils::leftAlignCigarSequentially(cigar1, reference.bases, int(reference.length), bases, len,
                                               int(refStart - reference.location.start), 0, cigar2);
        if (settings.checkLengths) {
            const char* failed = swCigar.getReadLength() != len  ? "swCigar.getReadLength() == len"
                                 : cigar1.getReadLength() != len ? "cigar1.getReadLength() == len"
                                 : cigar2.getReadLength() != len ? "cigar2.getReadLength() == len"
                                                                 : nullptr;
            if (failed)
                throw std::logic_error(std::string("realigned read ") + (clip.read->name ? clip.read->name : "") +
                                       ": " + failed + " does not hold");
        }
        if (refStart < 0) continue;
        // Built before the clip is changed, because the constructor reads clip.read and
        // clip.begin. The vector holds pointers, so its growth does not move the reads that
        // earlier clips point at.
        owned.push_back(std::make_unique<RealignedRead>(clip, Locus(refStart), cigar2));
        const RealignedRead& realigned = *owned.back();
        clip.read = owned.back().get();
        // The new read's bases already start at the old clip.begin, so the window restarts at 0.
        clip.begin = 0;
        clip.end = len;
        // Taken from the new read rather than from refStart, since a leading deletion moves the
        // start.
        clip.refBegin = realigned.start;
        clip.refEnd = realigned.end;
    }
}

}  // namespace korva::assembler
