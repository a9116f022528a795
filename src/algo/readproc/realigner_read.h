// Reads under realignment (AlignedRead) and candidate consensus sequences (Consensus) of the Realigner.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/bamrecord.h"

namespace korva::inline readdata {
class BAMRead;
class Read;
}

namespace korva::readproc {

// A candidate sequence for the reads of one event: the cleaning window with one indel applied.
struct Consensus {
    int32_t start = 0;              // window offset where the CIGAR begins
    int32_t score = 0;              // mismatch quality sum of the search
    std::vector<uint32_t> cigar;    // BAM-encoded, against the window
    std::string sequence;           // from window offset 0
};

// One read of an event under realignment: its clips, the placement found for it, and the output
// record built from it.
class AlignedRead {
public:
    AlignedRead(const BAMRead* read, int32_t leadClip, int32_t trailClip);
    virtual ~AlignedRead();
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    // The output record: the read's own record (with the run's contig ids and FLAG) carrying
    // newStart, newCigar and realignedMappingQual when newCigar is set; an exact copy otherwise.
    // The record is built once and kept; with release the caller takes it over.
    BamRecord* toBamRecord(bool release);
    // newCigar = the read's CIGAR without its leading and trailing clips.
    void coreCigar();
    // newCigar = the core between the read's own leading and trailing clips (the core alone
    // when the read has no soft clip).
    void setNewCigar(const std::vector<uint32_t>& core);
    // Whether the read takes its new placement: a new CIGAR that covers its bases, moved by at
    // most bound positions. Sets newStart to the read's start when it was unchanged.
    bool finalize(int bound);

    const BAMRead* read;
    int32_t leadClip;
    int32_t trailClip;
    BamRecord* record = nullptr;
    int32_t newStart = -1;           // -1: unchanged
    std::vector<uint32_t> newCigar;  // empty: unchanged
    int32_t realignedMappingQual;
    int32_t mismatchScore = 0;
    int32_t alignedScore = 0;
};

// Read -> its realignment, filled by cleaning and owned by the caller.
typedef std::unordered_map<const Read*, AlignedRead*> RealignedMap;

}  // namespace korva::readproc
