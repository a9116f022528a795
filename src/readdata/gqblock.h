// GQBlock: a gVCF reference block (a run of positions in one GQ band) and its "#FGQB" text line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korva::inline readdata {

class IOHandle;

struct GQBlock {
    int32_t minGQ = -1;  // inclusive lower bound of the band; -1 = unset
    int32_t maxGQ = -1;  // exclusive upper bound
    uint32_t start = 0;  // 0-based first position
    uint32_t end = 0;    // 0-based exclusive end
    std::vector<int32_t> minPL;  // element-wise minimum of the positions' PL vectors
    std::vector<int32_t> gq;     // per position
    std::vector<int32_t> dp;     // per position
    std::vector<char> ref;       // per position

    bool empty() const { return start >= end; }
    void reset();  // unset and empty

    // Appends the block's "#FGQB" line to out.
    void formatLine(std::string& out, const char* contig) const;
    // Writes the "#FGQB" line; true when the handle reports no error afterwards.
    [[nodiscard]] bool write(IOHandle* out, const char* contig) const;
    // Reads the next line when it is an "#FGQB" line. A line of another kind stays unread:
    // the block becomes unset, contig becomes "" and the result is true. A malformed
    // "#FGQB" line gives false. `size` is the byte size of the contig buffer. When given,
    // `check` sees the contig and the span [start, end) before the per-position lists are
    // allocated, and may throw to refuse a block its contig cannot hold.
    bool read(IOHandle* in, char* contig, int size,
              const std::function<void(const char* contig, uint32_t start, uint32_t end)>& check = {});
};

}  // namespace korva::inline readdata
