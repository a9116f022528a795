// Text dumps of CIGARs, records, aligned reads and consensuses for the Realigner's debug traces.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "readdata/cigarwalk.h"  // printCigar

namespace korva::inline readdata {
struct BamRecord;
}

namespace korva::readproc {

class AlignedRead;
struct Consensus;

// name, FLAG, contig id, 1-based position, MAPQ, CIGAR, mate contig ("=" when the same),
// mate position, insert size, bases (stored orientation) and qualities + 33, TAB-separated.
void printBamRecordSam(FILE* out, const BamRecord* record);
// The same line, followed by each aux field as SAM text when withTags is set.
void printReadSam(FILE* out, const BamRecord* record, bool withTags);
void printAlignedRead(FILE* out, const AlignedRead& read);
void printConsensus(FILE* out, const Consensus& consensus);
void printConsensusList(FILE* out, const std::vector<Consensus>& list);

}  // namespace korva::readproc
