// Dedup metrics file: final and partial forms, the library-size bisection, and reading partial files back.
#include "algo/dedup/dupmetrics.h"

#include <boost/math/tools/roots.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/fileptr.h"
#include "base/linereader.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "output/outputfiles.h"

namespace korva::dedup {

namespace {

// An absent counter reads as 0 and is not inserted, so a library that never met some kind of read
// still gets a full row.
int64_t get(const CounterMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

// Zero where r = x(1 - exp(-1/x)), x being the library size as a multiple of the pairs drawn. For
// 0 < r < 1 it is positive near x = 0 and negative for large x, and the bracket search relies on
// those signs.
double libraryEquation(double x, double r) { return r / x - 1 + std::exp(-1 / x); }

}  // namespace

// Needs 0 < r < 1, which estimateLibrarySize checks first; otherwise the sign change the two loops
// look for does not exist. For r = 0.5, f(1) is about -0.13, so lo drops to 0.1, where f is about
// 4; the root is near 0.6275.
std::pair<double, double> solveLibrarySize(double r) {
    auto f = [r](double x) { return libraryEquation(x, r); };
    double lo = 1;
    while (f(lo) <= 0) lo *= 0.1;
    // With few duplicates the root lies far out, near 1 / (2(1 - r)), so the upper end may have to
    // grow.
    double hi = 1000000;
    while (f(hi) >= 0) hi *= 10;
    // The tolerance is absolute in x and ends the bisection, since the iteration limit is set as
    // high as it goes.
    auto done = [](double a, double b) { return std::fabs(b - a) <= 1e-10; };
    boost::uintmax_t iterations = std::numeric_limits<boost::uintmax_t>::max();
    return boost::math::tools::bisect(f, lo, hi, done, iterations);
}

// Solves for the size as a multiple of pairs, then scales it back: 10000 pairs with 5000 unique
// give r = 0.5 and an estimate of about 6275.
int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs) {
    int32_t n = static_cast<int32_t>(pairs), u = static_cast<int32_t>(uniquePairs);
    // Every pair a duplicate (u == 0) has no root: no estimate.
    if (!(u < n && n > 0) || u <= 0) return 0;
    auto bracket = solveLibrarySize(static_cast<double>(u) / n);
    double m = (bracket.first + bracket.second) / 2;
    return std::lrint(m * n);
}

void writeDupMetrics(const DupMetricsInput& in, const char* path, int runMode) {
    // Written under a pending name, renamed into place when complete.
    std::string pending;
    FILE* f = openPendingOutput(path, pending);
    if (!f) {
        char msg[512];
        snprintf(msg, sizeof msg, "Failed to open file %.300s for write, %s\n", path, strerror(errno));
        throw InputError(msg);
    }
    // Left by an exception: no output.
    auto close = [&pending](FILE* file) {
        fclose(file);
        discardOutput(pending);
    };
    // Declared after pending because the deleter refers to that string; destruction runs in
    // reverse order, so the name is still there when the output is discarded.
    std::unique_ptr<FILE, decltype(close)> owner(f, close);
    const std::vector<std::string>& names = *in.names;
    // A counter index beyond the names gets an empty name rather than an out-of-range access.
    auto nameOf = [&](size_t i) { return i < names.size() ? names[i].c_str() : ""; };
    // Names are written without an index, in list order, while each counter line carries its own.
    // readPartialMetrics parses this layout, so the two must change together.
    if (runMode == 1) {
        for (const std::string& n : names) fprintf(f, "#LIBRARY %s\n", n.c_str());
        for (size_t j = 0; j < in.counters.size(); ++j)
            for (auto& [k, v] : in.counters[j]) fprintf(f, "%d %s %zd\n", static_cast<int>(j), k.c_str(), static_cast<ssize_t>(v));
    } else {
        fputs("LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tUNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\t"
              "READ_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
              f);
        int64_t lastSize = 0, lastPairs = 0, lastUnique = 0;
        for (size_t j = 0; j < in.counters.size(); ++j) {
            const CounterMap& c = in.counters[j];
            int64_t paired = get(c, "paired"), unpaired = get(c, "unpaired");
            // The paired counters count reads, so they are halved to pairs; optical_dup already
            // counts pairs.
            int64_t pairs = paired / 2, dupPairs = get(c, "duped_paired") / 2, opt = get(c, "optical_dup");
            int64_t examined = paired + unpaired;
            // Unmapped and secondary reads are not in the denominator. 180 paired and 20 unpaired
            // reads with 50 duplicates give 0.25, printed as a fraction.
            double pct = get(c, "reads") != 0 && examined != 0 ? static_cast<double>(get(c, "duped")) / examined : 0.0;
            // Optical duplicates say nothing about library size, so they leave the total: 100
            // pairs with 30 duplicates, 10 of them optical, give n = 90 and u = 70.
            int64_t n = pairs - opt, u = pairs - dupPairs;
            int64_t size = estimateLibrarySize(n, u);
            fprintf(f, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", nameOf(j), static_cast<long>(unpaired),
                    static_cast<long>(pairs), static_cast<long>(get(c, "unmapped")),
                    static_cast<long>(get(c, "duped_unpaired")), static_cast<long>(dupPairs), static_cast<long>(opt), pct,
                    static_cast<long long>(size));
            lastSize = size;
            lastPairs = pairs;
            lastUnique = static_cast<int32_t>(u);
        }
        // The last* variables hold just the final row, so the curve is written for a single
        // library. A nonzero size also guarantees that neither divisor below is zero.
        if (in.counters.size() == 1 && lastSize != 0) {
            fputs("\n#HISTOGRAM\nBIN\tVALUE\n", f);
            double s = static_cast<double>(lastSize);
            // Expected distinct pairs at i times the present sequencing, relative to those seen
            // now. With 10000 pairs, 5000 unique and size 6275, bin 1 gives about 1.0 and bin 2
            // about 1.2.
            for (int i = 1; i <= 100; ++i)
                fprintf(f, "%.1f\t%f\n", static_cast<double>(i), s * (1 - std::exp(-i * static_cast<double>(lastPairs) / s)) / lastUnique);
        }
    }
    bool bad = ferror(f) != 0;
    // From here the deleter no longer runs, so the stream is not closed twice, but the failure
    // branch must discard the pending file itself. The close can fail too, as it flushes buffered
    // data.
    FILE* raw = owner.release();
    if (fclose(raw) != 0 || bad) {
        char msg[512];
        snprintf(msg, sizeof msg, "Failed to write file %.300s, %s", path, strerror(errno ? errno : EIO));
        discardOutput(pending);
        throw InputError(msg);
    }
    commitOutput(pending, path);
}

// A line is checked in full before it changes counters, but a throw leaves the sums of earlier
// lines in place.
std::vector<std::string> readPartialMetrics(const char* path, std::vector<CounterMap>& counters) {
    FILE* f = fopen(path, "r");
    if (!f) throw InputError(std::string("Dedup: cannot open file ") + path + ", " + strerror(errno));
    FilePtr owner(f);
    std::vector<std::string> names;
    // Library indexes beyond this are taken for a damaged file rather than allocated.
    constexpr int kMaxLibraries = 1 << 20;
    // A part of no line ends (a device, a file of NUL bytes) ends the read at its first buffer.
    LineReader in(f, path, kMaxTextLine, "metrics file");
    while (in.next()) {
        const int64_t lineNumber = in.lineNumber();
        const char* line = in.line().c_str();
        // Must come before the general skip of '#' lines, or the names would be lost.
        if (strncmp(line, "#LIBRARY", 8) == 0) {
            std::string rest(line + 8);
            size_t b = rest.find_first_not_of(" \t\r\n");
            size_t e = b == std::string::npos ? b : rest.find_first_of(" \t\r\n", b);
            // A tag without a name still adds an empty entry, so later names keep their positions.
            names.push_back(b == std::string::npos ? std::string() : rest.substr(b, e - b));
            continue;
        }
        if (line[0] == '#') continue;
        std::string text(in.line());
        while (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        // "%d %s %zd": index, counter name, value; each a whole token ("5x" or "-5" is no count).
        std::string what;
        const char* p = text.c_str();
        // Returns an empty string at the end of the text, which is how missing fields show up in
        // the checks below.
        auto token = [&p]() {
            while (*p == ' ' || *p == '\t') ++p;
            const char* b = p;
            while (*p && *p != ' ' && *p != '\t') ++p;
            return std::string(b, p);
        };
        // The initialisers run left to right, so the four calls take the words in line order; a
        // nonempty fourth word means extra text.
        const std::string idxText = token(), key = token(), valueText = token(), rest = token();
        long long idx = 0, value = 0;
        // The first failed test sets the message, and later tests rely on the idx and value parsed
        // by earlier ones. The sum is tested by subtracting from INT64_MAX, so the test itself
        // cannot overflow.
        if (!parseWholeInteger(idxText.c_str(), 0, kMaxLibraries - 1, idx))
            what = "the library index " + idxText.substr(0, 40) + " is not a whole number from 0 to " +
                   std::to_string(kMaxLibraries - 1);
        else if (key.empty())
            what = "no counter name";
        else if (!parseWholeInteger(valueText.c_str(), 0, INT64_MAX, value))
            what = "the value " + valueText.substr(0, 40) + " of " + key.substr(0, 80) +
                   " is not a whole number from 0 to 9223372036854775807";
        else if (!rest.empty())
            what = "text after the value: " + rest.substr(0, 40);
        else if (static_cast<size_t>(idx) < counters.size() && counters[idx].count(key) &&
                 counters[idx][key] > INT64_MAX - value)
            what = "the sum of " + key.substr(0, 80) + " passes 9223372036854775807";
        if (!what.empty())
            throw InputError(std::string("Dedup: cannot read file ") + path + "\nDedup: metrics file " + path +
                             ", line " + std::to_string(lineNumber) + ": " + what);
        // Indexes skipped over get empty maps: index 3 with one library present grows the list to
        // four.
        if (counters.size() < static_cast<size_t>(idx) + 1) counters.resize(idx + 1);
        counters[idx][key] += value;
    }
    return names;
}

}  // namespace korva::dedup
