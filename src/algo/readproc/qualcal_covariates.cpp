// Recalibration covariates: the platform map, the constant tables and the context and cycle codes of a read.
#include "algo/readproc/qualcal_covariates.h"

#include "base/runstatus.h"
#include "readdata/bases.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace korva::readproc {

// Turns the bases and qualities of a read into numeric context and cycle codes, and platform names
// into platform codes. lowQualityTails yields the kept range that the context functions take.
// Context codes come from a rolling register of 2-bit bases, cycle codes from the table filled by
// buildCycleTable or, on flow platforms, from a walk over the bases. Offsets without a usable
// value get a reserved code, 4^k or noCycle. complementIndex is computed from baseIndex and
// complementTable during static initialisation, so it must stay below both.
const std::map<std::string, int> platformMap = {
    {"454", 5},   {"CAPILLARY", 8}, {"COMPLETE", 3},   {"COMPLETE_GENOMICS", 3}, {"HELICOS", 9}, {"ILLUMINA", 0},
    {"IONTORRENT", 6}, {"LS454", 5}, {"PACBIO", 2}, {"SLX", 0}, {"SOLEXA", 0}, {"SOLID", 1},
};

const std::array<double, 41> log10QualityPrior = [] {
    std::array<double, 41> t{};
    for (int d = 0; d <= 40; ++d) {
        const double v = std::log10(0.9 * std::exp(-2.0 * d * d));
        // At d = 20 the exponential e^-800 underflows to 0 and its logarithm is minus infinity;
        // -DBL_MAX takes its place so that the table holds finite numbers only.
        t[d] = std::isfinite(v) ? v : -DBL_MAX;
    }
    return t;
}();

const std::array<int32_t, 256> baseIndex = [] {
    std::array<int32_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[size_t(c)] = baseCodeTable[c];
    t['*'] = 0;  // counts as A
    return t;
}();

const std::array<uint8_t, 256> complementTable = [] {
    std::array<uint8_t, 256> t{};
    // Starts as the identity, so bytes other than the four bases, such as N, keep their value.
    for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
    t['A'] = t['a'] = 'T';
    t['C'] = t['c'] = 'G';
    t['G'] = t['g'] = 'C';
    t['T'] = t['t'] = 'A';
    return t;
}();

const char eventLetters[4] = "MID";
const char baseLetters[5] = "ACGT";
const char* const qualCalTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
const char* const eventNames[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};
const char* const qualCalCovariateList = "ReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate";

// Searches for each known name inside the text, so longer descriptions match too. If the text
// holds two names, the first in map order wins: "PACBIO ILLUMINA" gives 0. A new name that
// contains an existing one needs the same code or has to sort before it.
int platformLookup(const std::string& pl) {
    std::string up(pl);
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [name, code] : platformMap) {
        if (up.find(name) != std::string::npos) return code;
    }
    return -1;
}

// Only the ends are trimmed. With threshold 2, the qualities 2 2 30 2 30 2 give {2, 3}: the low
// value between the two 30s stays. An empty read gives {0, 0}.
std::pair<int, int> lowQualityTails(const uint8_t* quals, int n, int threshold) {
    int last = n - 1;
    while (last >= 0 && quals[last] <= threshold) --last;
    if (last < 0) return {0, 0};
    int first = 0;
    while (first < last && quals[first] <= threshold) ++first;
    // The base at last is above the threshold, so the forward scan stops there at the latest and
    // the length is at least 1.
    return {first, last - first + 1};
}

namespace {
// baseIndex of the complement of each byte (defined after both, so built from them).
const std::array<int32_t, 256> complementIndex = [] {
    std::array<int32_t, 256> t{};
    // An A looks up T and gives 3, an N stays 4, and '*' maps to itself and so counts as A on
    // reverse reads too.
    for (size_t i = 0; i < 256; ++i) t[i] = baseIndex[complementTable[i]];
    return t;
}();
}  // namespace

namespace {

// Context codes of the kept range [first, end) for a fixed k, as a rolling code: each base
// enters at the top, the oldest leaves at the bottom; a window is whole when its last k bases
// are all regular. Worked example, k = 2, forward ACGT: A -> 0, C -> (0 >> 2) | 1 << 2 = 4,
// G -> 1 | 2 << 2 = 9.
template <int K>
void contextWindows(const char* bases, int first, int end, bool reverse, int32_t* out) {
    // One more than the largest real code: for K = 2 the codes run from 0 to 15 and this is 16.
    constexpr int32_t none = 1 << (2 * K);
    constexpr int topShift = 2 * (K - 1);
    int32_t code = 0;
    int run = 0;  // regular bases in a row ending at the current offset
    if (!reverse) {
        for (int x = first; x < end; ++x) {
            const int32_t idx = baseIndex[static_cast<uint8_t>(bases[x])];
            // An irregular base has index 4 and enters as 0. This does no harm, because run is
            // reset and the code stays hidden until K regular bases have pushed the false one out.
            code = (code >> 2) | ((idx & 3) << topShift);
            run = idx == 4 ? 0 : run + 1;
            out[x] = run >= K ? code : none;
        }
    } else {
        // Sequencing order on a reverse read runs from the end of the stored bases. For stored AC
        // and K = 2, C enters as G with no full window, then A enters as T and offset 0 gets 2 | 3
        // << 2 = 14.
        for (int x = end - 1; x >= first; --x) {
            const int32_t idx = complementIndex[static_cast<uint8_t>(bases[x])];
            code = (code >> 2) | ((idx & 3) << topShift);
            run = idx == 4 ? 0 : run + 1;
            out[x] = run >= K ? code : none;
        }
    }
}

// Both sizes in one pass: the k1 code is the newest k1 fields of the k2 register (the two
// registers see the same stream), so it is the k2 code shifted down by 2 (k2 - k1).
template <int K2>
void contextWindowPair(const char* bases, int first, int end, bool reverse, int k1, int32_t* out1, int32_t* out2) {
    constexpr int32_t none2 = 1 << (2 * K2);
    constexpr int topShift = 2 * (K2 - 1);
    const int32_t none1 = 1 << (2 * k1);
    // With k1 = 2 and K2 = 3, the bases ACG give 36 in the large register, and 36 >> 2 = 9 is the
    // code of CG alone.
    const int down = 2 * (K2 - k1);
    int32_t code = 0;
    int run = 0;
    // Choosing table and direction up front lets one loop serve both strands.
    const std::array<int32_t, 256>& index = reverse ? complementIndex : baseIndex;
    const int step = reverse ? -1 : 1;
    int x = reverse ? end - 1 : first;
    for (int left = end - first; left > 0; --left, x += step) {
        const int32_t idx = index[static_cast<uint8_t>(bases[x])];
        code = (code >> 2) | ((idx & 3) << topShift);
        run = idx == 4 ? 0 : run + 1;
        out2[x] = run >= K2 ? code : none2;
        // The small window fills earlier than the large one, so near the start of the range or
        // after an irregular base out1 can hold a real code while out2 still holds none2.
        out1[x] = run >= k1 ? code >> down : none1;
    }
}

}  // namespace

void contextCovariates(const char* bases, int n, int k1, int k2, int first, int keptLength, bool reverse,
                       int32_t* out1, int32_t* out2) {
    // Sizes in the wrong order or out of range, or a kept range shorter than k2, are handled one
    // size at a time. With 4 kept bases, k1 = 2 and k2 = 6, out1 still gets real codes and out2 is
    // none2 throughout.
    if (k1 < 1 || k1 > k2 || k2 > 8 || keptLength < k2) {
        contextCovariate(bases, n, k1, first, keptLength, reverse, out1);
        contextCovariate(bases, n, k2, first, keptLength, reverse, out2);
        return;
    }
    const int32_t none1 = 1 << (2 * k1), none2 = 1 << (2 * k2);
    const int end = first + keptLength;
    // The passes below write only the kept range, so the trimmed ends are filled here; otherwise
    // the callers' reused buffers would show codes of an earlier read.
    for (int i = 0; i < first; ++i) out1[i] = none1, out2[i] = none2;
    for (int i = end; i < n; ++i) out1[i] = none1, out2[i] = none2;
    // Maps the run-time size to a template argument. The check above leaves 1 to 8, so default
    // stands for 8.
    switch (k2) {
        case 1: contextWindowPair<1>(bases, first, end, reverse, k1, out1, out2); break;
        case 2: contextWindowPair<2>(bases, first, end, reverse, k1, out1, out2); break;
        case 3: contextWindowPair<3>(bases, first, end, reverse, k1, out1, out2); break;
        case 4: contextWindowPair<4>(bases, first, end, reverse, k1, out1, out2); break;
        case 5: contextWindowPair<5>(bases, first, end, reverse, k1, out1, out2); break;
        case 6: contextWindowPair<6>(bases, first, end, reverse, k1, out1, out2); break;
        case 7: contextWindowPair<7>(bases, first, end, reverse, k1, out1, out2); break;
        default: contextWindowPair<8>(bases, first, end, reverse, k1, out1, out2); break;
    }
}

void contextCovariate(const char* bases, int n, int k, int first, int keptLength, bool reverse, int32_t* out) {
    const int32_t none = 1 << (2 * k);
    // A kept range shorter than k, including the length 0 of a read with low quality throughout,
    // has no full window, so all n offsets get none.
    if (keptLength < k || k <= 0 || k > 8) {
        for (int i = 0; i < n; ++i) out[i] = none;
        return;
    }
    for (int i = 0; i < first; ++i) out[i] = none;
    for (int i = first + keptLength; i < n; ++i) out[i] = none;
    const int end = first + keptLength;
    switch (k) {
        case 1: contextWindows<1>(bases, first, end, reverse, out); break;
        case 2: contextWindows<2>(bases, first, end, reverse, out); break;
        case 3: contextWindows<3>(bases, first, end, reverse, out); break;
        case 4: contextWindows<4>(bases, first, end, reverse, out); break;
        case 5: contextWindows<5>(bases, first, end, reverse, out); break;
        case 6: contextWindows<6>(bases, first, end, reverse, out); break;
        case 7: contextWindows<7>(bases, first, end, reverse, out); break;
        default: contextWindows<8>(bases, first, end, reverse, out); break;
    }
}

// The block order must match the index reverse + 2 * secondOfPair in cycleCovariate. With minCycle
// -500, cycle 1 is stored as 501 and cycle -1 as 499.
void buildCycleTable(int maxCycleValue, int minCycle, int maxCycle, int noCycle, int32_t* table) {
    const int C = maxCycleValue;
    auto store = [&](int cycle) { return cycle < minCycle || cycle > maxCycle ? noCycle : cycle - minCycle; };
    for (int i = 0; i < C; ++i) {
        table[i] = store(i + 1);
        // The reverse blocks count down to 1 or -1 at their last entry, which lets a shorter read
        // use the tail of the block.
        table[C + i] = store(C - i);
        table[2 * C + i] = store(-(i + 1));
        table[3 * C + i] = store(-(C - i));
    }
}

void cycleCovariate(const char* bases, int n, int platform, bool secondOfPair, bool reverse, int minCycle,
                    int maxCycle, int noCycle, int maxCycleValue, const int32_t* cycleTable, int32_t* outM,
                    int32_t* outID) {
    if (isDiscretePlatform(platform)) {
        // A block has maxCycleValue entries, so a longer read would copy past its end.
        if (n > maxCycleValue) {
            char buf[256];
            std::snprintf(buf, sizeof buf, "Error: cycle %d exceeding the maximum allowed: %d", n, maxCycleValue);
            throw InputError(buf);
        }
        const int32_t* block = cycleTable + static_cast<size_t>(reverse + 2 * secondOfPair) * maxCycleValue;
        // Skips to the last n entries. With a maximum of 500 and 100 bases the copy starts at
        // entry 400, which holds cycle 100, and ends at cycle 1.
        if (reverse) block += maxCycleValue - n;
        std::memcpy(outM, block, sizeof(int32_t) * static_cast<size_t>(n));
        if (outID && outID != outM) {
            // The first 4 and last 4 offsets get noCycle for insertions and deletions. Up to 8
            // bases these ranges cover the whole read; with 10 bases only offsets 4 and 5 keep
            // their cycle.
            if (n <= 8) {
                for (int i = 0; i < n; ++i) outID[i] = noCycle;
            } else {
                std::memcpy(outID, outM, sizeof(int32_t) * static_cast<size_t>(n));
                for (int i = 0; i < 4; ++i) outID[i] = outID[n - 1 - i] = noCycle;
            }
        }
        return;
    }
    if (!isFlowPlatform(platform)) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "Error: the specified platform index %d is not supported", platform);
        throw InputError(buf);
    }
    // Flows run T, A, C, G; a base outside those four (upper-cased) ends a flow and takes the
    // next cycle, so every round consumes at least one base.
    const int step = secondOfPair ? -1 : 1;
    // Second reads of a pair count downwards from -1, so their cycles never mix with those of
    // first reads.
    int cycle = step;
    auto store = [&](int c) { return c < minCycle || c > maxCycle ? noCycle : c - minCycle; };
    // seqPos counts in sequencing order. setAt applies the same mapping when writing, so outM
    // stays in stored order.
    auto baseAt = [&](int seqPos) {
        const int off = reverse ? n - 1 - seqPos : seqPos;
        return static_cast<char>(std::toupper(static_cast<unsigned char>(bases[off])));
    };
    auto setAt = [&](int seqPos, int c) { outM[reverse ? n - 1 - seqPos : seqPos] = store(c); };
    static const char flowOrder[4] = {'T', 'A', 'C', 'G'};
    int pos = 0;
    // One round of the four flows shares a cycle. TTACGT gives 1 1 1 1 1 2, and GATT gives 1 2 3
    // 3, since each base that comes earlier in the flow order than the one before it has to wait
    // for the next round.
    while (pos < n) {
        for (char f : flowOrder) {
            while (pos < n && baseAt(pos) == f) setAt(pos++, cycle);
        }
        if (pos < n) {
            cycle += step;
            const char b = baseAt(pos);
            // The irregular base takes the new cycle and the following round goes on with the same
            // one, so TNA gives 1 2 2.
            if (b != 'T' && b != 'A' && b != 'C' && b != 'G') setAt(pos++, cycle);
        }
    }
    // Flow platforms use the same cycles for all events; the ends are not set to noCycle as they
    // are for discrete platforms.
    if (outID && outID != outM) std::memcpy(outID, outM, sizeof(int32_t) * static_cast<size_t>(n));
}

}  // namespace korva::readproc
