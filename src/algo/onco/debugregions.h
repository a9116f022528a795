// Debug regions of the somatic callers: a list of regions read from the `dbgloc` environment text and the trace level they ask for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/locus.h"

// "region,region,...[#level]": each region is "contig", "contig:start-end" (1-based) or "*" for
// everything; the level is 1 when no "#" follows. A region that does not parse is skipped.
class DebugRegions {
public:
    // Empties the list and fills it from text (null or empty: no region).
    void parse(const char* text);
    // The level when [begin, end) of contig overlaps a listed region (or "*" is listed), else 0.
    int level(const char* contig, Locus begin, Locus end) const;
    bool empty() const { return regions_.empty(); }

private:
    struct Region {
        std::string contig;  // empty for "*"
        Locus start = 0, end = 0;
        bool all = false;
    };
    std::vector<Region> regions_;
    int level_ = 0;
};
