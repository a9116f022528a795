// Score-info records: which paired reads with a far mate get one, their position and score, the text and table file forms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>
#include <map>
#include <string>

#include "readdata/locus.h"

namespace korva::inline driver {
struct DriverContext;
}

namespace korva::inline readdata {
class Read;
class ReadCache;
}

namespace korva::dedup {

// The middle of a score-info record, and what a mate store returns for a read's mate.
struct MateScoreInfo {
    int32_t end;        // exclusive alignment end
    int32_t unclipped;  // 5' position with soft clips counted
    int32_t flag;       // FLAG | extended flags << 16
    int32_t score;      // readScore
    int32_t seq;        // 1-based place in its window's read list
};
static_assert(sizeof(MateScoreInfo) == 20, "MateScoreInfo is written as one 20-byte block");

// Settings of the writer, owned by LocusCollector.
struct ScoreInfoOptions {
    int pairStartDistThr = 600;
    int readbehind = 0;
    int readahead = 0;
    int scoreInfoReduce = 1;
    std::string scoreInfoFormat = "vcf";
    int fun = 0;      // 0 score_info, 1 fixmate
    int fixmate = 0;  // 1: flag fixmate given; +2: fun fixmate
};



// What a text-form score-info file tells of the LocusCollector run that wrote it, in header
// lines "##LocusCollector.KEY=VALUE" written only where the run departed from the defaults, so
// that files of ordinary runs (and of earlier versions) hold none: the margins its windows
// selected reads with, the far-mate distance, whether reads were dropped by the reduction, and,
// for a run restricted by --shard, one "region" line per stretch of a contig it covered.
struct ScoreInfoSettings {
    static constexpr const char* kPrefix = "LocusCollector.";
    int readahead = 600;
    int readbehind = 1200;
    int pairStartDistThr = 600;
    bool reduced = true;  // false: every far-mate read has its record (reduce 0, or fixmate)
    bool sharded = false; // regions lists all it covers; else it covers the whole genome
    struct Region {
        std::string contig;
        Locus start = 0, end = 0;  // 0-based, end exclusive
    };
    std::vector<Region> regions;

    // The header lines (key without "##", value) of these settings.
    std::vector<std::pair<std::string, std::string>> headerLines() const;
    // Reads the settings from a header's plain lines ("key=value", without "##"); a line of
    // another key is passed over. Returns an empty text, or what is wrong with a line.
    std::string read(const std::vector<std::string>& lines);
    // The settings Dedup must agree with, as LocusCollector options ("--readahead 600 ...").
    std::string optionText() const;
    bool sameSelection(const ScoreInfoSettings& o) const {
        return readahead == o.readahead && readbehind == o.readbehind && pairStartDistThr == o.pairStartDistThr &&
               reduced == o.reduced;
    }
};

// The table form has no header: the same lines go at its end as records of contig index -1
// (position 0, a zero middle block, the line "KEY=VALUE" as the name, at most kSettingBytes).
// Written only where there is something to tell, so files of ordinary runs hold none.
constexpr int32_t kSettingBytes = 4096;
bool writeTableSettings(FILE* out, const ScoreInfoSettings& settings);

// Sum of the base qualities above 14. A read stored without qualities (0xFF bytes) scores 0.
int readScore(const Read& r);
// The read's 5' reference position: end - 1 for a reverse read, else start; with softClips the
// soft-clipped bases at that end are counted too (may go below 0 near the contig start).
Locus unclippedStart(const Read& r, bool softClips);
// The signed 32-bit name hash h = h * 131 + c over the name's bytes as signed chars.
int32_t nameHash(const char* name);

// A read that gets a record: its 5' position with soft clips and its 1-based place in its window.
struct ScoreInfoRead {
    Read* read;
    uint32_t unclipped;
    int32_t seq;
};

// The reads of `reads` (one window, coordinate order, no filter) whose position lies in
// [start, end) and whose mate is far, in the order of their records: paired primary reads with
// both mates mapped (with fixmate, every paired primary read), and unless fixmate or
// scoreInfoReduce 0, only those whose 5' key (position, strands, mate contig) another read of
// the window shares.
void selectScoreInfoReads(int start, int end, const std::vector<Read*>& reads, const ScoreInfoOptions& opt,
                          int fixmate, std::vector<ScoreInfoRead>& out);

// Appends the records of the reads of `reads` (one window, coordinate order, no filter) whose
// position lies in [start, end) and whose mate is far, in the configured form. Returns false when
// the stream reported a write error.
bool scoreInfoWrite(DriverContext* ctx, int start, int end, const std::vector<Read*>& reads,
                    const ScoreInfoOptions& opt, FILE* out, std::map<std::string, long>& counters, int fixmate);
// The same with the merged contig list given directly (null: the text form writes nothing).
bool scoreInfoWrite(const std::vector<Contig>* contigs, int start, int end, const std::vector<Read*>& reads,
                    const ScoreInfoOptions& opt, FILE* out, int fixmate);

// The windows records are numbered and reduced in: those of one pass over a piece at the
// default window length, kWindow bases from the piece's start, whatever the run's steps and
// windows. A step takes the windows that select its reads (each read is selected by the step it
// starts in) as the walker's reads reach them.
class ScoreInfoWindows {
public:
    static constexpr Locus kWindow = 1000;

    // A step [stepStart, stepEnd) of the piece [pieceStart, pieceEnd).
    void begin(Locus pieceStart, Locus pieceEnd, Locus stepStart, Locus stepEnd, int readahead, int readbehind);
    // The lowest position reads are still needed from; the end of the positions the step needs.
    Locus needFrom() const;
    Locus needTo() const;
    // Takes every window whose reads the cache holds once the walker reached we (at the step's
    // end, every one left): fetches its reads into `reads` and calls fn(start, end, reads) for
    // the part of the step it selects.
    void take(ReadCache* cache, Locus we, std::vector<Read*>& reads,
              const std::function<void(int, int, const std::vector<Read*>&)>& fn);

private:
    // Start of the piece's window k (the piece's end past its last window).
    Locus windowStart(uint64_t k) const;

    Locus pieceStart_ = 0, pieceEnd_ = 0, stepStart_ = 0, stepEnd_ = 0;
    int readahead_ = 0, readbehind_ = 0;
    uint64_t window_ = 0;  // the next window of the piece to take
};

}  // namespace korva::dedup
