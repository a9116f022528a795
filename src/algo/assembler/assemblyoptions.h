// The assembly option rows shared by the haplotype callers (Haplotyper, TNhaplotyper, TNnovo): names, help, bounds and messages written once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algo/assembler/featureassembler.h"

namespace korva::inline base {
class AlgoOptions;
}

namespace korva::assembler {

// The variables the assembly rows fill.
struct AssemblyTargets {
    int& minBaseQual;
    int& pcrIndelModel;
    int& phmmChunkSize;
    int& pruneFactor;
    int& assembleMode;
    int& resampleDepth;
    int& resampleReadLen;
    FeatureAssemblerParams& fg;
};

// What differs between the callers: two help texts, what "phasing" does and the assembler
// choices (0 read threading, 1 by depth, 2 feature graph, 3 both; the somatic callers add 4,
// the feature graph also after a read-threading assembly left one haplotype).
struct AssemblyRowsOf {
    const char* minBaseQualHelp = "Minimum base quality to consider (default: 10)";
    const char* phasingHelp = nullptr;      // null: the row is left out of the usage
    std::function<bool(const char*)> phasing;  // the reader of the phasing value
    bool phasingNumber = false;                 // the reader takes a whole number (-1 automatic, 0 off, else on)
    int lastAssembleMode = 3;
};

// The k-mer sizes the read-threading assembler can build a graph of. It reads a graph only
// when no k-mer repeats along the region's reference (at least 150 bases with its margins),
// which 4^k k-mers cannot give below 4; a region's reference is at most 500 bases (300 and
// 100 either side), so a longer k-mer fits no region. Any other size is taken, and yields
// nothing (below 1 the assembler logs "bad minkKmerSize" for it).
constexpr int kMinKmerSize = 4;
constexpr int kMaxKmerSize = 500;
// The refusal of a k-mer size list that does not read (a word, a tail, an empty list):
// "<algo>: kmer size list <text>" and "<algo>: --kmer_sizes must be whole numbers separated by
// commas, at least one".
std::string kmerSizesRefusal(const std::string& algo, const char* text);
// The warnings of the assembly settings read, one line each: an assemble_mode outside 0 to
// lastAssembleMode runs no assembler (no haplotype, no call; in gvcf mode every active region
// is written as reference); k-mer sizes outside 4 to 500 yield nothing while the others go on.
void warnAssembly(int assembleMode, int lastAssembleMode, bool gvcf, const std::vector<int>& kmerSizes);

// Adds, in this order and in the group OptionGroup::Assembly: min_base_qual and
// fg_min_base_qual (0 to 255, refused as ": invalid min_base_qual <text>"), pcr_indel_model
// (none, hostile, aggressive or conservative in any letter case, refused as ": invalid PCR
// indel model <text>"), phasing, phmm_chunk_size, prune_factor, assemble_mode, resample_depth,
// resample_read_len and the fg_ block (fg_min_indel_ratio and fg_min_snp_ratio real,
// fg_extend_softclip true exactly for 1, the others integers). Counts, depths and lengths take
// 0 or more (a read length 1 or more), ratios 0 to 1; phmm_chunk_size and assemble_mode any
// whole number (below 1 one pair-HMM call per region; outside the choices no assembler).
void addAssemblyOptions(AlgoOptions& options, const AssemblyTargets& targets, const AssemblyRowsOf& rows);

}  // namespace korva::assembler
