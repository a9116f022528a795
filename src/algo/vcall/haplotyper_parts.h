// Pieces of the Haplotyper's region calling that need no engine: pair-HMM chunks on the task pool, the events of
// haplotypes by reference position, the alleles of one site, and the choice of the best-scoring alternatives.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "readdata/vcfrecord.h"

namespace korva::inline base {
class thread_coop;
}

namespace korva::vcall {

// Runs score(first, end) over [0, reads): in one call on the calling thread when chunkSize is below 1, not
// below reads x haplotypes, or there is no pool; otherwise in chunks of ceil(chunkSize / haplotypes) reads queued
// on the pool, waiting for all of them (running queued tasks meanwhile). An exception of any chunk is rethrown
// after every chunk has finished.
void runPairHMMChunks(thread_coop* pool, size_t reads, size_t haplotypes, int chunkSize,
                      const std::function<void(unsigned, unsigned)>& score);
// The number of calls runPairHMMChunks makes.
size_t pairHMMChunkCount(size_t reads, size_t haplotypes, int chunkSize, bool havePool);

// One haplotype's event at a reference position.
struct SiteEvent {
    int haplotype;      // index in the haplotype list
    const char* ref;    // reference bases at the event
    int refLength;
    const char* alt;    // the haplotype's bases
    int altLength;
    bool indel;
};

// Events of every haplotype against the reference haplotype, by reference start. Only events whose bases are all
// A, C, G or T are kept; two events of one haplotype at one start become one (the longer lengths).
void collectSiteEvents(const assembler::Haplotype& reference,
                       const std::vector<const assembler::Haplotype*>& haplotypes,
                       std::map<int, std::vector<SiteEvent>>& out);

// The alleles of one site. R is the longest reference length; an allele shorter than R, or an indel, is padded
// in buffer (first base, the rest of its bases, then reference bases up to R) and pads[k] says how many
// reference bases were appended. haplotypesOf[0] lists the haplotypes without an event here (the reference
// allele), haplotypesOf[k + 1] those carrying alts[k]. Returns R; allSnp tells whether every event is one base
// against one base. buffer must not be resized while the alleles are in use.
int buildSiteAlleles(const std::vector<SiteEvent>& events, int haplotypes, std::vector<char>& buffer,
                     std::vector<Allele>& alts, std::vector<std::vector<int>>& haplotypesOf, std::vector<int>& pads,
                     bool& allSnp);

// Which of the n alternatives (scores[1..n]; scores[0] is the reference's) stay when at most maxAlt may: the
// indexes kept, 0 first. Above the threshold all stay; at the threshold as many as it has equal sorted places,
// in allele order.
std::vector<int> keptAlleles(const std::vector<double>& scores, int maxAlt);

}  // namespace korva::vcall
