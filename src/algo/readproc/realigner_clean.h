// Read cleaning of the Realigner: indel left alignment, consensus making, read scoring, the consensus search and the column test.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/readproc/realigner_read.h"
#include "readdata/bamrecord.h"

namespace korva::inline base {
class thread_coop;
}

namespace korva::inline readdata {
class Read;
}

namespace korva::readproc {

// A packed CIGAR operation (length << 4 | code) taken apart and made.
inline uint32_t opOf(uint32_t w) { return w & 0xf; }
inline uint32_t lenOf(uint32_t w) { return w >> 4; }
inline uint32_t makeOp(uint32_t len, uint32_t op) { return len << 4 | op; }
inline bool isMatchOp(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Moves the single I or D of a CIGAR that begins with one match block to its leftmost
// equivalent position. ref (refLength bases) and query are the reference and read bases; the
// CIGAR's first operation begins at ref[a] and query[b]. Any other CIGAR is copied unchanged.
//
//   ref ACCCCT, read ACCCT aligned 4M1D1M at 0: the deleted C moves to after the A: 1M1D4M.
void leftAlignIndel(const std::vector<uint32_t>& cigar, const char* ref, int64_t refLength, const char* query,
                    int64_t a, int64_t b, std::vector<uint32_t>& out);

// Quality sum of the bases of the read's M, = and X blocks that differ from ref (plain bytes).
int alignedMismatchScore(const Read& read, const char* ref, int64_t refLength, int64_t W);

// The consensus whose best read placements give the lowest mismatch total (ties to the earlier
// one), or null for an empty list; indices and offsets list the reads that fit it better.
Consensus* findBestConsensus(int64_t W, const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                             std::vector<int>& indices, std::vector<int>& offsets);
// The same result, searched by tasks of about chunkSize read-consensus pairs on the pool.
Consensus* findBestConsensusCoop(thread_coop* pool, int64_t W, const std::vector<AlignedRead*>& reads,
                                 std::vector<Consensus>& consensuses, std::vector<int>& indices,
                                 std::vector<int>& offsets, int chunkSize);
// One task: consensuses [first, end), offsets table row per consensus, shared best score.
void findBestConsensusChunk(int64_t W, const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                            int32_t* offsets, size_t first, size_t end, std::atomic<int>* best);

// The window text with REF (refLength bases at pos) replaced by alt; throws std::runtime_error
// "altLen == refLen in createConsensus" for equal lengths.
void createConsensus(const char* text, int64_t L, int64_t W, int64_t pos, int64_t refLength, const char* alt,
                     Consensus& out);
// The window text with the read's single indel applied; false when it has none, several, or
// inserted bases other than A, C, G, T.
bool createConsensusFromRead(const char* text, int64_t L, int64_t W, const AlignedRead& read, Consensus& out);
// Places a read listed for the consensus at offset: sets its newStart and newCigar.
bool updateReadToConsensus(const Consensus& consensus, int64_t W, AlignedRead& read, int64_t offset);
// Whether the new placements leave fewer mismatching columns than the input ones.
bool checkMismatchReduction(const std::vector<AlignedRead*>& reads, const char* text, int64_t L, int64_t W,
                            FILE* trace);

}  // namespace korva::readproc
