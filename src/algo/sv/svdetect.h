// Structural-variant detection from breakpoint evidence lines: loading, deduplication by sequence overlap, inversion, deletion and duplication pairing, SV record lines and depth windows.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korva::inline readdata {
class FastaReference;
}

namespace korva::sv {

// Plain functions on plain records: stdio streams, messages on standard error, no exceptions.
// Positions are the 1-based values of the evidence file.

// One evidence line in memory.
struct SvEvidence {
    int32_t position = 0;  // column 2: the 1-based breakpoint
    int32_t end = 0;       // column 3: breakpoint + 1
    char side = 0;         // 'L': clip before the breakpoint, 'R': after it
    std::string anchor;    // aligned bases next to the breakpoint
    std::string clip;      // clipped bases
    int32_t support = 0;   // supporting tumour reads
    int32_t mapqSum = 0;   // sum of their mapping qualities
    bool active = true;
    int32_t group = -1;    // index in the group table, -1 for none
};

// Records found to show one junction; deactivating one member deactivates all.
struct EvidenceGroup {
    bool active = true;
    std::vector<std::pair<std::string, uint32_t>> members;  // (contig, index in its vector)
};

// Contig name (byte order) -> records in file order.
using EvidenceTable = std::map<std::string, std::vector<SvEvidence>>;
using GroupTable = std::vector<EvidenceGroup>;

// A sequence with its break offset: the number of bases before the breakpoint.
struct JunctionSeq {
    std::string seq;
    int32_t offset = 0;
};

// A call whose supporting reads map poorly, kept for realignment.
struct SvCandidate {
    std::string seqA;
    std::string contig;
    std::string seqB;
    uint32_t support = 0;
    uint32_t pos1 = 0;
    uint32_t pos2 = 0;
    int32_t offsetA = 0;
    int32_t offsetB = 0;
    int32_t orientation = 0;
    float depthRatioA = -1;
    float depthRatioB = -1;
    std::vector<float> depthsA;
    std::vector<float> depthsB;
    char refBase = 'N';
};

// The four candidate lists, named by the read-name prefix of their sequences.
struct SvCandidateLists {
    std::vector<SvCandidate> IS, ID, DS, DD;
};

// Per-contig depth files of raw little-endian u32 counts, one per 1-based position, named
// <pileup name>_<contig>.bpu; a missing file reads as depth 0. Files stay open until destruction.
class DepthTable {
public:
    struct Source {
        uint32_t size = 0;     // positions covered
        FILE* file = nullptr;  // null when the file does not exist
    };

    explicit DepthTable(std::vector<std::string> names);
    ~DepthTable();
    DepthTable(const DepthTable&) = delete;
    DepthTable& operator=(const DepthTable&) = delete;

    const Source& openDepthSource(size_t pileup, const std::string& contig);
    // One mean per pileup over [min(a, b), max(a, b)).
    std::vector<float> meanDepths(const std::string& contig, uint32_t a, uint32_t b);
    // meanDepths over [p - 50, p + 50), the start 0 when p < 50.
    std::vector<float> depthsAround(const std::string& contig, uint32_t p);
    size_t count() const { return names_.size(); }

private:
    std::vector<std::string> names_;
    std::vector<std::map<std::string, Source>> sources_;
};

// Second entry over the first for exactly two entries, else -1.
float depthRatio(const std::vector<float>& depths);

// Every line declares its breakpoints uncertain by this much either way (CIPOS and CIEND).
constexpr int32_t kSvConfidence = 100;

// One line written: its type, contig, POS and END.
struct SvLine {
    std::string type, contig;
    uint32_t pos = 0, end = 0;
};

// Where SV lines go: the stream, its path for messages, the running line count, the lines
// written so far, and the reference that gives the REF base at POS (when null, the call's own
// base is written).
struct SvOutput {
    FILE* file = nullptr;
    std::string path;
    uint32_t count = 0;
    std::vector<SvLine> lines;
    FastaReference* reference = nullptr;
};
// A line of the type on the contig already written whose POS and END both lie within the
// confidence intervals of pos and end: the same variant.
bool alreadyWritten(const SvOutput& out, const char* type, const std::string& contig, uint32_t pos, uint32_t end);

// Everything one detection run shares.
struct SvContext {
    EvidenceTable table;
    GroupTable groups;
    std::vector<JunctionSeq> junctions;  // explained junctions
    SvCandidateLists candidates;
    DepthTable* depths = nullptr;
    SvOutput* out = nullptr;
};

// --- sequence operations ---
// Upper-case A, C, G, T and N only: any other byte (lower case, IUPAC codes) gets an "unrecognized base"
// message and becomes 'N' in complementBase, stays as it is in reverseComplement.
char complementBase(char base);
std::string reverseComplement(const char* bases, size_t length);
std::string reverseComplement(const std::string& bases);
// Joined sequence: clip + anchor for 'L' (offset = clip length), else anchor + clip.
JunctionSeq joinedSequence(const SvEvidence& e);
// The joined sequence and its reverse complement (offset = length - offset).
std::pair<JunctionSeq, JunctionSeq> joinedSequenceBothStrands(const SvEvidence& e);
// True when the overlap of a and b with b's first base under a's base s holds a differing base.
bool overlapDiffers(const std::string& a, const std::string& b, int64_t s);
// The shift search: the first admissible shift around the one that puts the breakpoints on
// top of each other whose overlap has no differing base; false when none.
bool findShift(const std::string& a, int32_t aOff, const std::string& b, int32_t bOff, int32_t& shift);
bool matchesJunction(const JunctionSeq& a, const JunctionSeq& b);
// Shift search, then the union of the two sequences split at a's and at b's breakpoint.
bool findOverlap(const JunctionSeq& a, const JunctionSeq& b, std::string& aLeft, std::string& aRight,
                 std::string& bLeft, std::string& bRight);
void mergeAtShift(const std::string& a, const std::string& b, int32_t s, int32_t aOff, int32_t bOff,
                  std::string& aLeft, std::string& aRight, std::string& bLeft, std::string& bRight);
// Number of y's bases before position t of x at the first fitting shift, -1 when none fits.
int32_t findJoin(const std::string& x, const std::string& y, int32_t t);
// Cuts line at every sep (in place) and returns the starts of all pieces.
std::vector<char*> splitLine(char* line, char sep);
uint32_t countRecords(const EvidenceTable& table);

// --- records and groups ---
bool isActive(const SvEvidence& e, const GroupTable& groups);
void deactivate(SvEvidence& e, GroupTable& groups);
// Mean MAPQ (sum over support) >= 5.
bool mapsWell(const SvEvidence& e);
// Puts x and y into one group when their junctions overlap (on either strand) and gives both
// the union of their sequences. Two records that are both grouped already are never merged.
bool mergeEvidence(SvEvidence& x, SvEvidence& y, GroupTable& groups, const std::string& xContig, uint32_t xIndex,
                   const std::string& yContig, uint32_t yIndex);
// mergeEvidence on every unordered pair of records once, earlier first (contigs in map order,
// records in file order). deduplicate passes over pairs that share no 12-base seed, which the
// shift search would reject anyway; deduplicateAllPairs is its plain twin.
void deduplicate(EvidenceTable& table, GroupTable& groups);
void deduplicateAllPairs(EvidenceTable& table, GroupTable& groups);
// Supports of ungrouped records, plus every member of each distinct group once, held within
// 0..INT32_MAX.
int32_t groupSupport(const GroupTable& groups, const EvidenceTable& table, const SvEvidence* a,
                     const SvEvidence* b = nullptr, const SvEvidence* c = nullptr, const SvEvidence* d = nullptr);

// --- SV record lines ---
// An SV size (either sign) within [150, 1000000], the sizes the lines are written for.
bool sizePasses(int64_t size);
// One line with POS = min(a, b), END = max(a, b) + 1, SVLEN = END - POS; no size filter.
bool writeSvRecord(SvOutput& out, const char* type, const std::string& contig, uint32_t a, uint32_t b,
                   char refBase);
// Deletion (b > a) or duplication line of a right-clipped breakpoint a and a left-clipped
// breakpoint b found at overlap shift s (0 down to -10); nothing outside [150, 1000000].
bool writeDelDupRecord(SvOutput& out, const std::string& contig, int32_t a, int32_t b, int32_t s, char refBase);
// Direct inversion of p1 and p2: size |p2 - p1 + 1| filtered.
bool writeDirectInversion(SvOutput& out, const std::string& contig, int32_t p1, int32_t p2, char refBase);
void writeInversionCandidates(const std::vector<SvCandidate>& list, SvOutput& out);
void writeDelDupCandidates(const std::vector<SvCandidate>& list, SvOutput& out);

// --- detection ---
bool isAdjacentPair(const std::vector<SvEvidence>& v, size_t i, const GroupTable& groups);
bool detectInversion(SvContext& ctx, const std::string& contig, std::vector<SvEvidence>& v, size_t i, size_t k,
                     bool firstSingle, bool secondSingle);
// The three inversion passes over one contig.
void inversionPasses(SvContext& ctx, const std::string& contig);
bool detectDelDup(SvContext& ctx, const std::string& contig, SvEvidence& x, SvEvidence& y);
void delDupForwardPass(SvContext& ctx, const std::string& contig);
void delDupBackwardPass(SvContext& ctx, const std::string& contig);

// Loads an evidence file into table. 0, or 1 after one message on standard error: "Failed to
// open <path>: <error>" or "<path>: line <n> has <k> fields, 8 expected".
int loadEvidence(const char* path, EvidenceTable& table);

// --- realignment ---
// Records of one contig picked for realignment (pointers into the evidence table) and the hit
// position found for each, kNoHit when none.
constexpr uint32_t kNoHit = 2147483647;
using RealignLists = std::map<std::string, std::vector<SvEvidence*>>;
using HitLists = std::map<std::string, std::vector<uint32_t>>;

// One FASTQ record whose quality line repeats the sequence. Nothing for an empty sequence
// (it cannot be aligned, and some aligners refuse the whole file for it).
void writeFastqRecord(FILE* fq, const char* name, const std::string& seq);
// "<prefix>_<contig>_<index>" with seqA, for the one-sequence lists "IS" and "DS".
void writeCandidateFastq(const std::vector<SvCandidate>& list, FILE* fq, const char* prefix);
// "<prefix>_L_<index>" with seqA then "<prefix>_R_<index>" with seqB, for "ID" and "DD".
void writePairedCandidateFastq(const std::vector<SvCandidate>& list, FILE* fq, const char* prefix);
// Sizes hits to one kNoHit per record and writes "RS_<contig>_<index>" with the clip of each
// active record that maps well whose clip is longer than longClip with group support of at
// least longSupport, or longer than veryLongClip with support of at least veryLongSupport.
void writeClipFastq(const std::vector<SvEvidence*>& records, const std::string& contig, const GroupTable& groups,
                    const EvidenceTable& table, std::vector<uint32_t>& hits, FILE* fq, size_t longClip = 40,
                    uint32_t longSupport = 8, size_t veryLongClip = 70, uint32_t veryLongSupport = 5);
// Active records whose junctions match no explained junction, per contig.
RealignLists selectRealignRecords(SvContext& ctx);

// A read name cut into its three parts: the prefix before the first "_", the index after the
// last one and the middle (a contig name, which may hold "_" itself, or "L"/"R").
struct SvReadName {
    std::string prefix, middle, index;
};
bool splitReadName(const std::string& name, SvReadName& parts);

// What readSamHits carries from one alignment line to the next: the candidate whose first
// ("L") read the maps hold, the first read's hit positions per contig and strand (1 forward,
// 0 reverse), and with two pileups the best depth slot per contig and strand.
struct SamHitState {
    struct Slot {
        std::vector<float> depths;
        uint32_t position = kNoHit;
    };
    uint32_t currentID = kNoHit, currentDD = kNoHit;
    std::map<std::string, std::array<std::vector<uint32_t>, 2>> positions;
    std::map<std::string, std::array<Slot, 2>> slots;
    float best = 0;
};
// Moves candidate c to the closest pairing of the second read's hit at position hit with a
// first-read hit on the same contig and strand (depth direction checked with two pileups).
void matchMateHit(SvCandidate& c, uint32_t hit, int strand, const std::string& contig, SamHitState& state,
                  DepthTable& depths);
// With two pileups: pairs the second read's hit (depths d) with the first read's best slot.
void matchMateHitByDepth(SvCandidate& c, const std::vector<float>& d, uint32_t hit, int strand,
                         const std::string& contig, SamHitState& state, DepthTable& depths);
// Reads the aligner's SAM back and moves candidates and clip hits. 0 after the whole file;
// -1 after a message on a malformed line or read name. Lines naming an index or contig that
// does not exist are skipped with one warning for the file.
int readSamHits(const char* samPath, RealignLists& records, DepthTable& depths, HitLists& hits,
                SvCandidateLists& candidates, int64_t maxSpan = 1000000);
// One line per realigned clip with a hit: the deletion or duplication between the record's
// breakpoint and the hit, unless a line already written is that variant (both clipped sides of
// one deletion realign, each to the other's breakpoint); every record visited is deactivated.
void writeClipHits(const RealignLists& records, const HitLists& hits, SvOutput& out, GroupTable& groups);
// The realignment phase: FASTQ of the candidates and unexplained clips at tempPrefix + ".fq",
// the mapping command's words + reference + FASTQ run without a shell (its SAM at tempPrefix +
// ".sam"; both files created exclusively and removed at the end), the SAM read back, then the
// candidate and clip-hit lines. False after a message when the realignment could not be done
// (no line of this phase written then).
bool realign(SvContext& ctx, const std::vector<std::string>& mapCommand, const char* referencePath,
             const std::string& tempPrefix, bool debug);

// Outcome of one detection run.
enum class SvDetectStatus { Ok = 0, Failed = 1, RealignFailed = 2 };

// The whole run: loads the evidence, deduplicates, pairs breakpoints and writes the direct
// calls to outputPath (data lines only, no header). The REF column is the reference base at
// POS. Pileup names select depth files.
// mapCommand empty: no realignment, candidates are dropped. Otherwise its words, then the
// reference path and the FASTQ path, are run without a shell; tempPrefix is the path prefix of
// the FASTQ (".fq") and SAM (".sam") files, created exclusively and removed at the end.
// Failed: a message is printed, the output is incomplete. RealignFailed: the direct calls are
// written and the output is complete without the realignment lines; the message is printed.
SvDetectStatus detectStructuralVariants(const char* evidencePath, const char* outputPath, const char* referencePath,
                                        const std::vector<std::string>& pileupNames, bool debug,
                                        const std::vector<std::string>& mapCommand, const std::string& tempPrefix);
// Without realignment: 0 on success, 1 after a message on standard error.
int detectStructuralVariants(const char* evidencePath, const char* outputPath, const char* referencePath,
                             const std::vector<std::string>& pileupNames, bool debug);

}  // namespace korva::sv
