// Duplicate sets of one window (pair ends, fragments, the best read), optical duplicates and mate fixing.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/dedup/histogram.h"
#include "algo/dedup/mateinfo.h"

namespace korva::inline driver {
struct DriverContext;
}

namespace korva::inline readdata {
class Read;
}

namespace korva::dedup {

using CounterMap = std::map<std::string, int64_t>;

struct DedupParams {
    int pairStartDistThr = 600;
    int readbehind = 0;
    int readahead = 0;
    int clip = 1;
    std::string scoreInfoFormat;
};

// The duplicate key of a pair, or of one read whose mate is known from its record.
struct PairEnd {
    int32_t library;
    int32_t score;
    uint32_t posA;
    uint32_t posB;
    int32_t rank;
    int32_t mateTid;
    Read* readA;
    Read* readB;
    uint8_t orientation;
    uint8_t duplicate;
    uint8_t mateMissing;
};

// The duplicate key of a read judged alone.
struct FragmentEnd {
    int32_t library;
    uint32_t pos;
    int32_t score;
    int32_t rank;
    uint8_t strand;
    uint8_t duplicate;
    uint8_t mateMapped;
    Read* read;
};

bool pairEndLess(const PairEnd& a, const PairEnd& b);
bool fragmentEndLess(const FragmentEnd& a, const FragmentEnd& b);

// Owned read of a window: ownedLow <= start < procEnd and end > procStart (signed).
bool ownedRead(const Read& r, int ownedLow, int procStart, int procEnd);

struct MateFix {
    int32_t flag;
    int32_t isize;
};
using MateFixMap = std::unordered_map<const Read*, MateFix>;
using DupSet = std::unordered_set<const Read*>;

// Groups the window's reads into pair ends and fragments and adds every read that shares a
// key with a better one to dups (empty on entry). Counts the owned reads per library.
void markDup(const DedupParams& p, const MateInfoBase* store, int ownedLow, int procStart, int procEnd,
             const std::vector<Read*>& reads, DupSet& dups, const std::vector<int>& libraryOfReadGroup,
             std::vector<CounterMap>& counters, int opticalDistance, std::vector<Histogram>& histograms,
             MateFixMap* fixes);

// Optical duplicates among the run [first, first + length) of sorted pair ends; 0 unless the
// window owns the first key's readA.
int markOpticalDups(const PairEnd* first, int length, int ownedLow, int procStart, int procEnd, int distance);
// Tile, x and y from the last three colon-separated fields of a name with more than three colons.
bool parseOpticalName(const char* name, int& tile, int& x, int& y);
// Points minus connected clusters (points within distance in both x and y are joined).
int countOpticalDuplicates(std::vector<std::pair<int, int>>& points, int distance);

void fixMatePair(MateFixMap& fixes, const Read* r1, const Read* r2, int ownedLow, int procStart, int procEnd);
void fixMateFar(MateFixMap& fixes, const Read* r, const MateScoreInfo& m, int ownedLow, int procStart, int procEnd);
void fixMate(const DedupParams& p, const MateInfoBase* store, int ownedLow, int procStart, int procEnd,
             const std::vector<Read*>& reads, MateFixMap& fixes);

}  // namespace korva::dedup
