// Parsing and lookup of the `dbgloc` debug regions.
#include "algo/onco/debugregions.h"

#include <cstdlib>
#include <cstring>

#include "readdata/interval.h"

// Turns a text list of debug regions into a lookup that gives the trace level for a range. parse
// takes the number after the last '#' as the level and splits the rest at commas, so "chr1,*#3"
// gives two regions and level 3. One level serves the whole list, and a new parse replaces the old
// list.
void DebugRegions::parse(const char* text) {
    regions_.clear();
    level_ = 0;
    if (!text || !*text) return;
    std::string all(text);
    int level = 1;
    size_t hash = all.rfind('#');
    if (hash != std::string::npos) {
        // Text without a number gives 0 here, which makes even matching regions return 0.
        level = int(strtol(all.c_str() + hash + 1, nullptr, 10));
        all.resize(hash);
    }
    size_t from = 0;
    while (from <= all.size()) {
        size_t comma = all.find(',', from);
        std::string item = all.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (item == "*") {
            Region r;
            r.all = true;
            regions_.push_back(r);
        } else if (!item.empty()) {
            std::vector<char> buf(item.begin(), item.end());
            buf.push_back('\0');
            Interval iv;
            if (Interval::parse(iv, buf.data()) && iv.contig) {
                Region r;
                r.contig = iv.contig;
                r.start = iv.start;
                r.end = iv.end;
                regions_.push_back(r);
            }
        }
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    level_ = level;
}

int DebugRegions::level(const char* contig, Locus begin, Locus end) const {
    for (const Region& r : regions_) {
        if (r.all) return level_;
        if (!contig || r.contig != contig) continue;
        if (begin < r.end && r.start < end) return level_;
        // Catches an empty range at a region's first position: 100-100 fails the test above for
        // region 100-200 but matches here.
        if (begin == end && begin >= r.start && begin < r.end) return level_;
    }
    return 0;
}
