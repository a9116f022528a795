// Debug regions chosen by the dbgloc environment variable: a region list and a level whose bits switch per-region traces on standard error.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "readdata/interval.h"
#include "readdata/locus.h"

namespace korva::inline common {

// The text is "region[,region...][#level]": regions as on the command line ("chr1:100-200",
// "chr2", or "*" for everything), the level a decimal number (1 when there is no "#").
// Example: "chr1:100001-102000,chr2#6" selects two regions at level 6 (bits 2 and 4).
// Pieces that do not parse are skipped without a message.
class DebugRegions {
public:
    struct Region {
        std::string contig;
        Locus start = 0;
        Locus end = Interval::kOpenEnd;
    };

    // Empties the list and refills it from the variable when it is set; leaves everything
    // unchanged when it is not. The environment's text is copied, never written.
    void loadFromEnvironment(const char* variable = "dbgloc");
    // Empties the list, sets the level to 1 and parses text as above.
    void parse(const char* text);

    // The level when some region is "*" or lies on the contig and overlaps [start, end), else 0.
    int isDebugLocation(const char* contig, Locus start, Locus end) const;
    int isDebugLocation(const Interval& iv) const { return isDebugLocation(iv.contig, iv.start, iv.end); }

    bool empty() const { return regions_.empty(); }
    int level() const { return level_; }
    const std::vector<Region>& regions() const { return regions_; }

    // Serialises the traces of regions so that walkers do not interleave them.
    std::mutex& lock() { return lock_; }

private:
    std::vector<Region> regions_;
    int level_ = 0;
    std::mutex lock_;
};

}  // namespace korva::inline common
