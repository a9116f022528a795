// The assembly option rows shared by the haplotype callers (Haplotyper, TNhaplotyper, TNnovo): names, help, bounds and messages written once.
#pragma once

#include <cstdint>
#include <functional>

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

// What differs between the callers: two help texts and what "phasing" does.
struct AssemblyRowsOf {
    const char* minBaseQualHelp = "Minimum base quality to consider (default: 10)";
    const char* phasingHelp = nullptr;      // null: the row is left out of the usage
    std::function<bool(const char*)> phasing;  // the reader of the phasing value
};

// Adds, in this order and in the group OptionGroup::Assembly: min_base_qual and
// fg_min_base_qual (0 to 255, refused as ": invalid min_base_qual <text>"), pcr_indel_model
// (none, hostile, aggressive or conservative in any letter case, refused as ": invalid PCR
// indel model <text>"), phasing, phmm_chunk_size, prune_factor, assemble_mode, resample_depth,
// resample_read_len and the fg_ block (fg_min_indel_ratio and fg_min_snp_ratio real,
// fg_extend_softclip true exactly for 1, the others integers).
void addAssemblyOptions(AlgoOptions& options, const AssemblyTargets& targets, const AssemblyRowsOf& rows);

}  // namespace korva::assembler
