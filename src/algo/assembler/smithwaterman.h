// Pairwise Smith-Waterman aligners of the assembler: score set, result record, overhang strategies, the standard,
// alternate-path, prefix and incremental (overhang) aligners.
#pragma once

#include <cstdint>

#include "algo/assembler/cigar.h"

namespace SMITHWATERMAN {

using korva::assembler::Cigar;
using korva::assembler::CigarElement;
using korva::assembler::CigarOperator;

// Scores are added; gap scores are negative. A gap of length L scores gapOpen + (L - 1) * gapExtend.
struct SWParameters {
    int32_t match;
    int32_t mismatch;
    int32_t gapOpen;
    int32_t gapExtend;
};

// What happens to sequence left over before the start and after the end of the alignment.
enum OverhangStrategy { SOFTCLIP = 0, ANCHOR_BOTH = 1, ANCHOR_START = 2, OVERHANG_AS_MATCH = 3 };

// Minus infinity of the fills: adding any gap or substitution score to it cannot wrap around.
constexpr int32_t kMinusInfinity = -(1 << 30);

// Filled by align; the caller points cigar at an empty Cigar and resets the rest before each call.
struct SWResult {
    Cigar* cigar = nullptr;
    int alignmentOffset = -1;
    int score = 0;
    int endRow = -1;
    int endColumn = -1;
    bool alternatePath = false;
    bool ambiguousIndel = false;

    explicit SWResult(Cigar* c = nullptr) : cigar(c) {}
    // Back to the state a caller sets before a call (the cigar is emptied).
    void reset();
};

class SmithWaterman {
public:
    // Aligns the alternative (a read or haplotype) against the reference; appends the alternative's cigar
    // against the reference to result.cigar. The alphabet is null (length 0) unless a table of letters is wanted.
    virtual void align(SWResult& result, const char* ref, int refLen, const char* alt, int altLen,
                       const SWParameters* params, const char* alphabet, int alphabetLen) = 0;
    virtual ~SmithWaterman() = default;
};

// The parts of the incremental aligner's workspace (one buffer, see CigarUtils::prepareOverhangWorkspace).
// Forward matrices index rows by the padded haplotype and columns by the padded reference; backward ones count
// haplotype and reference bases from the ends. All matrices have `stride` (= padded reference length + 1)
// columns and `rows` (= longest padded haplotype + 1) rows.
struct OverhangWorkspace {
    int stride = 0;
    int rows = 0;
    int32_t* fwdH = nullptr;       // forward best score
    int32_t* fwdChoice = nullptr;  // forward choice: 0 diagonal, +L deletion of L, -L insertion of L
    int32_t* fwdE = nullptr;       // forward best score ending in an insertion (vertical step)
    int32_t* fwdELen = nullptr;    // length of that insertion
    int32_t* bwdH = nullptr;       // backward best score of the remainder
    int32_t* bwdE = nullptr;       // backward best remainder starting with an insertion
    int32_t* bwdF = nullptr;       // backward best remainder starting with a deletion (horizontal step)
    int32_t* rowLow = nullptr;     // per-row first and last live column of the join rebuild
    int32_t* rowHigh = nullptr;
    char* paddedRef = nullptr;
    char* paddedHap = nullptr;
};

class SWPairwiseAlignment : public SmithWaterman {
public:
    bool localAlignment = false;
    int overhand_strategy = SOFTCLIP;

    explicit SWPairwiseAlignment(int strategy = SOFTCLIP, bool local = false)
        : localAlignment(local), overhand_strategy(strategy) {}
    SWPairwiseAlignment(const SWPairwiseAlignment&) = delete;
    SWPairwiseAlignment& operator=(const SWPairwiseAlignment&) = delete;
    ~SWPairwiseAlignment() override;

    void align(SWResult& result, const char* ref, int refLen, const char* alt, int altLen, const SWParameters* params,
               const char* alphabet, int alphabetLen) override;

    // Incremental SOFTCLIP alignment of a padded haplotype (rows) against a padded reference (columns) over a
    // workspace kept across the sorted haplotypes of one region:
    //   reusePrefixRows p: forward rows 0..p are valid from the previous call;
    //   lastForwardRow f: the forward fill must reach row f;
    //   prevSuffixRows s0: backward rows 0..s0-1 are valid from the previous call (1 at the start: the border);
    //   curSuffixRows s1: backward rows up to s1-1 are needed (0: none, the whole forward matrix is filled).
    void alignOverhang(SWResult& result, const char* ref, int refLen, const char* alt, int altLen,
                       const SWParameters* params, OverhangWorkspace& ws, int reusePrefixRows, int lastForwardRow,
                       int prevSuffixRows, int curSuffixRows);

protected:
    // The standard fill's work buffer, in 32-bit cells, reused across calls and grown (never shrunk).
    int32_t* buffer_ = nullptr;
    int capacity_ = 0;
    int32_t* ensureBuffer(int64_t cells);
};

// Like SWPairwiseAlignment, but records where the optimal path passed a tie or an insertion (alternatePath).
class SWPairwiseAlignmentWithAlterPath : public SWPairwiseAlignment {
public:
    using SWPairwiseAlignment::SWPairwiseAlignment;
    void align(SWResult& result, const char* ref, int refLen, const char* alt, int altLen, const SWParameters* params,
               const char* alphabet, int alphabetLen) override;
};

// Aligner of haplotypes against a padded reference: common prefix and suffix are taken as matches and only the
// differing middle is aligned; ambiguousIndel tells whether an indel beside them could have been placed otherwise.
class SWPairwiseAlignmentPrefix : public SmithWaterman {
public:
    int overhand_strategy = SOFTCLIP;
    bool alterPath1 = false;
    bool alterPath2 = false;
    bool alterPath3 = false;
    bool rerunWhenAmbiguous = false;
    bool limitPrefixByLengthDifference = false;

    SWPairwiseAlignmentPrefix() = default;
    SWPairwiseAlignmentPrefix(int strategy, bool alterPath, bool rerun, bool limitPrefix)
        : overhand_strategy(strategy), alterPath1(alterPath), alterPath2(alterPath), alterPath3(alterPath),
          rerunWhenAmbiguous(rerun), limitPrefixByLengthDifference(limitPrefix) {}

    void align(SWResult& result, const char* ref, int refLen, const char* alt, int altLen, const SWParameters* params,
               const char* alphabet, int alphabetLen) override;

private:
    void alignStripped(SWResult& result, const char* ref, int nr, const char* alt, int na, const SWParameters* params,
                       const char* alphabet, int alphabetLen);
    void alignWhole(SWResult& result, const char* ref, int nr, const char* alt, int na, const SWParameters* params,
                    const char* alphabet, int alphabetLen);
};

// Building blocks exposed for the tests and the benchmark.
namespace detail {

// The H, E and F matrices of the standard fill: rows 0..refLen (reference), `stride` cells per row.
struct StandardMatrices {
    int32_t* H;
    int32_t* E;
    int32_t* F;
    int stride;
};

// Cells of work buffer the standard fill needs for these lengths.
int64_t standardFillCells(int refLen, int altLen);
// The standard fill into a buffer of at least standardFillCells cells; vector selects the SSE2 kernel (when built)
// rather than its scalar twin. Both give the same matrices bit for bit.
StandardMatrices standardFill(int32_t* buffer, const char* ref, int refLen, const char* alt, int altLen,
                              const SWParameters& p, int strategy, bool vector);
// Whether the SSE2 kernel is built in.
bool vectorFillAvailable();
// Re-derived traceback over the matrices of the standard fill.
void standardTraceback(SWResult& result, const StandardMatrices& m, const char* ref, int refLen, const char* alt,
                       int altLen, const SWParameters& p, int strategy);

}  // namespace detail

}  // namespace SMITHWATERMAN
