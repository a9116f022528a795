// Genome intervals: region strings, BED files and Picard interval lists, padding, merging and header checks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/locus.h"

namespace korva::inline base {
class LineReader;
}

namespace korva::inline readdata {

// {contig, 0-based start, exclusive end}; an end of kOpenEnd runs to the contig end.
struct Interval {
    static constexpr Locus kOpenEnd = 0xFFFFFFFFu;

    const char* contig = nullptr;  // not owned
    Locus start = 0;
    Locus end = kOpenEnd;

    // Parses a region string in place ("chr1", "chr1:100", "chr1:100-200",
    // "chr1:100+10", "chr1:100-", "NO_COOR"); the text is cut at its ':'.
    static bool parse(Interval& out, char* text);
    // "%s:%u-%u" with a 1-based start.
    std::string toString() const;
};

// Contig name -> its intervals; the intervals' contig pointers point at the keys.
typedef std::map<std::string, std::vector<Interval>> IntervalMap;

struct TargetInterval {
    const char* contig = nullptr;  // text held by the set's contig map
    uint32_t start = 0;
    uint32_t end = 0;
    uint8_t strand = 0;            // 1 for "-", 0 for "+"; Picard lists only
    std::string name;              // Picard lists only; joined names after merging

    // Joins the other target's name to this one's with "|".
    void mergeName(const TargetInterval& other);
};

class IntervalSet {
public:
    enum Type : int32_t { kRegions = 0, kPicard = 1, kBed = 2 };

    IntervalSet() = default;
    // A copy whose contig names, targets and header point at its own names (the same list as
    // targets and baits: a pipe is read once).
    IntervalSet(const IntervalSet& other);
    IntervalSet(IntervalSet&&) = default;
    IntervalSet& operator=(const IntervalSet&) = delete;
    IntervalSet& operator=(IntervalSet&&) = default;

    // Loads a region, BED or Picard file (type detected by content).
    bool load(const char* path);
    // Adds the comma-separated region strings of the text.
    bool parseRegions(const char* text);
    // Adds every target of other (a second --interval). Two Picard lists with one header stay
    // a Picard list; any other mix becomes a plain region set.
    void append(const IntervalSet& other);

    // The kind of file from its lines; then the lines of that kind into the set (false after the
    // failure line).
    bool detectType(LineReader& in);
    bool loadRegions(LineReader& in);
    bool loadBed(LineReader& in);
    bool loadPicard(LineReader& in);

    // Widens (n > 0) or narrows (n < 0) every non-empty target; saturates, open ends stay open.
    void pad(int n);
    // Sorts each contig's targets and merges overlapping or touching ones, dropping empty ones.
    void sortAndMerge();
    // Appends every target to out[contig] in order.
    void toIntervalMap(IntervalMap& out) const;
    // Checks a Picard header against the reference contigs (against = 0) or the
    // inputs' merged contigs (against = 1); prints the first mismatch.
    bool checkHeader(const std::vector<Contig>& contigs, int against) const;
    // Per-contig targets of a Picard list (indexed like the header contigs);
    // throws std::runtime_error for other types.
    const std::vector<std::vector<TargetInterval>>& getTargets() const;

    // The first failure line a load or header check printed (without its line end); empty
    // when none failed.
    const std::string& error() const { return error_; }
    // Data lines a BED load passed over as not intervals (fewer than three fields, or a start or
    // end that is not a number; track, browser, '@' and '#' lines are not counted), and the
    // first of them as "line N: TEXT".
    int64_t skippedLines() const { return skipped_; }
    const std::string& firstSkipped() const { return firstSkipped_; }
    // Picard targets that ended past their contig's header length, clipped to it.
    int64_t clippedTargets() const { return clipped_; }

    // The Picard lists whose header the set holds (one, or several with one header); empty for
    // other sets.
    const std::vector<std::string>& headerFiles() const { return headerFiles_; }

    int32_t type() const { return type_; }
    const std::vector<Contig>& headerContigs() const { return header_; }
    const std::map<std::string, int>& contigMap() const { return contigIds_; }
    // Contig names by index, in order of first appearance.
    const std::vector<const char*>& contigNames() const { return names_; }
    const std::vector<std::vector<TargetInterval>>& targets() const { return targets_; }
    int64_t totalCount() const { return total_; }
    // Lines of the file load read (0 for region strings).
    int64_t lineCount() const { return lines_; }

private:
    int contigId(const char* name);
    void addTarget(const char* contig, uint32_t start, uint32_t end);
    // Prints one failure line and keeps the first as error().
    void report(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    int32_t type_ = kRegions;
    std::vector<Contig> header_;
    std::vector<std::string> headerFiles_;
    std::map<std::string, int> contigIds_;
    std::vector<const char*> names_;
    std::vector<std::vector<TargetInterval>> targets_;
    int64_t total_ = 0;
    int64_t lines_ = 0;
    mutable std::string error_;
    int64_t skipped_ = 0;
    std::string firstSkipped_;
    int64_t clipped_ = 0;
};

// Parses a comma-separated region list in place and appends its intervals to out.
bool parseRegionList(char* text, IntervalMap& out);
// The contig parts of the items of a comma-separated region list made of digits and dashes only
// ("000" and "000-1" of "chr1:1,000,000-1,100,000"): what positions written with separators
// leave when the list is cut at its commas. Each is a slip unless the reference has a contig of
// that name ("1" of GRCh37).
std::vector<std::string> numberLikeItems(const char* text);
// Sorts and merges each contig's intervals, removing empty contigs; returns the interval count.
int64_t mergeIntervalMap(IntervalMap& map);
// Splits a line in place at tabs after trimming white space at both ends; returns the field count.
int splitFields(char* line, std::vector<char*>& fields);

}  // namespace korva::inline readdata
