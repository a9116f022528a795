// Recalibration covariates: platform classes, context and cycle codes of each read offset, and the constant tables shared by collecting and applying.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace korva::readproc {

constexpr int kQualCalMaxQuality = 93;                       // qualities 0..93 are tabulated
constexpr int kQualCalQualityCount = kQualCalMaxQuality + 1;  // 94
constexpr double kQualCalErrorUnit = 16777216.0;             // one error in the fixed-point counts (2^24)
constexpr double kQualCalErrorScale = 1.0 / kQualCalErrorUnit;

enum QualCalEvent : int { kEventM = 0, kEventI = 1, kEventD = 2 };

// Upper-case platform name -> platform code, walked in byte order of the names.
extern const std::map<std::string, int> platformMap;
// log10(0.9 * e^(-2 d^2)) for d = 0..40; -DBL_MAX where that is not finite (d >= 20).
extern const std::array<double, 41> log10QualityPrior;
// A/a/* 0, C/c 1, G/g 2, T/t 3, every other byte 4.
extern const std::array<int32_t, 256> baseIndex;
// Complement of A/C/G/T in either case (upper case out); other bytes map to themselves.
extern const std::array<uint8_t, 256> complementTable;
extern const char eventLetters[4];  // "MID"
extern const char baseLetters[5];   // "ACGT"
extern const char* const qualCalTableNames[5];  // section names of a table file, in file order
extern const char* const eventNames[3];         // "Base Substitution", "Base Insertion", "Base Deletion"
extern const char* const qualCalCovariateList;   // the covariate list written to every table

// Code of the first platform name (in map order) occurring in the upper-cased text; -1 when none.
int platformLookup(const std::string& pl);
// Platform codes 0..3 read cycles one base at a time; 5, 6, 8, 9 read them in flows.
inline bool isDiscretePlatform(int code) { return code >= 0 && code <= 3; }
inline bool isFlowPlatform(int code) { return code == 5 || code == 6 || code == 8 || code == 9; }

// The kept range {first, keptLength} of a read for the context covariate: low-quality
// (<= threshold) offsets are dropped from the end, then from the start. keptLength 0 when
// every quality is at or below the threshold.
std::pair<int, int> lowQualityTails(const uint8_t* quals, int n, int threshold);

// Context codes of k bases (the base itself in the two highest bits, earlier bases in sequencing
// order below it) for offsets 0..n-1; 4^k where an offset has no full window of regular bases
// inside the kept range. A reverse read looks forward in stored order, on complemented bases.
void contextCovariate(const char* bases, int n, int k, int first, int keptLength, bool reverse, int32_t* out);
// The same codes for two sizes at once (one pass over the bases when k1 <= k2): out1 of k1,
// out2 of k2.
void contextCovariates(const char* bases, int n, int k1, int k2, int first, int keptLength, bool reverse,
                       int32_t* out1, int32_t* out2);

// Cycle values of offsets 0..n-1 for event M (outM) and for events I and D (outID), stored as
// cycle - minCycle, noCycle outside [minCycle, maxCycle]. cycleTable is the precomputed event-M
// table of four blocks of maxCycleValue entries (see buildCycleTable). Throws
// std::invalid_argument for a discrete-platform read longer than maxCycleValue or an unknown
// platform code.
void cycleCovariate(const char* bases, int n, int platform, bool secondOfPair, bool reverse, int minCycle,
                    int maxCycle, int noCycle, int maxCycleValue, const int32_t* cycleTable, int32_t* outM,
                    int32_t* outID);

// Fills table (4 * maxCycleValue entries): forward first-of-pair or unpaired (cycles 1..C),
// reverse first-of-pair (C..1), forward second-of-pair (-1..-C), reverse second-of-pair (-C..-1),
// each stored as cycle - minCycle, or noCycle outside [minCycle, maxCycle].
void buildCycleTable(int maxCycleValue, int minCycle, int maxCycle, int noCycle, int32_t* table);

}  // namespace korva::readproc
