// Debug regions chosen by the dbgloc environment variable: parsing and the overlap test.
#include "algo/common/debugregions.h"

#include <cstdlib>
#include <cstring>

namespace korva::inline common {

// Keeps a list of regions and one shared level, both replaced by parse and read by
// isDebugLocation. loadFromEnvironment only passes the variable's text on to parse. None of these
// methods takes lock_, so loading has to be finished before other threads ask about locations.
void DebugRegions::loadFromEnvironment(const char* variable) {
    const char* text = std::getenv(variable);
    if (text) parse(text);
}

void DebugRegions::parse(const char* text) {
    regions_.clear();
    level_ = 1;
    std::string copy(text ? text : "");
    const size_t hash = copy.find('#');
    if (hash != std::string::npos) {
        // Without digits after the '#', strtol gives 0, and matching locations then return the
        // same 0 as unselected ones.
        level_ = int(std::strtol(copy.c_str() + hash + 1, nullptr, 10));
        copy.resize(hash);
    }
    size_t from = 0;
    while (from <= copy.size()) {
        size_t comma = copy.find(',', from);
        if (comma == std::string::npos) comma = copy.size();
        std::string piece = copy.substr(from, comma - from);
        from = comma + 1;
        if (piece.empty()) continue;
        Interval iv;
        if (!Interval::parse(iv, piece.data())) continue;
        regions_.push_back(Region{std::string(iv.contig), iv.start, iv.end});
    }
}

int DebugRegions::isDebugLocation(const char* contig, Locus start, Locus end) const {
    for (const Region& r : regions_) {
        if (r.contig == "*") return level_;
        if (contig && r.contig == contig && r.start < end && start < r.end) return level_;
    }
    return 0;
}

}  // namespace korva::inline common
